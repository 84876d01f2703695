// The output folders and files of Get Articles: folder preparation, article
// and attachment names, duplicates, name cleaning, the links page's head and
// the log.
#include "engine_test.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace {

// Checks what saving articles, attachments and the links page leaves on disk and on screen. The
// fixture starts a conversation with a known sender, date and subject, and its helpers run one
// open, write and finish sequence per call. Tests then compare the return value, the folder's
// names, the files' bytes and the recorded message boxes. Failures are staged by arming the nth
// call of a platform function, so the expected order of look-ups, opens and writes is part of what
// is tested. Paths are relative to the working folder, and the conversation's counters and the
// recorded boxes carry over between calls within a test.
const std::string articles_dir = "newshost/Articles/alt.test";
const std::string attachments_dir = "newshost/Attachments/alt.test";

struct OutputFiles : EngineTest {
    void SetUp() override
    {
        EngineTest::SetUp();
        start();
        headers_of(conv).filename = "newshost/alt.test.log";
        // Only the top folder is made here. The Articles and Attachments levels are left for the
        // code under test to create, which the folder tests depend on.
        ASSERT_EQ(make_folder("newshost"), 0);
        // These three values come back as the From, Date and Subject lines of each log record, so
        // the text expected by the log test must change with them.
        std::strcpy(headers_of(conv).szSender, "Dana <dana@example.net>");
        std::strcpy(headers_of(conv).szMsgDate, "5 Feb 2000");
        std::strcpy(headers_of(conv).szSubject, "Holiday photo");
        take_record_in_hand(conv);
    }

    article_scan& scan() { return scan_of(conv); }

    // Opens an attachment file the way the scanner does, writes it and puts
    // it in place.
    int attach(const char* name, int make_log = 1, int dont_save_dups = 0)
    {
        char afn[BUFSIZE] = {};
        // The buffer starts zeroed and at most BUFSIZE - 1 bytes are copied, so the name stays
        // terminated even when it is cut.
        std::strncpy(afn, name, BUFSIZE - 1);
        int r = open_attachment_file(scan(), fake_main_window(), "alt.test", afn, make_log,
                                     dont_save_dups);
        // A duplicate that is skipped also returns 0 but opens no file. Both conditions are
        // needed, or the helper would write to and finish an attachment that was never started.
        if (r == 0 && scan().attachment_out.file().is_open()) {
            scan().attachment_out.file().write("data");
            // The result of finishing replaces that of opening, so -1 from this helper can also
            // mean that the attachment is in place but its log record failed.
            r = finish_attachment_file(scan(), fake_main_window());
        }
        // Cleared on every path, including failures, so that one call does not leave the scan
        // marked as inside an attachment for the next call in the same test.
        scan().extracting_attachment = 0;
        return r;
    }

    // Opens and finishes an article without writing any text in between; the tests that use it
    // look at names, counters and boxes.
    int article()
    {
        int r = open_article_file(scan(), fake_main_window(), "alt.test");
        if (r == 0)
            r = finish_article_file(scan(), fake_main_window());
        scan().extracting_article = 0;
        return r;
    }

    // Returns an empty list when the folder does not exist, because the error_code overload yields
    // an end iterator instead of throwing. Hidden entries are listed too, so a leftover temporary
    // file would show up in the comparisons.
    std::vector<std::string> names_in(const std::string& folder)
    {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder, ec))
            names.push_back(e.path().filename().string());
        // Directory order is unspecified; sorting lets callers compare against a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The cleaning works in place, so the name is first copied into a buffer of the full BUFSIZE,
// which leaves room for an extension to be added.
std::string cleaned(const char* raw)
{
    char afn[BUFSIZE] = {};
    std::strncpy(afn, raw, BUFSIZE - 1);
    clean_up_filename(afn);
    return afn;
}

TEST(CleanUpFilename, MakesASafeNameInTheAttachmentFolder)
{
    // The rows pin the order of the steps. The folder part is cut before decoding: an encoded =2F
    // or =5C only turns into a slash or backslash afterwards and becomes an underscore, so
    // a=2Fb=5Cc.jpg gives a_b_c.jpg. A backslash decides the cut if there is one: a\b/c.jpg is cut
    // to b/c.jpg, then becomes b_c.jpg. A leading dot counts as a dot when .bin is considered, so
    // .bashrc becomes _bashrc, without .bin, while README gets it.
    struct {
        const char* label;
        const char* raw;
        const char* name;
    } cases[] = {
        {"plain", "picture.jpg", "picture.jpg"},
        {"backslash folders", "C:\\My Pictures\\beach.jpg", "beach.jpg"},
        {"slash folders", "home/dana/beach.jpg", "beach.jpg"},
        {"backslash wins over a later slash", "a\\b/c.jpg", "b_c.jpg"},
        {"reserved characters", "a:b?c*d\"e<f>g|h.txt", "a_b_c_d_e_f_g_h.txt"},
        {"no dot", "README", "README.bin"},
        {"only a folder part", "C:\\Downloads\\", "something.bin"},
        {"dot", ".", "something.bin"},
        {"dot dot", "..", "something.bin"},
        {"folder then dot dot", "x/..", "something.bin"},
        {"leading blanks, end at a tab", " \t file.zip\textra", "file.zip"},
        {"only blanks", "   ", "something.bin"},
        {"leading dot", ".bashrc", "_bashrc"},
        {"leading dot with an extension", ".hidden.jpg", "_hidden.jpg"},
        {"leading dot after a folder", "home/dana/.profile", "_profile"},
        {"leading dots", "...jpg", "_..jpg"},
        {"encoded leading dot", "=?iso-8859-1?q?=2Ehidden.jpg?=", "_hidden.jpg"},
        {"dot after leading blanks", "  .plan", "_plan"},
        {"encoded word, made UTF-8", "=?iso-8859-1?q?caf=E9.jpg?=", "caf\xc3\xa9.jpg"},
        {"UTF-8 encoded word", "=?UTF-8?Q?r=C3=A9sum=C3=A9.bin?=", "r\xc3\xa9sum\xc3\xa9.bin"},
        {"raw Latin-1 name made UTF-8", "r\xe9sum\xe9.bin", "r\xc3\xa9sum\xc3\xa9.bin"},
        {"raw UTF-8 name kept", "r\xc3\xa9sum\xc3\xa9.bin", "r\xc3\xa9sum\xc3\xa9.bin"},
        {"encoded slash and backslash", "=?iso-8859-1?q?a=2Fb=5Cc.jpg?=", "a_b_c.jpg"},
        {"encoded dot dot", "=?iso-8859-1?q?..?=", "something.bin"},
        {"escape sequence", "\x1b[2Jevil\x1b]0;title\x07.jpg", "_[2Jevil_]0;title_.jpg"},
        {"encoded control bytes (a CR is a blank already)",
         "=?iso-8859-1?q?a=1Bb=0Dc=7Fd.jpg?=", "a_b c_d.jpg"},
        {"UTF-8 kept whole", "caf\xc3\xa9 \xe2\x82\xac.jpg", "caf\xc3\xa9 \xe2\x82\xac.jpg"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cleaned(c.raw), c.name) << c.label;
}

TEST(CleanUpFilename, LongNameWithoutDotKeepsItsBinWithinTheBuffer)
{
    // The longest name the buffer can hold, with no dot. The extension cannot be appended, so .bin
    // has to take the place of the last four letters and the length stays BUFSIZE - 1.
    std::string raw(BUFSIZE - 1, 'a');
    std::string name = cleaned(raw.c_str());
    EXPECT_EQ(name.size(), static_cast<std::size_t>(BUFSIZE - 1));
    EXPECT_EQ(name.substr(name.size() - 4), ".bin");
}

TEST_F(OutputFiles, FoldersAreMadeOnBothLevels)
{
    ASSERT_EQ(article(), 0);
    ASSERT_EQ(attach("a.jpg"), 0);
    ASSERT_EQ(open_url_file(scan(), fake_main_window(), "alt.test"), 0);
    EXPECT_TRUE(std::filesystem::is_directory(articles_dir));
    EXPECT_TRUE(file_exists(articles_dir + "/Article_001.txt"));
    EXPECT_TRUE(file_exists(attachments_dir + "/a.jpg"));
    EXPECT_TRUE(file_exists(attachments_dir + "/links.html"));
    EXPECT_TRUE(display.boxes.empty());
}

TEST_F(OutputFiles, FolderFailures)
{
    // Folder creations are counted from the top: the first makes newshost/Attachments, the second
    // the newsgroup folder below it. Rows with 0 rely on the plain file as the obstacle.
    struct {
        const char* label;
        const char* plain_file; // a file where a folder must go
        int fail_mkdir;         // the nth folder creation fails
        recorded_box box;
    } cases[] = {
        {"top folder is a file",
         "newshost/Attachments",
         0,
         {"File named newshost/Attachments exists, but isn't a folder", "stat() error", MB_OK,
          nullptr}},
        {"newsgroup folder is a file",
         "newshost/Attachments/alt.test",
         0,
         {"File named newshost/Attachments/alt.test exists, but isn't a folder", "fopen() error",
          MB_OK, nullptr}},
        {"top folder cannot be made",
         nullptr,
         1,
         {"Can't create folder newshost/Attachments", "CreateDirectory() error", MB_OK, nullptr}},
        {"newsgroup folder cannot be made",
         nullptr,
         2,
         {"Can't create folder newshost/Attachments/alt.test", "CreateDirectory() error", MB_OK,
          nullptr}},
    };
    for (const auto& c : cases) {
        // Each row needs both levels absent, otherwise the count of folder creations would shift
        // and the wrong one would fail.
        std::filesystem::remove_all("newshost/Attachments");
        display.boxes.clear();
        if (c.plain_file) {
            std::filesystem::create_directories(std::filesystem::path(c.plain_file).parent_path());
            write_file(c.plain_file, "x");
        }
        // Armed after the row's own set-up, right before the call whose folder creations are to be
        // counted.
        fail_nth_call(platform_call::make_folder, c.fail_mkdir);
        EXPECT_EQ(attach("a.jpg"), -1) << c.label;
        ASSERT_EQ(display.boxes.size(), 1u) << c.label;
        EXPECT_EQ(display.boxes[0], c.box) << c.label;
        EXPECT_EQ(scan().nAttachments, 0u) << c.label;
        clear_faults();
    }
}

TEST_F(OutputFiles, FolderMadeByAnotherRunMeanwhileIsUsed)
{
    // Two runs in one working folder at once: both find no Attachments
    // folder, the other run makes it first, this run's make then fails.
    std::filesystem::remove_all("newshost/Attachments");
    std::filesystem::create_directories(attachments_dir);
    // Makes the first look-up miss the Attachments folder that is really there. The creation that
    // follows then fails because the folder exists, and this must count as success.
    fail_nth_call(platform_call::stat, 1);
    EXPECT_EQ(attach("a.jpg"), 0);
    clear_faults();
    EXPECT_TRUE(file_exists(attachments_dir + "/a.jpg"));
    EXPECT_TRUE(display.boxes.empty());
}

TEST_F(OutputFiles, ArticleFilesAreNumberedAcrossConversationsAndNeverOverwritten)
{
    ASSERT_EQ(article(), 0);
    ASSERT_EQ(article(), 0);
    EXPECT_EQ(names_in(articles_dir),
              (std::vector<std::string>{"Article_001.txt", "Article_002.txt"}));
    EXPECT_EQ(std::string(scan().savingFileName), "Saving Article_002.txt");

    // A later run starts at 1 again and finds the earlier run's files.
    conv.article_count = 0;
    // Marks the first file with known text, so the check below can tell that it was left alone and
    // not written again with the same name.
    write_file(articles_dir + "/Article_001.txt", "kept");
    ASSERT_EQ(article(), 0);
    EXPECT_TRUE(file_exists(articles_dir + "/Article_001(1).txt"));
    EXPECT_EQ(read_file(articles_dir + "/Article_001.txt"), "kept");

    // Three digits are a minimum width, not a limit: the article after 999 becomes
    // Article_1000.txt.
    conv.article_count = 999;
    ASSERT_EQ(article(), 0);
    EXPECT_TRUE(file_exists(articles_dir + "/Article_1000.txt"));
    EXPECT_TRUE(display.boxes.empty());
}

// The plain name and the suffixes (1) to (255) make 256 taken names for number 1. The code gives
// that number up and saves under number 2, without a message box.
TEST_F(OutputFiles, ArticleNumberMovesOnWhenAllNumberedNamesAreTaken)
{
    std::filesystem::create_directories(articles_dir);
    write_file(articles_dir + "/Article_001.txt", "");
    for (int i = 1; i <= 255; ++i)
        write_file(articles_dir + "/Article_001(" + std::to_string(i) + ").txt", "");
    ASSERT_EQ(article(), 0);
    EXPECT_TRUE(file_exists(articles_dir + "/Article_002.txt"));
    // Number 1 is used up although no file was saved under it, so the next article does not search
    // the same 256 names again.
    EXPECT_EQ(conv.article_count, 2);
    EXPECT_TRUE(display.boxes.empty());
}

TEST_F(OutputFiles, ArticleFileFailuresShowOneBoxWithTheReason)
{
    // The folders exist beforehand, so the only thing left to fail is the article file itself.
    std::filesystem::create_directories(articles_dir);
    fail_nth_call(platform_call::file_open, 1, EROFS);
    EXPECT_EQ(article(), -1);
    EXPECT_EQ(display.boxes,
              (std::vector<recorded_box>{{"Can't create a file in newshost/Articles/alt.test: "
                                          "Read-only file system",
                                          "fopen() error", MB_OK, nullptr}}));
    EXPECT_EQ(scan().extracting_article, 0);

    display.boxes.clear();
    fail_nth_call(platform_call::stat, 3); // two folder look-ups, then the file's
    EXPECT_EQ(article(), -1);
    EXPECT_EQ(display.boxes, (std::vector<recorded_box>{
                                 {"Can't open attachments file", "stat() error", MB_OK, nullptr}}));
    // Neither the failed creation nor the failed look-up may leave an entry behind.
    EXPECT_TRUE(names_in(articles_dir).empty());
}

TEST_F(OutputFiles, ExistingAttachmentIsNumberedOrSkipped)
{
    ASSERT_EQ(attach("picture.jpg"), 0);
    ASSERT_EQ(attach("picture.jpg"), 0);
    EXPECT_EQ(std::string(scan().savingFileName), "Saving picture.1.jpg");
    // The number goes before the extension, so the file keeps its type; articles put theirs in
    // parentheses instead.
    EXPECT_EQ(scan().attfn, attachments_dir + "/picture.1.jpg");
    EXPECT_EQ(scan().nAttachments, 2u);
    // Taken after two saves. The skipped third attachment must leave the log byte for byte the
    // same, even though logging is asked for.
    std::string log = read_file(attachments_dir + "/log.txt");

    // Don't save duplicate files: nothing written, counted or logged.
    ASSERT_EQ(attach("picture.jpg", 1, 1), 0);
    EXPECT_EQ(status1().back(), "Not saving picture.jpg - file exists");
    EXPECT_EQ(scan().extracting_attachment, 0);
    EXPECT_EQ(scan().nAttachments, 2u);
    EXPECT_EQ(read_file(attachments_dir + "/log.txt"), log);
    EXPECT_EQ(names_in(attachments_dir),
              (std::vector<std::string>{"log.txt", "picture.1.jpg", "picture.jpg"}));
    EXPECT_TRUE(display.boxes.empty());
}

// Numbers stop at 255, and with all of them taken the attachment fails with -1. Articles differ
// here: they move on to the next article number.
TEST_F(OutputFiles, MoreThan255DuplicatesEndTheConversation)
{
    std::filesystem::create_directories(attachments_dir);
    write_file(attachments_dir + "/picture.jpg", "");
    for (int i = 1; i <= 255; ++i)
        write_file(attachments_dir + "/picture." + std::to_string(i) + ".jpg", "");
    EXPECT_EQ(attach("picture.jpg"), -1);
    EXPECT_EQ(display.boxes, (std::vector<recorded_box>{{"More than 255 duplicate filenames",
                                                         "stat() error", MB_OK, nullptr}}));
    EXPECT_EQ(scan().nAttachments, 0u);
}

TEST_F(OutputFiles, AttachmentFailures)
{
    // The attachment counts once it is in place whole, whatever its record.
    const std::string a = "newshost/Attachments/alt.test/a.jpg";
    const std::string log = "newshost/Attachments/alt.test/log.txt";
    // The nth values follow the calls of one attach() starting with no Attachments folder.
    // Look-ups: 1 and 2 are the two folders, 3 is a.jpg, 4 is log.txt. Opens and writes: 1 is the
    // attachment, 2 is the log. A new platform call placed among these shifts the numbers and
    // makes rows fail at a different step.
    struct {
        const char* label;
        platform_call call;
        int nth;
        int error;
        recorded_box box;
        unsigned counted;
        std::vector<std::string> names; // left in the folder
    } cases[] = {
        {"look-up fails",
         platform_call::stat,
         3,
         0,
         {"Can't open attachments file", "stat() error", MB_OK, nullptr},
         0,
         {}},
        {"creation fails",
         platform_call::file_open,
         1,
         ENOSPC,
         {"Can't create a file in newshost/Attachments/alt.test: No space left on device",
          "fopen() error", MB_OK, nullptr},
         0,
         {}},
        {"data write fails",
         platform_call::write,
         1,
         ENOSPC,
         {"Can't write " + a + ": No space left on device", "Write error", MB_OK, nullptr},
         0,
         {}},
        {"close fails",
         platform_call::close,
         1,
         EIO,
         {"Can't write " + a + ": Input/output error", "Write error", MB_OK, nullptr},
         0,
         {}},
        {"rename fails",
         platform_call::rename,
         1,
         EIO,
         {"Can't create " + a + ": Input/output error", "Write error", MB_OK, nullptr},
         0,
         {}},
        {"log look-up fails",
         platform_call::stat,
         4,
         0,
         {"Can't open log file", "stat() error", MB_OK, nullptr},
         1,
         {"a.jpg"}},
        {"log cannot be opened",
         platform_call::file_open,
         2,
         EACCES,
         {"Can't create " + log + ": Permission denied", "Write error", MB_OK, nullptr},
         1,
         {"a.jpg"}},
        {"log write fails",
         platform_call::write,
         2,
         ENOSPC,
         {"Can't write " + log + ": No space left on device", "Write error", MB_OK, nullptr},
         1,
         {"a.jpg", "log.txt"}},
    };
    for (const auto& c : cases) {
        display.boxes.clear();
        // The log rows leave a count of 1, which would otherwise carry over into the next row.
        scan().nAttachments = 0;
        // Starting without the folder keeps the call order the same for every row, and removes
        // files left by the row before.
        std::filesystem::remove_all("newshost/Attachments");
        fail_nth_call(c.call, c.nth, c.error);
        EXPECT_EQ(attach("a.jpg"), -1) << c.label;
        EXPECT_EQ(display.boxes, std::vector<recorded_box>{c.box}) << c.label;
        // The log rows return -1 and still count 1: the attachment was already in place when its
        // record failed.
        EXPECT_EQ(scan().nAttachments, c.counted) << c.label;
        // No hidden temporary is left, and a file in place is whole.
        EXPECT_EQ(names_in(attachments_dir), c.names) << c.label;
        if (c.counted) {
            EXPECT_EQ(read_file(a), "data") << c.label;
        }
        clear_faults();
    }
}

TEST_F(OutputFiles, AnEntryMadeByOthersIsNeverWrittenThrough)
{
    // A link left where the attachment goes (dangling, so the look-up finds
    // nothing): the attachment takes the next name and the target stays absent.
    std::filesystem::create_directories(attachments_dir);
    // A relative target is resolved from the folder holding the link, so three levels up from
    // newshost/Attachments/alt.test is the working folder. That is why elsewhere.jpg is looked for
    // there below.
    ASSERT_EQ(symlink("../../../elsewhere.jpg", (attachments_dir + "/picture.jpg").c_str()), 0);
    ASSERT_EQ(attach("picture.jpg"), 0);
    EXPECT_EQ(scan().attfn, attachments_dir + "/picture.1.jpg");
    EXPECT_FALSE(file_exists("elsewhere.jpg"));
    EXPECT_EQ(read_file(attachments_dir + "/picture.1.jpg"), "data");
}

// The links page and the log are written into, run after run: a symbolic
// link planted at either is refused with a message naming it, and what it
// points to stays byte for byte (article texts would otherwise land there).
TEST_F(OutputFiles, LinksPageAndLogThatAreLinksAreNotWrittenThrough)
{
    const std::string refused = " is a symbolic link; nothing was written through it";
    const std::string victim = "victim.txt";
    const std::string victim_text = "someone's notes\n";
    std::strcpy(conv.sm.szNewsgroup, "alt.test");
    for (const char* name : {"links.html", "log.txt"}) {
        SCOPED_TRACE(name);
        // Removing the tree deletes the link itself, not the file it points to; the victim is
        // rewritten for each name anyway.
        std::filesystem::remove_all("newshost/Attachments");
        std::filesystem::create_directories(attachments_dir);
        write_file(victim, victim_text);
        const std::string at = attachments_dir + "/" + name;
        ASSERT_EQ(symlink("../../../victim.txt", at.c_str()), 0);
        display.boxes.clear();
        // The two files are reached by different calls: the log is opened while an attachment is
        // being finished, the links page by open_url_file. Both have to report -1.
        int r = std::string(name) == "log.txt"
                    ? attach("a.jpg")
                    : open_url_file(scan(), fake_main_window(), "alt.test");
        scan().links_out.close();
        EXPECT_EQ(r, -1);
        ASSERT_EQ(display.boxes.size(), 1u);
        EXPECT_EQ(display.boxes[0].text, at + refused);
        EXPECT_EQ(read_file(victim), victim_text);
        // The link is left where it was found, neither deleted nor replaced by a real file.
        EXPECT_TRUE(std::filesystem::is_symlink(at));
    }
}

// A user may point Attachments/GROUP (or Attachments) at another disk: a
// folder that is a link is followed, only a file that is one is refused.
TEST_F(OutputFiles, LinkedAttachmentFolderStillReceivesFiles)
{
    std::strcpy(conv.sm.szNewsgroup, "alt.test");
    std::filesystem::create_directories("bigdisk/news/alt.test");
    std::filesystem::create_directories("newshost/Attachments");
    // Two levels up from newshost/Attachments is the working folder, where bigdisk was made.
    ASSERT_EQ(symlink("../../bigdisk/news/alt.test", attachments_dir.c_str()), 0);
    ASSERT_EQ(attach("a.jpg"), 0);
    ASSERT_EQ(open_url_file(scan(), fake_main_window(), "alt.test"), 0);
    EXPECT_TRUE(close_url_file(scan()));
    EXPECT_TRUE(display.boxes.empty());
    EXPECT_EQ(read_file("bigdisk/news/alt.test/a.jpg"), "data");
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the file begins with this text.
    EXPECT_EQ(read_file("bigdisk/news/alt.test/log.txt").rfind("WARNING", 0), 0u);
    EXPECT_EQ(read_file("bigdisk/news/alt.test/links.html").rfind("<CENTER>", 0), 0u);
    EXPECT_TRUE(std::filesystem::is_symlink(attachments_dir));
}

TEST_F(OutputFiles, OverlongNamesAreShortenedKeepingTheirExtension)
{
    // 300 characters in all. The second round saves the same name again, so its number has to fit
    // within the same limit: if that is 255, the first file has 251 letters and .jpg, the second
    // 249 letters and .1.jpg.
    std::string name = std::string(296, 'n') + ".jpg";
    std::size_t limit = 0;
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(attach(name.c_str()), 0) << "round " << round;
        // Asked after the save, because the first round is what creates the folder whose limit is
        // wanted.
        limit = max_name_length(attachments_dir.c_str());
        std::string saved = scan().attfn.substr(attachments_dir.size() + 1);
        EXPECT_EQ(saved.size(), limit) << "round " << round;
        std::string tail = round == 0 ? ".jpg" : ".1.jpg";
        EXPECT_EQ(saved.substr(saved.size() - tail.size()), tail) << "round " << round;
    }
    EXPECT_TRUE(display.boxes.empty());
}

TEST_F(OutputFiles, AttachmentsNeverTakeTheNamesOfThePageAndTheLog)
{
    // The folder is still empty here, so log.1.txt comes from the name being reserved and not from
    // a clash. The same goes for links.html: no page exists, yet the attachment becomes
    // links.1.html.
    ASSERT_EQ(attach("log.txt"), 0);
    ASSERT_EQ(attach("links.html"), 0);
    EXPECT_EQ(names_in(attachments_dir),
              (std::vector<std::string>{"links.1.html", "log.1.txt", "log.txt"}));
    EXPECT_EQ(read_file(attachments_dir + "/log.1.txt"), "data");
    EXPECT_EQ(read_file(attachments_dir + "/log.txt").rfind("WARNING", 0), 0u);
}

TEST_F(OutputFiles, LogHasItsHeadAndSixLinesPerAttachment)
{
    // The times cover the edges of the 12-hour clock: hour 0 is 12 AM, hour 12 is 12 PM and 13 is
    // 1 PM. Hours have no leading zero, minutes keep two digits.
    struct {
        int hour, minute;
        const char* time;
    } times[] = {
        {13, 7, "1:07 PM"}, {12, 40, "12:40 PM"}, {0, 30, "12:30 AM"},
        {9, 5, "9:05 AM"},  {23, 59, "11:59 PM"},
    };
    // The head is expected once, however many attachments follow. The 65 dashes match the length
    // of the warning line above them.
    std::string expected = "WARNING: SCAN THESE FILES FOR VIRUSES BEFORE OPENING ANY OF THEM!\r\n" +
                           std::string(65, '-') + "\r\n\r\n";
    int i = 0;
    for (const auto& t : times) {
        set_today(2000, 2, 5, t.hour, t.minute);
        std::string name = "file" + std::to_string(i) + ".zip";
        ASSERT_EQ(attach(name.c_str()), 0);
        // Date is the article's own text from the fixture, while Downloaded comes from the clock
        // set for this round. The sixth line of a record is the blank one.
        expected +=
            "From: Dana <dana@example.net>\r\nDate: 5 Feb 2000\r\nSubject: Holiday photo\r\n"
            "File: " +
            name + "\r\nDownloaded: 5 Feb 2000, " + t.time + "\r\n\r\n";
        ++i;
    }
    EXPECT_EQ(read_file(attachments_dir + "/log.txt"), expected);

    // Without the log nothing is written to it.
    ASSERT_EQ(attach("more.zip", 0), 0);
    EXPECT_EQ(read_file(attachments_dir + "/log.txt"), expected);
}

TEST_F(OutputFiles, LinksPageHeadOnceThenAListPerConversation)
{
    std::strcpy(conv.sm.szNewsgroup, "alt.test");
    ASSERT_EQ(open_url_file(scan(), fake_main_window(), "alt.test"), 0);
    // Closing the stream directly leaves in the file just what opening the page wrote, which is
    // what is compared below.
    scan().links_out.close();
    ASSERT_EQ(open_url_file(scan(), fake_main_window(), "alt.test"), 0);
    scan().links_out.close();
    // The second opening finds the page and adds only a new list start, without repeating the
    // title.
    EXPECT_EQ(read_file(attachments_dir + "/links.html"),
              "<CENTER>\r\n<H2>URLs found in alt.test</H2>\r\n</CENTER>\r\n<P>\r\n<UL>\r\n"
              "<P>\r\n<UL>\r\n");

    // As with attachments, the first two look-ups are for the folders and the third is for the
    // page itself.
    fail_nth_call(platform_call::stat, 3);
    EXPECT_EQ(open_url_file(scan(), fake_main_window(), "alt.test"), -1);
    EXPECT_EQ(display.boxes,
              (std::vector<recorded_box>{{"Can't open URL file", "stat() error", MB_OK, nullptr}}));
}

} // namespace

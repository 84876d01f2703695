// The GROUP reply and the header file: every transition of the file, the
// refusals, the file-system failures, the rewrite through the scratch file,
// and the hand-over for getting articles.
#include "news_spool.h"

#include "platform/file_write.h"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string header_path = "newshost/alt.test.log";

// Fixture for conversations that reach the GROUP command. A test puts a header file on disk, calls
// open_group, serves a reply and then compares four things: the state serve returns, the bytes
// sent, what the recording display shows, and the file.
class GroupReply : public EngineTest {
  protected:
    // Stops with GROUP sent and its reply still held back. Tests use this gap to change the disk
    // or arm a fault, so that the greeting's own file calls are over by then.
    void open_group(conversation_options o = {})
    {
        start(o);
        serve(*server, "200 ready\r\n");
        server->expect("GROUP " + o.newsgroup + "\r\n");
    }

    // A fresh server folder, recording and connection for the next case.
    void next_case()
    {
        // Clears what one table row could hand to the next: files and markers, recorded texts and
        // boxes, and the connection. A test that wants the folder kept between two runs calls
        // reconnect itself instead.
        std::filesystem::remove_all("newshost");
        display = recording_display{};
        reconnect();
    }

    // The texts of status bar part 1 other than the progress percentages.
    std::vector<std::string> announcements() const
    {
        std::vector<std::string> out;
        for (const auto& t : status1())
            if (t.empty() || t.back() != '%')
                out.push_back(t);
        return out;
    }
};

// Tells an untouched file from one rewritten with the same bytes. A replacement by rename brings
// another inode, and a write in place moves the modification time.
struct stat_mark {
    ino_t inode;
    long long mtime_ns;
    bool operator==(const stat_mark&) const = default;
};

stat_mark mark_of(const std::string& path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    // The seconds are widened before the multiplication so that the product is computed in 64
    // bits.
    return {st.st_ino, static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

TEST_F(GroupReply, EveryTransitionOfTheHeaderFile)
{
    // The spool stands for articles 1 to 10. In header_file the first three numbers make the range
    // line (count, first, last) and the last two say which records follow it, so the two parts can
    // be made to disagree.
    const news_spool spool(1, 10);
    // The outcome follows from the file's range and the server's. File 1-3 against server 2-5
    // drops article 1 and fetches 4 to 5. File 5-7 against server 1-4 is a rebuilt spool, since
    // the server's last number is below the file's first, and 1 to 4 are fetched. File 1-3 against
    // server 1-2 still overlaps, so the file is kept with its three records.
    struct {
        const char* label;
        bool server_folder;
        std::string before; // empty: no header file
        const char* reply;
        std::vector<std::string> announced;
        unsigned xover_from, xover_to; // 0, 0: no fetch
        std::string after;
    } cases[] = {
        {"new, no server folder",
         false,
         "",
         "211 3 1 3 alt.test\r\n",
         {"Server has 3 articles from 1 to 3", "Building new file of 3 headers",
          "Displaying 3 newsgroup headers", "Connection Closed"},
         1,
         3,
         spool.header_file(3, 1, 3, 1, 3)},
        {"new in an existing server folder",
         true,
         "",
         "211 3 4 6 alt.test\r\n",
         {"Server has 3 articles from 4 to 6", "Building new file of 3 headers",
          "Displaying 3 newsgroup headers", "Connection Closed"},
         4,
         6,
         spool.header_file(3, 4, 6, 4, 6)},
        {"empty group",
         true,
         "",
         "211 0 1 0 alt.test\r\n",
         {"Server has 0 articles from 1 to 0", "Building new file of 0 headers",
          "Displaying 0 newsgroup headers", "Connection Closed"},
         0,
         0,
         range_line(0, 1, 0)},
        {"spool rebuilt",
         true,
         spool.header_file(3, 5, 7, 5, 7),
         "211 4 1 4 alt.test\r\n",
         {"Server has 4 articles from 1 to 4",
          "News server has rebuilt its spool.  Fetching all headers", "Reading 4 new headers",
          "Displaying 4 newsgroup headers", "Connection Closed"},
         1,
         4,
         spool.header_file(4, 1, 4, 1, 4)},
        {"expired",
         true,
         spool.header_file(3, 1, 3, 1, 3),
         "211 2 2 3 alt.test\r\n",
         {"Server has 2 articles from 2 to 3", "Expiring 1 articles", "No new headers on server",
          "Displaying 2 newsgroup headers", "Connection Closed"},
         0,
         0,
         spool.header_file(2, 2, 3, 2, 3)},
        {"extended",
         true,
         spool.header_file(3, 1, 3, 1, 3),
         "211 5 1 5 alt.test\r\n",
         {"Server has 5 articles from 1 to 5", "Reading 2 new headers",
          "Displaying 5 newsgroup headers", "Connection Closed"},
         4,
         5,
         spool.header_file(5, 1, 5, 1, 5)},
        {"expired and extended",
         true,
         spool.header_file(3, 1, 3, 1, 3),
         "211 4 2 5 alt.test\r\n",
         {"Server has 4 articles from 2 to 5", "Expiring 1 articles", "Reading 2 new headers",
          "Displaying 4 newsgroup headers", "Connection Closed"},
         4,
         5,
         spool.header_file(4, 2, 5, 2, 5)},
        {"unchanged",
         true,
         spool.header_file(3, 1, 3, 1, 3),
         "211 3 1 3 alt.test\r\n",
         {"Server has 3 articles from 1 to 3", "No new headers on server",
          "Displaying 3 newsgroup headers", "Connection Closed"},
         0,
         0,
         spool.header_file(3, 1, 3, 1, 3)},
        {"server's last lower",
         true,
         spool.header_file(3, 1, 3, 1, 3),
         "211 2 1 2 alt.test\r\n",
         {"Server has 2 articles from 1 to 2", "No new headers on server",
          "Displaying 3 newsgroup headers", "Connection Closed"},
         0,
         0,
         spool.header_file(3, 1, 3, 1, 3)},
    };
    for (const auto& c : cases) {
        next_case();
        if (c.server_folder)
            std::filesystem::create_directory("newshost");
        if (!c.before.empty())
            write_file(header_path, c.before);
        // Taken before the conversation starts, to be compared at the end of the loop body.
        stat_mark before = mark_of(header_path);

        open_group();
        if (!c.server_folder)
            std::filesystem::remove_all("newshost"); // the greeting made it
        int result = serve(*server, c.reply);
        if (c.xover_to || c.xover_from) {
            // An ASSERT, because play_overview_fetch can't go on from another state. It plays the
            // server's side of the overview fetch and hands back the range the engine asked for.
            ASSERT_EQ(result, WAITING_FOR_LIST_OVERVIEW_FMT_REPLY) << c.label;
            unsigned from = 0, to = 0;
            result = play_overview_fetch(*server, spool, from, to);
            EXPECT_EQ(from, c.xover_from) << c.label;
            EXPECT_EQ(to, c.xover_to) << c.label;
        }
        EXPECT_EQ(result, QUITTING) << c.label;
        // take_sent returns what is still unread, so this also shows that nothing but QUIT was
        // sent after the last step. In rows without a fetch that means no overview command went
        // out.
        EXPECT_EQ(server->take_sent(), "QUIT\r\n") << c.label;
        EXPECT_EQ(announcements(), c.announced) << c.label;
        EXPECT_EQ(read_file(header_path), c.after) << c.label;
        EXPECT_TRUE(display.boxes.empty()) << c.label;
        // True for "unchanged" and "server's last lower". There the same contents are not enough:
        // the file must not have been written at all.
        if (c.before == c.after) {
            EXPECT_EQ(mark_of(header_path), before) << c.label << ": the file was rewritten";
        }
    }
}

TEST_F(GroupReply, RefusedOrUnreadableReplies)
{
    // Shared by the rows whose code is 211 but whose numbers don't parse. 9223372036854775808 is
    // 2^63, one more than 63 bits hold. A sign, a letter after the digits, a tab between numbers
    // or a missing group name are refused the same way.
    const char* numbers_text =
        "Can't read the article numbers in the GROUP reply (numbers of up to 63 bits are taken)";
    struct {
        const char* reply;
        recorded_box box;
    } cases[] = {
        {"411 No such group alt.test\r\n",
         {"No such newsgroup", "Newsgroup error", MB_OK, nullptr}},
        {"480 Read access denied\r\n",
         {"Please check \"Server requires login\" and try again", "Authorization Error",
          MB_ICONEXCLAMATION, nullptr}},
        {"hello\r\n",
         {"Can't get status in getting newsgroup data", "Message parse error", MB_OK, nullptr}},
        {".\r\n",
         {"Can't get status in getting newsgroup data", "Message parse error", MB_OK, nullptr}},
        {"2 x\r\n",
         {"Can't get status in getting newsgroup data", "Message parse error", MB_OK, nullptr}},
        {"211 5 1 5\r\n", {numbers_text, "Message parse error", MB_OK, nullptr}},
        // A code without text: nothing of the text is read (no copy from nowhere).
        {"211\r\n", {numbers_text, "Message parse error", MB_OK, nullptr}},
        {"211 5 1 99999999999999999999 alt.test\r\n",
         {numbers_text, "Message parse error", MB_OK, nullptr}},
        {"211 5 1 9223372036854775808 alt.test\r\n",
         {numbers_text, "Message parse error", MB_OK, nullptr}},
        {"211 5 -1 5 alt.test\r\n", {numbers_text, "Message parse error", MB_OK, nullptr}},
        {"211 5 1 5x alt.test\r\n", {numbers_text, "Message parse error", MB_OK, nullptr}},
        {"211 5\t1 5 alt.test\r\n", {numbers_text, "Message parse error", MB_OK, nullptr}},
        {"502 Permission denied\r\n",
         {"The server answered 502 Permission denied", "Message parse error", MB_OK, nullptr}},
    };
    for (const auto& c : cases) {
        next_case();
        open_group();
        EXPECT_EQ(serve(*server, c.reply), QUITTING) << c.reply;
        // An ASSERT, so that boxes[0] below is there to be read. One box also means that a refusal
        // is reported once and not again at the close.
        ASSERT_EQ(display.boxes.size(), 1u) << c.reply;
        EXPECT_EQ(display.boxes[0], c.box) << c.reply;
        EXPECT_EQ(server->take_sent(), "QUIT\r\n") << c.reply;
        // The greeting has already made the server folder, but a refused reply must not leave a
        // header file in it. The next run would take such a file for a real one.
        EXPECT_FALSE(file_exists(header_path)) << c.reply;
    }
}

TEST_F(GroupReply, LoginThenGroupAgain)
{
    conversation_options o;
    o.login = "reader";
    o.password = "secret";
    open_group(o);
    // With a login set, a 480 starts the AUTHINFO exchange. Without one, the same code ends the
    // conversation with a message, as in the table of refused replies.
    EXPECT_EQ(serve(*server, "480 Authentication required\r\n"), WAITING_FOR_AUTHINFO_USER_REPLY);
    server->expect("AUTHINFO USER reader\r\n");
    serve(*server, "381 PASS required\r\n");
    server->expect("AUTHINFO PASS secret\r\n");
    // Acceptance of the password leads back to GROUP, because the first request was never answered
    // with numbers.
    EXPECT_EQ(serve(*server, "281 Ok\r\n"), WAITING_FOR_GROUP_REPLY);
    server->expect("GROUP alt.test\r\n");
    EXPECT_EQ(serve(*server, "211 1 1 1 alt.test\r\n"), WAITING_FOR_LIST_OVERVIEW_FMT_REPLY);
    // The header file is still open for the fetch that follows, and its range line may sit in the
    // stream's buffer. Without the flush the read below could find an empty file.
    std::fflush(conv.fd);
    EXPECT_EQ(read_file(header_path), range_line(1, 1, 1));
}

TEST_F(GroupReply, ReplyLineCutAcrossChunks)
{
    open_group();
    // The chunk ends after "211 3 1 ", which has a code and two numbers but no line end. The
    // engine has to wait for the rest and not act on half a line.
    EXPECT_EQ(serve(*server, "211 3 1 "), WAITING_FOR_GROUP_REPLY);
    EXPECT_TRUE(server->nothing_sent());
    EXPECT_EQ(serve(*server, "3 alt.test\r\n"), WAITING_FOR_LIST_OVERVIEW_FMT_REPLY);
    server->expect("LIST OVERVIEW.FMT\r\n");
    EXPECT_EQ(status2().back(), "Getting overview format");
}

TEST_F(GroupReply, SlowMethodWhenOverviewsAreOff)
{
    // With overviews off there is no LIST OVERVIEW.FMT and no range request. Headers are asked for
    // one article at a time, beginning with the first number of the reply.
    headers_of(conv).xover_enabled = 0;
    open_group();
    EXPECT_EQ(serve(*server, "211 3 7 9 alt.test\r\n"), WAITING_FOR_HEAD_REPLY);
    server->expect("HEAD 7\r\n");
    EXPECT_EQ(status2().back(), "Reading new headers (slow method)");
}

// Every failing file call ends the conversation with the file, the reason
// and status 1; the header file is as it was (a rewrite never touches it
// before its rename), no temporary is left, and the marker stays whenever a
// fetch may be incomplete.
TEST_F(GroupReply, FileSystemFailures)
{
    const news_spool spool(1, 10);
    const std::string three = spool.header_file(3, 1, 3, 1, 3);
    // This file says that a fetch is under way or was broken off. It is made before the header
    // file is changed and removed when the file is complete, so finding it later means the records
    // may fall short of the range line.
    const std::string marker = "newshost/.unfinished/alt.test";
    struct {
        const char* label;
        std::string before; // the header file; empty: none
        const char* reply;
        platform_call call;
        // Counts the engine's calls from the reply on. With no header file, open 1 is the marker
        // and open 2 the new file. With one, open 1 reads it, open 4 reads it again for the
        // rewrite and open 5 appends. An open added or removed in the engine shifts these numbers.
        int nth;
        // 0 leaves the choice of error to the fault layer, which has a usual one for each kind of
        // call: "No space left on device" for a write, "Input/output error" for a rename, as the
        // reasons in the rows show.
        int error;
        const char* caption;
        const char* reason;
        // The "append" row is the telling one. The range line already says 1 to 4 while the
        // records stop at 3, and the marker that stays behind is what keeps this from passing as a
        // complete file.
        std::string header_after; // "-": no header file
        bool marker_after;
    } cases[] = {
        {"marker", "", "211 3 1 3 g\r\n", platform_call::file_open, 1, 0,
         "Can't mark header file as being fetched", "Permission denied", "-", false},
        {"create new", "", "211 3 1 3 g\r\n", platform_call::file_open, 2, 0,
         "Can't rewrite header file", "Permission denied", "-", true},
        {"new file full", "", "211 3 1 3 g\r\n", platform_call::write, 1, 0,
         "Can't rewrite header file", "No space left on device", "-", true},
        {"open existing", three, "211 3 1 3 g\r\n", platform_call::file_open, 1, 0,
         "Can't open header file for read", "Permission denied", three, false},
        {"rename in rewrite", three, "211 2 2 3 g\r\n", platform_call::rename, 1, 0,
         "Can't rewrite header file", "Input/output error", three, true},
        {"disk full in rewrite", three, "211 2 2 3 g\r\n", platform_call::write, 1, 0,
         "Can't rewrite header file", "No space left on device", three, true},
        {"fsync in rewrite", three, "211 2 2 3 g\r\n", platform_call::fsync, 1, 0,
         "Can't rewrite header file", "Input/output error", three, true},
        {"read in rewrite", three, "211 2 2 3 g\r\n", platform_call::file_open, 4, 0,
         "Can't read header file", "Permission denied", three, true},
        {"append", three, "211 4 1 4 g\r\n", platform_call::file_open, 5, 0,
         "Can't open header file for append", "Permission denied", spool.header_file(4, 1, 4, 1, 3),
         true},
        {"marker not removed", three, "211 2 2 3 g\r\n", platform_call::remove, 1, 0,
         "Can't mark header file as complete", "Permission denied",
         spool.header_file(2, 2, 3, 2, 3), true},
    };
    for (const auto& c : cases) {
        next_case();
        std::filesystem::create_directory("newshost");
        if (!c.before.empty())
            write_file(header_path, c.before);
        open_group();
        // Armed after open_group, so that files touched while connecting don't use up the count.
        fail_nth_call(c.call, c.nth, c.error);
        // The rows reply with group "g", yet the file checked is alt.test.log: the path comes from
        // the newsgroup that was asked for and not from the server's text.
        EXPECT_EQ(serve(*server, c.reply), QUITTING) << c.label;
        // Faults go before the checks, which read files themselves.
        clear_faults();
        ASSERT_EQ(display.boxes.size(), 1u) << c.label;
        EXPECT_EQ(display.boxes[0].caption, c.caption) << c.label;
        EXPECT_NE(display.boxes[0].text.find(c.reason), std::string::npos)
            << c.label << ": " << display.boxes[0].text;
        EXPECT_NE(display.boxes[0].text.find("newshost"), std::string::npos)
            << c.label << ": " << display.boxes[0].text;
        // "-" stands for a missing file, so that it can't be confused with an empty one.
        EXPECT_EQ(file_exists(header_path) ? read_file(header_path) : "-", c.header_after)
            << c.label;
        EXPECT_EQ(file_exists(marker), c.marker_after) << c.label;
        for (const auto& e : std::filesystem::directory_iterator("newshost"))
            EXPECT_FALSE(is_temporary_name(e.path().filename().string()))
                << c.label << ": " << e.path();
        // The stream is closed and the pointer cleared on each of these paths, so later code can't
        // write to or close it a second time.
        EXPECT_EQ(conv.fd, nullptr) << c.label;
    }
}

// A write that fails while the records of a fetch arrive: the message, the
// marker kept, nothing claimed complete; the next run with space completes
// the file exactly.
TEST_F(GroupReply, DiskFullDuringTheFetch)
{
    const news_spool spool(1, 10);
    std::filesystem::create_directory("newshost");
    write_file(header_path, spool.header_file(3, 1, 3, 1, 3));
    open_group();
    EXPECT_EQ(serve(*server, "211 8 1 8 alt.test\r\n"), WAITING_FOR_LIST_OVERVIEW_FMT_REPLY);
    // Armed once the GROUP reply has been dealt with. The range line and the marker are already on
    // disk, and the failure falls on the records.
    fail_nth_call(platform_call::flush, 1);
    EXPECT_EQ(play_overview_fetch(*server, spool), QUITTING);
    clear_faults();
    ASSERT_EQ(display.boxes.size(), 1u);
    EXPECT_EQ(display.boxes[0].caption, "Can't write header file");
    EXPECT_NE(display.boxes[0].text.find("No space left on device"), std::string::npos);
    EXPECT_TRUE(file_exists("newshost/.unfinished/alt.test"));
    EXPECT_TRUE(display.pane.empty()) << "nothing listed after the failure";

    // reconnect and not next_case, since the second run has to find the damaged file and its
    // marker.
    reconnect();
    display = recording_display{};
    open_group();
    EXPECT_EQ(serve(*server, "211 8 1 8 alt.test\r\n"), WAITING_FOR_LIST_OVERVIEW_FMT_REPLY);
    EXPECT_EQ(play_overview_fetch(*server, spool), QUITTING);
    EXPECT_TRUE(display.boxes.empty());
    // Records that did reach the disk before the failure must be neither fetched into the file
    // twice nor missing, so the whole text is compared.
    EXPECT_EQ(read_file(header_path), spool.header_file(8, 1, 8, 1, 8));
    EXPECT_FALSE(file_exists("newshost/.unfinished/alt.test"));
}

// A header file its owner made read-only is refused, not replaced.
TEST_F(GroupReply, ReadOnlyHeaderFileIsNotReplaced)
{
    const news_spool spool(1, 10);
    std::filesystem::create_directory("newshost");
    const std::string three = spool.header_file(3, 1, 3, 1, 3);
    write_file(header_path, three);
    // A rewrite goes through a rename, which needs permission on the folder alone. Without a check
    // of the file's own mode it would succeed here.
    chmod(header_path.c_str(), 0444);
    open_group();
    EXPECT_EQ(serve(*server, "211 4 1 4 alt.test\r\n"), QUITTING);
    ASSERT_EQ(display.boxes.size(), 1u);
    EXPECT_EQ(display.boxes[0].caption, "Can't rewrite header file");
    EXPECT_EQ(read_file(header_path), three);
    struct stat st {};
    stat(header_path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
}

// A header file that is a symbolic link (planted by someone who can write
// the server folder) is never written through, whether the fetch would
// replace the file or add to it: a message names it, and what it points to
// stays byte for byte.
TEST_F(GroupReply, HeaderFileThatIsALinkIsNotWrittenThrough)
{
    const news_spool spool(1, 10);
    const std::string three = spool.header_file(3, 1, 3, 1, 3);
    // The first and last reply only add records to 1-3, the middle one also expires article 1.
    // This takes in both the append and the rewrite.
    const char* replies[] = {"211 5 1 5 alt.test\r\n", "211 4 2 5 alt.test\r\n",
                             "211 4 1 4 alt.test\r\n"};
    for (const char* reply : replies) {
        next_case();
        std::filesystem::create_directory("newshost");
        write_file("victim.log", three);
        // The target is relative to the link's folder, newshost, so it leads to victim.log beside
        // that folder.
        ASSERT_EQ(symlink("../victim.log", header_path.c_str()), 0);
        open_group();
        int state = serve(*server, reply);
        // The refusal may come with the GROUP reply or only during the fetch. Either is accepted,
        // as long as the run ends with one box and the target unchanged.
        if (state == WAITING_FOR_LIST_OVERVIEW_FMT_REPLY)
            state = play_overview_fetch(*server, spool);
        EXPECT_EQ(state, QUITTING) << reply;
        ASSERT_EQ(display.boxes.size(), 1u) << reply;
        EXPECT_EQ(display.boxes[0].text,
                  header_path + " is a symbolic link; nothing was written through it")
            << reply;
        EXPECT_EQ(read_file("victim.log"), three) << reply;
        EXPECT_TRUE(std::filesystem::is_symlink(header_path)) << reply;
    }
}

// One writer per newsgroup: while another run holds the newsgroup, this one
// waits, then ends with the "in use" message and leaves the file alone; the
// lock goes at the close, for show-headers and get-articles alike.
TEST_F(GroupReply, BusyNewsgroupIsRefusedAndTheLockEndsWithTheConversation)
{
    const news_spool spool(1, 10);
    std::filesystem::create_directory("newshost");
    const std::string three = spool.header_file(3, 1, 3, 1, 3);
    for (int command : {SHOW_HEADERS, GET_ATTACHMENTS}) {
        write_file(header_path, three);
        display = recording_display{};
        reconnect();
        file_lock other;
        // The other run is played by a second file_lock in this same process. That works only
        // while the lock belongs to the open file: classic fcntl locks belong to the process and
        // would not conflict here.
        ASSERT_EQ(lock_newsgroup(other, "newshost", "alt.test", 0), file_lock::outcome::locked);
        conversation_options o;
        o.command = command;
        o.search = "*";
        // Set after reconnect, like the 0 further down. A short wait keeps the test quick while
        // still going through the waiting path.
        headers_of(conv).lock_wait_ms = 200;
        open_group(o);
        EXPECT_EQ(serve(*server, "211 5 1 5 alt.test\r\n"), QUITTING) << command;
        ASSERT_EQ(display.boxes.size(), 1u) << command;
        EXPECT_EQ(display.boxes[0].text,
                  "The newsgroup alt.test is in use by another run of Kestrova")
            << command;
        EXPECT_EQ(read_file(header_path), three) << command;
        // The group is busy, so no overview or article command may have gone out, only the polite
        // end.
        EXPECT_EQ(server->take_sent(), "QUIT\r\n") << command;
        other.release();

        // Held for the conversation, released at its close.
        reconnect();
        display = recording_display{};
        headers_of(conv).lock_wait_ms = 0;
        open_group(o);
        int result = serve(*server, "211 5 1 5 alt.test\r\n");
        // The file ends at 3 and the server at 5, so there is work left and the conversation stays
        // open. The probe needs that, as the lock is gone once the conversation has ended.
        EXPECT_NE(result, QUITTING) << command;
        file_lock probe;
        if (result != QUITTING) {
            EXPECT_EQ(lock_newsgroup(probe, "newshost", "alt.test", 0), file_lock::outcome::busy)
                << command;
        }
        // Frees the probe in case it got the lock against expectation, so the last check does not
        // depend on this one.
        probe.release();
        server->hang_up();
        // After the hang-up the engine has to run once to notice it. Closing the conversation is
        // what gives up the lock, and a conversation already at QUITTING needs no further turn.
        if (result != QUITTING)
            dispatch();
        EXPECT_EQ(lock_newsgroup(probe, "newshost", "alt.test", 0), file_lock::outcome::locked)
            << command;
    }
}

TEST_F(GroupReply, FileNamedLikeTheServer)
{
    // Written before the conversation starts, so the greeting can't make a folder of that name.
    // The trouble is reported at the GROUP reply.
    write_file("newshost", "not a folder");
    open_group();
    EXPECT_EQ(serve(*server, "211 3 1 3 alt.test\r\n"), QUITTING);
    ASSERT_EQ(display.boxes.size(), 1u);
    EXPECT_EQ(display.boxes[0],
              (recorded_box{"File with newsgroup name exists, but isn't a directory",
                            "fopen() error", MB_OK, nullptr}));
}

TEST_F(GroupReply, ServerFolderCannotBeCreated)
{
    open_group();
    // The greeting has made the folder. Taking it away makes the reply create it again, and that
    // attempt is the one that fails.
    std::filesystem::remove_all("newshost");
    fail_nth_call(platform_call::make_folder, 1);
    EXPECT_EQ(serve(*server, "211 3 1 3 alt.test\r\n"), QUITTING);
    ASSERT_EQ(display.boxes.size(), 1u);
    EXPECT_EQ(display.boxes[0], (recorded_box{"Can't create directory newshost: Permission denied",
                                              "fopen() error", MB_OK, nullptr}));
}

// Damaged header files are repaired from what can be read in them and from
// the server, never refused and never given up whole: unreadable records go
// with one note, a first line that cannot be read (an empty file included)
// gets a new range line, a file cut short is completed, records past the
// range line count.
TEST_F(GroupReply, DamagedHeaderFilesRecover)
{
    const news_spool spool(1, 10);
    auto records = [&](unsigned from, unsigned to) {
        // header_file puts a range line before its records. Cutting off as many characters as
        // range_line gives for the same three zeros leaves the bare records, to be joined to a
        // wrong or missing first line.
        return spool.header_file(0, 0, 0, from, to).substr(range_line(0, 0, 0).size());
    };
    // The fetch starts after the last record that can be read, whatever the range line says. A
    // line for 1-5 over records 1, 2 and half of 3 fetches 3 to 5. A line for 1-2 over records 1
    // to 4 fetches only 5. With nothing readable, 1 to 5 are fetched.
    struct {
        const char* label;
        // Empty here means a file of no bytes, unlike in the table of transitions, where it means
        // no file.
        std::string before;
        const char* reply;
        unsigned xover_from, xover_to; // 0, 0: no fetch
        std::string note;              // a status text; empty: none expected
    } cases[] = {
        {"junk record in the middle",
         range_line(3, 1, 3) + records(1, 1) + "two\tbroken\r\n" + records(2, 3),
         "211 5 1 5 alt.test\r\n", 4, 5, "Dropped 1 unreadable records from newshost/alt.test.log"},
        {"empty file", "", "211 5 1 5 alt.test\r\n", 1, 5, ""},
        {"a lone line end", "\n", "211 5 1 5 alt.test\r\n", 1, 5, ""},
        {"range line unreadable", "3 1\r\n" + records(1, 3), "211 5 1 5 alt.test\r\n", 4, 5, ""},
        {"cut short, no marker", range_line(5, 1, 5) + records(1, 2) + "3\t12\t10",
         "211 5 1 5 alt.test\r\n", 3, 5, ""},
        {"records past the range line", range_line(2, 1, 2) + records(1, 4),
         "211 5 1 5 alt.test\r\n", 5, 5, ""},
        {"old 32-bit range line, records past it", range_line(3, 1, 3) + records(1, 4),
         "211 4 1 4 alt.test\r\n", 0, 0, ""},
    };
    for (const auto& c : cases) {
        next_case();
        std::filesystem::create_directory("newshost");
        write_file(header_path, c.before);
        open_group();
        int result = serve(*server, c.reply);
        if (c.xover_from) {
            ASSERT_EQ(result, WAITING_FOR_LIST_OVERVIEW_FMT_REPLY) << c.label;
            unsigned from = 0, to = 0;
            result = play_overview_fetch(*server, spool, from, to);
            EXPECT_EQ(from, c.xover_from) << c.label;
            EXPECT_EQ(to, c.xover_to) << c.label;
        }
        EXPECT_EQ(result, QUITTING) << c.label;
        EXPECT_TRUE(display.boxes.empty()) << c.label << ": " << display.boxes.size();
        const char* reply = c.reply;
        unsigned count = 0, first = 0, last = 0;
        // The expected file is built from the reply itself: "211 5 1 5" gives a range line of 5,
        // 1, 5 and records 1 to 5. However the file was damaged, it has to end up equal to one
        // fetched afresh.
        std::sscanf(reply, "211 %u %u %u", &count, &first, &last);
        EXPECT_EQ(read_file(header_path), spool.header_file(count, first, last, first, last))
            << c.label;
        if (!c.note.empty()) {
            auto texts = status1();
            // Searched for among the texts, because progress and range announcements come before
            // and after it.
            EXPECT_NE(std::find(texts.begin(), texts.end(), c.note), texts.end()) << c.label;
        }
        EXPECT_FALSE(file_exists("newshost/.unfinished/alt.test")) << c.label;
    }
}

// copy_header_file on its own: records outside first..last go, and a line
// beginning with white space goes or stays with the record above it.
TEST_F(GroupReply, RewriteKeepsContinuationLinesWithTheirRecord)
{
    std::filesystem::create_directory("newshost");
    // No conversation runs in this test, so the fields that a GROUP reply would fill are set by
    // hand.
    headers_of(conv).filename = header_path;
    // The first line lacks the UTF-8 mark, which makes the byte E9 in record 3 a Latin character
    // to be converted: it comes out as the two bytes C3 A9.
    write_file(header_path, "3 1 3\r\n"
                            "1\t2\t3\t1 Feb 2000\ta\tone\r\n"
                            " more of one\r\n"
                            "2\t2\t3\t2 Feb 2000\tb\ttwo\r\n"
                            "\tmore of two\r\n"
                            "3\t2\t3\t3 Feb 2000\tc\tthr\xe9\xe9\r\n"
                            "4\t2\t3\t4 Feb 2000\td\tfour\r\n"
                            " more of four\r\n");
    // These three become the new range line, and first and last decide what is copied. Of four
    // records, 2 and 3 stay. The continuation lines of 1 and 4 go with them, while the one under 2
    // stays, although it begins with a tab, which also separates fields.
    headers_of(conv).num_articles = 2;
    headers_of(conv).first = 2;
    headers_of(conv).last = 3;
    EXPECT_EQ(copy_header_file(conv, nullptr), 0);
    EXPECT_EQ(read_file(header_path), "2 2 3 UTF-8\r\n"
                                      "2\t2\t3\t2 Feb 2000\tb\ttwo\r\n"
                                      "\tmore of two\r\n"
                                      "3\t2\t3\t3 Feb 2000\tc\tthr\xc3\xa9\xc3\xa9\r\n")
        << "an earlier version's file is rewritten marked, its texts made UTF-8";
    // The rewrite leaves no stream open, so a caller that wants to append has to open the file
    // again.
    EXPECT_EQ(conv.fd, nullptr);
    EXPECT_TRUE(display.boxes.empty());
}

TEST_F(GroupReply, GettingArticlesUsesAnExistingFileAsItStands)
{
    const news_spool spool(1, 10);
    std::filesystem::create_directory("newshost");
    write_file(header_path, spool.header_file(3, 1, 3, 1, 3));
    conversation_options o;
    o.command = GET_ATTACHMENTS;
    o.search = "*";
    open_group(o);
    // The server has nine articles and the file three. Getting articles works from the three and
    // does not extend the file.
    serve(*server, "211 9 1 9 alt.test\r\n");
    // npos means that what was sent does not begin with the overview command.
    EXPECT_EQ(server->take_sent().rfind("LIST OVERVIEW.FMT", 0), std::string::npos);
    EXPECT_EQ(read_file(header_path), spool.header_file(3, 1, 3, 1, 3));
    for (const auto& t : status1())
        EXPECT_EQ(t.rfind("Server has", 0), std::string::npos) << t;
}

// Get Articles asks for articles numbered past 2^32 and near 2^63 by their
// whole numbers.
TEST_F(GroupReply, GettingArticlesWith64BitNumbers)
{
    // 2^63 - 10 is 9223372036854775798, and low + 2 still fits in 63 bits. Cut to 32 bits it would
    // become 4294967286, so a narrow variable on the way shows up in the ARTICLE command.
    const std::uint64_t low = (1ULL << 63) - 10;
    const news_spool spool(low, low + 2);
    std::filesystem::create_directory("newshost");
    write_file(header_path, spool.header_file(3, low, low + 2, low, low + 2));
    conversation_options o;
    o.command = GET_ATTACHMENTS;
    o.search = "*";
    open_group(o);
    EXPECT_EQ(serve(*server, "211 3 " + std::to_string(low) + " " + std::to_string(low + 2) +
                                 " alt.test\r\n"),
              WAITING_FOR_ARTICLE_REPLY);
    std::string sent = server->take_sent();
    EXPECT_NE(sent.find("ARTICLE 9223372036854775798\r\n"), std::string::npos) << sent;
    EXPECT_TRUE(display.boxes.empty());
}

TEST_F(GroupReply, GettingArticlesBuildsAMissingFileFirst)
{
    const news_spool spool(1, 10);
    conversation_options o;
    o.command = GET_ATTACHMENTS;
    o.search = "*";
    open_group(o);
    // Without a header file there is nothing to choose articles from, so this command first goes
    // through the same overview fetch as showing headers.
    EXPECT_EQ(serve(*server, "211 3 1 3 alt.test\r\n"), WAITING_FOR_LIST_OVERVIEW_FMT_REPLY);
    play_overview_fetch(*server, spool);
    EXPECT_EQ(read_file(header_path), spool.header_file(3, 1, 3, 1, 3));
    EXPECT_TRUE(display.pane.empty()) << "getting articles lists nothing";
}

TEST_F(GroupReply, StopBeforeTheReplyAndWithNothingToFetch)
{
    const news_spool spool(1, 10);
    open_group();
    // Raised between the command and its reply. The reply is still handled, with the new file and
    // its range line written, and the stop takes effect before the first fetch command.
    signal_quit(conv, 1);
    EXPECT_EQ(serve(*server, "211 3 1 3 alt.test\r\n"), QUITTING);
    EXPECT_EQ(status1(), (std::vector<std::string>{"Server has 3 articles from 1 to 3",
                                                   "Building new file of 3 headers",
                                                   "Got quit signal", "Connection Closed"}));
    // The range line promises three records and none follow, the state in which a stopped run
    // leaves the file.
    EXPECT_EQ(read_file(header_path), range_line(3, 1, 3));
    EXPECT_EQ(server->take_sent(), "QUIT\r\n");

    // Nothing new: the quit signal is not looked at, the listing comes.
    write_file(header_path, spool.header_file(3, 1, 3, 1, 3));
    // The file above was just made complete by hand, so a marker from the stopped run must go too,
    // or it would still count as unfinished.
    std::filesystem::remove_all("newshost/.unfinished");
    reconnect();
    display = recording_display{};
    open_group();
    signal_quit(conv, 1);
    EXPECT_EQ(serve(*server, "211 3 1 3 alt.test\r\n"), QUITTING);
    // One line per record of the file, in article order, though the quit signal was raised just as
    // in the first half.
    EXPECT_EQ(display.pane, "11\t  2 Feb 2000\tSubject of article 1\r\n"
                            "12\t  3 Feb 2000\tSubject of article 2\r\n"
                            "13\t  4 Feb 2000\tSubject of article 3\r\n");
}

} // namespace

// yEnc posts through Get Articles' body scanner, fed by the scripted server:
// the yencode post as made, and broken forms of it (a cut, a lying size, a
// name with path parts, a set that claims 100,000 parts, a block inside a
// MIME part, two blocks in one article). Each must end with the file right
// or a clear word in the closing message, and nothing outside the folder.
#include "article_conversation.h"
#include "extract/part_sets.h"
#include "extract/part_subject.h"
#include "nzb/nzb_download.h"

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name)
{
    return read_file(std::string(KESTROVA_BINARY_FIXTURES) + "/" + name);
}

// nyuu's post of `file` in one part: nyuu posts over several connections,
// so which numbered post holds it differs from one making to the next.
std::string nyuu_single_post(const std::string& file)
{
    std::error_code ec;
    for (const auto& e :
         fs::directory_iterator(std::string(KESTROVA_BINARY_FIXTURES) + "/posts/nyuu", ec)) {
        std::string text = read_file(e.path().string());
        if (text.find("\"" + file + "\" yEnc (1/1)") != std::string::npos)
            return "posts/nyuu/" + e.path().filename().string();
    }
    return "posts/nyuu/none";
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    std::size_t at = text.find(from);
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

struct YencArticles : ArticlesTest {
    std::string single = fixture("posts/ysingle-1.txt");
    std::string small = fixture("expected/ysingle/small.bin");

    // Runs Get Articles over the posts (one record each, in order) and
    // returns the closing status text.
    std::string run(const std::vector<std::pair<std::string, std::string>>& subject_and_post)
    {
        std::vector<header_record> records;
        for (std::size_t i = 0; i < subject_and_post.size(); ++i)
            records.push_back({static_cast<unsigned>(i + 1), subject_and_post[i].first,
                               body_line_count(subject_and_post[i].second)});
        EXPECT_EQ(begin(get_articles(), records), WAITING_FOR_ARTICLE_REPLY);
        int state = WAITING_FOR_ARTICLE_REPLY;
        for (std::size_t i = 0; i < subject_and_post.size() && state != QUITTING; ++i) {
            server->expect("ARTICLE " + std::to_string(i + 1) + "\r\n");
            state = serve_all(
                *server, article_reply(static_cast<unsigned>(i + 1), subject_and_post[i].second));
        }
        EXPECT_EQ(state, QUITTING);
        return status1().empty() ? std::string() : status1().back();
    }

    std::vector<std::string> saved() const
    {
        std::vector<std::string> names = names_in(attachments_dir);
        std::erase_if(names, [](const std::string& n) {
            return n == "log.txt" || n == "links.html" || n[0] == '.';
        });
        return names;
    }
};

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST_F(YencArticles, SinglePartPostIsSavedLikeAnyAttachment)
{
    std::string closing = run({{"\"small.bin\" yEnc 5000 bytes", single}});
    EXPECT_EQ(closing,
              "Saved 1 attached file and 1 article text from 1 article matching search string");
    EXPECT_EQ(saved(), std::vector<std::string>{"small.bin"});
    EXPECT_TRUE(read_file(attachments_dir + "/small.bin") == small);
    EXPECT_TRUE(has(read_file(attachments_dir + "/log.txt"), "File: small.bin\r\n"));
}

// Broken forms of the same post: each says what is wrong in the closing
// message and writes nothing outside the attachment folder.
// The article scan by itself, as the connection pool's writer runs it: the
// reply's data as it came (CR LF, dot-stuffed, its end marker) fed in pieces
// of any size, a yEnc block's data lines taken in bulk where a piece holds
// them whole, gives the same files as the conversation. Rows: the whole
// article (its text saved too) and the body alone (a get-nzb segment), each
// cut into pieces of 1, 2, 5, 1,500 bytes and not at all; the last row has
// the next reply behind the end marker, which the scan leaves.
TEST_F(YencArticles, AScanFedTheRawReplyInAnyPiecesSavesTheSameFiles)
{
    // The yencode post with a line its poster began with a dot: sent with
    // the dot doubled, saved with one.
    std::string post = replaced(single, "\n\n", "\n\n.a line that starts with a dot\n");
    std::string body = post.substr(post.find("\n\n") + 2);
    std::string text;
    for (char ch : post)
        text += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    struct row {
        const char* label;
        bool body_only;
        std::size_t piece; // 0: all at once
        std::string after; // what follows the end marker in the last piece
    };
    const row rows[] = {
        {"article, 1-byte pieces", false, 1, ""},
        {"article, 2-byte pieces", false, 2, ""},
        {"article, 1500-byte pieces", false, 1500, ""},
        {"body, 1-byte pieces", true, 1, ""},
        {"body, 5-byte pieces", true, 5, ""},
        {"body, 1500-byte pieces", true, 1500, ""},
        {"body, whole, next reply behind", true, 0, "222 0 <next@example.test>\r\n"},
    };
    int n = 0;
    for (const row& r : rows) {
        std::string folder = "case" + std::to_string(++n);
        ASSERT_EQ(make_folder(folder.c_str()), 0);
        int article_count = 0;
        article_scan scan(&display, article_count);
        scan.fArticleText = r.body_only ? 0 : 1;
        scan.fBinaryAttachments = 1;
        std::strcpy(scan.szNewsgroup, "alt.test");
        scan.server_folder = folder + "/";
        std::strcpy(scan.szSubject, "\"small.bin\" yEnc (1/1)");
        std::strcpy(scan.szSender, "Poster <poster@example.test>");
        scan.body_only = r.body_only;
        scan.new_article();
        if (!r.body_only) {
            ASSERT_EQ(scan.open_article(), 0) << r.label;
        }
        std::string raw = article_lines(r.body_only ? body : post) + r.after;
        std::size_t piece = r.piece ? r.piece : raw.size();
        int fed = 0;
        for (std::size_t at = 0; at < raw.size() && fed == 0; at += piece)
            fed = scan.feed(std::string_view(raw).substr(at, piece));
        EXPECT_EQ(fed, 1) << r.label;
        EXPECT_EQ(scan.end_article(false), 0) << r.label;
        EXPECT_TRUE(read_file(folder + "/Attachments/alt.test/small.bin") == small) << r.label;
        EXPECT_EQ(scan.nAttachments, 1u) << r.label;
        if (!r.body_only) {
            EXPECT_EQ(read_file(folder + "/Articles/alt.test/Article_001.txt"), text) << r.label;
        }
    }
}

TEST_F(YencArticles, BrokenBlocksAreReportedAndStayInTheFolder)
{
    std::string no_end = single.substr(0, single.find("=yend"));
    std::string huge = replaced(single, "size=5000 name", "size=1000000000000000 name");
    std::string pathy = replaced(single, "name=small.bin", "name=../../outside/small.bin");
    std::string closing = run({{"cut", no_end}, {"huge", huge}, {"pathy", pathy}});
    EXPECT_TRUE(has(closing, "small.bin: damaged (")) << closing;
    // Three files, the second and third under numbered names; none of the
    // declared 10^15 bytes reserved.
    EXPECT_EQ(saved(), (std::vector<std::string>{"small.1.bin", "small.2.bin", "small.bin"}));
    for (const auto& name : saved())
        EXPECT_LE(fs::file_size(attachments_dir + "/" + name), small.size()) << name;
    EXPECT_TRUE(read_file(attachments_dir + "/small.2.bin") == small)
        << read_file(attachments_dir + "/small.2.bin").size() << " " << closing;
    EXPECT_FALSE(fs::exists("outside"));
    EXPECT_FALSE(fs::exists("newshost/outside"));
    std::string log = read_file(attachments_dir + "/log.txt");
    EXPECT_TRUE(has(log, "small.bin: damaged (")) << log;
}

// A set that claims 100,000 parts: the one part is kept, the closing message
// names the first missing ones and counts the rest; nothing is reserved.
TEST_F(YencArticles, HundredThousandPartsClaimed)
{
    std::string post = fixture("posts/ymulti-1.txt");
    post = replaced(post, "part=1 total=3", "part=1 total=100000");
    std::string closing = run({{"\"random300k.bin\" yEnc (1/100000) 300000 bytes", post}});
    EXPECT_TRUE(has(closing, "random300k.bin: incomplete, parts 2, 3, 4")) << closing;
    EXPECT_TRUE(has(closing, "and 99979 more of 100000 missing")) << closing;
    EXPECT_EQ(saved(), std::vector<std::string>{});
    for (const auto& e : fs::directory_iterator(attachments_dir))
        EXPECT_LE(fs::file_size(e.path()), 200000u) << e.path();
}

// A yEnc block inside a MIME part, then a second block in the same article.
TEST_F(YencArticles, BlockInsideAMimePartAndTwoBlocksInOneArticle)
{
    std::string body = single.substr(single.find("\n\n") + 2);
    std::string head = "From: Poster <poster@example.test>\nSubject: two\n"
                       "MIME-Version: 1.0\n"
                       "Content-Type: multipart/mixed; boundary=\"xyz\"\n\n";
    std::string post = head + "--xyz\nContent-Type: text/plain\n\nTwo files.\n--xyz\n" +
                       "Content-Type: application/octet-stream\n"
                       "Content-Disposition: attachment; filename=\"small.bin\"\n"
                       "Content-Transfer-Encoding: 8bit\n\n" +
                       body + replaced(body, "name=small.bin", "name=second.bin") + "--xyz--\n";
    std::string closing = run({{"two", post}});
    EXPECT_EQ(closing,
              "Saved 2 attached files and 1 article text from 1 article matching search string");
    EXPECT_EQ(saved(), (std::vector<std::string>{"second.bin", "small.bin"}));
    EXPECT_TRUE(read_file(attachments_dir + "/small.bin") == small);
    EXPECT_TRUE(read_file(attachments_dir + "/second.bin") == small);
}

// A symbolic link planted at a set's hidden work file before its first part
// (the name follows from the subject and the sender): the part is refused
// with a message naming the file, nothing goes through the link, and the
// run goes on with the next article, whose file is saved.
TEST_F(YencArticles, LinkAtASetsWorkFileIsRefusedAndTheRunGoesOn)
{
    const std::string part = fixture("posts/ymulti-1.txt");
    const std::string subject = "\"random300k.bin\" yEnc (1/3) 300000 bytes";
    const std::string sender = "Poster <poster@example.test>";
    auto set = part_of_set(subject, 1, 3);
    ASSERT_TRUE(set);
    fs::create_directories(attachments_dir);
    const std::string work =
        attachments_dir + "/" + part_set_store::work_name(set->set_key, sender);
    write_file("victim", "kept as it is");
    ASSERT_EQ(symlink("../../../victim", work.c_str()), 0);

    std::vector<header_record> records = {
        {1, subject, body_line_count(part), "5 Feb 2000", sender},
        {2, "\"small.bin\" yEnc 5000 bytes", body_line_count(single), "5 Feb 2000", sender}};
    ASSERT_EQ(begin(get_articles(), records), WAITING_FOR_ARTICLE_REPLY);
    server->expect("ARTICLE 1\r\n");
    ASSERT_EQ(serve_all(*server, article_reply(1, part)), WAITING_FOR_ARTICLE_REPLY);
    server->expect("ARTICLE 2\r\n");
    EXPECT_EQ(serve_all(*server, article_reply(2, single)), QUITTING);

    const std::string refused = work + " is a symbolic link; nothing was written through it";
    ASSERT_EQ(display.boxes.size(), 1u);
    EXPECT_EQ(display.boxes[0].text, refused);
    EXPECT_EQ(read_file("victim"), "kept as it is");
    EXPECT_TRUE(fs::is_symlink(work));
    EXPECT_EQ(saved(), std::vector<std::string>{"small.bin"});
    EXPECT_TRUE(read_file(attachments_dir + "/small.bin") == small);
    EXPECT_TRUE(has(status1().back(), refused)) << status1().back();
}

// A series posted one whole file an article, under counters that number
// the articles, not parts of a file: every file is saved on its own. The
// uuencoded ones have their begin and end lines in the article; the yEnc
// ones have no part= (yencode's single post) or part=1 total=1 with a
// =ypart over the whole size (nyuu's one-part post). Among them, a file
// uuencoded in pieces (the first without its end line, the last without
// its begin line) still joins.
TEST_F(YencArticles, WholeFilesUnderCountersAreSavedOnTheirOwn)
{
    const std::string par2_post = nyuu_single_post("holiday.par2");
    struct {
        const char* subject; // the counter says nothing of the file
        const char* post;
        const char* name;
        const char* expected;
    } rows[] = {
        {"Holiday pictures (1/2)", "posts/uuseries-1.txt", "pic_0000001.bmp",
         "expected/uuseries/pic_0000001.bmp"},
        {"Holiday pictures (2/2)", "posts/uuseries-2.txt", "pic_0000002.bmp",
         "expected/uuseries/pic_0000002.bmp"},
        {"\"pic_0000003.bmp\" (2/3)", "posts/uuseries-3.txt", "pic_0000003.bmp",
         "expected/uuseries/pic_0000003.bmp"},
        {"Holiday pictures (3/15)", "posts/ysingle-1.txt", "small.bin",
         "expected/ysingle/small.bin"},
        {"Holiday pictures (4/15)", par2_post.c_str(), "holiday.par2",
         "expected/nyuu/holiday.par2"},
    };
    std::vector<std::pair<std::string, std::string>> posts;
    for (const auto& r : rows)
        posts.push_back({r.subject, fixture(r.post)});
    std::size_t pieces = 0;
    for (int i = 5; i >= 1; --i) {
        std::string post = fixture("posts/uumulti-" + std::to_string(i) + ".txt");
        if (post.empty())
            continue;
        ++pieces;
        std::string subject = post.substr(post.find("Subject: ") + 9);
        posts.insert(posts.begin() + 2, {subject.substr(0, subject.find('\n')), post});
    }
    ASSERT_GE(pieces, 3u);
    std::string closing = run(posts);
    EXPECT_TRUE(has(closing, "Saved 6 attached files and " + std::to_string(posts.size()) +
                                 " article texts from " + std::to_string(posts.size()) +
                                 " articles"))
        << closing;
    EXPECT_FALSE(has(closing, "incomplete")) << closing;
    EXPECT_FALSE(has(closing, "not taken")) << closing;
    for (const auto& r : rows)
        EXPECT_TRUE(read_file(attachments_dir + "/" + r.name) == fixture(r.expected)) << r.name;
    EXPECT_TRUE(read_file(attachments_dir + "/pictures.zip") ==
                fixture("expected/uumulti/pictures.zip"));
    EXPECT_EQ(saved().size(), 6u);
    // No set was begun for any of them.
    for (const auto& name : names_in(attachments_dir))
        EXPECT_FALSE(name.starts_with(".kestrova-part-")) << name;
}

// An earlier version took whole uuencoded files under counters for pieces
// of a set and kept them in a set that never completes: the articles are
// fetched again, saved as the files they are, and the stale set goes.
TEST_F(YencArticles, SetsAnEarlierVersionMadeOfWholeFilesAreTakenBack)
{
    std::filesystem::create_directories(attachments_dir);
    {
        part_set_store store(attachments_dir, [](const std::string&, std::string& error) {
            error = "not here";
            return std::string();
        });
        for (long part : {1L, 2L}) {
            incoming_part p;
            p.set_key = "Holiday pictures ";
            p.sender = "Dana Whitfield <dana@example.net>";
            p.part = part;
            p.total = 3;
            p.yenc = false;
            p.name = "pic_000000" + std::to_string(part) + ".bmp";
            std::unique_ptr<part_receiver> r;
            std::string why;
            ASSERT_EQ(store.receive(p, r, why), part_set_store::receive_status::accepted) << why;
            std::string bytes =
                fixture("expected/uuseries/pic_000000" + std::to_string(part) + ".bmp");
            r->write(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
            r->finish(true, 0, std::nullopt);
        }
    }
    std::string closing = run({{"Holiday pictures (1/3)", fixture("posts/uuseries-1.txt")},
                               {"Holiday pictures (2/3)", fixture("posts/uuseries-2.txt")}});
    EXPECT_EQ(closing,
              "Saved 2 attached files and 2 article texts from 2 articles matching search string");
    EXPECT_EQ(saved(), (std::vector<std::string>{"pic_0000001.bmp", "pic_0000002.bmp"}));
    for (const auto& name : names_in(attachments_dir))
        EXPECT_FALSE(name.starts_with(".kestrova-part-")) << name;
}

// yEnc 1.1/1.2 parts name no total=: the count comes from the subject's
// counter when there is one; without one the set is whole once its parts
// cover size=; a set missing a part says how many bytes are missing.
struct without_total_case {
    const char* label;
    const char* subject; // %d: the part number
    std::vector<int> parts;
    const char* closing;
};

void PrintTo(const without_total_case& c, std::ostream* out)
{
    *out << c.label;
}

struct PartsWithoutTotal : YencArticles, ::testing::WithParamInterface<without_total_case> {};

TEST_P(PartsWithoutTotal, Join)
{
    const without_total_case& r = GetParam();
    std::vector<std::pair<std::string, std::string>> posts;
    for (int p : r.parts) {
        char subject[200];
        std::snprintf(subject, sizeof subject, r.subject, p);
        posts.push_back({subject, fixture("posts/ynototal-" + std::to_string(p) + ".txt")});
    }
    std::string closing = run(posts);
    EXPECT_TRUE(has(closing, r.closing)) << closing;
    if (r.parts.size() == 3)
        EXPECT_TRUE(read_file(attachments_dir + "/random300k.bin") ==
                    fixture("expected/ymulti/random300k.bin"));
    else
        EXPECT_FALSE(fs::exists(attachments_dir + "/random300k.bin"));
}

INSTANTIATE_TEST_SUITE_P(
    Yenc11, PartsWithoutTotal,
    ::testing::Values(without_total_case{"NoCounter",
                                         "\"random300k.bin\" yEnc 300000 bytes",
                                         {3, 1, 2},
                                         "Saved 1 attached file and 3 article texts"},
                      without_total_case{"Counter",
                                         "\"random300k.bin\" yEnc (%d/3) 300000 bytes",
                                         {2, 3, 1},
                                         "Saved 1 attached file and 3 article texts"},
                      without_total_case{
                          "PartMissing",
                          "\"random300k.bin\" yEnc 300000 bytes",
                          {1, 3},
                          "random300k.bin: incomplete, 100000 of 300000 bytes missing, part 2 "
                          "and any after part 3 (the parts here are kept for a later run)"},
                      without_total_case{"PartMissingCounter",
                                         "\"random300k.bin\" yEnc (%d/3) 300000 bytes",
                                         {3, 1},
                                         "random300k.bin: incomplete, part 2 of 3 missing"}),
    [](const auto& row) { return std::string(row.param.label); });

// Texts that only look like binaries: a bare =ybegin line (no size=, no
// name=) is no file.
TEST_F(YencArticles, BareYbeginLineIsText)
{
    std::string post = "From: Poster <poster@example.test>\nSubject: yEnc howto\n\n"
                       "A block starts with\n=ybegin\nand ends with =yend.\n";
    std::string closing = run({{"yEnc howto", post}});
    EXPECT_EQ(closing,
              "Saved 0 attached files and 1 article text from 1 article matching search string");
    EXPECT_EQ(saved(), std::vector<std::string>{});
}

} // namespace

namespace {

TEST(NzbFolderName, CleanedFromThePath)
{
    struct {
        const char* path;
        const char* folder; // blanks and other bytes kept
        const char* legacy; // as earlier versions named it
    } cases[] = {
        {"/tmp/x/Holiday Set.nzb", "Holiday Set", "Holiday_Set"},
        {"My Holiday.nzb.gz", "My Holiday", "My_Holiday"},
        {"multi.NZB", "multi", "multi"},
        {"../../etc/passwd", "passwd", "passwd"},
        {"..nzb", "_", "_"},
        {".nzb", "_nzb", "_nzb"},
        {"a/.hidden.nzb", "_hidden", "_hidden"},
        {"dir/", "nzb", "nzb"},
        {"x\r\ny.nzb", "x__y", "x__y"},
        {"back\\slash\x7f.nzb", "back_slash_", "back_slash_"},
        {"caf\xc3\xa9 (2024) [x].nzb", "caf\xc3\xa9 (2024) [x]", "caf____2024___x_"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nzb_folder_name(c.path), c.folder) << c.path;
        EXPECT_EQ(nzb_legacy_folder_name(c.path), c.legacy) << c.path;
    }
    EXPECT_EQ(nzb_folder_name(std::string(5000, 'n') + ".nzb").size(), 200u);
    // Not cut inside a UTF-8 sequence: 199 bytes, then a 2-byte letter.
    EXPECT_EQ(nzb_folder_name(std::string(199, 'n') + "\xc3\xa9.nzb"), std::string(199, 'n'));
}

// A download an earlier version began in its folder goes on there; a new
// one, or one whose new folder exists, gets the new name.
TEST(NzbFolderName, AnEarlierVersionsFolderIsKeptUsing)
{
    char tmpl[] = "/tmp/kestrova-nzbfolder-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string attachments = tmpl;
    EXPECT_EQ(nzb_folder_for(attachments, "/x/My Holiday.nzb"), "My Holiday");
    fs::create_directory(attachments + "/My_Holiday");
    EXPECT_EQ(nzb_folder_for(attachments, "/x/My Holiday.nzb"), "My_Holiday");
    fs::create_directory(attachments + "/My Holiday");
    EXPECT_EQ(nzb_folder_for(attachments, "/x/My Holiday.nzb"), "My Holiday");
    // A file of the old name is no folder to go on in.
    std::ofstream(attachments + "/Other_Set") << "x";
    EXPECT_EQ(nzb_folder_for(attachments, "Other Set.nzb"), "Other Set");
    fs::remove_all(attachments);
}

} // namespace

// yEnc posts through Get Articles' body scanner, fed by the scripted server:
// the yencode post as made, and broken forms of it (a cut, a lying size, a
// name with path parts, a set that claims 100,000 parts, a block inside a
// MIME part, two blocks in one article). Each must end with the file right
// or a clear word in the closing message, and nothing outside the folder.
#include "article_conversation.h"
#include "nzb/nzb_download.h"

#include <filesystem>

namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name)
{
    return read_file(std::string(KESTROVA_BINARY_FIXTURES) + "/" + name);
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

} // namespace

namespace {

TEST(NzbFolderName, CleanedFromThePath)
{
    struct {
        const char* path;
        const char* folder;
    } cases[] = {
        {"/tmp/x/Holiday Set.nzb", "Holiday_Set"},
        {"multi.NZB", "multi"},
        {"../../etc/passwd", "passwd"},
        {"..nzb", "_"},
        {".nzb", "_nzb"},
        {"a/.hidden.nzb", "_hidden"},
        {"dir/", "nzb"},
        {"x\r\ny.nzb", "x__y"},
        {"caf\xc3\xa9.nzb", "caf__"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nzb_folder_name(c.path), c.folder) << c.path;
    EXPECT_EQ(nzb_folder_name(std::string(5000, 'n') + ".nzb").size(), 200u);
}

} // namespace

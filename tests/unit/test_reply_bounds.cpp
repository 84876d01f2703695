// Replies that never end: an article (ARTICLE, or BODY for get-nzb), the
// newsgroup list and an overview range are stopped once they pass their
// bound, with a message, and the working folder never holds more than the
// bound beyond what was there before; nothing of a stopped article keeps a
// name. And a set whose declared size does not fit its folder's free space
// is not begun.
#include "article_conversation.h"

#include "nzb/nzb_download.h"

#include <filesystem>
#include <sys/statvfs.h>

namespace {

namespace fs = std::filesystem;

// Bytes of every regular file below the working folder.
std::uint64_t bytes_on_disk()
{
    std::uint64_t total = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(".", ec))
        if (e.is_regular_file(ec))
            total += e.file_size(ec);
    return total;
}

// Every file name below `folder`, hidden ones included.
std::vector<std::string> all_names(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec))
        names.push_back(e.path().filename().string());
    return names;
}

// The server goes on sending `line` for as long as the conversation reads;
// returns what was sent. Gives up (a test failure) past `give_up` bytes.
std::uint64_t send_for_ever(scripted_server& server, Conversation& c, const std::string& line,
                            std::uint64_t give_up = 64u << 20)
{
    std::string chunk;
    while (chunk.size() < 64 * 1024)
        chunk += line;
    std::uint64_t sent = 0;
    while (c.sm.nState != QUITTING) {
        if (sent > give_up) {
            ADD_FAILURE() << "the reply was never stopped";
            break;
        }
        serve(server, chunk);
        sent += chunk.size();
    }
    return sent;
}

using ReplyBounds = ArticlesTest;

TEST_F(ReplyBounds, EndlessArticleIsStoppedAtItsBound)
{
    struct row {
        const char* label;
        unsigned long long declared; // the record's Bytes (0: none)
        std::uint64_t limit;         // the conversation's article size limit
        std::uint64_t bound;
    };
    const row rows[] = {
        {"size from the overview", 1000, 64u << 20, 4 * 1000 + (1u << 20)},
        {"no size: the limit", 0, 2u << 20, 2u << 20},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        fs::remove_all("newshost");
        display = recording_display{};
        reconnect();
        conv.article_size_limit = r.limit;
        header_record rec{1, "endless.bin (1/1)", 0};
        rec.bytes = r.declared;
        conversation_options o = get_articles();
        o.dont_save_dups = 0;
        ASSERT_EQ(begin(o, {rec, {2, "after.txt", 0}}), WAITING_FOR_ARTICLE_REPLY);
        server->expect("ARTICLE 1\r\n");
        std::uint64_t before = bytes_on_disk();
        serve(*server, "220 1 <1@news.example.net> article\r\nSubject: endless.bin\r\n\r\n"
                       "begin 644 endless.bin\r\n");
        std::uint64_t sent = send_for_ever(
            *server, conv, "M86)C9&5F9VAI:FML;6YO<'%R<W1U=G=X>7I!0D-$149'2$E*2TQ-3D]045)3\r\n");
        EXPECT_LE(sent, r.bound + 2 * RECEIVE_BUFFER) << "stopped soon after the bound";
        ASSERT_FALSE(display.boxes.empty());
        EXPECT_EQ(display.boxes[0].text, "The server sent more than " + std::to_string(r.bound) +
                                             " bytes for article 1; it was stopped");
        EXPECT_EQ(display.boxes[0].caption, "Reply too long");
        EXPECT_LE(bytes_on_disk(), before + r.bound);
        // Counted as not fetched: nothing of it has a name, no article text.
        for (const std::string& name : all_names("newshost/Attachments"))
            EXPECT_EQ(name.find("endless"), std::string::npos) << name;
        EXPECT_TRUE(names_in(articles_dir).empty());
        // The connection is closed in good order; the next article is not asked for.
        EXPECT_EQ(server->take_sent(), "QUIT\r\n");
    }
}

TEST_F(ReplyBounds, EndlessBodyOfAnNzbSegmentIsStoppedAtItsBound)
{
    write_file("set.nzb",
               "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
               "<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">\n"
               "<file poster=\"Dana &lt;dana@example.net&gt;\" date=\"949741200\" "
               "subject=\"endless.bin (1/2)\">\n<groups><group>alt.test</group></groups>\n"
               "<segments>\n<segment bytes=\"2000\" number=\"1\">seg1@example.net</segment>\n"
               "<segment bytes=\"2000\" number=\"2\">seg2@example.net</segment>\n"
               "</segments>\n</file>\n</nzb>\n");
    std::string error;
    conv.nzb = load_nzb_download("set.nzb", error);
    ASSERT_TRUE(conv.nzb) << error;
    conversation_options o;
    o.command = GET_NZB;
    o.newsgroup = nzb_folder_name("set.nzb");
    o.attachments = 1;
    start(o);
    ASSERT_EQ(serve(*server, "200 ready\r\n"), WAITING_FOR_BODY_REPLY);
    server->expect("BODY <seg1@example.net>\r\n");
    std::uint64_t before = bytes_on_disk();
    serve(*server, "222 0 <seg1@example.net>\r\n=ybegin part=1 total=2 line=128 size=4000 "
                   "name=endless.bin\r\n=ypart begin=1 end=2000\r\n");
    const std::uint64_t bound = 4 * 2000 + (1u << 20);
    std::uint64_t sent = send_for_ever(*server, conv, std::string(126, 'k') + "\r\n");
    EXPECT_LE(sent, bound + 2 * RECEIVE_BUFFER);
    ASSERT_FALSE(display.boxes.empty());
    EXPECT_EQ(display.boxes[0].text, "The server sent more than " + std::to_string(bound) +
                                         " bytes for article <seg1@example.net>; it was stopped");
    EXPECT_LE(bytes_on_disk(), before + bound);
    for (const std::string& name : all_names("newshost"))
        EXPECT_NE(name, "endless.bin");
    // The pipelined request for the second segment went out; then QUIT.
    std::string sent_commands = server->take_sent();
    EXPECT_NE(sent_commands.find("QUIT\r\n"), std::string::npos) << sent_commands;
}

TEST_F(ReplyBounds, EndlessNewsgroupListIsStoppedAndNothingListed)
{
    conv.list_size_limit = 1u << 20;
    conversation_options o;
    o.command = LIST_NEWSGROUPS;
    o.newsgroup = "No newsgroup";
    start(o);
    serve(*server, "200 ready\r\n");
    server->expect("LIST NEWSGROUPS\r\n");
    serve(*server, "215 Descriptions follow\r\n");
    std::uint64_t sent = send_for_ever(*server, conv, "alt.endless.group\tNever ends\r\n");
    EXPECT_LE(sent, (1u << 20) + 2 * RECEIVE_BUFFER);
    ASSERT_FALSE(display.boxes.empty());
    EXPECT_EQ(display.boxes[0].text, "The server sent more than " + std::to_string(1u << 20) +
                                         " bytes for the newsgroup list; it was stopped");
    EXPECT_TRUE(display.pane.empty());
}

TEST_F(ReplyBounds, EndlessOverviewRangeIsStoppedAndTheRecordsSoFarKept)
{
    start();
    serve(*server, "200 ready\r\n");
    server->expect("GROUP alt.test\r\n");
    serve(*server, "211 3 1 3 alt.test\r\n");
    server->expect("LIST OVERVIEW.FMT\r\nXOVER 1-3\r\n");
    serve(*server, "215 format\r\nSubject:\r\nFrom:\r\nDate:\r\nMessage-ID:\r\nReferences:\r\n"
                   "Bytes:\r\nLines:\r\n.\r\n224 follows\r\n"
                   "1\tFirst\tDana <d@example.net>\t5 Feb 2000 09:00:00 GMT\t<1@x>\t\t100\t2\r\n");
    // The same line again and again: taken once, then only read.
    std::uint64_t sent = send_for_ever(
        *server, conv,
        "2\tSecond\tDana <d@example.net>\t5 Feb 2000 09:00:00 GMT\t<2@x>\t\t100\t2\r\n");
    const std::uint64_t bound = 3 * 16 * 1024 + (1u << 20);
    EXPECT_LE(sent, bound + 2 * RECEIVE_BUFFER);
    ASSERT_FALSE(display.boxes.empty());
    EXPECT_EQ(display.boxes[0].text, "The server sent more than " + std::to_string(bound) +
                                         " bytes for the overview of articles 1-3; it was stopped");
    std::string file = read_file("newshost/alt.test.log");
    EXPECT_NE(file.find("\r\n1\t2\t100\t"), std::string::npos) << file;
    EXPECT_NE(file.find("\r\n2\t2\t100\t"), std::string::npos) << file;
    // The fetch is not complete: a later run fetches the rest.
    EXPECT_TRUE(file_exists("newshost/.unfinished/alt.test"));
}

TEST_F(ReplyBounds, EndlessHeaderOfTheSlowMethodIsStopped)
{
    headers_of(conv).xover_enabled = 0;
    start();
    serve(*server, "200 ready\r\n");
    server->expect("GROUP alt.test\r\n");
    ASSERT_EQ(serve(*server, "211 2 1 2 alt.test\r\n"), WAITING_FOR_HEAD_REPLY);
    server->expect("HEAD 1\r\n");
    serve(*server, "221 1 <1@x> head\r\nSubject: endless\r\n");
    std::uint64_t sent = send_for_ever(*server, conv, "X-Filler: and more and more\r\n");
    const std::uint64_t bound = 16 * 1024 + (1u << 20);
    EXPECT_LE(sent, bound + 2 * RECEIVE_BUFFER);
    ASSERT_FALSE(display.boxes.empty());
    EXPECT_EQ(display.boxes[0].text, "The server sent more than " + std::to_string(bound) +
                                         " bytes for the header of article 1; it was stopped");
    EXPECT_TRUE(file_exists("newshost/.unfinished/alt.test"));
}

// A set that declares more than its folder has free: its first part is not
// begun (no work file), with a message; the run goes on to the next article.
TEST_F(ReplyBounds, SetLargerThanTheFreeSpaceIsNotBegun)
{
    fs::create_directories("newshost/Attachments/alt.test");
    struct statvfs st {};
    ASSERT_EQ(statvfs("newshost/Attachments/alt.test", &st), 0);
    std::uint64_t free_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    std::uint64_t declared = (std::uint64_t{1} << 40) - 1; // the largest yEnc file taken
    if (free_bytes >= declared)
        GTEST_SKIP() << "the file system has a TiB free";
    conversation_options o = get_articles();
    o.article_text = 0;
    o.urls = 0;
    ASSERT_EQ(begin(o, {{1, "huge.bin (1/2)", 0}, {2, "small.txt", 0}}), WAITING_FOR_ARTICLE_REPLY);
    server->expect("ARTICLE 1\r\n");
    std::string part = "220 1 <1@x> article\r\nSubject: huge.bin (1/2)\r\n\r\n=ybegin part=1 "
                       "total=2 line=128 size=" +
                       std::to_string(declared) + " name=huge.bin\r\n=ypart begin=1 end=64\r\n" +
                       std::string(64, 'q') + "\r\n=yend size=64 part=1 pcrc32=00000000\r\n.\r\n";
    EXPECT_EQ(serve(*server, part), WAITING_FOR_ARTICLE_REPLY);
    server->expect("ARTICLE 2\r\n");
    ASSERT_EQ(display.boxes.size(), 1u);
    EXPECT_EQ(display.boxes[0].caption, "Disk full");
    EXPECT_EQ(display.boxes[0].text.rfind("Not enough free space for huge.bin: its file is to "
                                          "have " +
                                              std::to_string(declared) + " bytes and ",
                                          0),
              0u)
        << display.boxes[0].text;
    EXPECT_TRUE(names_in(attachments_dir).empty()) << "no work file, no state file";
}

} // namespace

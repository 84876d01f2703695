// The GROUP reply and the header file: every transition of the file, the
// refusals, the file-system failures, the rewrite through the scratch file,
// and the hand-over for getting articles.
#include "news_spool.h"

#include <filesystem>
#include <sys/stat.h>

namespace {

const std::string header_path = "newshost/alt.test.log";
const std::string scratch_path = "newshost/alt.test.lox";

class GroupReply : public EngineTest {
  protected:
    void open_group(conversation_options o = {})
    {
        start(o);
        serve(*server, "200 ready\r\n");
        server->expect("GROUP " + o.newsgroup + "\r\n");
    }

    // A fresh server folder, recording and connection for the next case.
    void next_case()
    {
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

struct stat_mark {
    ino_t inode;
    long long mtime_ns;
    bool operator==(const stat_mark&) const = default;
};

stat_mark mark_of(const std::string& path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    return {st.st_ino, static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

TEST_F(GroupReply, EveryTransitionOfTheHeaderFile)
{
    const news_spool spool(1, 10);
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
         1,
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
        stat_mark before = mark_of(header_path);

        open_group();
        if (!c.server_folder)
            std::filesystem::remove_all("newshost"); // the greeting made it
        int result = serve(*server, c.reply);
        if (c.xover_to || c.xover_from) {
            ASSERT_EQ(result, WAITING_FOR_LIST_OVERVIEW_FMT_REPLY) << c.label;
            unsigned from = 0, to = 0;
            result = play_overview_fetch(*server, spool, from, to);
            EXPECT_EQ(from, c.xover_from) << c.label;
            EXPECT_EQ(to, c.xover_to) << c.label;
        }
        EXPECT_EQ(result, QUITTING) << c.label;
        EXPECT_EQ(server->take_sent(), "QUIT\r\n") << c.label;
        EXPECT_EQ(announcements(), c.announced) << c.label;
        EXPECT_EQ(read_file(header_path), c.after) << c.label;
        EXPECT_FALSE(file_exists(scratch_path)) << c.label;
        EXPECT_TRUE(display.boxes.empty()) << c.label;
        if (c.before == c.after) {
            EXPECT_EQ(mark_of(header_path), before) << c.label << ": the file was rewritten";
        }
    }
}

TEST_F(GroupReply, RefusedOrUnreadableReplies)
{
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
        {"211 5 1 5\r\n", {"Status = 211", "Message parse error", MB_OK, nullptr}},
        {"502 Permission denied\r\n", {"Status = 502", "Message parse error", MB_OK, nullptr}},
    };
    for (const auto& c : cases) {
        next_case();
        open_group();
        EXPECT_EQ(serve(*server, c.reply), QUITTING) << c.reply;
        ASSERT_EQ(display.boxes.size(), 1u) << c.reply;
        EXPECT_EQ(display.boxes[0], c.box) << c.reply;
        EXPECT_EQ(server->take_sent(), "QUIT\r\n") << c.reply;
        EXPECT_FALSE(file_exists(header_path)) << c.reply;
    }
}

TEST_F(GroupReply, LoginThenGroupAgain)
{
    conversation_options o;
    o.login = "reader";
    o.password = "secret";
    open_group(o);
    EXPECT_EQ(serve(*server, "480 Authentication required\r\n"), WAITING_FOR_AUTHINFO_USER_REPLY);
    server->expect("AUTHINFO USER reader\r\n");
    serve(*server, "381 PASS required\r\n");
    server->expect("AUTHINFO PASS secret\r\n");
    EXPECT_EQ(serve(*server, "281 Ok\r\n"), WAITING_FOR_GROUP_REPLY);
    server->expect("GROUP alt.test\r\n");
    EXPECT_EQ(serve(*server, "211 1 1 1 alt.test\r\n"), WAITING_FOR_LIST_OVERVIEW_FMT_REPLY);
    std::fflush(conv.fd);
    EXPECT_EQ(read_file(header_path), range_line(1, 1, 1));
}

TEST_F(GroupReply, ReplyLineCutAcrossChunks)
{
    open_group();
    EXPECT_EQ(serve(*server, "211 3 1 "), WAITING_FOR_GROUP_REPLY);
    EXPECT_TRUE(server->nothing_sent());
    EXPECT_EQ(serve(*server, "3 alt.test\r\n"), WAITING_FOR_LIST_OVERVIEW_FMT_REPLY);
    server->expect("LIST OVERVIEW.FMT\r\n");
    EXPECT_EQ(status2().back(), "Getting overview format");
}

TEST_F(GroupReply, SlowMethodWhenOverviewsAreOff)
{
    conv.xover_enabled = 0;
    open_group();
    EXPECT_EQ(serve(*server, "211 3 7 9 alt.test\r\n"), WAITING_FOR_HEAD_REPLY);
    server->expect("HEAD 7\r\n");
    EXPECT_EQ(status2().back(), "Reading new headers (slow method)");
}

TEST_F(GroupReply, FileSystemFailures)
{
    const news_spool spool(1, 10);
    const std::string three = spool.header_file(3, 1, 3, 1, 3);
    struct {
        const char* label;
        std::string before; // the header file; empty: none
        const char* reply;
        platform_call call;
        int nth;
        const char* text;
        const char* caption;
        std::string header_after; // "-": no header file
        std::string scratch_after;
    } cases[] = {
        {"marker", "", "211 3 1 3 g\r\n", platform_call::file_open, 1,
         "Can't mark header file as being fetched", "fopen() error", "-", "-"},
        {"create new", "", "211 3 1 3 g\r\n", platform_call::file_open, 2,
         "Can't create header file", "fopen() error", "-", "-"},
        {"open existing", three, "211 3 1 3 g\r\n", platform_call::file_open, 1,
         "Can't open header file for read", "fopen() error", three, "-"},
        {"recreate after rebuild", three, "211 3 0 3 g\r\n", platform_call::file_open, 3,
         "Can't create header file", "fopen() error", three, "-"},
        {"rename", three, "211 2 2 3 g\r\n", platform_call::rename, 1, "Can't rename header file",
         "rename() error", three, "-"},
        {"open scratch", three, "211 2 2 3 g\r\n", platform_call::file_open, 3,
         "Can't open scratch file for read", "fopen() error", "-", three},
        {"create in rewrite", three, "211 2 2 3 g\r\n", platform_call::file_open, 4,
         "Can't create header file", "fopen() error", "-", three},
        {"append", three, "211 4 1 4 g\r\n", platform_call::file_open, 5,
         "Can't open header file for append", "fopen() error", spool.header_file(4, 1, 4, 1, 3),
         "-"},
        {"unlink scratch", three, "211 2 2 3 g\r\n", platform_call::remove, 1,
         "Can't unlink scratch file", "unlink() error", spool.header_file(2, 2, 3, 2, 3), three},
        {"empty file", "\n", "211 3 1 3 g\r\n", platform_call::count_, 0,
         "Can't parse first line from header file", "Message parse error", "\n", "-"},
        {"range line", "3 1\r\n", "211 3 1 3 g\r\n", platform_call::count_, 0,
         "Can't parse first line from header file", "Message parse error", "3 1\r\n", "-"},
    };
    for (const auto& c : cases) {
        next_case();
        std::filesystem::create_directory("newshost");
        if (!c.before.empty())
            write_file(header_path, c.before);
        open_group();
        if (c.call != platform_call::count_)
            fail_nth_call(c.call, c.nth);
        EXPECT_EQ(serve(*server, c.reply), QUITTING) << c.label;
        clear_faults();
        ASSERT_EQ(display.boxes.size(), 1u) << c.label;
        EXPECT_EQ(display.boxes[0], (recorded_box{c.text, c.caption, MB_OK, nullptr})) << c.label;
        EXPECT_EQ(file_exists(header_path) ? read_file(header_path) : "-", c.header_after)
            << c.label;
        EXPECT_EQ(file_exists(scratch_path) ? read_file(scratch_path) : "-", c.scratch_after)
            << c.label;
        EXPECT_EQ(conv.fd, nullptr) << c.label;
        EXPECT_EQ(conv.sfd, nullptr) << c.label;
    }
}

TEST_F(GroupReply, FileNamedLikeTheServer)
{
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
    std::filesystem::remove_all("newshost");
    fail_nth_call(platform_call::make_folder, 1);
    EXPECT_EQ(serve(*server, "211 3 1 3 alt.test\r\n"), QUITTING);
    ASSERT_EQ(display.boxes.size(), 1u);
    EXPECT_EQ(display.boxes[0],
              (recorded_box{"Can't create directory", "fopen() error", MB_OK, nullptr}));
    EXPECT_EQ(status1().at(1), "Building new file of 3 headers");
}

TEST_F(GroupReply, EmptyHeaderFile)
{
    std::filesystem::create_directory("newshost");
    write_file(header_path, "");
    open_group();
    EXPECT_EQ(serve(*server, "211 3 1 3 alt.test\r\n"), QUITTING);
    ASSERT_EQ(display.boxes.size(), 1u);
    EXPECT_EQ(display.boxes[0], (recorded_box{"Can't fetch first line from header file",
                                              "File read error", MB_OK, nullptr}));
    EXPECT_EQ(read_file(header_path), "");
}

// A record that does not begin with two numbers makes the rewrite give up
// the whole cache; the run after that builds it anew.
TEST_F(GroupReply, BrokenRecordDeletesTheCacheAndTheNextRunRebuildsIt)
{
    const news_spool spool(1, 10);
    std::filesystem::create_directory("newshost");
    write_file(header_path, spool.header_file(3, 1, 3, 1, 2) + "three\tbroken\r\n");
    open_group();
    EXPECT_EQ(serve(*server, "211 2 2 3 alt.test\r\n"), QUITTING);
    ASSERT_EQ(display.boxes.size(), 1u);
    EXPECT_EQ(display.boxes[0], (recorded_box{"Can't get article number in copy header file",
                                              "Message parse error", MB_OK, nullptr}));
    EXPECT_FALSE(file_exists(header_path));
    EXPECT_FALSE(file_exists(scratch_path));

    reconnect();
    open_group();
    EXPECT_EQ(serve(*server, "211 2 2 3 alt.test\r\n"), WAITING_FOR_LIST_OVERVIEW_FMT_REPLY);
    EXPECT_EQ(play_overview_fetch(*server, spool), QUITTING);
    EXPECT_EQ(read_file(header_path), spool.header_file(2, 2, 3, 2, 3));
}

// copy_header_file on its own: records outside first..last go, and a line
// beginning with white space goes or stays with the record above it.
TEST_F(GroupReply, RewriteKeepsContinuationLinesWithTheirRecord)
{
    std::filesystem::create_directory("newshost");
    conv.filename = header_path;
    write_file(header_path, "3 1 3\r\n"
                            "1\t2\t3\t1 Feb 2000\ta\tone\r\n"
                            " more of one\r\n"
                            "2\t2\t3\t2 Feb 2000\tb\ttwo\r\n"
                            "\tmore of two\r\n"
                            "3\t2\t3\t3 Feb 2000\tc\tthr\xe9\xe9\r\n"
                            "4\t2\t3\t4 Feb 2000\td\tfour\r\n"
                            " more of four\r\n");
    conv.num_articles = 2;
    conv.first = 2;
    conv.last = 3;
    EXPECT_EQ(copy_header_file(conv, nullptr), 0);
    EXPECT_EQ(read_file(header_path), "2 2 3 UTF-8\r\n"
                                      "2\t2\t3\t2 Feb 2000\tb\ttwo\r\n"
                                      "\tmore of two\r\n"
                                      "3\t2\t3\t3 Feb 2000\tc\tthr\xc3\xa9\xc3\xa9\r\n")
        << "an earlier version's file is rewritten marked, its texts made UTF-8";
    EXPECT_FALSE(file_exists(scratch_path));
    EXPECT_EQ(conv.fd, nullptr);

    // An empty file has no range line to drop.
    write_file(header_path, "");
    EXPECT_EQ(copy_header_file(conv, nullptr), -1);
    ASSERT_EQ(display.boxes.size(), 1u);
    EXPECT_EQ(display.boxes[0], (recorded_box{"Can't read first line of scratch file",
                                              "fgets() error", MB_OK, nullptr}));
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
    serve(*server, "211 9 1 9 alt.test\r\n");
    EXPECT_EQ(server->take_sent().rfind("LIST OVERVIEW.FMT", 0), std::string::npos);
    EXPECT_EQ(read_file(header_path), spool.header_file(3, 1, 3, 1, 3));
    for (const auto& t : status1())
        EXPECT_EQ(t.rfind("Server has", 0), std::string::npos) << t;
}

TEST_F(GroupReply, GettingArticlesBuildsAMissingFileFirst)
{
    const news_spool spool(1, 10);
    conversation_options o;
    o.command = GET_ATTACHMENTS;
    o.search = "*";
    open_group(o);
    EXPECT_EQ(serve(*server, "211 3 1 3 alt.test\r\n"), WAITING_FOR_LIST_OVERVIEW_FMT_REPLY);
    play_overview_fetch(*server, spool);
    EXPECT_EQ(read_file(header_path), spool.header_file(3, 1, 3, 1, 3));
    EXPECT_TRUE(display.pane.empty()) << "getting articles lists nothing";
}

TEST_F(GroupReply, StopBeforeTheReplyAndWithNothingToFetch)
{
    const news_spool spool(1, 10);
    open_group();
    signal_quit(conv, 1);
    EXPECT_EQ(serve(*server, "211 3 1 3 alt.test\r\n"), QUITTING);
    EXPECT_EQ(status1(), (std::vector<std::string>{"Server has 3 articles from 1 to 3",
                                                   "Building new file of 3 headers",
                                                   "Got quit signal", "Connection Closed"}));
    EXPECT_EQ(read_file(header_path), range_line(3, 1, 3));
    EXPECT_EQ(server->take_sent(), "QUIT\r\n");

    // Nothing new: the quit signal is not looked at, the listing comes.
    write_file(header_path, spool.header_file(3, 1, 3, 1, 3));
    std::filesystem::remove_all("newshost/.unfinished");
    reconnect();
    display = recording_display{};
    open_group();
    signal_quit(conv, 1);
    EXPECT_EQ(serve(*server, "211 3 1 3 alt.test\r\n"), QUITTING);
    EXPECT_EQ(display.pane, "11\t  2 Feb 2000\tSubject of article 1\r\n"
                            "12\t  3 Feb 2000\tSubject of article 2\r\n"
                            "13\t  4 Feb 2000\tSubject of article 3\r\n");
}

} // namespace

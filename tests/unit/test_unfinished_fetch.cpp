// A fetch that does not complete (Stop, a refusal, a bad line, a lost
// connection, a killed process) leaves its header file marked unfinished;
// the next run fetches what the interrupted one did not write and ends with
// the same file a clean run writes. Runs that completed keep their file as
// it is.
#include "news_spool.h"

#include <csignal>
#include <filesystem>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string header_path = "newshost/alt.test.log";
const std::string marker_path = "newshost/.unfinished/alt.test";

class UnfinishedFetch : public EngineTest {
  protected:
    const news_spool spool{1, 400, {9, 57}};

    // Greeting and GROUP for 1..high, Stop pressed before the reply if
    // asked; returns the reply's dispatch result.
    int open_group(unsigned high, int command = SHOW_HEADERS, bool slow = false, bool stop = false)
    {
        conversation_options o;
        o.command = command;
        o.search = "*";
        headers_of(conv).xover_enabled = slow ? 0 : 1;
        start(o);
        serve(*server, "200 ready\r\n");
        if (stop)
            signal_quit(conv, 1);
        server->expect("GROUP alt.test\r\n");
        return serve(*server, "211 " + std::to_string(high) + " 1 " + std::to_string(high) +
                                  " alt.test\r\n");
    }

    // A second run over 1..high by the fast method; the XOVER range it asked.
    std::pair<unsigned, unsigned> resume(unsigned high)
    {
        reconnect();
        display = recording_display{};
        EXPECT_EQ(open_group(high), WAITING_FOR_LIST_OVERVIEW_FMT_REPLY);
        unsigned from = 0, to = 0;
        EXPECT_EQ(play_overview_fetch(*server, spool, from, to), QUITTING);
        return {from, to};
    }

    std::string clean(unsigned high) const { return spool.header_file(high, 1, high, 1, high); }
};

TEST_F(UnfinishedFetch, EveryInterruptionIsMadeGoodByTheNextRun)
{
    struct {
        const char* label;
        std::function<void()> first_run; // from the greeting on
        unsigned resumes_at;
    } cases[] = {
        {"Stop before the GROUP reply",
         [this] { EXPECT_EQ(open_group(30, SHOW_HEADERS, false, true), QUITTING); }, 1},
        {"Stop during the slow method",
         [this] {
             EXPECT_EQ(open_group(30, SHOW_HEADERS, true), WAITING_FOR_HEAD_REPLY);
             for (unsigned n = 1; n <= 4; ++n) {
                 server->expect("HEAD " + std::to_string(n) + "\r\n");
                 if (n == 4)
                     signal_quit(conv, 1);
                 serve_all(*server, spool.head_reply(n));
             }
         },
         4},
        {"HEAD refused",
         [this] {
             open_group(30, SHOW_HEADERS, true);
             for (unsigned n = 1; n <= 3; ++n) {
                 server->expect("HEAD " + std::to_string(n) + "\r\n");
                 serve_all(*server, spool.head_reply(n));
             }
             EXPECT_EQ(serve(*server, "502 Permission denied\r\n"), QUITTING);
         },
         4},
        {"connection lost during the overview data",
         [this] {
             open_group(30);
             server->expect("LIST OVERVIEW.FMT\r\n");
             serve(*server, standard_overview_format);
             server->expect("XOVER 1-30\r\n");
             std::string data = spool.xover_data(1, 30);
             serve_all(*server, data.substr(0, data.find("\r\n12\t") + 2));
             server->hang_up();
             EXPECT_EQ(dispatch(), QUITTING);
         },
         12},
        {"bad overview line",
         [this] {
             open_group(30);
             server->expect("LIST OVERVIEW.FMT\r\n");
             serve(*server, standard_overview_format);
             server->expect("XOVER 1-30\r\n");
             std::string data = spool.xover_data(1, 5);
             data.insert(data.find("\r\n5\t") + 2, "broken\r\n");
             EXPECT_EQ(serve_all(*server, data), QUITTING);
         },
         5},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all("newshost");
        reconnect();
        display = recording_display{};
        c.first_run();
        EXPECT_TRUE(file_exists(marker_path)) << c.label;

        auto [from, to] = resume(30);
        EXPECT_EQ(from, c.resumes_at) << c.label;
        EXPECT_EQ(to, 30u) << c.label;
        EXPECT_EQ(read_file(header_path), clean(30)) << c.label;
        EXPECT_FALSE(file_exists(marker_path)) << c.label;
        EXPECT_EQ(status1().at(1), "Reading " + std::to_string(31 - c.resumes_at) + " new headers")
            << c.label;
    }
}

// A process killed in the middle of the overview data leaves whatever its
// buffers had written, usually ending in a record cut short.
TEST_F(UnfinishedFetch, ProcessKilledDuringTheOverviewData)
{
    std::filesystem::create_directory("newshost");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        open_group(400);
        server->expect("LIST OVERVIEW.FMT\r\n");
        serve(*server, standard_overview_format);
        server->expect("XOVER 1-400\r\n");
        std::string data = spool.xover_data(1, 400);
        serve_all(*server, data.substr(0, data.size() / 2));
        kill(getpid(), SIGKILL);
        _exit(1);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL);
    ASSERT_TRUE(file_exists(marker_path));
    ASSERT_LT(read_file(header_path).size(), clean(400).size());

    auto [from, to] = resume(400);
    EXPECT_EQ(to, 400u) << "resumed at " << from;
    EXPECT_EQ(read_file(header_path), clean(400));
    EXPECT_FALSE(file_exists(marker_path));
    EXPECT_TRUE(display.boxes.empty());
}

// What a killed process can leave on disk, made by hand.
TEST_F(UnfinishedFetch, LeftoversOfAKilledProcess)
{
    const std::string five = clean(5);
    struct {
        const char* label;
        std::string on_disk;
        std::vector<std::string> announced;
        unsigned xover_from; // 0: nothing fetched
    } cases[] = {
        {"nothing written",
         "",
         {"Server has 5 articles from 1 to 5", "Building new file of 5 headers"},
         1},
        {"range line cut short",
         "5 1 ",
         {"Server has 5 articles from 1 to 5", "Building new file of 5 headers"},
         1},
        {"record cut short",
         clean(2) + "3\t13\t1003\t4 Feb",
         {"Server has 5 articles from 1 to 5", "Reading 3 new headers"},
         3},
        {"last record cut short",
         five + "6\t16\t10",
         {"Server has 5 articles from 1 to 5", "No new headers on server"},
         0},
        {"every record written",
         five,
         {"Server has 5 articles from 1 to 5", "No new headers on server"},
         0},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all("newshost");
        std::filesystem::create_directories("newshost/.unfinished");
        write_file(marker_path, "");
        write_file(header_path, c.on_disk);
        reconnect();
        display = recording_display{};
        int result = open_group(5);
        if (c.xover_from) {
            unsigned from = 0, to = 0;
            result = play_overview_fetch(*server, spool, from, to);
            EXPECT_EQ(from, c.xover_from) << c.label;
        }
        EXPECT_EQ(result, QUITTING) << c.label;
        std::vector<std::string> shown = status1();
        shown.resize(2);
        EXPECT_EQ(shown, c.announced) << c.label;
        EXPECT_EQ(read_file(header_path), five) << c.label;
        EXPECT_FALSE(file_exists(marker_path)) << c.label;
        EXPECT_TRUE(display.boxes.empty()) << c.label;
    }
}

// A completed fetch whose last articles the server no longer had leaves no
// mark: the same range again is "No new headers on server", file untouched.
TEST_F(UnfinishedFetch, CompletedFetchWithMissingLastArticles)
{
    const news_spool gone_at_end(1, 10, {9, 10});
    EXPECT_EQ(open_group(10), WAITING_FOR_LIST_OVERVIEW_FMT_REPLY);
    EXPECT_EQ(play_overview_fetch(*server, gone_at_end), QUITTING);
    const std::string written = read_file(header_path);
    EXPECT_EQ(written, gone_at_end.header_file(10, 1, 10, 1, 10));
    EXPECT_FALSE(file_exists(marker_path));

    // The next run cannot tell that from a file cut after record 8: it asks
    // for what lies past the last record (an empty range here), and the
    // file stays as it is.
    reconnect();
    display = recording_display{};
    EXPECT_EQ(open_group(10), WAITING_FOR_LIST_OVERVIEW_FMT_REPLY);
    unsigned from = 0, to = 0;
    EXPECT_EQ(play_overview_fetch(*server, gone_at_end, from, to), QUITTING);
    EXPECT_EQ(from, 9u);
    EXPECT_EQ(to, 10u);
    EXPECT_EQ(read_file(header_path), written);
    EXPECT_FALSE(file_exists(marker_path));
    EXPECT_TRUE(display.boxes.empty());
}

// A file cut at a record boundary with no marker (records stop at 499, the
// range line says 1000, the server holds 1-1000): the next Show Headers
// fetches 500-1000 onto it, the records before left as they are (in a file
// of this version, appended to; in one of an earlier version, without the
// UTF-8 mark, written anew with the mark).
TEST_F(UnfinishedFetch, FileCutAtARecordBoundaryIsCompleted)
{
    const news_spool full(1, 1000);
    for (bool earlier_version : {false, true}) {
        SCOPED_TRACE(earlier_version ? "earlier version" : "this version");
        std::filesystem::remove_all("newshost");
        reconnect();
        display = recording_display{};
        std::filesystem::create_directories("newshost");
        std::string cut = full.header_file(1000, 1, 1000, 1, 499);
        if (earlier_version)
            cut.replace(cut.find(" UTF-8\r\n"), 6, "");
        write_file(header_path, cut);
        EXPECT_EQ(open_group(1000), WAITING_FOR_LIST_OVERVIEW_FMT_REPLY);
        unsigned from = 0, to = 0;
        EXPECT_EQ(play_overview_fetch(*server, full, from, to), QUITTING);
        EXPECT_EQ(from, 500u);
        EXPECT_EQ(to, 1000u);
        EXPECT_EQ(read_file(header_path), full.header_file(1000, 1, 1000, 1, 1000));
        EXPECT_FALSE(file_exists(marker_path));
        EXPECT_TRUE(display.boxes.empty());
    }
}

// Getting articles normally uses the cache as it stands; an unfinished one is
// brought up to date first.
TEST_F(UnfinishedFetch, GettingArticlesCompletesAnUnfinishedFile)
{
    EXPECT_EQ(open_group(20, SHOW_HEADERS, false, true), QUITTING);

    reconnect();
    EXPECT_EQ(open_group(20, GET_ATTACHMENTS), WAITING_FOR_LIST_OVERVIEW_FMT_REPLY);
    unsigned from = 0, to = 0;
    play_overview_fetch(*server, spool, from, to);
    EXPECT_EQ(from, 1u);
    EXPECT_EQ(read_file(header_path), clean(20));
    EXPECT_FALSE(file_exists(marker_path));
}

// The newsgroup pick list offers every entry of the server folder whose name
// contains ".log"; the marker must never be one, even for such a newsgroup.
TEST_F(UnfinishedFetch, MarkerIsNeverOfferedAsANewsgroup)
{
    conversation_options o;
    o.newsgroup = "sci.logic";
    start(o);
    serve(*server, "200 ready\r\n");
    server->expect("GROUP sci.logic\r\n");
    signal_quit(conv, 1);
    EXPECT_EQ(serve(*server, "211 3 1 3 sci.logic\r\n"), QUITTING);
    EXPECT_TRUE(file_exists("newshost/.unfinished/sci.logic"));
    std::vector<std::string> offered;
    for (const auto& e : std::filesystem::directory_iterator("newshost")) {
        std::string name = e.path().filename().string();
        if (name.find(".log") != std::string::npos)
            offered.push_back(name);
    }
    EXPECT_EQ(offered, (std::vector<std::string>{"sci.logic.log"}));
}

} // namespace

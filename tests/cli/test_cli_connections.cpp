// get-articles and get-nzb over several connections and servers, as a whole
// program against the canned news server: whatever the server does to some
// of the connections (refuses one, drops one in the middle of an article,
// answers pipelined commands out of order or all in one piece, is slow on
// one), the folders left are byte for byte those of one connection, nothing
// is saved twice, and what could not be fetched is named in a message. A
// fill server is asked for exactly what the primary lacks or delivered
// damaged, and alone completes the job when the primary is down.
//
// The attachments are made by sharutils' uuencode from pseudo-random bytes,
// one per article, all under the same name, so that the duplicate numbering
// (picture.1.jpg, ...) and the log show the order the files were written in.
// The NZB and its segments are nyuu's (tests/fixtures/make_binary_fixtures.sh):
// a 250,000-byte file in three parts and its par2 files, eleven segments.
#include "article_conversation.h"
#include "canned_news_server.h"
#include "run_program.h"

#include "driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <pty.h>
#include <random>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int ARTICLES = 14;
constexpr unsigned MISSING = 9; // in the header file, gone from the server

std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool contains(const std::string& haystack, const std::string& needle)
{
    return haystack.find(needle) != std::string::npos;
}

// Every file below `folder` by relative path, whole; the log's download
// times (minutes that may tick between two runs) left out, and the
// newsgroup's lock file (.lock/, empty, kept for good) too.
std::map<std::string, std::string> tree(const fs::path& folder)
{
    std::map<std::string, std::string> out;
    if (!fs::exists(folder))
        return out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (!e.is_regular_file() || e.path().parent_path().filename() == ".lock")
            continue;
        std::string text = slurp(e.path());
        if (e.path().filename() == "log.txt") {
            std::string kept;
            std::istringstream in(text);
            for (std::string line; std::getline(in, line);)
                if (line.rfind("Downloaded: ", 0) != 0)
                    kept += line + "\n";
            text = kept;
        }
        out[fs::relative(e.path(), folder).string()] = text;
    }
    return out;
}

struct posts {
    std::vector<canned_article> articles; // the server's: MISSING left out
    std::vector<canned_article> complete; // every one
    std::vector<header_record> records;
    std::vector<std::string> payloads; // what each article's picture.jpg holds
};

// Articles 1..ARTICLES (but MISSING): a header, a line with a link, a line
// starting with a dot, a uuencoded picture.jpg of a different size each.
const posts& the_posts()
{
    static posts p = [] {
        posts made;
        fs::path work =
            fs::temp_directory_path() / ("kestrova-conn-posts-" + std::to_string(::getpid()));
        fs::create_directories(work);
        std::mt19937 random(20000205);
        for (unsigned n = 1; n <= ARTICLES; ++n) {
            std::string payload(2000 + 1500 * n, '\0');
            for (char& b : payload)
                b = static_cast<char>(random() & 0xff);
            made.payloads.push_back(payload);
            fs::path raw = work / ("payload" + std::to_string(n));
            std::ofstream(raw, std::ios::binary) << payload;
            program_result uu = run_program({"/usr/bin/uuencode", raw.string(), "picture.jpg"});
            EXPECT_EQ(uu.exit_status, 0) << uu.err;
            std::string subject = "Holiday pictures part " + std::to_string(n) + " - picture.jpg";
            std::string text = "From: Dana Whitfield <dana@example.net>\n"
                               "Newsgroups: alt.binaries.test\n"
                               "Subject: " +
                               subject +
                               "\n"
                               "Message-ID: <part" +
                               std::to_string(n) +
                               "@example.net>\n"
                               "Date: 5 Feb 2000 09:00:00 GMT\n\n"
                               "Pictures of the week, more at http://www.example.com/pictures/" +
                               std::to_string(n) + "/\n. and a line that starts with a dot\n\n" +
                               uu.out;
            canned_article a{n, "<part" + std::to_string(n) + "@example.net>", text};
            if (n != MISSING)
                made.articles.push_back(a);
            made.complete.push_back(a);
            made.records.push_back({n, subject, body_line_count(text)});
        }
        fs::remove_all(work);
        return made;
    }();
    return p;
}

class CliConnections : public ::testing::Test {
  protected:
    std::string dir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/kestrova-conn-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string server_folder(const canned_news_server& s) const
    {
        return "127.0.0.1:" + std::to_string(s.port());
    }

    // Runs get-articles for every picture in a fresh folder of its own;
    // returns what the program said, and the tree of what it left.
    program_result get_articles(const canned_news_server& s, int connections,
                                const std::string& run, std::map<std::string, std::string>& left,
                                const std::string& password = {})
    {
        fs::path folder = fs::path(dir) / run;
        fs::create_directories(folder / server_folder(s));
        write_header_file((folder / server_folder(s) / "alt.binaries.test.log").string(),
                          the_posts().records);
        std::vector<std::string> argv = {KESTROVA_CLI,
                                         "-C",
                                         folder.string(),
                                         "-s",
                                         server_folder(s),
                                         "--text",
                                         "--urls",
                                         "--connections",
                                         std::to_string(connections),
                                         "--timeout",
                                         "5"};
        std::vector<std::string> env;
        if (!password.empty()) {
            argv.insert(argv.end(), {"-u", "reader"});
            env.push_back("KESTROVA_PASSWORD=" + password);
        }
        argv.insert(argv.end(), {"get-articles", "alt.binaries.test", "*picture*"});
        program_result r = run_program(argv, env);
        left = tree(folder / server_folder(s));
        // The temporary files are gone, whatever happened.
        for (const auto& e : fs::directory_iterator(folder / server_folder(s)))
            EXPECT_NE(e.path().filename().string().rfind(".kestrova-", 0), 0u)
                << run << ": " << e.path();
        return r;
    }

    // What one connection leaves, against a server that behaves.
    const std::map<std::string, std::string>& reference()
    {
        if (reference_.empty()) {
            canned_news_server s("alt.binaries.test", the_posts().articles);
            program_result r = get_articles(s, 1, "reference", reference_);
            EXPECT_EQ(r.exit_status, 0) << r.err;
            EXPECT_EQ(s.connections(), 1);
        }
        return reference_;
    }

  private:
    std::map<std::string, std::string> reference_;
};

} // namespace

TEST_F(CliConnections, OneConnectionLeavesEveryArticleInOrder)
{
    const auto& ref = reference();
    // 13 articles and their pictures; the missing one is skipped quietly.
    std::string names;
    for (const auto& [path, content] : ref)
        names += path + "\n";
    EXPECT_EQ(ref.size(), 2u * (ARTICLES - 1) + 3)
        << "texts, pictures, links.html, log.txt, the header file:\n"
        << names;
    EXPECT_TRUE(ref.at("Attachments/alt.binaries.test/picture.jpg") == the_posts().payloads[0]);
    EXPECT_TRUE(ref.at("Attachments/alt.binaries.test/picture.12.jpg") ==
                the_posts().payloads[ARTICLES - 1]);
    EXPECT_TRUE(contains(ref.at("Articles/alt.binaries.test/Article_001.txt"),
                         "Subject: Holiday pictures part 1 - picture.jpg\r\n"));
    EXPECT_TRUE(contains(ref.at("Articles/alt.binaries.test/Article_013.txt"),
                         "Subject: Holiday pictures part 14 - picture.jpg\r\n"));
    EXPECT_TRUE(contains(ref.at("Articles/alt.binaries.test/Article_002.txt"),
                         "\r\n. and a line that starts with a dot\r\n"));
    const std::string& log = ref.at("Attachments/alt.binaries.test/log.txt");
    EXPECT_TRUE(
        contains(log, "Subject: Holiday pictures part 1 - picture.jpg\r\nFile: picture.jpg\r\n"));
    EXPECT_TRUE(contains(
        log, "Subject: Holiday pictures part 14 - picture.jpg\r\nFile: picture.12.jpg\r\n"));
}

// Each way a server can treat some of four connections; every one leaves
// exactly what one connection leaves.
TEST_F(CliConnections, WhatIsWrittenDoesNotDependOnTheConnections)
{
    struct row {
        const char* label;
        std::function<canned_behaviour(int)> behaviour;
        int exit_status;
        const char* on_stderr; // a message that must be shown, if any
        int at_least_connections;
    };
    const row rows[] = {
        {"every connection behaves",
         {},
         0,
         "Saved 13 attached files and 13 article texts from 14 articles matching",
         4},
        {"accepts two, refuses the third and fourth",
         [](int k) {
             canned_behaviour b;
             if (k >= 2)
                 b.refuse = "502 Too many connections from your host\r\n";
             return b;
         },
         0, "Saved 13 attached files and 13 article texts from 14 articles matching", 4},
        {"drops the first connection in its second article",
         [](int k) {
             canned_behaviour b;
             if (k == 0)
                 b.drop_during_article = 2;
             return b;
         },
         0, "Saved 13 attached files and 13 article texts from 14 articles matching", 4},
        {"drops two helpers in their first article",
         [](int k) {
             canned_behaviour b;
             if (k == 1 || k == 2)
                 b.drop_during_article = 1;
             return b;
         },
         0, "Saved 13 attached files and 13 article texts from 14 articles matching", 4},
        {"answers pipelined commands out of order on the first connection",
         [](int k) {
             canned_behaviour b;
             b.swap_pairs = k == 0;
             return b;
         },
         1, "Message parse error: The server answered ARTICLE ", 4},
        {"sends every pending reply in one piece",
         [](int) {
             canned_behaviour b;
             b.one_piece = true;
             return b;
         },
         0, "Saved 13 attached files and 13 article texts from 14 articles matching", 4},
        {"slow on one connection",
         [](int k) {
             canned_behaviour b;
             b.delay_ms = k == 2 ? 150 : 0;
             return b;
         },
         0, "Saved 13 attached files and 13 article texts from 14 articles matching", 4},
    };
    const auto& ref = reference();
    for (const auto& r : rows) {
        canned_news_server s("alt.binaries.test", the_posts().articles, r.behaviour);
        std::map<std::string, std::string> left;
        program_result p = get_articles(s, 4, r.label, left);
        EXPECT_EQ(p.exit_status, r.exit_status) << r.label << "\n" << p.err;
        EXPECT_TRUE(contains(p.err, r.on_stderr)) << r.label << "\n" << p.err;
        EXPECT_GE(s.connections(), r.at_least_connections) << r.label;
        EXPECT_EQ(left.size(), ref.size()) << r.label;
        for (const auto& [path, content] : ref) {
            auto found = left.find(path);
            ASSERT_NE(found, left.end()) << r.label << ": " << path << " missing\n" << p.err;
            EXPECT_TRUE(found->second == content) << r.label << ": " << path << " differs";
        }
        // Every file written is printed, once.
        std::vector<std::string> printed, written;
        std::istringstream out(p.out);
        for (std::string line; std::getline(out, line);)
            printed.push_back(line);
        for (const auto& [path, content] : left)
            if (path.find('/') != std::string::npos &&
                path.find("links.html") == std::string::npos &&
                path.find("log.txt") == std::string::npos)
                written.push_back(server_folder(s) + "/" + path);
        std::sort(printed.begin(), printed.end());
        EXPECT_EQ(printed, written) << r.label;
    }
}

// Every connection dropped before the work is done: the articles fetched are
// written in order, and one message names those that were not.
TEST_F(CliConnections, NoConnectionLeftNamesWhatWasNotFetched)
{
    canned_news_server s("alt.binaries.test", the_posts().articles, [](int k) {
        canned_behaviour b;
        // The first connection gives three articles, then hangs up in the
        // fourth; every later one hangs up in its first.
        b.drop_during_article = k == 0 ? 4 : 1;
        return b;
    });
    std::map<std::string, std::string> left;
    program_result p = get_articles(s, 3, "all dropped", left);
    EXPECT_EQ(p.exit_status, 1) << p.err;
    // A hang-up with requests still unread on the server's side may come as
    // a reset rather than an end of stream, met by a read or by the next
    // command's send (on a loaded machine): each is the connection lost.
    EXPECT_TRUE(contains(p.err, "Connection closed: The news server closed the connection\n") ||
                contains(p.err, "Connection error: Can't read from the news server") ||
                contains(p.err, "send() error: Can't send a command to the news server"))
        << p.err;
    EXPECT_TRUE(contains(p.err, "Get Articles: Could not get ")) << p.err;
    // What was saved matches one connection's files of the same articles.
    const auto& ref = reference();
    EXPECT_GE(left.count("Articles/alt.binaries.test/Article_001.txt"), 1u) << p.err;
    for (const auto& [path, content] : left) {
        if (path.find("links.html") != std::string::npos ||
            path.find("log.txt") != std::string::npos)
            continue;
        auto found = ref.find(path);
        ASSERT_NE(found, ref.end()) << path;
        EXPECT_TRUE(found->second == content) << path;
    }
}

// A server that wants a login on every connection: each helper logs in with
// the password the first conversation had (the engine wiped its own copy
// once it went out), and the folder is as with one connection.
TEST_F(CliConnections, EveryConnectionLogsIn)
{
    const std::string password = "canned-s3cret";
    canned_news_server s("alt.binaries.test", the_posts().articles, [&](int k) {
        canned_behaviour b;
        b.password = password;
        // A slow first connection, so that it cannot take every article
        // before the others have logged in and asked for their share.
        b.delay_ms = k == 0 ? 40 : 0;
        return b;
    });
    std::map<std::string, std::string> left;
    program_result r = get_articles(s, 4, "login", left, password);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(s.connections(), 4);
    EXPECT_EQ(s.logins(), 4) << r.err;
    EXPECT_TRUE(left == reference());
    EXPECT_EQ((r.out + r.err).find(password), std::string::npos);
    EXPECT_EQ(r.err.find("doesn't require a login"), std::string::npos) << r.err;
}

// A server that serves GROUP freely but wants a login for articles: a 480
// to ARTICLE makes that connection log in (the AUTHINFO a single
// conversation makes) and ask again, whatever was pipelined behind it; a
// second 480 after a good login ends the connection.
TEST_F(CliConnections, LoginAskedForByArticleIsMadeOnThatConnection)
{
    const std::string password = "canned-s3cret";
    struct row {
        const char* label;
        std::function<bool(int)> refused_after_login; // by connection
        bool give_login;
        int exit_status;
        int logins;            // at least
        const char* on_stderr; // a message that must be shown, if any
    };
    const row rows[] = {
        {"every connection logs in when its first article is refused", [](int) { return false; },
         true, 0, 2, nullptr},
        {"one connection is refused again after its login", [](int k) { return k == 1; }, true, 0,
         2, nullptr},
        {"every connection is refused again after its login", [](int) { return true; }, true, 1, 1,
         "News server not ready: The server answered 480"},
        {"no login name given", [](int) { return false; }, false, 1, 0,
         "Please check \"Server requires login\" and try again"},
    };
    for (const auto& row : rows) {
        canned_news_server s("alt.binaries.test", the_posts().articles, [&](int k) {
            canned_behaviour b;
            b.password = password;
            b.articles_need_login = true;
            b.articles_refused = row.refused_after_login(k);
            // A slow first connection, so that the others get their share.
            b.delay_ms = k == 0 ? 40 : 0;
            return b;
        });
        std::map<std::string, std::string> left;
        program_result r = get_articles(s, 4, std::string("article login ") + row.label, left,
                                        row.give_login ? password : std::string());
        EXPECT_EQ(r.exit_status, row.exit_status) << row.label << "\n" << r.err;
        EXPECT_EQ(s.connections(), 4) << row.label;
        // A helper that joins when every job is taken asks for nothing and
        // so never logs in: at least `logins`, at most one per connection.
        EXPECT_GE(s.logins(), row.logins) << row.label << "\n" << r.err;
        EXPECT_LE(s.logins(), row.give_login ? 4 : 0) << row.label;
        if (row.exit_status == 0) {
            EXPECT_TRUE(left == reference()) << row.label;
            EXPECT_FALSE(contains(r.err, "answered 480")) << row.label << "\n" << r.err;
        } else {
            EXPECT_EQ(left.count("Articles/alt.binaries.test/Article_001.txt"), 0u) << row.label;
            EXPECT_TRUE(contains(r.err, "Get Articles: Could not get 14 of the 14 articles"))
                << row.label << "\n"
                << r.err;
        }
        if (row.on_stderr) {
            EXPECT_TRUE(contains(r.err, row.on_stderr)) << row.label << "\n" << r.err;
        }
        EXPECT_FALSE(contains(r.out + r.err, password)) << row.label;
    }
}

// Fetched articles wait for the writer in memory up to a bound, past it in
// hidden temporary files: with no memory at all, with a bound that some
// articles pass in the middle (what was held of one goes to its file
// first), and with a connection dropped in an article meanwhile, the
// folder is as with one connection and no temporary file is left. Run in
// this process: the bound is not on the command line.
TEST_F(CliConnections, ArticlesPastTheMemoryBoundGoToTemporaryFiles)
{
    const auto& ref = reference();
    struct row {
        const char* label;
        std::size_t bound;
        int drop_during_article; // on the first connection
    };
    const row rows[] = {
        {"everything to temporary files", 0, 0},
        // Smaller than the later articles: each of those is held in part.
        {"a bound of 10,000 bytes", 10000, 0},
        {"a bound of 10,000 bytes, a connection dropped", 10000, 4},
        {"a bound of 60,000 bytes", 60000, 0},
    };
    for (const auto& row : rows) {
        canned_news_server s("alt.binaries.test", the_posts().articles, [&](int k) {
            canned_behaviour b;
            if (k == 0)
                b.drop_during_article = row.drop_during_article;
            return b;
        });
        fs::path folder = fs::path(dir) / ("bound-" + std::to_string(&row - rows));
        fs::create_directories(folder / server_folder(s));
        write_header_file((folder / server_folder(s) / "alt.binaries.test.log").string(),
                          the_posts().records);
        cli_options o;
        std::string error;
        ASSERT_EQ(parse_options({"-s", server_folder(s), "--text", "--urls", "--connections", "4",
                                 "--timeout", "5", "-q", "get-articles", "alt.binaries.test",
                                 "*picture*"},
                                o, error),
                  parse_result::run)
            << error;
        o.pool_memory = row.bound;
        fs::path was = fs::current_path();
        fs::current_path(folder);
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        int status;
        {
            cli_display display(out, err, false, true);
            status = run_command(o, "", display, out);
            display.finish();
        }
        fs::current_path(was);
        std::fclose(out);
        std::fclose(err);
        EXPECT_EQ(status, 0) << row.label;
        std::map<std::string, std::string> left = tree(folder / server_folder(s));
        EXPECT_TRUE(left == ref) << row.label;
        for (const auto& e : fs::directory_iterator(folder / server_folder(s)))
            EXPECT_NE(e.path().filename().string().rfind(".kestrova-", 0), 0u)
                << row.label << ": " << e.path();
    }
}

// An article far past its bound (its record says 100 bytes: 1 MiB and 400
// bytes may come) on one of the connections: that article is stopped with
// a message and not saved, its connection dropped, and every other article
// still comes, in order, over the connections left.
TEST_F(CliConnections, ArticlePastItsBoundIsStoppedAndTheOthersStillCome)
{
    std::vector<canned_article> articles = the_posts().articles;
    std::string huge = "From: Dana Whitfield <dana@example.net>\nSubject: Holiday pictures part 3 "
                       "- picture.jpg\nMessage-ID: <part3@example.net>\n\n";
    while (huge.size() < (3u << 20))
        huge += "A line of a body that goes on and on and never seems to come to its end\n";
    for (auto& a : articles)
        if (a.number == 3)
            a.text = huge;
    canned_news_server s("alt.binaries.test", articles);
    std::map<std::string, std::string> left;
    program_result r = get_articles(s, 3, "past the bound", left);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "Reply too long: The server sent more than " +
                                    std::to_string(4 * 100 + (1u << 20)) +
                                    " bytes for article 3; it was stopped"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "Could not get 1 of the 14 articles matching the search string: 3"))
        << r.err;
    // Every article but that one, as one connection leaves them.
    std::map<std::string, std::string> expected = reference();
    std::size_t third = 0;
    for (const auto& [path, content] : left)
        if (path != "alt.binaries.test.log" && contains(content, "Holiday pictures part 3 "))
            ++third;
    EXPECT_EQ(third, 0u) << "nothing of article 3 was saved";
    EXPECT_EQ(left.size(), expected.size() - 2) << "one text and one picture fewer";
}

namespace {

// nyuu's posts, as the canned server serves them (numbered in file order),
// and its NZB.
struct nzb_fixture {
    std::vector<canned_article> segments;
    std::string nzb;
};

const nzb_fixture& the_segments()
{
    static nzb_fixture f = [] {
        nzb_fixture made;
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(KESTROVA_BINARY_FIXTURES "/posts/nyuu"))
            files.push_back(e.path());
        std::sort(files.begin(), files.end());
        unsigned n = 0;
        for (const auto& path : files) {
            std::string text = slurp(path);
            std::size_t at = text.find("Message-ID: ");
            std::string id = text.substr(at + 12, text.find('\n', at) - at - 12);
            made.segments.push_back({++n, id, text});
        }
        made.nzb = slurp(KESTROVA_BINARY_FIXTURES "/nyuu.nzb");
        return made;
    }();
    return f;
}

// The segments without those of `left_out`, and with the data of those of
// `damaged` changed in one byte (their =yend CRC then fails).
std::vector<canned_article> segments_but(const std::set<std::string>& left_out,
                                         const std::set<std::string>& damaged = {})
{
    std::vector<canned_article> out;
    for (canned_article a : the_segments().segments) {
        if (left_out.count(a.message_id))
            continue;
        if (damaged.count(a.message_id)) {
            // A byte in the middle of the first data line, away from escapes.
            std::size_t data = a.text.find('\n', a.text.find("=ypart")) + 1;
            std::size_t at = data + 40;
            while (a.text[at - 1] == '=' || a.text[at] == '=' || a.text[at] == '\n' ||
                   a.text[at] == '\r')
                ++at;
            a.text[at] = a.text[at] == 'a' ? 'b' : 'a';
        }
        out.push_back(a);
    }
    return out;
}

std::string id_of_part(const std::string& subject_text)
{
    for (const auto& a : the_segments().segments)
        if (a.text.find(subject_text) != std::string::npos)
            return a.message_id;
    ADD_FAILURE() << subject_text;
    return {};
}

// A port on 127.0.0.1 that nothing listens on.
int closed_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

std::string folder_of(int port)
{
    return "127.0.0.1:" + std::to_string(port);
}

std::multiset<std::string> commands_of(const canned_news_server& s)
{
    auto list = s.fetch_commands();
    return {list.begin(), list.end()};
}

// The BODY commands of the segments of the NZB's set and its index: a
// whole set's recovery volumes are not asked for.
std::multiset<std::string> set_segments_asked()
{
    std::multiset<std::string> asked;
    for (const auto& a : the_segments().segments)
        if (a.text.find(".vol") == std::string::npos)
            asked.insert("BODY " + a.message_id);
    return asked;
}

class CliServers : public ::testing::Test {
  protected:
    std::string dir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/kestrova-servers-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir); }

    // kestrova-cli in a fresh folder `run`, with a -s for each port (the
    // first the primary) and no servers file; `left` is the tree of the
    // primary's folder afterwards.
    program_result run(const std::vector<int>& ports, int connections, const std::string& name,
                       std::vector<std::string> command, std::map<std::string, std::string>& left,
                       bool header_file = false)
    {
        fs::path folder = fs::path(dir) / name;
        fs::create_directories(folder / folder_of(ports[0]));
        if (header_file) {
            // The records with their Message-IDs, as the header fetch writes them.
            std::string path = (folder / folder_of(ports[0]) / "alt.binaries.test.log").string();
            write_header_file(path, the_posts().records);
            std::string text = slurp(path), with_ids;
            std::istringstream in(text);
            bool range_line = true;
            for (std::string line; std::getline(in, line); range_line = false) {
                line.pop_back(); // the CR
                if (!range_line)
                    line += "\t<part" + line.substr(0, line.find('\t')) + "@example.net>";
                with_ids += line + "\r\n";
            }
            std::ofstream(path, std::ios::binary) << with_ids;
        }
        std::ofstream(folder / "holiday.nzb", std::ios::binary) << the_segments().nzb;
        std::vector<std::string> argv = {KESTROVA_CLI, "-C", folder.string(), "--servers-file",
                                         (folder / "no-servers").string()};
        for (int port : ports)
            argv.insert(argv.end(), {"-s", folder_of(port)});
        argv.insert(argv.end(), {"--connections", std::to_string(connections), "--timeout", "5"});
        for (auto& word : command)
            argv.push_back(word == "NZB" ? (folder / "holiday.nzb").string() : word);
        program_result r = run_program(argv);
        left = tree(folder / folder_of(ports[0]));
        for (const auto& e : fs::directory_iterator(folder / folder_of(ports[0])))
            EXPECT_NE(e.path().filename().string().rfind(".kestrova-", 0), 0u)
                << name << ": " << e.path();
        return r;
    }

    program_result get_nzb(const std::vector<int>& ports, int connections, const std::string& name,
                           std::map<std::string, std::string>& left)
    {
        return run(ports, connections, name, {"get-nzb", "NZB"}, left);
    }

    // What one connection to a server with every segment leaves.
    const std::map<std::string, std::string>& nzb_reference()
    {
        if (nzb_reference_.empty()) {
            canned_news_server s("kestrova.test", the_segments().segments);
            program_result r = get_nzb({s.port()}, 1, "reference", nzb_reference_);
            EXPECT_EQ(r.exit_status, 0) << r.err;
            EXPECT_EQ(s.connections(), 1);
            // The set is whole: its recovery volumes stay on the server.
            EXPECT_TRUE(contains(r.err, "Saved 2 files from 4 segments of the NZB, 7 of par2 "
                                        "recovery volumes not needed"))
                << r.err;
            for (const char* name : {"holiday.bin", "holiday.par2"})
                EXPECT_TRUE(nzb_reference_["Attachments/holiday/" + std::string(name)] ==
                            slurp(KESTROVA_BINARY_FIXTURES "/expected/nyuu/" + std::string(name)))
                    << name;
        }
        return nzb_reference_;
    }

    void expect_same_tree(const std::map<std::string, std::string>& left,
                          const std::map<std::string, std::string>& ref, const std::string& label,
                          const std::string& err)
    {
        EXPECT_EQ(left.size(), ref.size()) << label << "\n" << err;
        for (const auto& [path, content] : ref) {
            auto found = left.find(path);
            ASSERT_NE(found, left.end()) << label << ": " << path << " missing\n" << err;
            EXPECT_TRUE(found->second == content) << label << ": " << path << " differs";
        }
    }

  private:
    std::map<std::string, std::string> nzb_reference_;
};

} // namespace

// Each way a server can treat some of four connections; every one leaves
// exactly what one connection leaves.
TEST_F(CliServers, GetNzbOverFourConnectionsLeavesWhatOneLeaves)
{
    struct row {
        const char* label;
        std::function<canned_behaviour(int)> behaviour;
        int exit_status;
        const char* on_stderr;
    };
    const row rows[] = {
        {"every connection behaves", {}, 0, "Saved 2 files from 4 segments of the NZB"},
        {"refuses the second connection",
         [](int k) {
             canned_behaviour b;
             if (k == 1)
                 b.refuse = "502 Too many connections from your host\r\n";
             return b;
         },
         0, "Saved 2 files from 4 segments of the NZB"},
        {"drops the first connection in its second body",
         [](int k) {
             canned_behaviour b;
             if (k == 0)
                 b.drop_during_article = 2;
             return b;
         },
         0, "Saved 2 files from 4 segments of the NZB"},
        // Four segments over four connections: rarely two in flight on one,
        // so a swap leaves the same tree, or is caught by the Message-IDs.
        {"answers pipelined BODY commands swapped",
         [](int) {
             canned_behaviour b;
             b.swap_pairs = true;
             return b;
         },
         -1, "Message parse error: The server answered BODY <"},
        {"sends every pending reply in one piece",
         [](int) {
             canned_behaviour b;
             b.one_piece = true;
             return b;
         },
         0, "Saved 2 files from 4 segments of the NZB"},
    };
    const auto& ref = nzb_reference();
    for (const auto& r : rows) {
        canned_news_server s("kestrova.test", the_segments().segments, r.behaviour);
        std::map<std::string, std::string> left;
        program_result p = get_nzb({s.port()}, 4, r.label, left);
        if (r.exit_status < 0) {
            EXPECT_TRUE(p.exit_status == 0 || contains(p.err, r.on_stderr)) << r.label << "\n"
                                                                            << p.err;
        } else {
            EXPECT_EQ(p.exit_status, r.exit_status) << r.label << "\n" << p.err;
            EXPECT_TRUE(contains(p.err, r.on_stderr)) << r.label << "\n" << p.err;
        }
        EXPECT_GE(s.connections(), 2) << r.label;
        expect_same_tree(left, ref, r.label, p.err);
        // Every file written is printed, once.
        std::string printed = p.out;
        for (const auto& [path, content] : ref) {
            if (path.find("log.txt") != std::string::npos)
                continue;
            EXPECT_TRUE(contains(printed, folder_of(s.port()) + "/" + path + "\n"))
                << r.label << ": " << path << "\n"
                << printed;
        }
    }
}

// On a terminal (a pseudo-terminal here) the progress line names the step
// after the fetch as it starts: par2's check of the set.
TEST_F(CliServers, OnATerminalTheProgressLineNamesThePar2Check)
{
    if (std::system("command -v par2 >/dev/null") != 0)
        GTEST_SKIP() << "par2 is not installed";
    canned_news_server s("kestrova.test", the_segments().segments);
    fs::path folder = fs::path(dir) / "terminal";
    fs::create_directories(folder / folder_of(s.port()));
    std::ofstream(folder / "holiday.nzb", std::ios::binary) << the_segments().nzb;
    std::vector<std::string> argv = {KESTROVA_CLI,
                                     "-C",
                                     folder.string(),
                                     "--servers-file",
                                     (folder / "no-servers").string(),
                                     "-s",
                                     folder_of(s.port()),
                                     "--timeout",
                                     "5",
                                     "get-nzb",
                                     (folder / "holiday.nzb").string()};
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    std::string seen;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0)
            break;
        char buf[4096];
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0)
            break; // EIO once the program has ended
        seen.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    EXPECT_TRUE(contains(seen, "4 of 4 segments")) << seen;
    EXPECT_TRUE(contains(seen, "verifying holiday.par2 ...")) << seen;
    // The last line no longer says a step is under way, and is drawn whole.
    std::size_t last = seen.rfind("\r\033[K");
    ASSERT_NE(last, std::string::npos) << seen;
    EXPECT_FALSE(contains(seen.substr(last), "verifying")) << seen.substr(last);
    EXPECT_TRUE(contains(seen, "holiday.par2: verified")) << seen;
}

// A fill server is asked for exactly the segments the primary answers 430
// for or delivered with a CRC that does not match, each once; the primary
// is asked for each segment once; the folder is that of a complete server.
TEST_F(CliServers, FillServerSuppliesWhatThePrimaryLacks)
{
    const std::string lacking_a = id_of_part("\"holiday.bin\" yEnc (2/3)");
    const std::string lacking_b = id_of_part("\"holiday.par2\" yEnc (1/1)");
    const std::string damaged = id_of_part("\"holiday.bin\" yEnc (3/3)");
    const auto& ref = nzb_reference();
    for (int connections : {1, 4}) {
        canned_news_server primary("kestrova.test",
                                   segments_but({lacking_a, lacking_b}, {damaged}));
        canned_news_server fill("kestrova.test", the_segments().segments);
        std::string label = std::to_string(connections) + " connections";
        std::map<std::string, std::string> left;
        program_result p = get_nzb({primary.port(), fill.port()}, connections, label, left);
        EXPECT_EQ(p.exit_status, 0) << label << "\n" << p.err;
        expect_same_tree(left, ref, label, p.err);
        std::multiset<std::string> asked_of_primary = set_segments_asked();
        EXPECT_EQ(commands_of(primary), asked_of_primary) << label;
        EXPECT_EQ(commands_of(fill),
                  (std::multiset<std::string>{"BODY " + lacking_a, "BODY " + lacking_b,
                                              "BODY " + damaged}))
            << label;
        EXPECT_TRUE(contains(p.err, "Saved 2 files from 4 segments of the NZB")) << p.err;
        EXPECT_FALSE(contains(p.err, "not on the server")) << p.err;
        EXPECT_TRUE(contains(
            p.err, folder_of(primary.port()) + ": 1 fetched, 2 missing, 1 damaged, 0 refused; " +
                       folder_of(fill.port()) + ": 3 fetched, 0 missing, 0 damaged, 0 refused"))
            << label << "\n"
            << p.err;
    }
}

// What no server has stays missing, and is said so once; a segment the last
// server delivers damaged is kept as it came (the set names the part).
TEST_F(CliServers, WhatNoServerHasIsMissing)
{
    const std::string lacking = id_of_part("\"holiday.bin\" yEnc (2/3)");
    const std::string damaged = id_of_part("\"holiday.bin\" yEnc (3/3)");
    canned_news_server primary("kestrova.test", segments_but({lacking, damaged}));
    canned_news_server fill("kestrova.test", segments_but({lacking}, {damaged}));
    std::map<std::string, std::string> left;
    program_result p = get_nzb({primary.port(), fill.port()}, 2, "nowhere", left);
    EXPECT_EQ(p.exit_status, 0) << p.err;
    EXPECT_TRUE(contains(p.err, "Saved 3 files from 10 segments of the NZB, 1 not on the server"))
        << p.err;
    EXPECT_TRUE(contains(p.err, "holiday.bin: damaged, part 3")) << p.err;
    EXPECT_EQ(commands_of(fill),
              (std::multiset<std::string>{"BODY " + lacking, "BODY " + damaged}));
    EXPECT_TRUE(contains(p.err, ": 9 fetched, 2 missing, 0 damaged, 0 refused; ")) << p.err;
    EXPECT_TRUE(contains(p.err, ": 1 fetched, 1 missing, 0 damaged, 0 refused")) << p.err;
}

// The primary refuses every connection: the fill server alone completes the
// job, into the primary's folder.
TEST_F(CliServers, PrimaryDownTheFillServerCompletesTheJob)
{
    const auto& ref = nzb_reference();
    canned_news_server fill("kestrova.test", the_segments().segments);
    std::map<std::string, std::string> left;
    int down = closed_port();
    program_result p = get_nzb({down, fill.port()}, 4, "primary down", left);
    EXPECT_EQ(p.exit_status, 0) << p.err;
    EXPECT_TRUE(contains(p.err, "Can't connect to " + folder_of(down))) << p.err;
    expect_same_tree(left, ref, "primary down", p.err);
    EXPECT_EQ(commands_of(fill), set_segments_asked());
}

// Get Articles with a fill server: the primary is asked by number, the
// article it lacks is asked of the fill server by the Message-ID of its
// header record; the folders are those of one complete server.
TEST_F(CliServers, GetArticlesAsksTheFillServerByMessageId)
{
    std::vector<std::string> command = {"--text", "--urls", "get-articles", "alt.binaries.test",
                                        "*picture*"};
    std::map<std::string, std::string> ref;
    {
        canned_news_server complete("alt.binaries.test", the_posts().complete);
        program_result r = run({complete.port()}, 1, "complete", command, ref, true);
        EXPECT_EQ(r.exit_status, 0) << r.err;
    }
    for (int connections : {1, 3}) {
        canned_news_server primary("alt.binaries.test", the_posts().articles);
        canned_news_server fill("alt.binaries.test", the_posts().complete);
        std::string label = std::to_string(connections) + " connections";
        std::map<std::string, std::string> left;
        program_result p =
            run({primary.port(), fill.port()}, connections, label, command, left, true);
        EXPECT_EQ(p.exit_status, 0) << label << "\n" << p.err;
        EXPECT_TRUE(contains(
            p.err, "Saved 14 attached files and 14 article texts from 14 articles matching"))
            << label << "\n"
            << p.err;
        auto outputs = [](const std::map<std::string, std::string>& t) {
            std::map<std::string, std::string> out;
            for (const auto& [path, content] : t)
                if (path.rfind("Articles/", 0) == 0 || path.rfind("Attachments/", 0) == 0)
                    out[path] = content;
            return out;
        };
        EXPECT_TRUE(outputs(left) == outputs(ref)) << label;
        EXPECT_EQ(outputs(left).size(), 2u * ARTICLES + 2) << label;
        std::multiset<std::string> by_number;
        for (unsigned n = 1; n <= ARTICLES; ++n)
            by_number.insert("ARTICLE " + std::to_string(n));
        EXPECT_EQ(commands_of(primary), by_number) << label;
        EXPECT_EQ(
            commands_of(fill),
            std::multiset<std::string>{"ARTICLE <part" + std::to_string(MISSING) + "@example.net>"})
            << label;
    }
}

// "Too many connections": a 502 greeting makes the pool go on with the
// connections it has and ask again, after a pause, only within that number;
// a connection lost meanwhile is opened again.
TEST_F(CliServers, TooManyConnectionsLeadsToFewer)
{
    const auto& ref = nzb_reference();
    {
        // Every helper refused at first, then the only connection dropped:
        // after a pause one connection is opened again, and no more.
        canned_news_server s("kestrova.test", the_segments().segments, [](int k) {
            canned_behaviour b;
            if (k >= 1 && k <= 3)
                b.refuse = "502 Too many connections from your host\r\n";
            if (k == 0)
                b.drop_during_article = 3;
            b.delay_ms = k == 0 ? 30 : 0;
            return b;
        });
        std::map<std::string, std::string> left;
        program_result p = get_nzb({s.port()}, 4, "refused then dropped", left);
        EXPECT_EQ(p.exit_status, 0) << p.err;
        expect_same_tree(left, ref, "refused then dropped", p.err);
        EXPECT_EQ(s.refused(), 3);
        EXPECT_EQ(s.connections(), 5);
    }
    {
        // A server that takes two at once: the two refused are not asked
        // for again.
        canned_news_server s("kestrova.test", the_segments().segments, [](int) {
            canned_behaviour b;
            b.delay_ms = 20;
            return b;
        });
        s.set_connection_limit(2);
        std::map<std::string, std::string> left;
        program_result p = get_nzb({s.port()}, 4, "two at once", left);
        EXPECT_EQ(p.exit_status, 0) << p.err;
        expect_same_tree(left, ref, "two at once", p.err);
        EXPECT_EQ(s.refused(), 2);
        EXPECT_EQ(s.connections(), 4);
    }
}

// The first connection greeted with "too many connections": the run waits,
// tries again and goes on with half the connections; a primary that keeps
// refusing leaves the job to the fill server.
TEST_F(CliServers, FirstConnectionRefusedIsTriedAgain)
{
    const auto& ref = nzb_reference();
    {
        canned_news_server s("kestrova.test", the_segments().segments, [](int k) {
            canned_behaviour b;
            if (k == 0)
                b.refuse = "502 Too many connections from your host\r\n";
            return b;
        });
        std::map<std::string, std::string> left;
        program_result p = get_nzb({s.port()}, 4, "refused once", left);
        EXPECT_EQ(p.exit_status, 0) << p.err;
        EXPECT_TRUE(contains(p.err, folder_of(s.port()) +
                                        ": 502 Too many connections from your host; trying again"))
            << p.err;
        expect_same_tree(left, ref, "refused once", p.err);
        EXPECT_EQ(s.refused(), 1);
        EXPECT_EQ(s.connections(), 3); // the refused one, then two of four
    }
    {
        canned_news_server primary("kestrova.test", the_segments().segments, [](int) {
            canned_behaviour b;
            b.refuse = "400 Service temporarily unavailable\r\n";
            return b;
        });
        canned_news_server fill("kestrova.test", the_segments().segments);
        std::map<std::string, std::string> left;
        program_result p = get_nzb({primary.port(), fill.port()}, 2, "always refused", left);
        EXPECT_EQ(p.exit_status, 0) << p.err;
        EXPECT_TRUE(contains(p.err, "going on with the next server")) << p.err;
        expect_same_tree(left, ref, "always refused", p.err);
        EXPECT_EQ(primary.refused(), 4);
        EXPECT_EQ(commands_of(fill), set_segments_asked());
    }
}

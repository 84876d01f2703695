// kestrova-cli against a real news server: a private INN instance started by
// the test run (server.sh), holding groups loaded with posts that real
// encoders made (uuencode, Python's email package, mpack). Each test works in
// a working folder of its own; tests that change a group on the server own
// that group.
#include "run_program.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string state = E2E_STATE;
const std::string password = "kestrova-test-password";

// The comparisons of attachments below rely on the binary mode. A missing file reads as empty, so
// a caller that needs the file to exist must check for that itself.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

int port_of(const std::string& which)
{
    // The file holds a port number as text. If it is missing, stoi gets an empty string and
    // throws, and the test fails before it connects anywhere.
    return std::stoi(slurp(state + "/" + which));
}

bool contains(const std::string& haystack, const std::string& needle)
{
    return haystack.find(needle) != std::string::npos;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline gives no extra empty line after a final LF, so the number of results equals the
    // number of lines printed. Empty lines in the middle are kept.
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The subjects of a header listing ("lines TAB date TAB subject").
std::vector<std::string> subjects(const std::string& listing)
{
    std::vector<std::string> out;
    for (const auto& line : lines_of(listing)) {
        // For "20<TAB>date<TAB>Hello" the inner search finds the first tab, the outer one the
        // second, and the rest is "Hello". Tabs within the subject itself are kept, since the cut
        // is made at the second tab only.
        std::size_t second_tab = line.find('\t', line.find('\t') + 1);
        // A malformed line is kept and marked, not dropped, so it shows up in the failed
        // comparison and the count of lines stays right.
        out.push_back(second_tab == std::string::npos ? "<malformed> " + line
                                                      : line.substr(second_tab + 1));
    }
    return out;
}

// The subjects expected for posts numbered from through to, in that order. The wording has to
// match what the sample post script writes for a series.
std::vector<std::string> series(const std::string& group, int from, int to)
{
    std::vector<std::string> out;
    for (int k = from; k <= to; ++k)
        out.push_back("Article number " + std::to_string(k) + " of " + group);
    return out;
}

// Runs one of the news server script's commands on the test instance.
void news_server(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"/bin/bash", KESTROVA_SOURCE_DIR "/scripts/news-server.sh",
                                     args[0], state};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    program_result r = run_program(argv);
    // ASSERT_EQ returns from this function only, which is why it must be void. The test that
    // called it carries on, though it is marked as failed.
    ASSERT_EQ(r.exit_status, 0) << r.err;
}

// Makes more posts for a group and puts them on the server.
void post_series(const std::string& group, int count, int first)
{
    // Later posts go to a folder apart from state/posts, where the tests look up the posts and
    // originals the server was loaded with.
    std::string outdir = state + "/posts-more";
    program_result made =
        run_program({"/usr/bin/env", "python3", KESTROVA_SOURCE_DIR "/scripts/sample-posts.py",
                     outdir, "series", group, std::to_string(count), std::to_string(first)});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    std::vector<std::string> args = {"post"};
    // One "post" command takes the whole batch. With count 3 and first 6 the articles are numbers
    // 6, 7 and 8.
    for (const auto& f : lines_of(made.out))
        args.push_back(f);
    news_server(args);
}

// Gives the value of the first line that starts with the header name, or an empty string when
// there is none. The prefix is 12 characters long with its blank, which is where substr starts.
std::string message_id_of(const std::string& article_path)
{
    for (const auto& line : lines_of(slurp(article_path)))
        if (line.rfind("Message-ID: ", 0) == 0)
            return line.substr(12);
    return {};
}

class EndToEnd : public ::testing::Test {
  protected:
    std::string dir;
    int port = 0;

    void SetUp() override
    {
        // mkdtemp overwrites the X's in place, so the template has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/kestrova-e2e-XXXXXX";
        dir = ::mkdtemp(tmpl);
        port = port_of("port");
    }
    // Takes the header caches and saved files along, so no test starts with a cache left by
    // another.
    void TearDown() override { fs::remove_all(dir); }

    std::string server_name(int p = 0) const { return "127.0.0.1:" + std::to_string(p ? p : port); }

    // Global options come first, then args, so args may begin with further options but must end
    // with the command and its operands. Entries of env have the form NAME=value.
    program_result cli(std::vector<std::string> args, int p = 0, std::vector<std::string> env = {})
    {
        std::vector<std::string> argv = {KESTROVA_CLI, "-C", dir, "-s", server_name(p)};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, env);
    }
};

} // namespace

TEST_F(EndToEnd, ListNewsgroupsSortedByName)
{
    program_result r = cli({"list-newsgroups"});
    // The listing goes to stdout and the progress messages to stderr, so stdout can be compared as
    // a whole.
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // INN answers with the descriptions file in the order groups were made;
    // the list comes out sorted, without the group anonymous readers may
    // not read.
    EXPECT_EQ(r.out, "control\tVarious control messages (no posting)\n"
                     "control.cancel\tCancel messages (no posting)\n"
                     "junk\tUnfiled articles (no posting)\n"
                     "kestrova.big\tMany articles\n"
                     "kestrova.binaries\tFiles made by real encoders\n"
                     "kestrova.dates\tOld and new articles\n"
                     "kestrova.empty\tNo articles at all\n"
                     "kestrova.expire\tLoses articles while the tests run\n"
                     "kestrova.extend\tGrows while the tests run\n");
    EXPECT_TRUE(contains(r.err, "Connection Closed\n")) << r.err;
    // The server's folder is named by address and port together and is created even when only the
    // list of groups was asked for.
    EXPECT_TRUE(fs::is_directory(dir + "/" + server_name()));
}

// The second reader lets nobody in without AUTHINFO. INN refuses a wrong
// password with 481 (RFC 4643), not 502.
TEST_F(EndToEnd, LoginOnAServerThatRequiresIt)
{
    struct row {
        const char* label;
        std::vector<std::string> args;
        std::string password;
        int exit_status;
        const char* on_stderr;
    };
    // The first row sets a password but no -u: a password alone doesn't start a login. The two
    // failing logins expect the same message, so a user can't tell from it whether the name or the
    // password was wrong.
    const row rows[] = {
        {"no login name",
         {},
         password,
         1,
         "Authorization Error: Please check \"Server requires login\" and try again\n"},
        {"right password", {"-u", "tester"}, password, 0, "Connection Closed\n"},
        {"wrong password",
         {"-u", "tester"},
         "not-this-one",
         1,
         "Authorization Error: Login failed\n"},
        {"unknown user", {"-u", "nobody"}, password, 1, "Authorization Error: Login failed\n"},
    };
    int login_port = port_of("login-port");
    for (const auto& r : rows) {
        std::vector<std::string> args = r.args;
        args.push_back("list-newsgroups");
        program_result p = cli(args, login_port, {"KESTROVA_PASSWORD=" + r.password});
        EXPECT_EQ(p.exit_status, r.exit_status) << r.label << "\n" << p.err;
        EXPECT_TRUE(contains(p.err, r.on_stderr)) << r.label << "\n" << p.err;
        // Compares two truths: the private group must be listed when the login succeeds and must
        // be absent when it fails.
        EXPECT_EQ(contains(p.out, "kestrova.private\tReaders who logged in only\n"),
                  r.exit_status == 0)
            << r.label;
        // Whatever the outcome, the password must not turn up in the listing or in a message.
        EXPECT_FALSE(contains(p.out + p.err, r.password)) << r.label;
    }
}

TEST_F(EndToEnd, LoginNotRequiredIsANoteNotAnError)
{
    // This goes to the main port, which also serves readers who don't log in. The unneeded -u must
    // neither change the exit status nor hold back the list.
    program_result r =
        cli({"-u", "tester", "list-newsgroups"}, 0, {"KESTROVA_PASSWORD=" + password});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Kestrova: This server doesn't require a login\n")) << r.err;
    EXPECT_TRUE(contains(r.out, "kestrova.binaries\t"));
}

// A group only logged-in readers may read: INN answers GROUP with 480.
TEST_F(EndToEnd, PrivateGroupNeedsALogin)
{
    program_result none = cli({"show-headers", "kestrova.private"});
    EXPECT_EQ(none.exit_status, 1);
    EXPECT_TRUE(contains(none.err, "Authorization Error: Please check \"Server requires login\""))
        << none.err;

    // The group name is the same in all three runs, so only the login decides the outcome. A
    // refused login must end the run with its own message, not with the one for a missing login.
    program_result wrong =
        cli({"-u", "tester", "show-headers", "kestrova.private"}, 0, {"KESTROVA_PASSWORD=wrong"});
    EXPECT_EQ(wrong.exit_status, 1);
    EXPECT_TRUE(contains(wrong.err, "Authorization Error: Login failed\n")) << wrong.err;

    program_result right = cli({"-u", "tester", "show-headers", "kestrova.private"}, 0,
                               {"KESTROVA_PASSWORD=" + password});
    EXPECT_EQ(right.exit_status, 0) << right.err;
    EXPECT_EQ(subjects(right.out), series("kestrova.private", 1, 2));
}

// A new group comes by XOVER; more posts extend the cache; a run with
// nothing new lists the cache as it is.
TEST_F(EndToEnd, ShowHeadersBuildsThenExtendsTheCache)
{
    // Expects the group as it was loaded, with five articles. The posts added further down stay on
    // the server, so this test can't be repeated against the same instance.
    program_result first = cli({"show-headers", "kestrova.extend"});
    EXPECT_EQ(first.exit_status, 0) << first.err;
    EXPECT_EQ(subjects(first.out), series("kestrova.extend", 1, 5));
    EXPECT_TRUE(contains(first.err, "Server has 5 articles from 1 to 5\n")) << first.err;
    EXPECT_TRUE(contains(first.err, "Building new file of 5 headers\n")) << first.err;
    EXPECT_TRUE(contains(first.err, "Reading new headers (fast method)\n")) << first.err;
    EXPECT_TRUE(fs::exists(dir + "/" + server_name() + "/kestrova.extend.log"));

    post_series("kestrova.extend", 3, 6);
    program_result second = cli({"show-headers", "kestrova.extend"});
    EXPECT_EQ(second.exit_status, 0) << second.err;
    // The cache ends at article 5 and the server now at 8, so only 6 to 8 are fetched.
    EXPECT_TRUE(contains(second.err, "Reading 3 new headers")) << second.err;
    // The listing covers the whole cache, old headers and new, not just the three that were
    // fetched.
    EXPECT_EQ(subjects(second.out), series("kestrova.extend", 1, 8));

    program_result third = cli({"show-headers", "kestrova.extend"});
    EXPECT_EQ(third.exit_status, 0) << third.err;
    EXPECT_TRUE(contains(third.err, "No new headers on server\n")) << third.err;
    // Comparing the full text, not only the subjects, shows that the line counts and dates also
    // survive being read back from the cache.
    EXPECT_EQ(third.out, second.out);
}

// Cancelled articles leave the server's range once it has expired them;
// the cache drops them too.
TEST_F(EndToEnd, ShowHeadersExpiresWhatTheServerDropped)
{
    // This run fills the cache with articles 1 to 6; without it the later run would have nothing
    // to expire.
    program_result first = cli({"show-headers", "kestrova.expire"});
    EXPECT_EQ(first.exit_status, 0) << first.err;
    EXPECT_EQ(subjects(first.out), series("kestrova.expire", 1, 6));

    // Cancelling goes by Message-ID, which is read from the files the posts were loaded from. The
    // cancels must come before the expire run, since that is what moves the group's lower end from
    // 1 to 3.
    news_server({"cancel", message_id_of(state + "/posts/kestrova.expire/0001.art"),
                 message_id_of(state + "/posts/kestrova.expire/0002.art")});
    news_server({"expire", "kestrova.expire"});

    program_result second = cli({"show-headers", "kestrova.expire"});
    EXPECT_EQ(second.exit_status, 0) << second.err;
    EXPECT_TRUE(contains(second.err, "Expiring 2 articles\n")) << second.err;
    // Two of six headers are gone and the other four are still listed.
    EXPECT_EQ(subjects(second.out), series("kestrova.expire", 3, 6));
}

TEST_F(EndToEnd, PastDaysVersusAll)
{
    program_result all = cli({"show-headers", "kestrova.dates"});
    EXPECT_EQ(all.exit_status, 0) << all.err;
    EXPECT_EQ(subjects(all.out),
              (std::vector<std::string>{"Fresh news of today", "News of forty days ago",
                                        "Old news from 2005"}));
    // Two days of margin keep the test clear of midnight.
    program_result recent = cli({"-d", "2", "show-headers", "kestrova.dates"});
    EXPECT_EQ(recent.exit_status, 0) << recent.err;
    EXPECT_EQ(subjects(recent.out), std::vector<std::string>{"Fresh news of today"});
    // Sixty days let in the post of forty days ago but not the one from 2005. This run finds the
    // cache that the earlier runs made, so a narrow -d before it must not have lost the older
    // headers.
    program_result months = cli({"--days", "60", "show-headers", "kestrova.dates"});
    EXPECT_EQ(subjects(months.out),
              (std::vector<std::string>{"Fresh news of today", "News of forty days ago"}));
}

TEST_F(EndToEnd, EmptyAndUnknownGroups)
{
    // A group without articles is a success with nothing to list, while a name the server doesn't
    // know is an error with status 1.
    program_result empty = cli({"show-headers", "kestrova.empty"});
    EXPECT_EQ(empty.exit_status, 0) << empty.err;
    EXPECT_EQ(empty.out, "");
    program_result unknown = cli({"show-headers", "kestrova.nosuchgroup"});
    EXPECT_EQ(unknown.exit_status, 1);
    EXPECT_TRUE(contains(unknown.err, "Newsgroup error: No such newsgroup\n")) << unknown.err;
}

// Every attachment comes out byte for byte as it went in, whichever encoder
// made it; the article texts, the links page and the log are written too.
TEST_F(EndToEnd, GetArticlesSavesTextsAttachmentsLinksAndLog)
{
    program_result r = cli({"--text", "--urls", "get-articles", "kestrova.binaries", "*"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // Four files from four articles, but not one each: the second article holds two attachments
    // and the one with the links holds none.
    EXPECT_TRUE(contains(r.err, "Saved 4 attached files from 4 articles matching search string\n"))
        << r.err;

    // The program prints paths relative to its working folder, so these start with the server's
    // name; dir is put in front wherever a file is opened.
    const std::string articles = server_name() + "/Articles/kestrova.binaries/";
    const std::string attachments = server_name() + "/Attachments/kestrova.binaries/";
    std::vector<std::string> printed = lines_of(r.out);
    // The order in which files are reported isn't part of this check. The expected list is in
    // sorted order too, with "Articles" before "Attachments".
    std::sort(printed.begin(), printed.end());
    EXPECT_EQ(printed,
              (std::vector<std::string>{articles + "Article_001.txt", articles + "Article_002.txt",
                                        articles + "Article_003.txt", articles + "Article_004.txt",
                                        attachments + "archive.tgz", attachments + "picture.jpg",
                                        attachments + "report.pdf", attachments + "table.dat"}));

    const std::string originals = state + "/posts/kestrova.binaries/originals/";
    for (const char* name : {"picture.jpg", "report.pdf", "table.dat", "archive.tgz"}) {
        std::string saved = slurp(dir + "/" + attachments + name);
        std::string original = slurp(originals + name);
        // slurp gives an empty string for a missing file, so without this check a missing original
        // and a missing saved file would count as equal.
        EXPECT_FALSE(original.empty()) << name;
        // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not the binary
        // contents.
        EXPECT_TRUE(saved == original)
            << name << ": " << saved.size() << " bytes saved, " << original.size() << " sent";
    }

    // Article texts as received, CR LF kept.
    std::string texts;
    // The four texts are joined, so the checks below don't depend on which subject got which
    // number. The fixed "00" holds for single digits only.
    for (int k = 1; k <= 4; ++k)
        texts += slurp(dir + "/" + articles + "Article_00" + std::to_string(k) + ".txt");
    for (const char* subject :
         {"Subject: Picture of the week - picture.jpg (uuencoded)\r\n",
          "Subject: Two attachments: report.pdf and table.dat\r\n",
          "Subject: Packed with mpack: archive.tgz\r\n", "Subject: Useful links for the week\r\n",
          "No link on this line.\r\n"})
        EXPECT_TRUE(contains(texts, subject)) << subject;

    // The links page and the log are written beside the attachments but aren't among the paths
    // printed on stdout.
    std::string links = slurp(dir + "/" + attachments + "links.html");
    // rfind with position 0 can match only at the start, so this checks how the page begins.
    EXPECT_EQ(links.rfind("<CENTER>\r\n<H2>URLs found in kestrova.binaries</H2>\r\n", 0), 0u)
        << links;
    for (const char* url :
         {"http://www.example.com/kestrova/", "http://archive.example.org/news/2000/",
          "ftp://ftp.example.net/pub/news/", "http://www.example.com/reports/"})
        EXPECT_TRUE(
            contains(links, std::string("<LI> <A HREF=\"") + url + "\">" + url + "</A>\r\n"))
            << url << "\n"
            << links;
    // The last 7 characters are the closing tag's 5 plus CR LF, so nothing may follow the end of
    // the list.
    EXPECT_EQ(links.substr(links.size() - 7), "</UL>\r\n");

    std::string log = slurp(dir + "/" + attachments + "log.txt");
    EXPECT_EQ(log.rfind("WARNING: SCAN THESE FILES FOR VIRUSES BEFORE OPENING ANY OF THEM!\r\n", 0),
              0u)
        << log;
    for (const char* name : {"picture.jpg", "report.pdf", "table.dat", "archive.tgz"})
        EXPECT_TRUE(contains(log, name)) << name << "\n" << log;

    // Again, keeping no duplicates: nothing new is written.
    program_result again =
        cli({"--no-duplicates", "get-articles", "kestrova.binaries", "*PICTURE*"});
    EXPECT_EQ(again.exit_status, 0) << again.err;
    EXPECT_EQ(again.out, "");
    EXPECT_TRUE(contains(again.err, "Not saving picture.jpg - file exists\n")) << again.err;
}

TEST_F(EndToEnd, GetArticlesOnlyWhatMatchesAndNoLog)
{
    // The lower-case pattern has to match "Packed with mpack: archive.tgz", the only subject that
    // starts this way.
    program_result r = cli({"--no-log", "get-articles", "kestrova.binaries", "packed with*"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const std::string attachments = server_name() + "/Attachments/kestrova.binaries/";
    EXPECT_EQ(r.out, attachments + "archive.tgz\n");
    EXPECT_FALSE(fs::exists(dir + "/" + attachments + "log.txt"));
    // Without --text no article text is saved, and the folder for them isn't even created.
    EXPECT_FALSE(fs::exists(dir + "/" + server_name() + "/Articles/kestrova.binaries"));

    // A search that matches nothing is not an error: status 0, no output, and the connection is
    // closed in the usual way.
    program_result none = cli({"get-articles", "kestrova.binaries", "no such subject"});
    EXPECT_EQ(none.exit_status, 0) << none.err;
    EXPECT_EQ(none.out, "");
    EXPECT_TRUE(contains(none.err, "Connection Closed\n")) << none.err;
}

namespace {

// Sits between the client and the server. On its first connection it stops
// passing the server's bytes on once `hold_after` bytes of the reply to
// XOVER have gone through; later connections pass everything.
class holding_proxy {
  public:
    holding_proxy(int server_port, std::size_t hold_after)
        : server_port_(server_port), hold_after_(hold_after)
    {
        // The port is left at 0 for bind, so the system picks a free one, and getsockname then
        // reads back which.
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_fd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, because run() uses the listening socket at once. Connections made before
        // the thread gets to accept wait in the listen queue.
        thread_ = std::thread([this] { run(); });
    }
    ~holding_proxy()
    {
        // The order matters: the flag makes both loops end at their next turn, the join waits for
        // that, and only then may the socket that run() polls be closed.
        stop_ = true;
        thread_.join();
        ::close(listen_fd_);
    }
    int port() const { return port_; }
    // Set by the proxy's thread and read by the test's, hence atomic. It is never cleared, so it
    // also tells later that the hold took place.
    bool holding() const { return holding_; }

  private:
    void run()
    {
        // Serves one connection at a time: the next is accepted only after relay() has returned. n
        // goes up only when the server was reached, so a failed connect doesn't use up the one
        // connection that is held.
        for (int n = 0; !stop_;) {
            pollfd p{listen_fd_, POLLIN, 0};
            // The 50 ms limit is there so that stop_ is looked at regularly even when nobody
            // connects.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            int client = ::accept(listen_fd_, nullptr, nullptr);
            int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(server_port_));
            if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                relay(client, server, n++ == 0);
            ::close(server);
            ::close(client);
        }
    }
    void relay(int client, int server, bool hold)
    {
        // Keeps everything the client has sent, so XOVER is recognised even when it arrives split
        // over two reads. The command has to pass in plain text for this to work.
        std::string sent_by_client;
        std::size_t after_xover = 0;
        char buf[4096];
        while (!stop_) {
            // Once holding, the server's slot gets descriptor -1, which poll ignores and reports
            // no events for. The client is still watched, so its hanging up ends the relay while
            // the server's bytes stay unread.
            bool reading_server = !(hold && holding_);
            pollfd p[2] = {{client, POLLIN, 0}, {reading_server ? server : -1, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0)
                continue;
            // Tests for any event, not just POLLIN: a hang-up or error also leads to recv, whose
            // result of 0 or less ends the relay.
            if (p[0].revents) {
                ssize_t n = ::recv(client, buf, sizeof buf, 0);
                if (n <= 0)
                    return;
                sent_by_client.append(buf, static_cast<std::size_t>(n));
                ::send(server, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
            }
            if (p[1].revents) {
                std::size_t room = sizeof buf;
                // The greeting and the replies before XOVER pass uncounted. After it, everything
                // the server sends counts toward the limit.
                bool counting = hold && contains(sent_by_client, "XOVER");
                if (counting)
                    room = std::min(room, hold_after_ - after_xover);
                // Reads no more than is still allowed, so exactly hold_after_ bytes pass. With
                // 60000 and full reads of 4096, fourteen make 57344 and the next is cut to 2656. A
                // room of 0 doesn't come up, as the server is no longer read once the limit is
                // reached.
                ssize_t n = ::recv(server, buf, room, 0);
                if (n <= 0)
                    return;
                ::send(client, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
                if (counting && (after_xover += static_cast<std::size_t>(n)) >= hold_after_)
                    holding_ = true;
            }
        }
    }
    int server_port_;
    std::size_t hold_after_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> holding_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace

// The connection goes quiet in the middle of a long overview transfer and the
// user gives up (Ctrl-C twice): the cache holds part of the group. The next
// run completes it.
TEST_F(EndToEnd, InterruptedFetchIsCompletedByTheNextRun)
{
    // The hold must fall inside the overview. Each subject in this group is at least 32
    // characters, so 3000 of them make over 96000, well past the 60000 let through.
    holding_proxy proxy(port, 60000);
    std::vector<std::string> argv = {
        KESTROVA_CLI, "-C", dir, "-s", server_name(proxy.port()), "show-headers", "kestrova.big"};
    running_program p(argv);
    // Waits for the proxy to report the hold, but gives up after 600 rounds. Pumping in between
    // keeps taking in what the program prints.
    for (int i = 0; i < 600 && !proxy.holding(); ++i)
        p.pump(50);
    ASSERT_TRUE(proxy.holding()) << p.err_so_far();
    p.signal(SIGINT);
    // The pause keeps the two signals apart: a second SIGINT sent while the first is still pending
    // would merge with it and count as one.
    p.pump(200);
    p.signal(SIGINT);
    program_result cut = p.finish();
    EXPECT_EQ(cut.exit_status, 1);
    // An interrupted run lists nothing, not even the headers it already has.
    EXPECT_EQ(cut.out, "");
    // The cache folder carries the proxy's port, not the server's.
    std::string cache = slurp(dir + "/" + server_name(proxy.port()) + "/kestrova.big.log");
    EXPECT_FALSE(cache.empty());
    // Together with the line above this shows a cache that was begun but not finished; a complete
    // one would leave the next run nothing to prove.
    EXPECT_FALSE(contains(cache, "Article number 3000 of kestrova.big"));

    // Uses the same arguments, and so the same proxy port, because the cache is found by server
    // name. The proxy must still be alive here, and it passes this later connection in full.
    program_result next = run_program(argv);
    EXPECT_EQ(next.exit_status, 0) << next.err;
    // All 3000 in order, so the place where the two runs meet has neither a gap nor a header
    // listed twice.
    EXPECT_EQ(subjects(next.out), series("kestrova.big", 1, 3000));
}

// kestrova-cli against a real news server: a private INN instance started by
// the test run (server.sh), holding groups loaded with posts that real
// encoders made (uuencode, Python's email package, mpack). Each test works in
// a working folder of its own; tests that change a group on the server own
// that group.
//
// This file: show-headers, the header cache and its interruption.
#include "e2e_support.h"

// A group only logged-in readers may read: INN answers GROUP with 480.
TEST_F(EndToEnd, PrivateGroupNeedsALogin)
{
    program_result none = cli({"show-headers", "kestrova.private"});
    EXPECT_EQ(none.exit_status, 1);
    EXPECT_TRUE(contains(none.err, "Authorization Error: Please check \"Server requires login\""))
        << none.err;

    program_result wrong =
        cli({"-u", "tester", "show-headers", "kestrova.private"}, 0, {"KESTROVA_PASSWORD=wrong"});
    EXPECT_EQ(wrong.exit_status, 1);
    EXPECT_TRUE(contains(wrong.err, "Authorization Error: Login failed: the server answered 481"))
        << wrong.err;

    program_result right = cli({"-u", "tester", "show-headers", "kestrova.private"}, 0,
                               {"KESTROVA_PASSWORD=" + password});
    EXPECT_EQ(right.exit_status, 0) << right.err;
    EXPECT_EQ(subjects(right.out), series("kestrova.private", 1, 2));
}

// A new group comes by XOVER; more posts extend the cache; a run with
// nothing new lists the cache as it is.
TEST_F(EndToEnd, ShowHeadersBuildsThenExtendsTheCache)
{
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
    EXPECT_TRUE(contains(second.err, "Reading 3 new headers")) << second.err;
    EXPECT_EQ(subjects(second.out), series("kestrova.extend", 1, 8));

    program_result third = cli({"show-headers", "kestrova.extend"});
    EXPECT_EQ(third.exit_status, 0) << third.err;
    EXPECT_TRUE(contains(third.err, "No new headers on server\n")) << third.err;
    EXPECT_EQ(third.out, second.out);
}

// Cancelled articles leave the server's range once it has expired them;
// the cache drops them too.
TEST_F(EndToEnd, ShowHeadersExpiresWhatTheServerDropped)
{
    program_result first = cli({"show-headers", "kestrova.expire"});
    EXPECT_EQ(first.exit_status, 0) << first.err;
    EXPECT_EQ(subjects(first.out), series("kestrova.expire", 1, 6));

    news_server({"cancel", message_id_of(state + "/posts/kestrova.expire/0001.art"),
                 message_id_of(state + "/posts/kestrova.expire/0002.art")});
    news_server({"expire", "kestrova.expire"});

    program_result second = cli({"show-headers", "kestrova.expire"});
    EXPECT_EQ(second.exit_status, 0) << second.err;
    EXPECT_TRUE(contains(second.err, "Expiring 2 articles\n")) << second.err;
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
    program_result months = cli({"--days", "60", "show-headers", "kestrova.dates"});
    EXPECT_EQ(subjects(months.out),
              (std::vector<std::string>{"Fresh news of today", "News of forty days ago"}));
}

TEST_F(EndToEnd, EmptyAndUnknownGroups)
{
    program_result empty = cli({"show-headers", "kestrova.empty"});
    EXPECT_EQ(empty.exit_status, 0) << empty.err;
    EXPECT_EQ(empty.out, "");
    program_result unknown = cli({"show-headers", "kestrova.nosuchgroup"});
    EXPECT_EQ(unknown.exit_status, 1);
    EXPECT_TRUE(contains(unknown.err, "Newsgroup error: No such newsgroup\n")) << unknown.err;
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
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_fd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~holding_proxy()
    {
        stop_ = true;
        thread_.join();
        ::close(listen_fd_);
    }
    int port() const { return port_; }
    bool holding() const { return holding_; }

  private:
    void run()
    {
        for (int n = 0; !stop_;) {
            pollfd p{listen_fd_, POLLIN, 0};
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
        std::string sent_by_client;
        std::size_t after_xover = 0;
        char buf[4096];
        while (!stop_) {
            bool reading_server = !(hold && holding_);
            pollfd p[2] = {{client, POLLIN, 0}, {reading_server ? server : -1, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0)
                continue;
            if (p[0].revents) {
                ssize_t n = ::recv(client, buf, sizeof buf, 0);
                if (n <= 0)
                    return;
                sent_by_client.append(buf, static_cast<std::size_t>(n));
                ::send(server, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
            }
            if (p[1].revents) {
                std::size_t room = sizeof buf;
                bool counting = hold && contains(sent_by_client, "XOVER");
                if (counting)
                    room = std::min(room, hold_after_ - after_xover);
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
    holding_proxy proxy(port, 60000);
    std::vector<std::string> argv = {
        KESTROVA_CLI,    "-C",          dir, "-s", server_name(proxy.port()), "--timeout", "60",
        "--no-compress", // the proxy counts plain overview bytes
        "show-headers",  "kestrova.big"};
    running_program p(argv);
    for (int i = 0; i < 600 && !proxy.holding(); ++i)
        p.pump(50);
    ASSERT_TRUE(proxy.holding()) << p.err_so_far();
    p.signal(SIGINT);
    ASSERT_TRUE(p.wait_for_err("Stopping at the next safe point", 10000)) << p.err_so_far();
    p.signal(SIGINT);
    program_result cut = p.finish();
    EXPECT_EQ(cut.exit_status, 1);
    EXPECT_EQ(cut.out, "");
    std::string cache = slurp(dir + "/" + server_name(proxy.port()) + "/kestrova.big.log");
    EXPECT_FALSE(cache.empty());
    EXPECT_FALSE(contains(cache, "Article number 3000 of kestrova.big"));

    program_result next = run_program(argv);
    EXPECT_EQ(next.exit_status, 0) << next.err;
    EXPECT_EQ(subjects(next.out), series("kestrova.big", 1, 3000));
}

// Two show-headers on one group at once: one waits for the other (or, when
// the first takes longer than the wait, ends with the "in use" message and
// status 1); the header file is exactly what one run alone writes.
TEST_F(EndToEnd, TwoShowHeadersAtOnceOnOneGroup)
{
    auto argv = [&](const std::string& folder) {
        return std::vector<std::string>{KESTROVA_CLI,  "-C",           folder,        "-s",
                                        server_name(), "show-headers", "kestrova.big"};
    };
    running_program a(argv(dir));
    running_program b(argv(dir));
    program_result ra = a.finish();
    program_result rb = b.finish();
    for (const program_result* r : {&ra, &rb}) {
        if (r->exit_status != 0) {
            EXPECT_EQ(r->exit_status, 1) << r->err;
            EXPECT_TRUE(contains(r->err, "is in use by another run of Kestrova")) << r->err;
        }
    }
    EXPECT_TRUE(ra.exit_status == 0 || rb.exit_status == 0) << ra.err << rb.err;

    char tmpl[] = "/tmp/kestrova-e2e-alone-XXXXXX";
    std::string alone = ::mkdtemp(tmpl);
    program_result one = run_program(argv(alone));
    EXPECT_EQ(one.exit_status, 0) << one.err;
    std::string file = "/" + server_name() + "/kestrova.big.log";
    EXPECT_EQ(slurp(dir + file), slurp(alone + file));
    EXPECT_EQ(lines_of(slurp(dir + file)).size(), 3001u);
    EXPECT_FALSE(fs::exists(dir + "/" + server_name() + "/.unfinished/kestrova.big"));
    fs::remove_all(alone);
}

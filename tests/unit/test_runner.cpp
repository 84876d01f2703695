// The runner driven from another thread, as the window drives it: a stop
// asked for by that thread wakes the run's wait, level 1 reaching the
// engine as its quit signal at the next line, level 2 ending a run whose
// server is silent at once.
#include "engine_test.h"
#include "platform/resolve.h"
#include "tcp_script_server.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <thread>

namespace {

const std::string greeting = "200 news.example.com ready\r\n";

// What the run said about itself, and the states it went through.
struct noting_reporter : run_reporter {
    std::atomic<int> state{0};
    std::atomic<bool> stopping_said{false}, ended_said{false};
    void stopping() override { stopping_said = true; }
    void ended_at_once() override { ended_said = true; }
    void state_changed(int s) override { state = s; }
};

server_plan plan_for(const tcp_script_server& s)
{
    server_plan plan;
    server_entry e;
    std::string why;
    EXPECT_TRUE(server_entry_from_text("127.0.0.1:" + std::to_string(s.port()), e, why)) << why;
    e.compress = false; // the scripts play conversations without CAPABILITIES
    plan.servers.push_back(e);
    return plan;
}

command_request list_newsgroups()
{
    command_request r;
    r.command = LIST_NEWSGROUPS;
    return r;
}

// Waits (up to 10 s) until the run has reached `state`.
bool reaches(const noting_reporter& rep, int state)
{
    for (int i = 0; i < 1000 && rep.state != state; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return rep.state == state;
}

using Runner = EngineTest;

TEST_F(Runner, AStopFromAnotherThreadEndsASilentServersWaitAtOnce)
{
    tcp_script_server news(
        {say(greeting), hear("LIST NEWSGROUPS\r\n"), say("215 list\r\nalt.a\r\n"), wait_ms(8000)});
    noting_reporter rep;
    run_stop stop;
    std::thread other([&] {
        if (reaches(rep, LISTING_NEWSGROUPS))
            stop.request(2);
    });
    run_options o;
    o.timeout_seconds = 60;
    run_result r = run_command_on(conv, plan_for(news), list_newsgroups(), o, rep, stop);
    other.join();
    EXPECT_TRUE(r.connected);
    EXPECT_TRUE(r.failed);
    EXPECT_TRUE(rep.ended_said) << "ended at once, not by the server's close";
    EXPECT_FALSE(conv.socket_open);
    for (const recorded_box& b : display.boxes)
        EXPECT_NE(b.caption, "Connection closed") << "the server's close was waited for";
}

TEST_F(Runner, AStopAtTheNextSafePointReachesTheEngine)
{
    tcp_script_server news({say(greeting), hear("LIST NEWSGROUPS\r\n"),
                            say("215 list\r\nalt.a\r\n"), wait_ms(500), say("alt.b\r\n.\r\n"),
                            hear("QUIT\r\n")});
    noting_reporter rep;
    run_stop stop;
    std::thread other([&] {
        if (reaches(rep, LISTING_NEWSGROUPS))
            stop.request(1);
    });
    run_options o;
    run_result r = run_command_on(conv, plan_for(news), list_newsgroups(), o, rep, stop);
    other.join();
    EXPECT_TRUE(r.stopped);
    EXPECT_FALSE(r.failed);
    EXPECT_TRUE(rep.stopping_said);
    EXPECT_FALSE(rep.ended_said);
    std::vector<std::string> shown = status1();
    EXPECT_NE(std::find(shown.begin(), shown.end(), "Got quit signal"), shown.end());
    EXPECT_TRUE(news.wait_done()) << news.transcript();
    EXPECT_EQ(news.failures(), "");
}

} // namespace

// A host lookup that does not answer: the wait for it is the caller's, so a
// stop or a time limit ends it, and giving the lookup up does not wait for
// the name server.
namespace {

std::mutex held_lookup_lock;
std::condition_variable held_lookup_released;
bool held_lookup_free = false;
std::atomic<bool> held_lookup_ended{false};

int held_resolver(const std::string&, unsigned short, std::vector<host_address>& out,
                  std::string& error_text)
{
    std::unique_lock<std::mutex> hold(held_lookup_lock);
    held_lookup_released.wait(hold, [] { return held_lookup_free; });
    out.clear();
    error_text = "Host slow.example not found";
    held_lookup_ended = true;
    return HOST_NOT_FOUND;
}

bool readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

} // namespace

TEST(HostLookup, AnUnansweredLookupCanBeWaitedForAndGivenUp)
{
    {
        host_lookup slow("slow.example", 119, held_resolver);
        ASSERT_GE(slow.ready_fd(), 0);
        EXPECT_FALSE(readable(slow.ready_fd(), 50)) << "no answer yet";
    } // given up while the resolver still waits: no wait here
    EXPECT_FALSE(held_lookup_ended);
    {
        std::lock_guard<std::mutex> hold(held_lookup_lock);
        held_lookup_free = true;
    }
    held_lookup_released.notify_all();

    host_lookup answered("slow.example", 119, held_resolver);
    ASSERT_TRUE(readable(answered.ready_fd(), 10000));
    std::vector<host_address> found;
    std::string why;
    EXPECT_EQ(answered.result(found, why), HOST_NOT_FOUND);
    EXPECT_EQ(why, "Host slow.example not found");

    host_lookup local("127.0.0.1", 119);
    ASSERT_TRUE(readable(local.ready_fd(), 10000));
    ASSERT_EQ(local.result(found, why), 0) << why;
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].text, "127.0.0.1");
}

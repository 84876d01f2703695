// The one way a front end runs a command against its servers: the first
// server of the plan looked up and connected to (for get-nzb, the next one
// when it cannot be reached), a greeting of 400 or 502 ("too many
// connections") waited out and tried again with fewer connections, then one
// loop that drives the command's conversation, or the pool's conversations
// over several connections and servers, each with its own time limit, until
// the engine reports the end. It runs on the calling thread (the
// command-line driver's, a worker thread of the window) and reports through
// the conversation's display surface and a run_reporter; a run_stop ends it
// from any thread or a signal handler.
#pragma once

#include "commands.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct host_address;

// Asks a running command to end: level 1 at the engine's next safe point
// (its quit signal, the pool asking for nothing more), level 2 at once (the
// conversations closed in order, what was written kept). request() may be
// called from any thread and from a signal handler; it wakes the run's
// wait.
class run_stop {
  public:
    run_stop();
    ~run_stop();
    run_stop(const run_stop&) = delete;
    run_stop& operator=(const run_stop&) = delete;
    void request(int level) noexcept;
    int level() const noexcept { return level_.load(); }
    // Readable once a stop was asked for (the run watches it in its waits).
    int wake_fd() const noexcept { return fd_; }

  private:
    std::atomic<int> level_{0};
    int fd_ = -1;
};

// What the front end says while the run connects and waits, in its own
// words; what the engine says goes through the conversation's display.
// The connection calls concern the run's first connection only (the pool's
// further ones are its own affair).
struct run_reporter {
    virtual ~run_reporter() = default;
    virtual void looking_up(const server_entry& e) { (void)e; }
    virtual void calling_connect(const server_entry& e, const host_address& a)
    {
        (void)e;
        (void)a;
    }
    virtual void connected(const server_entry& e, const host_address& a)
    {
        (void)e;
        (void)a;
    }
    // The server cannot be reached; `more` when another server is tried next.
    virtual void lookup_failed(const server_entry& e, const std::string& why, bool more)
    {
        (void)e;
        (void)why;
        (void)more;
    }
    virtual void connect_failed(const server_entry& e, const std::string& why, bool more)
    {
        (void)e;
        (void)why;
        (void)more;
    }
    // A line for the user about the run itself (greeting retries).
    virtual void note(const std::string& text) { (void)text; }
    // A stop at level 1 has been passed on to the engine.
    virtual void stopping() {}
    // A stop at level 2 ended the run (or cut the connection's wait).
    virtual void ended_at_once() {}
    // The text for a server silent for `seconds`, and what is done with it
    // for the run's one conversation (a message box captioned "Timeout",
    // unless the front end says otherwise).
    virtual std::string silence_text(int seconds);
    virtual void timed_out(Conversation& c, const std::string& text);
    // The server has closed the run's one conversation while it was still
    // going (said before the engine reads the end of the stream).
    virtual void server_closed(Conversation& c) { (void)c; }
    // True when nobody takes what the run says any more (a closed pipe):
    // the run ends without a word.
    virtual bool give_up() { return false; }
    // The first conversation's state after each of its dispatches (a
    // front end that shows it; called on the run's thread).
    virtual void state_changed(int state) { (void)state; }
};

// How the run goes about it, besides what the request and the plan say.
struct run_options {
    int timeout_seconds = 120; // the limit on each wait for a server
    // Connections per server whose entry gives none; more than one (or
    // several servers) sends Get Articles and get-nzb over the pool.
    int connections = 1;
    std::chrono::milliseconds retry_pause{500}; // the first pause of a retry
    std::size_t pool_memory = std::size_t{8} << 20;
    // Passwords by server of the plan (null or missing: none); copied by
    // the engine, the caller keeps and wipes its own.
    std::vector<const char*> passwords;
    bool ask_plain_login = false; // ask once before a clear-text login to a far host
    HWND main_window = nullptr;   // the handles the engine reports to
    HWND progress = nullptr;
    bool unpack = false, cleanup = false;
    std::uint64_t article_size_limit = DEFAULT_ARTICLE_SIZE_LIMIT;
    // Get Articles of these header records only (the window's selection).
    std::shared_ptr<const std::vector<article_number>> selected_articles;
    // The signals let in while the run waits (the command-line driver's
    // interrupts); null: the thread's mask as it is.
    const sigset_t* wait_mask = nullptr;
    void (*after_wait)() = nullptr; // called after every wait
};

struct run_result {
    bool connected = false; // a conversation was started
    std::size_t server = 0; // the server it went to
    // QUITTING, AUTHORIZATION_FAILED (the login was refused) or
    // LOGIN_NOT_REQUIRED (a login was offered to a server that needs none).
    int outcome = QUITTING;
    bool stopped = false; // a stop at level 1 came
    bool failed = false;  // ended at once, or gave up, or the start failed
    bool timed_out = false;
};

// Runs the request on the plan's servers to its end, with `c` (made by the
// caller with its display surface) as the first conversation.
run_result run_command_on(Conversation& c, const server_plan& plan, const command_request& request,
                          const run_options& options, run_reporter& reporter, run_stop& stop);

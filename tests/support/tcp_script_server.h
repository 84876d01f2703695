// A scripted news server on 127.0.0.1 for tests that drive a whole program
// (the command-line driver, the window) over a real TCP connection. It
// accepts one connection per script run and plays the script step by step in
// a thread of its own: send bytes, expect the exact command the client sends
// next, pause, or hang up. A command that was not expected ends the script
// and is reported, with the transcript so far, by failures().
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include <mutex>

struct script_step {
    enum kind_t { send, expect, pause, hang_up } kind;
    std::string bytes; // what to send, or the command expected
    int milliseconds = 0;
};

inline script_step say(std::string bytes) { return {script_step::send, std::move(bytes), 0}; }
inline script_step hear(std::string command) { return {script_step::expect, std::move(command), 0}; }
inline script_step wait_ms(int ms) { return {script_step::pause, {}, ms}; }
inline script_step hang_up() { return {script_step::hang_up, {}, 0}; }

class tcp_script_server {
  public:
    // Listens on 127.0.0.1 on a free port; the script plays for the first
    // connection, then for each further one `more` scripts in turn.
    explicit tcp_script_server(std::vector<script_step> script,
                               std::vector<std::vector<script_step>> more = {});
    ~tcp_script_server();
    tcp_script_server(const tcp_script_server&) = delete;
    tcp_script_server& operator=(const tcp_script_server&) = delete;

    int port() const { return port_; }
    // Waits until every script has been played (or the timeout passed).
    bool wait_done(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Empty when every script played as written; otherwise what went wrong.
    std::string failures() const;
    std::string transcript() const;

  private:
    void run();
    void play(int conn, const std::vector<script_step>& script);
    int listen_fd_ = -1;
    int port_ = 0;
    std::vector<std::vector<script_step>> scripts_;
    mutable std::mutex mutex_;
    std::string failures_;
    std::string transcript_;
    bool done_ = false;
    bool stop_ = false;
    std::thread thread_;
};

/*
 * Plays a news server on a background thread. The constructor queues the scripts, opens the
 * listening socket and starts run(), which accepts a connection for each script and hands it to
 * play(); play() stops at the first step that fails. Both threads share the transcript, the
 * failures and the stop and done flags under one mutex. The destructor raises the stop flag and
 * joins the thread before closing the listening socket, because run() polls it.
 */
#include "tcp_script_server.h"
#include "loopback_listener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
std::string printable(const std::string& s)
{
    std::string out;
    for (char c : s)
        out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}
} // namespace

tcp_script_server::tcp_script_server(std::vector<script_step> script,
                                     std::vector<std::vector<script_step>> more)
{
    scripts_.push_back(std::move(script));
    for (auto& s : more)
        scripts_.push_back(std::move(s));
    listen_fd_ = listen_on_loopback(4, port_);
    // Started last, since run() reads scripts_ and listen_fd_ without the lock.
    thread_ = std::thread([this] { run(); });
}

tcp_script_server::~tcp_script_server()
{
    {
        // The lock is released before the join; held any longer, it would block run() at its next
        // check of stop_ and the join would not return.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    if (thread_.joinable())
        thread_.join();
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
}

void tcp_script_server::run()
{
    for (const auto& script : scripts_) {
        int conn = -1;
        while (conn < 0) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stop_)
                    break;
            }
            pollfd p{listen_fd_, POLLIN, 0};
            // Waiting in slices of 50 ms lets the loop notice stop_ when no client connects, which
            // a bare accept() would not.
            if (::poll(&p, 1, 50) > 0)
                conn = ::accept(listen_fd_, nullptr, nullptr);
        }
        if (conn < 0)
            break;
        play(conn, script);
        ::close(conn);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Also set after a failed or stopped script, so done does not mean passed: failures() tells
    // that.
    done_ = true;
}

void tcp_script_server::play(int conn, const std::vector<script_step>& script)
{
    // A client may send several commands at once; the surplus waits here for the next expect step.
    std::string pending; // what the client sent that no step has taken yet
    auto log = [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        transcript_ += line + "\n";
    };
    auto fail = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        failures_ += what + "\ntranscript so far:\n" + transcript_;
    };
    for (const auto& step : script) {
        switch (step.kind) {
        case script_step::send: {
            log("S: " + printable(step.bytes));
            std::size_t done = 0;
            while (done < step.bytes.size()) {
                ssize_t n =
                    ::send(conn, step.bytes.data() + done, step.bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0) {
                    fail("send failed: the client closed the connection");
                    return;
                }
                done += static_cast<std::size_t>(n);
            }
            break;
        }
        case script_step::expect: {
            // One deadline for the whole command, not a fresh one for each read.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            // Reads on while the input is a proper beginning of the command: for "QUIT\r\n", "QU"
            // waits for more, but "GR" fails at once without using up the deadline.
            while (pending.size() < step.bytes.size() &&
                   pending.compare(0, pending.size(), step.bytes, 0, pending.size()) == 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now())
                                .count();
                if (left <= 0)
                    break;
                pollfd p{conn, POLLIN, 0};
                if (::poll(&p, 1, static_cast<int>(left > 100 ? 100 : left)) <= 0)
                    continue;
                char buf[4096];
                ssize_t n = ::recv(conn, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                pending.append(buf, static_cast<std::size_t>(n));
            }
            // Input cut short by a timeout or a close compares unequal here too.
            if (pending.compare(0, step.bytes.size(), step.bytes) != 0) {
                fail("expected \"" + printable(step.bytes) + "\", the client sent \"" +
                     printable(pending) + "\"");
                return;
            }
            log("C: " + printable(step.bytes));
            pending.erase(0, step.bytes.size());
            break;
        }
        case script_step::pause: {
            // In slices, so that a server still pausing can be shut down.
            auto until =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(step.milliseconds);
            while (std::chrono::steady_clock::now() < until) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (stop_)
                        return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            break;
        }
        case script_step::hang_up:
            log("S: <hangs up>");
            // Returning is enough to hang up, as run() closes the connection after play().
            return;
        }
    }
}

bool tcp_script_server::wait_done(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (done_)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A timeout leaves the thread running; the destructor stops it.
    return false;
}

std::string tcp_script_server::failures() const
{
    // The copy is made under the lock because play() may be appending meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
}

std::string tcp_script_server::transcript() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return transcript_;
}

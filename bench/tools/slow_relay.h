// A relay on 127.0.0.1 that makes a news server on this machine look like
// one far away: every byte leaves a fixed time after it came, each
// connection's each direction no faster than a set rate, as a provider caps
// its connections. One thread per direction of each connection; the
// benchmarks of several connections put it between the client and the
// server (ratio_connections, and slow_relay for the scripts).
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace slow_relay_detail {
using clock_type = std::chrono::steady_clock;
} // namespace slow_relay_detail

// Port 0, left by the zeroed address, lets the kernel pick a free port; getsockname then reads it
// back, so `port` is purely an output.
inline int listen_on_loopback(int& port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Gives a blocking socket the caller must close, or -1 once the socket of a refused connect is
// closed again.
inline int connect_to(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One direction of a relayed connection: bytes leave `one_way` after they
// came, no faster than `bytes_per_second`, with at most `window` bytes held.
inline void pump(int from, int to, std::atomic<bool>& stop, std::chrono::milliseconds one_way,
                 double bytes_per_second)
{
    // A chunk is what one recv returned, stamped with its arrival, so the delay counts from then
    // and not from when the sender gets to it.
    struct chunk {
        slow_relay_detail::clock_type::time_point came;
        std::string bytes;
    };
    std::deque<chunk> queue;
    // Bytes in `queue`, changed only under `m`. A chunk the sender has taken out no longer counts.
    std::size_t held = 0;
    constexpr std::size_t window = 1 << 20;
    std::mutex m;
    std::condition_variable cv;
    bool closed = false;
    // This thread alone sends, so a sleep for the delay or the rate does not hold up the reading
    // and stamping of later bytes.
    std::thread sender([&] {
        slow_relay_detail::clock_type::time_point free_at = slow_relay_detail::clock_type::now();
        for (;;) {
            chunk c;
            {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return !queue.empty() || closed; });
                // An empty queue here means `closed` is set, as the wait lets nothing else
                // through. Chunks still queued at the close are sent first, and only then is the
                // end passed on by the shutdown.
                if (queue.empty())
                    break;
                c = std::move(queue.front());
                queue.pop_front();
                held -= c.bytes.size();
                cv.notify_all();
            }
            // A chunk leaves when its delay is over and the one before it has used up its share of
            // the rate, whichever is later.
            auto at = std::max(c.came + one_way, free_at);
            std::this_thread::sleep_until(at);
            // Counted from the planned time, not the time of waking, so late wake-ups do not add
            // up. At 1e6 bytes per second, 16384 bytes keep the line busy for 16.384 ms.
            free_at = at + std::chrono::nanoseconds(static_cast<long long>(
                               1e9 * static_cast<double>(c.bytes.size()) / bytes_per_second));
            std::size_t done = 0;
            while (done < c.bytes.size()) {
                ssize_t n = ::send(to, c.bytes.data() + done, c.bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                done += static_cast<std::size_t>(n);
            }
        }
        ::shutdown(to, SHUT_WR);
    });
    char buf[16384];
    while (!stop) {
        // The 50 ms limit lets the loop look at `stop` again while the peer is silent.
        pollfd p{from, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        ssize_t n = ::recv(from, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        std::unique_lock<std::mutex> lock(m);
        // A full window stops the reading, which in time slows the peer through TCP. The test
        // comes before the add, so one buffer's worth may go past the window.
        cv.wait(lock, [&] { return held < window; });
        queue.push_back(
            {slow_relay_detail::clock_type::now(), std::string(buf, static_cast<std::size_t>(n))});
        held += static_cast<std::size_t>(n);
        cv.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(m);
        closed = true;
        cv.notify_all();
    }
    // The sender uses this function's locals by reference, so it must end before they do.
    sender.join();
}

class relay {
  public:
    relay(int upstream, std::chrono::milliseconds one_way, double bytes_per_second)
        : upstream_(upstream), one_way_(one_way), bytes_per_second_(bytes_per_second)
    {
        listen_fd_ = listen_on_loopback(port_);
        // The thread captures `this`; the atomic member keeps a relay from being copied or moved,
        // so the pointer holds.
        acceptor_ = std::thread([this] {
            while (!stop_) {
                pollfd p{listen_fd_, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0)
                    continue;
                int client = ::accept(listen_fd_, nullptr, nullptr);
                int server = connect_to(upstream_);
                if (client < 0 || server < 0)
                    continue;
                // This thread carries client to server and `back` the other way. Both use both
                // sockets, so these are closed only after the join.
                threads_.emplace_back([this, client, server] {
                    std::thread back([this, client, server] {
                        pump(server, client, stop_, one_way_, bytes_per_second_);
                    });
                    pump(client, server, stop_, one_way_, bytes_per_second_);
                    back.join();
                    ::close(client);
                    ::close(server);
                });
            }
        });
    }
    ~relay()
    {
        // The order matters: `stop_` ends the loops, then the acceptor is joined, as it alone adds
        // to `threads_`, and only then is the vector walked. The listening socket goes last
        // because the acceptor polls it.
        stop_ = true;
        acceptor_.join();
        for (auto& t : threads_)
            t.join();
        ::close(listen_fd_);
    }
    int port() const { return port_; }

  private:
    int upstream_;
    std::chrono::milliseconds one_way_;
    double bytes_per_second_;
    int listen_fd_ = -1;
    int port_ = 0;
    // Handed by reference to each pump, so one store reaches the acceptor and the connections
    // alike.
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    // Threads of ended connections stay here until the destructor joins them.
    std::vector<std::thread> threads_;
};

// A connected pair of local sockets for the targets that run the engine's
// conversation code: the engine reads and writes one end, the target plays
// the server on the other. Both ends are non-blocking, as the engine's are.
#pragma once

#include "platform/net.h"

#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

struct fuzz_socket_pair {
    int engine = -1;
    int server = -1;

    fuzz_socket_pair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
            std::abort();
        engine = fds[0];
        server = fds[1];
    }
    ~fuzz_socket_pair()
    {
        close_engine_end();
        if (server >= 0)
            ::close(server);
    }
    fuzz_socket_pair(const fuzz_socket_pair&) = delete;
    fuzz_socket_pair& operator=(const fuzz_socket_pair&) = delete;

    // The engine's end once it has closed it itself (its orderly close).
    void forget_engine_end() { engine = -1; }
    void close_engine_end()
    {
        if (engine >= 0)
            ::close(engine);
        engine = -1;
    }
    SOCKET engine_socket() const { return static_cast<SOCKET>(engine); }

    // The server's bytes, whole (a chunk is small next to the socket buffer).
    void send(std::string_view bytes) const
    {
        while (!bytes.empty()) {
            ssize_t n = ::send(server, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                std::abort();
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Drops what the engine sent.
    void drain() const
    {
        char buf[4096];
        while (::recv(server, buf, sizeof buf, 0) > 0) {
        }
    }
};

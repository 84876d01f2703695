/*
 * Gives the socket calls results that a non-blocking caller can act on: signals are retried, and
 * an empty receive is told apart from a closed connection and from a failure. Nothing is kept
 * between calls.
 */
#include "net.h"

#include "faults.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

long net_recv(SOCKET s, char* buf, std::size_t len)
{
    if (fault_due(platform_call::recv))
        return -1;
    for (;;) {
        ssize_t n = ::recv(static_cast<int>(s), buf, len, 0);
        if (n >= 0)
            return static_cast<long>(n);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return NET_WOULD_BLOCK;
        return -1;
    }
}

long net_send(SOCKET s, const char* buf, std::size_t len)
{
    // Commands are short; a stalled peer can leave the buffer full, so keep
    // at it briefly rather than dropping the tail of a command.
    std::size_t done = 0;
    // Counts stalls over the whole call and isn't reset by progress: 999 waits of at least 1 ms,
    // so about a second in all, and the 1000th stall gives up.
    int stalls = 0;
    while (done < len) {
        ssize_t n = ::send(static_cast<int>(s), buf + done, len - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && ++stalls < 1000) {
            usleep(1000);
            continue;
        }
        // After a partial send the count wins over the error: if 300 of 500 bytes went out, 300 is
        // returned, so compare the result with len.
        return done ? static_cast<long>(done) : -1;
    }
    return static_cast<long>(done);
}

void net_shutdown(SOCKET s)
{
    // Ends both directions but keeps the descriptor, which net_close releases.
    if (s != INVALID_SOCKET)
        ::shutdown(static_cast<int>(s), SHUT_RDWR);
}

void net_close(SOCKET s)
{
    if (s != INVALID_SOCKET)
        ::close(static_cast<int>(s));
}

int net_set_nonblocking(SOCKET s)
{
    // The present flags are read first so that adding O_NONBLOCK keeps the others.
    int flags = ::fcntl(static_cast<int>(s), F_GETFL, 0);
    if (flags < 0)
        return -1;
    return ::fcntl(static_cast<int>(s), F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

int net_set_nodelay(SOCKET s)
{
    int on = 1;
    return ::setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 0
                                                                                            : -1;
}

// The bottom of the transport stack: the socket, with an output queue so
// that a full socket buffer never drops or blocks a write.
#include "transport.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

socket_transport::socket_transport(SOCKET s) : socket_(s) {}

io_result socket_transport::read(std::span<char> into)
{
    if (into.empty())
        return io_result::moved(0);
    long n = net_recv(socket_, into.data(), into.size());
    if (n == NET_WOULD_BLOCK)
        return io_result::blocked(io_wait::readable);
    if (n == 0)
        return io_result::peer_closed();
    if (n < 0) {
        error_ = std::string("Socket read error: ") + std::strerror(errno ? errno : EIO);
        return io_result::failure();
    }
    // Acknowledge at once: a server that writes a reply in pieces (INN's
    // CAPABILITIES and 206, an article in 16 KiB writes) holds the last
    // piece, smaller than a segment, back until the others are acknowledged
    // (Nagle), and a delayed acknowledgement would cost 40 ms each time.
    // The kernel drops quick-ack mode on its own, so it is asked for after
    // every read that did not fill the buffer (one such read per reply at
    // least; a stream of full reads needs no help).
    if (static_cast<std::size_t>(n) < into.size()) {
        int on = 1;
        ::setsockopt(static_cast<int>(socket_), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    }
    return io_result::moved(static_cast<std::size_t>(n));
}

io_result socket_transport::write(std::span<const char> from)
{
    if (!error_.empty())
        return io_result::failure();
    std::size_t done = 0;
    if (sent_ == out_.size()) {
        // Nothing queued: send straight from the caller's bytes and queue
        // only the tail the socket did not take.
        out_.clear();
        sent_ = 0;
        while (done < from.size()) {
            ssize_t n = ::send(static_cast<int>(socket_), from.data() + done, from.size() - done,
                               MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            error_ = std::string("Socket write error: ") + std::strerror(n < 0 ? errno : EPIPE);
            return io_result::failure();
        }
    }
    out_.append(from.data() + done, from.size() - done);
    if (done == 0 && flush().status == io_status::failed)
        return io_result::failure();
    return io_result::moved(from.size());
}

io_result socket_transport::flush()
{
    if (!error_.empty())
        return io_result::failure();
    while (sent_ < out_.size()) {
        ssize_t n = ::send(static_cast<int>(socket_), out_.data() + sent_, out_.size() - sent_,
                           MSG_NOSIGNAL);
        if (n > 0) {
            sent_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return io_result::blocked(io_wait::writable);
        error_ = std::string("Socket write error: ") + std::strerror(n < 0 ? errno : EPIPE);
        return io_result::failure();
    }
    // Drop what was sent once the queue has grown, so it never holds more
    // than the unsent tail for long.
    if (sent_ > 0 && sent_ == out_.size()) {
        out_.clear();
        sent_ = 0;
    }
    return io_result::moved(0);
}

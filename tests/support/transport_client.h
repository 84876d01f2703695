// A blocking client over the transport stack for tests: waits with poll()
// for what each result asks (readable, writable, nothing when more is
// buffered), as the engine does with its notifications, and counts the
// calls that found nothing, so a test can tell a busy loop from a wait.
#pragma once

#include "platform/net/transport.h"
#include "platform/resolve.h"

#include <poll.h>

#include <chrono>
#include <memory>
#include <string>

struct transport_client {
    std::unique_ptr<transport> t;
    std::string in;               // read, not yet taken as lines
    std::size_t read_size = 1500; // bytes per read(), as the engine's per notification
    int empty_reads = 0;          // read() calls that moved nothing
    int waits = 0;                // poll() calls
    io_status last = io_status::ok;
    int timeout_ms = 10000;
    bool wait_first = false;

    // Waits for the socket; false on timeout.
    bool wait_for(io_wait w)
    {
        ++waits;
        pollfd p{static_cast<int>(t->socket()), 0, 0};
        p.events = static_cast<short>((w == io_wait::writable ? POLLOUT : POLLIN) |
                                      (t->wants_write() ? POLLOUT : 0));
        if (::poll(&p, 1, timeout_ms) != 1)
            return false;
        if (t->wants_write() && (p.revents & (POLLOUT | POLLERR | POLLHUP)))
            t->flush();
        return true;
    }

    // One more chunk into `in`; false on close, failure or timeout.
    bool fill()
    {
        std::string buf(read_size, '\0');
        // One read per notification: after a read that left nothing
        // buffered, the next one waits for the socket first.
        if (wait_first && !wait_for(io_wait::readable))
            return false;
        wait_first = false;
        for (;;) {
            io_result r = t->read({buf.data(), buf.size()});
            last = r.status;
            if (r.status == io_status::ok && r.bytes > 0) {
                in.append(buf.data(), r.bytes);
                wait_first = !r.more_buffered;
                if (t->wants_write())
                    t->flush();
                return true;
            }
            ++empty_reads;
            if (r.status == io_status::closed || r.status == io_status::failed)
                return false;
            if (r.status == io_status::ok && r.more_buffered)
                continue;
            if (!wait_for(r.status == io_status::would_block ? r.wait : io_wait::readable))
                return false;
        }
    }

    // The next line without its CRLF; false when none comes.
    bool line(std::string& out)
    {
        for (;;) {
            std::size_t end = in.find("\r\n");
            if (end != std::string::npos) {
                out = in.substr(0, end);
                in.erase(0, end + 2);
                return true;
            }
            if (!fill())
                return false;
        }
    }

    // Lines up to the "." of a multi-line block, undotted, each with CRLF.
    bool block(std::string& out)
    {
        out.clear();
        for (std::string l;;) {
            if (!line(l))
                return false;
            if (l == ".")
                return true;
            out += (l.starts_with("..") ? l.substr(1) : l) + "\r\n";
        }
    }

    bool send(const std::string& bytes)
    {
        if (t->write({bytes.data(), bytes.size()}).status != io_status::ok)
            return false;
        while (t->wants_write()) {
            io_result r = t->flush();
            if (r.status == io_status::failed)
                return false;
            if (r.status == io_status::would_block && !wait_for(r.wait))
                return false;
        }
        return true;
    }

    // Sends a command and reads its status line.
    std::string command(const std::string& text)
    {
        std::string reply;
        if (!send(text + "\r\n") || !line(reply))
            return "<no reply: " + (t ? t->error_text() : std::string()) + ">";
        return reply;
    }
};

// A connected non-blocking socket to host:port, or INVALID_SOCKET.
inline SOCKET connect_to(const std::string& host, unsigned short port)
{
    std::vector<host_address> found;
    std::string error;
    if (resolve_host(host, port, found, error) != 0)
        return INVALID_SOCKET;
    SOCKET s = start_connect(found.front());
    if (s == INVALID_SOCKET)
        return s;
    pollfd p{static_cast<int>(s), POLLOUT, 0};
    if (::poll(&p, 1, 10000) != 1 || connect_outcome(s) != 0) {
        net_close(s);
        return INVALID_SOCKET;
    }
    return s;
}

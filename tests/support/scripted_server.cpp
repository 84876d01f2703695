/*
 * Plays the server's half of a connection from within the test's own thread, over a socket pair.
 * Bytes go to the engine through send(), and serve() follows that with one state_machine() call on
 * the conversation, which must have been set by then. What the engine wrote is gathered in unread
 * until expect() or take_sent() takes it. Both directions are logged in the transcript that a
 * failed expect() prints.
 */
#include "scripted_server.h"

#include "newslib.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
std::string printable(std::string_view s)
{
    std::string out;
    for (char c : s) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}
} // namespace

scripted_server::scripted_server()
{
    int fds[2];
    // On failure both descriptors stay -1, so the destructor has nothing to close.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        ADD_FAILURE() << "socketpair: " << std::strerror(errno);
        return;
    }
    engine_fd = fds[0];
    server_fd = fds[1];
    net_set_nonblocking(static_cast<SOCKET>(engine_fd));
    ::fcntl(server_fd, F_SETFL, ::fcntl(server_fd, F_GETFL, 0) | O_NONBLOCK);
}

scripted_server::~scripted_server()
{
    if (server_fd >= 0)
        ::close(server_fd);
    // Once handed over, the engine's end is the engine's to close.
    if (engine_fd >= 0 && !handed_to_engine)
        ::close(engine_fd);
}

bool scripted_server::engine_end_open() const
{
    return engine_fd >= 0 && ::fcntl(engine_fd, F_GETFD) != -1;
}

void scripted_server::send(std::string_view bytes)
{
    transcript += "S: " + printable(bytes) + "\n";
    std::size_t done = 0;
    while (done < bytes.size()) {
        // With MSG_NOSIGNAL a closed engine end comes back as EPIPE and fails the test; without it
        // SIGPIPE would end the whole test program.
        ssize_t n = ::send(server_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{server_fd, POLLOUT, 0};
            ::poll(&p, 1, 1000);
        } else {
            ADD_FAILURE() << "send to engine failed: " << std::strerror(errno);
            return;
        }
    }
}

void scripted_server::collect()
{
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(server_fd, buf, sizeof buf, 0);
        // A closed connection and an empty socket both end the loop. The server end has to be
        // non-blocking, or this read would hang the thread that runs the engine.
        if (n <= 0)
            return;
        unread.append(buf, static_cast<std::size_t>(n));
    }
}

void scripted_server::expect(std::string_view command)
{
    collect();
    // Compares a prefix, so commands sent after this one stay in unread for the next expect().
    if (unread.compare(0, command.size(), command) == 0) {
        transcript += "C: " + printable(command) + "\n";
        unread.erase(0, command.size());
        return;
    }
    ADD_FAILURE() << "expected the command \"" << printable(command) << "\", the engine sent \""
                  << printable(unread) << "\"\ntranscript so far:\n"
                  << transcript;
    // Dropped so that one mismatch does not fail the following expect() as well.
    unread.clear();
}

std::string scripted_server::take_sent()
{
    collect();
    std::string out;
    out.swap(unread);
    if (!out.empty())
        transcript += "C: " + printable(out) + "\n";
    return out;
}

bool scripted_server::nothing_sent()
{
    collect();
    return unread.empty();
}

void scripted_server::hang_up()
{
    transcript += "S: <hangs up>\n";
    if (server_fd >= 0)
        ::close(server_fd);
    // Keeps the destructor from closing the same descriptor twice.
    server_fd = -1;
}

int serve(scripted_server& server, std::string_view chunk)
{
    server.send(chunk);
    if (server.conversation == nullptr) {
        ADD_FAILURE() << "serve() before the conversation was started";
        return QUITTING;
    }
    return state_machine(*server.conversation);
}

int serve_all(scripted_server& server, std::string_view bytes, std::size_t chunk)
{
    // Empty input runs no dispatch and returns the state as it stands.
    int result = server.conversation ? server.conversation->sm.nState : QUITTING;
    // 3200 bytes in chunks of 1500 go out as 1500, 1500 and 200; a chunk of 0 would never advance.
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        result = serve(server, bytes.substr(at, chunk));
        if (result == QUITTING || result == AUTHORIZATION_FAILED || result == LOGIN_NOT_REQUIRED)
            break;
    }
    return result;
}

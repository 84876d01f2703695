// The machine's floor for a header fetch into an empty folder: only the
// kernel-side work that any client keeping the header file must do, with
// the same system calls kestrova-cli makes and no parsing at all.
//
//   floor_reader PORT GROUP COUNT SIZE FOLDER
//
// 1. sends GROUP and XOVER 1-COUNT to 127.0.0.1:PORT and takes the reply
//    off the socket with 256 KiB reads (the engine's receive buffer), up to
//    its end marker;
// 2. meanwhile writes the first SIZE bytes it received (SIZE: the size of
//    the header file kestrova-cli made of the same group) in 64 KiB writes
//    to a new file FOLDER/floor.log, and closes it;
// 3. reads that file back with 256 KiB reads and writes it to stdout in
//    128 KiB blocks, as the listing after the fetch does.
//
// Every call is checked; a failure ends the run with exit status 1.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t RECEIVE = 256 * 1024; // the engine's reads of the socket
constexpr std::size_t WRITE = 64 * 1024;    // the header file's writes
constexpr std::size_t READ_BACK = 256 * 1024;
constexpr std::size_t OUTPUT = 128 * 1024; // the listing's writes to stdout

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "floor_reader: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

void write_all(int fd, const char* p, std::size_t n, const char* what)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            fail(what);
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

int sock = -1;

std::string read_status_line(std::vector<char>& buf)
{
    std::string line;
    while (line.find("\r\n") == std::string::npos) {
        ssize_t n = ::recv(sock, buf.data(), buf.size(), 0);
        if (n <= 0)
            fail("the server closed the connection");
        line.append(buf.data(), static_cast<std::size_t>(n));
    }
    return line;
}

void send_text(const std::string& s)
{
    if (::send(sock, s.data(), s.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(s.size()))
        fail("send");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: floor_reader PORT GROUP COUNT SIZE FOLDER\n");
        return 2;
    }
    const unsigned long long size = std::strtoull(argv[4], nullptr, 10);
    const std::string path = std::string(argv[5]) + "/floor.log";

    sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(std::atoi(argv[1])));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock < 0 || ::connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        fail("connect");
    std::vector<char> line(RECEIVE);
    read_status_line(line);
    send_text(std::string("GROUP ") + argv[2] + "\r\n");
    read_status_line(line);
    send_text(std::string("XOVER 1-") + argv[3] + "\r\n");

    int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (out < 0)
        fail(path.c_str());
    // Each read asks for a whole 256 KiB, as the engine's does after it has
    // taken the lines of the last one; bytes to write wait in front of it.
    // Whole 64 KiB blocks are written straight from the buffer (the block
    // size of the header file's stream); the rest of one, less than a
    // block, moves to the front for the next read.
    std::vector<char> buf(WRITE + RECEIVE);
    std::size_t pending = 0; // bytes at the front not yet written
    unsigned long long to_write = size;
    unsigned long long total = 0;
    char tail[5] = {};
    for (;;) {
        ssize_t n = ::recv(sock, buf.data() + pending, RECEIVE, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("the server closed the connection in the reply");
        std::size_t got = static_cast<std::size_t>(n);
        const char* last = buf.data() + pending;
        total += got;
        if (got >= 5) {
            std::memcpy(tail, last + got - 5, 5);
        } else {
            std::memmove(tail, tail + got, 5 - got);
            std::memcpy(tail + 5 - got, last, got);
        }
        std::size_t have = pending + got;
        if (to_write < have)
            have = static_cast<std::size_t>(to_write);
        std::size_t at = 0;
        for (; have - at >= WRITE; at += WRITE)
            write_all(out, buf.data() + at, WRITE, "write to the file");
        to_write -= at;
        pending = have - at;
        if (pending > 0 && at > 0)
            std::memmove(buf.data(), buf.data() + at, pending);
        if (std::memcmp(tail, "\r\n.\r\n", 5) == 0)
            break;
    }
    if (to_write > 0 && to_write == pending) {
        write_all(out, buf.data(), pending, "write to the file");
        to_write = 0;
    }
    if (to_write > 0) {
        std::fprintf(stderr, "floor_reader: the reply (%llu bytes) is shorter than %llu\n", total,
                     size);
        return 1;
    }
    if (::close(out) != 0)
        fail("close the file");
    send_text("QUIT\r\n");
    ::close(sock);

    int in = ::open(path.c_str(), O_RDONLY);
    if (in < 0)
        fail(path.c_str());
    std::vector<char> back(READ_BACK);
    for (;;) {
        ssize_t n = ::read(in, back.data(), back.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("read the file back");
        if (n == 0)
            break;
        for (std::size_t at = 0, got = static_cast<std::size_t>(n); at < got; at += OUTPUT)
            write_all(1, back.data() + at, std::min(OUTPUT, got - at), "write to stdout");
    }
    ::close(in);
    return 0;
}

// The limit the header fetch is measured against: a reader that does nothing
// but take the overview reply off the socket with 64 KiB reads.
//
//   raw_reader PORT GROUP COUNT   sends GROUP and XOVER 1-COUNT to 127.0.0.1
//                                 and reads until the reply's end marker
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int fd = -1;
char buf[64 * 1024];

// Reads until one status line has come; returns what came.
std::string read_line()
{
    std::string line;
    while (line.find("\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            std::fprintf(stderr, "raw_reader: connection closed\n");
            std::exit(1);
        }
        line.append(buf, static_cast<std::size_t>(n));
    }
    return line;
}

void send_text(const std::string& s)
{
    if (::send(fd, s.data(), s.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(s.size())) {
        std::fprintf(stderr, "raw_reader: send failed\n");
        std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: raw_reader PORT GROUP COUNT\n");
        return 2;
    }
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(std::atoi(argv[1])));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("raw_reader: connect");
        return 1;
    }
    read_line();
    send_text(std::string("GROUP ") + argv[2] + "\r\n");
    read_line();
    send_text(std::string("XOVER 1-") + argv[3] + "\r\n");

    // The reply ends in CR LF "." CR LF; the last five bytes are kept
    // across reads.
    char tail[5] = {};
    unsigned long long total = 0;
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            std::fprintf(stderr, "raw_reader: connection closed after %llu bytes\n", total);
            return 1;
        }
        total += static_cast<unsigned long long>(n);
        if (n >= 5) {
            std::memcpy(tail, buf + n - 5, 5);
        } else {
            std::memmove(tail, tail + n, static_cast<std::size_t>(5 - n));
            std::memcpy(tail + 5 - n, buf, static_cast<std::size_t>(n));
        }
        if (std::memcmp(tail, "\r\n.\r\n", 5) == 0)
            break;
    }
    send_text("QUIT\r\n");
    ::close(fd);
    std::printf("%llu\n", total);
    return 0;
}

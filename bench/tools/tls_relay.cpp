// A relay in front of the canned server for the transport benchmark
// (bench/compare.py, job fetch-tls): it accepts on 127.0.0.1, connects to the
// canned server and copies bytes both ways, either as they are or with TLS
// on the client's side (OpenSSL, the certificate and key given), so that a
// fetch through TLS and one in plain text take the same path and differ only
// in the encryption.
//
//   tls_relay TARGET_PORT                 prints "port N", relays in plain text
//   tls_relay TARGET_PORT CERT.pem KEY.pem prints "port N", relays with TLS
//
// One process per connection, until killed.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "tls_relay: %s: %s\n", what, std::strerror(errno));
    ERR_print_errors_fp(stderr);
    std::exit(1);
}

int connect_to(int port)
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        die("connect to the canned server");
    return s;
}

bool send_all(int fd, const char* p, std::size_t n)
{
    while (n > 0) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// Both sides blocking; poll tells which one has something.
void relay(int client, int target, SSL* ssl)
{
    static char buf[1 << 16];
    for (;;) {
        bool pending = ssl && SSL_pending(ssl) > 0;
        pollfd p[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
        if (!pending && ::poll(p, 2, -1) < 0)
            return;
        if (pending || p[0].revents) {
            int n = ssl ? SSL_read(ssl, buf, sizeof buf)
                        : static_cast<int>(::recv(client, buf, sizeof buf, 0));
            if (n <= 0 || !send_all(target, buf, static_cast<std::size_t>(n)))
                return;
        }
        if (p[1].revents) {
            ssize_t n = ::recv(target, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            if (ssl) {
                std::size_t written = 0;
                if (SSL_write_ex(ssl, buf, static_cast<std::size_t>(n), &written) != 1)
                    return;
            } else if (!send_all(client, buf, static_cast<std::size_t>(n))) {
                return;
            }
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: tls_relay TARGET_PORT [CERT.pem KEY.pem]\n");
        return 2;
    }
    int target_port = std::atoi(argv[1]);
    SSL_CTX* ctx = nullptr;
    if (argc == 4) {
        ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, argv[2]) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, argv[3], SSL_FILETYPE_PEM) != 1)
            die("certificate or key");
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    }
    std::signal(SIGCHLD, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 16) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        die("listen");
    std::printf("port %u\n", ntohs(a.sin_port));
    std::fflush(stdout);
    for (;;) {
        int c = ::accept(s, nullptr, nullptr);
        if (c < 0)
            continue;
        if (::fork() == 0) {
            ::close(s);
            int target = connect_to(target_port);
            SSL* ssl = nullptr;
            if (ctx) {
                ssl = SSL_new(ctx);
                SSL_set_fd(ssl, c);
                if (SSL_accept(ssl) != 1)
                    std::_Exit(1);
            }
            relay(c, target, ssl);
            if (ssl)
                SSL_shutdown(ssl);
            std::_Exit(0);
        }
        ::close(c);
    }
}

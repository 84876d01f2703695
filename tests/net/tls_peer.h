// The server side of the TLS tests: an OpenSSL server in a thread of the
// test, on a blocking socket, that takes one connection and does what the
// test asks: a proper handshake with a given certificate, garbage, a hang-up
// in the middle of the handshake. For STARTTLS, the clear-text start of a
// connection copied to a plain server until it answers 382.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

class tls_peer {
  public:
    explicit tls_peer(std::function<void(int fd)> behave) : behave_(std::move(behave))
    {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&at), sizeof at);
        ::listen(listen_fd_, 1);
        socklen_t len = sizeof at;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&at), &len);
        port_ = ntohs(at.sin_port);
        thread_ = std::thread([this] {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 20000) != 1)
                return;
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0)
                return;
            // A client that fails the test must not hang the peer forever.
            timeval limit{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            behave_(fd);
            ::close(fd);
        });
    }
    ~tls_peer()
    {
        thread_.join();
        ::close(listen_fd_);
    }
    tls_peer(const tls_peer&) = delete;
    tls_peer& operator=(const tls_peer&) = delete;
    unsigned short port() const { return static_cast<unsigned short>(port_); }

  private:
    std::function<void(int)> behave_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// A server context with the certificate file (leaf first, then any chain)
// and key.
inline SSL_CTX* server_context(const std::string& cert_chain, const std::string& key)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, cert_chain.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
    return ctx;
}

// Reads up to and including the next LF from a server-side SSL.
inline std::string ssl_read_line(SSL* ssl)
{
    std::string line;
    char c;
    while (SSL_read(ssl, &c, 1) == 1) {
        line += c;
        if (c == '\n')
            break;
    }
    return line;
}

inline void ssl_write_all(SSL* ssl, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        int n = SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// Every byte to a plain socket, unless the other side is gone.
inline void write_all_plain(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// The clear-text start of a STARTTLS connection (RFC 4642): bytes copied
// both ways between the client on `fd` and the plain server on `target`
// until the client has sent STARTTLS and the server has answered it. True
// when the answer was 382: it has been passed on, nothing after it has been
// read from either side, and the handshake is due on `fd`. False when the
// answer was another one and the copying went on until a side ended.
inline bool relay_until_starttls(int fd, int target)
{
    std::string client_line, reply;
    bool asked = false; // the client's last line was STARTTLS
    char buffer[4096];
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {target, POLLIN, 0}};
        if (::poll(p, 2, 20000) <= 0)
            return false;
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            write_all_plain(target, buffer, static_cast<std::size_t>(n));
            for (char c : std::string_view(buffer, static_cast<std::size_t>(n))) {
                client_line += c;
                if (c == '\n') {
                    asked = client_line == "STARTTLS\r\n";
                    client_line.clear();
                }
            }
        }
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            // The reply to STARTTLS a byte at a time, so that nothing after
            // its line is taken.
            ssize_t n = ::recv(target, buffer, asked ? 1 : sizeof buffer, 0);
            if (n <= 0)
                return false;
            write_all_plain(fd, buffer, static_cast<std::size_t>(n));
            if (asked) {
                reply += buffer[0];
                if (buffer[0] == '\n') {
                    if (reply.rfind("382", 0) == 0)
                        return true;
                    asked = false;
                    reply.clear();
                }
            }
        }
    }
}

// TLS over the transport below it, with OpenSSL 3: a client that never
// blocks, for implicit TLS (NNTP over TLS on port 563) and for STARTTLS
// (RFC 4642), which puts this layer over a socket that has already carried
// plain text.
//
// Checks, none of which can be turned off: the server's certificate must
// chain to a trusted authority (the system's store, or only those in a file
// the user gives), must be made for the host name or IP address the user
// typed, and must be in its validity period; TLS 1.2 at least; at most
// MAX_CHAIN_CERTIFICATE_AUTHORITIES authorities between the server's
// certificate and a trusted one. The host name goes out as SNI (an IP
// address does not: RFC 6066 3 allows only names).
//
// The handshake runs on the first read() or write(), or when handshake() is
// called; it returns would_block like any read until it is done. A failure
// ends in io_status::failed with error_text() in words for the user, e.g.
//
//   The certificate of news.example.org is not trusted: it is signed by
//     "CN=Example CA", which is not among the trusted certificate
//     authorities (the system's).
//   The certificate of news.example.org is made for another name: it is
//     for wrong.example.test.
//   The certificate of news.example.org expired on 2020-01-31 12:00:00 UTC.
//   The TLS handshake with news.example.org failed: the server closed the
//     connection.
//   The TLS handshake with news.example.org failed: the server did not
//     answer in TLS; it sent "200 news ready" (a port for plain NNTP?).
//
// A clean end without close_notify reads as closed, not as an error: NNTP
// marks the end of every reply itself, so a cut reply is seen by the engine,
// and servers commonly close after QUIT without a close_notify.
#pragma once

#include "transport.h"

#include <memory>
#include <string>

// At most this many certificate authorities between the server's
// certificate and a trusted one; real chains hold one to three.
inline constexpr int MAX_CHAIN_CERTIFICATE_AUTHORITIES = 10;

struct tls_options {
    std::string host;    // as typed: a name, or an IPv4/IPv6 address (no brackets)
    std::string ca_file; // PEM file of trusted authorities; empty: the system's store
};

// Whether `ca_file` can serve as the trusted authorities: empty when it
// can, else the message a connection would end with ("Can't read the
// certificate authority file ...", "... holds no certificate in PEM
// form"). For the front ends to check before they connect.
std::string ca_file_problem(const std::string& ca_file);

// What the window can show about a connection once the handshake is done.
struct tls_session_info {
    std::string protocol;  // "TLSv1.3"
    std::string cipher;    // "TLS_AES_256_GCM_SHA384"
    std::string subject;   // the server certificate's subject, "CN=localhost"
    std::string issuer;    // who signed it, "CN=Test CA"
    std::string not_after; // "2030-01-31 12:00:00 UTC"
    std::string names;     // the names it is made for, "localhost, 127.0.0.1"
};

class tls_transport final : public transport {
  public:
    // Sets up the client; a set-up failure (an unreadable CA file) makes
    // every call fail with error_text() telling why.
    tls_transport(std::unique_ptr<transport> below, const tls_options& options);
    ~tls_transport() override;

    // Drives the handshake: ok once it is done (at once after that).
    io_result handshake();
    bool handshake_done() const { return done_; }
    tls_session_info session_info() const;

    io_result read(std::span<char> into) override;
    io_result write(std::span<const char> from) override;
    io_result flush() override;
    bool wants_write() const override;
    std::string error_text() const override { return error_; }
    void shutdown() override;
    SOCKET socket() const override { return below_->socket(); }

    struct state; // OpenSSL objects and what the verify callback saw

  private:
    io_result fail_from_ssl(int ret, const char* during);
    io_result push_plain();
    std::unique_ptr<transport> below_;
    std::unique_ptr<state> s_;
    bool done_ = false;
    std::string error_;
    std::string plain_out_; // written by the caller, not yet taken by SSL_write
};

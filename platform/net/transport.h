// The transport stack: what the engine reads from and writes to, seen only
// as "bytes in, bytes out" over one connected, non-blocking stream socket.
// Layers stack like connection filters, each owning the one below it:
//
//     engine (line reader, commands)
//       compress_transport   COMPRESS DEFLATE, RFC 8054 (compress.h)
//       tls_transport        TLS with OpenSSL, RFC 4642 / port 563 (tls.h)
//       socket_transport     the socket itself (this file)
//
// Any layer may be missing; the order is fixed: compression above TLS, so
// that data is compressed before it is encrypted (RFC 8054 2.2.2). A layer
// is added in place by moving the stack into the new top layer:
//
//     std::unique_ptr<transport> t = std::make_unique<socket_transport>(s);
//     ... "382 Continue with TLS negotiation" read whole, nothing after it ...
//     t = std::make_unique<tls_transport>(std::move(t), tls_options{host, ca_file});
//     ... "206 Compression active" ...
//     t = std::make_unique<compress_transport>(std::move(t), bytes_read_past_206);
//
// The order of a conversation with all of it (the engine follows it):
// implicit TLS at connect (nntps) or STARTTLS right after the greeting and
// CAPABILITIES; CAPABILITIES again (a server may change them, RFC 4642 2.2.2);
// AUTHINFO, only over TLS unless plain_login.h allows it; COMPRESS DEFLATE
// last, because a server refuses STARTTLS and AUTHINFO once compression is
// on (RFC 8054 2.2.2: no authentication after COMPRESS). Bytes the line
// reader holds past the 382 line must be thrown away (they came in clear
// and are not the server's; RFC 4642 2.2.2); bytes past the 206 line are
// the start of the compressed stream and go to the compress layer.
//
// Readiness. The caller waits for the socket (a notification in the window,
// poll() in the command-line driver) and makes one call per notification:
//
//   read(): ok with bytes > 0; or would_block with `wait` saying which
//     readiness to wait for before calling read() again: readable, or
//     writable when TLS must send before it can read on. A TLS record that
//     holds no application data (a session ticket, a key update, a sync
//     flush of the compressed stream) ends as would_block/readable: nothing
//     to hand over, wait for the socket. When `more_buffered` is set, bytes
//     are already decrypted or inflated inside the stack and the socket will
//     not signal them: call read() again (post yourself a read notification)
//     without waiting. closed: the peer ended the connection cleanly.
//     failed: error_text() says why, in words for the user.
//   write(): takes all the bytes or fails; what the socket does not take at
//     once stays queued in the stack. While wants_write() is true (after any
//     call, reads included: TLS may answer the server from inside a read),
//     wait for writable and call flush(); write no more than a command or a
//     batch of pipelined commands before flushing, so the queue stays small.
//     A compress layer ends each write() with a sync flush, so each write is
//     decodable on its own: write whole commands.
//
// No layer loops while waiting; every would_block names what it waits for.
// Memory: read() moves at most the caller's span; each layer holds one
// bounded input buffer; the output queue holds what the caller wrote and the
// socket has not yet taken.
#pragma once

#include "platform/net.h"

#include <cstddef>
#include <span>
#include <string>

enum class io_status {
    ok,          // `bytes` moved
    would_block, // nothing moved now; wait for `wait`, then call again
    closed,      // the peer ended the connection cleanly
    failed,      // error_text() has the reason
};

enum class io_wait { none, readable, writable };

struct io_result {
    io_status status = io_status::ok;
    std::size_t bytes = 0;
    io_wait wait = io_wait::none; // with would_block
    bool more_buffered = false;   // after a read: call read() again without waiting

    static io_result moved(std::size_t n, bool more = false)
    {
        return {io_status::ok, n, io_wait::none, more};
    }
    static io_result blocked(io_wait w) { return {io_status::would_block, 0, w, false}; }
    static io_result peer_closed() { return {io_status::closed, 0, io_wait::none, false}; }
    static io_result failure() { return {io_status::failed, 0, io_wait::none, false}; }
};

class transport {
  public:
    virtual ~transport() = default;
    transport() = default;
    transport(const transport&) = delete;
    transport& operator=(const transport&) = delete;

    // At most into.size() bytes; see the top of the file for the results.
    virtual io_result read(std::span<char> into) = 0;
    // Takes every byte (result ok, bytes = from.size()) or fails.
    virtual io_result write(std::span<const char> from) = 0;
    // Pushes queued output: ok when none is left, would_block with what to
    // wait for, or failed.
    virtual io_result flush() = 0;
    // Output is queued that waits for the socket to be writable.
    virtual bool wants_write() const = 0;
    // The reason of the last failure, for the user; empty when none.
    virtual std::string error_text() const = 0;
    // Ends the conversation politely (TLS sends its close_notify); the
    // socket stays open for its owner to close.
    virtual void shutdown() {}
    // The socket at the bottom of the stack, for the caller's readiness watch.
    virtual SOCKET socket() const = 0;
};

// The bottom layer: reads and writes the socket. It does not own the socket
// (the front end that watches it closes it).
class socket_transport final : public transport {
  public:
    explicit socket_transport(SOCKET s);
    io_result read(std::span<char> into) override;
    io_result write(std::span<const char> from) override;
    io_result flush() override;
    bool wants_write() const override { return sent_ < out_.size(); }
    std::string error_text() const override { return error_; }
    SOCKET socket() const override { return socket_; }

  private:
    SOCKET socket_;
    std::string out_;      // output not yet taken by the socket, from sent_ on
    std::size_t sent_ = 0; // bytes of out_ already sent
    std::string error_;
};

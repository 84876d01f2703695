// COMPRESS DEFLATE (RFC 8054) as a transport layer, with zlib: from the byte
// after "206" on, both directions are raw deflate (no zlib header, window
// bits -15). Each write() is compressed and ended with a sync flush, so the
// server can act on every command as it arrives (write whole commands, or a
// batch of pipelined ones, per call). The server flushes at the end of each
// response; reads inflate what has come.
//
// Goes on top of the stack (above TLS: compressed, then encrypted), after
// STARTTLS and AUTHINFO, which a server refuses once compression is on; see
// transport.h for the whole order.
//
// A damaged stream and a stream cut inside a deflate block (the server
// closed the connection there) end in io_status::failed, with error_text():
//   The compressed data from the server is damaged (invalid block type).
//   The server closed the connection in the middle of compressed data.
#pragma once

#include "transport.h"

#include <memory>
#include <string_view>
#include <vector>

class compress_transport final : public transport {
  public:
    // `already_received`: bytes the line reader read past the 206 line;
    // they are the start of the compressed stream.
    explicit compress_transport(std::unique_ptr<transport> below,
                                std::string_view already_received = {});
    ~compress_transport() override;

    io_result read(std::span<char> into) override;
    io_result write(std::span<const char> from) override;
    io_result flush() override { return below_->flush(); }
    bool wants_write() const override { return below_->wants_write(); }
    std::string error_text() const override;
    void shutdown() override { below_->shutdown(); }
    SOCKET socket() const override { return below_->socket(); }

    // Bytes that went through the layer, for the window and the benchmark.
    std::size_t compressed_in() const { return compressed_in_; }
    std::size_t inflated_out() const { return inflated_out_; }

    struct streams; // zlib's two z_streams

  private:
    std::unique_ptr<transport> below_;
    std::unique_ptr<streams> z_;
    std::vector<char> in_;       // compressed bytes read from below
    std::vector<char> deflated_; // scratch for write()
    bool below_more_ = false;    // the layer below holds more bytes already
    bool ended_ = false;         // the server ended its deflate stream
    bool got_data_ = false;
    std::string error_;
    std::size_t compressed_in_ = 0;
    std::size_t inflated_out_ = 0;
};

// COMPRESS DEFLATE with zlib: one inflate stream for what the server sends,
// one deflate stream for what we send, both raw (window bits -15, RFC 8054
// 2.2.1) and kept for the whole connection.
#include "compress.h"

#include <zlib.h>

#include <limits>

struct compress_transport::streams {
    z_stream inflate_stream{};
    z_stream deflate_stream{};
    bool inflate_ready = false;
    bool deflate_ready = false;
    ~streams()
    {
        if (inflate_ready)
            inflateEnd(&inflate_stream);
        if (deflate_ready)
            deflateEnd(&deflate_stream);
    }
};

namespace {

constexpr std::size_t INPUT_BUFFER = 64 * 1024;
// zlib counts in uInt; hand it at most this much at a time.
constexpr std::size_t ZLIB_CHUNK = std::numeric_limits<uInt>::max() / 2;

} // namespace

compress_transport::compress_transport(std::unique_ptr<transport> below,
                                       std::string_view already_received)
    : below_(std::move(below)), z_(std::make_unique<streams>())
{
    in_.reserve(std::max(INPUT_BUFFER, already_received.size()));
    in_.assign(already_received.begin(), already_received.end());
    if (inflateInit2(&z_->inflate_stream, -MAX_WBITS) != Z_OK) {
        error_ = "Can't start decompressing: out of memory";
        return;
    }
    z_->inflate_ready = true;
    if (deflateInit2(&z_->deflate_stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        error_ = "Can't start compressing: out of memory";
        return;
    }
    z_->deflate_ready = true;
    z_->inflate_stream.next_in = reinterpret_cast<Bytef*>(in_.data());
    z_->inflate_stream.avail_in = static_cast<uInt>(in_.size());
    compressed_in_ = in_.size();
    got_data_ = !in_.empty();
}

compress_transport::~compress_transport() = default;

std::string compress_transport::error_text() const
{
    return error_.empty() ? below_->error_text() : error_;
}

io_result compress_transport::read(std::span<char> into)
{
    if (!error_.empty())
        return io_result::failure();
    z_stream& zs = z_->inflate_stream;
    if (into.empty())
        return io_result::moved(0, zs.avail_in > 0);
    for (;;) {
        if (ended_ && zs.avail_in > 0) {
            error_ = "The server sent data after the end of its compressed stream.";
            return io_result::failure();
        }
        if (zs.avail_in == 0) {
            in_.resize(INPUT_BUFFER);
            io_result r = below_->read({in_.data(), in_.size()});
            if (r.status == io_status::closed) {
                // A server that flushed at the end of its last response left
                // the stream at a block boundary (zlib's data_type bit 128).
                if (got_data_ && !ended_ && !(zs.data_type & 128)) {
                    error_ = "The server closed the connection in the middle of compressed data.";
                    return io_result::failure();
                }
                return r;
            }
            if (r.status != io_status::ok)
                return r;
            below_more_ = r.more_buffered;
            if (r.bytes == 0)
                return io_result::blocked(io_wait::readable);
            compressed_in_ += r.bytes;
            got_data_ = true;
            if (ended_) {
                error_ = "The server sent data after the end of its compressed stream.";
                return io_result::failure();
            }
            zs.next_in = reinterpret_cast<Bytef*>(in_.data());
            zs.avail_in = static_cast<uInt>(r.bytes);
        }
        zs.next_out = reinterpret_cast<Bytef*>(into.data());
        zs.avail_out = static_cast<uInt>(std::min(into.size(), ZLIB_CHUNK));
        int rc = inflate(&zs, Z_SYNC_FLUSH);
        std::size_t produced = std::min(into.size(), ZLIB_CHUNK) - zs.avail_out;
        if (rc == Z_STREAM_END) {
            ended_ = true; // bytes after it fail on the next call, once these are handed over
        } else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
            error_ = std::string("The compressed data from the server is damaged (") +
                     (zs.msg ? zs.msg : "not deflate data") + ").";
            return io_result::failure();
        } else if (rc == Z_MEM_ERROR) {
            error_ = "Out of memory while decompressing the server's data.";
            return io_result::failure();
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            error_ =
                "Decompressing the server's data failed (zlib error " + std::to_string(rc) + ").";
            return io_result::failure();
        }
        if (produced > 0) {
            inflated_out_ += produced;
            // A full span may leave output inside zlib even with no input.
            bool more = zs.avail_in > 0 || zs.avail_out == 0 || below_more_;
            return io_result::moved(produced, more);
        }
        // Input that made no output (a sync flush marker, a block header):
        // go on with the rest, or read below again, where would_block ends
        // the call.
    }
}

io_result compress_transport::write(std::span<const char> from)
{
    if (!error_.empty())
        return io_result::failure();
    z_stream& zs = z_->deflate_stream;
    deflated_.resize(INPUT_BUFFER);
    std::size_t offset = 0;
    do {
        std::size_t take = std::min(from.size() - offset, ZLIB_CHUNK);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(from.data() + offset));
        zs.avail_in = static_cast<uInt>(take);
        offset += take;
        int flush = offset == from.size() ? Z_SYNC_FLUSH : Z_NO_FLUSH;
        do {
            zs.next_out = reinterpret_cast<Bytef*>(deflated_.data());
            zs.avail_out = static_cast<uInt>(deflated_.size());
            int rc = deflate(&zs, flush);
            if (rc == Z_STREAM_ERROR) {
                error_ = "Compressing a command failed.";
                return io_result::failure();
            }
            std::size_t n = deflated_.size() - zs.avail_out;
            if (n > 0 && below_->write({deflated_.data(), n}).status != io_status::ok)
                return io_result::failure();
        } while (zs.avail_out == 0);
    } while (offset < from.size());
    return io_result::moved(from.size());
}

// Where a decoder's bytes go: every decoder (uuencode, base64, yEnc) writes
// what it decodes to a byte_sink, in pieces of any size. write() answers
// false when the bytes could not be taken (a full disk, a refused part); the
// decoder then stops writing but goes on reading its input, so its checks
// (line counts, CRCs) still come out.
#pragma once

#include <cstddef>
#include <cstdio>
#include <span>

struct byte_sink {
    virtual ~byte_sink() = default;
    virtual bool write(std::span<const unsigned char> bytes) = 0;
};

// Writes to an open stream (nullptr: the bytes go nowhere). Counts what it
// was given and remembers a write the stream did not take.
struct file_sink : byte_sink {
    explicit file_sink(FILE* f) : file(f) {}
    bool write(std::span<const unsigned char> bytes) override;
    FILE* file;
    std::size_t bytes_written = 0;
    bool write_failed = false;
};

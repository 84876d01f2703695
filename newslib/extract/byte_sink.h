// Where a decoder's bytes go: every decoder (uuencode, base64, yEnc) writes
// what it decodes to a byte_sink, in pieces of any size. write() answers
// false when the bytes could not be taken (a full disk, a refused part); the
// decoder then stops writing but goes on reading its input, so its checks
// (line counts, CRCs) still come out.
#pragma once

#include <span>

struct byte_sink {
    virtual ~byte_sink() = default;
    virtual bool write(std::span<const unsigned char> bytes) = 0;
};

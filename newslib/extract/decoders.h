// The attachment decoders as streaming objects: each takes spans of encoded
// input and writes the bytes they stand for to a sink, keeping its own state,
// so that a decoder can be tested, benchmarked and fuzzed alone and several
// conversations can decode at once.
//
// The interface, for every decoder here and the yEnc decoder (yenc.h):
//
//   struct byte_sink { virtual bool write(std::span<const unsigned char>) = 0; };
//   (cache/byte_sink.h)
//
//   some_decoder d(sink);
//   d.feed(input);   // any number of times; input split anywhere
//   d.finish();      // the input has ended: flush what is pending
//
// A decoder writes each decoded line to the sink in one or a few calls, in
// order, and never holds on to the sink's data. It owns no file: the caller
// opens and closes what the sink writes to.
//
// Both decoders here work a line at a time, the way the body scanner has
// always fed them: a line is everything up to and including its LF (its CR
// belongs to it too), and each line decodes by itself, so nothing carries
// from one line's groups into the next. feed() assembles lines across calls:
// a span that ends inside a line leaves that part pending (up to MAX_LINE
// bytes; a longer line is decoded in pieces of that size, as the line reader
// hands it over), and finish() decodes a pending last line that never got its
// LF. Feeding whole lines, one per call, copies nothing.
//
// uu_decoder: the traditional uuencode line: a length character, then groups
// of four characters of six bits each, a character's value being its code
// less 32, modulo 64 (so both a space and a grave accent mean 0). The "begin"
// and "end" lines of the block and lines of count 0 yield nothing. The count
// alone says how many bytes a line carries; characters the line lacks decode
// as 0 (some transports strip a line's trailing blanks, which are exactly
// such zeros).
//
// base64_decoder: the RFC 2045 alphabet in groups of four from the line's
// start. A line holding ':' or "name=" (a MIME part's header lines and their
// continuations) yields nothing. A character outside the alphabet counts as
// 0; a pad '=' in the third or fourth place of a group shortens the group; a
// group cut by the line's end counts the missing characters as 0.
//
// Bad input yields wrong bytes, never an error and never a read past the
// input.
//
// A fast kernel for either format plugs in as decode_uu_line or
// decode_base64_line: "one whole line in, its bytes to the sink".
#pragma once

#include "cache/base64.h"
#include "protocol/conversation.h"

#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

// Appends to a string (tests, benchmarks, fuzzing).
struct string_sink : byte_sink {
    bool write(std::span<const unsigned char> bytes) override;
    std::string bytes;
};

// One whole line (its line end included or not) decoded to the sink, through
// the whole-line kernels of fast_decode.h where the line fits them.
void decode_uu_line(std::string_view line, byte_sink& sink);
// The portable reference of each, which the kernels are tested against.
void decode_uu_line_portable(std::string_view line, byte_sink& sink);

// What both decoders share: the line assembly across feed() calls.
template <void (*decode_line)(std::string_view, byte_sink&)> class line_decoder {
  public:
    explicit line_decoder(byte_sink& out) : sink(out) {}
    void feed(std::string_view input)
    {
        while (!input.empty()) {
            std::size_t lf = input.find('\n');
            std::size_t end = lf == std::string_view::npos ? input.size() : lf + 1;
            if (pending.empty() && lf != std::string_view::npos && end <= MAX_LINE) {
                decode_line(input.substr(0, end), sink); // a whole line: no copy
                input.remove_prefix(end);
                continue;
            }
            std::size_t take = end < MAX_LINE - pending.size() ? end : MAX_LINE - pending.size();
            pending.append(input.substr(0, take));
            input.remove_prefix(take);
            if (pending.back() == '\n' || pending.size() == MAX_LINE) {
                decode_line(pending, sink);
                pending.clear();
            }
        }
    }
    void finish()
    {
        if (!pending.empty()) {
            decode_line(pending, sink);
            pending.clear();
        }
    }

  private:
    byte_sink& sink;
    std::string pending; // the part of a line that came without its end
};

using uu_decoder = line_decoder<decode_uu_line>;
using base64_decoder = line_decoder<decode_base64_line>;

// --- the line forms the engine has always called -------------------------------
// One line into a file (nothing when file is nullptr).
void uudecode(std::string_view buf, FILE* fd);
// Three bytes of one group of four characters at p, of which the first n go to f.
void outdec(const char* p, FILE* f, int n);

// yEnc decoding, one =ybegin ... =yend block at a time, fed line by line.
//
// What it takes: the lines of an article body as the line reader hands them,
// dot-stuffing already undone, each with or without its CR LF or LF. A block
// is
//     =ybegin [part=P total=T] line=L size=S name=NAME      (name= is last)
//     =ypart begin=B end=E                                   (only with part=)
//     data lines
//     =yend size=N [part=P] [pcrc32=XXXXXXXX] [crc32=XXXXXXXX]
// A data byte is the encoded character less 42 (modulo 256); '=' escapes the
// next character, which is then less 64 as well. A line that begins with '.'
// is ordinary data here (encoders escape a leading dot as "=n", and the line
// reader has already removed any doubled dot).
//
// Rules chosen where posts could disagree:
// - An '=' at the very end of a line escapes the first character of the next
//   data line. No encoder we know writes it (each keeps an escape and its
//   character on one line, so lines are at most one column longer than
//   line=), but one that counts columns naively would split exactly there,
//   and joining is then the only reading that gives the right bytes. The
//   block is flagged (yenc_flag::escape_at_line_end) and its CRC decides.
// - A second =ybegin before =yend ends the block (flag missing_yend) and the
//   line is handed back (feed returns not_taken) for a new decoder.
// - The =y lines are parsed strictly and without trust: numbers must be plain
//   decimal (at most 18 digits), CRCs 1 to 8 hex digits; a declared size is
//   only compared, never used to reserve memory or disk.
// - The file CRC (crc32=) is checked here only when this block is the whole
//   file (no part=, or part 1 of 1, or part 1 without total=, covering the whole size); for a part
//   of a larger set the caller combines part CRCs (crc32_join) in file order and checks the last
//   part's crc32= against that.
//
// Decoded bytes go to a byte_sink in chunks of up to 64 KiB (one decoder
// holds one such buffer, nothing more, whatever a line's length). CRC32 is
// zlib's. What is left to others: choosing and cleaning the file name,
// placing parts (part_sets.h), the message texts.
#pragma once

#include "cache/byte_sink.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Where decoded bytes go. write() returns false to stop the decoder (a full
// disk, a part that is not wanted); the decoder then takes the rest of the
// block without writing and reports sink_failed.

// Largest size= and end= taken as plausible: 1 TiB.
constexpr std::uint64_t YENC_MAX_FILE_SIZE = std::uint64_t{1} << 40;
// Largest total= taken as plausible.
constexpr long YENC_MAX_PARTS = 1000000;
// Longest name= kept; a longer one is cut there and flagged.
constexpr std::size_t YENC_MAX_NAME = 1024;

// What was wrong with a block, as bits.
enum yenc_flag : unsigned {
    YENC_MALFORMED_BEGIN = 1u << 0,   // a field of =ybegin is not a number, or size/name missing
    YENC_MALFORMED_PART = 1u << 1,    // =ypart missing (part= given) or unreadable
    YENC_MALFORMED_END = 1u << 2,     // a field of =yend unreadable
    YENC_SIZE_OUT_OF_RANGE = 1u << 3, // size= or end= above YENC_MAX_FILE_SIZE
    YENC_BAD_PART_NUMBER = 1u << 4,   // part= 0, above total=, total= above YENC_MAX_PARTS
    YENC_BAD_RANGE = 1u << 5,         // begin= 0, end= before begin= or past size=
    YENC_NAME_HAS_PATH = 1u << 6,     // '/' or '\\' in name=
    YENC_NAME_HAS_CONTROL = 1u << 7,  // a byte below 32 or 127 in name=
    YENC_NAME_TOO_LONG = 1u << 8,     // name= longer than YENC_MAX_NAME (kept cut)
    YENC_MISSING_YEND = 1u << 9,      // the body (or block) ended before =yend
    YENC_SIZE_MISMATCH = 1u << 10,    // decoded bytes differ from =yend size= or end-begin+1
    YENC_PART_MISMATCH = 1u << 11,    // =yend part= differs from =ybegin part=
    YENC_ESCAPE_AT_LINE_END = 1u << 12,
    YENC_SINK_FAILED = 1u << 13, // the sink refused a write
};

// One line of text for each flag set, joined with "; ".
std::string yenc_flag_text(unsigned flags);

enum class crc_check { absent, ok, bad };

// What the =y lines said. has_* tells which fields were present and readable.
struct yenc_header {
    bool has_part = false;
    long part = 0;
    long total = 0; // 0 when absent
    long line = 0;
    bool has_size = false;
    std::uint64_t size = 0;
    bool has_name = false;
    std::string name; // as written (at most YENC_MAX_NAME bytes)
    bool has_range = false;
    std::uint64_t begin = 0; // 1-based first byte of the part, as in =ypart
    std::uint64_t end = 0;   // 1-based last byte
    bool has_end_size = false;
    std::uint64_t end_size = 0;
    bool has_end_part = false;
    long end_part = 0;
    bool has_pcrc32 = false;
    std::uint32_t pcrc32 = 0;
    bool has_crc32 = false;
    std::uint32_t crc32 = 0;
};

// Parse one =ybegin / =ypart / =yend line into h; returns the flags of what
// was wrong with it. Pure; exposed for the tests.
unsigned parse_ybegin(std::string_view line, yenc_header& h);
unsigned parse_ypart(std::string_view line, yenc_header& h);
unsigned parse_yend(std::string_view line, yenc_header& h);

// True when a line (line end included or not) starts a yEnc block.
bool is_ybegin_line(std::string_view line);

class yenc_decoder {
  public:
    explicit yenc_decoder(byte_sink& sink);

    enum class feed_result {
        not_taken, // not a line of this block (before =ybegin, or after =yend / a new =ybegin)
        taken,     // part of the block
        finished,  // the =yend line: the block is complete
    };
    feed_result feed(std::span<const unsigned char> line);
    feed_result feed(std::string_view line)
    {
        return feed(std::span(reinterpret_cast<const unsigned char*>(line.data()), line.size()));
    }
    // Takes data lines straight from the received bytes, without a copy of
    // each line: bytes starts at a line start and holds whole lines, each
    // with its line end and its stuffed dot still in (see
    // yenc_decode_lines_fast). Returns how many bytes it took: all, or those
    // before a line that feed() has to take (the end marker, a line with a
    // stuffed dot, a =y line). Takes nothing outside a block's data.
    std::size_t feed_lines(std::span<const unsigned char> bytes);
    // True between the =ybegin (and =ypart) lines and the =yend line.
    bool in_data() const { return state_ == state::data; }
    // The body ended: flushes what is buffered and flags a missing =yend.
    void finish();

    bool started() const { return state_ != state::before_begin; }
    bool done() const { return state_ == state::done; }
    const yenc_header& header() const { return header_; }
    unsigned flags() const { return flags_; }
    std::uint64_t decoded_size() const { return decoded_; }
    // CRC32 of the bytes decoded (those handed to the sink and those after a
    // sink failure alike).
    std::uint32_t crc() const { return crc_; }
    crc_check part_crc() const { return part_crc_; }
    crc_check file_crc() const { return file_crc_; }
    // True when the block is a whole file by itself.
    bool whole_file() const;

  private:
    enum class state { before_begin, expect_part, data, done };
    void decode_data(const unsigned char* p, std::size_t n);
    void flush();
    void end_block();

    byte_sink& sink_;
    state state_ = state::before_begin;
    yenc_header header_;
    unsigned flags_ = 0;
    bool escape_pending_ = false;
    bool sink_ok_ = true;
    std::uint64_t decoded_ = 0;
    std::uint32_t crc_ = 0;
    crc_check part_crc_ = crc_check::absent;
    crc_check file_crc_ = crc_check::absent;
    std::vector<unsigned char> out_; // capacity BUFFER + slack, filled up to used_
    std::size_t used_ = 0;
};

// Decodes one data line's characters (no line end) into out, which has room
// for n + 32 bytes; returns the bytes written. escape carries an '=' that
// ended the previous call. The portable form and the fastest form this
// processor runs (they must agree on every input).
std::size_t yenc_decode_portable(const unsigned char* in, std::size_t n, unsigned char* out,
                                 bool& escape);
std::size_t yenc_decode_fast(const unsigned char* in, std::size_t n, unsigned char* out,
                             bool& escape);
// Which form yenc_decode_fast uses here: "avx2", "ssse3" or "portable".
const char* yenc_decode_kind();
// Decodes with the named form; false (nothing done) when this processor or
// build lacks it. For the tests, so that every form is checked.
bool yenc_decode_as(const char* kind, const unsigned char* in, std::size_t n, unsigned char* out,
                    bool& escape, std::size_t& produced);

// Decoding many data lines at once, straight from the received bytes: the
// lines keep their CR LF or LF ends and their stuffed dots. A line end is
// dropped as the line path drops it ('\n', and a '\r' right before it; any
// other '\r' is data), and decoding stops before a line that starts with
// '.' or "=y": those (the end marker, a stuffed dot, a =y line) are the
// line path's. Escapes follow the line decoders' rules, an '=' at a line end
// escaping the first byte of the next line included.
struct yenc_lines_state {
    bool escape = false;             // an '=' was the last data byte so far
    bool line_start = true;          // the next byte starts a line
    bool escape_at_line_end = false; // a line ended with an escape pending
};
// Decodes in[0..n) into out (room for n + 32 bytes); avail >= n bytes may be
// read (one past in[n-1] tells whether a '\r' there ends its line). Returns
// the bytes taken: n, or where the line it stopped before starts; produced
// says how many bytes were written. The portable and the fastest form (they
// must agree on every input), and the named form for the tests ("portable",
// "avx2"; false when this processor or build lacks it).
std::size_t yenc_decode_lines_portable(const unsigned char* in, std::size_t n, std::size_t avail,
                                       unsigned char* out, std::size_t& produced,
                                       yenc_lines_state& st);
std::size_t yenc_decode_lines_fast(const unsigned char* in, std::size_t n, std::size_t avail,
                                   unsigned char* out, std::size_t& produced, yenc_lines_state& st);
bool yenc_decode_lines_as(const char* kind, const unsigned char* in, std::size_t n,
                          std::size_t avail, unsigned char* out, std::size_t& produced,
                          yenc_lines_state& st, std::size_t& taken);

// CRC32 of bytes, continuing from crc (0 to start).
std::uint32_t crc32_update(std::uint32_t crc, std::span<const unsigned char> bytes);
// Which library computes crc32_update here: "isa-l" or "zlib".
const char* crc32_kind();
// The CRC of a and b joined, from their CRCs and b's length.
std::uint32_t crc32_join(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b);

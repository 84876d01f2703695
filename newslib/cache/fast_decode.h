// Whole-line decoders for the attachment bodies: one uuencoded or base64
// line in, its bytes out into the caller's buffer, with exactly the bytes the
// line decoders of decoders.cpp write for that line (uudecode, and b64decode
// to a file). Pure functions: no state, no allocation, no I/O.
//
// Where the processor has them (SSSE3, AVX2), runs of characters are
// decoded 16 or 32 at a time; any block with a character outside the
// alphabet, a pad or the end of the line in it is decoded by the portable
// code, which the vector code is tested against.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace fast_decode {

// Room a line's bytes need in the output buffer: the decoded bytes plus
// what a block store may write past them.
constexpr std::size_t b64_capacity(std::size_t line_size)
{
    return (line_size + 3) / 4 * 3 + 32;
}
// A uuencoded line carries at most 63 bytes.
constexpr std::size_t UU_CAPACITY = 63 + 32;

// The bytes of one base64 line (its CR LF or LF included or not), as
// b64decode writes them to a file: nothing for a MIME part's header line or
// its "name=" continuation. Returns how many were stored; 0 as well when
// `out` is smaller than b64_capacity(line.size()).
std::size_t b64_line(std::string_view line, std::span<unsigned char> out);
// The bytes of one uuencoded line, as uudecode writes them: its length
// character's count, characters missing at the end counting as 0; nothing
// for a "begin" or "end" line. 0 as well when `out` is smaller than
// UU_CAPACITY.
std::size_t uu_line(std::string_view line, std::span<unsigned char> out);

// For tests and benchmarks: each path on its own. A path the processor
// lacks falls back to the portable one.
enum class path { portable, ssse3, avx2, best };
std::size_t b64_line_with(path p, std::string_view line, std::span<unsigned char> out);
std::size_t uu_line_with(path p, std::string_view line, std::span<unsigned char> out);
// Whether this processor runs the path (portable: always).
bool path_available(path p);

} // namespace fast_decode

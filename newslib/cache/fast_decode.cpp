#include "fast_decode.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KESTROVA_X86 1
#endif

namespace fast_decode {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each byte in the base64 alphabet; anything else, the pad '='
// included, counts as 0.
constexpr std::array<unsigned char, 256> make_b64_values()
{
    std::array<unsigned char, 256> v{};
    for (unsigned i = 0; i < 64; ++i)
        v[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    return v;
}
constexpr std::array<unsigned char, 256> b64_value = make_b64_values();

inline unsigned uu_value(unsigned char c)
{
    return (c - 32u) & 63u;
}

// The longest uuencoded line's characters (count 63: 21 groups), padded to
// whole blocks of 32.
constexpr std::size_t UU_CHARS = 96;

// A line's characters as the base64 groups see them.
struct b64_text {
    const unsigned char* t; // the characters
    std::size_t size;       // how many there are; past them every character is 0
    std::size_t groups_end; // a group starts at each multiple of 4 below this
};

// What b64decode takes of a line: the line without a CR LF's CR and LF
// (without the last character otherwise, which can still end a group), or
// nothing for a MIME header line.
bool b64_prepare(std::string_view buf, b64_text& out)
{
    std::string_view text = buf;
    std::size_t length = buf.size();
    if (length >= 2 && buf[length - 2] == '\r') {
        text = buf.substr(0, length - 2);
        length -= 1;
    }
    if (length == 0)
        return false;
    // A header line has its colon; a "name=" continuation, its '=' (which
    // a data line has at most in its last group).
    if (std::memchr(text.data(), ':', text.size()) != nullptr)
        return false;
    if (std::memchr(text.data(), '=', text.size()) != nullptr &&
        text.find("name=") != std::string_view::npos)
        return false;
    out.t = reinterpret_cast<const unsigned char*>(text.data());
    out.size = text.size();
    out.groups_end = length - 1;
    return true;
}

// One group at i; returns how many bytes it stored (1 to 3).
inline std::size_t b64_group(const b64_text& x, std::size_t i, unsigned char* out)
{
    unsigned char c[4];
    if (i + 4 <= x.size)
        std::memcpy(c, x.t + i, 4);
    else
        for (std::size_t j = 0; j < 4; ++j)
            c[j] = i + j < x.size ? x.t[i + j] : 0;
    std::size_t num = c[2] == '=' ? 1 : c[3] == '=' ? 2 : 3;
    std::uint32_t val = std::uint32_t{b64_value[c[0]]} << 18 | std::uint32_t{b64_value[c[1]]} << 12;
    if (num >= 2)
        val |= std::uint32_t{b64_value[c[2]]} << 6;
    if (num == 3)
        val |= b64_value[c[3]];
    out[0] = static_cast<unsigned char>(val >> 16);
    out[1] = static_cast<unsigned char>(val >> 8);
    out[2] = static_cast<unsigned char>(val);
    return num;
}

// The groups from i to the end of the line, one at a time.
inline std::size_t b64_groups(const b64_text& x, std::size_t i, unsigned char* out)
{
    std::size_t o = 0;
    for (; i < x.groups_end; i += 4)
        o += b64_group(x, i, out + o);
    return o;
}

std::size_t b64_portable(const b64_text& x, unsigned char* out)
{
    return b64_groups(x, 0, out);
}

// uudecode's view of a line: its count, and its characters from the second
// on, without the line end, cut or padded with blanks (value 0) to the
// count's groups.
std::size_t uu_prepare(std::string_view buf, unsigned char (&chars)[UU_CHARS])
{
    if (buf.empty() || buf.starts_with("begin") || buf.starts_with("end"))
        return 0;
    std::size_t n = uu_value(static_cast<unsigned char>(buf[0]));
    if (n == 0)
        return 0;
    std::string_view data = buf.substr(1);
    if (!data.empty() && data.back() == '\n')
        data.remove_suffix(1);
    if (!data.empty() && data.back() == '\r')
        data.remove_suffix(1);
    std::size_t needed = (n + 2) / 3 * 4;
    std::size_t have = data.size() < needed ? data.size() : needed;
    std::memcpy(chars, data.data(), have);
    std::memset(chars + have, ' ', UU_CHARS - have);
    return n;
}

std::size_t uu_portable(std::string_view line, unsigned char* out)
{
    unsigned char chars[UU_CHARS];
    std::size_t n = uu_prepare(line, chars);
    for (std::size_t g = 0; g * 3 < n; ++g) {
        const unsigned char* p = chars + g * 4;
        unsigned a = uu_value(p[0]), b = uu_value(p[1]), c = uu_value(p[2]), d = uu_value(p[3]);
        unsigned char* o = out + g * 3;
        o[0] = static_cast<unsigned char>(a << 2 | b >> 4);
        o[1] = static_cast<unsigned char>(b << 4 | c >> 2);
        o[2] = static_cast<unsigned char>(c << 6 | d);
    }
    return n;
}

#ifdef KESTROVA_X86

// Sixteen 6-bit values (one a byte) to twelve bytes at the front.
__attribute__((target("ssse3"))) inline __m128i pack16(__m128i v)
{
    __m128i pairs = _mm_maddubs_epi16(v, _mm_set1_epi32(0x01400140));
    __m128i words = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    return _mm_shuffle_epi8(words,
                            _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
}

__attribute__((target("avx2"))) inline __m256i pack32(__m256i v)
{
    __m256i pairs = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
    __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    __m256i lanes = _mm256_shuffle_epi8(
        words, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6,
                                5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    return _mm256_permutevar8x32_epi32(lanes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
}

// Lanes holding a character in lo..hi (signed compares: bytes from 0x80 on
// are in no range here).
__attribute__((target("ssse3"))) inline __m128i in16(__m128i c, char lo, char hi)
{
    return _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8(static_cast<char>(lo - 1))),
                         _mm_cmplt_epi8(c, _mm_set1_epi8(static_cast<char>(hi + 1))));
}

__attribute__((target("avx2"))) inline __m256i in32(__m256i c, char lo, char hi)
{
    return _mm256_and_si256(_mm256_cmpgt_epi8(c, _mm256_set1_epi8(static_cast<char>(lo - 1))),
                            _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(hi + 1)), c));
}

// The base64 values of sixteen characters, or false when one of them is
// not in the alphabet (a pad, a line end, anything else).
__attribute__((target("ssse3"))) inline bool b64_values16(__m128i c, __m128i& v)
{
    __m128i upper = in16(c, 'A', 'Z'), lower = in16(c, 'a', 'z'), digit = in16(c, '0', '9');
    __m128i plus = _mm_cmpeq_epi8(c, _mm_set1_epi8('+'));
    __m128i slash = _mm_cmpeq_epi8(c, _mm_set1_epi8('/'));
    __m128i valid =
        _mm_or_si128(_mm_or_si128(upper, lower), _mm_or_si128(digit, _mm_or_si128(plus, slash)));
    if (_mm_movemask_epi8(valid) != 0xffff)
        return false;
    __m128i shift =
        _mm_or_si128(_mm_or_si128(_mm_and_si128(upper, _mm_set1_epi8(-65)),
                                  _mm_and_si128(lower, _mm_set1_epi8(-71))),
                     _mm_or_si128(_mm_and_si128(digit, _mm_set1_epi8(4)),
                                  _mm_or_si128(_mm_and_si128(plus, _mm_set1_epi8(19)),
                                               _mm_and_si128(slash, _mm_set1_epi8(16)))));
    v = _mm_add_epi8(c, shift);
    return true;
}

__attribute__((target("avx2"))) inline bool b64_values32(__m256i c, __m256i& v)
{
    __m256i upper = in32(c, 'A', 'Z'), lower = in32(c, 'a', 'z'), digit = in32(c, '0', '9');
    __m256i plus = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('+'));
    __m256i slash = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('/'));
    __m256i valid = _mm256_or_si256(_mm256_or_si256(upper, lower),
                                    _mm256_or_si256(digit, _mm256_or_si256(plus, slash)));
    if (_mm256_movemask_epi8(valid) != -1)
        return false;
    __m256i shift = _mm256_or_si256(
        _mm256_or_si256(_mm256_and_si256(upper, _mm256_set1_epi8(-65)),
                        _mm256_and_si256(lower, _mm256_set1_epi8(-71))),
        _mm256_or_si256(_mm256_and_si256(digit, _mm256_set1_epi8(4)),
                        _mm256_or_si256(_mm256_and_si256(plus, _mm256_set1_epi8(19)),
                                        _mm256_and_si256(slash, _mm256_set1_epi8(16)))));
    v = _mm256_add_epi8(c, shift);
    return true;
}

// Blocks of sixteen characters that lie wholly inside the line and hold
// only alphabet characters (so every group in them is full); any other block
// goes group by group. Every group of a block starts below groups_end, as
// groups_end is at least size - 1.
__attribute__((target("ssse3"))) std::size_t b64_ssse3_from(const b64_text& x, std::size_t i,
                                                            std::size_t o, unsigned char* out)
{
    while (i + 16 <= x.size) {
        __m128i v;
        if (b64_values16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x.t + i)), v)) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), pack16(v));
            o += 12;
        } else {
            for (std::size_t g = 0; g < 4; ++g)
                o += b64_group(x, i + g * 4, out + o);
        }
        i += 16;
    }
    // A tail of whole groups: one more block, made up with 'A's (value 0)
    // whose bytes are not counted.
    std::size_t rest = x.size - i;
    if (rest > 0 && rest % 4 == 0) {
        unsigned char tail[16];
        std::memset(tail, 'A', sizeof tail);
        std::memcpy(tail, x.t + i, rest);
        __m128i v;
        if (b64_values16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tail)), v)) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), pack16(v));
            return o + rest / 4 * 3;
        }
    }
    return o + b64_groups(x, i, out + o);
}

__attribute__((target("ssse3"))) std::size_t b64_ssse3(const b64_text& x, unsigned char* out)
{
    return b64_ssse3_from(x, 0, 0, out);
}

__attribute__((target("avx2"))) std::size_t b64_avx2(const b64_text& x, unsigned char* out)
{
    std::size_t i = 0, o = 0;
    while (i + 32 <= x.size) {
        __m256i v;
        if (b64_values32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x.t + i)), v)) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o), pack32(v));
            o += 24;
        } else {
            for (std::size_t g = 0; g < 8; ++g)
                o += b64_group(x, i + g * 4, out + o);
        }
        i += 32;
    }
    return b64_ssse3_from(x, i, o, out);
}

// uuencode needs no check: every byte has a value.
__attribute__((target("ssse3"))) std::size_t uu_ssse3(std::string_view line, unsigned char* out)
{
    unsigned char chars[UU_CHARS];
    std::size_t n = uu_prepare(line, chars);
    std::size_t needed = (n + 2) / 3 * 4;
    for (std::size_t i = 0, o = 0; i < needed; i += 16, o += 12) {
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chars + i));
        __m128i v = _mm_and_si128(_mm_sub_epi8(c, _mm_set1_epi8(32)), _mm_set1_epi8(63));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), pack16(v));
    }
    return n;
}

__attribute__((target("avx2"))) std::size_t uu_avx2(std::string_view line, unsigned char* out)
{
    unsigned char chars[UU_CHARS];
    std::size_t n = uu_prepare(line, chars);
    std::size_t needed = (n + 2) / 3 * 4;
    for (std::size_t i = 0, o = 0; i < needed; i += 32, o += 24) {
        __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chars + i));
        __m256i v =
            _mm256_and_si256(_mm256_sub_epi8(c, _mm256_set1_epi8(32)), _mm256_set1_epi8(63));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o), pack32(v));
    }
    return n;
}

#endif // KESTROVA_X86

bool runs(path p)
{
#ifdef KESTROVA_X86
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    static const bool avx2 = __builtin_cpu_supports("avx2");
    switch (p) {
    case path::portable:
    case path::best:
        return true;
    case path::ssse3:
        return ssse3;
    case path::avx2:
        return avx2;
    }
    return false;
#else
    return p == path::portable || p == path::best;
#endif
}

path resolve(path p)
{
    if (p == path::best)
        return runs(path::avx2) ? path::avx2 : runs(path::ssse3) ? path::ssse3 : path::portable;
    return runs(p) ? p : path::portable;
}

} // namespace

bool path_available(path p)
{
    return runs(p);
}

std::size_t b64_line_with(path p, std::string_view line, std::span<unsigned char> out)
{
    b64_text x;
    if (out.size() < b64_capacity(line.size()) || !b64_prepare(line, x))
        return 0;
    switch (resolve(p)) {
#ifdef KESTROVA_X86
    case path::avx2:
        return b64_avx2(x, out.data());
    case path::ssse3:
        return b64_ssse3(x, out.data());
#endif
    default:
        return b64_portable(x, out.data());
    }
}

std::size_t uu_line_with(path p, std::string_view line, std::span<unsigned char> out)
{
    if (out.size() < UU_CAPACITY)
        return 0;
    switch (resolve(p)) {
#ifdef KESTROVA_X86
    case path::avx2:
        return uu_avx2(line, out.data());
    case path::ssse3:
        return uu_ssse3(line, out.data());
#endif
    default:
        return uu_portable(line, out.data());
    }
}

std::size_t b64_line(std::string_view line, std::span<unsigned char> out)
{
    static const path best = resolve(path::best);
    return b64_line_with(best, line, out);
}

std::size_t uu_line(std::string_view line, std::span<unsigned char> out)
{
    // A uuencoded line is at most 84 characters: 32 at a time gains nothing
    // over 16 at a time there (measured in bench_decoders).
    static const path best = resolve(path::ssse3);
    return uu_line_with(best, line, out);
}

} // namespace fast_decode

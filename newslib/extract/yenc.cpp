// yEnc block decoder: the =y line parsers, the line decoders (portable and
// SIMD) and the streaming decoder that ties them to a byte_sink. See yenc.h
// for the format and the rules chosen.
#include "extract/yenc.h"

#include <zlib.h>
#ifdef KESTROVA_HAVE_ISAL
#include <isa-l/crc.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KESTROVA_YENC_X86 1
#endif

namespace {

constexpr std::size_t BUFFER = 64 * 1024;
constexpr std::size_t SLACK = 64; // the SIMD stores run up to 32 bytes past the data

std::string_view without_line_end(std::string_view line)
{
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// True when line starts with the keyword and the keyword ends there.
bool starts_keyword(std::string_view line, std::string_view keyword)
{
    if (line.substr(0, keyword.size()) != keyword)
        return false;
    return line.size() == keyword.size() || is_blank(line[keyword.size()]);
}

bool parse_decimal(std::string_view v, std::uint64_t& out)
{
    if (v.empty() || v.size() > 18)
        return false;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    out = n;
    return true;
}

bool parse_count(std::string_view v, long& out)
{
    std::uint64_t n;
    if (!parse_decimal(v, n) || n > 999999999)
        return false;
    out = static_cast<long>(n);
    return true;
}

bool parse_crc(std::string_view v, std::uint32_t& out)
{
    if (v.empty() || v.size() > 8)
        return false;
    std::uint32_t n = 0;
    for (char c : v) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        n = n << 4 | d;
    }
    out = n;
    return true;
}

// Calls field(key, value) for every key=value of a =y line after its
// keyword; "name=" takes the rest of the line (trailing blanks dropped) and
// ends it. A token without '=' is reported with an empty key.
template <typename Field> void for_each_field(std::string_view rest, Field field)
{
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && is_blank(rest[i]))
            ++i;
        if (i >= rest.size())
            break;
        if (rest.substr(i, 5) == "name=") {
            std::string_view name = rest.substr(i + 5);
            while (!name.empty() && is_blank(name.back()))
                name.remove_suffix(1);
            field(std::string_view("name"), name);
            return;
        }
        std::size_t j = i;
        while (j < rest.size() && !is_blank(rest[j]))
            ++j;
        std::string_view token = rest.substr(i, j - i);
        std::size_t eq = token.find('=');
        if (eq == std::string_view::npos)
            field(std::string_view(), token);
        else
            field(token.substr(0, eq), token.substr(eq + 1));
        i = j;
    }
}

unsigned check_name(std::string_view name)
{
    unsigned flags = 0;
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '/' || c == '\\')
            flags |= YENC_NAME_HAS_PATH;
        if (c < 32 || c == 127)
            flags |= YENC_NAME_HAS_CONTROL;
    }
    if (name.size() > YENC_MAX_NAME)
        flags |= YENC_NAME_TOO_LONG;
    return flags;
}

// The bytes to keep of each 8-byte group whose '=' positions are the mask's
// bits, as shuffle indices, front-packed.
struct compact_table {
    alignas(16) std::array<std::array<unsigned char, 8>, 256> index{};
    std::array<unsigned char, 256> kept{};
};
constexpr compact_table make_compact_table()
{
    compact_table t{};
    for (unsigned m = 0; m < 256; ++m) {
        unsigned k = 0;
        for (unsigned j = 0; j < 8; ++j)
            if ((m >> j & 1) == 0)
                t.index[m][k++] = static_cast<unsigned char>(j);
        t.kept[m] = static_cast<unsigned char>(k);
        for (; k < 8; ++k)
            t.index[m][k] = 0x80;
    }
    return t;
}
constexpr compact_table compact = make_compact_table();

inline std::size_t decode_scalar(const unsigned char* in, std::size_t n, unsigned char* out,
                                 bool& escape)
{
    std::size_t o = 0;
    bool esc = escape;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = in[i];
        if (esc) {
            out[o++] = static_cast<unsigned char>(c - 106);
            esc = false;
        } else if (c == '=') {
            esc = true;
        } else {
            out[o++] = static_cast<unsigned char>(c - 42);
        }
    }
    escape = esc;
    return o;
}

// The many-line rules (yenc.h), one byte at a time from i up to `to`; in[n]
// and beyond are not there. Returns where it stopped: `to`, or the start of
// a line that is the line path's.
inline std::size_t lines_scalar(const unsigned char* in, std::size_t i, std::size_t to,
                                std::size_t avail, unsigned char* out, std::size_t& o,
                                yenc_lines_state& st)
{
    for (; i < to; ++i) {
        unsigned char c = in[i];
        if (st.line_start) {
            if (c == '.' || (c == '=' && (i + 1 >= avail || in[i + 1] == 'y')))
                return i;
            st.line_start = false;
        }
        if (c == '\n') {
            if (st.escape)
                st.escape_at_line_end = true;
            st.line_start = true;
        } else if (c == '\r' && i + 1 < avail && in[i + 1] == '\n') {
            // the line end's CR
        } else if (st.escape) {
            out[o++] = static_cast<unsigned char>(c - 106);
            st.escape = false;
        } else if (c == '=') {
            st.escape = true;
        } else {
            out[o++] = static_cast<unsigned char>(c - 42);
        }
    }
    return i;
}

#ifdef KESTROVA_YENC_X86
// The same compaction for 16 bytes at once: for each 16-bit mask of bytes
// to drop, the shuffle that packs the others to the front. 1 MiB, made on
// first use by the many-line AVX2 form (and then resident); the masks real
// bodies give (a few bits set) keep a small part of it in the caches.
struct wide_compact_table {
    alignas(16) unsigned char index[65536][16];
};

const wide_compact_table& wide_compact()
{
    static const wide_compact_table* t = [] {
        auto* w = new wide_compact_table;
        for (unsigned m = 0; m < 65536; ++m) {
            unsigned k = 0;
            for (unsigned j = 0; j < 16; ++j)
                if ((m >> j & 1) == 0)
                    w->index[m][k++] = static_cast<unsigned char>(j);
            for (; k < 16; ++k)
                w->index[m][k] = 0x80;
        }
        return w;
    }();
    return *t;
}

// 16 bytes at a time: each block subtracts 42, and 64 more after each '=',
// then packs the '=' bytes out with a shuffle per 8-byte half. Blocks with
// and without escapes take the same path on purpose: about a third of the
// blocks of binary data have one, and a branch on it mispredicts more than
// the shuffle costs. A block with "==" (possible only in bad input) goes
// the scalar way.
__attribute__((target("ssse3,popcnt"))) std::size_t
decode_ssse3(const unsigned char* in, std::size_t n, unsigned char* out, bool& escape)
{
    std::size_t i = 0;
    std::size_t o = 0;
    const __m128i eq = _mm_set1_epi8('=');
    const __m128i k42 = _mm_set1_epi8(42);
    const __m128i k64 = _mm_set1_epi8(64);
    while (i + 16 <= n) {
        if (escape) {
            out[o++] = static_cast<unsigned char>(in[i++] - 106);
            escape = false;
            continue;
        }
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        __m128i e = _mm_cmpeq_epi8(v, eq);
        auto m = static_cast<unsigned>(_mm_movemask_epi8(e));
        if ((m & (m << 1)) != 0) {
            o += decode_scalar(in + i, 16, out + o, escape);
            i += 16;
            continue;
        }
        v = _mm_sub_epi8(v, k42);
        v = _mm_sub_epi8(v, _mm_and_si128(_mm_slli_si128(e, 1), k64));
        unsigned lo = m & 0xFF;
        unsigned hi = m >> 8;
        __m128i idx_lo =
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(compact.index[lo].data()));
        __m128i idx_hi =
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(compact.index[hi].data()));
        idx_hi = _mm_or_si128(idx_hi, _mm_set1_epi8(8)); // 0x80 stays 0x80|8: still "zero"
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + o), _mm_shuffle_epi8(v, idx_lo));
        o += compact.kept[lo];
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + o), _mm_shuffle_epi8(v, idx_hi));
        o += compact.kept[hi];
        escape = (m & 0x8000) != 0;
        i += 16;
    }
    return o + decode_scalar(in + i, n - i, out + o, escape);
}

// The same with 32-byte blocks (and, again, no branch on whether a block
// has an escape). The last piece of a line, under 32 bytes,
// is copied into a padded block and done the same way, so that lines of
// any length stay on the fast path; the padding decodes to bytes that are
// never counted.
__attribute__((target("avx2,popcnt"), always_inline)) inline std::size_t
block_avx2(const unsigned char* in, unsigned char* out, bool& escape, std::uint32_t valid)
{
    const __m256i eq = _mm256_set1_epi8('=');
    const __m256i k42 = _mm256_set1_epi8(42);
    const __m256i k64 = _mm256_set1_epi8(64);
    const __m256i k8 = _mm256_set1_epi8(8);
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    __m256i e = _mm256_cmpeq_epi8(v, eq);
    auto m = static_cast<std::uint32_t>(_mm256_movemask_epi8(e)) & valid;
    if ((m & (m << 1)) != 0)
        return decode_scalar(in, static_cast<std::size_t>(__builtin_popcount(valid)), out, escape);
    // The byte after each '=' loses 64 more; the one after the last byte of
    // the low lane comes from across the lane boundary.
    __m256i after = _mm256_alignr_epi8(e, _mm256_permute2x128_si256(e, e, 0x08), 15);
    v = _mm256_sub_epi8(_mm256_sub_epi8(v, k42), _mm256_and_si256(after, k64));
    __m256i idx = _mm256_set_epi64x(
        static_cast<long long>(std::bit_cast<std::uint64_t>(compact.index[m >> 24])),
        static_cast<long long>(std::bit_cast<std::uint64_t>(compact.index[m >> 16 & 0xFF])),
        static_cast<long long>(std::bit_cast<std::uint64_t>(compact.index[m >> 8 & 0xFF])),
        static_cast<long long>(std::bit_cast<std::uint64_t>(compact.index[m & 0xFF])));
    idx = _mm256_or_si256(idx, _mm256_and_si256(k8, _mm256_set_epi64x(-1, 0, -1, 0)));
    __m256i packed = _mm256_shuffle_epi8(v, idx);
    __m128i low = _mm256_castsi256_si128(packed);
    __m128i high = _mm256_extracti128_si256(packed, 1);
    std::size_t o = 0;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + o), low);
    o += compact.kept[m & 0xFF];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + o), _mm_unpackhi_epi64(low, low));
    o += compact.kept[m >> 8 & 0xFF];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + o), high);
    o += compact.kept[m >> 16 & 0xFF];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + o), _mm_unpackhi_epi64(high, high));
    o += compact.kept[m >> 24];
    // The top bit counts only when it is a valid byte: the count of kept
    // bytes above includes the padding, so take it back off.
    std::size_t padding = 32 - static_cast<std::size_t>(__builtin_popcount(valid));
    unsigned last = 31 - static_cast<unsigned>(padding);
    escape = (m >> last & 1) != 0;
    return o - padding;
}

__attribute__((target("avx2,popcnt"))) std::size_t
decode_avx2(const unsigned char* in, std::size_t n, unsigned char* out, bool& escape)
{
    std::size_t i = 0;
    std::size_t o = 0;
    while (i < n) {
        if (escape) {
            out[o++] = static_cast<unsigned char>(in[i++] - 106);
            escape = false;
            continue;
        }
        if (i + 32 <= n) {
            o += block_avx2(in + i, out + o, escape, 0xFFFFFFFFu);
            i += 32;
            continue;
        }
        alignas(32) unsigned char last[32];
        std::size_t k = n - i;
        std::memcpy(last, in + i, k);
        std::memset(last + k, 42, 32 - k);
        o += block_avx2(last, out + o, escape, (std::uint32_t{1} << k) - 1);
        break;
    }
    return o;
}

// lines_scalar for decode_lines_avx2, with its state in the loop's form.
__attribute__((target("avx2"), always_inline)) inline std::size_t
lines_scalar_avx2(const unsigned char* in, std::size_t i, std::size_t to, std::size_t avail,
                  unsigned char* out, std::size_t& o, yenc_lines_state& st, bool& escape,
                  __m256i& prev_lf)
{
    st.escape = escape;
    st.line_start = (_mm256_movemask_epi8(prev_lf) >> 31) != 0;
    std::size_t j = lines_scalar(in, i, to, avail, out, o, st);
    escape = st.escape;
    prev_lf = st.line_start
                  ? _mm256_set_epi64x(static_cast<long long>(0xFF00000000000000ull), 0, 0, 0)
                  : _mm256_setzero_si256();
    return j;
}

// Many lines, 32 bytes at a time. A block goes the vector way when no line
// in it starts with '.' or "=y" and no '=' in it is followed by '=', CR or
// LF (bad input, or an escape at a line end; the byte after the block
// counts too): then its '=', LF and line-end CR bytes are packed out with
// one shuffle per 16 bytes (wide_compact) and the byte after each '='
// loses 64 more. Every other block goes by the scalar rules, which stop
// before a line that is the line path's. The whole test is on vectors,
// with one branch a block, and what one block tells the next (an escape in
// its last byte, an LF there) is carried in vectors too; only an escape
// left by the scalar rules takes one more scalar step. On the bodies
// encoders write, every block goes the vector way.
__attribute__((target("avx2,popcnt"))) std::size_t
decode_lines_avx2(const unsigned char* in, std::size_t n, std::size_t avail, unsigned char* out,
                  std::size_t& produced, yenc_lines_state& st)
{
    const wide_compact_table& lut = wide_compact();
    const __m256i k_eq = _mm256_set1_epi8('=');
    const __m256i k_lf = _mm256_set1_epi8('\n');
    const __m256i k_cr = _mm256_set1_epi8('\r');
    const __m256i k_dot = _mm256_set1_epi8('.');
    const __m256i k_y = _mm256_set1_epi8('y');
    const __m256i k42 = _mm256_set1_epi8(42);
    const __m256i k64 = _mm256_set1_epi8(64);
    const __m256i last = _mm256_set_epi64x(static_cast<long long>(0xFF00000000000000ull), 0, 0, 0);
    std::size_t i = 0;
    std::size_t o = 0;
    // In locals: the stores into out could alias st. prev_lf: the LF bytes
    // of the block before (only its last byte counts: a line starts here).
    bool escape = st.escape;
    __m256i prev_lf = st.line_start ? last : _mm256_setzero_si256();
    // prev_eq: the '=' bytes of the block before, when it went this way
    // (its last one escapes this block's first byte, which the check of
    // that block found to be data).
    __m256i prev_eq = _mm256_setzero_si256();
    while (i + 32 <= n && i + 33 <= avail) {
        if (escape) {
            std::size_t j = lines_scalar_avx2(in, i, i + 1, avail, out, o, st, escape, prev_lf);
            prev_eq = _mm256_setzero_si256();
            if (j == i) {
                produced = o;
                return i;
            }
            i = j;
            continue;
        }
        // v: the block; w: the same one byte on, which tells what follows
        // each byte (w's last byte is the one after the block).
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 1));
        __m256i e = _mm256_cmpeq_epi8(v, k_eq);
        __m256i l = _mm256_cmpeq_epi8(v, k_lf);
        __m256i next_lf = _mm256_cmpeq_epi8(w, k_lf);
        __m256i drop = _mm256_or_si256(_mm256_or_si256(e, l),
                                       _mm256_and_si256(_mm256_cmpeq_epi8(v, k_cr), next_lf));
        __m256i bad = _mm256_and_si256(
            e, _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(w, k_eq), next_lf),
                               _mm256_cmpeq_epi8(w, k_cr)));
        // The bytes that start a line: l one byte on, across the lanes and
        // from the block before.
        __m256i starts = _mm256_alignr_epi8(l, _mm256_permute2x128_si256(l, prev_lf, 0x03), 15);
        __m256i check = _mm256_or_si256(
            bad, _mm256_and_si256(starts,
                                  _mm256_or_si256(_mm256_cmpeq_epi8(v, k_dot),
                                                  _mm256_and_si256(e, _mm256_cmpeq_epi8(w, k_y)))));
        if (!_mm256_testz_si256(check, check)) {
            escape = (_mm256_movemask_epi8(prev_eq) >> 31) != 0;
            std::size_t j = lines_scalar_avx2(in, i, i + 32, avail, out, o, st, escape, prev_lf);
            prev_eq = _mm256_setzero_si256();
            if (j < i + 32) {
                produced = o;
                return j;
            }
            i = j;
            continue;
        }
        __m256i after = _mm256_alignr_epi8(e, _mm256_permute2x128_si256(e, prev_eq, 0x03), 15);
        v = _mm256_sub_epi8(_mm256_sub_epi8(v, k42), _mm256_and_si256(after, k64));
        auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(drop));
        std::uint32_t lo = mask & 0xFFFF;
        std::uint32_t hi = mask >> 16;
        __m256i idx = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(lut.index[lo]))),
            _mm_load_si128(reinterpret_cast<const __m128i*>(lut.index[hi])), 1);
        __m256i packed = _mm256_shuffle_epi8(v, idx);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), _mm256_castsi256_si128(packed));
        o += 16 - static_cast<std::size_t>(__builtin_popcount(lo));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), _mm256_extracti128_si256(packed, 1));
        o += 16 - static_cast<std::size_t>(__builtin_popcount(hi));
        prev_lf = l;
        prev_eq = e;
        i += 32;
    }
    st.escape = escape || (_mm256_movemask_epi8(prev_eq) >> 31) != 0;
    st.line_start = (_mm256_movemask_epi8(prev_lf) >> 31) != 0;
    i = lines_scalar(in, i, n, avail, out, o, st);
    produced = o;
    return i;
}
#endif

using decode_fn = std::size_t (*)(const unsigned char*, std::size_t, unsigned char*, bool&);

struct decode_choice {
    decode_fn fn;
    const char* kind;
};

decode_choice choose_decoder()
{
#ifdef KESTROVA_YENC_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt"))
        return {decode_avx2, "avx2"};
    if (__builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt"))
        return {decode_ssse3, "ssse3"};
#endif
    return {decode_scalar, "portable"};
}

const decode_choice& chosen()
{
    static const decode_choice c = choose_decoder();
    return c;
}

} // namespace

std::size_t yenc_decode_lines_portable(const unsigned char* in, std::size_t n, std::size_t avail,
                                       unsigned char* out, std::size_t& produced,
                                       yenc_lines_state& st)
{
    std::size_t o = 0;
    std::size_t i = lines_scalar(in, 0, n, std::max(n, avail), out, o, st);
    produced = o;
    return i;
}

std::size_t yenc_decode_lines_fast(const unsigned char* in, std::size_t n, std::size_t avail,
                                   unsigned char* out, std::size_t& produced, yenc_lines_state& st)
{
    avail = std::max(n, avail);
#ifdef KESTROVA_YENC_X86
    static const bool avx2 = std::string_view(chosen().kind) == "avx2";
    if (avx2)
        return decode_lines_avx2(in, n, avail, out, produced, st);
#endif
    return yenc_decode_lines_portable(in, n, avail, out, produced, st);
}

bool yenc_decode_lines_as(const char* kind, const unsigned char* in, std::size_t n,
                          std::size_t avail, unsigned char* out, std::size_t& produced,
                          yenc_lines_state& st, std::size_t& taken)
{
    std::string_view k = kind;
    if (k == "portable") {
        taken = yenc_decode_lines_portable(in, n, avail, out, produced, st);
        return true;
    }
#ifdef KESTROVA_YENC_X86
    __builtin_cpu_init();
    if (k == "avx2" && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")) {
        taken = decode_lines_avx2(in, n, std::max(n, avail), out, produced, st);
        return true;
    }
#endif
    return false;
}

std::size_t yenc_decode_portable(const unsigned char* in, std::size_t n, unsigned char* out,
                                 bool& escape)
{
    return decode_scalar(in, n, out, escape);
}

std::size_t yenc_decode_fast(const unsigned char* in, std::size_t n, unsigned char* out,
                             bool& escape)
{
    return chosen().fn(in, n, out, escape);
}

const char* yenc_decode_kind()
{
    return chosen().kind;
}

bool yenc_decode_as(const char* kind, const unsigned char* in, std::size_t n, unsigned char* out,
                    bool& escape, std::size_t& produced)
{
    std::string_view k = kind;
    decode_fn fn = nullptr;
    if (k == "portable")
        fn = decode_scalar;
#ifdef KESTROVA_YENC_X86
    __builtin_cpu_init();
    if (k == "ssse3" && __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt"))
        fn = decode_ssse3;
    if (k == "avx2" && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt"))
        fn = decode_avx2;
#endif
    if (fn == nullptr)
        return false;
    produced = fn(in, n, out, escape);
    return true;
}

std::uint32_t crc32_update(std::uint32_t crc, std::span<const unsigned char> bytes)
{
#ifdef KESTROVA_HAVE_ISAL
    // ISA-L's folding CRC: the same CRC as zlib's, several times faster
    // where zlib has no carry-less multiply path.
    return crc32_gzip_refl(crc, bytes.data(), bytes.size());
#endif
    // zlib takes at most UINT_MAX bytes a call.
    while (!bytes.empty()) {
        std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
        crc = static_cast<std::uint32_t>(::crc32(crc, bytes.data(), static_cast<uInt>(n)));
        bytes = bytes.subspan(n);
    }
    return crc;
}

const char* crc32_kind()
{
#ifdef KESTROVA_HAVE_ISAL
    return "isa-l";
#else
    return "zlib";
#endif
}

std::uint32_t crc32_join(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b)
{
    return static_cast<std::uint32_t>(
        ::crc32_combine64(crc_a, crc_b, static_cast<z_off64_t>(length_b)));
}

std::string yenc_flag_text(unsigned flags)
{
    static constexpr std::pair<unsigned, const char*> texts[] = {
        {YENC_MALFORMED_BEGIN, "the =ybegin line is malformed"},
        {YENC_MALFORMED_PART, "the =ypart line is missing or malformed"},
        {YENC_MALFORMED_END, "the =yend line is malformed"},
        {YENC_SIZE_OUT_OF_RANGE, "the declared size is implausibly large"},
        {YENC_BAD_PART_NUMBER, "the part number is 0, above the total, or the total is too large"},
        {YENC_BAD_RANGE, "the part's begin/end lie outside the file or are reversed"},
        {YENC_NAME_HAS_PATH, "the file name has folder parts"},
        {YENC_NAME_HAS_CONTROL, "the file name has control characters"},
        {YENC_NAME_TOO_LONG, "the file name is too long"},
        {YENC_MISSING_YEND, "the =yend line is missing"},
        {YENC_SIZE_MISMATCH, "the decoded size differs from the declared size"},
        {YENC_PART_MISMATCH, "=yend names another part than =ybegin"},
        {YENC_ESCAPE_AT_LINE_END, "an escape stands at a line end"},
        {YENC_SINK_FAILED, "the decoded data could not be written"},
    };
    std::string s;
    for (const auto& [bit, text] : texts) {
        if ((flags & bit) == 0)
            continue;
        if (!s.empty())
            s += "; ";
        s += text;
    }
    return s;
}

bool is_ybegin_line(std::string_view line)
{
    return starts_keyword(without_line_end(line), "=ybegin");
}

unsigned parse_ybegin(std::string_view line, yenc_header& h)
{
    line = without_line_end(line);
    unsigned flags = 0;
    if (!starts_keyword(line, "=ybegin"))
        return YENC_MALFORMED_BEGIN;
    for_each_field(line.substr(7), [&](std::string_view key, std::string_view value) {
        if (key == "name") {
            h.has_name = true;
            h.name.assign(value.substr(0, YENC_MAX_NAME));
            flags |= check_name(value);
        } else if (key == "size") {
            if (parse_decimal(value, h.size))
                h.has_size = true;
            else
                flags |= YENC_MALFORMED_BEGIN;
        } else if (key == "part") {
            if (parse_count(value, h.part))
                h.has_part = true;
            else
                flags |= YENC_MALFORMED_BEGIN;
        } else if (key == "total") {
            if (!parse_count(value, h.total))
                flags |= YENC_MALFORMED_BEGIN;
        } else if (key == "line") {
            if (!parse_count(value, h.line))
                flags |= YENC_MALFORMED_BEGIN;
        }
    });
    if (!h.has_size || !h.has_name)
        flags |= YENC_MALFORMED_BEGIN;
    if (h.has_size && h.size > YENC_MAX_FILE_SIZE)
        flags |= YENC_SIZE_OUT_OF_RANGE;
    if (h.total > YENC_MAX_PARTS ||
        (h.has_part && (h.part == 0 || (h.total > 0 && h.part > h.total))))
        flags |= YENC_BAD_PART_NUMBER;
    return flags;
}

unsigned parse_ypart(std::string_view line, yenc_header& h)
{
    line = without_line_end(line);
    if (!starts_keyword(line, "=ypart"))
        return YENC_MALFORMED_PART;
    unsigned flags = 0;
    bool has_begin = false;
    bool has_end = false;
    for_each_field(line.substr(6), [&](std::string_view key, std::string_view value) {
        if (key == "begin")
            has_begin = parse_decimal(value, h.begin);
        else if (key == "end")
            has_end = parse_decimal(value, h.end);
    });
    if (!has_begin || !has_end)
        return flags | YENC_MALFORMED_PART;
    h.has_range = true;
    if (h.end > YENC_MAX_FILE_SIZE)
        flags |= YENC_SIZE_OUT_OF_RANGE;
    if (h.begin == 0 || h.end < h.begin || (h.has_size && h.end > h.size))
        flags |= YENC_BAD_RANGE;
    return flags;
}

unsigned parse_yend(std::string_view line, yenc_header& h)
{
    line = without_line_end(line);
    if (!starts_keyword(line, "=yend"))
        return YENC_MALFORMED_END;
    unsigned flags = 0;
    for_each_field(line.substr(5), [&](std::string_view key, std::string_view value) {
        bool ok = true;
        if (key == "size")
            ok = h.has_end_size = parse_decimal(value, h.end_size);
        else if (key == "part")
            ok = h.has_end_part = parse_count(value, h.end_part);
        else if (key == "pcrc32")
            ok = h.has_pcrc32 = parse_crc(value, h.pcrc32);
        else if (key == "crc32")
            ok = h.has_crc32 = parse_crc(value, h.crc32);
        if (!ok)
            flags |= YENC_MALFORMED_END;
    });
    return flags;
}

yenc_decoder::yenc_decoder(byte_sink& sink) : sink_(sink) {}

bool yenc_decoder::whole_file() const
{
    const yenc_header& h = header_;
    if (!h.has_part)
        return true;
    return h.part == 1 && h.total <= 1 && h.has_range && h.begin == 1 && h.has_size &&
           h.end == h.size;
}

yenc_decoder::feed_result yenc_decoder::feed(std::span<const unsigned char> bytes)
{
    std::string_view line = without_line_end(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    switch (state_) {
    case state::done:
        return feed_result::not_taken;
    case state::before_begin:
        if (!starts_keyword(line, "=ybegin"))
            return feed_result::not_taken;
        flags_ |= parse_ybegin(line, header_);
        out_.resize(BUFFER + SLACK);
        state_ = header_.has_part ? state::expect_part : state::data;
        return feed_result::taken;
    case state::expect_part:
        state_ = state::data;
        if (starts_keyword(line, "=ypart")) {
            flags_ |= parse_ypart(line, header_);
            return feed_result::taken;
        }
        flags_ |= YENC_MALFORMED_PART;
        break;
    case state::data:
        break;
    }
    if (line.size() >= 2 && line[0] == '=' && line[1] == 'y') {
        if (starts_keyword(line, "=yend")) {
            flags_ |= parse_yend(line, header_);
            end_block();
            return feed_result::finished;
        }
        if (starts_keyword(line, "=ybegin")) {
            flags_ |= YENC_MISSING_YEND;
            end_block();
            return feed_result::not_taken;
        }
        if (starts_keyword(line, "=ypart")) {
            flags_ |= YENC_MALFORMED_PART;
            return feed_result::taken;
        }
    }
    decode_data(reinterpret_cast<const unsigned char*>(line.data()), line.size());
    if (escape_pending_)
        flags_ |= YENC_ESCAPE_AT_LINE_END;
    return feed_result::taken;
}

std::size_t yenc_decoder::feed_lines(std::span<const unsigned char> bytes)
{
    if (state_ != state::data)
        return 0;
    yenc_lines_state st;
    st.escape = escape_pending_;
    std::size_t taken = 0;
    while (taken < bytes.size()) {
        if (used_ == BUFFER)
            flush();
        std::size_t chunk = std::min(bytes.size() - taken, BUFFER - used_);
        std::size_t produced = 0;
        std::size_t t = yenc_decode_lines_fast(bytes.data() + taken, chunk, bytes.size() - taken,
                                               out_.data() + used_, produced, st);
        used_ += produced;
        taken += t;
        if (t < chunk)
            break; // a line for feed()
    }
    escape_pending_ = st.escape;
    if (st.escape_at_line_end)
        flags_ |= YENC_ESCAPE_AT_LINE_END;
    return taken;
}

void yenc_decoder::decode_data(const unsigned char* p, std::size_t n)
{
    while (n > 0) {
        if (used_ == BUFFER)
            flush();
        std::size_t chunk = std::min(n, BUFFER - used_);
        used_ += yenc_decode_fast(p, chunk, out_.data() + used_, escape_pending_);
        p += chunk;
        n -= chunk;
    }
}

void yenc_decoder::flush()
{
    if (used_ == 0)
        return;
    std::span<const unsigned char> bytes(out_.data(), used_);
    crc_ = crc32_update(crc_, bytes);
    decoded_ += used_;
    if (sink_ok_ && !sink_.write(bytes)) {
        sink_ok_ = false;
        flags_ |= YENC_SINK_FAILED;
    }
    used_ = 0;
}

void yenc_decoder::finish()
{
    if (state_ == state::before_begin || state_ == state::done)
        return;
    flags_ |= YENC_MISSING_YEND;
    end_block();
}

void yenc_decoder::end_block()
{
    flush();
    state_ = state::done;
    out_.clear();
    out_.shrink_to_fit();
    const yenc_header& h = header_;
    if (h.has_end_size && h.end_size != decoded_)
        flags_ |= YENC_SIZE_MISMATCH;
    if (h.has_range && h.end >= h.begin && h.end - h.begin + 1 != decoded_)
        flags_ |= YENC_SIZE_MISMATCH;
    if (!h.has_part && h.has_size && h.size != decoded_)
        flags_ |= YENC_SIZE_MISMATCH;
    if (h.has_part && h.has_end_part && h.end_part != h.part)
        flags_ |= YENC_PART_MISMATCH;
    if (h.has_pcrc32)
        part_crc_ = h.pcrc32 == crc_ ? crc_check::ok : crc_check::bad;
    if (whole_file() && h.has_crc32) {
        file_crc_ = h.crc32 == crc_ ? crc_check::ok : crc_check::bad;
        if (!h.has_pcrc32)
            part_crc_ = file_crc_;
    }
}

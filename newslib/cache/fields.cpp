// See fields.h.
#include "fields.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KESTROVA_FIND_TABS_AVX2 1
#endif

namespace {

// The bits of one block of up to 16 bytes that are tabs (and CR or LF).
std::uint32_t block_mask(const char* p, std::size_t n, bool line_end)
{
#if defined(__SSE2__)
    if (n == 16) {
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i hit = _mm_cmpeq_epi8(b, _mm_set1_epi8('\t'));
        if (line_end)
            hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('\r')),
                                                 _mm_cmpeq_epi8(b, _mm_set1_epi8('\n'))));
        return static_cast<std::uint32_t>(_mm_movemask_epi8(hit));
    }
#endif
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] == '\t' || (line_end && (p[i] == '\r' || p[i] == '\n')))
            mask |= 1u << i;
    return mask;
}

// Takes one block's hits (bit k: the byte at base + k is a tab, or a line
// end when those count) into `tabs`. True when the search is over: at a line
// end, or with `max` tabs found when `to_last` (nothing past them wanted).
[[gnu::always_inline]] inline bool take_hits(const char* p, std::size_t base, std::uint32_t mask,
                                             std::size_t max, bool to_last, tab_positions& tabs)
{
    for (; mask != 0; mask &= mask - 1) {
        std::size_t at = base + static_cast<std::size_t>(__builtin_ctz(mask));
        if (p[at] != '\t') {
            tabs.end = at;
            return true;
        }
        if (tabs.count < max) {
            tabs.at[tabs.count++] = at;
            if (tabs.count == max && to_last)
                return true;
        }
    }
    return false;
}

// The 16-byte search from `from` on.
[[gnu::always_inline]] inline void find_tabs_from(std::string_view text, std::size_t from,
                                                  std::size_t max, bool line_end, bool to_last,
                                                  tab_positions& tabs)
{
    const char* p = text.data();
    for (std::size_t i = from; i < text.size(); i += 16) {
        std::size_t n = std::min<std::size_t>(16, text.size() - i);
        if (take_hits(p, i, block_mask(p + i, n, line_end), max, to_last, tabs))
            return;
    }
}

} // namespace

namespace {

// go_on: with line_end, the search goes on past the last tab wanted to find
// the line end.
// Readies `tabs` for a search of `text`; false when there is nothing to
// look for. `max` is cut to what `tabs` holds, `to_last` tells whether the
// search ends at the last tab wanted.
[[gnu::always_inline]] inline bool start_search(std::string_view text, std::size_t& max,
                                                bool line_end, bool go_on, bool& to_last,
                                                tab_positions& tabs)
{
    max = std::min(max, tab_positions::capacity);
    tabs.count = 0;
    tabs.end = text.size();
    to_last = !(line_end && go_on);
    return !(max == 0 && to_last);
}

void find_tabs_in(std::string_view text, std::size_t max, bool line_end, bool go_on,
                  tab_positions& tabs)
{
    bool to_last = false;
    if (start_search(text, max, line_end, go_on, to_last, tabs))
        find_tabs_from(text, 0, max, line_end, to_last, tabs);
}

#if defined(KESTROVA_FIND_TABS_AVX2)
// The same search 32 bytes a step where the processor has AVX2 (overview
// lines are a few hundred bytes: half the steps of the 16-byte one). The
// last part shorter than 32 bytes goes by the 16-byte blocks.
__attribute__((target("avx2"))) void find_tabs_avx2(std::string_view text, std::size_t max,
                                                    bool line_end, bool go_on, tab_positions& tabs)
{
    bool to_last = false;
    if (!start_search(text, max, line_end, go_on, to_last, tabs))
        return;
    const char* p = text.data();
    const __m256i tab = _mm256_set1_epi8('\t'), cr = _mm256_set1_epi8('\r'),
                  lf = _mm256_set1_epi8('\n');
    std::size_t i = 0;
    for (; i + 32 <= text.size(); i += 32) {
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        __m256i hit = _mm256_cmpeq_epi8(b, tab);
        if (line_end)
            hit = _mm256_or_si256(
                hit, _mm256_or_si256(_mm256_cmpeq_epi8(b, cr), _mm256_cmpeq_epi8(b, lf)));
        if (take_hits(p, i, static_cast<std::uint32_t>(_mm256_movemask_epi8(hit)), max, to_last,
                      tabs))
            return;
    }
    find_tabs_from(text, i, max, line_end, to_last, tabs);
}

// Worked out before main: the processor's features are read first, as a
// test run from a constructor must.
const bool have_avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif

void find_tabs_fast(std::string_view text, std::size_t max, bool line_end, bool go_on,
                    tab_positions& tabs)
{
#if defined(KESTROVA_FIND_TABS_AVX2)
    if (have_avx2)
        return find_tabs_avx2(text, max, line_end, go_on, tabs);
#endif
    find_tabs_in(text, max, line_end, go_on, tabs);
}

void find_tabs_simple_in(std::string_view text, std::size_t max, bool line_end, bool go_on,
                         tab_positions& tabs)
{
    max = std::min(max, tab_positions::capacity);
    tabs.count = 0;
    tabs.end = text.size();
    if (max == 0 && !(line_end && go_on))
        return;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        if (line_end && (ch == '\r' || ch == '\n')) {
            tabs.end = i;
            return;
        }
        if (ch == '\t' && tabs.count < max) {
            tabs.at[tabs.count++] = i;
            if (tabs.count == max && !(line_end && go_on))
                return;
        }
    }
}

} // namespace

void find_tabs(std::string_view text, std::size_t max, bool stop_at_line_end, tab_positions& tabs)
{
    find_tabs_fast(text, max, stop_at_line_end, true, tabs);
}

void find_tabs_simple(std::string_view text, std::size_t max, bool stop_at_line_end,
                      tab_positions& tabs)
{
    find_tabs_simple_in(text, max, stop_at_line_end, true, tabs);
}

void find_tabs_to_last(std::string_view text, std::size_t max, tab_positions& tabs)
{
    find_tabs_fast(text, max, true, false, tabs);
}

void find_tabs_to_last_simple(std::string_view text, std::size_t max, tab_positions& tabs)
{
    find_tabs_simple_in(text, max, true, false, tabs);
}

void find_tabs_16(std::string_view text, std::size_t max, bool stop_at_line_end,
                  tab_positions& tabs)
{
    find_tabs_in(text, max, stop_at_line_end, true, tabs);
}

namespace {

// Takes one block's tab, LF and special bits (bit k: the byte at base + k)
// into `scan`; true when the block holds the LF. Specials count only before
// the LF and before the max-th tab.
[[gnu::always_inline]] inline bool take_line_block(std::size_t base, std::uint32_t tab,
                                                   std::uint32_t lf, std::uint32_t special,
                                                   std::size_t max, std::size_t texts,
                                                   line_scan& scan)
{
    std::uint32_t before = lf != 0 ? (lf & (0u - lf)) - 1 : ~0u; // below the first LF
    tab &= before;
    special = scan.tabs.count < texts ? special & before : 0;
    for (; tab != 0 && scan.tabs.count < max; tab &= tab - 1) {
        scan.tabs.at[scan.tabs.count++] = base + static_cast<std::size_t>(__builtin_ctz(tab));
        if (scan.tabs.count == texts)
            special &= (tab & (0u - tab)) - 1; // below the tab that ends the texts
    }
    if (special != 0 && scan.first_special == static_cast<std::size_t>(-1))
        scan.first_special = base + static_cast<std::size_t>(__builtin_ctz(special));
    if (lf == 0)
        return false;
    scan.tabs.end = base + static_cast<std::size_t>(__builtin_ctz(lf));
    if (scan.first_special == static_cast<std::size_t>(-1))
        scan.first_special = scan.tabs.end;
    return true;
}

// The bits of one block of up to 16 bytes.
[[gnu::always_inline]] inline void line_block_masks(const char* p, std::size_t n,
                                                    std::uint32_t& tab, std::uint32_t& lf,
                                                    std::uint32_t& special)
{
#if defined(__SSE2__)
    if (n == 16) {
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        tab = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_set1_epi8('\t'))));
        lf = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_set1_epi8('\n'))));
        // NUL and the 8-bit bytes are the signed bytes below 1.
        __m128i odd = _mm_or_si128(_mm_cmplt_epi8(b, _mm_set1_epi8(1)),
                                   _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('\r')),
                                                _mm_cmpeq_epi8(b, _mm_set1_epi8('='))));
        special = static_cast<std::uint32_t>(_mm_movemask_epi8(odd));
        return;
    }
#endif
    tab = lf = special = 0;
    for (std::size_t i = 0; i < n; ++i) {
        auto ch = static_cast<unsigned char>(p[i]);
        if (ch == '\t')
            tab |= 1u << i;
        else if (ch == '\n')
            lf |= 1u << i;
        else if (ch == 0 || ch == '\r' || ch == '=' || ch >= 0x80)
            special |= 1u << i;
    }
}

[[gnu::always_inline]] inline bool scan_line_from(std::string_view text, std::size_t from,
                                                  std::size_t max, std::size_t texts,
                                                  line_scan& scan)
{
    const char* p = text.data();
    for (std::size_t i = from; i < text.size(); i += 16) {
        std::size_t n = std::min<std::size_t>(16, text.size() - i);
        std::uint32_t tab, lf, special;
        line_block_masks(p + i, n, tab, lf, special);
        if (take_line_block(i, tab, lf, special, max, texts, scan))
            return true;
    }
    return false;
}

void start_line_scan(std::size_t& max, line_scan& scan)
{
    max = std::min(max, tab_positions::capacity);
    scan.tabs.count = 0;
    scan.first_special = static_cast<std::size_t>(-1);
}

#if defined(KESTROVA_FIND_TABS_AVX2)
// The 64 bits of two 32-byte compares.
__attribute__((target("avx2"), always_inline)) inline std::uint64_t mask64(__m256i low,
                                                                           __m256i high)
{
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high))) << 32;
}

// The bytes a header text must be looked at closely for: NUL and the 8-bit
// bytes (the signed bytes below 1), CR and "=".
__attribute__((target("avx2"), always_inline)) inline __m256i special_bytes(__m256i b)
{
    return _mm256_or_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(1), b),
                           _mm256_or_si256(_mm256_cmpeq_epi8(b, _mm256_set1_epi8('\r')),
                                           _mm256_cmpeq_epi8(b, _mm256_set1_epi8('='))));
}

__attribute__((target("avx2"))) bool scan_line_avx2(std::string_view text, std::size_t max,
                                                    std::size_t texts, line_scan& scan)
{
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    // The count and the special's place in locals: a store into tabs.at
    // could be one into them for all the compiler knows.
    std::size_t count = 0, special_at = none;
    const char* p = text.data();
    const __m256i tab = _mm256_set1_epi8('\t'), lf = _mm256_set1_epi8('\n');
    std::size_t i = 0;
    // 64 bytes a step: an overview line takes about five.
    for (; i + 64 <= text.size(); i += 64) {
        __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
        std::uint64_t ends = mask64(_mm256_cmpeq_epi8(b0, lf), _mm256_cmpeq_epi8(b1, lf));
        std::uint64_t before = ends != 0 ? (ends & (0 - ends)) - 1 : ~std::uint64_t{0};
        std::uint64_t tabs =
            mask64(_mm256_cmpeq_epi8(b0, tab), _mm256_cmpeq_epi8(b1, tab)) & before;
        std::uint64_t special =
            count < texts ? mask64(special_bytes(b0), special_bytes(b1)) & before : 0;
        for (; tabs != 0 && count < max; tabs &= tabs - 1) {
            scan.tabs.at[count++] = i + static_cast<std::size_t>(__builtin_ctzll(tabs));
            if (count == texts)
                special &= (tabs & (0 - tabs)) - 1; // below the tab that ends the texts
        }
        if (special != 0 && special_at == none)
            special_at = i + static_cast<std::size_t>(__builtin_ctzll(special));
        if (ends != 0) {
            scan.tabs.count = count;
            scan.tabs.end = i + static_cast<std::size_t>(__builtin_ctzll(ends));
            scan.first_special = special_at == none ? scan.tabs.end : special_at;
            return true;
        }
    }
    scan.tabs.count = count;
    scan.first_special = special_at;
    return scan_line_from(text, i, max, texts, scan);
}
#endif

} // namespace

bool scan_line(std::string_view text, std::size_t max, line_scan& scan, std::size_t texts)
{
    start_line_scan(max, scan);
    texts = std::min(texts, max);
#if defined(KESTROVA_FIND_TABS_AVX2)
    if (have_avx2)
        return scan_line_avx2(text, max, texts, scan);
#endif
    return scan_line_from(text, 0, max, texts, scan);
}

bool scan_line_simple(std::string_view text, std::size_t max, line_scan& scan, std::size_t texts)
{
    start_line_scan(max, scan);
    texts = std::min(texts, max);
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto ch = static_cast<unsigned char>(text[i]);
        if (ch == '\n') {
            scan.tabs.end = i;
            if (scan.first_special == static_cast<std::size_t>(-1))
                scan.first_special = i;
            return true;
        }
        if (ch == '\t') {
            if (scan.tabs.count < max)
                scan.tabs.at[scan.tabs.count++] = i;
        } else if ((ch == 0 || ch == '\r' || ch == '=' || ch >= 0x80) && scan.tabs.count < texts &&
                   scan.first_special == static_cast<std::size_t>(-1)) {
            scan.first_special = i;
        }
    }
    return false;
}

namespace {

// The line whose first CR or LF stands at `end`: `next` just past its LF,
// which is there, right after a CR there, or further on.
[[gnu::always_inline]] inline bool finish_line(std::string_view buffer, std::size_t end,
                                               std::size_t& next)
{
    const char* p = buffer.data();
    if (p[end] == '\n') {
        next = end + 1;
        return true;
    }
    if (end + 1 < buffer.size() && p[end + 1] == '\n') {
        next = end + 2;
        return true;
    }
    const void* lf = std::memchr(p + end + 1, '\n', buffer.size() - end - 1);
    if (!lf)
        return false;
    next = static_cast<std::size_t>(static_cast<const char*>(lf) - p) + 1;
    return true;
}

bool find_line_and_tabs_general(std::string_view buffer, std::size_t max, tab_positions& tabs,
                                std::size_t& next, bool simple)
{
    const void* lf = std::memchr(buffer.data(), '\n', buffer.size());
    if (!lf)
        return false;
    next = static_cast<std::size_t>(static_cast<const char*>(lf) - buffer.data()) + 1;
    if (simple)
        find_tabs_simple(buffer.substr(0, next), max, true, tabs);
    else
        find_tabs(buffer.substr(0, next), max, true, tabs);
    return true;
}

#if defined(KESTROVA_FIND_TABS_AVX2)
// The tabs and the line ends of a block as two masks, the tabs taken only
// below the first line end. A record of the header file is
// about 170 bytes with its last tab near its end, so one pass to the LF
// costs about what the search for the LF alone did.
__attribute__((target("avx2"))) bool find_line_and_tabs_avx2(std::string_view buffer,
                                                             std::size_t max, tab_positions& tabs,
                                                             std::size_t& next)
{
    max = std::min(max, tab_positions::capacity);
    // The count in a local: a store into tabs.at could be a store into
    // tabs.count for all the compiler knows.
    std::size_t count = 0;
    const char* p = buffer.data();
    const std::size_t size = buffer.size();
    const __m256i tab = _mm256_set1_epi8('\t'), cr = _mm256_set1_epi8('\r'),
                  lf = _mm256_set1_epi8('\n');
    std::size_t i = 0;
    // 64 bytes a step: a record takes three.
    for (; i + 64 <= size; i += 64) {
        __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
        std::uint64_t t = mask64(_mm256_cmpeq_epi8(b0, tab), _mm256_cmpeq_epi8(b1, tab));
        std::uint64_t e =
            mask64(_mm256_or_si256(_mm256_cmpeq_epi8(b0, cr), _mm256_cmpeq_epi8(b0, lf)),
                   _mm256_or_si256(_mm256_cmpeq_epi8(b1, cr), _mm256_cmpeq_epi8(b1, lf)));
        if (e != 0)
            t &= (e & (0 - e)) - 1; // only the tabs before the line end
        for (; t != 0 && count < max; t &= t - 1)
            tabs.at[count++] = i + static_cast<std::size_t>(__builtin_ctzll(t));
        if (e != 0) {
            tabs.count = count;
            tabs.end = i + static_cast<std::size_t>(__builtin_ctzll(e));
            return finish_line(buffer, tabs.end, next);
        }
    }
    for (; i < size; ++i) {
        char ch = p[i];
        if (ch == '\r' || ch == '\n') {
            tabs.count = count;
            tabs.end = i;
            return finish_line(buffer, i, next);
        }
        if (ch == '\t' && count < max)
            tabs.at[count++] = i;
    }
    return false;
}
#endif

} // namespace

bool find_line_and_tabs(std::string_view buffer, std::size_t max, tab_positions& tabs,
                        std::size_t& next)
{
#if defined(KESTROVA_FIND_TABS_AVX2)
    if (have_avx2)
        return find_line_and_tabs_avx2(buffer, max, tabs, next);
#endif
    return find_line_and_tabs_general(buffer, max, tabs, next, false);
}

bool find_line_and_tabs_simple(std::string_view buffer, std::size_t max, tab_positions& tabs,
                               std::size_t& next)
{
    return find_line_and_tabs_general(buffer, max, tabs, next, true);
}

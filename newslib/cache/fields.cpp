// See fields.h.
#include "fields.h"

#include <algorithm>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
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

} // namespace

void find_tabs(std::string_view text, std::size_t max, bool stop_at_line_end, tab_positions& tabs)
{
    max = std::min(max, tab_positions::capacity);
    tabs.count = 0;
    tabs.end = text.size();
    if (max == 0 && !stop_at_line_end)
        return;
    const char* p = text.data();
    for (std::size_t i = 0; i < text.size(); i += 16) {
        std::size_t n = std::min<std::size_t>(16, text.size() - i);
        for (std::uint32_t mask = block_mask(p + i, n, stop_at_line_end); mask != 0;
             mask &= mask - 1) {
            std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
            if (p[at] != '\t') {
                tabs.end = at;
                return;
            }
            if (tabs.count < max) {
                tabs.at[tabs.count++] = at;
                if (tabs.count == max && !stop_at_line_end)
                    return;
            }
        }
    }
}

void find_tabs_simple(std::string_view text, std::size_t max, bool stop_at_line_end,
                      tab_positions& tabs)
{
    max = std::min(max, tab_positions::capacity);
    tabs.count = 0;
    tabs.end = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        if (stop_at_line_end && (ch == '\r' || ch == '\n')) {
            tabs.end = i;
            return;
        }
        if (ch == '\t' && tabs.count < max) {
            tabs.at[tabs.count++] = i;
            if (tabs.count == max && !stop_at_line_end)
                return;
        }
    }
}

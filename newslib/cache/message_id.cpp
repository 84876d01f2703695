// The Message-ID normaliser; its rules are in message_id.h.
#include "message_id.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr std::size_t MAX_ID = 250; // RFC 3977: a Message-ID is at most 250 octets

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

namespace {

// The Message-ID's text between its angle brackets: surrounding blanks and
// one pair of brackets taken off, then checked; empty when it is no usable
// Message-ID.
bool usable_id_text(std::string_view t);

std::string_view message_id_core(std::string_view t)
{
    // The usual form, "<...>" with nothing around it, checked at once.
    if (t.size() >= 3 && t.front() == '<' && t.back() == '>') {
        std::string_view core = t.substr(1, t.size() - 2);
        if (core.size() + 2 <= MAX_ID && usable_id_text(core))
            return core;
    }
    while (!t.empty() && is_blank(t.front()))
        t.remove_prefix(1);
    while (!t.empty() && is_blank(t.back()))
        t.remove_suffix(1);
    if (t.size() >= 2 && t.front() == '<' && t.back() == '>')
        t = t.substr(1, t.size() - 2);
    if (t.empty() || t.size() + 2 > MAX_ID || !usable_id_text(t))
        return {};
    return t;
}

// No byte of the text is a control byte, a blank, DEL, '<' or '>'.
bool usable_id_text(std::string_view t)
{
    auto bad = [](unsigned char c) { return c <= 32 || c == 127 || c == '<' || c == '>'; };
#if defined(__SSE2__)
    // Sixteen bytes at a time (the last sixteen overlapping the others):
    // none at most 32 (unsigned), 127, '<' or '>'.
    if (t.size() >= 16) {
        auto block_bad = [](const char* p) {
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            __m128i hit = _mm_cmpeq_epi8(_mm_min_epu8(b, _mm_set1_epi8(32)), b);
            hit = _mm_or_si128(hit, _mm_cmpeq_epi8(b, _mm_set1_epi8(127)));
            hit = _mm_or_si128(hit, _mm_cmpeq_epi8(b, _mm_set1_epi8('<')));
            hit = _mm_or_si128(hit, _mm_cmpeq_epi8(b, _mm_set1_epi8('>')));
            return _mm_movemask_epi8(hit) != 0;
        };
        for (std::size_t i = 0; i + 16 < t.size(); i += 16)
            if (block_bad(t.data() + i))
                return false;
        return !block_bad(t.data() + t.size() - 16);
    }
#endif
    for (char c : t)
        if (bad(static_cast<unsigned char>(c)))
            return false;
    return true;
}

} // namespace

void normalise_message_id(std::string_view t, std::string& out)
{
    std::string_view core = message_id_core(t);
    out.clear();
    if (core.empty())
        return;
    out.reserve(core.size() + 2);
    out += '<';
    out += core;
    out += '>';
}

std::string_view normalised_message_id(std::string_view t, std::string& room)
{
    std::string_view core = message_id_core(t);
    if (core.empty())
        return {};
    const char* front = core.data();
    if (front > t.data() && front[-1] == '<' && front + core.size() < t.data() + t.size() &&
        front[core.size()] == '>')
        return std::string_view(front - 1, core.size() + 2); // as it stands
    normalise_message_id(core, room);
    return room;
}

std::string normalise_message_id(std::string_view t)
{
    std::string id;
    normalise_message_id(t, id);
    return id;
}

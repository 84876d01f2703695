#include "display_text.h"

namespace {

unsigned char byte_at(std::string_view text, std::size_t at)
{
    return static_cast<unsigned char>(text[at]);
}

bool in_range(std::string_view text, std::size_t at, unsigned lo, unsigned hi)
{
    if (at >= text.size())
        return false;
    unsigned b = byte_at(text, at);
    return b >= lo && b <= hi;
}

// The code point of the character that starts at text[at], and its length in
// bytes; a byte that starts no well-formed sequence stands for itself.
char32_t next_char(std::string_view text, std::size_t at, std::size_t& length)
{
    length = utf8_sequence_length(text, at);
    unsigned b = byte_at(text, at);
    if (length <= 1) {
        length = 1;
        return b;
    }
    char32_t c = b & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i)
        c = (c << 6) | (byte_at(text, at + i) & 0x3f);
    return c;
}

void put_utf16(char32_t c, std::u16string& out)
{
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
        return;
    }
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xd800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xdc00 + (c & 0x3ff)));
}

std::size_t utf16_length(char32_t c)
{
    return c < 0x10000 ? 1 : 2;
}

// Walks the pane's characters: line ends folded as pane_display_text says.
template <typename Sink> void walk_pane_text(std::string_view bytes, bool after_cr, Sink sink)
{
    bool cr = after_cr;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = 1;
        char32_t c = next_char(bytes, i, n);
        if (c == '\n' && cr) {
            cr = false; // the LF of a CR LF pair: its CR made the line end
        } else if (c == '\r' || c == '\n') {
            cr = c == '\r';
            sink(U'\n');
        } else {
            cr = false;
            sink(c);
        }
        i += n;
    }
}

} // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t at)
{
    if (at >= text.size())
        return 0;
    unsigned b = byte_at(text, at);
    if (b < 0x80)
        return 1;
    // RFC 3629 section 4: the second byte's range depends on the first.
    if (b >= 0xc2 && b <= 0xdf)
        return in_range(text, at + 1, 0x80, 0xbf) ? 2 : 0;
    if (b >= 0xe0 && b <= 0xef) {
        unsigned lo = b == 0xe0 ? 0xa0 : 0x80;
        unsigned hi = b == 0xed ? 0x9f : 0xbf;
        return in_range(text, at + 1, lo, hi) && in_range(text, at + 2, 0x80, 0xbf) ? 3 : 0;
    }
    if (b >= 0xf0 && b <= 0xf4) {
        unsigned lo = b == 0xf0 ? 0x90 : 0x80;
        unsigned hi = b == 0xf4 ? 0x8f : 0xbf;
        return in_range(text, at + 1, lo, hi) && in_range(text, at + 2, 0x80, 0xbf) &&
                       in_range(text, at + 3, 0x80, 0xbf)
                   ? 4
                   : 0;
    }
    return 0;
}

std::u16string display_text(std::string_view bytes)
{
    std::u16string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = 1;
        put_utf16(next_char(bytes, i, n), out);
        i += n;
    }
    return out;
}

void pane_display_text(std::string_view bytes, bool after_cr, std::u16string& out)
{
    walk_pane_text(bytes, after_cr, [&](char32_t c) { put_utf16(c, out); });
}

std::size_t pane_display_length(std::string_view bytes, bool after_cr)
{
    std::size_t units = 0;
    walk_pane_text(bytes, after_cr, [&](char32_t c) { units += utf16_length(c); });
    return units;
}

std::string cut_typed_text(std::string_view utf8, std::size_t limit)
{
    if (limit == 0)
        return {};
    std::size_t room = limit - 1;
    if (utf8.size() <= room)
        return std::string(utf8);
    std::size_t end = room;
    // Back up over continuation bytes to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xc0) == 0x80)
        --end;
    return std::string(utf8.substr(0, end));
}

/*
 * Check and replacement both walk the text through control_at, so they agree on what counts as a
 * control.
 */
#include "terminal_text.h"

namespace {

// How many bytes at text[i] make one control to be replaced (0: none).
std::size_t control_at(std::string_view text, std::size_t i, bool keep_layout)
{
    // Where char is signed, bytes from 0x80 up would otherwise be negative and pass for C0
    // controls.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f)
        return keep_layout && (c == '\t' || c == '\n') ? 0 : 1;
    // C2 at the very end, or before another byte as in C2 A9, is kept.
    if (c == 0xc2 && i + 1 < text.size()) {
        unsigned char next = static_cast<unsigned char>(text[i + 1]);
        if (next >= 0x80 && next <= 0x9f)
            return 2;
    }
    return 0;
}

} // namespace

bool is_terminal_safe(std::string_view text, bool keep_layout)
{
    for (std::size_t i = 0; i < text.size(); ++i)
        if (control_at(text, i, keep_layout))
            return false;
    return true;
}

std::string terminal_safe(std::string_view text, bool keep_layout)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = control_at(text, i, keep_layout);
        // C2 9B 41 becomes "?A".
        if (n) {
            out += '?';
            i += n;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// How the engine's byte texts are shown. The engine's texts are 8-bit bytes
// in mixed charsets: ISO 8859-1 and KOI8-R bytes out of decoded RFC 2047
// words, and raw UTF-8 from today's servers. A window shows every well-formed
// UTF-8 sequence (RFC 3629: shortest form, no surrogates, at most U+10FFFF)
// as its character and every other byte as its ISO 8859-1 character, so that
// a valid UTF-8 text reads as UTF-8 and any other text byte by byte. The rule
// looks at each sequence alone, so a text shows the same whether it came in
// one piece or line by line, and a search in the bytes finds what is shown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Length of the well-formed UTF-8 sequence that starts text[at], or 0 when
// the byte there does not start one (an ASCII byte counts as a sequence of 1).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// The characters shown for a text, as UTF-16.
std::u16string display_text(std::string_view bytes);

// The same for the output pane, whose lines end in a single '\n': a CR LF
// pair or a lone CR or LF becomes one '\n', the pair's '\n' standing for its
// LF being dropped. `after_cr` says the text before this one ended in CR, so
// that a pair cut between two appends still makes one line end.
void pane_display_text(std::string_view bytes, bool after_cr, std::u16string& out);
// How many UTF-16 units pane_display_text makes of these bytes.
std::size_t pane_display_length(std::string_view bytes, bool after_cr);

// Text typed into a window (UTF-8) cut to at most `limit` - 1 bytes, never
// inside a UTF-8 sequence, the way the engine's buffers cut texts read from
// controls.
std::string cut_typed_text(std::string_view utf8, std::size_t limit);

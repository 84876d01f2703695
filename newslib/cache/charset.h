// Header texts as UTF-8. A header field arrives as 7-bit text with RFC 2047
// encoded words ("=?charset?Q?...?=", "=?charset?B?...?=") in any charset, or
// as raw 8-bit bytes that today's servers mostly carry as UTF-8 and older
// ones as ISO 8859-1. decode_header_text turns either into UTF-8, converting
// the words' charsets with iconv (glibc), so that every text the engine
// stores, shows and uses as a file name is UTF-8.
//
// Pure functions of their arguments: nothing here touches a file, a socket
// or the engine's state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Whether the whole text is well-formed UTF-8 (RFC 3629).
bool is_utf8(std::string_view text);

// Each byte as its ISO 8859-1 character, in UTF-8.
std::string latin1_to_utf8(std::string_view text);

// 8-bit text of unknown charset: the text itself when it is valid UTF-8,
// else read as ISO 8859-1.
std::string utf8_or_latin1(std::string_view text);

// Converts bytes in the named charset to UTF-8. False, with `out` left
// empty, when iconv does not know the charset. A byte sequence the charset
// does not allow comes out as U+FFFD and the conversion goes on after it.
bool charset_to_utf8(std::string_view charset, std::string_view bytes, std::string& out);

// The longest start of a UTF-8 text that has at most `limit` bytes and does
// not end inside a character.
std::string_view cut_utf8(std::string_view text, std::size_t limit);

// A header field's text decoded: its encoded words in their charsets (Q and
// B, the white space between two adjacent words dropped, an underscore in a
// Q word a blank, words of one charset joined before conversion so that a
// character split across two words survives), everything else taken by
// utf8_or_latin1. A word whose charset iconv does not know, or that is not
// well formed, stays as it stands; a word that has lost its closing "?=" to a
// cut runs to the end of the text. A tab, CR, LF or NUL that a word decodes
// to becomes a blank, so a header record's fields stay apart. The result is
// cut to at most `limit` bytes, never inside a character.
std::string decode_header_text(std::string_view raw, std::size_t limit);

// Header files (format at the top of group.cpp) say in their range line
// which encoding their texts hold: this word after the three numbers marks
// a file whose texts are UTF-8. A file without it was written by an earlier
// version, whose texts are the raw bytes of each header.
inline constexpr const char* HEADER_FILE_UTF8_MARK = " UTF-8";
bool range_line_marks_utf8(std::string_view range_line);

// A line of an unmarked header file with each tab-separated field taken by
// utf8_or_latin1: what that line holds, in UTF-8.
std::string old_header_line_as_utf8(std::string_view line);

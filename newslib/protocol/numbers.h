// Strict parsing of what a server sends as numbers and replies. One checked
// parser for article numbers, used wherever one is read (replies, overview
// lines, header-file records), so that no stray blank, sign or trailing
// junk turns into a number and no overflow wraps around.
//
// An article number is 1 to 20 ASCII digits making up the whole field, with
// no blank, tab, sign or other character before or after it, and a value of
// at most max_article_number (2^63 - 1, the largest RFC 3977 allows, so that
// the difference of two numbers always fits a signed 64-bit integer). "0" is
// a number (a GROUP reply for an empty group names it); leading zeros are
// taken.
//
// A reply line is "DDD" or "DDD TEXT" (RFC 3977 section 3.2): three digits,
// the first 1 to 5, then the end of the line or one blank and the text, the
// line end (CR LF, or a lone LF) not included in the text. Anything else
// (an empty line, a lone ".", "2 x", "2000 x", a tab after the code) is not a
// reply.
#pragma once

#include <cstdint>
#include <string_view>

using article_number = std::uint64_t;
inline constexpr article_number max_article_number = 0x7fffffffffffffffULL;

// True when `field` is exactly an article number; `n` is set only then.
// Inline: the header fetch and the listing read three per header.
inline bool parse_article_number(std::string_view field, article_number& n)
{
    if (field.empty() || field.size() > 20)
        return false;
    article_number value = 0;
    if (field.size() <= 18) {
        // Eighteen digits never pass the largest number: no check per digit.
        for (char c : field) {
            unsigned digit = static_cast<unsigned>(c - '0');
            if (digit > 9)
                return false;
            value = value * 10 + digit;
        }
        n = value;
        return true;
    }
    for (char c : field) {
        if (c < '0' || c > '9')
            return false;
        unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (max_article_number - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    n = value;
    return true;
}

// Takes the blank-separated word at the front of `text` as an article
// number: `text` must start with the digits (no blank before), and they must
// end at a blank or the end; `rest` is what follows that one blank. For
// replies like "221 3000234 <45223423@example.com>".
bool take_article_number(std::string_view text, article_number& n, std::string_view& rest);

struct reply_line {
    int code = 0;
    std::string_view text; // after the blank, without the line end
};

// True when `line` (with or without its line end) is a reply line.
bool parse_reply_line(std::string_view line, reply_line& reply);

// The numbers of a 211 reply to GROUP: "COUNT FIRST LAST NAME" (the reply's
// text). False unless all three numbers and a name are there, one blank
// apart. A group with last < first is empty (RFC 3977 6.1.1.2); so is one
// with a count of 0.
struct group_counts {
    article_number count = 0;
    article_number first = 0;
    article_number last = 0;
    std::string_view name;
    bool empty() const { return count == 0 || last < first; }
};
bool parse_group_counts(std::string_view text, group_counts& counts);

// Value of a hexadecimal digit of either case; -1 for any other byte.
constexpr int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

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
#include <cstring>
#include <string_view>

using article_number = std::uint64_t;
inline constexpr article_number max_article_number = 0x7fffffffffffffffULL;

namespace number_detail {

// Up to eight digits as a number, eight at a time: `x` holds the n (1 to 8)
// bytes of the text in its low bytes (the first one lowest), nothing above.
// False when one of them is no digit.
[[gnu::always_inline]] inline bool eight_digits(std::uint64_t x, std::size_t n, std::uint64_t& value)
{
    const std::uint64_t ones = 0x0101010101010101ULL;
    std::uint64_t used = n == 8 ? ~0ULL : (1ULL << (8 * n)) - 1;
    // Every byte 0x30 to 0x3f, and still so with 6 added: a digit. With the
    // first test passed, the addition carries out of no byte.
    if (((x & (0xf0 * ones)) ^ (0x30 * ones & used)) != 0 ||
        (((x + (0x06 * ones & used)) & (0xf0 * ones)) ^ (0x30 * ones & used)) != 0)
        return false;
    std::uint64_t d = (x - (0x30 * ones & used)) << (8 * (8 - n)); // leading zeros in front
    d = (d * 10 + (d >> 8)) & 0x00ff00ff00ff00ffULL;
    d = (d * 100 + (d >> 16)) & 0x0000ffff0000ffffULL;
    value = (d * 10000 + (d >> 32)) & 0xffffffffULL;
    return true;
}

// The n (1 to 8) bytes at p, the first one lowest, read without going past them.
[[gnu::always_inline]] inline std::uint64_t load_up_to_eight(const char* p, std::size_t n)
{
    auto byte = [p](std::size_t i) {
        return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i]));
    };
    if (n >= 4) {
        std::uint32_t front = 0, back = 0;
        std::memcpy(&front, p, 4);
        std::memcpy(&back, p + n - 4, 4);
        return front | (static_cast<std::uint64_t>(back) << (8 * (n - 4)));
    }
    return byte(0) | (byte(n / 2) << (8 * (n / 2))) | (byte(n - 1) << (8 * (n - 1)));
}

} // namespace number_detail

// True when `field` is exactly an article number; `n` is set only then.
// Inline: the header fetch and the listing read three per header. Up to 16
// digits go eight at a time.
[[gnu::always_inline]] inline bool parse_article_number(std::string_view field, article_number& n)
{
    using namespace number_detail;
    std::size_t size = field.size();
    if (size == 0 || size > 20)
        return false;
    if (size <= 16) {
        std::uint64_t low = 0;
        if (size <= 8) {
            if (!eight_digits(load_up_to_eight(field.data(), size), size, low))
                return false;
            n = low;
            return true;
        }
        std::uint64_t high = 0;
        if (!eight_digits(load_up_to_eight(field.data(), size - 8), size - 8, high) ||
            !eight_digits(load_up_to_eight(field.data() + size - 8, 8), 8, low))
            return false;
        n = high * 100000000ULL + low; // under 10^16: no overflow
        return true;
    }
    article_number value = 0;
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

// The strict parsers of article numbers, reply lines and GROUP counts. What
// they accept must say back what was read: the digits of the number, the
// code of the line.
#include "fuzz_input.h"
#include "protocol/numbers.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text = as_text(data, size);
    article_number n = 0;
    // A byte at a time: what the eight-at-a-time reading must agree with.
    bool digits_only = !text.empty() && text.size() <= 20 &&
                       text.find_first_not_of("0123456789") == std::string_view::npos;
    unsigned long long expected = 0;
    bool fits = digits_only;
    for (char ch : text) {
        if (!fits)
            break;
        unsigned digit = static_cast<unsigned>(ch - '0');
        fits = expected <= (max_article_number - digit) / 10;
        expected = expected * 10 + digit;
    }
    if (parse_article_number(text, n) != fits || (fits && n != expected))
        std::abort();
    if (parse_article_number(text, n)) {
        if (n > max_article_number)
            std::abort();
        std::string_view digits =
            text.substr(std::min(text.find_first_not_of('0'), text.size() - 1));
        if (std::to_string(n) != digits)
            std::abort();
    }
    std::string_view rest;
    if (take_article_number(text, n, rest) && rest.size() >= text.size())
        std::abort();
    reply_line reply;
    if (parse_reply_line(text, reply)) {
        if (reply.code < 100 || reply.code > 599 || text.substr(0, 3) != std::to_string(reply.code))
            std::abort();
        if (reply.text.find_first_of("\r\n") != std::string_view::npos)
            std::abort();
    }
    group_counts counts;
    if (parse_group_counts(text, counts) &&
        (counts.name.empty() || counts.last > max_article_number))
        std::abort();
    return 0;
}

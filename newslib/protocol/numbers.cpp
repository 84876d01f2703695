/*
 * Splits server replies into parts without copying: the text and the group name handed back are
 * views into the caller's line and hold only as long as it does. parse_group_counts chains
 * take_article_number over a reply's text. On failure the outputs stay untouched.
 */
#include "numbers.h"

namespace {

std::string_view without_line_end(std::string_view line)
{
    // LF before CR: in CR LF the CR is last only once the LF is gone.
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

} // namespace

bool take_article_number(std::string_view text, article_number& n, std::string_view& rest)
{
    std::size_t end = text.find(' ');
    // Without a blank, end is npos and the word is all of text; a leading blank gives an empty
    // word, which is refused.
    std::string_view word = text.substr(0, end);
    if (!parse_article_number(word, n))
        return false;
    rest = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    return true;
}

bool parse_reply_line(std::string_view line, reply_line& reply)
{
    line = without_line_end(line);
    if (line.size() < 3)
        return false;
    if (line[0] < '1' || line[0] > '5' || line[1] < '0' || line[1] > '9' || line[2] < '0' ||
        line[2] > '9')
        return false;
    if (line.size() > 3 && line[3] != ' ')
        return false;
    // A CR or LF inside what is left would be a second line.
    std::string_view text = line.size() > 3 ? line.substr(4) : std::string_view();
    if (text.find_first_of("\r\n") != std::string_view::npos)
        return false;
    reply.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    reply.text = text;
    return true;
}

bool parse_group_counts(std::string_view text, group_counts& counts)
{
    group_counts c;
    std::string_view rest;
    // rest can be input and output at once, since the view is passed by value: "3 10 12 misc.test"
    // leaves "10 12 misc.test", then "12 misc.test", then the name.
    if (!take_article_number(text, c.count, rest) || !take_article_number(rest, c.first, rest) ||
        !take_article_number(rest, c.last, rest))
        return false;
    std::size_t end = rest.find(' ');
    // Words after the name are ignored.
    c.name = rest.substr(0, end);
    if (c.name.empty())
        return false;
    counts = c;
    return true;
}

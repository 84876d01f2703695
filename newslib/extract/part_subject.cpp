// Part counters in subjects; the rules are in part_subject.h.
#include "extract/part_subject.h"

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads 1..6 digits at s[i]; advances i.
bool read_number(std::string_view s, std::size_t& i, long& out)
{
    std::size_t start = i;
    long n = 0;
    while (i < s.size() && is_digit(s[i]) && i - start < 7) {
        n = n * 10 + (s[i] - '0');
        ++i;
    }
    if (i == start || i - start > 6)
        return false;
    out = n;
    return true;
}

struct counter {
    std::size_t begin;
    std::size_t end; // one past the closing bracket
    long part;
    long total;
};

// The counter that starts at s[i] (an opening bracket), if one does.
std::optional<counter> counter_at(std::string_view s, std::size_t i)
{
    char close = s[i] == '(' ? ')' : ']';
    std::size_t j = i + 1;
    counter c{i, 0, 0, 0};
    if (!read_number(s, j, c.part) || j >= s.size() || s[j] != '/')
        return std::nullopt;
    ++j;
    if (!read_number(s, j, c.total) || j >= s.size() || s[j] != close)
        return std::nullopt;
    c.end = j + 1;
    return c;
}

} // namespace

std::optional<subject_part> parse_part_counter(std::string_view subject)
{
    // The last counter: scan from the end for an opening bracket that starts one.
    for (std::size_t i = subject.size(); i-- > 0;) {
        if (subject[i] != '(' && subject[i] != '[')
            continue;
        auto c = counter_at(subject, i);
        if (!c)
            continue;
        if (c->total <= 1 || c->part < 1 || c->part > c->total)
            return std::nullopt;
        subject_part p;
        p.set_key.assign(subject.substr(0, c->begin));
        p.set_key.append(subject.substr(c->end));
        p.part = c->part;
        p.total = c->total;
        return p;
    }
    return std::nullopt;
}

std::optional<subject_part> part_of_set(std::string_view subject, long yenc_part, long yenc_total)
{
    auto counted = parse_part_counter(subject);
    bool yenc_set = yenc_part >= 1 && yenc_total > 1 && yenc_part <= yenc_total;
    if (!yenc_set)
        return counted;
    subject_part p;
    if (counted) {
        p.set_key = std::move(counted->set_key);
    } else {
        // No usable counter: every part carries the same subject.
        p.set_key.assign(subject);
    }
    p.part = yenc_part;
    p.total = yenc_total;
    return p;
}

std::optional<subject_part> yenc_set_of(std::string_view subject, long part, long total,
                                        bool partial_range, long count_hint)
{
    if (part < 1 || (part == 1 && total <= 1 && !partial_range))
        return std::nullopt;
    auto counted = parse_part_counter(subject);
    subject_part p;
    if (counted)
        p.set_key = std::move(counted->set_key);
    else
        p.set_key.assign(subject);
    p.part = part;
    if (total > 1)
        p.total = total;
    else if (counted && counted->total >= part)
        p.total = counted->total;
    else if (count_hint > 1 && count_hint >= part)
        p.total = count_hint;
    return p;
}

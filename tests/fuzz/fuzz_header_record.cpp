// Header-file lines: the record and range-line parsers take any bytes. What
// they accept must hold together: the views lie inside the line, no text
// holds a tab, CR or LF (so the record written back stays one record of six
// fields), no text is longer than a record keeps, and a record written back
// from what was read parses to the same values. The one-pass tab finder gives
// the positions of the simple one for every limit.
#include "cache/cache.h"
#include "cache/fields.h"
#include "fuzz_input.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

bool inside(std::string_view part, std::string_view whole)
{
    return part.empty() || (part.data() >= whole.data() &&
                            part.data() + part.size() <= whole.data() + whole.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view line = as_text(data, size);
    for (std::size_t max : {0, 1, 6, 9, 40})
        for (bool line_end : {false, true}) {
            tab_positions fast, simple;
            find_tabs(line, max, line_end, fast);
            find_tabs_simple(line, max, line_end, simple);
            if (fast.count != simple.count || fast.end != simple.end ||
                !std::equal(fast.at, fast.at + fast.count, simple.at))
                std::abort();
        }
    cache_record r;
    if (parse_header_record(line, r)) {
        for (std::string_view text : {r.date, r.sender, r.subject}) {
            if (!inside(text, line) || text.size() > BUFSIZE - 1)
                std::abort();
            if (text.find_first_of("\r\n") != std::string_view::npos)
                std::abort();
        }
        if (r.date.find('\t') != std::string_view::npos ||
            r.sender.find('\t') != std::string_view::npos)
            std::abort();
        if (r.number > max_article_number || r.lines > max_article_number)
            std::abort();
        // The subject may hold tabs read from a damaged file; the rest must
        // come back as read.
        std::string subject(r.subject);
        for (char& ch : subject)
            if (ch == '\t')
                ch = ' ';
        std::string again = std::to_string(r.number) + '\t' + std::to_string(r.lines) + '\t' +
                            std::to_string(r.bytes) + '\t' + std::string(r.date) + '\t' +
                            std::string(r.sender) + '\t' + subject + "\r\n";
        cache_record back;
        if (!parse_header_record(again, back) || back.number != r.number || back.lines != r.lines ||
            back.bytes != r.bytes || back.date != r.date || back.sender != r.sender)
            std::abort();
    }
    header_range range;
    if (parse_range_line(line, range)) {
        std::string again = std::to_string(range.count) + ' ' + std::to_string(range.first) + ' ' +
                            std::to_string(range.last) + "\r\n";
        header_range back;
        if (!parse_range_line(again, back) || back.count != range.count ||
            back.first != range.first || back.last != range.last)
            std::abort();
    }
    return 0;
}

// Header-file lines: the record and range-line parsers take any bytes. What
// they accept must hold together: the views lie inside the line, no text
// holds a tab, CR or LF (so the record written back stays one record of six
// fields), no text is longer than a record keeps, and a record written back
// from what was read parses to the same values. The one-pass tab finder gives
// the positions of the simple one for every limit, and the listing's reading
// (which stops at the subject's tab) gives the same record but its Message-ID.
// The listing's one pass over a record to its LF, and its quick reading of a
// usual record, give what the general ones give.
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
            tab_positions fast, sixteen, simple;
            find_tabs(line, max, line_end, fast);
            find_tabs_16(line, max, line_end, sixteen);
            find_tabs_simple(line, max, line_end, simple);
            for (const tab_positions* t : {&fast, &sixteen})
                if (t->count != simple.count || t->end != simple.end ||
                    !std::equal(t->at, t->at + t->count, simple.at))
                    std::abort();
        }
    for (std::size_t max : {0, 1, 5, 6, 40}) {
        tab_positions fast, simple;
        find_tabs_to_last(line, max, fast);
        find_tabs_to_last_simple(line, max, simple);
        if (fast.count != simple.count || fast.end != simple.end ||
            !std::equal(fast.at, fast.at + fast.count, simple.at))
            std::abort();
    }
    // The listing's one pass to the first LF finds what a search for the LF
    // and then the simple tab search over that line find.
    for (std::size_t max : {0, 1, 5, 6, 40}) {
        tab_positions fast, simple;
        std::size_t fast_next = 0, simple_next = 0;
        bool found = find_line_and_tabs(line, max, fast, fast_next);
        if (found != find_line_and_tabs_simple(line, max, simple, simple_next))
            std::abort();
        if (found &&
            (fast_next != simple_next || fast.count != simple.count || fast.end != simple.end ||
             !std::equal(fast.at, fast.at + fast.count, simple.at)))
            std::abort();
    }
    // The listing's quick reading of a usual record shows what the general
    // one shows, and the general one reads what parse_header_record reads.
    {
        std::string_view record = line;
        tab_positions tabs;
        std::size_t next = 0;
        if (find_line_and_tabs(line, 6, tabs, next))
            record = line.substr(0, next);
        else
            find_tabs(line, 6, true, tabs);
        listing_fields quick, general;
        char digits[24];
        bool general_ok = listing_fields_general(record, tabs, general, digits);
        if (listing_fields_quick(record, tabs, quick) &&
            (!general_ok || quick.number != general.number || quick.lines != general.lines ||
             quick.date != general.date || quick.subject != general.subject))
            std::abort();
        cache_record parsed;
        if (parse_header_record(record, parsed, false) != general_ok)
            std::abort();
        if (general_ok &&
            (parsed.number != general.number || std::to_string(parsed.lines) != general.lines ||
             parsed.date != general.date || parsed.subject != general.subject))
            std::abort();
    }
    cache_record r;
    cache_record listed;
    bool listed_ok = parse_header_record(line, listed, false);
    if (parse_header_record(line, r) != listed_ok)
        std::abort();
    if (listed_ok &&
        (listed.number != r.number || listed.lines != r.lines || listed.bytes != r.bytes ||
         listed.date != r.date || listed.sender != r.sender || listed.subject != r.subject ||
         !listed.message_id.empty()))
        std::abort();
    if (listed_ok) {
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

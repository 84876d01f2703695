// export-nzb (see nzb_export.h).
#include "nzb/nzb_export.h"

#include "cache/cache.h"
#include "extract/part_subject.h"
#include "nzb/nzb.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

// Parses day, month and year from left to right, then turns them into a day count and multiplies
// by 86400. The return value 0 means "no such date", though 1 Jan 1970 gives 0 too. Traced for "5
// Feb 2000": day count 10992, result 949708800.
long long nzb_date_of_record(std::string_view date)
{
    // "5 Feb 2000": the day the header file keeps (no time of day, no zone).
    std::size_t i = 0;
    // Reads one number at i and leaves i behind it. Taking at most five digits keeps the sum from
    // overflowing, and a five-digit year still fails the 9999 check below.
    auto number = [&](unsigned long long& out) {
        while (i < date.size() && date[i] == ' ')
            ++i;
        std::size_t start = i;
        out = 0;
        while (i < date.size() && date[i] >= '0' && date[i] <= '9' && i - start < 5)
            out = out * 10 + static_cast<unsigned>(date[i++] - '0');
        return i > start;
    };
    unsigned long long day = 0;
    unsigned long long year = 0;
    if (!number(day))
        return 0;
    while (i < date.size() && date[i] == ' ')
        ++i;
    static constexpr std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    if (i + 3 > date.size())
        return 0;
    std::size_t m = months.find(date.substr(i, 3));
    // A match must start on a multiple of 3, or text straddling two names ("anF", at 1) would pass
    // for a month. "Feb" is found at 3, so m / 3 + 1 gives 2. Case matters.
    if (m == std::string_view::npos || m % 3 != 0)
        return 0;
    i += 3;
    if (!number(year) || day < 1 || day > 31 || year < 1970 || year > 9999)
        return 0;
    // Days since 1970-01-01 of a civil date (the proleptic Gregorian
    // calendar), then its midnight UTC.
    long long y = static_cast<long long>(year);
    long long mo = static_cast<long long>(m / 3) + 1;
    // January and February count as the end of the year before, which puts the leap day last. For
    // 5 Feb 2000, y becomes 1999, era 4, yoe 399, doy 341 and doe 146072.
    y -= mo <= 2;
    long long era = y / 400;
    long long yoe = y - era * 400;
    long long doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + static_cast<long long>(day) - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return (era * 146097 + doe - 719468) * 86400;
}

namespace {

nzb_export_result export_records(const std::string& header_file, const std::string& newsgroup,
                                 const std::string& pattern,
                                 std::shared_ptr<const std::vector<article_number>> selected,
                                 const std::function<bool(std::string_view)>& out)
{
    nzb_export_result r;
    Conversation c(nullptr);
    header_fetch& hf = headers_of(c);
    c.selected_articles = std::move(selected);
    hf.filename = header_file;
    c.fd = open_file(header_file.c_str(), "rb");
    if (!c.fd) {
        r.error = "Can't open " + header_file + " (run show-headers first)";
        return r;
    }
    // The file's first line is read apart from the records, so the walk below starts at the line
    // after it.
    if (!read_file_line(c.fd, hf.subj)) {
        r.error = "Can't read the first line of " + header_file;
        return r;
    }
    // The walk's pattern: a..z in capitals, one line.
    std::string upper;
    for (char ch : pattern) {
        if (ch == '\r' || ch == '\n')
            break;
        upper += ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
    }
    c.dateLimit = 0;
    hf.hdr_file_line = 1;

    std::vector<nzb_file> files;
    // The value is an index into files, not a pointer, because files grows and may move its
    // elements.
    std::map<std::pair<std::string, std::string>, std::size_t> sets; // key, sender -> file
    std::map<std::size_t, long> lowest_part;
    for (;;) {
        // Cleared before each read, so that a match left from the previous record can't count for
        // this one.
        hf.search_match = 0;
        if (!get_hdr_file_line(c, nullptr, upper.c_str()))
            break;
        if (!hf.search_match)
            continue;
        if (hf.message_id.empty()) {
            ++r.without_id;
            continue;
        }
        ++r.records;
        nzb_segment seg;
        seg.bytes = hf.nBytes;
        seg.message_id = hf.message_id;
        long long date = nzb_date_of_record(hf.szMsgDate);
        std::optional<subject_part> set = part_of_set(hf.szSubject, 0, 0);
        std::size_t at;
        if (set) {
            auto key = std::make_pair(set->set_key, std::string(hf.szSender));
            auto found = sets.find(key);
            if (found == sets.end()) {
                at = files.size();
                sets.emplace(key, at);
                files.emplace_back();
            } else {
                at = found->second;
            }
            seg.number = set->part;
            nzb_file& f = files[at];
            auto low = lowest_part.find(at);
            // Parts can arrive in any order, so subject, poster and date follow the lowest seen so
            // far. With parts 3, 1, 2 they come from 3, then from 1, and 2 changes nothing. An
            // equal part number doesn't replace them.
            if (low == lowest_part.end() || set->part < low->second) {
                lowest_part[at] = set->part;
                f.subject = hf.szSubject;
                f.poster = hf.szSender;
                f.date = date;
            }
            bool repeated = false;
            for (const auto& s : f.segments)
                repeated = repeated || s.number == seg.number;
            if (repeated) {
                ++f.duplicate_segments; // a repost: the first one stays
                continue;
            }
            f.segments.push_back(seg);
        } else {
            files.emplace_back();
            nzb_file& f = files.back();
            f.subject = hf.szSubject;
            f.poster = hf.szSender;
            f.date = date;
            seg.number = 1;
            f.segments.push_back(seg);
        }
    }

    nzb_writer w(out);
    for (auto& f : files) {
        // Segments were added in header file order. Numbers are unique within a file, as repeats
        // were dropped above, so the sort has no ties to settle.
        std::sort(f.segments.begin(), f.segments.end(),
                  [](const nzb_segment& a, const nzb_segment& b) { return a.number < b.number; });
        f.groups = {newsgroup};
        w.file(f);
        ++r.files;
    }
    w.finish();
    // Checked only after finish, so that a failure in the closing output is reported as well.
    if (!w.ok()) {
        r.error = "Can't write the NZB";
        return r;
    }
    r.ok = true;
    return r;
}

} // namespace

nzb_export_result export_nzb(const std::string& header_file, const std::string& newsgroup,
                             const std::string& pattern,
                             const std::function<bool(std::string_view)>& out)
{
    return export_records(header_file, newsgroup, pattern, nullptr, out);
}

nzb_export_result export_nzb(const std::string& header_file, const std::string& newsgroup,
                             std::shared_ptr<const std::vector<article_number>> selected,
                             const std::function<bool(std::string_view)>& out)
{
    // A null list becomes an empty one, since export_records gets null from the pattern overload
    // to mean "no selection", and "*" would then stand alone.
    if (!selected)
        selected = std::make_shared<const std::vector<article_number>>();
    return export_records(header_file, newsgroup, "*", std::move(selected), out);
}

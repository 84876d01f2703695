// The header table and the newsgroup table (see header_table.h).
#include "header_table.h"

#include "cache/cache.h"
#include "extract/part_subject.h"
#include "nzb/nzb_export.h"
#include "platform/clock.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_map>

namespace {

// Only A to Z change. Bytes outside ASCII pass through unaltered, so the result does not depend on
// the locale.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `word` (lower case) is in `text`, letter case ignored.
bool holds_word(std::string_view text, std::string_view word)
{
    if (word.size() > text.size())
        return false;
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        // word[0] is read unchecked, so `word` must not be empty. list_filter::set keeps this rule
        // by storing no empty words.
        if (lower(text[i]) != word[0])
            continue;
        std::size_t k = 1;
        while (k < word.size() && lower(text[i + k]) == word[k])
            ++k;
        if (k == word.size())
            return true;
    }
    return false;
}

// The first eight bytes in lower case, as one number that orders as they do.
std::uint64_t prefix_key(std::string_view s)
{
    std::uint64_t k = 0;
    // The first byte ends up highest, and places past the end count as 0, so "ab" comes before
    // "abc". "Ab" gives 0x6162000000000000. The cast to unsigned char puts bytes from 0x80 up
    // after ASCII, as memcmp does in header_table::sort.
    for (std::size_t i = 0; i < 8; ++i)
        k = k << 8 | (i < s.size() ? static_cast<unsigned char>(lower(s[i])) : 0u);
    return k;
}

// Gives -1, 0 or 1 by the first differing byte once case is folded. When one text begins the
// other, the shorter comes first.
int compare_folded(std::string_view a, std::string_view b)
{
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        auto x = static_cast<unsigned char>(lower(a[i]));
        auto y = static_cast<unsigned char>(lower(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

// Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm).
long days_from_civil(long y, unsigned m, unsigned d)
{
    // January and February count as the end of the year before. The year then starts in March and
    // a leap day is its last day, so it shifts no other month.
    y -= m <= 2;
    // Division rounds toward zero, so negative years are moved down by 399 first to land in the
    // right 400-year block.
    const long era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Days since 1 March: 1 March gives 0, 1 January gives (153 * 10 + 2) / 5 = 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A 400-year block has 146097 days, and 719468 moves day 0 to 1970-01-01. For that date: era
    // 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<long>(doe) - 719468;
}

// The local calendar date as a day number, on the same scale as header_date_days so that load can
// compare the two.
long today_days()
{
    SYSTEMTIME now{};
    get_local_time(&now);
    return days_from_civil(now.wYear, now.wMonth, now.wDay);
}

std::string number_text(std::uint64_t n)
{
    return std::to_string(n);
}

// Sizes as people read them: "812 B", "1.4 MB".
std::string size_text(std::uint64_t bytes)
{
    const char* units[] = {"B", "kB", "MB", "GB", "TB"};
    double v = static_cast<double>(bytes);
    int u = 0;
    // Steps of 1000, not 1024: 1400000 is divided twice and shown as "1.4 MB". The bound on `u`
    // keeps it inside `units`, so larger sizes stay in TB.
    while (v >= 1000 && u < 4) {
        v /= 1000;
        ++u;
    }
    char out[32];
    if (u == 0)
        std::snprintf(out, sizeof out, "%llu B", static_cast<unsigned long long>(bytes));
    else
        std::snprintf(out, sizeof out, v < 10 ? "%.1f %s" : "%.0f %s", v, units[u]);
    return out;
}

// A set's key loses its counter and keeps the blanks around it: shown with
// runs of blanks as one and none at the ends.
std::string tidy(std::string_view key)
{
    std::string out;
    for (char c : key) {
        // A blank is dropped at the start or after another blank, so at most one can be left at
        // the end for the loop below. Tabs are kept as they are.
        if (c == ' ' && (out.empty() || out.back() == ' '))
            continue;
        out += c;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

} // namespace

long header_date_days(std::string_view date)
{
    // The NZB writer's reading of the stored date text, as whole days.
    long long t = nzb_date_of_record(date);
    // -1 stands for a date that gave no usable time. It is below day 0, so load drops such records
    // when a day limit is set, and sort gives them the lowest key.
    return t > 0 ? static_cast<long>(t / 86400) : -1;
}

// --- the filter ----------------------------------------------------------------

void list_filter::set(std::string_view text)
{
    // At most one of words_ and pattern_ is filled, and passes looks at pattern_ first. With both
    // empty, passes accepts everything.
    words_.clear();
    pattern_.clear();
    // One wildcard character anywhere turns the whole text into a single pattern, blanks included.
    // It is put in upper case because passes does the same to the subject before matching.
    if (text.find_first_of("*?[") != std::string_view::npos) {
        for (char c : text) {
            if (c == '\r' || c == '\n')
                break;
            pattern_ += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        }
        // A pattern of blanks only asks for nothing.
        if (pattern_.find_first_not_of(' ') == std::string::npos)
            pattern_.clear();
        return;
    }
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find_first_of(" \t", at);
        if (end == std::string_view::npos)
            end = text.size();
        // Blanks in a row give end == at and no word, so "Foo  bar" becomes "foo" and "bar".
        if (end > at) {
            std::string w;
            for (char c : text.substr(at, end - at))
                w += lower(c);
            words_.push_back(std::move(w));
        }
        at = end + 1;
    }
}

// A pattern is matched against `subject` alone. Plain words must all be found, but each may be in
// either text. The pattern branch writes to the shared buffer upper_ although the method is const,
// so one filter must not be used by two threads at once.
bool list_filter::passes(std::string_view subject, std::string_view other) const
{
    if (!pattern_.empty()) {
        upper_.assign(subject);
        for (char& c : upper_)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        return match(pattern_.c_str(), upper_.c_str()) != 0;
    }
    for (const auto& w : words_)
        if (!holds_word(subject, w) && !holds_word(other, w))
            return false;
    return true;
}

// --- the header table ------------------------------------------------------------

void header_table::clear()
{
    // The filter text and the damage callback are not touched here. Resetting damage_told_ lets
    // the next file report damage of its own.
    file_.close();
    damage_told_ = false;
    starts_.clear();
    lengths_.clear();
    entries_.clear();
    sets_.clear();
    order_.clear();
    passes_.clear();
    shown_.clear();
}

// Works in two passes. The first walks the file, notes where records lie and gathers multi-part
// posts into sets; the second orders the parts of each set and adds up their sizes. The texts stay
// in the file and are read again through record_line. On failure the table is left empty and
// `error` holds the reason.
bool header_table::load(const std::string& path, int past_days, std::string& error, long today)
{
    clear();
    if (!file_.open(path)) {
        error = file_.error();
        return false;
    }
    long first_day = -1;
    // With today at 20000 and past_days 3, the first day kept is 19997. A past_days of 0 or less
    // leaves first_day at -1, meaning no limit.
    if (past_days > 0)
        first_day = (today >= 0 ? today : today_days()) - past_days;

    // Sets are found by their key and sender; each set's parts by number.
    std::unordered_map<std::string, std::uint32_t> set_of;
    // Runs parallel to sets_: index i holds the part number and record of what was found for set
    // i, repeats included.
    std::vector<std::vector<std::pair<long, std::uint32_t>>> numbered;
    std::string key;
    // The file from start to end in large pieces; a line that a piece cuts
    // is read again at the start of the next.
    const std::uint64_t size = file_.size();
    std::size_t piece = std::size_t{4} << 20;
    std::string all;
    std::uint64_t base = 0; // where `all` starts in the file
    std::size_t at = 0;
    bool range_line = true; // the first line is no record
    // base + at is the place in the file of the next unread line. `all` starts empty, so the first
    // round does nothing but read a piece.
    while (base + at < size) {
        std::size_t end = all.find('\n', at);
        // No line end in the piece while the file goes on: reading starts again at the beginning
        // of the cut line. At the end of the file a last line without a line end is taken as it
        // is.
        if (end == std::string::npos && base + all.size() < size) {
            base += at;
            // A line longer than a piece: a larger piece.
            if (at == 0 && !all.empty())
                piece = std::max(piece, all.size() * 2);
            if (!file_.read_through(base, piece, all)) {
                // The message is taken before clear(), which closes the file.
                error = file_.damage();
                clear();
                return false;
            }
            at = 0;
            continue;
        }
        std::size_t next = end == std::string::npos ? all.size() : end + 1;
        std::string_view line = std::string_view(all).substr(at, next - at);
        std::uint64_t start = base + at;
        // Moved on before the checks below, so that a `continue` cannot meet the same line again.
        at = next;
        if (range_line) {
            range_line = false;
            continue;
        }
        // A line beginning with white space continues the record above.
        if (line.empty() || line[0] == ' ' || line[0] == '\t')
            continue;
        cache_record r;
        if (!parse_header_record(line, r, false))
            continue;
        if (first_day >= 0) {
            long d = header_date_days(r.date);
            if (d < first_day)
                continue;
        }
        // The stored length leaves out the line end, so record_line later gives the bare record.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        if (starts_.size() >= NO_SET - 1)
            break; // four thousand million records: the rest is not shown
        // A record's number is its index in both starts_ and lengths_, so the two must grow
        // together.
        auto record = static_cast<std::uint32_t>(starts_.size());
        starts_.push_back(start);
        lengths_.push_back(
            static_cast<std::uint32_t>(std::min<std::size_t>(line.size(), 0xffffffffu)));
        std::optional<subject_part> part = part_of_set(r.subject, 0, 0);
        if (!part) {
            entries_.push_back({record, NO_SET});
            continue;
        }
        // The sender is part of the key, so equal subjects from two posters make two sets.
        key.assign(part->set_key);
        key += '\t';
        key.append(r.sender);
        auto [it, fresh] = set_of.try_emplace(key, static_cast<std::uint32_t>(sets_.size()));
        // The set takes its place in the list where its first record was met, so later parts add
        // no entry. The entry's record is provisional and is replaced once the parts are in order.
        if (fresh) {
            sets_.emplace_back();
            sets_.back().key = tidy(part->set_key);
            sets_.back().total = part->total;
            numbered.emplace_back();
            entries_.push_back({record, it->second});
        }
        set_info& s = sets_[it->second];
        // Parts may state different totals; the largest counts. "(1/10)" and "(2/12)" give 12.
        s.total = std::max(s.total, part->total);
        numbered[it->second].emplace_back(part->part, record);
    }
    for (std::size_t i = 0; i < sets_.size(); ++i) {
        auto& parts = numbered[i];
        // By part number; a part posted again counts once (the first copy).
        std::stable_sort(parts.begin(), parts.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        set_info& s = sets_[i];
        long last = 0;
        for (const auto& [number, record] : parts) {
            if (number == last)
                continue;
            last = number;
            s.parts.push_back(record);
            cache_record r;
            // Lines and bytes are added here rather than in the first pass, so that a part posted
            // twice is not counted twice.
            parse_header_record(record_line(record), r, false);
            s.lines += r.lines;
            s.bytes += r.bytes;
        }
    }
    // A set is represented by its lowest-numbered part, whose date and sender its row shows.
    for (auto& e : entries_)
        if (e.set != NO_SET)
            e.record = sets_[e.set].parts.front();
    order_.resize(entries_.size());
    for (std::size_t i = 0; i < order_.size(); ++i)
        order_[i] = static_cast<std::uint32_t>(i);
    // A fresh load shows all entries in file order. An earlier sort or filter text has no effect
    // until sort or filter is called again.
    passes_.assign(entries_.size(), true);
    shown_ = order_;
    return true;
}

void header_table::tell_damage() const
{
    if (damage_told_ || file_.damage().empty())
        return;
    // Set before the callback, so that a callback which reads cells again does not come back here
    // without end.
    damage_told_ = true;
    if (on_damage_)
        on_damage_();
}

void header_table::check_file() const
{
    if (!file_.check_length())
        tell_damage();
}

std::string_view header_table::record_line(std::uint32_t record) const
{
    std::string_view line;
    // Damage is reported here, so callers need only handle a record that does not parse.
    if (!file_.read(starts_[record], lengths_[record], line))
        tell_damage();
    return line;
}

std::string header_table::column_title(int column) const
{
    // Indexed by column number, so the order must follow the column constants.
    static const char* titles[] = {"Lines", "Date", "Sender", "Subject", "Parts", "Size"};
    return column >= 0 && column < COLUMNS ? titles[column] : "";
}

bool header_table::column_is_number(int column) const
{
    return column == LINES || column == PARTS || column == SIZE;
}

// A set has as many children as parts kept, so a set with one part still has one. A single article
// has none.
long header_table::children(long row) const
{
    if (row < 0 || row >= rows())
        return 0;
    const entry& e = entries_[shown_[static_cast<std::size_t>(row)]];
    return e.set == NO_SET ? 0 : static_cast<long>(sets_[e.set].parts.size());
}

// Checks no range: `row` must be a shown row and `child` below children(row). A negative `child`
// means the row itself.
std::uint32_t header_table::record_of(long row, long child) const
{
    const entry& e = entries_[shown_[static_cast<std::size_t>(row)]];
    if (child < 0 || e.set == NO_SET)
        return e.record;
    return sets_[e.set].parts[static_cast<std::size_t>(child)];
}

std::string header_table::cell(long row, long child, int column) const
{
    if (row < 0 || row >= rows() || child >= children(row))
        return {};
    const entry& e = entries_[shown_[static_cast<std::size_t>(row)]];
    cache_record r;
    if (!parse_header_record(record_line(record_of(row, child)), r, false))
        return column == SUBJECT && !damage().empty()
                   ? "(not readable: the header file was cut short)"
                   : std::string();
    // Set for a set's own row only, which shows totals. Part rows and single articles show values
    // from their own record.
    const set_info* s = e.set != NO_SET && child < 0 ? &sets_[e.set] : nullptr;
    switch (column) {
    case LINES: {
        // 0: the server gave no count (nothing shown rather than a wrong one)
        std::uint64_t lines = s ? s->lines : r.lines;
        return lines ? number_text(lines) : std::string();
    }
    case DATE:
        return std::string(r.date);
    case SENDER:
        return std::string(r.sender);
    case SUBJECT:
        return s ? s->key : std::string(r.subject);
    case PARTS: {
        if (e.set == NO_SET)
            return {};
        // Parts found over parts stated: "3/12" means nine are not in the table.
        if (s)
            return std::to_string(s->parts.size()) + "/" + std::to_string(s->total);
        std::optional<subject_part> p = part_of_set(r.subject, 0, 0);
        return p ? std::to_string(p->part) + "/" + std::to_string(p->total) : std::string();
    }
    case SIZE: {
        std::uint64_t bytes = s ? s->bytes : r.bytes; // 0: not given, as for lines
        return bytes ? size_text(bytes) : std::string();
    }
    default:
        return {};
    }
}

void header_table::sort(int column, bool descending)
{
    const std::size_t n = order_.size();
    // Back to file order first; a column number out of range leaves it so, which undoes a sort.
    for (std::size_t i = 0; i < n; ++i)
        order_[i] = static_cast<std::uint32_t>(i);
    if (column >= 0 && column < COLUMNS) {
        // One key per entry, made in one pass over the records; ties keep
        // the header file's order.
        struct sort_key {
            std::uint64_t number;
            std::uint32_t at, length; // the text's place in `folded`
        };
        bool texts = column == SENDER || column == SUBJECT;
        // The texts in lower case, one after another, so that ties of the
        // first eight bytes are settled by memcmp.
        std::string folded;
        std::vector<sort_key> keys(n);
        for (std::size_t i = 0; i < n; ++i) {
            const entry& e = entries_[i];
            const set_info* s = e.set != NO_SET ? &sets_[e.set] : nullptr;
            cache_record r;
            parse_header_record(record_line(e.record), r, false);
            sort_key& k = keys[i];
            k.at = k.length = 0;
            switch (column) {
            case LINES:
                k.number = s ? s->lines : r.lines;
                break;
            case SIZE:
                k.number = s ? s->bytes : r.bytes;
                break;
            case PARTS:
                // Total in the upper half, parts found in the lower, so sets order by total and
                // then by how complete they are. Single articles get 0.
                k.number = s ? static_cast<std::uint64_t>(s->total) << 32 | s->parts.size() : 0;
                break;
            case DATE: {
                long d = header_date_days(r.date);
                // Days move up by one to keep 0 for unknown dates: day 0 becomes 1.
                k.number = d < 0 ? 0 : static_cast<std::uint64_t>(d) + 1;
                break;
            }
            case SENDER:
            case SUBJECT: {
                std::string_view text = column == SENDER ? r.sender
                                        : s              ? std::string_view(s->key)
                                                         : r.subject;
                k.number = prefix_key(text);
                // Eight bytes or fewer are wholly in `number`. Of "readme.txt", the key holds
                // "readme.t" and `folded` gets "xt".
                if (text.size() > 8) {
                    k.at = static_cast<std::uint32_t>(
                        std::min<std::size_t>(folded.size(), 0xffffffffu));
                    k.length = static_cast<std::uint32_t>(text.size() - 8);
                    for (char ch : text.substr(8))
                        folded += lower(ch);
                }
                break;
            }
            default:
                break;
            }
        }
        auto before = [&](std::uint32_t a, std::uint32_t b) {
            const sort_key& x = keys[a];
            const sort_key& y = keys[b];
            if (x.number != y.number)
                return (x.number < y.number) != descending;
            // Reached when the first eight bytes are equal. A text with no rest has length 0, so
            // it counts as the shorter and goes first when ascending.
            if (texts && (x.length | y.length)) {
                int c = std::memcmp(folded.data() + x.at, folded.data() + y.at,
                                    std::min(x.length, y.length));
                if (c == 0 && x.length != y.length)
                    c = x.length < y.length ? -1 : 1;
                if (c != 0)
                    return (c < 0) != descending;
            }
            // Not turned round for a descending sort, so ties keep file order both ways. It also
            // leaves no two entries equal, which is why std::sort will do.
            return a < b;
        };
        std::sort(order_.begin(), order_.end(), before);
    }
    shown_.clear();
    // passes_ is indexed by entry, not by position, so the filter's result survives a new sort.
    for (std::uint32_t i : order_)
        if (passes_[i])
            shown_.push_back(i);
}

void header_table::filter(std::string_view text)
{
    filter_.set(text);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (filter_.empty()) {
            passes_[i] = true;
            continue;
        }
        const entry& e = entries_[i];
        cache_record r;
        parse_header_record(record_line(e.record), r, false);
        bool ok = filter_.passes(r.subject, r.sender);
        // A set passes by its file name too, and by any part for a pattern.
        if (!ok && e.set != NO_SET) {
            const set_info& s = sets_[e.set];
            // Words may also match the tidied key, where runs of blanks and the counter are gone.
            ok = !filter_.is_pattern() && filter_.passes(s.key, r.sender);
            // Starts at 1 because e.record, tested above, is part 0 of the list. It stops at the
            // first part that matches.
            for (std::size_t k = 1; !ok && filter_.is_pattern() && k < s.parts.size(); ++k) {
                cache_record p;
                parse_header_record(record_line(s.parts[k]), p, false);
                ok = filter_.passes(p.subject, p.sender);
            }
        }
        passes_[i] = ok;
    }
    refilter();
}

void header_table::refilter()
{
    shown_.clear();
    for (std::uint32_t i : order_)
        if (passes_[i])
            shown_.push_back(i);
}

std::vector<article_number> header_table::articles_of(const std::vector<table_row>& rows) const
{
    std::vector<article_number> out;
    auto add = [&](std::uint32_t record) {
        cache_record r;
        if (parse_header_record(record_line(record), r, false))
            out.push_back(r.number);
    };
    for (const auto& t : rows) {
        // Rows out of range, such as those chosen before a filter shortened the list, are passed
        // over.
        if (t.row < 0 || t.row >= this->rows() || t.child >= children(t.row))
            continue;
        const entry& e = entries_[shown_[static_cast<std::size_t>(t.row)]];
        // A set's own row stands for all its parts.
        if (t.child >= 0 || e.set == NO_SET)
            add(record_of(t.row, t.child));
        else
            for (std::uint32_t p : sets_[e.set].parts)
                add(p);
    }
    std::sort(out.begin(), out.end());
    // Choosing a set together with one of its parts would give that number twice. unique removes
    // only neighbours, so the sort must come first.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// --- the newsgroup table ----------------------------------------------------------

void newsgroup_table::load(std::string_view listing)
{
    groups_.clear();
    std::size_t at = 0;
    while (at < listing.size()) {
        // Either character ends a line. CR LF therefore gives an empty line in between, which the
        // name check skips.
        std::size_t end = listing.find_first_of("\r\n", at);
        if (end == std::string_view::npos)
            end = listing.size();
        std::string_view line = listing.substr(at, end - at);
        at = end + 1;
        std::size_t name_end = line.find_first_of(" \t");
        std::string_view name = line.substr(0, name_end);
        if (name.empty())
            continue;
        group g;
        g.name = std::string(name);
        std::string_view rest =
            name_end == std::string_view::npos ? std::string_view() : line.substr(name_end);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
            rest.remove_prefix(1);
        // The active file's "LAST FIRST FLAG": two numbers and a flag.
        unsigned long long last = 0, first = 0;
        auto a = std::from_chars(rest.data(), rest.data() + rest.size(), last);
        bool active = false;
        // "misc.test 3002 2990 y" reads as last 3002, first 2990 and flag " y". A description such
        // as "24 hours of news" fails at the second number and stays a description.
        if (a.ec == std::errc() && a.ptr < rest.data() + rest.size() && *a.ptr == ' ') {
            auto b = std::from_chars(a.ptr + 1, rest.data() + rest.size(), first);
            std::string_view flag = b.ec == std::errc()
                                        ? std::string_view(b.ptr, rest.data() + rest.size() - b.ptr)
                                        : std::string_view();
            active =
                flag.size() >= 2 && flag[0] == ' ' && flag.find(' ', 1) == std::string_view::npos;
        }
        if (active)
            g.count = last >= first ? static_cast<long long>(last - first + 1) : 0;
        else
            g.description = std::string(rest);
        groups_.push_back(std::move(g));
    }
    order_.resize(groups_.size());
    for (std::size_t i = 0; i < order_.size(); ++i)
        order_[i] = static_cast<std::uint32_t>(i);
    // Unlike the header table's load, this drops the old filter text, so a later sort does not
    // bring it back.
    filter_.set({});
    shown_ = order_;
}

std::string newsgroup_table::name_of(long row) const
{
    if (row < 0 || row >= rows())
        return {};
    return groups_[shown_[static_cast<std::size_t>(row)]].name;
}

std::string newsgroup_table::column_title(int column) const
{
    static const char* titles[] = {"Newsgroup", "Description", "Articles"};
    return column >= 0 && column < COLUMNS ? titles[column] : "";
}

std::string newsgroup_table::cell(long row, long child, int column) const
{
    if (row < 0 || row >= rows() || child >= 0)
        return {};
    const group& g = groups_[shown_[static_cast<std::size_t>(row)]];
    switch (column) {
    case NAME:
        return g.name;
    case DESCRIPTION:
        return g.description;
    case ARTICLES:
        // A negative count means none is known and shows nothing, while an empty group shows 0.
        return g.count < 0 ? std::string() : std::to_string(g.count);
    default:
        return {};
    }
}

void newsgroup_table::sort(int column, bool descending)
{
    // Starting from the listing's order makes stable_sort keep it among ties, whatever the earlier
    // sort was.
    for (std::size_t i = 0; i < order_.size(); ++i)
        order_[i] = static_cast<std::uint32_t>(i);
    if (column >= 0 && column < COLUMNS)
        std::stable_sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
            const group& x = groups_[a];
            const group& y = groups_[b];
            int c = column == ARTICLES ? (x.count < y.count ? -1 : x.count > y.count)
                    : column == NAME   ? compare_folded(x.name, y.name)
                                       : compare_folded(x.description, y.description);
            // Descending tests c > 0 rather than negating c < 0, which would make equal groups
            // come before each other and break the sort's rules.
            return descending ? c > 0 : c < 0;
        });
    refilter();
}

void newsgroup_table::filter(std::string_view text)
{
    filter_.set(text);
    refilter();
}

void newsgroup_table::refilter()
{
    shown_.clear();
    // Words may be found in the name or the description; a pattern is matched against the name
    // alone.
    for (std::uint32_t i : order_)
        if (filter_.empty() || filter_.passes(groups_[i].name, groups_[i].description))
            shown_.push_back(i);
}

// The header listing and the record reader shared with the choice of articles.
//
// get_hdr_file_line reads one record of the header file (its format is given
// at the top of group.cpp), applies the day limit and evaluates the search
// pattern; list_headers shows every cached header as "lines TAB date TAB
// subject" in the output pane. Both read records whole, whatever their
// length, so a long record never turns into a false second one.
//
// One bad record does not hide the headers after it: a record that cannot be
// read is reported once per walk over the file and skipped, and a date that
// does not convert is reported once per walk and counts as outside any day
// limit ("Past"), while with no limit ("All") the header is still listed and
// still offered to the search. A walk starts when the caller has read the
// range line and set hdr_file_line to 1.
//
// The listing does only the work its options need: without a day limit no
// date is converted, and it never evaluates the pattern (that is for the
// choice of articles). Records are parsed in place as views of the block the
// reader holds.
#include "cache.h"
#include "charset.h"
#include "fields.h"
#include "platform/faults.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr std::size_t max_text = BUFSIZE - 1;

[[gnu::always_inline]] inline bool is_blank(char c)
{
    return c == ' ' || c == '\v' || c == '\f';
}

[[gnu::always_inline]] inline std::string_view skip_blanks(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && is_blank(text[i]))
        ++i;
    return text.substr(i);
}

[[gnu::always_inline]] inline std::string_view cut(std::string_view text)
{
    return text.size() > max_text ? text.substr(0, max_text) : text;
}

void copy_text(char* out, std::string_view text)
{
    text = cut(text);
    if (!text.empty()) // an empty view may have no data at all
        std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
}

// Whether date_to_time_t can read the text's day, month word and year (its
// "  %u %s %u" and the month table), without a message. Used to keep quiet
// about the second and later undated records of a walk.
bool date_text_readable(const char* date)
{
    unsigned day = 0, year = 0;
    int word = -1, word_end = -1;
    if (std::sscanf(date, " %u %n%*s%n %u", &day, &word, &word_end, &year) != 2)
        return false;
    if (word < 0 || word_end - word < 3)
        return false;
    for (int i = 0; i < 12; ++i)
        if (std::memcmp(date + word, monthNames + 3 * i, 3) == 0)
            return true;
    return false;
}

// The date of the header in hand as a time value; only asked for under a
// day limit.
time_value convert_record_date(Conversation& c, HWND hwndDlg)
{
    header_fetch& hf = headers_of(c);
    if (hf.walk_reported_date && !date_text_readable(hf.szMsgDate))
        return NO_DATE;
    time_value t = date_to_time_t(c.display, hf.szMsgDate, hwndDlg);
    if (t == NO_DATE && !hf.walk_reported_date && !date_text_readable(hf.szMsgDate))
        hf.walk_reported_date = true; // date_to_time_t has shown its message
    return t;
}

bool outside_day_limit(Conversation& c, time_value t)
{
    if (c.dateLimit == 0)
        return false;
    if (t == NO_DATE)
        return true;
    return t < c.dateLimit;
}

// "%d" of the date text as strtol reads it is below 10: a one-digit day (or
// none that is positive) gets two spaces in front in the listing.
bool one_digit_day(std::string_view date)
{
    // The usual dates, "5 Feb 2000" and "15 Feb 2000", first.
    auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
    if (date.size() >= 2 && digit(date[0]) && (date[0] != '0' || !digit(date[1])))
        return !digit(date[1]);
    std::size_t i = 0;
    bool negative = false;
    if (i < date.size() && (date[i] == '+' || date[i] == '-'))
        negative = date[i++] == '-';
    std::size_t digits = i;
    unsigned long long value = 0;
    while (i < date.size() && date[i] >= '0' && date[i] <= '9' && value < 10)
        value = value * 10 + static_cast<unsigned>(date[i++] - '0');
    if (i == digits)
        return false; // no number: strtol reads nothing
    return negative || value < 10;
}

void report_bad_record(Conversation& c, HWND hwndDlg)
{
    header_fetch& hf = headers_of(c);
    if (hf.walk_reported_record)
        return;
    hf.walk_reported_record = true;
    std::snprintf(c.gszTemp, sizeof c.gszTemp, "Can't read line %d in %s", hf.hdr_file_line,
                  hf.filename.c_str());
    message_box(c.display, hwndDlg, c.gszTemp, "Message parse error", MB_OK);
}

} // namespace

bool parse_range_line(std::string_view line, header_range& range)
{
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    header_range r;
    std::string_view mark = HEADER_FILE_UTF8_MARK;
    if (line.ends_with(mark)) {
        r.utf8 = true;
        line.remove_suffix(mark.size());
    }
    std::string_view rest;
    if (!take_article_number(line, r.count, rest) || rest.empty() ||
        !take_article_number(rest, r.first, rest) || rest.empty() ||
        !parse_article_number(rest, r.last))
        return false;
    range = r;
    return true;
}

namespace {

// The fields of a record whose tabs are found (as find_tabs with the line
// end, or find_tabs_to_last when no Message-ID is wanted: the same fields).
bool record_from_tabs(std::string_view line, const tab_positions& tabs, cache_record& record,
                      bool with_id)
{
    if (tabs.count < 5)
        return false;
    auto field = [&](std::size_t k) {
        std::size_t from = k == 0 ? 0 : tabs.at[k - 1] + 1;
        std::size_t to = k < tabs.count ? tabs.at[k] : tabs.end;
        return line.substr(from, to - from);
    };
    // Into locals, then field by field: a whole cache_record made and copied
    // showed up as a zeroing and a stalled copy on every line of a listing.
    article_number number = 0;
    std::uint64_t lines = 0, bytes = 0;
    if (!parse_article_number(field(0), number) || !parse_article_number(field(1), lines) ||
        !parse_article_number(field(2), bytes))
        return false;
    record.number = number;
    record.lines = lines;
    record.bytes = bytes;
    // An empty date is a header that had none.
    record.date = cut(skip_blanks(field(3)));
    record.sender = cut(skip_blanks(field(4)));
    record.subject = cut(skip_blanks(field(5)));
    // The Message-ID, last; records of earlier versions end at the subject.
    record.message_id = with_id && tabs.count == 6
                            ? cut(line.substr(tabs.at[5] + 1, tabs.end - tabs.at[5] - 1))
                            : std::string_view{};
    return true;
}

// The article number of 1 to 8 digits at `p` (known to be digits, with
// at least 8 bytes readable there): the eight bytes at once, the ones past
// the number shifted out and zeros in front in their place, then pairs,
// fours and eights of digits put together by multiplication.
[[gnu::always_inline]] inline article_number eight_digits(const char* p, std::size_t n)
{
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native != std::endian::little) {
        v = __builtin_bswap64(v);
    }
    v <<= 8 * (8 - n);
    v = (v & 0x0f0f0f0f0f0f0f0fULL) * 2561 >> 8;            // pairs of digits
    v = (v & 0x00ff00ff00ff00ffULL) * 6553601 >> 16;        // groups of four
    v = (v & 0x0000ffff0000ffffULL) * 42949672960001 >> 32; // all eight
    return v;
}

[[gnu::always_inline]] inline bool quick_fields(std::string_view line, const tab_positions& tabs,
                                                listing_fields& f)
{
#if defined(__SSE2__)
    if (line.size() < 32 || tabs.count < 5)
        return false;
    const std::size_t a0 = tabs.at[0], a1 = tabs.at[1], a2 = tabs.at[2];
    // Lengths of 1 to 8 digits for the number, 1 to 18 for the others
    // (which parse_article_number takes without an overflow check); a
    // length of 0 wraps around and fails too.
    if (a2 >= 32 || a0 - 1 >= 8 || a1 - a0 - 2 >= 18 || a2 - a1 - 2 >= 18)
        return false;
    const char* p = line.data();
    // The first 32 bytes: below the third tab, every byte but the first two
    // tabs a digit.
    const __m128i zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9);
    __m128i lo = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), zero);
    __m128i hi = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), zero);
    auto digits =
        static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(lo, nine), lo))) |
        static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(hi, nine), hi)))
            << 16;
    if ((~digits & ((1u << a2) - 1)) != ((1u << a0) | (1u << a1)))
        return false;
    // The lines count is shown as the number it is: its digits, unless a
    // leading zero would be dropped.
    if (p[a0 + 1] == '0' && a1 - a0 > 2)
        return false;
    f.number = eight_digits(p, a0);
    f.lines = line.substr(a0 + 1, a1 - a0 - 1);
    std::size_t to = tabs.count > 5 ? tabs.at[5] : tabs.end;
    f.date = cut(skip_blanks(line.substr(a2 + 1, tabs.at[3] - a2 - 1)));
    f.subject = cut(skip_blanks(line.substr(tabs.at[4] + 1, to - tabs.at[4] - 1)));
    return true;
#else
    (void)line;
    (void)tabs;
    (void)f;
    return false;
#endif
}

// Copies `text` to `out` sixteen bytes at a time, reading and writing up
// to 15 bytes past its end (the reader's padding, the block's room).
[[gnu::always_inline]] inline char* copy_by_16(char* out, std::string_view text)
{
#if defined(__SSE2__)
    for (std::size_t k = 0; k < text.size(); k += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + k)));
#else
    std::memcpy(out, text.data(), text.size());
#endif
    return out + text.size();
}

} // namespace

bool listing_fields_general(std::string_view line, const tab_positions& tabs, listing_fields& f,
                            char (&digits)[24])
{
    cache_record r;
    if (!record_from_tabs(line, tabs, r, false))
        return false;
    f.number = r.number;
    f.lines = std::string_view(digits, std::to_chars(digits, digits + sizeof digits, r.lines).ptr);
    f.date = r.date;
    f.subject = r.subject;
    return true;
}

bool listing_fields_quick(std::string_view line, const tab_positions& tabs, listing_fields& f)
{
    return quick_fields(line, tabs, f);
}

bool parse_header_record(std::string_view line, cache_record& record, bool with_id)
{
    // The record ends at its first CR or LF: a field that a CR or LF cuts
    // short is not a field (its tab lies beyond), the subject ends there.
    tab_positions tabs;
    if (with_id)
        find_tabs(line, 6, true, tabs);
    else
        find_tabs_to_last(line, 6, tabs);
    return record_from_tabs(line, tabs, record, with_id);
}

line_file_reader::~line_file_reader()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool line_file_reader::open(const std::string& path)
{
    if (fault_due(platform_call::file_open)) {
        error_ = fault_errno(platform_call::file_open, EACCES);
        return false;
    }
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        error_ = errno;
        return false;
    }
    buffer_.resize(256 * 1024 + padding);
    return true;
}

bool line_file_reader::fill()
{
    if (at_end_ || fd_ < 0)
        return false;
    // Keep the unread rest at the front; grow only for a line longer than
    // the buffer.
    if (start_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    std::size_t room = buffer_.size() - padding;
    if (end_ == room) {
        room *= 2;
        buffer_.resize(room + padding);
    }
    for (;;) {
        ssize_t n = ::read(fd_, buffer_.data() + end_, room - end_);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error_ = errno;
            at_end_ = true;
            return false;
        }
        if (n == 0) {
            at_end_ = true;
            return false;
        }
        end_ += static_cast<std::size_t>(n);
        return true;
    }
}

bool line_file_reader::next(std::string_view& line)
{
    std::size_t searched = start_;
    for (;;) {
        const char* base = buffer_.data();
        const void* lf = std::memchr(base + searched, '\n', end_ - searched);
        if (lf) {
            std::size_t stop = static_cast<std::size_t>(static_cast<const char*>(lf) - base) + 1;
            line = std::string_view(base + start_, stop - start_);
            start_ = stop;
            return true;
        }
        std::size_t offset = end_ - start_;
        if (!fill()) {
            if (error_ != 0 || start_ == end_)
                return false;
            line = std::string_view(buffer_.data() + start_, end_ - start_);
            start_ = end_;
            return true;
        }
        searched = start_ + offset;
    }
}

bool read_file_line(FILE* f, std::string& line)
{
    line.clear();
    if (!f)
        return false;
    // Byte by byte, so that a NUL in a line is kept in it and never joins it
    // to the next one.
    int ch;
    while ((ch = getc_unlocked(f)) != EOF) {
        line += static_cast<char>(ch);
        if (ch == '\n')
            return true;
    }
    return !line.empty();
}

int progress_percent(std::uint64_t at, std::uint64_t from, std::uint64_t to)
{
    if (to <= from || at <= from)
        return 0;
    if (at >= to)
        return 100;
    // at - from < to - from <= 2^64: 100 * that may not fit, so divide first
    // when it would not.
    std::uint64_t span = to - from, done = at - from;
    if (done <= std::numeric_limits<std::uint64_t>::max() / 100)
        return static_cast<int>(100 * done / span);
    return static_cast<int>(done / (span / 100));
}

bool get_hdr_file_line(Conversation& c, HWND hwndDlg, const char* szSearchString)
{
    header_fetch& hf = headers_of(c);
    if (hf.hdr_file_line <= 1) {
        hf.walk_reported_record = false;
        hf.walk_reported_date = false;
        hf.walk_old_texts =
            !range_line_marks_utf8(hf.subj); // the caller has just read the range line
    }
    cache_record r;
    for (;;) {
        if (!read_file_line(c.fd, hf.subj))
            return false;
        ++hf.hdr_file_line;
        if (hf.walk_old_texts)
            hf.subj = old_header_line_as_utf8(hf.subj);
        if (parse_header_record(hf.subj, r))
            break;
        report_bad_record(c, hwndDlg);
    }
    hf.an = r.number;
    hf.nLines = r.lines;
    hf.nBytes = r.bytes;
    copy_text(hf.szMsgDate, r.date);
    copy_text(hf.szSender, r.sender);
    copy_text(hf.szSubject, r.subject);
    hf.message_id.assign(r.message_id);

    hf.record_date = c.dateLimit != 0 ? convert_record_date(c, hwndDlg) : NO_DATE;
    if (outside_day_limit(c, hf.record_date))
        return true;
    if (c.selected_articles) {
        hf.search_match =
            std::binary_search(c.selected_articles->begin(), c.selected_articles->end(), hf.an) ? 1
                                                                                                : 0;
        return true;
    }

    std::size_t n = r.subject.size();
    for (std::size_t i = 0; i < n; ++i) {
        char ch = hf.szSubject[i];
        hf.uglysubject[i] = ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
    }
    hf.uglysubject[n] = '\0';
    hf.search_match = match(szSearchString, hf.uglysubject);
    return true;
}

void list_headers(Conversation& c, HWND hwndDlg, HWND hwndProgress, int pastDays, const char*)
{
    header_fetch& hf = headers_of(c);
    set_status_text(c.display, c.hwndStatusBar, 2,
                    "This may take a while if you've got a lot of headers");
    set_progress(c.display, hwndProgress, 0);
    clear_pane(c.display, c.hwndEdit2);

    if (c.fd) {
        std::fclose(c.fd);
        c.fd = nullptr;
    }

    // Every listing line is shorter than the record it comes from, so the
    // file's size bounds the listing (twice that for an earlier version's
    // file, whose ISO 8859-1 texts may double as UTF-8). When the size cannot
    // be had, no limit is set that could cut the listing short.
    long long size = file_size(hf.filename.c_str());
    limit_pane(c.display, c.hwndEdit2,
               size >= 0 ? 2 * static_cast<std::size_t>(size)
                         : std::numeric_limits<std::size_t>::max());

    line_file_reader reader;
    if (!reader.open(hf.filename)) {
        message_box(c.display, hwndDlg, file_error_text("open", hf.filename, reader.error()),
                    "Can't open header file for read", MB_OK);
        return;
    }

    hf.hdr_file_line = 1;
    hf.walk_reported_record = false;
    hf.walk_reported_date = false;
    std::string_view line;
    if (!reader.next(line)) {
        message_box(c.display, hwndDlg, "Can't get first line of header file",
                    "Message parse error", MB_OK);
        return;
    }
    header_range range;
    if (!parse_range_line(line, range)) {
        message_box(c.display, hwndDlg, "Can't parse first line of header file",
                    "Message parse error", MB_OK);
        return;
    }

    if (pastDays)
        std::snprintf(hf.readingHeadersLine, sizeof hf.readingHeadersLine, "Displaying headers");
    else
        std::snprintf(hf.readingHeadersLine, sizeof hf.readingHeadersLine,
                      "Displaying %llu newsgroup headers",
                      static_cast<unsigned long long>(range.count));
    set_status_text(c.display, c.hwndStatusBar, 1, hf.readingHeadersLine);

    bool limited = pastDays && c.dateLimit != 0;
    // The listing lines go to the pane in blocks: handed over before every
    // status text and message, so the pane shows the same lines at the same
    // points as when each line went on its own.
    constexpr std::size_t block_size = 128 * 1024;
    // One line is at most 24 + 2 + 1599 + 1 + 1599 + 2 bytes, and copy_by_16
    // writes up to 15 past it.
    std::string block(block_size + 2 * BUFSIZE + 64, '\0');
    std::size_t used = 0;
    auto hand_over_block = [&] {
        if (used != 0)
            append_to_pane(c.display, c.hwndEdit2, std::string_view(block.data(), used));
        used = 0;
    };
    int shown = -1;
    // The percentage changes only past this article number.
    article_number next_step = 0;
    bool stepping = range.last != range.first;
    std::string converted; // a record of an earlier version's file, in UTF-8
    listing_fields f;
    char digits[24]; // the lines count, where it is not shown as it stands
    tab_positions tabs;
    bool in_buffer = false; // the record is in the reader's buffer, padding after it
    for (;;) {
        // A record that stands whole in the reader's buffer is taken from
        // there with one search for its tabs and its LF; the one a read cut
        // short, the last one without an LF and an earlier version's record
        // (converted first) go through the reader and then the tab search.
        std::string_view buffered = reader.buffered();
        std::size_t next = 0;
        in_buffer = range.utf8 && find_line_and_tabs(buffered, 6, tabs, next);
        if (in_buffer) {
            line = buffered.substr(0, next);
            reader.skip(next);
        } else {
            if (!reader.next(line))
                break;
            if (!range.utf8) {
                converted = old_header_line_as_utf8(line);
                line = converted;
            }
            find_tabs(line, 6, true, tabs);
        }
        ++hf.hdr_file_line;
        if (!quick_fields(line, tabs, f) && !listing_fields_general(line, tabs, f, digits)) {
            if (!hf.walk_reported_record)
                hand_over_block();
            report_bad_record(c, hwndDlg);
            continue;
        }

        if (stepping && (f.number >= next_step || f.number < range.first)) {
            int disp = progress_percent(f.number, range.first, range.last);
            // Showing the same percentage again changes nothing on screen.
            if (disp != shown) {
                hand_over_block();
                shown = disp;
                set_progress(c.display, hwndProgress, disp);
                std::snprintf(c.gszTemp, sizeof c.gszTemp, "%s %d%%", hf.readingHeadersLine, disp);
                set_status_text(c.display, c.hwndStatusBar, 1, c.gszTemp);
            }
            // The first number that shows the next percentage.
            next_step = f.number + 1;
            if (disp < 100 && f.number >= range.first) {
                std::uint64_t span = range.last - range.first;
                std::uint64_t need = span / 100 * static_cast<std::uint64_t>(disp + 1) +
                                     (span % 100) * static_cast<std::uint64_t>(disp + 1) / 100;
                next_step = range.first + need;
                if (next_step <= f.number)
                    next_step = f.number + 1;
            }
        }

        if (limited) {
            hand_over_block(); // the date's conversion may show a message
            copy_text(hf.szMsgDate, f.date);
            if (outside_day_limit(c, convert_record_date(c, hwndDlg)))
                continue;
        }

        char* out = block.data() + used;
        if (!f.lines.empty()) // an empty view may have no data at all
            std::memcpy(out, f.lines.data(), f.lines.size());
        out += f.lines.size();
        *out++ = '\t';
        if (one_digit_day(f.date)) {
            *out++ = ' ';
            *out++ = ' ';
        }
        if (in_buffer) {
            out = copy_by_16(out, f.date);
            *out++ = '\t';
            out = copy_by_16(out, f.subject);
        } else {
            if (!f.date.empty())
                std::memcpy(out, f.date.data(), f.date.size());
            out += f.date.size();
            *out++ = '\t';
            if (!f.subject.empty())
                std::memcpy(out, f.subject.data(), f.subject.size());
            out += f.subject.size();
        }
        *out++ = '\r';
        *out++ = '\n';
        used = static_cast<std::size_t>(out - block.data());
        if (used >= block_size)
            hand_over_block();
    }
    hand_over_block();
    if (reader.error() != 0)
        message_box(c.display, hwndDlg, file_error_text("read", hf.filename, reader.error()),
                    "Can't read header file", MB_OK);
}

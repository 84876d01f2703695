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
#include "cache.h"
#include "charset.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr unsigned end_of_walk = 0xffffffffu; // "-1": no record left

// "%u" as the C library reads it: white space, an optional sign, digits.
bool read_number(const char*& p, unsigned& value)
{
    char* end = nullptr;
    unsigned long v = std::strtoul(p, &end, 10);
    if (end == p)
        return false;
    value = static_cast<unsigned>(v);
    p = end;
    return true;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\v' || c == '\f';
}

// Copies text from p up to (not including) the first character of `stops`
// or the end of the text into out, cut at BUFSIZE - 1. Returns where it
// stopped.
const char* copy_field(const char* p, const char* stops, char* out)
{
    std::size_t n = std::strcspn(p, stops);
    std::size_t keep = n < static_cast<std::size_t>(BUFSIZE - 1) ? n : BUFSIZE - 1;
    std::memcpy(out, p, keep);
    out[keep] = '\0';
    return p + n;
}

// "number TAB lines TAB bytes TAB date TAB sender TAB subject CR LF". White
// space before the numbers and blanks before the texts are dropped; the date
// must have a character, the sender and the subject may be empty.
bool parse_record(Conversation& c, const char* p)
{
    c.szMsgDate[0] = c.szSender[0] = c.szSubject[0] = '\0';
    if (!read_number(p, c.an) || !read_number(p, c.nLines) || !read_number(p, c.nBytes))
        return false;
    while (*p == ' ' || *p == '\t' || is_blank(*p))
        ++p;
    p = copy_field(p, "\t\r\n", c.szMsgDate);
    if (*p != '\t' || c.szMsgDate[0] == '\0')
        return false;
    ++p;
    while (is_blank(*p))
        ++p;
    p = copy_field(p, "\t\r\n", c.szSender);
    if (*p != '\t')
        return false;
    ++p;
    while (is_blank(*p))
        ++p;
    copy_field(p, "\r\n", c.szSubject);
    return true;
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

time_value convert_record_date(Conversation& c, HWND hwndDlg)
{
    if (c.walk_reported_date && !date_text_readable(c.szMsgDate))
        return NO_DATE;
    time_value t = date_to_time_t(c.display, c.szMsgDate, hwndDlg);
    if (t == NO_DATE && !c.walk_reported_date && !date_text_readable(c.szMsgDate))
        c.walk_reported_date = true; // date_to_time_t has shown its message
    return t;
}

bool outside_day_limit(Conversation& c, time_value t)
{
    if (t == NO_DATE)
        return c.dateLimit != 0;
    return t < c.dateLimit;
}

} // namespace

bool read_file_line(FILE* f, std::string& line)
{
    line.clear();
    if (!f)
        return false;
    char piece[4096];
    while (std::fgets(piece, sizeof piece, f)) {
        // Header-file lines hold no NUL bytes: their writers write C texts.
        std::size_t n = std::strlen(piece);
        line.append(piece, n);
        if (n > 0 && piece[n - 1] == '\n')
            return true;
    }
    return !line.empty();
}

int progress_percent(unsigned at, unsigned from, unsigned to)
{
    if (to <= from || at <= from)
        return 0;
    // 64-bit, so that a range of many millions of articles cannot wrap.
    unsigned long long p = 100ull * (at - from) / (to - from);
    return p > 100 ? 100 : static_cast<int>(p);
}

unsigned get_hdr_file_line(Conversation& c, HWND hwndDlg, const char* szSearchString)
{
    if (c.hdr_file_line <= 1) {
        c.walk_reported_record = false;
        c.walk_reported_date = false;
        c.walk_old_texts =
            !range_line_marks_utf8(c.subj); // the caller has just read the range line
    }
    for (;;) {
        if (!read_file_line(c.fd, c.subj))
            return end_of_walk;
        ++c.hdr_file_line;
        if (c.walk_old_texts)
            c.subj = old_header_line_as_utf8(c.subj);
        if (parse_record(c, c.subj.c_str()))
            break;
        if (!c.walk_reported_record) {
            c.walk_reported_record = true;
            std::snprintf(c.gszTemp, sizeof c.gszTemp, "Can't read line %d in %s", c.hdr_file_line,
                          c.filename.c_str());
            message_box(c.display, hwndDlg, c.gszTemp, "Message parse error", MB_OK);
        }
    }

    c.record_date = convert_record_date(c, hwndDlg);
    if (outside_day_limit(c, c.record_date))
        return c.an;

    std::memset(c.uglysubject, 0, sizeof c.uglysubject);
    for (std::size_t i = 0; c.szSubject[i] != '\0'; ++i) {
        char ch = c.szSubject[i];
        c.uglysubject[i] = ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
    }
    c.search_match = match(szSearchString, c.uglysubject);
    return c.an;
}

void list_headers(Conversation& c, HWND hwndDlg, HWND hwndProgress, int pastDays,
                  const char* szSearchString)
{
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
    long long size = file_size(c.filename.c_str());
    limit_pane(c.display, c.hwndEdit2,
               size >= 0 ? 2 * static_cast<std::size_t>(size)
                         : std::numeric_limits<std::size_t>::max());

    c.fd = open_file(c.filename.c_str(), "rb");
    if (!c.fd) {
        message_box(c.display, hwndDlg, "Can't open header file for read", "fopen() error", MB_OK);
        return;
    }

    c.hdr_file_line = 1;
    if (!read_file_line(c.fd, c.subj)) {
        message_box(c.display, hwndDlg, "Can't get first line of header file",
                    "Message parse error", MB_OK);
        return;
    }
    unsigned count = 0, range_first = 0, range_last = 0;
    if (std::sscanf(c.subj.c_str(), "%u %u %u", &count, &range_first, &range_last) < 3) {
        message_box(c.display, hwndDlg, "Can't parse first line of header file",
                    "Message parse error", MB_OK);
        return;
    }

    std::memset(c.readingHeadersLine, 0, sizeof c.readingHeadersLine);
    if (pastDays)
        std::snprintf(c.readingHeadersLine, sizeof c.readingHeadersLine, "Displaying headers");
    else
        std::snprintf(c.readingHeadersLine, sizeof c.readingHeadersLine,
                      "Displaying %u newsgroup headers", count);
    set_status_text(c.display, c.hwndStatusBar, 1, c.readingHeadersLine);

    std::string out;
    int shown = -1;
    for (;;) {
        if (get_hdr_file_line(c, hwndDlg, szSearchString) == end_of_walk)
            return;

        if (range_last != range_first) {
            int disp = progress_percent(c.an, range_first, range_last);
            // Showing the same percentage again changes nothing on screen.
            if (disp != shown) {
                shown = disp;
                set_progress(c.display, hwndProgress, disp);
                std::snprintf(c.gszTemp, sizeof c.gszTemp, "%s %d%%", c.readingHeadersLine, disp);
                set_status_text(c.display, c.hwndStatusBar, 1, c.gszTemp);
            }
        }

        // The day as "%d" reads it: a one-digit day gets two spaces in front.
        char* end = nullptr;
        long day = std::strtol(c.szMsgDate, &end, 10);
        bool indent = end != c.szMsgDate && day < 10;

        if (pastDays && outside_day_limit(c, c.record_date))
            continue;

        out.clear();
        out += std::to_string(c.nLines);
        out += '\t';
        if (indent)
            out += "  ";
        out += c.szMsgDate;
        out += '\t';
        out += c.szSubject;
        out += "\r\n";
        append_to_pane(c.display, c.hwndEdit2, out);
    }
}

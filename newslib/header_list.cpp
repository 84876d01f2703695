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
#include "charset.h"
#include "newslib.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr unsigned end_of_walk = 0xffffffffu; // "-1": no record left

bool walk_reported_record = false; // "Can't read line" shown in this walk
bool walk_reported_date = false;   // a "Date format error" shown in this walk
bool walk_old_texts = false;       // the file lacks the UTF-8 mark (charset.h)
time_value record_date = NO_DATE;  // date value of the record last read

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
bool parse_record(const char* p)
{
    szMsgDate[0] = szSender[0] = szSubject[0] = '\0';
    if (!read_number(p, an) || !read_number(p, nLines) || !read_number(p, nBytes))
        return false;
    while (*p == ' ' || *p == '\t' || is_blank(*p))
        ++p;
    p = copy_field(p, "\t\r\n", szMsgDate);
    if (*p != '\t' || szMsgDate[0] == '\0')
        return false;
    ++p;
    while (is_blank(*p))
        ++p;
    p = copy_field(p, "\t\r\n", szSender);
    if (*p != '\t')
        return false;
    ++p;
    while (is_blank(*p))
        ++p;
    copy_field(p, "\r\n", szSubject);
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

time_value convert_record_date(HWND hwndDlg)
{
    if (walk_reported_date && !date_text_readable(szMsgDate))
        return NO_DATE;
    time_value t = date_to_time_t(szMsgDate, hwndDlg);
    if (t == NO_DATE && !walk_reported_date && !date_text_readable(szMsgDate))
        walk_reported_date = true; // date_to_time_t has shown its message
    return t;
}

bool outside_day_limit(time_value t)
{
    if (t == NO_DATE)
        return dateLimit != 0;
    return t < dateLimit;
}

char uglysubject[BUFSIZE];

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

unsigned get_hdr_file_line(HWND hwndDlg, const char* szSearchString)
{
    if (hdr_file_line <= 1) {
        walk_reported_record = false;
        walk_reported_date = false;
        walk_old_texts = !range_line_marks_utf8(subj); // the caller has just read the range line
    }
    for (;;) {
        if (!read_file_line(fd, subj))
            return end_of_walk;
        ++hdr_file_line;
        if (walk_old_texts)
            subj = old_header_line_as_utf8(subj);
        if (parse_record(subj.c_str()))
            break;
        if (!walk_reported_record) {
            walk_reported_record = true;
            std::snprintf(gszTemp, sizeof gszTemp, "Can't read line %d in %s", hdr_file_line,
                          filename.c_str());
            message_box(hwndDlg, gszTemp, "Message parse error", MB_OK);
        }
    }

    record_date = convert_record_date(hwndDlg);
    if (outside_day_limit(record_date))
        return an;

    std::memset(uglysubject, 0, sizeof uglysubject);
    for (std::size_t i = 0; szSubject[i] != '\0'; ++i) {
        char c = szSubject[i];
        uglysubject[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    search_match = match(szSearchString, uglysubject);
    return an;
}

void list_headers(HWND hwndDlg, HWND hwndProgress, int pastDays, const char* szSearchString)
{
    set_status_text(hwndStatusBar, 2, "This may take a while if you've got a lot of headers");
    set_progress(hwndProgress, 0);
    clear_pane(hwndEdit2);

    if (fd) {
        std::fclose(fd);
        fd = nullptr;
    }

    // Every listing line is shorter than the record it comes from, so the
    // file's size bounds the listing (twice that for an earlier version's
    // file, whose ISO 8859-1 texts may double as UTF-8). When the size cannot
    // be had, no limit is set that could cut the listing short.
    long long size = file_size(filename.c_str());
    limit_pane(hwndEdit2, size >= 0 ? 2 * static_cast<std::size_t>(size)
                                    : std::numeric_limits<std::size_t>::max());

    fd = open_file(filename.c_str(), "rb");
    if (!fd) {
        message_box(hwndDlg, "Can't open header file for read", "fopen() error", MB_OK);
        return;
    }

    hdr_file_line = 1;
    if (!read_file_line(fd, subj)) {
        message_box(hwndDlg, "Can't get first line of header file", "Message parse error", MB_OK);
        return;
    }
    unsigned count = 0, range_first = 0, range_last = 0;
    if (std::sscanf(subj.c_str(), "%u %u %u", &count, &range_first, &range_last) < 3) {
        message_box(hwndDlg, "Can't parse first line of header file", "Message parse error", MB_OK);
        return;
    }

    std::memset(readingHeadersLine, 0, sizeof readingHeadersLine);
    if (pastDays)
        std::snprintf(readingHeadersLine, sizeof readingHeadersLine, "Displaying headers");
    else
        std::snprintf(readingHeadersLine, sizeof readingHeadersLine,
                      "Displaying %u newsgroup headers", count);
    set_status_text(hwndStatusBar, 1, readingHeadersLine);

    std::string out;
    int shown = -1;
    for (;;) {
        if (get_hdr_file_line(hwndDlg, szSearchString) == end_of_walk)
            return;

        if (range_last != range_first) {
            int disp = progress_percent(an, range_first, range_last);
            // Showing the same percentage again changes nothing on screen.
            if (disp != shown) {
                shown = disp;
                set_progress(hwndProgress, disp);
                std::snprintf(gszTemp, sizeof gszTemp, "%s %d%%", readingHeadersLine, disp);
                set_status_text(hwndStatusBar, 1, gszTemp);
            }
        }

        // The day as "%d" reads it: a one-digit day gets two spaces in front.
        char* end = nullptr;
        long day = std::strtol(szMsgDate, &end, 10);
        bool indent = end != szMsgDate && day < 10;

        if (pastDays && outside_day_limit(record_date))
            continue;

        out.clear();
        out += std::to_string(nLines);
        out += '\t';
        if (indent)
            out += "  ";
        out += szMsgDate;
        out += '\t';
        out += szSubject;
        out += "\r\n";
        append_to_pane(hwndEdit2, out);
    }
}

// The fast fetch of new headers (RFC 2980 2.1.7 LIST OVERVIEW.FMT, 2.8
// XOVER): learn where Subject, From, Date, Bytes and Lines stand on an
// overview line, ask for the whole fetch range with one XOVER, and append
// one header record per overview line as the lines arrive. A server that
// refuses either command, or whose format lacks Subject or Date, gets the
// slow method (head_fetch.cpp) instead, from the same article on.
#include "newslib.h"

#include <cstdlib>
#include <cstring>

namespace {

int shown_percent = -1; // the percentage status bar part 1 shows

// "%u" on the text at p, skipping white space (tabs included) as the C
// library does, so that an empty field yields the number of the next one.
bool read_number(const char* p, unsigned& value)
{
    char* end = nullptr;
    unsigned long v = std::strtoul(p, &end, 10);
    if (end == p)
        return false;
    value = static_cast<unsigned>(v);
    return true;
}

// The text of a sender or subject field for the decoder, which skips leading
// blanks and tabs: an empty field must not run into the field after it.
const char* field_text(const char* p)
{
    const char* q = p;
    while (*q == ' ')
        ++q;
    return (*q == '\t' || *q == '\r' || *q == '\n' || *q == '\0') ? "" : p;
}

int parse_error(const stateMachine& s, const char* text)
{
    message_box(s.hwndDlg, text, "Message parse error", MB_OK);
    return QUITTING;
}

void show_progress(const stateMachine& s)
{
    if (last == first)
        return;
    int disp = progress_percent(article_num, first, last);
    if (disp == shown_percent)
        return; // the same text again would change nothing on screen
    shown_percent = disp;
    set_progress(s.hwndProgress, disp);
    std::snprintf(gszTemp, sizeof gszTemp, "%s %d%%", readingHeadersLine, disp);
    set_status_text(hwndStatusBar, 1, gszTemp);
}

// One overview line into the header record texts and numbers; 0 or -1
// after the message box.
int take_overview_line(const stateMachine& s, const std::string& line)
{
    const char* p = line.c_str();
    const char* end = p + line.size();
    if (!read_number(p, an)) {
        parse_error(s, "Error reading article number from xover message");
        return -1;
    }
    for (int pos = 1; pos <= xover_fields; ++pos) {
        const char* tab = static_cast<const char*>(std::memchr(p, '\t', end - p));
        if (!tab)
            break; // a line with fewer fields than the format lists
        p = tab + 1;
        if (pos == from_field)
            get_sender(field_text(p), 1);
        if (pos == date_field)
            get_date(p);
        if (pos == bytes_field && !read_number(p, nBytes)) {
            parse_error(s, "Error reading number of bytes from xover message");
            return -1;
        }
        if (pos == lines_field && !read_number(p, nLines)) {
            parse_error(s, "Error reading number of lines from xover message");
            return -1;
        }
        if (pos == subject_field)
            get_subject(field_text(p), 1);
    }
    return 0;
}

} // namespace

// Reply to LIST OVERVIEW.FMT: 215 and the format list follow; any other code
// means no overviews here, so the slow method starts.
int process_list_overview_fmt_reply(const stateMachine& s)
{
    int r = read_reply_line();
    if (r == 0)
        return WAITING_FOR_LIST_OVERVIEW_FMT_REPLY;
    if (r == -1)
        return QUITTING;
    if (r < 0)
        return parse_error(s, "Can't read LIST OVERVIEW.FMT reply");
    if (status == INFORMATION_FOLLOWS)
        return GETTING_OVERVIEW_FMT;
    return start_head_fetch(s);
}

// The format list, one field name per line: each line counts one field, and
// the five we use note their position. At its end XOVER asks for the range.
int process_getting_overview_fmt(const stateMachine& s)
{
    for (;;) {
        int n = get_one_line(szResponse);
        if (n == 0)
            return GETTING_OVERVIEW_FMT;
        if (n < 0)
            break;
        ++xover_fields;
        // Field names as the server lists them; case matters.
        if (szResponse.starts_with("Subject:"))
            subject_field = xover_fields;
        if (szResponse.starts_with("From:"))
            from_field = xover_fields;
        if (szResponse.starts_with("Date:"))
            date_field = xover_fields;
        if (szResponse.starts_with("Bytes:"))
            bytes_field = xover_fields;
        if (szResponse.starts_with("Lines:"))
            lines_field = xover_fields;
    }
    if (subject_field == 0 || date_field == 0)
        return start_head_fetch(s);
    send_command(s.sockNews, "XOVER %u-%u\r\n", first, last);
    set_status_text(hwndStatusBar, 2, "Reading new headers (fast method)");
    return WAITING_FOR_XOVER_REPLY;
}

// Reply to XOVER: 224 and the overview lines follow; any other code (no
// article in the range, or no overviews after all) starts the slow method.
int process_xover_reply(const stateMachine& s)
{
    int r = read_reply_line();
    if (r == 0)
        return WAITING_FOR_XOVER_REPLY;
    if (r == -1)
        return QUITTING;
    if (r < 0)
        return parse_error(s, "Can't read XOVER DATA reply");
    if (status != XOVER_DATA_FOLLOWS)
        return start_head_fetch(s);
    nLines = 0;
    shown_percent = -1;
    return READING_XOVER_DATA;
}

// The overview lines: one header record each, written as it arrives. At the
// end marker the fetch is complete. The quit signal is looked at before each
// record: Stop ends the fetch there, and the marker of an unfinished fetch
// (group.cpp) lets a later run fetch the rest.
int process_reading_xover_data(const stateMachine& s)
{
    for (;;) {
        int n = get_one_line(szResponse);
        if (n == 0)
            return READING_XOVER_DATA;
        if (n < 0)
            break;
        if (quit_signal_rcvd) {
            set_status_text(hwndStatusBar, 1, "Got quit signal");
            return QUITTING;
        }
        show_progress(s);
        if (take_overview_line(s, szResponse) != 0)
            return QUITTING;
        write_header_record();
        ++article_num;
    }
    mark_fetch_complete(s);
    if (quit_signal_rcvd) {
        set_status_text(hwndStatusBar, 1, "Got quit signal");
        return QUITTING;
    }
    return hand_over_header_file(s);
}

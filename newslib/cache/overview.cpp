// The fast fetch of new headers (RFC 2980 2.1.7 LIST OVERVIEW.FMT, 2.8
// XOVER): learn where Subject, From, Date, Bytes and Lines stand on an
// overview line, ask for the whole fetch range with one XOVER, and append
// one header record per overview line as the lines arrive. A server that
// refuses either command, or whose format lacks Subject or Date, gets the
// slow method (head_fetch.cpp) instead, from the same article on.
#include "cache.h"

#include <cstdlib>
#include <cstring>

namespace {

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

int parse_error(Conversation& c, const char* text)
{
    const stateMachine& s = c.sm;
    message_box(c.display, s.hwndDlg, text, "Message parse error", MB_OK);
    return QUITTING;
}

void show_progress(Conversation& c)
{
    const stateMachine& s = c.sm;
    if (c.last == c.first)
        return;
    int disp = progress_percent(c.article_num, c.first, c.last);
    if (disp == c.shown_percent)
        return; // the same text again would change nothing on screen
    c.shown_percent = disp;
    set_progress(c.display, s.hwndProgress, disp);
    std::snprintf(c.gszTemp, sizeof c.gszTemp, "%s %d%%", c.readingHeadersLine, disp);
    set_status_text(c.display, c.hwndStatusBar, 1, c.gszTemp);
}

// One overview line into the header record texts and numbers; 0 or -1
// after the message box.
int take_overview_line(Conversation& c, const std::string& line)
{
    const char* p = line.c_str();
    const char* end = p + line.size();
    if (!read_number(p, c.an)) {
        parse_error(c, "Error reading article number from xover message");
        return -1;
    }
    for (int pos = 1; pos <= c.xover_fields; ++pos) {
        const char* tab = static_cast<const char*>(std::memchr(p, '\t', end - p));
        if (!tab)
            break; // a line with fewer fields than the format lists
        p = tab + 1;
        if (pos == c.from_field)
            get_sender(c, field_text(p), 1);
        if (pos == c.date_field)
            get_date(c, p);
        if (pos == c.bytes_field && !read_number(p, c.nBytes)) {
            parse_error(c, "Error reading number of bytes from xover message");
            return -1;
        }
        if (pos == c.lines_field && !read_number(p, c.nLines)) {
            parse_error(c, "Error reading number of lines from xover message");
            return -1;
        }
        if (pos == c.subject_field)
            get_subject(c, field_text(p), 1);
    }
    return 0;
}

} // namespace

// Reply to LIST OVERVIEW.FMT: 215 and the format list follow; any other code
// means no overviews here, so the slow method starts.
int process_list_overview_fmt_reply(Conversation& c)
{
    int r = read_reply_line(c);
    if (r == 0)
        return WAITING_FOR_LIST_OVERVIEW_FMT_REPLY;
    if (r == -1)
        return QUITTING;
    if (r < 0)
        return parse_error(c, "Can't read LIST OVERVIEW.FMT reply");
    if (c.status == INFORMATION_FOLLOWS)
        return GETTING_OVERVIEW_FMT;
    return start_head_fetch(c);
}

// The format list, one field name per line: each line counts one field, and
// the five we use note their position. At its end XOVER asks for the range.
int process_getting_overview_fmt(Conversation& c)
{
    const stateMachine& s = c.sm;
    for (;;) {
        int n = get_one_line(c, c.szResponse);
        if (n == 0)
            return GETTING_OVERVIEW_FMT;
        if (n < 0)
            break;
        ++c.xover_fields;
        // Field names as the server lists them; case matters.
        if (c.szResponse.starts_with("Subject:"))
            c.subject_field = c.xover_fields;
        if (c.szResponse.starts_with("From:"))
            c.from_field = c.xover_fields;
        if (c.szResponse.starts_with("Date:"))
            c.date_field = c.xover_fields;
        if (c.szResponse.starts_with("Bytes:"))
            c.bytes_field = c.xover_fields;
        if (c.szResponse.starts_with("Lines:"))
            c.lines_field = c.xover_fields;
    }
    if (c.subject_field == 0 || c.date_field == 0)
        return start_head_fetch(c);
    send_command(c, s.sockNews, "XOVER %u-%u\r\n", c.first, c.last);
    set_status_text(c.display, c.hwndStatusBar, 2, "Reading new headers (fast method)");
    return WAITING_FOR_XOVER_REPLY;
}

// Reply to XOVER: 224 and the overview lines follow; any other code (no
// article in the range, or no overviews after all) starts the slow method.
int process_xover_reply(Conversation& c)
{
    int r = read_reply_line(c);
    if (r == 0)
        return WAITING_FOR_XOVER_REPLY;
    if (r == -1)
        return QUITTING;
    if (r < 0)
        return parse_error(c, "Can't read XOVER DATA reply");
    if (c.status != XOVER_DATA_FOLLOWS)
        return start_head_fetch(c);
    c.nLines = 0;
    c.shown_percent = -1;
    return READING_XOVER_DATA;
}

// The overview lines: one header record each, written as it arrives. At the
// end marker the fetch is complete. The quit signal is looked at before each
// record: Stop ends the fetch there, and the marker of an unfinished fetch
// (group.cpp) lets a later run fetch the rest.
int process_reading_xover_data(Conversation& c)
{
    for (;;) {
        int n = get_one_line(c, c.szResponse);
        if (n == 0)
            return READING_XOVER_DATA;
        if (n < 0)
            break;
        if (c.quit_signal_rcvd) {
            set_status_text(c.display, c.hwndStatusBar, 1, "Got quit signal");
            return QUITTING;
        }
        show_progress(c);
        if (take_overview_line(c, c.szResponse) != 0)
            return QUITTING;
        write_header_record(c);
        ++c.article_num;
    }
    mark_fetch_complete(c);
    if (c.quit_signal_rcvd) {
        set_status_text(c.display, c.hwndStatusBar, 1, "Got quit signal");
        return QUITTING;
    }
    return hand_over_header_file(c);
}

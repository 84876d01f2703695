// The slow fetch of new headers: one "HEAD n" per article of the fetch range,
// the next sent only once the previous one is answered. Lines, Bytes, Date,
// From and Subject are picked from each header (field names as written,
// case-sensitive) and one header record is appended per article the server
// still has; a missing article (423) gets none.
#include "cache.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// A number from the eighth character of a "Lines:" or "Bytes:" line on.
bool read_field_number(const std::string& line, unsigned& value)
{
    const char* p = line.c_str() + (line.size() > 7 ? 7 : line.size());
    char* end = nullptr;
    unsigned long v = std::strtoul(p, &end, 10);
    if (end == p)
        return false;
    value = static_cast<unsigned>(v);
    return true;
}

int parse_error(Conversation& c, const char* text)
{
    const stateMachine& s = c.sm;
    message_box(c.display, s.hwndDlg, text, "Message parse error", MB_OK);
    return QUITTING;
}

} // namespace

int start_head_fetch(Conversation& c)
{
    const stateMachine& s = c.sm;
    send_command(c, s.sockNews, "HEAD %u\r\n", c.article_num);
    set_status_text(c.display, c.hwndStatusBar, 2, "Reading new headers (slow method)");
    return WAITING_FOR_HEAD_REPLY;
}

// Reply to HEAD: "221 n <id>" and the header follows. 423 is an article the
// server no longer has; another code above 399 ends the fetch.
int process_head_reply(Conversation& c)
{
    int n = get_one_line(c, c.szResponse);
    if (n < 0)
        return QUITTING;
    if (n == 0)
        return WAITING_FOR_HEAD_REPLY; // the rest of the line is on its way
    c.nLines = 0;
    c.status = 0;
    c.an = 0;
    int got = std::sscanf(c.szResponse.c_str(), "%u %u", &c.status, &c.an);
    if (got == 2 && c.status != NO_SUCH_ARTICLE && c.status <= 399)
        return READING_HEADER;
    if (c.status == NO_SUCH_ARTICLE)
        return next_header(c);
    if (c.status == AUTH_REQUIRED)
        return start_login(c);
    if (c.status > 399) {
        std::snprintf(c.gszTemp, sizeof c.gszTemp, "Status = %u", c.status);
        set_status_text(c.display, c.hwndStatusBar, 1, c.gszTemp);
        return QUITTING;
    }
    return next_header(c);
}

// The header lines of one article, up to the end marker. Continuation lines
// of folded fields are not joined: a field keeps its first line.
int process_reading_header(Conversation& c)
{
    const stateMachine& s = c.sm;
    for (;;) {
        int n = get_one_line(c, c.szResponse);
        if (n == 0)
            return READING_HEADER;
        if (n < 0)
            break;
        const std::string& line = c.szResponse;
        if (line.starts_with("Lines:")) {
            if (!read_field_number(line, c.nLines))
                return parse_error(c, "Error reading number of lines from header");
        } else if (line.starts_with("Bytes:")) {
            if (!read_field_number(line, c.nBytes))
                return parse_error(c, "Error reading number of bytes from header");
        } else if (line.starts_with("Date:")) {
            get_date(c, line.c_str() + 5, 0);
        } else if (line.starts_with("From:")) {
            get_sender(c, line.c_str() + 5, 0);
        } else if (line.starts_with("Subject:")) {
            get_subject(c, line.c_str() + 8, 0);
        }
    }
    if (c.quit_signal_rcvd) {
        set_status_text(c.display, c.hwndStatusBar, 1, "Got quit signal");
        return QUITTING;
    }
    write_header_record(c);
    if (c.last != c.first)
        set_progress(c.display, s.hwndProgress, progress_percent(c.article_num, c.first, c.last));
    return next_header(c);
}

// After each article: the next HEAD, or the hand-over once the range is done.
int next_header(Conversation& c)
{
    const stateMachine& s = c.sm;
    bool done = c.article_num >= c.last;
    if (c.article_num != UINT_MAX)
        ++c.article_num;
    if (done) {
        mark_fetch_complete(c);
        return hand_over_header_file(c);
    }
    send_command(c, s.sockNews, "HEAD %u\r\n", c.article_num);
    return WAITING_FOR_HEAD_REPLY;
}

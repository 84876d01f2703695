// The slow fetch of new headers: one "HEAD n" per article of the fetch range,
// the next sent only once the previous one is answered. Lines, Bytes, Date,
// From and Subject are picked from each header (field names as written,
// case-sensitive) and one header record is appended per article the server
// still has; a missing article (423) gets none.
#include "newslib.h"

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

int parse_error(const stateMachine& s, const char* text)
{
    message_box(s.hwndDlg, text, "Message parse error", MB_OK);
    return QUITTING;
}

} // namespace

int start_head_fetch(const stateMachine& s)
{
    send_command(s.sockNews, "HEAD %u\r\n", article_num);
    set_status_text(hwndStatusBar, 2, "Reading new headers (slow method)");
    return WAITING_FOR_HEAD_REPLY;
}

// Reply to HEAD: "221 n <id>" and the header follows. 423 is an article the
// server no longer has; another code above 399 ends the fetch.
int process_head_reply(const stateMachine& s)
{
    int n = get_one_line(szResponse);
    if (n < 0)
        return QUITTING;
    if (n == 0)
        return WAITING_FOR_HEAD_REPLY; // the rest of the line is on its way
    nLines = 0;
    status = 0;
    an = 0;
    int got = std::sscanf(szResponse.c_str(), "%u %u", &status, &an);
    if (got == 2 && status != NO_SUCH_ARTICLE && status <= 399)
        return READING_HEADER;
    if (status == NO_SUCH_ARTICLE)
        return next_header(s);
    if (status > 399) {
        std::snprintf(gszTemp, sizeof gszTemp, "Status = %u", status);
        set_status_text(hwndStatusBar, 1, gszTemp);
        return QUITTING;
    }
    return next_header(s);
}

// The header lines of one article, up to the end marker. Continuation lines
// of folded fields are not joined: a field keeps its first line.
int process_reading_header(const stateMachine& s)
{
    for (;;) {
        int n = get_one_line(szResponse);
        if (n == 0)
            return READING_HEADER;
        if (n < 0)
            break;
        const std::string& line = szResponse;
        if (line.starts_with("Lines:")) {
            if (!read_field_number(line, nLines))
                return parse_error(s, "Error reading number of lines from header");
        } else if (line.starts_with("Bytes:")) {
            if (!read_field_number(line, nBytes))
                return parse_error(s, "Error reading number of bytes from header");
        } else if (line.starts_with("Date:")) {
            get_date(line.c_str() + 5, 0);
        } else if (line.starts_with("From:")) {
            get_sender(line.c_str() + 5, 0);
        } else if (line.starts_with("Subject:")) {
            get_subject(line.c_str() + 8, 0);
        }
    }
    if (quit_signal_rcvd) {
        set_status_text(hwndStatusBar, 1, "Got quit signal");
        return QUITTING;
    }
    write_header_record();
    if (last != first)
        set_progress(s.hwndProgress, progress_percent(article_num, first, last));
    return next_header(s);
}

// After each article: the next HEAD, or the hand-over once the range is done.
int next_header(const stateMachine& s)
{
    bool done = article_num >= last;
    if (article_num != UINT_MAX)
        ++article_num;
    if (done) {
        mark_fetch_complete(s);
        return hand_over_header_file(s);
    }
    send_command(s.sockNews, "HEAD %u\r\n", article_num);
    return WAITING_FOR_HEAD_REPLY;
}

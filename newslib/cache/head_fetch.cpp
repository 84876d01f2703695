// The slow fetch of new headers: one "HEAD n" per article of the fetch range,
// the next sent only once the previous one is answered. Lines, Bytes, Date,
// From and Subject are picked from each header (field names as written,
// case-sensitive) and one header record is appended per article the server
// still has; a missing article (423) gets none. The header in hand is
// cleared for every HEAD, so a header without one of the fields records it
// empty (or 0), never the previous article's value.
#include "cache.h"
#include "message_id.h"

#include <cstring>

namespace {

// The number of a "Lines:" or "Bytes:" line: blanks, digits, blanks, the
// line end; nothing else.
bool read_field_number(const std::string& line, std::size_t from, std::uint64_t& value)
{
    std::string_view text(line);
    text.remove_prefix(from < text.size() ? from : text.size());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '\t'))
        text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    return parse_article_number(text, value);
}

int parse_error(Conversation& c, const char* text)
{
    const stateMachine& s = c.sm;
    message_box(c.display, s.hwndDlg, text, "Message parse error", MB_OK);
    return QUITTING;
}

void send_head(Conversation& c)
{
    header_fetch& hf = headers_of(c);
    send_command(c, c.sm.sockNews, "HEAD %llu\r\n",
                 static_cast<unsigned long long>(hf.article_num));
}

} // namespace

int start_head_fetch(Conversation& c)
{
    header_fetch& hf = headers_of(c);
    if (hf.article_num > hf.last || hf.last < hf.first) {
        // Nothing to ask for: a group with last < first is empty.
        if (!mark_fetch_complete(c))
            return QUITTING;
        return hand_over_header_file(c);
    }
    send_head(c);
    set_status_text(c.display, c.hwndStatusBar, 2, "Reading new headers (slow method)");
    return WAITING_FOR_HEAD_REPLY;
}

// Reply to HEAD: "221 n <id>" and the header follows. 423 is an article the
// server no longer has; another code above 399 ends the fetch. Any reply
// below 400 that is not a code, a number and a text is a parse error.
int process_head_reply(Conversation& c)
{
    header_fetch& hf = headers_of(c);
    int n = get_one_line(c, c.szResponse);
    if (n < 0)
        return parse_error(c, "Can't read HEAD reply");
    if (n == 0)
        return WAITING_FOR_HEAD_REPLY; // the rest of the line is on its way
    clear_header_in_hand(headers_of(c));
    c.status = 0;
    reply_line reply;
    if (!parse_reply_line(c.szResponse, reply))
        return parse_error(c, "Can't read HEAD reply");
    c.status = static_cast<unsigned>(reply.code);
    if (c.status == NO_SUCH_ARTICLE)
        return next_header(c);
    if (c.status == AUTH_REQUIRED)
        return start_login(c);
    if (c.status > 399) {
        set_status_text(c.display, c.hwndStatusBar, 1,
                        "The server answered " + server_said(c.status, reply.text));
        return QUITTING;
    }
    std::string_view rest;
    if (!take_article_number(reply.text, hf.an, rest))
        return parse_error(c, "Can't read the article number in the HEAD reply");
    // A header is never more than an overview line's allowance and 1 MiB.
    start_reply_bound(c, OVERVIEW_BYTES_PER_ARTICLE + REPLY_SLACK);
    return READING_HEADER;
}

// The header lines of one article, up to the end marker. Continuation lines
// of folded fields are not joined: a field keeps its first line.
int process_reading_header(Conversation& c)
{
    header_fetch& hf = headers_of(c);
    const stateMachine& s = c.sm;
    for (;;) {
        int n = get_one_line(c, c.szResponse);
        if (reply_over_bound(c)) {
            flush_header_file(c); // the records so far stay; the fetch is unfinished
            report_reply_over_bound(c, "the header of article " + std::to_string(hf.an));
            return QUITTING;
        }
        if (n == 0)
            return READING_HEADER;
        if (n < 0)
            break;
        const std::string& line = c.szResponse;
        if (line.starts_with("Lines:")) {
            if (!read_field_number(line, 6, hf.nLines))
                return parse_error(c, "Error reading number of lines from header");
        } else if (line.starts_with("Bytes:")) {
            if (!read_field_number(line, 6, hf.nBytes))
                return parse_error(c, "Error reading number of bytes from header");
        } else if (line.starts_with("Date:")) {
            get_date(c, line.c_str() + 5, 0);
        } else if (line.starts_with("From:")) {
            get_sender(c, line.c_str() + 5, 0);
        } else if (line.starts_with("Subject:")) {
            get_subject(c, line.c_str() + 8, 0);
        } else if (line.starts_with("Message-ID:")) {
            hf.message_id = normalise_message_id(
                std::string_view(line).substr(11, line.find_first_of("\r\n") - 11));
        }
    }
    c.session.reply_limit = 0;
    if (c.quit_signal_rcvd) {
        set_status_text(c.display, c.hwndStatusBar, 1, "Got quit signal");
        return QUITTING;
    }
    if (!write_header_record(c))
        return QUITTING;
    if (hf.last != hf.first)
        set_progress(c.display, s.hwndProgress,
                     progress_percent(hf.article_num, hf.first, hf.last));
    return next_header(c);
}

// After each article: the next HEAD, or the hand-over once the range is done.
int next_header(Conversation& c)
{
    header_fetch& hf = headers_of(c);
    if (hf.article_num >= hf.last) {
        if (!mark_fetch_complete(c))
            return QUITTING;
        return hand_over_header_file(c);
    }
    ++hf.article_num;
    send_head(c);
    return WAITING_FOR_HEAD_REPLY;
}

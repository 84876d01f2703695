// The receive buffer and the line reader. One read of the conversation's
// transport per notification appends whatever the stack holds, up to
// RECEIVE_BUFFER bytes, after the bytes not yet taken (they are kept, never
// dropped: a reply and the next one may come in one read). get_one_line
// hands the handlers one complete line at a time, holds back a line cut by
// the end of the buffer until a later read completes it, recognises the end
// marker ".\r\n" of multi-line replies, and undoes the dot-stuffing of their
// lines (RFC 977 2.4.1, RFC 3977 3.1.1): a line that begins with a dot is
// handed over without it.
//
// Limits and bad input: a line longer than MAX_LINE is refused with one
// message and skipped to its end, never handed over in pieces (a piece would
// read as a line of its own). Where a reply is due (the greeting, the first
// line after a command) a line too long is a parse error: the message is
// shown and -1 returned, so the handler ends the conversation; a lone "."
// there is returned as -1 too, and every reply handler reports it as a reply
// it cannot read.
#include "protocol.h"

#include <algorithm>
#include <cstring>

namespace {

// The first line after a command or the greeting is its reply.
bool bad_reply_line(Conversation& c, const char* text)
{
    message_box(c.display, c.sm.hwndDlg, text, "Message parse error", MB_OK);
    return true;
}

std::string too_long_text()
{
    return "A line from the news server is too long (over " + std::to_string(MAX_LINE) +
           " bytes); it is skipped";
}

} // namespace

void init_buffers(Conversation& c)
{
    c.session.bytes_rcvd = 0;
    c.session.rawbuf_ptr = 0;
    c.session.lines.reset();
}

void drop_received(Conversation& c)
{
    init_buffers(c);
}

std::string_view unread_bytes(const Conversation& c)
{
    return {c.session.rawbuf.data() + c.session.rawbuf_ptr,
            c.session.bytes_rcvd - c.session.rawbuf_ptr};
}

int recv_from_news_host(Conversation& c, HWND hwndDlg, SOCKET s)
{
    // What the last read said about bytes left inside the stack.
    const bool stack_held_more = c.read_again;
    c.read_again = false;
    c.session.wait_writable = false;
    if (!c.session.transport) {
        // A conversation started without a stack reads the socket itself.
        if (s == INVALID_SOCKET)
            return 1;
        c.session.transport = std::make_unique<socket_transport>(s);
    }
    // What has not been taken yet moves to the front; the read appends.
    if (c.session.rawbuf_ptr > 0) {
        std::size_t rest = c.session.bytes_rcvd - c.session.rawbuf_ptr;
        if (rest > 0)
            std::memmove(c.session.rawbuf.data(), c.session.rawbuf.data() + c.session.rawbuf_ptr,
                         rest);
        c.session.bytes_rcvd = rest;
        c.session.rawbuf_ptr = 0;
    }
    if (c.session.bytes_rcvd == c.session.rawbuf.size()) {
        // Full of bytes not yet taken: a line longer than the buffer, held
        // back whole until its end comes. The buffer grows, up to the
        // longest line taken (MAX_LINE and its line end) and one buffer
        // more, so such a line completes. Full at that size, the bytes are
        // to be taken first; what waits inside TLS or zlib is not signalled
        // by the socket, so the engine must come back for it unasked.
        if (c.session.rawbuf.size() >= RECEIVE_BUFFER + MAX_LINE) {
            c.read_again = stack_held_more;
            return 0;
        }
        c.session.rawbuf.resize(std::min(c.session.rawbuf.size() * 2, RECEIVE_BUFFER + MAX_LINE));
    }
    std::span<char> room(c.session.rawbuf.data() + c.session.bytes_rcvd,
                         c.session.rawbuf.size() - c.session.bytes_rcvd);
    io_result r = c.session.transport->read(room);
    c.session.wait_writable = c.session.transport->wants_write();
    switch (r.status) {
    case io_status::ok:
        c.session.bytes_rcvd += r.bytes;
        c.session.bytes_received += r.bytes;
        c.read_again = r.more_buffered;
        report_secure_connection(c);
        return r.bytes > 0 || c.session.bytes_rcvd > 0 ? 0 : 2;
    case io_status::would_block:
        // Nothing to hand over (a notification with nothing behind it, or a
        // TLS record without application data).
        if (r.wait == io_wait::writable)
            c.session.wait_writable = true;
        return c.session.bytes_rcvd > 0 ? 0 : 2;
    case io_status::closed:
        message_box(c.display, hwndDlg, "The news server closed the connection",
                    "Connection closed", MB_OK);
        return 1;
    case io_status::failed:
        break;
    }
    if (c.session.tls || c.session.compress) {
        std::string why = c.session.transport->error_text();
        message_box(c.display, hwndDlg, why.empty() ? "The secure connection failed" : why,
                    "Secure connection", MB_OK);
    } else {
        message_box(c.display, hwndDlg, "Can't read from the news server", "Connection error",
                    MB_OK);
    }
    return 1;
}

line_reader::result line_reader::next(std::string_view bytes, std::size_t& at,
                                      std::string_view& line)
{
    line = {};
    if (current_line_handed) {
        current_line.clear();
        current_line_handed = false;
    }
    while (at < bytes.size()) {
        const char* start = bytes.data() + at;
        std::size_t avail = bytes.size() - at;
        const char* lf = static_cast<const char*>(std::memchr(start, '\n', avail));
        std::size_t take = lf ? static_cast<std::size_t>(lf - start) + 1 : avail;
        at += take;

        if (skipping_line) {
            // The rest of a line refused as too long: up to its end, unseen.
            if (lf)
                skipping_line = false;
            continue;
        }
        if (current_line.size() + take > MAX_LINE + 2) {
            // Over the limit (the line end not counted): refused once, and
            // whatever is left of it skipped.
            current_line.clear();
            skipping_line = lf == nullptr;
            return result::too_long;
        }
        std::string_view whole;
        if (lf && current_line.empty()) {
            whole = std::string_view(start, take); // in one piece: no copy
        } else {
            current_line.append(start, take);
            if (!lf)
                break; // the rest of the line is still on its way
            whole = current_line;
            current_line_handed = true;
        }

        if (whole == ".\r\n") {
            // Where a reply is due, the handler reports it as a reply that
            // cannot be read.
            line = whole;
            reply_due = false;
            return result::end_marker;
        }
        reply_due = false;
        if (whole.front() == '.')
            whole.remove_prefix(1); // the stuffed dot
        line = whole;
        return result::line;
    }
    // The bytes are used up; what has come of the next line waits in
    // current_line. Further calls before more bytes come find nothing.
    return result::used_up;
}

int next_line(Conversation& c, std::string_view& line)
{
    std::string_view bytes(c.session.rawbuf.data(), c.session.bytes_rcvd);
    for (;;) {
        bool reply_was_due = c.session.lines.reply_due;
        switch (c.session.lines.next(bytes, c.session.rawbuf_ptr, line)) {
        case line_reader::result::line:
            return static_cast<int>(line.size());
        case line_reader::result::end_marker:
            return -1;
        case line_reader::result::used_up:
            return 0;
        case line_reader::result::too_long:
            if (reply_was_due) {
                c.session.lines.reply_due = false;
                bad_reply_line(c, (too_long_text() + " where a reply was due").c_str());
                return -1;
            }
            message_box(c.display, c.sm.hwndDlg, too_long_text(), "Line too long", MB_OK);
            continue;
        }
    }
}

std::string_view line_start_in_buffer(Conversation& c)
{
    if (!c.session.lines.at_line_start() || c.session.rawbuf_ptr >= c.session.bytes_rcvd ||
        c.session.rawbuf[c.session.rawbuf_ptr] == '.')
        return {};
    return {c.session.rawbuf.data() + c.session.rawbuf_ptr,
            std::min<std::size_t>(c.session.bytes_rcvd - c.session.rawbuf_ptr, MAX_LINE + 2)};
}

void take_line_in_buffer(Conversation& c, std::size_t size)
{
    c.session.rawbuf_ptr += size;
    c.session.lines.reply_due = false;
}

int get_one_line(Conversation& c, std::string& buf)
{
    std::string_view line;
    int n = next_line(c, line);
    buf.assign(line.data(), line.size());
    if (c.session.lines.current_line_handed) {
        // Copied: current_line is free again at once (the yEnc bulk path
        // takes an empty one for a line start).
        c.session.lines.current_line.clear();
        c.session.lines.current_line_handed = false;
    }
    return n;
}

std::uint64_t article_reply_bound(std::uint64_t declared, std::uint64_t limit)
{
    if (declared == 0)
        return limit != 0 ? limit : DEFAULT_ARTICLE_SIZE_LIMIT; // never none at all
    // A declared size too large to multiply leaves the bound at its top.
    if (declared > (UINT64_MAX - REPLY_SLACK) / 4)
        return UINT64_MAX;
    return 4 * declared + REPLY_SLACK;
}

void start_reply_bound(Conversation& c, std::uint64_t limit)
{
    c.session.reply_start = bytes_taken(c);
    c.session.reply_limit = limit;
}

bool reply_over_bound(const Conversation& c)
{
    return c.session.reply_limit != 0 &&
           bytes_taken(c) - c.session.reply_start > c.session.reply_limit;
}

void report_reply_over_bound(Conversation& c, const std::string& what)
{
    std::string text = "The server sent more than " + std::to_string(c.session.reply_limit) +
                       " bytes for " + what + "; it was stopped";
    c.session.reply_limit = 0;
    message_box(c.display, c.sm.hwndDlg, text, "Reply too long", MB_OK);
}

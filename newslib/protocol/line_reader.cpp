// The receive buffer and the line reader. One read of at most ETHER_MTU bytes
// per notification goes into rawbuf; get_one_line hands the handlers one
// complete line at a time, holds back a line cut by the end of a chunk until
// the next one completes it, recognises the end marker ".\r\n" of multi-line
// replies, and undoes the dot-stuffing of their lines (RFC 977 2.4.1, RFC
// 3977 3.1.1): a line that begins with a dot is handed over without it.
//
// Lines of any length up to MAX_LINE arrive whole; a longer line is handed
// over in pieces of MAX_LINE bytes, in order, so that no byte is lost.
#include "protocol.h"

#include <algorithm>
#include <cstring>

void init_buffers(Conversation& c)
{
    std::memset(c.rawbuf, 0, sizeof c.rawbuf);
    c.bytes_rcvd = 0;
    c.rawbuf_ptr = 0;
    c.current_line.clear();
    c.line_continues = false;
}

int recv_from_news_host(Conversation& c, HWND hwndDlg, SOCKET s)
{
    std::memset(c.rawbuf, 0, sizeof c.rawbuf);
    long n = net_recv(s, c.rawbuf, ETHER_MTU);
    if (n == NET_WOULD_BLOCK) {
        // A notification with nothing behind it: there is nothing to handle.
        c.bytes_rcvd = 0;
        c.rawbuf_ptr = 0;
        return 2;
    }
    c.bytes_rcvd = static_cast<int>(n);
    if (n < 0) {
        message_box(c.display, hwndDlg, "Can't read from the news server", "Connection error",
                    MB_OK);
        return 1;
    }
    if (n == 0) {
        message_box(c.display, hwndDlg, "The news server closed the connection",
                    "Connection closed", MB_OK);
        return 1;
    }
    c.rawbuf_ptr = 0;
    return 0;
}

namespace {

// Moves the assembled line (or piece) into buf, without the stuffed dot when
// it starts a line of a multi-line block.
int hand_over(Conversation& c, std::string& buf, bool starts_line)
{
    if (starts_line && !c.current_line.empty() && c.current_line[0] == '.')
        buf.assign(c.current_line, 1, std::string::npos);
    else
        buf.swap(c.current_line);
    c.current_line.clear();
    return static_cast<int>(buf.size());
}

} // namespace

int get_one_line(Conversation& c, std::string& buf)
{
    buf.clear();
    while (c.rawbuf_ptr < c.bytes_rcvd) {
        const char* start = c.rawbuf + c.rawbuf_ptr;
        std::size_t room = MAX_LINE - c.current_line.size();
        std::size_t take = std::min(static_cast<std::size_t>(c.bytes_rcvd - c.rawbuf_ptr), room);
        const char* lf = static_cast<const char*>(std::memchr(start, '\n', take));
        if (lf)
            take = static_cast<std::size_t>(lf - start) + 1;
        c.current_line.append(start, take);
        c.rawbuf_ptr += static_cast<int>(take);

        bool starts_line = !c.line_continues;
        if (lf) {
            c.line_continues = false;
            if (starts_line && c.current_line == ".\r\n") {
                // What follows the end marker in the chunk (the reply to a
                // pipelined command) stays for the next call.
                buf = c.current_line;
                c.current_line.clear();
                return -1;
            }
            return hand_over(c, buf, starts_line);
        }
        if (c.current_line.size() >= MAX_LINE) {
            c.line_continues = true;
            return hand_over(c, buf, starts_line);
        }
    }
    // The chunk is used up; what has come of the next line waits in
    // current_line. Further calls before the next read find nothing.
    c.rawbuf_ptr = c.bytes_rcvd > 0 ? c.bytes_rcvd : 0;
    return 0;
}

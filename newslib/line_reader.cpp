// The receive buffer and the line reader. One read of at most ETHER_MTU bytes
// per notification goes into rawbuf; get_one_line hands the handlers one
// complete line at a time, holds back a line cut by the end of a chunk until
// the next one completes it, recognises the end marker ".\r\n" of multi-line
// replies, and undoes the dot-stuffing of their lines (RFC 977 2.4.1, RFC
// 3977 3.1.1): a line that begins with a dot is handed over without it.
//
// Lines of any length up to MAX_LINE arrive whole; a longer line is handed
// over in pieces of MAX_LINE bytes, in order, so that no byte is lost.
#include "newslib.h"

#include <algorithm>
#include <cstring>

void init_buffers()
{
    std::memset(rawbuf, 0, sizeof rawbuf);
    bytes_rcvd = 0;
    rawbuf_ptr = 0;
    current_line.clear();
    line_continues = false;
}

int recv_from_news_host(HWND hwndDlg, SOCKET s)
{
    std::memset(rawbuf, 0, sizeof rawbuf);
    long n = net_recv(s, rawbuf, ETHER_MTU);
    if (n == NET_WOULD_BLOCK) {
        // A notification with nothing behind it: there is nothing to handle.
        bytes_rcvd = 0;
        rawbuf_ptr = 0;
        return 2;
    }
    bytes_rcvd = static_cast<int>(n);
    if (n < 0) {
        message_box(hwndDlg, "Can't read from the news server", "Connection error", MB_OK);
        return 1;
    }
    if (n == 0) {
        message_box(hwndDlg, "The news server closed the connection", "Connection closed", MB_OK);
        return 1;
    }
    rawbuf_ptr = 0;
    return 0;
}

namespace {

// Moves the assembled line (or piece) into buf, without the stuffed dot when
// it starts a line of a multi-line block.
int hand_over(std::string& buf, bool starts_line)
{
    if (starts_line && !current_line.empty() && current_line[0] == '.')
        buf.assign(current_line, 1, std::string::npos);
    else
        buf.swap(current_line);
    current_line.clear();
    return static_cast<int>(buf.size());
}

} // namespace

int get_one_line(std::string& buf)
{
    buf.clear();
    while (rawbuf_ptr < bytes_rcvd) {
        const char* start = rawbuf + rawbuf_ptr;
        std::size_t room = MAX_LINE - current_line.size();
        std::size_t take = std::min(static_cast<std::size_t>(bytes_rcvd - rawbuf_ptr), room);
        const char* lf = static_cast<const char*>(std::memchr(start, '\n', take));
        if (lf)
            take = static_cast<std::size_t>(lf - start) + 1;
        current_line.append(start, take);
        rawbuf_ptr += static_cast<int>(take);

        bool starts_line = !line_continues;
        if (lf) {
            line_continues = false;
            if (starts_line && current_line == ".\r\n") {
                buf = current_line;
                init_buffers();
                return -1;
            }
            return hand_over(buf, starts_line);
        }
        if (current_line.size() >= MAX_LINE) {
            line_continues = true;
            return hand_over(buf, starts_line);
        }
    }
    // The chunk is used up; what has come of the next line waits in
    // current_line. Further calls before the next read find nothing.
    rawbuf_ptr = bytes_rcvd > 0 ? bytes_rcvd : 0;
    return 0;
}

// The bulk path for yEnc data lines (see body_reader.h).
#include "extract/body_reader.h"

#include "extract/yenc.h"
#include "extract/yenc_attachment.h"
#include "protocol/conversation.h"

#include <cstring>
#include <span>

std::size_t take_yenc_lines(Conversation& c)
{
    // Only at a line start: a line get_one_line has begun to assemble (or is
    // skipping) is its to finish.
    if (!c.lines.at_line_start() || c.rawbuf_ptr >= c.bytes_rcvd)
        return 0;
    yenc_decoder* d = yenc_block_in_data(c);
    if (d == nullptr)
        return 0;
    const char* start = c.rawbuf.data() + c.rawbuf_ptr;
    std::size_t avail = c.bytes_rcvd - c.rawbuf_ptr;
    const void* last = ::memrchr(start, '\n', avail);
    if (last == nullptr)
        return 0;
    std::size_t whole = static_cast<std::size_t>(static_cast<const char*>(last) - start) + 1;
    std::size_t taken =
        d->feed_lines(std::span(reinterpret_cast<const unsigned char*>(start), whole));
    c.rawbuf_ptr += taken;
    return taken;
}

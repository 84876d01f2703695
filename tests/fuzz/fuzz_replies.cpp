// Reply lines as a server sends them, read the way every handler reads a
// reply (read_reply_line): the input arrives through a real socket, line by
// line, and each reply's code and text are kept in the conversation. A
// reply of a code alone ("200", "211") included. What is kept must be the
// line's own text, cut to fit and ended; a GROUP reply's numbers, when read,
// must be the ones in that text.
#include "fuzz_input.h"
#include "fuzz_socket.h"
#include "newslib.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text = as_text(data, size);
    fuzz_socket_pair pair;
    Conversation c;
    c.sm.sockNews = pair.engine_socket();
    init_buffers(c);
    // The socket buffer holds a fuzzer's input whole.
    pair.send(text.substr(0, 64 * 1024));
    for (int reads = 0; reads < 4; ++reads) {
        int got = recv_from_news_host(c, nullptr, c.sm.sockNews);
        if (got == 2)
            break;
        if (got != 0)
            std::abort();
        for (;;) {
            c.session.lines.reply_due = true; // every line is read as a reply
            int r = read_reply_line(c);
            if (r == 0)
                break;
            if (r != 1)
                continue;
            std::size_t kept = strnlen(c.reply, sizeof c.reply);
            if (kept == sizeof c.reply || c.status < 100 || c.status > 599)
                std::abort();
            reply_line reply;
            if (!parse_reply_line(c.szResponse, reply) ||
                reply.text.substr(0, kept) != std::string_view(c.reply, kept))
                std::abort();
            group_counts counts;
            if (c.status == 211 && parse_group_counts(reply.text, counts) &&
                (counts.name.empty() || counts.first > max_article_number ||
                 counts.last > max_article_number))
                std::abort();
        }
    }
    return 0;
}

// The line reader fed arbitrary chunks: the input's first byte picks the
// chunk sizes, the rest arrives through a real socket in those pieces, and
// every line is taken out after each read as the handlers take them. Lines
// come out whole or as pieces of at most MAX_LINE bytes.
#include "fuzz_input.h"
#include "fuzz_socket.h"
#include "newslib.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // 1 .. 256 bytes a chunk, or, for a first byte of 0, chunks that grow.
    std::size_t chunk = data[0];
    std::string_view text = as_text(data + 1, size - 1);

    fuzz_socket_pair pair;
    Conversation c;
    c.sm.sockNews = pair.engine_socket();
    init_buffers(c);
    std::string line;
    std::size_t fed = 0, handed = 0, step = 1;
    while (!text.empty()) {
        std::size_t n = chunk == 0 ? step++ : chunk;
        n = n < text.size() ? n : text.size();
        pair.send(text.substr(0, n));
        text.remove_prefix(n);
        fed += n;
        for (;;) {
            int r = recv_from_news_host(c, nullptr, c.sm.sockNews);
            if (r == 2)
                break;
            if (r != 0)
                std::abort(); // the other end is open: a read never fails here
            int got;
            while ((got = get_one_line(c, line)) != 0) {
                if (got > 0 && static_cast<std::size_t>(got) != line.size())
                    std::abort();
                if (line.size() > MAX_LINE)
                    std::abort();
                handed += line.size();
            }
        }
    }
    // Dots are taken away, never added.
    if (handed > fed)
        std::abort();
    return 0;
}

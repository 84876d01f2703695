// Decoding speed through the whole article path: a 4 MB attachment, uuencoded
// or in a base64 MIME part, sent over a socket pair as the reply to ARTICLE,
// read by the dispatcher one chunk per notification, scanned line by line
// and decoded into its file. Bytes per second count the decoded bytes.
#include "newslib.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Two benchmarks share one path. A fixed pseudo-random payload is wrapped once as a complete
// article body, headers and closing dot line included, and article_path puts the 220 status line
// in front. Each iteration hands that reply to run_article, which plays both ends of the
// connection in a single thread, alternating sends with dispatcher calls. The decoder writes below
// the current folder, so article_path moves into a temporary one first and moves back at the end.
constexpr std::size_t payload_size = 4 << 20;

std::string make_payload()
{
    // The fixed seed gives both encodings the same bytes in every run, so their results can be
    // compared.
    std::mt19937 gen(42);
    std::string p(payload_size, '\0');
    for (char& c : p)
        c = static_cast<char>(gen() & 0xff);
    return p;
}

char uu_char(unsigned v)
{
    // Zero becomes a backquote instead of a space; a full line's count of 45 becomes 77, 'M'.
    return v == 0 ? '`' : static_cast<char>(32 + v);
}

std::string uuencoded_article(const std::string& data)
{
    std::string out =
        "From: bench@example.net\r\nSubject: bench.bin\r\n\r\nbegin 644 bench.bin\r\n";
    // 4194304 bytes leave 34 for the last line, whose count character is 'B'. No line therefore
    // starts with a dot, which NNTP would require to be doubled; a remainder of 14 would give one.
    for (std::size_t at = 0; at < data.size(); at += 45) {
        std::size_t n = std::min<std::size_t>(45, data.size() - at);
        out += uu_char(static_cast<unsigned>(n));
        for (std::size_t i = 0; i < n; i += 3) {
            // Zeroed for each group, so a short last group is padded with zero bits. Bytes 43 61
            // 74 (hex) split into 16, 54, 5, 52 and come out as "0V%T".
            unsigned char b[3] = {};
            for (std::size_t k = 0; k < 3 && i + k < n; ++k)
                b[k] = static_cast<unsigned char>(data[at + i + k]);
            out += uu_char(b[0] >> 2);
            out += uu_char((b[0] & 3) << 4 | b[1] >> 4);
            out += uu_char((b[1] & 15) << 2 | b[2] >> 6);
            out += uu_char(b[2] & 63);
        }
        out += "\r\n";
    }
    return out + "`\r\nend\r\n.\r\n";
}

std::string base64_article(const std::string& data)
{
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "From: bench@example.net\r\nSubject: bench.bin\r\n"
                      "Content-Type: multipart/mixed; boundary=\"bench\"\r\n\r\n"
                      "--bench\r\nContent-Type: application/octet-stream\r\n"
                      "Content-Transfer-Encoding: base64\r\n"
                      "Content-Disposition: attachment; filename=\"bench.bin\"\r\n\r\n";
    for (std::size_t at = 0; at < data.size(); at += 57) {
        std::size_t n = std::min<std::size_t>(57, data.size() - at);
        for (std::size_t i = 0; i < n; i += 3) {
            // The cast comes before the shift because a negative char would spread its sign over
            // the upper bits.
            unsigned v = static_cast<unsigned char>(data[at + i]) << 16;
            if (i + 1 < n)
                v |= static_cast<unsigned char>(data[at + i + 1]) << 8;
            if (i + 2 < n)
                v |= static_cast<unsigned char>(data[at + i + 2]);
            out += alphabet[v >> 18 & 63];
            out += alphabet[v >> 12 & 63];
            // The last line holds 16 bytes, so its final group has one byte and ends in "==".
            out += i + 1 < n ? alphabet[v >> 6 & 63] : '=';
            out += i + 2 < n ? alphabet[v & 63] : '=';
        }
        out += "\r\n";
    }
    return out + "--bench--\r\n.\r\n";
}

// One Get Articles conversation at its ARTICLE reply, fed the whole article.
void run_article(const std::string& reply)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        std::abort();
    net_set_nonblocking(static_cast<SOCKET>(fds[0]));
    Conversation c; // headless
    init_state_machine_data(c, nullptr, nullptr, static_cast<SOCKET>(fds[0]), "newshost",
                            "alt.test", "*", "", "", GET_ATTACHMENTS, 0, 0, 0, 0, 0, 1, 0, 0, 0);
    headers_of(c).filename = "newshost/alt.test.log";
    c.sm.nState = WAITING_FOR_ARTICLE_REPLY;
    scan_of(c).new_article(); // as the ARTICLE request leaves it
    // Blocks of whole chunks, so that each dispatch finds a full chunk.
    constexpr std::size_t block = ETHER_MTU * 40;
    for (std::size_t at = 0; at < reply.size() && c.sm.nState != QUITTING; at += block) {
        // Nothing reads while send blocks, so a block has to fit in the socket's buffer.
        std::size_t n = std::min(block, reply.size() - at);
        if (::send(fds[1], reply.data() + at, n, 0) != static_cast<ssize_t>(n))
            std::abort();
        for (std::size_t sent = 0; sent < n && c.sm.nState != QUITTING; sent += ETHER_MTU)
            state_machine(c);
    }
    ::close(fds[1]);
}

void article_path(benchmark::State& state, const std::string& article)
{
    std::string dir = (std::filesystem::temp_directory_path() / "kestrova-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so dir then holds the real name.
    if (!::mkdtemp(dir.data()))
        std::abort();
    std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    make_folder("newshost");
    std::string reply = "220 1 <1@bench> article\r\n" + article;
    for (auto _ : state) {
        run_article(reply);
        state.PauseTiming();
        // Only the length is checked, not the contents.
        if (file_size("newshost/Attachments/alt.test/bench.bin") !=
            static_cast<long long>(payload_size)) {
            state.SkipWithError("the attachment did not come out whole");
            // The library requires leaving the loop after SkipWithError.
            break;
        }
        // Removed untimed, so a leftover file cannot satisfy the next iteration's check.
        remove_file("newshost/Attachments/alt.test/bench.bin");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(payload_size));
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(dir);
}

void BM_uuencode_article(benchmark::State& state)
{
    // Static because the library may call this function several times while it settles the
    // iteration count.
    static const std::string article = uuencoded_article(make_payload());
    article_path(state, article);
}

void BM_base64_article(benchmark::State& state)
{
    static const std::string article = base64_article(make_payload());
    article_path(state, article);
}

} // namespace

BENCHMARK(BM_uuencode_article)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_base64_article)->Unit(benchmark::kMillisecond);

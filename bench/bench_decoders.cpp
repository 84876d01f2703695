// Line decoding speed: uuencoded and base64 attachment lines of the usual
// lengths (61 and 76 characters before CR LF) decoded into a file, as the
// body scanner feeds them. Throughput is of encoded input. The whole-line
// decoders run on the same lines, each path alone, into a buffer (what they
// write is the same, so the file's part is left out).
#include "newslib.h"

#include "cache/fast_decode.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int LINES = 4096;

std::vector<unsigned char> random_bytes(std::size_t n)
{
    std::mt19937 rng(7);
    std::vector<unsigned char> v(n);
    for (auto& b : v)
        b = static_cast<unsigned char>(rng());
    return v;
}

// Lines as uuencode writes them: "M" and 60 characters for 45 bytes.
std::vector<std::string> uuencoded_lines()
{
    auto bytes = random_bytes(45 * LINES);
    auto enc = [](unsigned v) { return static_cast<char>(v == 0 ? '`' : v + 32); };
    std::vector<std::string> lines;
    for (int l = 0; l < LINES; ++l) {
        std::string line = "M";
        for (int g = 0; g < 15; ++g) {
            const unsigned char* p = &bytes[static_cast<std::size_t>(l * 45 + g * 3)];
            line += enc(p[0] >> 2);
            line += enc((p[0] << 4 | p[1] >> 4) & 63);
            line += enc((p[1] << 2 | p[2] >> 6) & 63);
            line += enc(p[2] & 63);
        }
        lines.push_back(line + "\r\n");
    }
    return lines;
}

// RFC 2045 lines: 76 characters for 57 bytes.
std::vector<std::string> base64_lines()
{
    auto bytes = random_bytes(57 * LINES);
    std::vector<std::string> lines;
    for (int l = 0; l < LINES; ++l) {
        std::string line;
        for (int g = 0; g < 19; ++g) {
            const unsigned char* p = &bytes[static_cast<std::size_t>(l * 57 + g * 3)];
            unsigned v = p[0] << 16 | p[1] << 8 | p[2];
            for (int k = 3; k >= 0; --k)
                line += b64tbl[(v >> (6 * k)) & 63];
        }
        lines.push_back(line + "\r\n");
    }
    return lines;
}

std::size_t total_size(const std::vector<std::string>& lines)
{
    std::size_t n = 0;
    for (const auto& l : lines)
        n += l.size();
    return n;
}

template <typename Decode>
void decode_lines(benchmark::State& state, const std::vector<std::string>& lines, Decode decode)
{
    FILE* f = std::tmpfile();
    if (f == nullptr) {
        state.SkipWithError("no temporary file");
        return;
    }
    for (auto _ : state) {
        std::rewind(f);
        for (const auto& line : lines)
            decode(line, f);
    }
    std::fclose(f);
    state.SetBytesProcessed(state.iterations() * static_cast<long>(total_size(lines)));
}

void BM_UudecodeLines(benchmark::State& state)
{
    static const auto lines = uuencoded_lines();
    decode_lines(state, lines, [](const std::string& l, FILE* f) { uudecode(l, f); });
}
BENCHMARK(BM_UudecodeLines);

void BM_B64decodeLines(benchmark::State& state)
{
    static const auto lines = base64_lines();
    decode_lines(state, lines, [](const std::string& l, FILE* f) { b64decode(l, f, nullptr); });
}
BENCHMARK(BM_B64decodeLines);

// The whole-line decoders: arg 0 portable, 1 SSSE3, 2 AVX2.
void BM_FastLines(benchmark::State& state, bool base64)
{
    static const auto uu = uuencoded_lines();
    static const auto b64 = base64_lines();
    const auto& lines = base64 ? b64 : uu;
    auto p = static_cast<fast_decode::path>(state.range(0));
    if (!fast_decode::path_available(p)) {
        state.SkipWithError("this processor lacks the path");
        return;
    }
    std::vector<unsigned char> out(fast_decode::b64_capacity(256));
    for (auto _ : state) {
        std::size_t n = 0;
        for (const auto& line : lines)
            n += base64 ? fast_decode::b64_line_with(p, line, out)
                        : fast_decode::uu_line_with(p, line, out);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<long>(total_size(lines)));
}
BENCHMARK_CAPTURE(BM_FastLines, uuencode, false)->DenseRange(0, 2);
BENCHMARK_CAPTURE(BM_FastLines, base64, true)->DenseRange(0, 2);

} // namespace

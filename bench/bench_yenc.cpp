// yEnc decoding speed against a peer, in one run: our decoder (line by line,
// as the body scanner feeds it, with the CRC32 of every part checked) and
// python3-sabyenc's decode_usenet_chunks (which also checks the CRC) on the
// same 750 kB parts, made by python3-yenc's encoder. Prints MB/s of decoded
// output for each and their ratio; the ratio is what to compare between
// runs (the machine is shared). Also: the CRC32 alone, and each SIMD form.
//
//     bench_yenc [PARTS] [ROUNDS]      (default 16 parts, 20 rounds)
#include "extract/yenc.h"

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Decoded size of one part. ENCODE below carries the same 750000 as a literal, so the two must
// change together; the CRC-alone speeds at the end are also worked out from this value.
constexpr std::size_t PART = 750000;

// Only the byte count is kept, so the timings hold no cost of storing the output.
struct counting_sink : byte_sink {
    std::size_t bytes = 0;
    bool write(std::span<const unsigned char> b) override
    {
        bytes += b.size();
        return true;
    }
};

// Seconds on the steady clock, which never steps backwards. Only the difference between two calls
// means anything.
double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs /usr/bin/python3 on a script written beside the parts; the script and
// every argument are plain names (no quotes in them).
bool run(const std::string& dir, const char* script, const std::vector<std::string>& args,
         std::string& out)
{
    // The second call overwrites the first script. That works because pclose() below has already
    // waited for the first interpreter to end.
    std::string file = dir + "/script.py";
    {
        // The inner block closes the stream, so the whole script is on disk before Python opens
        // it.
        std::ofstream f(file);
        f << script;
    }
    std::vector<std::string> argv = {"/usr/bin/python3", file};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string cmd;
    // Single quotes keep the shell from splitting or expanding an argument.
    for (const auto& a : argv)
        cmd += "'" + a + "' ";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return false;
    char buf[4096];
    std::size_t n;
    // Output is read to its end before pclose(), so the child can't block on a full pipe while we
    // wait for it to exit.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // pclose() gives the wait status, which is 0 only for a normal exit with code 0. A missing
    // module or a failed assert in the script therefore comes back as false.
    return pclose(p) == 0;
}

// The seed is fixed, so every run gets the same bytes. Each body is written as its length in
// decimal, a newline, then the body itself; main() and PEER both read that layout. The =ypart
// offsets count from 1: the second part has begin=750001 and end=1500000.
const char* ENCODE = R"(
import sys, random, yenc, zlib
parts, path = int(sys.argv[1]), sys.argv[2]
rng = random.Random(5)
data = rng.randbytes(parts * 750000)
total = len(data)
with open(path, 'wb') as out:
    for p in range(parts):
        piece = data[p * 750000:(p + 1) * 750000]
        e = yenc.Encoder(); e.feed(piece); e.terminate()
        body = (b'=ybegin part=%d total=%d line=128 size=%d name=bench.bin\r\n' % (p + 1, parts, total) +
                b'=ypart begin=%d end=%d\r\n' % (p * 750000 + 1, p * 750000 + len(piece)) +
                e.getEncoded() + b'\r\n' +
                b'=yend size=%d part=%d pcrc32=%08x\r\n' % (len(piece), p + 1, zlib.crc32(piece)))
        out.write(b'%d\n' % len(body)); out.write(body)
)";

// The bodies are loaded before the clock starts, so file reading is not timed. The output is the
// decoded size of one round and the seconds of the fastest round, which main() parses in that
// order. The assert turns a CRC failure into a non-zero exit, and so into false from run().
const char* PEER = R"(
import sys, time, sabyenc3
path, rounds = sys.argv[1], int(sys.argv[2])
bodies = []
with open(path, 'rb') as f:
    while True:
        n = f.readline()
        if not n: break
        bodies.append(f.read(int(n)))
best = None
for r in range(rounds):
    t = time.perf_counter(); size = 0
    for b in bodies:
        data, name, ok = sabyenc3.decode_usenet_chunks([b])
        assert ok, "crc"
        size += len(data)
    t = time.perf_counter() - t
    best = t if best is None or t < best else best
print(size, best)
)";

} // namespace

int main(int argc, char** argv)
{
    int parts = argc > 1 ? std::atoi(argv[1]) : 16;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
    // An array rather than a pointer to a literal, because mkdtemp() writes the real name over the
    // X's.
    char dir[] = "/tmp/kestrova-bench-yenc-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string path = std::string(dir) + "/parts";
    std::string out;
    if (!run(dir, ENCODE, {std::to_string(parts), path}, out)) {
        std::fprintf(stderr, "cannot make the parts with python3-yenc (/usr/bin/python3)\n");
        return 1;
    }
    std::vector<std::string> bodies;
    {
        std::ifstream f(path, std::ios::binary);
        std::string len;
        // getline() removes the newline after the length, so the read starts at the first byte of
        // the body. The length is needed because a body holds newlines of its own.
        while (std::getline(f, len)) {
            std::string b(std::stoul(len), '\0');
            f.read(b.data(), static_cast<std::streamsize>(b.size()));
            bodies.push_back(std::move(b));
        }
    }

    // Ours: split into lines and feed, the CRC of every part checked.
    double best = 1e9;
    // Reset in every round but kept after the loop: it ends up as the decoded size of one round,
    // which is also used for the many-line speed further down.
    std::size_t decoded = 0;
    for (int r = 0; r < rounds; ++r) {
        double t = now();
        decoded = 0;
        for (const auto& b : bodies) {
            counting_sink sink;
            yenc_decoder d(sink);
            std::size_t i = 0;
            while (i < b.size()) {
                // Each line is passed with its newline. With i = 0 and a newline at offset 9, e is
                // 10 and ten bytes are fed. A last line without a newline runs to the end of the
                // body.
                const void* nl = std::memchr(b.data() + i, '\n', b.size() - i);
                std::size_t e = nl ? static_cast<const char*>(nl) - b.data() + 1 : b.size();
                d.feed(std::string_view(b.data() + i, e - i));
                i = e;
            }
            d.finish();
            // Checked inside the timed stretch, as the peer's CRC check is, and a mismatch ends
            // the program so that no speed is printed for wrong output.
            if (d.part_crc() != crc_check::ok) {
                std::fprintf(stderr, "CRC mismatch in our decoder\n");
                return 1;
            }
            decoded += sink.bytes;
        }
        // The fastest round is kept, because other work on the machine can only add time.
        best = std::min(best, now() - t);
    }
    // Decimal megabytes: 16 parts are 12,000,000 bytes, so a best round of 0.01 s gives 1200 MB/s.
    double ours = static_cast<double>(decoded) / best / 1e6;

    // The get-nzb way: the =y lines by feed(), the data lines all at once
    // by feed_lines(), straight from the received bytes.
    double bulk_best = 1e9;
    for (int r = 0; r < rounds; ++r) {
        double t = now();
        for (const auto& b : bodies) {
            counting_sink sink;
            yenc_decoder d(sink);
            const auto* p = reinterpret_cast<const unsigned char*>(b.data());
            std::size_t i = 0;
            while (i < b.size()) {
                // feed_lines() returns how many bytes it took. Whatever line it stopped at is then
                // given to feed() below, so the loop moves on even if it took nothing.
                if (d.in_data()) {
                    std::size_t took = d.feed_lines(std::span(p + i, b.size() - i));
                    i += took;
                    // Without this, a body used up by feed_lines() would go on to feed() as an
                    // empty line.
                    if (i >= b.size())
                        break;
                }
                const void* nl = std::memchr(p + i, '\n', b.size() - i);
                std::size_t e = nl ? static_cast<const unsigned char*>(nl) - p + 1 : b.size();
                d.feed(std::span(p + i, e - i));
                i = e;
            }
            d.finish();
            if (d.part_crc() != crc_check::ok) {
                std::fprintf(stderr, "CRC mismatch in the many-line decoder\n");
                return 1;
            }
        }
        bulk_best = std::min(bulk_best, now() - t);
    }
    double bulk = static_cast<double>(decoded) / bulk_best / 1e6;

    out.clear();
    // Stays 0 when the peer can't run, which leaves out both ratio lines below.
    double peer = 0;
    if (run(dir, PEER, {path, std::to_string(rounds)}, out)) {
        std::istringstream in(out);
        double size = 0, secs = 0;
        in >> size >> secs;
        peer = size / secs / 1e6;
    } else {
        std::fprintf(stderr, "python3-sabyenc did not run (/usr/bin/python3, module sabyenc3)\n");
    }

    // The parts of the work alone: the line decoder and the CRC.
    std::vector<unsigned char> buf(PART * 2);
    double dec_best = 1e9, crc_best = 1e9, zlib_best = 1e9;
    for (int r = 0; r < rounds; ++r) {
        double t = now();
        std::size_t n = 0;
        for (const auto& b : bodies) {
            bool esc = false;
            // The whole body goes in as one span, the =y lines included, so the output is not the
            // exact payload. Only the speed matters here and no CRC is compared.
            n = yenc_decode_fast(reinterpret_cast<const unsigned char*>(b.data()), b.size(),
                                 buf.data(), esc);
        }
        dec_best = std::min(dec_best, now() - t);
        t = now();
        // The CRC results are folded into c, and c is tested after the loops, so the compiler
        // can't drop the calls as having no effect.
        std::uint32_t c = 0;
        for (std::size_t p = 0; p < bodies.size(); ++p)
            c ^= crc32_update(0, std::span(buf.data(), std::min(n, PART)));
        crc_best = std::min(crc_best, now() - t);
        t = now();
        for (std::size_t p = 0; p < bodies.size(); ++p)
            c ^= static_cast<std::uint32_t>(
                ::crc32(0, buf.data(), static_cast<uInt>(std::min(n, PART))));
        zlib_best = std::min(zlib_best, now() - t);
        if (c == 1)
            std::puts("");
    }
    double total_in = 0;
    for (const auto& b : bodies)
        total_in += static_cast<double>(b.size());
    // The many-line decoder alone, on the data lines of each part.
    double lines_best = 1e9;
    double lines_in = 0;
    for (int r = 0; r < rounds; ++r) {
        double t = now();
        lines_in = 0;
        for (const auto& b : bodies) {
            // Skips two lines, =ybegin and =ypart: the inner find() gives the first newline, the
            // outer one the second, and the byte after that is the first of the encoded data.
            std::size_t first = b.find('\n', b.find('\n') + 1) + 1;
            const auto* p = reinterpret_cast<const unsigned char*>(b.data()) + first;
            std::size_t len = b.size() - first;
            yenc_lines_state st;
            std::size_t produced = 0;
            lines_in +=
                static_cast<double>(yenc_decode_lines_fast(p, len, len, buf.data(), produced, st));
        }
        lines_best = std::min(lines_best, now() - t);
    }

    std::printf("parts: %d of %zu bytes, best of %d rounds; SIMD form: %s\n", parts, PART, rounds,
                yenc_decode_kind());
    std::printf("kestrova yEnc + CRC:   %8.0f MB/s decoded\n", ours);
    std::printf("sabyenc3 (python):     %8.0f MB/s decoded\n", peer);
    if (peer > 0)
        std::printf("ratio kestrova/sabyenc: %.2f\n", ours / peer);
    std::printf("many-line yEnc + CRC:  %8.0f MB/s decoded (the get-nzb way)\n", bulk);
    if (peer > 0)
        std::printf("ratio many-line/sabyenc: %.2f\n", bulk / peer);
    std::printf("line decoder alone:    %8.0f MB/s of input (whole part as one span)\n",
                total_in / dec_best / 1e6);
    std::printf("many-line decoder alone: %6.0f MB/s of input\n", lines_in / lines_best / 1e6);
    // The same on one 64 KiB stretch again and again: in cache, as the
    // receive buffer is when get-nzb decodes it.
    {
        const std::string& b = bodies.front();
        std::size_t first = b.find('\n', b.find('\n') + 1) + 1;
        const auto* p = reinterpret_cast<const unsigned char*>(b.data()) + first;
        // The cut at 64 KiB can fall in the middle of a line, so the speed is worked out from what
        // the decoder returns, not from len.
        std::size_t len = std::min<std::size_t>(65536, b.size() - first);
        double hot_best = 1e9;
        double hot_in = 0;
        for (int r = 0; r < rounds; ++r) {
            double t = now();
            hot_in = 0;
            // One stretch is too short to time well; 200 of them make about 13 MB a round. The
            // state is new each time because each pass starts again at the same first line.
            for (int k = 0; k < 200; ++k) {
                yenc_lines_state st;
                std::size_t produced = 0;
                hot_in += static_cast<double>(
                    yenc_decode_lines_fast(p, len, len, buf.data(), produced, st));
            }
            hot_best = std::min(hot_best, now() - t);
        }
        std::printf("many-line, in cache:   %8.0f MB/s of input\n", hot_in / hot_best / 1e6);
    }
    double crc_bytes = static_cast<double>(PART) * static_cast<double>(bodies.size());
    std::printf("crc32 alone (%s):   %8.0f MB/s\n", crc32_kind(), crc_bytes / crc_best / 1e6);
    std::printf("zlib crc32 alone:      %8.0f MB/s\n", crc_bytes / zlib_best / 1e6);
    // Both files have to go first, since rmdir() removes only an empty folder.
    std::remove(path.c_str());
    std::remove((std::string(dir) + "/script.py").c_str());
    rmdir(dir);
    return 0;
}

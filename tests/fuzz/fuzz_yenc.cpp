// libFuzzer target: an article body through the yEnc decoder, line by line,
// and every SIMD line decoder (one line, and many at once) against the
// portable one on the same bytes.
#include "extract/yenc.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct checking_sink : byte_sink {
    std::size_t bytes = 0;
    std::uint32_t crc = 0;
    bool write(std::span<const unsigned char> b) override
    {
        bytes += b.size();
        crc = crc32_update(crc, b);
        return true;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    checking_sink sink;
    yenc_decoder d(sink);
    std::size_t i = 0;
    while (i < size) {
        const void* nl = std::memchr(data + i, '\n', size - i);
        std::size_t e =
            nl ? static_cast<std::size_t>(static_cast<const unsigned char*>(nl) - data) + 1 : size;
        d.feed(std::span(data + i, e - i));
        i = e;
    }
    d.finish();
    if (sink.bytes != d.decoded_size() || sink.crc != d.crc())
        std::abort();
    (void)yenc_flag_text(d.flags());

    std::vector<unsigned char> a(size + 64), b(size + 64);
    bool ea = size > 0 && (data[0] & 1), eb;
    bool start = ea;
    std::size_t na = yenc_decode_portable(data, size, a.data(), ea);
    for (const char* kind : {"ssse3", "avx2"}) {
        eb = start;
        std::size_t nb = 0;
        if (!yenc_decode_as(kind, data, size, b.data(), eb, nb))
            continue;
        if (na != nb || ea != eb || std::memcmp(a.data(), b.data(), na) != 0)
            std::abort();
    }
    // The many-line forms, from a line start, the look-ahead cut where the
    // first byte says.
    std::size_t n = size > 0 ? size - data[0] % (size < 4 ? size : 4) : 0;
    yenc_lines_state sa;
    sa.escape = start;
    std::size_t pa = 0;
    std::size_t ta = yenc_decode_lines_portable(data, n, size, a.data(), pa, sa);
    yenc_lines_state sb;
    sb.escape = start;
    std::size_t pb = 0;
    std::size_t tb = 0;
    if (yenc_decode_lines_as("avx2", data, n, size, b.data(), pb, sb, tb) &&
        (ta != tb || pa != pb || std::memcmp(a.data(), b.data(), pa) != 0 ||
         sa.escape != sb.escape || sa.line_start != sb.line_start ||
         sa.escape_at_line_end != sb.escape_at_line_end))
        std::abort();
    return 0;
}

// The uuencode line decoder and the streaming interface over it and the
// base64 line decoder (cache/base64.h); their rules are described in
// decoders.h. Also the uuencode line forms the engine has always called.
#include "decoders.h"
#include "cache/fast_decode.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

inline unsigned uu_value(unsigned char c)
{
    return (c - 32u) & 63u;
}

// Three bytes from four uuencoded characters.
inline void uu_group(const unsigned char* p, unsigned char* out)
{
    unsigned a = uu_value(p[0]);
    unsigned b = uu_value(p[1]);
    unsigned c = uu_value(p[2]);
    unsigned d = uu_value(p[3]);
    out[0] = static_cast<unsigned char>(a << 2 | b >> 4);
    out[1] = static_cast<unsigned char>(b << 4 | c >> 2);
    out[2] = static_cast<unsigned char>(c << 6 | d);
}

std::string_view without_line_end(std::string_view line)
{
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

// The largest uuencode line: count 63, 21 groups.
constexpr std::size_t UU_MAX_BYTES = 63;
constexpr std::size_t UU_MAX_CHARS = 84;

} // namespace

bool string_sink::write(std::span<const unsigned char> more)
{
    bytes.append(reinterpret_cast<const char*>(more.data()), more.size());
    return true;
}

void decode_uu_line(std::string_view buf, byte_sink& sink)
{
    // The whole-line kernel gives the same bytes; the code below is its
    // reference.
    unsigned char fast[fast_decode::UU_CAPACITY];
    sink.write({fast, fast_decode::uu_line(buf, fast)});
}

void decode_uu_line_portable(std::string_view buf, byte_sink& sink)
{
    // The attachment's "begin" and "end" lines come through here too.
    if (buf.empty() || buf.starts_with("begin") || buf.starts_with("end"))
        return;
    std::size_t n = uu_value(static_cast<unsigned char>(buf[0]));
    if (n == 0)
        return;

    // The count alone says how many bytes the line carries; characters the
    // line lacks decode as 0.
    std::string_view data = without_line_end(buf.substr(1));
    unsigned char chars[UU_MAX_CHARS];
    std::size_t needed = (n + 2) / 3 * 4;
    std::size_t have = std::min(data.size(), needed);
    std::memcpy(chars, data.data(), have);
    std::memset(chars + have, ' ', needed - have);

    unsigned char bytes[UU_MAX_BYTES + 2];
    for (std::size_t g = 0; g * 4 < needed; ++g)
        uu_group(chars + g * 4, bytes + g * 3);
    sink.write({bytes, n});
}

void outdec(const char* p, FILE* f, int n)
{
    if (n <= 0)
        return;
    unsigned char bytes[3];
    uu_group(reinterpret_cast<const unsigned char*>(p), bytes);
    file_sink(f).write({bytes, static_cast<std::size_t>(std::min(n, 3))});
}

void uudecode(std::string_view buf, FILE* file)
{
    if (file == nullptr)
        return;
    file_sink sink(file);
    decode_uu_line(buf, sink);
}

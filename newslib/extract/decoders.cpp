// The uuencode and base64 line decoders (their rules and the streaming
// interface are described in decoders.h) and the line forms the engine has
// always called, over them.
#include "decoders.h"
#include "fast_decode.h"

#include <algorithm>
#include <array>
#include <cstring>

const char b64tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

namespace {

// Value of each byte in the base64 alphabet; anything else, the pad '='
// included, counts as 0.
constexpr std::array<unsigned char, 256> make_b64_values()
{
    // The alphabet again as a literal: b64tbl is an extern array, which a
    // constant expression may not read.
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::array<unsigned char, 256> v{};
    for (unsigned i = 0; i < 64; ++i)
        v[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    return v;
}
constexpr std::array<unsigned char, 256> b64_value = make_b64_values();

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

// Decoded bytes are gathered here and handed on in batches; a line of
// ordinary length is one batch.
constexpr std::size_t B64_BATCH_GROUPS = 1024;
// Longest base64 line decoded whole into a buffer on the stack.
constexpr std::size_t FAST_B64_LINE = 4096;

// Bytes of a decoded header word that would break the header file's record
// (its tab separator, its line end) or cut the text short.
inline unsigned char header_safe(unsigned char c)
{
    return (c == 0 || (c >= 9 && c <= 13)) ? ' ' : c;
}

} // namespace

bool file_sink::write(std::span<const unsigned char> bytes)
{
    bytes_written += bytes.size();
    if (file != nullptr && !bytes.empty() &&
        std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
        write_failed = true;
    return !write_failed;
}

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

void decode_base64_line(std::string_view buf, byte_sink& sink)
{
    // Lines of ordinary length through the whole-line kernel (the same
    // bytes); longer ones in batches below.
    if (buf.size() <= FAST_B64_LINE) {
        unsigned char fast[fast_decode::b64_capacity(FAST_B64_LINE)];
        sink.write({fast, fast_decode::b64_line(buf, fast)});
        return;
    }
    decode_base64_line_portable(buf, sink);
}

void decode_base64_line_portable(std::string_view buf, byte_sink& sink)
{
    // A line ending in CR LF is taken as ending in LF alone; the LF (and any
    // position past the text) counts as 0 when a group reaches it.
    std::string_view text = buf;
    std::size_t length = buf.size();
    if (length >= 2 && buf[length - 2] == '\r') {
        text = buf.substr(0, length - 2);
        length -= 1;
    }
    // A MIME part's header lines and their "name=" continuations.
    if (text.find(':') != std::string_view::npos || text.find("name=") != std::string_view::npos)
        return;
    if (length == 0)
        return;
    // The last character (normally the LF) never starts a group.
    std::size_t len = length - 1;

    const auto* t = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t tsize = text.size();
    auto at = [&](std::size_t k) -> unsigned char { return k < tsize ? t[k] : 0; };

    unsigned char batch[B64_BATCH_GROUPS * 3];
    std::size_t i = 0;
    while (i < len) {
        std::size_t nb = 0;
        for (std::size_t g = 0; g < B64_BATCH_GROUPS && i < len; ++g, i += 4) {
            unsigned char c[4];
            if (i + 4 <= tsize)
                std::memcpy(c, t + i, 4);
            else
                for (std::size_t j = 0; j < 4; ++j)
                    c[j] = at(i + j);
            unsigned num = c[2] == '=' ? 1 : c[3] == '=' ? 2 : 3;
            std::uint32_t val =
                std::uint32_t{b64_value[c[0]]} << 18 | std::uint32_t{b64_value[c[1]]} << 12;
            if (num >= 2)
                val |= std::uint32_t{b64_value[c[2]]} << 6;
            if (num == 3)
                val |= b64_value[c[3]];
            batch[nb] = static_cast<unsigned char>(val >> 16);
            batch[nb + 1] = static_cast<unsigned char>(val >> 8);
            batch[nb + 2] = static_cast<unsigned char>(val);
            nb += num;
        }
        sink.write({batch, nb});
    }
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

namespace {

// Stores a header word's bytes, made safe for a header record. The caller of
// b64decode gives room for them: a word never decodes longer than itself.
struct header_text_sink : byte_sink {
    explicit header_text_sink(char* to) : out(to) {}
    bool write(std::span<const unsigned char> bytes) override
    {
        for (unsigned char b : bytes)
            out[stored++] = static_cast<char>(header_safe(b));
        return true;
    }
    char* out;
    std::size_t stored = 0;
};

} // namespace

int b64decode(std::string_view buf, FILE* file, char* out)
{
    if (file != nullptr) {
        file_sink sink(file);
        decode_base64_line(buf, sink);
        return 0;
    }
    if (out == nullptr)
        return 0;
    header_text_sink sink(out);
    decode_base64_line(buf, sink);
    return static_cast<int>(sink.stored);
}

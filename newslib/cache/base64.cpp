// The base64 line decoder (RFC 2045), for attachment bodies and for the
// "B" encoded words of header texts (RFC 2047); its rules are in base64.h.
#include "base64.h"
#include "fast_decode.h"

#include <array>
#include <cstdint>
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

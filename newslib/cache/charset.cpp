// Header texts as UTF-8 (see charset.h): RFC 2047 encoded words decoded and
// converted with iconv, raw 8-bit bytes taken as UTF-8 where valid and as
// ISO 8859-1 otherwise.
#include "charset.h"
#include "protocol/numbers.h"

#include "platform/display_text.h"

#include <cerrno>
#include <iconv.h>
#include <memory>
#include <unordered_map>

namespace {

char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// RFC 2047 4.2: "=XX" one byte, "_" a blank; an "=" without two hex digits
// stays as it stands (the lenient reading RFC 2045 6.7 recommends).
void decode_q(std::string_view text, std::string& out)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        int high = -1, low = -1;
        if (text[i] == '=' && i + 2 < text.size() && (high = hex_digit_value(text[i + 1])) >= 0 &&
            (low = hex_digit_value(text[i + 2])) >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i] == '_' ? ' ' : text[i];
        }
    }
}

// RFC 2047 4.1: base64; characters outside the alphabet are skipped, and a
// group cut short yields the whole bytes it holds.
void decode_b(std::string_view text, std::string& out)
{
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=')
            break;
        int v = base64_value(c);
        if (v < 0)
            continue;
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A charset name as iconv may be given it: letters, digits and - _ . : + ( ).
// Anything else (a "//" suffix, a blank) is not a charset of a header.
bool plausible_charset(std::string_view name)
{
    if (name.empty() || name.size() > 64)
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.' || c == ':' || c == '+' || c == '(' || c == ')';
        if (!ok)
            return false;
    }
    return true;
}

struct iconv_closer {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using iconv_handle = std::unique_ptr<void, iconv_closer>;

// iconv_open loads a conversion module and builds its tables; a header fetch
// meets the same few charsets again and again, so each thread keeps the
// descriptors it has opened (reset before every use). A null entry records
// a charset iconv does not know.
iconv_t converter_for(std::string_view charset)
{
    thread_local std::unordered_map<std::string, iconv_handle> opened;
    std::string key;
    for (char c : charset)
        key += lower(c);
    auto it = opened.find(key);
    if (it == opened.end()) {
        iconv_t cd = iconv_open("UTF-8", key.c_str());
        iconv_handle h(cd == reinterpret_cast<iconv_t>(-1) ? nullptr : cd);
        it = opened.emplace(key, std::move(h)).first;
    }
    return static_cast<iconv_t>(it->second.get());
}

void put_replacement(std::string& out)
{
    out += "\xef\xbf\xbd";
}

// One encoded word found at the start of text: its charset, its decoded
// bytes, and its length in text. False when text does not start with a
// well-formed word.
struct encoded_word {
    std::string_view charset;
    std::string bytes;
    std::size_t length = 0;
};

bool read_encoded_word(std::string_view text, encoded_word& w)
{
    if (!text.starts_with("=?"))
        return false;
    std::size_t q1 = text.find('?', 2);
    if (q1 == std::string_view::npos || q1 + 2 >= text.size() || text[q1 + 2] != '?')
        return false;
    char encoding = lower(text[q1 + 1]);
    if (encoding != 'q' && encoding != 'b')
        return false;
    // A word cut off with its text (the end of a long field) runs to the end.
    std::size_t end = text.find("?=", q1 + 3);
    std::size_t length = end == std::string_view::npos ? text.size() : end + 2;
    if (end == std::string_view::npos)
        end = text.size();
    std::string_view charset = text.substr(2, q1 - 2);
    // RFC 2231 5: "charset*language".
    if (std::size_t star = charset.find('*'); star != std::string_view::npos)
        charset = charset.substr(0, star);
    if (!plausible_charset(charset))
        return false;
    std::string_view data = text.substr(q1 + 3, end - (q1 + 3));
    w.charset = charset;
    w.bytes.clear();
    if (encoding == 'q')
        decode_q(data, w.bytes);
    else
        decode_b(data, w.bytes);
    w.length = length;
    return true;
}

void blank_controls(std::string& text, std::size_t from)
{
    for (std::size_t i = from; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\0' || (c >= '\t' && c <= '\r'))
            text[i] = ' ';
    }
}

} // namespace

bool is_utf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = utf8_sequence_length(text, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::string latin1_to_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

std::string utf8_or_latin1(std::string_view text)
{
    return is_utf8(text) ? std::string(text) : latin1_to_utf8(text);
}

bool charset_to_utf8(std::string_view charset, std::string_view bytes, std::string& out)
{
    out.clear();
    if (!plausible_charset(charset))
        return false;
    iconv_t cd = converter_for(charset);
    if (!cd)
        return false;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);

    std::string in(bytes);
    char* from = in.data();
    std::size_t from_left = in.size();
    char chunk[1024];
    for (;;) {
        char* to = chunk;
        std::size_t to_left = sizeof chunk;
        std::size_t r = iconv(cd, from_left > 0 ? &from : nullptr, &from_left, &to, &to_left);
        out.append(chunk, sizeof chunk - to_left);
        if (r != static_cast<std::size_t>(-1)) {
            if (from_left == 0) {
                // The end: a stateful charset returns to its initial state.
                to = chunk;
                to_left = sizeof chunk;
                iconv(cd, nullptr, nullptr, &to, &to_left);
                out.append(chunk, sizeof chunk - to_left);
                return true;
            }
            continue;
        }
        if (errno == E2BIG)
            continue;
        // EILSEQ: a byte the charset does not allow; EINVAL: a sequence cut
        // off at the end. Either is one replacement character.
        put_replacement(out);
        if (errno == EINVAL || from_left <= 1)
            return true;
        ++from;
        --from_left;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
}

std::string_view cut_utf8(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    std::size_t n = limit;
    // Back over continuation bytes to the start of the character cut.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80)
        --n;
    return text.substr(0, n);
}

std::string decode_header_text(std::string_view raw, std::size_t limit)
{
    // Most headers are plain ASCII: nothing to do.
    bool plain = raw.find("=?") == std::string_view::npos;
    if (plain) {
        for (char c : raw)
            if (static_cast<unsigned char>(c) >= 0x80) {
                plain = false;
                break;
            }
    }
    if (plain)
        return std::string(cut_utf8(raw, limit));

    // The 8-bit rule looks at the whole raw text: a header is written in one
    // charset, and its encoded words are ASCII.
    bool raw_is_utf8 = is_utf8(raw);
    std::string out;
    std::string pending_charset; // the words not yet converted, all of this charset
    std::string pending_bytes;
    std::string converted;
    auto flush_words = [&] {
        if (pending_charset.empty())
            return;
        std::size_t at = out.size();
        if (charset_to_utf8(pending_charset, pending_bytes, converted))
            out += converted;
        else
            out += utf8_or_latin1(pending_bytes);
        blank_controls(out, at);
        pending_charset.clear();
        pending_bytes.clear();
    };
    auto literal = [&](std::string_view text) {
        flush_words();
        out += raw_is_utf8 ? std::string(text) : latin1_to_utf8(text);
    };

    encoded_word w;
    std::size_t i = 0;
    bool after_word = false; // the last thing taken was an encoded word
    while (i < raw.size() && out.size() <= limit) {
        std::size_t start = raw.find("=?", i);
        std::string_view before =
            raw.substr(i, start == std::string_view::npos ? std::string_view::npos : start - i);
        if (start == std::string_view::npos) {
            literal(before);
            break;
        }
        if (!read_encoded_word(raw.substr(start), w)) {
            literal(raw.substr(i, start + 2 - i));
            i = start + 2;
            after_word = false;
            continue;
        }
        // An encoded word that does not convert stays as it stands.
        std::string probe;
        if (!charset_to_utf8(w.charset, {}, probe)) {
            literal(raw.substr(i, start + w.length - i));
            i = start + w.length;
            after_word = false;
            continue;
        }
        // RFC 2047 6.2: white space between two encoded words is dropped.
        bool only_blanks = true;
        for (char c : before)
            if (!is_blank(c))
                only_blanks = false;
        if (!(after_word && only_blanks))
            literal(before);
        std::string name;
        for (char c : w.charset)
            name += lower(c);
        if (name != pending_charset)
            flush_words();
        pending_charset = name;
        pending_bytes += w.bytes;
        i = start + w.length;
        after_word = true;
    }
    flush_words();
    return std::string(cut_utf8(out, limit));
}

bool range_line_marks_utf8(std::string_view range_line)
{
    std::string_view mark = HEADER_FILE_UTF8_MARK;
    // The three numbers, then the mark, then the line end.
    std::size_t i = 0;
    for (int field = 0; field < 3; ++field) {
        while (i < range_line.size() && range_line[i] == ' ')
            ++i;
        std::size_t digits = i;
        while (i < range_line.size() && range_line[i] >= '0' && range_line[i] <= '9')
            ++i;
        if (i == digits)
            return false;
    }
    std::string_view rest = range_line.substr(i);
    if (!rest.starts_with(mark))
        return false;
    rest.remove_prefix(mark.size());
    return rest.empty() || rest.front() == '\r' || rest.front() == '\n' || rest.front() == ' ';
}

std::string old_header_line_as_utf8(std::string_view line)
{
    std::string out;
    out.reserve(line.size());
    while (true) {
        std::size_t tab = line.find('\t');
        out += utf8_or_latin1(line.substr(0, tab));
        if (tab == std::string_view::npos)
            break;
        out += '\t';
        line.remove_prefix(tab + 1);
    }
    return out;
}

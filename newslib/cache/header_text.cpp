// Header field decoding: turns the raw From, Subject and Date texts of an
// overview line or a header line into the texts a header record stores
// (szSender, szSubject, szMsgDate). The sender and subject are cut at the end
// of their field, freed of tabs and line ends, and decoded into UTF-8 by
// decode_header_text (charset.h); the date is reduced to day, month word and
// a four-digit year. None of the texts holds a tab, CR or LF afterwards, so a
// record's fields stay apart. The attachment-name cleaner uses get_hdr_text
// as well.
//
// convert_alt_char_set is the byte-for-byte decoder of earlier versions
// (ISO-8859-1, two-letter ISO-2022 and KOI8-R words, no conversion); header
// texts no longer go through it.
#include "cache.h"
#include "charset.h"
#include "extract/decoders.h"
#include "protocol/numbers.h"

#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t MAX_TEXT = BUFSIZE - 1;

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[i]) != prefix[i])
            return false;
    return true;
}

// Where the "?q?" or "?b?" marker must stand in an encoded word that starts
// at the beginning of text, or 0 when the word names none of the charsets
// decoded. The ISO-2022 charsets taken are those with two characters after
// "iso-2022-" (iso-2022-jp, iso-2022-kr); so iso-8859-15 and koi8-ru, whose
// beginning matches but whose marker is elsewhere, stay undecoded.
std::size_t marker_position(std::string_view word)
{
    if (starts_with_nocase(word, "=?iso-8859-1"))
        return 12;
    if (starts_with_nocase(word, "=?iso-2022-"))
        return 13;
    if (starts_with_nocase(word, "=?koi8-r"))
        return 8;
    return 0;
}

// A decoded byte that would break a header record or cut its text short.
char header_safe(unsigned char c)
{
    return (c == 0 || (c >= 9 && c <= 13)) ? ' ' : static_cast<char>(c);
}

// RFC 2047 Q text: "=" and two hexadecimal digits give one byte; anything
// else, an "=" without two digits after it included, is taken as it stands
// (the lenient reading RFC 2045 6.7 recommends for quoted-printable).
std::size_t decode_q(std::string_view text, char* out)
{
    std::size_t o = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        int high = -1;
        int low = -1;
        if (text[i] == '=' && i + 2 < text.size() && (high = hex_digit_value(text[i + 1])) >= 0 &&
            (low = hex_digit_value(text[i + 2])) >= 0) {
            out[o++] = header_safe(static_cast<unsigned char>(high * 16 + low));
            i += 2;
        } else {
            out[o++] = text[i];
        }
    }
    return o;
}

} // namespace

void convert_alt_char_set(const char* in, char* out)
{
    // The text is taken up to MAX_TEXT characters, and no decoded word is
    // longer than the word it came from (a word carries at least 11
    // characters besides its data; base64 gains at most one on a cut group),
    // so the output fits the caller's BUFSIZE buffer.
    std::string_view rest(in, strnlen(in, MAX_TEXT));
    std::size_t o = 0;
    auto copy = [&](std::string_view text) {
        std::memcpy(out + o, text.data(), text.size());
        o += text.size();
    };
    while (!rest.empty()) {
        std::size_t start = rest.find("=?");
        if (start == std::string_view::npos) {
            copy(rest);
            break;
        }
        copy(rest.substr(0, start));
        rest.remove_prefix(start);

        // A word that is not decoded ends decoding: it and all that follows
        // are kept as they stand.
        std::size_t marker = marker_position(rest);
        if (marker == 0 || rest.size() < marker + 3 || rest[marker] != '?' ||
            rest[marker + 2] != '?' ||
            (lower(rest[marker + 1]) != 'q' && lower(rest[marker + 1]) != 'b')) {
            copy(rest);
            break;
        }
        bool q = lower(rest[marker + 1]) == 'q';
        std::string_view text = rest.substr(marker + 3);
        std::size_t end = text.find("?=");
        std::string_view word = text.substr(0, end);
        if (q)
            o += decode_q(word, out + o);
        else
            o += static_cast<std::size_t>(b64decode(word, nullptr, out + o));
        rest = end == std::string_view::npos ? std::string_view{} : text.substr(end + 2);
    }
    out[o] = '\0';
}

void get_hdr_text(const char* in, char* out, int isTabSeparated)
{
    // The whole raw text is read before out is touched, so out may be in.
    while (*in == ' ' || *in == '\t')
        ++in;
    char work[BUFSIZE];
    std::size_t n = 0;
    for (; n < MAX_TEXT; ++n) {
        char c = in[n];
        if (c == '\0' || c == '\r' || c == '\n' || (c == '\t' && isTabSeparated))
            break;
        work[n] = c == '\t' ? ' ' : c;
    }
    work[n] = '\0';
    std::string text = decode_header_text(std::string_view(work, n), MAX_TEXT);
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
}

void get_sender(Conversation& c, const char* from_ptr, int isTabSeparated)
{
    get_hdr_text(from_ptr, c.szSender, isTabSeparated);
}

void get_subject(Conversation& c, const char* subj_ptr, int isTabSeparated)
{
    get_hdr_text(subj_ptr, c.szSubject, isTabSeparated);
}

void get_date(Conversation& c, const char* date_ptr, int isTabSeparated)
{
    // The date ends with its line, and in an overview line with its field.
    // A Date header line may hold tabs as blanks ("Date:<TAB>5 Feb 2000").
    auto ends = [&](char ch) {
        return ch == '\0' || ch == '\r' || ch == '\n' || (ch == '\t' && isTabSeparated);
    };
    const char* p = date_ptr;
    while (!ends(*p) && !is_digit(*p)) // a weekday name and its comma
        ++p;
    if (*p == '0') // one leading zero of the day
        ++p;

    // Room is kept for the year's ten digits at most.
    constexpr std::size_t room = MAX_TEXT - 10;
    std::size_t o = 0;
    for (; is_digit(*p); ++p) // the day
        if (o < room)
            c.szMsgDate[o++] = *p;
    for (; !ends(*p) && !is_digit(*p); ++p) // normally " Feb "
        if (o < room)
            c.szMsgDate[o++] = *p == '\t' ? ' ' : *p;

    // The year, as an unsigned 32-bit number; none reads as 0.
    unsigned long long year = 0;
    for (; is_digit(*p); ++p) {
        year = year * 10 + static_cast<unsigned>(*p - '0');
        if (year > 0xffffffffull)
            year = 0xffffffffull;
    }
    // Two-digit years: 70 to 99 are 1970 to 1999, 00 to 69 are 2000 to 2069.
    if (year < 1970)
        year += 1900;
    if (year < 1970)
        year += 100;
    std::snprintf(c.szMsgDate + o, BUFSIZE - o, "%llu", year);
}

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
#include "base64.h"
#include "cache.h"
#include "charset.h"
#include "protocol/numbers.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
        if (text.empty()) // an empty view may have no data at all
            return;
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

std::size_t header_text_extent(const char* text, std::size_t limit, bool& plain)
{
    plain = true;
    std::size_t i = 0;
    auto look = [&](std::size_t to) {
        for (; i < to; ++i) {
            auto ch = static_cast<unsigned char>(text[i]);
            if (ch == 0 || ch == '\r' || ch == '\n')
                return true;
            if (ch >= 0x80 || (ch == '=' && i + 1 < limit && text[i + 1] == '?'))
                plain = false;
        }
        return false;
    };
#if defined(__SSE2__)
    // Sixteen bytes at a time: a block with no control byte, no 8-bit byte
    // and no "=" needs no closer look (the signed compare takes both of the
    // first two).
    const __m128i below = _mm_set1_epi8(14);
    const __m128i equals = _mm_set1_epi8('=');
    while (i + 16 <= limit) {
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        if (_mm_movemask_epi8(_mm_or_si128(_mm_cmplt_epi8(b, below), _mm_cmpeq_epi8(b, equals))) ==
            0) {
            i += 16;
            continue;
        }
        if (look(i + 16))
            return i;
    }
#endif
    look(limit);
    return i;
}

namespace {

// The raw text (no tab, CR or LF in it, at most MAX_TEXT bytes) as stored:
// plain text as it stands, anything else through decode_header_text.
void store_header_text(std::string_view raw, bool plain, char* out)
{
    if (plain) {
        if (!raw.empty()) // an empty view may have no data at all
            std::memcpy(out, raw.data(), raw.size());
        out[raw.size()] = '\0';
        return;
    }
    std::string text = decode_header_text(raw, MAX_TEXT);
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
}

// The date text from a day, month word and year: `text` ends at its first
// NUL, CR or LF; a tab in it is a blank.
void date_text(std::string_view text, char* out)
{
    const char* p = text.data();
    const char* const end = p + text.size();
    auto ends = [end](const char* q) { return q == end || *q == '\0' || *q == '\r' || *q == '\n'; };
    while (!ends(p) && !is_digit(*p)) // a weekday name and its comma
        ++p;
    if (!ends(p) && *p == '0') // one leading zero of the day
        ++p;

    // Room is kept for the year's ten digits at most.
    constexpr std::size_t room = MAX_TEXT - 10;
    std::size_t o = 0;
    for (; !ends(p) && is_digit(*p); ++p) // the day
        if (o < room)
            out[o++] = *p;
    for (; !ends(p) && !is_digit(*p); ++p) // normally " Feb "
        if (o < room)
            out[o++] = *p == '\t' ? ' ' : *p;

    // The year, as an unsigned 32-bit number; none reads as 0.
    unsigned long long year = 0;
    for (; !ends(p) && is_digit(*p); ++p) {
        year = year * 10 + static_cast<unsigned>(*p - '0');
        if (year > 0xffffffffull)
            year = 0xffffffffull;
    }
    // Two-digit years: 70 to 99 are 1970 to 1999, 00 to 69 are 2000 to 2069.
    if (year < 1970)
        year += 1900;
    if (year < 1970)
        year += 100;
    char* done = std::to_chars(out + o, out + MAX_TEXT, year).ptr;
    *done = '\0';
}

} // namespace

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
    bool plain = false;
    header_text_extent(work, n, plain);
    store_header_text(std::string_view(work, n), plain, out);
}

std::string_view take_field_text(std::string_view field, char* out)
{
    std::size_t i = 0;
    while (i < field.size() && (field[i] == ' ' || field[i] == '\t'))
        ++i;
    field.remove_prefix(i);
    bool plain = false;
    std::size_t n = header_text_extent(field.data(), std::min(field.size(), MAX_TEXT), plain);
    if (plain)
        return field.substr(0, n);
    store_header_text(field.substr(0, n), false, out);
    return std::string_view(out);
}

namespace {

// Whether the 16 bytes at p read "Www, DD Mmm YYYY": letters, a comma and a
// blank, two digits, a blank, letters, a blank, four digits.
bool usual_date_shape(const char* p)
{
#if defined(__SSE2__)
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Digits and letters by range: a byte minus the range's start, biased
    // into the signed range, is below the range's size.
    auto in_range = [](__m128i v, char from, int size) {
        __m128i shifted = _mm_sub_epi8(v, _mm_set1_epi8(static_cast<char>(from + 128)));
        return _mm_movemask_epi8(
            _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(size - 128))));
    };
    int digits = in_range(b, '0', 10);
    int letters = in_range(_mm_or_si128(b, _mm_set1_epi8(0x20)), 'a', 26);
    const __m128i marks = _mm_setr_epi8(0, 0, 0, ',', ' ', 0, 0, ' ', 0, 0, 0, ' ', 0, 0, 0, 0);
    int marked = _mm_movemask_epi8(_mm_cmpeq_epi8(b, marks));
    return (digits & 0xf060) == 0xf060 && (letters & 0x0707) == 0x0707 &&
           (marked & 0x0898) == 0x0898;
#else
    auto letter = [&](std::size_t i) {
        char ch = p[i];
        return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
    };
    auto digit = [&](std::size_t i) { return is_digit(p[i]); };
    return letter(0) && letter(1) && letter(2) && p[3] == ',' && p[4] == ' ' && digit(5) &&
           digit(6) && p[7] == ' ' && letter(8) && letter(9) && letter(10) && p[11] == ' ' &&
           digit(12) && digit(13) && digit(14) && digit(15);
#endif
}

} // namespace

std::string_view take_plain_field_text(std::string_view field)
{
    std::size_t i = 0;
    while (i < field.size() && field[i] == ' ')
        ++i;
    field.remove_prefix(i);
    return field.substr(0, std::min(field.size(), MAX_TEXT));
}

std::size_t take_date_field(std::string_view field, char* out)
{
    // The usual shape, "Sat, 02 Feb 2000 01:01:00 GMT", read where it stands;
    // anything else the general way (both give the same text).
    if (field.size() >= 16 && usual_date_shape(field.data()) &&
        (field.size() == 16 || !is_digit(field[16]))) {
        int year = (field[12] - '0') * 1000 + (field[13] - '0') * 100 + (field[14] - '0') * 10 +
                   (field[15] - '0');
        if (year >= 1970) {
            char* o = out;
            if (field[5] != '0')
                *o++ = field[5];
            *o++ = field[6];
            std::memcpy(o, field.data() + 7, 5); // " Feb "
            std::memcpy(o + 5, field.data() + 12, 4);
            o[9] = '\0';
            return static_cast<std::size_t>(o + 9 - out);
        }
    }
    date_text(field, out);
    return std::strlen(out);
}

void get_sender(Conversation& c, const char* from_ptr, int isTabSeparated)
{
    header_fetch& hf = headers_of(c);
    get_hdr_text(from_ptr, hf.szSender, isTabSeparated);
}

void get_subject(Conversation& c, const char* subj_ptr, int isTabSeparated)
{
    header_fetch& hf = headers_of(c);
    get_hdr_text(subj_ptr, hf.szSubject, isTabSeparated);
}

void get_date(Conversation& c, const char* date_ptr, int isTabSeparated)
{
    header_fetch& hf = headers_of(c);
    // The date ends with its line, and in an overview line with its field.
    // A Date header line may hold tabs as blanks ("Date:<TAB>5 Feb 2000").
    std::size_t n = 0;
    for (char ch = date_ptr[0];
         ch != '\0' && ch != '\r' && ch != '\n' && !(ch == '\t' && isTabSeparated);
         ch = date_ptr[++n]) {
    }
    date_text(std::string_view(date_ptr, n), hf.szMsgDate);
}

// Header field decoding of an overview line's fields and of header lines:
// the RFC 2047 words of the subject and sender, and the date. The decoded
// texts must never hold a tab, CR or LF (a record's fields stay apart) and
// always fit their buffers. The overview path, which takes a field as a view
// (plain texts copied as they stand), must give what the general decoders
// give for the same field read as a C text up to its tab; so must the
// one-pass scan of the line and a field taken as it stands before the first
// byte the scan marks.
#include "cache/fields.h"
#include "fuzz_input.h"
#include "newslib.h"
#include "nzb/nzb.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

void check_field(const char* text)
{
    std::size_t n = strnlen(text, BUFSIZE);
    if (n >= BUFSIZE)
        std::abort();
    if (std::memchr(text, '\t', n) || std::memchr(text, '\r', n) || std::memchr(text, '\n', n))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string text = c_text(as_text(data, size));
    Conversation c; // headless: message boxes answer at once
    for (int tab_separated = 0; tab_separated <= 1; ++tab_separated) {
        get_subject(c, text.c_str(), tab_separated);
        check_field(headers_of(c).szSubject);
        get_sender(c, text.c_str(), tab_separated);
        check_field(headers_of(c).szSender);
        get_date(c, text.c_str(), tab_separated);
        check_field(headers_of(c).szMsgDate);
        // The record's date text is read back when headers are listed.
        date_to_time_t(nullptr, headers_of(c).szMsgDate, nullptr);
    }

    // The input's first field, as an overview line holds it (raw bytes, NUL
    // included), then the general decoders on it as a C text.
    std::string_view raw = as_text(data, size);
    std::string_view field = raw.substr(0, raw.find('\t'));
    std::string line(field);
    line += "\t\r\n";
    char fast[BUFSIZE];
    std::string_view taken = take_field_text(field, fast);
    get_hdr_text(line.c_str(), headers_of(c).szSubject, 1);
    if (taken != headers_of(c).szSubject ||
        taken.find_first_of(std::string_view("\t\r\n\0", 4)) != std::string_view::npos)
        std::abort();
    std::size_t n = take_date_field(field, fast);
    get_date(c, line.c_str(), 1);
    if (std::strcmp(fast, headers_of(c).szMsgDate) != 0 || n != std::strlen(fast))
        std::abort();
    // The block-wise scan against a byte at a time: where the text stops and
    // whether it needs decoding.
    std::size_t limit = std::min<std::size_t>(raw.size(), BUFSIZE - 1);
    std::size_t stop = 0;
    while (stop < limit && raw[stop] != '\0' && raw[stop] != '\r' && raw[stop] != '\n')
        ++stop;
    std::string_view before = raw.substr(0, stop);
    bool plain_expected = before.find("=?") == std::string_view::npos;
    for (char ch : before)
        if (static_cast<unsigned char>(ch) >= 0x80)
            plain_expected = false;
    bool plain = false;
    if (header_text_extent(raw.data(), limit, plain) != stop || plain != plain_expected)
        std::abort();

    // The overview line's one-pass scan against a byte at a time, and every
    // field it finds before its first special byte taken as it stands gives
    // what the general path gives.
    for (auto [max, texts] :
         {std::pair<std::size_t, std::size_t>{0, 0}, {1, 40}, {7, 3}, {7, 7}, {40, 2}, {40, 40}}) {
        line_scan quick, simple;
        bool ended = scan_line(raw, max, quick, texts);
        if (ended != scan_line_simple(raw, max, simple, texts))
            std::abort();
        if (!ended)
            continue;
        if (quick.tabs.count != simple.tabs.count || quick.tabs.end != simple.tabs.end ||
            quick.first_special != simple.first_special ||
            !std::equal(quick.tabs.at, quick.tabs.at + quick.tabs.count, simple.tabs.at))
            std::abort();
        // The fields whose end the scan found (the last one ends at the LF
        // only when fewer tabs than `max` stood before it).
        // Past the tab that ends the texts the scan looks for no special.
        std::size_t fields =
            std::min(quick.tabs.count + (quick.tabs.count < std::min<std::size_t>(max, 32)),
                     std::min(texts, std::min<std::size_t>(max, 32)));
        for (std::size_t k = 0; k < fields; ++k) {
            std::size_t from = k == 0 ? 0 : quick.tabs.at[k - 1] + 1;
            std::size_t to = k < quick.tabs.count ? quick.tabs.at[k] : quick.tabs.end;
            if (to > quick.first_special)
                break;
            std::string_view f = raw.substr(from, to - from);
            if (take_plain_field_text(f) != take_field_text(f, fast))
                std::abort();
        }
    }

    return 0;
}

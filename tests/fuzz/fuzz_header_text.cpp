// Header field decoding of an overview line's fields and of header lines:
// the RFC 2047 words of the subject and sender, and the date. The decoded
// texts must never hold a tab, CR or LF (a record's fields stay apart) and
// always fit their buffers.
#include "fuzz_input.h"
#include "newslib.h"

#include <cstdlib>
#include <cstring>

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
        check_field(c.szSubject);
        get_sender(c, text.c_str(), tab_separated);
        check_field(c.szSender);
        get_date(c, text.c_str(), tab_separated);
        check_field(c.szMsgDate);
        // The record's date text is read back when headers are listed.
        date_to_time_t(nullptr, c.szMsgDate, nullptr);
    }
    return 0;
}

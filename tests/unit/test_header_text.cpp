// Header field decoding: cleaning the sender and subject texts, their
// decoding into UTF-8, and reducing a date to day, month and four-digit year.
#include "engine_test.h"

#include <cstring>

namespace {

using namespace std::string_literals;

// Rows marked as overview fields run twice: through get_subject or get_date, which store the
// result in the conversation, and through take_field_text or take_date_field, which get a view cut
// at the first tab and fill a caller's buffer. Both ways must give the same text, so a change of
// rule in one has to be made in the other.
class HeaderText : public EngineTest {};

struct text_case {
    const char* label;
    // A std::string, because one row has a NUL inside and the characters after it must still be
    // there when the view is cut.
    std::string raw;
    // Nonzero: the field ends at its first tab. Zero: a header line, where leading tabs are
    // dropped and a tab between words becomes a blank.
    int tab_separated;
    std::string text;
};

TEST_F(HeaderText, CleansAndDecodesTheSubject)
{
    const text_case cases[] = {
        {"header line: blanks cut, tab made a blank", "   Hello\tWorld  \r\n", 0, "Hello World  "},
        {"overview field ends at its tab", "Hello World\tsender\tdate\r\n", 1, "Hello World"},
        {"leading tabs dropped", "\t\tHello\r\n", 0, "Hello"},
        {"blank line rest", " \r\n", 0, ""},
        // The decoding itself is tabled in test_charset.cpp; here, that the
        // field's text reaches it and its result is what is stored.
        {"Q word made UTF-8", "=?ISO-8859-1?Q?Caf=E9?=", 1, "Caf\xc3\xa9"},
        {"Q line feed becomes a blank", "=?iso-8859-1?q?a=0Ab?=", 1, "a b"},
        {"word inside text", "Fwd: =?utf-8?q?r=C3=A9sum=C3=A9?= (2/3)", 1,
         "Fwd: r\xc3\xa9sum\xc3\xa9 (2/3)"},
        {"raw Latin-1 made UTF-8", "Caf\xe9\tx", 1, "Caf\xc3\xa9"},
        {"raw UTF-8 kept", "Caf\xc3\xa9\r\n", 0, "Caf\xc3\xa9"},
        {"lone =?", "100% =?", 1, "100% =?"},
        // Past the first sixteen bytes, where the overview path looks at
        // blocks of them: what it finds there sends the text to the decoder.
        {"word past sixteen bytes", "Re: plain start, =?utf-8?q?caf=C3=A9?=\tx", 1,
         "Re: plain start, caf\xc3\xa9"},
        {"=? across two blocks", "0123456789abcde=?utf-8?q?=C3=A9?=\tx", 1,
         "0123456789abcde\xc3\xa9"},
        {"8-bit byte in the second block", "0123456789abcdef01 Caf\xe9\tx", 1,
         "0123456789abcdef01 Caf\xc3\xa9"},
        {"CR in the second block ends it", "0123456789abcdef01\r23\tx", 1, "0123456789abcdef01"},
        {"NUL in the second block ends it", "0123456789abcdef01\0"s + "23\tx", 1,
         "0123456789abcdef01"},
        {"control byte kept", "0123456789abcdef\x01z\tx", 1, "0123456789abcdef\x01z"},
    };
    for (const auto& c : cases) {
        // With '#' in every byte, neither the previous row's text nor a missing terminator can
        // pass for the right result.
        std::memset(headers_of(conv).szSubject, '#', BUFSIZE);
        get_subject(conv, c.raw.c_str(), c.tab_separated);
        EXPECT_EQ(std::string(headers_of(conv).szSubject), c.text) << c.label;
        if (c.tab_separated) {
            // The overview path, given the field as a view, stores the same.
            char text[BUFSIZE];
            std::memset(text, '#', BUFSIZE);
            // Without a tab, find gives npos and substr keeps the whole text. The view can still
            // hold a CR or NUL, so take_field_text has to stop there by itself; get_subject is
            // handed a C string, which ends at the NUL anyway.
            EXPECT_EQ(take_field_text(std::string_view(c.raw).substr(0, c.raw.find('\t')), text),
                      c.text)
                << c.label << ", as an overview field";
        }
    }
}

TEST_F(HeaderText, SenderGoesToItsOwnText)
{
    // Stored first, so that a sender written to the wrong field would overwrite it and show below.
    get_subject(conv, "Subject text", 1);
    get_sender(conv, " =?iso-8859-1?q?J=F6rg?= <j@example.com>\r\n", 0);
    EXPECT_EQ(std::string(headers_of(conv).szSender), "J\xc3\xb6rg <j@example.com>");
    EXPECT_EQ(std::string(headers_of(conv).szSubject), "Subject text");
}

TEST_F(HeaderText, LongTextsAreCutAt1599Characters)
{
    std::string plain(3000, 'x');
    get_subject(conv, plain.c_str(), 0);
    EXPECT_EQ(std::string(headers_of(conv).szSubject), plain.substr(0, BUFSIZE - 1));

    // A B word filling the whole text: what is left after the cut decodes.
    std::string b_word = "=?koi8-r?b?";
    std::string decoded;
    while (b_word.size() < 3000) {
        b_word += "QUJD";
        // The opening takes 11 characters, and each QUJD adds 4 and decodes to ABC. With room for
        // 1599, the cut falls after 397 groups (11 + 1588), giving 1191 decoded characters. No
        // closing ?= is ever added, so the word has to decode without one.
        if (b_word.size() <= BUFSIZE - 1)
            decoded += "ABC";
    }
    get_subject(conv, b_word.c_str(), 1);
    EXPECT_EQ(std::string(headers_of(conv).szSubject), decoded);
}

TEST_F(HeaderText, CleansAnAttachmentNameInPlace)
{
    char name[BUFSIZE] = "  =?iso-8859-1?q?Caf=E9.jpg?=\t";
    // Source and destination are the same array, so the decoder must not overwrite bytes it has
    // yet to read.
    get_hdr_text(name, name, 1);
    EXPECT_EQ(std::string(name), "Caf\xc3\xa9.jpg");
}

TEST_F(HeaderText, ReducesTheDate)
{
    // The rows fix the year rule: below 70 adds 2000 (69 gives 2069), from 70 up to 1969 adds 1900
    // (99 gives 1999, 1969 gives 3869), and larger years stay. A missing year counts as 0 and
    // gives 2000. The first digit after the day starts the year, so "F3b" leaves the month "F" and
    // the year 3, hence "5 F2003".
    const text_case cases[] = {
        {"weekday, leading zero, time and zone", "Sat, 05 Feb 2000 13:14:15 GMT", 1, "5 Feb 2000"},
        {"two-digit year 99", "5 Feb 99 10:00", 1, "5 Feb 1999"},
        {"two-digit year 05", "17 Mar 05", 1, "17 Mar 2005"},
        {"two-digit year 70", "1 Jan 70", 1, "1 Jan 1970"},
        {"two-digit year 69", "1 Jan 69", 1, "1 Jan 2069"},
        {"four-digit year below 1970", "1 Jan 1969", 1, "1 Jan 3869"},
        {"no digit at all", "no date here", 1, "2000"},
        {"empty", "", 1, "2000"},
        {"ends at the line end", "Sat\r\n5 Feb 2000", 0, "2000"},
        {"year too big for 32 bits", "5 Feb 99999999999999", 1, "5 Feb 4294967295"},
        {"overview field ends at its tab", "Sat, 5 Feb 2000 13:14:15 GMT\t<1@h>\t\t12", 1,
         "5 Feb 2000"},
        {"empty overview field does not reach the next", "\t<1234@host>\t\t5678", 1, "2000"},
        {"header line: tab after the colon", "\tSat, 5 Feb 2000 10:00\r\n", 0, "5 Feb 2000"},
        {"header line: tabs between the parts", " 5\tFeb\t2000\r\n", 0, "5 Feb 2000"},
        // The usual shape, which the overview path reads where it stands,
        // and its near misses.
        {"usual shape, nothing after the year", "Sat, 15 Feb 2000", 1, "15 Feb 2000"},
        {"usual shape, day 00", "Sun, 00 Jan 2001 01:00:00 GMT", 1, "0 Jan 2001"},
        {"usual shape, year below 1970", "Sat, 05 Feb 1969 01:00:00 GMT", 1, "5 Feb 3869"},
        {"usual shape, five-digit year", "Sat, 05 Feb 20001 01:00:00", 1, "5 Feb 20001"},
        {"usual shape, digit in the month", "Sat, 05 F3b 2000", 1, "5 F2003"},
        {"usual shape, CR in the month", "Sat, 05 F\rb 2000", 1, "5 F2000"},
    };
    for (const auto& c : cases) {
        std::memset(headers_of(conv).szMsgDate, '#', BUFSIZE);
        get_date(conv, c.raw.c_str(), c.tab_separated);
        EXPECT_EQ(std::string(headers_of(conv).szMsgDate), c.text) << c.label;
        if (c.tab_separated) {
            char text[BUFSIZE];
            std::memset(text, '#', BUFSIZE);
            std::size_t n =
                take_date_field(std::string_view(c.raw).substr(0, c.raw.find('\t')), text);
            EXPECT_EQ(std::string(text), c.text) << c.label << ", as an overview field";
            // The returned count is the text's length without the terminator.
            EXPECT_EQ(n, c.text.size()) << c.label;
        }
    }
    // The leading tab ends an overview field at once, so nothing is left to read and the result is
    // that of an empty date. Read as a header line, it would give 5 Feb 2000.
    get_date(conv, "\t5 Feb 2000");
    EXPECT_EQ(std::string(headers_of(conv).szMsgDate), "2000")
        << "without a flag the date is an overview field";
}

TEST_F(HeaderText, LongDateTextsStayWithinTheBuffer)
{
    // The blanks alone are longer than the buffer. They may be cut, but the year behind them must
    // still be read and must still find room at the end.
    std::string raw = "5" + std::string(3000, ' ') + "2000";
    get_date(conv, raw.c_str(), 1);
    std::string text = headers_of(conv).szMsgDate;
    EXPECT_LE(text.size(), static_cast<std::size_t>(BUFSIZE - 1));
    EXPECT_TRUE(text.starts_with("5 ") && text.ends_with(" 2000")) << text.substr(0, 10);
}

} // namespace

// Header field decoding: cleaning the sender and subject texts, RFC 2047
// encoded words, and reducing a date to day, month and four-digit year.
#include "engine_test.h"

#include <cstring>

namespace {

using namespace std::string_literals;

class HeaderText : public EngineTest {};

struct text_case {
    const char* label;
    std::string raw;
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
        {"Q word", "=?ISO-8859-1?Q?Caf=E9?=", 1, "Caf\xe9"},
        {"Q underscore stays", "=?iso-8859-1?q?a_b=3Dc?=", 1, "a_b=c"},
        {"Q takes two digits only", "=?iso-8859-1?q?x=E9e?=", 1, "x\xe9\x65"},
        {"Q line feed becomes a blank", "=?iso-8859-1?q?a=0Ab?=", 1, "a b"},
        {"Q tab, NUL, CR become blanks", "=?iso-8859-1?q?a=09=00=0db?=", 1, "a   b"},
        {"Q '=' without two hex digits stays", "=?iso-8859-1?q?a=zb=4?=", 1, "a=zb=4"},
        {"Q '=' last in the word", "=?iso-8859-1?q?50=?=", 1, "50="},
        {"word inside text", "Fwd: =?iso-8859-1?q?r=E9sum=E9?= (2/3)", 1,
         "Fwd: r\xe9sum\xe9 (2/3)"},
        {"blank between words stays", "Re: =?iso-8859-1?q?a?= =?iso-8859-1?q?b?=", 1, "Re: a b"},
        {"unknown charset unchanged", "=?utf-8?q?abc?=", 1, "=?utf-8?q?abc?="},
        {"unknown charset stops later words", "=?iso-8859-1?q?a?= =?utf-8?q?b?= =?iso-8859-1?q?c?=",
         1, "a =?utf-8?q?b?= =?iso-8859-1?q?c?="},
        {"koi8-r B word", "=?koi8-r?b?8NLJ18XU?=", 1, "\xf0\xd2\xc9\xd7\xc5\xd4"},
        {"iso-2022-jp B word keeps its escapes", "=?ISO-2022-JP?B?GyRCRnxLXBsoQg==?=", 1,
         "\x1b$BF|K\\\x1b(B"},
        {"B word decoding a tab", "=?iso-8859-1?B?YQli?=", 1, "a b"},
        {"no closing ?=", "=?iso-8859-1?q?abc", 1, "abc"},
        {"iso-8859-15 not decoded", "=?iso-8859-15?q?abc?=", 1, "=?iso-8859-15?q?abc?="},
        {"koi8-ru not decoded", "=?koi8-ru?q?abc?=", 1, "=?koi8-ru?q?abc?="},
        {"unknown encoding", "=?iso-8859-1?x?abc?=", 1, "=?iso-8859-1?x?abc?="},
        {"word cut after its charset", "=?iso-2022-j", 1, "=?iso-2022-j"},
        {"lone =?", "100% =?", 1, "100% =?"},
    };
    for (const auto& c : cases) {
        std::memset(conv.szSubject, '#', BUFSIZE);
        get_subject(conv, c.raw.c_str(), c.tab_separated);
        EXPECT_EQ(std::string(conv.szSubject), c.text) << c.label;
    }
}

TEST_F(HeaderText, SenderGoesToItsOwnText)
{
    get_subject(conv, "Subject text", 1);
    get_sender(conv, " =?iso-8859-1?q?J=F6rg?= <j@example.com>\r\n", 0);
    EXPECT_EQ(std::string(conv.szSender), "J\xf6rg <j@example.com>");
    EXPECT_EQ(std::string(conv.szSubject), "Subject text");
}

TEST_F(HeaderText, LongTextsAreCutAt1599Characters)
{
    std::string plain(3000, 'x');
    get_subject(conv, plain.c_str(), 0);
    EXPECT_EQ(std::string(conv.szSubject), plain.substr(0, BUFSIZE - 1));

    // A B word filling the whole text: what is left after the cut decodes.
    std::string b_word = "=?koi8-r?b?";
    std::string decoded;
    while (b_word.size() < 3000) {
        b_word += "QUJD";
        if (b_word.size() <= BUFSIZE - 1)
            decoded += "ABC";
    }
    get_subject(conv, b_word.c_str(), 1);
    EXPECT_EQ(std::string(conv.szSubject), decoded);
}

TEST_F(HeaderText, CleansAnAttachmentNameInPlace)
{
    char name[BUFSIZE] = "  =?iso-8859-1?q?Caf=E9.jpg?=\t";
    get_hdr_text(name, name, 1);
    EXPECT_EQ(std::string(name), "Caf\xe9.jpg");
}

TEST_F(HeaderText, ReducesTheDate)
{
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
    };
    for (const auto& c : cases) {
        std::memset(conv.szMsgDate, '#', BUFSIZE);
        get_date(conv, c.raw.c_str(), c.tab_separated);
        EXPECT_EQ(std::string(conv.szMsgDate), c.text) << c.label;
    }
    get_date(conv, "\t5 Feb 2000");
    EXPECT_EQ(std::string(conv.szMsgDate), "2000")
        << "without a flag the date is an overview field";
}

TEST_F(HeaderText, LongDateTextsStayWithinTheBuffer)
{
    std::string raw = "5" + std::string(3000, ' ') + "2000";
    get_date(conv, raw.c_str(), 1);
    std::string text = conv.szMsgDate;
    EXPECT_LE(text.size(), static_cast<std::size_t>(BUFSIZE - 1));
    EXPECT_TRUE(text.starts_with("5 ") && text.ends_with(" 2000")) << text.substr(0, 10);
}

} // namespace

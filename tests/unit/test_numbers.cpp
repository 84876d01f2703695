// The strict parsers of article numbers and reply lines (newslib/numbers.h).
#include "protocol/numbers.h"

#include <gtest/gtest.h>

#include <string>

// Checks the number and reply parsers with tables of inputs, each row saying whether the input is
// accepted and what comes out. The parsers follow the path of a server line: parse_reply_line
// splits off the code, and the text it leaves, such as "3 1 3 alt.test" after 211, is what
// parse_group_counts or take_article_number then reads. They are strict, so a stray blank, sign or
// letter refuses the input instead of ending the number early. After a refusal the output is
// compared only for parse_article_number, which must leave it alone.
TEST(Numbers, ArticleNumbers)
{
    struct row {
        const char* label;
        std::string field;
        bool ok;
        article_number value;
    };
    // The largest number accepted is 2^63 - 1, and one more is refused, not clamped. Length counts
    // as well: twenty zeros and a 1 have the value 1 but are refused. The NUL row gives its length
    // of 3 because a plain literal would end at the NUL, and it is split in two so that the 2 is
    // not read as part of the octal escape.
    const row rows[] = {
        {"one", "1", true, 1},
        {"zero", "0", true, 0},
        {"leading zeros", "007", true, 7},
        {"past 32 bits", "4294967296", true, 4294967296ULL},
        {"2^32 - 1 is a number like any other", "4294967295", true, 4294967295ULL},
        {"largest", "9223372036854775807", true, max_article_number},
        {"one past the largest", "9223372036854775808", false, 0},
        {"2^64 wraps nowhere", "18446744073709551616", false, 0},
        {"21 digits", "000000000000000000001", false, 0},
        {"empty", "", false, 0},
        {"leading blank", " 12", false, 0},
        {"leading tab", "\t12", false, 0},
        {"trailing blank", "12 ", false, 0},
        {"trailing junk", "12abc", false, 0},
        {"sign", "+12", false, 0},
        {"minus", "-1", false, 0},
        {"hex", "0x10", false, 0},
        {"NUL inside",
         std::string("1\0"
                     "2",
                     3),
         false, 0},
        {"line end", "12\r\n", false, 0},
    };
    for (const auto& r : rows) {
        // A value found in no row, so that a write before the refusal would show.
        article_number n = 12345;
        bool ok = parse_article_number(r.field, n);
        EXPECT_EQ(ok, r.ok) << r.label;
        EXPECT_EQ(n, r.ok ? r.value : 12345u) << r.label << ": untouched when refused";
    }
}

// Numbers of every length, read eight digits at a time: each value read,
// and a byte that is no digit refused at every place (the bytes just past
// '9' share its high half; 0xb5 and '/' do not).
TEST(Numbers, EveryLengthAndPlace)
{
    const std::string digits = "98765432109876543210";
    // Stops at 18 because any 18 digits stay below 2^63, while the first 19 digits here,
    // 9876543210987654321, are already too large. The sizes take in one and two whole groups of
    // eight as well as every remainder from 0 to 7.
    for (std::size_t size = 1; size <= 18; ++size) {
        std::string field = digits.substr(0, size);
        article_number n = 0;
        ASSERT_TRUE(parse_article_number(field, n)) << field;
        EXPECT_EQ(n, std::stoull(field)) << field;
        // 0xb5 is '5' with the top bit set, so a check that dropped that bit would take it for a
        // digit. '/' is the byte just below '0' and ':' the one just above '9'.
        for (std::size_t at = 0; at < size; ++at)
            for (char bad : {':', '?', '/', ' ', '\0', static_cast<char>(0xb5)}) {
                std::string wrong = field;
                wrong[at] = bad;
                // A single wrong byte must refuse the whole field, even in the last place, where
                // the digits before it would make a number.
                EXPECT_FALSE(parse_article_number(wrong, n))
                    << size << " at " << at << ": " << int(bad);
            }
    }
}

TEST(Numbers, NumberAtTheFrontOfAReplyText)
{
    struct row {
        const char* label;
        const char* text;
        bool ok;
        article_number value;
        // What follows the one blank after the number; empty when the text ends with the digits.
        const char* rest;
    };
    const row rows[] = {
        {"HEAD reply", "3000234 <45223423@example.com>", true, 3000234, "<45223423@example.com>"},
        {"number alone", "17", true, 17, ""},
        {"blank before", " 17 <a@b>", false, 0, ""},
        {"junk after the digits", "17x <a@b>", false, 0, ""},
        {"tab after the digits", "17\t<a@b>", false, 0, ""},
        {"no number", "x <a@b>", false, 0, ""},
        {"empty", "", false, 0, ""},
    };
    for (const auto& r : rows) {
        article_number n = 0;
        std::string_view rest;
        bool ok = take_article_number(r.text, n, rest);
        EXPECT_EQ(ok, r.ok) << r.label;
        // Rows that must be refused say nothing about number or rest, so their last two columns
        // are not compared.
        if (ok && r.ok) {
            EXPECT_EQ(n, r.value) << r.label;
            EXPECT_EQ(rest, r.rest) << r.label;
        }
    }
}

TEST(Numbers, ReplyLines)
{
    struct row {
        const char* label;
        std::string line;
        bool ok;
        int code;
        const char* text;
    };
    // The code is three digits, and one starting with 0 or 6 is refused. One blank parts it from
    // the text, so "480  two  blanks" keeps its second blank. CRLF, a lone LF or no line end at
    // all are accepted, but a CR left inside the text is not.
    const row rows[] = {
        {"greeting", "200 news.example.com ready\r\n", true, 200, "news.example.com ready"},
        {"lone LF", "211 3 1 3 alt.test\n", true, 211, "3 1 3 alt.test"},
        {"no line end", "423 no such article", true, 423, "no such article"},
        {"code alone", "205\r\n", true, 205, ""},
        {"code and a blank", "205 \r\n", true, 205, ""},
        {"text kept as sent", "480  two  blanks", true, 480, " two  blanks"},
        {"lone dot", ".\r\n", false, 0, ""},
        {"empty", "\r\n", false, 0, ""},
        {"nothing", "", false, 0, ""},
        {"one digit", "2 x\r\n", false, 0, ""},
        {"zero code", "0 x\r\n", false, 0, ""},
        {"first digit 0", "020 x", false, 0, ""},
        {"first digit 6", "600 x", false, 0, ""},
        {"four digits", "2000 x", false, 0, ""},
        {"tab after code", "200\tready", false, 0, ""},
        {"letters", "abc def", false, 0, ""},
        {"blank first", " 200 ready", false, 0, ""},
        {"CR inside", "200 one\rtwo\r\n", false, 0, ""},
        {"overview line", "1\tSubject\tFrom\r\n", false, 0, ""},
    };
    for (const auto& r : rows) {
        reply_line reply;
        bool ok = parse_reply_line(r.line, reply);
        EXPECT_EQ(ok, r.ok) << r.label;
        if (ok && r.ok) {
            EXPECT_EQ(reply.code, r.code) << r.label;
            EXPECT_EQ(reply.text, r.text) << r.label;
        }
    }
}

TEST(Numbers, GroupCounts)
{
    struct row {
        const char* label;
        const char* text;
        bool ok;
        group_counts want;
        // What empty() must say, apart from whether the text parses.
        bool empty;
    };
    // A group is empty both as "0 6 5" and as "0 6 6", since servers differ in how they report it.
    // For "6 0 6" a test of last against first - 1 would go wrong in unsigned arithmetic, where 0
    // - 1 is the largest value, and six articles would be taken for none.
    const row rows[] = {
        {"INN", "3 1 3 alt.test", true, {3, 1, 3, "alt.test"}, false},
        {"text after the name",
         "3 1 3 alt.test group selected",
         true,
         {3, 1, 3, "alt.test"},
         false},
        {"past 32 bits",
         "2 5000000000 5000000001 alt.big",
         true,
         {2, 5000000000ULL, 5000000001ULL, "alt.big"},
         false},
        {"empty: last below first", "0 6 5 alt.empty", true, {0, 6, 5, "alt.empty"}, true},
        {"count 0 with first 6 and last 6", "0 6 6 alt.gone", true, {0, 6, 6, "alt.gone"}, true},
        {"first - 1 would wrap", "6 0 6 alt.zero", true, {6, 0, 6, "alt.zero"}, false},
        {"no name", "3 1 3", false, {}, false},
        {"two blanks", "3  1 3 alt.test", false, {}, false},
        {"junk number", "3 1x 3 alt.test", false, {}, false},
        {"overflow", "3 1 99999999999999999999 alt.test", false, {}, false},
        {"negative", "3 -1 3 alt.test", false, {}, false},
    };
    for (const auto& r : rows) {
        group_counts c;
        bool ok = parse_group_counts(r.text, c);
        EXPECT_EQ(ok, r.ok) << r.label;
        if (ok && r.ok) {
            EXPECT_EQ(c.count, r.want.count) << r.label;
            EXPECT_EQ(c.first, r.want.first) << r.label;
            EXPECT_EQ(c.last, r.want.last) << r.label;
            // The name stops at the next blank, so "group selected" is not part of it.
            EXPECT_EQ(c.name, r.want.name) << r.label;
            EXPECT_EQ(c.empty(), r.empty) << r.label;
        }
    }
}

// Header texts as UTF-8: RFC 2047 words of any charset iconv knows, raw
// 8-bit bytes taken as UTF-8 or ISO 8859-1, the cut at a character boundary,
// and the header file's encoding mark. The encoded words below were made by
// Python's email.header (a real encoder), e.g.
//   Header("Привет", "koi8-r").encode() == "=?koi8-r?b?8NLJ18XU?="
#include "cache/charset.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds fixed byte strings to the charset functions and compares the results, byte for byte, with
// UTF-8 written out as hex escapes. Longer lists of cases sit in tables, and the loops over them
// use EXPECT with a label, so one failing row is named and the rest still run. The tests share no
// state and can run in any order.
struct decode_case {
    const char* label;
    // Built from a literal, so a raw NUL byte would end it early; the row that needs a NUL writes
    // it as =00 inside a word.
    std::string raw;
    std::string text;
};

TEST(Charset, DecodesHeaderTextsIntoUtf8)
{
    // Where a literal is broken before "b" or "e", the break is needed: a hex escape takes in
    // every hex digit that follows it. In the split character row the words hold C3 A9, E2 82 and
    // AC, so the bytes of neighbouring words must be joined before conversion, or the euro sign
    // would be lost.
    const decode_case cases[] = {
        {"plain ASCII unchanged", "Hello world", "Hello world"},
        {"UTF-8 Q word", "=?utf-8?q?r=C3=A9sum=C3=A9?=", "r\xc3\xa9sum\xc3\xa9"},
        {"UTF-8 B word", "=?UTF-8?B?csOpc3Vtw6k=?=", "r\xc3\xa9sum\xc3\xa9"},
        {"ISO-8859-15 euro sign", "=?iso-8859-15?q?5_=A4?=", "5 \xe2\x82\xac"},
        {"ISO-8859-1 Q word", "=?ISO-8859-1?Q?Caf=E9?=", "Caf\xc3\xa9"},
        {"KOI8-R B word",
         "=?koi8-r?b?8NLJ18XU?=", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
        {"ISO-2022-JP, escapes gone",
         "=?ISO-2022-JP?B?GyRCRnxLXBsoQg==?=", "\xe6\x97\xa5\xe6\x9c\xac"},
        {"windows-1252 quotes", "=?windows-1252?q?=93hi=94?=", "\xe2\x80\x9chi\xe2\x80\x9d"},
        {"language suffix (RFC 2231)", "=?utf-8*en?q?ok?=", "ok"},
        {"Q underscore is a blank", "=?utf-8?q?a_b=3Dc?=", "a b=c"},
        {"Q '=' without two hex digits stays", "=?utf-8?q?a=zb=4?=", "a=zb=4"},
        {"blank between two words dropped", "=?utf-8?q?a?= \t =?utf-8?q?b?=", "ab"},
        {"blank between word and text kept", "Re: =?utf-8?q?a?= b", "Re: a b"},
        {"character split across two words",
         "=?utf-8?b?w6k=?= =?utf-8?b?4oI=?= =?utf-8?b?rA==?=", "\xc3\xa9\xe2\x82\xac"},
        {"two charsets in a row", "=?iso-8859-1?q?=E9?= =?koi8-r?b?8A==?=", "\xc3\xa9\xd0\x9f"},
        {"decoded tab, NUL, CR and LF become blanks", "=?utf-8?q?a=09=00=0D=0Ab?=", "a    b"},
        {"unknown charset stays as it stands", "x =?x-unknown-cs?q?abc?= y",
         "x =?x-unknown-cs?q?abc?= y"},
        {"unknown charset does not stop later words",
         "=?x-nope?q?a?= =?utf-8?q?b?=", "=?x-nope?q?a?= b"},
        {"charset with a suffix for iconv is refused",
         "=?utf-8//IGNORE?q?a?=", "=?utf-8//IGNORE?q?a?="},
        {"unknown encoding letter stays", "=?utf-8?x?abc?=", "=?utf-8?x?abc?="},
        {"lone =?", "100% =? sure", "100% =? sure"},
        {"word without its end runs to the end", "=?utf-8?q?abc", "abc"},
        {"invalid UTF-8 in a word: a replacement character", "=?utf-8?q?a=FFb?=",
         "a\xef\xbf\xbd"
         "b"},
        {"raw UTF-8 kept",
         "Gr\xc3\xbc\xc3\x9f"
         "e",
         "Gr\xc3\xbc\xc3\x9f"
         "e"},
        {"raw Latin-1 converted",
         "Gr\xfc\xdf"
         "e",
         "Gr\xc3\xbc\xc3\x9f"
         "e"},
        {"raw Latin-1 beside a word", "caf\xe9 =?utf-8?q?=E2=82=AC?=", "caf\xc3\xa9 \xe2\x82\xac"},
    };
    // Each row is far shorter than 1599 bytes, so the limit plays no part here.
    for (const auto& c : cases)
        EXPECT_EQ(decode_header_text(c.raw, 1599), c.text) << c.label;
}

TEST(Charset, CutsNeverInsideACharacter)
{
    // 1000 Latin-1 letters become 2000 bytes: the cut falls between two.
    std::string raw(1000, '\xe9');
    // Each letter becomes C3 A9, so 799 whole letters fill 1598 bytes and byte 1599 would be half
    // a letter.
    std::string text = decode_header_text(raw, 1599);
    EXPECT_EQ(text.size(), 1598u);
    EXPECT_TRUE(is_utf8(text));
    // The euro sign takes bytes 2 to 4, so a limit of 3 drops it whole, while a limit of 4 just
    // fits it.
    EXPECT_EQ(cut_utf8("a\xe2\x82\xac", 3), "a");
    EXPECT_EQ(cut_utf8("a\xe2\x82\xac", 4), "a\xe2\x82\xac");
    EXPECT_EQ(cut_utf8("abc", 2), "ab");
}

// The last check mixes two encodings in one line. F6 is not valid UTF-8 and becomes C3 B6, while
// the next field already is UTF-8 and must stay. Judging the line as a whole would encode that
// field twice.
TEST(Charset, KnowsWhichHeaderFilesHoldUtf8)
{
    // The mark counts only as a whole word after three numbers, with or without a line end.
    const struct {
        const char* label;
        const char* line;
        bool utf8;
    } cases[] = {
        {"marked", "3 1 3 UTF-8\r\n", true},
        {"marked, no line end", "3 1 3 UTF-8", true},
        {"earlier version's line", "3 1 3\r\n", false},
        {"mark glued to something", "3 1 3 UTF-8X\r\n", false},
        {"mark in place of a number", "3 1 UTF-8\r\n", false},
        {"empty", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(range_line_marks_utf8(c.line), c.utf8) << c.label;

    // An earlier version's record: each field on its own, tabs and line end kept.
    EXPECT_EQ(old_header_line_as_utf8("1\t2\t3\t5 Feb 2000\tJ\xf6rg\tGr\xc3\xbc\xc3\x9f"
                                      "e\r\n"),
              "1\t2\t3\t5 Feb 2000\tJ\xc3\xb6rg\tGr\xc3\xbc\xc3\x9f"
              "e\r\n");
}

TEST(Charset, ConvertsByName)
{
    // Shared by both calls on purpose: it still holds the alpha when the unknown charset is tried,
    // so finding it empty shows that a failure clears it.
    std::string out;
    EXPECT_TRUE(charset_to_utf8("ISO-8859-7", "\xe1", out));
    EXPECT_EQ(out, "\xce\xb1");
    EXPECT_FALSE(charset_to_utf8("no-such-charset", "x", out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(latin1_to_utf8("\xff"), "\xc3\xbf");
    // These bytes are also valid Latin-1, but UTF-8 is tried first; otherwise they would grow to
    // C3 83 C2 BF.
    EXPECT_EQ(utf8_or_latin1("\xc3\xbf"), "\xc3\xbf");
    // C3 opens a two-byte character, and the second byte is absent.
    EXPECT_FALSE(is_utf8("\xc3"));
}

} // namespace

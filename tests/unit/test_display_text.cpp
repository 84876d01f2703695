// How byte texts are shown: UTF-8 sequences as their characters, every
// other byte as its ISO 8859-1 character; the pane's line ends; cutting
// typed text.
#include "platform/display_text.h"

#include <gtest/gtest.h>

namespace {

// Three table-driven tests give byte strings to the display functions and compare the results with
// literal expected values. The second test also passes a flag that carries a trailing CR over from
// the text before, and it holds the length function to the size of what the converting function
// writes. Each row has a label that is printed when its comparison fails, which is how a failing
// row is found in its table.
TEST(DisplayText, ValidUtf8AsUtf8OtherBytesAsLatin1)
{
    // A sequence that is not valid UTF-8 is neither dropped nor replaced: \xed\xa0\x80 gives three
    // characters, one for each byte. The NUL row passes explicit lengths, because a string built
    // from the bare literal would end at the NUL.
    struct {
        const char* label;
        std::string bytes;
        std::u16string shown;
    } cases[] = {
        {"ASCII", "Re: hello", u"Re: hello"},
        {"UTF-8 two-byte", "caf\xc3\xa9", u"caf\u00e9"},
        {"UTF-8 three-byte", "\xe2\x82\xac 5", u"\u20ac 5"},
        {"UTF-8 four-byte", "\xf0\x9f\x93\xb0", u"\U0001F4F0"},
        {"Latin-1 letter", "caf\xe9", u"caf\u00e9"},
        {"KOI8-R bytes", "\xf0\xd2\xc9\xd7\xc5\xd4", u"\u00f0\u00d2\u00c9\u00d7\u00c5\u00d4"},
        {"lone continuation byte", "a\x80z", u"a\u0080z"},
        {"overlong form", "\xc0\xaf", u"\u00c0\u00af"},
        {"surrogate half", "\xed\xa0\x80", u"\u00ed\u00a0\u0080"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"},
        {"cut sequence at the end", "ok\xe2\x82", u"ok\u00e2\u0082"},
        {"UTF-8 beside Latin-1", "\xc3\xa9t\xe9", u"\u00e9t\u00e9"},
        {"NUL byte", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(display_text(c.bytes), c.shown) << c.label;
}

TEST(DisplayText, PaneLineEndsBecomeOneNewline)
{
    struct {
        const char* label;
        std::string bytes;
        bool after_cr;
        std::u16string shown;
    } cases[] = {
        {"CR LF", "a\r\nb\r\n", false, u"a\nb\n"},
        {"lone LF", "a\nb", false, u"a\nb"},
        {"lone CR", "a\rb", false, u"a\nb"},
        {"CR CR LF", "a\r\r\nb", false, u"a\n\nb"},
        {"LF finishing a CR of the text before", "\nb", true, u"b"},
        {"LF after a text that did not end in CR", "\nb", false, u"\nb"},
    };
    for (const auto& c : cases) {
        std::u16string out;
        pane_display_text(c.bytes, c.after_cr, out);
        EXPECT_EQ(out, c.shown) << c.label;
        // The length counts UTF-16 units after conversion: the six bytes of "a\r\nb\r\n" must give
        // 4.
        EXPECT_EQ(pane_display_length(c.bytes, c.after_cr), c.shown.size()) << c.label;
    }
    // The length of a prefix is where that byte position lands in what is shown.
    std::string text = "l\xc3\xa9gal\r\n\xf0\x9f\x93\xb0 \xe9t\xe9\r\n";
    std::u16string whole;
    pane_display_text(text, false, whole);
    // Eight bytes cover l, the two-byte letter, g, a, l, CR and LF. They become six units, as the
    // two-byte letter and the line end each shrink to one.
    EXPECT_EQ(whole.substr(0, pane_display_length(text.substr(0, 8), false)), u"l\u00e9gal\n");
    // The newspaper is a surrogate pair; the Latin-1 letter one unit.
    EXPECT_EQ(whole.substr(0, pane_display_length(text.substr(0, 14), false)),
              u"l\u00e9gal\n\U0001F4F0 \u00e9");
}

TEST(DisplayText, TypedTextCutAtLimitNeverInsideACharacter)
{
    // At most limit - 1 bytes are kept. With limit 5 the cut falls after four bytes, which would
    // split the last letter of "abc\xc3\xa9", so the whole letter goes. A limit of 0 must give an
    // empty text and not wrap round to a huge length.
    struct {
        const char* label;
        std::string typed;
        std::size_t limit;
        std::string kept;
    } cases[] = {
        {"fits", "alice", 256, "alice"},
        {"cut at limit - 1", std::string(300, 'x'), 256, std::string(255, 'x')},
        {"exactly limit - 1", std::string(255, 'y'), 256, std::string(255, 'y')},
        {"two-byte character across the cut", "abc\xc3\xa9", 5, "abc"},
        {"two-byte character ending at the cut", "ab\xc3\xa9z", 5, "ab\xc3\xa9"},
        {"no room", "abc", 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cut_typed_text(c.typed, c.limit), c.kept) << c.label;
}

} // namespace

// The uuencode and base64 line decoders: one line at a time, into a file or
// (base64) into a header text, with cut and malformed lines; and the same
// decoders as streaming objects fed input split anywhere.
#include "engine_test.h"

#include <cstring>
#include <sstream>

namespace {

using namespace std::string_literals;

// Runs one decoder call against a fresh temporary file and returns what it
// wrote.
template <typename Decode> std::string written_by(Decode decode)
{
    FILE* f = std::tmpfile();
    // The returned text stands in for the bytes, so the caller's comparison fails and the decoder
    // is not run on a null stream.
    if (f == nullptr)
        return "<no temporary file>";
    decode(f);
    std::string bytes;
    // C requires a repositioning call between writing and reading one stream; this one also goes
    // back to the first byte written.
    std::rewind(f);
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.append(chunk, n);
    std::fclose(f);
    return bytes;
}

// Two digits a byte make NULs and high bytes visible in a failure message. The loop takes unsigned
// char because a negative char would index before the digit table.
std::string hex(std::string_view s)
{
    std::ostringstream o;
    for (unsigned char c : s)
        o << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
    return o.str();
}

// The lines of a fixture as they come off the wire: each ends in CR LF.
std::vector<std::string> wire_lines(const std::string& text)
{
    // getline drops the LF and CR LF is added, so the text passed in must have bare LF ends. A
    // last line without LF gets a CR LF as well.
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line + "\r\n");
    return lines;
}

struct decode_case {
    const char* label;
    std::string line;
    std::string bytes;
};

TEST(Uudecode, DecodesOneLine)
{
    const std::string sample = read_file(fixture_path("sample.bin"));
    // Index 0 is the begin line, so index 1 is the first line with data. Its 45 bytes are 15
    // groups of 4 characters, which with the count character makes 61; the bare LF row cuts there
    // to drop the CR.
    const std::string first_line = wire_lines(read_file(fixture_path("sample.uue")))[1];
    // The count is the first character's code less 32: '*' is 42, so 10 bytes. 86)C gives 24, 22,
    // 9 and 35, whose 24 bits are the bytes of abc. Six bytes are present and the other four come
    // out as zeros. '!' means 1, so just the first byte of its group is written.
    decode_case cases[] = {
        {"full line of 45 bytes", first_line, sample.substr(0, 45)},
        {"bare LF line end", first_line.substr(0, 61) + "\n", sample.substr(0, 45)},
        {"grave accent count", "`\r\n", ""},
        {"space count", " \r\n", ""},
        {"begin line", "begin 644 sample.bin\r\n", ""},
        {"end line", "end\r\n", ""},
        {"empty text", "", ""},
        // Count 10 ('*'), two groups present: the missing characters are 0.
        {"line shorter than its count", "*86)C9&5F\r\n", "abcdef\0\0\0\0"s},
        {"trailing zero group stripped", "&86)C\r\n", "abc\0\0\0"s},
        {"count below one group", "!80``\r\n", "a"},
    };
    for (const auto& c : cases) {
        std::string got = written_by([&](FILE* f) { uudecode(c.line, f); });
        EXPECT_EQ(hex(got), hex(c.bytes)) << c.label;
    }
}

TEST(Uudecode, RoundTripsAFileMadeByUuencode)
{
    const std::string sample = read_file(fixture_path("sample.bin"));
    const auto lines = wire_lines(read_file(fixture_path("sample.uue")));
    ASSERT_TRUE(lines.front().starts_with("begin 644"));
    std::string got = written_by([&](FILE* f) {
        for (const auto& line : lines)
            uudecode(line, f);
    });
    EXPECT_EQ(hex(got), hex(sample));
}

TEST(Uudecode, OutdecWritesTheBytesStillDue)
{
    // n is the number of bytes still due in the line: a group gives at most three, and zero or
    // less writes nothing.
    struct {
        int n;
        std::string bytes;
    } cases[] = {{-2, ""}, {0, ""}, {1, "a"}, {2, "ab"}, {3, "abc"}, {40, "abc"}};
    for (const auto& c : cases) {
        std::string got = written_by([&](FILE* f) { outdec("86)C", f, c.n); });
        EXPECT_EQ(got, c.bytes) << "n = " << c.n;
    }
}

TEST(B64decode, DecodesOneLineIntoAFile)
{
    // Each group makes 24 bits from four 6-bit values, and a character outside the alphabet counts
    // as 0. Q!JD is 16, 0, 9, 3, which gives the bytes 40 02 43 in hex.
    decode_case cases[] = {
        {"three bytes", "QUJD\r\n", "ABC"},
        {"one pad", "QUI=\r\n", "AB"},
        {"two pads", "QQ==\r\n", "A"},
        {"bare LF line end", "QUJDREVG\n", "ABCDEF"},
        {"empty line", "\r\n", ""},
        {"nothing at all", "", ""},
        {"part header", "Content-Type: application/octet-stream\r\n", ""},
        {"name continuation", "\tname=\"x.bin\"\r\n", ""},
        {"filename continuation", " filename=x.bin\r\n", ""},
        // A group cut by the line end: the missing characters count as 0.
        {"unpadded tail", "QUJDRA\r\n", "ABCD\0\0"s},
        {"three characters", "QUJ\r\n", "AB\x40"},
        {"character outside the alphabet", "Q!JD\r\n", "\x40\x02\x43"},
        {"pad in second place", "Q=JD\r\n", "\x40\x02\x43"},
        // Groups sit at fixed offsets: a blank shifts the groups after it.
        {"blank inside the line", "Q UJD\r\n", "\x40\x05\x09\x0c\x00\x00"s},
    };
    for (const auto& c : cases) {
        std::string got = written_by([&](FILE* f) { EXPECT_EQ(b64decode(c.line, f, nullptr), 0); });
        EXPECT_EQ(hex(got), hex(c.bytes)) << c.label;
    }
}

TEST(B64decode, DecodesALineLongerThanAnyBuffer)
{
    std::string line;
    std::string expected;
    for (int i = 0; i < 2000; ++i) {
        line += "QUJD";
        expected += "ABC";
    }
    std::string got = written_by([&](FILE* f) { b64decode(line + "\r\n", f, nullptr); });
    EXPECT_EQ(got, expected);
}

TEST(B64decode, RoundTripsAFileMadeByAnEncoder)
{
    const std::string sample = read_file(fixture_path("sample.bin"));
    auto lines = wire_lines(read_file(fixture_path("sample.b64")));
    ASSERT_TRUE(lines.front().starts_with("begin-base64"));
    ASSERT_EQ(lines.back(), "====\r\n");
    std::string got = written_by([&](FILE* f) {
        for (std::size_t i = 1; i + 1 < lines.size(); ++i)
            b64decode(lines[i], f, nullptr);
    });
    EXPECT_EQ(hex(got), hex(sample));
}

TEST(B64decode, StoresAHeaderWordInABuffer)
{
    struct {
        const char* label;
        const char* text;
        // Bytes stored, including the blanks put in place of NULs and white-space controls. CQoN
        // decodes to 09 0A 0D and so counts 3.
        int count;
        std::string stored;
    } cases[] = {
        {"plain word", "Zm9vYmFy", 6, "foobar"},
        {"padded", "QUJDRA==", 4, "ABCD"},
        {"tab, LF, CR become blanks", "CQoN", 3, "   "},
        {"NUL, VT, FF become blanks", "AAsM", 3, "   "},
        {"high bytes kept", "6f8=", 2, "\xe9\xff"},
        {"unpadded tail stores blanks for the zeros", "QUJDRA", 6, "ABCD  "},
        {"a lone last character starts no group", "QUJDR", 3, "ABC"},
        {"holds a colon", "QU:D", 0, ""},
    };
    for (const auto& c : cases) {
        char out[BUFSIZE] = {};
        // The marks show where writing stopped: the byte after the stored ones must still be '#',
        // so not even an ending NUL may be added. The longest result is 6 bytes, well inside the
        // 16 marked.
        std::memset(out, '#', 16);
        int n = b64decode(c.text, nullptr, out);
        EXPECT_EQ(n, c.count) << c.label;
        EXPECT_EQ(std::string(out, c.stored.size()), c.stored) << c.label;
        EXPECT_EQ(out[c.stored.size()], '#') << c.label << ": wrote past its bytes";
    }
}

TEST(B64decode, WithAFileTheBufferIsLeftAlone)
{
    char out[8] = "#######";
    std::string got = written_by([&](FILE* f) { EXPECT_EQ(b64decode("QUJD\r\n", f, out), 0); });
    EXPECT_EQ(got, "ABC");
    EXPECT_STREQ(out, "#######");
    EXPECT_EQ(b64decode("QUJD\r\n", nullptr, nullptr), 0);
}

// The streaming decoders: however the input is split across feed() calls,
// the bytes are those of decoding it line by line.
template <typename Decoder>
std::string streamed(const std::string& input, std::size_t piece, bool finish = true)
{
    string_sink sink;
    Decoder d(sink);
    // piece must not be 0, or the loop would never move on; substr shortens the last piece.
    for (std::size_t at = 0; at < input.size(); at += piece)
        d.feed(std::string_view(input).substr(at, piece));
    if (finish)
        d.finish();
    return sink.bytes;
}

// Takes the lines from the first index up to but not including the second, so 1 and size - 1 leave
// out a fixture's first and last line.
std::string joined(const std::vector<std::string>& lines, std::size_t from, std::size_t to)
{
    std::string out;
    for (std::size_t i = from; i < to; ++i)
        out += lines[i];
    return out;
}

TEST(StreamingDecoders, AnySplitOfTheInputGivesTheSameBytes)
{
    const std::string sample = read_file(fixture_path("sample.bin"));
    const auto uu = wire_lines(read_file(fixture_path("sample.uue")));
    const auto b64 = wire_lines(read_file(fixture_path("sample.b64")));
    const std::string uu_text = joined(uu, 0, uu.size());
    const std::string b64_text = joined(b64, 1, b64.size() - 1);
    // A full uuencode line is 61 characters plus CR LF, so pieces of 61, 62 and 63 first split
    // before the CR, between CR and LF, and after the LF. The last size feeds the whole uuencode
    // text in one call.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                              std::size_t{61}, std::size_t{62}, std::size_t{63}, uu_text.size()}) {
        EXPECT_EQ(hex(streamed<uu_decoder>(uu_text, piece)), hex(sample))
            << "uu, pieces of " << piece;
        EXPECT_EQ(hex(streamed<base64_decoder>(b64_text, piece)), hex(sample))
            << "base64, pieces of " << piece;
    }
}

TEST(StreamingDecoders, FinishDecodesALastLineWithoutItsEnd)
{
    // Lines decode by themselves: a group cut by a line's end is not
    // completed from the next line.
    struct {
        // The label also picks the decoder: one starting with uu runs uu_decoder, others
        // base64_decoder, so a new row must be named accordingly.
        const char* label;
        // In the cut group row, RA becomes D and two zero bytes at its line end, and RUY= then
        // starts afresh as EF.
        std::string input;
        std::string before_finish;
        std::string after_finish;
    } cases[] = {
        {"base64 last line without LF", "QUJD\r\nREVG", "ABC", "ABCDEF"},
        {"base64 cut group stays per line", "QUJDRA\r\nRUY=\r\n", "ABCD\0\0EF"s, "ABCD\0\0EF"s},
        {"uuencode last line without LF", "#86)C\r\n#86)C", "abc", "abcabc"},
        {"nothing pending", "QUJD\r\n", "ABC", "ABC"},
    };
    for (const auto& c : cases) {
        bool uu = std::string_view(c.label).starts_with("uu");
        std::string early = uu ? streamed<uu_decoder>(c.input, 1, false)
                               : streamed<base64_decoder>(c.input, 1, false);
        std::string late =
            uu ? streamed<uu_decoder>(c.input, 1) : streamed<base64_decoder>(c.input, 1);
        EXPECT_EQ(hex(early), hex(c.before_finish)) << c.label;
        EXPECT_EQ(hex(late), hex(c.after_finish)) << c.label;
    }
}

TEST(StreamingDecoders, ALineLongerThanTheLimitDecodesInPieces)
{
    // As the line reader hands such a line over: MAX_LINE bytes at a time,
    // each piece decoded as a line of its own.
    std::string line(MAX_LINE + 8, 'Q');
    line += "\r\n";
    string_sink whole;
    // Both calls append to one sink. The second piece is the last 8 letters with the CR LF, and
    // the streaming decoder must cut at the same place whether fed 4096 bytes at a time or all at
    // once.
    decode_base64_line(std::string_view(line).substr(0, MAX_LINE), whole);
    decode_base64_line(std::string_view(line).substr(MAX_LINE), whole);
    EXPECT_EQ(streamed<base64_decoder>(line, 4096), whole.bytes);
    EXPECT_EQ(streamed<base64_decoder>(line, line.size()), whole.bytes);
}

TEST(LineDecoders, TheKernelsAndTheBatchPathGiveThePortableBytes)
{
    // Lengths on both sides of the largest line decoded whole on the stack,
    // with and without a CR, with junk, pads and a header-looking line.
    std::vector<std::string> lines;
    for (std::size_t n : {0u, 1u, 3u, 4u, 76u, 4093u, 4094u, 4095u, 4096u, 4097u, 9000u})
        for (const char* end : {"\n", "\r\n", ""}) {
            std::string l;
            // The 17 characters mix letters, digits, pads and junk. As 17 and 4 share no factor,
            // each character reaches all four places of a group once the line has 68 characters.
            for (std::size_t i = 0; i < n; ++i)
                l += "QUJDRA==x-!Zz09+/"[i % 17];
            lines.push_back(l + end);
        }
    lines.push_back("Content-Type: application/octet-stream\r\n");
    lines.push_back("M86)C9&5F9VAI:FML;6YO<'%R<W1U=G=X>7I!0D-$149'2$E*2TQ-3D]045)3\r\n");
    lines.push_back("begin 644 x.bin\r\n");
    lines.push_back("`\r\n");
    lines.push_back("#04)\r\n"); // cut short: the missing character counts as 0
    // Each line goes through both formats' decoders, so base64 text is also tried as uuencode and
    // the reverse. The two paths are compared with each other, not with known bytes.
    for (const auto& line : lines) {
        string_sink fast, portable;
        decode_base64_line(line, fast);
        decode_base64_line_portable(line, portable);
        EXPECT_EQ(fast.bytes, portable.bytes) << "base64, " << line.size() << " bytes";
        string_sink ufast, uportable;
        decode_uu_line(line, ufast);
        decode_uu_line_portable(line, uportable);
        EXPECT_EQ(ufast.bytes, uportable.bytes) << "uuencode: " << line.substr(0, 40);
    }
}

TEST(StreamingDecoders, AFileSinkNotesAWriteTheStreamRefused)
{
    // /dev/null is opened for reading only, so a write to this stream fails without needing a full
    // disk.
    FILE* f = std::fopen("/dev/null", "rb");
    ASSERT_NE(f, nullptr);
    file_sink sink(f);
    base64_decoder d(sink);
    d.feed("QUJD\r\n");
    // bytes_written counts the bytes handed to the sink even though the stream took none, so
    // write_failed is the only sign of the loss.
    EXPECT_EQ(sink.bytes_written, 3u);
    EXPECT_TRUE(sink.write_failed);
    std::fclose(f);
}

} // namespace

// The uuencode and base64 line decoders: one line at a time, into a file or
// (base64) into a header text, with cut and malformed lines.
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
    if (f == nullptr)
        return "<no temporary file>";
    decode(f);
    std::string bytes;
    std::rewind(f);
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.append(chunk, n);
    std::fclose(f);
    return bytes;
}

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
    const std::string first_line = wire_lines(read_file(fixture_path("sample.uue")))[1];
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

} // namespace

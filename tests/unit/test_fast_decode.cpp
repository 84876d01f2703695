// The whole-line decoders against the line decoders they stand in for:
// every path (portable, SSSE3, AVX2) must write exactly the bytes uudecode
// and b64decode write for the same line, on the encoders' fixtures, on
// malformed lines, and on random lines of every length around the blocks.
#include "engine_test.h"

#include "cache/fast_decode.h"

#include <random>
#include <sstream>
#include <vector>

namespace {

using fast_decode::path;

const path all_paths[] = {path::portable, path::ssse3, path::avx2, path::best};

const char* name_of(path p)
{
    switch (p) {
    case path::portable:
        return "portable";
    case path::ssse3:
        return "ssse3";
    case path::avx2:
        return "avx2";
    case path::best:
        return "best";
    }
    return "?";
}

// The portable line decoders: the reference (the engine's own line decoders
// now run the kernels themselves).
std::string written_by_file_decoder(bool base64, const std::string& line)
{
    string_sink sink;
    if (base64)
        decode_base64_line_portable(line, sink);
    else
        decode_uu_line_portable(line, sink);
    return sink.bytes;
}

std::string decoded_by(path p, bool base64, const std::string& line)
{
    std::vector<unsigned char> out(base64 ? fast_decode::b64_capacity(line.size())
                                          : fast_decode::UU_CAPACITY);
    std::size_t n =
        base64 ? fast_decode::b64_line_with(p, line, out) : fast_decode::uu_line_with(p, line, out);
    return std::string(reinterpret_cast<const char*>(out.data()), n);
}

// Every path gives what the line decoder gives; returns how many differed.
int differences(bool base64, const std::string& line, const std::string& label)
{
    std::string expected = written_by_file_decoder(base64, line);
    int failed = 0;
    for (path p : all_paths) {
        std::string got = decoded_by(p, base64, line);
        if (got != expected) {
            ++failed;
            ADD_FAILURE() << (base64 ? "base64 " : "uuencode ") << name_of(p) << ", " << label
                          << ": line \"" << line << "\" gave " << got.size() << " bytes, "
                          << expected.size() << " expected";
        }
    }
    return failed;
}

std::vector<std::string> wire_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line + "\r\n");
    return lines;
}

TEST(FastDecode, TheProcessorsPathsAreKnown)
{
    EXPECT_TRUE(fast_decode::path_available(path::portable));
    // The machines this is built on have both; say so when one lacks them,
    // as the tests below then check the portable path twice.
    if (!fast_decode::path_available(path::avx2))
        GTEST_LOG_(INFO) << "no AVX2 here: that path falls back to the portable one";
}

TEST(FastDecode, LinesOfTheEncodersFixturesDecodeAlike)
{
    const std::string sample = read_file(fixture_path("sample.bin"));
    for (bool base64 : {false, true}) {
        auto lines = wire_lines(read_file(fixture_path(base64 ? "sample.b64" : "sample.uue")));
        ASSERT_GT(lines.size(), 3u);
        for (path p : all_paths) {
            std::string whole;
            for (std::size_t i = 1; i + 1 < lines.size(); ++i)
                whole += decoded_by(p, base64, lines[i]);
            EXPECT_EQ(whole.size(), sample.size()) << name_of(p);
            EXPECT_TRUE(whole == sample) << name_of(p) << (base64 ? " base64" : " uuencode");
        }
        for (const auto& line : lines)
            differences(base64, line, "fixture line");
    }
}

TEST(FastDecode, MalformedAndEdgeLinesDecodeAlike)
{
    const std::string full = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJz";
    const std::string b64_lines[] = {
        "",
        "\r\n",
        "\n",
        "\r",
        "Q",
        "QQ",
        "QUJ",
        "QUJD",
        "QQ==\r\n",
        "QUI=\r\n",
        "QUJD\r\n",
        full + "\r\n",
        full + "\n",
        full,
        full + "\r",
        full.substr(0, 15) + "\r\n",
        full.substr(0, 16) + "\r\n",
        full.substr(0, 17) + "\r\n",
        full.substr(0, 31) + "\r\n",
        full.substr(0, 32) + "\r\n",
        full.substr(0, 33) + "\r\n",
        full.substr(0, 30) + "==" + full.substr(0, 28) + "\r\n", // pads inside a block
        full.substr(0, 20) + "*" + full.substr(0, 39) + "\r\n",  // a stray character
        full.substr(0, 20) + "\x80\xff" + full.substr(0, 38) + "\r\n",
        full.substr(0, 20) + " " + full.substr(0, 39) + "\r\n", // a blank shifts the groups
        full.substr(0, 40) + "\r\r\n",
        "Content-Type: application/octet-stream\r\n",
        "\tname=\"x.bin\"\r\n",
        full + "name=\r\n",
        "====\r\n",
        "=\r\n",
        "-_.~\r\n",
        std::string(2000, 'A') + "\r\n",
        std::string(1999, '/') + "\n"};
    for (const auto& line : b64_lines)
        differences(true, line, "base64 case");

    const std::string body = "86)C9&5F9VAI:FML;6YO<'%R<W1U=G=X>7I!0D-$149'2$E*2TQ-3D]045)3";
    const std::string uu_lines[] = {
        "",
        "`\r\n",
        " \r\n",
        "begin 644 x.bin\r\n",
        "end\r\n",
        "M" + body + "\r\n",
        "M" + body + "\n",
        "M" + body,
        std::string("M").append(body, 0, 40).append("\r\n"), // shorter than its count
        "!80``\r\n",
        "&86)C\r\n",
        "*86)C9&5F\r\n",
        "_" + body + body + "\r\n", // count 63, the longest
        "M" + body + body + "\r\n", // more characters than its count
        "M" + std::string(60, '\xe9') + "\r\n",
        std::string(1, '\x7f') + body + "\r\n",
        "\xff" + body};
    for (const auto& line : uu_lines)
        differences(false, line, "uuencode case");
}

TEST(FastDecode, RandomLinesDecodeAlike)
{
    std::mt19937 gen(20261222);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    int failed = 0;
    for (int round = 0; round < 20000 && failed < 10; ++round) {
        bool base64 = round % 2 == 0;
        std::size_t length = gen() % 140;
        std::string line;
        if (!base64)
            line += static_cast<char>(32 + gen() % 65); // a count, mostly 0..63
        for (std::size_t i = 0; i < length; ++i) {
            auto r = gen() % 1000;
            // Mostly clean text; now and then a pad, a line end, a blank,
            // a byte of any value.
            if (base64 && r < 960)
                line += alphabet[gen() % 64];
            else if (!base64 && r < 960)
                line += static_cast<char>(32 + gen() % 64);
            else if (r < 975)
                line += '=';
            else if (r < 985)
                line += "\r\n"[gen() % 2];
            else if (r < 990)
                line += ' ';
            else
                line += static_cast<char>(gen() & 0xff);
        }
        switch (gen() % 4) {
        case 0:
            line += "\r\n";
            break;
        case 1:
            line += "\n";
            break;
        default:
            break;
        }
        failed += differences(base64, line, "random line " + std::to_string(round));
    }
}

TEST(FastDecode, AShortBufferGetsNothing)
{
    std::vector<unsigned char> out(8);
    EXPECT_EQ(fast_decode::b64_line("QUJDREVGR0hJSktM\r\n", out), 0u);
    EXPECT_EQ(fast_decode::uu_line("&86)C\r\n", out), 0u);
    out.resize(fast_decode::UU_CAPACITY);
    EXPECT_EQ(fast_decode::uu_line("&86)C\r\n", out), 6u);
}

} // namespace

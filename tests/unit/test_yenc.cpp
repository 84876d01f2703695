// The yEnc decoder: the line decoders (portable and SIMD agree), the =y line
// parsers on good and hostile lines, and whole blocks with their CRCs.
// Posts made by real encoders are checked in test_binaries_fixtures.cpp.
#include "extract/yenc.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct collect_sink : byte_sink {
    std::string bytes;
    int writes = 0;
    bool fail_after = false;
    // The bytes are kept before the result is given, so with fail_after set even the first call
    // stores its data and then reports failure. The writes counter tells whether the decoder came
    // back after that.
    bool write(std::span<const unsigned char> b) override
    {
        ++writes;
        bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
        return !fail_after;
    }
};

// Decodes one line with the chosen form. escape goes in as the state left by the line before and
// comes out as the state for the next one. Each input byte gives at most one output byte, so the
// buffer always has at least 64 bytes to spare.
std::string decode_line(std::string_view in, bool fast, bool& escape)
{
    std::vector<unsigned char> out(in.size() + 64);
    auto* p = reinterpret_cast<const unsigned char*>(in.data());
    std::size_t n = fast ? yenc_decode_fast(p, in.size(), out.data(), escape)
                         : yenc_decode_portable(p, in.size(), out.data(), escape);
    return std::string(reinterpret_cast<const char*>(out.data()), n);
}

// Encoded text for the wanted bytes: each byte plus 42, or '=' and plus 106.
std::string enc(std::string_view bytes, bool escape_all = false)
{
    std::string s;
    for (unsigned char b : bytes) {
        // The sum wraps at 256: byte 0xd6 is 214, and 214 + 42 gives 0. That NUL may not stand in
        // the text, so it becomes '=' and 0 + 64, which is "=@".
        auto c = static_cast<unsigned char>(b + 42);
        // Only these four values need an escape. A '.' is left as it is, so a line built from this
        // text can start with a dot. With escape_all each byte takes two characters, which lets a
        // test cut between them.
        if (escape_all || c == 0 || c == '\n' || c == '\r' || c == '=') {
            s += '=';
            c = static_cast<unsigned char>(c + 64);
        }
        s += static_cast<char>(c);
    }
    return s;
}

TEST(YencLine, DecodesTableOfLines)
{
    struct row {
        const char* label;
        std::string in;
        bool escape_in;
        std::string want;
        bool escape_out;
    };
    // Worked values: 0x8b is 139, less 42 gives 97, 'a'; 0x29 less 42 wraps to 0xff; after '=' the
    // 'J' is 74, less 106 wraps to 0xe0. Strings holding a NUL need their length given, and "\x04"
    // is kept apart from "a" because together they would read as one hex escape.
    const std::vector<row> rows = {
        {"empty", "", false, "", false},
        {"plain", "\x8b\x8c\x8d", false, "abc", false},
        {"42 wraps", std::string("\x2a\x29", 2), false, std::string("\x00\xff", 2), false},
        {"escaped NUL LF CR =", "=@=J=M=}", false, std::string("\xd6\xe0\xe3\x13", 4), false},
        {"leading dot as data", ".\x8b", false, std::string("\x04", 1) + "a", false},
        {"escaped dot =n", "=n", false, std::string("\x04", 1), false},
        {"escape at line end", "\x8b=", false, "a", true},
        {"escape carried in", "n", true, std::string("\x04", 1), false},
        {"doubled equals", "==", false, std::string("\xd3", 1), false},
        {"escaped equals then escape", "===J", false, std::string("\xd3\xe0", 2), false},
        {"blank and tab", " \t", false, std::string("\xf6\xdf", 2), false},
    };
    for (const auto& r : rows) {
        for (bool fast : {false, true}) {
            // A fresh copy for each form, since the decoder overwrites it. Otherwise the second
            // run would start from the first one's result.
            bool escape = r.escape_in;
            std::string got = decode_line(r.in, fast, escape);
            EXPECT_EQ(got, r.want) << r.label << (fast ? " (fast)" : " (portable)");
            EXPECT_EQ(escape, r.escape_out) << r.label;
        }
    }
}

// The SIMD forms take 16 and 32 bytes at a time: random lines of every
// length up to 200, with escapes sparse, dense and doubled, must come out as
// the portable form makes them, including the escape carried out.
TEST(YencLine, FastMatchesPortableOnRandomLines)
{
    // The fixed seed gives the same lines on every run, so a failure can be repeated from the
    // length and density in its message.
    std::mt19937 rng(11);
    long checked = 0;
    for (int density : {0, 2, 20, 60, 100}) {
        for (std::size_t len = 0; len <= 200; ++len) {
            for (int rep = 0; rep < 8; ++rep) {
                std::string s(len, '\0');
                for (auto& c : s) {
                    // density is the share of '=' in per cent on top of those the random bytes
                    // bring along. At 100 the line is nothing but '=', so every pair must collapse
                    // to one byte, across the block edges too.
                    if (static_cast<int>(rng() % 100) < density)
                        c = '=';
                    else
                        c = static_cast<char>(rng());
                }
                // Every other line starts with an escape carried in, so its first byte is decoded
                // differently. e2 below has to start from the same value.
                bool e1 = rep % 2 == 1;
                std::string a = decode_line(s, false, e1);
                for (const char* kind : {"ssse3", "avx2"}) {
                    bool e2 = rep % 2 == 1;
                    std::vector<unsigned char> out(len + 64);
                    std::size_t n = 0;
                    // A false return means that this form cannot run here, and it is passed over
                    // without an error.
                    if (!yenc_decode_as(kind, reinterpret_cast<const unsigned char*>(s.data()), len,
                                        out.data(), e2, n))
                        continue;
                    std::string b(reinterpret_cast<const char*>(out.data()), n);
                    ASSERT_EQ(a, b) << kind << " len " << len << " density " << density;
                    ASSERT_EQ(e1, e2) << kind << " len " << len << " density " << density;
                    ++checked;
                }
            }
        }
    }
    // At least one SIMD form must have run, or the loops have compared nothing. With both there
    // are 5 * 201 * 8 * 2 = 16080 comparisons.
    EXPECT_GT(checked, 0);
    RecordProperty("kind", yenc_decode_kind());
}

TEST(YencParse, GoodLinesAsEncodersWriteThem)
{
    // One header goes through all three parsers and gathers their fields. The values fit together:
    // bytes 1024001 to 1500000, both included, are the 476000 that =yend gives. The blank and line
    // end after the name are not part of it, and the CRCs are read in either letter case.
    yenc_header h;
    EXPECT_EQ(
        parse_ybegin("=ybegin part=3 total=3 line=128 size=1500000 name=random 1500k.bin \r\n", h),
        0u);
    EXPECT_TRUE(h.has_part);
    EXPECT_EQ(h.part, 3);
    EXPECT_EQ(h.total, 3);
    EXPECT_EQ(h.line, 128);
    EXPECT_EQ(h.size, 1500000u);
    EXPECT_EQ(h.name, "random 1500k.bin");
    EXPECT_EQ(parse_ypart("=ypart begin=1024001 end=1500000", h), 0u);
    EXPECT_EQ(h.begin, 1024001u);
    EXPECT_EQ(h.end, 1500000u);
    EXPECT_EQ(parse_yend("=yend size=476000 part=3 pcrc32=a01d7efd crc32=6CF5F193\n", h), 0u);
    EXPECT_EQ(h.end_size, 476000u);
    EXPECT_EQ(h.pcrc32, 0xa01d7efdu);
    EXPECT_EQ(h.crc32, 0x6cf5f193u);
    EXPECT_EQ(h.end_part, 3);
}

TEST(YencParse, HostileLinesAreFlagged)
{
    struct row {
        const char* label;
        const char* begin;
        const char* part; // nullptr: none
        unsigned want;
    };
    // want is the exact set of flags, so a row also proves that nothing else is raised. 10^15 can
    // be read but is beyond the limit, whereas twenty nines do not fit in 64 bits and count as
    // malformed. The control character row splits its literal because \x01 followed by b would
    // read as one hex escape.
    const row rows[] = {
        {"size 10^15", "=ybegin line=128 size=1000000000000000 name=a", nullptr,
         YENC_SIZE_OUT_OF_RANGE},
        {"size 20 digits", "=ybegin line=128 size=99999999999999999999 name=a", nullptr,
         YENC_MALFORMED_BEGIN},
        {"size not a number", "=ybegin line=128 size=12k name=a", nullptr, YENC_MALFORMED_BEGIN},
        {"no size", "=ybegin line=128 name=a", nullptr, YENC_MALFORMED_BEGIN},
        {"no name", "=ybegin line=128 size=5", nullptr, YENC_MALFORMED_BEGIN},
        {"part 0", "=ybegin part=0 total=3 size=10 name=a", "=ypart begin=1 end=5",
         YENC_BAD_PART_NUMBER},
        {"part above total", "=ybegin part=4 total=3 size=10 name=a", "=ypart begin=1 end=5",
         YENC_BAD_PART_NUMBER},
        {"100 million parts", "=ybegin part=1 total=100000000 size=10 name=a",
         "=ypart begin=1 end=5", YENC_BAD_PART_NUMBER},
        {"end past size", "=ybegin part=1 total=2 size=10 name=a", "=ypart begin=6 end=11",
         YENC_BAD_RANGE},
        {"reversed", "=ybegin part=1 total=2 size=10 name=a", "=ypart begin=6 end=5",
         YENC_BAD_RANGE},
        {"begin 0", "=ybegin part=1 total=2 size=10 name=a", "=ypart begin=0 end=5",
         YENC_BAD_RANGE},
        {"ypart without end", "=ybegin part=1 total=2 size=10 name=a", "=ypart begin=1",
         YENC_MALFORMED_PART},
        {"path in name", "=ybegin size=5 name=../../etc/passwd", nullptr, YENC_NAME_HAS_PATH},
        {"backslash in name", "=ybegin size=5 name=C:\\x", nullptr, YENC_NAME_HAS_PATH},
        {"control in name",
         "=ybegin size=5 name=a\x01"
         "b",
         nullptr, YENC_NAME_HAS_CONTROL},
    };
    for (const auto& r : rows) {
        // A new header for each row: =ypart is judged against the total and size of the =ybegin
        // line before it, so values left from another row would change the result.
        yenc_header h;
        unsigned flags = parse_ybegin(r.begin, h);
        if (r.part != nullptr)
            flags |= parse_ypart(r.part, h);
        EXPECT_EQ(flags, r.want) << r.label << ": " << yenc_flag_text(flags);
    }
    yenc_header h;
    std::string long_name = "=ybegin size=5 name=" + std::string(5000, 'n');
    // An overlong name is flagged and cut to the limit, not dropped. The =yend line below has two
    // bad CRC fields, nine digits and letters that are not hex, and still gives a single flag.
    EXPECT_EQ(parse_ybegin(long_name, h), YENC_NAME_TOO_LONG);
    EXPECT_EQ(h.name.size(), YENC_MAX_NAME);
    EXPECT_EQ(parse_yend("=yend size=5 pcrc32=123456789 crc32=xyz", h), YENC_MALFORMED_END);
}

// A block fed line by line as the body scanner would.
struct block_result {
    std::string bytes;
    unsigned flags;
    // part_crc and file_crc each say ok, bad or absent. absent means that there was nothing to
    // compare with, which is not an error by itself.
    crc_check part_crc;
    crc_check file_crc;
    std::uint32_t crc;
    bool finished;
};

block_result run_block(const std::vector<std::string>& lines, bool finish_body = true)
{
    collect_sink sink;
    yenc_decoder d(sink);
    bool finished = false;
    for (const auto& l : lines) {
        auto r = d.feed(l);
        if (r == yenc_decoder::feed_result::finished)
            finished = true;
        // Lines before the block are also not taken, so not_taken alone must not end the loop.
        // Only together with done() does it mean that the block is over.
        if (r == yenc_decoder::feed_result::not_taken && d.done())
            break;
    }
    // The end of the body has to be announced, as the decoder cannot know that no =yend will
    // follow. This is what raises YENC_MISSING_YEND for a block that was cut off.
    if (finish_body)
        d.finish();
    return {sink.bytes, d.flags(), d.part_crc(), d.file_crc(), d.crc(), finished};
}

std::string crc_hex(std::string_view s)
{
    std::uint32_t c =
        crc32_update(0, std::span(reinterpret_cast<const unsigned char*>(s.data()), s.size()));
    // Eight hex digits and the closing NUL. The zero padding keeps the width fixed for small
    // values too.
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", c);
    return buf;
}

TEST(YencBlock, SingleAndPartBlocksCheckTheirCrcs)
{
    // 14 is the exact length of the literal, given because of the NUL inside it. Each of the 300
    // bytes 0xd6 encodes to "=@", so 314 bytes of data become 14 + 600 = 614 characters, mostly
    // escapes.
    const std::string data = std::string("hello\0world=\n\r", 14) + std::string(300, '\xd6');
    const std::string text = enc(data);
    const std::string crc = crc_hex(data);
    // Picks a value that is sure to differ, even if the real CRC happened to be zero.
    const std::string bad_crc = crc == "00000000" ? "00000001" : "00000000";
    const std::string size = std::to_string(data.size());
    // Lines of 40 characters, each ending in CR LF, the last in LF.
    std::vector<std::string> body;
    for (std::size_t i = 0; i < text.size(); i += 40) {
        std::size_t n = std::min<std::size_t>(40, text.size() - i);
        if (text[i + n - 1] == '=' && i + n < text.size())
            ++n; // keep an escape with its character, as encoders do
        body.push_back(text.substr(i, n) + "\r\n");
        // With the loop's own += 40 this moves on by exactly n. For a short last line n - 40 wraps
        // around as an unsigned number and the sum still comes out right: i = 600 and n = 14 end
        // at 614.
        i += n - 40;
    }
    // Puts a whole block together around the shared body. An empty part string leaves the =ypart
    // line out. The last line gets a bare LF, so both kinds of line end are seen in one block.
    auto with = [&](std::string begin, std::string part, std::string end) {
        std::vector<std::string> v{begin + "\r\n"};
        if (!part.empty())
            v.push_back(part + "\r\n");
        v.insert(v.end(), body.begin(), body.end());
        v.push_back(end + "\n");
        return v;
    };

    // Without part= the block is the whole file, so the one crc32= value answers for both checks
    // and part_crc is ok as well.
    auto single = run_block(with("=ybegin line=40 size=" + size + " name=x.bin", "",
                                 "=yend size=" + size + " crc32=" + crc));
    EXPECT_EQ(single.bytes, data);
    EXPECT_EQ(single.flags, 0u) << yenc_flag_text(single.flags);
    EXPECT_EQ(single.file_crc, crc_check::ok);
    EXPECT_EQ(single.part_crc, crc_check::ok);
    EXPECT_TRUE(single.finished);

    // Part 1 of 1 also covers the whole file, so here crc32= is compared too, unlike in part 2 of
    // 2 below.
    auto one_of_one = run_block(with(
        "=ybegin part=1 total=1 line=40 size=" + size + " name=x.bin", "=ypart begin=1 end=" + size,
        "=yend size=" + size + " part=1 pcrc32=" + crc + " crc32=" + crc));
    EXPECT_EQ(one_of_one.flags, 0u) << yenc_flag_text(one_of_one.flags);
    EXPECT_EQ(one_of_one.part_crc, crc_check::ok);
    EXPECT_EQ(one_of_one.file_crc, crc_check::ok);

    // Part 2 of a larger file: its pcrc32 is checked, crc32= is the file's
    // and left to the caller.
    auto part = run_block(
        with("=ybegin part=2 total=2 line=40 size=1000 name=x.bin", "=ypart begin=1 end=" + size,
             "=yend size=" + size + " part=2 pcrc32=" + bad_crc + " crc32=" + crc));
    // A wrong CRC does not hold back the data: the sink has received every byte, and only the
    // verdict tells the caller.
    EXPECT_EQ(part.bytes, data);
    EXPECT_EQ(part.part_crc, crc_check::bad);
    EXPECT_EQ(part.file_crc, crc_check::absent);

    // Three sizes disagree: 5 in =ybegin, 7 in =yend and 314 decoded. That still gives one flag,
    // and the correct CRC raises no other.
    auto lying =
        run_block(with("=ybegin line=40 size=5 name=x.bin", "", "=yend size=7 crc32=" + crc));
    EXPECT_EQ(lying.flags, YENC_SIZE_MISMATCH);

    // Two faults, two flags: part= without a =ypart line, and a =yend that names part 2 for part
    // 1. The file size of 999 is not held against the 314 decoded bytes, because a part is shorter
    // than its file.
    auto no_ypart = run_block(with("=ybegin part=1 total=2 line=40 size=999 name=x.bin", "",
                                   "=yend size=" + size + " part=2"));
    EXPECT_EQ(no_ypart.bytes, data);
    EXPECT_EQ(no_ypart.flags, YENC_MALFORMED_PART | YENC_PART_MISMATCH);

    auto cut = with("=ybegin line=40 size=" + size + " name=x.bin", "", "=yend");
    // Takes off the =yend line that with() always adds, so the body ends in the middle of the
    // block.
    cut.pop_back();
    auto unfinished = run_block(cut);
    EXPECT_EQ(unfinished.bytes, data);
    EXPECT_EQ(unfinished.flags, YENC_MISSING_YEND);
    EXPECT_EQ(unfinished.file_crc, crc_check::absent);
    EXPECT_FALSE(unfinished.finished);
}

TEST(YencBlock, LinesBeforeAndAfterAndASecondBegin)
{
    collect_sink sink;
    yenc_decoder d(sink);
    using fr = yenc_decoder::feed_result;
    EXPECT_EQ(d.feed("Some text before\r\n"), fr::not_taken);
    // The keyword has to end after "=ybegin". A longer word that only starts with it is ordinary
    // text, and the decoder goes on waiting.
    EXPECT_EQ(d.feed("=ybegins are not yEnc\r\n"), fr::not_taken);
    EXPECT_EQ(d.feed("=ybegin line=128 size=2 name=a\r\n"), fr::taken);
    EXPECT_EQ(d.feed("\x8b\x8c\r\n"), fr::taken);
    // A second =ybegin closes the open block without being used up, so the caller still holds the
    // line for a new decoder. The missing =yend is flagged at once, without finish(), and what was
    // decoded so far stays in the sink.
    EXPECT_EQ(d.feed("=ybegin line=128 size=2 name=b\r\n"), fr::not_taken);
    EXPECT_TRUE(d.done());
    EXPECT_EQ(d.flags(), YENC_MISSING_YEND);
    EXPECT_EQ(sink.bytes, "ab");
    EXPECT_EQ(d.feed("=yend size=2\r\n"), fr::not_taken);
}

// The escape split over a line end joins onto the next line; a line of
// 1 MiB goes through the 64 KiB buffer in pieces; a sink that refuses stops
// the writes but not the counting.
TEST(YencBlock, SplitEscapeLongLineAndRefusingSink)
{
    std::string data(1 << 20, '\0');
    std::mt19937 rng(3);
    for (auto& c : data)
        c = static_cast<char>(rng());
    std::string text = enc(data);
    std::string size = std::to_string(data.size());
    // The header says line=128 while the data line is over 1 MiB long. The flags must still be 0,
    // so the stated line length is not enforced.
    std::vector<std::string> lines = {"=ybegin line=128 size=" + size + " name=big\r\n",
                                      text + "\r\n",
                                      "=yend size=" + size + " crc32=" + crc_hex(data) + "\r\n"};
    auto big = run_block(lines);
    EXPECT_EQ(big.bytes, data);
    EXPECT_EQ(big.flags, 0u) << yenc_flag_text(big.flags);
    EXPECT_EQ(big.file_crc, crc_check::ok);

    std::string two = enc("xy", true); // "=..=.."
    // The first data line is a lone '=', the second starts with the character it belongs to. The
    // line end between them does not use up the escape: "xy" comes out whole and its CRC matches,
    // and the flag only records the split.
    auto split =
        run_block({"=ybegin line=1 size=2 name=s\r\n", two.substr(0, 1) + "\r\n",
                   two.substr(1) + "\r\n", "=yend size=2 crc32=" + crc_hex("xy") + "\r\n"});
    EXPECT_EQ(split.bytes, "xy");
    EXPECT_EQ(split.flags, YENC_ESCAPE_AT_LINE_END);
    EXPECT_EQ(split.file_crc, crc_check::ok);

    collect_sink refusing;
    refusing.fail_after = true;
    yenc_decoder d(refusing);
    for (const auto& l : lines)
        d.feed(l);
    // After the one refused write the sink is left alone, but size and CRC go on over the full 1
    // MiB. That is why YENC_SINK_FAILED is the only flag, with no size mismatch beside it.
    EXPECT_EQ(refusing.writes, 1);
    EXPECT_EQ(d.flags(), YENC_SINK_FAILED);
    EXPECT_EQ(d.decoded_size(), data.size());
    EXPECT_EQ(d.file_crc(), crc_check::ok);
}

// The many-line decoder against the line path it stands in for: the same
// received bytes, once split into lines as the line reader hands them (the
// stuffed dot removed, each line fed), once taken by feed_lines wherever it
// takes them and by feed() for the lines it leaves. Bodies are random lines
// heavy in the bytes that matter ('=', CR, LF, '.', 'y'), with escapes at
// line ends, bare CRs, empty lines, stuffed dots, and a =y line inside;
// every line length across the 32-byte blocks.
struct block_run {
    std::string bytes;
    unsigned flags = 0;
    std::uint32_t crc = 0;
    bool done = false;
};

block_run by_lines(const std::vector<std::string>& lines)
{
    collect_sink sink;
    yenc_decoder d(sink);
    // Removes one dot, as the line reader does with a stuffed line. l[0] always exists, because
    // each line built by the test has at least its LF.
    for (const std::string& l : lines)
        d.feed(l[0] == '.' ? std::string_view(l).substr(1) : std::string_view(l));
    d.finish();
    return {sink.bytes, d.flags(), d.crc(), d.done()};
}

// Joins the lines into one buffer and works through it by turns: feed_lines takes what it can,
// then feed() gets the one line it stopped at. bulk returns how many bytes went the first way, so
// that the test can tell whether feed_lines did any work.
block_run by_many_lines(const std::vector<std::string>& lines, std::size_t& bulk)
{
    collect_sink sink;
    yenc_decoder d(sink);
    std::string all;
    for (const std::string& l : lines)
        all += l;
    auto* p = reinterpret_cast<const unsigned char*>(all.data());
    std::size_t at = 0;
    bulk = 0;
    while (at < all.size()) {
        // The result may be 0 when the very next line is one to be left. The single line below
        // then moves at on, so the loop cannot stand still.
        std::size_t taken = d.feed_lines(std::span(p + at, all.size() - at));
        bulk += taken;
        at += taken;
        // Without this the line below would be empty at the end of the buffer, and line[0] would
        // read past it.
        if (at == all.size())
            break;
        // One line by the line path.
        std::size_t end = all.find('\n', at);
        // The LF belongs to the line. If there is none, the rest of the buffer is the line.
        end = end == std::string::npos ? all.size() : end + 1;
        std::string_view line(all.data() + at, end - at);
        d.feed(line[0] == '.' ? line.substr(1) : line);
        at = end;
    }
    d.finish();
    return {sink.bytes, d.flags(), d.crc(), d.done()};
}

TEST(YencManyLines, TakeWhatTheLinePathTakesTheSameWay)
{
    std::mt19937 rng(5);
    // '=', CR and '.' stand here twice, so each is drawn twice as often as LF or 'y'.
    const char heavy[] = {'=', '\r', '\n', '.', 'y', '=', '\r', '.'};
    long bulk_bytes = 0;
    for (int density : {0, 3, 15, 40}) {
        for (int rep = 0; rep < 60; ++rep) {
            std::vector<std::string> lines = {"=ybegin line=128 size=99999 name=x\r\n"};
            int count = 1 + static_cast<int>(rng() % 40);
            for (int k = 0; k < count; ++k) {
                std::size_t len = rng() % 140;
                std::string l;
                for (std::size_t j = 0; j < len; ++j) {
                    char c = static_cast<int>(rng() % 100) < density ? heavy[rng() % sizeof heavy]
                                                                     : static_cast<char>(rng());
                    // An LF would split the line in two behind the back of by_lines, which gets
                    // its lines ready cut. It is dropped, so a line can come out shorter than len.
                    if (c != '\n')
                        l += c;
                }
                if (!l.empty() && l[0] == '.')
                    l = "." + l; // stuffed, as the server sends it
                // About one line in thirty is replaced after the stuffing, so feed_lines has to
                // stop in the middle of the data and start again after it.
                if (rng() % 30 == 0)
                    l = "=ypart begin=1 end=2";
                l += rng() % 4 == 0 ? "\n" : "\r\n";
                lines.push_back(l);
            }
            // Every third body has no =yend, so the two paths must also agree on a block that only
            // finish() closes.
            if (rep % 3 != 0)
                lines.push_back("=yend size=5\r\n");
            std::size_t bulk = 0;
            block_run a = by_lines(lines);
            block_run b = by_many_lines(lines, bulk);
            ASSERT_EQ(a.bytes, b.bytes) << "density " << density << " rep " << rep;
            ASSERT_EQ(a.flags, b.flags)
                << yenc_flag_text(a.flags) << " / " << yenc_flag_text(b.flags);
            ASSERT_EQ(a.crc, b.crc);
            ASSERT_EQ(a.done, b.done);
            bulk_bytes += static_cast<long>(bulk);
        }
    }
    // The comparison would pass even if feed_lines took nothing at all, and this guards against
    // that. The 240 bodies average about 20 lines of some 70 bytes, roughly 340,000 bytes in all.
    EXPECT_GT(bulk_bytes, 100000); // most of it went the many-line way
}

// What it stops before, and how line ends and escapes across them go.
TEST(YencManyLines, StopsAndLineEnds)
{
    // taken counts input bytes and want is what they decode to. escape_out says that an escape is
    // still open after the last byte, escape_at_end that one stood before a line end somewhere on
    // the way.
    struct row {
        const char* label;
        std::string in;
        std::string want;
        std::size_t taken;
        bool escape_out;
        bool escape_at_end;
    };
    const std::string ab = "\x8b\x8c";
    // A stop leaves the whole line untouched: with "ab" and CR LF in front, taken is 4 and the dot
    // or =y line is not begun. Only "=y" stops at a line start, so "=J" there is data. A CR is
    // dropped only right before LF; elsewhere it decodes to 13 - 42, which wraps to 0xe3.
    const std::vector<row> rows = {
        {"two lines", ab + "\r\n" + ab + "\n", "abab", 7, false, false},
        {"stops at a stuffed dot", ab + "\r\n..x\r\n", "ab", 4, false, false},
        {"stops at the end marker", ab + "\r\n.\r\n", "ab", 4, false, false},
        {"stops at =yend", ab + "\r\n=yend size=2\r\n", "ab", 4, false, false},
        {"=y first", "=ypart x\r\n", "", 0, false, false},
        {"escaped first byte is data", "=J\r\n", std::string("\xe0", 1), 4, false, false},
        {"escape at line end", "\x8b=\r\nn\r\n", std::string("a\x04", 2), 7, false, true},
        {"escape at the very end", "\x8b=\r\n", "a", 4, true, true},
        {"bare CR is data", "\r\x8b\r\n", std::string("\xe3", 1) + "a", 4, false, false},
        {"empty lines", "\r\n\n\r\n", "", 5, false, false},
        {"dot inside a line is data", "\x8b.\r\n", std::string("a\x04", 2), 4, false, false},
    };
    for (const auto& r : rows) {
        for (const char* kind : {"portable", "avx2"}) {
            // Padded so that the 32-byte blocks see every row, at two places.
            for (std::size_t pad : {0, 29, 64}) {
                // The pad is a line of its own that decodes to as many 'a's. With its CR LF the
                // row then starts at offset 0, 31 or 66: at the start of a block, on its last
                // byte, and a little way into the third.
                std::string in = std::string(pad, '\x8b');
                if (pad)
                    in += "\r\n";
                std::size_t lead = in.size();
                in += r.in;
                std::vector<unsigned char> out(in.size() + 64);
                std::size_t produced = 0;
                std::size_t taken = 0;
                yenc_lines_state st;
                // The size is given twice: how much to decode, and how much may be looked at. Here
                // they are equal, so there is no look-ahead past the row.
                if (!yenc_decode_lines_as(kind, reinterpret_cast<const unsigned char*>(in.data()),
                                          in.size(), in.size(), out.data(), produced, st, taken))
                    continue;
                std::string got(reinterpret_cast<const char*>(out.data()), produced);
                EXPECT_EQ(got, std::string(pad, 'a') + r.want) << r.label << " " << kind << pad;
                EXPECT_EQ(taken, lead + r.taken) << r.label << " " << kind << pad;
                EXPECT_EQ(st.escape, r.escape_out) << r.label << " " << kind << pad;
                EXPECT_EQ(st.escape_at_line_end, r.escape_at_end) << r.label << " " << kind;
            }
        }
    }
}

// The AVX2 form against the portable one on random bytes of every length,
// heavy in the bytes it compares, and with the look-ahead cut anywhere.
TEST(YencManyLines, FastMatchesPortable)
{
    std::mt19937 rng(17);
    const char heavy[] = {'=', '\r', '\n', '.', 'y'};
    long checked = 0;
    for (int density : {0, 5, 30, 90}) {
        for (std::size_t len = 0; len <= 300; ++len) {
            std::string s(len, '\0');
            for (auto& c : s)
                c = static_cast<int>(rng() % 100) < density ? heavy[rng() % sizeof heavy]
                                                            : static_cast<char>(rng());
            auto* p = reinterpret_cast<const unsigned char*>(s.data());
            // n bytes are to be decoded, but all len may be looked at. A cut can fall between '='
            // and 'y' at a line start, where both forms must draw the same conclusion from the
            // byte behind it.
            std::size_t n = len == 0 ? 0 : rng() % (len + 1);
            yenc_lines_state a;
            a.line_start = rng() % 2 == 0;
            a.escape = rng() % 3 == 0;
            // Copied after the random start state is set, so both forms begin alike: in mid-line
            // or at a line start, with or without an open escape.
            yenc_lines_state b = a;
            std::vector<unsigned char> oa(len + 64), ob(len + 64);
            std::size_t pa = 0, pb = 0, ta = 0, tb = 0;
            ta = yenc_decode_lines_portable(p, n, len, oa.data(), pa, a);
            if (!yenc_decode_lines_as("avx2", p, n, len, ob.data(), pb, b, tb))
                continue;
            ASSERT_EQ(ta, tb) << "len " << len << " density " << density;
            // Has to hold before the bytes are compared, since pa is the length given to memcmp
            // for both buffers.
            ASSERT_EQ(pa, pb) << "len " << len;
            ASSERT_EQ(0, std::memcmp(oa.data(), ob.data(), pa)) << "len " << len;
            ASSERT_EQ(a.escape, b.escape);
            ASSERT_EQ(a.line_start, b.line_start);
            ASSERT_EQ(a.escape_at_line_end, b.escape_at_line_end);
            ++checked;
        }
    }
    // Recorded and not required to be above zero: without AVX2 each pass goes on to the next and
    // the count stays 0. With it there are 4 * 301 = 1204 comparisons.
    RecordProperty("checked", static_cast<int>(checked));
}

// The same on bodies shaped like real ones: lines of random length with CR
// LF or LF ends, escapes placed at the edges of the 32-byte blocks and
// just before line ends, lines that start with '.', "=y" or an escape, and
// the look-ahead cut anywhere. The decoder is fed piece by piece, as the
// receive buffer hands it, so the state carried between calls is checked
// too.
TEST(YencManyLines, FastMatchesPortableOnLineShapedBodies)
{
    std::mt19937 rng(23);
    long checked = 0;
    for (int round = 0; round < 400; ++round) {
        std::string s;
        std::size_t want = 64 + rng() % 1500;
        while (s.size() < want) {
            // A quarter of the lines have 0 to 7 bytes, so several line ends fall into one 32-byte
            // block. The others have 100 to 139 and span whole blocks without any.
            std::size_t len = rng() % 4 == 0 ? rng() % 8 : 100 + rng() % 40;
            std::string line;
            switch (rng() % 12) {
            case 0:
                line = ".";
                break;
            case 1:
                line = "=y";
                break;
            case 2:
                line = "=";
                break;
            default:
                break;
            }
            // The opening chosen above counts towards len and stays whole even if len is shorter,
            // so a line can be just "=y" or a lone '='.
            while (line.size() < len) {
                auto r = static_cast<int>(rng() % 100);
                // The share of '=' climbs from 3 to 22 per cent and starts again every 20 rounds.
                // The next two per cent go to CR, '.' and 'y'.
                if (r < 3 + round % 20)
                    line += '=';
                else if (r < 5 + round % 20)
                    line += static_cast<char>("\r.y"[rng() % 3]);
                else
                    line += static_cast<char>(rng());
            }
            // An escape on either side of a 32-byte edge.
            if (rng() % 3 == 0 && !line.empty()) {
                // Gives the place in the line that falls on the last byte of a 32-byte block of s.
                // With s.size() = 70, 70 | 31 is 95 and at is 25, so the '=' lands on byte 95 and
                // its character on byte 96, in the next block.
                std::size_t at = (s.size() | 31) - s.size();
                if (at < line.size())
                    line[at] = '=';
            }
            s += line;
            s += rng() % 3 == 0 ? "\n" : "\r\n";
        }
        auto* p = reinterpret_cast<const unsigned char*>(s.data());
        yenc_lines_state a;
        yenc_lines_state b;
        std::string oa;
        std::string ob;
        std::size_t at_a = 0;
        std::size_t at_b = 0;
        // One buffer serves both forms, because each result is appended to its own string before
        // the next call writes over it.
        std::vector<unsigned char> buf(s.size() + 64);
        // Pieces as a receive buffer would end them; a stop (a line that
        // is the line path's) skips that line for both.
        while (at_a < s.size()) {
            // Between 1 and 700 bytes, never more than are left. At least 1 is needed, or a pass
            // could end without moving on. The look-ahead below always covers the whole rest.
            std::size_t n = std::min(s.size() - at_a, 1 + rng() % 700);
            std::size_t avail = s.size() - at_a;
            std::size_t produced = 0;
            std::size_t ta =
                yenc_decode_lines_portable(p + at_a, n, avail, buf.data(), produced, a);
            oa.append(reinterpret_cast<const char*>(buf.data()), produced);
            std::size_t tb = 0;
            // Without AVX2 there is nothing to compare, so the whole test ends at its first piece.
            if (!yenc_decode_lines_as("avx2", p + at_b, n, avail, buf.data(), produced, b, tb))
                return;
            ob.append(reinterpret_cast<const char*>(buf.data()), produced);
            ASSERT_EQ(ta, tb) << "round " << round << " at " << at_a;
            ASSERT_EQ(oa, ob) << "round " << round << " at " << at_a;
            ASSERT_EQ(a.escape, b.escape) << "round " << round;
            ASSERT_EQ(a.line_start, b.line_start) << "round " << round;
            ASSERT_EQ(a.escape_at_line_end, b.escape_at_line_end) << "round " << round;
            at_a += ta;
            at_b += tb;
            // Fewer bytes than offered means a stop at a line for the line path. The test skips to
            // just after its LF, or to the end if there is none. Both states start afresh there,
            // at a line start with no open escape; in all other cases they are carried on into the
            // next piece.
            if (ta < n) {
                const char* nl =
                    static_cast<const char*>(std::memchr(s.data() + at_a, '\n', s.size() - at_a));
                at_a = nl == nullptr ? s.size() : static_cast<std::size_t>(nl - s.data()) + 1;
                at_b = at_a;
                a = yenc_lines_state{};
                b = yenc_lines_state{};
            }
            ++checked;
        }
    }
    RecordProperty("checked", static_cast<int>(checked));
}

TEST(YencCrc, JoinMatchesOneRun)
{
    std::string a = "first part of the file, ";
    std::string b(100000, 'q');
    auto s = [](const std::string& x) {
        return std::span(reinterpret_cast<const unsigned char*>(x.data()), x.size());
    };
    std::uint32_t whole = crc32_update(crc32_update(0, s(a)), s(b));
    // The join needs only the two CRCs and the length of the second piece, not the data. This is
    // how CRCs of separate parts can be made into that of the whole.
    EXPECT_EQ(crc32_join(crc32_update(0, s(a)), crc32_update(0, s(b)), b.size()), whole);
    // Whichever library computes it, it is zlib's CRC, chained the same way.
    uLong z =
        ::crc32(::crc32(0, reinterpret_cast<const Bytef*>(a.data()), static_cast<uInt>(a.size())),
                reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(b.size()));
    // zlib returns an unsigned long, which may be wider than 32 bits, hence the cast. The empty
    // span on the next line must leave the starting value 0 as it is.
    EXPECT_EQ(whole, static_cast<std::uint32_t>(z));
    EXPECT_EQ(crc32_update(0, {}), 0u);
}

} // namespace

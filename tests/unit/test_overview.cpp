// The overview fetch: the format list and its variations, XOVER, records
// written as lines arrive, the percentage, the fallbacks to the slow method,
// malformed lines and Stop.
#include "news_spool.h"

#include <algorithm>
#include <filesystem>

namespace {

const std::string header_path = "newshost/alt.test.log";

class Overview : public EngineTest {
  protected:
    // GROUP answered for a new header file of first..last; LIST OVERVIEW.FMT
    // sent, the first XOVER (ranges of `range` articles) behind it.
    void open_fetch(std::uint64_t low, std::uint64_t high, std::uint64_t range = 250000)
    {
        start();
        headers_of(conv).range_size = range;
        serve(*server, "200 ready\r\n");
        server->expect("GROUP alt.test\r\n");
        std::string reply = "211 " + std::to_string(high - low + 1) + " " + std::to_string(low) +
                            " " + std::to_string(high) + " alt.test\r\n";
        ASSERT_EQ(serve(*server, reply), WAITING_FOR_LIST_OVERVIEW_FMT_REPLY);
        server->expect("LIST OVERVIEW.FMT\r\n");
    }

    void next_case()
    {
        std::filesystem::remove_all("newshost");
        display = recording_display{};
        reconnect();
    }

    std::string records() const
    {
        std::string all = read_file(header_path);
        return all.substr(all.find('\n') + 1);
    }
};

TEST_F(Overview, FormatVariations)
{
    const std::string date = "Sat, 05 Feb 2000 13:14:15 GMT";
    const char* full =
        "Subject:\r\nFrom:\r\nDate:\r\nMessage-ID:\r\nReferences:\r\nBytes:\r\nLines:\r\n";
    struct {
        const char* label;
        const char* format;
        std::string line; // one overview line for article 7
        std::string record;
    } cases[] = {
        {"seven fields ending with Lines",
         "Subject:\r\nFrom:\r\nDate:\r\nMessage-ID:\r\nReferences:\r\nBytes:\r\nLines:\r\n",
         "7\tHello\ta@b.example\t" + date + "\t<7@x>\t\t2345\t42\r\n",
         "7\t42\t2345\t5 Feb 2000\ta@b.example\tHello\t<7@x>\r\n"},
        {"no Lines", "Subject:\r\nFrom:\r\nDate:\r\nMessage-ID:\r\nReferences:\r\nBytes:\r\n",
         "7\tHello\ta@b.example\t" + date + "\t<7@x>\t\t2345\r\n",
         "7\t0\t2345\t5 Feb 2000\ta@b.example\tHello\t<7@x>\r\n"},
        {"other order, full Xref", "Date:\r\nSubject:\r\nLines:\r\nXref:full\r\nFrom:\r\n",
         "7\t" + date + "\tHello\t9\tXref: h alt.test:7\ta@b.example\r\n",
         "7\t9\t0\t5 Feb 2000\ta@b.example\tHello\r\n"},
        {"empty Bytes is 0", "Subject:\r\nFrom:\r\nDate:\r\nBytes:\r\nLines:\r\n",
         "7\tHello\ta@b.example\t" + date + "\t\t42\r\n",
         "7\t42\t0\t5 Feb 2000\ta@b.example\tHello\r\n"},
        {"a line cut after the subject has empty fields",
         "Subject:\r\nFrom:\r\nDate:\r\nBytes:\r\nLines:\r\n", "7\tHello\r\n",
         "7\t0\t0\t\t\tHello\r\n"},
        {"empty subject and sender stay empty", "Subject:\r\nFrom:\r\nDate:\r\n",
         "7\t\t \t" + date + "\r\n", "7\t0\t0\t5 Feb 2000\t\t\r\n"},
        {"field names in any case", "subject:\r\nFROM:\r\nDate:\r\nlines:\r\n",
         "7\tHello\ta@b.example\t" + date + "\t42\r\n",
         "7\t42\t0\t5 Feb 2000\ta@b.example\tHello\r\n"},
        {"RFC 3977's :bytes and :lines",
         "Subject:\r\nFrom:\r\nDate:\r\nMessage-ID:\r\nReferences:\r\n:bytes\r\n:lines\r\n",
         "7\tHello\ta@b.example\t" + date + "\t<7@x>\t\t2345\t42\r\n",
         "7\t42\t2345\t5 Feb 2000\ta@b.example\tHello\t<7@x>\r\n"},
        {"texts cut at 1599 characters", "Subject:\r\nFrom:\r\nDate:\r\n",
         "7\t" + std::string(3000, 's') + "\t" + std::string(2000, 'f') + "\t" + date + "\r\n",
         "7\t0\t0\t5 Feb 2000\t" + std::string(1599, 'f') + "\t" + std::string(1599, 's') + "\r\n"},
        // What the one-pass scan of a line marks for a closer look, and what
        // the record keeps of the numbers and the Message-ID as they stand.
        {"encoded words and 8-bit texts decoded", full,
         "7\t=?ISO-8859-1?Q?caf=E9?=\tJos\xc3\xa9 <j@x>\t" + date + "\t<7@x>\t\t1\t2\r\n",
         "7\t2\t1\t5 Feb 2000\tJos\xc3\xa9 <j@x>\tcaf\xc3\xa9\t<7@x>\r\n"},
        {"an = that starts no encoded word stays", full,
         "7\t1 = 2\ta=b@x\t" + date + "\t<7@x>\t\t1\t2\r\n",
         "7\t2\t1\t5 Feb 2000\ta=b@x\t1 = 2\t<7@x>\r\n"},
        {"a NUL or CR inside a text ends it", full,
         std::string("7\tHel\0lo\ta@b\rc\t", 15) + date + "\t<7@x>\t\t1\t2\r\n",
         "7\t2\t1\t5 Feb 2000\ta@b\tHel\t<7@x>\r\n"},
        {"leading zeros and blanks go", full,
         "007\t  Hello\t a@b\t" + date + "\t <7@x> \t\t0010\t0\r\n",
         "7\t0\t10\t5 Feb 2000\ta@b\tHello\t<7@x>\r\n"},
        {"a Message-ID without brackets gets them; a bad one is left out", full,
         "7\tHello\ta@b\t" + date + "\t7@x\t\t1\t2\n",
         "7\t2\t1\t5 Feb 2000\ta@b\tHello\t<7@x>\r\n"},
        {"a Message-ID with a blank inside is none", full,
         "7\tHello\ta@b\t" + date + "\t<7 x>\t\t1\t2\r\n", "7\t2\t1\t5 Feb 2000\ta@b\tHello\r\n"},
    };
    // In one piece the lines are split in one pass where they stand; one
    // byte at a time they are gathered by the line reader first.
    for (std::size_t chunk : {std::size_t{1500}, std::size_t{1}})
        for (const auto& c : cases) {
            next_case();
            open_fetch(7, 7);
            EXPECT_EQ(serve(*server, std::string("215 fields\r\n") + c.format + ".\r\n"),
                      WAITING_FOR_XOVER_REPLY)
                << c.label;
            server->expect("XOVER 7-7\r\n");
            EXPECT_EQ(status2().back(), "Reading new headers (fast method)") << c.label;
            EXPECT_EQ(serve_all(*server, "224 data follows\r\n" + c.line + ".\r\n", chunk),
                      QUITTING)
                << c.label << ", chunk " << chunk;
            EXPECT_EQ(records(), c.record) << c.label << ", chunk " << chunk;
            EXPECT_TRUE(display.boxes.empty()) << c.label;
        }
}

// The first XOVER goes out with LIST OVERVIEW.FMT. When the format is
// refused or lacks Subject or Date, that XOVER's reply (an error line, or a
// 224 and its lines) is read and thrown away, then the slow method asks for
// the whole fetch range; its lines are never parsed as records (these would
// be parse errors). A refused first XOVER starts the slow method too.
TEST_F(Overview, FallsBackToTheSlowMethod)
{
    const std::string drained = "224 overview follows\r\nnot an overview line\r\n"
                                "..a stuffed dot\r\nx\ty\tz\r\n.\r\n";
    const std::string no_date = "215 fields\r\nSubject:\r\nFrom:\r\n.\r\n";
    struct {
        const char* label;
        std::vector<std::string> replies; // each answered by one dispatch
        int waiting;                      // the state after each reply but the last
    } cases[] = {
        {"LIST OVERVIEW.FMT refused (503), its XOVER too",
         {"503 program fault - command not performed\r\n", "500 What?\r\n"},
         DRAINING_XOVER_REPLY},
        {"LIST OVERVIEW.FMT unknown (500), its XOVER served",
         {"500 What?\r\n", drained.substr(0, 30), drained.substr(30)},
         DRAINING_XOVER_REPLY},
        {"format without Subject",
         {"215 fields\r\nFrom:\r\nDate:\r\nLines:\r\n.\r\n", drained},
         DRAINING_XOVER_REPLY},
        {"format without Date, the XOVER reply in the same chunk", {no_date + drained}, 0},
        {"format without Date, its XOVER refused",
         {no_date, "420 No article(s) selected\r\n"},
         DRAINING_XOVER_REPLY},
        {"first XOVER refused (420)",
         {std::string(standard_overview_format), "420 No article(s) selected\r\n"},
         WAITING_FOR_XOVER_REPLY},
        {"first XOVER refused (423)",
         {std::string(standard_overview_format), "423 No articles in that range\r\n"},
         WAITING_FOR_XOVER_REPLY},
    };
    const news_spool spool(1, 10, {4});
    for (const auto& c : cases) {
        next_case();
        open_fetch(3, 5);
        server->expect("XOVER 3-5\r\n");
        for (std::size_t i = 0; i < c.replies.size(); ++i) {
            int result = serve(*server, c.replies[i]);
            EXPECT_TRUE(server->nothing_sent() || i + 1 == c.replies.size()) << c.label;
            EXPECT_EQ(result, i + 1 < c.replies.size() ? c.waiting : WAITING_FOR_HEAD_REPLY)
                << c.label << " " << i;
        }
        EXPECT_EQ(status2().back(), "Reading new headers (slow method)") << c.label;
        std::vector<unsigned> asked;
        EXPECT_EQ(play_head_fetch(*server, spool, asked), QUITTING) << c.label;
        EXPECT_EQ(asked, (std::vector<unsigned>{3, 4, 5})) << c.label;
        EXPECT_EQ(read_file(header_path), spool.header_file(3, 3, 5, 3, 5)) << c.label;
        EXPECT_TRUE(display.boxes.empty()) << c.label;
    }
}

// While the reply to the XOVER sent ahead is thrown away: Stop ends the
// fetch before any HEAD, leaving the fetch marked unfinished; a server that
// closes the connection ends it with the usual message; a reply that is not
// one is a parse error. Nothing is recorded in each case.
TEST_F(Overview, WhileTheXoverReplyIsThrownAway)
{
    const std::string part = "224 overview follows\r\nnot an overview line\r\n";
    for (const char* label : {"Stop", "hang-up", "not a reply", "a lone dot"}) {
        next_case();
        open_fetch(3, 5);
        server->expect("XOVER 3-5\r\n");
        ASSERT_EQ(serve(*server, "500 What?\r\n"), DRAINING_XOVER_REPLY) << label;
        std::string_view what = label;
        int result = -1;
        if (what == "Stop") {
            EXPECT_EQ(serve(*server, part), DRAINING_XOVER_REPLY);
            signal_quit(conv, 1);
            result = serve(*server, "more\r\n.\r\n");
            EXPECT_EQ(status1().end()[-2], "Got quit signal");
            EXPECT_TRUE(display.boxes.empty());
        } else if (what == "hang-up") {
            EXPECT_EQ(serve(*server, part), DRAINING_XOVER_REPLY);
            server->hang_up();
            result = dispatch();
            ASSERT_EQ(display.boxes.size(), 1u);
        } else {
            result = serve(*server, what == "a lone dot" ? ".\r\n" : "Overview follows\r\n");
            ASSERT_EQ(display.boxes.size(), 1u) << label;
            EXPECT_EQ(display.boxes[0].text, "Can't read XOVER DATA reply") << label;
        }
        EXPECT_EQ(result, QUITTING) << label;
        std::string sent = server->take_sent();
        EXPECT_EQ(sent.find("HEAD"), std::string::npos) << label;
        EXPECT_EQ(records(), "") << label;
        EXPECT_TRUE(file_exists("newshost/.unfinished/alt.test")) << label;
    }
}

TEST_F(Overview, UnreadableReplies)
{
    struct {
        const char* label;
        std::string format_reply; // empty: the standard one
        std::string xover_reply;
        const char* text;
        std::string records; // written before the bad line
    } cases[] = {
        {"215 run into its text", "215x\r\n", "", "Can't read LIST OVERVIEW.FMT reply", ""},
        {"XOVER reply not a code", "", "Overview follows\r\n", "Can't read XOVER DATA reply", ""},
        {"no article number", "",
         "224 ok\r\n" + overview_line(canned_article(3)) + "x\tHello\r\n" +
             overview_line(canned_article(5)) + ".\r\n",
         "Error reading article number from xover message", header_record(canned_article(3))},
        {"no number of bytes", "",
         "224 ok\r\n3\tHello\ta@b\t5 Feb 2000\t<3@x>\t\tmany\t12\tXref: h g:3\r\n.\r\n",
         "Error reading number of bytes from xover message", ""},
        {"junk for the number of lines", "",
         "224 ok\r\n3\tHello\ta@b\t5 Feb 2000\t<3@x>\t\t2000\t12 lines\r\n.\r\n",
         "Error reading number of lines from xover message", ""},
        {"a tab before the article number", "",
         "224 ok\r\n\t3\tHello\ta@b\t5 Feb 2000\t<3@x>\t\t2000\t1\r\n.\r\n",
         "Error reading article number from xover message", ""},
        {"junk after the article number", "",
         "224 ok\r\n3x\tHello\ta@b\t5 Feb 2000\t<3@x>\t\t2000\t1\r\n.\r\n",
         "Error reading article number from xover message", ""},
        {"a lone dot for the reply", "", ".\r\n", "Can't read XOVER DATA reply", ""},
    };
    for (const auto& c : cases) {
        next_case();
        open_fetch(3, 5);
        server->expect("XOVER 3-5\r\n");
        int result =
            serve(*server, c.format_reply.empty() ? standard_overview_format : c.format_reply);
        if (!c.xover_reply.empty()) {
            ASSERT_EQ(result, WAITING_FOR_XOVER_REPLY) << c.label;
            result = serve(*server, c.xover_reply);
        }
        EXPECT_EQ(result, QUITTING) << c.label;
        ASSERT_EQ(display.boxes.size(), 1u) << c.label;
        EXPECT_EQ(display.boxes[0], (recorded_box{c.text, "Message parse error", MB_OK, nullptr}))
            << c.label;
        EXPECT_EQ(records(), c.records) << c.label;
        EXPECT_EQ(server->take_sent(), "QUIT\r\n") << c.label;
    }
}

// The percentage counts overview lines, not article numbers: with articles
// missing it stays below 100 at the end.
TEST_F(Overview, PercentageInStatusBarPartOne)
{
    const news_spool spool(1, 20, {2, 3, 4, 5, 6, 7});
    open_fetch(1, 11);
    serve(*server, standard_overview_format);
    server->expect("XOVER 1-11\r\n");
    EXPECT_EQ(serve_all(*server, spool.xover_data(1, 11)), QUITTING);
    std::vector<std::string> shown;
    for (const auto& t : status1())
        if (t.rfind("Building", 0) == 0)
            shown.push_back(t);
    EXPECT_EQ(shown,
              (std::vector<std::string>{
                  "Building new file of 11 headers", "Building new file of 11 headers 0%",
                  "Building new file of 11 headers 10%", "Building new file of 11 headers 20%",
                  "Building new file of 11 headers 30%", "Building new file of 11 headers 40%"}));
    EXPECT_EQ(read_file(header_path), spool.header_file(11, 1, 11, 1, 11));
}

// The percentage is worked out only at the next step: every value a line
// gives still shows, once, in order, for spans that do not divide by 100
// (some values are skipped) and that do (every value comes).
TEST_F(Overview, EveryPercentageOnItsStep)
{
    for (std::uint64_t high : {38, 101, 250, 338}) {
        next_case();
        const news_spool spool(1, high);
        open_fetch(1, high);
        serve(*server, standard_overview_format);
        server->expect("XOVER 1-" + std::to_string(high) + "\r\n");
        EXPECT_EQ(serve_all(*server, spool.xover_data(1, high)), QUITTING) << high;
        const std::string line = "Building new file of " + std::to_string(high) + " headers";
        std::vector<std::string> expected{line};
        int last = -1;
        for (std::uint64_t n = 1; n <= high; ++n) {
            int percent = progress_percent(n, 1, high);
            if (percent != last)
                expected.push_back(line + " " + std::to_string(percent) + "%");
            last = percent;
        }
        std::vector<std::string> shown;
        for (const auto& t : status1())
            if (t.rfind("Building", 0) == 0)
                shown.push_back(t);
        EXPECT_EQ(shown, expected) << high;
        EXPECT_EQ(read_file(header_path), spool.header_file(high, 1, high, 1, high)) << high;
    }
}

TEST_F(Overview, NoPercentageForASingleArticle)
{
    const news_spool spool(1, 20);
    open_fetch(9, 9);
    serve(*server, standard_overview_format);
    server->expect("XOVER 9-9\r\n");
    EXPECT_EQ(serve_all(*server, spool.xover_data(9, 9)), QUITTING);
    for (const auto& t : status1())
        EXPECT_NE(t.back(), '%') << t;
    EXPECT_EQ(display.progress_values, (std::vector<int>{0, 0})) << "listing start and close only";
}

TEST_F(Overview, LinesCutAnywhereAcrossChunks)
{
    const news_spool spool(1, 40);
    for (std::size_t chunk : {1, 7, 100}) {
        next_case();
        open_fetch(1, 40);
        std::string all = std::string(standard_overview_format);
        EXPECT_EQ(serve_all(*server, all, chunk), WAITING_FOR_XOVER_REPLY) << chunk;
        server->expect("XOVER 1-40\r\n");
        EXPECT_EQ(serve_all(*server, spool.xover_data(1, 40), chunk), QUITTING) << chunk;
        EXPECT_EQ(read_file(header_path), spool.header_file(40, 1, 40, 1, 40)) << chunk;
    }
}

TEST_F(Overview, ReplyAndDataInOneChunk)
{
    const news_spool spool(1, 3);
    open_fetch(1, 3);
    serve(*server, standard_overview_format);
    server->expect("XOVER 1-3\r\n");
    EXPECT_EQ(serve(*server, spool.xover_data(1, 3)), QUITTING);
    EXPECT_EQ(read_file(header_path), spool.header_file(3, 1, 3, 1, 3));
}

// Stop takes effect at the end of the overview data: every line is written,
// then "Got quit signal" in place of the listing.
TEST_F(Overview, StopDuringTheData)
{
    const news_spool spool(1, 30);
    open_fetch(1, 30);
    serve(*server, standard_overview_format);
    server->expect("XOVER 1-30\r\n");
    std::string data = spool.xover_data(1, 30);
    std::string before_stop = data.substr(0, 500);
    auto whole_lines = static_cast<unsigned>(
        std::count(before_stop.begin(), before_stop.end(), '\n')); // the 224 line too
    ASSERT_GT(whole_lines, 1u);
    EXPECT_EQ(serve(*server, before_stop), READING_XOVER_DATA);
    signal_quit(conv, 1);
    // The fetch ends at the next record, not at the end of the data; the
    // file stays marked unfinished for a later run to complete.
    EXPECT_EQ(serve_all(*server, data.substr(500)), QUITTING);
    EXPECT_EQ(read_file(header_path), spool.header_file(30, 1, 30, 1, whole_lines - 1));
    EXPECT_TRUE(file_exists("newshost/.unfinished/alt.test"));
    EXPECT_EQ(status1().back(), "Connection Closed");
    EXPECT_EQ(status1().end()[-2], "Got quit signal");
    EXPECT_TRUE(display.pane.empty());
}

// Article numbers past 2^31, past 2^32 and near 2^63: the GROUP reply, the
// XOVER ranges, the records, the listing and a second run that extends the
// file, all without a wrap.
TEST_F(Overview, ArticleNumbersOf64Bits)
{
    for (std::uint64_t base : {(1ULL << 31) + 5, (1ULL << 32) + 5, (1ULL << 63) - 10 - 4}) {
        const std::uint64_t low = base, high = base + 4;
        const news_spool spool(low, high + 2);
        next_case();
        open_fetch(low, high, 3);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
        EXPECT_EQ(play_ranged_fetch(*server, spool, ranges), QUITTING) << base;
        EXPECT_EQ(ranges, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{low, low + 2},
                                                                                {low + 3, high}}))
            << base;
        EXPECT_EQ(read_file(header_path), spool.header_file(5, low, high, low, high)) << base;
        EXPECT_TRUE(display.boxes.empty()) << base;
        std::string listed;
        for (std::uint64_t n = low; n <= high; ++n) {
            const spool_article a = canned_article(n);
            listed += std::to_string(a.lines) + "\t" + (a.date_text.size() < 11 ? "  " : "") +
                      a.date_text + "\t" + a.subject + "\r\n";
        }
        EXPECT_EQ(display.pane, listed) << base;

        // The next run extends it from where it ended.
        reconnect();
        display = recording_display{};
        start();
        serve(*server, "200 ready\r\n");
        server->expect("GROUP alt.test\r\n");
        std::string reply =
            "211 7 " + std::to_string(low) + " " + std::to_string(high + 2) + " alt.test\r\n";
        EXPECT_EQ(serve(*server, reply), WAITING_FOR_LIST_OVERVIEW_FMT_REPLY) << base;
        ranges.clear();
        server->expect("LIST OVERVIEW.FMT\r\n");
        EXPECT_EQ(play_ranged_fetch(*server, spool, ranges), QUITTING) << base;
        EXPECT_EQ(ranges,
                  (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{high + 1, high + 2}}))
            << base;
        EXPECT_EQ(read_file(header_path), spool.header_file(7, low, high + 2, low, high + 2))
            << base;
    }
}

// A header file written when numbers were 32-bit, extended past 2^32.
TEST_F(Overview, OldHeaderFileExtendedPast32Bits)
{
    const std::uint64_t low = 4294967290ULL, old_high = 4294967295ULL, high = 4294967300ULL;
    const news_spool spool(low, high);
    std::filesystem::create_directory("newshost");
    write_file(header_path, spool.header_file(6, low, old_high, low, old_high));
    start();
    serve(*server, "200 ready\r\n");
    server->expect("GROUP alt.test\r\n");
    EXPECT_EQ(serve(*server, "211 11 4294967290 4294967300 alt.test\r\n"),
              WAITING_FOR_LIST_OVERVIEW_FMT_REPLY);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    server->expect("LIST OVERVIEW.FMT\r\n");
    EXPECT_EQ(play_ranged_fetch(*server, spool, ranges), QUITTING);
    EXPECT_EQ(ranges, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                          {4294967296ULL, 4294967300ULL}}));
    EXPECT_EQ(read_file(header_path), spool.header_file(11, low, high, low, high));
    // 4294967295 is an ordinary article number: the listing goes past it.
    EXPECT_EQ(std::count(display.pane.begin(), display.pane.end(), '\n'), 11);
}

// Ranges are pipelined: the next XOVER goes out as soon as the reply to the
// previous one starts, before its data has arrived, and replies that follow
// one another in one chunk are all read.
TEST_F(Overview, RangesArePipelined)
{
    const news_spool spool(1, 10, {5});
    open_fetch(1, 10, 4);
    server->expect("XOVER 1-4\r\n"); // with LIST OVERVIEW.FMT, before its reply
    EXPECT_TRUE(server->nothing_sent());
    EXPECT_EQ(serve(*server, standard_overview_format), WAITING_FOR_XOVER_REPLY);
    EXPECT_TRUE(server->nothing_sent());
    std::string first = spool.xover_data(1, 4);
    std::size_t reply_end = first.find('\n') + 1;
    EXPECT_EQ(serve(*server, first.substr(0, reply_end)), READING_XOVER_DATA);
    server->expect("XOVER 5-8\r\n"); // before any line of 1-4 has come
    EXPECT_EQ(serve(*server, first.substr(reply_end, 20)), READING_XOVER_DATA);
    EXPECT_TRUE(server->nothing_sent());
    // The rest of 1-4 and the whole reply to 5-8 in one chunk.
    EXPECT_EQ(serve(*server, first.substr(reply_end + 20) + spool.xover_data(5, 8)),
              WAITING_FOR_XOVER_REPLY);
    server->expect("XOVER 9-10\r\n");
    EXPECT_EQ(serve(*server, spool.xover_data(9, 10)), QUITTING);
    EXPECT_EQ(read_file(header_path), spool.header_file(10, 1, 10, 1, 10));
    EXPECT_TRUE(display.boxes.empty());
    EXPECT_FALSE(file_exists("newshost/.unfinished/alt.test"));
}

// Lines a server sends outside the range asked for (or twice) are dropped;
// a later range with no articles (423) is empty, not a reason to fall back.
TEST_F(Overview, LinesOutsideTheRangeAndEmptyRanges)
{
    const news_spool spool(1, 12);
    open_fetch(1, 9, 3);
    serve(*server, standard_overview_format);
    server->expect("XOVER 1-3\r\n");
    serve_all(*server, "224 ok\r\n" + overview_line(canned_article(2)) +
                           overview_line(canned_article(2)) + overview_line(canned_article(12)) +
                           overview_line(canned_article(3)) + overview_line(canned_article(1)) +
                           ".\r\n");
    server->expect("XOVER 4-6\r\n");
    EXPECT_EQ(serve(*server, "423 No articles in 4-6\r\n"), WAITING_FOR_XOVER_REPLY);
    server->expect("XOVER 7-9\r\n");
    EXPECT_EQ(serve_all(*server, spool.xover_data(7, 9)), QUITTING);
    // 1 came after 3: put in its place, not dropped.
    const news_spool kept(1, 12, {4, 5, 6, 10, 11, 12});
    EXPECT_EQ(read_file(header_path), kept.header_file(9, 1, 9, 1, 9));
    EXPECT_TRUE(display.boxes.empty());
}

// A connection lost in the middle of the ranges keeps every range that came
// whole; the next run asks only for the rest.
TEST_F(Overview, InterruptionLosesAtMostTheRangesInFlight)
{
    const news_spool spool(1, 10);
    open_fetch(1, 10, 4);
    serve(*server, standard_overview_format);
    server->expect("XOVER 1-4\r\n");
    std::string second = spool.xover_data(5, 8);
    serve_all(*server, spool.xover_data(1, 4) + second.substr(0, second.size() / 2));
    server->hang_up();
    EXPECT_EQ(dispatch(), QUITTING);
    EXPECT_TRUE(file_exists("newshost/.unfinished/alt.test"));
    std::string partial = read_file(header_path);
    EXPECT_EQ(partial.substr(0, spool.header_file(10, 1, 10, 1, 4).size()),
              spool.header_file(10, 1, 10, 1, 4));

    reconnect();
    display = recording_display{};
    start();
    serve(*server, "200 ready\r\n");
    server->expect("GROUP alt.test\r\n");
    headers_of(conv).range_size = 4;
    EXPECT_EQ(serve(*server, "211 10 1 10 alt.test\r\n"), WAITING_FOR_LIST_OVERVIEW_FMT_REPLY);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    server->expect("LIST OVERVIEW.FMT\r\n");
    EXPECT_EQ(play_ranged_fetch(*server, spool, ranges), QUITTING);
    ASSERT_FALSE(ranges.empty());
    EXPECT_GE(ranges.front().first, 5u);
    EXPECT_EQ(read_file(header_path), spool.header_file(10, 1, 10, 1, 10));
    EXPECT_FALSE(file_exists("newshost/.unfinished/alt.test"));
}

// "Only the newest N": a new file takes the last N articles, the next run
// what is new since.
TEST_F(Overview, NewestLimit)
{
    const news_spool spool(1, 1000);
    start();
    headers_of(conv).newest_limit = 50;
    serve(*server, "200 ready\r\n");
    server->expect("GROUP alt.test\r\n");
    EXPECT_EQ(serve(*server, "211 900 1 900 alt.test\r\n"), WAITING_FOR_LIST_OVERVIEW_FMT_REPLY);
    EXPECT_EQ(status1().back(), "Building new file of 50 headers");
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    server->expect("LIST OVERVIEW.FMT\r\n");
    EXPECT_EQ(play_ranged_fetch(*server, spool, ranges), QUITTING);
    EXPECT_EQ(ranges, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{851, 900}}));
    EXPECT_EQ(read_file(header_path), spool.header_file(900, 1, 900, 851, 900));

    reconnect();
    display = recording_display{};
    start();
    headers_of(conv).newest_limit = 50;
    serve(*server, "200 ready\r\n");
    server->expect("GROUP alt.test\r\n");
    EXPECT_EQ(serve(*server, "211 1000 1 1000 alt.test\r\n"), WAITING_FOR_LIST_OVERVIEW_FMT_REPLY);
    ranges.clear();
    server->expect("LIST OVERVIEW.FMT\r\n");
    EXPECT_EQ(play_ranged_fetch(*server, spool, ranges), QUITTING);
    EXPECT_EQ(ranges, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{901, 1000}}));
    EXPECT_EQ(read_file(header_path), spool.header_file(1000, 1, 1000, 851, 1000));
}

} // namespace

// The header-by-header fetch: one HEAD at a time, missing articles, the
// fields picked (case-sensitively), refusals, progress and Stop.
#include "news_spool.h"

#include <cstring>
#include <filesystem>

namespace {

const std::string header_path = "newshost/alt.test.log";

class HeadFetch : public EngineTest {
  protected:
    // GROUP answered for a new header file of low..high, overviews off: the
    // first HEAD has gone out.
    void open_fetch(unsigned low, unsigned high)
    {
        headers_of(conv).xover_enabled = 0;
        start();
        serve(*server, "200 ready\r\n");
        server->expect("GROUP alt.test\r\n");
        std::string reply = "211 " + std::to_string(high - low + 1) + " " + std::to_string(low) +
                            " " + std::to_string(high) + " alt.test\r\n";
        ASSERT_EQ(serve(*server, reply), WAITING_FOR_HEAD_REPLY);
    }

    // Must run before open_fetch() in each round of a loop: files, recorded boxes and progress
    // from the previous round would otherwise be counted in the next.
    void next_case()
    {
        std::filesystem::remove_all("newshost");
        display = recording_display{};
        reconnect();
    }

    // Returns the header file without its first line, the range line, so that a test can compare
    // the article records alone.
    std::string records()
    {
        // While the engine still has the file open, records may sit in the stdio buffer, where a
        // separate read of the file would not see them.
        if (conv.fd)
            std::fflush(conv.fd);
        std::string all = read_file(header_path);
        return all.substr(all.find('\n') + 1);
    }
};

TEST_F(HeadFetch, MissingArticlesGetNoRecord)
{
    // Articles 11, 12 and 14 are the missing ones, which leaves 10, 13 and 15 to be recorded: two
    // gaps in a row and a single one.
    const news_spool spool(1, 20, {11, 12, 14});
    open_fetch(10, 15);
    std::vector<unsigned> asked;
    EXPECT_EQ(play_head_fetch(*server, spool, asked), QUITTING);
    // A missing article costs one HEAD like any other; the fetch steps through the range by number
    // and does not stop at a gap.
    EXPECT_EQ(asked, (std::vector<unsigned>{10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(read_file(header_path), spool.header_file(6, 10, 15, 10, 15));
    // The percentage follows the article's place in the range, not the number of records: 13 in
    // 10..15 gives (13 - 10) * 100 / (15 - 10) = 60.
    EXPECT_TRUE(display.boxes.empty());
    // 0, 60 and 100 for the articles recorded, then the listing's own, then the close.
    EXPECT_EQ(display.progress_values, (std::vector<int>{0, 60, 100, 0, 0, 60, 100, 0}));
}

TEST_F(HeadFetch, RepliesThatSkipTheArticle)
{
    // The code 423 is enough by itself; the number and text after it may be absent.
    for (const char* reply : {"423 14 No such article\r\n", "423\r\n"}) {
        next_case();
        open_fetch(14, 15);
        server->expect("HEAD 14\r\n");
        EXPECT_EQ(serve(*server, reply), WAITING_FOR_HEAD_REPLY) << reply;
        server->expect("HEAD 15\r\n");
    }
}

// A reply below 400 that is not a code, an article number and a text is
// never taken for "no such article": the fetch ends with a message and the
// marker stays, so the next run asks again.
TEST_F(HeadFetch, RepliesThatAreNotRepliesEndTheFetch)
{
    // The first four replies fail on the code itself. The others have a good code but an article
    // number that is absent, not numeric, followed by a stray letter, or too large to convert.
    struct {
        const char* reply;
        const char* text;
    } cases[] = {
        {"\r\n", "Can't read HEAD reply"},
        {"2 x\r\n", "Can't read HEAD reply"},
        {"0 x\r\n", "Can't read HEAD reply"},
        {".\r\n", "Can't read HEAD reply"},
        {"221\r\n", "Can't read the article number in the HEAD reply"},
        {"221 x <id>\r\n", "Can't read the article number in the HEAD reply"},
        {"221 14x <id>\r\n", "Can't read the article number in the HEAD reply"},
        {"221 99999999999999999999 <id>\r\n", "Can't read the article number in the HEAD reply"},
    };
    for (const auto& c : cases) {
        next_case();
        // Article 15 is still to come, so QUITTING here shows that the bad reply ended the fetch,
        // not that the range ran out.
        open_fetch(14, 15);
        server->expect("HEAD 14\r\n");
        EXPECT_EQ(serve(*server, c.reply), QUITTING) << c.reply;
        ASSERT_EQ(display.boxes.size(), 1u) << c.reply;
        EXPECT_EQ(display.boxes[0], (recorded_box{c.text, "Message parse error", MB_OK, nullptr}))
            << c.reply;
        EXPECT_TRUE(file_exists("newshost/.unfinished/alt.test")) << c.reply;
    }
}

TEST_F(HeadFetch, FieldsPickedFromTheHeader)
{
    // A record holds number, lines, bytes, date, sender and subject, separated by tabs. Absent
    // counts become 0 and absent texts stay empty, so the columns keep their places. The full date
    // loses its weekday, leading zero, time and zone: "Sat, 05 Feb 2000 13:14:15 GMT" becomes "5
    // Feb 2000".
    struct {
        const char* label;
        std::string header;
        std::string record;
    } cases[] = {
        {"all fields",
         "From: Ann <ann@example.com>\r\nSubject: Hello there\r\nDate: Sat, 05 Feb 2000 13:14:15 "
         "GMT\r\nLines: 42\r\nBytes: 2345\r\n",
         "7\t42\t2345\t5 Feb 2000\tAnn <ann@example.com>\tHello there\r\n"},
        {"no Lines", "From: a\r\nSubject: s\r\nDate: 5 Feb 2000\r\n",
         "7\t0\t0\t5 Feb 2000\ta\ts\r\n"},
        {"Lines: without a blank", "Lines:42\r\nSubject: s\r\n", "7\t42\t0\t\t\ts\r\n"},
        {"field names in lower case are not read",
         "subject: no\r\nlines: 9\r\nfrom: x\r\nSubject: yes\r\n", "7\t0\t0\t\t\tyes\r\n"},
        {"a folded subject keeps its first line", "Subject: first part\r\n  second part\r\n",
         "7\t0\t0\t\t\tfirst part\r\n"},
        {"empty From and Subject", "From:\r\nSubject: \r\nDate:\t5 Feb 2000\r\n",
         "7\t0\t0\t5 Feb 2000\t\t\r\n"},
        {"the later of two fields wins", "Subject: one\r\nSubject: two\r\n",
         "7\t0\t0\t\t\ttwo\r\n"},
    };
    for (const auto& c : cases) {
        next_case();
        // With a range of one article, the dot that ends its header also ends the fetch, and the
        // record can be read at once.
        open_fetch(7, 7);
        server->expect("HEAD 7\r\n");
        EXPECT_EQ(serve(*server, "221 7 <7@x> head\r\n" + c.header + ".\r\n"), QUITTING) << c.label;
        EXPECT_EQ(records(), c.record) << c.label;
    }
}

TEST_F(HeadFetch, UnreadableNumbers)
{
    // An absent Lines field counts as 0, but one that is present and holds no number, even an
    // empty one, is an error that ends the fetch.
    struct {
        const char* line;
        const char* text;
    } cases[] = {
        {"Lines: many\r\n", "Error reading number of lines from header"},
        {"Lines:\r\n", "Error reading number of lines from header"},
        {"Bytes: x\r\n", "Error reading number of bytes from header"},
    };
    for (const auto& c : cases) {
        next_case();
        open_fetch(7, 8);
        server->expect("HEAD 7\r\n");
        EXPECT_EQ(serve(*server, std::string("221 7 <7@x>\r\nSubject: s\r\n") + c.line + ".\r\n"),
                  QUITTING)
            << c.line;
        ASSERT_EQ(display.boxes.size(), 1u) << c.line;
        EXPECT_EQ(display.boxes[0], (recorded_box{c.text, "Message parse error", MB_OK, nullptr}))
            << c.line;
        // The subject was read before the bad line, yet nothing of the article is written: a
        // record is stored whole or not at all.
        EXPECT_EQ(records(), "") << c.line;
    }
}

TEST_F(HeadFetch, RefusalEndsTheFetchAndKeepsTheRecords)
{
    const news_spool spool(1, 20);
    for (const char* refusal : {"430 No such article\r\n", "502 Permission denied\r\n"}) {
        next_case();
        open_fetch(1, 5);
        server->expect("HEAD 1\r\n");
        serve_all(*server, spool.head_reply(1));
        server->expect("HEAD 2\r\n");
        EXPECT_EQ(serve(*server, refusal), QUITTING) << refusal;
        // The server's own words, not only its code.
        std::string said(refusal, std::strlen(refusal) - 2);
        EXPECT_EQ(status1().end()[-2], "The server answered " + said) << refusal;
        EXPECT_TRUE(display.boxes.empty()) << refusal;
        EXPECT_EQ(read_file(header_path), spool.header_file(5, 1, 5, 1, 1)) << refusal;
    }
}

TEST_F(HeadFetch, HeaderSplitAcrossChunksOrJoinedWithItsReply)
{
    const news_spool spool(1, 20);
    // Chunks of 1 and 5 bytes split line ends and the closing dot line; 1500 lets the reply line
    // and header lines arrive together.
    for (std::size_t chunk : {1, 5, 1500}) {
        next_case();
        open_fetch(3, 4);
        server->expect("HEAD 3\r\n");
        EXPECT_EQ(serve_all(*server, spool.head_reply(3), chunk), WAITING_FOR_HEAD_REPLY) << chunk;
        server->expect("HEAD 4\r\n");
        EXPECT_EQ(serve_all(*server, spool.head_reply(4), chunk), QUITTING) << chunk;
        EXPECT_EQ(read_file(header_path), spool.header_file(2, 3, 4, 3, 4)) << chunk;
    }
}

TEST_F(HeadFetch, StopEndsAfterTheHeaderBeingRead)
{
    const news_spool spool(1, 20);
    open_fetch(1, 5);
    server->expect("HEAD 1\r\n");
    serve_all(*server, spool.head_reply(1));
    server->expect("HEAD 2\r\n");
    std::string second = spool.head_reply(2);
    // The cut after 40 bytes leaves article 2 unfinished when Stop arrives. The rest is still read
    // before QUIT goes out, but article 2 gets no record.
    serve(*server, second.substr(0, 40));
    signal_quit(conv, 1);
    EXPECT_EQ(serve(*server, second.substr(40)), QUITTING);
    EXPECT_EQ(status1().end()[-2], "Got quit signal");
    EXPECT_EQ(server->take_sent(), "QUIT\r\n");
    EXPECT_EQ(read_file(header_path), spool.header_file(5, 1, 5, 1, 1));
}

// A GROUP reply with last below first is an empty group: nothing is asked
// for, and the header file says so.
TEST_F(HeadFetch, EmptyRangeAsksForNothing)
{
    headers_of(conv).xover_enabled = 0;
    start();
    serve(*server, "200 ready\r\n");
    server->expect("GROUP alt.test\r\n");
    EXPECT_EQ(serve(*server, "211 6 5 4 alt.test\r\n"), QUITTING);
    EXPECT_EQ(server->take_sent(), "QUIT\r\n");
    EXPECT_EQ(read_file(header_path), range_line(0, 5, 4));
    EXPECT_EQ(display.pane, "");
    EXPECT_TRUE(display.boxes.empty());
}

// The header in hand is cleared for every HEAD: an article whose header
// lacks fields records them empty, never the previous article's.
TEST_F(HeadFetch, NoFieldCarriesOverToTheNextArticle)
{
    open_fetch(7, 8);
    server->expect("HEAD 7\r\n");
    EXPECT_EQ(serve(*server, "221 7 <7@x> head\r\nFrom: a\r\nSubject: s\r\nDate: 5 Feb 2000\r\n"
                             "Lines: 4\r\nBytes: 99\r\n.\r\n"),
              WAITING_FOR_HEAD_REPLY);
    server->expect("HEAD 8\r\n");
    // Path is not among the recorded fields, so article 8 has a header but nothing to record
    // beyond its number.
    EXPECT_EQ(serve(*server, "221 8 <8@x> head\r\nPath: x\r\n.\r\n"), QUITTING);
    EXPECT_EQ(records(), "7\t4\t99\t5 Feb 2000\ta\ts\r\n8\t0\t0\t\t\t\r\n");
}

TEST_F(HeadFetch, SingleArticleMovesNoProgress)
{
    const news_spool spool(1, 20);
    open_fetch(6, 6);
    server->expect("HEAD 6\r\n");
    EXPECT_EQ(serve_all(*server, spool.head_reply(6)), QUITTING);
    // With low equal to high there is no span to take a percentage of, so neither the fetch nor
    // the listing reports one.
    EXPECT_EQ(display.progress_values, (std::vector<int>{0, 0})) << "listing start and close only";
}

} // namespace

// The line reader: chunks cut anywhere, several replies in one read, the end
// marker, dot-stuffing, lines longer than any fixed buffer and over the
// limit, and a lone "." where a reply is due.
#include "engine_test.h"

#include <cstring>

namespace {

class LineReader : public EngineTest {
  protected:
    // Puts one chunk into the receive buffer the way a read would.
    void chunk(std::string_view bytes)
    {
        server->send(bytes);
        ASSERT_EQ(recv_from_news_host(conv, nullptr, static_cast<SOCKET>(server->engine_fd)), 0);
    }
    // A new connection and an empty reader, a reply due as after a command.
    void fresh()
    {
        reconnect();
        conv.session.transport.reset();
        init_buffers(conv);
        conv.session.lines.reply_due = true;
        display.boxes.clear();
    }
    std::string line;
};

TEST_F(LineReader, HandsOverCompleteLinesInOrder)
{
    chunk("200 hello\r\nsecond\r\nthird\r\n");
    EXPECT_EQ(get_one_line(conv, line), 11);
    EXPECT_EQ(line, "200 hello\r\n");
    EXPECT_EQ(get_one_line(conv, line), 8);
    EXPECT_EQ(line, "second\r\n");
    EXPECT_EQ(get_one_line(conv, line), 7);
    EXPECT_EQ(get_one_line(conv, line), 0);
    EXPECT_EQ(line, "");
    EXPECT_EQ(get_one_line(conv, line), 0) << "a second call after 0 must not start the chunk over";
}

TEST_F(LineReader, CompletesALineCutByTheEndOfAChunk)
{
    chunk("211 3 1 3 al");
    EXPECT_EQ(get_one_line(conv, line), 0);
    chunk("t.test\r\n");
    EXPECT_EQ(get_one_line(conv, line), 20);
    EXPECT_EQ(line, "211 3 1 3 alt.test\r\n");
}

// What follows the end marker in the same chunk is the reply to a pipelined
// command: it is kept for the next call, never dropped.
TEST_F(LineReader, RecognisesTheEndMarkerAndKeepsWhatFollows)
{
    chunk("last line\r\n.\r\n224 next\r\npart");
    EXPECT_EQ(get_one_line(conv, line), 11);
    EXPECT_EQ(get_one_line(conv, line), -1);
    EXPECT_EQ(line, ".\r\n");
    EXPECT_TRUE(conv.session.lines.current_line.empty());
    EXPECT_EQ(get_one_line(conv, line), 10);
    EXPECT_EQ(line, "224 next\r\n");
    EXPECT_EQ(get_one_line(conv, line), 0);
    chunk("\r\n");
    EXPECT_EQ(get_one_line(conv, line), 6);
    EXPECT_EQ(line, "part\r\n");
}

TEST_F(LineReader, RecognisesAnEndMarkerSplitAcrossChunks)
{
    chunk("data\r\n.");
    EXPECT_EQ(get_one_line(conv, line), 6);
    EXPECT_EQ(get_one_line(conv, line), 0);
    chunk("\r\n");
    EXPECT_EQ(get_one_line(conv, line), -1);
}

TEST_F(LineReader, UndoesDotStuffing)
{
    struct {
        const char* label;
        const char* received;
        const char* handed_over;
    } cases[] = {
        {"stuffed lone dot", "..\r\n", ".\r\n"},
        {"stuffed text", "..x\r\n", ".x\r\n"},
        {"uuencode line starting with a dot", "..<V86\r\n", ".<V86\r\n"},
        {"dot and a bare LF is no end marker", ".\n", "\n"},
        {"ordinary line", "x.y\r\n", "x.y\r\n"},
    };
    for (const auto& c : cases) {
        chunk(c.received);
        int n = get_one_line(conv, line);
        EXPECT_EQ(line, c.handed_over) << c.label;
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.handed_over))) << c.label;
        EXPECT_EQ(get_one_line(conv, line), 0) << c.label;
    }
}

TEST_F(LineReader, HandsOverLongLinesWhole)
{
    std::string long_line(100000, 'x');
    long_line += "\r\n";
    for (std::size_t at = 0; at < long_line.size(); at += 1500) {
        chunk(std::string_view(long_line).substr(at, 1500));
        int n = get_one_line(conv, line);
        if (at + 1500 < long_line.size())
            ASSERT_EQ(n, 0);
        else
            ASSERT_EQ(n, static_cast<int>(long_line.size()));
    }
    EXPECT_EQ(line, long_line);
}

TEST_F(LineReader, EveryChunkSizeGivesTheSameLines)
{
    // A reply, a dot-stuffed block with its end marker and the next reply,
    // cut into chunks of every size from 1 to past the whole.
    const std::string received = "224 overview follows\r\n1\tone\r\n..dot\r\n\r\n"
                                 "3\tthree\n.\r\n211 5 1 5 next\r\n";
    const std::vector<std::string> expected = {
        "224 overview follows\r\n", "1\tone\r\n", ".dot\r\n", "\r\n", "3\tthree\n", "<end>",
        "211 5 1 5 next\r\n"};
    // Both readers: get_one_line's copies, next_line's views (into the
    // receive buffer when a line came in one read).
    for (bool views : {false, true}) {
        for (std::size_t size = 1; size <= received.size() + 1; ++size) {
            fresh();
            std::vector<std::string> got;
            std::size_t in_buffer = 0;
            for (std::size_t at = 0; at < received.size(); at += size) {
                chunk(std::string_view(received).substr(at, size));
                int n;
                std::string_view view;
                while ((n = views ? next_line(conv, view) : get_one_line(conv, line)) != 0) {
                    if (views) {
                        ASSERT_EQ(n < 0 ? view.size() : static_cast<std::size_t>(n), view.size());
                        in_buffer +=
                            view.data() >= conv.session.rawbuf.data() &&
                            view.data() < conv.session.rawbuf.data() + conv.session.rawbuf.size();
                        line.assign(view);
                    }
                    got.push_back(n < 0 ? "<end>" : line);
                }
            }
            EXPECT_EQ(got, expected) << "chunks of " << size << (views ? ", views" : "");
            if (views && size > received.size()) {
                EXPECT_EQ(in_buffer, expected.size()) << "one read: no line is copied";
            }
        }
    }
    EXPECT_TRUE(display.boxes.empty());
}

TEST_F(LineReader, OneReadTakesMuchMoreThanAPacket)
{
    std::string lines;
    while (lines.size() < 100000)
        lines += "12345\tsubject of a header\tsomeone@example.com\r\n";
    server->send(lines);
    ASSERT_EQ(recv_from_news_host(conv, nullptr, static_cast<SOCKET>(server->engine_fd)), 0);
    EXPECT_GT(conv.session.bytes_rcvd, 60000u) << "one notification reads what the socket holds";
    EXPECT_LE(conv.session.bytes_rcvd, RECEIVE_BUFFER);
}

TEST_F(LineReader, ALineOverTheLimitIsSkippedWithOneMessage)
{
    // Data lines: the long one is refused once and skipped to its end (a
    // stuffed dot in it changes nothing), the lines around it are whole.
    conv.session.lines.reply_due = false;
    std::string received = "before\r\n." + std::string(MAX_LINE + 10, '.') + "\r\nafter\r\n";
    std::vector<std::string> got;
    for (std::size_t at = 0; at < received.size(); at += 70000) {
        chunk(std::string_view(received).substr(at, 70000));
        int n;
        while ((n = get_one_line(conv, line)) > 0)
            got.push_back(line);
        EXPECT_EQ(n, 0);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"before\r\n", "after\r\n"}));
    std::vector<recorded_box> expected{{"A line from the news server is too long (over " +
                                            std::to_string(MAX_LINE) + " bytes); it is skipped",
                                        "Line too long", MB_OK, nullptr}};
    EXPECT_EQ(display.boxes, expected);

    // Exactly at the limit is still a line.
    display.boxes.clear();
    std::string longest = std::string(MAX_LINE, 'x') + "\r\n";
    int n = 0;
    for (std::size_t at = 0; at < longest.size() && n == 0; at += 70000) {
        chunk(std::string_view(longest).substr(at, 70000));
        n = get_one_line(conv, line);
    }
    EXPECT_EQ(n, static_cast<int>(longest.size()));
    EXPECT_TRUE(display.boxes.empty());
}

TEST_F(LineReader, WhereAReplyIsDueALoneDotOrALongLineEndsIt)
{
    // A lone dot comes back as -1, which every reply handler reports as a
    // reply it cannot read (see the handlers' tests); a line too long is
    // reported here.
    struct {
        const char* label;
        std::string received;
        std::string text; // empty: no message from the reader
    } cases[] = {
        {"lone dot", ".\r\n", ""},
        {"line too long", std::string(MAX_LINE + 1, '2') + "\r\n",
         "A line from the news server is too long (over " + std::to_string(MAX_LINE) +
             " bytes); it is skipped where a reply was due"},
    };
    for (const auto& c : cases) {
        fresh();
        int n = 0;
        for (std::size_t at = 0; at < c.received.size() && n == 0; at += 70000) {
            chunk(std::string_view(c.received).substr(at, 70000));
            n = get_one_line(conv, line);
        }
        EXPECT_EQ(n, -1) << c.label;
        std::vector<recorded_box> expected;
        if (!c.text.empty())
            expected.push_back({c.text, "Message parse error", MB_OK, nullptr});
        EXPECT_EQ(display.boxes, expected) << c.label;
    }
    // After a reply line, a lone dot is the end of the block it announced.
    fresh();
    chunk("215 list follows\r\n.\r\n");
    EXPECT_GT(get_one_line(conv, line), 0);
    EXPECT_EQ(get_one_line(conv, line), -1);
    EXPECT_TRUE(display.boxes.empty());
}

TEST_F(LineReader, ReportsAClosedConnectionAndAReadError)
{
    server->hang_up();
    EXPECT_EQ(recv_from_news_host(conv, fake_main_window(), static_cast<SOCKET>(server->engine_fd)),
              1);
    fail_nth_call(platform_call::recv, 1);
    EXPECT_EQ(recv_from_news_host(conv, fake_main_window(), static_cast<SOCKET>(server->engine_fd)),
              1);
    std::vector<recorded_box> expected{
        {"The news server closed the connection", "Connection closed", MB_OK, nullptr},
        {"Can't read from the news server", "Connection error", MB_OK, nullptr},
    };
    EXPECT_EQ(display.boxes, expected);
}

} // namespace

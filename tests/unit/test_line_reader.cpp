// The line reader: chunks cut anywhere, the end marker, dot-stuffing and
// lines longer than any fixed buffer.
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
    EXPECT_TRUE(conv.current_line.empty());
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

TEST_F(LineReader, HandsOverLinesBeyondTheLimitInPieces)
{
    // A line of MAX_LINE + 10 bytes that begins with a stuffed dot: the first
    // piece loses the dot, the second is the rest, nothing is lost.
    std::string body = "." + std::string(MAX_LINE + 7, 'y') + "\r\n";
    std::string received = "." + body;
    std::string got;
    for (std::size_t at = 0; at < received.size(); at += 1500) {
        chunk(std::string_view(received).substr(at, 1500));
        int n;
        while ((n = get_one_line(conv, line)) > 0) {
            EXPECT_LE(static_cast<std::size_t>(n), MAX_LINE);
            got += line;
        }
    }
    EXPECT_EQ(got, body);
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

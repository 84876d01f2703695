// The COMPRESS DEFLATE layer against a peer on the other end of a socket
// pair that deflates with zlib as a server does (raw deflate, a sync flush
// at the end of each response) and inflates what the client sends.
#include "platform/net/compress.h"
#include "transport_client.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

namespace {

// The server's side of the stream.
struct deflating_peer {
    // One deflate stream serves every response of a peer, so later responses may refer back to
    // text of earlier ones. The client must inflate them in the order they were made, with none
    // skipped.
    z_stream out{};
    z_stream in{};
    deflating_peer()
    {
        // The minus sign in -15 selects the raw format, without header or checksum, and 15 sets a
        // 32 KB window. Both directions must agree on this.
        deflateInit2(&out, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        inflateInit2(&in, -15);
    }
    ~deflating_peer()
    {
        deflateEnd(&out);
        inflateEnd(&in);
    }
    // One response, ended with a sync flush as the server does.
    std::string deflate_response(const std::string& text, int flush = Z_SYNC_FLUSH)
    {
        std::string result;
        // zlib declares next_in without const but only reads through it, so the cast changes
        // nothing in the text.
        out.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        out.avail_in = static_cast<uInt>(text.size());
        char buf[16384];
        // A full buffer means deflate may hold more output, so it is called again with the same
        // flush until some room is left. 40000 bytes of output take three passes: 16384, 16384 and
        // 7232.
        do {
            out.next_out = reinterpret_cast<Bytef*>(buf);
            out.avail_out = sizeof buf;
            deflate(&out, flush);
            result.append(buf, sizeof buf - out.avail_out);
        } while (out.avail_out == 0);
        return result;
    }
    std::string inflate_commands(const std::string& bytes)
    {
        std::string result;
        in.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        in.avail_in = static_cast<uInt>(bytes.size());
        char buf[16384];
        do {
            in.next_out = reinterpret_cast<Bytef*>(buf);
            in.avail_out = sizeof buf;
            int rc = inflate(&in, Z_SYNC_FLUSH);
            // Z_BUF_ERROR only says that no progress was possible, as when the previous pass
            // filled the buffer exactly. Z_STREAM_END counts as an error here: the client must
            // keep its stream open between commands.
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                return "<inflate error " + std::to_string(rc) + ">";
            result.append(buf, sizeof buf - in.avail_out);
        } while (in.avail_out == 0);
        return result;
    }
};

struct pair_of_ends {
    int server = -1;
    SOCKET client = INVALID_SOCKET;
    pair_of_ends()
    {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        server = fds[0];
        client = static_cast<SOCKET>(fds[1]);
        // Only the client's end is non-blocking. The server's end blocks, so receive() waits for
        // bytes.
        net_set_nonblocking(client);
    }
    ~pair_of_ends()
    {
        // hang_up() leaves -1 behind, so the descriptor is not closed a second time, when its
        // number may already belong to something else.
        if (server >= 0)
            ::close(server);
        net_close(client);
    }
    void send(const std::string& bytes) const
    {
        // The bytes must fit in the socket's buffer: the reader runs in this same thread, so a
        // blocked write would never finish.
        ASSERT_EQ(::write(server, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    std::string receive() const
    {
        char buf[65536];
        ssize_t n = ::read(server, buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
    void hang_up()
    {
        ::close(server);
        server = -1;
    }
};

std::string overview_lines(int count)
{
    // The text has no closing dot line, so callers add it. Equal counts give equal text, which
    // lets a test rebuild what it expects.
    std::string text;
    for (int i = 1; i <= count; ++i)
        text += std::to_string(i) + "\tArticle number " + std::to_string(i) +
                " of kestrova.big\tposter@example.test\tMon, 01 Jan 2024 00:00:00 +0000\t<" +
                std::to_string(i) + "@example.test>\t\t1200\t20\r\n";
    return text;
}

TEST(Compress, RepliesInflateWholeAndCommandsGoOutDecodable)
{
    pair_of_ends ends;
    deflating_peer peer;
    transport_client client;
    // The line reader read the 206 line and the first compressed bytes in
    // one chunk: those bytes go in with the layer.
    std::string first = peer.deflate_response("211 3000 1 3000 kestrova.big\r\n");
    // The five bytes end inside the deflated line, so it can only come out whole if the layer puts
    // them ahead of what it reads from the socket.
    client.t = std::make_unique<compress_transport>(std::make_unique<socket_transport>(ends.client),
                                                    first.substr(0, 5));
    ends.send(first.substr(5));
    std::string line;
    ASSERT_TRUE(client.line(line)) << client.t->error_text();
    EXPECT_EQ(line, "211 3000 1 3000 kestrova.big");

    // Each command is a decodable unit on its own, as the server reads it.
    ASSERT_TRUE(client.send("XOVER 1-3000\r\n"));
    EXPECT_EQ(peer.inflate_commands(ends.receive()), "XOVER 1-3000\r\n");

    // This comes to about 366 KB, so the size check below demands less than about 73 KB on the
    // wire.
    std::string overview = overview_lines(3000);
    std::string wire = peer.deflate_response("224 overview follows\r\n" + overview + ".\r\n");
    EXPECT_LT(wire.size() * 5, overview.size()); // it is compressed
    ends.send(wire);
    ASSERT_TRUE(client.line(line));
    EXPECT_EQ(line, "224 overview follows");
    std::string block;
    ASSERT_TRUE(client.block(block)) << client.t->error_text();
    EXPECT_EQ(block, overview);

    ASSERT_TRUE(client.send("QUIT\r\n"));
    // The peer's inflate state carries on from the XOVER command, so this also shows that both
    // commands belong to one continuous stream.
    EXPECT_EQ(peer.inflate_commands(ends.receive()), "QUIT\r\n");
    ends.send(peer.deflate_response("205 bye\r\n"));
    ASSERT_TRUE(client.line(line));
    EXPECT_EQ(line, "205 bye");
    // A close after a flushed response is an ordinary end.
    ends.hang_up();
    EXPECT_FALSE(client.fill());
    EXPECT_EQ(client.last, io_status::closed) << client.t->error_text();
}

TEST(Compress, DamagedOrCutStreamsFailWithAMessage)
{
    deflating_peer reference;
    std::string good = reference.deflate_response(overview_lines(200));
    struct {
        const char* label;
        std::string bytes;
        // Looked up as a part of the error text. An entry ending in "(" leaves the detail after it
        // open.
        const char* says;
    } cases[] = {
        {"not deflate at all", "224 overview follows\r\n",
         "The compressed data from the server is damaged ("},
        {"a byte changed inside", good.substr(0, 40) + '\xff' + good.substr(41, 200),
         "The compressed data from the server is damaged ("},
        {"cut inside a block", good.substr(0, good.size() / 2),
         "The server closed the connection in the middle of compressed data."},
    };
    for (const auto& c : cases) {
        pair_of_ends ends;
        transport_client client;
        client.t =
            std::make_unique<compress_transport>(std::make_unique<socket_transport>(ends.client));
        ends.send(c.bytes);
        // Bytes already sent stay readable after the hang-up, so the client meets the data first
        // and the end of the connection after it.
        ends.hang_up();
        while (client.fill()) {
        }
        // A cut stream must count as failed, not closed. The prefix check below compares only as
        // much as arrived, so it also passes when nothing did.
        EXPECT_EQ(client.last, io_status::failed) << c.label << ": " << client.in.size();
        EXPECT_NE(client.t->error_text().find(c.says), std::string::npos)
            << c.label << ": " << client.t->error_text();
        // What came before the damage is handed over, nothing after it.
        EXPECT_EQ(overview_lines(200).compare(0, client.in.size(), client.in), 0) << c.label;
    }
}

TEST(Compress, DataAfterTheEndOfTheStreamIsRefused)
{
    pair_of_ends ends;
    deflating_peer peer;
    transport_client client;
    client.t =
        std::make_unique<compress_transport>(std::make_unique<socket_transport>(ends.client));
    // Z_FINISH marks the last block, so "extra" lies outside the stream. The complete line must
    // still be delivered before the failure is reported.
    ends.send(peer.deflate_response("205 bye\r\n", Z_FINISH) + "extra");
    std::string line;
    ASSERT_TRUE(client.line(line));
    EXPECT_EQ(line, "205 bye");
    EXPECT_FALSE(client.fill());
    EXPECT_EQ(client.last, io_status::failed);
    EXPECT_EQ(client.t->error_text(),
              "The server sent data after the end of its compressed stream.");
}

} // namespace

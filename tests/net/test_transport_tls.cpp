// The TLS layer against an OpenSSL server in the test: the checks that
// refuse a server (trust, name, dates, chain length), handshakes that go
// wrong, and reads that must neither spin nor lose bytes buffered inside
// TLS.
#include "newslib.h"
#include "platform/net/compress.h"
#include "platform/net/tls.h"
#include "platform/recording_display.h"
#include "tls_peer.h"
#include "transport_client.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <random>

namespace {

const std::string certs = KESTROVA_TEST_CERTS;
const std::string ca = certs + "/ca.pem";

std::string cert(const std::string& name)
{
    return certs + "/" + name + ".pem";
}
std::string key(const std::string& name)
{
    return certs + "/" + name + ".key";
}

transport_client tls_client(unsigned short port, const std::string& host,
                            const std::string& ca_file,
                            const std::string& connect_host = "127.0.0.1")
{
    transport_client c;
    SOCKET s = connect_to(connect_host, port);
    c.t = std::make_unique<tls_transport>(std::make_unique<socket_transport>(s),
                                          tls_options{host, ca_file});
    return c;
}

void close_client(transport_client& c)
{
    SOCKET s = c.t->socket();
    c.t->shutdown();
    c.t.reset();
    net_close(s);
}

// A server with the named certificate that greets, answers one command and
// records the SNI it was sent.
struct greeting_server {
    std::string sni;
    std::string command;
    tls_peer peer;
    explicit greeting_server(const std::string& name)
        : peer([this, name](int fd) {
              SSL_CTX* ctx = server_context(cert(name), key(name));
              SSL* ssl = SSL_new(ctx);
              SSL_set_fd(ssl, fd);
              if (SSL_accept(ssl) == 1) {
                  if (const char* n = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name))
                      sni = n;
                  ssl_write_all(ssl, "200 test server ready\r\n");
                  command = ssl_read_line(ssl);
                  ssl_write_all(ssl, "205 bye\r\n");
                  SSL_shutdown(ssl);
              }
              SSL_free(ssl);
              SSL_CTX_free(ctx);
          })
    {
    }
};

TEST(Tls, ConnectsWithTheRightCertificateByNameAndByAddress)
{
    struct {
        const char* host;
        const char* sni; // what the server is told; an address is not sent
    } cases[] = {{"localhost", "localhost"}, {"127.0.0.1", ""}};
    for (const auto& c : cases) {
        std::string sni, command;
        {
            greeting_server server("server");
            transport_client client = tls_client(server.peer.port(), c.host, ca);
            std::string greeting;
            ASSERT_TRUE(client.line(greeting)) << c.host << ": " << client.t->error_text();
            EXPECT_EQ(greeting, "200 test server ready");
            EXPECT_EQ(client.command("QUIT"), "205 bye") << c.host;
            auto* tls = static_cast<tls_transport*>(client.t.get());
            tls_session_info info = tls->session_info();
            EXPECT_EQ(info.protocol, "TLSv1.3") << c.host;
            EXPECT_EQ(info.issuer, "CN=Kestrova Test CA") << c.host;
            EXPECT_EQ(info.names, "127.0.0.1, ::1, localhost") << c.host;
            EXPECT_FALSE(info.not_after.empty());
            close_client(client);
        }
    }
}

TEST(Tls, RefusesServersItCannotTrustWithTheReason)
{
    struct {
        const char* label;
        const char* cert;
        const char* host;
        bool system_store; // else only the test CA is trusted
        const char* says;
    } cases[] = {
        {"another name", "wronghost", "127.0.0.1", false,
         "The certificate of 127.0.0.1 is made for another name: it is for wrong.example.test."},
        {"another name, by name", "wronghost", "localhost", false,
         "The certificate of localhost is made for another name: it is for wrong.example.test."},
        {"another loopback address", "server", "127.0.0.2", false,
         "is made for another name: it is for 127.0.0.1, ::1, localhost."},
        {"self-signed", "selfsigned", "localhost", false,
         "The certificate of localhost is not trusted: it is self-signed (\"CN=localhost\") and "
         "not "
         "among the trusted certificate authorities (those in " KESTROVA_TEST_CERTS "/ca.pem)."},
        {"unknown authority", "server", "localhost", true,
         "The certificate of localhost is not trusted: it is signed by \"CN=Kestrova Test CA\", "
         "which is not among the trusted certificate authorities (the system's)."},
        {"expired", "expired", "localhost", false,
         "The certificate of localhost (\"CN=expired\") expired on 2020-12-31 23:59:59 UTC."},
        {"chain of 50", "chain50", "localhost", false,
         "The certificate of localhost comes with a chain of more than 10 certificate "
         "authorities"},
    };
    for (const auto& c : cases) {
        std::atomic<bool> alerted{false};
        tls_peer peer([&](int fd) {
            SSL_CTX* ctx = server_context(cert(c.cert), key(c.cert));
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            alerted = SSL_accept(ssl) != 1;
            SSL_free(ssl);
            SSL_CTX_free(ctx);
        });
        transport_client client =
            tls_client(peer.port(), c.host, c.system_store ? "" : ca, "127.0.0.1");
        std::string greeting;
        EXPECT_FALSE(client.line(greeting)) << c.label;
        EXPECT_EQ(client.last, io_status::failed) << c.label;
        EXPECT_NE(client.t->error_text().find(c.says), std::string::npos)
            << c.label << ": " << client.t->error_text();
        // A failed stack stays failed: nothing is written afterwards.
        EXPECT_EQ(client.t->write({"QUIT\r\n", 6}).status, io_status::failed) << c.label;
        close_client(client);
    }
}

TEST(Tls, HandshakesThatGoWrong)
{
    struct {
        const char* label;
        std::function<void(int)> server;
        const char* says;
    } cases[] = {
        {"plain NNTP instead of TLS",
         [](int fd) {
             const char text[] = "200 plain server ready\r\n";
             (void)!::write(fd, text, sizeof text - 1);
             char hello[4096];
             (void)!::read(fd, hello, sizeof hello);
         },
         "failed: the server did not answer in TLS; it sent \"200 plain server ready\" (a port "
         "for plain NNTP?)."},
        {"binary garbage",
         [](int fd) {
             const unsigned char junk[] = {0x00, 0xff, 0x13, 0x37, 0x00, 0x10, 0x80, 0x01};
             (void)!::write(fd, junk, sizeof junk);
             char hello[4096];
             (void)!::read(fd, hello, sizeof hello);
         },
         "failed: the server did not answer in TLS ("},
        {"hang-up after the client hello",
         [](int fd) {
             char hello[4096];
             (void)!::read(fd, hello, sizeof hello);
         },
         "The TLS handshake with localhost failed: the server closed the connection."},
        {"hang-up in the middle of the server's reply",
         [](int fd) {
             // The start of a proper TLS handshake record, then nothing.
             char hello[4096];
             (void)!::read(fd, hello, sizeof hello);
             const unsigned char start[] = {0x16, 0x03, 0x03, 0x00, 0x7a, 0x02, 0x00};
             (void)!::write(fd, start, sizeof start);
         },
         "The TLS handshake with localhost failed: the server closed the connection."},
        {"server that only speaks TLS 1.1",
         [](int fd) {
             SSL_CTX* ctx = server_context(cert("server"), key("server"));
             SSL_CTX_set_security_level(ctx, 0);
             SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
             SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
             SSL* ssl = SSL_new(ctx);
             SSL_set_fd(ssl, fd);
             SSL_accept(ssl);
             SSL_free(ssl);
             SSL_CTX_free(ctx);
         },
         "The TLS handshake with localhost failed: "},
    };
    for (const auto& c : cases) {
        tls_peer peer(c.server);
        transport_client client = tls_client(peer.port(), "localhost", ca);
        std::string greeting;
        EXPECT_FALSE(client.line(greeting)) << c.label;
        EXPECT_EQ(client.last, io_status::failed) << c.label;
        EXPECT_NE(client.t->error_text().find(c.says), std::string::npos)
            << c.label << ": " << client.t->error_text();
        close_client(client);
    }
}

TEST(Tls, AnUnreadableAuthorityFileIsSaidBeforeAnyByteIsSent)
{
    tls_peer peer([](int) {});
    transport_client client = tls_client(peer.port(), "localhost", certs + "/no-such-ca.pem");
    EXPECT_EQ(client.t->write({"x", 1}).status, io_status::failed);
    EXPECT_EQ(client.t->error_text(), "Can't read the certificate authority file " + certs +
                                          "/no-such-ca.pem: No such file or directory");
    EXPECT_FALSE(client.t->wants_write());
    client.t.reset();
    // The key file is PEM, but no certificate.
    transport_client other = tls_client(peer.port(), "localhost", key("server"));
    EXPECT_NE(other.t->error_text().find("holds no certificate in PEM form"), std::string::npos)
        << other.t->error_text();
    close_client(other);
}

// Data decrypted but not yet handed over sits inside TLS where the socket
// cannot signal it: a read must say so, or the rest of a reply waits for a
// notification that never comes.
TEST(Tls, BytesBufferedInsideTlsAreReportedAndNoneIsLost)
{
    std::string sent;
    for (int i = 0; sent.size() < 300000; ++i)
        sent += std::to_string(i) + "\tSubject line of an overview record\t<id@host>\r\n";
    std::atomic<bool> done{false};
    tls_peer peer([&](int fd) {
        SSL_CTX* ctx = server_context(cert("server"), key("server"));
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            ssl_write_all(ssl, sent);
            // Keep the connection open: only what is buffered can finish.
            ssl_read_line(ssl);
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        done = true;
    });
    transport_client client = tls_client(peer.port(), "localhost", ca);
    client.timeout_ms = 3000;
    while (client.in.size() < sent.size())
        ASSERT_TRUE(client.fill()) << "stalled at " << client.in.size() << " of " << sent.size()
                                   << " bytes: " << client.t->error_text();
    EXPECT_EQ(client.in, sent);
    // 1500 bytes a read, 16 KB a record: most reads came from the buffer,
    // and the waits are no more than one per record or socket chunk.
    EXPECT_LT(client.waits, static_cast<int>(sent.size() / 1500 / 4));
    client.send("QUIT\r\n");
    close_client(client);
}

// A layer between TLS and the socket that holds back what is written until
// the test lets it go, as a full socket buffer does: output queued anywhere
// below TLS must show in wants_write(), so that the caller waits for
// writable and flushes.
class held_writes final : public transport {
  public:
    explicit held_writes(std::unique_ptr<transport> below) : below_(std::move(below)) {}
    bool holding = false;
    io_result read(std::span<char> into) override { return below_->read(into); }
    io_result write(std::span<const char> from) override
    {
        held_.append(from.data(), from.size());
        if (!holding)
            return release();
        return io_result::moved(from.size());
    }
    io_result flush() override
    {
        if (holding)
            return io_result::blocked(io_wait::writable);
        io_result r = release();
        return r.status == io_status::ok ? below_->flush() : r;
    }
    bool wants_write() const override { return !held_.empty() || below_->wants_write(); }
    std::string error_text() const override { return below_->error_text(); }
    SOCKET socket() const override { return below_->socket(); }

  private:
    io_result release()
    {
        std::string out;
        out.swap(held_);
        return below_->write({out.data(), out.size()});
    }
    std::unique_ptr<transport> below_;
    std::string held_;
};

TEST(Tls, ARecordWithoutDataWaitsAndHeldOutputIsFlushedLater)
{
    std::string after_update;
    tls_peer peer([&](int fd) {
        SSL_CTX* ctx = server_context(cert("server"), key("server"));
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            ssl_write_all(ssl, "200 ready\r\n");
            ssl_read_line(ssl); // "DATE"
            // A key update alone in its record (the client must answer it
            // with one of its own), then the reply a little later.
            SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
            SSL_do_handshake(ssl);
            usleep(300 * 1000);
            ssl_write_all(ssl, "111 20240101000000\r\n");
            after_update = ssl_read_line(ssl); // under the client's new key
            ssl_write_all(ssl, "205 bye\r\n");
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    });
    SOCKET s = connect_to("127.0.0.1", peer.port());
    auto held = std::make_unique<held_writes>(std::make_unique<socket_transport>(s));
    held_writes* valve = held.get();
    transport_client client;
    client.t = std::make_unique<tls_transport>(std::move(held), tls_options{"localhost", ca});
    std::string line;
    ASSERT_TRUE(client.line(line)) << client.t->error_text();
    ASSERT_TRUE(client.send("DATE\r\n"));

    // The key update: readable, but no data and no failure; wait again.
    pollfd p{static_cast<int>(s), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char buf[1500];
    io_result r = client.t->read({buf, sizeof buf});
    ASSERT_EQ(r.status, io_status::would_block) << client.t->error_text();
    EXPECT_EQ(r.wait, io_wait::readable);
    ASSERT_TRUE(client.line(line)) << client.t->error_text();
    EXPECT_EQ(line, "111 20240101000000");

    // The command (and the key update answer before it) cannot go yet.
    valve->holding = true;
    EXPECT_EQ(client.t->write({"QUIT\r\n", 6}).status, io_status::ok);
    EXPECT_TRUE(client.t->wants_write());
    EXPECT_EQ(client.t->flush().status, io_status::would_block);
    valve->holding = false;
    EXPECT_EQ(client.t->flush().status, io_status::ok);
    EXPECT_FALSE(client.t->wants_write());
    ASSERT_TRUE(client.line(line)) << client.t->error_text();
    EXPECT_EQ(line, "205 bye");
    EXPECT_EQ(after_update, "QUIT\r\n");
    close_client(client);
}

// The server of the tests below: after the TLS handshake, REPLY deflated
// at level 9 in one piece with a sync flush, sent in TLS records of odd sizes
// ending in a run of five-byte ones (OpenSSL reads all of those ahead at
// once: the socket has nothing left), then it sits idle until the client
// sends its QUIT.
void serve_compressed_then_idle(int fd, std::string reply)
{
    SSL_CTX* ctx = server_context(cert("server"), key("server"));
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        z_stream z{};
        deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
        std::string wire(compressBound(static_cast<uLong>(reply.size())) + 64, '\0');
        z.next_in = reinterpret_cast<Bytef*>(reply.data());
        z.avail_in = static_cast<uInt>(reply.size());
        z.next_out = reinterpret_cast<Bytef*>(wire.data());
        z.avail_out = static_cast<uInt>(wire.size());
        deflate(&z, Z_SYNC_FLUSH);
        wire.resize(wire.size() - z.avail_out);
        deflateEnd(&z);
        const std::size_t pieces[] = {16384, 1, 7000, 300, 5};
        for (std::size_t at = 0, i = 0; at < wire.size(); ++i) {
            std::size_t n =
                std::min(wire.size() - at <= 2000 ? 5 : pieces[i % 5], wire.size() - at);
            ssl_write_all(ssl, wire.substr(at, n));
            at += n;
        }
        ssl_read_line(ssl); // idle until the client is done
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
}

// COMPRESS above TLS, as with a server that offers both: a reply whose
// compressed bytes arrive cut across records of every size, while the
// server then sits idle. What waits decrypted in TLS or inflated in zlib
// must come out through more_buffered alone, with no readiness from the
// socket; a wait there would end in the client's time limit. Text that
// inflates five-fold (the output outruns each read), text that hardly
// compresses (each read drains the input), and runs that inflate a
// thousand-fold.
TEST(Tls, CompressedRepliesOverTlsFinishFromWhatIsBufferedInside)
{
    std::string overview;
    for (int i = 0; overview.size() < 300000; ++i)
        overview += std::to_string(i) + "\tSubject line of an overview record\t<id@host>\r\n";
    std::string random_text;
    std::mt19937 rng(8054);
    const std::string_view letters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    while (random_text.size() < 300000) {
        for (int i = 0; i < 76; ++i)
            random_text += letters[rng() % letters.size()];
        random_text += "\r\n";
    }
    // Long runs inflate from a few input bytes into many reads: zlib holds
    // output when its input is used up.
    std::string runs;
    while (runs.size() < 300000)
        runs += std::string(76, 'x') + "\r\n";
    const std::pair<const char*, const std::string*> cases[] = {
        {"overview text", &overview}, {"random text", &random_text}, {"runs", &runs}};
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        std::string reply = "220 0 <id@host>\r\n" + *text + ".\r\n";
        tls_peer peer([&](int fd) { serve_compressed_then_idle(fd, reply); });
        transport_client client = tls_client(peer.port(), "localhost", ca);
        client.t = std::make_unique<compress_transport>(std::move(client.t));
        client.timeout_ms = 3000;
        std::string line;
        ASSERT_TRUE(client.line(line)) << client.t->error_text();
        EXPECT_EQ(line, "220 0 <id@host>");
        std::string block;
        ASSERT_TRUE(client.block(block)) << "stalled after " << block.size() << " of "
                                         << text->size() << " bytes: " << client.t->error_text();
        EXPECT_EQ(block, *text);
        client.send("QUIT\r\n");
        close_client(client);
    }
}

// The same stack under the engine's receive buffer, with a data line longer
// than the buffer (RECEIVE_BUFFER) and a reader that holds a line cut by the
// end of the buffer back whole until its end has come, as the bulk paths of
// article bodies do. The buffer fills before the line ends while TLS and
// zlib still hold the rest and the socket is idle: the engine must be told
// to read on unasked (read_again) and find room for the line, never wait on
// the socket or spin without taking a byte.
TEST(Tls, ALineLongerThanTheReceiveBufferCompletesOverCompressAndTls)
{
    for (std::size_t length : {std::size_t{300} * 1024, MAX_LINE}) {
        SCOPED_TRACE(length);
        const std::string long_line = std::string(length, 'y') + "\r\n";
        const std::string reply =
            "224 overview follows\r\nshort\r\n" + long_line + "after\r\n.\r\n";
        tls_peer peer([&](int fd) { serve_compressed_then_idle(fd, reply); });
        SOCKET s = connect_to("127.0.0.1", peer.port());
        recording_display display;
        Conversation c{&display};
        auto tls = std::make_unique<tls_transport>(std::make_unique<socket_transport>(s),
                                                   tls_options{"localhost", ca});
        c.session.tls = tls.get();
        auto compress = std::make_unique<compress_transport>(std::move(tls));
        c.session.compress = compress.get();
        c.session.transport = std::move(compress);

        std::vector<std::string> lines;
        bool ended = false;
        for (int dispatches = 0; !ended; ++dispatches) {
            ASSERT_LT(dispatches, 100000) << "no progress with " << unread_bytes(c).size()
                                          << " bytes unread after " << lines.size() << " lines";
            if (c.session.transport->wants_write()) {
                ASSERT_NE(c.session.transport->flush().status, io_status::failed);
            }
            if (dispatches > 0 && !c.read_again) {
                pollfd p{static_cast<int>(s),
                         static_cast<short>(POLLIN | (c.session.wait_writable ? POLLOUT : 0)), 0};
                ASSERT_EQ(::poll(&p, 1, 3000), 1)
                    << "waited on an idle socket with " << unread_bytes(c).size()
                    << " bytes unread after " << lines.size() << " lines";
            }
            ASSERT_NE(recv_from_news_host(c, nullptr, s), 1) << c.session.transport->error_text();
            // Whole lines only: a line cut by the end of the buffer stays.
            std::string_view unread = unread_bytes(c);
            for (auto n = std::count(unread.begin(), unread.end(), '\n'); n > 0 && !ended; --n) {
                std::string_view line;
                int got = next_line(c, line);
                ASSERT_NE(got, 0);
                if (got < 0)
                    ended = true;
                else
                    lines.emplace_back(line);
            }
        }
        EXPECT_EQ(lines, (std::vector<std::string>{"224 overview follows\r\n", "short\r\n",
                                                   long_line, "after\r\n"}));
        EXPECT_TRUE(display.boxes.empty());
        EXPECT_EQ(c.session.transport->write({"QUIT\r\n", 6}).status, io_status::ok);
        while (c.session.transport->wants_write() &&
               c.session.transport->flush().status == io_status::would_block)
            ;
        c.session.transport->shutdown();
        c.session.transport.reset();
        net_close(s);
    }
}

} // namespace

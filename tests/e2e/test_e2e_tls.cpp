// The transport stack against the real INN of the end-to-end tests: nnrpd
// with TLS from the first byte and with STARTTLS, certificates made by a
// test CA (right, for another name, self-signed, expired), and COMPRESS
// DEFLATE, which this INN offers, plain and inside TLS.
#include "e2e_support.h"
#include "platform/net/compress.h"
#include "platform/net/tls.h"
#include "transport_client.h"

namespace {

const std::string ca = e2e::state + "/certs/ca.pem";

// Narrows the int from e2e::port_of to the type connect_to is given here; a port number fits in 16
// bits.
unsigned short port_of(const std::string& which)
{
    return static_cast<unsigned short>(e2e::port_of(which));
}

// Stops before reading the greeting, because on the nntps ports TLS has to be in place before the
// first byte is read.
transport_client plain_to(unsigned short port)
{
    transport_client c;
    SOCKET s = connect_to("127.0.0.1", port);
    EXPECT_NE(s, INVALID_SOCKET);
    c.t = std::make_unique<socket_transport>(s);
    return c;
}

void put_tls_on(transport_client& c, const std::string& host)
{
    // The new layer takes ownership of the one below it. host is only the name the certificate is
    // checked against; the connection is already made. A refused certificate shows up at the next
    // read, as RefusedCertificates expects.
    c.t = std::make_unique<tls_transport>(std::move(c.t), tls_options{host, ca});
}

// After "206": what the line reader holds past that line is compressed.
void put_compress_on(transport_client& c)
{
    // The order matters: the leftover bytes go to the decompressor first and are cleared
    // afterwards, or the line reader would take compressed data for reply text.
    c.t = std::make_unique<compress_transport>(std::move(c.t), c.in);
    c.in.clear();
}

void finish(transport_client& c)
{
    c.command("QUIT");
    // The socket is fetched while the transport still exists, since reset() destroys the only way
    // to reach it. It is closed last, after the layers above it are gone.
    SOCKET s = c.t->socket();
    c.t->shutdown();
    c.t.reset();
    net_close(s);
}

std::string capabilities(transport_client& c)
{
    std::string caps;
    EXPECT_EQ(c.command("CAPABILITIES").substr(0, 3), "101");
    // The block must be read to its end, or its remaining lines would be taken for the reply to
    // the next command.
    EXPECT_TRUE(c.block(caps)) << c.t->error_text();
    return caps;
}

TEST(E2eTls, NntpsByAddressAndByName)
{
    for (const char* host : {"127.0.0.1", "localhost"}) {
        transport_client c = plain_to(port_of("nntps-port"));
        put_tls_on(c, host);
        std::string greeting, list;
        ASSERT_TRUE(c.line(greeting)) << host << ": " << c.t->error_text();
        EXPECT_EQ(greeting.substr(0, 4), "201 ") << greeting;
        std::string caps = capabilities(c);
        EXPECT_FALSE(e2e::contains(caps, "STARTTLS")) << caps;
        EXPECT_TRUE(e2e::contains(caps, "AUTHINFO USER")) << caps;
        EXPECT_EQ(c.command("LIST ACTIVE kestrova.*").substr(0, 3), "215");
        ASSERT_TRUE(c.block(list));
        EXPECT_TRUE(e2e::contains(list, "kestrova.big ")) << list;
        // The cast holds only while TLS is the outermost layer; with compression put on top, c.t
        // would be another type.
        auto info = static_cast<tls_transport*>(c.t.get())->session_info();
        EXPECT_EQ(info.issuer, "CN=Kestrova Test CA");
        finish(c);
    }
}

TEST(E2eTls, StarttlsUpgradesTheSameConnection)
{
    transport_client c = plain_to(port_of("starttls-port"));
    std::string greeting, list;
    ASSERT_TRUE(c.line(greeting));
    EXPECT_EQ(greeting.substr(0, 4), "201 ");
    std::string caps = capabilities(c);
    ASSERT_TRUE(e2e::contains(caps, "STARTTLS\r\n")) << caps;
    ASSERT_EQ(c.command("STARTTLS").substr(0, 3), "382");
    ASSERT_TRUE(c.in.empty()); // nothing may follow 382 in clear
    // Unlike put_compress_on, this does not hand over c.in, so bytes left there would later be
    // read as if they had come through TLS. No second greeting follows the upgrade: the next thing
    // read is the reply to CAPABILITIES.
    put_tls_on(c, "127.0.0.1");
    caps = capabilities(c);
    EXPECT_FALSE(e2e::contains(caps, "STARTTLS")) << caps;
    EXPECT_TRUE(e2e::contains(caps, "AUTHINFO USER")) << caps; // offered only under TLS
    EXPECT_EQ(c.command("LIST ACTIVE kestrova.*").substr(0, 3), "215");
    ASSERT_TRUE(c.block(list));
    EXPECT_TRUE(e2e::contains(list, "kestrova.binaries ")) << list;
    EXPECT_EQ(c.command("GROUP kestrova.big").substr(0, 4), "211 ");
    finish(c);
}

TEST(E2eTls, RefusedCertificates)
{
    struct {
        const char* port;
        const char* says;
    } cases[] = {
        {"nntps-wronghost-port",
         "The certificate of 127.0.0.1 is made for another name: it is for wrong.example.test."},
        {"nntps-selfsigned-port",
         "The certificate of 127.0.0.1 is not trusted: it is self-signed (\"CN=localhost\")"},
        {"nntps-expired-port", "expired on 2020-12-31 23:59:59 UTC."},
    };
    for (const auto& k : cases) {
        transport_client c = plain_to(port_of(k.port));
        put_tls_on(c, "127.0.0.1");
        std::string greeting;
        EXPECT_FALSE(c.line(greeting)) << k.port << ": " << greeting;
        EXPECT_EQ(c.last, io_status::failed);
        EXPECT_NE(c.t->error_text().find(k.says), std::string::npos)
            << k.port << ": " << c.t->error_text();
        // finish() is not used because no QUIT can be sent over a failed handshake.
        SOCKET s = c.t->socket();
        c.t.reset();
        net_close(s);
    }
}

// The overview of kestrova.big, plain or compressed, over TLS or not.
std::string overview(bool tls, bool compress, std::size_t* wire_bytes = nullptr)
{
    // TLS goes on before the greeting and compression after the 206 reply, so compression ends up
    // outermost and data is compressed before it is encrypted.
    transport_client c = plain_to(port_of(tls ? "nntps-port" : "port"));
    if (tls)
        put_tls_on(c, "127.0.0.1");
    std::string line, block;
    EXPECT_TRUE(c.line(line)) << c.t->error_text();
    if (compress) {
        EXPECT_TRUE(e2e::contains(capabilities(c), "COMPRESS DEFLATE\r\n"));
        EXPECT_EQ(c.command("COMPRESS DEFLATE").substr(0, 3), "206");
        put_compress_on(c);
    }
    EXPECT_EQ(c.command("GROUP kestrova.big").substr(0, 4), "211 ");
    EXPECT_EQ(c.command("XOVER 1-3000").substr(0, 3), "224");
    EXPECT_TRUE(c.block(block)) << c.t->error_text();
    // Must come before finish(), which destroys the transport holding the count.
    if (compress && wire_bytes)
        *wire_bytes = static_cast<compress_transport*>(c.t.get())->compressed_in();
    finish(c);
    return block;
}

TEST(E2eTls, CompressDeflatePlainAndInsideTls)
{
    std::string plain = overview(false, false);
    EXPECT_EQ(e2e::lines_of(plain).size(), 3000u);
    std::size_t wire = 0;
    EXPECT_EQ(overview(false, true, &wire), plain);
    EXPECT_GT(wire, 0u);
    // Asks for better than four to one: 800000 bytes of overview would have to arrive in fewer
    // than 200000.
    EXPECT_LT(wire * 4, plain.size()) << wire << " bytes compressed for " << plain.size();
    EXPECT_EQ(overview(true, true), plain);
}

} // namespace

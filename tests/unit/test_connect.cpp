// The window's connection steps: dotted addresses read the traditional way,
// the services list, and a connect that does not wait.
#include "platform/connect.h"
#include "platform/resolve.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Checks address and server name parsing on plain strings, and connecting on real sockets over
// loopback. The socket tests open a listener on a port the system picks, start a connect to it,
// and read the outcome. They use ASSERT where a later step depends on the result and EXPECT
// elsewhere. Each test closes the sockets it opened, so none depends on another.
TEST(Connect, DottedAddresses)
{
    struct {
        const char* text;
        std::uint32_t host_order; // NET_ADDRESS_NONE: not an address
    } cases[] = {
        {"127.0.0.1", 0x7f000001},
        {"10.1.2.3", 0x0a010203},
        {"127.1", 0x7f000001},
        {"0x7f.0.0.1", 0x7f000001},
        {"255.255.255.255", NET_ADDRESS_NONE}, // reads as "none" and is looked up by name
        {"news.example.org", NET_ADDRESS_NONE},
        {"1.2.3.4.5", NET_ADDRESS_NONE},
        {"256.1.1.1", NET_ADDRESS_NONE},
        {"", NET_ADDRESS_NONE},
    };
    for (const auto& c : cases) {
        // The function returns network order, so the table value is swapped before comparing; the
        // "none" mark is compared as it stands.
        std::uint32_t want =
            c.host_order == NET_ADDRESS_NONE ? NET_ADDRESS_NONE : htonl(c.host_order);
        EXPECT_EQ(dotted_address(c.text), want) << c.text;
    }
    EXPECT_EQ(dotted_address(nullptr), NET_ADDRESS_NONE);
}

TEST(Connect, ServicePortIsZeroWithoutAnEntry)
{
    // The name is one no services list should hold, so the lookup fails and gives 0.
    EXPECT_EQ(service_port("kestrova-no-such-service", "tcp"), 0);
}

TEST(Connect, UnderWayThenOutcome)
{
    // A listener on loopback: the connect is made (or under way) and its
    // outcome is 0 once the socket is writable.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which makes bind pick a free one; getsockname then reads it back into
    // the same struct. A fixed port could clash with another program.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    // The system completes the handshake for a listening socket by itself, so the test never has
    // to call accept.
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof at;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
    int port = ntohs(at.sin_port);

    SOCKET s = open_stream_socket();
    ASSERT_NE(s, INVALID_SOCKET);
    // Must come before the connect, which would otherwise wait for its result.
    ASSERT_EQ(net_set_nonblocking(s), 0);
    long r = begin_connect(s, htonl(INADDR_LOOPBACK), port);
    // Over loopback the connect may finish at once or still be under way, so both answers are
    // right.
    EXPECT_TRUE(r == 0 || r == NET_WOULD_BLOCK) << r;
    EXPECT_EQ(connect_outcome(s), 0);
    net_close(s);

    // Nothing listens any more: refused, at once or as the outcome.
    ::close(listener);
    // A new socket aimed at the same port number, which was free to refuse once the listener
    // closed.
    s = open_stream_socket();
    ASSERT_EQ(net_set_nonblocking(s), 0);
    r = begin_connect(s, htonl(INADDR_LOOPBACK), port);
    if (r == NET_WOULD_BLOCK) {
        pollfd p{static_cast<int>(s), POLLOUT, 0};
        // A refused connect also wakes the poll, so waking says only that the attempt is over;
        // connect_outcome tells how it ended.
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        EXPECT_NE(connect_outcome(s), 0);
    } else {
        EXPECT_EQ(r, -1);
    }
    net_close(s);
}

// Both ways of making the news socket turn Nagle off, for IPv4 and IPv6
// (where this machine has it), before the connection is made and after.
TEST(Connect, NewsSocketsSendWithoutDelay)
{
    // The option value starts at 0, so a failed getsockopt also yields false. The check inside is
    // an EXPECT because ASSERT cannot be used in a function that returns a value.
    auto nodelay = [](SOCKET s) {
        int on = 0;
        socklen_t len = sizeof on;
        EXPECT_EQ(::getsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
        return on != 0;
    };
    // The first way: the option must be on as soon as the socket is opened, with no connect yet.
    SOCKET s = open_stream_socket();
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_TRUE(nodelay(s));
    net_close(s);

    // The second way, from a host name through resolve_host to start_connect. Both hosts are
    // numeric, so no name server is needed.
    for (const char* host : {"127.0.0.1", "::1"}) {
        int family = std::string(host) == "::1" ? AF_INET6 : AF_INET;
        int listener = ::socket(family, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        // Large enough for either family; len carries the size of the address really used, which
        // bind needs.
        sockaddr_storage at{};
        socklen_t len;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&at);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&at);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        }
        if (::bind(listener, reinterpret_cast<sockaddr*>(&at), len) != 0) {
            ::close(listener); // no IPv6 loopback here
            continue;
        }
        ASSERT_EQ(::listen(listener, 1), 0);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
        // Read back from the struct of the family in use, since bind was given port zero.
        unsigned short port =
            ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&at)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&at)->sin6_port);
        std::vector<host_address> found;
        std::string error;
        // Stops the test on failure, because the next step takes the first address found.
        ASSERT_EQ(resolve_host(host, port, found, error), 0) << error;
        s = start_connect(found.at(0));
        ASSERT_NE(s, INVALID_SOCKET) << host;
        EXPECT_TRUE(nodelay(s)) << host;
        pollfd p{static_cast<int>(s), POLLOUT, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        EXPECT_EQ(connect_outcome(s), 0) << host;
        // Asked again after the connect, to show that the option set earlier is still on.
        EXPECT_TRUE(nodelay(s)) << host << ", connected";
        net_close(s);
        ::close(listener);
    }
}

TEST(Connect, ServerNames)
{
    struct {
        const char* text;
        bool ok;
        const char* host;
        unsigned short port;
        bool tls;
        const char* folder;
    } cases[] = {
        {"news.example.org", true, "news.example.org", 119, false, "news.example.org"},
        {"news.example.org:1190", true, "news.example.org", 1190, false, "news.example.org:1190"},
        {"nntps://news.example.org", true, "news.example.org", 563, true, "news.example.org"},
        {"NNTPS://news.example.org:443", true, "news.example.org", 443, true,
         "news.example.org:443"},
        {"nntps://news.example.org/", true, "news.example.org", 563, true, "news.example.org"},
        {"nntp://news.example.org", true, "news.example.org", 119, false, "news.example.org"},
        {"127.0.0.1:563", true, "127.0.0.1", 563, false, "127.0.0.1:563"},
        {"nntps://[::1]:563", true, "::1", 563, true, "[::1]:563"},
        {"nntps://[::1]", true, "::1", 563, true, "[::1]"},
        {"::1", true, "::1", 119, false, "::1"},
        {"nntps://", false, "", 0, false, ""},
        {"", false, "", 0, false, ""},
        {"nntps://news.example.org:0", false, "", 0, false, ""},
        {"nntps://news.example.org:65536", false, "", 0, false, ""},
        {"news.example.org:", false, "", 0, false, ""},
        {"nntps://[::1", false, "", 0, false, ""},
        {"nntps://news.example.org/path", false, "", 0, false, ""},
        {"nntps://../etc", false, "", 0, false, ""},
        {"news example.org", false, "", 0, false, ""},
        {"nntpx://news.example.org", false, "", 0, false, ""},
    };
    for (const auto& c : cases) {
        // Made anew for each row, so a message or field from the row before cannot satisfy a
        // check.
        server_name name;
        std::string error;
        bool ok = parse_server_name(c.text, 119, name, error);
        EXPECT_EQ(ok, c.ok) << c.text << ": " << error;
        if (!ok) {
            EXPECT_FALSE(error.empty()) << c.text; // every refusal says why
            continue;
        }
        // A name accepted against the table was already reported above; its filler fields would
        // only add noise.
        if (!c.ok)
            continue;
        EXPECT_EQ(name.host, c.host) << c.text;
        EXPECT_EQ(name.port, c.port) << c.text;
        EXPECT_EQ(name.implicit_tls, c.tls) << c.text;
        EXPECT_EQ(name.folder, c.folder) << c.text;
    }
    server_name name;
    std::string error;
    // The full text is compared here, since the table checks only that some message is given. It
    // must quote the name as typed and state the allowed range.
    EXPECT_FALSE(parse_server_name("nntps://news.example.org:99999", 119, name, error));
    EXPECT_EQ(error, "\"nntps://news.example.org:99999\" is not a server name: the port must be a "
                     "number from 1 to 65535, after the name and a ':'");
}

} // namespace

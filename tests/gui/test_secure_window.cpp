// The window over TLS from the first byte (a server typed as nntps://):
// an OpenSSL server in the test with the test authority's certificates,
// relaying to the scripted server, so that the conversation is the exact
// one of a plain fetch. With the authority's file in the Preferences the
// status bar says what secures the connection and the headers are listed;
// without it, or with a certificate that is not right, a message box says
// why the server is not trusted and nothing is written.
#include "window_test.h"

#include "news_spool.h"
#include "tcp_script_server.h"
#include "tls_peer.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace {

const std::string certs = KESTROVA_TEST_CERTS;
const std::string greeting = "200 news.example.com ready\r\n";

int connect_plain(int port)
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<unsigned short>(port));
    if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// One TLS connection, with the named certificate of the test authority,
// then the bytes copied both ways between it and the scripted server on
// `target_port` until either side ends. Whether the handshake succeeded is
// known once the connection has ended. With `starttls` the connection starts
// in clear text, copied to the scripted server as it is, and the handshake
// comes when the server has answered STARTTLS with 382.
class tls_front {
  public:
    tls_front(const std::string& certificate, int target_port, bool starttls = false)
        : peer_([this, certificate, target_port, starttls](int fd) {
              serve(fd, certificate, target_port, starttls);
          })
    {
    }
    unsigned short port() const { return peer_.port(); }

  private:
    void serve(int fd, const std::string& name, int target_port, bool starttls)
    {
        int plain = -1;
        if (starttls) {
            plain = connect_plain(target_port);
            if (plain < 0)
                return;
            if (!relay_until_starttls(fd, plain)) {
                ::close(plain);
                return;
            }
        }
        SSL_CTX* ctx = server_context(certs + "/" + name + ".pem", certs + "/" + name + ".key");
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            if (plain < 0)
                plain = connect_plain(target_port);
            if (plain >= 0)
                relay(fd, ssl, plain);
        }
        if (plain >= 0)
            ::close(plain);
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }

    static void relay(int fd, SSL* ssl, int plain)
    {
        char buffer[16384];
        for (;;) {
            pollfd p[2] = {{fd, POLLIN, 0}, {plain, POLLIN, 0}};
            // Bytes OpenSSL has already read from the socket come first.
            if (SSL_pending(ssl) == 0 && ::poll(p, 2, 20000) <= 0)
                break;
            if (SSL_pending(ssl) > 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0) {
                    if (SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ)
                        continue;
                    break;
                }
                write_all_plain(plain, buffer, static_cast<std::size_t>(n));
            }
            if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = ::recv(plain, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    SSL_shutdown(ssl);
                    break;
                }
                ssl_write_all(ssl, std::string(buffer, static_cast<std::size_t>(n)));
            }
        }
    }

    tls_peer peer_;
};

class SecureWindow : public WindowTest {
  protected:
    bool finished() const
    {
        return !gfCommandRunning && gnAppState == QUITTING && gnCommandsStarted != 0 &&
               item_enabled(main, ID_SHOWHDRS) && !engine_socket_open();
    }

    // The CA file preference set in the Preferences, as a user sets it.
    void trust_only(const std::string& ca_file)
    {
        expect_dialog(IDD_PREFSBOX, [ca_file](HWND dlg) {
            EXPECT_EQ(item_text(dlg, IDC_CAFILE, BUFSIZE), "");
            set_item_text(dlg, IDC_CAFILE, ca_file);
            click_item(dlg, IDOK);
        });
        choose_menu_item(main, IDM_PREFS);
        ASSERT_STREQ(gszCaFile, ca_file.c_str());
    }

    // STARTTLS ticked and the CA file set in the Preferences.
    void starttls_trusting(const std::string& ca_file)
    {
        expect_dialog(IDD_PREFSBOX, [ca_file](HWND dlg) {
            EXPECT_FALSE(item_checked(dlg, ID_STARTTLS));
            click_item(dlg, ID_STARTTLS);
            set_item_text(dlg, IDC_CAFILE, ca_file);
            click_item(dlg, IDOK);
        });
        choose_menu_item(main, IDM_PREFS);
        ASSERT_EQ(gfStartTls, 1);
        ASSERT_STREQ(gszCaFile, ca_file.c_str());
    }

    void show_headers(unsigned short port)
    {
        show_headers_from("nntps://127.0.0.1:" + std::to_string(port));
    }
    void show_headers_from(const std::string& server)
    {
        set_item_text(main, IDC_SERVERNAME, server);
        set_item_text(main, IDC_NEWSGROUP, "alt.test");
        click_item(main, ID_SHOWHDRS);
    }

    static bool is_secure_text(const std::string& t)
    {
        return t.rfind("Secure connection: ", 0) == 0;
    }

    // How many times the status bar said what secures the connection.
    long secure_status_texts()
    {
        std::vector<std::string> shown = status_texts(1);
        return std::count_if(shown.begin(), shown.end(), is_secure_text);
    }

    // The status bar said what secures the connection, once, before the
    // newsgroup was asked for; the headers are listed and kept in the
    // server's folder, named by the front's port.
    void expect_secure_listing(const news_spool& spool, int port)
    {
        std::vector<std::string> shown = status_texts(1);
        auto secure = std::find_if(shown.begin(), shown.end(), is_secure_text);
        ASSERT_NE(secure, shown.end()) << "no \"Secure connection\" on the status bar";
        EXPECT_EQ(secure_status_texts(), 1);
        EXPECT_EQ(secure->rfind("Secure connection: TLSv1.", 0), 0u) << *secure;
        const std::string rest = ", certificate of 127.0.0.1, ::1, localhost signed by CN=Kestrova "
                                 "Test CA";
        EXPECT_TRUE(secure->size() > rest.size() &&
                    secure->compare(secure->size() - rest.size(), rest.size(), rest) == 0)
            << *secure;
        auto group = std::find(shown.begin(), shown.end(), "Server has 3 articles from 1 to 3");
        EXPECT_LT(secure, group);

        EXPECT_EQ(pane(), "11\t  2 Feb 2000\tSubject of article 1\r\n"
                          "12\t  3 Feb 2000\tSubject of article 2\r\n"
                          "13\t  4 Feb 2000\tSubject of article 3\r\n");
        const std::string folder = "127.0.0.1:" + std::to_string(port);
        EXPECT_EQ(read_whole_file(folder + "/alt.test.log"), spool.header_file(3, 1, 3, 1, 3));
    }
};

TEST_F(SecureWindow, ShowHeadersOverNntpsWithTheAuthorityFile)
{
    const news_spool spool(1, 3);
    tcp_script_server server({say(greeting), hear("GROUP alt.test\r\n"),
                              say("211 3 1 3 alt.test\r\n"), hear("LIST OVERVIEW.FMT\r\n"),
                              say(standard_overview_format), hear("XOVER 1-3\r\n"),
                              say(spool.xover_data(1, 3)), hear("QUIT\r\n")});
    tls_front front("server", server.port());
    open_main_window();
    trust_only(certs + "/ca.pem");
    show_headers(front.port());
    ASSERT_TRUE(run_until([&] { return finished(); })) << server.transcript();
    EXPECT_TRUE(server.wait_done(std::chrono::seconds(5)));
    EXPECT_EQ(server.failures(), "");
    EXPECT_TRUE(all_modals_seen());

    expect_secure_listing(spool, front.port());
    EXPECT_FALSE(std::filesystem::exists("nntps:")) << "no folder named after the scheme";
}

// A certificate the window does not trust: the message box says why, the
// command ends, nothing is written and the window is ready again.
TEST_F(SecureWindow, CertificateNotTrustedIsAMessageBox)
{
    const std::string ca = certs + "/ca.pem";
    const struct {
        const char* label;
        const char* certificate; // what the server shows
        std::string ca_file;     // the preference; empty: the system's authorities
        std::string message;
    } cases[] = {
        {"no authority file", "server", "",
         "The certificate of 127.0.0.1 is not trusted: it is signed by \"CN=Kestrova Test CA\", "
         "which is not among the trusted certificate authorities (the system's)."},
        {"self-signed", "selfsigned", ca,
         "The certificate of 127.0.0.1 is not trusted: it is self-signed (\"CN=localhost\") and "
         "not among the trusted certificate authorities (those in " +
             ca + ")."},
        {"another name", "wronghost", ca,
         "The certificate of 127.0.0.1 is made for another name: it is for wrong.example.test."},
    };
    open_main_window();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        tls_front front(c.certificate, 0);
        std::snprintf(gszCaFile, sizeof gszCaFile, "%s", c.ca_file.c_str());
        expect_box(c.message, "Secure connection");
        show_headers(front.port());
        ASSERT_TRUE(run_until([&] { return finished() && all_modals_seen(); }));
        EXPECT_EQ(secure_status_texts(), 0);
        EXPECT_TRUE(item_enabled(main, ID_CHECKNEWS));
    }
    // Nothing was fetched over any of them.
    for (const auto& e : std::filesystem::recursive_directory_iterator("."))
        EXPECT_FALSE(e.is_regular_file()) << e.path();
}

// STARTTLS on a plain server: the greeting, CAPABILITIES and STARTTLS in
// clear text, then the handshake on the same connection and, over TLS, the
// capabilities once more (they may change) and the fetch as over nntps://.
TEST_F(SecureWindow, ShowHeadersOverStarttls)
{
    const news_spool spool(1, 3);
    tcp_script_server server(
        {say(greeting), hear("CAPABILITIES\r\n"),
         say("101 Capability list:\r\nVERSION 2\r\nREADER\r\nSTARTTLS\r\n.\r\n"),
         hear("STARTTLS\r\n"), say("382 Continue with TLS negotiation\r\n"),
         hear("CAPABILITIES\r\n"), say("101 Capability list:\r\nVERSION 2\r\nREADER\r\n.\r\n"),
         hear("GROUP alt.test\r\n"), say("211 3 1 3 alt.test\r\n"), hear("LIST OVERVIEW.FMT\r\n"),
         say(standard_overview_format), hear("XOVER 1-3\r\n"), say(spool.xover_data(1, 3)),
         hear("QUIT\r\n")});
    tls_front front("server", server.port(), true);
    open_main_window();
    starttls_trusting(certs + "/ca.pem");
    show_headers_from("127.0.0.1:" + std::to_string(front.port()));
    ASSERT_TRUE(run_until([&] { return finished(); })) << server.transcript();
    EXPECT_TRUE(server.wait_done(std::chrono::seconds(5)));
    EXPECT_EQ(server.failures(), "");
    EXPECT_TRUE(all_modals_seen());

    expect_secure_listing(spool, front.port());
}

// A server that will not secure the connection, or does with a
// certificate the window does not trust: a message box says so, the
// newsgroup is never asked for, nothing is written and the window is ready
// again. The certificate is checked as over nntps://.
TEST_F(SecureWindow, StarttlsNotToBeHadIsAMessageBox)
{
    const std::string ca = certs + "/ca.pem";
    const std::string offered = "101 Capability list:\r\nVERSION 2\r\nREADER\r\nSTARTTLS\r\n.\r\n";
    const std::string refused = ". The connection is not encrypted; nothing more was sent.";
    const struct {
        const char* label;
        const char* certificate; // what the server shows after a 382
        std::vector<script_step> after_greeting;
        std::string message; // "<server>" stands for the server's name
    } cases[] = {
        {"580",
         "server",
         {hear("CAPABILITIES\r\n"), say(offered), hear("STARTTLS\r\n"),
          say("580 Can not initiate TLS negotiation\r\n"), hear("QUIT\r\n")},
         "The news server <server> refused to start TLS: 580 Can not initiate TLS negotiation" +
             refused},
        {"502",
         "server",
         {hear("CAPABILITIES\r\n"), say(offered), hear("STARTTLS\r\n"),
          say("502 Command unavailable\r\n"), hear("QUIT\r\n")},
         "The news server <server> refused to start TLS: 502 Command unavailable" + refused},
        {"not in the capabilities",
         "server",
         {hear("CAPABILITIES\r\n"), say("101 Capability list:\r\nVERSION 2\r\nREADER\r\n.\r\n"),
          hear("QUIT\r\n")},
         "The news server <server> does not offer STARTTLS (its CAPABILITIES do not list it), so "
         "the connection cannot be encrypted. Nothing more was sent."},
        {"self-signed after 382",
         "selfsigned",
         {hear("CAPABILITIES\r\n"), say(offered), hear("STARTTLS\r\n"),
          say("382 Continue with TLS negotiation\r\n")},
         "The certificate of 127.0.0.1 is not trusted: it is self-signed (\"CN=localhost\") and "
         "not among the trusted certificate authorities (those in " +
             ca + ")."},
        {"another name after 382",
         "wronghost",
         {hear("CAPABILITIES\r\n"), say(offered), hear("STARTTLS\r\n"),
          say("382 Continue with TLS negotiation\r\n")},
         "The certificate of 127.0.0.1 is made for another name: it is for wrong.example.test."},
    };
    open_main_window();
    starttls_trusting(ca);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<script_step> script{say(greeting)};
        script.insert(script.end(), c.after_greeting.begin(), c.after_greeting.end());
        tcp_script_server server(script);
        tls_front front(c.certificate, server.port(), true);
        const std::string name = "127.0.0.1:" + std::to_string(front.port());
        std::string message = c.message;
        if (auto at = message.find("<server>"); at != std::string::npos)
            message.replace(at, 8, name);
        expect_box(message, "Secure connection");
        show_headers_from(name);
        ASSERT_TRUE(run_until([&] { return finished() && all_modals_seen(); }))
            << server.transcript();
        EXPECT_TRUE(server.wait_done(std::chrono::seconds(5)));
        EXPECT_EQ(server.failures(), "");
        EXPECT_EQ(secure_status_texts(), 0);
        EXPECT_TRUE(item_enabled(main, ID_SHOWHDRS));
        EXPECT_TRUE(item_enabled(main, ID_CHECKNEWS));
    }
    // No header file (nor anything else) was written for any of them.
    for (const auto& e : std::filesystem::recursive_directory_iterator("."))
        EXPECT_FALSE(e.is_regular_file()) << e.path();
}

} // namespace

// An authorities file that cannot serve is said when the command starts,
// before any lookup or connection; the window is ready again at once.
TEST_F(SecureWindow, UnusableAuthoritiesFileIsSaidBeforeConnecting)
{
    const std::string missing = std::filesystem::absolute("no-such-ca.pem").string();
    open_main_window();
    starttls_trusting(missing);
    expect_box("Can't read the certificate authority file " + missing +
                   ": No such file or directory",
               "Secure connection");
    // Nothing listens there: a connection would have failed with its own message.
    show_headers_from("127.0.0.1:1");
    ASSERT_TRUE(run_until([&] { return all_modals_seen(); }));
    EXPECT_EQ(gnCommandsStarted, 0) << "no lookup was started";
    EXPECT_TRUE(item_enabled(main, ID_SHOWHDRS));
    EXPECT_FALSE(std::filesystem::exists("127.0.0.1:1"));
}

// Server entries from typed names and the servers file: what each line of a
// file turns into, which lines are refused and how, and that a written list
// reads back as it was, keeping each server's scheme.
#include "protocol/server_plan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives each test its own folder under /tmp, so that the files written by one are not seen by
// another, and removes it with everything in it afterwards.
struct ServersFile : ::testing::Test {
    std::string workdir;
    void SetUp() override
    {
        // Has to be a writable array: mkdtemp puts the folder's real name over the X's in place.
        char tmpl[] = "/tmp/kestrova-servers-XXXXXX";
        workdir = ::mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(workdir); }
    // Writes the text as the servers file and returns its path. A second call in the same test
    // replaces the first file, so the table tests must read each one before writing the next.
    std::string file(const std::string& text)
    {
        std::string path = workdir + "/servers";
        // The unnamed stream is closed at the end of this statement, so the text is on disk before
        // the path is handed out.
        std::ofstream(path) << text;
        return path;
    }
};

TEST(ServerEntry, TypedNames)
{
    struct row {
        const char* text;
        const char* host;
        unsigned short port;
        tls_mode tls;
        const char* folder;
    };
    const row rows[] = {
        {"news.example", "news.example", 0, tls_mode::plain, "news.example"},
        {"news.example:1190", "news.example", 1190, tls_mode::plain, "news.example:1190"},
        {"nntps://news.example", "news.example", 563, tls_mode::implicit, "news.example"},
        {"NNTPS://news.example:14202", "news.example", 14202, tls_mode::implicit,
         "news.example:14202"},
        {"nntp://127.0.0.1:1190/", "127.0.0.1", 1190, tls_mode::plain, "127.0.0.1:1190"},
        {"[::1]:1190", "::1", 1190, tls_mode::plain, "[::1]:1190"},
    };
    for (const row& r : rows) {
        server_entry e;
        std::string why;
        ASSERT_TRUE(server_entry_from_text(r.text, e, why)) << r.text << ": " << why;
        // The typed text is kept as it came, with scheme, capitals and a closing slash, even where
        // the other fields are normalised.
        EXPECT_EQ(e.typed, r.text);
        EXPECT_EQ(e.host, r.host) << r.text;
        EXPECT_EQ(e.port, r.port) << r.text;
        EXPECT_EQ(e.tls, r.tls) << r.text;
        EXPECT_EQ(e.folder, r.folder) << r.text;
    }
    // Refused are an empty name, a blank inside, a scheme without a host, port 0, a port beyond
    // 65535, a path after the host and an unclosed bracket. Each must also give a reason.
    for (const char* bad : {"", "news example", "nntps://", "news.example:0", "a:99999",
                            "nntps://news.example/group", "[::1"}) {
        server_entry e;
        std::string why;
        EXPECT_FALSE(server_entry_from_text(bad, e, why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

TEST_F(ServersFile, ReadsEachServerInOrder)
{
    std::vector<server_entry> servers;
    std::string why;
    // The text mixes what a hand-edited file may hold: both comment signs, blanks around keys and
    // values, a capital in a key, an empty line and CRLF ends. The unknown key "colour" is passed
    // over and does not fail the file.
    ASSERT_TRUE(read_servers_file(file("# my providers\n"
                                       "[nntps://news.example.com]\n"
                                       "  Connections = 20 \n"
                                       "login=alice\n"
                                       "ca-file = /etc/ssl/provider.pem\n"
                                       "colour = blue\n"
                                       "\n"
                                       "; the block account\r\n"
                                       "[fill.example:119]\r\n"
                                       "starttls = yes\r\n"
                                       "compress = no\r\n"
                                       "plain-login = yes\r\n"),
                                  servers, why))
        << why;
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].typed, "nntps://news.example.com");
    EXPECT_EQ(servers[0].tls, tls_mode::implicit);
    EXPECT_EQ(servers[0].port, 563);
    EXPECT_EQ(servers[0].connections, 20u);
    EXPECT_EQ(servers[0].login, "alice");
    EXPECT_EQ(servers[0].ca_file, "/etc/ssl/provider.pem");
    // The first section does not mention compress, so this is the default; the second turns it
    // off.
    EXPECT_TRUE(servers[0].compress);
    EXPECT_EQ(servers[1].folder, "fill.example:119");
    EXPECT_EQ(servers[1].tls, tls_mode::starttls);
    // 0 means that the file gave no number. It cannot be written out: "connections = 0" is
    // refused.
    EXPECT_EQ(servers[1].connections, 0u);
    EXPECT_FALSE(servers[1].compress);
    EXPECT_TRUE(servers[1].allow_plain_login);
}

TEST_F(ServersFile, RefusesWhatItCannotTake)
{
    struct row {
        const char* label;
        const char* text;
        // The start of the message with its line number; it is searched for in the reason, so the
        // wording after it may change without breaking the test.
        const char* says;
    };
    const row rows[] = {
        {"password kept", "[a]\npassword = secret\n", "line 2: passwords are not kept"},
        {"key before a section", "connections = 4\n[a]\n", "line 1: a KEY = VALUE line"},
        {"unclosed section", "[a\n", "line 1: a section's name ends"},
        {"no equals sign", "[a]\nconnections 4\n", "line 2: a line is"},
        {"too many connections", "[a]\nconnections = 101\n", "line 2: connections takes"},
        {"no connections", "[a]\nconnections = 0\n", "line 2: connections takes"},
        {"starttls over nntps", "[nntps://a]\nstarttls = yes\n", "line 2: starttls is for"},
        {"bad flag", "[a]\ncompress = maybe\n", "line 2: compress takes"},
        {"bad server", "[a b]\n", "line 1: \"a b\" is not a server name"},
        {"the same server twice", "[a:119]\n[nntps://a:119]\n", "line 2: nntps://a:119 is listed"},
    };
    for (const row& r : rows) {
        std::vector<server_entry> servers;
        std::string why;
        EXPECT_FALSE(read_servers_file(file(r.text), servers, why)) << r.label;
        EXPECT_NE(why.find(r.says), std::string::npos) << r.label << ": " << why;
        EXPECT_TRUE(servers.empty()) << r.label;
    }
}

TEST_F(ServersFile, MissingFileIsAnEmptyList)
{
    // Starts with one entry to show that a missing file empties the list and does not just leave
    // it alone.
    std::vector<server_entry> servers(1);
    std::string why;
    EXPECT_TRUE(read_servers_file(workdir + "/none", servers, why)) << why;
    EXPECT_TRUE(servers.empty());
}

TEST_F(ServersFile, WrittenListReadsBackWithItsSchemes)
{
    std::vector<server_entry> servers(3);
    std::string why;
    ASSERT_TRUE(server_entry_from_text("nntps://127.0.0.1:14202", servers[0], why));
    servers[0].connections = 8;
    servers[0].login = "bob";
    // The blank inside the path must survive, although blanks around a value are dropped on
    // reading.
    servers[0].ca_file = "/tmp/ca file.pem";
    ASSERT_TRUE(server_entry_from_text("fill.example", servers[1], why));
    // There is no scheme to type for STARTTLS, so it is set after parsing and has to come back
    // through its own key in the file.
    servers[1].tls = tls_mode::starttls;
    servers[1].compress = false;
    // This name has brackets of its own, which must not be taken for the end of the section's name
    // when it is read back.
    ASSERT_TRUE(server_entry_from_text("[::1]:1190", servers[2], why));
    servers[2].allow_plain_login = true;

    // The folders along the way are made.
    std::string path = workdir + "/config/kestrova/servers";
    ASSERT_TRUE(write_servers_file(path, servers, why)) << why;
    struct stat st {};
    ASSERT_EQ(::stat((workdir + "/config/kestrova").c_str(), &st), 0);

    std::vector<server_entry> back;
    ASSERT_TRUE(read_servers_file(path, back, why)) << why;
    // Must stop the test if the count is wrong, because the loop indexes both lists up to 3.
    ASSERT_EQ(back.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back[i].typed, servers[i].typed);
        EXPECT_EQ(back[i].tls, servers[i].tls);
        EXPECT_EQ(back[i].port, servers[i].port);
        EXPECT_EQ(back[i].connections, servers[i].connections);
        EXPECT_EQ(back[i].login, servers[i].login);
        EXPECT_EQ(back[i].ca_file, servers[i].ca_file);
        EXPECT_EQ(back[i].compress, servers[i].compress);
        EXPECT_EQ(back[i].allow_plain_login, servers[i].allow_plain_login);
    }
    // A server typed without its scheme is found with the scheme it was kept with.
    const server_entry* remembered = find_server(back, "127.0.0.1:14202");
    ASSERT_NE(remembered, nullptr);
    EXPECT_EQ(remembered->tls, tls_mode::implicit);

    // A field with a line break would forge a line: refused, the file as it was.
    servers[1].login = "eve\n[evil]";
    EXPECT_FALSE(write_servers_file(path, servers, why));
    // Reads the same path again: the refused write must have left the earlier three servers in
    // place, not a cut-off or empty file.
    ASSERT_TRUE(read_servers_file(path, back, why));
    EXPECT_EQ(back.size(), 3u);
}

} // namespace

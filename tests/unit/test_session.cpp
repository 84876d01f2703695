// The greeting, the AUTHINFO exchange and the orderly close.
#include "article_conversation.h"
#include "engine_test.h"

#include <cstring>
#include <filesystem>

#include <sys/stat.h>

namespace {

using Session = EngineTest;

conversation_options listing(std::string login = "", std::string password = "pw")
{
    conversation_options o;
    o.command = LIST_NEWSGROUPS;
    o.newsgroup = "No newsgroup";
    o.login = std::move(login);
    o.password = std::move(password);
    return o;
}

TEST_F(Session, GreetingOpensTheConversation)
{
    struct {
        const char* label;
        const char* greeting;
        int command;
        const char* sent;
        int state;
    } cases[] = {
        {"201 then the newsgroup list", "201 server ready (no posting)\r\n", LIST_NEWSGROUPS,
         "LIST NEWSGROUPS\r\n", WAITING_FOR_LIST_NEWSGROUPS_REPLY},
        {"200 then GROUP", "200 ok\r\n", SHOW_HEADERS, "GROUP alt.test\r\n",
         WAITING_FOR_GROUP_REPLY},
    };
    for (const auto& c : cases) {
        reconnect();
        conversation_options o = c.command == LIST_NEWSGROUPS ? listing() : conversation_options{};
        start(o);
        EXPECT_EQ(serve(*server, c.greeting), c.state) << c.label;
        server->expect(c.sent);
        bool is_folder = false;
        EXPECT_EQ(file_status("newshost", &is_folder), 0) << c.label;
        EXPECT_TRUE(is_folder) << c.label;
    }
    EXPECT_EQ(status2(),
              (std::vector<std::string>{"Listing newsgroups", "Getting data for alt.test"}));
    EXPECT_TRUE(display.boxes.empty());
}

TEST_F(Session, GreetingSplitAcrossChunksIsWaitedFor)
{
    start(listing());
    EXPECT_EQ(serve(*server, "200 news"), CONNECTING);
    EXPECT_TRUE(server->nothing_sent());
    EXPECT_EQ(serve(*server, " ready\r\n"), WAITING_FOR_LIST_NEWSGROUPS_REPLY);
    server->expect("LIST NEWSGROUPS\r\n");
    EXPECT_TRUE(display.boxes.empty());
}

TEST_F(Session, RefusedGreetings)
{
    struct {
        const char* label;
        const char* greeting;
        recorded_box box;
    } cases[] = {
        {"code alone",
         "200\r\n",
         {"Can't get status in process connecting", "Message parse error", MB_OK, nullptr}},
        {"code and a blank",
         "200 \r\n",
         {"Can't get status in process connecting", "Message parse error", MB_OK, nullptr}},
        {"not ready",
         "400 too busy\r\n",
         {"Status = 400\r\n", "News server not ready", MB_OK, nullptr}},
    };
    for (const auto& c : cases) {
        reconnect();
        display.boxes.clear();
        start(listing());
        EXPECT_EQ(serve(*server, c.greeting), QUITTING) << c.label;
        ASSERT_EQ(display.boxes.size(), 1u) << c.label;
        EXPECT_EQ(display.boxes[0], c.box) << c.label;
        EXPECT_EQ(server->take_sent(), "QUIT\r\n") << c.label;
    }
    EXPECT_FALSE(file_exists("newshost")) << "no folder for a server that was not ready";
}

TEST_F(Session, ServerFolderCases)
{
    // A file of the server's name is accepted as it is.
    write_file("newshost", "not a folder");
    start(listing());
    EXPECT_EQ(serve(*server, "200 ready\r\n"), WAITING_FOR_LIST_NEWSGROUPS_REPLY);
    EXPECT_EQ(read_file("newshost"), "not a folder");

    reconnect();
    conversation_options o = listing();
    o.server = "otherhost";
    start(o);
    fail_nth_call(platform_call::make_folder, 1);
    EXPECT_EQ(serve(*server, "200 ready\r\n"), QUITTING);
    EXPECT_EQ(display.boxes.back(), (recorded_box{"Can't create directory\r\notherhost",
                                                  "CreateDirectory() error", MB_OK, nullptr}));
}

// The whole login exchange after LIST NEWSGROUPS is refused with 480.
struct login_case {
    const char* label;
    std::vector<std::pair<const char*, const char*>> exchange; // reply, then the command it brings
    int result;
    recorded_box box; // empty text: none
};

TEST_F(Session, LoginOutcomes)
{
    const std::string support = "Please email " + conv.support_address;
    login_case cases[] = {
        {"381 then 281 repeats the command",
         {{"381 more\r\n", "AUTHINFO PASS pw\r\n"}, {"281 ok\r\n", "LIST NEWSGROUPS\r\n"}},
         WAITING_FOR_LIST_NEWSGROUPS_REPLY,
         {}},
        {"281 at once: no password sent",
         {{"281 ok\r\n", "LIST NEWSGROUPS\r\n"}},
         WAITING_FOR_LIST_NEWSGROUPS_REPLY,
         {}},
        {"USER 502",
         {{"502 no\r\n", "QUIT\r\n"}},
         AUTHORIZATION_FAILED,
         {"Login failed", "Authorization Error", MB_ICONEXCLAMATION, nullptr}},
        {"USER 481",
         {{"481 no\r\n", "QUIT\r\n"}},
         AUTHORIZATION_FAILED,
         {"Login failed", "Authorization Error", MB_ICONEXCLAMATION, nullptr}},
        {"USER 482",
         {{"482 what\r\n", "QUIT\r\n"}},
         AUTHORIZATION_FAILED,
         {"Strange login status: 482\r\n" + support, "Authorization Error", MB_ICONSTOP, nullptr}},
        {"PASS 381",
         {{"381 more\r\n", "AUTHINFO PASS pw\r\n"}, {"381 more still\r\n", "QUIT\r\n"}},
         AUTHORIZATION_FAILED,
         {"Server requires more authorization\r\n" + support, "Authorization Error", MB_ICONSTOP,
          nullptr}},
        {"PASS 481 (RFC 4643)",
         {{"381 more\r\n", "AUTHINFO PASS pw\r\n"}, {"481 Authentication failed\r\n", "QUIT\r\n"}},
         AUTHORIZATION_FAILED,
         {"Login failed", "Authorization Error", MB_ICONEXCLAMATION, nullptr}},
        {"PASS 502",
         {{"381 more\r\n", "AUTHINFO PASS pw\r\n"}, {"502 no\r\n", "QUIT\r\n"}},
         AUTHORIZATION_FAILED,
         {"Login failed", "Authorization Error", MB_ICONEXCLAMATION, nullptr}},
        {"PASS 500",
         {{"381 more\r\n", "AUTHINFO PASS pw\r\n"}, {"500 eh\r\n", "QUIT\r\n"}},
         AUTHORIZATION_FAILED,
         {"Strange password status: 500\r\n" + support, "Authorization Error", MB_ICONSTOP,
          nullptr}},
        {"USER reply unparsable",
         {{"garbage\r\n", "QUIT\r\n"}},
         QUITTING,
         {"Can't read AUTHINFO USER reply", "Message parse error", MB_OK, nullptr}},
        {"PASS reply unparsable",
         {{"381 more\r\n", "AUTHINFO PASS pw\r\n"}, {"281\r\n", "QUIT\r\n"}},
         QUITTING,
         {"Can't read AUTHINFO PASS reply", "Message parse error", MB_OK, nullptr}},
    };
    for (const auto& c : cases) {
        reconnect();
        display.boxes.clear();
        start(listing("reader"));
        serve(*server, "200 ready\r\n");
        server->expect("LIST NEWSGROUPS\r\n");
        EXPECT_EQ(serve(*server, "480 Authentication required\r\n"),
                  WAITING_FOR_AUTHINFO_USER_REPLY)
            << c.label;
        server->expect("AUTHINFO USER reader\r\n");
        EXPECT_EQ(conv.fLoginUsed, 1);
        int result = -1;
        for (const auto& [answer, command] : c.exchange) {
            result = serve(*server, answer);
            server->expect(command);
        }
        EXPECT_EQ(result, c.result) << c.label;
        if (c.box.text.empty()) {
            EXPECT_TRUE(display.boxes.empty()) << c.label;
        } else {
            ASSERT_EQ(display.boxes.size(), 1u) << c.label;
            EXPECT_EQ(display.boxes[0], c.box) << c.label;
        }
        EXPECT_TRUE(server->nothing_sent()) << c.label;
        EXPECT_EQ(conv.sendbuf.find("pw"), std::string::npos)
            << c.label << ": password left in sendbuf";
    }
}

TEST_F(Session, LoginRequiredWithoutALoginName)
{
    start(listing());
    serve(*server, "200 ready\r\n");
    server->expect("LIST NEWSGROUPS\r\n");
    EXPECT_EQ(serve(*server, "480 login first\r\n"), QUITTING);
    ASSERT_EQ(display.boxes.size(), 1u);
    EXPECT_EQ(display.boxes[0],
              (recorded_box{"Please check \"Server requires login\" and try again",
                            "Authorization Error", MB_ICONEXCLAMATION, nullptr}));
    EXPECT_EQ(server->take_sent(), "QUIT\r\n");
}

// A 480 to any command starts the login; once it is accepted the refused
// command goes out again and its reply is waited for. Afterwards the
// password is nowhere in the conversation: not in its record, its buffers or
// the strings it holds.
struct refused_command_case {
    const char* label;
    conversation_options options;
    bool overviews;
    std::vector<std::pair<std::string, std::string>> lead_in; // reply, then the command it brings
    int waiting;                                              // the state of the refused command
};

using LoginAnywhere = ArticlesTest;

bool holds_bytes(const void* data, std::size_t size, std::string_view what)
{
    return std::string_view(static_cast<const char*>(data), size).find(what) !=
           std::string_view::npos;
}

TEST_F(LoginAnywhere, EveryRefusedCommandIsRepeatedAfterTheLogin)
{
    const std::string password = "Pw-7f3kQz9";
    conversation_options headers;
    headers.login = "reader";
    headers.password = password;
    conversation_options list = listing("reader", password);
    conversation_options articles = get_articles("*");
    articles.login = "reader";
    articles.password = password;
    const std::string group = "211 2 1 2 alt.test\r\n";
    refused_command_case cases[] = {
        {"GROUP",
         headers,
         true,
         {{"200 ready\r\n", "GROUP alt.test\r\n"}},
         WAITING_FOR_GROUP_REPLY},
        {"LIST NEWSGROUPS",
         list,
         true,
         {{"200 ready\r\n", "LIST NEWSGROUPS\r\n"}},
         WAITING_FOR_LIST_NEWSGROUPS_REPLY},
        {"LIST",
         list,
         true,
         {{"200 ready\r\n", "LIST NEWSGROUPS\r\n"}, {"500 What?\r\n", "LIST\r\n"}},
         WAITING_FOR_LIST_REPLY},
        {"LIST OVERVIEW.FMT",
         headers,
         true,
         {{"200 ready\r\n", "GROUP alt.test\r\n"}, {group, "LIST OVERVIEW.FMT\r\n"}},
         WAITING_FOR_LIST_OVERVIEW_FMT_REPLY},
        {"XOVER",
         headers,
         true,
         {{"200 ready\r\n", "GROUP alt.test\r\n"},
          {group, "LIST OVERVIEW.FMT\r\n"},
          {"215 order\r\nSubject:\r\nFrom:\r\nDate:\r\n.\r\n", "XOVER 1-2\r\n"}},
         WAITING_FOR_XOVER_REPLY},
        {"HEAD",
         headers,
         false,
         {{"200 ready\r\n", "GROUP alt.test\r\n"}, {group, "HEAD 1\r\n"}},
         WAITING_FOR_HEAD_REPLY},
        {"ARTICLE",
         articles,
         true,
         {{"200 ready\r\n", "GROUP alt.test\r\n"}, {group, "ARTICLE 1\r\n"}},
         WAITING_FOR_ARTICLE_REPLY},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all("newshost");
        reconnect();
        display.boxes.clear();
        conv.xover_enabled = c.overviews ? 1 : 0;
        if (c.waiting == WAITING_FOR_ARTICLE_REPLY) {
            make_folder("newshost");
            write_header_file(header_path, {{1, "one"}, {2, "two"}});
        }
        start(c.options);
        std::string refused;
        for (const auto& [reply, command] : c.lead_in) {
            serve(*server, reply);
            server->expect(command);
            refused = command;
        }
        ASSERT_EQ(conv.sm.nState, c.waiting) << c.label;
        EXPECT_EQ(serve(*server, "480 Authentication required\r\n"),
                  WAITING_FOR_AUTHINFO_USER_REPLY)
            << c.label;
        server->expect("AUTHINFO USER reader\r\n");
        EXPECT_EQ(serve(*server, "381 PASS required\r\n"), WAITING_FOR_AUTHINFO_PASS_REPLY)
            << c.label;
        server->expect("AUTHINFO PASS " + password + "\r\n");
        EXPECT_EQ(serve(*server, "281 Authentication accepted\r\n"), c.waiting) << c.label;
        server->expect(refused);
        EXPECT_TRUE(display.boxes.empty()) << c.label;

        EXPECT_FALSE(holds_bytes(&conv, sizeof conv, password)) << c.label;
        for (const std::string* text : {&conv.sendbuf, &conv.szResponse, &conv.current_line,
                                        &conv.refused_command, &conv.subj, &conv.record_line}) {
            EXPECT_FALSE(holds_bytes(text->data(), text->capacity(), password)) << c.label;
        }

        // A second 480 after the accepted login cannot log in again.
        EXPECT_EQ(serve(*server, "480 Authentication required\r\n"), QUITTING) << c.label;
        ASSERT_EQ(display.boxes.size(), 1u) << c.label;
        EXPECT_EQ(display.boxes[0].text, "The server asked for a login again after accepting it");
        EXPECT_EQ(server->take_sent(), "QUIT\r\n") << c.label;
    }
}

TEST_F(LoginAnywhere, NoLoginClaimOnlyWhenTheServerServedWithoutOne)
{
    struct {
        const char* label;
        std::vector<std::string> replies;
        int result;
    } cases[] = {
        {"list served", {"200 ready\r\n", "215 list\r\n.\r\n"}, LOGIN_NOT_REQUIRED},
        {"refused greeting", {"502 go away\r\n"}, QUITTING},
        {"list refused twice", {"200 ready\r\n", "500 no\r\n", "502 no\r\n"}, QUITTING},
    };
    for (const auto& c : cases) {
        reconnect();
        start(listing("reader"));
        int result = -1;
        for (const auto& reply : c.replies)
            result = serve(*server, reply);
        EXPECT_EQ(result, c.result) << c.label;
    }
}

TEST_F(Session, CloseReportsAndResetsTheCounts)
{
    start(listing());
    conv.nMatches = 3;
    conv.nAttachments = 2;
    ASSERT_TRUE(conv.links_out.open("links.html", checked_file::open_mode::truncate));
    conv.fd = std::fopen("header.log", "wb");
    EXPECT_EQ(process_quitting(conv), QUITTING);
    EXPECT_EQ(display.status_part[1],
              "Saved 2 attached files from 3 articles matching search string");
    EXPECT_EQ(display.status_part[2], "Closing connection to news server");
    EXPECT_EQ(conv.nMatches, 0u);
    EXPECT_EQ(conv.nAttachments, 0u);
    EXPECT_FALSE(conv.links_out.is_open());
    EXPECT_EQ(conv.fd, nullptr);
    EXPECT_EQ(read_file("links.html"), "</UL>\r\n");
    EXPECT_EQ(display.progress_values.back(), 0);

    // A second close with nothing open: "Connection Closed", no file written.
    std::remove("links.html");
    process_quitting(conv);
    EXPECT_EQ(display.status_part[1], "Connection Closed");
    EXPECT_FALSE(file_exists("links.html"));
}

} // namespace

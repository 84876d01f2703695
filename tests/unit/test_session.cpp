// The greeting, the AUTHINFO exchange and the orderly close.
#include "article_conversation.h"
#include "engine_test.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <zlib.h>

namespace {

using Session = EngineTest;

// Options for a run that lists newsgroups. The login name is empty unless given, and then a 480
// cannot be answered with AUTHINFO; the default password "pw" is the text LoginOutcomes later
// searches the send buffer for.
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
    // Each row runs on its own connection: the greeting is served, then the state and the first
    // command are checked.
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
        // A code without text is a whole reply.
        {"a code alone", "200\r\n", SHOW_HEADERS, "GROUP alt.test\r\n", WAITING_FOR_GROUP_REPLY},
    };
    for (const auto& c : cases) {
        reconnect();
        // The command column only chooses which options are built. A default conversation_options
        // asks for alt.test, as the GROUP command expected in those rows shows.
        conversation_options o = c.command == LIST_NEWSGROUPS ? listing() : conversation_options{};
        start(o);
        EXPECT_EQ(serve(*server, c.greeting), c.state) << c.label;
        server->expect(c.sent);
        bool is_folder = false;
        // The server's folder must be there once the greeting is accepted, while the reply to the
        // first command is still awaited.
        EXPECT_EQ(file_status("newshost", &is_folder), 0) << c.label;
        EXPECT_TRUE(is_folder) << c.label;
    }
    // The status texts are not cleared between cases, so after the loop there is one entry for
    // each of the three rows, in table order.
    EXPECT_EQ(status2(),
              (std::vector<std::string>{"Listing newsgroups", "Getting data for alt.test",
                                        "Getting data for alt.test"}));
    EXPECT_TRUE(display.boxes.empty());
}

TEST_F(Session, GreetingSplitAcrossChunksIsWaitedFor)
{
    start(listing());
    // "200 news" has no line end, so it is not yet a reply: the state stays CONNECTING and no
    // command goes out. Taking each read for a whole line would accept the greeting too early and
    // leave " ready" to be read as the answer to LIST NEWSGROUPS.
    EXPECT_EQ(serve(*server, "200 news"), CONNECTING);
    EXPECT_TRUE(server->nothing_sent());
    EXPECT_EQ(serve(*server, " ready\r\n"), WAITING_FOR_LIST_NEWSGROUPS_REPLY);
    server->expect("LIST NEWSGROUPS\r\n");
    EXPECT_TRUE(display.boxes.empty());
}

TEST_F(Session, RefusedGreetings)
{
    // Two kinds of refusal share this table. In the first four rows the line is not three digits
    // followed by a space or the line end, so it fails to parse; in the last it parses, but 400 is
    // not a ready code and the box quotes the server's line. Both end with one box and a QUIT.
    struct {
        const char* label;
        const char* greeting;
        recorded_box box;
    } cases[] = {
        {"code run into its text",
         "200ready\r\n",
         {"Can't get status in process connecting", "Message parse error", MB_OK, nullptr}},
        {"four digits",
         "2000 ready\r\n",
         {"Can't get status in process connecting", "Message parse error", MB_OK, nullptr}},
        {"a tab after the code",
         "200\tready\r\n",
         {"Can't get status in process connecting", "Message parse error", MB_OK, nullptr}},
        {"lone dot",
         ".\r\n",
         {"Can't get status in process connecting", "Message parse error", MB_OK, nullptr}},
        {"not ready",
         "400 too busy\r\n",
         {"The server answered 400 too busy", "News server not ready", MB_OK, nullptr}},
    };
    for (const auto& c : cases) {
        reconnect();
        // Cleared for each case so that the size of 1 checked below counts this case's box alone.
        display.boxes.clear();
        start(listing());
        EXPECT_EQ(serve(*server, c.greeting), QUITTING) << c.label;
        // ASSERT rather than EXPECT, because the next line indexes the first box and must not run
        // on an empty list.
        ASSERT_EQ(display.boxes.size(), 1u) << c.label;
        EXPECT_EQ(display.boxes[0], c.box) << c.label;
        EXPECT_EQ(server->take_sent(), "QUIT\r\n") << c.label;
    }
    // One check after the loop covers every row: a folder made by any of them would still be here.
    EXPECT_FALSE(file_exists("newshost")) << "no folder for a server that was not ready";
}

TEST_F(Session, ServerFolderCases)
{
    // A file of the server's name is accepted as it is.
    write_file("newshost", "not a folder");
    start(listing());
    EXPECT_EQ(serve(*server, "200 ready\r\n"), WAITING_FOR_LIST_NEWSGROUPS_REPLY);
    // Accepting the name must not truncate or replace what already stands under it.
    EXPECT_EQ(read_file("newshost"), "not a folder");

    reconnect();
    conversation_options o = listing();
    // A name not used before is needed: "newshost" already exists as a file, so no folder would be
    // made for it and the failure set up below would never be met.
    o.server = "otherhost";
    start(o);
    // The folder is made while the greeting is handled, so setting the failure after start() is
    // still in time.
    fail_nth_call(platform_call::make_folder, 1);
    EXPECT_EQ(serve(*server, "200 ready\r\n"), QUITTING);
    EXPECT_EQ(display.boxes.back(), (recorded_box{"Can't create directory\r\notherhost",
                                                  "CreateDirectory() error", MB_OK, nullptr}));

    // Another run makes the folder between the look-up and the make (two
    // runs in one working folder at once): the make's EEXIST is no error.
    reconnect();
    display.boxes.clear();
    o.server = "racedhost";
    start(o);
    // The folder really exists, but the first stat is made to fail. The engine therefore takes it
    // for missing, tries to make it and meets the existing one, which is the same order of events
    // as in a race.
    ASSERT_TRUE(std::filesystem::create_directory("racedhost"));
    fail_nth_call(platform_call::stat, 1);
    EXPECT_EQ(serve(*server, "200 ready\r\n"), WAITING_FOR_LIST_NEWSGROUPS_REPLY);
    EXPECT_TRUE(display.boxes.empty());
}

// The whole login exchange after LIST NEWSGROUPS is refused with 480.
struct login_case {
    const char* label;
    std::vector<std::pair<const char*, const char*>> exchange; // reply, then the command it brings
    // The state after the last reply of the exchange, not after each one.
    int result;
    recorded_box box; // empty text: none
};

// Each case is brought to AUTHINFO USER on a fresh connection and then plays its own replies. A
// plain refusal, 481 or 502, gives an exclamation box quoting the server; a code that makes no
// sense at that step gives a stop box with the support address. Both end in AUTHORIZATION_FAILED,
// while a reply that cannot be parsed ends in QUITTING.
TEST_F(Session, LoginOutcomes)
{
    // Taken from the conversation itself, so the expected texts follow whatever address it is set
    // up with.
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
         {"Login failed: the server answered 502 no", "Authorization Error", MB_ICONEXCLAMATION,
          nullptr}},
        {"USER 481",
         {{"481 no\r\n", "QUIT\r\n"}},
         AUTHORIZATION_FAILED,
         {"Login failed: the server answered 481 no", "Authorization Error", MB_ICONEXCLAMATION,
          nullptr}},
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
         {"Login failed: the server answered 481 Authentication failed", "Authorization Error",
          MB_ICONEXCLAMATION, nullptr}},
        {"PASS 502",
         {{"381 more\r\n", "AUTHINFO PASS pw\r\n"}, {"502 no\r\n", "QUIT\r\n"}},
         AUTHORIZATION_FAILED,
         {"Login failed: the server answered 502 no", "Authorization Error", MB_ICONEXCLAMATION,
          nullptr}},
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
         {{"381 more\r\n", "AUTHINFO PASS pw\r\n"}, {"28 1\r\n", "QUIT\r\n"}},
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
        // The flag is set as soon as the login name goes out, before the server has accepted
        // anything.
        EXPECT_EQ(conv.session.fLoginUsed, 1);
        int result = -1;
        // Each command must come from its own reply before the next reply is served. In "PASS 381"
        // the first 381 brings AUTHINFO PASS pw; the second 381 must bring QUIT, not the password
        // again.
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
        // The commands expected above were all that may go out; a second QUIT or a stray repeat
        // would show here.
        EXPECT_TRUE(server->nothing_sent()) << c.label;
        // AUTHINFO PASS is built from the password, so its text must be wiped or overwritten after
        // sending. The search is meaningful because none of the other commands in these exchanges
        // contains "pw".
        EXPECT_EQ(conv.sendbuf.find("pw"), std::string::npos)
            << c.label << ": password left in sendbuf";
    }
}

// With no login name a 480 cannot be answered, so the conversation must end with a hint about the
// setting instead of sending AUTHINFO USER with nothing after it.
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
    // Becomes xover_enabled: with false the headers are fetched by HEAD, one article at a time,
    // instead of by XOVER.
    bool overviews;
    std::vector<std::pair<std::string, std::string>> lead_in; // reply, then the command it brings
    int waiting;                                              // the state of the refused command
    // The refused command, sent again after the login (empty: the last
    // command of the lead-in), and the server's refusal: more than one line
    // where commands were pipelined.
    std::string repeated = "";
    std::string refusal = "480 Authentication required\r\n";
};

using LoginAnywhere = ArticlesTest;

// Looks for the text in raw memory. The length is passed explicitly, so zero bytes do not end the
// search and the range may be a whole object or the full capacity of a string.
bool holds_bytes(const void* data, std::size_t size, std::string_view what)
{
    return std::string_view(static_cast<const char*>(data), size).find(what) !=
           std::string_view::npos;
}

// Each case is led to the state where its command waits for a reply, refused there, logged in and
// checked for the repeated command. Then memory is searched for the password, and a second refusal
// must end the conversation.
TEST_F(LoginAnywhere, EveryRefusedCommandIsRepeatedAfterTheLogin)
{
    // Unlike "pw", this is unlikely to turn up by chance among the raw bytes of the conversation.
    // Being only ten characters long, it also fits the internal buffer common std::string
    // implementations have, so a copy held in a string member would lie inside the object itself.
    const std::string password = "Pw-7f3kQz9";
    conversation_options headers;
    headers.login = "reader";
    headers.password = password;
    conversation_options list = listing("reader", password);
    conversation_options articles = get_articles("*");
    articles.login = "reader";
    articles.password = password;
    // Two articles, numbered 1 to 2, which is where XOVER 1-2, HEAD 1 and ARTICLE 1 in the rows
    // come from.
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
        // The first XOVER goes out with LIST OVERVIEW.FMT: its reply (480
        // too) is read before the login, and both go again after it.
        {"LIST OVERVIEW.FMT",
         headers,
         true,
         {{"200 ready\r\n", "GROUP alt.test\r\n"}, {group, "LIST OVERVIEW.FMT\r\nXOVER 1-2\r\n"}},
         WAITING_FOR_LIST_OVERVIEW_FMT_REPLY,
         "",
         "480 Authentication required\r\n480 Authentication required\r\n"},
        {"LIST OVERVIEW.FMT, its XOVER served",
         headers,
         true,
         {{"200 ready\r\n", "GROUP alt.test\r\n"}, {group, "LIST OVERVIEW.FMT\r\nXOVER 1-2\r\n"}},
         WAITING_FOR_LIST_OVERVIEW_FMT_REPLY,
         "",
         "480 Authentication required\r\n224 ok\r\n1\tone\r\n.\r\n"},
        {"XOVER",
         headers,
         true,
         {{"200 ready\r\n", "GROUP alt.test\r\n"},
          {group, "LIST OVERVIEW.FMT\r\nXOVER 1-2\r\n"},
          {"215 order\r\nSubject:\r\nFrom:\r\nDate:\r\n.\r\n", ""}},
         WAITING_FOR_XOVER_REPLY,
         "XOVER 1-2\r\n"},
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
        // A header file left by an earlier case would change which articles count as new, and so
        // which commands the next case sends.
        std::filesystem::remove_all("newshost");
        reconnect();
        display.boxes.clear();
        headers_of(conv).xover_enabled = c.overviews ? 1 : 0;
        // The ARTICLE case needs a header file that already names articles 1 and 2, the same
        // numbers the group reply announces. It has to be on disk before the conversation starts.
        if (c.waiting == WAITING_FOR_ARTICLE_REPLY) {
            make_folder("newshost");
            write_header_file(header_path, {{1, "one"}, {2, "two"}});
        }
        start(c.options);
        std::string refused;
        for (const auto& [reply, command] : c.lead_in) {
            serve(*server, reply);
            server->expect(command);
            // After the loop this holds the last command of the lead-in, which is normally the one
            // refused. In the XOVER case it is empty, because XOVER went out earlier together with
            // LIST OVERVIEW.FMT; there the repeated field supplies it.
            refused = command;
        }
        if (!c.repeated.empty())
            refused = c.repeated;
        // Without this stop a lead-in that went astray would have the refusal answer some other
        // command, and the later checks would mean nothing.
        ASSERT_EQ(conv.sm.nState, c.waiting) << c.label;
        // Where two commands were pipelined the refusal holds both replies. The login may start
        // only after the second is consumed; otherwise it would be taken for the answer to
        // AUTHINFO USER.
        EXPECT_EQ(serve(*server, c.refusal), WAITING_FOR_AUTHINFO_USER_REPLY) << c.label;
        server->expect("AUTHINFO USER reader\r\n");
        EXPECT_EQ(serve(*server, "381 PASS required\r\n"), WAITING_FOR_AUTHINFO_PASS_REPLY)
            << c.label;
        server->expect("AUTHINFO PASS " + password + "\r\n");
        // The accepted login must lead straight back to the state of the refused command, so that
        // its reply is handled as it would have been the first time.
        EXPECT_EQ(serve(*server, "281 Authentication accepted\r\n"), c.waiting) << c.label;
        server->expect(refused);
        EXPECT_TRUE(display.boxes.empty()) << c.label;

        // This covers what lies inside the object, including strings short enough to be stored in
        // place. It does not follow pointers, so text on the heap needs the loop below.
        EXPECT_FALSE(holds_bytes(&conv, sizeof conv, password)) << c.label;
        for (const std::string* text :
             {&conv.sendbuf, &conv.szResponse, &conv.session.lines.current_line,
              &conv.session.refused_command, &headers_of(conv).subj,
              &headers_of(conv).record_line}) {
            // The capacity is searched rather than the size: clearing or shortening a string
            // leaves the old characters in the buffer behind its end, and the password could
            // survive there.
            EXPECT_FALSE(holds_bytes(text->data(), text->capacity(), password)) << c.label;
        }

        // A second 480 after the accepted login cannot log in again.
        EXPECT_EQ(serve(*server, c.refusal), QUITTING) << c.label;
        // The boxes were empty after the login, so the single one here belongs to the second
        // refusal. Without this end, a server that keeps answering 480 would cause an endless
        // round of logins.
        ASSERT_EQ(display.boxes.size(), 1u) << c.label;
        EXPECT_EQ(display.boxes[0].text, "The server asked for a login again after accepting it");
        EXPECT_EQ(server->take_sent(), "QUIT\r\n") << c.label;
    }
}

TEST_F(LoginAnywhere, NoLoginClaimOnlyWhenTheServerServedWithoutOne)
{
    // LOGIN_NOT_REQUIRED may be reported only when a login name was given and the server delivered
    // the list without asking for it. A refusal proves nothing about logins, so those rows end in
    // plain QUITTING. In the last row the 500 brings the fallback LIST, and the 502 refuses that
    // too.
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
    // The counts are set by hand, so the closing message can be checked without fetching articles:
    // 3 matches and 2 attachments must both appear in it.
    scan_of(conv).nMatches = 3;
    scan_of(conv).nAttachments = 2;
    // Opened empty, so whatever the file holds after the close was written by the close: exactly
    // the ending tag of the list.
    ASSERT_TRUE(scan_of(conv).links_out.open("links.html", checked_file::open_mode::truncate));
    // The conversation takes over this handle: closing has to set it back to null, or a later
    // close would act on a stale one.
    conv.fd = std::fopen("header.log", "wb");
    EXPECT_EQ(process_quitting(conv), QUITTING);
    EXPECT_EQ(display.status_part[1],
              "Saved 2 attached files from 3 articles matching search string");
    EXPECT_EQ(display.status_part[2], "Closing connection to news server");
    EXPECT_EQ(scan_of(conv).nMatches, 0u);
    EXPECT_EQ(scan_of(conv).nAttachments, 0u);
    EXPECT_FALSE(scan_of(conv).links_out.is_open());
    EXPECT_EQ(conv.fd, nullptr);
    EXPECT_EQ(read_file("links.html"), "</UL>\r\n");
    EXPECT_EQ(display.progress_values.back(), 0);

    // A second close with nothing open: "Connection Closed", no file written.
    std::remove("links.html");
    // The counts are zero and the links file is closed by now, so there is nothing to report or
    // finish. The file was removed just before because only a fresh write could bring it back.
    process_quitting(conv);
    EXPECT_EQ(display.status_part[1], "Connection Closed");
    EXPECT_FALSE(file_exists("links.html"));
}

// --- setting up the connection: CAPABILITIES, STARTTLS, COMPRESS ---------------

// Raw deflate (RFC 8054: no zlib header), each piece ended by a sync flush,
// as a server sends its replies.
class deflater {
  public:
    // Negative window bits select raw deflate, here with the largest window of 32 KB. The stream
    // lives as long as the object, so a later piece may refer back to text in an earlier one;
    // pieces must reach the reader complete and in order.
    deflater() { deflateInit2(&z_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); }
    ~deflater() { deflateEnd(&z_); }
    std::string operator()(std::string_view plain)
    {
        // A sync flush adds a few bytes even to text that does not shrink; the extra 64 leave room
        // for that with the short replies used here.
        std::string out(plain.size() + 64, '\0');
        // The cast only satisfies zlib's non-const input pointer; deflate does not write to its
        // input.
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
        z_.avail_in = static_cast<uInt>(plain.size());
        z_.next_out = reinterpret_cast<Bytef*>(out.data());
        z_.avail_out = static_cast<uInt>(out.size());
        // The sync flush pushes out all pending output up to a byte boundary, so the receiver can
        // decode this reply at once. Without it zlib could hold the text back until more input
        // came.
        deflate(&z_, Z_SYNC_FLUSH);
        // avail_out now counts the unused bytes, so the result is cut to what was really written.
        out.resize(out.size() - z_.avail_out);
        return out;
    }

  private:
    // Zeroed, because deflateInit2 reads the allocator fields, and null there selects zlib's own
    // allocation.
    z_stream z_{};
};

const char* const caps_with_everything =
    "101 Capability list:\r\nVERSION 2\r\nREADER\r\nSTARTTLS\r\nAUTHINFO USER\r\n"
    "COMPRESS DEFLATE\r\n.\r\n";

class Setup : public EngineTest {
  protected:
    // A header file that must come out of every failed set-up as it was.
    const std::string cache = "1 1 1\r\n1\t1\t10\t5 Feb 2000\ta@b\tOld subject\r\n";
    // Gives every test an earlier header file for alt.test, so that a failed set-up has something
    // to damage and a successful one has something to list.
    void SetUp() override
    {
        EngineTest::SetUp();
        make_folder("newshost");
        write_file("newshost/alt.test.log", cache);
    }
    // Starts from fresh connection options, so that nothing such as a peer address stays from an
    // earlier case. Call it after reconnect(); settings it does not take are put in place after
    // it, before the reply that needs them is served.
    void start_with(bool starttls, bool compress, std::string login = "")
    {
        conv.session.connection = connection_options{};
        conv.session.connection.starttls = starttls;
        conv.session.connection.compress = compress;
        conv.session.connection.tls_host = "newshost";
        conversation_options o;
        o.login = std::move(login);
        o.password = "pw";
        start(o);
    }
    // Checks the common end of a failed set-up: one box, the socket closed by the engine, and the
    // header file unchanged. The text is compared as a prefix, so a case may leave out wording
    // that follows.
    void expect_ended_with(const std::string& text, const char* caption = "Secure connection")
    {
        // A failed ASSERT leaves only this helper; the calling test goes on with its next case.
        ASSERT_EQ(display.boxes.size(), 1u);
        EXPECT_EQ(display.boxes[0].text.substr(0, text.size()), text) << display.boxes[0].text;
        EXPECT_EQ(display.boxes[0].caption, caption);
        EXPECT_FALSE(conv.socket_open);
        EXPECT_EQ(read_file("newshost/alt.test.log"), cache);
    }
};

TEST_F(Setup, StarttlsThatCannotBeHadEndsTheConversationBeforeAnyCommand)
{
    // None of the rows may go on in clear text once STARTTLS was asked for. In the last row the
    // greeting and the capability list arrive in one read, so one step must send both CAPABILITIES
    // and STARTTLS instead of leaving the list unread in the buffer.
    struct {
        const char* label;
        std::vector<std::pair<std::string, std::string>> exchange; // server says, engine sends
        std::string text;
    } cases[] = {
        {"not offered",
         {{"200 ready\r\n", "CAPABILITIES\r\n"},
          {"101 list\r\nVERSION 2\r\nREADER\r\n.\r\n", "QUIT\r\n"}},
         "The news server newshost does not offer STARTTLS"},
        {"no CAPABILITIES at all",
         {{"200 ready\r\n", "CAPABILITIES\r\n"}, {"500 What?\r\n", "QUIT\r\n"}},
         "The news server newshost does not offer STARTTLS"},
        {"offered, then refused",
         {{"200 ready\r\n", "CAPABILITIES\r\n"},
          {caps_with_everything, "STARTTLS\r\n"},
          {"580 Error initializing TLS\r\n", "QUIT\r\n"}},
         "The news server newshost refused to start TLS: 580 Error initializing TLS."},
        {"all in one read, then refused",
         {{std::string("200 ready\r\n") + caps_with_everything, "CAPABILITIES\r\nSTARTTLS\r\n"},
          {"580 Error initializing TLS\r\n", "QUIT\r\n"}},
         "The news server newshost refused to start TLS: 580"},
    };
    for (const auto& c : cases) {
        reconnect();
        display.boxes.clear();
        // Compression is asked for as well and some servers here offer it, yet COMPRESS must not
        // be sent once TLS has failed.
        start_with(true, true);
        int result = -1;
        for (const auto& [says, sends] : c.exchange) {
            result = serve(*server, says);
            server->expect(sends);
        }
        EXPECT_EQ(result, QUITTING) << c.label;
        EXPECT_TRUE(server->nothing_sent()) << c.label;
        expect_ended_with(c.text);
    }
}

TEST_F(Setup, HandshakeThatFailsEndsTheConversationWithTheTransportsMessage)
{
    // The binary row gives its length of 10 explicitly, because its bytes include a zero that
    // would otherwise end the string. Its expected text stops before the reason.
    struct {
        const char* label;
        std::string after_382; // empty: the server hangs up
        std::string text;
    } cases[] = {
        {"closed in the middle of the handshake", "",
         "The TLS handshake with newshost failed: the server closed the connection."},
        {"garbage instead of a handshake", "200 still plain text\r\n",
         "The TLS handshake with newshost failed: the server did not answer in TLS; it sent "
         "\"200 still plain text\""},
        {"binary garbage", std::string("\x16\x03\x01\x00\x05zzzzz", 10),
         "The TLS handshake with newshost failed"},
    };
    for (const auto& c : cases) {
        reconnect();
        display.boxes.clear();
        start_with(true, false);
        serve(*server, "200 ready\r\n");
        server->expect("CAPABILITIES\r\n");
        serve(*server, caps_with_everything);
        server->expect("STARTTLS\r\n");
        // Bytes after the 382 in the same read came in clear: thrown away.
        EXPECT_EQ(serve(*server, "382 Begin TLS negotiation now\r\n211 forged\r\n"), TLS_HANDSHAKE)
            << c.label;
        // These two bytes open a TLS handshake record. Finding them shows that the client started
        // the handshake itself, without waiting for more from the server.
        EXPECT_NE(server->take_sent().find("\x16\x03"), std::string::npos)
            << c.label << ": the client hello went out";
        int result;
        if (c.after_382.empty()) {
            server->hang_up();
            // Hanging up does not run the engine; this dispatch is the read that notices the
            // closed connection.
            result = dispatch();
        } else {
            result = serve(*server, c.after_382);
        }
        EXPECT_EQ(result, QUITTING) << c.label;
        expect_ended_with(c.text);
    }
}

TEST_F(Setup, CompressedConversationReadsLikeAPlainOne)
{
    start_with(false, true);
    serve(*server, "200 ready\r\n");
    server->expect("CAPABILITIES\r\n");
    serve(*server, caps_with_everything);
    server->expect("COMPRESS DEFLATE\r\n");
    // The 206 and the start of the compressed stream in one read: those bytes
    // belong to the compress layer.
    deflater z;
    // The whole reply is compressed before any of it is sent, so that it can be cut in two: five
    // bytes travel behind the 206 line and the rest follows later.
    std::string group = z("211 1 1 1 alt.test\r\n");
    // If the bytes behind the 206 line were dropped or read as text, the decompressor would start
    // in the middle of the stream and the rest of the group reply could not be decoded.
    serve(*server, "206 Compression active\r\n" + group.substr(0, 5));
    EXPECT_TRUE(conv.session.compress != nullptr);
    EXPECT_TRUE(conv.read_again) << "bytes inside the stack: read again without waiting";
    // What the engine sends from now on is compressed: inflate it.
    std::string sent = server->take_sent();
    z_stream in{};
    // The same raw format as the deflater above; inflate would reject the stream if it looked for
    // a zlib header.
    inflateInit2(&in, -15);
    // Ample room: the expected command is 16 bytes long.
    std::string plain(256, '\0');
    in.next_in = reinterpret_cast<Bytef*>(sent.data());
    in.avail_in = static_cast<uInt>(sent.size());
    in.next_out = reinterpret_cast<Bytef*>(plain.data());
    in.avail_out = static_cast<uInt>(plain.size());
    inflate(&in, Z_SYNC_FLUSH);
    // Cut to the bytes actually decoded. The comparison below also covers a decoding error, which
    // would leave other text or none.
    plain.resize(plain.size() - in.avail_out);
    inflateEnd(&in);
    EXPECT_EQ(plain, "GROUP alt.test\r\n");
    // Nothing new since the cache: the listing, and the end.
    // Each read notification (the socket's, or the one the front end posts
    // itself for read_again) is one dispatch.
    int result = serve(*server, group.substr(5));
    // The bound keeps a conversation that never finishes from hanging the test; it fails on the
    // state below instead.
    for (int i = 0; i < 4 && result != QUITTING; ++i)
        result = dispatch();
    EXPECT_EQ(result, QUITTING);
    EXPECT_TRUE(display.boxes.empty());
    // The server never sent this subject, so it can only come from the header file written in
    // SetUp.
    EXPECT_NE(display.pane.find("Old subject"), std::string::npos) << display.pane;
}

TEST_F(Setup, DamagedOrCutCompressedStreamEndsTheConversation)
{
    struct {
        const char* label;
        bool hang_up;
        std::string text;
    } cases[] = {
        {"damaged", false, "The compressed data from the server is damaged"},
        {"cut short", true, "The server closed the connection in the middle of compressed data."},
    };
    for (const auto& c : cases) {
        reconnect();
        display.boxes.clear();
        start_with(false, true);
        serve(*server, "200 ready\r\n");
        serve(*server, caps_with_everything);
        serve(*server, "206 Compression active\r\n");
        // Drops everything sent so far, since this test is about the incoming stream alone.
        server->take_sent();
        int result;
        if (c.hang_up) {
            // Half of a real block, then the end of the connection.
            deflater z;
            std::string block = z("211 1 1 1 alt.test\r\n");
            // Half a block is not an error in itself, since the rest may still be on its way. Only
            // the end of the connection turns it into one, which is why the hang-up follows if the
            // conversation is still open.
            std::string part = block.substr(0, block.size() / 2);
            server->send(part);
            result = dispatch();
            if (result != QUITTING) {
                server->hang_up();
                result = dispatch();
            }
        } else {
            // The first byte already names a block type that deflate reserves, so decoding fails
            // at once instead of waiting for more input. The length of 12 is four such bytes and "
            // garbage".
            result = serve(*server, std::string("\xff\xff\xff\xff garbage", 12));
        }
        EXPECT_EQ(result, QUITTING) << c.label;
        expect_ended_with(c.text);
    }
}

TEST_F(Setup, WithALoginNameCompressionWaitsForTheLogin)
{
    start_with(false, true, "reader");
    serve(*server, "200 ready\r\n");
    server->expect("CAPABILITIES\r\n");
    serve(*server, caps_with_everything);
    server->expect("GROUP alt.test\r\n"); // no COMPRESS yet: a login may be asked for
    serve(*server, "480 Authentication required\r\n");
    server->expect("AUTHINFO USER reader\r\n");
    serve(*server, "381 more\r\n");
    server->expect("AUTHINFO PASS pw\r\n");
    // The accepted login leads to COMPRESS first, not straight to the repeated GROUP. The refused
    // command has to be kept across this extra step.
    EXPECT_EQ(serve(*server, "281 ok\r\n"), WAITING_FOR_COMPRESS_REPLY);
    server->expect("COMPRESS DEFLATE\r\n");
    // The state shows that GROUP went out again after the 206. Its text is not compared here
    // because it is now compressed.
    EXPECT_EQ(serve(*server, "206 ok\r\n"), WAITING_FOR_GROUP_REPLY);
    EXPECT_TRUE(conv.session.compress != nullptr);
    EXPECT_TRUE(display.boxes.empty());
}

// The clear-text rule where the engine applies it: the front end names the
// address it connected to.
TEST_F(Setup, ClearTextLoginOnlyToThisMachineOrWhenAllowed)
{
    const std::string refusal =
        "The connection to newshost is not encrypted, so the password would travel in clear text.";
    struct {
        const char* label;
        const char* address;
        bool allowed_by_user;
        bool ask;               // the window's way: ask once, remember the answer
        const char* remembered; // the answer file before the run; nullptr: none
        // Zero means that no question is expected, so no answer is queued for the display.
        int answer;             // to the question, when one is asked
        bool login_sent;
        const char* remembered_after;
    } cases[] = {
        {"far host", "192.0.2.1", false, false, nullptr, 0, false, nullptr},
        {"far IPv6 host", "2001:db8::1", false, false, nullptr, 0, false, nullptr},
        {"far host, allowed", "192.0.2.1", true, false, nullptr, 0, true, nullptr},
        {"loopback", "127.0.0.1", false, false, nullptr, 0, true, nullptr},
        {"another loopback address", "127.0.0.2", false, false, nullptr, 0, true, nullptr},
        {"IPv6 loopback", "::1", false, false, nullptr, 0, true, nullptr},
        {"asked, yes", "192.0.2.1", false, true, nullptr, IDYES, true, "allow\n"},
        {"asked, no", "192.0.2.1", false, true, nullptr, IDNO, false, "refuse\n"},
        {"answered yes before", "192.0.2.1", false, true, "allow\n", 0, true, "allow\n"},
        {"answered no before", "192.0.2.1", false, true, "refuse\n", 0, false, "refuse\n"},
    };
    for (const auto& c : cases) {
        reconnect();
        display.boxes.clear();
        // A case may leave its answer file behind; without this removal the "allow" from "asked,
        // yes" would decide the next case before it could ask.
        std::remove(("newshost/" + std::string(PLAIN_LOGIN_FILE)).c_str());
        if (c.remembered)
            write_file("newshost/" + std::string(PLAIN_LOGIN_FILE), c.remembered);
        start_with(false, false, "reader");
        // Set after the conversation has started, which is early enough: the rule is applied when
        // the 480 arrives, not when the connection opens.
        conv.session.connection.peer_address = c.address;
        conv.session.connection.allow_plain_login = c.allowed_by_user;
        conv.session.connection.ask_plain_login = c.ask;
        if (c.answer)
            display.answers.push_back(c.answer);
        serve(*server, "200 ready\r\n");
        server->expect("GROUP alt.test\r\n");
        int result = serve(*server, "480 Authentication required\r\n");
        // The number of question boxes expected, which is the base for the totals below.
        std::size_t questions = c.answer ? 1 : 0;
        if (c.answer) {
            ASSERT_GE(display.boxes.size(), 1u) << c.label;
            EXPECT_EQ(display.boxes[0].caption, "Clear-text password") << c.label;
            EXPECT_EQ(display.boxes[0].style, static_cast<unsigned>(MB_YESNO | MB_ICONQUESTION))
                << c.label;
        }
        if (c.login_sent) {
            EXPECT_EQ(result, WAITING_FOR_AUTHINFO_USER_REPLY) << c.label;
            server->expect("AUTHINFO USER reader\r\n");
            EXPECT_EQ(display.boxes.size(), questions) << c.label;
        } else {
            EXPECT_EQ(result, QUITTING) << c.label;
            server->expect("QUIT\r\n");
            // A refused login adds its own box after any question. "asked, no" therefore shows two
            // boxes, and "answered no before" only the refusal.
            ASSERT_EQ(display.boxes.size(), questions + 1) << c.label;
            EXPECT_EQ(display.boxes.back().text.substr(0, refusal.size()), refusal) << c.label;
            EXPECT_EQ(display.boxes.back().caption, "Clear-text password") << c.label;
            EXPECT_EQ(read_file("newshost/alt.test.log"), cache) << c.label;
        }
        // An answer is stored only when the question was really asked. Permission by setting or by
        // address must leave no file, or it would still apply after the setting was withdrawn.
        if (c.remembered_after)
            EXPECT_EQ(read_file("newshost/" + std::string(PLAIN_LOGIN_FILE)), c.remembered_after)
                << c.label;
        else
            EXPECT_FALSE(file_exists("newshost/" + std::string(PLAIN_LOGIN_FILE))) << c.label;
    }
}

} // namespace

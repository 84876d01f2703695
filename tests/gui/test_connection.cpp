// The connection driver through the real window: the field checks, whole
// conversations against the scripted server on 127.0.0.1 (a dotted address
// is connected to directly), the status texts in order, the login outcomes,
// and how a conversation ends when the connection fails or the server goes.
#include "window_test.h"

#include "news_spool.h"
#include "platform/resolve.h"
#include "tcp_script_server.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <netdb.h>

namespace {

// Shared by every script here that greets; the two connection-failure tests at the end of the
// server cases do without it, because their server closes before any greeting or does not listen
// at all.
const std::string greeting = "200 news.example.com ready\r\n";

// The reply to ARTICLE n: CR LF line ends, leading dots doubled, end marker.
std::string article_reply(unsigned n, std::string_view text)
{
    std::string out = "220 " + std::to_string(n) + " <" + std::to_string(n) + "@example.com>\r\n";
    std::size_t at = 0;
    while (at < text.size()) {
        // The clamp to the text's size covers a last line without LF: find gives npos, the rest of
        // the text becomes the line, and `at` then moves past the end and stops the loop. "a\n.b"
        // goes out as "a\r\n..b\r\n.\r\n".
        std::size_t lf = std::min(text.find('\n', at), text.size());
        // Reading text[at] is in range because the loop condition has just been checked. On an
        // empty line this byte is the LF itself, so no dot is added and the line goes out as CR LF
        // alone, which keeps the blank line between headers and body.
        if (text[at] == '.')
            out += '.'; // dot-stuffed, as a server sends it
        out.append(text.substr(at, lf - at));
        out += "\r\n";
        // Steps over the LF, so a text that ends in one gives no extra blank line: "One.\n" has
        // five bytes, `at` becomes 5 and the loop ends.
        at = lf + 1;
    }
    return out + ".\r\n";
}

// Drives the main window as a user would and waits for the conversation to end. A test either
// calls start, or calls fill_in and press itself when it has to register dialogs or boxes of its
// own in between. Expectations are registered before the press that brings the modals up, in the
// order in which they will appear, and run_to_end checks that all of them came.
class Connection : public WindowTest {
  protected:
    std::string server_name(const tcp_script_server& s) const
    {
        // The port is part of what is typed, so it also turns up in the status texts and in the
        // name of the server folder that the tests look for.
        return "127.0.0.1:" + std::to_string(s.port());
    }

    // Fills the fields and presses the command's button (List Newsgroups:
    // the menu item and Yes in the warning).
    void start(int command, const std::string& server, const std::string& newsgroup = "",
               const std::string& search = "")
    {
        fill_in(server, newsgroup, search);
        // The warning comes up as a result of the press, so the answer has to be registered first;
        // otherwise nothing would be there to close it.
        if (command == LIST_NEWSGROUPS)
            expect_dialog(IDD_SHOWBOX, [](HWND dlg) { click_item(dlg, IDOK); });
        press(command);
    }

    void fill_in(const std::string& server, const std::string& newsgroup, const std::string& search)
    {
        set_item_text(main, IDC_SERVERNAME, server);
        set_item_text(main, IDC_NEWSGROUP, newsgroup);
        set_item_text(main, IDC_SEARCHSTRING, search);
    }

    void press(int command)
    {
        // Any command other than the two with buttons falls through to the menu item, which brings
        // up the warning that the caller must have an answer ready for.
        if (command == SHOW_HEADERS)
            click_item(main, ID_SHOWHDRS);
        else if (command == GET_ATTACHMENTS)
            click_item(main, ID_CHECKNEWS);
        else
            choose_menu_item(main, IDM_SHOW);
    }

    // The conversation has ended and the window is ready again.
    bool finished() const
    {
        // No single flag is enough. The count rules out a window in which nothing was started yet,
        // the state and running flag tell that the conversation is over, and the buttons and
        // socket tell that the cleanup after it is done too.
        return !gfCommandRunning && gnAppState == QUITTING && gnCommandsStarted != 0 &&
               item_enabled(main, ID_SHOWHDRS) && item_enabled(main, ID_CHECKNEWS) &&
               !engine_socket_open();
    }

    void run_to_end(tcp_script_server& server)
    {
        // A fatal failure here leaves this helper but not the test that called it, so the checks
        // after the call still run. The transcript shows how far the script got when the wait ran
        // out.
        ASSERT_TRUE(run_until([&] { return finished(); })) << server.transcript();
        // The script gets up to five seconds to finish on its own side before its failures are
        // read, since the window can be ready before the server has played its last step.
        EXPECT_TRUE(server.wait_done(std::chrono::seconds(5)));
        EXPECT_EQ(server.failures(), "");
        EXPECT_TRUE(all_modals_seen());
    }

    // Status bar part 1 without the percentages of the progress.
    std::vector<std::string> details() const
    {
        // How many percentages appear depends on how the data arrives, so they would make an exact
        // comparison unstable. Empty texts are kept, and testing for them first also avoids
        // calling back() on an empty string.
        std::vector<std::string> out;
        for (const auto& t : status_texts(1))
            if (t.empty() || t.back() != '%')
                out.push_back(t);
        return out;
    }

    // What status part 1 says while a server on 127.0.0.1 is reached.
    std::vector<std::string> connecting_texts(const std::string& server) const
    {
        std::string where =
            server + " (127.0.0.1 port " + server.substr(server.find(':') + 1) + ")";
        // The texts are compared exactly and in order, including the CR LF that ends the lookup
        // text and is absent from the others.
        return {"Looking up " + server + "...\r\n", "Connecting to " + where + "...",
                "Connecting to " + where + "...  Waiting for the news server's greeting.",
                "Connected; waiting for the news server's greeting"};
    }

    static std::vector<std::string> join(std::vector<std::string> a,
                                         const std::vector<std::string>& b)
    {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
};

TEST(DaysField, ReadAsAnUnsignedNumber)
{
    // Leading blanks are accepted, while a sign, letters or anything after the digits makes the
    // whole field 0. The last two rows sit on either side of the 32-bit unsigned limit: 4294967295
    // still reads as a number and is cut to the largest int, 2147483647, and 4294967296 no longer
    // fits and gives 0.
    struct {
        const char* text;
        int days;
    } cases[] = {{"1", 1},         {"10", 10},   {"", 0},
                 {"abc", 0},       {"3x", 0},    {"-2", 0},
                 {"  7", 7},       {"365", 365}, {"4294967295", 2147483647},
                 {"4294967296", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(days_field_value(c.text), c.days) << '"' << c.text << '"';
}

TEST_F(Connection, EachEmptyFieldRefusesTheStart)
{
    open_main_window();
    // Each row leaves out one thing that its command needs. Fields the command does not use are
    // empty as well in some rows, such as the search string for Show Headers, and the message
    // expected still names the one that matters.
    struct {
        const char* label;
        int command;
        const char* server;
        const char* newsgroup;
        const char* search;
        bool untick_attachments;
        const char* text;
        const char* caption;
    } cases[] = {
        {"Show Headers, no newsgroup", SHOW_HEADERS, "news.example", "", "", false,
         "Please enter a newsgroup", "Kestrova"},
        {"Show Headers, no server", SHOW_HEADERS, "", "alt.test", "", false,
         "Please enter the name of a news server", "Kestrova"},
        {"Get Articles, no newsgroup", GET_ATTACHMENTS, "news.example", "", "*", false,
         "Please enter a newsgroup", "Kestrova"},
        {"Get Articles, no search string", GET_ATTACHMENTS, "news.example", "alt.test", "", false,
         "Please enter a search string", "Kestrova"},
        {"Get Articles, nothing to extract", GET_ATTACHMENTS, "news.example", "alt.test", "*", true,
         "You must check one of the check boxes", "NNTP Info"},
        {"Get Articles, no server", GET_ATTACHMENTS, "", "alt.test", "*", false,
         "Please enter the name of a news server", "Kestrova"},
        {"List Newsgroups, no server", LIST_NEWSGROUPS, "", "", "", false,
         "Please enter the name of a news server", "Kestrova"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The click toggles the box, so the same click after the checks ticks it again; the rows
        // share one window and the next row relies on the box being ticked.
        if (c.untick_attachments)
            click_item(main, ID_ATTACHMENTS);
        fill_in(c.server, c.newsgroup, c.search);
        // For the listing the warning comes first and the complaint about the empty server follows
        // once it is answered, so the two expectations are registered in that order.
        if (c.command == LIST_NEWSGROUPS)
            expect_dialog(IDD_SHOWBOX, [](HWND dlg) { click_item(dlg, IDOK); });
        expect_box(c.text, c.caption);
        press(c.command);
        EXPECT_TRUE(all_modals_seen());
        EXPECT_EQ(status_part_text(hwndStatusBar, 2), "Ready");
        // The count stays at 0 through all the rows: a refused start is not counted as a command,
        // which is also what lets finished() tell the two apart.
        EXPECT_EQ(gnCommandsStarted, 0);
        EXPECT_TRUE(item_enabled(main, ID_SHOWHDRS));
        EXPECT_TRUE(item_enabled(main, ID_CHECKNEWS));
        if (c.untick_attachments)
            click_item(main, ID_ATTACHMENTS);
    }
    // Only "URLs in Articles" ticked is enough.
    click_item(main, ID_ATTACHMENTS);
    // Attachments are now unticked and URLs ticked. The server is left empty so that the command
    // still ends in a refusal without a connection, and the box expected is the one about the
    // server, not the one about the check boxes.
    click_item(main, ID_URLS);
    set_item_text(main, IDC_SERVERNAME, "");
    expect_box("Please enter the name of a news server", "Kestrova");
    start(GET_ATTACHMENTS, "", "alt.test", "*");
    EXPECT_TRUE(all_modals_seen());
}

TEST_F(Connection, ListNewsgroups)
{
    // The groups are sent out of order on purpose: the pane must show them sorted, with comp.lang
    // ahead of the longer comp.lang.c.
    tcp_script_server server({say(greeting), hear("LIST NEWSGROUPS\r\n"),
                              say("215 descriptions follow\r\nrec.arts\tArts\r\n"
                                  "comp.lang.c\tC\r\ncomp.lang\tLanguages\r\n.\r\n"),
                              hear("QUIT\r\n"), say("205 bye\r\n")});
    open_main_window();
    start(LIST_NEWSGROUPS, server_name(server));
    // This has to be looked at before run_to_end, which returns once the buttons are enabled
    // again.
    EXPECT_FALSE(item_enabled(main, ID_SHOWHDRS)) << "disabled while the connection is made";
    EXPECT_FALSE(item_enabled(main, ID_CHECKNEWS));
    run_to_end(server);
    save_window_image(main, screenshot_path("main-window-after-listing.png").c_str());

    EXPECT_EQ(pane(), "comp.lang\tLanguages\r\ncomp.lang.c\tC\r\nrec.arts\tArts\r\n");
    // The same three lines as the control shows them, where a line ends in LF alone instead of the
    // CR LF of the text above.
    EXPECT_EQ(pane_shown_text(hwndRichEdit),
              "comp.lang\tLanguages\ncomp.lang.c\tC\nrec.arts\tArts\n");
    EXPECT_EQ(status_texts(2),
              (std::vector<std::string>{"Ready", "Connecting", "Waiting for the server",
                                        "Listing newsgroups", "Closing connection to news server",
                                        "Finished"}))
        << "part 2 says the conversation has ended";
    // "Not connected" is what the window says before any command, so it leads the list only for
    // the first conversation in a window.
    EXPECT_EQ(details(), join(join({"Not connected"}, connecting_texts(server_name(server))),
                              {"Listing newsgroups", "Connection Closed"}));
    // The server folder keeps the name as typed; the pick list finds it next time.
    EXPECT_TRUE(std::filesystem::is_directory(server_name(server)));
    // Fills the pick list again now that the server folder exists; the only entry expected is that
    // folder's name, port included.
    fill_in_news_host_list(main);
    EXPECT_EQ(combo_items(dialog_item(main, IDC_SERVERNAME)),
              std::vector<std::string>{server_name(server)});
}

TEST_F(Connection, ShowHeadersThenGetArticles)
{
    const news_spool spool(1, 3);
    std::string post = read_whole_file(std::string(KESTROVA_FIXTURES) + "/sample.uue");
    // Stops here if the fixture is missing or empty; otherwise the test would fail much later, on
    // an attachment that was never in the article.
    ASSERT_FALSE(post.empty());
    // Written with plain LF line ends; article_reply turns them into CR LF and doubles any leading
    // dot of the encoded lines.
    std::string article = "From: Poster <p@example.com>\nSubject: Subject of article 2\n"
                          "Newsgroups: alt.test\n\nHere it is.\n\n" +
                          post;
    // Two scripts, one for each connection. The first serves Show Headers, which asks for the
    // overview format and the range 1-3. The second serves Get Articles, which finds the same
    // range in the GROUP reply and goes straight to the articles without asking for headers again.
    // The 400 ms pause before article 3 leaves time to see the header line of article 2 selected.
    tcp_script_server server(
        {say(greeting), hear("GROUP alt.test\r\n"), say("211 3 1 3 alt.test\r\n"),
         hear("LIST OVERVIEW.FMT\r\n"), say(standard_overview_format), hear("XOVER 1-3\r\n"),
         say(spool.xover_data(1, 3)), hear("QUIT\r\n")},
        {{say(greeting), hear("GROUP alt.test\r\n"), say("211 3 1 3 alt.test\r\n"),
          hear("ARTICLE 1\r\n"), say(article_reply(1, "Subject: Subject of article 1\n\nOne.\n")),
          hear("ARTICLE 2\r\n"), say(article_reply(2, article)), hear("ARTICLE 3\r\n"),
          wait_ms(400), say(article_reply(3, "Subject: Subject of article 3\n\nThree.\n")),
          hear("QUIT\r\n")}});
    open_main_window();
    const std::string name = server_name(server);

    start(SHOW_HEADERS, name, "alt.test", "ignored by Show Headers");
    // Not run_to_end: the server still has the script of the second connection to play, so it
    // cannot be done yet.
    ASSERT_TRUE(run_until([&] { return finished(); })) << server.transcript();
    EXPECT_EQ(engine_record().nStateCmd, SHOW_HEADERS);
    // The text typed in the search field does not reach the engine for this command; the record
    // holds this fixed text in its place.
    EXPECT_STREQ(engine_record().szSearchString, "NO SEARCH STRING");
    EXPECT_EQ(pane(), "11\t  2 Feb 2000\tSubject of article 1\r\n"
                      "12\t  3 Feb 2000\tSubject of article 2\r\n"
                      "13\t  4 Feb 2000\tSubject of article 3\r\n");
    EXPECT_EQ(read_whole_file(name + "/alt.test.log"), spool.header_file(3, 1, 3, 1, 3));
    EXPECT_EQ(status_texts(2),
              (std::vector<std::string>{"Ready", "Connecting", "Waiting for the server",
                                        "Getting data for alt.test", "Getting overview format",
                                        "Reading new headers (fast method)",
                                        "This may take a while if you've got a lot of headers",
                                        "Closing connection to news server", "Finished"}));
    EXPECT_EQ(details(),
              join(join({"Not connected"}, connecting_texts(name)),
                   {"Server has 3 articles from 1 to 3", "Building new file of 3 headers",
                    "Displaying 3 newsgroup headers", "Connection Closed"}));
    save_window_image(main, screenshot_path("main-window-after-headers.png").c_str());

    // Starts the record of texts afresh, so the lists expected below hold the second conversation
    // alone, without "Ready" and "Not connected".
    record_status_texts(true);
    start(GET_ATTACHMENTS, name, "alt.test", "*article*");
    // While the third is asked for, the second's header line is selected.
    EXPECT_TRUE(
        run_until([&] { return pane_selected_text(hwndRichEdit) == "Subject of article 2"; }));
    run_to_end(server);
    // The pattern is handed on in capitals and still matches the subjects, which are in small
    // letters: all three articles are counted below.
    EXPECT_STREQ(engine_record().szSearchString, "*ARTICLE*");
    // The file decoded from article 2 must equal the original byte for byte. Articles 1 and 3
    // carry no attachment, hence one file from three articles in the status text.
    EXPECT_EQ(read_whole_file(name + "/Attachments/alt.test/sample.bin"),
              read_whole_file(std::string(KESTROVA_FIXTURES) + "/sample.bin"));
    EXPECT_EQ(details(),
              join(connecting_texts(name),
                   {"Searching for articles that match \"*ARTICLE*\"", "Saving sample.bin", "done",
                    "Saved 1 attached file from 3 articles matching search string",
                    // and where it went, in the status bar itself
                    "Saved 1 attached file from 3 articles matching search string; files in the "
                    "folder " +
                        name + "/Attachments/alt.test"}));
    EXPECT_EQ(status_texts(2),
              (std::vector<std::string>{"Connecting", "Waiting for the server",
                                        "Getting data for alt.test", "Reading articles",
                                        "Closing connection to news server", "Finished"}));
}

} // namespace

namespace {

// Every file under the folder, whole.
std::string everything_written(const std::string& folder)
{
    // The path goes in ahead of each file's content, so that a search of the result also finds a
    // text that ended up in a file or folder name.
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        if (e.is_regular_file())
            all += e.path().string() + "\n" + read_whole_file(e.path().string());
    return all;
}

TEST_F(Connection, LoginOutcomes)
{
    const std::string refused_login = "480 Read access denied\r\n";
    // The rows share one window and run in order, so each starts from the login state the one
    // before left. The first four end with the box unticked and no login kept, which is why a
    // later row with a login is asked for it anew; the accepted login comes last because it stays.
    struct {
        const char* label;
        bool login; // tick the box and give reader / s3cret-pw
        std::vector<script_step> after_list;
        std::vector<std::pair<std::string, std::string>> boxes; // text, caption
        int answer;                                             // to the question, if any
        bool ticked_after;
        bool login_kept;
        bool asked_again = false; // the login dialog again, with the server's words
    } cases[] = {
        {"wrong password, asked again, cancelled",
         true,
         {say(refused_login), hear("AUTHINFO USER reader\r\n"), say("381 PASS required\r\n"),
          hear("AUTHINFO PASS s3cret-pw\r\n"), say("481 Authentication failed\r\n"),
          hear("QUIT\r\n")},
         {{"Login failed: the server answered 481 Authentication failed", "Authorization Error"}},
         IDOK,
         false,
         false,
         true},
        {"wrong password (502), asked again, cancelled",
         true,
         {say(refused_login), hear("AUTHINFO USER reader\r\n"), say("381 PASS required\r\n"),
          hear("AUTHINFO PASS s3cret-pw\r\n"), say("502 Permission denied\r\n"), hear("QUIT\r\n")},
         {{"Login failed: the server answered 502 Permission denied", "Authorization Error"}},
         IDOK,
         false,
         false,
         true},
        {"login wanted, none given",
         false,
         {say(refused_login), hear("QUIT\r\n")},
         {{"Please check \"Server requires login\" and try again", "Authorization Error"}},
         IDOK,
         false,
         false},
        {"login given, never needed",
         true,
         {say("215 list\r\nalt.a\r\n.\r\n"), hear("QUIT\r\n")},
         {{"This server doesn't require a login", "Kestrova"}},
         IDOK,
         false,
         false},
        {"login accepted",
         true,
         {say(refused_login), hear("AUTHINFO USER reader\r\n"), say("381 PASS required\r\n"),
          hear("AUTHINFO PASS s3cret-pw\r\n"), say("281 Ok\r\n"), hear("LIST NEWSGROUPS\r\n"),
          say("215 list\r\nalt.a\r\n.\r\n"), hear("QUIT\r\n")},
         {},
         IDOK,
         true,
         true},
    };
    open_main_window();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<script_step> script = {say(greeting), hear("LIST NEWSGROUPS\r\n")};
        script.insert(script.end(), c.after_list.begin(), c.after_list.end());
        tcp_script_server server(script);
        // A click toggles the box, so it is clicked only when its state differs from what the row
        // wants.
        if (c.login != (gfLoginReq != 0))
            click_item(main, ID_LOGIN_REQ);
        fill_in(server_name(server), "", "");
        expect_dialog(IDD_SHOWBOX, [](HWND dlg) { click_item(dlg, IDOK); });
        // The login dialog is expected only when no name is kept from before, and after the
        // warning, which is the order in which the two come up.
        if (c.login && gszLoginName[0] == '\0')
            expect_dialog(IDD_LOGINBOX, [](HWND dlg) {
                set_item_text(dlg, IDC_LOGIN_NAME, "reader");
                set_item_text(dlg, IDC_PASSWORD, "s3cret-pw");
                click_item(dlg, IDOK);
            });
        // The row's own answer goes to the last box and any earlier one gets OK. With a single
        // box, i + 1 is 1 at once and that box gets the row's answer; with none, the loop does
        // nothing.
        for (std::size_t i = 0; i < c.boxes.size(); ++i)
            expect_box(c.boxes[i].first, c.boxes[i].second,
                       i + 1 == c.boxes.size() ? c.answer : IDOK);
        if (c.asked_again)
            expect_dialog(IDD_LOGINBOX, [&](HWND dlg) {
                // In place: the name kept, the password to type again, and
                // what the server said.
                EXPECT_EQ(item_text(dlg, IDC_LOGIN_NAME, BUFSIZE), "reader");
                EXPECT_EQ(item_text(dlg, IDC_PASSWORD, BUFSIZE), "");
                // rfind with position 0 tests how the note begins. Either first digit is accepted
                // because the two rows that come here are refused with different codes, 481 and
                // 502.
                EXPECT_EQ(item_text(dlg, IDC_LOGIN_NOTE, BUFSIZE)
                                      .rfind("The server refused the login: 5", 0) == 0 ||
                              item_text(dlg, IDC_LOGIN_NOTE, BUFSIZE)
                                      .rfind("The server refused the login: 4", 0) == 0,
                          true)
                    << item_text(dlg, IDC_LOGIN_NOTE, BUFSIZE);
                EXPECT_EQ(item_text(dlg, IDC_LOGIN_SERVER, BUFSIZE),
                          "News server: " + text_of(IDC_SERVERNAME));
                // Giving up here ends the conversation: the script hears QUIT next, and the box is
                // then unticked and the name and password are cleared.
                click_item(dlg, IDCANCEL);
            });
        // press and not start, since start would register the answer to the warning a second time.
        press(LIST_NEWSGROUPS);
        run_to_end(server);
        // The engine's flag and the box on the screen are checked separately, as they must agree
        // after every outcome.
        EXPECT_EQ(gfLoginReq, c.ticked_after ? 1 : 0);
        EXPECT_EQ(item_checked(main, ID_LOGIN_REQ), c.ticked_after);
        EXPECT_EQ(std::string(gszLoginName), c.login_kept ? "reader" : "");
        EXPECT_EQ(std::string(gszPassword), c.login_kept ? "s3cret-pw" : "");
        // The password went to the server and nowhere else.
        for (const status_record& r : recorded_status_texts())
            EXPECT_EQ(r.text.find("s3cret"), std::string::npos) << r.text;
        for (const modal_event& e : modals_seen)
            EXPECT_EQ(e.text.find("s3cret"), std::string::npos) << e.text;
        EXPECT_EQ(pane().find("s3cret"), std::string::npos);
        // Covers the whole working folder, where the server folders and whatever the engine stores
        // in them are created.
        EXPECT_EQ(everything_written(".").find("s3cret"), std::string::npos);
        ASSERT_TRUE(gpConversation);
        // The password has passed through a command to the server, so the buffer of outgoing text
        // must not still hold it once the conversation is over.
        EXPECT_EQ(gpConversation->sendbuf.find("s3cret"), std::string::npos);
    }
}

TEST_F(Connection, DayLimitAndTextsHandedToTheEngine)
{
    open_main_window();
    // With "All" the field's "1" is ignored and the limit is 999. With "Past" an empty or
    // unreadable field gives 0. The listing records the choice of "Past" but a limit of 0 in spite
    // of the 5 in the field, and it replaces both typed texts by fixed ones.
    struct {
        const char* label;
        int command;
        bool past;
        const char* days;
        int days_past;
        const char *newsgroup, *search; // in the record
    } cases[] = {
        {"All", SHOW_HEADERS, false, "1", 999, "alt.test", "NO SEARCH STRING"},
        {"Past 3", SHOW_HEADERS, true, "3", 3, "alt.test", "NO SEARCH STRING"},
        {"Past, empty field", SHOW_HEADERS, true, "", 0, "alt.test", "NO SEARCH STRING"},
        {"Past, not a number", GET_ATTACHMENTS, true, "x", 0, "alt.test", "*.JPG"},
        {"List Newsgroups", LIST_NEWSGROUPS, true, "5", 0, "No newsgroup", "NO SEARCH STRING"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        bool listing = c.command == LIST_NEWSGROUPS;
        // The shortest conversations that get past the start: an empty list for the listing, and a
        // refused GROUP for the others, which brings up the box expected below.
        tcp_script_server server(
            {say(greeting), hear(listing ? "LIST NEWSGROUPS\r\n" : "GROUP alt.test\r\n"),
             say(listing ? "215 list\r\n.\r\n" : "502 no\r\n"), hear("QUIT\r\n")});
        // A mouse click into the days field is what selects "Past"; the other choice has a control
        // of its own to click.
        if (c.past)
            mouse_click(main, ID_DAYS);
        else
            click_item(main, ID_SHOWALL);
        // Lets the window handle what the click set off before the field's text is replaced.
        pump_messages(20);
        set_item_text(main, ID_DAYS, c.days);
        fill_in(server_name(server), "alt.test", "*.jpg");
        if (listing)
            expect_dialog(IDD_SHOWBOX, [](HWND dlg) { click_item(dlg, IDOK); });
        else
            expect_box("The server answered 502 no", "Message parse error");
        press(c.command);
        run_to_end(server);
        EXPECT_EQ(engine_record().nStateCmd, c.command);
        EXPECT_EQ(engine_record().nDaysPast, c.days_past);
        EXPECT_EQ(engine_record().fPastDays, c.past ? 1 : 0);
        EXPECT_STREQ(engine_record().szNewsgroup, c.newsgroup);
        EXPECT_STREQ(engine_record().szSearchString, c.search);
        // The record still holds a socket value here, although run_to_end has already seen that
        // the engine's socket is no longer open.
        EXPECT_EQ(engine_record().sockNews != INVALID_SOCKET, true);
    }
}

// The server goes away in the middle of the list: the engine reads the end
// itself and closes in order, and the window is ready again.
TEST_F(Connection, ServerHangsUp)
{
    // The list breaks off without its end marker, and the script expects no QUIT because the
    // server is the one that closes.
    tcp_script_server server(
        {say(greeting), hear("LIST NEWSGROUPS\r\n"), say("215 list\r\nalt.a\r\n"), hang_up()});
    open_main_window();
    fill_in(server_name(server), "", "");
    expect_dialog(IDD_SHOWBOX, [](HWND dlg) { click_item(dlg, IDOK); });
    expect_box("The news server closed the connection", "Connection closed");
    press(LIST_NEWSGROUPS);
    run_to_end(server);
    ASSERT_TRUE(gpConversation);
    EXPECT_EQ(gpConversation->newsgroup_list_count, 0u) << "the partial list is released";
    EXPECT_EQ(gpConversation->newsgroup_list, nullptr);
    std::vector<std::string> shown = details();
    // Guards the index below: size() - 2 would wrap around for a list of fewer than two texts.
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown[shown.size() - 2], "The news server closed the connection");
    EXPECT_EQ(shown.back(), "Connection Closed");
    EXPECT_EQ(status_part_text(hwndStatusBar, 2), "The server closed the connection")
        << "not \"Connecting\" or \"Closing connection...\"";
    // The one group that did arrive is not shown; a list reaches the pane only when it is
    // complete.
    EXPECT_EQ(pane(), "");
}

TEST_F(Connection, ConnectionRefusedAtOnce)
{
    int port = 0;
    {
        // The server exists just long enough to obtain a port number; its end frees the port, so a
        // connection there is refused at once.
        tcp_script_server closed({});
        port = closed.port();
    } // nothing listens there any more
    open_main_window();
    // Sockets only: the message box's first showing opens files of its own.
    auto open_sockets = [] {
        std::size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            // On Linux the entry of a socket is a link that reads "socket:" and a number. The
            // error_code form is used because a descriptor can be gone by the time its link is
            // read; it then gives an empty path, which is not counted.
            if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:"))
                ++n;
        }
        return n;
    };
    // Counted once the window is open, so any sockets the window itself needs are in both counts
    // and cancel out.
    std::size_t open_before = open_sockets();
    std::string name = "127.0.0.1:" + std::to_string(port);
    expect_box("Can't connect to " + name + ": Connection refused", "Connection error");
    start(SHOW_HEADERS, name, "alt.test");
    // There is no script server to wait for in this test, so the wait is for the last status text
    // and the enabled button instead of run_to_end.
    ASSERT_TRUE(run_until([&] {
        auto t = status_texts(1);
        return !t.empty() && t.back() == "Error connecting\r\n" && item_enabled(main, ID_SHOWHDRS);
    }));
    EXPECT_EQ(gnAppState, QUITTING);
    EXPECT_TRUE(item_enabled(main, ID_CHECKNEWS));
    EXPECT_EQ(open_sockets(), open_before) << "the socket is closed";
}

// A server that takes the connection and closes it before its greeting
// ends the start: the engine's close releases the socket and the window is
// ready again.
TEST_F(Connection, ConnectionClosedBeforeTheGreeting)
{
    // The script is a pause and nothing else, after which the connection closes. The 300 ms give
    // the test time to see the CONNECTING state below.
    tcp_script_server server({wait_ms(300)});
    open_main_window();
    expect_box("The news server closed the connection", "Connection closed");
    start(SHOW_HEADERS, server_name(server), "alt.test");
    ASSERT_TRUE(run_until([] { return gnAppState == CONNECTING; }));
    run_to_end(server);
    EXPECT_EQ(gnAppState, QUITTING);
    EXPECT_FALSE(engine_socket_open());
    EXPECT_TRUE(item_enabled(main, ID_SHOWHDRS));
    EXPECT_TRUE(item_enabled(main, ID_CHECKNEWS));
    EXPECT_FALSE(item_enabled(main, ID_STOP));
    pump_messages(100); // nothing of the closed connection comes any more
    EXPECT_EQ(gnAppState, QUITTING);
    EXPECT_TRUE(all_modals_seen());
}

// One browsing command at a time; a second is refused and the first goes
// on, on its own thread: while the refusal (or any dialog) is open the
// list arrives.
TEST_F(Connection, CommandsDuringAConversationAreRefused)
{
    // The 800 ms hold the list back while the second command and its refusal are tried out; the
    // first command is then still waiting for its reply.
    tcp_script_server server({say(greeting), hear("LIST NEWSGROUPS\r\n"), wait_ms(800),
                              say("215 list\r\nalt.a\talpha\r\n.\r\n"), hear("QUIT\r\n")});
    open_main_window();
    start(LIST_NEWSGROUPS, server_name(server));
    ASSERT_TRUE(run_until([] { return gnAppState == WAITING_FOR_LIST_NEWSGROUPS_REPLY; }));

    const char* refusal = "A command is already running. Wait for it to finish or press Stop.";
    // The warning of List Newsgroups comes up even while a command runs; the refusal follows once
    // it is answered with OK.
    expect_dialog(IDD_SHOWBOX, [](HWND dlg) { click_item(dlg, IDOK); });
    // While the refusal is open the command goes on.
    expect_box(refusal, "Kestrova", IDOK,
               [](HWND) { EXPECT_EQ(engine_record().nStateCmd, LIST_NEWSGROUPS); });
    choose_menu_item(main, IDM_SHOW);
    // The buttons are disabled; Get Articles sent anyway would be queued
    // for later, and is checked first.
    expect_box("Please enter a newsgroup", "Kestrova");
    // Sent to the window directly, past the disabled button. start left the newsgroup empty, so
    // the field check turns the command down and nothing is queued behind the listing.
    send_message(main, WM_COMMAND, ID_CHECKNEWS, 0);
    EXPECT_EQ(engine_record().nStateCmd, LIST_NEWSGROUPS);

    // Preferences open: the list arrives meanwhile.
    expect_dialog(IDD_PREFSBOX, [](HWND dlg) {
        // Messages are handled from inside the open dialog for up to five seconds; the list has to
        // reach the pane before OK is pressed, which shows that a dialog does not hold the
        // conversation up.
        EXPECT_TRUE(pump_messages_until(
            [] { return pane_bytes(hwndRichEdit) == "alt.a\talpha\r\n"; }, 5000));
        click_item(dlg, IDOK);
    });
    choose_menu_item(main, IDM_PREFS);
    run_to_end(server);
    EXPECT_EQ(pane(), "alt.a\talpha\r\n");
}

TEST_F(Connection, StopEndsTheListingAtTheNextChunk)
{
    // The pause splits the list in two. Stop is pressed during it, and the engine acts on the
    // signal when the second piece arrives, then says QUIT, which the script waits for.
    tcp_script_server server({say(greeting), hear("LIST NEWSGROUPS\r\n"),
                              say("215 list\r\nalt.a\r\n"), wait_ms(400), say("alt.b\r\n.\r\n"),
                              hear("QUIT\r\n")});
    open_main_window();
    start(LIST_NEWSGROUPS, server_name(server));
    // Waits until the list is under way, so that Stop falls into the pause and not into the
    // connecting phase.
    ASSERT_TRUE(
        run_until([] { return status_part_text(hwndStatusBar, 1) == "Listing newsgroups"; }));
    click_item(main, ID_STOP);
    EXPECT_TRUE(run_until([] { return engine_quit_signal() == 1; }));
    run_to_end(server);
    std::vector<std::string> shown = details();
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown[shown.size() - 2], "Got quit signal");
    EXPECT_EQ(shown.back(), "Connection Closed");
    EXPECT_EQ(pane(), "");
    // Stop ends the command but not the program, unlike the Quit button in the next test.
    EXPECT_FALSE(quit_posted());
}

TEST_F(Connection, QuitDuringATransferDoesNotWait)
{
    // No QUIT is expected in this script: the server just pauses for 500 ms after half a list, and
    // the engine must not wait for more of it.
    tcp_script_server server(
        {say(greeting), hear("LIST NEWSGROUPS\r\n"), say("215 list\r\nalt.a\r\n"), wait_ms(500)});
    open_main_window();
    start(LIST_NEWSGROUPS, server_name(server));
    ASSERT_TRUE(run_until([] { return gnAppState == LISTING_NEWSGROUPS; }));
    click_item(main, ID_QUIT);
    EXPECT_TRUE(quit_posted());
    // Ended at once, before the server's next line.
    EXPECT_TRUE(run_until([] { return !engine_socket_open() && !gfCommandRunning; }, 2000));
    EXPECT_EQ(server.transcript().find("alt.b"), std::string::npos);
}

// What the lookup of a server name that does not resolve says (the
// answers made by a fault in place of the resolver's, so that nothing
// leaves the machine).
TEST_F(Connection, LookupAnswers)
{
    open_main_window();
    // A host that does not exist gets a text of its own with the name in it; any other failure
    // gives the resolver's wording after "Host lookup failed:".
    struct {
        const char* label;
        int answer;
        const char* text;
    } cases[] = {
        {"no such host", EAI_NONAME, "Host news.example.invalid not found"},
        {"resolver failed", EAI_AGAIN, "Host lookup failed: Temporary failure in name resolution"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Makes the next lookup return the row's answer. It is set again for each row because it
        // applies to one call, the first from here on.
        fail_nth_call(platform_call::lookup, 1, c.answer);
        expect_box(c.text, "Host lookup");
        start(SHOW_HEADERS, "news.example.invalid", "alt.test");
        ASSERT_TRUE(run_until([] { return !gfCommandRunning && gnAppState == QUITTING; }));
        pump_messages(20);
        EXPECT_TRUE(all_modals_seen());
        EXPECT_TRUE(item_enabled(main, ID_SHOWHDRS));
        EXPECT_TRUE(item_enabled(main, ID_CHECKNEWS));
        // The status bar says the same for both answers; the difference is told in the message box
        // alone.
        EXPECT_EQ(status_part_text(hwndStatusBar, 2), "Host not found");
        EXPECT_FALSE(engine_socket_open());
    }
}

} // namespace

namespace {

// A name is looked up without blocking the window (here one the hosts file
// answers, so that nothing leaves the machine).
TEST_F(Connection, NamesAreLookedUp)
{
    std::vector<host_address> found;
    std::string why;
    if (resolve_host("localhost", 119, found, why) != 0 ||
        std::none_of(found.begin(), found.end(),
                     [](const host_address& a) { return a.text == "127.0.0.1"; }))
        GTEST_SKIP() << "localhost is not 127.0.0.1 here";
    tcp_script_server server({say(greeting), hear("LIST NEWSGROUPS\r\n"),
                              say("215 list\r\nalt.a\r\n.\r\n"), hear("QUIT\r\n")});
    open_main_window();
    std::string name = "localhost:" + std::to_string(server.port());
    start(LIST_NEWSGROUPS, name);
    run_to_end(server);
    EXPECT_EQ(pane(), "alt.a\r\n");
    // Index 1 because the window's opening text, "Not connected", comes first. The lookup text
    // shows the name as typed, with its port.
    EXPECT_EQ(status_texts(1)[1], "Looking up " + name + "...\r\n");
    EXPECT_TRUE(std::filesystem::is_directory(name));
}

} // namespace

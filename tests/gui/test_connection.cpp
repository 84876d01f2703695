// The connection driver through the real window: the field checks, whole
// conversations against the scripted server on 127.0.0.1 (a dotted address
// is connected to directly), the status texts in order, the login outcomes,
// and how a conversation ends when the connection fails or the server goes.
#include "window_test.h"

#include "news_spool.h"
#include "tcp_script_server.h"

#include <cstring>
#include <filesystem>

namespace {

const std::string greeting = "200 news.example.com ready\r\n";

// The reply to ARTICLE n: CR LF line ends, leading dots doubled, end marker.
std::string article_reply(unsigned n, std::string_view text)
{
    std::string out = "220 " + std::to_string(n) + " <" + std::to_string(n) + "@example.com>\r\n";
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t lf = std::min(text.find('\n', at), text.size());
        out += (text[at] == '.' ? "." : "") + std::string(text.substr(at, lf - at)) + "\r\n";
        at = lf + 1;
    }
    return out + ".\r\n";
}

class Connection : public WindowTest {
  protected:
    std::string server_name(const tcp_script_server& s) const
    {
        return "127.0.0.1:" + std::to_string(s.port());
    }

    // Fills the fields and presses the command's button (List Newsgroups:
    // the menu item and Yes in the warning).
    void start(int command, const std::string& server, const std::string& newsgroup = "",
               const std::string& search = "")
    {
        fill_in(server, newsgroup, search);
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
        return gnAppState == QUITTING && hndlGetHost != 0 && item_enabled(main, ID_SHOWHDRS) &&
               item_enabled(main, ID_CHECKNEWS) && !socket_open;
    }

    void run_to_end(tcp_script_server& server)
    {
        ASSERT_TRUE(run_until([&] { return finished(); })) << server.transcript();
        EXPECT_TRUE(server.wait_done(std::chrono::seconds(5)));
        EXPECT_EQ(server.failures(), "");
        EXPECT_TRUE(all_modals_seen());
    }

    // Status bar part 1 without the percentages of the progress.
    std::vector<std::string> details() const
    {
        std::vector<std::string> out;
        for (const auto& t : status_texts(1))
            if (t.empty() || t.back() != '%')
                out.push_back(t);
        return out;
    }

    std::vector<std::string> connecting_texts(const std::string& server) const
    {
        return {"Looking up " + server + "...\r\n",
                "Calling socket()...",
                "Calling socket()...OK\r\n",
                "getservbyname()...",
                "getservbyname...OK",
                "Calling connect()...",
                "Calling connect()...OK.  Waiting for news server reply.\r\n"};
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
        if (c.untick_attachments)
            click_item(main, ID_ATTACHMENTS);
        fill_in(c.server, c.newsgroup, c.search);
        if (c.command == LIST_NEWSGROUPS)
            expect_dialog(IDD_SHOWBOX, [](HWND dlg) { click_item(dlg, IDOK); });
        expect_box(c.text, c.caption);
        press(c.command);
        EXPECT_TRUE(all_modals_seen());
        EXPECT_EQ(status_part_text(hwndStatusBar, 2), "Ready");
        EXPECT_EQ(hndlGetHost, 0u);
        EXPECT_TRUE(item_enabled(main, ID_SHOWHDRS));
        EXPECT_TRUE(item_enabled(main, ID_CHECKNEWS));
        if (c.untick_attachments)
            click_item(main, ID_ATTACHMENTS);
    }
    // Only "URLs in Articles" ticked is enough.
    click_item(main, ID_ATTACHMENTS);
    click_item(main, ID_URLS);
    set_item_text(main, IDC_SERVERNAME, "");
    expect_box("Please enter the name of a news server", "Kestrova");
    start(GET_ATTACHMENTS, "", "alt.test", "*");
    EXPECT_TRUE(all_modals_seen());
}

TEST_F(Connection, ListNewsgroups)
{
    tcp_script_server server({say(greeting), hear("LIST NEWSGROUPS\r\n"),
                              say("215 descriptions follow\r\nrec.arts\tArts\r\n"
                                  "comp.lang.c\tC\r\ncomp.lang\tLanguages\r\n.\r\n"),
                              hear("QUIT\r\n"), say("205 bye\r\n")});
    open_main_window();
    start(LIST_NEWSGROUPS, server_name(server));
    EXPECT_FALSE(item_enabled(main, ID_SHOWHDRS)) << "disabled while the connection is made";
    EXPECT_FALSE(item_enabled(main, ID_CHECKNEWS));
    run_to_end(server);
    save_window_image(main, screenshot_path("main-window-after-listing.png").c_str());

    EXPECT_EQ(pane(), "comp.lang\tLanguages\r\ncomp.lang.c\tC\r\nrec.arts\tArts\r\n");
    EXPECT_EQ(pane_shown_text(hwndRichEdit),
              "comp.lang\tLanguages\ncomp.lang.c\tC\nrec.arts\tArts\n");
    EXPECT_EQ(status_texts(2),
              (std::vector<std::string>{"Ready", "Connecting", "Listing newsgroups",
                                        "Closing connection to news server"}));
    EXPECT_EQ(details(),
              join(join({"Winsock initialized\r\n"}, connecting_texts(server_name(server))),
                   {"Listing newsgroups", "Connection Closed"}));
    // The server folder keeps the name as typed; the pick list finds it next time.
    EXPECT_TRUE(std::filesystem::is_directory(server_name(server)));
    fill_in_news_host_list(main);
    EXPECT_EQ(combo_items(dialog_item(main, IDC_SERVERNAME)),
              std::vector<std::string>{server_name(server)});
}

TEST_F(Connection, ShowHeadersThenGetArticles)
{
    const news_spool spool(1, 3);
    std::string post = read_whole_file(std::string(KESTROVA_FIXTURES) + "/sample.uue");
    ASSERT_FALSE(post.empty());
    std::string article = "From: Poster <p@example.com>\nSubject: Subject of article 2\n"
                          "Newsgroups: alt.test\n\nHere it is.\n\n" +
                          post;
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
    ASSERT_TRUE(run_until([&] { return finished(); })) << server.transcript();
    EXPECT_EQ(sm.nStateCmd, SHOW_HEADERS);
    EXPECT_STREQ(sm.szSearchString, "NO SEARCH STRING");
    EXPECT_EQ(pane(), "11\t  2 Feb 2000\tSubject of article 1\r\n"
                      "12\t  3 Feb 2000\tSubject of article 2\r\n"
                      "13\t  4 Feb 2000\tSubject of article 3\r\n");
    EXPECT_EQ(read_whole_file(name + "/alt.test.log"), spool.header_file(3, 1, 3, 1, 3));
    EXPECT_EQ(status_texts(2), (std::vector<std::string>{
                                   "Ready", "Connecting", "Getting data for alt.test",
                                   "Getting overview format", "Reading new headers (fast method)",
                                   "This may take a while if you've got a lot of headers",
                                   "Closing connection to news server"}));
    EXPECT_EQ(details(),
              join(join({"Winsock initialized\r\n"}, connecting_texts(name)),
                   {"Server has 3 articles from 1 to 3", "Building new file of 3 headers",
                    "Displaying 3 newsgroup headers", "Connection Closed"}));
    save_window_image(main, screenshot_path("main-window-after-headers.png").c_str());

    record_status_texts(true);
    start(GET_ATTACHMENTS, name, "alt.test", "*article*");
    // While the third is asked for, the second's header line is selected.
    EXPECT_TRUE(
        run_until([&] { return pane_selected_text(hwndRichEdit) == "Subject of article 2"; }));
    run_to_end(server);
    EXPECT_STREQ(sm.szSearchString, "*ARTICLE*");
    EXPECT_EQ(read_whole_file(name + "/Attachments/alt.test/sample.bin"),
              read_whole_file(std::string(KESTROVA_FIXTURES) + "/sample.bin"));
    EXPECT_EQ(details(),
              join(connecting_texts(name),
                   {"Searching for articles that match \"*ARTICLE*\"", "Saving sample.bin", "done",
                    "Saved 1 attached files from 3 articles matching search string"}));
    EXPECT_EQ(status_texts(2),
              (std::vector<std::string>{"Connecting", "Getting data for alt.test",
                                        "Reading articles", "Closing connection to news server"}));
}

} // namespace

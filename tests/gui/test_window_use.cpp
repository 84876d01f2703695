// The main window as a user meets it, through the widgets: what is typed is
// what is used, the newsgroup list opens with its contents, Tab reaches
// every control in the order of the layout, the window cannot be made so
// small that controls are lost, status texts can be read whole, dialogs
// show their titles, and every control has a name a screen reader can say.
#include "window_lists.h"
#include "window_test.h"

#include <algorithm>

namespace {

using WindowUse = WindowTest;

// Clears a combo box's field and types into it, key by key.
void type_into(HWND main, int id, const std::string& text)
{
    mouse_click(main, id);
    pump_messages(20); // the newsgroup box refills when it gets the focus
    set_item_text(main, id, "");
    type_text(main, text);
    pump_messages(20);
}

TEST_F(WindowUse, TypedTextIsNeverCompleted)
{
    make_folder_at("127.0.0.1:2121");
    write_whole_file("127.0.0.1:2121/test.big.log", "1 1 1 UTF-8\r\n");
    open_main_window();
    type_into(main, IDC_SERVERNAME, "127.0.0.1:2");
    EXPECT_EQ(text_of(IDC_SERVERNAME), "127.0.0.1:2");
    set_item_text(main, IDC_SERVERNAME, "127.0.0.1:2121");
    type_into(main, IDC_NEWSGROUP, "test");
    EXPECT_EQ(text_of(IDC_NEWSGROUP), "test");
    // And what is typed is what a command uses.
    expect_box("Please enter a search string", "Kestrova");
    click_item(main, ID_CHECKNEWS);
    EXPECT_TRUE(all_modals_seen());
    set_item_text(main, IDC_SEARCHSTRING, "x");
    std::string refused; // nothing listens there
    expect_box_captioned("Connection error", &refused);
    click_item(main, ID_CHECKNEWS);
    EXPECT_EQ(download_titles(), std::vector<std::string>{"test: x"});
    EXPECT_TRUE(run_until([&] { return all_modals_seen() && !gfCommandRunning; }, 5000));
}

// The click that brings the focus opens the list before the refill the
// focus asks for has been delivered: the list must still open with what the
// refill put in it, sized for it.
TEST_F(WindowUse, NewsgroupListOpensWithItsNewContents)
{
    make_folder_at("news.example");
    for (int i = 0; i < 12; ++i)
        write_whole_file("news.example/alt.group" + std::to_string(10 + i) + ".log",
                         "1 1 1 UTF-8\r\n");
    open_main_window();
    set_item_text(main, IDC_SERVERNAME, "news.example");
    HWND groups = dialog_item(main, IDC_NEWSGROUP);
    open_combo_list(groups);
    pump_messages(50);
    EXPECT_EQ(combo_items(groups).size(), 12u);
    int rows = combo_list_rows_shown(groups);
    EXPECT_GE(rows, 5) << "the list opened sized for its old, empty contents";
    close_combo_list(groups);
}

TEST_F(WindowUse, TabFollowsTheLayoutFromTheServerBox)
{
    open_main_window();
    EXPECT_EQ(focused_window(), dialog_item(main, IDC_SERVERNAME)) << "the focus at start";
    // A stray Space at start types into the server box; it runs nothing.
    press_key(main, key::space);
    pump_messages(20);
    EXPECT_TRUE(all_modals_seen());
    EXPECT_EQ(text_of(IDC_SERVERNAME), " ");
    set_item_text(main, IDC_SERVERNAME, "news.example");

    // "Past" is reached from "All" with the arrow keys: Tab stops once in a
    // group of radio buttons, at the one that is checked. Stop waits for a
    // command to stop, and Tab passes it by meanwhile.
    const int order[] = {IDC_SERVERNAME, IDC_NEWSGROUP,    ID_LOGIN_REQ,   ID_SHOWALL,     ID_DAYS,
                         ID_SHOWHDRS,    IDC_SEARCHSTRING, ID_ARTICLETEXT, ID_ATTACHMENTS, ID_URLS,
                         ID_CHECKNEWS,   ID_QUIT,          IDC_EDIT2};
    const int all_ids[] = {IDC_SERVERNAME, IDC_NEWSGROUP,  ID_LOGIN_REQ, ID_SHOWALL,
                           ID_PASTDAYS,    ID_DAYS,        ID_SHOWHDRS,  IDC_SEARCHSTRING,
                           ID_ARTICLETEXT, ID_ATTACHMENTS, ID_URLS,      ID_CHECKNEWS,
                           ID_STOP,        ID_QUIT,        IDC_EDIT2};
    auto focused_id = [&] {
        HWND f = focused_window();
        for (int candidate : all_ids)
            if (dialog_item(main, candidate) == f)
                return candidate;
        return -1;
    };
    std::vector<int> reached{focused_id()};
    for (std::size_t i = 1; i < std::size(order); ++i) {
        press_key(main, key::tab);
        pump_messages(20);
        reached.push_back(focused_id());
    }
    EXPECT_EQ(reached, std::vector<int>(std::begin(order), std::end(order)));
    // Tabbing through the days box leaves the choice of All alone.
    EXPECT_TRUE(item_checked(main, ID_SHOWALL));
    EXPECT_EQ(gfPastDays, 0);
    press_key(main, key::backtab);
    pump_messages(20);
    EXPECT_EQ(focused_window(), dialog_item(main, ID_QUIT)) << "Shift+Tab goes back";
}

TEST_F(WindowUse, TheWindowCannotLoseAControl)
{
    open_main_window();
    resize_client(main, 200, 150);
    pump_messages(50);
    int w = 0, h = 0;
    client_size(main, w, h);
    rect bar = window_rect(hwndStatusBar);
    const int ids[] = {ID_SHOWHDRS,    IDC_SEARCHSTRING, ID_QUIT,       ID_STOP,
                       ID_DAYS,        ID_SHOWALL,       ID_PASTDAYS,   ID_ARTICLETEXT,
                       ID_ATTACHMENTS, ID_URLS,          ID_CHECKNEWS,  ID_LOGIN_REQ,
                       ID_SPINDAYS,    IDC_SERVERNAME,   IDC_NEWSGROUP, IDC_EDIT2};
    for (int id : ids) {
        rect r = place_of(id);
        EXPECT_LE(r.right, w) << id << " lies outside the window";
        EXPECT_LE(r.bottom, bar.top) << id << " lies under the status bar";
        EXPECT_GT(r.right - r.left, 10) << id << " has shrunk away";
    }
}

TEST_F(WindowUse, StatusTextsCanBeReadWhole)
{
    open_main_window();
    const std::string text =
        "Connecting to news.a-very-long-server-name.example.org (192.0.2.1 port 119)...";
    set_status_text(window_display(), hwndStatusBar, 1, text);
    EXPECT_EQ(status_part_tooltip(hwndStatusBar, 1), text);
    set_status_text(window_display(), hwndStatusBar, 2, "Reading new headers (fast method)\r\n");
    EXPECT_EQ(status_part_tooltip(hwndStatusBar, 2), "Reading new headers (fast method)");
}

TEST_F(WindowUse, DialogsAreWideEnoughForTheirTitles)
{
    open_main_window();
    struct {
        int template_id;
        std::function<void()> open;
    } dialogs[] = {
        {IDD_PREFSBOX, [&] { choose_menu_item(main, IDM_PREFS); }},
        {IDD_SHOWBOX, [&] { choose_menu_item(main, IDM_SHOW); }},
        {IDD_LOGINBOX,
         [&] {
             click_item(main, ID_LOGIN_REQ);
             click_item(main, ID_SHOWHDRS);
         }},
    };
    for (const auto& d : dialogs) {
        expect_dialog(d.template_id, [](HWND dlg) {
            int w = 0, h = 0;
            client_size(dlg, w, h);
            EXPECT_GE(w, caption_width_needed(dlg));
            press_key(dlg, key::escape);
        });
        d.open();
    }
    EXPECT_TRUE(all_modals_seen());
}

TEST_F(WindowUse, EveryControlHasItsLabelAsName)
{
    open_main_window();
    set_item_text(main, IDC_SERVERNAME, "news.example");
    const struct {
        int id;
        const char* name;
    } names[] = {
        {IDC_SERVERNAME, "News Server Name"},
        {IDC_NEWSGROUP, "Newsgroup"},
        {IDC_SEARCHSTRING, "Search String"},
        {ID_DAYS, "Past days"},
        {IDC_EDIT2, "Headers (lines, date, subject)"},
        {ID_SHOWHDRS, "Show Headers"},
        {ID_CHECKNEWS, "Get Articles"},
        {ID_ARTICLETEXT, "Article Text"},
        {ID_LOGIN_REQ, "Server requires login"},
        {ID_SHOWALL, "All"},
        {ID_STOP, "Stop"},
    };
    for (const auto& n : names)
        EXPECT_EQ(accessible_name(dialog_item(main, n.id)), n.name) << n.id;
}

// Captions that name a system call are said in words on screen; the text
// under them (which names the file) is the engine's.
TEST_F(WindowUse, CaptionsSayWhatHappened)
{
    open_main_window();
    const struct {
        const char* caption;
        const char* shown;
    } cases[] = {{"fopen() error", "File error"},
                 {"CreateDirectory() error", "Can't create a folder"},
                 {"recv() error", "Connection error"},
                 {"Message parse error", "Message parse error"}};
    for (const auto& c : cases) {
        expect_box("Can't create header file", c.shown);
        message_box(window_display(), main, "Can't create header file", c.caption, MB_OK);
    }
    EXPECT_TRUE(all_modals_seen());
    EXPECT_EQ(status_part_text(hwndStatusBar, 1), "Not connected") << "no \"Winsock initialized\"";
}

} // namespace

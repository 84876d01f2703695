// The main window: its state at start, the days box, the sizing rules, the
// login check box, the menu, help, Stop and Quit.
#include "window_test.h"

#include <cstring>

namespace {

using MainWindow = WindowTest;

// The controls of the template, each with its place.
std::vector<std::pair<int, rect>> template_places(HWND main)
{
    // The places come in the template's order on each call, so two lists taken at different times
    // can be compared index by index.
    std::vector<std::pair<int, rect>> out;
    for (const control_template& c : main_dialog_template.controls)
        if (c.id != ID_NONE)
            out.emplace_back(c.id, window_rect(dialog_item(main, c.id)));
    return out;
}

bool same(const rect& a, const rect& b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

TEST_F(MainWindow, StartsReady)
{
    // Both folders are made before the window opens, because the server list is expected to show
    // the first at once and to leave "doc" out.
    make_folder_at("news.example.org");
    make_folder_at("doc");
    open_main_window();
    save_window_image(main, screenshot_path("main-window-start.png").c_str());

    EXPECT_TRUE(item_checked(main, ID_SHOWALL));
    EXPECT_FALSE(item_checked(main, ID_PASTDAYS));
    EXPECT_EQ(text_of(ID_DAYS), "1");
    struct {
        int id;
        bool ticked;
    } boxes[] = {
        {ID_ARTICLETEXT, false}, {ID_ATTACHMENTS, true}, {ID_URLS, false}, {ID_LOGIN_REQ, false}};
    for (auto b : boxes)
        EXPECT_EQ(item_checked(main, b.id), b.ticked) << b.id;
    EXPECT_EQ(gfPastDays, 0);
    EXPECT_EQ(gfBinaryAttachments, 1);
    // One sum checks three flags, which holds as long as none of them goes below 0.
    EXPECT_EQ(gfArticleText + gfURLs + gfLoginReq, 0);
    EXPECT_EQ(gfMakeLog, 1);
    EXPECT_EQ(gfDontSaveDups, 0);
    EXPECT_EQ(status_part_text(hwndStatusBar, 0), "Idle") << "where the progress bar shows later";
    EXPECT_EQ(status_part_text(hwndStatusBar, 1), "Not connected");
    EXPECT_EQ(status_part_text(hwndStatusBar, 2), "Ready");
    EXPECT_EQ(progress_position(hwndProgress), 0);
    EXPECT_EQ(text_of(IDC_SERVERNAME), "news.example.org");
    EXPECT_EQ(combo_items(dialog_item(main, IDC_SERVERNAME)),
              std::vector<std::string>{"news.example.org"});
    EXPECT_EQ(text_of(IDC_NEWSGROUP), "");
    EXPECT_EQ(pane(), "");
    EXPECT_TRUE(item_enabled(main, ID_SHOWHDRS));
    EXPECT_TRUE(item_enabled(main, ID_CHECKNEWS));

    // The template's texts, as the user reads them.
    for (const control_template& c : main_dialog_template.controls) {
        // Edit boxes are passed over because their text is what they contain, as the days box with
        // its "1", and controls without an id cannot be looked up.
        if (c.id != ID_NONE && c.kind != control_kind::edit) {
            EXPECT_EQ(text_of(c.id), c.text) << c.id;
        }
    }
    // The status bar's parts: 98 units, then halfway to the right end.
    int width = 0, height = 0;
    client_size(main, width, height);
    // The numbers are right edges, not widths, cut to whole pixels. With a first edge of 196 in a
    // window 800 wide, the second is (196 + 800) / 2 = 498, and -1 lets the last part run to the
    // window's end.
    EXPECT_EQ(aWidths[0], static_cast<int>(98 * x_proportion));
    EXPECT_EQ(aWidths[1], (aWidths[0] + width) / 2);
    EXPECT_EQ(aWidths[2], -1);
    EXPECT_EQ(window_rect(hwndProgress).right - window_rect(hwndProgress).left, aWidths[0]);
}

TEST_F(MainWindow, DialogUnitsComeFromTheFont)
{
    open_main_window();
    // The rectangle spans 400 by 266 units, and only its extent counts, not where it starts. If
    // 400 units map to 700 pixels, x_proportion has to be 700 / 400 = 1.75.
    rect r{10, 10, 410, 276};
    map_dialog_rect(main, r);
    EXPECT_FLOAT_EQ(x_proportion, static_cast<float>(r.right - r.left) / 400);
    EXPECT_FLOAT_EQ(y_proportion, static_cast<float>(r.bottom - r.top) / 266);
    // A unit is a quarter of a character across and an eighth of one down.
    EXPECT_GT(x_proportion, 1.0f);
    EXPECT_GT(y_proportion, 1.0f);
    // "Show Hea&ders" at 30, 85, 60 x 14 units.
    rect button = place_of(ID_SHOWHDRS);
    // Right and bottom are sums of place and size: 30 + 60 = 90 and 85 + 14 = 99.
    rect want{30, 85, 90, 99};
    map_dialog_rect(main, want);
    EXPECT_TRUE(same(button, want));
}

TEST_F(MainWindow, ClickingIntoTheDaysBoxSelectsPast)
{
    open_main_window();
    ASSERT_TRUE(item_checked(main, ID_SHOWALL));
    mouse_click(main, ID_DAYS);
    // The flag is waited for, since a mouse click may take effect only once its messages are
    // handled; the buttons are checked after that.
    ASSERT_TRUE(run_until([] { return gfPastDays == 1; }, 3000));
    EXPECT_TRUE(item_checked(main, ID_PASTDAYS));
    EXPECT_FALSE(item_checked(main, ID_SHOWALL));

    // "All" again by its radio button; the arrows step the days and wrap.
    click_item(main, ID_SHOWALL);
    EXPECT_EQ(gfPastDays, 0);
    // Arrow keys go to the control with the focus, so the days box must have it before the first
    // key.
    set_focus(dialog_item(main, ID_DAYS));
    pump_messages(30);
    // From 1 the three keys give 0, 10 and 0 again: the range is 0 to 10, and stepping below 0
    // lands on 10.
    press_key(main, key::down);
    EXPECT_EQ(text_of(ID_DAYS), "0");
    press_key(main, key::down);
    EXPECT_EQ(text_of(ID_DAYS), "10");
    press_key(main, key::up);
    EXPECT_EQ(text_of(ID_DAYS), "0");
}

TEST_F(MainWindow, OnlyThePaneAndTheNewsgroupBoxFollowTheSize)
{
    open_main_window();
    auto before = template_places(main);
    rect server_before = place_of(IDC_SERVERNAME);
    int width = 0, height = 0;
    client_size(main, width, height);

    resize_client(main, width + 240, height + 120);
    pump_messages(30);
    int w = 0, h = 0;
    client_size(main, w, h);
    // The distances below are measured from the new edges, so the test stops here if the window
    // did not take the size asked for.
    ASSERT_EQ(w, width + 240);
    ASSERT_EQ(h, height + 120);

    rect pane_place = place_of(IDC_EDIT2);
    // Left and top stay at fixed units while right and bottom keep their distance from the
    // window's edges, so the pane takes up all the growth. At 1.75 pixels a unit, the left edge is
    // 224 and the gap on the right 7.
    EXPECT_EQ(pane_place.left, static_cast<int>(128 * x_proportion));
    EXPECT_EQ(pane_place.top, static_cast<int>(30 * y_proportion));
    EXPECT_EQ(w - pane_place.right, static_cast<int>(4 * x_proportion));
    EXPECT_EQ(h - pane_place.bottom, static_cast<int>(16 * y_proportion));
    // Only the width of this box is checked against the window: its left edge stays and its right
    // edge moves along.
    rect groups = place_of(IDC_NEWSGROUP);
    EXPECT_EQ(groups.left, static_cast<int>(168 * x_proportion));
    EXPECT_EQ(w - groups.right, static_cast<int>(4 * x_proportion));
    rect bar = window_rect(hwndStatusBar);
    EXPECT_EQ(bar.left, 0);
    EXPECT_EQ(bar.right, w);
    EXPECT_EQ(bar.bottom, h);
    // The first edge stays, so a window 240 wider moves the second edge by half of that, 120.
    EXPECT_EQ(aWidths[1], (aWidths[0] + w) / 2);

    auto after = template_places(main);
    // No control of the template may move, so one that follows the window's size cannot be placed
    // by the template without failing here.
    for (std::size_t i = 0; i < before.size(); ++i)
        EXPECT_TRUE(same(before[i].second, after[i].second)) << "control " << before[i].first;
    EXPECT_TRUE(same(server_before, place_of(IDC_SERVERNAME)));
}

TEST_F(MainWindow, UntickingTheLoginForgetsIt)
{
    open_main_window();
    click_item(main, ID_LOGIN_REQ);
    EXPECT_EQ(gfLoginReq, 1);
    // With the box ticked and no login stored, a command asks first; this
    // one is refused afterwards for its empty newsgroup.
    expect_dialog(IDD_LOGINBOX, [](HWND dlg) {
        set_item_text(dlg, IDC_LOGIN_NAME, "reader");
        set_item_text(dlg, IDC_PASSWORD, "s3cret");
        click_item(dlg, IDOK);
    });
    expect_box("Please enter a newsgroup", "Kestrova");
    // Both boxes are announced before this click, as it comes back only when they have been
    // answered, the login first and the refusal second.
    click_item(main, ID_SHOWHDRS);
    EXPECT_STREQ(gszLoginName, "reader");
    EXPECT_STREQ(gszPassword, "s3cret");

    click_item(main, ID_LOGIN_REQ);
    EXPECT_EQ(gfLoginReq, 0);
    EXPECT_FALSE(item_checked(main, ID_LOGIN_REQ));
    const char zeros[SHORTBUFSIZE] = {};
    // The whole buffer is compared, not just the string: clearing the first byte alone would make
    // the string empty and leave the rest of the login in memory.
    EXPECT_EQ(std::memcmp(gszLoginName, zeros, SHORTBUFSIZE), 0);
    EXPECT_EQ(std::memcmp(gszPassword, zeros, SHORTBUFSIZE), 0);

    // Ticked again: the next command asks again.
    click_item(main, ID_LOGIN_REQ);
    // Only the login box is announced, since cancelling it ends the command before the newsgroup
    // is looked at.
    expect_dialog(IDD_LOGINBOX, [](HWND dlg) { click_item(dlg, IDCANCEL); });
    click_item(main, ID_SHOWHDRS);
    EXPECT_TRUE(all_modals_seen());
}

TEST_F(MainWindow, MenuAsInTheTable)
{
    open_main_window();
    struct {
        int id;
        const char* text;
        bool enabled;
    } items[] = {
        {IDM_OPEN_NZB, "&Open NZB...", true},
        {IDM_SAVE_NZB, "&Save matching headers as NZB...", true},
        {IDM_SHOW, "News&groups...", true},
        {IDM_BYSUBJECT, "Headers by subject", false},
        {IDM_BYARTICLENUMBER, "Headers by article number", false},
        {IDM_BYDATE, "Headers by date", false},
        {IDM_PREFS, "&Preferences...", true},
        {IDM_HELP_TOPICS, "&Help Topics", true},
        {IDM_ABOUT, "&About Kestrova...", true},
    };
    for (const auto& i : items) {
        // The texts include the & that marks the access key, so moving a key to another letter
        // fails here as well.
        EXPECT_EQ(menu_item_text(main, i.id), i.text);
        EXPECT_EQ(menu_item_enabled(main, i.id), i.enabled) << i.text;
    }
    choose_menu_item(main, IDM_BYDATE); // grayed until a header table is shown: nothing
    // Sent anyway, with no header table a sort item does nothing.
    for (int id : {IDM_BYSUBJECT, IDM_BYARTICLENUMBER, IDM_BYDATE})
        send_message(main, WM_COMMAND, static_cast<WPARAM>(id), 0);
    pump_messages(20);
    EXPECT_EQ(open_modal_count(), 0);
    EXPECT_TRUE(all_modals_seen());
}

TEST_F(MainWindow, F1AndHelpTopicsOpenTheHelpPage)
{
    open_main_window();
    press_key(main, key::f1);
    std::string by_key = help_viewer_file();
    EXPECT_TRUE(by_key.ends_with("/doc/Kestrova.hlp")) << by_key;
    close_help_viewer();
    // The viewer has to be seen empty first, or the check after the menu command could pass on the
    // page that F1 opened.
    EXPECT_EQ(help_viewer_file(), "");
    choose_menu_item(main, IDM_HELP_TOPICS);
    EXPECT_EQ(help_viewer_file(), by_key);

    // A help page in the working folder comes first.
    close_help_viewer();
    // The page is made while the window is already open, so the working folder has to be searched
    // at each request and not once at the start.
    make_folder_at("doc");
    write_whole_file("doc/Kestrova.hlp", "<html><body>local</body></html>");
    press_key(main, key::f1);
    EXPECT_EQ(help_viewer_file(), workdir + "/doc/Kestrova.hlp");
}

TEST_F(MainWindow, EnterPressesShowHeaders)
{
    open_main_window();
    for (int field : {IDC_SEARCHSTRING, IDC_NEWSGROUP}) {
        // (A refused start refills the server list, which empties the box.)
        set_item_text(main, IDC_SERVERNAME, "news.example");
        // The key goes to the field with the focus, and from either field it has to press the
        // button as a click would.
        set_focus(dialog_item(main, field));
        pump_messages(20);
        expect_box("Please enter a newsgroup", "Kestrova");
        press_key(main, key::enter);
        EXPECT_TRUE(all_modals_seen()) << field;
    }
}

TEST_F(MainWindow, StopAndQuit)
{
    open_main_window();
    click_item(main, ID_STOP); // nothing running: nothing happens
    EXPECT_EQ(engine_quit_signal(), 0);
    EXPECT_FALSE(quit_posted());
    EXPECT_EQ(status_part_text(hwndStatusBar, 2), "Ready");

    // Escape stops what runs (nothing here); it never quits.
    press_key(main, key::escape);
    pump_messages(20);
    EXPECT_FALSE(quit_posted()) << "Escape";

    struct {
        const char* label;
        std::function<void(HWND)> act;
    } ways[] = {
        {"Quit", [](HWND w) { click_item(w, ID_QUIT); }},
        {"close box", [](HWND w) { send_message(w, WM_CLOSE, 0, 0); }},
    };
    for (const auto& way : ways) {
        // The quit left by the way before is cleared, or the next way would pass without doing
        // anything. Quitting only posts a message, so the same window serves for both.
        clear_quit();
        way.act(main);
        // Starts at -1 so that the 0 expected below can only come from the quit itself.
        int code = -1;
        EXPECT_TRUE(quit_posted(&code)) << way.label;
        EXPECT_EQ(code, 0) << way.label;
        EXPECT_EQ(engine_quit_signal(), 0) << way.label << ": nothing was running";
    }
}

} // namespace

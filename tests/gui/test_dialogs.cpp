// The About box, the Preferences, the Login dialog and the List Newsgroups
// warning, opened from the real main window and answered as a user would.
#include "window_test.h"

#include <cstring>

namespace {

using Dialogs = WindowTest;

TEST_F(Dialogs, AboutClosesOnOkAndOnEscape)
{
    open_main_window();
    expect_dialog(IDD_ABOUTBOX, [](HWND dlg) {
        EXPECT_EQ(item_text(dlg, IDOK, 100), "OK");
        click_item(dlg, IDOK);
    });
    choose_menu_item(main, IDM_ABOUT);
    expect_dialog(IDD_ABOUTBOX, [](HWND dlg) { press_key(dlg, key::escape); });
    // The version is the project's own.
    int versions = 0;
    for (const control_template& c : about_box_template.controls)
        if (c.text && std::strncmp(c.text, "Version ", 8) == 0) {
            EXPECT_STREQ(c.text, "Version " KESTROVA_VERSION);
            ++versions;
        }
    EXPECT_EQ(versions, 1);
    choose_menu_item(main, IDM_ABOUT);
    EXPECT_TRUE(all_modals_seen());
    EXPECT_EQ(open_modal_count(), 0);
}

TEST_F(Dialogs, PreferencesKeepWhatOkTakesAndCancelDrops)
{
    open_main_window();
    // The rows run in order on the same preferences, so each starts from what the one before left.
    // Beginning at 1 and 0, Cancel changes nothing, two clicks on each box cancel out, and one
    // click on each gives 0 and 1, which Escape then leaves alone. Moving a row changes what the
    // following rows must expect.
    struct {
        const char* label;
        std::vector<int> clicks;
        int button;
        int make_log, dont_save_dups; // afterwards
    } cases[] = {
        {"log unticked, Cancel", {ID_MAKELOG}, IDCANCEL, 1, 0},
        {"both clicked twice, OK",
         {ID_MAKELOG, ID_DONTSAVEDUPS, ID_MAKELOG, ID_DONTSAVEDUPS},
         IDOK,
         1,
         0},
        {"both clicked once, OK", {ID_MAKELOG, ID_DONTSAVEDUPS}, IDOK, 0, 1},
        {"Escape", {ID_MAKELOG}, 0, 0, 1},
    };
    for (const auto& c : cases) {
        // Taken before the dialog opens, so the handler compares the boxes with the values left by
        // the previous row.
        int log_before = gfMakeLog, dups_before = gfDontSaveDups;
        expect_dialog(IDD_PREFSBOX, [&](HWND dlg) {
            // Opened, the boxes show the preferences as they stand.
            EXPECT_EQ(item_checked(dlg, ID_MAKELOG), log_before != 0) << c.label;
            EXPECT_EQ(item_checked(dlg, ID_DONTSAVEDUPS), dups_before != 0) << c.label;
            for (int id : c.clicks)
                click_item(dlg, id);
            // A button of 0 in the table stands for leaving with the Escape key.
            if (c.button)
                click_item(dlg, c.button);
            else
                press_key(dlg, key::escape);
        });
        choose_menu_item(main, IDM_PREFS);
        EXPECT_EQ(gfMakeLog, c.make_log) << c.label;
        EXPECT_EQ(gfDontSaveDups, c.dont_save_dups) << c.label;
    }
    EXPECT_TRUE(all_modals_seen());
}

TEST_F(Dialogs, LoginAsksForBothAndStaysOpenUntilGiven)
{
    open_main_window();
    // With this ticked and no login name stored, the next command opens the Login dialog before
    // doing its own checks.
    click_item(main, ID_LOGIN_REQ);
    // Nothing opens until the click on ID_SHOWHDRS further down. The first two boxes queued below
    // then appear while this handler is still running, one for each refused OK.
    expect_dialog(IDD_LOGINBOX, [&](HWND dlg) {
        EXPECT_TRUE(is_password_field(dlg, IDC_PASSWORD));
        EXPECT_FALSE(is_password_field(dlg, IDC_LOGIN_NAME));
        click_item(dlg, IDOK); // nothing typed
        EXPECT_TRUE(item_enabled(dlg, IDOK)) << "the dialog stays open";
        set_item_text(dlg, IDC_LOGIN_NAME, "reader");
        click_item(dlg, IDOK); // no password
        // A refused OK still stores the name, before the missing password is noticed. The Cancel
        // test below relies on the same behaviour.
        EXPECT_STREQ(gszLoginName, "reader");
        EXPECT_STREQ(gszPassword, "");
        set_item_text(dlg, IDC_PASSWORD, "s3cret");
        click_item(dlg, IDOK);
    });
    expect_box("Please enter a login name", "Login");
    expect_box("Please enter a password", "Login");
    // This box comes from the command itself, which goes on once the login is complete and finds
    // no newsgroup.
    expect_box("Please enter a newsgroup", "Kestrova");
    click_item(main, ID_SHOWHDRS);
    EXPECT_TRUE(all_modals_seen());
    EXPECT_STREQ(gszLoginName, "reader");
    EXPECT_STREQ(gszPassword, "s3cret");
    // The two messages belong to the Login dialog, not to the main window.
    ASSERT_EQ(modals_seen.size(), 4u);
    // The list is in order of opening: 0 is the Login dialog, 1 and 2 are its two refusals, 3 is
    // the command's own message. The size assertion above keeps these indexes in range.
    EXPECT_EQ(modals_seen[1].owner, modals_seen[0].window);
    EXPECT_EQ(modals_seen[2].owner, modals_seen[0].window);
    EXPECT_EQ(modals_seen[3].owner, main);

    // Stored: later commands do not ask again.
    expect_box("Please enter a newsgroup", "Kestrova");
    click_item(main, ID_SHOWHDRS);
    EXPECT_TRUE(all_modals_seen());
}

// Cancel in the Login dialog cancels the command (the server would only
// refuse it) and says so; what an earlier OK stored stays.
TEST_F(Dialogs, LoginCancelKeepsWhatOkStored)
{
    open_main_window();
    click_item(main, ID_LOGIN_REQ);
    expect_dialog(IDD_LOGINBOX, [&](HWND dlg) {
        // Longer than the stored name can be, so the same OK that stores it also shows the cut
        // from 300 to 255 characters.
        set_item_text(dlg, IDC_LOGIN_NAME, std::string(300, 'n'));
        click_item(dlg, IDOK); // the password is missing
        click_item(dlg, IDCANCEL);
    });
    expect_box("Please enter a password", "Login");
    click_item(main, ID_SHOWHDRS);
    // No newsgroup box is queued for this first command: Cancel ends it before that check, leaving
    // just the status text and an enabled button.
    EXPECT_EQ(status_part_text(hwndStatusBar, 1), "Login cancelled: the command was not started");
    EXPECT_TRUE(item_enabled(main, ID_SHOWHDRS));
    EXPECT_EQ(std::string(gszLoginName), std::string(255, 'n')) << "cut at 255 characters";
    EXPECT_STREQ(gszPassword, "");
    // The name stays stored, so the dialog is not shown again.
    expect_box("Please enter a newsgroup", "Kestrova");
    // The password is still empty here, so the stored name alone decides whether the dialog is
    // due.
    click_item(main, ID_SHOWHDRS);
    EXPECT_TRUE(all_modals_seen());
}

TEST_F(Dialogs, LoginShowsWhatIsStoredMasked)
{
    open_main_window();
    // The empty name makes the dialog appear, while the password gives it something to show. Both
    // are set before the command that opens it.
    std::strcpy(gszLoginName, "");
    std::strcpy(gszPassword, "kept");
    click_item(main, ID_LOGIN_REQ);
    expect_dialog(IDD_LOGINBOX, [&](HWND dlg) {
        // Masking affects only the display: reading the field still returns the real text.
        EXPECT_EQ(item_text(dlg, IDC_PASSWORD, SHORTBUFSIZE), "kept");
        EXPECT_TRUE(is_password_field(dlg, IDC_PASSWORD));
        press_key(dlg, key::escape);
    });
    click_item(main, ID_SHOWHDRS);
    EXPECT_TRUE(all_modals_seen());
}

TEST_F(Dialogs, WarningCancelAndEscapeAskForNothing)
{
    make_folder_at("news.example.org");
    open_main_window();
    for (bool by_escape : {false, true}) {
        // Whatever was typed is kept by the refill afterwards.
        set_item_text(main, IDC_SERVERNAME, "typed.example.org");
        expect_dialog(IDD_SHOWBOX, [by_escape](HWND dlg) {
            if (by_escape)
                press_key(dlg, key::escape);
            else
                click_item(dlg, IDCANCEL);
        });
        choose_menu_item(main, IDM_SHOW);
        EXPECT_EQ(status_part_text(hwndStatusBar, 2), "Ready");
        EXPECT_EQ(gnCommandsStarted, 0);
        EXPECT_EQ(text_of(IDC_SERVERNAME), "typed.example.org");
        EXPECT_EQ(combo_items(dialog_item(main, IDC_SERVERNAME)),
                  std::vector<std::string>{"news.example.org"});
    }
    EXPECT_TRUE(all_modals_seen());
}

TEST_F(Dialogs, WarningYesAsksForTheLoginFirstWhenDue)
{
    open_main_window();
    click_item(main, ID_LOGIN_REQ);
    // An empty server name makes the listing stop at a message box, so the order warning, login,
    // server check can be tested without a network.
    set_item_text(main, IDC_SERVERNAME, "");
    expect_dialog(IDD_SHOWBOX, [](HWND dlg) { click_item(dlg, IDOK); });
    expect_dialog(IDD_LOGINBOX, [](HWND dlg) {
        set_item_text(dlg, IDC_LOGIN_NAME, "reader");
        set_item_text(dlg, IDC_PASSWORD, "pw");
        press_key(dlg, key::enter); // OK is the default button
    });
    // The listing's start then wants a server.
    expect_box("Please enter the name of a news server", "Kestrova");
    choose_menu_item(main, IDM_SHOW);
    EXPECT_TRUE(all_modals_seen());
    EXPECT_STREQ(gszLoginName, "reader");
    // The command is already recorded when the missing server name stops it, so this shows that
    // the warning's OK led to the listing and not to another command.
    EXPECT_EQ(gnStateCmd, LIST_NEWSGROUPS);
    // No server folder was made in this test, so the refilled list holds only the placeholder.
    EXPECT_EQ(combo_items(dialog_item(main, IDC_SERVERNAME)),
              std::vector<std::string>{"<Enter a news server name>"});
}

} // namespace

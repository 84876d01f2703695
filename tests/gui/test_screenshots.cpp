// Pictures of each dialog as drawn, saved as PNG files under the build
// folder (screenshots/), for a person to look at; the main window's are
// taken by the tests that bring it to those states.
#include "window_test.h"

#include <filesystem>

namespace {

using Screenshots = WindowTest;

void take(HWND window, const std::string& name)
{
    std::string path = screenshot_path(name);
    EXPECT_TRUE(save_window_image(window, path.c_str())) << path;
    EXPECT_GT(std::filesystem::file_size(path), 1000u) << path;
}

TEST_F(Screenshots, EachDialog)
{
    open_main_window();
    struct {
        int template_id;
        const char* file;
        std::function<void()> open;
    } dialogs[] = {
        {IDD_ABOUTBOX, "about-box.png", [&] { choose_menu_item(main, IDM_ABOUT); }},
        {IDD_PREFSBOX, "preferences.png", [&] { choose_menu_item(main, IDM_PREFS); }},
        {IDD_SHOWBOX, "list-newsgroups-warning.png", [&] { choose_menu_item(main, IDM_SHOW); }},
        {IDD_LOGINBOX, "login.png",
         [&] {
             click_item(main, ID_LOGIN_REQ);
             click_item(main, ID_SHOWHDRS);
         }},
    };
    for (const auto& d : dialogs) {
        std::string file = d.file;
        expect_dialog(d.template_id, [file](HWND dlg) {
            if (file == "login.png") {
                set_item_text(dlg, IDC_LOGIN_NAME, "reader");
                set_item_text(dlg, IDC_PASSWORD, "not shown");
            }
            pump_messages(30);
            take(dlg, file);
            press_key(dlg, key::escape);
        });
        // The steps run in the order the modals open: the dialog comes
        // before the message that follows it.
        d.open();
    }
    // A message box, as the engine and the driver show them.
    click_item(main, ID_LOGIN_REQ);
    expect_box("Please enter a newsgroup", "Kestrova", IDOK, [](HWND box) {
        pump_messages(30);
        take(box, "message-box.png");
    });
    click_item(main, ID_SHOWHDRS);
    // The file chooser of File > Open NZB..., cancelled.
    set_item_text(main, IDC_SERVERNAME, "news.example");
    expect_file_chooser("Open NZB", "", [](HWND chooser) {
        pump_messages(30);
        take(chooser, "open-nzb-chooser.png");
    });
    choose_menu_item(main, IDM_OPEN_NZB);
    EXPECT_TRUE(all_modals_seen());
}

} // namespace

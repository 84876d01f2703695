// The main window: its state at start, the days box, the sizing rules, the
// login check box, the menu, help, Stop and Quit.
#include "window_test.h"

namespace {

using MainWindow = WindowTest;

TEST_F(MainWindow, StartsReady)
{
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
    EXPECT_EQ(gfArticleText + gfURLs + gfLoginReq, 0);
    EXPECT_EQ(status_part_text(hwndStatusBar, 1), "Winsock initialized\r\n");
    EXPECT_EQ(status_part_text(hwndStatusBar, 2), "Ready");
    EXPECT_EQ(progress_position(hwndProgress), 0);
    EXPECT_EQ(text_of(IDC_SERVERNAME), "news.example.org");
    EXPECT_EQ(combo_items(dialog_item(main, IDC_SERVERNAME)),
              std::vector<std::string>{"news.example.org"});
    EXPECT_EQ(pane(), "");
    EXPECT_TRUE(item_enabled(main, ID_SHOWHDRS));
    EXPECT_TRUE(item_enabled(main, ID_CHECKNEWS));
}

} // namespace

// Get Articles over several connections in the window: the preference in
// the Preferences dialog, and a whole run against the canned news server
// that leaves what one connection leaves and makes the window ready again.
#include "window_test.h"

#include "article_conversation.h"
#include "canned_news_server.h"

#include <filesystem>

namespace {

// Six articles, each carrying the same uuencoded fixture (sharutils'
// uuencode), so the duplicate numbering shows the order of writing.
std::vector<canned_article> articles(std::vector<header_record>& records)
{
    std::string uu = read_whole_file(std::string(KESTROVA_FIXTURES) + "/sample.uue");
    std::vector<canned_article> out;
    for (unsigned n = 1; n <= 6; ++n) {
        std::string subject = "Sample part " + std::to_string(n);
        std::string text = "From: dana@example.net\nSubject: " + subject + "\nMessage-ID: <s" +
                           std::to_string(n) + "@example.net>\n\n" + uu;
        // The number and Message-ID here match the header record and the text built above, so a
        // record picked by the search leads to the article the server holds under that number.
        out.push_back({n, "<s" + std::to_string(n) + "@example.net>", text});
        records.push_back({n, subject, body_line_count(text)});
    }
    return out;
}

class ConnectionsWindow : public WindowTest {
  protected:
    // Polled by run_until. The command flag, the state, both buttons and the socket must all
    // agree, so a run that has stopped but still holds a connection does not count as finished.
    bool finished() const
    {
        return !gfCommandRunning && gnAppState == QUITTING && item_enabled(main, ID_SHOWHDRS) &&
               item_enabled(main, ID_CHECKNEWS) && !engine_socket_open();
    }
};

} // namespace

TEST_F(ConnectionsWindow, PreferenceTakesOneToThirtyTwo)
{
    open_main_window();
    EXPECT_EQ(gnConnections, 1);
    // The expectation is set before the menu item that opens the dialog, and each expected box
    // before the click that raises it.
    expect_dialog(IDD_PREFSBOX, [&](HWND dlg) {
        EXPECT_EQ(item_text(dlg, ID_CONNECTIONS, 16), "1");
        // 0 and 33 lie just outside the range. A refused OK leaves the dialog open, so the same
        // callback can go on to enter 3.
        set_item_text(dlg, ID_CONNECTIONS, "0");
        expect_box("Please enter a number of connections from 1 to 32", "Preferences");
        click_item(dlg, IDOK);
        set_item_text(dlg, ID_CONNECTIONS, "33");
        expect_box("Please enter a number of connections from 1 to 32", "Preferences");
        click_item(dlg, IDOK);
        set_item_text(dlg, ID_CONNECTIONS, "3");
        click_item(dlg, IDOK);
    });
    choose_menu_item(main, IDM_PREFS);
    EXPECT_TRUE(all_modals_seen());
    EXPECT_EQ(gnConnections, 3);
}

TEST_F(ConnectionsWindow, GetArticlesOverThreeConnections)
{
    std::vector<header_record> records;
    // articles() also fills records, so this must come before the header file is written from
    // them.
    canned_news_server server("alt.test", articles(records));
    // The same string names the folder and is typed as the server, so the window finds the header
    // file written below.
    const std::string name = "127.0.0.1:" + std::to_string(server.port());
    make_folder_at(name);
    write_header_file(name + "/alt.test.log", records);
    open_main_window();
    gnConnections = 3;
    set_item_text(main, IDC_SERVERNAME, name);
    set_item_text(main, IDC_NEWSGROUP, "alt.test");
    set_item_text(main, IDC_SEARCHSTRING, "sample*");
    click_item(main, ID_CHECKNEWS);
    ASSERT_TRUE(run_until([&] { return finished(); }));
    EXPECT_TRUE(all_modals_seen());
    // Two is enough to prove that the work was shared; the third connection is not demanded.
    EXPECT_GE(server.connections(), 2);
    std::string original = read_whole_file(std::string(KESTROVA_FIXTURES) + "/sample.bin");
    const std::string folder = name + "/Attachments/alt.test/";
    EXPECT_EQ(read_whole_file(folder + "sample.bin"), original);
    // The first file keeps its plain name and the n-th gets n-1, so six articles end at
    // sample.5.bin.
    EXPECT_EQ(read_whole_file(folder + "sample.5.bin"), original);
    std::string log = read_whole_file(folder + "log.txt");
    // The attachments are identical, so only the log can tie a file name to its article.
    EXPECT_NE(log.find("Subject: Sample part 1\r\nFile: sample.bin\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Subject: Sample part 6\r\nFile: sample.5.bin\r\n"), std::string::npos)
        << log;
    std::vector<std::string> shown = status_texts(1);
    // Stops the test here, since back() on an empty vector is undefined.
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), "Saved 6 attached files from 6 articles matching search string");
    // No temporary file is left behind.
    for (const auto& e : std::filesystem::directory_iterator(name))
        EXPECT_NE(e.path().filename().string().rfind(".kestrova-", 0), 0u) << e.path();
}

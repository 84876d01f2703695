// NZB files in the window: File > Open NZB... downloads the set nyuu posted
// (its own NZB, its own articles, served by the canned news server) to the
// bytes nyuu was given; File > Save matching headers as NZB... writes an NZB
// the reader takes back; Cancel in either chooser does nothing.
#include "window_test.h"

#include "canned_news_server.h"
#include "nzb/nzb.h"
#include "platform/fs.h"

#include <filesystem>
#include <sys/stat.h>

namespace {

// Root of the test data. Under it the tests read the articles in posts/nyuu, the finished files in
// expected/nyuu and the NZB itself, nyuu.nzb.
const std::string FIXTURES = KESTROVA_BINARY_FIXTURES;

// nyuu's articles, numbered in the order of their file names.
std::vector<canned_article> nyuu_articles()
{
    return canned_articles_in(FIXTURES + "/posts/nyuu");
}

class NzbWindow : public WindowTest {
  protected:
    bool finished() const
    {
        return !gfCommandRunning && gnAppState == QUITTING && item_enabled(main, ID_SHOWHDRS) &&
               item_enabled(main, ID_CHECKNEWS) && !engine_socket_open();
    }
    // The names in a folder, hidden ones included; empty when it is missing.
    static std::vector<std::string> names_in(const std::string& folder)
    {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder, ec))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// A header file of yencode's three-part post and a record of an earlier
// version (no Message-ID) that matches as well, and one that does not.
const char* const HEADERS =
    "4 1 4\r\n"
    "1\t770\t103500\tTue, 01 Dec 2026 10:00:00 +0000\tPoster <poster@example.test>\t"
    "\"random300k.bin\" yEnc (1/3) 300000 bytes\t<ymulti.1@example.test>\r\n"
    "2\t12\t900\tTue, 01 Dec 2026 10:00:00 +0000\tPoster <poster@example.test>\t"
    "notes about something else\t<other.2@example.test>\r\n"
    "3\t770\t103400\tTue, 01 Dec 2026 10:00:00 +0000\tPoster <poster@example.test>\t"
    "\"random300k.bin\" yEnc (3/3) 300000 bytes\t<ymulti.3@example.test>\r\n"
    "4\t770\t103300\tTue, 01 Dec 2026 10:00:00 +0000\tPoster <poster@example.test>\t"
    "\"random300k.bin\" yEnc (2/3) 300000 bytes\t<ymulti.2@example.test>\r\n"
    "5\t10\t800\tMon, 30 Nov 2026 09:00:00 +0000\tPoster <poster@example.test>\t"
    "random300k.bin checksums\r\n";

} // namespace

TEST_F(NzbWindow, OpenNzbDownloadsTheSetNyuuPosted)
{
    canned_news_server server("kestrova.test", nyuu_articles());
    // The server picks the port, so the name is built after it has started. The same string is the
    // folder the files are saved under.
    const std::string name = "127.0.0.1:" + std::to_string(server.port());
    open_main_window();
    set_item_text(main, IDC_SERVERNAME, name);
    // The chooser's answer is set up before the menu item is chosen, because the chooser is modal
    // and opens while the command is handled.
    expect_file_chooser("Open NZB", FIXTURES + "/nyuu.nzb");
    choose_menu_item(main, IDM_OPEN_NZB);
    // Asserted, since the files below are complete only once the command has ended.
    ASSERT_TRUE(run_until([&] { return finished(); }));
    EXPECT_TRUE(all_modals_seen());
    EXPECT_FALSE(item_visible(hwndProgress));

    // Every file of the set, byte for byte, in Attachments/<the NZB's name>/.
    const std::string folder = name + "/Attachments/nyuu/";
    std::vector<std::string> expected = names_in(FIXTURES + "/expected/nyuu");
    // A missing folder of expected files would give an empty list, and the loop below would pass
    // without comparing anything.
    ASSERT_FALSE(expected.empty());
    for (const std::string& f : expected)
        EXPECT_TRUE(read_whole_file(folder + f) ==
                    read_whole_file(FIXTURES + "/expected/nyuu/" + f))
            << f << " differs";
    std::vector<std::string> shown = status_texts(1);
    ASSERT_FALSE(shown.empty());
    // The rfind from position 0 tests for a prefix, so the status text may go on after these
    // words.
    EXPECT_EQ(shown.back().rfind("Saved 4 files from 11 segments of the NZB", 0), 0u)
        << shown.back();
    std::vector<std::string> part2 = status_texts(2);
    ASSERT_FALSE(part2.empty());
    EXPECT_EQ(part2.back(), "Finished");
}

TEST_F(NzbWindow, OpenNzbRefusesABadFileBeforeConnecting)
{
    open_main_window();
    set_item_text(main, IDC_SERVERNAME, "127.0.0.1:1");
    // The file element is never closed, so the XML is cut short.
    write_whole_file("broken.nzb", "<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\"><file>");
    expect_file_chooser("Open NZB", workdir + "/broken.nzb");
    std::string shown_error;
    // The box is matched by its caption and its text is put into shown_error. That string has to
    // live until the box has been shown.
    expect_box_captioned("NZB file error", &shown_error);
    choose_menu_item(main, IDM_OPEN_NZB);
    pump_messages(50);
    EXPECT_TRUE(all_modals_seen());
    EXPECT_NE(shown_error.find("broken.nzb"), std::string::npos) << shown_error;
    // No conversation was created, which shows that the file is read and refused before the server
    // is contacted.
    EXPECT_EQ(gpConversation, nullptr);
    EXPECT_FALSE(gfCommandRunning);
}

TEST_F(NzbWindow, CancelInEitherChooserDoesNothing)
{
    make_folder_at("news.example");
    write_whole_file("news.example/alt.test.log", HEADERS);
    open_main_window();
    set_item_text(main, IDC_SERVERNAME, "news.example");
    set_item_text(main, IDC_NEWSGROUP, "alt.test");
    set_item_text(main, IDC_SEARCHSTRING, "*random300k*");
    // Taken after the window is open and the fields are set, so that only changes made by the two
    // commands would show. The header file and pattern would give the save something to write if
    // it were not cancelled.
    std::vector<std::string> before = names_in(".");
    std::size_t statuses = recorded_status_texts().size();

    expect_file_chooser("Open NZB", "");
    choose_menu_item(main, IDM_OPEN_NZB);
    expect_file_chooser("Save matching headers as NZB", "");
    choose_menu_item(main, IDM_SAVE_NZB);
    pump_messages(50);
    EXPECT_TRUE(all_modals_seen());
    EXPECT_EQ(gpConversation, nullptr);
    EXPECT_FALSE(gfCommandRunning);
    EXPECT_EQ(names_in("."), before);
    EXPECT_EQ(names_in("news.example"), std::vector<std::string>{"alt.test.log"});
    // Even the status bar stays untouched: a cancelled command adds no text to the record.
    EXPECT_EQ(recorded_status_texts().size(), statuses);
}

TEST_F(NzbWindow, SaveWritesTheMatchingSetsAndSaysWhatWasLeftOut)
{
    make_folder_at("news.example");
    write_whole_file("news.example/alt.test.log", HEADERS);
    open_main_window();
    set_item_text(main, IDC_SERVERNAME, "news.example");
    set_item_text(main, IDC_NEWSGROUP, "alt.test");
    set_item_text(main, IDC_SEARCHSTRING, "*random300k*");
    const std::string target = workdir + "/random.nzb";
    expect_file_chooser("Save matching headers as NZB", target);
    // Of the five records, four match the pattern. Records 1, 3 and 4 carry a Message-ID and
    // become the 3 articles of one file; record 5 has none and is the 1 left out. Record 2 does
    // not match and is not counted.
    expect_box("Wrote 1 file of 3 articles to " + target +
                   "\r\n1 matching headers have no Message-ID (kept by an earlier version) and "
                   "were left out; delete alt.test.log and press Show Headers to have them.",
               "Save as NZB");
    choose_menu_item(main, IDM_SAVE_NZB);
    pump_messages(50);
    EXPECT_TRUE(all_modals_seen());

    // The result is read back through the program's own reader, so the test does not depend on how
    // the XML is laid out.
    std::vector<nzb_file> files;
    std::string error;
    ASSERT_TRUE(read_nzb_file(
        target.c_str(),
        [&](nzb_file&& f) {
            files.push_back(std::move(f));
            return true;
        },
        error))
        << error;
    // Asserted because the lines below index into the list; the segment count is asserted for the
    // same reason.
    ASSERT_EQ(files.size(), 1u);
    // The file takes its subject from part 1.
    EXPECT_EQ(files[0].subject, "\"random300k.bin\" yEnc (1/3) 300000 bytes");
    EXPECT_EQ(files[0].poster, "Poster <poster@example.test>");
    ASSERT_EQ(files[0].segments.size(), 3u);
    const char* ids[] = {"<ymulti.1@example.test>", "<ymulti.2@example.test>",
                         "<ymulti.3@example.test>"};
    // The header file lists the parts as 1, 3, 2, but the NZB must have them in part order. The
    // sizes are therefore those of records 1, 4 and 3: 103500, 103300, 103400.
    const std::uint64_t bytes[] = {103500, 103300, 103400};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(files[0].segments[i].number, i + 1);
        EXPECT_EQ(files[0].segments[i].message_id, ids[i]);
        EXPECT_EQ(files[0].segments[i].bytes, bytes[i]);
    }
    // Written whole under a hidden name, then renamed: nothing else is left.
    EXPECT_EQ(names_in(workdir), (std::vector<std::string>{"news.example", "random.nzb"}));
}

TEST_F(NzbWindow, SaveLeavesAFileItMayNotReplaceAsItWas)
{
    make_folder_at("news.example");
    write_whole_file("news.example/alt.test.log", HEADERS);
    write_whole_file("kept.nzb", "an older NZB");
    // On POSIX a rename needs write permission on the folder, not on the file it replaces, so this
    // mode alone would not stop a new file from being renamed over the old one.
    ASSERT_EQ(chmod("kept.nzb", 0444), 0);
    open_main_window();
    set_item_text(main, IDC_SERVERNAME, "news.example");
    set_item_text(main, IDC_NEWSGROUP, "alt.test");
    set_item_text(main, IDC_SEARCHSTRING, "*random300k*");
    expect_file_chooser("Save matching headers as NZB", workdir + "/kept.nzb");
    std::string shown_error;
    expect_box_captioned("Save as NZB", &shown_error);
    choose_menu_item(main, IDM_SAVE_NZB);
    pump_messages(50);
    EXPECT_TRUE(all_modals_seen());
    EXPECT_NE(shown_error.find("kept.nzb"), std::string::npos) << shown_error;
    EXPECT_EQ(read_whole_file("kept.nzb"), "an older NZB");
    // The listing includes hidden names, so a temporary file left behind by the refused save would
    // show up here.
    EXPECT_EQ(names_in(workdir), (std::vector<std::string>{"kept.nzb", "news.example"}));
}

TEST_F(NzbWindow, SaveWithNothingMatchingWritesNothing)
{
    make_folder_at("news.example");
    write_whole_file("news.example/alt.test.log", HEADERS);
    open_main_window();
    set_item_text(main, IDC_SERVERNAME, "news.example");
    set_item_text(main, IDC_NEWSGROUP, "alt.test");
    set_item_text(main, IDC_SEARCHSTRING, "*nothing like it*");
    // The chooser still comes up although nothing will match; the chosen name must then not appear
    // in the folder.
    expect_file_chooser("Save matching headers as NZB", workdir + "/none.nzb");
    expect_box("No headers of alt.test match *nothing like it*: nothing was written",
               "Save as NZB");
    choose_menu_item(main, IDM_SAVE_NZB);
    pump_messages(50);
    EXPECT_TRUE(all_modals_seen());
    EXPECT_EQ(names_in(workdir), std::vector<std::string>{"news.example"});
}

TEST_F(NzbWindow, SaveWithoutHeadersAsksForShowHeadersFirst)
{
    open_main_window();
    set_item_text(main, IDC_SERVERNAME, "news.example");
    set_item_text(main, IDC_NEWSGROUP, "alt.test");
    set_item_text(main, IDC_SEARCHSTRING, "*");
    // No header file exists in this test. No chooser is expected either: the command is refused
    // before it asks where to save.
    expect_box("There are no headers of alt.test from news.example yet: press Show Headers first",
               "Save as NZB");
    choose_menu_item(main, IDM_SAVE_NZB);
    pump_messages(50);
    EXPECT_TRUE(all_modals_seen());
}

// Stop while the segments come slowly: the command ends within a second,
// the window is ready again; a second NZB meanwhile is offered the chooser
// (it would be queued).
TEST_F(NzbWindow, StopEndsASlowDownloadAndTheWindowIsReadyAgain)
{
    canned_news_server server("kestrova.test", nyuu_articles(), [](int) {
        canned_behaviour slow;
        slow.delay_ms = 300;
        return slow;
    });
    const std::string name = "127.0.0.1:" + std::to_string(server.port());
    open_main_window();
    set_item_text(main, IDC_SERVERNAME, name);
    expect_file_chooser("Open NZB", FIXTURES + "/nyuu.nzb");
    choose_menu_item(main, IDM_OPEN_NZB);
    ASSERT_TRUE(run_until([&] { return gnAppState == WAITING_FOR_BODY_REPLY; }, 5000));
    EXPECT_TRUE(item_visible(hwndProgress));
    // A download leaves the buttons to the user: another is queued.
    EXPECT_TRUE(item_enabled(main, ID_CHECKNEWS));
    expect_file_chooser("Open NZB", "");
    choose_menu_item(main, IDM_OPEN_NZB);
    click_item(main, ID_STOP);
    ASSERT_TRUE(run_until([&] { return finished(); }, 1500));
    EXPECT_TRUE(all_modals_seen());
    EXPECT_EQ(status_part_text(hwndStatusBar, 2), "Stopped");
    EXPECT_FALSE(item_visible(hwndProgress));
    // Nothing incomplete was put under a final name.
    EXPECT_NE(read_whole_file(name + "/Attachments/nyuu/holiday.bin").size(), 250000u);
}

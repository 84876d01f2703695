// Every wait of a command ends: Stop (the button or Escape) within a second
// whatever the command waits for, and the time limit by itself when a server
// accepts the connection and then stays silent. Afterwards the window is
// ready and the next command runs. The scripted server on 127.0.0.1 plays
// the silent servers.
#include "window_test.h"

#include "news_spool.h"
#include "tcp_script_server.h"

#include <chrono>
#include <filesystem>

namespace {

using namespace std::chrono;

const std::string greeting = "200 news.example.com ready\r\n";

class Waits : public WindowTest {
  protected:
    std::string name(const tcp_script_server& s) const
    {
        return "127.0.0.1:" + std::to_string(s.port());
    }

    bool ready() const
    {
        return gnAppState == QUITTING && !gfCommandRunning && !engine_socket_open() &&
               item_enabled(main, ID_SHOWHDRS) && item_enabled(main, ID_CHECKNEWS);
    }

    void show_headers(const tcp_script_server& s)
    {
        set_item_text(main, IDC_SERVERNAME, name(s));
        set_item_text(main, IDC_NEWSGROUP, "alt.test");
        click_item(main, ID_SHOWHDRS);
    }

    // A newsgroup list that goes through, on the server's next connection.
    static std::vector<script_step> listing()
    {
        return {say(greeting), hear("LIST NEWSGROUPS\r\n"), say("215 list\r\nalt.a\tA\r\n.\r\n"),
                hear("QUIT\r\n")};
    }

    // The next command, against a server that answers.
    void list_newsgroups_runs()
    {
        tcp_script_server s(listing());
        set_item_text(main, IDC_SERVERNAME, name(s));
        expect_dialog(IDD_SHOWBOX, [](HWND dlg) { click_item(dlg, IDOK); });
        choose_menu_item(main, IDM_SHOW);
        ASSERT_TRUE(run_until([&] { return ready() && pane() == "alt.a\tA\r\n"; }, 10000))
            << s.transcript();
    }
};

// A news spool's first records, then silence: Stop while the overview data
// is on its way.
std::vector<script_step> silent_mid_transfer()
{
    const news_spool spool(1, 40);
    std::string data = spool.xover_data(1, 40);
    return {say(greeting),
            hear("GROUP alt.test\r\n"),
            say("211 40 1 40 alt.test\r\n"),
            hear("LIST OVERVIEW.FMT\r\n"),
            say(standard_overview_format),
            hear("XOVER 1-40\r\n"),
            say(data.substr(0, 700)),
            wait_ms(60000)};
}

TEST_F(Waits, StopEndsTheCommandWithinASecondWhateverItWaitsFor)
{
    const struct {
        const char* label;
        std::vector<script_step> script;
        int waiting_state; // the engine's state while the server is silent
        std::function<void(HWND)> stop;
    } cases[] = {
        {"greeting, Stop", {wait_ms(60000)}, CONNECTING, [](HWND w) { click_item(w, ID_STOP); }},
        {"greeting, Escape",
         {wait_ms(60000)},
         CONNECTING,
         [](HWND w) { press_key(w, key::escape); }},
        {"reply to GROUP",
         {say(greeting), hear("GROUP alt.test\r\n"), wait_ms(60000)},
         WAITING_FOR_GROUP_REPLY,
         [](HWND w) { click_item(w, ID_STOP); }},
        {"mid-transfer", silent_mid_transfer(), READING_XOVER_DATA,
         [](HWND w) { click_item(w, ID_STOP); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        open_main_window();
        tcp_script_server server(c.script);
        show_headers(server);
        ASSERT_TRUE(run_until([&] { return gnAppState == c.waiting_state; }, 10000))
            << server.transcript();
        pump_messages(100);
        EXPECT_TRUE(item_visible(hwndProgress)) << "the progress bar shows while a command runs";

        auto pressed = steady_clock::now();
        c.stop(main);
        ASSERT_TRUE(run_until([&] { return ready(); }, 5000));
        EXPECT_LT(steady_clock::now() - pressed, milliseconds(1000));
        EXPECT_FALSE(quit_posted()) << "Stop and Escape never quit";
        EXPECT_EQ(status_part_text(hwndStatusBar, 2), "Stopped");
        EXPECT_FALSE(item_visible(hwndProgress));

        // The next command runs.
        list_newsgroups_runs();
        EXPECT_EQ(status_part_text(hwndStatusBar, 2), "Finished");
        EXPECT_TRUE(all_modals_seen());
        destroy_window(main);
        main = nullptr;
    }
}

// The records that came before Stop are kept; the file stays marked as
// unfinished so that the next run fetches the rest.
TEST_F(Waits, StopMidTransferKeepsWhatArrived)
{
    open_main_window();
    tcp_script_server server(silent_mid_transfer());
    show_headers(server);
    ASSERT_TRUE(run_until([] { return gnAppState == READING_XOVER_DATA; }, 10000));
    pump_messages(100);
    save_window_image(main, screenshot_path("main-window-during-fetch.png").c_str());
    click_item(main, ID_STOP);
    ASSERT_TRUE(run_until([&] { return ready(); }, 5000));
    std::string file = read_whole_file(name(server) + "/alt.test.log");
    EXPECT_TRUE(file.starts_with(range_line(40, 1, 40) + "1\t")) << file.substr(0, 80);
    EXPECT_TRUE(file.ends_with("\r\n"));
    EXPECT_TRUE(std::filesystem::exists(name(server) + "/.unfinished/alt.test"));
}

TEST_F(Waits, TheTimeLimitEndsASilentServerByItself)
{
    open_main_window();
    gnTimeLimit = 1;
    tcp_script_server server({say(greeting), hear("GROUP alt.test\r\n"), wait_ms(60000)});
    show_headers(server);
    ASSERT_TRUE(run_until([] { return gnAppState == WAITING_FOR_GROUP_REPLY; }, 10000));
    auto waiting = steady_clock::now();
    expect_box("The news server sent nothing for 1 second", "Timeout");
    ASSERT_TRUE(run_until([&] { return ready() && all_modals_seen(); }, 5000));
    auto waited = steady_clock::now() - waiting;
    EXPECT_GE(waited, milliseconds(900));
    EXPECT_LT(waited, milliseconds(3000));
    EXPECT_EQ(status_part_text(hwndStatusBar, 2), "Timed out");
    list_newsgroups_runs();
}

// A command runs on its own thread: a box the window shows meanwhile (a
// second command refused) holds nothing up, and the time limit ends the
// silent server while the box is still open.
TEST_F(Waits, TheTimeLimitRunsWhileTheWindowShowsABox)
{
    open_main_window();
    gnTimeLimit = 1;
    tcp_script_server server({say(greeting), hear("GROUP alt.test\r\n"), wait_ms(60000)});
    show_headers(server);
    ASSERT_TRUE(run_until([] { return gnAppState == WAITING_FOR_GROUP_REPLY; }, 10000));
    expect_box("A command is already running. Wait for it to finish or press Stop.", "Kestrova",
               IDOK, [this](HWND) { EXPECT_TRUE(run_until([&] { return ready(); }, 5000)); });
    expect_box("The news server sent nothing for 1 second", "Timeout");
    send_message(main, WM_COMMAND, ID_LIST_NEWSGROUPS, 0);
    ASSERT_TRUE(run_until([&] { return ready() && all_modals_seen(); }, 5000));
    EXPECT_EQ(status_part_text(hwndStatusBar, 2), "Timed out");
}

TEST_F(Waits, TheTimeLimitIsAPreference)
{
    open_main_window();
    EXPECT_EQ(gnTimeLimit, 120) << "as the command-line driver's";
    const struct {
        const char* typed;
        int limit; // 0: refused
    } cases[] = {{"30", 30}, {" 86400 ", 86400}, {"0", 0}, {"86401", 0}, {"2 m", 0}, {"", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        gnTimeLimit = 120;
        std::string typed = c.typed;
        expect_dialog(IDD_PREFSBOX, [typed](HWND dlg) {
            EXPECT_EQ(item_text(dlg, ID_TIMELIMIT, 64), "120");
            set_item_text(dlg, ID_TIMELIMIT, typed);
            click_item(dlg, IDOK);
            if (item_visible(dlg)) // refused: the dialog stays
                click_item(dlg, IDCANCEL);
        });
        if (c.limit == 0)
            expect_box("Please enter a time limit of 1 to 86400 seconds", "Preferences");
        choose_menu_item(main, IDM_PREFS);
        EXPECT_EQ(gnTimeLimit, c.limit ? c.limit : 120);
        EXPECT_TRUE(all_modals_seen());
    }
}

} // namespace

// The window's settings between runs (the preferences and the server list,
// a kept nntps server staying nntps), the server's own words in a refusal,
// the keyboard on the All/Past choice, and what a screen reader is told:
// through Qt's accessibility layer offscreen, and over AT-SPI when the test
// runs under tests/gui/on-xvfb.sh with the accessibility bus.
#include "window_test.h"

#include "platform/secret_store.h"
#include "tcp_script_server.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

const std::string greeting = "200 news.example.com ready\r\n";

class WindowSettings : public WindowTest {
  protected:
    // Closes the window and starts the program's state over, as a new run
    // in the same working folder and config folder would.
    void restart()
    {
        destroy_window(main);
        main = nullptr;
        pump_messages(20);
        reset_frontend_state();
        gfCompress = 0;
        open_main_window();
    }

    bool finished() const
    {
        return gnAppState == QUITTING && item_enabled(main, ID_SHOWHDRS) && !engine_socket_open();
    }

    // The Preferences dialog, handled by `act`, then OK.
    void in_preferences(std::function<void(HWND)> act)
    {
        expect_dialog(IDD_PREFSBOX, [act](HWND dlg) {
            act(dlg);
            click_item(dlg, IDOK);
        });
        choose_menu_item(main, IDM_PREFS);
        EXPECT_TRUE(all_modals_seen());
    }

    // What AT-SPI tells a screen reader about this process's windows
    // (tests/gui/atspi_tree.py), read while the window answers; empty when
    // there is no accessibility bus.
    std::string screen_reader_view()
    {
        if (!getenv("KESTROVA_TEST_ATSPI"))
            return {};
        int out[2];
        if (pipe(out) != 0)
            return {};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string script = std::string(KESTROVA_SOURCE_DIR) + "/tests/gui/atspi_tree.py";
        std::string pid = std::to_string(getpid());
        // Debian's pyatspi is for Debian's own Python.
        std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
        char* argv[] = {python.data(), script.data(), pid.data(), nullptr};
        pid_t child = 0;
        int spawned = posix_spawnp(&child, python.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (spawned != 0) {
            close(out[0]);
            return {};
        }
        fcntl(out[0], F_SETFL, O_NONBLOCK);
        std::string text;
        int status = 0;
        bool ended = run_until(
            [&] {
                char buf[4096];
                ssize_t n;
                while ((n = read(out[0], buf, sizeof buf)) > 0)
                    text.append(buf, static_cast<std::size_t>(n));
                return waitpid(child, &status, WNOHANG) == child;
            },
            30000);
        if (!ended) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        char buf[4096];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0)
            text.append(buf, static_cast<std::size_t>(n));
        close(out[0]);
        if (ended && WIFEXITED(status) && WEXITSTATUS(status) == 77)
            return {}; // no pyatspi: skipped
        EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
        return text;
    }
};

TEST_F(WindowSettings, PreferencesAndServersSurviveARestart)
{
    make_folder_at("certs");
    write_whole_file("certs/ca.pem", "not read here\n");
    open_main_window();
    in_preferences([&](HWND dlg) {
        set_item_text(dlg, ID_TIMELIMIT, "30");
        set_item_text(dlg, ID_CONNECTIONS, "3");
        set_item_text(dlg, ID_NEWEST, "500");
        set_item_text(dlg, ID_MAX_ARTICLE, "200");
        click_item(dlg, ID_MAKELOG); // off
        click_item(dlg, ID_STARTTLS);
        // The authorities file by its Browse button.
        expect_file_chooser("Trusted certificate authorities", workdir + "/certs/ca.pem");
        click_item(dlg, ID_CABROWSE);
        // Two servers; the second moved up to be the first.
        click_item(dlg, ID_SERVER_ADD);
        set_item_text(dlg, IDC_SERVER_NAME, "news.example.org");
        set_item_text(dlg, IDC_SERVER_CONNECTIONS, "8");
        click_item(dlg, ID_SERVER_ADD);
        set_item_text(dlg, IDC_SERVER_NAME, "127.0.0.1:14202");
        click_item(dlg, ID_SERVER_NNTPS); // the scheme follows into the name
        EXPECT_EQ(item_text(dlg, IDC_SERVER_NAME, BUFSIZE), "nntps://127.0.0.1:14202");
        set_item_text(dlg, IDC_SERVER_LOGIN, "reader");
        click_item(dlg, ID_SERVER_UP);
        EXPECT_EQ(list_items(dialog_item(dlg, IDC_SERVER_LIST)),
                  (std::vector<std::string>{"nntps://127.0.0.1:14202", "news.example.org"}));
        save_window_image(dlg, screenshot_path("preferences-servers.png").c_str());
    });
    // Kept in the servers file the command-line driver reads, no password.
    std::vector<server_entry> kept;
    std::string why;
    ASSERT_TRUE(read_servers_file(servers_file_path(), kept, why)) << why;
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].typed, "nntps://127.0.0.1:14202");
    EXPECT_EQ(kept[0].tls, tls_mode::implicit);
    EXPECT_EQ(kept[0].login, "reader");
    EXPECT_EQ(kept[1].typed, "news.example.org");
    EXPECT_EQ(kept[1].connections, 8u);

    restart();
    EXPECT_EQ(gnTimeLimit, 30);
    EXPECT_EQ(gnConnections, 3);
    EXPECT_EQ(gnNewestHeaders, 500u);
    EXPECT_EQ(gnMaxArticleMiB, 200u);
    EXPECT_EQ(gfMakeLog, 0);
    EXPECT_EQ(gfStartTls, 1);
    EXPECT_EQ(std::string(gszCaFile), workdir + "/certs/ca.pem");
    // The first kept server is the one in the server box, with its scheme.
    EXPECT_EQ(text_of(IDC_SERVERNAME), "nntps://127.0.0.1:14202");
    in_preferences([&](HWND dlg) {
        EXPECT_EQ(item_text(dlg, ID_TIMELIMIT, 16), "30");
        EXPECT_EQ(item_text(dlg, IDC_CAFILE, BUFSIZE), workdir + "/certs/ca.pem");
        EXPECT_EQ(list_items(dialog_item(dlg, IDC_SERVER_LIST)),
                  (std::vector<std::string>{"nntps://127.0.0.1:14202", "news.example.org"}));
        EXPECT_TRUE(item_checked(dlg, ID_SERVER_NNTPS));
        EXPECT_EQ(item_text(dlg, IDC_SERVER_LOGIN, BUFSIZE), "reader");
        // Removing one leaves the other.
        click_item(dlg, ID_SERVER_REMOVE);
    });
    ASSERT_TRUE(read_servers_file(servers_file_path(), kept, why)) << why;
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].typed, "news.example.org");
}

TEST_F(WindowSettings, BadSettingsFilesKeepTheStartValues)
{
    // Values no preference takes are left at the start values.
    make_folder_at(configdir + "/kestrova");
    write_whole_file(configdir + "/kestrova/kestrova.conf",
                     "[preferences]\ntime-limit=0\nconnections=abc\nnewest-headers=-5\n"
                     "log-file=perhaps\nstarttls=true\n");
    // A servers file with a password in it is refused whole, with a message.
    write_whole_file(configdir + "/kestrova/servers",
                     "[news.example.org]\nlogin = reader\npassword = hunter2\n");
    std::string text;
    expect_box_captioned("News servers", &text);
    open_main_window();
    EXPECT_TRUE(all_modals_seen());
    EXPECT_NE(text.find(configdir + "/kestrova/servers"), std::string::npos) << text;
    EXPECT_EQ(gnTimeLimit, DEFAULT_TIME_LIMIT);
    EXPECT_EQ(gnConnections, 1);
    EXPECT_EQ(gnNewestHeaders, 0u);
    EXPECT_EQ(gfMakeLog, 1);
    EXPECT_EQ(gfStartTls, 1) << "a good value next to bad ones is taken";
    EXPECT_TRUE(gServers.empty());
    EXPECT_EQ(text_of(IDC_SERVERNAME), "");
}

TEST_F(WindowSettings, AKeptNntpsServerStaysNntps)
{
    // Its folder is named without the scheme, as ever.
    make_folder_at("127.0.0.1:14202");
    server_entry e;
    std::string why;
    ASSERT_TRUE(server_entry_from_text("nntps://127.0.0.1:14202", e, why)) << why;
    ASSERT_TRUE(write_servers_file(servers_file_path(), {e}, why)) << why;
    open_main_window();
    EXPECT_EQ(combo_items(dialog_item(main, IDC_SERVERNAME)),
              std::vector<std::string>{"nntps://127.0.0.1:14202"});
    // Typed (or picked) without the scheme, the command still goes over TLS.
    set_item_text(main, IDC_SERVERNAME, "127.0.0.1:14202");
    set_item_text(main, IDC_NEWSGROUP, "alt.test");
    click_item(main, ID_SHOWHDRS);
    EXPECT_EQ(gfImplicitTls, 1);
    EXPECT_EQ(text_of(IDC_SERVERNAME), "nntps://127.0.0.1:14202");
    ASSERT_FALSE(last_server_plan().servers.empty());
    EXPECT_EQ(last_server_plan().primary().tls, tls_mode::implicit);
    // Nothing listens there: the connection is refused, and the window is
    // ready again.
    std::string refused;
    expect_box_captioned("Connection error", &refused);
    run_until([&] { return !gfCommandRunning; }, 5000);
    EXPECT_NE(refused.find("127.0.0.1:14202"), std::string::npos) << refused;
    EXPECT_FALSE(gfCommandRunning);
}

TEST_F(WindowSettings, AServerUsedIsKeptFirstForTheNextStart)
{
    tcp_script_server server({say(greeting), hear("GROUP alt.test\r\n"),
                              say("411 no such group\r\n"), hear("QUIT\r\n")});
    const std::string name = "127.0.0.1:" + std::to_string(server.port());
    open_main_window();
    set_item_text(main, IDC_SERVERNAME, name);
    set_item_text(main, IDC_NEWSGROUP, "alt.test");
    expect_box("No such newsgroup", "Newsgroup error");
    click_item(main, ID_SHOWHDRS);
    ASSERT_TRUE(run_until([&] { return finished(); })) << server.transcript();
    std::vector<server_entry> kept;
    std::string why;
    ASSERT_TRUE(read_servers_file(servers_file_path(), kept, why)) << why;
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].typed, name);

    restart();
    EXPECT_EQ(text_of(IDC_SERVERNAME), name);
}

TEST_F(WindowSettings, TheServersOwnWordsInARefusedGreeting)
{
    const char* text = "502 Too many connections from your IP, try again later";
    tcp_script_server server({say(std::string(text) + "\r\n")});
    open_main_window();
    set_item_text(main, IDC_SERVERNAME, "127.0.0.1:" + std::to_string(server.port()));
    expect_dialog(IDD_SHOWBOX, [](HWND dlg) { click_item(dlg, IDOK); });
    expect_box(std::string("The server answered ") + text, "News server not ready", IDOK,
               [this](HWND box) {
                   // Laid out and shown; the caption is there whole.
                   auto width = [box] {
                       int w = 0, h = 0;
                       client_size(box, w, h);
                       return w;
                   };
                   pump_messages_until([&] { return width() >= caption_width_needed(box); }, 3000);
                   EXPECT_GE(width(), caption_width_needed(box));
                   save_window_image(box, screenshot_path("refused-greeting.png").c_str());
               });
    choose_menu_item(main, IDM_SHOW);
    ASSERT_TRUE(run_until([&] { return finished(); })) << server.transcript();
    EXPECT_TRUE(all_modals_seen());
}

TEST_F(WindowSettings, AShortMessageUnderALongCaptionKeepsTheCaptionWhole)
{
    open_main_window();
    for (const char* caption : {"Authorization Error", "News server not ready", "Kestrova"}) {
        expect_box("No", caption, IDOK, [caption](HWND box) {
            // Once laid out and shown (on a real display that takes a
            // moment, and passes through smaller sizes), the box is as wide
            // as its caption needs.
            auto width = [box] {
                int w = 0, h = 0;
                client_size(box, w, h);
                return w;
            };
            pump_messages_until([&] { return width() >= caption_width_needed(box); }, 3000);
            EXPECT_GE(width(), caption_width_needed(box)) << caption;
        });
        message_box(window_display(), main, "No", caption, MB_OK);
    }
    EXPECT_TRUE(all_modals_seen());
}

// A secret store of the test's own on the private session bus of
// on-xvfb.sh: gnome-keyring's Secret Service, its keyring in the test's
// config folder, unlocked with a throwaway password; stopped by its pid.
class private_keyring {
  public:
    explicit private_keyring(const std::string& folder)
    {
        if (!getenv("KESTROVA_TEST_ATSPI") || access("/usr/bin/gnome-keyring-daemon", X_OK) != 0)
            return; // only on the private bus, never the user's
        int in[2];
        if (pipe(in) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        // Its keyring, control socket and cache all in the test's folder,
        // none in the user's home.
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            std::string_view v = *e;
            if (!v.starts_with("XDG_DATA_HOME=") && !v.starts_with("HOME=") &&
                !v.starts_with("XDG_RUNTIME_DIR=") && !v.starts_with("XDG_CACHE_HOME="))
                env_text.emplace_back(v);
        }
        std::filesystem::create_directories(folder + "/run");
        std::filesystem::permissions(folder + "/run", std::filesystem::perms::owner_all);
        env_text.push_back("XDG_DATA_HOME=" + folder);
        env_text.push_back("HOME=" + folder);
        env_text.push_back("XDG_CACHE_HOME=" + folder + "/cache");
        env_text.push_back("XDG_RUNTIME_DIR=" + folder + "/run");
        std::vector<char*> env;
        for (auto& t : env_text)
            env.push_back(t.data());
        env.push_back(nullptr);
        char* argv[] = {const_cast<char*>("gnome-keyring-daemon"),
                        const_cast<char*>("--foreground"), const_cast<char*>("--unlock"),
                        const_cast<char*>("--components=secrets"), nullptr};
        if (posix_spawn(&pid_, "/usr/bin/gnome-keyring-daemon", &actions, nullptr, argv,
                        env.data()) != 0)
            pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        if (write(in[1], "keyring-pw", 10) != 10)
            ADD_FAILURE() << "could not hand the keyring its password";
        close(in[1]);
    }
    ~private_keyring()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    bool started() const { return pid_ > 0; }

  private:
    pid_t pid_ = 0;
};

TEST_F(WindowSettings, APasswordIsRememberedOnlyWhenTickedAndAStoreRuns)
{
    tcp_script_server server(
        {say(greeting), hear("GROUP alt.test\r\n"), say("480 Authentication required\r\n"),
         hear("AUTHINFO USER reader\r\n"), say("381 PASS required\r\n"),
         hear("AUTHINFO PASS s3cret-pw\r\n"), say("281 Ok\r\n"), hear("GROUP alt.test\r\n"),
         say("411 no such group\r\n"), hear("QUIT\r\n")});
    const std::string name = "127.0.0.1:" + std::to_string(server.port());
    std::filesystem::create_directories(configdir + "/data");
    private_keyring keyring(configdir + "/data");
    if (keyring.started())
        run_until([] { return secret_store_available(); }, 10000);
    bool store = secret_store_available();
    EXPECT_EQ(store, keyring.started()) << "a store of the test's own, or none";

    open_main_window();
    click_item(main, ID_LOGIN_REQ);
    set_item_text(main, IDC_SERVERNAME, name);
    set_item_text(main, IDC_NEWSGROUP, "alt.test");
    expect_dialog(IDD_LOGINBOX, [&](HWND dlg) {
        // Without a store the choice is not offered; with one, it is off
        // until ticked.
        EXPECT_EQ(item_enabled(dlg, ID_REMEMBER), store);
        EXPECT_FALSE(item_checked(dlg, ID_REMEMBER));
        set_item_text(dlg, IDC_LOGIN_NAME, "reader");
        set_item_text(dlg, IDC_PASSWORD, "s3cret-pw");
        click_item(dlg, ID_REMEMBER);
        click_item(dlg, IDOK);
    });
    expect_box("No such newsgroup", "Newsgroup error");
    click_item(main, ID_SHOWHDRS);
    ASSERT_TRUE(run_until([&] { return finished(); })) << server.transcript();
    EXPECT_TRUE(all_modals_seen());
    // Never in a file of ours.
    for (const auto& e : std::filesystem::recursive_directory_iterator(configdir)) {
        if (e.is_regular_file() && e.path().string().find("/data/") == std::string::npos) {
            EXPECT_EQ(read_whole_file(e.path().string()).find("s3cret"), std::string::npos)
                << e.path();
        }
    }
    if (!store)
        return;
    std::string kept;
    ASSERT_TRUE(secret_store_find(name, "reader", kept));
    EXPECT_EQ(kept, "s3cret-pw");
    // The next command on that server takes it from the store, unasked.
    std::memset(gszLoginName, 0, sizeof gszLoginName);
    std::memset(gszPassword, 0, sizeof gszPassword);
    EXPECT_TRUE(take_remembered_login(main));
    EXPECT_STREQ(gszLoginName, "reader");
    EXPECT_STREQ(gszPassword, "s3cret-pw");
    secret_store_forget(name, "reader");
    EXPECT_FALSE(secret_store_find(name, "reader", kept));
}

TEST_F(WindowSettings, ArrowsNotTabChangeAllAndPast)
{
    open_main_window();
    set_focus(dialog_item(main, ID_SHOWALL));
    pump_messages(20);
    ASSERT_EQ(focused_window(), dialog_item(main, ID_SHOWALL));
    // Tab goes on through the days box: All stays chosen.
    press_key(main, key::tab);
    pump_messages(30);
    EXPECT_EQ(focused_window(), dialog_item(main, ID_DAYS));
    press_key(main, key::tab);
    pump_messages(30);
    EXPECT_TRUE(item_checked(main, ID_SHOWALL));
    EXPECT_EQ(gfPastDays, 0);
    // The arrows move the choice, and the flag follows.
    set_focus(dialog_item(main, ID_SHOWALL));
    pump_messages(20);
    press_key(main, key::down);
    pump_messages(20);
    EXPECT_TRUE(item_checked(main, ID_PASTDAYS));
    EXPECT_EQ(focused_window(), dialog_item(main, ID_PASTDAYS));
    EXPECT_EQ(gfPastDays, 1);
    press_key(main, key::up);
    pump_messages(20);
    EXPECT_TRUE(item_checked(main, ID_SHOWALL));
    EXPECT_EQ(gfPastDays, 0);
    // Tab into the days box and Shift+Tab back: the group's stop is the one
    // chosen, and All stays chosen.
    press_key(main, key::tab);
    pump_messages(30);
    ASSERT_EQ(focused_window(), dialog_item(main, ID_DAYS));
    press_key(main, key::backtab);
    pump_messages(30);
    EXPECT_EQ(focused_window(), dialog_item(main, ID_SHOWALL));
    EXPECT_EQ(gfPastDays, 0);
}

TEST_F(WindowSettings, WhatAScreenReaderIsTold)
{
    open_main_window();
    save_window_image(main, screenshot_path("main-window.png").c_str());
    EXPECT_EQ(accessible_role(main), "frame") << "the main window is no dialog";
    EXPECT_EQ(accessible_role(dialog_item(main, ID_SHOWHDRS)), "push button");
    EXPECT_EQ(accessible_name(dialog_item(main, ID_SPINDAYS)), "Past days up and down");

    std::string tree = screen_reader_view();
    if (tree.empty())
        GTEST_SKIP() << "no accessibility bus (run under tests/gui/on-xvfb.sh)";
    // Kept beside the pictures, to read as a screen reader's user would.
    write_whole_file(screenshot_path("main-window-atspi.txt"), tree);
    // The window is a frame named by its title.
    EXPECT_NE(tree.find("\n  frame\tKestrova\t"), std::string::npos) << tree;
    EXPECT_EQ(tree.find("\tdialog\t"), std::string::npos) << tree;
    // Every push button, radio button, check box and text field shown has a
    // name.
    std::size_t at = 0;
    int controls = 0;
    while (at < tree.size()) {
        std::size_t end = std::min(tree.find('\n', at), tree.size());
        std::string line = tree.substr(at, end - at);
        at = end + 1;
        std::size_t role_begin = line.find_first_not_of(' ');
        std::size_t tab = line.find('\t');
        if (role_begin == std::string::npos || tab == std::string::npos)
            continue;
        std::string role = line.substr(role_begin, tab - role_begin);
        std::string name = line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1);
        // What is on the screen (a hidden pane's controls are not met).
        bool showing = line.ends_with("showing");
        if (showing && (role == "push button" || role == "radio button" || role == "check box" ||
                        role == "text" || role == "combo box")) {
            ++controls;
            EXPECT_FALSE(name.empty()) << "a " << role << " without a name:\n" << tree;
        }
    }
    EXPECT_GT(controls, 10) << tree;
    // The days spin buttons, by name.
    EXPECT_NE(tree.find("push button\tPast days up and down: one more"), std::string::npos) << tree;
    EXPECT_NE(tree.find("push button\tPast days up and down: one less"), std::string::npos) << tree;
}

} // namespace

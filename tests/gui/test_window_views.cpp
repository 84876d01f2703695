// The window's lists as tables and its downloads: Show Headers of nyuu's
// and yencode's posts (served by the canned news server) shown as a table
// of sets, sorted, filtered and read through the accessibility interface;
// an NZB and Get Selected queued and run while the table is sorted and
// filtered; the history's results in words; a browsing command in the
// middle of a download. Pictures of the table and the downloads view go to
// build/screenshots/.
#include "window_lists.h"
#include "window_test.h"

#include "canned_news_server.h"
#include "nzb/nzb.h"
#include "platform/desktop.h"
#include "platform/file_lock.h"
#include "tcp_script_server.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string FIXTURES = KESTROVA_BINARY_FIXTURES;

// nyuu's set (4 files in 11 articles), then yencode's three parts and its
// single post.
std::vector<canned_article> posts()
{
    std::vector<canned_article> out = canned_articles_in(FIXTURES + "/posts/nyuu");
    for (const char* name : {"ymulti-1.txt", "ymulti-2.txt", "ymulti-3.txt", "ysingle-1.txt"}) {
        std::string text = read_whole_file(FIXTURES + "/posts/" + name);
        std::size_t at = text.find("Message-ID: ");
        if (at == std::string::npos) {
            ADD_FAILURE() << name << " has no Message-ID";
            continue;
        }
        at += 12;
        std::string id = text.substr(at, text.find_first_of("\r\n", at) - at);
        out.push_back({static_cast<unsigned>(out.size() + 1), id, text});
    }
    return out;
}

class WindowViews : public WindowTest {
  protected:
    HWND table() const { return dialog_item(main, IDC_LIST_TABLE); }
    bool idle() const { return !gfCommandRunning && gnAppState == QUITTING; }
    // Show Headers of the canned group, to its end.
    void show_headers(const std::string& server)
    {
        set_item_text(main, IDC_SERVERNAME, server);
        set_item_text(main, IDC_NEWSGROUP, "kestrova.test");
        click_item(main, ID_SHOWHDRS);
        ASSERT_TRUE(run_until([&] { return idle() && item_visible(table()); }));
    }
    // The cells of a table's row as a screen reader reads them.
    static std::vector<std::string> read_row(HWND t, int row)
    {
        // What a reader asks comes after the view has laid its rows out.
        pump_messages(10);
        int rows = 0, columns = 0;
        std::vector<std::string> out;
        if (!table_accessible_size(t, rows, columns) || row >= rows)
            return out;
        for (int c = 0; c < columns; ++c)
            out.push_back(table_accessible_cell(t, row, c));
        return out;
    }
    static std::string cell_at(HWND t, int row, int column)
    {
        std::vector<std::string> r = read_row(t, row);
        return column < static_cast<int>(r.size()) ? r[static_cast<std::size_t>(column)]
                                                   : "(no such cell)";
    }
    static void take(HWND window, const std::string& name)
    {
        pump_messages(50);
        std::string path = screenshot_path(name);
        EXPECT_TRUE(save_window_image(window, path.c_str())) << path;
    }
};

constexpr int SUBJECT_COLUMN = 3;

// Runs a program while this process goes on answering (its event loop
// turns): what it prints, and its exit status.
int run_beside(const std::vector<std::string>& argv, std::string& output)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        dup2(pipe_fds[1], 1);
        close(pipe_fds[0]);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    for (;;) {
        char buf[4096];
        ssize_t n = read(pipe_fds[0], buf, sizeof buf);
        if (n > 0) {
            output.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0)
            break;
        pump_messages(20);
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST_F(WindowViews, HeaderTableOfSetsSortedFilteredAndRead)
{
    canned_news_server server("kestrova.test", posts());
    open_main_window();
    resize_client(main, 1100, 560);
    EXPECT_FALSE(item_visible(table())) << "no list before the first command";
    show_headers("127.0.0.1:" + std::to_string(server.port()));
    EXPECT_FALSE(item_visible(hwndRichEdit));
    // 15 articles: nyuu's four files, yencode's set and its single post.
    EXPECT_EQ(text_of(IDC_LIST_LABEL), "Headers of kestrova.test: 15 articles, 4 sets");
    int rows = 0, columns = 0;
    ASSERT_TRUE(table_accessible_size(table(), rows, columns));
    EXPECT_EQ(rows, 6);
    EXPECT_EQ(columns, 6);
    std::vector<std::string> titles;
    for (int c = 0; c < columns; ++c)
        titles.push_back(table_accessible_header(table(), c));
    EXPECT_EQ(titles,
              (std::vector<std::string>{"Lines", "Date", "Sender", "Subject", "Parts", "Size"}));
    std::vector<std::string> first = read_row(table(), 0);
    ASSERT_EQ(first.size(), 6u);
    EXPECT_EQ(first[SUBJECT_COLUMN], "[1/4] - \"holiday.bin\" yEnc 250000");
    EXPECT_EQ(first[4], "3/3");
    EXPECT_EQ(first[2], "Poster <poster@example.test>");

    // List > Headers by subject, then a click's order the other way.
    EXPECT_TRUE(menu_item_enabled(main, IDM_BYSUBJECT));
    choose_menu_item(main, IDM_BYSUBJECT);
    EXPECT_EQ(cell_at(table(), 0, SUBJECT_COLUMN), "\"random300k.bin\" yEnc 300000 bytes");
    table_sort(table(), SUBJECT_COLUMN, true);
    EXPECT_EQ(cell_at(table(), 0, SUBJECT_COLUMN),
              "[4/4] - \"holiday.vol128+067.par2\" yEnc 288924");
    choose_menu_item(main, IDM_BYARTICLENUMBER);
    EXPECT_EQ(cell_at(table(), 0, SUBJECT_COLUMN), "[1/4] - \"holiday.bin\" yEnc 250000");

    // Words, then a pattern; the label says how many rows are shown.
    table_type_filter(table(), "vol");
    pump_messages(10);
    ASSERT_TRUE(table_accessible_size(table(), rows, columns));
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(text_of(IDC_LIST_LABEL),
              "Headers of kestrova.test: 15 articles, 4 sets (2 of 6 rows shown)");
    table_type_filter(table(), "*\"small.bin\"*");
    EXPECT_EQ(cell_at(table(), 0, SUBJECT_COLUMN), "\"small.bin\" yEnc 5000 bytes");
    table_type_filter(table(), "");

    // A set opens to its parts, each read as a row of its own.
    table_expand(table(), 0, true);
    pump_messages(10);
    ASSERT_TRUE(table_accessible_size(table(), rows, columns));
    EXPECT_EQ(rows, 9);
    EXPECT_EQ(cell_at(table(), 2, 4), "2/3");
    table_select(table(), {{0, -1}});
    take(main, "main-window-header-table.png");
}

// Another program cuts the header file short while its table is shown:
// the window goes on answering, says so under the table and in the status
// bar, and Show Headers brings the file and the table back.
TEST_F(WindowViews, AHeaderFileCutShortWhileShownIsSaidAndMended)
{
    canned_news_server server("kestrova.test", posts());
    const std::string name = "127.0.0.1:" + std::to_string(server.port());
    open_main_window();
    show_headers(name);
    const std::string file = name + "/kestrova.test.log";
    const std::string label = "Headers of kestrova.test: 15 articles, 4 sets";
    ASSERT_EQ(text_of(IDC_LIST_LABEL), label);
    ASSERT_EQ(truncate(file.c_str(), 100), 0);
    choose_menu_item(main, IDM_BYSUBJECT);
    table_draw(table());
    std::string said = text_of(IDC_LIST_LABEL);
    EXPECT_EQ(said.rfind(label + ". " + file + " was cut short while it was shown (100 of its ", 0),
              0u)
        << said;
    EXPECT_NE(said.find("Show Headers reads it anew"), std::string::npos) << said;
    EXPECT_EQ(status_part_text(hwndStatusBar, 1), said.substr(label.size() + 2));
    // It still answers: rows, cells, a filter, the selection.
    int rows = 0, columns = 0;
    ASSERT_TRUE(table_accessible_size(table(), rows, columns));
    EXPECT_EQ(rows, 6);
    for (int r = 0; r < rows; ++r)
        read_row(table(), r);
    table_type_filter(table(), "holiday");
    table_select(table(), {{0, -1}});
    table_type_filter(table(), "");
    show_headers(name);
    EXPECT_EQ(text_of(IDC_LIST_LABEL), label);
    EXPECT_EQ(cell_at(table(), 0, SUBJECT_COLUMN), "[1/4] - \"holiday.bin\" yEnc 250000");
    EXPECT_TRUE(all_modals_seen());
}

TEST_F(WindowViews, NewsgroupTablePicksTheGroupOnDoubleClick)
{
    tcp_script_server server(
        {say("200 ready\r\n"), hear("LIST NEWSGROUPS\r\n"),
         say("215 list\r\nalt.binaries.test\tTesting binaries.\r\nkestrova.test\tThe "
             "canned group.\r\n.\r\n"),
         hear("QUIT\r\n")});
    open_main_window();
    const std::string name = "127.0.0.1:" + std::to_string(server.port());
    set_item_text(main, IDC_SERVERNAME, name);
    expect_dialog(IDD_SHOWBOX, [](HWND dlg) { click_item(dlg, IDOK); });
    choose_menu_item(main, IDM_SHOW);
    ASSERT_TRUE(run_until([&] { return idle() && item_visible(table()); }));
    EXPECT_EQ(text_of(IDC_LIST_LABEL), "Newsgroups of " + name + ": 2");
    EXPECT_FALSE(menu_item_enabled(main, IDM_BYDATE)) << "no headers to sort";
    EXPECT_EQ(read_row(table(), 1),
              (std::vector<std::string>{"kestrova.test", "The canned group.", ""}));
    table_type_filter(table(), "binaries");
    table_activate(table(), {0, -1});
    EXPECT_EQ(text_of(IDC_NEWSGROUP), "alt.binaries.test");
    EXPECT_TRUE(all_modals_seen());
}

// An NZB and Get Selected queued while Show Headers' table is there; while
// the NZB downloads the table is sorted and filtered; both end in the
// history with their results in words, and Open Folder asks the desktop.
TEST_F(WindowViews, QueuedDownloadsRunWhileTheTableIsUsed)
{
    // The first connection (Show Headers) answers at once, the downloads slowly.
    canned_news_server server("kestrova.test", posts(), [](int connection) {
        canned_behaviour b;
        b.delay_ms = connection == 0 ? 0 : 150; // the NZB: 4 segments (a whole set, no volumes)
        return b;
    });
    const std::string name = "127.0.0.1:" + std::to_string(server.port());
    std::vector<std::string> opened;
    set_desktop_opener([&](const std::string& path) {
        opened.push_back(path);
        return true;
    });
    open_main_window();
    resize_client(main, 1100, 560);
    show_headers(name);

    expect_file_chooser("Open NZB", FIXTURES + "/nyuu.nzb");
    choose_menu_item(main, IDM_OPEN_NZB);
    ASSERT_NE(downloads_window(), nullptr);
    // yencode's set, picked in the table.
    table_type_filter(table(), "random300k");
    table_select(table(), {{0, -1}});
    table_click_button(table(), ID_GET_SELECTED);
    EXPECT_EQ(download_titles(),
              (std::vector<std::string>{"nyuu.nzb", "kestrova.test: 3 selected articles"}));

    ASSERT_TRUE(run_until([] { return gnAppState == WAITING_FOR_BODY_REPLY; }, 5000));
    // The table is sorted and filtered while the NZB downloads.
    table_type_filter(table(), "");
    table_sort(table(), SUBJECT_COLUMN, false);
    EXPECT_EQ(cell_at(table(), 0, SUBJECT_COLUMN), "\"random300k.bin\" yEnc 300000 bytes");
    table_type_filter(table(), "par2");
    pump_messages(10);
    int rows = 0, columns = 0;
    ASSERT_TRUE(table_accessible_size(table(), rows, columns));
    EXPECT_EQ(rows, 3);
    EXPECT_EQ(gnAppState, WAITING_FOR_BODY_REPLY) << "the download goes on meanwhile";
    HWND view = downloads_window();
    ASSERT_TRUE(run_until(
        [&] {
            // The set and its index; it is whole, so no recovery volume follows.
            return item_text(view, IDC_DL_SUMMARY, 400).find(" of 4 segments") != std::string::npos;
        },
        5000))
        << item_text(view, IDC_DL_SUMMARY, 400);
    EXPECT_EQ(item_text(view, IDC_DL_SUMMARY, 400).rfind("nyuu.nzb: ", 0), 0u)
        << item_text(view, IDC_DL_SUMMARY, 400);
    EXPECT_NE(item_text(view, IDC_DL_SUMMARY, 400).find("1 more queued"), std::string::npos);
    EXPECT_NE(item_text(view, IDC_DL_BYTES, 400).find(" of "), std::string::npos);
    resize_client(view, 900, 520);
    table_expand(dialog_item(view, IDC_DL_JOBS), 0, true);
    take(view, "downloads-during.png");

    ASSERT_TRUE(run_until([&] { return download_titles().empty() && idle(); }, 20000));
    std::vector<finished_download> h = download_history();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[1].title, "nyuu.nzb");
    EXPECT_EQ(h[1].state, "done");
    EXPECT_EQ(
        h[1].result.rfind(
            "Saved 2 files from 4 segments of the NZB, 7 of par2 recovery volumes not needed", 0),
        0u)
        << h[1].result;
    EXPECT_NE(h[1].result.find("holiday.par2: verified"), std::string::npos) << h[1].result;
    EXPECT_EQ(h[1].folder, name + "/Attachments/nyuu");
    ASSERT_EQ(h[1].files.size(), 4u);
    // The recovery volumes are not needed (the set is whole): not fetched.
    for (const auto& [subject, state] : h[1].files)
        if (subject.find(".vol") == std::string::npos) {
            EXPECT_EQ(state.rfind("done", 0), 0u) << subject << ": " << state;
        }
    EXPECT_EQ(h[0].title, "kestrova.test: 3 selected articles");
    EXPECT_EQ(h[0].state, "done");
    EXPECT_EQ(h[0].result.rfind("Saved 1 attached file from 3 articles", 0), 0u) << h[0].result;
    EXPECT_TRUE(std::filesystem::exists(name + "/Attachments/kestrova.test/random300k.bin"));
    // Only the picked set was asked for.
    std::vector<std::string> asked = server.article_commands();
    EXPECT_EQ(asked.size(), 3u);

    // The history's newest first; Open Folder hands the desktop its folder.
    table_select(dialog_item(view, IDC_DL_HISTORY), {{1, -1}});
    click_item(view, ID_DL_FOLDER);
    EXPECT_EQ(opened, std::vector<std::string>{name + "/Attachments/nyuu"});
    // No links page was written: said so, nothing opened.
    expect_box("This download wrote no links page (" + name + "/Attachments/nyuu/links.html)",
               "Downloads");
    click_item(view, ID_DL_LINKS);
    EXPECT_EQ(opened.size(), 1u);
    take(view, "downloads-after.png");
    EXPECT_TRUE(all_modals_seen());
    set_desktop_opener(nullptr);
}

// The par2 check after the fetch: as it starts, the job and the files it
// checks say "verifying", the progress column names the index file; the
// end gives the files their final words.
TEST_F(WindowViews, TheViewShowsThePar2CheckAsItStarts)
{
    if (std::system("command -v par2 >/dev/null") != 0)
        GTEST_SKIP() << "par2 is not installed";
    canned_news_server server("kestrova.test", posts());
    const std::string name = "127.0.0.1:" + std::to_string(server.port());
    open_main_window();
    set_item_text(main, IDC_SERVERNAME, name);
    expect_file_chooser("Open NZB", FIXTURES + "/nyuu.nzb");
    choose_menu_item(main, IDM_OPEN_NZB);
    std::vector<finished_download> seen; // the job, as each step started
    std::vector<std::string> activity;   // the main window's status bar then
    resize_client(downloads_window(), 900, 520);
    table_expand(dialog_item(downloads_window(), IDC_DL_JOBS), 0, true);
    set_progress_counts_observer([&](const progress_record& r) {
        note_download_progress(r);
        if (r.phase == download_phase::downloading)
            return;
        seen.push_back(download_under_way());
        activity.push_back(status_part_text(hwndStatusBar, 2));
        // The view as it is drawn while par2 runs (no turn of the event loop here).
        std::string picture = screenshot_path("downloads-verifying.png");
        EXPECT_TRUE(save_window_image(downloads_window(), picture.c_str())) << picture;
    });
    ASSERT_TRUE(run_until([&] { return download_titles().empty() && idle(); }, 20000));
    set_progress_counts_observer(note_download_progress);
    ASSERT_EQ(seen.size(), 1u) << "one index file, the set whole: verified only";
    EXPECT_EQ(seen[0].title, "nyuu.nzb");
    EXPECT_EQ(seen[0].state, "verifying");
    EXPECT_EQ(seen[0].result, "verifying holiday.par2 ...");
    EXPECT_EQ(activity, std::vector<std::string>{"verifying holiday.par2 ..."});
    ASSERT_EQ(seen[0].files.size(), 4u);
    for (const auto& [subject, state] : seen[0].files) {
        if (subject.find("\"holiday.bin\"") != std::string::npos ||
            subject.find("\"holiday.par2\"") != std::string::npos)
            EXPECT_EQ(state, "verifying") << subject;
        else // the recovery volumes, not needed
            EXPECT_EQ(state, "queued") << subject;
    }
    std::vector<finished_download> h = download_history();
    ASSERT_EQ(h.size(), 1u);
    for (const auto& [subject, state] : h[0].files) {
        if (subject.find(".vol") == std::string::npos) {
            EXPECT_EQ(state, "done (verified)") << subject;
        }
    }
    EXPECT_TRUE(all_modals_seen());
}

// The other steps as they start: par2's repair of a set that lacks a part
// (a segment never posted), and the unpacking of archives (Preferences:
// unpack) with the volumes of each.
TEST_F(WindowViews, RepairAndUnpackAreShownAsTheyStart)
{
    if (std::system("command -v par2 >/dev/null") != 0)
        GTEST_SKIP() << "par2 is not installed";
    struct row {
        const char* nzb;
        const char* posts;
        const char* left_out; // a post the server lacks: its subject's words
        bool unpack;
        download_phase phase;
        const char* progress;           // the job's progress column then
        std::vector<const char*> files; // the files in that step
    } rows[] = {
        {"repair.nzb",
         "repair",
         "\"mended.bin\" yEnc (2/4)",
         false,
         download_phase::repairing,
         "repairing mended.par2 ...",
         {"mended.bin", "mended.par2"}},
        {"archives.nzb",
         "archives",
         nullptr,
         true,
         download_phase::unpacking,
         "unpacking docs.7z.001 ...",
         {"docs.7z.001", "docs.7z.002", "docs.7z.003"}},
    };
    for (const auto& r : rows) {
        std::vector<canned_article> served;
        for (auto& a : canned_articles_in(FIXTURES + "/posts/" + r.posts))
            if (!r.left_out || a.text.find(r.left_out) == std::string::npos)
                served.push_back(std::move(a));
        canned_news_server server("kestrova.test", served);
        open_main_window();
        gfUnpack = r.unpack ? 1 : 0;
        set_item_text(main, IDC_SERVERNAME, "127.0.0.1:" + std::to_string(server.port()));
        expect_file_chooser("Open NZB", FIXTURES + "/" + r.nzb);
        choose_menu_item(main, IDM_OPEN_NZB);
        std::vector<finished_download> seen;
        set_progress_counts_observer([&](const progress_record& p) {
            note_download_progress(p);
            if (p.phase == r.phase)
                seen.push_back(download_under_way());
        });
        ASSERT_TRUE(run_until([&] { return download_titles().empty() && idle(); }, 30000)) << r.nzb;
        set_progress_counts_observer(note_download_progress);
        ASSERT_FALSE(seen.empty()) << r.nzb << ": " << download_history()[0].result;
        EXPECT_EQ(seen[0].state, download_phase_word(r.phase)) << r.nzb;
        EXPECT_EQ(seen[0].result, r.progress) << r.nzb;
        for (const char* name : r.files) {
            bool found = false;
            for (const auto& [subject, state] : seen[0].files)
                if (subject.find("\"" + std::string(name) + "\"") != std::string::npos) {
                    found = true;
                    EXPECT_EQ(state, download_phase_word(r.phase)) << r.nzb << ": " << subject;
                }
            EXPECT_TRUE(found) << r.nzb << ": " << name;
        }
        std::vector<finished_download> h = download_history(); // newest first
        ASSERT_FALSE(h.empty());
        EXPECT_EQ(h[0].title, r.nzb);
        for (const auto& [subject, state] : h[0].files)
            EXPECT_TRUE(state != "repairing" && state != "unpacking" && state != "verifying")
                << r.nzb << ": " << subject << " stays " << state;
        destroy_window(main);
        main = nullptr;
        pump_messages(20);
        reset_frontend_state();
        gfCompress = 0;
    }
    EXPECT_TRUE(all_modals_seen());
}

// The queue and the history kept across restarts: a job that ran at exit
// comes back queued and goes on by itself, fetching only what is missing; a
// paused one stays paused; a Get Articles job keeps what it asked for; the
// history keeps its words and folders.
TEST_F(WindowViews, TheQueueAndHistorySurviveARestart)
{
    canned_news_server server("kestrova.test", posts(), [](int) {
        canned_behaviour b;
        b.delay_ms = 120;
        return b;
    });
    const std::string name = "127.0.0.1:" + std::to_string(server.port());
    auto restart = [&] {
        destroy_window(main);
        main = nullptr;
        pump_messages(20);
        reset_frontend_state();
        gfCompress = 0;
        open_main_window();
    };
    open_main_window();
    set_item_text(main, IDC_SERVERNAME, name);
    for (const char* f : {"one.nzb", "two.nzb"}) {
        std::filesystem::copy_file(FIXTURES + "/nyuu.nzb", workdir + "/" + f);
        std::string path = workdir + "/" + f;
        send_message(main, WM_FILES_DROPPED, 0, reinterpret_cast<LPARAM>(path.c_str()));
    }
    set_item_text(main, IDC_NEWSGROUP, "kestrova.test");
    set_item_text(main, IDC_SEARCHSTRING, "*random300k*");
    click_item(main, ID_CHECKNEWS);
    HWND jobs = dialog_item(downloads_window(), IDC_DL_JOBS);
    table_select(jobs, {{1, -1}});
    click_item(downloads_window(), ID_DL_PAUSE);
    // A segment or two of one.nzb in, then the window goes.
    ASSERT_TRUE(run_until(
        [] {
            std::string p = download_under_way().result;
            return p.find(" of 4 segments") != std::string::npos && p.rfind("0 of", 0) != 0;
        },
        10000))
        << download_under_way().result;
    // The segment in before the window went (commands sent ahead of it may
    // reach the server later: those were never answered).
    ASSERT_FALSE(server.fetch_commands().empty());
    const std::string first = server.fetch_commands().front();
    restart();
    EXPECT_EQ(download_titles(),
              (std::vector<std::string>{"one.nzb", "two.nzb", "kestrova.test: *random300k*"}));
    jobs = dialog_item(downloads_window(), IDC_DL_JOBS);
    ASSERT_NE(downloads_window(), nullptr) << "a kept queue is shown";
    EXPECT_EQ(cell_at(jobs, 1, 1), "paused");
    // one.nzb goes on by itself, then the Get Articles job; two.nzb waits.
    ASSERT_TRUE(run_until([&] { return download_titles().size() == 1 && idle(); }, 30000));
    EXPECT_EQ(download_titles(), std::vector<std::string>{"two.nzb"});
    std::vector<finished_download> h = download_history();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[1].title, "one.nzb");
    EXPECT_EQ(h[1].state, "done") << h[1].result;
    for (std::string f : {"holiday.bin", "holiday.par2"})
        EXPECT_TRUE(read_whole_file(name + "/Attachments/one/" + f) ==
                    read_whole_file(FIXTURES + "/expected/nyuu/" + f))
            << f << " differs";
    // What came before the restart was not asked for again.
    std::vector<std::string> asked = server.fetch_commands();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), first), 1) << first;
    EXPECT_EQ(h[0].title, "kestrova.test: *random300k*");
    EXPECT_EQ(h[0].result.rfind("Saved 1 attached file from 3 articles", 0), 0u) << h[0].result;

    // Once more: the history's words and folders, the paused job.
    restart();
    EXPECT_EQ(download_titles(), std::vector<std::string>{"two.nzb"});
    pump_messages(100);
    EXPECT_EQ(gnAppState, QUITTING) << "the paused job waits";
    std::vector<finished_download> again = download_history();
    ASSERT_EQ(again.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(again[i].title, h[i].title);
        EXPECT_EQ(again[i].state, h[i].state);
        EXPECT_EQ(again[i].result, h[i].result);
        EXPECT_EQ(again[i].folder, h[i].folder);
        EXPECT_EQ(again[i].files, h[i].files);
    }
    std::vector<std::string> opened;
    set_desktop_opener([&](const std::string& path) {
        opened.push_back(path);
        return true;
    });
    table_select(dialog_item(downloads_window(), IDC_DL_HISTORY), {{0, -1}});
    click_item(downloads_window(), ID_DL_FOLDER);
    EXPECT_EQ(opened, std::vector<std::string>{name + "/Attachments/kestrova.test"});
    set_desktop_opener(nullptr);
    EXPECT_TRUE(all_modals_seen());
}

// A kept job whose NZB file has gone since: it ends at once in the history
// with the reason, and the queue goes on to the next.
TEST_F(WindowViews, AKeptJobWhoseNzbIsGoneEndsWithTheReason)
{
    canned_news_server server("kestrova.test", posts());
    const std::string name = "127.0.0.1:" + std::to_string(server.port());
    std::filesystem::copy_file(FIXTURES + "/nyuu.nzb", workdir + "/there.nzb");
    make_folder_at(configdir + "/kestrova");
    auto job = [&](const std::string& nzb) {
        return "[queued]\nkind = nzb\nstate = queued\ntitle = " + nzb + "\nserver = " + name +
               "\nnewsgroup = " + nzb.substr(0, nzb.size() - 4) + "\nfolder = " + name +
               "/Attachments/" + nzb.substr(0, nzb.size() - 4) + "\nnzb = " + workdir + "/" + nzb +
               "\n";
    };
    write_whole_file(configdir + "/kestrova/downloads",
                     "kestrova-downloads 1\n" + job("gone.nzb") + job("there.nzb"));
    open_main_window();
    ASSERT_TRUE(run_until([&] { return download_titles().empty() && idle(); }, 20000));
    std::vector<finished_download> h = download_history();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[1].title, "gone.nzb");
    EXPECT_EQ(h[1].state, "failed");
    EXPECT_NE(h[1].result.find(workdir + "/gone.nzb"), std::string::npos) << h[1].result;
    EXPECT_EQ(h[0].title, "there.nzb");
    EXPECT_EQ(h[0].state, "done") << h[0].result;
    EXPECT_TRUE(read_whole_file(name + "/Attachments/there/holiday.bin") ==
                read_whole_file(FIXTURES + "/expected/nyuu/holiday.bin"));
    EXPECT_TRUE(all_modals_seen());
}

// A second window while the first keeps the downloads: it leaves the kept
// queue to the first, says so, and writes nothing over it.
TEST_F(WindowViews, ASecondWindowLeavesTheDownloadsToTheFirst)
{
    const std::string path = configdir + "/kestrova/downloads";
    make_folder_at(configdir + "/kestrova");
    const std::string kept = "kestrova-downloads 1\n[queued]\nkind = nzb\nstate = paused\n"
                             "title = first.nzb\nserver = s\nnewsgroup = first\nnzb = /first.nzb\n";
    write_whole_file(path, kept);
    file_lock first; // the other window's
    ASSERT_EQ(first.acquire(path + ".lock", 0), file_lock::outcome::locked);
    expect_box("Another Kestrova window keeps the downloads (" + path +
                   "): the queue kept there stays with it, and this window's downloads are not "
                   "kept for its next start",
               "Downloads");
    open_main_window();
    EXPECT_TRUE(all_modals_seen());
    EXPECT_TRUE(download_titles().empty());
    canned_news_server server("kestrova.test", posts());
    set_item_text(main, IDC_SERVERNAME, "127.0.0.1:" + std::to_string(server.port()));
    std::string nzb = FIXTURES + "/nyuu.nzb";
    send_message(main, WM_FILES_DROPPED, 0, reinterpret_cast<LPARAM>(nzb.c_str()));
    ASSERT_TRUE(run_until([&] { return download_titles().empty() && idle(); }, 20000));
    EXPECT_EQ(download_history().size(), 1u);
    pump_messages(700); // past the moment a kept file would be written
    flush_downloads();
    EXPECT_EQ(read_whole_file(path), kept);
    // Once the first has gone, the next start keeps them again.
    first.release();
    destroy_window(main);
    main = nullptr;
    pump_messages(20);
    reset_frontend_state();
    open_main_window();
    EXPECT_EQ(download_titles(), std::vector<std::string>{"first.nzb"});
}

// A downloads file that is not whole: what reads is used, the user is
// told, and the file as it was is kept beside.
TEST_F(WindowViews, ADamagedDownloadsFileIsToldAndKept)
{
    std::string path = configdir + "/kestrova/downloads";
    make_folder_at(configdir + "/kestrova");
    const std::string text = "kestrova-downloads 1\n[finished]\nkind = nzb\nstate = done\n"
                             "title = old.nzb\nresult = Saved 2 files\nfolder = s/Attachments/old\n"
                             "[finished]\nkind = nzb\nstate = done\ntitle = \\q\n";
    write_whole_file(path, text);
    expect_box("The downloads kept in " + path +
                   " were not all read: 1 job could not be read (line 11 has a bad escape). The "
                   "file as it was is kept as " +
                   path + ".unreadable.",
               "Downloads");
    open_main_window();
    EXPECT_TRUE(all_modals_seen());
    std::vector<finished_download> h = download_history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].title, "old.nzb");
    EXPECT_EQ(h[0].result, "Saved 2 files");
    EXPECT_EQ(read_whole_file(path + ".unreadable"), text);
    // A foreign file: nothing read, nothing lost.
    destroy_window(main);
    main = nullptr;
    pump_messages(20);
    reset_frontend_state();
    write_whole_file(path, "[General]\nwindow=1\n");
    expect_box("The downloads kept in " + path +
                   " were not all read: it is not a downloads file of Kestrova. The file as it "
                   "was is kept as " +
                   path + ".unreadable.",
               "Downloads");
    open_main_window();
    EXPECT_TRUE(all_modals_seen());
    EXPECT_TRUE(download_history().empty());
    EXPECT_EQ(read_whole_file(path + ".unreadable"), "[General]\nwindow=1\n");
}

// Show Headers in the middle of a download: it runs beside the download,
// which goes on untouched (never stopped, each segment asked once) to its
// end with every file whole.
TEST_F(WindowViews, BrowsingRunsBesideTheDownload)
{
    canned_news_server server("kestrova.test", posts(), [](int) {
        canned_behaviour b;
        b.delay_ms = 60;
        return b;
    });
    const std::string name = "127.0.0.1:" + std::to_string(server.port());
    open_main_window();
    set_item_text(main, IDC_SERVERNAME, name);
    expect_file_chooser("Open NZB", FIXTURES + "/nyuu.nzb");
    choose_menu_item(main, IDM_OPEN_NZB);
    ASSERT_TRUE(run_until([] { return gnAppState == WAITING_FOR_BODY_REPLY; }, 5000));
    set_item_text(main, IDC_NEWSGROUP, "kestrova.test");
    click_item(main, ID_SHOWHDRS);
    ASSERT_TRUE(run_until([&] { return item_visible(table()); }, 15000));
    EXPECT_EQ(text_of(IDC_LIST_LABEL), "Headers of kestrova.test: 15 articles, 4 sets");
    ASSERT_TRUE(run_until([&] { return download_titles().empty() && idle(); }, 20000));
    std::vector<finished_download> h = download_history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].state, "done") << h[0].result;
    for (std::string f : {"holiday.bin", "holiday.par2"})
        EXPECT_TRUE(read_whole_file(name + "/Attachments/nyuu/" + f) ==
                    read_whole_file(FIXTURES + "/expected/nyuu/" + f))
            << f << " differs";
    std::vector<std::string> asked = server.fetch_commands();
    std::vector<std::string> once = asked;
    std::sort(once.begin(), once.end());
    once.erase(std::unique(once.begin(), once.end()), once.end());
    EXPECT_EQ(asked.size(), once.size()) << "a segment was asked again: the download was stopped";
    EXPECT_TRUE(all_modals_seen());
}

// Show Headers of the newsgroup a running Get Articles works from says so
// at once (its header file is the download's until it ends) and leaves the
// download alone; another newsgroup's headers are shown beside it.
TEST_F(WindowViews, ShowHeadersOfTheDownloadsNewsgroupWaitsForIt)
{
    canned_news_server server("kestrova.test", posts(), [](int connection) {
        canned_behaviour b;
        b.delay_ms = connection == 0 ? 0 : 100;
        return b;
    });
    const std::string name = "127.0.0.1:" + std::to_string(server.port());
    open_main_window();
    show_headers(name);
    table_type_filter(table(), "random300k");
    table_select(table(), {{0, -1}});
    table_click_button(table(), ID_GET_SELECTED);
    ASSERT_TRUE(run_until([] { return downloads_running() && gnAppState != CONNECTING; }, 5000));
    expect_box("The download from kestrova.test is using its header file; show its headers once "
               "the download has ended or is paused",
               "Kestrova");
    click_item(main, ID_SHOWHDRS);
    EXPECT_TRUE(all_modals_seen());
    EXPECT_TRUE(downloads_running());
    ASSERT_TRUE(run_until([&] { return download_titles().empty() && idle(); }, 20000));
    std::vector<finished_download> h = download_history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].state, "done") << h[0].result;
}

// Pause, resume, move up and remove on queued jobs; a stopped job's words.
TEST_F(WindowViews, QueueButtons)
{
    canned_news_server server("kestrova.test", posts(), [](int) {
        canned_behaviour b;
        b.delay_ms = 40;
        return b;
    });
    const std::string name = "127.0.0.1:" + std::to_string(server.port());
    open_main_window();
    set_item_text(main, IDC_SERVERNAME, name);
    std::filesystem::copy_file(FIXTURES + "/nyuu.nzb", workdir + "/one.nzb");
    std::filesystem::copy_file(FIXTURES + "/nyuu.nzb", workdir + "/two.nzb");
    std::filesystem::copy_file(FIXTURES + "/nyuu.nzb", workdir + "/three.nzb");
    for (const char* f : {"one.nzb", "two.nzb", "three.nzb"}) {
        std::string path = workdir + "/" + f;
        send_message(main, WM_FILES_DROPPED, 0, reinterpret_cast<LPARAM>(path.c_str()));
    }
    HWND view = downloads_window();
    HWND jobs = dialog_item(view, IDC_DL_JOBS);
    ASSERT_TRUE(run_until([] { return gnAppState == WAITING_FOR_BODY_REPLY; }, 5000));
    EXPECT_EQ(download_titles(), (std::vector<std::string>{"one.nzb", "two.nzb", "three.nzb"}));
    // three before two; the job under way keeps the top.
    table_select(jobs, {{2, -1}});
    click_item(view, ID_DL_UP);
    EXPECT_EQ(download_titles(), (std::vector<std::string>{"one.nzb", "three.nzb", "two.nzb"}));
    table_select(jobs, {{1, -1}});
    click_item(view, ID_DL_UP);
    EXPECT_EQ(download_titles(), (std::vector<std::string>{"one.nzb", "three.nzb", "two.nzb"}));
    // two paused, three removed, then the running one stopped by Remove.
    table_select(jobs, {{2, -1}});
    click_item(view, ID_DL_PAUSE);
    EXPECT_EQ(cell_at(jobs, 2, 1), "paused");
    table_select(jobs, {{1, -1}});
    click_item(view, ID_DL_REMOVE);
    EXPECT_EQ(download_titles(), (std::vector<std::string>{"one.nzb", "two.nzb"}));
    table_select(jobs, {{0, -1}});
    click_item(view, ID_DL_REMOVE);
    ASSERT_TRUE(run_until([&] { return idle() && download_titles().size() == 1; }, 5000));
    pump_messages(100);
    EXPECT_EQ(gnAppState, QUITTING) << "the paused job waits";
    std::vector<finished_download> h = download_history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].state, "stopped");
    EXPECT_EQ(h[0].result.rfind("Stopped", 0), 0u) << h[0].result;
    // Resumed, it runs to its end.
    table_select(jobs, {{0, -1}});
    click_item(view, ID_DL_RESUME);
    ASSERT_TRUE(run_until([&] { return download_titles().empty() && idle(); }, 20000));
    h = download_history();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].title, "two.nzb");
    EXPECT_EQ(h[0].state, "done") << h[0].result;
}

// The header table as a screen reader reads it over the AT-SPI bus (run by
// tests/gui/on-xvfb.sh on a real display with the bus; skipped elsewhere).
TEST_F(WindowViews, HeaderTableOverTheAccessibilityBus)
{
    if (!std::getenv("KESTROVA_TEST_ATSPI"))
        GTEST_SKIP() << "no accessibility bus (tests/gui/on-xvfb.sh)";
    canned_news_server server("kestrova.test", posts());
    open_main_window();
    show_headers("127.0.0.1:" + std::to_string(server.port()));
    choose_menu_item(main, IDM_BYSUBJECT);
    table_type_filter(table(), "bin");
    pump_messages(100);
    std::string output;
    int status =
        run_beside({"/usr/bin/python3", KESTROVA_SOURCE_DIR "/tests/gui/read_table_atspi.py",
                    std::to_string(getpid()), text_of(IDC_LIST_LABEL), "3"},
                   output);
    ASSERT_EQ(status, 0) << output;
    EXPECT_EQ(output, "3 6\n"
                      "Lines\tDate\tSender\tSubject\tParts\tSize\n"
                      // the canned server gives no line counts or sizes
                      "\t1 Dec 2026\tPoster <poster@example.test>\t\"random300k.bin\" yEnc 300000 "
                      "bytes\t3/3\t\n"
                      "\t1 Dec 2026\tPoster <poster@example.test>\t\"small.bin\" yEnc 5000 "
                      "bytes\t\t\n"
                      "\t3 Jan 2027\tPoster <poster@example.test>\t[1/4] - \"holiday.bin\" yEnc "
                      "250000\t3/3\t\n");
}

// Every text field a screen reader is told of has a name, the hidden filter
// fields of the downloads view's tables too (read over the AT-SPI bus).
TEST_F(WindowViews, EveryTextFieldHasANameOverTheAccessibilityBus)
{
    if (!std::getenv("KESTROVA_TEST_ATSPI"))
        GTEST_SKIP() << "no accessibility bus (tests/gui/on-xvfb.sh)";
    open_main_window();
    show_downloads(main);
    pump_messages(100);
    std::string tree;
    int status = run_beside({"/usr/bin/python3", KESTROVA_SOURCE_DIR "/tests/gui/atspi_tree.py",
                             std::to_string(getpid())},
                            tree);
    ASSERT_EQ(status, 0) << tree;
    write_whole_file(screenshot_path("downloads-atspi.txt"), tree);
    ASSERT_NE(tree.find("\tDownloads\t"), std::string::npos) << tree;
    int fields = 0;
    std::size_t at = 0;
    while (at < tree.size()) {
        std::size_t end = std::min(tree.find('\n', at), tree.size());
        std::string line = tree.substr(at, end - at);
        at = end + 1;
        std::size_t role_begin = line.find_first_not_of(' ');
        std::size_t tab = line.find('\t');
        if (role_begin == std::string::npos || tab == std::string::npos ||
            line.substr(role_begin, tab - role_begin) != "text")
            continue;
        ++fields;
        EXPECT_NE(line.find('\t', tab + 1), tab + 1) << "a text field without a name: " << line;
    }
    EXPECT_GT(fields, 0) << tree;
}

// Save Selected as NZB: the picked set's parts, by number, with the ids the
// header file holds; a header picked alone is a file of one segment.
TEST_F(WindowViews, SelectedHeadersSavedAsNzb)
{
    canned_news_server server("kestrova.test", posts());
    open_main_window();
    show_headers("127.0.0.1:" + std::to_string(server.port()));
    table_type_filter(table(), "random300k");
    table_select(table(), {{0, -1}});
    expect_file_chooser("Save selected headers as NZB", workdir + "/picked.nzb");
    table_click_button(table(), ID_SAVE_SELECTED);
    EXPECT_TRUE(all_modals_seen());
    std::vector<nzb_file> files;
    std::string error;
    ASSERT_TRUE(read_nzb_file((workdir + "/picked.nzb").c_str(),
                              [&](nzb_file&& f) {
                                  files.push_back(std::move(f));
                                  return true;
                              },
                              error))
        << error;
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].subject, "\"random300k.bin\" yEnc (1/3) 300000 bytes");
    ASSERT_EQ(files[0].segments.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(files[0].segments[i].number, static_cast<long>(i + 1));
    EXPECT_EQ(files[0].groups, std::vector<std::string>{"kestrova.test"});
    EXPECT_EQ(status_part_text(hwndStatusBar, 1),
              "Wrote 1 file of 3 articles to " + workdir + "/picked.nzb");
    // Nothing picked: said so, no chooser.
    table_select(table(), {});
    expect_box("Select the headers to get first", "Kestrova");
    table_click_button(table(), ID_SAVE_SELECTED);
    EXPECT_TRUE(all_modals_seen());
}

// A segment the server lacks: the job ends incomplete, its file says so,
// and the history keeps the engine's words for what is missing.
TEST_F(WindowViews, HistoryNamesWhatIsMissing)
{
    std::vector<canned_article> all = canned_articles_in(FIXTURES + "/posts/nyuu");
    std::vector<canned_article> served;
    for (auto& a : all)
        if (a.text.find("\"holiday.bin\" yEnc (3/3)") == std::string::npos)
            served.push_back(a);
    ASSERT_EQ(served.size(), all.size() - 1);
    canned_news_server server("kestrova.test", served);
    const std::string name = "127.0.0.1:" + std::to_string(server.port());
    open_main_window();
    set_item_text(main, IDC_SERVERNAME, name);
    expect_file_chooser("Open NZB", FIXTURES + "/nyuu.nzb");
    choose_menu_item(main, IDM_OPEN_NZB);
    ASSERT_TRUE(run_until([&] { return download_titles().empty() && idle(); }, 20000));
    std::vector<finished_download> h = download_history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].state, "incomplete") << h[0].result;
    EXPECT_NE(h[0].result.find("1 not on the server"), std::string::npos) << h[0].result;
    EXPECT_NE(h[0].result.find("holiday.bin: incomplete, part 3 of 3 missing"), std::string::npos)
        << h[0].result;
    ASSERT_EQ(h[0].files.size(), 4u);
    // holiday.bin incomplete, the others whole (nyuu lists them in no fixed order).
    for (const auto& [subject, state] : h[0].files) {
        if (subject.find("\"holiday.bin\"") != std::string::npos)
            EXPECT_EQ(state, "incomplete") << subject;
        else
            EXPECT_EQ(state.rfind("done", 0), 0u) << subject << ": " << state;
    }
    HWND history = dialog_item(downloads_window(), IDC_DL_HISTORY);
    EXPECT_EQ(cell_at(history, 0, 0), "nyuu.nzb (incomplete)");
    // The result, longer than its column, reads whole in the cell's tip; a
    // cell shown whole has none.
    resize_client(downloads_window(), 700, 500);
    pump_messages(50);
    EXPECT_EQ(table_cell_tip(history, {0, -1}, 1), h[0].result);
    EXPECT_EQ(table_cell_tip(history, {0, -1}, 0), "");
    EXPECT_TRUE(all_modals_seen());
}

// A first greeting of 502 ("too many connections") is waited out and tried
// again, as the command-line driver does, and the NZB comes in whole.
TEST_F(WindowViews, AFirstGreetingOf502IsTriedAgain)
{
    canned_news_server server("kestrova.test", posts(), [](int connection) {
        canned_behaviour b;
        if (connection == 0)
            b.refuse = "502 Too many connections from your IP, try again later\r\n";
        return b;
    });
    const std::string name = "127.0.0.1:" + std::to_string(server.port());
    open_main_window();
    set_item_text(main, IDC_SERVERNAME, name);
    expect_file_chooser("Open NZB", FIXTURES + "/nyuu.nzb");
    choose_menu_item(main, IDM_OPEN_NZB);
    ASSERT_TRUE(run_until([&] { return download_titles().empty() && idle(); }, 20000));
    std::vector<finished_download> h = download_history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].state, "done") << h[0].result;
    EXPECT_EQ(server.refused(), 1);
    std::vector<std::string> texts = status_texts(1);
    EXPECT_TRUE(std::find(texts.begin(), texts.end(),
                          name + ": 502 Too many connections from your IP, try again later; "
                                 "trying again in 0.5 s") != texts.end());
    EXPECT_TRUE(read_whole_file(name + "/Attachments/nyuu/holiday.bin") ==
                read_whole_file(FIXTURES + "/expected/nyuu/holiday.bin"));
    EXPECT_TRUE(all_modals_seen());
}

// Quit while a download runs: it ends at once (the server's slow replies
// are not waited for), its job is kept as stopped, and the worker is gone
// when the window is.
TEST_F(WindowViews, QuitEndsARunningDownload)
{
    canned_news_server server("kestrova.test", posts(), [](int) {
        canned_behaviour b;
        b.delay_ms = 2000;
        return b;
    });
    open_main_window();
    set_item_text(main, IDC_SERVERNAME, "127.0.0.1:" + std::to_string(server.port()));
    expect_file_chooser("Open NZB", FIXTURES + "/nyuu.nzb");
    choose_menu_item(main, IDM_OPEN_NZB);
    ASSERT_TRUE(run_until([] { return downloads_running(); }, 5000));
    click_item(main, ID_QUIT);
    EXPECT_TRUE(quit_posted());
    ASSERT_TRUE(run_until([] { return !gfCommandRunning && !downloads_running(); }, 1500));
    std::vector<finished_download> h = download_history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].state, "stopped") << h[0].result;
    EXPECT_FALSE(engine_socket_open());
}

// Get Articles queued while Show Headers brings the same newsgroup's header
// file up to date waits for it (no "in use" refusal), then runs on the
// headers it brought.
TEST_F(WindowViews, AJobOfTheNewsgroupBeingShownWaitsForTheHeaders)
{
    canned_news_server server("kestrova.test", posts(), [](int connection) {
        canned_behaviour b;
        b.delay_ms = connection == 0 ? 150 : 0;
        return b;
    });
    const std::string name = "127.0.0.1:" + std::to_string(server.port());
    open_main_window();
    set_item_text(main, IDC_SERVERNAME, name);
    set_item_text(main, IDC_NEWSGROUP, "kestrova.test");
    click_item(main, ID_SHOWHDRS);
    ASSERT_TRUE(run_until([] { return gnAppState == WAITING_FOR_GROUP_REPLY; }, 5000));
    set_item_text(main, IDC_SEARCHSTRING, "*random300k*");
    send_message(main, WM_COMMAND, ID_CHECKNEWS, 0);
    EXPECT_EQ(download_titles(), std::vector<std::string>{"kestrova.test: *random300k*"});
    EXPECT_FALSE(downloads_running()) << "the header file is Show Headers' until it ends";
    ASSERT_TRUE(run_until([&] { return download_titles().empty() && idle(); }, 20000));
    EXPECT_EQ(text_of(IDC_LIST_LABEL), "Headers of kestrova.test: 15 articles, 4 sets");
    std::vector<finished_download> h = download_history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].state, "done") << h[0].result;
    EXPECT_TRUE(std::filesystem::exists(name + "/Attachments/kestrova.test/random300k.bin"));
    EXPECT_TRUE(all_modals_seen());
}

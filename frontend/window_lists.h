// The main window's lists (window_lists.cpp) and its downloads
// (download_queue.cpp): what main_window.cpp and the connection driver call.
#pragma once

#include "frontend.h"
#include "header_table.h"

#include <memory>
#include <string>
#include <vector>

// Controls and menu items of the lists and the downloads.
inline constexpr int IDC_LIST_LABEL = 1014;
inline constexpr int IDC_LIST_TABLE = 2008;
inline constexpr int ID_GET_SELECTED = 2010;
inline constexpr int ID_SAVE_SELECTED = 2011;
inline constexpr int IDM_DOWNLOADS = 1109;
// The downloads view.
constexpr int IDD_DOWNLOADS = 1600;
constexpr int IDC_DL_SUMMARY = 1601;
constexpr int IDC_DL_PROGRESS = 1602;
constexpr int IDC_DL_BYTES = 1603;
constexpr int IDC_DL_JOBS = 1604;
constexpr int IDC_DL_HISTORY = 1605;
constexpr int ID_DL_PAUSE = 1606;
constexpr int ID_DL_RESUME = 1607;
constexpr int ID_DL_REMOVE = 1608;
constexpr int ID_DL_UP = 1609;
constexpr int ID_DL_FOLDER = 1610;
constexpr int ID_DL_LINKS = 1611;
constexpr int ID_DL_CLOSE = 1612;
// Files dropped on the main window: lParam points to the path (UTF-8).
inline constexpr unsigned WM_FILES_DROPPED = WM_USER + 20;

// What a queued download asks for, kept from the moment it was queued, so
// that the boxes of the window may change meanwhile. The connection driver
// takes it in place of the window's boxes when it is set (gpQueuedCommand).
struct queued_command {
    int command = 0; // GET_ATTACHMENTS or GET_NZB
    std::string server, newsgroup, pattern;
    int days = 999; // as the engine takes it: 999 all, else the past days
    bool past_days = false;
    bool article_text = false, attachments = true, urls = false;
    std::shared_ptr<const std::vector<article_number>> selection; // Get Selected
    std::shared_ptr<struct nzb_download> nzb;                     // an NZB
};
extern std::unique_ptr<queued_command> gpQueuedCommand;

// --- the lists (window_lists.cpp) -------------------------------------------------
// Makes the table the lists are shown in, over the output pane's place.
void create_list_table(HWND hwndDlg);
// Keeps it where the output pane is.
void size_list_table(HWND hwndDlg, int x, int y, int w, int h);
// A browsing command starts: the day limit its listing takes.
void list_command_started(HWND hwndDlg, int nStateCmd);
// A command has ended with this closing status text ("Finished" when it ran
// to its end): its list, if it brought one, replaces the table's.
void list_command_ended(HWND hwndDlg, int nStateCmd, const std::string& end_text);
// The lists' commands (sorting, the table's notifications and buttons);
// true when it was one.
bool list_command(HWND hwndDlg, WPARAM wParam);
// The header table shown (tests and benchmarks look at it).
header_table& shown_header_table();
newsgroup_table& shown_newsgroup_table();
void forget_lists();

// --- the downloads (download_queue.cpp) ---------------------------------------------
// Every Get Articles and NZB is queued: it starts when the connection is
// free, and the user goes on browsing meanwhile. The fields are read now.
// With a selection (Get Selected) the server and newsgroup are those of
// the header table; without, the boxes' and the search string.
void queue_get_articles(HWND hwndDlg, std::shared_ptr<const std::vector<article_number>> selection,
                        const std::string& server = {}, const std::string& newsgroup = {});
void queue_nzb(HWND hwndDlg, const std::string& path);
// The driver has ended a download with this closing status text and the
// engine's last words for it: its result is kept, the next job started.
void download_command_ended(HWND hwndDlg, const std::string& end_text, const std::string& detail);
// A job is under way.
bool downloads_running();
// The main window's timers: true when it was the queue's.
bool download_timer(HWND hwndDlg, WPARAM wParam);
// The connection driver has ended a browsing command: its list is shown,
// and a queued job may start.
void command_ended(HWND hwndDlg, int nStateCmd, const char* end_text);
// The downloads view (a window of its own): shown, and its handle.
void show_downloads(HWND hwndDlg);
HWND downloads_window();
// At the window's start: the queue and the history of the last run
// (job_store.h); queued jobs start once the window is up.
void restore_downloads(HWND hwndDlg);
// Writes the downloads file now when a change waits (at the window's end).
void flush_downloads();
void forget_downloads();
// Tests: the titles of the jobs queued (the one under way first), and the
// history's, newest first, each with its result.
std::vector<std::string> download_titles();
struct finished_download {
    std::string title, state, result, folder;
    std::vector<std::pair<std::string, std::string>> files; // subject, state
};
std::vector<finished_download> download_history();
// The job under way as the view shows it (its state word, what its
// progress column says, its files); an empty title when none runs.
finished_download download_under_way();
// Where the engine's progress records go while the view is there (the
// observer show_downloads sets); tests that watch the records pass them on.
void note_download_progress(const progress_record& r);

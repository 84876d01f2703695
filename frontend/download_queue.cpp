// The downloads: every Get Articles (the button, or Get Selected in the
// header table) and every NZB (File > Open NZB..., an NZB dropped on the
// window) becomes a job in a queue, run one after another over the window's
// connection while the user goes on browsing; the downloads view shows the
// queue, each job's files with their state, one bar for the job under way
// with its bytes, speed and time left, and the history of finished jobs
// with their results in words.
//
// One job runs at a time, on a worker thread of its own; a browsing
// command (Show Headers, List Newsgroups) runs beside it. Pause stops the
// job under way (what was fetched stays, and the next run asks only for
// what is still missing) and leaves it until Resume; a queued job can be
// paused, resumed, removed and moved up.
//
// A job keeps what it asked for (queued_command) from the moment it was
// queued, so the boxes of the window may change meanwhile. An NZB is read
// again from its file at each start, as a fresh download.
#include "window_lists.h"

#include "job_store.h"

#include "nzb/nzb_download.h"
#include "platform/desktop.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/resolve.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>

namespace {

// The main window's timer that starts the next command outside the
// dispatch that ended the last one.
constexpr unsigned TIMER_NEXT_JOB = 7;
// The view's timer: progress records come many times a second; the view is
// redrawn at most this often for them.
constexpr unsigned TIMER_REDRAW = 8;
constexpr int REDRAW_MS = 200;
// The main window's timer that writes the downloads file: the changes of a
// moment (twenty NZB files dropped at once) make one write, not twenty.
constexpr unsigned TIMER_KEEP = 9;
constexpr int KEEP_MS = 500;

enum class job_state { queued, paused, running, done, incomplete, damaged, failed, stopped };

const char* state_word(job_state s)
{
    switch (s) {
    case job_state::queued:
        return "queued";
    case job_state::paused:
        return "paused";
    case job_state::running:
        return "downloading";
    case job_state::done:
        return "done";
    case job_state::incomplete:
        return "incomplete";
    case job_state::damaged:
        return "damaged";
    case job_state::failed:
        return "failed";
    case job_state::stopped:
        return "stopped";
    }
    return "";
}

struct download_file {
    std::string subject;
    std::uint64_t bytes = 0;
    std::string state = "queued"; // queued, downloading, verifying, repairing, ... done
};

struct download_job {
    int id = 0;
    std::string title;
    queued_command command;
    std::string nzb_path;
    job_state state = job_state::queued;
    std::vector<download_file> files;
    progress_record progress;
    std::string progress_text; // "12 of 82 articles, 31.2 MB/s, 0:42 left"
    std::string result;        // the closing texts, in words
    std::string folder;        // where its files went: SERVER/Attachments/GROUP
    bool pause_asked = false;
    // A step after the fetch under way: "verifying holiday.par2 ...".
    download_phase phase = download_phase::downloading;
    std::string phase_text;
};

struct queue_state {
    std::deque<download_job> jobs;  // the queue, the job under way first when one runs
    std::vector<download_job> done; // the history, newest last
    int next_id = 1;
    bool running = false; // jobs.front() is under way
    HWND main = nullptr;
    HWND view = nullptr;
    progress_speed speed;
    bool redraw_due = false; // a progress record waits for the view's timer
    // The downloads file: a change waits for TIMER_KEEP; a failed write was
    // told (once a run).
    bool store_due = false;
    bool store_failed = false;
    // Held while this window keeps the file; another window that holds it
    // keeps it alone, and this one's downloads are then not kept.
    file_lock store_lock;
    bool store_off = false;
};

queue_state& q();

// The queue as the view's job table shows it: a row per job, its files as
// children.
struct jobs_source : table_source {
    int columns() const override { return 4; }
    std::string column_title(int c) const override
    {
        static const char* t[] = {"Job", "State", "Size", "Progress"};
        return t[c];
    }
    bool column_is_number(int c) const override { return c == 2; }
    long rows() const override;
    long children(long row) const override;
    std::string cell(long row, long child, int column) const override;
} jobs_table;

struct history_source : table_source {
    int columns() const override { return 3; }
    bool has_child_rows() const override { return false; }
    std::string column_title(int c) const override
    {
        static const char* t[] = {"Job", "Result", "Folder"};
        return t[c];
    }
    long rows() const override;
    long children(long row) const override;
    std::string cell(long row, long child, int column) const override;
} history_table;

queue_state& q()
{
    static queue_state s;
    return s;
}

std::string size_words(std::uint64_t bytes)
{
    char out[32];
    if (bytes >= 1000000000)
        std::snprintf(out, sizeof out, "%.1f GB", static_cast<double>(bytes) / 1e9);
    else if (bytes >= 1000000)
        std::snprintf(out, sizeof out, "%.1f MB", static_cast<double>(bytes) / 1e6);
    else if (bytes >= 1000)
        std::snprintf(out, sizeof out, "%.0f kB", static_cast<double>(bytes) / 1e3);
    else
        std::snprintf(out, sizeof out, "%llu B", static_cast<unsigned long long>(bytes));
    return out;
}

std::uint64_t job_bytes(const download_job& j)
{
    if (j.progress.bytes_total > 0)
        return j.progress.bytes_total;
    std::uint64_t n = 0;
    for (const auto& f : j.files)
        n += f.bytes;
    return n;
}

long jobs_source::rows() const
{
    return static_cast<long>(q().jobs.size());
}

long jobs_source::children(long row) const
{
    return row >= 0 && row < rows()
               ? static_cast<long>(q().jobs[static_cast<std::size_t>(row)].files.size())
               : 0;
}

std::string jobs_source::cell(long row, long child, int column) const
{
    if (row < 0 || row >= rows())
        return {};
    const download_job& j = q().jobs[static_cast<std::size_t>(row)];
    if (child >= 0) {
        if (child >= static_cast<long>(j.files.size()))
            return {};
        const download_file& f = j.files[static_cast<std::size_t>(child)];
        switch (column) {
        case 0:
            return f.subject;
        case 1:
            return f.state;
        case 2:
            return f.bytes ? size_words(f.bytes) : std::string();
        default:
            return {};
        }
    }
    switch (column) {
    case 0:
        return j.title;
    case 1:
        return j.state == job_state::running && j.phase != download_phase::downloading
                   ? download_phase_word(j.phase)
                   : state_word(j.state);
    case 2:
        return job_bytes(j) ? size_words(job_bytes(j)) : std::string();
    case 3:
        return j.phase_text.empty() ? j.progress_text : j.phase_text;
    default:
        return {};
    }
}

long history_source::rows() const
{
    return static_cast<long>(q().done.size());
}

long history_source::children(long) const
{
    return 0;
}

std::string history_source::cell(long row, long child, int column) const
{
    if (row < 0 || row >= rows() || child >= 0)
        return {};
    // Newest first.
    const download_job& j = q().done[q().done.size() - 1 - static_cast<std::size_t>(row)];
    switch (column) {
    case 0:
        return j.title + " (" + state_word(j.state) + ")";
    case 1:
        return j.result;
    case 2:
        return j.folder;
    default:
        return {};
    }
}

double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void refresh_view();
void keep_downloads();

download_job* running_job()
{
    queue_state& s = q();
    return s.running && !s.jobs.empty() ? &s.jobs.front() : nullptr;
}

// Whether a file's subject is that of the file `name`: its quoted name
// when it has one ("[1/4] - \"holiday.bin\" yEnc (1/3)"), else anywhere.
bool subject_names(const std::string& subject, const std::string& name)
{
    if (name.empty())
        return false;
    std::size_t open = subject.find('"');
    std::size_t close = open == std::string::npos ? open : subject.find('"', open + 1);
    if (close != std::string::npos)
        return subject.compare(open + 1, close - open - 1, name) == 0;
    return subject.find(name) != std::string::npos;
}

bool in_phase(const std::string& state)
{
    return state == "verifying" || state == "repairing" || state == "unpacking";
}

void redraw_soon()
{
    queue_state& s = q();
    if (s.view && !s.redraw_due) {
        s.redraw_due = true;
        set_timer(s.view, TIMER_REDRAW, REDRAW_MS);
    }
}

// A step after the fetch: the files it covers take its word; the counts
// stay those of the fetch.
void note_phase(download_job& j, const progress_record& r)
{
    j.phase = r.phase;
    j.phase_text = progress_phase_text(r);
    const char* word = download_phase_word(r.phase);
    for (auto& f : j.files) {
        bool covered = false;
        for (const auto& name : r.phase_covers)
            covered = covered || subject_names(f.subject, name);
        if (covered)
            f.state = word;
        else if (f.state == "downloading" || in_phase(f.state))
            f.state = "downloaded";
    }
    // The main window's activity says it too, for a closed view. The step
    // holds the event loop until it is done: both are drawn now.
    set_status_text(window_display(), hwndStatusBar, 2, j.phase_text);
    paint_now(hwndStatusBar);
    refresh_view();
    if (q().view)
        paint_now(q().view);
}

} // namespace

// The files a record names, by the subject the engine reports.
void note_download_progress(const progress_record& r)
{
    download_job* j = running_job();
    if (!j)
        return;
    if (r.phase != download_phase::downloading) {
        note_phase(*j, r);
        return;
    }
    j->phase = download_phase::downloading;
    j->phase_text.clear();
    queue_state& s = q();
    if (r.items_done == 0 && r.bytes_done == 0)
        s.speed.reset();
    s.speed.note(r.bytes_done, now_seconds());
    j->progress = r;
    j->progress.current = {};
    j->progress_text = progress_counts_text(r, s.speed.bytes_per_second());
    std::string current(r.current);
    bool found = false;
    for (auto& f : j->files) {
        if (f.subject == current) {
            f.state = "downloading";
            found = true;
        } else if (f.state == "downloading" || in_phase(f.state)) {
            f.state = "downloaded";
        }
    }
    if (!found && !current.empty() && j->command.command == GET_ATTACHMENTS) {
        download_file f;
        f.subject = current;
        f.state = "downloading";
        j->files.push_back(std::move(f));
    }
    redraw_soon();
}

namespace {

// What the engine's closing texts say of each file ("NAME: incomplete,
// parts 2, 5 of 9 missing", "NAME: damaged, part 3") becomes that file's
// state; what par2 said of a set ("NAME.par2: verified", "repaired",
// "cannot be repaired (N blocks missing)") speaks for the files it guards,
// not for the .par2 file. The job's state is the worst of them.
job_state settle_files(download_job& j, const std::string& result)
{
    job_state worst = job_state::done;
    for (auto& f : j.files)
        if (f.state == "downloading" || f.state == "downloaded" || in_phase(f.state))
            f.state = "done";
    std::string par2_word; // what par2 said, for the files it left "done"
    auto names = [](const std::string& subject, const std::string& name) {
        return subject.find("\"" + name + "\"") != std::string::npos ||
               subject.find(name) != std::string::npos;
    };
    std::size_t at = 0;
    while (at < result.size()) {
        std::size_t end = result.find_first_of(";\r\n", at);
        if (end == std::string::npos)
            end = result.size();
        std::string part = result.substr(at, end - at);
        at = end + 1;
        while (!part.empty() && part.front() == ' ')
            part.erase(0, 1);
        std::size_t colon = part.find(": ");
        if (colon == std::string::npos)
            continue;
        std::string name = part.substr(0, colon);
        std::string what = part.substr(colon + 2);
        auto says = [&](const char* w) { return what.rfind(w, 0) == 0; };
        bool par2 = name.size() > 5 && name.compare(name.size() - 5, 5, ".par2") == 0;
        if (par2) {
            if (says("cannot be repaired")) {
                if (worst == job_state::done)
                    worst = job_state::incomplete;
            } else if (says("repaired")) {
                par2_word = "done (repaired)";
            } else if (says("verified")) {
                par2_word = "done (verified)";
            }
            continue;
        }
        std::string state = says("incomplete") || says("none of its segments") ? "incomplete"
                            : says("damaged")                                  ? "damaged"
                                                                               : "";
        if (state.empty())
            continue;
        if (state == "incomplete" && worst == job_state::done)
            worst = job_state::incomplete;
        if (state == "damaged")
            worst = job_state::damaged;
        for (auto& f : j.files)
            if (names(f.subject, name))
                f.state = state;
    }
    if (!par2_word.empty())
        for (auto& f : j.files)
            if (f.state == "done")
                f.state = par2_word;
    return worst;
}

void start_next(HWND hwndDlg);

// `detail`: the engine's last words for the job (its closing texts).
void finish_job(const std::string& end_text, const std::string& detail)
{
    queue_state& s = q();
    download_job j = std::move(s.jobs.front());
    s.jobs.pop_front();
    s.running = false;
    if (end_text == "Finished") {
        j.result = detail;
        j.state = settle_files(j, detail);
    } else {
        j.result = end_text + (detail.empty() ? std::string() : ": " + detail);
        j.state = end_text == "Stopped" ? job_state::stopped : job_state::failed;
        for (auto& f : j.files)
            if (f.state != "queued")
                f.state = "incomplete";
    }
    j.progress_text.clear();
    j.phase_text.clear();
    j.phase = download_phase::downloading;
    s.done.push_back(std::move(j));
    keep_downloads();
}

void refresh_view()
{
    queue_state& s = q();
    if (!s.view)
        return;
    table_refresh(dialog_item(s.view, IDC_DL_JOBS));
    table_refresh(dialog_item(s.view, IDC_DL_HISTORY));
    std::string summary;
    long waiting = 0;
    for (const auto& j : s.jobs)
        waiting += j.state == job_state::queued ? 1 : 0;
    if (const download_job* j = running_job()) {
        summary = j->title + ": " +
                  (!j->phase_text.empty()     ? j->phase_text
                   : j->progress_text.empty() ? "starting"
                                              : j->progress_text);
        if (waiting > 0)
            summary += "; " + std::to_string(waiting) + " more queued";
        int percent = j->progress.bytes_total
                          ? static_cast<int>(j->progress.bytes_done * 100 / j->progress.bytes_total)
                      : j->progress.items_total
                          ? static_cast<int>(j->progress.items_done * 100 / j->progress.items_total)
                          : 0;
        progress_set_range(dialog_item(s.view, IDC_DL_PROGRESS), 0, 100);
        set_progress(window_display(), dialog_item(s.view, IDC_DL_PROGRESS),
                     std::min(percent, 100));
        // The bytes of this job, and those the queue holds after it (as far
        // as their sizes are known before they run).
        std::uint64_t later = 0;
        for (const auto& k : s.jobs)
            if (k.state == job_state::queued)
                later += job_bytes(k);
        std::string bytes = j->progress.bytes_total ? size_words(j->progress.bytes_done) + " of " +
                                                          size_words(j->progress.bytes_total)
                                                    : std::string();
        if (later > 0)
            bytes += (bytes.empty() ? "" : "; ") + size_words(later) + " more queued";
        set_item_text(s.view, IDC_DL_BYTES, bytes);
    } else {
        summary = s.jobs.empty()
                      ? "No downloads queued"
                      : std::to_string(s.jobs.size()) +
                            (s.jobs.size() == 1 ? " download waiting" : " downloads waiting");
        set_progress(window_display(), dialog_item(s.view, IDC_DL_PROGRESS), 0);
        set_item_text(s.view, IDC_DL_BYTES, "");
    }
    set_item_text(s.view, IDC_DL_SUMMARY, summary);
}

std::string attachments_folder(const std::string& server, const std::string& group)
{
    return path_join(path_join(server, "Attachments"), group);
}

void add_job(HWND hwndDlg, download_job j)
{
    queue_state& s = q();
    s.main = hwndDlg;
    j.id = s.next_id++;
    s.jobs.push_back(std::move(j));
    keep_downloads();
    show_downloads(hwndDlg);
    refresh_view();
    // Queued from a click or a menu, outside any dispatch: a free
    // connection starts it at once.
    start_next(hwndDlg);
}

// Starts the first queued job, when the connection is free.
void start_next(HWND hwndDlg)
{
    queue_state& s = q();
    if (s.running || download_command_running())
        return;
    auto at = std::find_if(s.jobs.begin(), s.jobs.end(),
                           [](const download_job& j) { return j.state == job_state::queued; });
    if (at == s.jobs.end())
        return;
    // Show Headers bringing this newsgroup's header file up to date has it
    // until it ends; the job starts then.
    if (at->command.command == GET_ATTACHMENTS) {
        server_name typed;
        std::string why;
        std::string folder = parse_server_name(at->command.server, 0, typed, why)
                                 ? typed.folder
                                 : at->command.server;
        if (browsing_uses_group(folder, at->command.newsgroup))
            return;
    }
    // The job under way is the first of the queue.
    if (at != s.jobs.begin()) {
        download_job j = std::move(*at);
        s.jobs.erase(at);
        s.jobs.push_front(std::move(j));
    }
    download_job& j = s.jobs.front();
    j.pause_asked = false;
    if (j.command.command == GET_NZB) {
        std::string error;
        j.command.nzb = load_nzb_download(j.nzb_path.c_str(), error);
        if (!j.command.nzb) {
            s.running = true;
            finish_job("Failed", error);
            s.done.back().result = error;
            keep_downloads();
            refresh_view();
            set_timer(hwndDlg, TIMER_NEXT_JOB, 0);
            return;
        }
    }
    j.state = job_state::running;
    j.progress = {};
    j.progress_text.clear();
    j.phase_text.clear();
    j.phase = download_phase::downloading;
    s.speed.reset();
    s.running = true;
    gpQueuedCommand = std::make_unique<queued_command>(j.command);
    std::memset(gszNewsgroup, 0, sizeof gszNewsgroup);
    std::memcpy(gszNewsgroup, j.command.newsgroup.data(),
                std::min(j.command.newsgroup.size(), sizeof gszNewsgroup - 1));
    start_command(hwndDlg, j.command.command);
    // The run has taken what it asks for; a browsing command reads the boxes.
    gpQueuedCommand.reset();
    if (!download_command_running() && s.running) {
        // Refused before it began (a cancelled login, a field the driver
        // would not take): the job ends here with the status it left.
        std::string detail = status_part_tooltip(hwndStatusBar, 1);
        finish_job("Not started", detail.empty() ? status_part_text(hwndStatusBar, 1) : detail);
        refresh_view();
        set_timer(hwndDlg, TIMER_NEXT_JOB, 0);
        return;
    }
    refresh_view();
}

// --- the view -----------------------------------------------------------------

using k = control_kind;

const control_template downloads_controls[] = {
    {IDC_DL_SUMMARY, k::label, "No downloads queued", 6, 4, 348, 9, 0},
    {IDC_DL_PROGRESS, k::progress_bar, "", 6, 15, 348, 10, 0},
    {IDC_DL_BYTES, k::label, "", 6, 27, 348, 9, 0},
    {IDC_DL_JOBS, k::table, "", 6, 38, 290, 112, STYLE_TAB_STOP},
    {ID_DL_PAUSE, k::push_button, "&Pause", 302, 52, 52, 14, STYLE_TAB_STOP},
    {ID_DL_RESUME, k::push_button, "&Resume", 302, 70, 52, 14, STYLE_TAB_STOP},
    {ID_DL_REMOVE, k::push_button, "Re&move", 302, 88, 52, 14, STYLE_TAB_STOP},
    {ID_DL_UP, k::push_button, "Move &Up", 302, 106, 52, 14, STYLE_TAB_STOP},
    {ID_NONE, k::label, "Finished downloads", 6, 154, 120, 9, 0},
    {IDC_DL_HISTORY, k::table, "", 6, 164, 290, 80, STYLE_TAB_STOP},
    {ID_DL_FOLDER, k::push_button, "Open &Folder", 302, 178, 52, 14, STYLE_TAB_STOP},
    {ID_DL_LINKS, k::push_button, "Open &Links", 302, 196, 52, 14, STYLE_TAB_STOP},
    {ID_DL_CLOSE, k::push_button, "&Close", 302, 230, 52, 14, STYLE_TAB_STOP},
};

const dialog_template downloads_template = {IDD_DOWNLOADS,
                                            "Downloads",
                                            "MS Sans Serif",
                                            8,
                                            30,
                                            30,
                                            360,
                                            250,
                                            DIALOG_CAPTION | DIALOG_SIZING,
                                            downloads_controls,
                                            {}};

// The job a button acts on: the selected row of the job table (a file's
// row stands for its job).
long selected_job(HWND view)
{
    table_row r = table_current(dialog_item(view, IDC_DL_JOBS));
    std::vector<table_row> picked = table_selection(dialog_item(view, IDC_DL_JOBS));
    if (!picked.empty())
        r = picked.front();
    return r.row >= 0 && r.row < static_cast<long>(q().jobs.size()) ? r.row : -1;
}

void pause_job(long row)
{
    queue_state& s = q();
    download_job& j = s.jobs[static_cast<std::size_t>(row)];
    if (j.state == job_state::queued) {
        j.state = job_state::paused;
    } else if (j.state == job_state::running && row == 0) {
        j.pause_asked = true;
        stop_download(s.main);
    }
}

void remove_job(long row)
{
    queue_state& s = q();
    download_job& j = s.jobs[static_cast<std::size_t>(row)];
    if (j.state == job_state::running) {
        // Stopped first; its end takes it off the queue.
        j.pause_asked = false;
        stop_download(s.main);
        return;
    }
    s.jobs.erase(s.jobs.begin() + row);
}

void move_up(long row)
{
    queue_state& s = q();
    if (row <= 0)
        return;
    // The job under way keeps its place at the top.
    if (row == 1 && s.running)
        return;
    std::swap(s.jobs[static_cast<std::size_t>(row)], s.jobs[static_cast<std::size_t>(row - 1)]);
    table_select(dialog_item(s.view, IDC_DL_JOBS), {{row - 1, -1}});
}

void open_history(HWND view, bool links)
{
    queue_state& s = q();
    std::vector<table_row> picked = table_selection(dialog_item(view, IDC_DL_HISTORY));
    long row = picked.empty() ? 0 : picked.front().row;
    if (row < 0 || row >= static_cast<long>(s.done.size()))
        return;
    const download_job& j = s.done[s.done.size() - 1 - static_cast<std::size_t>(row)];
    std::string path = links ? path_join(j.folder, "links.html") : j.folder;
    if (file_status(path.c_str()) != 0) {
        message_box(window_display(), view,
                    links ? "This download wrote no links page (" + path + ")"
                          : "The folder " + path + " is not there",
                    "Downloads", MB_OK);
        return;
    }
    if (!open_with_desktop(path))
        message_box(window_display(), view, "The desktop could not open " + path, "Downloads",
                    MB_OK);
}

std::intptr_t DownloadsDlgProc(HWND hwnd, unsigned message, WPARAM wParam, LPARAM lParam)
{
    queue_state& s = q();
    switch (message) {
    case WM_INITDIALOG:
        s.view = hwnd;
        table_set_source(dialog_item(hwnd, IDC_DL_JOBS), &jobs_table);
        table_set_source(dialog_item(hwnd, IDC_DL_HISTORY), &history_table);
        table_show_filter(dialog_item(hwnd, IDC_DL_JOBS), false);
        table_show_filter(dialog_item(hwnd, IDC_DL_HISTORY), false);
        set_accessible_name(dialog_item(hwnd, IDC_DL_JOBS), "Download queue");
        set_accessible_name(dialog_item(hwnd, IDC_DL_HISTORY), "Finished downloads");
        set_accessible_name(dialog_item(hwnd, IDC_DL_PROGRESS), "Download progress");
        return FALSE;
    case WM_SIZE: {
        int w = static_cast<int>(low_word(static_cast<WPARAM>(lParam)));
        int h = static_cast<int>(high_word(static_cast<WPARAM>(lParam)));
        rect jobs = window_rect(dialog_item(hwnd, IDC_DL_JOBS));
        rect hist = window_rect(dialog_item(hwnd, IDC_DL_HISTORY));
        rect pause = window_rect(dialog_item(hwnd, ID_DL_PAUSE));
        int right = w - (pause.right - pause.left) - 18;
        rect bar = window_rect(dialog_item(hwnd, IDC_DL_PROGRESS));
        move_window(dialog_item(hwnd, IDC_DL_PROGRESS), bar.left, bar.top,
                    std::max(100, w - bar.left - 8), bar.bottom - bar.top);
        if (right > jobs.left + 100) {
            move_window(dialog_item(hwnd, IDC_DL_JOBS), jobs.left, jobs.top, right - jobs.left,
                        jobs.bottom - jobs.top);
            move_window(dialog_item(hwnd, IDC_DL_HISTORY), hist.left, hist.top, right - hist.left,
                        std::max(40, h - hist.top - 8));
            for (int id : {ID_DL_PAUSE, ID_DL_RESUME, ID_DL_REMOVE, ID_DL_UP, ID_DL_FOLDER,
                           ID_DL_LINKS, ID_DL_CLOSE}) {
                rect b = window_rect(dialog_item(hwnd, id));
                move_window(dialog_item(hwnd, id), right + 10, b.top, b.right - b.left,
                            b.bottom - b.top);
            }
        }
        return FALSE;
    }
    case WM_CLOSE:
        show_item(hwnd, false);
        return TRUE;
    case WM_TIMER:
        if (wParam == TIMER_REDRAW) {
            kill_timer(hwnd, TIMER_REDRAW);
            s.redraw_due = false;
            refresh_view();
        }
        return TRUE;
    case WM_COMMAND: {
        long row = selected_job(hwnd);
        switch (low_word(wParam)) {
        case IDCANCEL:
        case ID_DL_CLOSE:
            show_item(hwnd, false);
            return TRUE;
        case ID_DL_PAUSE:
            if (row >= 0)
                pause_job(row);
            break;
        case ID_DL_RESUME:
            if (row >= 0 && s.jobs[static_cast<std::size_t>(row)].state == job_state::paused) {
                s.jobs[static_cast<std::size_t>(row)].state = job_state::queued;
                if (!s.running && !download_command_running())
                    set_timer(s.main, TIMER_NEXT_JOB, 0);
            }
            break;
        case ID_DL_REMOVE:
            if (row >= 0)
                remove_job(row);
            break;
        case ID_DL_UP:
            move_up(row);
            break;
        case ID_DL_FOLDER:
            open_history(hwnd, false);
            return TRUE;
        case ID_DL_LINKS:
            open_history(hwnd, true);
            return TRUE;
        default:
            return FALSE;
        }
        keep_downloads();
        refresh_view();
        return TRUE;
    }
    default:
        return FALSE;
    }
}

} // namespace

void show_downloads(HWND hwndDlg)
{
    queue_state& s = q();
    s.main = hwndDlg;
    if (!s.view) {
        create_dialog(downloads_template, hwndDlg, DownloadsDlgProc);
        set_progress_counts_observer(note_download_progress);
    }
    show_item(s.view, true);
    refresh_view();
}

HWND downloads_window()
{
    return q().view;
}

bool downloads_running()
{
    return running_job() != nullptr;
}

void forget_downloads()
{
    flush_downloads();
    queue_state& s = q();
    s.store_lock.release();
    s.store_off = false;
    if (s.view)
        destroy_window(s.view);
    set_progress_counts_observer(nullptr);
    s.jobs.clear();
    s.done.clear();
    s.next_id = 1;
    s.running = false;
    s.main = s.view = nullptr;
    s.redraw_due = false;
    s.store_failed = false;
    s.store_due = false;
    gpQueuedCommand.reset();
}

void queue_get_articles(HWND hwndDlg, std::shared_ptr<const std::vector<article_number>> selection,
                        const std::string& server, const std::string& newsgroup)
{
    download_job j;
    j.command.command = GET_ATTACHMENTS;
    j.command.server = server.empty() ? item_text(hwndDlg, IDC_SERVERNAME, BUFSIZE) : server;
    j.command.newsgroup =
        newsgroup.empty() ? item_text(hwndDlg, IDC_NEWSGROUP, BUFSIZE) : newsgroup;
    j.command.article_text = gfArticleText != 0;
    j.command.attachments = gfBinaryAttachments != 0;
    j.command.urls = gfURLs != 0;
    j.command.past_days = gfPastDays != 0 && !selection;
    j.command.days =
        j.command.past_days ? days_field_value(item_text(hwndDlg, ID_DAYS, BUFSIZE)) : 999;
    j.command.selection = selection;
    // The checks the driver makes, made now: a job that cannot start is
    // not queued.
    const char* empty = j.command.server.empty()      ? "Please enter the name of a news server"
                        : j.command.newsgroup.empty() ? "Please enter a newsgroup"
                                                      : nullptr;
    if (!selection) {
        j.command.pattern = item_text(hwndDlg, IDC_SEARCHSTRING, BUFSIZE);
        if (!empty && j.command.pattern.empty())
            empty = "Please enter a search string";
    }
    if (empty) {
        message_box(window_display(), hwndDlg, empty, "Kestrova", MB_OK);
        return;
    }
    if (!j.command.article_text && !j.command.attachments && !j.command.urls) {
        message_box(window_display(), hwndDlg, "You must check one of the check boxes", "NNTP Info",
                    MB_OK);
        return;
    }
    server_name typed;
    std::string why;
    std::string folder =
        parse_server_name(j.command.server, 0, typed, why) ? typed.folder : j.command.server;
    j.folder = attachments_folder(folder, j.command.newsgroup);
    j.title =
        j.command.newsgroup + ": " +
        (selection ? std::to_string(selection->size()) + " selected articles" : j.command.pattern);
    add_job(hwndDlg, std::move(j));
}

void queue_nzb(HWND hwndDlg, const std::string& path)
{
    download_job j;
    j.command.command = GET_NZB;
    j.command.server = item_text(hwndDlg, IDC_SERVERNAME, BUFSIZE);
    if (j.command.server.empty()) {
        message_box(window_display(), hwndDlg, "Please enter the name of a news server", "Kestrova",
                    MB_OK);
        return;
    }
    std::string error;
    std::shared_ptr<nzb_download> nzb = load_nzb_download(path.c_str(), error);
    if (!nzb) {
        message_box(window_display(), hwndDlg, error, "NZB file error", MB_OK);
        return;
    }
    for (const auto& f : nzb_files_of(*nzb))
        j.files.push_back({f.subject, f.bytes, "queued"});
    j.nzb_path = path;
    server_name typed;
    std::string why;
    std::string folder =
        parse_server_name(j.command.server, 0, typed, why) ? typed.folder : j.command.server;
    // The engine's newsgroup for an NZB is its folder in Attachments/ (an
    // earlier version's folder for the same NZB is kept using).
    j.command.newsgroup = nzb_folder_for(path_join(folder, "Attachments"), path);
    j.folder = attachments_folder(folder, j.command.newsgroup);
    std::size_t slash = path.find_last_of('/');
    j.title = slash == std::string::npos ? path : path.substr(slash + 1);
    add_job(hwndDlg, std::move(j));
}

void download_command_ended(HWND hwndDlg, const std::string& end_text, const std::string& detail)
{
    queue_state& s = q();
    download_job* j = running_job();
    if (j) {
        gpQueuedCommand.reset();
        if (j->pause_asked) {
            // Back to the queue, where it was: it asks only for what is
            // still missing when it starts again.
            j->state = j->pause_asked ? job_state::paused : job_state::queued;
            j->pause_asked = false;
            j->progress_text.clear();
            j->phase_text.clear();
            j->phase = download_phase::downloading;
            for (auto& f : j->files)
                if (f.state == "downloading" || in_phase(f.state))
                    f.state = "queued";
            s.running = false;
            keep_downloads();
        } else {
            finish_job(end_text, detail);
        }
        refresh_view();
    }
    set_timer(hwndDlg, TIMER_NEXT_JOB, 0);
}

bool download_timer(HWND hwndDlg, WPARAM wParam)
{
    if (wParam == TIMER_KEEP) {
        kill_timer(hwndDlg, TIMER_KEEP);
        flush_downloads();
        return true;
    }
    if (wParam != TIMER_NEXT_JOB)
        return false;
    kill_timer(hwndDlg, TIMER_NEXT_JOB);
    start_next(hwndDlg);
    return true;
}

void command_ended(HWND hwndDlg, int nStateCmd, const char* end_text)
{
    list_command_ended(hwndDlg, nStateCmd, end_text);
    set_timer(hwndDlg, TIMER_NEXT_JOB, 0);
}

std::vector<std::string> download_titles()
{
    std::vector<std::string> out;
    for (const auto& j : q().jobs)
        out.push_back(j.title);
    return out;
}

std::vector<finished_download> download_history()
{
    std::vector<finished_download> out;
    for (auto j = q().done.rbegin(); j != q().done.rend(); ++j) {
        finished_download d{j->title, state_word(j->state), j->result, j->folder, {}};
        for (const auto& f : j->files)
            d.files.emplace_back(f.subject, f.state);
        out.push_back(std::move(d));
    }
    return out;
}

finished_download download_under_way()
{
    finished_download d;
    const download_job* j = running_job();
    if (!j)
        return d;
    d.title = j->title;
    d.state = jobs_table.cell(0, -1, 1);
    d.result = jobs_table.cell(0, -1, 3);
    d.folder = j->folder;
    for (const auto& f : j->files)
        d.files.emplace_back(f.subject, f.state);
    return d;
}

// --- kept between runs (job_store.h) -------------------------------------------

namespace {

bool passing_state(const std::string& state)
{
    return state == "downloading" || in_phase(state);
}

stored_job stored_of(const download_job& j, bool finished)
{
    stored_job out;
    out.kind = j.command.command == GET_NZB ? "nzb" : "articles";
    out.state = finished                       ? state_word(j.state)
                : j.state == job_state::paused ? "paused"
                                               : "queued"; // one under way comes back queued
    out.title = j.title;
    out.server = j.command.server;
    out.newsgroup = j.command.newsgroup;
    out.folder = j.folder;
    out.nzb_path = j.nzb_path;
    out.pattern = j.command.pattern;
    out.result = j.result;
    if (j.command.selection) {
        out.has_selection = true;
        out.selection = *j.command.selection;
        std::sort(out.selection.begin(), out.selection.end());
    }
    out.days = j.command.past_days ? j.command.days : 999;
    out.article_text = j.command.article_text;
    out.attachments = j.command.attachments;
    out.urls = j.command.urls;
    for (const auto& f : j.files)
        out.files.push_back(
            {finished || !passing_state(f.state) ? f.state : "queued", f.subject, f.bytes});
    return out;
}

download_job job_of(const stored_job& in, bool finished)
{
    download_job j;
    j.command.command = in.kind == "nzb" ? GET_NZB : GET_ATTACHMENTS;
    j.command.server = in.server;
    j.command.newsgroup = in.newsgroup;
    j.command.pattern = in.pattern;
    j.command.days = in.days;
    j.command.past_days = in.days < 999;
    j.command.article_text = in.article_text;
    j.command.attachments = in.attachments;
    j.command.urls = in.urls;
    if (in.has_selection)
        j.command.selection = std::make_shared<const std::vector<article_number>>(in.selection);
    j.title = in.title;
    j.folder = in.folder;
    j.nzb_path = in.nzb_path;
    j.result = in.result;
    j.state = job_state::queued;
    for (job_state w : {job_state::paused, job_state::done, job_state::incomplete,
                        job_state::damaged, job_state::failed, job_state::stopped})
        if (in.state == state_word(w))
            j.state = w;
    if (!finished && j.state != job_state::paused)
        j.state = job_state::queued;
    for (const auto& f : in.files)
        j.files.push_back(
            {f.subject, f.bytes, !finished && passing_state(f.state) ? "queued" : f.state});
    return j;
}

// After every change of the queue or the history: written once the
// changes of the moment are made (TIMER_KEEP), or at once without a window.
void keep_downloads()
{
    queue_state& s = q();
    if (s.store_off || (s.main && s.store_due))
        return;
    s.store_due = true;
    if (s.main)
        set_timer(s.main, TIMER_KEEP, KEEP_MS);
    else
        flush_downloads();
}

} // namespace

// A failure is told once a run in a box, then in the status bar.
void flush_downloads()
{
    queue_state& s = q();
    if (!s.store_due)
        return;
    s.store_due = false;
    std::string path = job_store_path();
    std::string error;
    if (path.empty()) {
        error = "Can't keep the downloads: neither XDG_CONFIG_HOME nor HOME is set";
    } else {
        stored_downloads d;
        for (const auto& j : s.jobs)
            d.queue.push_back(stored_of(j, false));
        for (const auto& j : s.done)
            d.history.push_back(stored_of(j, true));
        if (write_job_store(path, d, error)) {
            s.store_failed = false;
            return;
        }
    }
    if (s.store_failed || !s.main) {
        set_status_text(window_display(), hwndStatusBar, 1, error);
        return;
    }
    s.store_failed = true;
    message_box(window_display(), s.main, error, "Downloads", MB_OK | MB_ICONEXCLAMATION);
}

void restore_downloads(HWND hwndDlg)
{
    queue_state& s = q();
    std::string path = job_store_path();
    if (path.empty())
        return;
    // One window keeps the file (two would run the same queue twice). A
    // lock that cannot be made at all (no config folder yet) stops nothing:
    // the writes say what is wrong.
    if (s.store_lock.acquire(path + ".lock", 0) == file_lock::outcome::busy) {
        s.store_off = true;
        message_box(window_display(), hwndDlg,
                    "Another Kestrova window keeps the downloads (" + path +
                        "): the queue kept there stays with it, and this window's downloads are "
                        "not kept for its next start",
                    "Downloads", MB_OK | MB_ICONINFORMATION);
        return;
    }
    std::string note;
    stored_downloads d = read_job_store(path, note);
    s.main = hwndDlg;
    for (const auto& j : d.history) {
        s.done.push_back(job_of(j, true));
        s.done.back().id = s.next_id++;
    }
    if (s.done.size() > MAX_STORED_HISTORY)
        s.done.erase(s.done.begin(),
                     s.done.begin() + static_cast<long>(s.done.size() - MAX_STORED_HISTORY));
    for (const auto& j : d.queue) {
        s.jobs.push_back(job_of(j, false));
        s.jobs.back().id = s.next_id++;
    }
    if (!note.empty())
        message_box(window_display(), hwndDlg, note, "Downloads", MB_OK | MB_ICONEXCLAMATION);
    if (!s.jobs.empty()) {
        // The queue goes on where it was: once the window is up.
        show_downloads(hwndDlg);
        set_timer(hwndDlg, TIMER_NEXT_JOB, 0);
    }
}

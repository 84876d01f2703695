// The window's header table and downloads against their limits, in one run
// (offscreen; a program of its own, not a google-benchmark case):
//
// - a header file of 1,000,000 records (single posts and sets of 20 parts)
//   loaded into the table, sorted by each column (limit: 1 s each) and
//   filtered by words and by a pattern;
// - the table control over it: the reset after a sort until the rows are
//   laid out, and 200 scroll steps across it, each drawn (limit: 50 ms a
//   step, "no visible wait");
// - 20 NZB jobs (nyuu's set, served by the canned news server) queued at
//   once and run to their end, while a 5 ms timer measures the longest
//   stall of the event loop (limit: 50 ms), and the downloads file the
//   window keeps of them written once (its share of a stall).
//
//   build/bench/ratio_window_views [RECORDS]
//
// Each job runs on a worker thread of its own (the syncs of the files it
// writes, par2 and unpacking with it), so the stall is the window's own
// work: the queue, the views and what the worker hands it.
#include "canned_news_server.h"
#include "header_table.h"
#include "job_store.h"
#include "window_lists.h"

#include "platform/fs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point t)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

void report(const char* what, double ms, double limit_ms)
{
    std::printf("%-46s %9.1f ms   %5.2fx of the %g ms limit  %s\n", what, ms, ms / limit_ms,
                limit_ms, ms <= limit_ms ? "ok" : "OVER");
}

std::string make_header_file(const std::string& path, long records)
{
    std::ofstream out(path, std::ios::binary);
    out << records << " 1 " << records << " UTF-8\r\n";
    const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string line;
    for (long n = 1; n <= records; ++n) {
        // One record in twenty is a part of a set of 20; the rest are single
        // posts, so that the table has about a million rows.
        long file = n / 20, part = n % 20 + 1;
        bool single = file % 20 != 3;
        line.clear();
        line += std::to_string(n) + "\t" + std::to_string(3000 + n % 977) + "\t" +
                std::to_string(400000 + (n * 7919) % 200000) + "\t" + std::to_string(1 + n % 28) +
                " " + months[(n / 1000) % 12] + " " + std::to_string(2020 + (n / 100000) % 6) +
                "\tPoster " + std::to_string(file % 300) + " <p" + std::to_string(file % 300) +
                "@example.test>\t";
        if (single)
            line += "Notes on file " + std::to_string((file * 2654435761u) % 1000003) + " part " +
                    std::to_string(part);
        else
            line += "[" + std::to_string(file % 40 + 1) + "/40] - \"holiday" +
                    std::to_string((file * 2654435761u) % 1000003) + ".rar\" yEnc (" +
                    std::to_string(part) + "/20) 25000000";
        line += "\t<" + std::to_string(n) + "@example.test>\r\n";
        out << line;
    }
    return path;
}

struct tick_state {
    clock_type::time_point last;
    double worst = 0;
    bool on = false;
};
tick_state ticks;
constexpr unsigned TICK = 41;

std::intptr_t TickProc(HWND, unsigned message, WPARAM wParam, LPARAM)
{
    if (message == WM_TIMER && wParam == TICK && ticks.on) {
        double gap = ms_since(ticks.last);
        ticks.worst = std::max(ticks.worst, gap);
        ticks.last = clock_type::now();
        return TRUE;
    }
    return message == WM_INITDIALOG ? FALSE : FALSE;
}

const control_template no_controls[1] = {{ID_NONE, control_kind::label, "", 0, 0, 1, 1, 0}};
const dialog_template tick_template = {9000, "ticks", nullptr,        0,           0, 0,
                                       20,   20,      DIALOG_CAPTION, no_controls, {}};

} // namespace

int main(int argc, char** argv)
{
    long records = argc > 1 ? std::atol(argv[1]) : 1000000;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("kestrova-views-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    // The window keeps its servers and downloads in the config folder: the
    // run's own, never the user's.
    std::filesystem::create_directories(dir / "config");
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);

    // --- the table's rows ------------------------------------------------------
    auto t0 = clock_type::now();
    make_header_file("big.log", records);
    std::printf("header file of %ld records: %.0f MB, made in %.0f ms\n", records,
                static_cast<double>(file_size("big.log")) / 1e6, ms_since(t0));
    header_table& table = shown_header_table();
    std::string error;
    t0 = clock_type::now();
    if (!table.load("big.log", 0, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    double load_ms = ms_since(t0);
    std::printf("loaded: %ld records, %ld rows, %ld sets\n", table.record_count(),
                table.row_total(), table.set_count());
    report("load (index, sets)", load_ms, 1000);
    const char* names[] = {"lines", "date", "sender", "subject", "parts", "size"};
    for (int c = 0; c < header_table::COLUMNS; ++c) {
        for (bool down : {false, true}) {
            t0 = clock_type::now();
            table.sort(c, down);
            std::string what = std::string("sort by ") + names[c] + (down ? " (down)" : "");
            report(what.c_str(), ms_since(t0), 1000);
        }
    }
    t0 = clock_type::now();
    table.sort(-1, false);
    report("back to article order", ms_since(t0), 1000);
    for (const char* f : {"holiday12", "notes 42", "*HOLIDAY1234*", ""}) {
        t0 = clock_type::now();
        table.filter(f);
        std::string what =
            std::string("filter \"") + f + "\" (" + std::to_string(table.rows()) + " rows)";
        report(what.c_str(), ms_since(t0), 1000);
    }

    // --- the table control -------------------------------------------------------
    start_window_system(argc, argv);
    HWND main = create_dialog(main_dialog_template, nullptr, MainDialogProc);
    resize_client(main, 1100, 700);
    HWND control = dialog_item(main, IDC_LIST_TABLE);
    show_item(control, true);
    t0 = clock_type::now();
    table_set_source(control, &table);
    pump_messages(0);
    (void)table_top_row(control); // the rows are laid out by now
    report("table shown (model reset, first layout)", ms_since(t0), 1000);
    t0 = clock_type::now();
    table_reset(control);
    pump_messages(0);
    (void)table_top_row(control);
    report("the same again (model reset and layout)", ms_since(t0), 1000);
    t0 = clock_type::now();
    table_sort(control, header_table::SUBJECT, false);
    pump_messages(0);
    (void)table_top_row(control);
    report("click on Subject: sort, reset and layout", ms_since(t0), 1000);
    std::vector<double> steps;
    long rows = table.rows();
    for (int i = 0; i < 200; ++i) {
        long row = (rows - 50) * i / 199;
        auto s0 = clock_type::now();
        table_scroll_to(control, row);
        table_draw(control); // drawn as a scroll draws it
        steps.push_back(ms_since(s0));
    }
    std::sort(steps.begin(), steps.end());
    report("scroll step, median of 200 (drawn)", steps[steps.size() / 2], 50);
    report("scroll step, slowest of 200 (drawn)", steps.back(), 50);

    // --- 20 NZB jobs ------------------------------------------------------------
    std::string fixtures = KESTROVA_BINARY_DIR "/tests/binaries/fixtures";
    if (!std::filesystem::exists(fixtures + "/nyuu.nzb")) {
        std::printf("(no binary fixtures in %s: the queue is not measured)\n", fixtures.c_str());
        return 0;
    }
    canned_news_server server("kestrova.test", canned_articles_in(fixtures + "/posts/nyuu"));
    set_item_text(main, IDC_SERVERNAME, "127.0.0.1:" + std::to_string(server.port()));
    HWND tick_window = create_dialog(tick_template, nullptr, TickProc);
    set_timer(tick_window, TICK, 5);
    ticks.last = clock_type::now();
    ticks.on = true;
    t0 = clock_type::now();
    for (int i = 1; i <= 20; ++i) {
        std::string nzb = (dir / ("job" + std::to_string(i) + ".nzb")).string();
        std::filesystem::copy_file(fixtures + "/nyuu.nzb", nzb);
        send_message(main, WM_FILES_DROPPED, 0, reinterpret_cast<LPARAM>(nzb.c_str()));
    }
    double queued_ms = ms_since(t0);
    bool done =
        pump_messages_until([] { return download_titles().empty() && !gfCommandRunning; }, 120000);
    double run_ms = ms_since(t0);
    ticks.on = false;
    std::vector<finished_download> h = download_history();
    long ok = std::count_if(h.begin(), h.end(),
                            [](const finished_download& d) { return d.state == "done"; });
    std::printf("20 NZB jobs: %s, %ld of %zu done, %.0f ms in all (%.1f ms to queue them)\n",
                done ? "finished" : "NOT finished", ok, h.size(), run_ms, queued_ms);
    report("longest event-loop stall while they ran", ticks.worst, 50);
    // The downloads file the window keeps (the 20 jobs in its history),
    // written anew as after a change: its share of such a stall.
    flush_downloads();
    std::string note;
    stored_downloads kept = read_job_store(job_store_path(), note);
    t0 = clock_type::now();
    bool written = write_job_store(job_store_path(), kept, note);
    report(written ? "downloads file written anew (20 finished jobs)"
                   : "downloads file NOT written",
           ms_since(t0), 50);
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir);
    return 0;
}

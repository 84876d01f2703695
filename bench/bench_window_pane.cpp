// The window's output pane with long texts: a newsgroup listing of many
// lines appended one by one and shown, and the engine's walk of finds over a
// header listing while articles are fetched. Runs offscreen.
#include "frontend.h"
#include "platform/qt/pane.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

HWND bench_window()
{
    static HWND main = [] {
        static int argc = 1;
        static char name[] = "bench_window_pane";
        static char* argv[] = {name, nullptr};
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // A config folder of the run's own: the user's settings and kept
        // downloads are not the bench's.
        static char config[] = "/tmp/kestrova-bench-config-XXXXXX";
        if (mkdtemp(config))
            setenv("XDG_CONFIG_HOME", config, 1);
        start_window_system(argc, argv);
        return create_dialog(main_dialog_template, nullptr, MainDialogProc);
    }();
    return main;
}

std::vector<std::string> listing_lines(int count)
{
    std::vector<std::string> lines;
    lines.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        lines.push_back("alt.binaries.group" + std::to_string(i) + "\tA newsgroup, number " +
                        std::to_string(i) + " caf\xc3\xa9\r\n");
    return lines;
}

// Appends every line, then waits until the pane shows them (the last line
// found and selected).
void BM_PaneListing(benchmark::State& state)
{
    HWND main = bench_window();
    HWND pane = dialog_item(main, IDC_EDIT2);
    std::vector<std::string> lines = listing_lines(static_cast<int>(state.range(0)));
    std::string last = lines.back().substr(0, lines.back().find('\t'));
    for (auto _ : state) {
        clear_pane(window_display(), pane);
        for (const auto& l : lines)
            append_to_pane(window_display(), pane, l);
        benchmark::DoNotOptimize(find_and_show(window_display(), pane, 0, last));
        pump_messages(0);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PaneListing)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(300000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

// The article walk: each find starts where the last ended, over a listing of
// that many lines, one find per 100 lines.
void BM_PaneFindWalk(benchmark::State& state)
{
    HWND main = bench_window();
    HWND pane = dialog_item(main, IDC_EDIT2);
    int count = static_cast<int>(state.range(0));
    clear_pane(window_display(), pane);
    std::vector<std::string> subjects;
    for (int i = 0; i < count; ++i) {
        std::string subject =
            "Subject " + std::to_string(i) + " \xe9t\xe9 [" + std::to_string(i % 9) + "/9]";
        append_to_pane(window_display(), pane, "12\t 3 Feb 2000\t" + subject + "\r\n");
        if (i % 100 == 0)
            subjects.push_back(subject);
    }
    pump_messages(0);
    for (auto _ : state) {
        long from = 0;
        for (const auto& s : subjects) {
            long at = find_and_show(window_display(), pane, from, s);
            from = at + static_cast<long>(s.size());
        }
        benchmark::DoNotOptimize(from);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long>(subjects.size()));
}
BENCHMARK(BM_PaneFindWalk)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Scrolling: a page down and a redraw, anywhere in a listing of that many
// lines, with a selection in view. The cost should not grow with the size.
void BM_PaneScrollAndDraw(benchmark::State& state)
{
    HWND main = bench_window();
    HWND pane = dialog_item(main, IDC_EDIT2);
    long count = static_cast<long>(state.range(0));
    std::vector<std::string> lines = listing_lines(static_cast<int>(count));
    clear_pane(window_display(), pane);
    for (const auto& l : lines)
        append_to_pane(window_display(), pane, l);
    find_and_show(window_display(), pane, 0,
                  lines[static_cast<std::size_t>(count / 2)].substr(0, 20));
    pump_messages(0);
    long line = count / 2 - 5;
    for (auto _ : state) {
        pane_scroll_to_line(pane, line);
        pane_draw(pane);
        line = (line + pane_rows_in_view(pane)) % count;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PaneScrollAndDraw)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

} // namespace

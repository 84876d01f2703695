// Header-cache throughput on a large canned group: the overview fetch (XOVER
// lines streamed over a socket pair, through the dispatcher, into a new
// header file) and the listing of that file into a pane, in headers per
// second.
#include "newslib.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// An overview line shaped like INN's: subject, sender, date, message-id,
// references, bytes, lines, Xref.
void append_overview_line(std::string& out, unsigned n)
{
    char line[512];
    int len = std::snprintf(
        line, sizeof line,
        "%u\tRe: Pictures of the week, part %u of 40 - holiday%u.jpg (%u/12)\t"
        "Poster Number %u <poster%u@example.com>\tSat, %02u Feb 2000 %02u:%02u:00 GMT\t"
        "<%u.%u@news.example.com>\t<%u@news.example.com>\t%u\t%u\t"
        "Xref: news.example.com alt.binaries.bench:%u\r\n",
        n, n % 40, n % 1000, n % 12 + 1, n % 977, n % 977, n % 28 + 1, n % 24, n % 60, n, n * 7,
        n / 2, 2000 + n % 50000, 30 + n % 4000, n);
    out.append(line, static_cast<std::size_t>(len));
}

// The XOVER reply for articles 1..count, made once per count.
const std::string& overview_data(unsigned count)
{
    static unsigned made_for = 0;
    static std::string data;
    if (made_for != count) {
        data = "224 Overview information follows\r\n";
        for (unsigned n = 1; n <= count; ++n)
            append_overview_line(data, n);
        data += ".\r\n";
        made_for = count;
    }
    return data;
}

void send_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

int dispatch_when_ready(Conversation& c, int fd)
{
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 1000);
    return state_machine(c);
}

// A surface that keeps only the pane's text, as a window would.
struct pane_only_display : display_surface {
    std::string pane;
    HWND dlg_item(HWND, int) override { return nullptr; }
    void status_text(HWND, int, std::string_view) override {}
    void progress(HWND, int) override {}
    void pane_clear(HWND) override { pane.clear(); }
    void pane_append(HWND, std::string_view text) override { pane.append(text); }
    void pane_limit(HWND, std::size_t bytes) override { pane.reserve(bytes); }
    void pane_caret(HWND, long) override {}
    long pane_find_and_show(HWND, long, std::string_view) override { return -1; }
    int message_box(HWND, std::string_view, std::string_view, unsigned) override { return IDOK; }
};

struct work_folder {
    std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::path path;
    work_folder()
    {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "kestrova-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            std::abort();
        path = tmpl;
        std::filesystem::current_path(path);
    }
    ~work_folder()
    {
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(path);
    }
};

// One conversation that builds the header file of `count` headers by XOVER.
// Stop is pressed before the data, so no listing follows the fetch.
void fetch_by_overview(Conversation& c, unsigned count)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        std::abort();
    net_set_nonblocking(static_cast<SOCKET>(fds[0]));
    std::filesystem::remove_all("benchhost");
    init_state_machine_data(c, nullptr, nullptr, static_cast<SOCKET>(fds[0]), "benchhost",
                            "alt.binaries.bench", "No search string", "", "", SHOW_HEADERS, 999, 0,
                            1, 0, 0, 0, 0, 1, 0);
    send_all(fds[1], "200 news.example.com ready\r\n");
    dispatch_when_ready(c, fds[0]);
    send_all(fds[1], "211 " + std::to_string(count) + " 1 " + std::to_string(count) +
                         " alt.binaries.bench\r\n");
    dispatch_when_ready(c, fds[0]);
    send_all(fds[1], "215 Order of fields in overview database.\r\nSubject:\r\nFrom:\r\n"
                     "Date:\r\nMessage-ID:\r\nReferences:\r\nBytes:\r\nLines:\r\nXref:full\r\n"
                     ".\r\n");
    dispatch_when_ready(c, fds[0]);
    signal_quit(c, 1);

    // The server's side sends canned data, made once, so that only the
    // engine's work and the transfer are timed.
    const std::string& data = overview_data(count);
    std::thread server([&] { send_all(fds[1], data); });
    int state = c.sm.nState;
    while (state != QUITTING)
        state = dispatch_when_ready(c, fds[0]);
    server.join();
    ::close(fds[1]);
}

void BM_OverviewFetch(benchmark::State& state)
{
    work_folder folder;
    unsigned count = static_cast<unsigned>(state.range(0));
    overview_data(count);
    for (auto _ : state) {
        Conversation c; // headless
        fetch_by_overview(c, count);
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.SetLabel("headers");
}
BENCHMARK(BM_OverviewFetch)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_Listing(benchmark::State& state)
{
    work_folder folder;
    unsigned count = static_cast<unsigned>(state.range(0));
    pane_only_display pane;
    Conversation c(&pane);
    fetch_by_overview(c, count);
    pane.pane.clear();
    std::string header_file = headers_of(c).filename;
    for (auto _ : state) {
        headers_of(c).filename = header_file;
        headers_of(c).hdr_file_line = 0;
        list_headers(c, nullptr, nullptr, 0, "NO SEARCH STRING");
        if (c.fd) {
            std::fclose(c.fd);
            c.fd = nullptr;
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["pane_MB"] = static_cast<double>(pane.pane.size()) / 1e6;
}
BENCHMARK(BM_Listing)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

#include "driver.h"

#include "newslib.h"
#include "nzb/nzb_download.h"
#include "nzb/nzb_export.h"
#include "platform/net/tls.h"
#include "terminal_text.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <signal.h>
#include <vector>

volatile std::sig_atomic_t cli_interrupts = 0;

namespace {

sigset_t waiting_mask; // the signal mask while waiting: interrupts let through

void pass_on_interrupts();

void on_interrupt(int)
{
    cli_interrupts = cli_interrupts + 1;
    pass_on_interrupts();
}

// The files of the newsgroup's article and attachment folders, by path
// relative to the working folder.
struct output_snapshot {
    std::set<std::string> paths;
};

std::vector<std::string> output_folders(const cli_options& o)
{
    // The folders carry o.server, while the look-up and TLS use o.host.
    return {o.server + "/Articles/" + o.newsgroup, o.server + "/Attachments/" + o.newsgroup};
}

// links.html and log.txt are written into, not made per article; only article
// texts and attachments are listed.
bool is_listed_file(const std::string& name)
{
    // Hidden names are work files (parts of a set, files being written).
    return name != "links.html" && name != "log.txt" && !name.starts_with(".");
}

output_snapshot take_snapshot(const cli_options& o)
{
    output_snapshot snap;
    for (const auto& folder : output_folders(o)) {
        std::error_code ec;
        // A folder that does not exist yet sets ec and gives an empty range, so a first run starts
        // from an empty snapshot. Subfolders are not entered.
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
            if (entry.is_regular_file(ec))
                snap.paths.insert(folder + "/" + entry.path().filename().string());
    }
    return snap;
}

// Prints the files that appeared since `before`, in the order the engine
// put them in place (any it did not report after them, by modification time,
// then name).
void print_new_files(const cli_options& o, const output_snapshot& before, cli_display& display,
                     std::FILE* out)
{
    struct new_file {
        std::size_t placed; // its place in the engine's order; past the end: not reported
        std::filesystem::file_time_type when;
        std::string path;
    };
    std::map<std::string, std::size_t> order;
    for (const std::string& path : display.placed_files())
        order.emplace(path, order.size());
    std::vector<new_file> found;
    output_snapshot after = take_snapshot(o);
    for (const auto& path : after.paths) {
        std::string name = path.substr(path.rfind('/') + 1);
        if (before.paths.count(path) || !is_listed_file(name))
            continue;
        std::error_code ec;
        auto when = std::filesystem::last_write_time(path, ec);
        auto at = order.find(path);
        found.push_back({at == order.end() ? order.size() : at->second, when, path});
    }
    std::sort(found.begin(), found.end(), [](const new_file& a, const new_file& b) {
        if (a.placed != b.placed)
            return a.placed < b.placed;
        return a.when != b.when ? a.when < b.when : a.path < b.path;
    });
    for (const auto& f : found) {
        std::string shown = display.output_terminal() ? terminal_safe(f.path, false) : f.path;
        if (std::fprintf(out, "%s\n", shown.c_str()) < 0)
            break;
    }
    display.check_output();
}

// What the driver says while the run connects and waits: the status texts
// and messages of a terminal run.
struct cli_reporter : run_reporter {
    explicit cli_reporter(cli_display& d) : display(d) {}
    cli_display& display;

    void status(int part, const std::string& text)
    {
        set_status_text(&display, get_dlg_item(&display, cli_main_window(), IDC_STATUSBAR), part,
                        text);
    }
    void fail(const std::string& text, const char* caption, bool as_note)
    {
        if (as_note)
            display.note(std::string(caption) + ": " + text);
        else
            message_box(&display, cli_main_window(), text, caption, MB_OK);
    }
    void looking_up(const server_entry& e) override
    {
        status(2, "Connecting");
        status(1, "Looking up " + e.host + "...\r\n");
    }
    void calling_connect(const server_entry&, const host_address&) override
    {
        status(1, "Calling connect()...");
    }
    void connected(const server_entry&, const host_address&) override
    {
        status(1, "Calling connect()...OK.  Waiting for news server reply.\r\n");
    }
    void lookup_failed(const server_entry&, const std::string& why, bool more) override
    {
        fail(why, "GetHostByName", more);
    }
    void connect_failed(const server_entry& e, const std::string& why, bool more) override
    {
        status(1, "Error connecting\r\n");
        fail("Can't connect to " + e.folder + ": " + why, "connect() error", more);
    }
    void note(const std::string& text) override { display.note(text); }
    void stopping() override
    {
        display.note("Stopping at the next safe point (Ctrl-C again to end at once)");
    }
    void ended_at_once() override { display.note("Interrupted"); }
    bool give_up() override { return display.output_failed(); }
};

// The run under way, for the interrupt handler: its stop.
run_stop* volatile running_stop = nullptr;

void pass_on_interrupts()
{
    if (run_stop* stop = running_stop; stop && cli_interrupts > 0)
        stop->request(cli_interrupts >= 2 ? 2 : 1);
}

// What the command line asks for, as the engine takes a command.
command_request request_of(const cli_options& o, std::shared_ptr<nzb_download> nzb)
{
    command_request r;
    r.command = o.command;
    r.newsgroup = o.newsgroup;
    r.pattern = o.pattern;
    r.nzb_path = o.nzb_path;
    r.nzb = std::move(nzb);
    r.past_days = o.past_days;
    r.days = o.days;
    r.article_text = o.article_text;
    r.attachments = o.attachments;
    r.urls = o.urls;
    r.make_log = o.make_log;
    r.dont_save_dups = o.dont_save_dups;
    r.newest = o.newest;
    r.login = o.login;
    return r;
}

// The plan of the options, or (options filled by hand, as tests do) one
// made of the primary's fields.
server_plan plan_of(const cli_options& o)
{
    if (!o.plan.empty())
        return o.plan;
    server_plan plan;
    server_entry e;
    std::string why;
    if (!server_entry_from_text(o.implicit_tls ? "nntps://" + o.server : o.server, e, why)) {
        e.folder = o.server;
        e.host = o.host;
        e.port = o.port;
    }
    if (o.starttls)
        e.tls = tls_mode::starttls;
    e.ca_file = o.ca_file;
    e.compress = o.compress;
    e.allow_plain_login = o.plain_login;
    e.login = o.login;
    e.connections = static_cast<unsigned>(o.connections);
    plan.servers.push_back(e);
    return plan;
}

} // namespace

void install_interrupt_handlers()
{
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no restart: the wait returns at once
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &blocked, &waiting_mask);
    // The call above stored the mask from before the block. Taking both signals out lets them
    // through during a wait even if the process was started with them blocked. This has to follow
    // the call, which overwrites the whole set.
    sigdelset(&waiting_mask, SIGINT);
    sigdelset(&waiting_mask, SIGTERM);
}

void take_pending_interrupts()
{
    sigset_t pending;
    if (::sigpending(&pending) != 0)
        return;
    for (int sig : {SIGINT, SIGTERM}) {
        if (!sigismember(&pending, sig))
            continue;
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        timespec now{0, 0};
        if (::sigtimedwait(&one, nullptr, &now) == sig)
            cli_interrupts = cli_interrupts + 1;
    }
    pass_on_interrupts();
}

int run_command(const cli_options& o, const char* password, cli_display& display, std::FILE* out)
{
    std::vector<const char*> passwords{password};
    return run_command(o, passwords, display, out);
}

int run_command(const cli_options& o, const std::vector<const char*>& passwords,
                cli_display& display, std::FILE* out)
{
    if (o.command == EXPORT_NZB) {
        // From the header file alone: no connection.
        nzb_export_result r =
            export_nzb(path_join(o.server, o.newsgroup) + ".log", o.newsgroup, o.pattern,
                       [&](std::string_view bytes) {
                           return std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
                       });
        if (r.ok && r.without_id > 0)
            display.note(format_text("%ld matching records have no Message-ID (a header file of "
                                     "an earlier version) and are left out; remove %s.log and "
                                     "run show-headers to have them",
                                     r.without_id, o.newsgroup.c_str()));
        if (!r.ok)
            message_box(&display, cli_main_window(), r.error, "export-nzb", MB_OK);
        else
            display.note(format_text("Wrote %ld files of %ld articles", r.files, r.records));
        display.finish();
        return r.ok && std::fflush(out) == 0 ? 0 : 1;
    }
    // An NZB file that cannot be used is refused before connecting.
    std::shared_ptr<nzb_download> nzb;
    if (o.command == GET_NZB) {
        std::string error;
        nzb = load_nzb_download(o.nzb_path.c_str(), error);
        if (!nzb) {
            message_box(&display, cli_main_window(), error, "NZB file error", MB_OK);
            display.finish();
            return 1;
        }
    }
    // An authorities file that cannot serve is said before any connection.
    if (o.implicit_tls || o.starttls) {
        std::string problem = ca_file_problem(o.ca_file);
        if (!problem.empty()) {
            message_box(&display, cli_main_window(), problem, "Secure connection", MB_OK);
            display.finish();
            return 1;
        }
    }
    server_plan plan = plan_of(o);
    output_snapshot before;
    if (o.command == GET_ATTACHMENTS || o.command == GET_NZB)
        before = take_snapshot(o);

    // One conversation per run, reporting to the terminal; over several
    // connections, the first of the pool's. Interrupts are let in during
    // the run's waits only (see install_interrupt_handlers).
    Conversation c(&display);
    run_options how;
    how.timeout_seconds = o.timeout_seconds;
    how.connections = o.connections;
    how.retry_pause = o.retry_pause;
    how.pool_memory = o.pool_memory;
    how.passwords = passwords;
    how.main_window = cli_main_window();
    how.progress = get_dlg_item(&display, how.main_window, IDC_PROGRESS);
    how.unpack = o.unpack;
    how.cleanup = o.cleanup;
    how.article_size_limit = std::uint64_t{o.max_article_mib} << 20;
    how.wait_mask = &waiting_mask;
    how.after_wait = take_pending_interrupts;
    cli_reporter reporter(display);
    run_stop stop;
    running_stop = &stop;
    pass_on_interrupts();
    run_result run = run_command_on(c, plan, request_of(o, nzb), how, reporter, stop);
    running_stop = nullptr;
    if (!run.connected)
        return 1;
    if (run.outcome == LOGIN_NOT_REQUIRED)
        display.note("Kestrova: This server doesn't require a login");
    display.flush_output(); // the pane's text before the list of files
    if (o.command == GET_ATTACHMENTS || o.command == GET_NZB)
        print_new_files(o, before, display, out);
    display.finish();
    return run.failed || run.stopped || display.boxes_shown > 0 || display.output_failed() ? 1 : 0;
}

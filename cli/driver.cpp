#include "driver.h"

#include "newslib.h"
#include "nzb/nzb_download.h"
#include "nzb/nzb_export.h"
#include "platform/net/tls.h"
#include "platform/resolve.h"
#include "terminal_text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <poll.h>
#include <set>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <vector>

volatile std::sig_atomic_t cli_interrupts = 0;

namespace {

sigset_t waiting_mask; // the signal mask while waiting: interrupts let through

void on_interrupt(int)
{
    cli_interrupts = cli_interrupts + 1;
}

enum class wait_outcome { ready, timed_out, interrupted, failed };

// Waits until the socket has the events, an interrupt arrives or the time is
// up. Interrupts are blocked except during the wait, so none is missed
// between a check of cli_interrupts and the wait.
wait_outcome wait_for(SOCKET s, short events, int seconds)
{
    pollfd p{static_cast<int>(s), events, 0};
    timespec limit{seconds, 0};
    int n = ::ppoll(&p, 1, &limit, &waiting_mask);
    int saved = errno;
    take_pending_interrupts();
    errno = saved;
    if (n < 0)
        return errno == EINTR ? wait_outcome::interrupted : wait_outcome::failed;
    if (n == 0)
        return wait_outcome::timed_out;
    return wait_outcome::ready;
}

// The files of the newsgroup's article and attachment folders, by path
// relative to the working folder.
struct output_snapshot {
    std::set<std::string> paths;
};

std::vector<std::string> output_folders(const cli_options& o)
{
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

// Connects to one of the server's addresses. Returns the socket, or
// INVALID_SOCKET; `address` is the numeric address connected to. With
// `shown`, what happens is on the status bar and a failure is a message box
// (or, with `failure_as_note`, a note); without, nothing is said (the pool
// says what went wrong when it matters). `interrupted` is set when Ctrl-C
// cut the wait.
SOCKET open_connection(const server_entry& e, int timeout_seconds, cli_display* shown,
                       bool failure_as_note, std::string& address, bool& interrupted)
{
    HWND status_bar = shown ? get_dlg_item(shown, cli_main_window(), IDC_STATUSBAR) : nullptr;
    auto status = [&](int part, const std::string& text) {
        if (shown)
            set_status_text(shown, status_bar, part, text);
    };
    auto fail = [&](const std::string& text, const char* caption) {
        if (!shown)
            return;
        if (failure_as_note)
            shown->note(std::string(caption) + ": " + text);
        else
            message_box(shown, cli_main_window(), text, caption, MB_OK);
    };
    interrupted = false;
    status(2, "Connecting");
    status(1, "Looking up " + e.host + "...\r\n");
    std::vector<host_address> addresses;
    std::string error;
    if (resolve_host(e.host, e.port ? e.port : nntp_port(), addresses, error) != 0) {
        fail(error, "GetHostByName");
        return INVALID_SOCKET;
    }
    std::string why;
    for (const auto& a : addresses) {
        status(1, "Calling connect()...");
        SOCKET s = start_connect(a);
        if (s == INVALID_SOCKET) {
            why = std::strerror(errno);
            continue;
        }
        wait_outcome w = wait_for(s, POLLOUT, timeout_seconds);
        int outcome = w == wait_outcome::ready       ? connect_outcome(s)
                      : w == wait_outcome::timed_out ? ETIMEDOUT
                                                     : EINTR;
        if (outcome == 0) {
            address = a.text;
            status(1, "Calling connect()...OK.  Waiting for news server reply.\r\n");
            return s;
        }
        net_close(s);
        if (w == wait_outcome::interrupted) {
            interrupted = true;
            if (shown)
                shown->note("Interrupted");
            return INVALID_SOCKET;
        }
        why = std::strerror(outcome);
    }
    status(1, "Error connecting\r\n");
    fail("Can't connect to " + e.folder + ": " + why, "connect() error");
    return INVALID_SOCKET;
}

// How often a first connection greeted with "too many connections" is
// tried again.
constexpr int GREETING_RETRIES = 3;

// Looks at the greeting of a plain connection without taking it: true when
// it is 400 or 502 (RFC 3977 5.1.1: service not available, often "too many
// connections"), its line (control characters dropped) in `line`. Anything
// else, or nothing within the time, is the engine's to read.
bool greeting_refused(SOCKET s, int timeout_seconds, std::string& line)
{
    char buf[512];
    for (int waited = 0; waited < 2; ++waited) {
        if (wait_for(s, POLLIN, timeout_seconds) != wait_outcome::ready)
            return false;
        ssize_t n = ::recv(static_cast<int>(s), buf, sizeof buf, MSG_PEEK);
        if (n <= 0)
            return false;
        std::string_view seen(buf, static_cast<std::size_t>(n));
        if (seen.size() < 4 && seen.find('\n') == std::string_view::npos)
            continue; // the code is still on its way
        if (!(seen.starts_with("400") || seen.starts_with("502")))
            return false;
        line.clear();
        for (char ch : seen.substr(0, seen.find('\n')))
            if (static_cast<unsigned char>(ch) >= ' ' && ch != 0x7f)
                line += ch;
        return true;
    }
    return false;
}

std::string silence_text(const cli_options& o)
{
    return "The news server sent nothing for " + std::to_string(o.timeout_seconds) + " seconds";
}

// Get Articles over several connections: the first conversation as usual
// until its article requests would start, then the pool's conversations,
// each with its own time limit. Returns the result as the single
// conversation's loop does.
int run_pool(Conversation& first, article_pool& pool, const cli_options& o, cli_display& display,
             bool& stopped, bool& failed)
{
    using clock = std::chrono::steady_clock;
    const auto limit = std::chrono::seconds(o.timeout_seconds);
    std::vector<std::pair<Conversation*, clock::time_point>> heard{{&first, clock::now()}};
    auto last_heard = [&](Conversation* k) -> clock::time_point& {
        for (auto& h : heard)
            if (h.first == k)
                return h.second;
        heard.emplace_back(k, clock::now());
        return heard.back().second;
    };
    auto ended = [](int r) {
        return r == QUITTING || r == AUTHORIZATION_FAILED || r == LOGIN_NOT_REQUIRED;
    };

    int result = first.sm.nState;
    for (;;) {
        if (pool.started() ? pool.finished() : ended(result))
            break;
        if (display.output_failed()) {
            // Nobody reads what follows: end the conversations without a word.
            if (pool.started())
                pool.abandon();
            else
                process_quitting(first);
            failed = true;
            break;
        }
        if (cli_interrupts >= 2) {
            display.note("Interrupted");
            if (pool.started())
                pool.abandon();
            else
                process_quitting(first);
            failed = true;
            break;
        }
        if (cli_interrupts == 1 && !stopped) {
            stopped = true;
            signal_quit(first, 1);
            display.note("Stopping at the next safe point (Ctrl-C again to end at once)");
            if (pool.started()) {
                pool.stop();
                continue;
            }
        }
        for (std::size_t server = 0; server < pool.servers(); ++server)
            for (int k = pool.connections_wanted(server); k > 0; --k) {
                std::string address;
                bool interrupted = false;
                SOCKET s = open_connection(pool.server(server), o.timeout_seconds, nullptr, false,
                                           address, interrupted);
                if (s == INVALID_SOCKET) {
                    pool.connection_failed(server);
                } else {
                    Conversation& added = pool.add_connection(s, server, address);
                    last_heard(&added) = clock::now();
                    connection_ready(added); // the TLS hello of nntps
                }
            }
        if (pool.started() && pool.finished())
            break;

        // Every open connection is watched; those with requests out are timed.
        std::vector<Conversation*> watched;
        std::vector<pollfd> fds;
        clock::time_point deadline = clock::now() + limit;
        auto watch = [&](Conversation& k, bool timed) {
            if (!k.socket_open)
                return;
            watched.push_back(&k);
            short events = POLLIN | (conversation_wants_writable(k) ? POLLOUT : 0);
            fds.push_back({static_cast<int>(k.sm.sockNews), events, 0});
            if (k.read_again)
                deadline = clock::now(); // bytes inside its transport stack: no wait
            if (timed)
                deadline = std::min(deadline, last_heard(&k) + limit);
        };
        watch(first, !pool.started() || pool.waiting_on(first));
        for (const auto& h : pool.helpers())
            watch(*h, pool.waiting_on(*h));
        // A server paused after a failure is asked again when its pause ends.
        auto again = pool.next_attempt();
        if (again)
            deadline = std::min(deadline, *again);
        if (fds.empty() && !again) {
            // Nothing open and nothing to wait for: the pool ends the run.
            pool.abandon();
            break;
        }

        auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock::now());
        if (wait.count() < 0)
            wait = std::chrono::nanoseconds(0);
        timespec span{static_cast<time_t>(wait.count() / 1000000000),
                      static_cast<long>(wait.count() % 1000000000)};
        int n = ::ppoll(fds.data(), fds.size(), &span, &waiting_mask);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            message_box(&display, first.sm.hwndDlg,
                        std::string("Waiting for the server failed: ") + std::strerror(errno),
                        "Timeout", MB_OK);
            if (pool.started())
                pool.abandon();
            else
                process_quitting(first);
            break;
        }
        auto now = clock::now();
        for (std::size_t i = 0; i < fds.size(); ++i) {
            Conversation& k = *watched[i];
            if (fds[i].revents == 0 && !k.read_again) {
                bool timed = pool.started() ? pool.waiting_on(k) : &k == &first;
                if (!timed || now - last_heard(&k) < limit)
                    continue;
                if (!pool.started()) {
                    message_box(k.display, k.sm.hwndDlg, silence_text(o), "Timeout", MB_OK);
                    process_quitting(k);
                    return QUITTING;
                }
                pool.timed_out(k, silence_text(o));
                continue;
            }
            last_heard(&k) = now;
            if ((fds[i].revents & POLLOUT) && flush_transport(k) == QUITTING)
                continue;
            int r = pool.dispatch(k);
            if (&k == &first)
                result = r;
            if (pool.started() && pool.finished())
                break;
        }
    }
    if (pool.started())
        result = pool.login_not_required() ? LOGIN_NOT_REQUIRED : QUITTING;
    return result;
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
    // The first connection goes to the primary; for get-nzb, when it cannot
    // be reached, to the next server that can (the rest is asked of it). A
    // greeting of 400 or 502 ("too many connections") is waited out and
    // tried again, with fewer connections for the run.
    std::string address;
    std::size_t server = 0;
    SOCKET s = INVALID_SOCKET;
    for (; server < plan.servers.size(); ++server) {
        bool last = o.command != GET_NZB || server + 1 == plan.servers.size();
        bool interrupted = false;
        server_entry& e = plan.servers[server];
        for (int refusals = 0;; ++refusals) {
            s = open_connection(e, o.timeout_seconds, &display, !last, address, interrupted);
            std::string line;
            bool fetch = o.command == GET_ATTACHMENTS || o.command == GET_NZB;
            if (s == INVALID_SOCKET || !fetch || e.tls == tls_mode::implicit ||
                !greeting_refused(s, o.timeout_seconds, line))
                break;
            if (refusals >= GREETING_RETRIES && last)
                break; // the engine reads the refusal and says so
            net_close(s);
            s = INVALID_SOCKET;
            if (refusals >= GREETING_RETRIES) {
                display.note(e.folder + ": " + line + "; going on with the next server");
                break;
            }
            e.connections = std::max(1u, e.connections / 2);
            auto pause = o.retry_pause * (refusals + 1);
            display.note(format_text("%s: %s; trying again in %.1f s", e.folder.c_str(),
                                     line.c_str(), static_cast<double>(pause.count()) / 1000));
            timespec span{static_cast<time_t>(pause.count() / 1000),
                          static_cast<long>(pause.count() % 1000) * 1000000};
            ::ppoll(nullptr, 0, &span, &waiting_mask);
            take_pending_interrupts();
            if (cli_interrupts > 0)
                break;
        }
        if (s != INVALID_SOCKET || interrupted || last || cli_interrupts > 0)
            break;
    }
    if (s == INVALID_SOCKET)
        return 1;

    output_snapshot before;
    if (o.command == GET_ATTACHMENTS || o.command == GET_NZB)
        before = take_snapshot(o);

    // One conversation per run, reporting to the terminal; for Get Articles
    // over several connections, the first of the pool's.
    Conversation c(&display);
    const command_request request = request_of(o, nzb);
    std::unique_ptr<article_pool> pool;
    bool several = plan.servers.size() > 1 || o.connections > 1;
    for (const auto& e : plan.servers)
        several = several || e.connections > 1;
    if ((o.command == GET_ATTACHMENTS || o.command == GET_NZB) && several) {
        pool = std::make_unique<article_pool>(plan, o.connections, PIPELINE_DEPTH, o.pool_memory,
                                              o.retry_pause);
        for (std::size_t k = 0; k < passwords.size() && k < plan.servers.size(); ++k)
            if (k != server && passwords[k])
                pool->set_password(k, passwords[k]);
        pool->attach(c, server);
    }
    connection_start how;
    how.main_window = cli_main_window();
    how.progress = get_dlg_item(&display, how.main_window, IDC_PROGRESS);
    how.socket = s;
    how.peer_address = address;
    how.password = server < passwords.size() && passwords[server] ? passwords[server] : "";
    start_command(c, request, plan, server, how);
    c.post.unpack = o.unpack;
    c.post.cleanup = o.unpack && o.cleanup;
    c.article_size_limit = std::uint64_t{o.max_article_mib} << 20;

    bool stopped = false;
    bool failed = false;
    int result = connection_ready(c);
    if (result == QUITTING)
        failed = true;
    if (pool && result != QUITTING)
        result = run_pool(c, *pool, o, display, stopped, failed);
    for (; !pool && result != QUITTING;) {
        if (display.output_failed()) {
            // Nobody reads what follows: end the conversation without a word.
            process_quitting(c);
            failed = true;
            break;
        }
        if (cli_interrupts >= 2) {
            display.note("Interrupted");
            process_quitting(c);
            failed = true;
            break;
        }
        if (cli_interrupts == 1 && !stopped) {
            // The window's Stop: the engine ends at its next checkpoint.
            stopped = true;
            signal_quit(c, 1);
            display.note("Stopping at the next safe point (Ctrl-C again to end at once)");
        }
        if (c.read_again) {
            // Bytes wait inside the transport stack; the socket will not
            // signal them.
            take_pending_interrupts();
            result = state_machine(c);
            if (result == QUITTING || result == AUTHORIZATION_FAILED ||
                result == LOGIN_NOT_REQUIRED)
                break;
            continue;
        }
        bool writable = conversation_wants_writable(c);
        wait_outcome w =
            wait_for(c.sm.sockNews, static_cast<short>(POLLIN | (writable ? POLLOUT : 0)),
                     o.timeout_seconds);
        if (w == wait_outcome::interrupted)
            continue;
        if (w == wait_outcome::timed_out || w == wait_outcome::failed) {
            std::string text =
                w == wait_outcome::timed_out
                    ? "The news server sent nothing for " + std::to_string(o.timeout_seconds) +
                          " seconds"
                    : std::string("Waiting for the server failed: ") + std::strerror(errno);
            message_box(c.display, c.sm.hwndDlg, text, "Timeout", MB_OK);
            process_quitting(c);
            break;
        }
        if (writable && flush_transport(c) == QUITTING) {
            result = QUITTING;
            break;
        }
        result = state_machine(c);
        if (result == QUITTING || result == AUTHORIZATION_FAILED || result == LOGIN_NOT_REQUIRED)
            break;
    }

    if (result == LOGIN_NOT_REQUIRED)
        display.note("Kestrova: This server doesn't require a login");
    if (result == AUTHORIZATION_FAILED)
        failed = true;
    display.flush_output(); // the pane's text before the list of files
    if (o.command == GET_ATTACHMENTS || o.command == GET_NZB)
        print_new_files(o, before, display, out);
    display.finish();
    return failed || stopped || display.boxes_shown > 0 || display.output_failed() ? 1 : 0;
}

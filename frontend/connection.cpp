// The connection driver, between the main window and the engine. A command
// checks the fields it needs and makes its request and server plan on the
// window's thread; then the engine's runner (commands/runner.h) carries it
// out on a worker thread of its own: the lookup, the connection, the
// greeting (a 400 or 502 waited out and tried again with fewer
// connections), the login and the command, over one conversation or the
// pool's many. The worker reports through a run_display, which hands each
// call to the window's thread; once the run has ended the window deals with
// the login outcome and makes itself ready for the next command.
//
// Two commands may run at once: a download (Get Articles, an NZB: the
// queue's job under way) and a browsing command (Show Headers, List
// Newsgroups) beside it. While both run, the status bar, the progress bar
// and the pane belong to the browsing one; the download's progress goes on
// in the downloads view.
//
// Every wait has an end: the runner gives a connection or a server that
// stays silent the preference gnTimeLimit (seconds) before it ends the
// command. Stop raises the run's stop: the engine's quit signal, honoured
// at its next checkpoint; if the command has not ended half a second later
// (the server is silent, or a long article is on its way) the run ends at
// once with the engine's orderly close. Quit ends every run at once.
//
// A server name may end in ":PORT" to reach a server on another port than
// the "nntp" service's, and start with "nntps://" for TLS from the first
// byte (port 563 unless given); the server folder keeps the name as typed
// without the scheme. The preferences add STARTTLS, COMPRESS and the file of
// trusted certificate authorities. A secure connection shows on the status
// bar ("Secure connection: TLSv1.3 (...), certificate of NAMES signed by
// ISSUER"); a certificate failure is a message box captioned "Secure
// connection". A login in clear text to a far host is asked about once per
// server (the engine keeps the answer in <server>/.plain-login).
//
// The servers a command goes to (a server_plan): the one in the server box
// first, with the preferences' TLS and connections; then, as fill servers,
// those kept in the Preferences' list in its order, each with the password
// the desktop's secret store keeps for it or, else, one asked once per
// server with the Login dialog naming it.
#include "frontend.h"
#include "run_display.h"
#include "window_lists.h"

#include "nzb/nzb_download.h"
#include "platform/net/tls.h"
#include "platform/resolve.h"
#include "platform/secret_store.h"
#include "platform/secrets.h"
#include "protocol/credentials.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>
#include <thread>
#include <vector>

int gnStateCmd;
int gnCommandsStarted;
int gfCommandRunning;
int gnTimeLimit = DEFAULT_TIME_LIMIT;
int gfImplicitTls;
int gfStartTls;
int gfCompress = 1;
int gfUnpack = 0;
char gszCaFile[BUFSIZE];
article_number gnNewestHeaders;
unsigned gnMaxArticleMiB = DEFAULT_ARTICLE_MIB;
Conversation* gpConversation;
int gnArticleCount;
std::shared_ptr<nzb_download> gpPendingNzb;
std::unique_ptr<queued_command> gpQueuedCommand;

namespace {

// After Stop, how long the engine has to reach its checkpoint on its own.
constexpr int STOP_GRACE_MS = 500;

struct window_run;

// What the worker says while it connects and waits, in the window's words.
// What ends the command (a failed lookup or connection, a silent server)
// is kept for the window's thread, which says it once the run has ended.
struct window_reporter : run_reporter {
    window_run* run = nullptr;
    void status(int part, const std::string& text);
    void calling_connect(const server_entry& e, const host_address& a) override;
    void connected(const server_entry& e, const host_address& a) override;
    void lookup_failed(const server_entry& e, const std::string& why, bool more) override;
    void connect_failed(const server_entry& e, const std::string& why, bool more) override;
    void note(const std::string& text) override { status(1, text); }
    void server_closed(Conversation& c) override;
    std::string silence_text(int seconds) override;
    void timed_out(Conversation& c, const std::string& text) override;
    void state_changed(int state) override;
};

// One command under way (or ended and kept for a look until the next of
// its kind starts).
struct window_run {
    int command = 0;
    bool download = false;
    std::unique_ptr<run_display> display;
    std::unique_ptr<Conversation> conversation;
    server_plan plan;
    command_request request;
    run_options options;
    std::vector<std::string> passwords; // wiped once the run has ended
    run_stop stop;
    window_reporter reporter;
    std::thread worker;
    std::atomic<bool> finished{false};
    run_result result;   // the worker's, read once it has finished
    bool ended = false;  // the window has dealt with its end
    bool in_end = false; // run_ended is under way (its boxes may be open)
    int state = 0;       // the state last reported (the window's thread)
    // The window's words for its end.
    std::string end_text = "Finished"; // the window's thread (Stop, Quit)
    // What the worker found ended the command (its thread until it ends).
    std::string worker_end_text;
    std::string closing_status, closing_box, closing_caption;
    server_entry server;
    bool have_server = false;
    std::string server_name, newsgroup; // as typed, for the closing texts
    std::string folder;                 // the primary's
    std::string said;                   // the server's refusal of a login

    ~window_run()
    {
        for (auto& p : passwords)
            explicit_bzero(p.data(), p.size());
    }
};

std::unique_ptr<window_run> browse_run, download_run;
// Runs that a newer one of their kind replaced, kept until no box of their
// end is open any more (a box runs the window's events, which may start the
// next command).
std::vector<std::unique_ptr<window_run>> retired;
server_plan last_plan;
// Passwords given for fill servers, by folder, asked once per server.
std::map<std::string, std::string> fill_passwords;

bool running(const std::unique_ptr<window_run>& r)
{
    return r && !r->ended;
}

template <typename... Args> std::string format(const char* fmt, Args... args)
{
    int n = std::snprintf(nullptr, 0, fmt, args...);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0)
        std::snprintf(out.data(), out.size() + 1, fmt, args...);
    return out;
}

void status1(const std::string& text)
{
    set_status_text(window_display(), hwndStatusBar, 1, text);
}

void window_reporter::status(int part, const std::string& text)
{
    set_status_text(run->display.get(), hwndStatusBar, part, text);
}

void window_reporter::calling_connect(const server_entry& e, const host_address& a)
{
    unsigned short port = e.port ? e.port : nntp_port();
    std::string where = format("%s port %u", a.text.c_str(), static_cast<unsigned>(port));
    status(1, format("Connecting to %s (%s)...", run->server_name.c_str(), where.c_str()));
    status(1, format("Connecting to %s (%s)...  Waiting for the news server's greeting.",
                     run->server_name.c_str(), where.c_str()));
    status(2, "Waiting for the server");
}

void window_reporter::connected(const server_entry&, const host_address&)
{
    status(1, "Connected; waiting for the news server's greeting");
}

void window_reporter::lookup_failed(const server_entry& e, const std::string& why, bool more)
{
    if (more) {
        status(1, e.folder + ": " + why + "; going on with the next server");
        return;
    }
    run->closing_status = "Not connected";
    run->worker_end_text = "Host not found";
    run->closing_box = why.starts_with("Host ") && why.ends_with(" not found")
                           ? format("Host %s not found", run->server_name.c_str())
                           : why;
    run->closing_caption = "Host lookup";
}

void window_reporter::connect_failed(const server_entry& e, const std::string& why, bool more)
{
    if (more) {
        status(1, "Can't connect to " + e.folder + ": " + why + "; going on with the next server");
        return;
    }
    run->closing_status = "Error connecting\r\n";
    run->worker_end_text = "Not connected";
    run->closing_box = format("Can't connect to %s: %s", run->server_name.c_str(), why.c_str());
    run->closing_caption = "Connection error";
}

void window_reporter::server_closed(Conversation&)
{
    // While the pool works on, the first connection ending is its affair.
    status(1, "The news server closed the connection");
    run->worker_end_text = "The server closed the connection";
}

std::string window_reporter::silence_text(int seconds)
{
    return format("The news server sent nothing for %s",
                  format(seconds == 1 ? "%d second" : "%d seconds", seconds).c_str());
}

void window_reporter::timed_out(Conversation&, const std::string& text)
{
    run->worker_end_text = "Timed out";
    run->closing_status = text;
    run->closing_box = text;
    run->closing_caption = "Timeout";
}

void window_reporter::state_changed(int state)
{
    run->display->state(state);
}

// The state the window shows: the browsing command's while it runs, else
// the download's; QUITTING when neither runs.
void update_app_state()
{
    gnAppState = running(browse_run)     ? browse_run->state
                 : running(download_run) ? download_run->state
                                         : QUITTING;
    gfCommandRunning = running(browse_run) || running(download_run) ? 1 : 0;
}

void enable_buttons(HWND hwndDlg, bool enabled)
{
    enable_item(hwndDlg, ID_CHECKNEWS, enabled);
    enable_item(hwndDlg, ID_SHOWHDRS, enabled);
}

// A command is under way: the buttons wait while a browsing command runs
// (Get Articles queues beside a download), the progress bar shows.
void begin_command(HWND hwndDlg, window_run& r)
{
    update_app_state();
    gfCommandEnded = 0;
    enable_item(hwndDlg, ID_STOP, true); // something to stop now
    fit_status_parts(hwndDlg);
    enable_buttons(hwndDlg, !running(browse_run));
    show_item(hwndProgress, true);
    // A download gives the window's bars to a browsing command beside it,
    // whichever started first.
    if (!r.download && running(download_run))
        download_run->display->set_quiet(true);
    if (r.download && running(browse_run))
        r.display->set_quiet(true);
}

// Where Get Articles or an NZB put what it saved, as the server folder
// holds it (an NZB's folder in Attachments/ is its "newsgroup").
std::string closing_with_folders(const window_run& r, const std::string& closing)
{
    bool saving = r.command == GET_ATTACHMENTS || r.command == GET_NZB;
    if (!saving || !closing.starts_with("Saved ") || closing.find(" folder") != std::string::npos)
        return closing;
    std::string server = r.have_server ? r.server.folder : r.folder;
    std::string where;
    if (!closing.starts_with("Saved 0 "))
        where += "; files in the folder " + server + "/Attachments/" + r.newsgroup;
    if (closing.find(" article text") != std::string::npos)
        where += "; texts in the folder " + server + "/Articles/" + r.newsgroup;
    return closing + where;
}

// The command has ended, however: the window is ready for the next one.
void end_command(HWND hwndDlg, window_run& r)
{
    r.ended = true;
    update_app_state();
    const bool other = running(browse_run) || running(download_run);
    // A download that ended beside a browsing command leaves the bars to it.
    const bool shown = !(r.download && running(browse_run));
    enable_item(hwndDlg, ID_STOP, other);
    if (!other) {
        kill_timer(hwndDlg, TIMER_STOP);
        show_item(hwndProgress, false);
    }
    enable_buttons(hwndDlg, !running(browse_run));
    if (!r.download && running(download_run))
        download_run->display->set_quiet(false);
    std::string closing = closing_with_folders(r, r.display->last_detail());
    if (shown) {
        set_status_text(window_display(), hwndStatusBar, 2, r.end_text);
        if (closing != r.display->last_detail())
            set_status_text(window_display(), hwndStatusBar, 1, closing);
        gfCommandEnded = 1;
        fit_status_parts(hwndDlg);
    }
    // A server that answered is kept, with its scheme, first in the list.
    bool is_folder = false;
    if (r.have_server && file_status(r.server.folder.c_str(), &is_folder) == 0 && is_folder) {
        // With the login name it took (never the password).
        if (!r.request.login.empty())
            r.server.login = r.request.login;
        remember_server(hwndDlg, r.server);
    }
    if (r.download) {
        download_command_ended(hwndDlg, r.end_text, closing);
    } else {
        // Its list is of its server and newsgroup, whatever started since.
        std::memset(gszServerName, 0, sizeof gszServerName);
        std::memcpy(gszServerName, r.server_name.data(),
                    std::min(r.server_name.size(), sizeof gszServerName - 1));
        std::memset(gszNewsgroup, 0, sizeof gszNewsgroup);
        std::memcpy(gszNewsgroup, r.newsgroup.data(),
                    std::min(r.newsgroup.size(), sizeof gszNewsgroup - 1));
        command_ended(hwndDlg, r.command, r.end_text.c_str());
    }
}

// The end of a run as the window shows it: the worker joined, the login
// outcomes, the window made ready for the next command, then what ended it.
void run_ended(HWND hwndDlg, window_run& r)
{
    struct in_end_mark {
        window_run& r;
        ~in_end_mark() { r.in_end = false; }
    } mark{r};
    r.in_end = true;
    if (r.worker.joinable())
        r.worker.join();
    r.display->set_quiet(false);
    r.state = QUITTING;
    if (!r.worker_end_text.empty())
        r.end_text = r.worker_end_text;
    const int outcome = r.result.outcome;
    if (outcome == AUTHORIZATION_FAILED && r.conversation)
        r.said = server_said(r.conversation->status, r.conversation->reply);
    end_command(hwndDlg, r);
    if (!r.closing_status.empty())
        status1(r.closing_status);
    if (!r.closing_box.empty())
        message_box(window_display(), hwndDlg, r.closing_box, r.closing_caption, MB_OK);
    if (outcome == LOGIN_NOT_REQUIRED) {
        gfLoginReq = 0;
        std::memset(gszLoginName, 0, sizeof gszLoginName);
        std::memset(gszPassword, 0, sizeof gszPassword);
        check_item(hwndDlg, ID_LOGIN_REQ, false);
        message_box(window_display(), hwndDlg, "This server doesn't require a login", "Kestrova",
                    MB_ICONINFORMATION);
    } else if (outcome == AUTHORIZATION_FAILED) {
        // The login is asked again at once, the name kept, with what the
        // server said; given, the command starts over with it.
        std::memset(gszPassword, 0, sizeof gszPassword);
        gszLoginNote = "The server refused the login" + (r.said.empty() ? "" : ": " + r.said);
        std::intptr_t answer = run_dialog(login_box_template, hwndDlg, LoginDlgProc);
        gszLoginNote.clear();
        if (answer == IDOK && (r.command == SHOW_HEADERS || r.command == LIST_NEWSGROUPS)) {
            gfLoginReq = 1;
            post_message(
                hwndDlg, WM_COMMAND,
                static_cast<WPARAM>(r.command == SHOW_HEADERS ? ID_SHOWHDRS : ID_LIST_NEWSGROUPS),
                0);
        } else if (answer == IDOK && r.command == GET_ATTACHMENTS) {
            gfLoginReq = 1;
            post_message(hwndDlg, WM_COMMAND, static_cast<WPARAM>(ID_CHECKNEWS), 0);
        } else {
            std::memset(gszLoginName, 0, sizeof gszLoginName);
            std::memset(gszPassword, 0, sizeof gszPassword);
            gfLoginReq = answer == IDOK ? 1 : 0;
        }
        check_item(hwndDlg, ID_LOGIN_REQ, gfLoginReq != 0);
    }
}

// Reads a field into its global (cut at BUFSIZE - 1 bytes); an empty one
// is refused with the message given.
bool read_field(HWND hwndDlg, int id, char* into, const char* empty_text, const char* caption)
{
    // A queued download brings its own fields, as they were when queued.
    std::string text = item_text(hwndDlg, id, BUFSIZE);
    if (const queued_command* q = gpQueuedCommand.get())
        text = (id == IDC_SERVERNAME  ? q->server
                : id == IDC_NEWSGROUP ? q->newsgroup
                                      : q->pattern)
                   .substr(0, BUFSIZE - 1);
    std::memset(into, 0, BUFSIZE);
    std::memcpy(into, text.data(), text.size());
    if (text.empty()) {
        message_box(window_display(), hwndDlg, empty_text, caption, MB_OK);
        return false;
    }
    return true;
}

// The server of the command being started, as kept in the server list or
// as typed: its scheme, STARTTLS, authorities, login name and connections.
server_entry command_server;
bool have_command_server = false;

// The password of a fill server that has a login name: the one the
// desktop's secret store keeps, else one given for it before in this
// session, else asked with the Login dialog naming the server. False when
// the user cancelled.
bool fill_server_password(HWND hwndDlg, const server_entry& e, std::string& password)
{
    password.clear();
    if (e.login.empty())
        return true;
    if (auto at = fill_passwords.find(e.folder); at != fill_passwords.end()) {
        password = at->second;
        return true;
    }
    if (secret_store_available() && secret_store_find(e.folder, e.login, password)) {
        disable_core_dumps();
        return true;
    }
    // The dialog works on the login globals: the primary's are kept aside.
    std::string name = gszLoginName, own = gszPassword;
    std::memset(gszLoginName, 0, sizeof gszLoginName);
    std::memset(gszPassword, 0, sizeof gszPassword);
    std::memcpy(gszLoginName, e.login.data(), std::min(e.login.size(), sizeof gszLoginName - 1));
    gszLoginServer = e.typed.empty() ? e.folder : e.typed;
    std::intptr_t answer = run_dialog(login_box_template, hwndDlg, LoginDlgProc);
    gszLoginServer.clear();
    bool given = answer == IDOK;
    if (given) {
        password = gszPassword;
        fill_passwords[e.folder] = password;
    }
    explicit_bzero(gszPassword, sizeof gszPassword);
    std::memset(gszLoginName, 0, sizeof gszLoginName);
    std::memcpy(gszLoginName, name.data(), std::min(name.size(), sizeof gszLoginName - 1));
    std::memcpy(gszPassword, own.data(), std::min(own.size(), sizeof gszPassword - 1));
    explicit_bzero(own.data(), own.size());
    return given;
}

} // namespace

int days_field_value(const std::string& text)
{
    // Leading blanks are allowed; then digits to the end, nothing else.
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    if (i == text.size())
        return 0;
    unsigned long long value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return 0;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
        if (value > UINT_MAX)
            return 0;
    }
    // The engine takes the count as an int; a larger one reaches back as
    // far as any count can.
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

void start_socket_connection(HWND hwndDlg, int nStateCmd)
{
    gnStateCmd = nStateCmd;
    if (nStateCmd == SHOW_HEADERS || nStateCmd == GET_ATTACHMENTS) {
        if (!read_field(hwndDlg, IDC_NEWSGROUP, gszNewsgroup, "Please enter a newsgroup",
                        "Kestrova"))
            return;
    }
    const queued_command* q = gpQueuedCommand.get();
    if (nStateCmd == GET_ATTACHMENTS) {
        if (!(q && q->selection) && !read_field(hwndDlg, IDC_SEARCHSTRING, gszSearchString,
                                                "Please enter a search string", "Kestrova"))
            return;
        if (q ? !q->article_text && !q->attachments && !q->urls
              : !gfArticleText && !gfBinaryAttachments && !gfURLs) {
            message_box(window_display(), hwndDlg, "You must check one of the check boxes",
                        "NNTP Info", MB_OK);
            return;
        }
    }
    if (!read_field(hwndDlg, IDC_SERVERNAME, gszServerName,
                    "Please enter the name of a news server", "Kestrova"))
        return;
    // A kept server typed without its scheme is the kept one, scheme and
    // all; one typed with a scheme keeps the rest of what was kept for it.
    have_command_server = false;
    command_server = {};
    {
        server_entry entry;
        std::string why_not;
        std::string text = gszServerName;
        if (server_entry_from_text(text, entry, why_not)) {
            if (const server_entry* kept = find_server(gServers, text)) {
                server_entry typed_entry = entry;
                entry = *kept;
                if (text.find("://") != std::string::npos) {
                    entry.typed = typed_entry.typed;
                    entry.host = typed_entry.host;
                    entry.port = typed_entry.port;
                    if (typed_entry.tls == tls_mode::implicit || entry.tls == tls_mode::implicit)
                        entry.tls = typed_entry.tls;
                }
            }
            command_server = entry;
            have_command_server = true;
            std::memset(gszServerName, 0, sizeof gszServerName);
            std::memcpy(gszServerName, entry.typed.data(),
                        std::min(entry.typed.size(), sizeof gszServerName - 1));
            set_item_text(hwndDlg, IDC_SERVERNAME, entry.typed);
        }
    }
    // No CR, LF or NUL may end a command early and start one of its own.
    std::string unsafe = check_command_fields(nStateCmd == LIST_NEWSGROUPS ? "" : gszNewsgroup,
                                              gszLoginName, gszPassword);
    if (!unsafe.empty()) {
        message_box(window_display(), hwndDlg, unsafe, "Kestrova", MB_OK);
        return;
    }

    set_status_text(window_display(), hwndStatusBar, 2, "Connecting");
    status1(format("Looking up %s...\r\n", gszServerName));

    // "name:PORT" reaches another port, "nntps://" asks for TLS; anything
    // that is not such a name is looked up whole. The server folder (and
    // the engine's server name) is the name without the scheme.
    std::string host;
    unsigned short port = 0;
    server_name typed;
    std::string why;
    gfImplicitTls = 0;
    if (parse_server_name(gszServerName, 0, typed, why)) {
        host = typed.host;
        port = typed.port_given || typed.implicit_tls ? typed.port : 0;
        gfImplicitTls = typed.implicit_tls ? 1 : 0;
        std::memset(gszServerName, 0, sizeof gszServerName);
        std::memcpy(gszServerName, typed.folder.data(),
                    std::min(typed.folder.size(), sizeof gszServerName - 1));
    } else if (!split_host_port(gszServerName, host, port)) {
        host = gszServerName;
        port = 0;
    }
    // An authorities file that cannot serve is said before any connection.
    if (gfImplicitTls || gfStartTls) {
        std::string problem = ca_file_problem(gszCaFile);
        if (!problem.empty()) {
            status1("Not connected");
            set_status_text(window_display(), hwndStatusBar, 2, "Ready");
            message_box(window_display(), hwndDlg, problem, "Secure connection", MB_OK);
            return;
        }
    }
    start_state_machine(hwndDlg, host, port);
}

server_plan window_server_plan(const std::string& typed_host, unsigned short typed_port)
{
    server_plan plan;
    server_entry primary;
    const std::string& host = typed_host;
    // A kept server brings its own STARTTLS, authorities, COMPRESS and
    // connection count; the preferences stand for the rest.
    const bool kept = have_command_server;
    primary.folder = gszServerName;
    primary.typed = (gfImplicitTls ? "nntps://" : "") + primary.folder;
    primary.host = host;
    primary.port = typed_port;
    primary.tls = gfImplicitTls ? tls_mode::implicit
                  : (gfStartTls != 0 || (kept && command_server.tls == tls_mode::starttls))
                      ? tls_mode::starttls
                      : tls_mode::plain;
    primary.compress = gfCompress != 0 && (!kept || command_server.compress);
    primary.ca_file =
        kept && !command_server.ca_file.empty() ? command_server.ca_file : std::string(gszCaFile);
    primary.login = gszLoginName;
    int connections = gnConnections;
    if (kept && command_server.connections != 0)
        connections = static_cast<int>(
            std::min<unsigned>(command_server.connections, static_cast<unsigned>(MAX_CONNECTIONS)));
    primary.connections = static_cast<unsigned>(std::max(connections, 1));
    plan.servers.push_back(primary);
    // The kept servers after it, as fill servers, in the Preferences' order.
    for (server_entry e : gServers) {
        if (e.folder == primary.folder)
            continue;
        if (e.connections == 0)
            e.connections = primary.connections;
        plan.servers.push_back(std::move(e));
    }
    return plan;
}

void start_state_machine(HWND hwndDlg, const std::string& host, unsigned short port)
{
    const bool download = gnStateCmd == GET_ATTACHMENTS || gnStateCmd == GET_NZB;
    std::unique_ptr<window_run>& slot = download ? download_run : browse_run;
    if (running(slot))
        return; // the callers refuse a second one first
    // The run this one replaces is kept while its end is still under way.
    std::erase_if(retired, [](const std::unique_ptr<window_run>& old) { return !old->in_end; });
    auto run = std::make_unique<window_run>();
    window_run& r = *run;
    r.command = gnStateCmd;
    r.download = download;
    r.server = command_server;
    r.have_server = have_command_server;
    r.server_name = gszServerName;
    r.newsgroup = gszNewsgroup;
    r.plan = window_server_plan(host, port);
    r.folder = r.plan.primary().folder;
    // A queued download's options are those it was queued with.
    const queued_command* q = gpQueuedCommand.get();
    int past_days = q ? q->past_days : gfPastDays;
    int article_text = q ? q->article_text : gfArticleText;
    int attachments = q ? q->attachments : gfBinaryAttachments;
    int urls = q ? q->urls : gfURLs;
    if (q && q->selection && gnStateCmd == GET_ATTACHMENTS)
        std::snprintf(gszSearchString, sizeof gszSearchString, "(the %zu selected headers)",
                      q->selection->size());
    if (q && q->nzb && gnStateCmd == GET_NZB)
        gpPendingNzb = q->nzb;
    command_request& request = r.request;
    request.command = gnStateCmd;
    request.newsgroup = gnStateCmd == LIST_NEWSGROUPS ? "" : gszNewsgroup;
    request.pattern = gnStateCmd == GET_ATTACHMENTS ? gszSearchString : "";
    // Show Headers and List Newsgroups take the window's "Past"; Get
    // Articles what it was queued with; get-nzb all.
    request.past_days = gnStateCmd == GET_ATTACHMENTS ? past_days != 0
                        : gnStateCmd != GET_NZB       ? gfPastDays != 0
                                                      : false;
    if (gnStateCmd == SHOW_HEADERS || gnStateCmd == GET_ATTACHMENTS)
        request.days = gfPastDays ? days_field_value(item_text(hwndDlg, ID_DAYS, BUFSIZE)) : 999;
    if (q && gnStateCmd == GET_ATTACHMENTS)
        request.days = q->days;
    request.article_text = gnStateCmd == GET_ATTACHMENTS && article_text;
    request.attachments = gnStateCmd == GET_NZB || (gnStateCmd == GET_ATTACHMENTS && attachments);
    request.urls = gnStateCmd == GET_ATTACHMENTS ? urls != 0 : gnStateCmd != GET_NZB && gfURLs;
    request.make_log = gfMakeLog != 0;
    request.dont_save_dups = gfDontSaveDups != 0;
    request.newest = gnNewestHeaders;
    request.login = gszLoginName;
    if (gnStateCmd == GET_NZB)
        request.nzb = std::move(gpPendingNzb);

    // The passwords: the primary's as given, each fill server's (a
    // download only asks them).
    r.passwords.assign(r.plan.servers.size(), std::string());
    r.passwords[0] = gszPassword;
    if (download)
        for (std::size_t k = 1; k < r.plan.servers.size(); ++k)
            if (!fill_server_password(hwndDlg, r.plan.servers[k], r.passwords[k])) {
                status1("Login cancelled: the command was not started");
                set_status_text(window_display(), hwndStatusBar, 2, "Ready");
                return;
            }
    run_options& o = r.options;
    o.timeout_seconds = gnTimeLimit;
    o.connections = static_cast<int>(r.plan.primary().connections);
    for (const auto& p : r.passwords)
        o.passwords.push_back(p.c_str());
    o.ask_plain_login = true;
    o.main_window = hwndDlg;
    o.progress = hwndProgress;
    o.unpack = gfUnpack != 0;
    o.article_size_limit = std::uint64_t{gnMaxArticleMiB} << 20;
    if (q && q->selection && gnStateCmd == GET_ATTACHMENTS)
        o.selected_articles = q->selection;

    // One conversation per command; it numbers article files on from the
    // count of the commands before it.
    r.display = std::make_unique<run_display>(window_display());
    r.conversation = std::make_unique<Conversation>(r.display.get(), gnArticleCount);
    r.reporter.run = &r;
    window_run* self = &r;
    r.display->on_state([self](int state) {
        if (self->ended)
            return;
        self->state = state;
        update_app_state();
    });
    r.state = CONNECTING;
    last_plan = r.plan;
    if (slot)
        retired.push_back(std::move(slot));
    slot = std::move(run);
    gpConversation = r.conversation.get();
    ++gnCommandsStarted;
    begin_command(hwndDlg, r);
    r.worker = std::thread([self, hwndDlg] {
        self->result = run_command_on(*self->conversation, self->plan, self->request, self->options,
                                      self->reporter, self->stop);
        // After everything the run said: its end, on the window's thread.
        self->display->then([self, hwndDlg] { run_ended(hwndDlg, *self); });
        self->finished = true;
    });
}

namespace {

// Stops one run: the engine's quit signal now, at once after the grace.
void stop_run(HWND hwndDlg, window_run& r)
{
    if (r.ended)
        return;
    if (!r.download || !running(browse_run))
        set_status_text(window_display(), hwndStatusBar, 2, "Stopping");
    r.end_text = "Stopped";
    r.stop.request(1);
    set_timer(hwndDlg, TIMER_STOP, STOP_GRACE_MS);
}

// Ends a run at once and waits for its worker, the window's events going
// on meanwhile (a message box the worker asks for answers at once).
void end_run_now(std::unique_ptr<window_run>& r)
{
    if (!r)
        return;
    r->display->detach();
    r->stop.request(2);
    pump_messages_until([&] { return r->finished.load(); }, 60000);
    if (r->worker.joinable())
        r->worker.join();
    r.reset();
}

} // namespace

void StopCommand(HWND hwndDlg)
{
    // The browsing command first, when both run.
    if (running(browse_run))
        stop_run(hwndDlg, *browse_run);
    else if (running(download_run))
        stop_run(hwndDlg, *download_run);
}

void stop_download(HWND hwndDlg)
{
    if (running(download_run))
        stop_run(hwndDlg, *download_run);
}

bool browsing_running()
{
    return running(browse_run);
}

bool download_command_running()
{
    return running(download_run);
}

bool download_uses_group(const std::string& server_folder, const std::string& newsgroup)
{
    return running(download_run) && download_run->command == GET_ATTACHMENTS &&
           download_run->folder == server_folder && download_run->newsgroup == newsgroup;
}

bool browsing_uses_group(const std::string& server_folder, const std::string& newsgroup)
{
    return running(browse_run) && browse_run->command == SHOW_HEADERS &&
           browse_run->folder == server_folder && browse_run->newsgroup == newsgroup;
}

void HandleTimer(HWND hwndDlg, WPARAM wParam)
{
    if (wParam != TIMER_STOP)
        return;
    kill_timer(hwndDlg, TIMER_STOP);
    // Whatever was asked to stop and has not: at once now.
    for (auto* r : {&browse_run, &download_run})
        if (running(*r) && (*r)->stop.level() == 1) {
            if (!(*r)->download || !running(browse_run))
                status1("Stopped");
            (*r)->stop.request(2);
        }
}

void end_all_commands()
{
    // Every run ends at once: Quit, the window closing, a test's end.
    end_run_now(browse_run);
    end_run_now(download_run);
    retired.clear(); // ended and joined already
    gpConversation = nullptr;
    for (auto& [folder, password] : fill_passwords)
        explicit_bzero(password.data(), password.size());
    fill_passwords.clear();
    last_plan = {};
    update_app_state();
}

server_plan last_server_plan()
{
    return last_plan;
}

void quit_commands()
{
    for (auto* r : {&browse_run, &download_run})
        if (running(*r)) {
            (*r)->end_text = "Stopped";
            (*r)->stop.request(2);
        }
}

// The connection driver, between the main window and the engine. A command
// checks the fields it needs, resolves the server name without blocking,
// creates the socket, asks for its events as window messages, starts the
// connection, creates the command's conversation and fills its record. From
// then on each read event is one call of state_machine(); when the engine
// reports the end of the conversation the driver deals with the login
// outcome and makes the window ready for the next command.
//
// Every wait has an end. A time limit (the preference gnTimeLimit, in
// seconds) runs from the start and starts over with each lookup answer and
// socket event: a lookup, a connection or a server that stays silent that
// long ends the command. Stop raises the engine's quit signal, which it
// honours at its next checkpoint when data keeps coming; if the command has
// not ended half a second later (the server is silent, or a long article is
// on its way) the driver ends the conversation itself with the engine's
// orderly close.
//
// The engine owns the socket once start_state_machine has run: its orderly
// close shuts and closes it. Before that, a start that fails closes the
// socket here.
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
// those of the servers file (servers_file_path()) in its order. Get
// Articles and Open NZB go over the connection pool when more than one
// connection or server is to be used; the pool's further connections are
// opened here, as it asks for them, and a server paused after a failure is
// asked again when a timer says its pause is over.
#include "frontend.h"
#include "window_lists.h"

#include "nzb/nzb_download.h"
#include "platform/net/tls.h"
#include "platform/resolve.h"
#include "protocol/credentials.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string_view>
#include <vector>

int gnStateCmd;
SOCKET sockNews = INVALID_SOCKET;
std::uint32_t ipAddress = NET_ADDRESS_NONE;
task_handle hndlGetHost;
host_entry bufHostEnt;
int gnServerPort;
int gfCommandRunning;
int gnTimeLimit = DEFAULT_TIME_LIMIT;
int gfImplicitTls;
int gfStartTls;
int gfCompress = 1;
int gfUnpack = 0;
char gszCaFile[BUFSIZE];
article_number gnNewestHeaders;
unsigned gnMaxArticleMiB = DEFAULT_ARTICLE_MIB;
std::unique_ptr<Conversation> gpConversation;
int gnArticleCount;
// After gpConversation, so that it goes first: the pool refers to it.
std::unique_ptr<article_pool> gpArticlePool;
std::shared_ptr<nzb_download> gpPendingNzb;
std::unique_ptr<queued_command> gpQueuedCommand;

namespace {

int connect_port; // the port the command's first connection went to, for the pool's others
// The server of the command, as kept in the server list or as typed: its
// scheme, STARTTLS, authorities, login name and connections.
server_entry command_server;
bool have_command_server = false;
// A refused login asked again: the command to start once more.
int command_to_repeat = 0;
std::vector<SOCKET> watched_helpers; // the pool's sockets whose events come as messages

constexpr long ALL_SOCKET_EVENTS = FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE; // 0x33
constexpr int NNTP_PORT = 119;
// After Stop, how long the engine has to reach its checkpoint on its own.
constexpr int STOP_GRACE_MS = 500;

// What status bar part 2 says once the command has ended.
const char* end_text = "Finished";

void enable_buttons(HWND hwndDlg, bool enabled)
{
    enable_item(hwndDlg, ID_CHECKNEWS, enabled);
    enable_item(hwndDlg, ID_SHOWHDRS, enabled);
}

void status1(const std::string& text)
{
    set_status_text(window_display(), hwndStatusBar, 1, text);
}

template <typename... Args> std::string format(const char* fmt, Args... args)
{
    int n = std::snprintf(nullptr, 0, fmt, args...);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0)
        std::snprintf(out.data(), out.size() + 1, fmt, args...);
    return out;
}

void restart_time_limit(HWND hwndDlg)
{
    set_timer(hwndDlg, TIMER_TIME_LIMIT, gnTimeLimit * 1000);
}

// A command is under way: the buttons wait, the progress bar shows.
void begin_command(HWND hwndDlg)
{
    gfCommandRunning = 1;
    gfCommandEnded = 0;
    enable_item(hwndDlg, ID_STOP, true); // something to stop now
    fit_status_parts(hwndDlg);
    end_text = "Finished";
    // While a queued download runs the buttons stay: Get Articles queues
    // another, Show Headers has the download give way.
    enable_buttons(hwndDlg, gpQueuedCommand != nullptr);
    show_item(hwndProgress, true);
    restart_time_limit(hwndDlg);
}

// The command has ended, however: the window is ready for the next one.
void end_command(HWND hwndDlg)
{
    gfCommandRunning = 0;
    enable_item(hwndDlg, ID_STOP, false); // nothing to stop until the next
    kill_timer(hwndDlg, TIMER_TIME_LIMIT);
    kill_timer(hwndDlg, TIMER_STOP);
    enable_buttons(hwndDlg, true);
    show_item(hwndProgress, false);
    set_status_text(window_display(), hwndStatusBar, 2, end_text);
    // Where Get Articles or an NZB put what it saved, as the server folder
    // holds it (an NZB's folder in Attachments/ is its "newsgroup").
    std::string closing = status_part_text(hwndStatusBar, 1);
    bool saving = gnStateCmd == GET_ATTACHMENTS || gnStateCmd == GET_NZB;
    if (saving && closing.starts_with("Saved ") && closing.find(" folder") == std::string::npos) {
        std::string group = gszNewsgroup;
        std::string server = have_command_server ? command_server.folder : gszServerName;
        std::string where;
        if (!closing.starts_with("Saved 0 "))
            where += "; files in the folder " + server + "/Attachments/" + group;
        if (closing.find(" article text") != std::string::npos)
            where += "; texts in the folder " + server + "/Articles/" + group;
        if (!where.empty())
            set_status_text(window_display(), hwndStatusBar, 1, closing + where);
    }
    gfCommandEnded = 1;
    fit_status_parts(hwndDlg);
    // A server that answered is kept, with its scheme, first in the list.
    bool is_folder = false;
    if (have_command_server && file_status(command_server.folder.c_str(), &is_folder) == 0 &&
        is_folder) {
        // With the login name it took (never the password).
        if (gszLoginName[0] != '\0')
            command_server.login = gszLoginName;
        remember_server(hwndDlg, command_server);
    }
    have_command_server = false;
    command_ended(hwndDlg, end_text);
    if (command_to_repeat != 0) {
        // The login was asked again and given: the same command once more.
        int again = command_to_repeat;
        command_to_repeat = 0;
        post_message(hwndDlg, WM_COMMAND,
                     static_cast<WPARAM>(again == SHOW_HEADERS      ? ID_SHOWHDRS
                                         : again == GET_ATTACHMENTS ? ID_CHECKNEWS
                                                                    : ID_LIST_NEWSGROUPS),
                     0);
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

// A start that fails after the socket was made: the socket is not kept.
void abandon_socket(HWND hwndDlg)
{
    if (sockNews != INVALID_SOCKET) {
        async_select(sockNews, hwndDlg, 0, 0);
        net_close(sockNews);
        sockNews = INVALID_SOCKET;
    }
    end_command(hwndDlg);
}

// Whether the command's conversation holds the socket (start_state_machine
// has run and the engine has not closed it yet).
bool engine_has_socket()
{
    return gpConversation && gpConversation->socket_open;
}

// Ends the command now, whatever it waits for: the engine's orderly close
// once it has the socket, else the lookup or the socket given up.
void end_now(HWND hwndDlg)
{
    // The pool's further connections close with it; what was written stays.
    if (gpArticlePool && gpArticlePool->started() && !gpArticlePool->finished())
        gpArticlePool->abandon();
    if (gpConversation && (gnAppState != QUITTING || engine_has_socket())) {
        process_quitting(*gpConversation);
        gnAppState = QUITTING;
        do_reset(hwndDlg);
    } else {
        abandon_socket(hwndDlg);
    }
}

// The pool's side after each of its events: the state the window shows,
// further connections to open, sockets the pool closed to stop watching,
// events held back while a message box was open to deliver again.
// A further connection to a fill server: its name looked up (a numeric
// address at once; a name blocks the window for the lookup) and the connect
// started; INVALID_SOCKET when that fails.
SOCKET connect_fill_server(HWND hwndDlg, const server_entry& e, std::string& address)
{
    std::vector<host_address> addresses;
    std::string why;
    if (resolve_host(e.host, e.port ? e.port : nntp_port(), addresses, why) != 0)
        return INVALID_SOCKET;
    SOCKET s = start_connect(addresses.front());
    if (s == INVALID_SOCKET)
        return s;
    if (async_select(s, hwndDlg, WM_SOCKET_EVENT, ALL_SOCKET_EVENTS) != 0) {
        net_close(s);
        return INVALID_SOCKET;
    }
    address = addresses.front().text;
    return s;
}

std::string numeric_address(std::uint32_t address)
{
    in_addr a{};
    a.s_addr = address;
    char numeric[INET_ADDRSTRLEN] = {};
    return inet_ntop(AF_INET, &a, numeric, sizeof numeric) ? numeric : "";
}

int after_pool_event(HWND hwndDlg, int result)
{
    article_pool& pool = *gpArticlePool;
    for (std::size_t server = 0; server < pool.servers(); ++server) {
        for (int k = pool.connections_wanted(server); k > 0; --k) {
            std::string address;
            SOCKET s = INVALID_SOCKET;
            if (server == 0) {
                s = open_stream_socket();
                address = numeric_address(bufHostEnt.address);
                if (s != INVALID_SOCKET &&
                    (async_select(s, hwndDlg, WM_SOCKET_EVENT, ALL_SOCKET_EVENTS) != 0 ||
                     begin_connect(s, bufHostEnt.address, connect_port) == -1)) {
                    async_select(s, hwndDlg, 0, 0);
                    net_close(s);
                    s = INVALID_SOCKET;
                }
            } else {
                s = connect_fill_server(hwndDlg, pool.server(server), address);
            }
            if (s == INVALID_SOCKET) {
                pool.connection_failed(server);
                continue;
            }
            watched_helpers.push_back(s);
            pool.add_connection(s, server, address);
        }
    }
    // A server paused after a failure: asked again when the pause is over.
    if (auto again = pool.next_attempt()) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      *again - std::chrono::steady_clock::now())
                      .count();
        set_timer(hwndDlg, TIMER_POOL_RETRY, static_cast<int>(std::max<long long>(ms, 1) + 1));
    }
    for (const auto& h : pool.helpers()) {
        auto at = std::find(watched_helpers.begin(), watched_helpers.end(), h->sm.sockNews);
        if (!h->socket_open && at != watched_helpers.end()) {
            async_select(h->sm.sockNews, hwndDlg, 0, 0);
            watched_helpers.erase(at);
        } else if (h->socket_open && take_held_notification(*h)) {
            post_message(hwndDlg, WM_SOCKET_EVENT, static_cast<WPARAM>(h->sm.sockNews),
                         make_lparam(static_cast<unsigned>(FD_READ), 0));
        }
    }
    if (!pool.started())
        return result;
    if (pool.finished())
        return pool.login_not_required() ? LOGIN_NOT_REQUIRED : QUITTING;
    return WAITING_FOR_ARTICLE_REPLY;
}

// One read event: one dispatch, then the login outcomes and the end.
void dispatch(HWND hwndDlg, Conversation& c)
{
    if (conversation_wants_writable(c))
        flush_transport(c);
    if (gpArticlePool)
        gnAppState = after_pool_event(hwndDlg, gpArticlePool->dispatch(c));
    else
        gnAppState = state_machine(c);
    // A read event that came while a message box of this dispatch was open
    // was left in the socket, and bytes the transport stack holds (TLS,
    // COMPRESS) are not signalled by the socket: have a read delivered again.
    bool held = take_held_notification(*gpConversation);
    if ((held || c.read_again) && gnAppState != QUITTING && c.socket_open)
        post_message(hwndDlg, WM_SOCKET_EVENT, static_cast<WPARAM>(c.sm.sockNews),
                     make_lparam(static_cast<unsigned>(FD_READ), 0));
    dispatch_outcome(hwndDlg);
}

} // namespace

// The end of a conversation as the window shows it: the login outcomes,
// then the window made ready for the next command.
void dispatch_outcome(HWND hwndDlg)
{
    if (gnAppState == LOGIN_NOT_REQUIRED) {
        gfLoginReq = 0;
        std::memset(gszLoginName, 0, sizeof gszLoginName);
        std::memset(gszPassword, 0, sizeof gszPassword);
        check_item(hwndDlg, ID_LOGIN_REQ, false);
        gnAppState = QUITTING;
        message_box(window_display(), hwndDlg, "This server doesn't require a login", "Kestrova",
                    MB_ICONINFORMATION);
    } else if (gnAppState == AUTHORIZATION_FAILED) {
        // The login is asked again at once, the name kept, with what the
        // server said; given, the command starts over with it.
        std::memset(gszPassword, 0, sizeof gszPassword);
        std::string said =
            gpConversation ? server_said(gpConversation->status, gpConversation->reply) : "";
        gszLoginNote = "The server refused the login" + (said.empty() ? "" : ": " + said);
        std::intptr_t answer = run_dialog(login_box_template, hwndDlg, LoginDlgProc);
        gszLoginNote.clear();
        if (answer == IDOK && (gnStateCmd == SHOW_HEADERS || gnStateCmd == GET_ATTACHMENTS ||
                               gnStateCmd == LIST_NEWSGROUPS)) {
            gfLoginReq = 1;
            command_to_repeat = gnStateCmd;
        } else {
            std::memset(gszLoginName, 0, sizeof gszLoginName);
            std::memset(gszPassword, 0, sizeof gszPassword);
            gfLoginReq = answer == IDOK ? 1 : 0;
        }
        check_item(hwndDlg, ID_LOGIN_REQ, gfLoginReq != 0);
        gnAppState = QUITTING;
    }
    if (gnAppState == QUITTING)
        do_reset(hwndDlg);
}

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
    gnServerPort = port;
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
    ipAddress = dotted_address(host.c_str());
    // A dotted address needs no lookup: it is connected to as it stands.
    if (ipAddress == NET_ADDRESS_NONE)
        hndlGetHost = start_name_lookup(hwndDlg, WM_HOST_LOOKUP, host.c_str(), &bufHostEnt);
    else
        hndlGetHost = start_known_address(hwndDlg, WM_HOST_LOOKUP, ipAddress, &bufHostEnt);
    if (hndlGetHost == 0) {
        status1("Not connected");
        set_status_text(window_display(), hwndStatusBar, 2, "Ready");
        message_box(window_display(), hwndDlg, format("Can't start looking up %s", gszServerName),
                    "Kestrova", MB_OK);
        return;
    }
    begin_command(hwndDlg);
}

void HandleGetHostMsg(HWND hwndDlg, WPARAM wParam, LPARAM lParam)
{
    if (wParam != hndlGetHost || !gfCommandRunning)
        return; // a lookup that is no longer the current one, or one given up
    unsigned error = high_word(static_cast<WPARAM>(lParam));
    if (error != 0) {
        std::string text =
            error == LOOKUP_HOST_NOT_FOUND ? format("Host %s not found", gszServerName)
            : error == LOOKUP_NO_ADDRESS
                ? format("%s has no IPv4 address", gszServerName)
                : format("Can't look up %s: the name server did not answer", gszServerName);
        status1("Not connected");
        end_text = "Host not found";
        end_command(hwndDlg);
        message_box(window_display(), hwndDlg, text, "Host lookup", MB_OK);
        return;
    }
    restart_time_limit(hwndDlg);

    sockNews = open_stream_socket();
    if (sockNews == INVALID_SOCKET) {
        status1(format("Can't open a network connection: %s", std::strerror(errno)));
        end_text = "Not connected";
        end_command(hwndDlg);
        return;
    }
    if (async_select(sockNews, hwndDlg, WM_SOCKET_EVENT, ALL_SOCKET_EVENTS) != 0) {
        status1("Can't watch the network connection");
        end_text = "Not connected";
        abandon_socket(hwndDlg);
        return;
    }

    int port = service_port("nntp", "tcp");
    if (port == 0)
        port = NNTP_PORT;
    if (gnServerPort != 0)
        port = gnServerPort;
    connect_port = port;

    std::uint32_t a = bufHostEnt.address; // network byte order
    const auto* b = reinterpret_cast<const unsigned char*>(&a);
    std::string where = format("%u.%u.%u.%u port %d", b[0], b[1], b[2], b[3], port);
    status1(format("Connecting to %s (%s)...", gszServerName, where.c_str()));
    if (begin_connect(sockNews, bufHostEnt.address, port) == -1) {
        std::string why = std::strerror(errno);
        status1("Error connecting\r\n");
        end_text = "Not connected";
        abandon_socket(hwndDlg);
        message_box(window_display(), hwndDlg,
                    format("Can't connect to %s: %s", gszServerName, why.c_str()),
                    "Connection error", MB_OK);
        return;
    }
    status1(format("Connecting to %s (%s)...  Waiting for the news server's greeting.",
                   gszServerName, where.c_str()));
    set_status_text(window_display(), hwndStatusBar, 2, "Waiting for the server");
    gnAppState = CONNECTING;
    start_state_machine(hwndDlg);
}

server_plan window_server_plan()
{
    server_plan plan;
    server_entry primary;
    std::string host;
    unsigned short port = 0;
    if (!split_host_port(gszServerName, host, port))
        host = gszServerName;
    // A kept server brings its own STARTTLS, authorities, COMPRESS and
    // connection count; the preferences stand for the rest.
    const bool kept = have_command_server;
    primary.folder = gszServerName;
    primary.typed = (gfImplicitTls ? "nntps://" : "") + primary.folder;
    primary.host = host;
    primary.port = static_cast<unsigned short>(gnServerPort);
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

void start_state_machine(HWND hwndDlg)
{
    // One conversation per command; it numbers article files on from the
    // count of the commands before it. Get Articles over several
    // connections adds a pool of them, this conversation the first.
    gpArticlePool.reset();
    watched_helpers.clear();
    gpConversation = std::make_unique<Conversation>(window_display(), gnArticleCount);
    Conversation& c = *gpConversation;
    const server_plan plan = window_server_plan();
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
    command_request request;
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
    if ((gnStateCmd == GET_ATTACHMENTS || gnStateCmd == GET_NZB) &&
        (plan.primary().connections > 1 || plan.servers.size() > 1)) {
        gpArticlePool =
            std::make_unique<article_pool>(plan, static_cast<int>(plan.primary().connections));
        gpArticlePool->attach(c);
    }
    connection_start how;
    how.main_window = hwndDlg;
    how.progress = hwndProgress;
    how.socket = sockNews;
    how.peer_address = numeric_address(bufHostEnt.address);
    how.password = gszPassword;
    how.ask_plain_login = true;
    start_command(c, request, plan, 0, how);
    if (q && q->selection && gnStateCmd == GET_ATTACHMENTS)
        c.selected_articles = q->selection;
    c.article_size_limit = std::uint64_t{gnMaxArticleMiB} << 20;
    c.post.unpack = gfUnpack != 0;
}

namespace {

// One of the pool's further connections, by its socket; null for the first.
Conversation* helper_of(WPARAM socket)
{
    if (!gpArticlePool || static_cast<SOCKET>(socket) == sockNews)
        return nullptr;
    for (const auto& h : gpArticlePool->helpers())
        if (h->socket_open && h->sm.sockNews == static_cast<SOCKET>(socket))
            return h.get();
    return nullptr;
}

// An event of one of the pool's further connections.
void HandleHelperMsg(HWND hwndDlg, Conversation& helper, long event, unsigned error)
{
    if (gnAppState == QUITTING)
        return;
    if (event == FD_READ || event == FD_CLOSE) {
        dispatch(hwndDlg, helper);
    } else if (event == FD_CONNECT && error == 0) {
        connection_ready(helper); // the TLS hello of nntps
    } else if (event == FD_CONNECT && error != 0) {
        gpArticlePool->timed_out(helper, "Error connecting");
        gnAppState = after_pool_event(hwndDlg, gnAppState);
        dispatch_outcome(hwndDlg);
    }
}

} // namespace

void HandleAsyncMsg(HWND hwndDlg, WPARAM wParam, LPARAM lParam)
{
    // Any event of the command's connections shows the server is alive.
    if (gfCommandRunning)
        restart_time_limit(hwndDlg);
    long event = static_cast<long>(low_word(static_cast<WPARAM>(lParam)));
    if (Conversation* helper = helper_of(wParam)) {
        HandleHelperMsg(hwndDlg, *helper, event, high_word(static_cast<WPARAM>(lParam)));
        return;
    }
    if (static_cast<SOCKET>(wParam) != sockNews)
        return; // a socket the window no longer follows
    bool pooled = gpArticlePool && gpArticlePool->started();
    switch (event) {
    case FD_READ:
        if (gnAppState != QUITTING)
            dispatch(hwndDlg, *gpConversation);
        break;
    case FD_CLOSE:
        // While the pool works on, the first connection ending is its affair.
        if (!pooled) {
            status1("The news server closed the connection");
            end_text = "The server closed the connection";
        }
        // The server has gone: the engine reads the end of the stream itself
        // and ends the conversation in order (files closed, list released).
        if (gnAppState != QUITTING)
            dispatch(hwndDlg, *gpConversation);
        else if (!pooled)
            end_command(hwndDlg);
        break;
    case FD_CONNECT: {
        // The connection was under way and has failed: nothing was said, so
        // the engine's close just releases what the start set up.
        int error = static_cast<int>(high_word(static_cast<WPARAM>(lParam)));
        if (error != 0 && gnAppState != QUITTING && gpConversation) {
            process_quitting(*gpConversation);
            status1("Error connecting\r\n");
            end_text = "Not connected";
            do_reset(hwndDlg);
            message_box(window_display(), hwndDlg,
                        format("Can't connect to %s: %s", gszServerName, std::strerror(error)),
                        "Connection error", MB_OK);
        } else if (error == 0 && gnAppState == CONNECTING) {
            status1("Connected; waiting for the news server's greeting");
            // Connected: what the client says first (the TLS hello of nntps).
            if (connection_ready(*gpConversation) == QUITTING)
                do_reset(hwndDlg);
        }
        break;
    }
    default:
        break;
    }
}

void StopCommand(HWND hwndDlg)
{
    if (!gfCommandRunning)
        return;
    set_status_text(window_display(), hwndStatusBar, 2, "Stopping");
    end_text = "Stopped";
    if (gnAppState == QUITTING && !engine_has_socket()) {
        // Still looking the name up: nothing to close but the lookup.
        status1("Stopped");
        end_command(hwndDlg);
        return;
    }
    if (gpConversation)
        signal_quit(*gpConversation, 1);
    if (gpArticlePool && gpArticlePool->started() && gnAppState != QUITTING) {
        gpArticlePool->stop();
        gnAppState = after_pool_event(hwndDlg, gnAppState);
        if (gnAppState == QUITTING || gnAppState == LOGIN_NOT_REQUIRED) {
            dispatch_outcome(hwndDlg);
            return;
        }
    }
    set_timer(hwndDlg, TIMER_STOP, STOP_GRACE_MS);
}

void HandleTimer(HWND hwndDlg, WPARAM wParam)
{
    if (!gfCommandRunning) {
        kill_timer(hwndDlg, static_cast<unsigned>(wParam));
        return;
    }
    if (wParam == TIMER_POOL_RETRY) {
        kill_timer(hwndDlg, TIMER_POOL_RETRY);
        if (gpArticlePool && gpArticlePool->started() && gnAppState != QUITTING) {
            gnAppState = after_pool_event(hwndDlg, gnAppState);
            dispatch_outcome(hwndDlg);
        }
    } else if (wParam == TIMER_STOP) {
        kill_timer(hwndDlg, TIMER_STOP);
        status1("Stopped");
        end_now(hwndDlg);
    } else if (wParam == TIMER_TIME_LIMIT) {
        kill_timer(hwndDlg, TIMER_TIME_LIMIT);
        bool connected = gnAppState != QUITTING || engine_has_socket();
        std::string seconds = format(gnTimeLimit == 1 ? "%d second" : "%d seconds", gnTimeLimit);
        std::string text =
            !connected
                ? format("No answer when looking up %s for %s", gszServerName, seconds.c_str())
                : format("The news server sent nothing for %s", seconds.c_str());
        end_text = "Timed out";
        end_now(hwndDlg);
        status1(text);
        message_box(window_display(), hwndDlg, text, "Timeout", MB_OK);
    }
}

void do_reset(HWND hwndDlg)
{
    if (gnAppState != QUITTING && gpConversation)
        signal_quit(*gpConversation, 1);
    gnAppState = QUITTING;
    // The engine has closed the socket; no event of it may come any more.
    if (sockNews != INVALID_SOCKET)
        async_select(sockNews, hwndDlg, 0, 0);
    sockNews = INVALID_SOCKET;
    for (SOCKET s : watched_helpers)
        async_select(s, hwndDlg, 0, 0);
    watched_helpers.clear();
    end_command(hwndDlg);
}

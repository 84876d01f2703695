// The connection driver, between the main window and the engine. A command
// checks the fields it needs, resolves the server name without blocking,
// creates the socket, asks for its events as window messages, starts the
// connection, creates the command's conversation and fills its record. From
// then on each read event is one call of state_machine(); when the engine
// reports the end of the conversation the driver deals with the login
// outcome and makes the window ready for the next command.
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
#include "frontend.h"

#include "platform/resolve.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string_view>

int gnStateCmd;
SOCKET sockNews = INVALID_SOCKET;
std::uint32_t ipAddress = NET_ADDRESS_NONE;
task_handle hndlGetHost;
host_entry bufHostEnt;
int gnServerPort;
int gfImplicitTls;
int gfStartTls;
int gfCompress = 1;
char gszCaFile[BUFSIZE];
std::unique_ptr<Conversation> gpConversation;
int gnArticleCount;

namespace {

constexpr long ALL_SOCKET_EVENTS = FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE; // 0x33
constexpr int NNTP_PORT = 119;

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

// Reads a field into its global (cut at BUFSIZE - 1 bytes); an empty one
// is refused with the message given.
bool read_field(HWND hwndDlg, int id, char* into, const char* empty_text, const char* caption)
{
    std::string text = item_text(hwndDlg, id, BUFSIZE);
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
    enable_buttons(hwndDlg, true);
}

// One read event: one dispatch, then the login outcomes and the end.
void dispatch(HWND hwndDlg)
{
    Conversation& c = *gpConversation;
    if (conversation_wants_writable(c))
        flush_transport(c);
    gnAppState = state_machine(c);
    // A read event that came while a message box of this dispatch was open
    // was left in the socket, and bytes the transport stack holds (TLS,
    // COMPRESS) are not signalled by the socket: have a read delivered again.
    bool held = take_held_notification(c);
    if ((held || c.read_again) && gnAppState != QUITTING)
        post_message(hwndDlg, WM_SOCKET_EVENT, static_cast<WPARAM>(sockNews),
                     make_lparam(static_cast<unsigned>(FD_READ), 0));

    if (gnAppState == LOGIN_NOT_REQUIRED) {
        gfLoginReq = 0;
        std::memset(gszLoginName, 0, sizeof gszLoginName);
        std::memset(gszPassword, 0, sizeof gszPassword);
        check_item(hwndDlg, ID_LOGIN_REQ, false);
        gnAppState = QUITTING;
        message_box(window_display(), hwndDlg, "This server doesn't require a login", "Kestrova",
                    MB_ICONINFORMATION);
    } else if (gnAppState == AUTHORIZATION_FAILED) {
        const char* question = gfLoginReq
                                   ? "Do you want to try a different login name and password?"
                                   : "Do you want to try a login name and password?";
        int answer = message_box(window_display(), hwndDlg, question, "Authorization Error",
                                 MB_YESNO | MB_ICONQUESTION);
        std::memset(gszLoginName, 0, sizeof gszLoginName);
        std::memset(gszPassword, 0, sizeof gszPassword);
        gfLoginReq = answer == IDYES ? 1 : 0;
        check_item(hwndDlg, ID_LOGIN_REQ, gfLoginReq != 0);
        gnAppState = QUITTING;
    }
    if (gnAppState == QUITTING)
        do_reset(hwndDlg);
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
    if (nStateCmd == GET_ATTACHMENTS) {
        if (!read_field(hwndDlg, IDC_SEARCHSTRING, gszSearchString, "Please enter a search string",
                        "Kestrova"))
            return;
        if (!gfArticleText && !gfBinaryAttachments && !gfURLs) {
            message_box(window_display(), hwndDlg, "You must check one of the check boxes",
                        "NNTP Info", MB_OK);
            return;
        }
    }
    if (!read_field(hwndDlg, IDC_SERVERNAME, gszServerName,
                    "Please enter the name of a news server", "Kestrova"))
        return;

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
    ipAddress = dotted_address(host.c_str());
    // A dotted address needs no lookup: it is connected to as it stands.
    if (ipAddress == NET_ADDRESS_NONE)
        hndlGetHost = start_name_lookup(hwndDlg, WM_HOST_LOOKUP, host.c_str(), &bufHostEnt);
    else
        hndlGetHost = start_known_address(hwndDlg, WM_HOST_LOOKUP, ipAddress, &bufHostEnt);
    if (hndlGetHost == 0) {
        message_box(window_display(), hwndDlg, "Error initiating WSAAsyncGetHostByName()",
                    "Kestrova", MB_OK);
        return;
    }
    enable_buttons(hwndDlg, false);
}

void HandleGetHostMsg(HWND hwndDlg, WPARAM wParam, LPARAM lParam)
{
    if (wParam != hndlGetHost)
        return; // a lookup that is no longer the current one
    unsigned error = high_word(static_cast<WPARAM>(lParam));
    if (error != 0) {
        std::string text =
            error == LOOKUP_HOST_NOT_FOUND
                ? format("Host %s not found", gszServerName)
                : format("WSAAsyncGetHostByName() error: %d", static_cast<int>(error));
        message_box(window_display(), hwndDlg, text, "GetHostByName", MB_OK);
        enable_buttons(hwndDlg, true);
        return;
    }

    status1("Calling socket()...");
    sockNews = open_stream_socket();
    if (sockNews == INVALID_SOCKET) {
        status1("Could not create a socket\r\n");
        enable_buttons(hwndDlg, true);
        return;
    }
    status1("Calling socket()...OK\r\n");
    if (async_select(sockNews, hwndDlg, WM_SOCKET_EVENT, ALL_SOCKET_EVENTS) != 0) {
        status1("WSAAsyncSelect() failed\r\n");
        abandon_socket(hwndDlg);
        return;
    }

    status1("getservbyname()...");
    int port = service_port("nntp", "tcp");
    status1("getservbyname...OK");
    if (port == 0) {
        port = NNTP_PORT;
        status1("getservbyname()...failed. Using port 119\r\n");
    }
    if (gnServerPort != 0)
        port = gnServerPort;

    status1("Calling connect()...");
    if (begin_connect(sockNews, bufHostEnt.address, port) == -1) {
        status1("Error connecting\r\n");
        abandon_socket(hwndDlg);
        return;
    }
    status1("Calling connect()...OK.  Waiting for news server reply.\r\n");
    gnAppState = CONNECTING;
    start_state_machine(hwndDlg);
}

void start_state_machine(HWND hwndDlg)
{
    // One conversation per command; it numbers article files on from the
    // count of the commands before it.
    gpConversation = std::make_unique<Conversation>(window_display(), gnArticleCount);
    Conversation& c = *gpConversation;
    signal_quit(c, 0);
    std::string host;
    unsigned short port = 0;
    if (!split_host_port(gszServerName, host, port))
        host = gszServerName;
    c.connection.implicit_tls = gfImplicitTls != 0;
    c.connection.starttls = gfStartTls != 0 && !gfImplicitTls;
    c.connection.compress = gfCompress != 0;
    c.connection.tls_host = host;
    c.connection.ca_file = gszCaFile;
    c.connection.ask_plain_login = true;
    in_addr a{};
    a.s_addr = bufHostEnt.address;
    char numeric[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &a, numeric, sizeof numeric))
        c.connection.peer_address = numeric;
    int days = 0;
    if (gnStateCmd == SHOW_HEADERS || gnStateCmd == GET_ATTACHMENTS)
        days = gfPastDays ? days_field_value(item_text(hwndDlg, ID_DAYS, BUFSIZE)) : 999;

    switch (gnStateCmd) {
    case LIST_NEWSGROUPS:
        init_state_machine_data(c, hwndDlg, hwndProgress, sockNews, gszServerName, "No newsgroup",
                                "No search string", gszLoginName, gszPassword, LIST_NEWSGROUPS, 0,
                                1, 0, gfPastDays, 0, 0, gfURLs, gfMakeLog, gfDontSaveDups);
        break;
    case SHOW_HEADERS:
        init_state_machine_data(c, hwndDlg, hwndProgress, sockNews, gszServerName, gszNewsgroup,
                                "No search string", gszLoginName, gszPassword, SHOW_HEADERS, days,
                                0, 1, gfPastDays, 0, 0, gfURLs, gfMakeLog, gfDontSaveDups);
        break;
    case GET_ATTACHMENTS:
        init_state_machine_data(c, hwndDlg, hwndProgress, sockNews, gszServerName, gszNewsgroup,
                                gszSearchString, gszLoginName, gszPassword, GET_ATTACHMENTS, days,
                                0, 0, gfPastDays, gfArticleText, gfBinaryAttachments, gfURLs,
                                gfMakeLog, gfDontSaveDups);
        break;
    default:
        break;
    }
}

void HandleAsyncMsg(HWND hwndDlg, WPARAM, LPARAM lParam)
{
    switch (static_cast<long>(low_word(static_cast<WPARAM>(lParam)))) {
    case FD_READ:
        if (gnAppState != QUITTING)
            dispatch(hwndDlg);
        break;
    case FD_CLOSE:
        status1("FD_CLOSE notification received\r\n");
        enable_buttons(hwndDlg, true);
        // The server has gone: the engine reads the end of the stream itself
        // and ends the conversation in order (files closed, list released).
        if (gnAppState != QUITTING)
            dispatch(hwndDlg);
        break;
    case FD_CONNECT:
        // The connection was under way and has failed: nothing was said, so
        // the engine's close just releases what the start set up.
        if (high_word(static_cast<WPARAM>(lParam)) != 0 && gnAppState != QUITTING &&
            gpConversation) {
            process_quitting(*gpConversation);
            status1("Error connecting\r\n");
            do_reset(hwndDlg);
        } else if (gnAppState != QUITTING && gpConversation) {
            // Connected: what the client says first (the TLS hello of nntps).
            if (connection_ready(*gpConversation) == QUITTING)
                do_reset(hwndDlg);
        }
        break;
    default:
        break;
    }
}

void do_reset(HWND hwndDlg)
{
    if (gnAppState != QUITTING && gpConversation)
        signal_quit(*gpConversation, 1);
    gnAppState = QUITTING;
    enable_buttons(hwndDlg, true);
    // The engine has closed the socket; no event of it may come any more.
    if (sockNews != INVALID_SOCKET)
        async_select(sockNews, hwndDlg, 0, 0);
    sockNews = INVALID_SOCKET;
}

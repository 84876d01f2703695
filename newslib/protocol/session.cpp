// Every conversation begins and ends here: the server's greeting, the
// AUTHINFO USER / PASS exchange that a 480 reply starts (RFC 2980 3.1.1,
// RFC 4643), and the orderly close that shuts files, says QUIT, reports the
// result and closes the socket.
#include "newslib.h"

#include <cstdarg>
#include <cstring>

void send_command(SOCKET s, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    sendbuf = format_text_v(format, args);
    va_end(args);
    net_send(s, sendbuf.data(), sendbuf.size());
}

int read_reply_line()
{
    int n = get_one_line(szResponse);
    if (n < 0)
        return -1;
    if (n == 0)
        return 0; // the rest of the line is still on its way
    std::memset(reply, 0, sizeof reply);
    if (std::sscanf(szResponse.c_str(), "%u %1599[^\r\n]", &status, reply) < 2)
        return -2;
    return 1;
}

namespace {

int parse_error(const stateMachine& s, const char* text)
{
    message_box(s.hwndDlg, text, "Message parse error", MB_OK);
    return QUITTING;
}

// After a successful login: the command the server refused, once more.
int repeat_refused_command(const stateMachine& s)
{
    if (s.fListNewsgroups) {
        send_command(s.sockNews, "LIST NEWSGROUPS\r\n");
        return WAITING_FOR_LIST_NEWSGROUPS_REPLY;
    }
    send_command(s.sockNews, "GROUP %s\r\n", s.szNewsgroup);
    return WAITING_FOR_GROUP_REPLY;
}

int login_failed(const stateMachine& s)
{
    message_box(s.hwndDlg, "Login failed", "Authorization Error", MB_ICONEXCLAMATION);
    return AUTHORIZATION_FAILED;
}

int strange_login_reply(const stateMachine& s, const char* what)
{
    std::snprintf(gszTemp, sizeof gszTemp, "%s%d\r\nPlease email %s", what,
                  static_cast<int>(status), support_address.c_str());
    message_box(s.hwndDlg, gszTemp, "Authorization Error", MB_ICONSTOP);
    return AUTHORIZATION_FAILED;
}

void close_file(FILE*& f)
{
    if (f) {
        std::fclose(f);
        f = nullptr;
    }
}

} // namespace

// The greeting: 200 or 201 opens the conversation. Any other code, a line
// that is not a code and a text, or the end marker ends it.
int process_connect_reply(const stateMachine& s)
{
    int r = read_reply_line();
    if (r == 0)
        return CONNECTING;
    if (r == -1)
        return QUITTING;
    if (r < 0)
        return parse_error(s, "Can't get status in process connecting");
    if (status != OK_POSTING_OK && status != OK_NO_POSTING) {
        std::snprintf(gszTemp, sizeof gszTemp, "Status = %u\r\n", status);
        message_box(s.hwndDlg, gszTemp, "News server not ready", MB_OK);
        return QUITTING;
    }
    // An existing entry of that name is accepted as it is, folder or not.
    if (file_status(s.szServerName) != 0 && make_folder(s.szServerName) != 0) {
        std::snprintf(gszTemp, sizeof gszTemp, "Can't create directory\r\n%s", s.szServerName);
        message_box(s.hwndDlg, gszTemp, "CreateDirectory() error", MB_OK);
        return QUITTING;
    }
    if (s.fListNewsgroups) {
        set_status_text(hwndStatusBar, 2, "Listing newsgroups");
        send_command(s.sockNews, "LIST NEWSGROUPS\r\n");
        return WAITING_FOR_LIST_NEWSGROUPS_REPLY;
    }
    std::snprintf(gszTemp, sizeof gszTemp, "Getting data for %s", s.szNewsgroup);
    set_status_text(hwndStatusBar, 2, gszTemp);
    send_command(s.sockNews, "GROUP %s\r\n", s.szNewsgroup);
    return WAITING_FOR_GROUP_REPLY;
}

int start_login(const stateMachine& s)
{
    if (s.szLoginName[0] == '\0') {
        message_box(s.hwndDlg, "Please check \"Server requires login\" and try again",
                    "Authorization Error", MB_ICONEXCLAMATION);
        return QUITTING;
    }
    fLoginUsed = 1;
    send_command(s.sockNews, "AUTHINFO USER %s\r\n", s.szLoginName);
    return WAITING_FOR_AUTHINFO_USER_REPLY;
}

// Reply to AUTHINFO USER: 381 asks for the password, 281 lets us in at once,
// 481 (RFC 4643) and 502 refuse; anything else is reported as strange.
int process_authinfo_user_reply(const stateMachine& s)
{
    int r = read_reply_line();
    if (r == 0)
        return WAITING_FOR_AUTHINFO_USER_REPLY;
    if (r == -1)
        return QUITTING;
    if (r < 0)
        return parse_error(s, "Can't read AUTHINFO USER reply");
    switch (status) {
    case MORE_AUTH_REQUIRED:
        send_command(s.sockNews, "AUTHINFO PASS %s\r\n", s.szPassword);
        // The password stays out of everything a front end can look at.
        std::fill(sendbuf.begin(), sendbuf.end(), '\0');
        sendbuf.clear();
        return WAITING_FOR_AUTHINFO_PASS_REPLY;
    case AUTH_OK:
        return repeat_refused_command(s);
    case AUTH_REJECTED:
    case AUTH_FAILED:
        return login_failed(s);
    default:
        return strange_login_reply(s, "Strange login status: ");
    }
}

// Reply to AUTHINFO PASS: 281 lets us in; 381 asks for more than we have;
// 481 and 502 refuse.
int process_authinfo_pass_reply(const stateMachine& s)
{
    int r = read_reply_line();
    if (r == 0)
        return WAITING_FOR_AUTHINFO_PASS_REPLY;
    if (r == -1)
        return QUITTING;
    if (r < 0)
        return parse_error(s, "Can't read AUTHINFO PASS reply");
    switch (status) {
    case MORE_AUTH_REQUIRED:
        std::snprintf(gszTemp, sizeof gszTemp,
                      "Server requires more authorization\r\nPlease email %s",
                      support_address.c_str());
        message_box(s.hwndDlg, gszTemp, "Authorization Error", MB_ICONSTOP);
        return AUTHORIZATION_FAILED;
    case AUTH_OK:
        return repeat_refused_command(s);
    case AUTH_REJECTED:
    case AUTH_FAILED:
        return login_failed(s);
    default:
        return strange_login_reply(s, "Strange password status: ");
    }
}

// The orderly close. Safe to run when nothing is open: every file is closed
// once, and the socket is shut and closed only the first time, since a
// closed descriptor number may already belong to something else.
int process_quitting(const stateMachine& s)
{
    set_progress(s.hwndProgress, 0);
    set_pane_caret(hwndEdit2, 0);

    close_file(fd);
    close_file(afd);
    close_file(arfd);
    if (urlfd) {
        write_text(urlfd, "</UL>\n");
        close_file(urlfd);
    }
    close_file(sfd);
    close_file(logfd);

    set_status_text(hwndStatusBar, 2, "Closing connection to news server");
    if (socket_open) {
        std::snprintf(gszTemp, sizeof gszTemp, "QUIT\r\n");
        net_send(s.sockNews, gszTemp, std::strlen(gszTemp));
        // Drop what has already arrived, without waiting for QUIT's reply.
        while (net_recv(s.sockNews, rawbuf, ETHER_MTU) > 0) {
        }
    }

    if (nMatches != 0) {
        std::snprintf(gszTemp, sizeof gszTemp,
                      "Saved %d attached files from %d articles matching search string",
                      static_cast<int>(nAttachments), static_cast<int>(nMatches));
        set_status_text(hwndStatusBar, 1, gszTemp);
    } else {
        set_status_text(hwndStatusBar, 1, "Connection Closed");
    }

    release_newsgroup_list();
    nMatches = 0;
    nAttachments = 0;
    init_buffers();

    if (socket_open) {
        net_shutdown(s.sockNews);
        net_close(s.sockNews);
        socket_open = false;
    }
    quit_signal_rcvd = 0;
    return QUITTING;
}

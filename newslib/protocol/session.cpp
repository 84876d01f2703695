// Every conversation begins and ends here: the server's greeting, the
// AUTHINFO USER / PASS exchange that a 480 reply starts (RFC 2980 3.1.1,
// RFC 4643) to whichever command it comes (GROUP, LIST, LIST NEWSGROUPS,
// LIST OVERVIEW.FMT, XOVER, HEAD, ARTICLE), the refused command repeated
// once the login is accepted, and the orderly close that shuts files, says QUIT, reports the
// result and closes the socket.
#include "cache/cache.h"
#include "extract/extract.h"
#include "extract/yenc_attachment.h"
#include "nzb/nzb_download.h"
#include "protocol.h"

#include <cstdarg>
#include <cstring>
#include <string.h> // explicit_bzero

void send_command(Conversation& c, SOCKET s, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    c.sendbuf = format_text_v(format, args);
    va_end(args);
    net_send(s, c.sendbuf.data(), c.sendbuf.size());
}

int read_reply_line(Conversation& c)
{
    int n = get_one_line(c, c.szResponse);
    if (n < 0)
        return -1;
    if (n == 0)
        return 0; // the rest of the line is still on its way
    std::memset(c.reply, 0, sizeof c.reply);
    if (std::sscanf(c.szResponse.c_str(), "%u %1599[^\r\n]", &c.status, c.reply) < 2)
        return -2;
    return 1;
}

namespace {

int parse_error(Conversation& c, const char* text)
{
    const stateMachine& s = c.sm;
    message_box(c.display, s.hwndDlg, text, "Message parse error", MB_OK);
    return QUITTING;
}

// After a successful login: the command the server refused, once more, and
// the state that waits for its reply.
int repeat_refused_command(Conversation& c)
{
    const stateMachine& s = c.sm;
    // The refused request of an NZB fetch is its own to send again.
    if (s.nStateCmd == GET_NZB)
        return resend_nzb_request(c);
    c.sendbuf = c.refused_command;
    net_send(s.sockNews, c.sendbuf.data(), c.sendbuf.size());
    return c.refused_state;
}

// "AUTHINFO PASS <password>" goes out from c.sendbuf, built there in place so
// that no other buffer holds it; then the record's copy and the command are
// wiped: a login happens once per conversation.
void send_password(Conversation& c)
{
    stateMachine& s = c.sm;
    std::size_t n = strnlen(s.szPassword, sizeof s.szPassword);
    std::string& out = c.sendbuf;
    explicit_bzero(out.data(), out.size());
    out.clear();
    out.reserve(sizeof "AUTHINFO PASS \r\n" + sizeof s.szPassword);
    out.append("AUTHINFO PASS ");
    out.append(s.szPassword, n);
    out.append("\r\n");
    net_send(s.sockNews, out.data(), out.size());
    explicit_bzero(out.data(), out.size());
    out.clear();
    explicit_bzero(s.szPassword, sizeof s.szPassword);
}

int login_failed(Conversation& c)
{
    const stateMachine& s = c.sm;
    message_box(c.display, s.hwndDlg, "Login failed", "Authorization Error", MB_ICONEXCLAMATION);
    return AUTHORIZATION_FAILED;
}

int strange_login_reply(Conversation& c, const char* what)
{
    const stateMachine& s = c.sm;
    std::snprintf(c.gszTemp, sizeof c.gszTemp, "%s%d\r\nPlease email %s", what,
                  static_cast<int>(c.status), c.support_address.c_str());
    message_box(c.display, s.hwndDlg, c.gszTemp, "Authorization Error", MB_ICONSTOP);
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
int process_connect_reply(Conversation& c)
{
    const stateMachine& s = c.sm;
    int r = read_reply_line(c);
    if (r == 0)
        return CONNECTING;
    if (r == -1)
        return QUITTING;
    if (r < 0)
        return parse_error(c, "Can't get status in process connecting");
    if (c.status != OK_POSTING_OK && c.status != OK_NO_POSTING) {
        std::snprintf(c.gszTemp, sizeof c.gszTemp, "Status = %u\r\n", c.status);
        message_box(c.display, s.hwndDlg, c.gszTemp, "News server not ready", MB_OK);
        return QUITTING;
    }
    // An existing entry of that name is accepted as it is, folder or not.
    if (file_status(s.szServerName) != 0 && make_folder(s.szServerName) != 0) {
        std::snprintf(c.gszTemp, sizeof c.gszTemp, "Can't create directory\r\n%s", s.szServerName);
        message_box(c.display, s.hwndDlg, c.gszTemp, "CreateDirectory() error", MB_OK);
        return QUITTING;
    }
    if (s.fListNewsgroups) {
        set_status_text(c.display, c.hwndStatusBar, 2, "Listing newsgroups");
        send_command(c, s.sockNews, "LIST NEWSGROUPS\r\n");
        return WAITING_FOR_LIST_NEWSGROUPS_REPLY;
    }
    if (s.nStateCmd == GET_NZB)
        return start_nzb_requests(c);
    std::snprintf(c.gszTemp, sizeof c.gszTemp, "Getting data for %s", s.szNewsgroup);
    set_status_text(c.display, c.hwndStatusBar, 2, c.gszTemp);
    send_command(c, s.sockNews, "GROUP %s\r\n", s.szNewsgroup);
    return WAITING_FOR_GROUP_REPLY;
}

int start_login(Conversation& c)
{
    const stateMachine& s = c.sm;
    if (c.login_sent) {
        // The password went with the first login; a second refusal means the
        // login did not give the access this command needs.
        message_box(c.display, s.hwndDlg, "The server asked for a login again after accepting it",
                    "Authorization Error", MB_ICONEXCLAMATION);
        return QUITTING;
    }
    c.refused_command = c.sendbuf;
    c.refused_state = s.nState;
    if (s.szLoginName[0] == '\0') {
        message_box(c.display, s.hwndDlg, "Please check \"Server requires login\" and try again",
                    "Authorization Error", MB_ICONEXCLAMATION);
        return QUITTING;
    }
    c.fLoginUsed = 1;
    c.login_sent = true;
    send_command(c, s.sockNews, "AUTHINFO USER %s\r\n", s.szLoginName);
    return WAITING_FOR_AUTHINFO_USER_REPLY;
}

// Reply to AUTHINFO USER: 381 asks for the password, 281 lets us in at once,
// 481 (RFC 4643) and 502 refuse; anything else is reported as strange.
int process_authinfo_user_reply(Conversation& c)
{
    int r = read_reply_line(c);
    if (r == 0)
        return WAITING_FOR_AUTHINFO_USER_REPLY;
    if (r == -1)
        return QUITTING;
    if (r < 0)
        return parse_error(c, "Can't read AUTHINFO USER reply");
    switch (c.status) {
    case MORE_AUTH_REQUIRED:
        send_password(c);
        return WAITING_FOR_AUTHINFO_PASS_REPLY;
    case AUTH_OK:
        return repeat_refused_command(c);
    case AUTH_REJECTED:
    case AUTH_FAILED:
        return login_failed(c);
    default:
        return strange_login_reply(c, "Strange login status: ");
    }
}

// Reply to AUTHINFO PASS: 281 lets us in; 381 asks for more than we have;
// 481 and 502 refuse.
int process_authinfo_pass_reply(Conversation& c)
{
    const stateMachine& s = c.sm;
    int r = read_reply_line(c);
    if (r == 0)
        return WAITING_FOR_AUTHINFO_PASS_REPLY;
    if (r == -1)
        return QUITTING;
    if (r < 0)
        return parse_error(c, "Can't read AUTHINFO PASS reply");
    switch (c.status) {
    case MORE_AUTH_REQUIRED:
        std::snprintf(c.gszTemp, sizeof c.gszTemp,
                      "Server requires more authorization\r\nPlease email %s",
                      c.support_address.c_str());
        message_box(c.display, s.hwndDlg, c.gszTemp, "Authorization Error", MB_ICONSTOP);
        return AUTHORIZATION_FAILED;
    case AUTH_OK:
        return repeat_refused_command(c);
    case AUTH_REJECTED:
    case AUTH_FAILED:
        return login_failed(c);
    default:
        return strange_login_reply(c, "Strange password status: ");
    }
}

// The orderly close. Safe to run when nothing is open: every file is closed
// once, and the socket is shut and closed only the first time, since a
// closed descriptor number may already belong to something else.
int process_quitting(Conversation& c)
{
    const stateMachine& s = c.sm;
    set_progress(c.display, s.hwndProgress, 0);
    set_pane_caret(c.display, c.hwndEdit2, 0);

    close_file(c.fd);
    // An attachment or article file still open was cut short: it never
    // takes its name.
    c.attachment_out.abandon();
    c.article_out.abandon();
    c.extracting_attachment = 0;
    c.extracting_article = 0;
    close_url_file(c);
    close_header_file(c); // the records written so far, then the newsgroup's lock
    close_file(c.sfd);

    set_status_text(c.display, c.hwndStatusBar, 2, "Closing connection to news server");
    if (c.socket_open) {
        std::snprintf(c.gszTemp, sizeof c.gszTemp, "QUIT\r\n");
        net_send(s.sockNews, c.gszTemp, std::strlen(c.gszTemp));
        // Drop what has already arrived, without waiting for QUIT's reply.
        while (net_recv(s.sockNews, c.rawbuf, ETHER_MTU) > 0) {
        }
    }

    std::string sets = binary_summary(c); // after par2, which may repair
    if (s.nStateCmd == GET_NZB) {
        std::string text = nzb_closing_text(c);
        set_status_text(c.display, c.hwndStatusBar, 1, sets.empty() ? text : text + "; " + sets);
        c.nzb.reset();
    } else if (c.nMatches != 0) {
        std::snprintf(c.gszTemp, sizeof c.gszTemp,
                      "Saved %d attached files from %d articles matching search string",
                      static_cast<int>(c.nAttachments), static_cast<int>(c.nMatches));
        set_status_text(c.display, c.hwndStatusBar, 1,
                        sets.empty() ? std::string(c.gszTemp)
                                     : c.gszTemp + std::string("; ") + sets);
    } else {
        set_status_text(c.display, c.hwndStatusBar, 1, "Connection Closed");
    }

    release_newsgroup_list(c);
    c.nMatches = 0;
    c.nAttachments = 0;
    init_buffers(c);

    if (c.socket_open) {
        net_shutdown(s.sockNews);
        net_close(s.sockNews);
        c.socket_open = false;
    }
    c.quit_signal_rcvd = 0;
    return QUITTING;
}

// Every conversation begins and ends here: the server's greeting, the set-up
// of the connection (CAPABILITIES, STARTTLS, COMPRESS DEFLATE), the
// AUTHINFO USER / PASS exchange that a 480 reply starts (RFC 2980 3.1.1,
// RFC 4643) to whichever command it comes (GROUP, LIST, LIST NEWSGROUPS,
// LIST OVERVIEW.FMT, XOVER, HEAD, ARTICLE), the refused command repeated
// once the login is accepted, and the orderly close that shuts files, says QUIT, reports the
// result and closes the socket.
//
// The order of the set-up, as RFC 4642 and RFC 8054 want it: after the
// greeting CAPABILITIES (when STARTTLS or COMPRESS may be used); STARTTLS
// only when offered (a user who asked for it is never carried on in clear
// text), its handshake, CAPABILITIES again; COMPRESS DEFLATE last, and with
// a login name only after the login that a 480 starts (no authentication is
// possible once compression is on). Then the command's first request.
#include "command.h"
#include "platform/file_write.h"
#include "platform/net/compress.h"
#include "platform/net/plain_login.h"
#include "platform/net/tls.h"
#include "protocol.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string.h> // explicit_bzero
#include <string_view>
#include <sys/socket.h>
#include <vector>

void send_command(Conversation& c, SOCKET s, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    c.sendbuf = format_text_v(format, args);
    va_end(args);
    if (!c.session.transport && s != INVALID_SOCKET)
        c.session.transport = std::make_unique<socket_transport>(s);
    send_text(c, c.sendbuf);
}

void send_text(Conversation& c, std::string_view commands)
{
    c.session.lines.reply_due = true;
    if (!c.session.transport) {
        if (c.sm.sockNews == INVALID_SOCKET)
            return;
        c.session.transport = std::make_unique<socket_transport>(c.sm.sockNews);
    }
    io_result r =
        c.session.transport->write(std::span<const char>(commands.data(), commands.size()));
    if (r.status == io_status::failed && c.session.write_error.empty()) {
        c.session.write_error = c.session.transport->error_text();
        if (c.session.write_error.empty())
            c.session.write_error = "The command could not be sent";
    }
    c.session.wait_writable = c.session.transport->wants_write();
}

int read_reply_line(Conversation& c)
{
    int n = get_one_line(c, c.szResponse);
    if (n < 0)
        return -1;
    if (n == 0)
        return 0; // the rest of the line is still on its way
    reply_line reply;
    if (!parse_reply_line(c.szResponse, reply))
        return -2;
    c.status = static_cast<unsigned>(reply.code);
    keep_reply_text(c, reply.text);
    return 1;
}

std::string server_said(unsigned status, std::string_view text)
{
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    std::string out = std::to_string(status);
    if (!text.empty())
        out.append(" ").append(text);
    return out;
}

std::string counted(unsigned n, std::string_view one, std::string_view many)
{
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

void keep_reply_text(Conversation& c, std::string_view text)
{
    // A reply of a code alone ("200") has an empty text whose data may be
    // null: nothing is copied then.
    std::size_t n_text = std::min(text.size(), sizeof c.reply - 1);
    if (n_text != 0)
        std::memcpy(c.reply, text.data(), n_text);
    c.reply[n_text] = '\0';
}

void report_secure_connection(Conversation& c)
{
    if (!c.session.tls || c.session.secure_shown || !c.session.tls->handshake_done())
        return;
    c.session.secure_shown = true;
    tls_session_info info = c.session.tls->session_info();
    std::string text = "Secure connection: " + info.protocol;
    if (!info.cipher.empty())
        text += " (" + info.cipher + ")";
    text += ", certificate of " + (info.names.empty() ? info.subject : info.names) + " signed by " +
            info.issuer;
    set_status_text(c.display, c.hwndStatusBar, 1, text);
}

namespace {

int parse_error(Conversation& c, const char* text)
{
    const stateMachine& s = c.sm;
    message_box(c.display, s.hwndDlg, text, "Message parse error", MB_OK);
    return QUITTING;
}

int secure_connection_error(Conversation& c, const std::string& text)
{
    message_box(c.display, c.sm.hwndDlg, text, "Secure connection", MB_OK);
    return QUITTING;
}

// The command's first request, once the connection is set up.
int start_first_command(Conversation& c)
{
    const stateMachine& s = c.sm;
    if (s.fListNewsgroups) {
        set_status_text(c.display, c.hwndStatusBar, 2, "Listing newsgroups");
        send_command(c, s.sockNews, "LIST NEWSGROUPS\r\n");
        return WAITING_FOR_LIST_NEWSGROUPS_REPLY;
    }
    if (!c.commands || !c.commands->first_request)
        return QUITTING;
    return c.commands->first_request(c);
}

bool tls_active(const Conversation& c)
{
    return c.session.tls && c.session.tls->handshake_done();
}

// Whether a password may go out on this connection (platform/net/plain_login.h).
plain_login_decision login_decision(const Conversation& c)
{
    if (!c.session.connection.peer_address.empty() || tls_active(c))
        return decide_plain_login(tls_active(c), c.session.connection.peer_address,
                                  c.session.connection.allow_plain_login);
    // No address given by the front end: the socket's own peer. A socket of
    // the local domain never leaves this machine.
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(static_cast<int>(c.sm.sockNews), reinterpret_cast<sockaddr*>(&peer), &len) ==
            0 &&
        peer.ss_family == AF_UNIX)
        return plain_login_decision::allowed_loopback;
    return decide_plain_login(false, peer_address_text(c.sm.sockNews),
                              c.session.connection.allow_plain_login);
}

// COMPRESS DEFLATE is to be asked for now. No login is possible once
// compression is on (RFC 8054 2.2.2), so with a login name it waits for the
// login (which a 480 starts); a server that never asks for one is then used
// uncompressed, and the user is told that no login was needed.
bool compress_due(const Conversation& c)
{
    return c.session.connection.compress && c.session.offers_compress &&
           !c.session.compress_asked && (c.sm.szLoginName[0] == '\0' || c.session.login_done);
}

// The answer to "send the password in clear text?" for this server, kept in
// <server>/.plain-login as one line, "allow" or "refuse"; empty when the
// question was never answered.
std::string remembered_plain_login(const Conversation& c)
{
    std::FILE* f = open_own_file((std::string(c.sm.szServerName) + "/" + PLAIN_LOGIN_FILE).c_str());
    if (!f)
        return {};
    char line[16] = {};
    bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    std::string answer = got ? line : "";
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r'))
        answer.pop_back();
    return answer == "allow" || answer == "refuse" ? answer : std::string();
}

bool remember_plain_login(Conversation& c, bool allow)
{
    replacement_file out;
    std::string path = std::string(c.sm.szServerName) + "/" + PLAIN_LOGIN_FILE;
    if (!out.begin(path) || !out.file().write(allow ? "allow\n" : "refuse\n") || !out.commit()) {
        message_box(c.display, c.sm.hwndDlg, out.message(), "Clear-text password", MB_OK);
        return false;
    }
    return true;
}

// A login that the clear-text rule refuses: allowed when the user said so
// for this server before; otherwise asked about once where the front end
// wants that (the window), else refused. True when the login may go out.
bool plain_login_allowed_now(Conversation& c)
{
    const stateMachine& s = c.sm;
    std::string answer = remembered_plain_login(c);
    if (answer == "allow")
        return true;
    if (answer == "refuse" || !c.session.connection.ask_plain_login)
        return false;
    std::string question = plain_login_refusal_text(s.szServerName) +
                           "\r\n\r\nSend the password in clear text anyway? The answer is kept "
                           "for this server (in " +
                           std::string(s.szServerName) + "/" + PLAIN_LOGIN_FILE + ").";
    bool yes = message_box(c.display, s.hwndDlg, question, "Clear-text password",
                           MB_YESNO | MB_ICONQUESTION) == IDYES;
    if (!remember_plain_login(c, yes))
        return false;
    return yes;
}

// The next step of the set-up, or the first request when it is done.
int continue_setup(Conversation& c)
{
    const stateMachine& s = c.sm;
    const connection_options& o = c.session.connection;
    if (!c.session.setup_done) {
        if (!c.session.capabilities_asked && (o.starttls || o.compress)) {
            c.session.capabilities_asked = true;
            c.session.offers_starttls = c.session.offers_compress = c.session.offers_authinfo =
                false;
            send_command(c, s.sockNews, "CAPABILITIES\r\n");
            return WAITING_FOR_CAPABILITIES_REPLY;
        }
        if (o.starttls && !c.session.tls_upgraded) {
            if (!c.session.offers_starttls)
                return secure_connection_error(
                    c, std::string("The news server ") + s.szServerName +
                           " does not offer STARTTLS (its CAPABILITIES do not list it), so the "
                           "connection cannot be encrypted. Nothing more was sent.");
            set_status_text(c.display, c.hwndStatusBar, 2, "Starting TLS");
            send_command(c, s.sockNews, "STARTTLS\r\n");
            return WAITING_FOR_STARTTLS_REPLY;
        }
        if (compress_due(c)) {
            c.session.compress_asked = true;
            send_command(c, s.sockNews, "COMPRESS DEFLATE\r\n");
            return WAITING_FOR_COMPRESS_REPLY;
        }
        c.session.setup_done = true;
    }
    return start_first_command(c);
}

// After a successful login: the command the server refused, once more, and
// the state that waits for its reply.
int repeat_refused_command(Conversation& c)
{
    c.session.login_done = true;
    // A login for the first request: compression may start now, and the
    // first request goes after it.
    bool first_request = c.session.login_from_state == WAITING_FOR_GROUP_REPLY ||
                         c.session.login_from_state == WAITING_FOR_LIST_NEWSGROUPS_REPLY;
    if (!c.session.setup_done || (first_request && compress_due(c))) {
        c.session.setup_done = false;
        return continue_setup(c);
    }
    // A command that keeps its own requests sends the refused one again.
    if (c.commands && c.commands->after_login)
        return c.commands->after_login(c);
    c.sendbuf = c.session.refused_command;
    send_text(c, c.sendbuf);
    return c.session.refused_state;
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
    send_text(c, out);
    explicit_bzero(out.data(), out.size());
    out.clear();
    explicit_bzero(s.szPassword, sizeof s.szPassword);
}

int login_failed(Conversation& c)
{
    const stateMachine& s = c.sm;
    std::string text = "Login failed: the server answered " + server_said(c.status, c.reply);
    message_box(c.display, s.hwndDlg, text, "Authorization Error", MB_ICONEXCLAMATION);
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
    if (r < 0)
        return parse_error(c, "Can't get status in process connecting");
    if (c.status != OK_POSTING_OK && c.status != OK_NO_POSTING) {
        std::string text = "The server answered " + server_said(c.status, c.reply);
        message_box(c.display, s.hwndDlg, text, "News server not ready", MB_OK);
        return QUITTING;
    }
    // An existing entry of that name is accepted as it is, folder or not;
    // so is one that another run made between the look-up and the make.
    if (file_status(s.szServerName) != 0 && make_folder(s.szServerName) != 0 && errno != EEXIST) {
        std::snprintf(c.gszTemp, sizeof c.gszTemp, "Can't create directory\r\n%s", s.szServerName);
        message_box(c.display, s.hwndDlg, c.gszTemp, "CreateDirectory() error", MB_OK);
        return QUITTING;
    }
    return continue_setup(c);
}

int start_login(Conversation& c)
{
    const stateMachine& s = c.sm;
    if (c.session.login_sent) {
        // The password went with the first login; a second refusal means the
        // login did not give the access this command needs.
        message_box(c.display, s.hwndDlg, "The server asked for a login again after accepting it",
                    "Authorization Error", MB_ICONEXCLAMATION);
        return QUITTING;
    }
    c.session.refused_command = c.sendbuf;
    c.session.refused_state = s.nState;
    if (s.szLoginName[0] == '\0') {
        message_box(c.display, s.hwndDlg, "Please check \"Server requires login\" and try again",
                    "Authorization Error", MB_ICONEXCLAMATION);
        return QUITTING;
    }
    c.session.login_from_state = s.nState;
    if (login_decision(c) == plain_login_decision::refused && !plain_login_allowed_now(c)) {
        // Nothing of the login has gone out.
        c.session.fLoginUsed = 1;
        c.session.plain_login_refused = true;
        message_box(c.display, s.hwndDlg, plain_login_refusal_text(s.szServerName),
                    "Clear-text password", MB_ICONSTOP);
        return QUITTING;
    }
    c.session.fLoginUsed = 1;
    c.session.login_sent = true;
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

// Reply to CAPABILITIES: 101 and the list follow. A server that does not
// know the command (RFC 977) offers nothing of what we look for.
int process_capabilities_reply(Conversation& c)
{
    int r = read_reply_line(c);
    if (r == 0)
        return WAITING_FOR_CAPABILITIES_REPLY;
    if (r < 0)
        return parse_error(c, "Can't read CAPABILITIES reply");
    if (c.status == CAPABILITY_LIST_FOLLOWS)
        return READING_CAPABILITIES;
    return continue_setup(c);
}

namespace {

bool same_word(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The words of one capability line, blank or tab separated, line end cut.
std::vector<std::string_view> words_of(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() &&
               (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n'))
            ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
               line[i] != '\n')
            ++i;
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

} // namespace

// The capability lines (RFC 3977 5.2): STARTTLS, COMPRESS DEFLATE and
// AUTHINFO USER are what the set-up looks for.
int process_reading_capabilities(Conversation& c)
{
    for (;;) {
        int n = get_one_line(c, c.szResponse);
        if (n == 0)
            return READING_CAPABILITIES;
        if (n < 0)
            break;
        std::vector<std::string_view> w = words_of(c.szResponse);
        if (w.empty())
            continue;
        bool has_deflate = false, has_user = false;
        for (std::size_t i = 1; i < w.size(); ++i) {
            has_deflate = has_deflate || same_word(w[i], "DEFLATE");
            has_user = has_user || same_word(w[i], "USER");
        }
        if (same_word(w[0], "STARTTLS"))
            c.session.offers_starttls = true;
        else if (same_word(w[0], "COMPRESS") && has_deflate)
            c.session.offers_compress = true;
        else if (same_word(w[0], "AUTHINFO") && has_user)
            c.session.offers_authinfo = true;
    }
    return continue_setup(c);
}

// Reply to STARTTLS: 382 and the handshake starts at once; anything else
// ends the conversation (the user asked for an encrypted one).
int process_starttls_reply(Conversation& c)
{
    const stateMachine& s = c.sm;
    int r = read_reply_line(c);
    if (r == 0)
        return WAITING_FOR_STARTTLS_REPLY;
    if (r < 0)
        return parse_error(c, "Can't read STARTTLS reply");
    if (c.status != CONTINUE_WITH_TLS) {
        std::string text = std::string("The news server ") + s.szServerName +
                           " refused to start TLS: " + c.szResponse.substr(0, 3) + " " + c.reply +
                           ". The connection is not encrypted; nothing more was sent.";
        return secure_connection_error(c, text);
    }
    // Whatever came after the 382 line came in clear text before the
    // handshake and is not to be trusted (RFC 4642 2.2.2).
    drop_received(c);
    auto tls = std::make_unique<tls_transport>(
        std::move(c.session.transport),
        tls_options{c.session.connection.tls_host, c.session.connection.ca_file});
    c.session.tls = tls.get();
    c.session.transport = std::move(tls);
    c.session.tls_upgraded = true;
    c.session.capabilities_asked = false; // they may change after TLS (RFC 4642 2.2.2)
    return process_tls_handshake(c);
}

// One step of the STARTTLS handshake per notification.
int process_tls_handshake(Conversation& c)
{
    io_result r = c.session.tls->handshake();
    c.session.wait_writable = c.session.transport->wants_write() ||
                              (r.status == io_status::would_block && r.wait == io_wait::writable);
    if (r.status == io_status::would_block)
        return TLS_HANDSHAKE;
    if (r.status != io_status::ok)
        return secure_connection_error(c, c.session.transport->error_text());
    report_secure_connection(c);
    c.read_again = r.more_buffered;
    return continue_setup(c);
}

// Reply to COMPRESS DEFLATE: with 206 every byte from the next one on is
// compressed, those already read included; any other reply leaves the
// connection as it is.
int process_compress_reply(Conversation& c)
{
    int r = read_reply_line(c);
    if (r == 0)
        return WAITING_FOR_COMPRESS_REPLY;
    if (r < 0)
        return parse_error(c, "Can't read COMPRESS reply");
    if (c.status == COMPRESSION_ACTIVE) {
        std::string_view already = unread_bytes(c);
        auto z = std::make_unique<compress_transport>(std::move(c.session.transport), already);
        drop_received(c);
        c.session.compress = z.get();
        c.session.transport = std::move(z);
        // Those bytes are inside the stack now: the socket will not say so.
        c.read_again = true;
        set_status_text(c.display, c.hwndStatusBar, 2, "Compressed connection (COMPRESS DEFLATE)");
    }
    return continue_setup(c);
}

int connection_ready(Conversation& c)
{
    if (c.sm.nState == QUITTING || !c.session.tls || c.session.tls->handshake_done())
        return c.sm.nState;
    // NNTP over TLS: the client speaks first (its hello).
    io_result r = c.session.tls->handshake();
    c.session.wait_writable = c.session.transport->wants_write() ||
                              (r.status == io_status::would_block && r.wait == io_wait::writable);
    if (r.status == io_status::failed) {
        secure_connection_error(c, c.session.transport->error_text());
        c.sm.nState = process_quitting(c);
    }
    return c.sm.nState;
}

int flush_transport(Conversation& c)
{
    if (c.sm.nState == QUITTING || !c.session.transport)
        return c.sm.nState;
    io_result r = c.session.transport->flush();
    c.session.wait_writable = c.session.transport->wants_write() ||
                              (r.status == io_status::would_block && r.wait == io_wait::writable);
    if (r.status == io_status::failed) {
        std::string why = c.session.transport->error_text();
        message_box(c.display, c.sm.hwndDlg, why.empty() ? "Can't send to the news server" : why,
                    c.session.tls ? "Secure connection" : "send() error", MB_OK);
        c.sm.nState = process_quitting(c);
    }
    return c.sm.nState;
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
    // The command's own files (an attachment or article file still open,
    // which was cut short and never takes its name; the links page; the
    // header file's records written so far and then the newsgroup's lock).
    if (c.commands && c.commands->close_files)
        c.commands->close_files(c);
    close_file(c.sfd);

    set_status_text(c.display, c.hwndStatusBar, 2, "Closing connection to news server");
    if (c.socket_open) {
        if (!c.session.transport)
            c.session.transport = std::make_unique<socket_transport>(s.sockNews);
        static constexpr char quit[] = "QUIT\r\n";
        if (c.session.transport->write(std::span<const char>(quit, sizeof quit - 1)).status !=
            io_status::failed)
            c.session.transport->flush();
        // Drop what has already arrived, without waiting for QUIT's reply
        // (a bounded number of reads: a server that keeps sending is cut).
        for (int i = 0; i < 64; ++i) {
            io_result r = c.session.transport->read(
                std::span<char>(c.session.rawbuf.data(), c.session.rawbuf.size()));
            if (r.status != io_status::ok || (r.bytes == 0 && !r.more_buffered))
                break;
        }
        c.session.transport->shutdown();
    }

    std::string closing = c.commands && c.commands->closing_text ? c.commands->closing_text(c)
                                                                 : std::string("Connection Closed");
    if (!c.closing_note.empty())
        closing += "; " + c.closing_note;
    set_status_text(c.display, c.hwndStatusBar, 1, closing);

    release_newsgroup_list(c);
    c.scan.reset(); // its files and counts go with it
    init_buffers(c);

    if (c.socket_open) {
        net_shutdown(s.sockNews);
        net_close(s.sockNews);
        c.socket_open = false;
    }
    c.session.tls = nullptr;
    c.session.compress = nullptr;
    c.session.transport.reset();
    c.read_again = false;
    c.session.wait_writable = false;
    c.quit_signal_rcvd = 0;
    return QUITTING;
}

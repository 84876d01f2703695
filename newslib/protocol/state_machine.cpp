// The conversation's record and its dispatcher: one read of the transport
// per notification, then the handlers of the states the conversation passes
// through for as long as they take lines from what was read (a reply and the
// next one may come in one read), and the orderly close when the state
// becomes QUITTING. Also the quit signal and the day limit.
//
// Handlers never store the state: the dispatcher alone writes c.sm.nState.
#include "command.h"
#include "platform/net/tls.h"
#include "protocol.h"

#include <cstring>

namespace {

void copy_text(char* dest, std::size_t width, const char* src)
{
    std::memset(dest, 0, width);
    if (src)
        std::strncpy(dest, src, width - 1);
}

// Upper-cases a..z and cuts the pattern at its first CR or LF; other bytes,
// those above 127 included, stay as they are.
void prepare_search_string(char* text)
{
    std::size_t n = std::strlen(text);
    for (std::size_t i = 0; i < n; ++i) {
        if (text[i] >= 'a' && text[i] <= 'z')
            text[i] = static_cast<char>(text[i] - 'a' + 'A');
        if (text[i] == '\r' || text[i] == '\n')
            text[i] = '\0';
    }
}

} // namespace

void init_conversation(Conversation& c, const command_handlers* commands, HWND hwndDlg,
                       HWND hwndProgress, SOCKET sockNews, const char* szServerName,
                       const char* szNewsgroup, const char* szSearchString, const char* szLoginName,
                       const char* szPassword, int nStateCmd, int nDaysPast, int fListNewsgroups,
                       int fShowHdrs, int fPastDays, int fArticleText, int fBinaryAttachments,
                       int fURLs, int fMakeLog, int fDontSaveDups)
{
    stateMachine& sm = c.sm;
    c.commands = commands;
    sm.hwndDlg = hwndDlg;
    sm.hwndProgress = hwndProgress;
    sm.sockNews = sockNews;
    c.socket_open = sockNews != INVALID_SOCKET;

    copy_text(sm.szServerName, BUFSIZE, szServerName);
    copy_text(sm.szNewsgroup, BUFSIZE, szNewsgroup);
    copy_text(sm.szLoginName, SHORTBUFSIZE, szLoginName);
    copy_text(sm.szPassword, SHORTBUFSIZE, szPassword);
    copy_text(sm.szSearchString, BUFSIZE, szSearchString);
    c.search_as_typed = sm.szSearchString; // before the match takes it in capitals
    prepare_search_string(sm.szSearchString);

    sm.nStateCmd = nStateCmd;
    sm.nState = CONNECTING;
    sm.nDaysPast = nDaysPast;
    set_date_limit(c, nDaysPast);

    sm.fListNewsgroups = fListNewsgroups;
    sm.fShowHdrs = fShowHdrs;
    sm.fPastDays = fPastDays;
    sm.fArticleText = fArticleText;
    sm.fBinaryAttachments = fBinaryAttachments;
    sm.fURLs = fURLs;
    sm.fMakeLog = fMakeLog;
    sm.fDontSaveDups = fDontSaveDups;
    // "All" means every header, however old: no day limit applies to the
    // listing or to the choice of articles.
    if (!fPastDays)
        c.dateLimit = 0;

    init_buffers(c);
    c.session.lines.reply_due = true; // the greeting

    // The transport stack: the socket, with TLS from the first byte for nntps.
    c.session.tls = nullptr;
    c.session.compress = nullptr;
    c.session.transport.reset();
    c.read_again = c.session.wait_writable = c.session.secure_shown = false;
    c.session.tls_upgraded = c.session.setup_done = c.session.capabilities_asked =
        c.session.compress_asked = false;
    c.session.offers_starttls = c.session.offers_compress = c.session.offers_authinfo = false;
    c.session.plain_login_refused = false;
    c.session.login_done = false;
    c.session.login_from_state = 0;
    c.session.write_error.clear();
    if (sockNews != INVALID_SOCKET) {
        c.session.transport = std::make_unique<socket_transport>(sockNews);
        if (c.session.connection.implicit_tls) {
            auto tls = std::make_unique<tls_transport>(
                std::move(c.session.transport),
                tls_options{c.session.connection.tls_host, c.session.connection.ca_file});
            c.session.tls = tls.get();
            c.session.transport = std::move(tls);
        }
    }

    c.hwndStatusBar = get_dlg_item(c.display, hwndDlg, IDC_STATUSBAR);
    c.hwndEdit2 = get_dlg_item(c.display, hwndDlg, IDC_EDIT2);

    c.session.fLoginUsed = 0;
    c.session.no_login_ok = false;
    c.session.login_sent = false;
    c.session.refused_command.clear();
    c.session.refused_state = QUITTING;
    c.newsgroup_list_count = 0;
}

void set_connection_options(Conversation& c, const server_entry& e, const std::string& peer_address)
{
    c.session.connection.implicit_tls = e.tls == tls_mode::implicit;
    c.session.connection.starttls = e.tls == tls_mode::starttls;
    c.session.connection.compress = e.compress;
    c.session.connection.allow_plain_login = e.allow_plain_login;
    c.session.connection.tls_host = e.host;
    c.session.connection.ca_file = e.ca_file;
    c.session.connection.peer_address = peer_address;
}

time_value civil_day_to_time_value(long year, int month0, long day)
{
    // Days from 1 January 1970 to the first of the month (proleptic
    // Gregorian), then the day of month, carried past the month's end.
    long long y = year;
    long long m = month0 + 1;
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yoe = y - era * 400;
    long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    long long days = era * 146097 + doe - 719468 + (static_cast<long long>(day) - 1);
    if (days < 0)
        return NO_DATE;
    long long seconds = days * 86400;
    if (seconds >= static_cast<long long>(NO_DATE))
        return NO_DATE;
    return static_cast<time_value>(seconds);
}

time_value systime_to_time_t(SYSTEMTIME date)
{
    return civil_day_to_time_value(date.wYear, date.wMonth - 1, date.wDay);
}

time_value time_limit(int days)
{
    SYSTEMTIME now{};
    get_local_time(&now);
    time_value today = systime_to_time_t(now);
    // A count reaching back before 1970 keeps everything since then.
    long long span = static_cast<long long>(days < 0 ? 0 : days) * 86400;
    if (today == NO_DATE || span >= static_cast<long long>(today))
        return 0;
    return static_cast<time_value>(today - span);
}

void set_date_limit(Conversation& c, int daysPast)
{
    c.dateLimit = time_limit(daysPast);
}

void signal_quit(Conversation& c, int f)
{
    c.quit_signal_rcvd = f;
}

bool take_held_notification(Conversation& c)
{
    bool held = c.held_notification;
    c.held_notification = false;
    return held;
}

int state_machine(Conversation& c)
{
    stateMachine& sm = c.sm;
    // A notification delivered while a message box of this dispatch is open
    // must not start a second dispatch over the same buffers: leave its data
    // in the socket and let the driver deliver it again afterwards.
    if (c.dispatching) {
        c.held_notification = true;
        return sm.nState;
    }
    c.dispatching = true;

    // A closed socket is never read again: its number may already belong to
    // another file. A state without a handler (AUTHORIZATION_FAILED) then
    // simply stays as it is.
    if (sm.nState != QUITTING && !c.socket_open) {
        c.dispatching = false;
        return sm.nState;
    }

    bool read_failed = false;
    if (sm.nState == TLS_HANDSHAKE) {
        // No lines until the handshake is done: it takes the notification.
        sm.nState = process_tls_handshake(c);
    } else if (sm.nState != QUITTING) {
        if (c.session.transport && c.session.transport->wants_write() &&
            flush_transport(c) == QUITTING) {
            c.dispatching = false;
            return QUITTING;
        }
        int r = recv_from_news_host(c, sm.hwndDlg, sm.sockNews);
        if (r == 2) {
            c.dispatching = false;
            return sm.nState;
        }
        if (r != 0) {
            sm.nState = QUITTING;
            read_failed = true;
        }
    }

    // The handlers take lines for as long as there are any: a state whose
    // reply is one line hands the rest to the next state's handler.
    int further_reads = 0;
    std::span<const dispatch_entry> table;
    if (c.commands)
        table = c.commands->states;
    while (!read_failed && sm.nState > QUITTING &&
           static_cast<std::size_t>(sm.nState) < table.size() && table[sm.nState].handler) {
        const dispatch_entry& e = table[sm.nState];
        int state_before = sm.nState;
        std::size_t taken_before = c.session.rawbuf_ptr;
        if (sm.nState == LISTING_NEWSGROUPS && c.quit_signal_rcvd) {
            set_status_text(c.display, c.hwndStatusBar, 1, "Got quit signal");
            sm.nState = QUITTING;
        } else {
            int waiting = sm.nState;
            sm.nState = e.handler(c);
            // The first command's reply says whether the server serves us
            // without a login.
            if ((waiting == WAITING_FOR_GROUP_REPLY ||
                 waiting == WAITING_FOR_LIST_NEWSGROUPS_REPLY ||
                 waiting == WAITING_FOR_LIST_REPLY) &&
                sm.nState != waiting && c.status >= 200 && c.status < 300 && !c.session.fLoginUsed)
                c.session.no_login_ok = true;
            if (e.follow_up && sm.nState == e.follow_up_when) {
                if (e.follow_up == process_quitting)
                    process_quitting(c); // nState stays AUTHORIZATION_FAILED
                else
                    sm.nState = e.follow_up(c);
            }
        }
        if (!c.session.write_error.empty()) {
            std::string text = "Can't send a command to the news server: " + c.session.write_error;
            c.session.write_error.clear();
            message_box(c.display, sm.hwndDlg, text,
                        c.session.tls ? "Secure connection" : "send() error", MB_OK);
            sm.nState = QUITTING;
        }
        if (sm.nState == TLS_HANDSHAKE)
            break;
        bool all_taken = c.session.rawbuf_ptr >= c.session.bytes_rcvd;
        bool nothing_taken = c.session.rawbuf_ptr == taken_before && sm.nState == state_before;
        if (!all_taken && !nothing_taken)
            continue; // the next handler takes the rest
        // Everything taken, or nothing (the rest of a line is on its way):
        // back to the wait, unless the state takes more reads than one per
        // notification and the transport has more at once.
        if (sm.nState <= QUITTING || static_cast<std::size_t>(sm.nState) >= table.size() ||
            further_reads >= table[sm.nState].further_reads)
            break;
        ++further_reads;
        int r = recv_from_news_host(c, sm.hwndDlg, sm.sockNews);
        if (r == 2)
            break;
        if (r != 0) {
            sm.nState = QUITTING;
            read_failed = true;
        }
    }

    int result = sm.nState;
    if (sm.nState == QUITTING) {
        sm.nState = process_quitting(c);
        result = sm.nState;
        // Said only when the server answered a command without asking for
        // the login; a conversation cut short before that proves nothing.
        if (c.session.fLoginUsed == 0 && sm.szLoginName[0] != '\0' && c.session.no_login_ok) {
            c.session.fLoginUsed = 1;
            result = LOGIN_NOT_REQUIRED;
        }
    }
    c.dispatching = false;
    return result;
}

bool conversation_wants_writable(const Conversation& c)
{
    return c.sm.nState != QUITTING && c.session.transport &&
           (c.session.wait_writable || c.session.transport->wants_write());
}

// The conversation's record and its dispatcher: one read of the transport
// per notification, then the handlers of the states the conversation passes
// through for as long as they take lines from what was read (a reply and the
// next one may come in one read), and the orderly close when the state
// becomes QUITTING. Also the quit signal and the day limit.
//
// Handlers never store the state: the dispatcher alone writes c.sm.nState.
#include "cache/cache.h"
#include "extract/extract.h"
#include "nzb/nzb_download.h"
#include "platform/net/tls.h"
#include "protocol.h"

#include <cstring>

namespace {

struct dispatch_entry {
    state_handler handler;
    int follow_up_when; // run follow_up when handler returned this state
    state_handler follow_up;
};

constexpr int no_follow_up = -1;

// Indexed by state. QUITTING has no handler: the close step runs the close.
const dispatch_entry dispatch_table[] = {
    /* QUITTING */ {nullptr, no_follow_up, nullptr},
    /* CONNECTING */ {process_connect_reply, no_follow_up, nullptr},
    /* WAITING_FOR_LIST_NEWSGROUPS_REPLY */
    {process_list_newsgroups_reply, LISTING_NEWSGROUPS, process_listing_newsgroups},
    /* WAITING_FOR_LIST_REPLY */
    {process_list_reply, LISTING_NEWSGROUPS, process_listing_newsgroups},
    /* LISTING_NEWSGROUPS */ {process_listing_newsgroups, no_follow_up, nullptr},
    /* WAITING_FOR_GROUP_REPLY */ {process_group_reply, no_follow_up, nullptr},
    /* WAITING_FOR_LIST_OVERVIEW_FMT_REPLY */
    {process_list_overview_fmt_reply, GETTING_OVERVIEW_FMT, process_getting_overview_fmt},
    /* GETTING_OVERVIEW_FMT */ {process_getting_overview_fmt, no_follow_up, nullptr},
    /* WAITING_FOR_XOVER_REPLY */
    {process_xover_reply, READING_XOVER_DATA, process_reading_xover_data},
    /* READING_XOVER_DATA */ {process_reading_xover_data, no_follow_up, nullptr},
    /* WAITING_FOR_HEAD_REPLY */ {process_head_reply, READING_HEADER, process_reading_header},
    /* READING_HEADER */ {process_reading_header, no_follow_up, nullptr},
    /* WAITING_FOR_ARTICLE_REPLY */
    {process_article_reply, READING_ARTICLE, process_reading_article},
    /* READING_ARTICLE */ {process_reading_article, no_follow_up, nullptr},
    /* WAITING_FOR_AUTHINFO_USER_REPLY */
    {process_authinfo_user_reply, AUTHORIZATION_FAILED, process_quitting},
    /* WAITING_FOR_AUTHINFO_PASS_REPLY */
    {process_authinfo_pass_reply, AUTHORIZATION_FAILED, process_quitting},
    /* AUTHORIZATION_FAILED */ {nullptr, no_follow_up, nullptr},
    /* LOGIN_NOT_REQUIRED */ {nullptr, no_follow_up, nullptr},
    /* WAITING_FOR_BODY_REPLY */ {process_body_reply, READING_BODY, process_reading_body},
    /* READING_BODY */ {process_reading_body, no_follow_up, nullptr},
    /* WAITING_FOR_CAPABILITIES_REPLY */
    {process_capabilities_reply, READING_CAPABILITIES, process_reading_capabilities},
    /* READING_CAPABILITIES */ {process_reading_capabilities, no_follow_up, nullptr},
    /* WAITING_FOR_STARTTLS_REPLY */ {process_starttls_reply, no_follow_up, nullptr},
    /* TLS_HANDSHAKE */ {nullptr, no_follow_up, nullptr}, // driven by the dispatcher
    /* WAITING_FOR_COMPRESS_REPLY */ {process_compress_reply, no_follow_up, nullptr},
    /* DRAINING_XOVER_REPLY */ {process_draining_xover_reply, no_follow_up, nullptr},
};
constexpr int table_size = sizeof dispatch_table / sizeof dispatch_table[0];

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

void init_state_machine_data(Conversation& c, HWND hwndDlg, HWND hwndProgress, SOCKET sockNews,
                             const char* szServerName, const char* szNewsgroup,
                             const char* szSearchString, const char* szLoginName,
                             const char* szPassword, int nStateCmd, int nDaysPast,
                             int fListNewsgroups, int fShowHdrs, int fPastDays, int fArticleText,
                             int fBinaryAttachments, int fURLs, int fMakeLog, int fDontSaveDups)
{
    stateMachine& sm = c.sm;
    sm.hwndDlg = hwndDlg;
    sm.hwndProgress = hwndProgress;
    sm.sockNews = sockNews;
    c.socket_open = sockNews != INVALID_SOCKET;

    copy_text(sm.szServerName, BUFSIZE, szServerName);
    copy_text(sm.szNewsgroup, BUFSIZE, szNewsgroup);
    copy_text(sm.szLoginName, SHORTBUFSIZE, szLoginName);
    copy_text(sm.szPassword, SHORTBUFSIZE, szPassword);
    copy_text(sm.szSearchString, BUFSIZE, szSearchString);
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
    c.reply_due = true; // the greeting

    // The transport stack: the socket, with TLS from the first byte for nntps.
    c.tls = nullptr;
    c.compress = nullptr;
    c.transport.reset();
    c.read_again = c.wait_writable = c.secure_shown = false;
    c.tls_upgraded = c.setup_done = c.capabilities_asked = c.compress_asked = false;
    c.offers_starttls = c.offers_compress = c.offers_authinfo = false;
    c.plain_login_refused = false;
    c.login_done = false;
    c.login_from_state = 0;
    c.write_error.clear();
    if (sockNews != INVALID_SOCKET) {
        c.transport = std::make_unique<socket_transport>(sockNews);
        if (c.connection.implicit_tls) {
            auto tls = std::make_unique<tls_transport>(
                std::move(c.transport), tls_options{c.connection.tls_host, c.connection.ca_file});
            c.tls = tls.get();
            c.transport = std::move(tls);
        }
    }

    c.hwndStatusBar = get_dlg_item(c.display, hwndDlg, IDC_STATUSBAR);
    c.hwndEdit2 = get_dlg_item(c.display, hwndDlg, IDC_EDIT2);

    c.fLoginUsed = 0;
    c.no_login_ok = false;
    c.login_sent = false;
    c.refused_command.clear();
    c.refused_state = QUITTING;
    c.newsgroup_list_count = 0;
}

void start_command(Conversation& c, const command_request& r, const server_plan& plan,
                   std::size_t server, const connection_start& how)
{
    const server_entry& e = plan.servers.at(server);
    c.connection.implicit_tls = e.tls == tls_mode::implicit;
    c.connection.starttls = e.tls == tls_mode::starttls;
    c.connection.compress = e.compress;
    c.connection.allow_plain_login = e.allow_plain_login;
    c.connection.ask_plain_login = how.ask_plain_login;
    c.connection.tls_host = e.host;
    c.connection.ca_file = e.ca_file;
    c.connection.peer_address = how.peer_address;
    const std::string& login = !e.login.empty() || server != 0 ? e.login : r.login;
    const std::string& folder = plan.primary().folder;
    // "All" reaches back as far as any date can; "Past" the days given.
    int days = r.past_days ? r.days : 999;
    int past = r.past_days ? 1 : 0;
    signal_quit(c, 0);
    // What each command takes of the request; the rest as the window's
    // start always gave it.
    const bool list = r.command == LIST_NEWSGROUPS;
    const bool headers = r.command == SHOW_HEADERS;
    const bool nzb = r.command == GET_NZB;
    const bool articles = !list && !headers && !nzb;
    const int command = list      ? LIST_NEWSGROUPS
                        : headers ? SHOW_HEADERS
                        : nzb     ? GET_NZB
                                  : GET_ATTACHMENTS;
    init_state_machine_data(c, how.main_window, how.progress, how.socket, folder.c_str(),
                            list ? "No newsgroup" : r.newsgroup.c_str(),
                            articles ? r.pattern.c_str() : "No search string", login.c_str(),
                            how.password, command, list ? 0 : days, list ? 1 : 0, headers ? 1 : 0,
                            past, articles && r.article_text, nzb || (articles && r.attachments),
                            !nzb && r.urls, r.make_log, r.dont_save_dups);
    if (nzb)
        c.nzb = r.nzb; // binaries only, into Attachments/<the NZB's name>/
    c.newest_limit = r.newest;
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
        if (c.transport && c.transport->wants_write() && flush_transport(c) == QUITTING) {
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
    while (!read_failed && sm.nState > QUITTING && sm.nState < table_size &&
           dispatch_table[sm.nState].handler) {
        const dispatch_entry& e = dispatch_table[sm.nState];
        int state_before = sm.nState;
        std::size_t taken_before = c.rawbuf_ptr;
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
                sm.nState != waiting && c.status >= 200 && c.status < 300 && !c.fLoginUsed)
                c.no_login_ok = true;
            if (e.follow_up && sm.nState == e.follow_up_when) {
                if (e.follow_up == process_quitting)
                    process_quitting(c); // nState stays AUTHORIZATION_FAILED
                else
                    sm.nState = e.follow_up(c);
            }
        }
        if (!c.write_error.empty()) {
            std::string text = "Can't send a command to the news server: " + c.write_error;
            c.write_error.clear();
            message_box(c.display, sm.hwndDlg, text, c.tls ? "Secure connection" : "send() error",
                        MB_OK);
            sm.nState = QUITTING;
        }
        if (sm.nState == TLS_HANDSHAKE || c.rawbuf_ptr >= c.bytes_rcvd)
            break;
        if (c.rawbuf_ptr == taken_before && sm.nState == state_before)
            break; // nothing taken: wait for more
    }

    int result = sm.nState;
    if (sm.nState == QUITTING) {
        sm.nState = process_quitting(c);
        result = sm.nState;
        // Said only when the server answered a command without asking for
        // the login; a conversation cut short before that proves nothing.
        if (c.fLoginUsed == 0 && sm.szLoginName[0] != '\0' && c.no_login_ok) {
            c.fLoginUsed = 1;
            result = LOGIN_NOT_REQUIRED;
        }
    }
    c.dispatching = false;
    return result;
}

bool conversation_wants_writable(const Conversation& c)
{
    return c.sm.nState != QUITTING && c.transport &&
           (c.wait_writable || c.transport->wants_write());
}

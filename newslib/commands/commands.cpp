// The commands' tables: the dispatcher's one line per state, with the
// handlers each room supplies, and per command its first request, what
// follows its login and the header fetch, and what its close does and says.
#include "commands.h"

#include "cache/cache.h"
#include "cache/fetch_pool.h"
#include "extract/extract.h"
#include "extract/yenc_attachment.h"
#include "nzb/nzb_download.h"

#include <cstdio>
#include <string>

namespace {

// Indexed by state. QUITTING has no handler: the close step runs the close.
constexpr dispatch_entry dispatch_table[] = {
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
    /* WAITING_FOR_BODY_REPLY */
    {process_body_reply, READING_BODY, process_reading_body, NZB_FURTHER_READS},
    /* READING_BODY */ {process_reading_body, no_follow_up, nullptr, NZB_FURTHER_READS},
    /* WAITING_FOR_CAPABILITIES_REPLY */
    {process_capabilities_reply, READING_CAPABILITIES, process_reading_capabilities},
    /* READING_CAPABILITIES */ {process_reading_capabilities, no_follow_up, nullptr},
    /* WAITING_FOR_STARTTLS_REPLY */ {process_starttls_reply, no_follow_up, nullptr},
    /* TLS_HANDSHAKE */ {nullptr, no_follow_up, nullptr}, // driven by the dispatcher
    /* WAITING_FOR_COMPRESS_REPLY */ {process_compress_reply, no_follow_up, nullptr},
    /* DRAINING_XOVER_REPLY */ {process_draining_xover_reply, no_follow_up, nullptr},
};

// The header file is up to date: the article requests.
int read_articles(Conversation& c)
{
    return set_up_for_reading_articles(c) == -1 ? QUITTING : WAITING_FOR_ARTICLE_REPLY;
}

void close_command_files(Conversation& c)
{
    if (c.scan) {
        // An attachment or article file still open was cut short: it
        // never takes its name.
        article_scan& scan = scan_of(c);
        scan.attachment_out.abandon();
        scan.article_out.abandon();
        scan.extracting_attachment = 0;
        scan.extracting_article = 0;
        close_url_file(scan);
    }
    close_header_file(c); // the records written so far, then the newsgroup's lock
}

std::string joined(std::string text, const std::string& sets)
{
    return sets.empty() ? text : text + "; " + sets;
}

std::string articles_closing_text(Conversation& c)
{
    std::string sets = binary_summary(c); // after par2, which may repair
    if (!c.scan || c.scan->nMatches == 0)
        return "Connection Closed";
    const article_scan& scan = *c.scan;
    std::string text = "Saved " + counted(scan.nAttachments, "attached file", "attached files");
    if (scan.nArticleTexts != 0)
        text += " and " + counted(scan.nArticleTexts, "article text", "article texts");
    text += " from " + counted(scan.nMatches, "article", "articles") + " matching search string";
    return joined(text, sets);
}

std::string nzb_closing(Conversation& c)
{
    std::string sets = binary_summary(c); // after par2, which may repair
    std::string text = joined(nzb_closing_text(c), sets);
    // Segments that held no data: a message, so that the run does not pass
    // for a success.
    std::string empty = nzb_empty_segments_text(c);
    if (!empty.empty())
        message_box(c.display, c.sm.hwndDlg, empty, "NZB download", MB_OK);
    c.nzb.reset();
    return text;
}

// Get Articles' first request: GROUP, except on a further connection of the
// pool that asks by Message-ID (a fill server), which starts on the jobs.
int articles_first_request(Conversation& c)
{
    if (c.pool && c.pool->asks_by_id(c))
        return c.pool->start(c) == 0 ? WAITING_FOR_ARTICLE_REPLY : QUITTING;
    return start_group_request(c);
}

// Show Headers and List Newsgroups (the list itself is the session's
// own first request): the header fetch, then the listing.
constexpr command_handlers header_commands{
    .states = dispatch_table,
    .first_request = start_group_request,
    .after_login = nullptr,
    .close_files = close_command_files,
    .closing_text = articles_closing_text,
    .after_headers = read_articles,
    .headers_as_they_stand = false,
};
// Get Articles: the header file as it stands, then the article requests.
constexpr command_handlers get_attachments{
    .states = dispatch_table,
    .first_request = articles_first_request,
    .after_login = nullptr,
    .close_files = close_command_files,
    .closing_text = articles_closing_text,
    .after_headers = read_articles,
    .headers_as_they_stand = true,
};
// get-nzb: the NZB's BODY requests, sent again by the download after a login.
constexpr command_handlers get_nzb{
    .states = dispatch_table,
    .first_request = start_nzb_requests,
    .after_login = resend_nzb_request,
    .close_files = close_command_files,
    .closing_text = nzb_closing,
    .after_headers = read_articles,
    .headers_as_they_stand = false,
};

} // namespace

const command_handlers& command_handlers_for(int nStateCmd)
{
    switch (nStateCmd) {
    case GET_ATTACHMENTS:
        return get_attachments;
    case GET_NZB:
        return get_nzb;
    default:
        return header_commands;
    }
}

void init_state_machine_data(Conversation& c, HWND hwndDlg, HWND hwndProgress, SOCKET sockNews,
                             const char* szServerName, const char* szNewsgroup,
                             const char* szSearchString, const char* szLoginName,
                             const char* szPassword, int nStateCmd, int nDaysPast,
                             int fListNewsgroups, int fShowHdrs, int fPastDays, int fArticleText,
                             int fBinaryAttachments, int fURLs, int fMakeLog, int fDontSaveDups)
{
    init_conversation(c, &command_handlers_for(nStateCmd), hwndDlg, hwndProgress, sockNews,
                      szServerName, szNewsgroup, szSearchString, szLoginName, szPassword, nStateCmd,
                      nDaysPast, fListNewsgroups, fShowHdrs, fPastDays, fArticleText,
                      fBinaryAttachments, fURLs, fMakeLog, fDontSaveDups);
}

void start_command(Conversation& c, const command_request& r, const server_plan& plan,
                   std::size_t server, const connection_start& how)
{
    header_fetch& hf = headers_of(c);
    const server_entry& e = plan.servers.at(server);
    set_connection_options(c, e, how.peer_address);
    c.session.connection.ask_plain_login = how.ask_plain_login;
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
    hf.newest_limit = r.newest;
}

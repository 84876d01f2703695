// The four small modal dialogs of the main window: the About box, the
// Preferences (the two file preferences, the time limit and the other
// preferences of the connection driver), the Login dialog (it ends with IDOK or IDCANCEL) and
// the warning shown before the list of all newsgroups is asked for. Each answers WM_INITDIALOG with
// TRUE (the focus goes to its first control that takes it), but the
// Preferences, which put it on their first preference, and reads only the
// low word of a WM_COMMAND.
//
// The password is kept only in gszPassword and the masked field; it is
// never shown, logged or written anywhere.
#include "frontend.h"
#include "platform/secret_store.h"
#include "platform/secrets.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Working copies of the on/off preferences while the Preferences are open. WM_INITDIALOG loads
// them from the gf... globals, each check box command flips one, and IDOK copies them back. Cancel
// just leaves them, as the next opening loads them afresh.
int fMakeLog;
int fDontSaveDups;
int fStartTls;
int fCompress;
// Shown in the Login dialog under the server name: the note says what came of the last try.
std::string gszLoginNote;
// The server that the login is for. When empty, the Login dialog takes the one in the main
// window's server field instead.
std::string gszLoginServer;
int fUnpack;

namespace {

// Fills a fixed buffer so that it ends in a zero byte: at most width - 1 characters are copied,
// the rest is cut off. With a width of 4, "abcdef" becomes "abc". The width must be at least 1,
// since width - 1 is unsigned and would wrap round at 0.
void store_text(char* into, std::size_t width, const std::string& text)
{
    // The whole buffer is cleared first, so that the end of a longer earlier text, such as an old
    // password, does not stay behind a shorter new one.
    std::memset(into, 0, width);
    std::memcpy(into, text.data(), std::min(text.size(), width - 1));
}

// Takes spaces and tabs off both ends and keeps those inside; a text of nothing else gives an
// empty string.
std::string trimmed(const std::string& text)
{
    std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return {};
    // The second argument is a length, hence the + 1 - begin: for "  a b " begin is 2 and the last
    // kept character is at 4, so 3 characters are taken, "a b".
    return text.substr(begin, text.find_last_not_of(" \t") + 1 - begin);
}

// The Preferences' working copy of the server list, and the row whose
// fields are shown.
std::vector<server_entry> prefs_servers;
// An index into prefs_servers, or -1 when there is no row to show, or -2 while fill_server_list
// remakes the list. Every use as an index checks the range first, as both negative values can
// occur.
int prefs_selected = -1;

const char* const certificate_filter = "Certificate files (*.pem *.crt *.cer)";

// The text of a row in the list. A row without a name gets a placeholder, so that it can be seen
// and selected; servers_in_order later leaves such a row out.
std::string server_row_text(const server_entry& e)
{
    return e.typed.empty() ? "(new server)" : e.typed;
}

// Copies the selected entry into the fields. With no valid selection it shows a blank entry and
// disables the fields and the Remove, Up and Down buttons; Add is not among them, so a first
// server can still be entered.
void show_server_fields(HWND hDlg)
{
    bool any = prefs_selected >= 0 && prefs_selected < static_cast<int>(prefs_servers.size());
    server_entry none;
    const server_entry& e = any ? prefs_servers[static_cast<std::size_t>(prefs_selected)] : none;
    set_item_text(hDlg, IDC_SERVER_NAME, e.typed);
    int tls_id = e.tls == tls_mode::implicit   ? ID_SERVER_NNTPS
                 : e.tls == tls_mode::starttls ? ID_SERVER_STARTTLS
                                               : ID_SERVER_PLAIN;
    check_radio(hDlg, ID_SERVER_PLAIN, ID_SERVER_STARTTLS, tls_id);
    set_item_text(hDlg, IDC_SERVER_CAFILE, e.ca_file);
    set_item_text(hDlg, IDC_SERVER_LOGIN, e.login);
    // 0 connections means that the general preference applies, and is shown as an empty field.
    // store_server_fields turns the empty field back into 0.
    set_item_text(hDlg, IDC_SERVER_CONNECTIONS, e.connections ? std::to_string(e.connections) : "");
    for (int id : {IDC_SERVER_NAME, ID_SERVER_PLAIN, ID_SERVER_NNTPS, ID_SERVER_STARTTLS,
                   IDC_SERVER_CAFILE, ID_SERVER_CABROWSE, IDC_SERVER_LOGIN, IDC_SERVER_CONNECTIONS,
                   ID_SERVER_REMOVE, ID_SERVER_UP, ID_SERVER_DOWN})
        enable_item(hDlg, id, any);
}

// The fields back into the selected row; false after a message when one
// of them cannot be taken (the row stays selected).
bool store_server_fields(HWND hDlg)
{
    if (prefs_selected < 0 || prefs_selected >= static_cast<int>(prefs_servers.size()))
        return true;
    // The edits go into a copy, which replaces the row only after all the checks have passed. A
    // refused field thus leaves the entry as it was.
    server_entry e = prefs_servers[static_cast<std::size_t>(prefs_selected)];
    std::string name = trimmed(item_text(hDlg, IDC_SERVER_NAME, BUFSIZE));
    // An emptied name is not an error: the row stays in the list as a new server and is skipped
    // when the Preferences are accepted.
    if (name.empty()) {
        e.typed.clear();
        e.folder.clear();
        e.host.clear();
    } else {
        std::string why;
        if (!server_entry_from_text(name, e, why)) {
            message_box(window_display(), hDlg, why, "Preferences", MB_OK);
            set_focus(dialog_item(hDlg, IDC_SERVER_NAME));
            return false;
        }
    }
    // An entry with TLS from the first byte keeps that mode whatever the buttons say. Plain and
    // STARTTLS look the same in the name, so only the button can tell them apart.
    if (e.tls != tls_mode::implicit)
        e.tls = item_checked(hDlg, ID_SERVER_STARTTLS) ? tls_mode::starttls : tls_mode::plain;
    e.ca_file = trimmed(item_text(hDlg, IDC_SERVER_CAFILE, BUFSIZE));
    e.login = trimmed(item_text(hDlg, IDC_SERVER_LOGIN, SHORTBUFSIZE));
    std::string connections = trimmed(item_text(hDlg, IDC_SERVER_CONNECTIONS, 16));
    e.connections = 0;
    if (!connections.empty()) {
        int n = days_field_value(connections);
        // A typed 0 is refused here as well; to ask for the general preference the field must be
        // left empty.
        if (n < 1 || n > static_cast<int>(MAX_SERVER_CONNECTIONS)) {
            message_box(window_display(), hDlg,
                        "Please enter a number of connections from 1 to " +
                            std::to_string(MAX_SERVER_CONNECTIONS) + " for " + server_row_text(e) +
                            " (empty: the preference)",
                        "Preferences", MB_OK);
            set_focus(dialog_item(hDlg, IDC_SERVER_CONNECTIONS));
            return false;
        }
        e.connections = static_cast<unsigned>(n);
    }
    prefs_servers[static_cast<std::size_t>(prefs_selected)] = e;
    // The name may have changed, so the row's text in the list is set anew.
    list_set_item(dialog_item(hDlg, IDC_SERVER_LIST), prefs_selected, server_row_text(e));
    return true;
}

// Makes the row the current one in the list and in the fields. It overwrites whatever the fields
// held, so edits worth keeping must go through store_server_fields first. A row of -1 leaves the
// fields blank and disabled.
void select_server_row(HWND hDlg, int row)
{
    HWND list = dialog_item(hDlg, IDC_SERVER_LIST);
    prefs_selected = row; // before the selection note, which then has nothing to do
    list_select(list, row);
    show_server_fields(hDlg);
}

// Remakes the list from prefs_servers after rows were added, removed or moved, then selects one.
// The fields are filled again from the entry, so callers store the edits beforehand.
void fill_server_list(HWND hDlg, int select)
{
    HWND list = dialog_item(hDlg, IDC_SERVER_LIST);
    // The list may report selection changes while it is being remade; the LBN_SELCHANGE branch
    // ignores them as long as this is -2, so no half-built list is read as a choice of the user.
    prefs_selected = -2; // no row's fields are shown while the list is remade
    list_reset(list);
    for (const server_entry& e : prefs_servers)
        list_add(list, server_row_text(e));
    // The row is held to the last one there is. With no servers left, a select of 0 becomes min(0,
    // -1), which is -1: no row.
    select_server_row(hDlg, std::min(select, static_cast<int>(prefs_servers.size()) - 1));
}

// The TLS choice follows into the name: nntps:// for TLS from the first
// byte, none for plain NNTP (STARTTLS included).
void tls_choice_into_name(HWND hDlg, int id)
{
    std::string name = trimmed(item_text(hDlg, IDC_SERVER_NAME, BUFSIZE));
    static constexpr std::string_view secure = "nntps://", plain = "nntp://";
    std::string bare = name;
    if (bare.starts_with(secure))
        bare.erase(0, secure.size());
    else if (bare.starts_with(plain))
        bare.erase(0, plain.size());
    // With no name, or just a scheme, there is nothing to put a prefix on, and field and entry
    // stay as they are.
    if (bare.empty())
        return;
    set_item_text(hDlg, IDC_SERVER_NAME, id == ID_SERVER_NNTPS ? "nntps://" + bare : bare);
    // The entry has to leave the implicit mode here, because store_server_fields reads the
    // STARTTLS button only for entries that are not implicit. STARTTLS is therefore noted as plain
    // for now and told apart when the fields are stored.
    if (prefs_selected >= 0 && prefs_selected < static_cast<int>(prefs_servers.size()))
        prefs_servers[static_cast<std::size_t>(prefs_selected)].tls =
            id == ID_SERVER_NNTPS ? tls_mode::implicit : tls_mode::plain;
}

// Collects the named rows in list order and refuses a server that is there twice. Each row is
// looked up among those already taken, so the second of a pair sets off the message. After false,
// out holds just the rows before it and is not to be used.
bool servers_in_order(HWND hDlg, std::vector<server_entry>& out)
{
    out.clear();
    for (const server_entry& e : prefs_servers) {
        if (e.typed.empty())
            continue; // a row added and left empty
        if (find_server(out, e.typed)) {
            message_box(window_display(), hDlg, e.folder + " is in the server list twice",
                        "Preferences", MB_OK);
            return false;
        }
        out.push_back(e);
    }
    return true;
}

// Puts a chosen file into the given field, for the general and the per-server authorities alike.
// An empty path leaves the field's text alone.
void browse_into(HWND hDlg, int field)
{
    std::string path =
        choose_file_to_open(hDlg, "Trusted certificate authorities", certificate_filter);
    if (!path.empty())
        set_item_text(hDlg, field, path);
}

} // namespace

std::intptr_t AboutDlgProc(HWND hDlg, unsigned message, WPARAM wParam, LPARAM)
{
    if (message == WM_INITDIALOG)
        return TRUE;
    if (message == WM_COMMAND && (low_word(wParam) == IDOK || low_word(wParam) == IDCANCEL)) {
        end_dialog(hDlg, 0);
        return TRUE;
    }
    return FALSE;
}

// All edits are made on working copies: the flags above, prefs_servers and the fields themselves.
// The preferences in use change only at IDOK, after every check has passed, which is why Cancel
// has nothing to undo.
std::intptr_t PrefsDlgProc(HWND hDlg, unsigned message, WPARAM wParam, LPARAM)
{
    if (message == WM_INITDIALOG) {
        // The commands of the check boxes flip these flags without reading the boxes, so flag and
        // check mark must start out equal.
        fMakeLog = gfMakeLog;
        fDontSaveDups = gfDontSaveDups;
        check_item(hDlg, ID_MAKELOG, gfMakeLog != 0);
        check_item(hDlg, ID_DONTSAVEDUPS, gfDontSaveDups != 0);
        set_item_text(hDlg, ID_TIMELIMIT, std::to_string(gnTimeLimit));
        set_accessible_name(dialog_item(hDlg, ID_TIMELIMIT), "Time limit for the server (seconds)");
        set_item_text(hDlg, ID_CONNECTIONS, std::to_string(gnConnections));
        set_accessible_name(dialog_item(hDlg, ID_CONNECTIONS), "Connections for Get Articles");
        // 0 stands for all headers and is shown as an empty field, which newest_field_value reads
        // back as 0.
        set_item_text(hDlg, ID_NEWEST, gnNewestHeaders ? std::to_string(gnNewestHeaders) : "");
        set_accessible_name(dialog_item(hDlg, ID_NEWEST), "Newest headers on a first fetch");
        set_item_text(hDlg, ID_MAX_ARTICLE, std::to_string(gnMaxArticleMiB));
        set_accessible_name(dialog_item(hDlg, ID_MAX_ARTICLE),
                            "Largest article of no given size (MiB)");
        fStartTls = gfStartTls;
        fCompress = gfCompress;
        fUnpack = gfUnpack;
        check_item(hDlg, ID_UNPACK, gfUnpack != 0);
        check_item(hDlg, ID_STARTTLS, gfStartTls != 0);
        check_item(hDlg, ID_COMPRESS, gfCompress != 0);
        set_item_text(hDlg, IDC_CAFILE, gszCaFile);
        set_accessible_name(dialog_item(hDlg, IDC_CAFILE),
                            "Trusted certificate authorities (PEM file)");
        const struct {
            int id;
            const char* name;
        } names[] = {
            {ID_CABROWSE, "Browse for the trusted certificate authorities"},
            {IDC_SERVER_LIST, "News servers"},
            {IDC_SERVER_NAME, "Server"},
            {IDC_SERVER_CAFILE, "Trusted authorities of this server (PEM file)"},
            {ID_SERVER_CABROWSE, "Browse for the trusted authorities of this server"},
            {IDC_SERVER_LOGIN, "Login name"},
            {IDC_SERVER_CONNECTIONS, "Connections to this server"},
        };
        for (const auto& n : names)
            set_accessible_name(dialog_item(hDlg, n.id), n.name);
        // A copy, so that adding, removing and moving rows does not touch gServers before IDOK.
        prefs_servers = gServers;
        fill_server_list(hDlg, 0);
        // Tab follows the layout, top to bottom, the left column first, the
        // buttons last, as in the main window; the focus starts at the first
        // preference, so that a stray Space or Enter does not close the
        // dialog unseen.
        static constexpr int tab_order[] = {ID_MAKELOG,
                                            ID_DONTSAVEDUPS,
                                            ID_TIMELIMIT,
                                            ID_CONNECTIONS,
                                            ID_NEWEST,
                                            ID_MAX_ARTICLE,
                                            ID_STARTTLS,
                                            ID_COMPRESS,
                                            IDC_CAFILE,
                                            ID_CABROWSE,
                                            ID_UNPACK,
                                            IDC_SERVER_LIST,
                                            ID_SERVER_ADD,
                                            ID_SERVER_REMOVE,
                                            ID_SERVER_UP,
                                            ID_SERVER_DOWN,
                                            IDC_SERVER_NAME,
                                            ID_SERVER_PLAIN,
                                            ID_SERVER_NNTPS,
                                            ID_SERVER_STARTTLS,
                                            IDC_SERVER_CAFILE,
                                            ID_SERVER_CABROWSE,
                                            IDC_SERVER_LOGIN,
                                            IDC_SERVER_CONNECTIONS,
                                            IDOK,
                                            IDCANCEL};
        set_tab_order(hDlg, tab_order);
        set_focus(dialog_item(hDlg, ID_MAKELOG));
        return FALSE; // the focus is set
    }
    if (message != WM_COMMAND)
        return FALSE;
    // The whole wParam is compared, control and notification code together, so other notifications
    // of the list do not count as a change of row. This has to come before the switch, which looks
    // at the low word alone.
    if (wParam == make_wparam(IDC_SERVER_LIST, LBN_SELCHANGE)) {
        int now = list_selection(dialog_item(hDlg, IDC_SERVER_LIST));
        // Nothing to do for the row already shown, which is the case after select_server_row has
        // set prefs_selected itself, nor while the list is being remade.
        if (now == prefs_selected || prefs_selected == -2)
            return TRUE;
        // The list already marks the new row, while prefs_selected and the fields still belong to
        // the old one. The old row is stored first; if a field is refused, the mark goes back to
        // it.
        int was = prefs_selected;
        if (!store_server_fields(hDlg)) {
            select_server_row(hDlg, was);
            return TRUE;
        }
        select_server_row(hDlg, now);
        return TRUE;
    }
    switch (static_cast<int>(low_word(wParam))) {
    case ID_CABROWSE:
        browse_into(hDlg, IDC_CAFILE);
        return TRUE;
    case ID_SERVER_CABROWSE:
        browse_into(hDlg, IDC_SERVER_CAFILE);
        return TRUE;
    case ID_SERVER_ADD:
        // fill_server_list shows the fields anew from prefs_servers, so text typed for the current
        // row would be lost if it were not stored first.
        if (!store_server_fields(hDlg))
            return TRUE;
        prefs_servers.emplace_back();
        fill_server_list(hDlg, static_cast<int>(prefs_servers.size()) - 1);
        set_focus(dialog_item(hDlg, IDC_SERVER_NAME));
        return TRUE;
    case ID_SERVER_REMOVE:
        // The fields are not stored here: they belong to the row that goes away, and a bad value
        // in them must not hinder its removal.
        if (prefs_selected >= 0 && prefs_selected < static_cast<int>(prefs_servers.size())) {
            int row = prefs_selected;
            prefs_servers.erase(prefs_servers.begin() + row);
            // The size is the one after the erase. The next row moves up into the gap and is
            // selected, or the one before when the last was removed: of three rows, removing row 2
            // leaves size 2, and 2 - 1 selects row 1. The max covers removing the sole row, where
            // fill_server_list then settles on -1.
            fill_server_list(hDlg,
                             std::max(0, row - (row == static_cast<int>(prefs_servers.size()))));
        }
        return TRUE;
    case ID_SERVER_UP:
    case ID_SERVER_DOWN: {
        if (!store_server_fields(hDlg))
            return TRUE;
        int row = prefs_selected;
        int to = row + (low_word(wParam) == ID_SERVER_UP ? -1 : 1);
        // Moving the first row up gives -1 and moving the last one down gives the size; both are
        // left alone. The test of row covers an empty list, where row is -1 and down would give 0.
        if (row < 0 || to < 0 || to >= static_cast<int>(prefs_servers.size()))
            return TRUE;
        std::swap(prefs_servers[static_cast<std::size_t>(row)],
                  prefs_servers[static_cast<std::size_t>(to)]);
        fill_server_list(hDlg, to);
        return TRUE;
    }
    case ID_SERVER_PLAIN:
    case ID_SERVER_NNTPS:
    case ID_SERVER_STARTTLS:
        tls_choice_into_name(hDlg, static_cast<int>(low_word(wParam)));
        return TRUE;
    case ID_MAKELOG:
        fMakeLog = !fMakeLog;
        return TRUE;
    case ID_DONTSAVEDUPS:
        fDontSaveDups = !fDontSaveDups;
        return TRUE;
    case ID_STARTTLS:
        fStartTls = !fStartTls;
        return TRUE;
    case ID_COMPRESS:
        fCompress = !fCompress;
        return TRUE;
    case ID_UNPACK:
        fUnpack = !fUnpack;
        return TRUE;
    case IDOK: {
        // Every field is checked before any preference changes, so that a
        // refused field and then Cancel leave all of them as they were.
        int limit = time_limit_field_value(item_text(hDlg, ID_TIMELIMIT, SHORTBUFSIZE));
        // time_limit_field_value returns 0 for anything it refuses, so 0 cannot be a valid limit.
        // Returning without end_dialog keeps the Preferences open to correct the field.
        if (limit == 0) {
            message_box(window_display(), hDlg, "Please enter a time limit of 1 to 86400 seconds",
                        "Preferences", MB_OK);
            return FALSE;
        }
        int connections = days_field_value(item_text(hDlg, ID_CONNECTIONS, 16));
        if (connections < 1 || connections > MAX_CONNECTIONS) {
            message_box(window_display(), hDlg,
                        "Please enter a number of connections from 1 to " +
                            std::to_string(MAX_CONNECTIONS),
                        "Preferences", MB_OK);
            return FALSE;
        }
        article_number newest = 0;
        if (!newest_field_value(item_text(hDlg, ID_NEWEST, BUFSIZE), newest)) {
            message_box(window_display(), hDlg,
                        "Please enter a number of newest headers from 0 to " +
                            std::to_string(max_article_number) + " (0 or empty: all)",
                        "Preferences", MB_OK);
            return FALSE;
        }
        int max_article = days_field_value(item_text(hDlg, ID_MAX_ARTICLE, 16));
        if (max_article < 1 || static_cast<unsigned>(max_article) > MAX_ARTICLE_MIB) {
            message_box(window_display(), hDlg,
                        "Please enter a largest article size of 1 to " +
                            std::to_string(MAX_ARTICLE_MIB) + " MiB",
                        "Preferences", MB_OK);
            return FALSE;
        }
        std::vector<server_entry> servers;
        // The order matters: the edits of the row on show are still only in the fields, and
        // servers_in_order reads prefs_servers.
        if (!store_server_fields(hDlg) || !servers_in_order(hDlg, servers))
            return FALSE;
        // Rows are compared place by place, so a mere change of order counts too: a, b turned into
        // b, a differs at i = 0. Rows left empty are already gone from servers and do not count.
        bool servers_changed = servers.size() != gServers.size();
        for (std::size_t i = 0; !servers_changed && i < servers.size(); ++i) {
            const server_entry &a = servers[i], &b = gServers[i];
            servers_changed = a.typed != b.typed || a.tls != b.tls || a.ca_file != b.ca_file ||
                              a.login != b.login || a.connections != b.connections;
        }
        // Nothing is refused from here on. The new values are all in place before save_preferences
        // is called, which is handed nothing but the window.
        gnTimeLimit = limit;
        gnConnections = connections;
        gnMaxArticleMiB = static_cast<unsigned>(max_article);
        gnNewestHeaders = newest;
        gfMakeLog = fMakeLog;
        gfDontSaveDups = fDontSaveDups;
        gfStartTls = fStartTls;
        gfCompress = fCompress;
        gfUnpack = fUnpack;
        store_text(gszCaFile, sizeof gszCaFile, item_text(hDlg, IDC_CAFILE, BUFSIZE));
        save_preferences(hDlg);
        // Without a change the server list is neither saved nor filled in again in the main
        // window. gServers takes the new list before both calls.
        if (servers_changed) {
            gServers = std::move(servers);
            save_servers(hDlg);
            fill_in_news_host_list(parent_window(hDlg));
        }
        end_dialog(hDlg, 0);
        return TRUE;
    }
    case IDCANCEL:
        end_dialog(hDlg, 0);
        return TRUE;
    default:
        return FALSE;
    }
}

// Reads a whole number of seconds with spaces allowed around it, and returns 0 for anything else.
// " 90 " gives 90; "9 0" stops at the inner space, leaves text over and gives 0; so do a sign, a
// letter and an empty field.
int time_limit_field_value(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    long value = 0;
    std::size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        value = value * 10 + (text[i] - '0');
        // Checked after each digit, so value stays small before it is multiplied again and a very
        // long row of digits cannot overflow it.
        if (value > MAX_TIME_LIMIT)
            return 0;
    }
    while (i < text.size() && text[i] == ' ')
        ++i;
    if (digits == 0 || i != text.size() || value < 1)
        return 0;
    return static_cast<int>(value);
}

// Reads the number of newest headers. Unlike the time limit, an empty field is valid and means 0.
// Spaces at the ends are cut off before parsing: for "  500 " begin is 2 and end is 5, so "500" is
// parsed. When it returns false, n is not to be used.
bool newest_field_value(const std::string& text, article_number& n)
{
    std::size_t begin = text.find_first_not_of(' ');
    if (begin == std::string::npos) {
        n = 0; // empty: all
        return true;
    }
    std::size_t end = text.find_last_not_of(' ') + 1;
    return parse_article_number(std::string_view(text).substr(begin, end - begin), n);
}

// Works on the shared gszLoginName and gszPassword: it shows what they hold from an earlier try
// and at IDOK overwrites them with what was typed, then ends with a result that tells the caller
// whether to go on.
std::intptr_t LoginDlgProc(HWND hDlg, unsigned message, WPARAM wParam, LPARAM)
{
    if (message == WM_INITDIALOG) {
        // Which server asks, and what it said about the last try.
        std::string server = gszLoginServer.empty()
                                 ? item_text(parent_window(hDlg), IDC_SERVERNAME, BUFSIZE)
                                 : gszLoginServer;
        set_item_text(hDlg, IDC_LOGIN_SERVER, "News server: " + server);
        set_item_text(hDlg, IDC_LOGIN_NOTE, gszLoginNote);
        // A login name already in use wins; the one kept with the server in the Preferences only
        // fills an empty one.
        if (gszLoginName[0] == '\0')
            if (const server_entry* kept = find_server(gServers, server))
                store_text(gszLoginName, sizeof gszLoginName, kept->login);
        set_item_text(hDlg, IDC_LOGIN_NAME, gszLoginName);
        set_item_text(hDlg, IDC_PASSWORD, gszPassword);
        // Remembered only in the desktop's secret store, and only if asked.
        enable_item(hDlg, ID_REMEMBER, secret_store_available());
        set_accessible_name(dialog_item(hDlg, IDC_LOGIN_NAME), "Login Name");
        set_accessible_name(dialog_item(hDlg, IDC_PASSWORD), "Password");
        // With the name known, the password is what is left to type.
        if (gszLoginName[0] != '\0') {
            set_focus(dialog_item(hDlg, IDC_PASSWORD));
            return FALSE;
        }
        return TRUE;
    }
    if (message != WM_COMMAND)
        return FALSE;
    switch (static_cast<int>(low_word(wParam))) {
    case IDOK:
        store_text(gszLoginName, sizeof gszLoginName,
                   item_text(hDlg, IDC_LOGIN_NAME, SHORTBUFSIZE));
        // The name is stored before it is checked, so after this message gszLoginName is empty.
        // The dialog stays open.
        if (gszLoginName[0] == '\0') {
            message_box(window_display(), hDlg, "Please enter a login name", "Login", MB_OK);
            return FALSE;
        }
        // No core dump may carry the password the window now holds.
        disable_core_dumps();
        store_text(gszPassword, sizeof gszPassword, item_text(hDlg, IDC_PASSWORD, SHORTBUFSIZE));
        if (gszPassword[0] == '\0') {
            message_box(window_display(), hDlg, "Please enter a password", "Login", MB_OK);
            return FALSE;
        }
        // The box was enabled at the start only if there is a secret store, so without one nothing
        // is saved or forgotten.
        if (item_enabled(hDlg, ID_REMEMBER)) {
            // The password is kept under the server's folder and the login name. The folder comes
            // from the main window unless gszLoginServer names the server; if that text cannot be
            // read as a server, the folder is empty and the store is left alone.
            std::string folder = typed_server_folder(parent_window(hDlg));
            server_entry fill;
            std::string bad;
            if (!gszLoginServer.empty())
                folder = server_entry_from_text(gszLoginServer, fill, bad) ? fill.folder : "";
            std::string why;
            bool remember = item_checked(hDlg, ID_REMEMBER);
            // Leaving the box unticked also drops a password remembered earlier for this server
            // and name.
            if (!folder.empty() && !remember)
                secret_store_forget(folder, gszLoginName);
            else if (!folder.empty() && !secret_store_save(folder, gszLoginName, gszPassword, why))
                message_box(window_display(), hDlg, why, "Login", MB_OK | MB_ICONEXCLAMATION);
        }
        end_dialog(hDlg, IDOK);
        return TRUE;
    case IDCANCEL:
        // The main window then does not start the command.
        end_dialog(hDlg, IDCANCEL);
        return TRUE;
    default:
        return FALSE;
    }
}

// Passes an accepted warning on to the main window as a command; Cancel closes the dialog and
// sends nothing.
std::intptr_t ShowDlgProc(HWND hDlg, unsigned message, WPARAM wParam, LPARAM)
{
    if (message == WM_INITDIALOG)
        return TRUE;
    if (message != WM_COMMAND)
        return FALSE;
    switch (static_cast<int>(low_word(wParam))) {
    case IDOK: {
        // The parent is asked for while the dialog is still open, and the dialog is ended before
        // the command goes out, so that the listing does not start under an open warning.
        HWND main_window = parent_window(hDlg);
        end_dialog(hDlg, 0);
        send_message(main_window, WM_COMMAND, ID_LIST_NEWSGROUPS, 0);
        return TRUE;
    }
    case IDCANCEL:
        end_dialog(hDlg, 0);
        return TRUE;
    default:
        return FALSE;
    }
}

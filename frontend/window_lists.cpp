// The main window's lists as a table in the output pane's place: the cached
// headers of the newsgroup Show Headers last listed, or the server's
// newsgroups after List Newsgroups. The engine still writes each listing
// into the pane (as the command-line driver prints it); once a command's
// list is complete, the table shows that list instead, under a label that
// names it. A command that ends early, or brings no list (Get Articles, an
// NZB), leaves the table as it was.
//
// Sorting: a click on a column title, or List > Headers by subject, article
// number or date. Filter as you type (header_table.h says how a filter text
// reads). Double-clicking a newsgroup puts it in the newsgroup box; the
// selected headers can be fetched (Get Selected) or written as an NZB.
#include "window_lists.h"

#include "nzb/nzb_export.h"
#include "platform/file_write.h"
#include "platform/fs.h"

#include <cstdio>

namespace {

enum class shown_list { none, headers, newsgroups };

struct lists_state {
    header_table headers;
    newsgroup_table groups;
    shown_list shown = shown_list::none;
    std::string server, newsgroup; // of the header table (the server's folder)
    std::string typed_server;      // the server as typed, scheme included
    int past_days = 0;             // the day limit of the Show Headers under way
    std::string starting_server;   // the server box when that command started
};

lists_state& lists()
{
    static lists_state s;
    return s;
}

HWND table(HWND hwndDlg)
{
    return dialog_item(hwndDlg, IDC_LIST_TABLE);
}

void update_label(HWND hwndDlg)
{
    lists_state& s = lists();
    std::string text;
    if (s.shown == shown_list::headers) {
        long rows = s.headers.rows(), all = s.headers.row_total();
        text = "Headers of " + s.newsgroup + ": " + std::to_string(s.headers.record_count()) +
               (s.headers.record_count() == 1 ? " article" : " articles");
        if (s.headers.set_count() > 0)
            text += ", " + std::to_string(s.headers.set_count()) +
                    (s.headers.set_count() == 1 ? " set" : " sets");
        if (rows != all)
            text += " (" + std::to_string(rows) + " of " + std::to_string(all) + " rows shown)";
        if (!s.headers.damage().empty())
            text += ". " + s.headers.damage();
    } else if (s.shown == shown_list::newsgroups) {
        long rows = s.groups.rows(), all = s.groups.group_count();
        text = "Newsgroups of " + s.server + ": " + std::to_string(all);
        if (rows != all)
            text += " (" + std::to_string(rows) + " shown)";
    } else {
        text = "Headers (lines, date, subject)";
    }
    set_item_text(hwndDlg, IDC_LIST_LABEL, text);
    set_accessible_name(table(hwndDlg), text);
}

void show_list(HWND hwndDlg, shown_list which)
{
    lists_state& s = lists();
    s.shown = which;
    HWND t = table(hwndDlg);
    if (which == shown_list::headers) {
        table_set_source(t, &s.headers);
        table_set_filter_hint(t, "Filter: words, or a pattern such as *holiday*", "Filter headers");
    } else {
        table_set_source(t, &s.groups);
        table_set_filter_hint(t, "Filter: words, or a pattern such as alt.*", "Filter newsgroups");
    }
    table_type_filter(t, "");
    table_sort(t, -1, false);
    bool headers = which == shown_list::headers;
    table_enable_button(t, ID_GET_SELECTED, headers);
    table_enable_button(t, ID_SAVE_SELECTED, headers);
    for (int id : {IDM_BYSUBJECT, IDM_BYARTICLENUMBER, IDM_BYDATE})
        enable_menu_item(hwndDlg, id, headers);
    show_item(t, true);
    show_item(hwndRichEdit, false);
    update_label(hwndDlg);
}

std::shared_ptr<const std::vector<article_number>> picked_articles(HWND hwndDlg)
{
    lists_state& s = lists();
    if (s.shown != shown_list::headers)
        return nullptr;
    auto picked = std::make_shared<std::vector<article_number>>(
        s.headers.articles_of(table_selection(table(hwndDlg))));
    if (picked->empty()) {
        message_box(window_display(), hwndDlg, "Select the headers to get first", "Kestrova",
                    MB_OK);
        return nullptr;
    }
    return picked;
}

void save_selected(HWND hwndDlg)
{
    lists_state& s = lists();
    auto picked = picked_articles(hwndDlg);
    if (!picked)
        return;
    std::string target = choose_file_to_save(hwndDlg, "Save selected headers as NZB",
                                             s.newsgroup + ".nzb", "NZB files (*.nzb)");
    if (target.empty())
        return;
    replacement_file out;
    if (!out.begin(target)) {
        message_box(window_display(), hwndDlg, out.message(), "Save as NZB", MB_ICONEXCLAMATION);
        return;
    }
    std::string header_file = path_join(s.server, s.newsgroup) + ".log";
    nzb_export_result r = export_nzb(header_file, s.newsgroup, picked,
                                     [&](std::string_view b) { return out.file().write(b); });
    if (!r.ok || r.records == 0) {
        std::string why = !r.ok ? (out.file().ok() ? r.error : out.file().message())
                                : "The selected headers have no Message-ID (kept by an earlier "
                                  "version): nothing was written";
        out.abandon();
        message_box(window_display(), hwndDlg, why, "Save as NZB", MB_ICONEXCLAMATION);
        return;
    }
    if (!out.commit()) {
        message_box(window_display(), hwndDlg, out.message(), "Save as NZB", MB_ICONEXCLAMATION);
        return;
    }
    std::string text = "Wrote " + std::to_string(r.files) +
                       (r.files == 1 ? " file of " : " files of ") + std::to_string(r.records) +
                       (r.records == 1 ? " article" : " articles") + " to " + target;
    if (r.without_id > 0)
        text += "; " + std::to_string(r.without_id) + " without a Message-ID left out";
    set_status_text(window_display(), hwndStatusBar, 1, text);
}

} // namespace

header_table& shown_header_table()
{
    return lists().headers;
}

newsgroup_table& shown_newsgroup_table()
{
    return lists().groups;
}

void forget_lists()
{
    lists_state& s = lists();
    s.headers.clear();
    s.groups.load({});
    s.shown = shown_list::none;
    s.server.clear();
    s.newsgroup.clear();
    s.past_days = 0;
}

void create_list_table(HWND hwndDlg)
{
    rect pane = window_rect(hwndRichEdit);
    HWND t = create_control(control_kind::table, hwndDlg, IDC_LIST_TABLE, "", pane.left, pane.top,
                            pane.right - pane.left, pane.bottom - pane.top,
                            STYLE_TAB_STOP | STYLE_CLIENT_EDGE);
    table_add_button(t, ID_GET_SELECTED, "&Get Selected");
    table_add_button(t, ID_SAVE_SELECTED, "Save Selected as &NZB...");
    show_item(t, false);
    // Another program cut the header file short: the label and the status
    // bar say so (the rows past its end say they cannot be read).
    lists().headers.set_damage_observer([hwndDlg] {
        update_label(hwndDlg);
        set_status_text(window_display(), hwndStatusBar, 1, lists().headers.damage());
    });
    for (int id : {IDM_BYSUBJECT, IDM_BYARTICLENUMBER, IDM_BYDATE})
        enable_menu_item(hwndDlg, id, false);
}

void size_list_table(HWND hwndDlg, int x, int y, int w, int h)
{
    if (HWND t = table(hwndDlg))
        move_window(t, x, y, w, h);
}

void list_command_started(HWND hwndDlg, int nStateCmd)
{
    if (nStateCmd == SHOW_HEADERS)
        lists().past_days = gfPastDays ? days_field_value(item_text(hwndDlg, ID_DAYS, BUFSIZE)) : 0;
    lists().starting_server = item_text(hwndDlg, IDC_SERVERNAME, BUFSIZE);
}

void list_command_ended(HWND hwndDlg, int nStateCmd, const std::string& end_text)
{
    if (end_text != "Finished")
        return;
    lists_state& s = lists();
    if (nStateCmd == SHOW_HEADERS) {
        std::string path = path_join(gszServerName, gszNewsgroup) + ".log";
        header_table fresh;
        std::string error;
        if (!s.headers.load(path, s.past_days, error)) {
            set_status_text(window_display(), hwndStatusBar, 1, error);
            return;
        }
        s.server = gszServerName;
        s.typed_server = s.starting_server;
        s.newsgroup = gszNewsgroup;
        show_list(hwndDlg, shown_list::headers);
    } else if (nStateCmd == LIST_NEWSGROUPS) {
        s.groups.load(pane_bytes(hwndRichEdit));
        s.server = gszServerName;
        show_list(hwndDlg, shown_list::newsgroups);
    }
}

bool list_command(HWND hwndDlg, WPARAM wParam)
{
    lists_state& s = lists();
    HWND t = table(hwndDlg);
    if (s.shown == shown_list::headers)
        s.headers.check_file(); // before the rows are read for what is asked
    switch (wParam) {
    case IDM_BYSUBJECT:
        table_sort(t, header_table::SUBJECT, false);
        return true;
    case IDM_BYARTICLENUMBER:
        table_sort(t, -1, false);
        return true;
    case IDM_BYDATE:
        table_sort(t, header_table::DATE, false);
        return true;
    case make_wparam(IDC_LIST_TABLE, TBN_FILTERED):
    case make_wparam(IDC_LIST_TABLE, TBN_SORTED):
        update_label(hwndDlg);
        return true;
    case make_wparam(IDC_LIST_TABLE, TBN_ACTIVATE): {
        table_row r = table_current(t);
        if (s.shown == shown_list::newsgroups && r.row >= 0) {
            std::string name = s.groups.name_of(r.row);
            set_item_text(hwndDlg, IDC_NEWSGROUP, name);
            set_status_text(window_display(), hwndStatusBar, 1,
                            "Newsgroup " + name + ": press Show Headers to list its headers");
        }
        return true;
    }
    case make_wparam(ID_GET_SELECTED, BN_CLICKED):
        if (auto picked = picked_articles(hwndDlg))
            queue_get_articles(hwndDlg, picked, s.typed_server, s.newsgroup);
        return true;
    case make_wparam(ID_SAVE_SELECTED, BN_CLICKED):
        save_selected(hwndDlg);
        return true;
    default:
        return false;
    }
}

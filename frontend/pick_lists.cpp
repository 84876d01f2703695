// The server and newsgroup pick lists, rediscovered from the folders on
// disk each time: every server talked to has a folder of its name in the
// working folder, and every newsgroup whose headers are cached has a header
// file "<newsgroup>.log" in its server's folder. The working folder's own
// folders "doc" and "src" are not servers. A refill keeps what the user
// typed in the box; an empty server box gets the first server, the
// newsgroup box is never filled in.
#include "frontend.h"

#include <cstring>
#include <string_view>

std::string thisDir;

namespace {

// Both lists: a listing that failed part way shows why and keeps what it
// had; one that could not start is no error, the list just stays empty.
bool report_listing(HWND hwndDlg, listing_result how)
{
    if (how == listing_result::next_failed) {
        message_box(window_display(), hwndDlg, "Can't get next file", "Filesystem error.", MB_OK);
        return false;
    }
    if (how == listing_result::close_failed)
        message_box(window_display(), hwndDlg, "Can't close file handle", "Filesystem error.",
                    MB_OK);
    return true;
}

bool is_server_folder(const folder_entry& e)
{
    static constexpr std::string_view not_servers[] = {".", "..", "src", "doc"};
    if (!e.is_folder)
        return false;
    for (std::string_view n : not_servers)
        if (e.name == n)
            return false;
    return true;
}

} // namespace

void fill_in_news_host_list(HWND hwndDlg)
{
    HWND box = dialog_item(hwndDlg, IDC_SERVERNAME);
    std::string szPresentNewsHost = item_text(hwndDlg, IDC_SERVERNAME, BUFSIZE);
    bool had_text = !szPresentNewsHost.empty();
    combo_reset(box);

    std::vector<folder_entry> entries;
    listing_result how = list_folder_checked(".", entries);
    bool added = false;
    // The kept servers first (the first of them is the one in the box),
    // each as typed with its scheme; then the folders of other servers.
    std::vector<std::string> shown;
    for (const server_entry& kept : gServers)
        shown.push_back(kept.typed);
    for (const folder_entry& e : entries)
        if (is_server_folder(e) && !find_server(gServers, e.name))
            shown.push_back(e.name);
    for (const std::string& name : shown) {
        combo_add(box, name);
        if (!added)
            set_item_text(hwndDlg, IDC_SERVERNAME, had_text ? szPresentNewsHost : name);
        added = true;
    }
    if (!report_listing(hwndDlg, how))
        return;
    if (!added) {
        combo_add(box, "<Enter a news server name>");
        // What was typed stays, also before its server has a folder.
        set_item_text(hwndDlg, IDC_SERVERNAME, szPresentNewsHost);
    }
}

void fill_in_newsgroup_list(HWND hwndDlg)
{
    thisDir.clear();
    HWND box = dialog_item(hwndDlg, IDC_NEWSGROUP);
    // What was typed stays: the refill comes with every focus, also the
    // focus of a click on the box's arrow.
    std::string typed_group = item_text(hwndDlg, IDC_NEWSGROUP, BUFSIZE);
    combo_reset(box);

    std::string server = item_text(hwndDlg, IDC_SERVERNAME, BUFSIZE);
    // The folder of a server typed with its scheme is the name without it.
    server_entry typed_server;
    std::string why;
    if (server_entry_from_text(server, typed_server, why))
        server = typed_server.folder;
    if (server.empty()) {
        set_focus(dialog_item(hwndDlg, IDC_SERVERNAME));
        message_box(window_display(), hwndDlg, "Please enter the name of a news server", "Kestrova",
                    MB_OK);
        return;
    }
    thisDir = server + "/*.*";

    std::vector<folder_entry> entries;
    listing_result how = list_folder_checked(server.c_str(), entries);
    bool added = false;
    for (const folder_entry& e : entries) {
        // Header files and anything else with ".log" in its name alike; the
        // newsgroup is the name without its last four characters.
        if (e.name.find(".log") == std::string::npos)
            continue;
        std::string newsgroup = e.name.substr(0, e.name.size() - 4);
        combo_add(box, newsgroup);
        added = true;
    }
    // What was typed stays as it is, an empty box empty: the list offers
    // the cached groups, a click never fills one in.
    set_item_text(hwndDlg, IDC_NEWSGROUP, typed_group);
    if (!report_listing(hwndDlg, how))
        return;
    if (!added)
        combo_add(box, "<Please enter the name of a newsgroup>");
}

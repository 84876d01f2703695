// NZB files in the window: File > Open NZB... fetches an NZB's segments from
// the server in the box, as the Get Articles button fetches articles (the
// same progress, Stop, time limit and status texts; the closing text is the
// engine's), and File > Save matching headers as NZB... writes the NZB of
// the matching sets of the newsgroup's header file.
#include "frontend.h"
#include "window_lists.h"

#include "nzb/nzb_download.h"
#include "nzb/nzb_export.h"
#include "platform/file_write.h"
#include "platform/fs.h"
#include "platform/resolve.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr const char* NZB_FILTER = "NZB files (*.nzb)";
constexpr const char* NZB_OPEN_FILTER = "NZB files (*.nzb *.nzb.gz)";

// The box's text, or a message and empty when it is empty.
std::string field_or_message(HWND hwndDlg, int id, const char* empty_text)
{
    std::string text = item_text(hwndDlg, id, BUFSIZE);
    if (text.empty())
        message_box(window_display(), hwndDlg, empty_text, "Kestrova", MB_OK);
    return text;
}

void message(HWND hwndDlg, const std::string& text, const char* caption, unsigned style = MB_OK)
{
    message_box(window_display(), hwndDlg, text, caption, style);
}

} // namespace

void open_nzb_command(HWND hwndDlg)
{
    // Asked before the chooser, so that a chosen file is not asked for twice.
    if (field_or_message(hwndDlg, IDC_SERVERNAME, "Please enter the name of a news server").empty())
        return;
    std::string path = choose_file_to_open(hwndDlg, "Open NZB", NZB_OPEN_FILTER);
    if (path.empty())
        return;
    // A file that cannot be used is refused now, before it is queued.
    queue_nzb(hwndDlg, path);
}

void save_nzb_command(HWND hwndDlg)
{
    std::string server =
        field_or_message(hwndDlg, IDC_SERVERNAME, "Please enter the name of a news server");
    if (server.empty())
        return;
    std::string group = field_or_message(hwndDlg, IDC_NEWSGROUP, "Please enter a newsgroup");
    if (group.empty())
        return;
    std::string pattern =
        field_or_message(hwndDlg, IDC_SEARCHSTRING, "Please enter a search string");
    if (pattern.empty())
        return;
    std::string header_file = path_join(server, group) + ".log";
    bool is_folder = false;
    if (file_status(header_file.c_str(), &is_folder) != 0 || is_folder) {
        message(hwndDlg,
                "There are no headers of " + group + " from " + server +
                    " yet: press Show Headers first",
                "Save as NZB");
        return;
    }
    std::string target =
        choose_file_to_save(hwndDlg, "Save matching headers as NZB", group + ".nzb", NZB_FILTER);
    if (target.empty())
        return;

    replacement_file out;
    if (!out.begin(target)) {
        message(hwndDlg, out.message(), "Save as NZB", MB_ICONEXCLAMATION);
        return;
    }
    nzb_export_result r = export_nzb(header_file, group, pattern, [&](std::string_view bytes) {
        return out.file().write(bytes);
    });
    std::string left_out;
    if (r.ok && r.without_id > 0)
        left_out = std::to_string(r.without_id) +
                   " matching headers have no Message-ID (kept by an earlier version) and were "
                   "left out; delete " +
                   group + ".log and press Show Headers to have them.";
    if (!r.ok) {
        std::string why = out.file().ok() ? r.error : out.file().message();
        out.abandon();
        message(hwndDlg, why, "Save as NZB", MB_ICONEXCLAMATION);
        return;
    }
    if (r.records == 0) {
        // An NZB of nothing is not worth a file.
        out.abandon();
        std::string text = "No headers of " + group + " match " + pattern + ": nothing was written";
        message(hwndDlg, left_out.empty() ? text : text + "\r\n" + left_out, "Save as NZB");
        return;
    }
    if (!out.commit()) {
        message(hwndDlg, out.message(), "Save as NZB", MB_ICONEXCLAMATION);
        return;
    }
    std::string text = "Wrote " + std::to_string(r.files) +
                       (r.files == 1 ? " file of " : " files of ") + std::to_string(r.records) +
                       (r.records == 1 ? " article" : " articles") + " to " + target;
    message(hwndDlg, left_out.empty() ? text : text + "\r\n" + left_out, "Save as NZB",
            MB_ICONINFORMATION);
    set_status_text(window_display(), hwndStatusBar, 1, text);
}

// The main window: its procedure makes the controls the template does not
// hold (status bar with the progress bar in part 0, output pane, up-down on
// the days field, the two combo boxes), keeps the output pane and the
// newsgroup box sized to the window, keeps the user's choices in the
// front-end globals, starts the three commands through the connection
// driver and routes the driver's two messages to it.
//
// The check boxes and radio buttons draw their own check marks; the flags
// follow every click and start in agreement with the initial marks.
#include "frontend.h"
#include "window_lists.h"

#include "platform/desktop.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

const char szAppName[] = "Kestrova";
char gszServerName[BUFSIZE];
char gszNewsgroup[BUFSIZE];
char gszSearchString[BUFSIZE];
char gszLoginName[SHORTBUFSIZE];
char gszPassword[SHORTBUFSIZE];
int gfLoginReq;
int gfPastDays;
int gfArticleText;
int gfBinaryAttachments = 1;
int gfURLs;
int gfMakeLog = 1;
int gfDontSaveDups;
int gnConnections = 1;
int gnAppState;
int gfCommandEnded;
float x_proportion;
float y_proportion;
int edit_border_x;
int edit_border_y;
int aWidths[3];
HWND hwndStatusBar;
HWND hwndProgress;
HWND hwndRichEdit;

namespace {

// n dialog units as pixels, truncated toward zero.
int units_x(int n)
{
    return static_cast<int>(static_cast<float>(n) * x_proportion);
}
int units_y(int n)
{
    return static_cast<int>(static_cast<float>(n) * y_proportion);
}

void forget_login()
{
    std::memset(gszLoginName, 0, sizeof gszLoginName);
    std::memset(gszPassword, 0, sizeof gszPassword);
}

void set_status_parts(int status_bar_width)
{
    aWidths[0] = units_x(PROGRESS_WIDTH);
    aWidths[1] = (aWidths[0] + status_bar_width) / 2;
    // Once a command has ended, its closing status (the middle part) has all the
    // room the last part's word leaves.
    if (gfCommandEnded) {
        int last = status_text_width(hwndStatusBar, status_part_text(hwndStatusBar, 2));
        aWidths[1] = std::max(aWidths[1], status_bar_width - last);
    }
    aWidths[2] = -1;
    status_set_parts(hwndStatusBar, aWidths);
}

// Tab and Shift+Tab follow the layout: the two boxes at the top, then the
// left column from top to bottom, then the output pane. All and Past are
// one stop (the one ticked); the arrow keys move between them.
constexpr int tab_order[] = {IDC_SERVERNAME, IDC_NEWSGROUP,  ID_LOGIN_REQ, ID_SHOWALL,
                             ID_PASTDAYS,    ID_DAYS,        ID_SHOWHDRS,  IDC_SEARCHSTRING,
                             ID_ARTICLETEXT, ID_ATTACHMENTS, ID_URLS,      ID_CHECKNEWS,
                             ID_STOP,        ID_QUIT,        IDC_EDIT2,    IDC_LIST_TABLE};

// The smallest client area, in dialog units: every control of the left
// column above the status bar, and room for the newsgroup box and the pane.
constexpr int MINIMUM_WIDTH = NEWSGROUP_LEFT + 80 + EDIT_BORDER_X;
constexpr int MINIMUM_HEIGHT = 229 + 14 + 4; // below Quit

int bar_height()
{
    rect bar = window_rect(hwndStatusBar);
    return bar.bottom - bar.top;
}

// The names screen readers announce: each control's label.
void name_controls(HWND hwndDlg)
{
    const struct {
        int id;
        const char* name;
    } names[] = {
        {IDC_SERVERNAME, "News Server Name"},
        {IDC_NEWSGROUP, "Newsgroup"},
        {IDC_SEARCHSTRING, "Search String"},
        {ID_DAYS, "Past days"},
        {ID_SPINDAYS, "Past days up and down"},
        {IDC_EDIT2, "Headers (lines, date, subject)"},
        {IDC_STATUSBAR, "Status"},
    };
    for (const auto& n : names)
        set_accessible_name(dialog_item(hwndDlg, n.id), n.name);
    set_accessible_name(hwndProgress, "Progress");
}

void create_main_window(HWND hwndDlg)
{
    std::memset(gszNewsgroup, 0, sizeof gszNewsgroup);
    std::memset(gszServerName, 0, sizeof gszServerName);
    std::memset(gszSearchString, 0, sizeof gszSearchString);
    forget_login();
    gfMakeLog = 1;
    gfDontSaveDups = 0;
    gfLoginReq = 0;
    gfURLs = 0;
    // What the user set before: the preferences and the server list.
    load_settings(hwndDlg);

    set_window_icon(hwndDlg, load_icon(szAppName));

    rect reference{DIALOG_LEFT, DIALOG_TOP, DIALOG_LEFT + DIALOG_WIDTH, DIALOG_TOP + DIALOG_HEIGHT};
    map_dialog_rect(hwndDlg, reference);
    x_proportion = static_cast<float>(reference.right - reference.left) / DIALOG_WIDTH;
    y_proportion = static_cast<float>(reference.bottom - reference.top) / DIALOG_HEIGHT;
    edit_border_x = units_x(EDIT_BORDER_X);
    edit_border_y = units_y(EDIT_BORDER_Y);

    // Part 0 is the progress bar's while a command runs; it is hidden
    // otherwise (an empty bar looks like a text field) and the part says so.
    hwndStatusBar = create_control(control_kind::status_bar, hwndDlg, IDC_STATUSBAR, "Idle", 0, 0,
                                   0, 0, STYLE_SIZE_GRIP);
    rect bar = window_rect(hwndStatusBar);
    set_status_parts(bar.right - bar.left);
    set_status_text(window_display(), hwndStatusBar, 1, "Not connected");
    set_status_text(window_display(), hwndStatusBar, 2, "Ready");

    hwndProgress =
        create_control(control_kind::progress_bar, hwndStatusBar, IDC_PROGRESS, "", 0, 2,
                       units_x(PROGRESS_WIDTH), bar.bottom - bar.top - 2, STYLE_CLIENT_EDGE);
    progress_set_range(hwndProgress, 0, 100);
    show_item(hwndProgress, false);

    hwndRichEdit =
        create_control(control_kind::output_pane, hwndDlg, IDC_EDIT2, "", units_x(EDIT_LEFT),
                       units_y(EDIT_TOP), units_x(EDIT_WIDTH), units_y(EDIT_HEIGHT),
                       STYLE_VSCROLL | STYLE_HSCROLL | STYLE_KEEP_SELECTION | STYLE_CLIENT_EDGE);
    font_handle font = variable_pitch_font();
    set_window_font(hwndRichEdit, font, false);
    create_list_table(hwndDlg);
    accept_dropped_files(hwndDlg, WM_FILES_DROPPED);

    check_radio(hwndDlg, ID_SHOWALL, ID_PASTDAYS, ID_SHOWALL);

    HWND spin = create_control(control_kind::up_down, hwndDlg, ID_SPINDAYS, "", 0, 0, 10, 10,
                               STYLE_BORDER | STYLE_WRAP | STYLE_BUDDY_INT | STYLE_ALIGN_RIGHT |
                                   STYLE_ARROW_KEYS);
    updown_set_buddy(spin, dialog_item(hwndDlg, ID_DAYS));
    updown_set_range(spin, 0, 10);
    updown_set_position(spin, 1);

    const unsigned combo_style =
        STYLE_VSCROLL | STYLE_HSCROLL | STYLE_SORT | STYLE_AUTO_HSCROLL | STYLE_CLIENT_EDGE;
    HWND servers = create_control(control_kind::combo_box, hwndDlg, IDC_SERVERNAME, "",
                                  units_x(NEWSHOST_LEFT), units_y(NEWSHOST_TOP),
                                  units_x(NEWSHOST_WIDTH), units_y(NEWSHOST_HEIGHT), combo_style);
    set_window_font(servers, font, false);
    fill_in_news_host_list(hwndDlg);

    HWND groups = create_control(control_kind::combo_box, hwndDlg, IDC_NEWSGROUP, "",
                                 units_x(NEWSGROUP_LEFT), units_y(NEWSGROUP_TOP),
                                 units_x(NEWSGROUP_WIDTH), units_y(NEWSGROUP_HEIGHT), combo_style);
    set_window_font(groups, font, false);

    gfArticleText = 0;
    gfBinaryAttachments = 1;
    check_item(hwndDlg, ID_ATTACHMENTS, true);

    enable_item(hwndDlg, ID_STOP, false); // nothing runs yet
    name_controls(hwndDlg);
    set_tab_order(hwndDlg, tab_order);
    set_minimum_client_size(hwndDlg, units_x(MINIMUM_WIDTH),
                            units_y(MINIMUM_HEIGHT) + bar_height());
    set_focus(servers);
    // The downloads of the last run, the queue going on.
    restore_downloads(hwndDlg);
}

// Only the output pane and the newsgroup box follow the window's size.
void size_main_window(HWND hwndDlg, int w, int h)
{
    rect bar = window_rect(hwndStatusBar);
    int bar_height = bar.bottom - bar.top;
    move_window(hwndStatusBar, 0, h - bar_height, w, bar_height);
    set_status_parts(w);

    int x = units_x(EDIT_LEFT);
    int y = units_y(EDIT_TOP);
    move_window(hwndRichEdit, x, y, w - x - edit_border_x, h - y - edit_border_y);
    size_list_table(hwndDlg, x, y, w - x - edit_border_x, h - y - edit_border_y);

    HWND groups = dialog_item(hwndDlg, IDC_NEWSGROUP);
    rect box = window_rect(groups);
    x = units_x(NEWSGROUP_LEFT);
    move_window(groups, x, 0, w - x - edit_border_x, box.bottom - box.top);
}

} // namespace

void fit_status_parts(HWND hwndDlg)
{
    int w = 0, h = 0;
    client_size(hwndDlg, w, h);
    set_status_parts(w);
}

bool refuse_while_running(HWND hwndDlg, int nStateCmd)
{
    // One browsing command at a time, and one download (the queue's): a
    // second (the menu stays usable while one runs) is refused and leaves
    // the running one alone.
    bool download = nStateCmd == GET_ATTACHMENTS || nStateCmd == GET_NZB;
    if (!(download ? download_command_running() : browsing_running()))
        return false;
    message_box(window_display(), hwndDlg,
                "A command is already running. Wait for it to finish or press Stop.", "Kestrova",
                MB_OK);
    return true;
}

void start_command(HWND hwndDlg, int nStateCmd)
{
    if (refuse_while_running(hwndDlg, nStateCmd))
        return;
    // The header file Get Articles works from is its own until it ends:
    // Show Headers of that newsgroup waits for it (a download beside it
    // goes on).
    if (nStateCmd == SHOW_HEADERS &&
        download_uses_group(typed_server_folder(hwndDlg),
                            item_text(hwndDlg, IDC_NEWSGROUP, BUFSIZE))) {
        message_box(window_display(), hwndDlg,
                    "The download from " + item_text(hwndDlg, IDC_NEWSGROUP, BUFSIZE) +
                        " is using its header file; show its headers once the download has "
                        "ended or is paused",
                    "Kestrova", MB_OK);
        return;
    }
    // (A download starting meanwhile leaves a browsing command's list alone.)
    if (nStateCmd == SHOW_HEADERS || nStateCmd == LIST_NEWSGROUPS)
        list_command_started(hwndDlg, nStateCmd);
    // A cancelled login cancels the command: the server would only refuse it.
    // A password the keyring keeps for this server is asked for no more.
    if (gfLoginReq && gszLoginName[0] == '\0' && !take_remembered_login(hwndDlg) &&
        run_dialog(login_box_template, hwndDlg, LoginDlgProc) == IDCANCEL) {
        set_status_text(window_display(), hwndStatusBar, 1,
                        "Login cancelled: the command was not started");
        return;
    }
    start_socket_connection(hwndDlg, nStateCmd);
    fill_in_news_host_list(hwndDlg);
}

namespace {

std::intptr_t main_command(HWND hwndDlg, WPARAM wParam, LPARAM lParam = 0)
{
    switch (wParam) {
    case IDCANCEL:
        // Escape stops a running command, as Stop does; it never quits.
        StopCommand(hwndDlg);
        return TRUE;
    case ID_QUIT:
        // Whatever runs ends at once; the workers are joined on the way out.
        quit_commands();
        post_quit(0);
        return TRUE;
    case IDM_HELP_TOPICS:
        open_help(hwndDlg, HELP_FILE);
        return 0;
    case ID_SHOWHDRS:
        start_command(hwndDlg, SHOW_HEADERS);
        return TRUE;
    case ID_STOP:
        StopCommand(hwndDlg);
        return TRUE;
    case ID_SHOWALL:
        gfPastDays = 0;
        return TRUE;
    case ID_PASTDAYS:
        gfPastDays = 1;
        return TRUE;
    case ID_ARTICLETEXT:
        gfArticleText = !gfArticleText;
        return TRUE;
    case ID_ATTACHMENTS:
        gfBinaryAttachments = !gfBinaryAttachments;
        return TRUE;
    case ID_CHECKNEWS:
        queue_get_articles(hwndDlg, nullptr);
        return TRUE;
    case IDM_DOWNLOADS:
        show_downloads(hwndDlg);
        return TRUE;
    case ID_URLS:
        gfURLs = !gfURLs;
        return TRUE;
    case ID_LOGIN_REQ:
        gfLoginReq = !gfLoginReq;
        if (!gfLoginReq)
            forget_login();
        return TRUE;
    case IDM_SHOW:
        run_dialog(show_box_template, hwndDlg, ShowDlgProc);
        fill_in_news_host_list(hwndDlg);
        return 0;
    case IDM_OPEN_NZB:
        open_nzb_command(hwndDlg);
        return TRUE;
    case IDM_SAVE_NZB:
        save_nzb_command(hwndDlg);
        return TRUE;
    case IDM_PREFS:
        run_dialog(prefs_box_template, hwndDlg, PrefsDlgProc);
        return 0;
    case IDM_ABOUT:
        run_dialog(about_box_template, hwndDlg, AboutDlgProc);
        return 0;
    case ID_LIST_NEWSGROUPS:
        start_command(hwndDlg, LIST_NEWSGROUPS);
        return TRUE;
    case make_wparam(IDC_NEWSGROUP, CBN_SETFOCUS):
        fill_in_newsgroup_list(hwndDlg);
        return TRUE;
    case make_wparam(ID_DAYS, EN_SETFOCUS):
        // A click into the days box means Past; Tab only passes through it.
        if (lParam == 0) {
            check_radio(hwndDlg, ID_SHOWALL, ID_PASTDAYS, ID_PASTDAYS);
            gfPastDays = 1;
        }
        return TRUE;
    default:
        return list_command(hwndDlg, wParam) ? TRUE : FALSE;
    }
}

} // namespace

std::intptr_t MainDialogProc(HWND hwndDlg, unsigned message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG:
        create_main_window(hwndDlg);
        return FALSE;
    case WM_SIZE:
        size_main_window(hwndDlg, static_cast<int>(low_word(static_cast<WPARAM>(lParam))),
                         static_cast<int>(high_word(static_cast<WPARAM>(lParam))));
        return FALSE;
    case WM_HELP:
        open_help(hwndDlg, HELP_FILE);
        return 0;
    case WM_CLOSE:
        return main_command(hwndDlg, ID_QUIT);
    case WM_TIMER:
        if (!download_timer(hwndDlg, wParam))
            HandleTimer(hwndDlg, wParam);
        return TRUE;
    case WM_FILES_DROPPED: {
        std::string path = reinterpret_cast<const char*>(lParam);
        if (path.size() > 4 && path.compare(path.size() - 4, 4, ".nzb") == 0)
            queue_nzb(hwndDlg, path);
        else
            set_status_text(window_display(), hwndStatusBar, 1,
                            "Only NZB files can be dropped here: " + path);
        return TRUE;
    }
    case WM_COMMAND:
        return main_command(hwndDlg, wParam, lParam);
    default:
        return FALSE;
    }
}

void reset_frontend_state()
{
    // A command still running ends first: its worker uses what follows.
    end_all_commands();
    std::memset(gszServerName, 0, sizeof gszServerName);
    std::memset(gszNewsgroup, 0, sizeof gszNewsgroup);
    std::memset(gszSearchString, 0, sizeof gszSearchString);
    forget_login();
    gfLoginReq = 0;
    gfPastDays = 0;
    gfArticleText = 0;
    gfBinaryAttachments = 1;
    gfURLs = 0;
    gfMakeLog = 1;
    gfDontSaveDups = 0;
    gnConnections = 1;
    gnAppState = 0;
    gfCommandEnded = 0;
    x_proportion = y_proportion = 0;
    edit_border_x = edit_border_y = 0;
    aWidths[0] = aWidths[1] = aWidths[2] = 0;
    hwndStatusBar = hwndProgress = hwndRichEdit = nullptr;
    gnStateCmd = 0;
    gpConversation = nullptr;
    gpPendingNzb.reset();
    forget_downloads();
    forget_lists();
    gnArticleCount = 0;
    gnCommandsStarted = 0;
    gfCommandRunning = 0;
    gnTimeLimit = DEFAULT_TIME_LIMIT;
    gnNewestHeaders = 0;
    gnMaxArticleMiB = DEFAULT_ARTICLE_MIB;
    gfImplicitTls = 0;
    gfStartTls = 0;
    gfCompress = 1;
    gfUnpack = 0;
    std::memset(gszCaFile, 0, sizeof gszCaFile);
    thisDir.clear();
    fMakeLog = fDontSaveDups = 0;
}

int run_main_window()
{
    run_dialog(main_dialog_template, nullptr, MainDialogProc);
    end_all_commands();
    flush_downloads(); // what changed in the last moment
    int code = 0;
    quit_posted(&code);
    close_help_viewer();
    return code;
}

// The dialog templates and the main menu, as tables. Rectangles are x, y,
// width, height in dialog units; the order of a template's controls is the
// order they are made in, which is also the tab order.
#include "frontend.h"
#include "window_lists.h"

namespace {

using k = control_kind;

// The styles the edit fields here have in common. The login fields and the certificate file field
// add STYLE_CLIENT_EDGE to them.
constexpr unsigned EDIT_FIELD = STYLE_BORDER | STYLE_TAB_STOP | STYLE_AUTO_HSCROLL;

// Group boxes surround their controls by position only: all rectangles count from the dialog's
// corner, so moving a box means moving its contents too. "Get Articles" spans y 136 to 207 and its
// button ends at 204; Stop starts just below, at 209. IDC_LIST_LABEL has an id because
// window_lists.cpp rewrites its text, and the wording here is repeated there for when no list is
// shown. The letters marked with & differ from each other and from those of the menu titles, so a
// new control needs an unused one.
const control_template main_controls[] = {
    {ID_NONE, k::label, "News Server Name", 6, 0, 80, 8, 0},
    {ID_NONE, k::label, "Newsgroup", 130, 2, 36, 8, 0},
    {ID_SHOWHDRS, k::default_button, "Show Hea&ders", 30, 85, 60, 14, STYLE_TAB_STOP},
    {ID_NONE, k::label, "Search String: use '*', '?', '[', ']'", 6, 109, 112, 8, 0},
    {IDC_SEARCHSTRING, k::edit, "", 6, 119, 113, 13, EDIT_FIELD},
    {ID_QUIT, k::push_button, "&Quit", 30, 229, 60, 14, STYLE_TAB_STOP},
    {ID_STOP, k::push_button, "&Stop", 30, 209, 60, 14, STYLE_TAB_STOP},
    {IDC_LIST_LABEL, k::label, "Headers (lines, date, subject)", 130, 20, 266, 9, 0},
    {IDC_SHOW_HEADERS_GROUP, k::group_box, "Show Headers", 14, 44, 100, 59, 0},
    {ID_DAYS, k::edit, "", 57, 64, 24, 12, EDIT_FIELD},
    {ID_NONE, k::label, "days", 84, 67, 20, 12, 0},
    {ID_SHOWALL, k::radio_button, "All", 27, 54, 22, 10, 0},
    {ID_PASTDAYS, k::radio_button, "Past", 27, 67, 29, 10, 0},
    {IDC_GET_ARTICLES_GROUP, k::group_box, "Get Articles from Header List", 14, 136, 100, 71, 0},
    {ID_ARTICLETEXT, k::check_box, "Article &Text", 30, 145, 64, 10, STYLE_TAB_STOP},
    {ID_ATTACHMENTS, k::check_box, "&Binary Attachments", 30, 160, 78, 10, STYLE_TAB_STOP},
    {ID_URLS, k::check_box, "&URLs in Articles", 30, 175, 70, 10, STYLE_TAB_STOP},
    {ID_CHECKNEWS, k::push_button, "Get &Articles", 30, 190, 60, 14, STYLE_TAB_STOP},
    {ID_LOGIN_REQ, k::check_box, "Server requires login", 11, 24, 97, 10, STYLE_TAB_STOP},
};

// Each row names its menu in the first column, and the rows of one menu stand together in the
// order shown. The three "Headers by" commands act on the table of headers: create_list_table
// disables them, and show_list enables them only while headers are shown. They are handled in
// list_command, where article number means sorting by no column (-1).
const menu_item_template main_menu[] = {
    {"&File", "&Open NZB...", IDM_OPEN_NZB, false},
    {"&File", "&Save matching headers as NZB...", IDM_SAVE_NZB, false},
    {"&File", "&Downloads...", IDM_DOWNLOADS, false},
    {"&List", "News&groups...", IDM_SHOW, false},
    {"&List", "Headers by subject", IDM_BYSUBJECT, true},
    {"&List", "Headers by article number", IDM_BYARTICLENUMBER, true},
    {"&List", "Headers by date", IDM_BYDATE, true},
    {"&Options", "&Preferences...", IDM_PREFS, false},
    {"&Help", "&Help Topics", IDM_HELP_TOPICS, false},
    {"&Help", "&About Kestrova...", IDM_ABOUT, false},
};

// Centred by hand in a box 160 wide: the version label at 20 with width 120 and the button at 64
// with width 32 both have their middle at 80. A longer text needs a new x as well as a new width.
// The icon row gives only a corner, with no size.
const control_template about_controls[] = {
    {ID_NONE, k::label, "Kestrova", 37, 12, 87, 8, STYLE_CENTER},
    {ID_NONE, k::label, "Version 1.7.4 - 25 May 2000", 20, 25, 120, 8, STYLE_CENTER},
    {ID_NONE, k::label, "USENET News Attachment Extractor", 12, 35, 137, 8, STYLE_CENTER},
    {ID_NONE, k::icon, "KESTROVA", 8, 8, 0, 0, 0},
    {IDOK, k::default_button, "OK", 64, 60, 32, 14, STYLE_TAB_STOP},
};

// OK and Cancel come first, so they lead the tab order although they are drawn at the bottom. Each
// number field sits 11 units below its label, as with 66 and 77. The buttons end at 254 + 14 = 268
// in a box 274 high, so another row means moving them down and raising the height in
// prefs_box_template. The certificate label is one sentence split over two rows.
const control_template prefs_controls[] = {
    {IDOK, k::push_button, "OK", 42, 254, 40, 14, STYLE_TAB_STOP},
    {IDCANCEL, k::push_button, "Cancel", 95, 254, 40, 14, STYLE_TAB_STOP},
    {ID_MAKELOG, k::check_box, "Create log file for attachments", 28, 29, 121, 13, STYLE_TAB_STOP},
    {ID_DONTSAVEDUPS, k::check_box, "Don't save duplicate files", 28, 46, 97, 10, STYLE_TAB_STOP},
    {ID_NONE, k::label, "Time limit for the server (seconds):", 28, 66, 130, 8, 0},
    {ID_TIMELIMIT, k::edit, "", 28, 77, 40, 12, EDIT_FIELD},
    {ID_NONE, k::label, "Connections for Get Articles:", 28, 95, 130, 8, 0},
    {ID_CONNECTIONS, k::edit, "", 28, 106, 40, 12, EDIT_FIELD},
    {ID_NONE, k::label, "Newest headers on a first fetch:", 28, 124, 130, 8, 0},
    {ID_NEWEST, k::edit, "", 28, 135, 60, 12, EDIT_FIELD},
    {ID_NONE, k::label, "(empty or 0: all)", 92, 137, 66, 8, 0},
    {ID_NONE, k::label, "Largest article of no given size (MiB):", 28, 153, 140, 8, 0},
    {ID_MAX_ARTICLE, k::edit, "", 28, 164, 40, 12, EDIT_FIELD},
    {ID_STARTTLS, k::check_box, "Secure plain NNTP with STARTTLS", 28, 182, 130, 10,
     STYLE_TAB_STOP},
    {ID_COMPRESS, k::check_box, "Compress when the server offers it", 28, 196, 130, 10,
     STYLE_TAB_STOP},
    {ID_NONE, k::label, "Trusted certificate authorities (PEM file;", 28, 212, 140, 8, 0},
    {ID_NONE, k::label, "empty: the system's):", 28, 221, 140, 8, 0},
    {IDC_CAFILE, k::edit, "", 28, 232, 130, 12, EDIT_FIELD | STYLE_CLIENT_EDGE},
};

// Both labels end at x 64 (23 + 41 and 29 + 35), right beside the fields at 65. STYLE_PASSWORD is
// what sets the password field apart from the login name: without it the typed characters would be
// readable on screen.
const control_template login_controls[] = {
    {ID_NONE, k::label, "Login Name:", 23, 24, 41, 11, 0},
    {ID_NONE, k::label, "Password:", 29, 44, 35, 12, 0},
    {IDC_LOGIN_NAME, k::edit, "", 65, 22, 80, 12, EDIT_FIELD | STYLE_CLIENT_EDGE},
    {IDC_PASSWORD, k::edit, "", 65, 42, 80, 12, EDIT_FIELD | STYLE_CLIENT_EDGE | STYLE_PASSWORD},
    {IDOK, k::default_button, "OK", 43, 69, 40, 14, STYLE_TAB_STOP},
    {IDCANCEL, k::push_button, "Cancel", 95, 69, 40, 14, STYLE_TAB_STOP},
};

// The button that reads "Yes" answers IDOK, not IDYES, so code that runs this box has to test for
// IDOK. It is also the default button.
const control_template show_controls[] = {
    {ID_NONE, k::icon, "KESTROVA", 8, 8, 0, 0, 0},
    {ID_NONE, k::label, "WARNING!", 54, 15, 49, 11, STYLE_CENTER},
    {ID_NONE, k::label, "Some servers have over 30,000 newsgroups!", 9, 30, 142, 8, STYLE_CENTER},
    {ID_NONE, k::label, "Are you sure you want to list newsgroups?", 11, 40, 137, 8, STYLE_CENTER},
    {IDOK, k::default_button, "Yes", 40, 55, 32, 14, STYLE_TAB_STOP},
    {IDCANCEL, k::push_button, "Cancel", 85, 55, 32, 14, STYLE_TAB_STOP},
};

} // namespace

// Filled by position: id, caption, font and its size, x, y, width, height, style, controls, menu.
// Of the templates here only this one has a menu and DIALOG_SIZING. A const at namespace scope is
// local to its file unless declared extern beforehand, so other files reach these templates only
// if an included header does that.
const dialog_template main_dialog_template = {IDD_DIALOG_MAIN,
                                              "Kestrova",
                                              "MS Sans Serif",
                                              8,
                                              DIALOG_LEFT,
                                              DIALOG_TOP,
                                              DIALOG_WIDTH,
                                              DIALOG_HEIGHT,
                                              DIALOG_CAPTION | DIALOG_SIZING,
                                              main_controls,
                                              main_menu};

// Null caption and font and size 0 go with DIALOG_FRAME_ONLY: the box has no title of its own. The
// empty braces at the end mean no menu, as in the templates below.
const dialog_template about_box_template = {
    IDD_ABOUTBOX, nullptr, nullptr, 0, 20, 20, 160, 80, DIALOG_FRAME_ONLY, about_controls, {}};

// 180 wide and 274 high, placed at 43, 11. The height has to follow the last row of
// prefs_controls.
const dialog_template prefs_box_template = {
    IDD_PREFSBOX, "Set Preferences", "MS Sans Serif", 8, 43, 11, 180,
    274,          DIALOG_CAPTION,    prefs_controls,  {}};

// 178 wide and 98 high; the buttons end at 69 + 14 = 83, which leaves 15 units below them.
const dialog_template login_box_template = {IDD_LOGINBOX,
                                            "Login and Password for News Server",
                                            "MS Sans Serif",
                                            8,
                                            133,
                                            82,
                                            178,
                                            98,
                                            DIALOG_CAPTION,
                                            login_controls,
                                            {}};

// The font size is 10 here, where the other templates that name a font use 8. The box is 80 high
// and its buttons end at 55 + 14 = 69.
const dialog_template show_box_template = {
    IDD_SHOWBOX, "List Newsgroups", "MS Sans Serif", 10, 20, 20, 160,
    80,          DIALOG_CAPTION,    show_controls,   {}};

// The window-message layer: dialogs built from templates, controls reached by
// their ids, messages delivered to dialog procedures, modal dialogs and
// message boxes that run nested loops, and calls handed to the window's
// thread from other threads. The front end is written against these
// declarations only; the Qt backend (platform/qt/) carries them out.
//
// A dialog procedure receives WM_INITDIALOG once its controls exist,
// WM_COMMAND for clicks, menu items and control notifications (the control's
// id in the low word of wParam, the notification code in the high word),
// WM_SIZE with the new client size (width in the low word of lParam, height
// in the high word), WM_HELP for F1, WM_TIMER when a timer it set runs out
// (the timer's id in wParam), WM_CLOSE for the close box (unhandled, it
// becomes IDCANCEL, as Escape is), and whatever messages the program sends
// or has the layer post to it. It returns TRUE for a message it handled.
//
// Texts are the engine's bytes; display_text.h says how they are shown.
// Texts read back from controls are what the user typed, in UTF-8.
#pragma once

#include "display.h"
#include "net.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using dialog_proc = std::intptr_t (*)(HWND hwnd, unsigned message, WPARAM wParam, LPARAM lParam);

inline constexpr std::intptr_t TRUE = 1;
inline constexpr std::intptr_t FALSE = 0;

// Messages.
inline constexpr unsigned WM_SIZE = 0x0005;
inline constexpr unsigned WM_CLOSE = 0x0010;
inline constexpr unsigned WM_HELP = 0x0053;
inline constexpr unsigned WM_INITDIALOG = 0x0110;
inline constexpr unsigned WM_COMMAND = 0x0111;
inline constexpr unsigned WM_TIMER = 0x0113;
inline constexpr unsigned WM_USER = 0x0400; // the program's own messages start here

// Notification codes in the high word of a WM_COMMAND's wParam.
inline constexpr unsigned BN_CLICKED = 0;
inline constexpr unsigned CBN_SETFOCUS = 3;
// An edit field got the focus; lParam is 1 when the keyboard (Tab or
// Shift+Tab) brought it there, 0 for a click or the program.
inline constexpr unsigned EN_SETFOCUS = 0x0100;
// A list box's selection has changed (by the user or the program).
inline constexpr unsigned LBN_SELCHANGE = 1;

constexpr unsigned low_word(std::uintptr_t v)
{
    return static_cast<unsigned>(v & 0xffff);
}
constexpr unsigned high_word(std::uintptr_t v)
{
    return static_cast<unsigned>((v >> 16) & 0xffff);
}
constexpr WPARAM make_wparam(unsigned low, unsigned high)
{
    return static_cast<WPARAM>((low & 0xffff) | ((high & 0xffff) << 16));
}
constexpr LPARAM make_lparam(unsigned low, unsigned high)
{
    return static_cast<LPARAM>((low & 0xffff) | ((high & 0xffff) << 16));
}

// --- templates --------------------------------------------------------------

enum class control_kind {
    label, // static text
    push_button,
    default_button, // the push button Enter presses
    edit,
    group_box,
    radio_button, // automatic: checks itself and unchecks its siblings
    check_box,    // automatic: flips its own check mark
    icon,         // the application icon; its text names the icon
    status_bar,
    progress_bar,
    output_pane,
    up_down,
    combo_box, // drop-down: an edit field and a list
    list_box,  // a list of lines, one of them selected
    table,     // rows and columns from a table_source, with a filter field (table_view.h)
};

// Control styles (any combination).
enum : unsigned {
    STYLE_TAB_STOP = 1u << 0,
    STYLE_BORDER = 1u << 1,
    STYLE_CLIENT_EDGE = 1u << 2,
    STYLE_AUTO_HSCROLL = 1u << 3,
    STYLE_PASSWORD = 1u << 4, // edit: characters shown masked
    STYLE_CENTER = 1u << 5,   // label: text centred
    STYLE_VSCROLL = 1u << 6,
    STYLE_HSCROLL = 1u << 7,
    STYLE_SORT = 1u << 8,            // combo box: the list kept sorted
    STYLE_WRAP = 1u << 9,            // up-down: past one end to the other
    STYLE_BUDDY_INT = 1u << 10,      // up-down: shows its number in the buddy
    STYLE_ALIGN_RIGHT = 1u << 11,    // up-down: sits at the buddy's right edge
    STYLE_ARROW_KEYS = 1u << 12,     // up-down: Up and Down in the buddy step it
    STYLE_SIZE_GRIP = 1u << 13,      // status bar
    STYLE_KEEP_SELECTION = 1u << 14, // output pane: selection shown while unfocused
};

inline constexpr int ID_NONE = -1; // a control the program never reaches

// One control: rectangle in dialog units.
struct control_template {
    int id;
    control_kind kind;
    const char* text;
    int x, y, cx, cy;
    unsigned style;
};

struct menu_item_template {
    const char* menu; // the drop-down menu it belongs to
    const char* text;
    int id;
    bool grayed;
    // The key that chooses it from anywhere in the window, shown beside it
    // ("Ctrl+Q", "F1"); nullptr: none.
    const char* shortcut = nullptr;
};

// Dialog styles.
enum : unsigned {
    DIALOG_CAPTION = 1u << 0,    // caption bar with the close box
    DIALOG_SIZING = 1u << 1,     // sizing border, minimise and maximise boxes
    DIALOG_FRAME_ONLY = 1u << 2, // no caption bar
};

struct dialog_template {
    int id;
    const char* caption;
    const char* font; // nullptr: the system font
    int point_size;
    int x, y, cx, cy; // dialog units; cx, cy the client area
    unsigned style;
    std::span<const control_template> controls;
    std::span<const menu_item_template> menu;
};

// --- dialogs and messages -----------------------------------------------------

// Starts the window system for the process (once); argc and argv may carry
// its own options and must outlive it.
void start_window_system(int& argc, char** argv);
void stop_window_system();

// Creates the dialog and its controls, sends WM_INITDIALOG, shows it and runs
// a nested loop until end_dialog or post_quit; returns end_dialog's result.
std::intptr_t run_dialog(const dialog_template& t, HWND owner, dialog_proc proc);
// The same without the loop: the dialog stays until destroy_window.
HWND create_dialog(const dialog_template& t, HWND owner, dialog_proc proc);
// Hides the dialog at once; its loop ends once the procedure has returned.
void end_dialog(HWND dlg, std::intptr_t result);
void destroy_window(HWND hwnd);
// Ends every running loop; run_dialog of the outermost then returns.
void post_quit(int exit_code);
bool quit_posted(int* exit_code = nullptr);
void clear_quit();

HWND dialog_item(HWND dlg, int id);
HWND parent_window(HWND hwnd);
// Calls the procedure of the dialog (or of a control's dialog) at once.
std::intptr_t send_message(HWND hwnd, unsigned message, WPARAM wParam, LPARAM lParam);
// Delivers the message once control is back in a message loop.
void post_message(HWND hwnd, unsigned message, WPARAM wParam, LPARAM lParam);
// From any thread: `f` run on the window's thread, in its message loop (a
// nested one of a modal box too). With `wait` the caller waits until it has
// run (at once when the caller is the window's thread); without, it is
// queued, in order with the other queued ones.
void run_on_window_thread(std::function<void()> f, bool wait);
bool on_window_thread();

// --- controls -------------------------------------------------------------------

void set_item_text(HWND dlg, int id, std::string_view text);
// At most limit - 1 bytes of the control's text (a combo box: its edit field).
std::string item_text(HWND dlg, int id, std::size_t limit);
void check_item(HWND dlg, int id, bool checked);
bool item_checked(HWND dlg, int id);
// Checks `id` and unchecks the other radio buttons first..last.
void check_radio(HWND dlg, int first, int last, int id);
void enable_item(HWND dlg, int id, bool enabled);
bool item_enabled(HWND dlg, int id);
void set_focus(HWND hwnd);
HWND focused_window();
void show_item(HWND hwnd, bool visible);
// Draws a shown window and its controls at once rather than when the event
// loop next turns: for what changed just before a step that keeps the loop
// waiting (a par2 check run by the engine).
void paint_now(HWND hwnd);
bool item_visible(HWND hwnd); // shown, and so are the windows it lies in
// The name screen readers announce and interface tests look a control up by
// (of an editable combo box: of its edit field, which takes the focus).
void set_accessible_name(HWND hwnd, std::string_view name);
std::string accessible_name(HWND hwnd);
// The role assistive technologies are told, in AT-SPI's words ("frame",
// "dialog", "push button", "radio button", "list", ...); "" for none.
std::string accessible_role(HWND hwnd);
// Tab moves through these controls in this order (Shift+Tab back); each one
// takes the focus from the keyboard.
void set_tab_order(HWND dlg, std::span<const int> ids);
// The smallest client area the user can size the dialog to, in pixels.
void set_minimum_client_size(HWND dlg, int width, int height);

// Timers: WM_TIMER with the id in wParam once `ms` milliseconds have passed,
// again every `ms` until killed; setting a running timer starts it over.
// A timer that runs out while a modal dialog or a message box is open
// starts over instead (what it times waits meanwhile as well).
void set_timer(HWND dlg, unsigned id, int ms);
void kill_timer(HWND dlg, unsigned id);

// Combo boxes.
void combo_reset(HWND combo);                      // list and edit text emptied
void combo_add(HWND combo, std::string_view item); // the edit text stays as it is
std::vector<std::string> combo_items(HWND combo);
// List boxes: the lines in the order added; the selected line's index, -1
// for none.
void list_reset(HWND list);
void list_add(HWND list, std::string_view item);
void list_set_item(HWND list, int index, std::string_view item);
int list_selection(HWND list);
void list_select(HWND list, int index);
std::vector<std::string> list_items(HWND list);

// --- settings --------------------------------------------------------------------
// The user's settings, kept between runs in the user's config folder
// ($XDG_CONFIG_HOME/kestrova/kestrova.conf, else ~/.config/...). A key
// never written reads as `fallback`.
std::string read_setting(std::string_view key, std::string_view fallback);
// Writes the settings given at once; false with a message naming the file
// when they could not be kept.
bool write_settings(const std::vector<std::pair<std::string, std::string>>& values,
                    std::string& error_text);
// The file read_setting and write_settings use.
std::string settings_file_path();

// Geometry, in pixels of the parent's client area.
struct rect {
    int left, top, right, bottom;
};
void map_dialog_rect(HWND dlg, rect& r); // dialog units to pixels
void move_window(HWND hwnd, int x, int y, int width, int height);
rect window_rect(HWND hwnd);
void client_size(HWND hwnd, int& width, int& height);

// Controls made at run time.
HWND create_control(control_kind kind, HWND parent, int id, std::string_view text, int x, int y,
                    int width, int height, unsigned style);
// Right edges of the parts; -1 runs to the end. A part whose text is wider
// than the part shows the whole text as its tooltip.
void status_set_parts(HWND status_bar, std::span<const int> right_edges);
std::string status_part_tooltip(HWND status_bar, int part);
std::string status_part_text(HWND status_bar, int part);
// The pixels a text takes in a part of the status bar, its margins included.
int status_text_width(HWND status_bar, std::string_view text);
// Whether the part shows its whole text (no tooltip needed to read it).
bool status_part_shown_whole(HWND status_bar, int part);
void progress_set_range(HWND progress, int low, int high);
int progress_position(HWND progress);
void updown_set_buddy(HWND updown, HWND buddy);
void updown_set_range(HWND updown, int low, int high);
void updown_set_position(HWND updown, int position);

// Fonts and icons.
struct platform_font;
using font_handle = platform_font*;
struct platform_icon;
using icon_handle = platform_icon*;
font_handle variable_pitch_font();
void set_window_font(HWND hwnd, font_handle font, bool redraw);
icon_handle load_icon(const char* name);
void set_window_icon(HWND hwnd, icon_handle icon);

// File choosers, modal like a message box: the path chosen (bytes as the
// file system takes them), empty when the user cancelled. `filter` is a
// line such as "NZB files (*.nzb)"; the save chooser starts at `suggested`
// and asks before an existing file is replaced.
std::string choose_file_to_open(HWND owner, std::string_view caption, std::string_view filter);
std::string choose_file_to_save(HWND owner, std::string_view caption, std::string_view suggested,
                                std::string_view filter);

// Opens the help file in the layer's help viewer, at its contents.
void open_help(HWND owner, const char* path);

// The display surface that draws on these windows (platform/display.h).
display_surface* window_display();
// The progress records the window's surface is given go to `observer`
// (nullptr: nowhere); the window draws only the bar itself.
void set_progress_counts_observer(std::function<void(const progress_record&)> observer);

// The modal dialogs and message boxes open now.
int open_modal_count();

// --- for tests: acting on the windows as a user would --------------------------------

struct modal_event {
    enum kind_t { dialog, message_box, file_chooser } kind;
    HWND window;
    HWND owner;
    int template_id;     // dialogs
    std::string text;    // message boxes; file choosers: the suggested name
    std::string caption; // both
    unsigned style;      // message boxes
};
// Called inside the nested loop of every modal dialog or message box once it
// is open; nullptr: none.
void set_modal_observer(std::function<void(const modal_event&)> observer);
// Ends an open message box with that answer (IDOK, IDYES, IDNO, IDCANCEL).
void answer_message_box(HWND box, int answer);
// Ends an open file chooser as if that path had been chosen; empty: Cancel.
void answer_file_chooser(HWND chooser, std::string_view path);
// Clicks a button the way the mouse does: a disabled one does nothing.
void click_item(HWND dlg, int id);
// Presses and releases the mouse on the control's middle (focus moves there).
void mouse_click(HWND dlg, int id);
enum class key { enter, escape, f1, up, down, tab, backtab, space };
void press_key(HWND hwnd, key k);
// Chooses a menu item of the dialog's menu; a grayed one does nothing.
void choose_menu_item(HWND dlg, int id);
bool menu_item_enabled(HWND dlg, int id);
void enable_menu_item(HWND dlg, int id, bool enabled);
std::string menu_item_text(HWND dlg, int id);
// The key shown beside the item ("Ctrl+Q"); empty for none.
std::string menu_item_shortcut(HWND dlg, int id);
void resize_client(HWND dlg, int width, int height);
// The window's frame as the window system placed it: the whole window, and
// the space its title needs to show whole (0 for a window without one).
int window_frame_width(HWND dlg);
int caption_width_needed(HWND dlg);
// The combo box's drop-down list: opened as a click on its arrow opens it,
// and how many rows it shows while open (0 when closed).
void open_combo_list(HWND combo);
int combo_list_rows_shown(HWND combo);
void close_combo_list(HWND combo);
// Types text into the focused control key by key, as the keyboard does.
void type_text(HWND hwnd, std::string_view text);
bool is_password_field(HWND dlg, int id);
// Handles window events for up to `ms` milliseconds, or until done() holds.
bool pump_messages_until(const std::function<bool()>& done, int ms);
void pump_messages(int ms);
// A PNG of the window as drawn now.
bool save_window_image(HWND hwnd, const char* path);
// What the help viewer shows: the file it opened, empty when it is closed.
std::string help_viewer_file();
void close_help_viewer();

// The output pane: the engine's bytes as appended, what the pane shows (UTF-8)
// and its selection.
std::string pane_bytes(HWND pane);
std::string pane_shown_text(HWND pane);
std::string pane_selected_text(HWND pane);

// Status texts in the order they were set, while recording is on.
void record_status_texts(bool on);
struct status_record {
    int part;
    std::string text;
    bool operator==(const status_record&) const = default;
};
std::vector<status_record> recorded_status_texts();

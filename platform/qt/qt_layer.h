// Inside the Qt backend of the window-message layer: what stands behind a
// window handle, and the pieces the backend's files share. Nothing outside
// platform/qt/ includes this.
#pragma once

#include "platform/winmsg.h"

#include <QFont>
#include <QIcon>
#include <QPointer>
#include <QString>
#include <QWidget>

class QDialog;

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

class QEventLoop;
class QMenuBar;
class QAction;
class QMessageBox;

// What a window handle stands for: a dialog, a control of one, or an open
// message box.
struct platform_window {
    QPointer<QWidget> widget;
    control_kind kind = control_kind::label;
    int id = ID_NONE;
    platform_window* dialog = nullptr; // a control's dialog
    platform_window* parent = nullptr; // a control's parent window, a dialog's owner

    // Dialogs.
    bool is_dialog = false;
    int template_id = 0;
    dialog_proc proc = nullptr;
    QWidget* client = nullptr; // the client area the controls live in
    QMenuBar* menu_bar = nullptr;
    std::map<int, QAction*> menu_actions;
    std::map<int, platform_window*> items;
    int base_x = 0, base_y = 0; // dialog base units: average character width, font height
    bool initialised = false;   // WM_INITDIALOG has been sent
    bool ended = false;
    std::intptr_t result = 0;
    QEventLoop* loop = nullptr;

    // Message boxes.
    QMessageBox* box = nullptr;

    // File choosers: whether one is, and the path a test chose for it.
    bool chooser = false;
    bool answered = false;
    std::string answer;

    // Combo boxes: a CBN_SETFOCUS is posted and not yet delivered.
    bool focus_note_pending = false;
};

// The record of a handle that is still alive, or nullptr.
platform_window* live_window(HWND hwnd);
// The record of a control or dialog made for this widget (or for the
// nearest ancestor that has one, across window boundaries), or nullptr.
platform_window* window_of_widget(const QWidget* w);
HWND register_window(std::unique_ptr<platform_window> rec);
void forget_window(platform_window* rec);

// Converts the engine's bytes for a label, a button or a box: shown by the
// rules of display_text.h, line ends CR LF as '\n'.
QString shown(std::string_view bytes);
// For a one-line place (a status bar part): line ends become blanks and
// those at the end are dropped.
QString shown_on_one_line(std::string_view bytes);
// What the user typed, as bytes (UTF-8) cut to limit - 1.
std::string typed(const QString& text, std::size_t limit);

// The dialog font of a template: the family we draw "MS Sans Serif" and the
// system font with, at the template's size.
QFont dialog_font(const char* family, int point_size);
// Base units of a font as the dialog manager measures them.
void font_base_units(const QFont& font, int& x, int& y);

// Modal dialogs and boxes: notifications wait while one is open.
void modal_opened();
void modal_closed();
void notify_modal_observer(const modal_event& e);
// Runs a nested loop until the window is ended or quit is posted.
void run_nested_loop(platform_window* rec);
// Shows a modal Qt dialog (a message box, a file chooser) as a window of the
// layer and waits for it: registers its record (`mark` says which kind it
// is), tells the modal observer `e` (window and owner filled in) and runs a
// nested loop until the dialog finishes. The record stays registered; the
// caller reads the outcome, then forgets it.
platform_window* run_modal_dialog(QDialog* dialog, platform_window* owner,
                                  void (*mark)(platform_window& rec, QDialog* dialog),
                                  modal_event e);
void exit_nested_loops();
void activate_owner(HWND owner);

// Delivers a combo box's pending CBN_SETFOCUS now, if one is pending.
void deliver_pending_focus_note(platform_window* combo);
// The width a window's title needs in its caption bar, buttons included.
int title_width_needed(const QString& title, const QFont& font);

// Controls (controls.cpp, pane.cpp).
QWidget* make_status_bar(QWidget* parent, unsigned style);
QWidget* make_group_box(QWidget* parent, const QString& title);
bool set_group_box_title(QWidget* box, const QString& title);
bool group_box_title(QWidget* box, QString& title);
void status_bar_set_parts(QWidget* bar, std::span<const int> right_edges);
void status_bar_set_text(QWidget* bar, int part, std::string_view text);
std::string status_bar_text(QWidget* bar, int part);
bool status_bar_part_fits(QWidget* bar, int part);
QString status_bar_tooltip(QWidget* bar, int part);
int status_bar_height(QWidget* bar);
QWidget* make_up_down(QWidget* parent, unsigned style);
void up_down_set_buddy(QWidget* updown, QWidget* buddy);
void up_down_set_range(QWidget* updown, int low, int high);
void up_down_set_position(QWidget* updown, int position);
QWidget* make_output_pane(QWidget* parent, unsigned style);
QWidget* make_table_view(QWidget* parent, unsigned style); // table_view.cpp
QIcon application_icon();

// The output pane (pane.cpp).
void pane_clear_text(QWidget* pane);
void pane_append_text(QWidget* pane, std::string_view text);
void pane_set_limit(QWidget* pane, std::size_t bytes);
void pane_set_caret(QWidget* pane, long position);
long pane_find(QWidget* pane, long from, std::string_view text);
std::string pane_all_bytes(QWidget* pane);
std::string pane_all_shown(QWidget* pane);
std::string pane_selection_shown(QWidget* pane);
bool is_output_pane(QWidget* w);

// Status text recording for tests (window_display.cpp).
void note_status_text(int part, std::string_view text);

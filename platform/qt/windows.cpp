// Dialogs, their controls and the messages between them, drawn with Qt
// Widgets. A dialog is a QDialog whose client area holds the controls of its
// template at the pixel places its dialog units map to; Qt's signals and
// events become the messages the dialog procedure expects. Modal dialogs and
// message boxes run nested event loops.
#include "qt_layer.h"

#include "platform/display_text.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QEventLoop>
#include <QFontMetrics>
#include <QFrame>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSocketNotifier>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <vector>

namespace {

// Owns the record of each registered window, under its own address. An HWND is that address, so
// live_window can tell whether a handle still stands for a window by looking it up here. Code that
// keeps a raw record pointer over a call that may run a dialog procedure has to look it up again
// before using it.
std::unordered_map<platform_window*, std::unique_ptr<platform_window>> records;
// The way back from a Qt widget to its record. An entry goes when the widget is destroyed or when
// forget_window runs, whichever is first; the later erase finds nothing and does no harm.
std::unordered_map<const QWidget*, platform_window*> by_widget;
// Points at loops that live on the stack of run_nested_loop, which adds its own before exec and
// takes it out after. The innermost loop is last.
std::vector<QEventLoop*> running_loops;
// Stays set until clear_quit. While it is set run_nested_loop returns without waiting, so a dialog
// opened after post_quit is torn down again at once.
bool quit_flag = false;
int quit_exit_code = 0;
// How many modal dialogs and message boxes are open. Timers hold back their WM_TIMER while it is
// above zero. The program's main dialog, which has no owner, is not counted.
int modal_depth = 0;
std::function<void(const modal_event&)> observer;

HWND handle_of(platform_window* rec)
{
    return rec;
}

// MulDiv: a * b / c rounded to the nearest whole number.
int mul_div(int a, int b, int c)
{
    // The product is formed in 64 bits so that two large ints cannot overflow it. Half of c is
    // added away from zero, which rounds both signs alike: 7 * 6 / 4 is (42 + 2) / 4 = 11, and -7
    // * 6 / 4 is (-42 - 2) / 4 = -11. The divisor c has to be positive.
    long long p = static_cast<long long>(a) * b;
    long long q = p >= 0 ? (p + c / 2) / c : (p - c / 2) / c;
    return static_cast<int>(q);
}

// Dialog units to pixels: quarters of the base width across, eighths of the base height down. The
// right and bottom edges are mapped and the size taken from them, so controls that touch in units
// touch in pixels. With base_x 7, x 3 and cx 3 give edges 5 and 11, a width of 6, and a neighbour
// at x 6 starts at 11; mapping cx alone would give 5 and leave a gap.
QRect map_rect(const platform_window* dlg, int x, int y, int cx, int cy)
{
    int left = mul_div(x, dlg->base_x, 4);
    int top = mul_div(y, dlg->base_y, 8);
    int right = mul_div(x + cx, dlg->base_x, 4);
    int bottom = mul_div(y + cy, dlg->base_y, 8);
    return QRect(left, top, right - left, bottom - top);
}

// Runs the dialog procedure before it returns, and the procedure may end or destroy the dialog.
// Callers that go on to use the record have to ask live_window first. For menu items and keys
// there is no sending control and from is null.
void send_command(platform_window* dlg, int id, unsigned code, platform_window* from)
{
    send_message(handle_of(dlg), WM_COMMAND, make_wparam(static_cast<unsigned>(id), code),
                 reinterpret_cast<LPARAM>(from));
}

// The items are found by id, so their order says nothing about the template. The enabled control
// that stands earliest among the client's children is picked, or null if no control qualifies.
platform_window* first_tab_stop(platform_window* dlg)
{
    platform_window* best = nullptr;
    for (auto& [id, rec] : dlg->items) {
        (void)id;
        // StrongFocus exactly is what focus_policy_for gives a control with STYLE_TAB_STOP. Those
        // that take the focus by a click alone have ClickFocus and are passed over.
        if (!rec->widget || rec->widget->focusPolicy() != Qt::StrongFocus ||
            !rec->widget->isEnabled())
            continue;
        // Template order is creation order: the lowest place in the
        // client's child list comes first.
        if (!best || dlg->client->children().indexOf(rec->widget) <
                         dlg->client->children().indexOf(best->widget))
            best = rec;
    }
    return best;
}

// Enter in a dialog: the focused push button, else the default button,
// else IDOK, as the dialog manager does.
void press_enter(platform_window* dlg)
{
    // The focused button counts only if it sits in this very dialog, since the application's focus
    // may be in another window. Its click reaches the procedure through the connection made in
    // add_control.
    if (auto* pb = qobject_cast<QPushButton*>(QApplication::focusWidget());
        pb && pb->window() == dlg->widget && pb->isEnabled()) {
        pb->click();
        return;
    }
    for (auto& [id, rec] : dlg->items) {
        if (rec->kind == control_kind::default_button && rec->widget) {
            if (auto* b = qobject_cast<QPushButton*>(rec->widget.data()); b && b->isEnabled())
                b->click();
            // A default button that is disabled still ends the search: Enter then does nothing,
            // where falling through would send IDOK behind the disabled button's back.
            return;
        }
    }
    send_command(dlg, IDOK, BN_CLICKED, nullptr);
}

// The window behind a dialog record. Qt's own ways of closing a dialog are turned into messages
// here, so that the dialog stays open until its procedure calls end_dialog or destroy_window.
class dialog_widget : public QDialog {
  public:
    explicit dialog_widget(QWidget* owner) : QDialog(owner) {}
    // Set by make_dialog just after construction, so the handlers below have to cope with null.
    platform_window* rec = nullptr;

  protected:
    // The base class is not called: QDialog::reject would hide the window and finish it without
    // asking the procedure. IDCANCEL leaves that decision to the procedure.
    void reject() override
    {
        if (rec)
            send_command(rec, IDCANCEL, BN_CLICKED, nullptr);
    }
    // Empty so that Qt cannot hide the dialog or give it a result by itself; end_dialog does both.
    void accept() override {}
    void closeEvent(QCloseEvent* e) override
    {
        // Ignored before the procedure is asked, because an accepted close event would make Qt
        // hide the window whatever the procedure decides.
        e->ignore();
        // The close box: WM_CLOSE, which a procedure that leaves it alone
        // turns into IDCANCEL, as the dialog manager does.
        if (rec && send_message(handle_of(rec), WM_CLOSE, 0, 0) == FALSE && live_window(rec))
            send_command(rec, IDCANCEL, BN_CLICKED, nullptr);
    }
    // Qt hands a key press up to here when the focused control has left it alone. What a control
    // uses itself, such as the arrow keys in a radio group, does not arrive.
    void keyPressEvent(QKeyEvent* e) override
    {
        if (!rec) {
            QDialog::keyPressEvent(e);
            return;
        }
        switch (e->key()) {
        case Qt::Key_F1:
            send_message(handle_of(rec), WM_HELP, 0, 0);
            return;
        case Qt::Key_Enter:
        case Qt::Key_Return:
            // The Enter key of the number pad carries KeypadModifier, so both keys count as a
            // plain Enter. With Ctrl, Alt or Shift held the key goes on to QDialog.
            if (e->modifiers() == Qt::NoModifier || e->modifiers() == Qt::KeypadModifier) {
                press_enter(rec);
                return;
            }
            break;
        case Qt::Key_Escape:
            reject();
            return;
        default:
            break;
        }
        QDialog::keyPressEvent(e);
    }
    void resizeEvent(QResizeEvent* e) override
    {
        QDialog::resizeEvent(e);
        if (!rec || !rec->client)
            return;
        // There is no layout in the dialog: menu bar and client area are placed by hand, the bar
        // across the top at its preferred height and the client area in what is left below it.
        int top = rec->menu_bar ? rec->menu_bar->sizeHint().height() : 0;
        if (rec->menu_bar)
            rec->menu_bar->setGeometry(0, 0, width(), top);
        rec->client->setGeometry(0, top, width(), height() - top);
        // A procedure is told of sizes only once its WM_INITDIALOG has returned, since until then
        // it may not have made the controls it wants to arrange. make_dialog sets the flag before
        // it shows the window, so the resize that Qt holds back until show is already reported.
        // The size sent is the client area's, without the menu bar.
        if (rec->initialised)
            send_message(handle_of(rec), WM_SIZE, 0,
                         make_lparam(static_cast<unsigned>(rec->client->width()),
                                     static_cast<unsigned>(rec->client->height())));
    }
};

// The control a focus change lands on, as the dialog manager reports it:
// an edit field or a combo box getting the focus from somewhere else.
void on_focus_changed(QWidget* old, QWidget* now)
{
    // Null means that the application as a whole has lost the focus, which is no control's gain.
    if (!now)
        return;
    platform_window* to = window_of_widget(now);
    if (!to || !to->dialog)
        return;
    // With old null, as when the application becomes active again, the focus counts as coming from
    // elsewhere. window_of_widget climbs the parents, so a combo box's edit field and its list
    // both lead to the combo box.
    platform_window* from = old ? window_of_widget(old) : nullptr;
    if (from == to)
        return; // within the same control, or back from its own drop-down list
    // Edit fields are not handled here but by edit_focus_note: they also report whether the
    // keyboard brought the focus, and focusChanged does not carry the reason.
    if (to->kind == control_kind::combo_box) {
        // Delivered from the event loop, or at once if the drop-down list
        // is opened first (the click that brings the focus opens it), so
        // that the list opens with what the refill put in it.
        to->focus_note_pending = true;
        // The handle is captured and looked up again when the timer fires, because the dialog may
        // have been destroyed by then. If showPopup has delivered the note in the meantime, the
        // cleared flag turns this call into nothing.
        HWND h = handle_of(to);
        QTimer::singleShot(0, qApp, [h] {
            if (platform_window* r = live_window(h))
                deliver_pending_focus_note(r);
        });
    }
}

// An edit field's EN_SETFOCUS, with whether the keyboard brought the focus.
class edit_focus_note : public QObject {
  public:
    explicit edit_focus_note(QObject* parent) : QObject(parent) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (e->type() == QEvent::FocusIn) {
            auto reason = static_cast<QFocusEvent*>(e)->reason();
            auto* w = qobject_cast<QWidget*>(watched);
            platform_window* to = w ? window_of_widget(w) : nullptr;
            // Sent as the lParam of EN_SETFOCUS: 1 when Tab or Shift+Tab brought the focus, 0 for
            // a click, a call to set_focus and the rest.
            bool by_key = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason;
            // Focus that returns when a popup closes, such as the field's own context menu, is not
            // a new arrival and is not reported.
            if (to && to->dialog && to->kind == control_kind::edit &&
                reason != Qt::PopupFocusReason) {
                HWND d = handle_of(to->dialog);
                int id = to->id;
                // Posted, so that the procedure runs after Qt has finished the focus change and
                // may move the focus itself. Only the dialog's handle and the id are kept, which
                // do not dangle if the control goes first.
                QTimer::singleShot(0, qApp, [d, id, by_key] {
                    if (live_window(d))
                        send_message(d, WM_COMMAND,
                                     make_wparam(static_cast<unsigned>(id), EN_SETFOCUS),
                                     by_key ? 1 : 0);
                });
            }
        }
        // The base class returns false, so the edit field still gets the event and shows its
        // cursor.
        return QObject::eventFilter(watched, e);
    }
};

// Radio buttons of one group (siblings, exclusive) are one stop for Tab:
// Tab into the group lands on the checked one and Tab out of it leaves
// the group; the arrow keys move the choice within it.
class radio_group_keys : public QObject {
  public:
    explicit radio_group_keys(QObject* parent) : QObject(parent) {}

  protected:
    // The enabled, exclusive radio buttons with the same parent, in child order, which is the
    // order the arrow keys step through. Radio buttons are grouped by parent alone, so two
    // separate choices need two parents. A disabled b is missing from its own group, and the key
    // handling below then leaves the key to Qt.
    static std::vector<QRadioButton*> group_of(QRadioButton* b)
    {
        std::vector<QRadioButton*> out;
        if (!b->parentWidget())
            return out;
        for (QObject* o : b->parentWidget()->children())
            if (auto* r = qobject_cast<QRadioButton*>(o); r && r->autoExclusive() && r->isEnabled())
                out.push_back(r);
        return out;
    }
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        auto* b = qobject_cast<QRadioButton*>(watched);
        if (!b)
            return false;
        if (e->type() == QEvent::FocusIn) {
            auto reason = static_cast<QFocusEvent*>(e)->reason();
            if (!b->isChecked() &&
                (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason)) {
                for (QRadioButton* r : group_of(b))
                    if (r->isChecked()) {
                        // Posted because the first focus change is still under way. The timer's
                        // receiver is the button itself, so the call is dropped if the button is
                        // deleted first. The button it lands on is checked, so its own FocusIn
                        // does not start another move. If none is checked, the focus stays where
                        // Tab put it.
                        QTimer::singleShot(0, r, [r, reason] { r->setFocus(reason); });
                        break;
                    }
            }
            return false;
        }
        if (e->type() != QEvent::KeyPress)
            return false;
        auto* k = static_cast<QKeyEvent*>(e);
        std::vector<QRadioButton*> group = group_of(b);
        auto at = std::find(group.begin(), group.end(), b);
        if (at == group.end())
            return false;
        if (k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab) {
            // Shift+Tab may arrive as Backtab or as Tab with the Shift modifier; both go
            // backwards.
            bool forward = k->key() == Qt::Key_Tab && !(k->modifiers() & Qt::ShiftModifier);
            QWidget* w = b;
            // The focus chain is a ring, so coming back to b means that there is no other stop and
            // Qt gets the key. The count bounds the walk at 1000 steps should the ring not lead
            // back to b.
            for (int guard = 0; guard < 1000; ++guard) {
                w = forward ? w->nextInFocusChain() : w->previousInFocusChain();
                if (!w || w == b)
                    return false;
                bool in_group = std::find(group.begin(), group.end(), w) != group.end();
                // Another window's widgets can be in the chain too, hence the last test. Hidden
                // and disabled controls are stepped over, as are those that take the focus by a
                // click alone.
                if (!in_group && (w->focusPolicy() & Qt::TabFocus) && w->isEnabled() &&
                    w->isVisible() && w->window() == b->window()) {
                    w->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
                    return true;
                }
            }
            return false;
        }
        int step = k->key() == Qt::Key_Down || k->key() == Qt::Key_Right ? 1
                   : k->key() == Qt::Key_Up || k->key() == Qt::Key_Left  ? -1
                                                                         : 0;
        if (step == 0 || group.size() < 2)
            return false;
        auto n = static_cast<long>(group.size());
        // Adding n before the remainder keeps it from going negative and makes the ends meet. In a
        // group of three, Up on the first gives (0 - 1 + 3) % 3 = 2, the last, and Down on the
        // last gives (2 + 1 + 3) % 3 = 0.
        long i = ((at - group.begin()) + step + n) % n;
        QRadioButton* next = group[static_cast<std::size_t>(i)];
        // Not a Tab reason: next is still unchecked at this moment, and the FocusIn branch above
        // would send the focus straight back to the checked button.
        next->setFocus(Qt::OtherFocusReason);
        // click rather than setChecked, because setChecked does not emit clicked and the procedure
        // would get no BN_CLICKED for the new choice.
        if (!next->isChecked())
            next->click();
        return true;
    }
};

// The program's main window is a dialog underneath, but what a screen
// reader is told is a frame (an application window), not a dialog.
QAccessibleInterface* main_window_accessible(const QString&, QObject* object)
{
    auto* w = qobject_cast<QWidget*>(object);
    // make_dialog puts the property on a resizable dialog without an owner. For other objects null
    // is returned, which tells Qt to go on to its other accessibility factories.
    if (w && w->isWindow() && w->property("kestrova_main_window").toBool())
        return new QAccessibleWidget(w, QAccessible::Window);
    return nullptr;
}

void watch_focus()
{
    // make_dialog calls this for each dialog. Without the flag on_focus_changed would be connected
    // once more every time and run several times for one focus change.
    static bool connected = false;
    if (connected)
        return;
    connected = true;
    QObject::connect(qApp, &QApplication::focusChanged, qApp, on_focus_changed);
    QAccessible::installFactory(main_window_accessible);
}

// An editable combo box that never changes what is typed: no completion
// (Qt's default completes inline, replacing the text with the first item
// that starts with it), and the list opened with its current contents.
class combo_widget : public QComboBox {
  public:
    explicit combo_widget(QWidget* parent) : QComboBox(parent) {}
    void showPopup() override
    {
        platform_window* r = window_of_widget(this);
        // Compared with the count afterwards and not with zero, because the combo box may itself
        // be in a modal dialog, where the depth is 1 or more to begin with.
        int modals = open_modal_count();
        if (r)
            deliver_pending_focus_note(r);
        // The refill asked for something first (a message box): no list.
        if (open_modal_count() != modals || !isVisible())
            return;
        QComboBox::showPopup();
    }
};

// Controls that only show something never take the focus. The others take it by a click, and by
// Tab as well if the template asks for a tab stop; set_tab_order can later make them tab stops.
Qt::FocusPolicy focus_policy_for(control_kind kind, unsigned style)
{
    switch (kind) {
    case control_kind::label:
    case control_kind::group_box:
    case control_kind::icon:
    case control_kind::status_bar:
    case control_kind::progress_bar:
    case control_kind::up_down:
        return Qt::NoFocus;
    default:
        return style & STYLE_TAB_STOP ? Qt::StrongFocus : Qt::ClickFocus;
    }
}

// Makes the bare Qt widget as a child of parent, which owns it. Place, focus policy, record and
// signals are add_control's work, so a new kind of control needs a case here and perhaps a
// connection there.
QWidget* make_widget(control_kind kind, QWidget* parent, std::string_view text, unsigned style)
{
    switch (kind) {
    case control_kind::label: {
        auto* l = new QLabel(shown(text), parent);
        // Otherwise Qt guesses whether a text is rich text, and one with angle brackets in it
        // could be shown as markup.
        l->setTextFormat(Qt::PlainText);
        l->setAlignment((style & STYLE_CENTER ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignTop);
        return l;
    }
    case control_kind::push_button:
    case control_kind::default_button: {
        auto* b = new QPushButton(shown(text), parent);
        b->setDefault(kind == control_kind::default_button);
        return b;
    }
    case control_kind::edit: {
        auto* e = new QLineEdit(shown(text), parent);
        e->setFrame(style & (STYLE_BORDER | STYLE_CLIENT_EDGE));
        if (style & STYLE_PASSWORD)
            e->setEchoMode(QLineEdit::Password);
        return e;
    }
    case control_kind::group_box:
        return make_group_box(parent, shown(text));
    case control_kind::radio_button:
        return new QRadioButton(shown(text), parent);
    case control_kind::check_box:
        return new QCheckBox(shown(text), parent);
    case control_kind::icon: {
        auto* l = new QLabel(parent);
        // The text of an icon control is not looked at: it shows the application's icon, at the 32
        // by 32 pixels that add_control also gives the control.
        l->setPixmap(application_icon().pixmap(32, 32));
        return l;
    }
    case control_kind::status_bar: {
        QWidget* bar = make_status_bar(parent, style);
        status_bar_set_text(bar, 0, text);
        return bar;
    }
    case control_kind::progress_bar: {
        auto* p = new QProgressBar(parent);
        // Its percentage in it: an empty bar without one looks like a
        // text field.
        p->setTextVisible(true);
        p->setRange(0, 100);
        p->setValue(0);
        return p;
    }
    case control_kind::output_pane:
        return make_output_pane(parent, style);
    case control_kind::up_down:
        return make_up_down(parent, style);
    case control_kind::list_box: {
        auto* l = new QListWidget(parent);
        l->setSelectionMode(QAbstractItemView::SingleSelection);
        l->setUniformItemSizes(true);
        return l;
    }
    case control_kind::table:
        return make_table_view(parent, style);
    case control_kind::combo_box: {
        auto* c = new combo_widget(parent);
        // Editable with NoInsert: what the user types stays in the field and is not added to the
        // list on Enter. The list changes through combo_add and combo_reset.
        c->setEditable(true);
        c->setInsertPolicy(QComboBox::NoInsert);
        c->setDuplicatesEnabled(true);
        c->setCompleter(nullptr);
        return c;
    }
    }
    return nullptr;
}

// The dialog font here is not the one the templates were measured with: a
// label whose text comes out wider than its rectangle is widened (about its
// middle when centred) as far as the client area allows, so that it stays
// readable.
QRect fit_label(QLabel* label, QRect place, unsigned style, int client_width)
{
    // The 2 pixels are slack so that the last letter is not cut. A label that fits, or a client
    // area that has no width yet, leaves the rectangle as it was.
    int needed = QFontMetrics(label->font()).horizontalAdvance(label->text()) + 2;
    if (needed <= place.width() || client_width <= 0)
        return place;
    int width = std::min(needed, client_width);
    // For a centred label at left 10 and 40 wide the middle is 29; a text needing 60 would start
    // at 29 - 30 = -1, and the clamp makes that 0. A left-aligned one at 80 that needs 30 in a
    // client area of 100 is pulled back to 70. The width was cut to the client's above, so the
    // clamp's upper limit cannot be negative.
    int left = style & STYLE_CENTER ? place.center().x() - width / 2 : place.left();
    left = std::clamp(left, 0, client_width - width);
    return QRect(left, place.top(), width, place.height());
}

// Makes one control, from a template or from create_control. The record is registered before the
// signals are connected, so that a handler finds it live. place is in pixels relative to
// parent_widget, while id and messages belong to dlg even if the parent is another control.
platform_window* add_control(platform_window* dlg, QWidget* parent_widget, platform_window* parent,
                             control_kind kind, int id, std::string_view text, QRect place,
                             unsigned style)
{
    QWidget* w = make_widget(kind, parent_widget, text, style);
    w->setFocusPolicy(focus_policy_for(kind, style));
    auto rec = std::make_unique<platform_window>();
    rec->widget = w;
    rec->kind = kind;
    rec->id = id;
    rec->dialog = dlg;
    rec->parent = parent;
    platform_window* r = rec.get();
    register_window(std::move(rec));
    // Controls with ID_NONE cannot be found by dialog_item. If an id comes twice, the later
    // control takes the place in the table; the earlier one keeps its record and still sends its
    // commands.
    if (id != ID_NONE)
        dlg->items[id] = r;

    if (kind == control_kind::icon)
        place.setSize(QSize(32, 32)); // an icon control takes the icon's size
    if (kind == control_kind::combo_box) {
        // The template's height includes the drop-down list.
        auto* c = static_cast<QComboBox*>(w);
        // The field takes its preferred height and the rest of the template's height is turned
        // into rows. With a height of 100, a field of 24 and rows of 18 that is 76 / 18 = 4 rows.
        // At least one row is shown, however small the template's height.
        int field = c->sizeHint().height();
        int row = QFontMetrics(c->font()).height() + 2;
        c->setMaxVisibleItems(std::max(1, (place.height() - field) / std::max(1, row)));
        place.setHeight(field);
    }
    if (kind == control_kind::status_bar) {
        // The rectangle passed in is ignored: the bar goes along the bottom edge over the full
        // width. The parent must have its size by now.
        int h = status_bar_height(w);
        place = QRect(0, parent_widget->height() - h, parent_widget->width(), h);
    }
    if (kind == control_kind::label)
        place = fit_label(static_cast<QLabel*>(w), place, style, parent_widget->width());
    w->setGeometry(place);
    // Put behind its siblings, since a group box made after the controls it surrounds would
    // otherwise lie on top of them and catch their clicks.
    if (kind == control_kind::group_box)
        w->lower();

    // The filter is a child of the control it watches and is deleted with it.
    if (kind == control_kind::edit)
        w->installEventFilter(new edit_focus_note(w));
    if (kind == control_kind::radio_button)
        w->installEventFilter(new radio_group_keys(w));
    if (auto* l = qobject_cast<QListWidget*>(w)) {
        // Fires when the current row changes by whatever means, so list_select also makes the
        // procedure receive LBN_SELCHANGE, before list_select returns.
        QObject::connect(l, &QListWidget::currentRowChanged, l, [r] {
            if (live_window(r) && r->dialog)
                send_command(r->dialog, r->id, LBN_SELCHANGE, r);
        });
    }
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        // The ampersand that marks the shortcut letter would be part of what a screen reader says:
        // "&Save" is announced as "Save".
        b->setAccessibleName(QString(b->text()).remove(QChar('&')));
        // Qt emits clicked for a user's click and for click(), not for setChecked, so check_item
        // and check_radio do not send BN_CLICKED to the procedure that calls them.
        QObject::connect(b, &QAbstractButton::clicked, b, [r] {
            if (live_window(r) && r->dialog)
                send_command(r->dialog, r->id, BN_CLICKED, r);
        });
    }
    // Qt does not show a child by itself when its parent is already visible, as with controls made
    // later through create_control.
    w->show();
    return r;
}

void build_menu(platform_window* dlg, dialog_widget* window,
                std::span<const menu_item_template> menu)
{
    if (menu.empty())
        return;
    auto* bar = new QMenuBar(window);
    // Keeps the bar inside the window. The size calculations here and in resizeEvent count its
    // height as part of the dialog.
    bar->setNativeMenuBar(false);
    dlg->menu_bar = bar;
    std::vector<std::pair<std::string, QMenu*>> menus;
    for (const auto& item : menu) {
        QMenu* m = nullptr;
        // The template is a flat list in which each item names its menu. The first item with a new
        // name creates the menu and later ones join it, so menus stand in the order of first
        // mention and a menu's items need not be next to each other.
        for (auto& [name, existing] : menus)
            if (name == item.menu)
                m = existing;
        if (!m) {
            m = bar->addMenu(shown(item.menu));
            menus.emplace_back(item.menu, m);
        }
        QAction* a = m->addAction(shown(item.text));
        a->setMenuRole(QAction::NoRole);
        a->setEnabled(!item.grayed);
        if (item.shortcut) {
            a->setShortcut(QKeySequence(QString::fromUtf8(item.shortcut)));
            a->setShortcutContext(Qt::WindowShortcut);
            a->setShortcutVisibleInContextMenu(true);
        }
        int id = item.id;
        // The action belongs to the window, but the procedure may have destroyed the dialog, so
        // the record is looked up before the command is sent.
        QObject::connect(a, &QAction::triggered, a, [dlg, id] {
            if (live_window(dlg))
                send_command(dlg, id, 0, nullptr);
        });
        dlg->menu_actions[id] = a;
    }
}

// Builds the whole dialog, runs WM_INITDIALOG and shows the window, without waiting for it to end.
// Null means that the procedure destroyed the dialog during WM_INITDIALOG. A record with ended set
// means that it called end_dialog there: the window is then not shown, and the result waits in the
// record.
platform_window* make_dialog(const dialog_template& t, HWND owner, dialog_proc proc, bool modal)
{
    watch_focus();
    auto rec = std::make_unique<platform_window>();
    platform_window* d = rec.get();
    d->is_dialog = true;
    d->template_id = t.id;
    d->proc = proc;
    d->parent = live_window(owner);
    QWidget* owner_widget = d->parent && d->parent->widget ? d->parent->widget->window() : nullptr;

    auto* window = new dialog_widget(owner_widget);
    window->rec = d;
    d->widget = window;
    Qt::WindowFlags flags = Qt::Dialog;
    if (t.style & DIALOG_FRAME_ONLY)
        flags |= Qt::FramelessWindowHint;
    else
        flags |= Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (t.style & DIALOG_SIZING)
        flags |= Qt::WindowMinMaxButtonsHint;
    window->setWindowFlags(flags);
    window->setWindowTitle(shown(t.caption ? t.caption : ""));
    if (!owner_widget && (t.style & DIALOG_SIZING))
        window->setProperty("kestrova_main_window", true);
    window->setSizeGripEnabled(false);
    QFont font = dialog_font(t.font, t.point_size);
    window->setFont(font);
    // Has to come before the first map_rect, which divides the template's units by these two
    // numbers' scale.
    font_base_units(font, d->base_x, d->base_y);
    // Registered before the controls and the procedure, since send_message and the other calls
    // find the dialog through the record table.
    register_window(std::move(rec));

    build_menu(d, window, t.menu);
    auto* client_area = new QFrame(window);
    if (t.style & DIALOG_FRAME_ONLY) {
        // No caption bar: a raised dialog frame of its own.
        client_area->setFrameStyle(QFrame::Panel | QFrame::Raised);
        client_area->setLineWidth(2);
    }
    d->client = client_area;
    QRect client = map_rect(d, t.x, t.y, t.cx, t.cy);
    // The font here is wider than the one the templates were measured with:
    // a fixed dialog too narrow for its title is widened, its controls
    // moved to keep their place about the middle.
    int shift = 0;
    if (!(t.style & (DIALOG_SIZING | DIALOG_FRAME_ONLY)) && t.caption) {
        int needed = title_width_needed(window->windowTitle(), window->font());
        if (needed > client.width()) {
            // Half of the widening goes to the left of the controls: a client area of 200 whose
            // title needs 260 becomes 260 wide, and the controls move right by 30. Resizable
            // dialogs are left alone, as the user can widen them.
            shift = (needed - client.width()) / 2;
            client.setWidth(needed);
        }
    }
    int top = d->menu_bar ? d->menu_bar->sizeHint().height() : 0;
    window->resize(client.width(), client.height() + top);
    // Placed now: controls made during WM_INITDIALOG measure the client area.
    if (d->menu_bar)
        d->menu_bar->setGeometry(0, 0, client.width(), top);
    d->client->setGeometry(0, top, client.width(), client.height());
    // The height includes the menu bar, so that the client area keeps the template's size.
    if (!(t.style & DIALOG_SIZING))
        window->setFixedSize(client.width(), client.height() + top);
    // The template's place is counted from the owner's client area.
    QPoint origin = client.topLeft();
    // Without an owner, or with one that has no client area, the template's place is taken as a
    // place on the screen.
    if (d->parent && d->parent->client)
        origin = d->parent->client->mapToGlobal(origin);
    window->move(origin);

    for (const auto& c : t.controls)
        add_control(d, d->client, d, c.kind, c.id, c.text ? c.text : "",
                    map_rect(d, c.x, c.y, c.cx, c.cy).translated(shift, 0), c.style);

    // Qt needs the modality before the window is shown; set on a visible window it has no effect
    // until the next show.
    if (modal)
        window->setWindowModality(Qt::ApplicationModal);
    // The controls exist and have their places, but the window is still hidden. The procedure may
    // do anything here, including ending or destroying the dialog, so d is looked up again before
    // its next use.
    std::intptr_t r = proc(handle_of(d), WM_INITDIALOG, 0, 0);
    if (!live_window(d))
        return nullptr;
    d->initialised = true;
    if (d->ended)
        return d;
    window->show();
    window->activateWindow();
    // TRUE asks the dialog manager to put the focus on the first control
    // that takes it; with FALSE it goes there too when the window comes up
    // with nothing focused.
    if (r == TRUE || !window->focusWidget() || window->focusWidget() == window)
        if (platform_window* first = first_tab_stop(d))
            first->widget->setFocus(Qt::TabFocusReason);
    return d;
}

} // namespace

// --- records -----------------------------------------------------------------------

platform_window* live_window(HWND hwnd)
{
    // The handle is compared as a key and not followed, so null and the address of a record
    // already freed simply give null.
    auto it = records.find(hwnd);
    return it == records.end() ? nullptr : it->second.get();
}

platform_window* window_of_widget(const QWidget* w)
{
    // Starts at the widget itself and climbs, so the innermost registered window wins: a combo
    // box's inner edit field gives the combo box, and a plain part of the client area gives the
    // dialog.
    for (const QWidget* at = w; at; at = at->parentWidget()) {
        auto it = by_widget.find(at);
        if (it != by_widget.end())
            return it->second;
    }
    return nullptr;
}

// Takes over the record and returns its address as the handle. The record stays until
// forget_window, even if Qt deletes the widget earlier.
HWND register_window(std::unique_ptr<platform_window> rec)
{
    platform_window* r = rec.get();
    if (r->widget) {
        const QWidget* w = r->widget;
        by_widget[w] = r;
        // By the time destroyed is emitted the object is no longer a QWidget, so the pointer
        // serves as a map key and nothing more.
        QObject::connect(r->widget, &QObject::destroyed, qApp, [w] { by_widget.erase(w); });
    }
    records[r] = std::move(rec);
    return r;
}

// Frees the record, so rec dangles afterwards. The widget is left as it is; destroy_window deletes
// it.
void forget_window(platform_window* rec)
{
    if (rec && rec->widget)
        by_widget.erase(rec->widget);
    records.erase(rec);
}

QString shown(std::string_view bytes)
{
    std::u16string u = display_text(bytes);
    QString s = QString::fromUtf16(u.data(), static_cast<qsizetype>(u.size()));
    // The pair goes first. If a single carriage return were replaced before it, "\r\n" would
    // become two line breaks; as it is, "a\r\nb\rc" becomes three lines.
    s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    s.replace(QChar('\r'), QChar('\n'));
    return s;
}

QString shown_on_one_line(std::string_view bytes)
{
    // Line ends at the back are cut off before the others turn into spaces, so "one\r\ntwo\r\n"
    // becomes "one two" without a space after it.
    while (!bytes.empty() && (bytes.back() == '\r' || bytes.back() == '\n'))
        bytes.remove_suffix(1);
    QString s = shown(bytes);
    s.replace(QChar('\n'), QChar(' '));
    return s;
}

std::string typed(const QString& text, std::size_t limit)
{
    QByteArray utf8 = text.toUtf8();
    return cut_typed_text(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())),
                          limit);
}

QFont dialog_font(const char* family, int point_size)
{
    // Neither "MS Sans Serif" nor the system font exists here; DejaVu Sans
    // is the sans-serif face every Debian desktop has.
    (void)family;
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setStyleHint(QFont::SansSerif);
    f.setPointSize(point_size > 0 ? point_size : 8);
    return f;
}

void font_base_units(const QFont& font, int& x, int& y)
{
    // The dialog manager's measure: the average width of the 52 letters,
    // rounded, and the font's height.
    QFontMetrics fm(font);
    int width = fm.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Rounds width / 52 to the nearest whole number without fractions. A width of 370 gives 370 /
    // 26 = 14 and then 15 / 2 = 7; a width of 390, which is 7.5 a letter, gives 16 / 2 = 8.
    x = (width / 26 + 1) / 2;
    y = fm.height();
}

// --- modal loops ---------------------------------------------------------------------

void modal_opened()
{
    ++modal_depth;
}

void modal_closed()
{
    // A close without an opening leaves the count at zero; a negative count would upset those who
    // compare it.
    if (modal_depth > 0)
        --modal_depth;
}

int open_modal_count()
{
    return modal_depth;
}

void notify_modal_observer(const modal_event& e)
{
    HWND h = e.window;
    // Posted because the callers report a dialog just before they start its loop: the observer
    // then runs inside that loop and can answer the dialog. A dialog that has ended or gone by
    // then is not reported.
    QTimer::singleShot(0, qApp, [e, h] {
        platform_window* rec = live_window(h);
        if (observer && rec && !rec->ended)
            observer(e);
    });
}

// Waits, with events running, until the dialog ends, is destroyed or the program quits. The caller
// finds out which by asking live_window and then the record's ended.
void run_nested_loop(platform_window* rec)
{
    // A dialog ended during WM_INITDIALOG had no loop for end_dialog to stop, so starting one now
    // would wait for an exit that has already been and gone.
    if (rec->ended || quit_flag)
        return;
    QEventLoop loop;
    rec->loop = &loop;
    running_loops.push_back(&loop);
    loop.exec(QEventLoop::DialogExec);
    running_loops.erase(std::find(running_loops.begin(), running_loops.end(), &loop));
    // destroy_window may have freed the record while the loop ran, so it is looked up before it is
    // written to. The pointer must go, as loop dies with this function.
    if (live_window(rec))
        rec->loop = nullptr;
}

void activate_owner(HWND owner)
{
    // As the dialog manager does, the owner is active again once its modal
    // has closed, and its focus where it was.
    platform_window* o = live_window(owner);
    if (o && o->widget && o->widget->isVisible())
        o->widget->window()->activateWindow();
}

void exit_nested_loops()
{
    // An outer loop can return only after the loops nested in it have, so telling them all at once
    // unwinds the stack from the inside out.
    for (QEventLoop* l : running_loops)
        l->exit(0);
}

// --- dialogs and messages ---------------------------------------------------------------

namespace {
QApplication* application = nullptr;
}

namespace {
void open_inbox();
void close_inbox();
} // namespace

// The calling thread becomes the window's thread. QApplication keeps the reference to argc and the
// pointer argv, so both must outlive it. If an application exists already, nothing is done.
void start_window_system(int& argc, char** argv)
{
    if (application || QApplication::instance())
        return;
    application = new QApplication(argc, argv);
    // Windows come and go with the dialogs; the program ends when its main
    // dialog's loop does, not when some window closes.
    QApplication::setQuitOnLastWindowClosed(false);
    open_inbox();
}

void stop_window_system()
{
    // Before the application, because the notifier needs its event dispatcher.
    close_inbox();
    delete application;
    application = nullptr;
}

// Runs a dialog from creation to destruction and returns what end_dialog was given. The result is
// 0 if the procedure destroyed the dialog itself or if a quit stopped the loop before a result was
// set.
std::intptr_t run_dialog(const dialog_template& t, HWND owner, dialog_proc proc)
{
    // The program's main window has no owner; its loop is the program's,
    // not a modal one over another window.
    bool counts = owner != nullptr;
    // Counted before the dialog is made, so that timers are held back during its WM_INITDIALOG as
    // well. The count is lowered below even when make_dialog returns null.
    if (counts)
        modal_opened();
    platform_window* d = make_dialog(t, owner, proc, counts);
    std::intptr_t result = 0;
    if (d) {
        if (counts)
            notify_modal_observer(
                {modal_event::dialog, d, owner, t.id, {}, t.caption ? t.caption : "", 0});
        run_nested_loop(d);
        if (live_window(d)) {
            // Read before destroy_window, which frees the record that holds it.
            result = d->result;
            destroy_window(d);
        }
    }
    if (counts) {
        modal_closed();
        activate_owner(owner);
    }
    return result;
}

HWND create_dialog(const dialog_template& t, HWND owner, dialog_proc proc)
{
    return make_dialog(t, owner, proc, false);
}

// Marks the dialog as ended, hides it and stops its loop, but keeps record and widget. It may thus
// be called from inside the dialog's own procedure, and run_dialog can still read the result.
void end_dialog(HWND dlg, std::intptr_t result)
{
    platform_window* d = live_window(dlg);
    if (!d || !d->is_dialog)
        return;
    d->ended = true;
    d->result = result;
    if (d->widget)
        d->widget->hide();
    if (d->loop)
        d->loop->exit(0);
}

void destroy_window(HWND hwnd)
{
    platform_window* d = live_window(hwnd);
    if (!d)
        return;
    if (d->loop)
        d->loop->exit(0);
    // Collected first, because forget_window erases from the very map being walked. Only the
    // dialog's controls match; dialogs it owns have no dialog set.
    std::vector<platform_window*> gone;
    for (auto& [rec, owned] : records)
        if (rec->dialog == d)
            gone.push_back(rec);
    for (platform_window* c : gone)
        forget_window(c);
    // The pointer is copied out, since forgetting the record frees it. Deleting the widget comes
    // last: signals sent while Qt tears down the children then find no live record and do not
    // reach the procedure.
    QPointer<QWidget> w = d->widget;
    forget_window(d);
    delete w.data();
}

void post_quit(int exit_code)
{
    quit_flag = true;
    quit_exit_code = exit_code;
    exit_nested_loops();
}

// The exit code is written whether or not a quit was posted; without one it is 0.
bool quit_posted(int* exit_code)
{
    if (exit_code)
        *exit_code = quit_exit_code;
    return quit_flag;
}

void clear_quit()
{
    quit_flag = false;
    quit_exit_code = 0;
}

// Takes a dialog or one of its controls, whose dialog is then searched. The table can still hold a
// control that was destroyed on its own, which is why callers pass the result through live_window
// before using it.
HWND dialog_item(HWND dlg, int id)
{
    platform_window* d = live_window(dlg);
    if (!d)
        return nullptr;
    if (!d->is_dialog)
        d = d->dialog;
    if (!d)
        return nullptr;
    auto it = d->items.find(id);
    return it == d->items.end() ? nullptr : it->second;
}

HWND parent_window(HWND hwnd)
{
    platform_window* r = live_window(hwnd);
    return r ? r->parent : nullptr;
}

// A direct call: the procedure has run when this returns. A control's handle stands for its
// dialog, and the procedure is given the dialog's handle. The result is 0 for a window that is
// gone or has no procedure.
std::intptr_t send_message(HWND hwnd, unsigned message, WPARAM wParam, LPARAM lParam)
{
    platform_window* r = live_window(hwnd);
    if (r && !r->is_dialog)
        r = r->dialog;
    if (!r || !r->proc)
        return 0;
    return r->proc(r, message, wParam, lParam);
}

void post_message(HWND hwnd, unsigned message, WPARAM wParam, LPARAM lParam)
{
    // Runs from the event loop after the caller has returned. A message for a window destroyed in
    // the meantime is dropped.
    QTimer::singleShot(0, qApp, [hwnd, message, wParam, lParam] {
        if (live_window(hwnd))
            send_message(hwnd, message, wParam, lParam);
    });
}

bool on_window_thread()
{
    return qApp && QThread::currentThread() == qApp->thread();
}

namespace {

// Calls for the window's thread: queued under a mutex of our own and
// announced through an eventfd that a notifier of the window's thread
// watches, so that every hand-over is one the thread tools can follow.
struct window_inbox {
    // Guards calls alone. The queue and the eventfd outlive the notifier, so calls posted after
    // close_inbox wait for the next open_inbox.
    std::mutex m;
    std::deque<std::function<void()>> calls;
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    QSocketNotifier* notifier = nullptr;
};

window_inbox& inbox()
{
    static window_inbox b;
    return b;
}

void run_inbox()
{
    window_inbox& b = inbox();
    std::uint64_t count = 0;
    // One read sets the counter to zero, however many posts were added to it. It has to come
    // before the queue is emptied: a call posted after the queue was found empty raises the
    // counter again and wakes the notifier, while a later read could swallow that signal. With the
    // counter at zero the read fails at once, as the descriptor does not block.
    ssize_t got = ::read(b.fd, &count, sizeof count);
    (void)got;
    for (;;) {
        std::function<void()> f;
        {
            std::lock_guard<std::mutex> lock(b.m);
            if (b.calls.empty())
                return;
            f = std::move(b.calls.front());
            b.calls.pop_front();
        }
        // Run without the lock, so that f may post further calls or open a message box. The box's
        // nested loop can enter run_inbox again, which carries on with the next call in the queue.
        f();
    }
}

// Made on the window's thread, with the application.
void open_inbox()
{
    window_inbox& b = inbox();
    // May be called repeatedly; the first call that finds an application makes the notifier. It
    // belongs to the thread that creates it, and that is where run_inbox will run.
    if (b.notifier || !qApp)
        return;
    b.notifier = new QSocketNotifier(b.fd, QSocketNotifier::Read);
    QObject::connect(b.notifier, &QSocketNotifier::activated, [] { run_inbox(); });
}

void close_inbox()
{
    window_inbox& b = inbox();
    delete b.notifier;
    b.notifier = nullptr;
}

void post_to_inbox(std::function<void()> f)
{
    window_inbox& b = inbox();
    {
        std::lock_guard<std::mutex> lock(b.m);
        // Queued before the eventfd is written, so that the window's thread finds the call when it
        // wakes.
        b.calls.push_back(std::move(f));
    }
    std::uint64_t one = 1;
    ssize_t n = ::write(b.fd, &one, sizeof one);
    (void)n;
}

} // namespace

// With wait, f has finished when this returns. Without it, f is queued even on the window's thread
// and runs after the caller has gone back to the event loop.
void run_on_window_thread(std::function<void()> f, bool wait)
{
    if (on_window_thread()) {
        open_inbox();
        // Called directly, because the window's thread waiting for its own inbox would never get
        // round to emptying it.
        if (wait) {
            f();
            return;
        }
    }
    if (!wait) {
        post_to_inbox(std::move(f));
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // The lambda refers to this function's locals and to f, which holds good because the function
    // does not return before done is set. The window's thread has to be running its event loop,
    // and the caller must not hold a lock that f needs.
    post_to_inbox([&] {
        f();
        // Told under the lock: the waiter cannot go (and take these with
        // it) before this is over.
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_one();
    });
    std::unique_lock<std::mutex> lock(m);
    // The condition covers a call that was finished before the wait began as well as a wake-up
    // without cause.
    cv.wait(lock, [&] { return done; });
}

// --- controls -----------------------------------------------------------------------------

namespace {
QWidget* item_widget(HWND dlg, int id)
{
    platform_window* r = live_window(dialog_item(dlg, id));
    return r ? r->widget.data() : nullptr;
}
} // namespace

void set_item_text(HWND dlg, int id, std::string_view text)
{
    platform_window* r = live_window(dialog_item(dlg, id));
    if (!r || !r->widget)
        return;
    QWidget* w = r->widget;
    // The widget's Qt class decides, not the record's kind. A label keeps the rectangle that
    // fit_label gave it for its first text. For a combo box the field changes and the list does
    // not.
    if (auto* l = qobject_cast<QLabel*>(w))
        l->setText(shown(text));
    else if (auto* b = qobject_cast<QAbstractButton*>(w))
        b->setText(shown(text));
    else if (auto* e = qobject_cast<QLineEdit*>(w))
        e->setText(shown(text));
    else if (auto* c = qobject_cast<QComboBox*>(w))
        c->setEditText(shown(text));
    else
        set_group_box_title(w, shown(text));
}

std::string item_text(HWND dlg, int id, std::size_t limit)
{
    QWidget* w = item_widget(dlg, id);
    if (!w)
        return {};
    if (auto* e = qobject_cast<QLineEdit*>(w))
        return typed(e->text(), limit);
    if (auto* c = qobject_cast<QComboBox*>(w))
        return typed(c->currentText(), limit);
    if (auto* l = qobject_cast<QLabel*>(w))
        return typed(l->text(), limit);
    if (auto* b = qobject_cast<QAbstractButton*>(w))
        return typed(b->text(), limit);
    QString title;
    if (group_box_title(w, title))
        return typed(title, limit);
    return {};
}

void check_item(HWND dlg, int id, bool checked)
{
    if (auto* b = qobject_cast<QAbstractButton*>(item_widget(dlg, id))) {
        if (!checked && b->autoExclusive()) {
            // An exclusive radio button cannot be unchecked on its own.
            b->setAutoExclusive(false);
            b->setChecked(false);
            b->setAutoExclusive(true);
        } else {
            b->setChecked(checked);
        }
    }
}

bool item_checked(HWND dlg, int id)
{
    auto* b = qobject_cast<QAbstractButton*>(item_widget(dlg, id));
    return b && b->isChecked();
}

void check_radio(HWND dlg, int first, int last, int id)
{
    // The ids of a group are taken as one unbroken run; numbers without a button are passed over
    // by check_item. The others are cleared before id is set, and no BN_CLICKED is sent.
    for (int i = first; i <= last; ++i)
        if (i != id)
            check_item(dlg, i, false);
    check_item(dlg, id, true);
}

void enable_item(HWND dlg, int id, bool enabled)
{
    platform_window* r = live_window(dialog_item(dlg, id));
    if (!r || !r->widget)
        return;
    // A disabled control loses the focus to nobody, as with the dialog
    // manager, rather than to the next control (which might act on it).
    if (!enabled && r->widget->hasFocus() && r->dialog && r->dialog->client)
        r->dialog->client->setFocus(Qt::OtherFocusReason);
    r->widget->setEnabled(enabled);
}

bool item_enabled(HWND dlg, int id)
{
    QWidget* w = item_widget(dlg, id);
    return w && w->isEnabled();
}

void set_focus(HWND hwnd)
{
    platform_window* r = live_window(hwnd);
    if (!r || !r->widget)
        return;
    // Qt gives a widget the real keyboard focus only in the active window; elsewhere the focus is
    // just remembered for when the window becomes active.
    r->widget->window()->activateWindow();
    r->widget->setFocus(Qt::OtherFocusReason);
}

HWND focused_window()
{
    QWidget* f = QApplication::focusWidget();
    return f ? window_of_widget(f) : nullptr;
}

void show_item(HWND hwnd, bool visible)
{
    platform_window* r = live_window(hwnd);
    if (r && r->widget)
        r->widget->setVisible(visible);
}

void paint_now(HWND hwnd)
{
    platform_window* r = live_window(hwnd);
    // Draws before it returns, without waiting for the event loop, so a change is visible even if
    // the caller goes on working.
    if (r && r->widget && r->widget->isVisible())
        r->widget->repaint();
}

bool item_visible(HWND hwnd)
{
    platform_window* r = live_window(hwnd);
    return r && r->widget && r->widget->isVisible();
}

void set_accessible_name(HWND hwnd, std::string_view name)
{
    platform_window* r = live_window(hwnd);
    if (r && r->widget) {
        r->widget->setAccessibleName(shown(name));
        // An editable combo box is announced by its edit field.
        if (auto* c = qobject_cast<QComboBox*>(r->widget.data()); c && c->lineEdit())
            c->lineEdit()->setAccessibleName(shown(name));
        // The arrows of an up-down control, each a button of its own.
        if (r->kind == control_kind::up_down)
            for (auto* b : r->widget->findChildren<QToolButton*>(Qt::FindDirectChildrenOnly))
                b->setAccessibleName(shown(name) + (b->arrowType() == Qt::UpArrow
                                                        ? QStringLiteral(": one more")
                                                        : QStringLiteral(": one less")));
    }
}

std::string accessible_role(HWND hwnd)
{
    platform_window* r = live_window(hwnd);
    if (!r || !r->widget)
        return {};
    QWidget* w = r->is_dialog ? r->widget->window() : r->widget.data();
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    if (!a)
        return {};
    switch (a->role()) {
    case QAccessible::Window:
        return "frame"; // as the AT-SPI bridge maps it
    case QAccessible::Dialog:
        return "dialog";
    case QAccessible::PushButton:
        return "push button";
    case QAccessible::RadioButton:
        return "radio button";
    case QAccessible::CheckBox:
        return "check box";
    case QAccessible::EditableText:
        return "text";
    case QAccessible::List:
        return "list";
    case QAccessible::ComboBox:
        return "combo box";
    default:
        return "other";
    }
}

std::string accessible_name(HWND hwnd)
{
    platform_window* r = live_window(hwnd);
    if (!r || !r->widget)
        return {};
    // What an assistive technology is told, through Qt's accessibility layer.
    // An editable combo box's focus is in its edit field, which is what is
    // announced (the box itself is named by its text on this platform).
    QWidget* w = r->widget;
    if (auto* c = qobject_cast<QComboBox*>(w); c && c->lineEdit())
        w = c->lineEdit();
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    return typed(a ? a->text(QAccessible::Name) : w->accessibleName(), 4096);
}

void set_tab_order(HWND dlg, std::span<const int> ids)
{
    QWidget* previous = nullptr;
    for (int id : ids) {
        platform_window* r = live_window(dialog_item(dlg, id));
        if (!r || !r->widget)
            continue;
        // Being listed makes a control a tab stop, whatever its style said. Ids without a control
        // are skipped and their neighbours joined: with 1, 2, 3 and no 2, Tab goes from 1 to 3.
        r->widget->setFocusPolicy(Qt::StrongFocus);
        if (previous)
            QWidget::setTabOrder(previous, r->widget);
        previous = r->widget;
    }
}

void set_minimum_client_size(HWND dlg, int width, int height)
{
    platform_window* d = live_window(dlg);
    if (!d || !d->is_dialog || !d->widget)
        return;
    int top = d->menu_bar ? d->menu_bar->sizeHint().height() : 0;
    d->widget->setMinimumSize(width, height + top);
}

void deliver_pending_focus_note(platform_window* combo)
{
    if (!combo->focus_note_pending)
        return;
    // Cleared before the message is sent. The procedure may open a message box or the list, and
    // both the waiting timer and showPopup would otherwise deliver the same note again from inside
    // it.
    combo->focus_note_pending = false;
    if (combo->dialog)
        send_command(combo->dialog, combo->id, CBN_SETFOCUS, nullptr);
}

int title_width_needed(const QString& title, const QFont& font)
{
    // The window manager's title font is a little larger than the dialog
    // font, and the caption bar holds the icon and two or three buttons.
    QFont caption = font;
    // An 8 point dialog font is measured as 10 point bold. A title that comes out 150 pixels wide
    // then needs 150 + 110 = 260.
    caption.setPointSizeF(font.pointSizeF() * 1.25);
    caption.setBold(true);
    return QFontMetrics(caption).horizontalAdvance(title) + 110;
}

// --- timers -------------------------------------------------------------------------------

namespace {
// One timer for each pair of dialog and id. The dialog's address is used as a key and is not
// followed here.
std::map<std::pair<platform_window*, unsigned>, QTimer*> timers;

void timer_ran_out(platform_window* d, unsigned id)
{
    // The timer repeats until kill_timer, so a timeout that finds its dialog or its entry gone is
    // simply let pass.
    if (!live_window(d))
        return;
    auto it = timers.find({d, id});
    if (it == timers.end())
        return;
    if (open_modal_count() > 0) {
        // Time spent reading a message box does not count: the timer
        // starts over.
        it->second->start();
        return;
    }
    send_message(d, WM_TIMER, id, 0);
}
} // namespace

void set_timer(HWND dlg, unsigned id, int ms)
{
    platform_window* d = live_window(dlg);
    if (!d)
        return;
    // A reference into the map, so the new timer is stored by the assignment below. Setting an id
    // that is already running restarts it with the new time and makes no second connection.
    QTimer*& t = timers[{d, id}];
    if (!t) {
        t = new QTimer(qApp);
        QObject::connect(t, &QTimer::timeout, qApp, [d, id] { timer_ran_out(d, id); });
        // Ends the timer with the dialog's widget. The record is already freed when destroy_window
        // deletes the widget, and kill_timer uses d just as a key.
        QObject::connect(d->widget, &QObject::destroyed, qApp, [d, id] { kill_timer(d, id); });
    }
    t->start(std::max(0, ms));
}

void kill_timer(HWND dlg, unsigned id)
{
    auto it = timers.find({dlg, id});
    if (it == timers.end())
        return;
    it->second->stop();
    // Deleted later, from the event loop, because a procedure may kill a timer while handling its
    // WM_TIMER, when the QTimer is still in the middle of emitting timeout.
    it->second->deleteLater();
    timers.erase(it);
}

void combo_reset(HWND combo)
{
    platform_window* r = live_window(combo);
    if (auto* c = r ? qobject_cast<QComboBox*>(r->widget.data()) : nullptr) {
        c->clear();
        c->setEditText(QString());
    }
}

void combo_add(HWND combo, std::string_view item)
{
    platform_window* r = live_window(combo);
    auto* c = r ? qobject_cast<QComboBox*>(r->widget.data()) : nullptr;
    if (!c)
        return;
    QString text = shown(item);
    // Saved because Qt makes the first item put into an empty combo box the current one and copies
    // it into the field. What the user has typed is put back after the insertion, with no item
    // chosen.
    QString keep = c->currentText();
    int at = c->count();
    if (r->kind == control_kind::combo_box) {
        // A sorted list, letter case ignored, a new item after its equals.
        at = 0;
        // Adding "beta" to "alpha", "Beta", "gamma" passes the first two and stops at "gamma", so
        // it goes to place 2. This relies on the list being sorted already, which it is as long as
        // items come through here.
        while (at < c->count() && QString::compare(c->itemText(at), text, Qt::CaseInsensitive) <= 0)
            ++at;
    }
    c->insertItem(at, text);
    c->setCurrentIndex(-1);
    c->setEditText(keep);
}

std::vector<std::string> combo_items(HWND combo)
{
    std::vector<std::string> out;
    platform_window* r = live_window(combo);
    if (auto* c = r ? qobject_cast<QComboBox*>(r->widget.data()) : nullptr)
        for (int i = 0; i < c->count(); ++i)
            out.push_back(typed(c->itemText(i), static_cast<std::size_t>(-1)));
    return out;
}

namespace {
QListWidget* list_widget(HWND list)
{
    platform_window* r = live_window(list);
    return r ? qobject_cast<QListWidget*>(r->widget.data()) : nullptr;
}
} // namespace

void list_reset(HWND list)
{
    if (auto* l = list_widget(list))
        l->clear();
}

void list_add(HWND list, std::string_view item)
{
    if (auto* l = list_widget(list))
        l->addItem(shown_on_one_line(item));
}

void list_set_item(HWND list, int index, std::string_view item)
{
    if (auto* l = list_widget(list); l && index >= 0 && index < l->count())
        l->item(index)->setText(shown_on_one_line(item));
}

int list_selection(HWND list)
{
    auto* l = list_widget(list);
    return l ? l->currentRow() : -1;
}

void list_select(HWND list, int index)
{
    if (auto* l = list_widget(list))
        l->setCurrentRow(index >= 0 && index < l->count() ? index : -1);
}

std::vector<std::string> list_items(HWND list)
{
    std::vector<std::string> out;
    if (auto* l = list_widget(list))
        for (int i = 0; i < l->count(); ++i)
            out.push_back(typed(l->item(i)->text(), static_cast<std::size_t>(-1)));
    return out;
}

void map_dialog_rect(HWND dlg, rect& r)
{
    platform_window* d = live_window(dlg);
    if (!d || !d->is_dialog)
        return;
    // The four edges are mapped one by one and in place, with the same rounding as map_rect, so
    // controls placed from these numbers line up with those from the template.
    r.left = mul_div(r.left, d->base_x, 4);
    r.right = mul_div(r.right, d->base_x, 4);
    r.top = mul_div(r.top, d->base_y, 8);
    r.bottom = mul_div(r.bottom, d->base_y, 8);
}

void move_window(HWND hwnd, int x, int y, int width, int height)
{
    platform_window* r = live_window(hwnd);
    if (!r || !r->widget)
        return;
    // A dialog's place is on the screen and its height includes the menu bar; a control's place is
    // in its parent. Sizes worked out from a small window can come out below zero, and for
    // controls these become 0.
    if (r->is_dialog)
        r->widget->setGeometry(x, y, width, height);
    else
        r->widget->setGeometry(x, y, std::max(0, width), std::max(0, height));
}

rect window_rect(HWND hwnd)
{
    platform_window* r = live_window(hwnd);
    if (!r || !r->widget)
        return {0, 0, 0, 0};
    QRect g = r->widget->geometry();
    // QRect::right() is the last pixel inside, one less than the edge wanted here. A control at 10
    // that is 5 wide ends at 15, not at 14.
    return {g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
}

void client_size(HWND hwnd, int& width, int& height)
{
    platform_window* r = live_window(hwnd);
    // For a dialog this is the area below the menu bar. Both sizes are set to 0 if the window is
    // gone.
    QWidget* w = r ? (r->is_dialog ? r->client : r->widget.data()) : nullptr;
    width = w ? w->width() : 0;
    height = w ? w->height() : 0;
}

// Place and size are pixels, not dialog units; map_dialog_rect converts them. The parent may be a
// control, and the new one is then placed inside it but still reports to the dialog and is found
// there by its id.
HWND create_control(control_kind kind, HWND parent, int id, std::string_view text, int x, int y,
                    int width, int height, unsigned style)
{
    platform_window* p = live_window(parent);
    if (!p || !p->widget)
        return nullptr;
    platform_window* dlg = p->is_dialog ? p : p->dialog;
    QWidget* into = p->is_dialog ? p->client : p->widget.data();
    return add_control(dlg, into, p, kind, id, text, QRect(x, y, width, height), style);
}

void status_set_parts(HWND status_bar, std::span<const int> right_edges)
{
    platform_window* r = live_window(status_bar);
    if (r && r->kind == control_kind::status_bar && r->widget)
        status_bar_set_parts(r->widget, right_edges);
}

std::string status_part_tooltip(HWND status_bar, int part)
{
    platform_window* r = live_window(status_bar);
    if (r && r->kind == control_kind::status_bar && r->widget)
        return typed(status_bar_tooltip(r->widget, part), 65536);
    return {};
}

std::string status_part_text(HWND status_bar, int part)
{
    platform_window* r = live_window(status_bar);
    if (r && r->kind == control_kind::status_bar && r->widget)
        return status_bar_text(r->widget, part);
    return {};
}

bool status_part_shown_whole(HWND status_bar, int part)
{
    platform_window* r = live_window(status_bar);
    return r && r->kind == control_kind::status_bar && r->widget &&
           status_bar_part_fits(r->widget, part);
}

int status_text_width(HWND status_bar, std::string_view text)
{
    platform_window* r = live_window(status_bar);
    if (!r || r->kind != control_kind::status_bar || !r->widget)
        return 0;
    // The part's frame and padding, and the size grip at the right end.
    return QFontMetrics(r->widget->font()).horizontalAdvance(shown_on_one_line(text)) + 40;
}

void progress_set_range(HWND progress, int low, int high)
{
    platform_window* r = live_window(progress);
    if (auto* p = r ? qobject_cast<QProgressBar*>(r->widget.data()) : nullptr)
        p->setRange(low, high);
}

int progress_position(HWND progress)
{
    platform_window* r = live_window(progress);
    auto* p = r ? qobject_cast<QProgressBar*>(r->widget.data()) : nullptr;
    return p ? p->value() : 0;
}

void updown_set_buddy(HWND updown, HWND buddy)
{
    platform_window* u = live_window(updown);
    platform_window* b = live_window(buddy);
    if (u && b && u->widget && b->widget)
        up_down_set_buddy(u->widget, b->widget);
}

void updown_set_range(HWND updown, int low, int high)
{
    platform_window* u = live_window(updown);
    if (u && u->widget)
        up_down_set_range(u->widget, low, high);
}

void updown_set_position(HWND updown, int position)
{
    platform_window* u = live_window(updown);
    if (u && u->widget)
        up_down_set_position(u->widget, position);
}

struct platform_font {
    QFont font;
};
struct platform_icon {
    QIcon icon;
};

font_handle variable_pitch_font()
{
    // One font for the whole program, made at the first call, so the handle stays good and callers
    // do not free it. The application has to exist by then, as Qt needs it for fonts.
    static platform_font f{dialog_font(nullptr, 8)};
    return &f;
}

void set_window_font(HWND hwnd, font_handle font, bool redraw)
{
    platform_window* r = live_window(hwnd);
    if (!r || !r->widget || !font)
        return;
    r->widget->setFont(font->font);
    if (redraw)
        r->widget->update();
}

icon_handle load_icon(const char* name)
{
    // Icons are named without regard to letter case.
    if (!name ||
        QString::fromUtf8(name).compare(QStringLiteral("KESTROVA"), Qt::CaseInsensitive) != 0)
        return nullptr;
    static platform_icon icon{application_icon()};
    return &icon;
}

void set_window_icon(HWND hwnd, icon_handle icon)
{
    platform_window* r = live_window(hwnd);
    if (r && r->widget && icon)
        r->widget->window()->setWindowIcon(icon->icon);
}

// --- for tests ---------------------------------------------------------------------------------

void set_modal_observer(std::function<void(const modal_event&)> o)
{
    observer = std::move(o);
}

void answer_message_box(HWND box, int answer)
{
    platform_window* r = live_window(box);
    if (!r || !r->box)
        return;
    QMessageBox::StandardButton which = answer == IDYES      ? QMessageBox::Yes
                                        : answer == IDNO     ? QMessageBox::No
                                        : answer == IDCANCEL ? QMessageBox::Cancel
                                                             : QMessageBox::Ok;
    // An answer for which the box has no button does nothing. The click goes the same way as a
    // user's, so the box finishes and its loop ends.
    if (QAbstractButton* b = r->box->button(which))
        b->click();
}

void click_item(HWND dlg, int id)
{
    if (auto* b = qobject_cast<QAbstractButton*>(item_widget(dlg, id)))
        b->click();
}

void mouse_click(HWND dlg, int id)
{
    QWidget* w = item_widget(dlg, id);
    if (!w)
        return;
    // A press in the middle of an editable combo box lands on its edit field, so that is where the
    // events go.
    if (auto* c = qobject_cast<QComboBox*>(w); c && c->lineEdit())
        w = c->lineEdit();
    w->window()->activateWindow();
    // What the application does for a real press: the focus goes where the
    // focus policy lets a click put it.
    if (w->isEnabled() && (w->focusPolicy() & Qt::ClickFocus) == Qt::ClickFocus)
        w->setFocus(Qt::MouseFocusReason);
    QPointF local = QRectF(w->rect()).center();
    QPointF global = w->mapToGlobal(local);
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(w, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(w, &release);
}

void press_key(HWND hwnd, key k)
{
    platform_window* r = live_window(hwnd);
    if (!r || !r->widget)
        return;
    QWidget* window = r->widget->window();
    QWidget* target = QApplication::focusWidget();
    // If the focus is in another window or nowhere, the key goes to the window itself, where
    // dialog_widget::keyPressEvent treats it as a key that no control wanted.
    if (!target || target->window() != window)
        target = window;
    int code = k == key::enter     ? Qt::Key_Return
               : k == key::escape  ? Qt::Key_Escape
               : k == key::f1      ? Qt::Key_F1
               : k == key::up      ? Qt::Key_Up
               : k == key::tab     ? Qt::Key_Tab
               : k == key::backtab ? Qt::Key_Backtab
               : k == key::space   ? Qt::Key_Space
                                   : Qt::Key_Down;
    Qt::KeyboardModifiers mods = k == key::backtab ? Qt::ShiftModifier : Qt::NoModifier;
    QString text = k == key::space ? QStringLiteral(" ") : QString();
    QKeyEvent press(QEvent::KeyPress, code, mods, text);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, code, mods, text);
    QApplication::sendEvent(target, &release);
}

void type_text(HWND hwnd, std::string_view text)
{
    platform_window* r = live_window(hwnd);
    if (!r || !r->widget)
        return;
    QString chars = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    for (QChar c : chars) {
        // Asked again for each character, because the procedure may move the focus in response to
        // the one before. The handle passed in is only checked for being alive; the text goes
        // wherever the focus is.
        QWidget* target = QApplication::focusWidget();
        if (!target)
            return;
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(target, &release);
        // Lets posted messages and focus notes run between characters, as they would between a
        // person's keystrokes.
        QCoreApplication::processEvents();
    }
}

int window_frame_width(HWND dlg)
{
    platform_window* d = live_window(dlg);
    return d && d->widget ? d->widget->window()->frameGeometry().width() : 0;
}

int caption_width_needed(HWND dlg)
{
    platform_window* d = live_window(dlg);
    if (!d || !d->widget || d->widget->windowTitle().isEmpty())
        return 0;
    return title_width_needed(d->widget->windowTitle(), d->widget->font());
}

void open_combo_list(HWND combo)
{
    platform_window* r = live_window(combo);
    auto* c = r ? qobject_cast<QComboBox*>(r->widget.data()) : nullptr;
    if (!c)
        return;
    // A press on the arrow: the focus comes with the press, then the list
    // opens, before the event loop has delivered anything else.
    c->window()->activateWindow();
    c->setFocus(Qt::MouseFocusReason);
    // Four pixels from the right edge is on the arrow; a press further left would fall on the edit
    // field.
    QPointF local(c->width() - 4, c->height() / 2.0);
    QMouseEvent press(QEvent::MouseButtonPress, local, c->mapToGlobal(local), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(c, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, local, c->mapToGlobal(local), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(c, &release);
}

int combo_list_rows_shown(HWND combo)
{
    platform_window* r = live_window(combo);
    auto* c = r ? qobject_cast<QComboBox*>(r->widget.data()) : nullptr;
    if (!c || !c->view() || !c->view()->isVisible())
        return 0;
    // At least 1, so that an empty list does not lead to a division by zero. A view 90 high with
    // rows of 18 shows 5 of 12 items, and a list of 3 counts as 3.
    int row = std::max(1, c->view()->sizeHintForRow(0));
    return std::min(c->count(), c->view()->viewport()->height() / row);
}

void close_combo_list(HWND combo)
{
    platform_window* r = live_window(combo);
    if (auto* c = r ? qobject_cast<QComboBox*>(r->widget.data()) : nullptr)
        c->hidePopup();
}

void choose_menu_item(HWND dlg, int id)
{
    platform_window* d = live_window(dlg);
    if (!d)
        return;
    auto it = d->menu_actions.find(id);
    // trigger sends the item's WM_COMMAND through the connection made in build_menu. A grayed item
    // is left alone, as the user could not choose it either.
    if (it != d->menu_actions.end() && it->second->isEnabled())
        it->second->trigger();
}

std::string menu_item_shortcut(HWND dlg, int id)
{
    platform_window* d = live_window(dlg);
    if (!d)
        return {};
    auto it = d->menu_actions.find(id);
    if (it == d->menu_actions.end() || !it->second->isShortcutVisibleInContextMenu())
        return {};
    return typed(it->second->shortcut().toString(QKeySequence::PortableText), 64);
}

bool menu_item_enabled(HWND dlg, int id)
{
    platform_window* d = live_window(dlg);
    if (!d)
        return false;
    auto it = d->menu_actions.find(id);
    return it != d->menu_actions.end() && it->second->isEnabled();
}

void enable_menu_item(HWND dlg, int id, bool enabled)
{
    platform_window* d = live_window(dlg);
    if (!d)
        return;
    auto it = d->menu_actions.find(id);
    if (it != d->menu_actions.end())
        it->second->setEnabled(enabled);
}

std::string menu_item_text(HWND dlg, int id)
{
    platform_window* d = live_window(dlg);
    if (!d)
        return {};
    auto it = d->menu_actions.find(id);
    return it == d->menu_actions.end() ? std::string() : typed(it->second->text(), 4096);
}

void resize_client(HWND dlg, int width, int height)
{
    platform_window* d = live_window(dlg);
    if (!d || !d->is_dialog || !d->widget)
        return;
    int top = d->menu_bar ? d->menu_bar->sizeHint().height() : 0;
    d->widget->resize(width, height + top);
}

bool is_password_field(HWND dlg, int id)
{
    auto* e = qobject_cast<QLineEdit*>(item_widget(dlg, id));
    return e && e->echoMode() == QLineEdit::Password;
}

// Runs events until done says so or ms have passed, and returns whether done came true. Events are
// handled and done is asked at least once even with ms 0. Without a condition it runs for the full
// time.
bool pump_messages_until(const std::function<bool()>& done, int ms)
{
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::milliseconds(ms);
    QTimer tick;
    tick.start(5); // wakes the wait below at least this often
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (done && done())
            return true;
        if (clock::now() >= deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

void pump_messages(int ms)
{
    pump_messages_until(nullptr, ms);
}

bool save_window_image(HWND hwnd, const char* path)
{
    platform_window* r = live_window(hwnd);
    // A message box's own widget is taken first. For a control the picture shows the whole window
    // it is in.
    QWidget* w = r ? (r->box ? static_cast<QWidget*>(r->box) : r->widget.data()) : nullptr;
    if (!w)
        return false;
    return w->window()->grab().save(QString::fromUtf8(path), "PNG");
}

std::string pane_bytes(HWND pane)
{
    platform_window* r = live_window(pane);
    return r && r->widget ? pane_all_bytes(r->widget) : std::string();
}

std::string pane_shown_text(HWND pane)
{
    platform_window* r = live_window(pane);
    return r && r->widget ? pane_all_shown(r->widget) : std::string();
}

std::string pane_selected_text(HWND pane)
{
    platform_window* r = live_window(pane);
    return r && r->widget ? pane_selection_shown(r->widget) : std::string();
}

// Runs a ready-made QDialog, such as a message box, through the same records and loops as the
// template dialogs. On return the record is still registered and the modal count still raised, so
// the caller can read the answer and has to undo both with modal_closed and destroy_window.
platform_window* run_modal_dialog(QDialog* dialog, platform_window* owner,
                                  void (*mark)(platform_window& rec, QDialog* dialog),
                                  modal_event e)
{
    auto rec = std::make_unique<platform_window>();
    rec->widget = dialog;
    rec->parent = owner;
    // The caller's chance to fill in the fields particular to its kind of dialog, before the
    // record can be found by others.
    mark(*rec, dialog);
    platform_window* r = rec.get();
    register_window(std::move(rec));
    QObject::connect(dialog, &QDialog::finished, dialog, [r] {
        if (!live_window(r))
            return;
        // Set when the dialog is answered. If a quit stopped the loop instead, ended is still
        // false on return, which tells the two cases apart.
        r->ended = true;
        if (r->loop)
            r->loop->exit(0);
    });

    modal_opened();
    dialog->show();
    e.window = r;
    e.owner = owner;
    notify_modal_observer(e);
    run_nested_loop(r);
    return r;
}

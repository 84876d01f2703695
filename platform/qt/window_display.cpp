// The display surface of the desktop window: the engine's status texts,
// progress, pane operations and message boxes carried out on the controls
// its handles name. A message box is modal and runs a nested loop; while it
// is open, the window's timers wait.
#include "qt_layer.h"

#include <QAbstractButton>
#include <QEventLoop>
#include <QGridLayout>
#include <QMessageBox>
#include <QProgressBar>
#include <QSpacerItem>

#include <algorithm>
#include <vector>

namespace {

// Captions of the engine's messages that name the system call that failed:
// on screen, what went wrong in a user's words. The engine's texts under
// them already say which file or folder it was.
std::string_view caption_in_words(std::string_view caption)
{
    // The match is exact and case-sensitive. The replacement words are views of literals, so they
    // stay valid for the life of the program.
    static constexpr struct {
        std::string_view call, words;
    } table[] = {
        {"CreateDirectory() error", "Can't create a folder"},
        {"fopen() error", "File error"},
        {"fgets() error", "File error"},
        {"stat() error", "File error"},
        {"rename() error", "File error"},
        {"unlink() error", "File error"},
        {"recv() error", "Connection error"},
    };
    for (const auto& t : table)
        if (caption == t.call)
            return t.words;
    // A caption not in the table comes back as the same view, so the result may live no longer
    // than the caller's own text.
    return caption;
}

// Off until record_status_texts turns it on. While it is off, note_status_text drops what it is
// given and the history stays as it was.
bool recording = false;
std::vector<status_record> history;

QWidget* widget_of(HWND hwnd)
{
    platform_window* r = live_window(hwnd);
    return r ? r->widget.data() : nullptr;
}

// Turns the button that closed a box into the ID the caller expects. A button outside the four
// counts as the answer that commits to least: No for a yes/no box, OK otherwise.
int answer_of(QMessageBox::StandardButton b, bool yes_no)
{
    switch (b) {
    case QMessageBox::Yes:
        return IDYES;
    case QMessageBox::No:
        return IDNO;
    case QMessageBox::Cancel:
        return IDCANCEL;
    case QMessageBox::Ok:
        return IDOK;
    default:
        return yes_no ? IDNO : IDOK;
    }
}

std::function<void(const progress_record&)>& counts_observer()
{
    static std::function<void(const progress_record&)> f;
    return f;
}

struct window_surface : display_surface {
    HWND dlg_item(HWND dlg, int id) override { return dialog_item(dlg, id); }

    void status_text(HWND status_bar, int part, std::string_view text) override
    {
        // Recorded before the handle is looked up, so a text sent to a status bar that no longer
        // exists still shows up in the history.
        note_status_text(part, text);
        if (QWidget* w = widget_of(status_bar))
            status_bar_set_text(w, part, text);
    }

    void progress(HWND progress_bar, int percent) override
    {
        // QProgressBar ignores a value outside its range, which would leave the bar where it was.
        // Clamping moves it to the end instead: with a range of 0 to 100, a percent of 130 is
        // drawn as 100.
        if (auto* p = qobject_cast<QProgressBar*>(widget_of(progress_bar)))
            p->setValue(std::clamp(percent, p->minimum(), p->maximum()));
    }

    void progress_counts(HWND, const progress_record& r) override
    {
        if (counts_observer())
            counts_observer()(r);
    }

    void pane_clear(HWND pane) override { pane_clear_text(widget_of(pane)); }
    void pane_append(HWND pane, std::string_view text) override
    {
        pane_append_text(widget_of(pane), text);
    }
    void pane_limit(HWND pane, std::size_t bytes) override
    {
        pane_set_limit(widget_of(pane), bytes);
    }
    void pane_caret(HWND pane, long position) override
    {
        pane_set_caret(widget_of(pane), position);
    }
    long pane_find_and_show(HWND pane, long from, std::string_view text) override
    {
        return pane_find(widget_of(pane), from, text);
    }

    int message_box(HWND owner, std::string_view text, std::string_view caption,
                    unsigned style) override
    {
        platform_window* o = live_window(owner);
        QWidget* parent = o && o->widget ? o->widget->window() : nullptr;
        bool yes_no = (style & 0x0f) == MB_YESNO;

        caption = caption_in_words(caption);
        auto* box = new QMessageBox(parent);
        box->setWindowTitle(shown(caption));
        box->setTextFormat(Qt::PlainText); // the engine's texts are never markup
        box->setText(shown(text));
        switch (style & 0xf0) {
        case MB_ICONSTOP:
            box->setIcon(QMessageBox::Critical);
            break;
        case MB_ICONQUESTION:
            box->setIcon(QMessageBox::Question);
            break;
        case MB_ICONEXCLAMATION:
            box->setIcon(QMessageBox::Warning);
            break;
        case MB_ICONINFORMATION:
            box->setIcon(QMessageBox::Information);
            break;
        default:
            break;
        }
        box->setStandardButtons(yes_no ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok);
        box->setWindowModality(Qt::ApplicationModal);
        // A box sizes itself by its text; a short text under a longer
        // caption would leave the caption cut by the window manager.
        if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
            int needed = title_width_needed(box->windowTitle(), box->font());
            grid->addItem(new QSpacerItem(needed, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                          grid->rowCount(), 0, 1, grid->columnCount());
        }

        platform_window* r = run_modal_dialog(
            box, o,
            [](platform_window& rec, QDialog* d) { rec.box = static_cast<QMessageBox*>(d); },
            {modal_event::message_box, nullptr, nullptr, 0, std::string(text), std::string(caption),
             style});
        QAbstractButton* clicked = box->clickedButton();
        int answer =
            clicked ? answer_of(box->standardButton(clicked), yes_no) : (yes_no ? IDNO : IDOK);
        forget_window(r);
        box->hide();
        box->deleteLater();
        modal_closed();
        activate_owner(owner);
        return answer;
    }
};

} // namespace

display_surface* window_display()
{
    static window_surface surface;
    return &surface;
}

void note_status_text(int part, std::string_view text)
{
    if (recording)
        history.push_back({part, std::string(text)});
}

void record_status_texts(bool on)
{
    // The history is emptied when recording is switched off as well as on, so a test has to fetch
    // the texts before it stops recording.
    recording = on;
    history.clear();
}

std::vector<status_record> recorded_status_texts()
{
    return history;
}

void set_progress_counts_observer(std::function<void(const progress_record&)> observer)
{
    counts_observer() = std::move(observer);
}

// File choosers: Qt's own file dialog (not the desktop's, so that it works
// offscreen and its modality is ours), run in a nested loop as a message box
// is, so that the window's timers wait while it is open and tests can answer
// it.
#include "qt_layer.h"

#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QStringList>

namespace {

// Builds the dialog, runs it modally and returns the chosen path, or an empty string when nothing
// was chosen. Opening and saving share this path and differ in mode and suggestion. The record
// from run_modal_dialog is marked as a chooser, which lets answer_file_chooser recognise it, store
// a path and end the loop; that answer is then taken before the dialog's own result.
std::string run_chooser(HWND owner, std::string_view caption, std::string_view suggested,
                        std::string_view filter, bool saving)
{
    platform_window* o = live_window(owner);
    QWidget* parent = o && o->widget ? o->widget->window() : nullptr;

    auto* chooser = new QFileDialog(parent, shown(caption));
    chooser->setOption(QFileDialog::DontUseNativeDialog, true);
    chooser->setAcceptMode(saving ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    chooser->setFileMode(saving ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    if (!filter.empty())
        chooser->setNameFilters({shown(filter), QStringLiteral("All files (*)")});
    // decodeName here and encodeName on the result keep paths in the file system's own encoding.
    if (!suggested.empty())
        chooser->selectFile(QFile::decodeName(
            QByteArray(suggested.data(), static_cast<qsizetype>(suggested.size()))));
    chooser->setWindowModality(Qt::ApplicationModal);

    platform_window* r =
        run_modal_dialog(chooser, o, [](platform_window& rec, QDialog*) { rec.chooser = true; },
                         {modal_event::file_chooser, nullptr, nullptr, 0, std::string(suggested),
                          std::string(caption), 0});
    std::string path;
    // An answer given from code ends the loop without accepting the dialog, so the dialog's result
    // would not show it.
    if (r->answered) {
        path = r->answer;
    } else if (chooser->result() == QDialog::Accepted) {
        QStringList files = chooser->selectedFiles();
        if (!files.isEmpty())
            path = QFile::encodeName(files.first()).toStdString();
    }
    // The answer has been copied out of the record by now, so the record can go before the dialog
    // does.
    forget_window(r);
    chooser->hide();
    chooser->deleteLater();
    modal_closed();
    activate_owner(owner);
    return path;
}

} // namespace

std::string choose_file_to_open(HWND owner, std::string_view caption, std::string_view filter)
{
    return run_chooser(owner, caption, {}, filter, false);
}

std::string choose_file_to_save(HWND owner, std::string_view caption, std::string_view suggested,
                                std::string_view filter)
{
    return run_chooser(owner, caption, suggested, filter, true);
}

// Ignored unless the window is a chooser still waiting, so the first answer stands. An empty path
// reads as a cancelled choice.
void answer_file_chooser(HWND chooser, std::string_view path)
{
    platform_window* r = live_window(chooser);
    if (!r || !r->chooser || r->ended)
        return;
    r->answered = true;
    r->answer = std::string(path);
    r->ended = true;
    if (r->loop)
        r->loop->exit(0);
}

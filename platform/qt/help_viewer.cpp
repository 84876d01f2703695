// The help viewer: a window of its own that shows the help page, an HTML
// file of ours. The page is looked for where the program was asked to look
// (relative to the working folder), then in the folders the build names:
// the installed data folder and the source tree.
#include "qt_layer.h"

#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QTextBrowser>
#include <QVBoxLayout>

#include <string>
#include <vector>

namespace {

QPointer<QDialog> viewer;
QTextBrowser* browser = nullptr;
std::string shown_file;

std::vector<QString> places_for(const char* path)
{
    std::vector<QString> places{QString::fromUtf8(path)};
#ifdef KESTROVA_HELP_PLACES
    // A list of folders separated by '|'.
    for (const QString& folder :
         QString::fromUtf8(KESTROVA_HELP_PLACES).split(QChar('|'), Qt::SkipEmptyParts))
        places.push_back(folder + QChar('/') + QString::fromUtf8(path));
#endif
    return places;
}

} // namespace

void open_help(HWND owner, const char* path)
{
    (void)owner; // the viewer is a window of its own, as a help program is
    if (!viewer) {
        viewer = new QDialog(nullptr, Qt::Window);
        viewer->setAttribute(Qt::WA_DeleteOnClose);
        viewer->setWindowTitle(QStringLiteral("Kestrova Help"));
        viewer->setWindowIcon(application_icon());
        auto* layout = new QVBoxLayout(viewer);
        layout->setContentsMargins(0, 0, 0, 0);
        browser = new QTextBrowser(viewer);
        browser->setOpenExternalLinks(false);
        layout->addWidget(browser);
        viewer->resize(600, 520);
    }
    shown_file.clear();
    for (const QString& place : places_for(path)) {
        QFile f(place);
        if (f.open(QIODevice::ReadOnly)) {
            browser->setSearchPaths({QFileInfo(place).absolutePath()});
            browser->setHtml(QString::fromUtf8(f.readAll()));
            shown_file = QFileInfo(place).absoluteFilePath().toStdString();
            break;
        }
    }
    if (shown_file.empty()) {
        browser->setPlainText(QStringLiteral("Can't open the help file ") +
                              QString::fromUtf8(path));
        shown_file = std::string("(missing) ") + path;
    }
    viewer->show();
    viewer->raise();
    viewer->activateWindow();
}

std::string help_viewer_file()
{
    return viewer && viewer->isVisible() ? shown_file : std::string();
}

void close_help_viewer()
{
    if (viewer)
        delete viewer.data();
}

// open_with_desktop through QDesktopServices (the desktop's xdg-open).
#include "platform/desktop.h"
#include "qt_layer.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>

#include <QDesktopServices>
#include <QDir>
#include <QUrl>

namespace {

// Opens a path with the desktop and turns files dropped on a window into messages. An opener that
// has been set replaces the desktop call and receives the path just as the caller gave it;
// otherwise the path is made absolute first. For drops, an event filter on the window and its
// controls accepts drags that carry URLs and sends one message for each local file.
std::function<bool(const std::string&)>& opener()
{
    static std::function<bool(const std::string&)> f;
    return f;
}

} // namespace

// An empty function brings back the desktop's own opening.
void set_desktop_opener(std::function<bool(const std::string&)> f)
{
    opener() = std::move(f);
}

bool open_with_desktop(const std::string& path)
{
    if (opener())
        return opener()(path);
    QString absolute = QDir::current().absoluteFilePath(QString::fromStdString(path));
    return QDesktopServices::openUrl(QUrl::fromLocalFile(absolute));
}

namespace {

class drop_filter : public QObject {
  public:
    drop_filter(QObject* parent, HWND d, unsigned m) : QObject(parent), dlg(d), message(m) {}

  protected:
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (e->type() == QEvent::DragEnter || e->type() == QEvent::DragMove) {
            // Drag enter and move events derive from QDropEvent, so one cast serves both.
            auto* d = static_cast<QDropEvent*>(e);
            if (d->mimeData()->hasUrls()) {
                d->acceptProposedAction();
                return true;
            }
        } else if (e->type() == QEvent::Drop) {
            auto* d = static_cast<QDropEvent*>(e);
            const QList<QUrl> urls = d->mimeData()->urls();
            d->acceptProposedAction();
            for (const QUrl& u : urls) {
                if (!u.isLocalFile() || !live_window(dlg))
                    continue;
                std::string path = u.toLocalFile().toStdString();
                // The pointer is into a string that ends with this pass of the loop, so a receiver
                // that keeps the path must copy it.
                send_message(dlg, message, 0, reinterpret_cast<LPARAM>(path.c_str()));
            }
            return true;
        }
        return QObject::eventFilter(o, e);
    }

  private:
    HWND dlg;
    unsigned message;
};

} // namespace

// Only controls that exist now are covered, so call this after they are made. Each filter belongs
// to the widget it watches and goes with it.
void accept_dropped_files(platform_window* dlg, unsigned message)
{
    platform_window* r = live_window(dlg);
    if (!r || !r->widget)
        return;
    QWidget* w = r->widget;
    w->setAcceptDrops(true);
    w->installEventFilter(new drop_filter(w, dlg, message));
    // The controls pass a drop on to the window.
    for (QWidget* child : w->findChildren<QWidget*>()) {
        child->setAcceptDrops(true);
        child->installEventFilter(new drop_filter(child, dlg, message));
    }
}

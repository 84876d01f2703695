// Socket events and host lookups as window messages.
//
// A watched socket first waits to become writable: that is its connection
// made or failed (SO_ERROR tells which), reported as FD_CONNECT. From then on
// a read notifier reports FD_READ while data is waiting; the engine reads at
// most one chunk per message and the notifier, being level-triggered, comes
// again while data is left. When a peek finds the peer's end of stream (or a
// reset), FD_CLOSE is reported once and the socket is watched no more.
//
// Host names are looked up by QHostInfo, which never blocks the window; the
// answer is written where the caller asked only when its message is
// delivered, so a lookup that is no longer wanted cannot overwrite a newer
// one's answer.
//
// While a modal dialog or message box is open all of this waits: notifiers
// are switched off, and finished lookups are kept until the last one closes.
#include "qt_layer.h"

#include "platform/resolve.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QHostInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <deque>
#include <map>
#include <sys/socket.h>
#include <vector>

namespace {

struct socket_watch {
    SOCKET s = INVALID_SOCKET;
    HWND hwnd = nullptr;
    unsigned message = 0;
    long events = 0;
    enum { connecting, open, closed } phase = connecting;
    QSocketNotifier* read = nullptr;
    QSocketNotifier* write = nullptr;
    unsigned serial = 0;
};

std::map<SOCKET, socket_watch> watches;
unsigned next_serial = 0;
bool paused = false;

struct finished_lookup {
    HWND hwnd;
    unsigned message;
    task_handle handle;
    host_entry* out;
    std::uint32_t address;
    unsigned error;
};
std::deque<finished_lookup> held_lookups;
task_handle next_task = 0;

void apply(socket_watch& w)
{
    if (w.write)
        w.write->setEnabled(!paused && w.phase == socket_watch::connecting);
    if (w.read)
        w.read->setEnabled(!paused && w.phase == socket_watch::open);
}

void drop(SOCKET s)
{
    auto it = watches.find(s);
    if (it == watches.end())
        return;
    for (QSocketNotifier* n : {it->second.read, it->second.write}) {
        if (n) {
            n->setEnabled(false);
            n->deleteLater(); // it may be the one whose signal is running
        }
    }
    watches.erase(it);
}

socket_watch* current(SOCKET s, unsigned serial)
{
    auto it = watches.find(s);
    return it != watches.end() && it->second.serial == serial ? &it->second : nullptr;
}

void deliver(HWND hwnd, unsigned message, SOCKET s, long event, int error)
{
    if (live_window(hwnd))
        send_message(hwnd, message, static_cast<WPARAM>(s),
                     make_lparam(static_cast<unsigned>(event), static_cast<unsigned>(error)));
}

void on_writable(SOCKET s, unsigned serial)
{
    socket_watch* w = current(s, serial);
    if (!w || w->phase != socket_watch::connecting)
        return;
    int error = connect_outcome(s);
    w->phase = error ? socket_watch::closed : socket_watch::open;
    apply(*w);
    HWND hwnd = w->hwnd;
    unsigned message = w->message;
    long events = w->events;
    if (events & FD_CONNECT)
        deliver(hwnd, message, s, FD_CONNECT, error);
    if (!error && (events & FD_WRITE) && current(s, serial))
        deliver(hwnd, message, s, FD_WRITE, 0);
}

void on_readable(SOCKET s, unsigned serial)
{
    socket_watch* w = current(s, serial);
    if (!w || w->phase != socket_watch::open)
        return;
    char c;
    ssize_t n = ::recv(static_cast<int>(s), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n > 0) {
        if (w->events & FD_READ)
            deliver(w->hwnd, w->message, s, FD_READ, 0);
        return;
    }
    int error = n < 0 ? errno : 0;
    w->phase = socket_watch::closed;
    apply(*w);
    if (w->events & FD_CLOSE)
        deliver(w->hwnd, w->message, s, FD_CLOSE, error);
}

void deliver_lookup(const finished_lookup& f)
{
    if (open_modal_count() > 0) {
        held_lookups.push_back(f);
        return;
    }
    if (!live_window(f.hwnd))
        return;
    if (f.error == 0 && f.out)
        f.out->address = f.address;
    send_message(f.hwnd, f.message, static_cast<WPARAM>(f.handle), make_lparam(0, f.error));
}

} // namespace

int async_select(SOCKET s, HWND hwnd, unsigned message, long events)
{
    drop(s);
    if (events == 0)
        return 0;
    if (s == INVALID_SOCKET || net_set_nonblocking(s) != 0)
        return -1;
    socket_watch w;
    w.s = s;
    w.hwnd = hwnd;
    w.message = message;
    w.events = events;
    w.serial = ++next_serial;
    unsigned serial = w.serial;
    auto fd = static_cast<qintptr>(s);
    w.write = new QSocketNotifier(fd, QSocketNotifier::Write, qApp);
    w.read = new QSocketNotifier(fd, QSocketNotifier::Read, qApp);
    QObject::connect(w.write, &QSocketNotifier::activated, qApp,
                     [s, serial] { on_writable(s, serial); });
    QObject::connect(w.read, &QSocketNotifier::activated, qApp,
                     [s, serial] { on_readable(s, serial); });
    auto [it, added] = watches.insert_or_assign(s, w);
    (void)added;
    apply(it->second);
    return 0;
}

void pause_socket_watches()
{
    paused = true;
    for (auto& [s, w] : watches)
        apply(w);
}

void resume_socket_watches()
{
    paused = false;
    for (auto& [s, w] : watches)
        apply(w);
    // Lookups that finished meanwhile come from the event loop, never from
    // inside whatever closed the modal.
    QTimer::singleShot(0, qApp, [] {
        while (!held_lookups.empty() && open_modal_count() == 0) {
            finished_lookup f = held_lookups.front();
            held_lookups.pop_front();
            deliver_lookup(f);
        }
    });
}

void forget_watches_of(HWND hwnd)
{
    std::vector<SOCKET> gone;
    for (auto& [s, w] : watches)
        if (w.hwnd == hwnd)
            gone.push_back(s);
    for (SOCKET s : gone)
        drop(s);
    std::erase_if(held_lookups, [hwnd](const finished_lookup& f) { return f.hwnd == hwnd; });
}

task_handle start_name_lookup(HWND hwnd, unsigned message, const char* name, host_entry* out)
{
    if (!name || !*name || !live_window(hwnd))
        return 0;
    task_handle handle = ++next_task;
    QHostInfo::lookupHost(QString::fromUtf8(name), qApp, [=](const QHostInfo& info) {
        finished_lookup f{hwnd, message, handle, out, 0, 0};
        if (info.error() == QHostInfo::HostNotFound) {
            f.error = LOOKUP_HOST_NOT_FOUND;
        } else if (info.error() != QHostInfo::NoError) {
            f.error = LOOKUP_TRY_AGAIN;
        } else {
            f.error = LOOKUP_NO_ADDRESS;
            for (const QHostAddress& a : info.addresses()) {
                bool ipv4 = false;
                quint32 v4 = a.toIPv4Address(&ipv4);
                if (ipv4) {
                    f.address = htonl(v4);
                    f.error = 0;
                    break;
                }
            }
        }
        deliver_lookup(f);
    });
    return handle;
}

task_handle start_known_address(HWND hwnd, unsigned message, std::uint32_t address, host_entry* out)
{
    if (!live_window(hwnd))
        return 0;
    task_handle handle = ++next_task;
    QTimer::singleShot(0, qApp, [=] { deliver_lookup({hwnd, message, handle, out, address, 0}); });
    return handle;
}

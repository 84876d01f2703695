// The controls Qt has no ready equal for: the status bar with parts at set
// right edges, the up-down control that steps the number in its buddy edit
// field, and the application icon.
#include "qt_layer.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSizeGrip>
#include <QToolButton>

#include <vector>

namespace {

// Lays out status parts, steps a number in an edit field, frames a group and paints the icon, all
// behind free functions that take and return plain QWidget pointers. The set and get functions
// find the real class by dynamic_cast, so another kind of widget, or null, is left alone. In the
// status bar, new edges and resizes both end in place_parts. In the up-down control, arrow clicks
// and keys meet in step, which reads the number typed in the buddy field, moves it by one and
// hands it to set_position, which limits it and writes it back.
class status_widget : public QWidget {
  public:
    status_widget(QWidget* parent, unsigned style) : QWidget(parent)
    {
        if (style & STYLE_SIZE_GRIP)
            grip = new QSizeGrip(this);
        // One part over the whole width until the caller sets others. The grip must exist by now,
        // because placing the parts leaves room for it.
        set_parts({-1});
    }

    // Labels are only added, never removed: surplus ones are hidden and keep their text, so going
    // from three parts to one and back shows the old texts again. labels and texts grow together
    // and are never shorter than right_edges, which place_parts relies on when it indexes labels.
    void set_parts(std::vector<int> edges)
    {
        right_edges = std::move(edges);
        while (labels.size() < right_edges.size()) {
            auto* l = new QLabel(this);
            l->setTextFormat(Qt::PlainText);
            l->setFrameStyle(QFrame::Panel | QFrame::Sunken);
            l->setIndent(3);
            l->lower(); // a child laid over a part (the progress bar) stays on top
            l->show();
            labels.push_back(l);
            texts.emplace_back();
        }
        for (std::size_t i = 0; i < labels.size(); ++i)
            labels[i]->setVisible(i < right_edges.size());
        place_parts();
    }

    void set_text(int part, std::string_view text)
    {
        if (part < 0 || static_cast<std::size_t>(part) >= labels.size())
            return;
        // The text is kept as given, since the label holds only its one-line form and text() must
        // return the original. A hidden part accepts text too.
        texts[static_cast<std::size_t>(part)] = std::string(text);
        QLabel* l = labels[static_cast<std::size_t>(part)];
        l->setText(shown_on_one_line(text));
        // A part is narrower than many of its texts: the whole text is
        // there to read when the pointer rests on it.
        l->setToolTip(l->text());
    }

    QString tooltip(int part) const
    {
        if (part < 0 || static_cast<std::size_t>(part) >= labels.size())
            return {};
        return labels[static_cast<std::size_t>(part)]->toolTip();
    }

    // The width needed is the text plus indent and frame on both sides. The answer is false for a
    // hidden part, and also while the bar itself is not yet on screen.
    bool fits(int part) const
    {
        if (part < 0 || static_cast<std::size_t>(part) >= labels.size())
            return false;
        const QLabel* l = labels[static_cast<std::size_t>(part)];
        int needed = QFontMetrics(l->font()).horizontalAdvance(l->text()) + 2 * l->indent() +
                     2 * l->frameWidth();
        return l->isVisible() && needed <= l->width();
    }

    std::string text(int part) const
    {
        if (part < 0 || static_cast<std::size_t>(part) >= texts.size())
            return {};
        return texts[static_cast<std::size_t>(part)];
    }

  protected:
    void resizeEvent(QResizeEvent*) override { place_parts(); }

  private:
    // Each part starts where the one before ended, less a gap of 2 pixels. A negative edge means
    // as far as the grip: in a bar 400 wide with a 16 pixel grip, edges {100, -1} give parts at 0
    // and 100, 98 and 282 wide. An edge past the bar is cut to its width, and a part left without
    // room gets width 0.
    void place_parts()
    {
        int grip_width = grip ? grip->sizeHint().width() : 0;
        int left = 0;
        for (std::size_t i = 0; i < right_edges.size(); ++i) {
            int right =
                right_edges[i] < 0 ? width() - grip_width : std::min(right_edges[i], width());
            labels[i]->setGeometry(left, 2, std::max(0, right - left - 2), height() - 2);
            left = right;
        }
        if (grip) {
            QSize g = grip->sizeHint();
            grip->setGeometry(width() - g.width(), height() - g.height(), g.width(), g.height());
        }
    }

    std::vector<int> right_edges;
    std::vector<QLabel*> labels;
    std::vector<std::string> texts;
    QSizeGrip* grip = nullptr;
};

class updown_widget : public QWidget {
  public:
    updown_widget(QWidget* parent, unsigned style_bits) : QWidget(parent), style(style_bits)
    {
        up = make_arrow(Qt::UpArrow, +1);
        down = make_arrow(Qt::DownArrow, -1);
    }

    // Only a QLineEdit can be a buddy; with any other widget the control steps just its own
    // position. Style bits decide the rest, so they have to be known at construction.
    void set_buddy(QWidget* w)
    {
        buddy = qobject_cast<QLineEdit*>(w);
        if (!buddy)
            return;
        if (style & STYLE_ALIGN_RIGHT) {
            // At the buddy's right edge, the buddy made narrower to make room.
            QRect g = buddy->geometry();
            // Never more than half the field: a field 100 wide at x 10 shrinks to 84 with the
            // arrows at x 94, while one 20 wide is split 10 and 10. The geometry is copied
            // directly, so both widgets need the same parent. Each call narrows the field anew.
            int width = std::min(16, g.width() / 2);
            buddy->setGeometry(g.x(), g.y(), g.width() - width, g.height());
            setGeometry(g.x() + g.width() - width, g.y(), width, g.height());
        }
        if (style & STYLE_ARROW_KEYS)
            buddy->installEventFilter(this);
        raise();
    }

    // The bounds may come in either order, as their users sort them. The current position is not
    // moved into the new range until the next set_position or step.
    void set_range(int lo, int hi)
    {
        low = lo;
        high = hi;
    }

    void set_position(int p)
    {
        position = std::clamp(p, std::min(low, high), std::max(low, high));
        if ((style & STYLE_BUDDY_INT) && buddy)
            buddy->setText(QString::number(position));
    }

  protected:
    void resizeEvent(QResizeEvent*) override
    {
        int half = height() / 2;
        // The lower arrow takes the odd pixel: a height of 21 is split into 10 and 11.
        up->setGeometry(0, 0, width(), half);
        down->setGeometry(0, half, width(), height() - half);
    }

    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (watched == buddy && e->type() == QEvent::KeyPress) {
            auto* k = static_cast<QKeyEvent*>(e);
            if (k->key() == Qt::Key_Up || k->key() == Qt::Key_Down) {
                step(k->key() == Qt::Key_Up ? +1 : -1);
                // The key is consumed here, so the edit field does not act on it as well.
                return true;
            }
        }
        return QWidget::eventFilter(watched, e);
    }

  private:
    QToolButton* make_arrow(Qt::ArrowType type, int direction)
    {
        auto* b = new QToolButton(this);
        b->setArrowType(type);
        // The arrows take no focus themselves; it goes to the buddy by the handler of pressed,
        // which comes before clicked and so before the step. Auto-repeat makes a held arrow go on
        // stepping.
        b->setFocusPolicy(Qt::NoFocus);
        b->setAutoRepeat(true);
        QObject::connect(b, &QToolButton::pressed, b, [this] {
            // A click on the arrows puts the focus into the buddy field.
            if (buddy && !buddy->hasFocus())
                buddy->setFocus(Qt::MouseFocusReason);
        });
        QObject::connect(b, &QToolButton::clicked, b, [this, direction] { step(direction); });
        return b;
    }

    // A number typed by the user wins over the stored position; text that is no number falls back
    // to it. With range 0 to 100, up from 100 gives 101, which becomes 100, or 0 with STYLE_WRAP.
    // A typed 250 is out of range either way: up or down, it ends at 100, or at 0 when wrapping.
    void step(int direction)
    {
        int current = position;
        if ((style & STYLE_BUDDY_INT) && buddy) {
            bool ok = false;
            int typed_value = buddy->text().trimmed().toInt(&ok);
            if (ok)
                current = typed_value;
        }
        int next = current + direction;
        int lo = std::min(low, high), hi = std::max(low, high);
        if (next > hi)
            next = (style & STYLE_WRAP) ? lo : hi;
        if (next < lo)
            next = (style & STYLE_WRAP) ? hi : lo;
        set_position(next);
    }

    unsigned style;
    QLineEdit* buddy = nullptr;
    QToolButton* up = nullptr;
    QToolButton* down = nullptr;
    int low = 0, high = 100, position = 0;
};

// A group box drawn the classic way: an etched frame whose top line runs
// through the middle of the title. It only draws; clicks go through it.
class group_frame : public QWidget {
  public:
    group_frame(QWidget* parent, const QString& text) : QWidget(parent), title(text)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    void set_title(const QString& text)
    {
        title = text;
        update();
    }
    QString text() const { return title; }

  protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        QFontMetrics fm(font());
        int top = fm.height() / 2;
        // Two outlines one pixel apart make the etched look. In a box 100 wide the darker one
        // spans columns 0 to 98 and the lighter one 1 to 99; the extra -1 is there because
        // drawRect paints one pixel more than the rectangle's width.
        QRect frame = rect().adjusted(0, top, -1, -1);
        p.setPen(palette().color(QPalette::Mid));
        p.drawRect(frame.adjusted(0, 0, -1, -1));
        p.setPen(palette().color(QPalette::Light));
        p.drawRect(frame.adjusted(1, 1, 0, 0));
        if (title.isEmpty())
            return;
        // Ampersands are dropped for drawing only; text() still returns them.
        QString shown_title = QString(title).remove(QChar('&'));
        int width = fm.horizontalAdvance(shown_title) + 4;
        QRect label(6, 0, std::min(width, std::max(0, this->width() - 12)), fm.height());
        // Painted after the frame, to wipe out the piece of the top line behind the title. An
        // empty title has returned by now, leaving the line whole.
        p.fillRect(label, palette().color(QPalette::Window));
        p.setPen(palette().color(QPalette::WindowText));
        p.drawText(label.adjusted(2, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, shown_title);
    }

  private:
    QString title;
};

QPixmap draw_icon(int size)
{
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // The shapes are laid out on a grid of 32 units, so s is 0.5 for the 16 pixel icon and 1.5 for
    // the 48 pixel one.
    qreal s = size / 32.0;
    // A folded news sheet over a deep blue tile, with a yellow arrow out of it.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(23, 62, 120));
    p.drawRoundedRect(QRectF(0.5 * s, 0.5 * s, 31 * s, 31 * s), 5 * s, 5 * s);
    p.setBrush(QColor(245, 245, 240));
    p.drawRect(QRectF(6 * s, 5 * s, 16 * s, 20 * s));
    // At 16 pixels the scaled width would be 0.6, so it is held at 1 to keep the lines visible.
    p.setPen(QPen(QColor(90, 90, 90), std::max(1.0, 1.2 * s)));
    for (int i = 0; i < 5; ++i)
        p.drawLine(QPointF(8.5 * s, (9 + 3 * i) * s), QPointF(19.5 * s, (9 + 3 * i) * s));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(250, 196, 30));
    QPainterPath arrow;
    arrow.moveTo(20 * s, 14 * s);
    arrow.lineTo(26 * s, 14 * s);
    arrow.lineTo(26 * s, 20 * s);
    arrow.lineTo(30 * s, 20 * s);
    arrow.lineTo(23 * s, 29 * s);
    arrow.lineTo(16 * s, 20 * s);
    arrow.lineTo(20 * s, 20 * s);
    arrow.closeSubpath();
    p.drawPath(arrow);
    return pm;
}

} // namespace

// The parent owns the widget, as with the other make functions here; without a parent the caller
// must delete it.
QWidget* make_status_bar(QWidget* parent, unsigned style)
{
    return new status_widget(parent, style);
}

QWidget* make_group_box(QWidget* parent, const QString& title)
{
    return new group_frame(parent, title);
}

bool set_group_box_title(QWidget* box, const QString& title)
{
    // The classes in this file have no Q_OBJECT macro, so qobject_cast could not tell them apart.
    auto* g = dynamic_cast<group_frame*>(box);
    if (g)
        g->set_title(title);
    return g != nullptr;
}

// title is written only when the result is true.
bool group_box_title(QWidget* box, QString& title)
{
    auto* g = dynamic_cast<group_frame*>(box);
    if (g)
        title = g->text();
    return g != nullptr;
}

void status_bar_set_parts(QWidget* bar, std::span<const int> right_edges)
{
    if (auto* s = dynamic_cast<status_widget*>(bar))
        s->set_parts(std::vector<int>(right_edges.begin(), right_edges.end()));
}

void status_bar_set_text(QWidget* bar, int part, std::string_view text)
{
    if (auto* s = dynamic_cast<status_widget*>(bar))
        s->set_text(part, text);
}

QString status_bar_tooltip(QWidget* bar, int part)
{
    auto* s = dynamic_cast<status_widget*>(bar);
    return s ? s->tooltip(part) : QString();
}

bool status_bar_part_fits(QWidget* bar, int part)
{
    auto* s = dynamic_cast<status_widget*>(bar);
    return s && s->fits(part);
}

std::string status_bar_text(QWidget* bar, int part)
{
    auto* s = dynamic_cast<status_widget*>(bar);
    return s ? s->text(part) : std::string();
}

// Works for any widget, but bar must not be null, as its font is read unchecked. A font height of
// 15 gives 23.
int status_bar_height(QWidget* bar)
{
    return QFontMetrics(bar->font()).height() + 8;
}

QWidget* make_up_down(QWidget* parent, unsigned style)
{
    return new updown_widget(parent, style);
}

void up_down_set_buddy(QWidget* updown, QWidget* buddy)
{
    if (auto* u = dynamic_cast<updown_widget*>(updown))
        u->set_buddy(buddy);
}

void up_down_set_range(QWidget* updown, int low, int high)
{
    if (auto* u = dynamic_cast<updown_widget*>(updown))
        u->set_range(low, high);
}

void up_down_set_position(QWidget* updown, int position)
{
    if (auto* u = dynamic_cast<updown_widget*>(updown))
        u->set_position(position);
}

// Pixmaps need the running GUI application, so this cannot be called before it exists.
QIcon application_icon()
{
    QIcon icon;
    for (int size : {16, 32, 48})
        icon.addPixmap(draw_icon(size));
    return icon;
}

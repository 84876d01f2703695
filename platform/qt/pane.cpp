// The output pane. The engine talks to it in bytes: it appends byte texts at
// the caret, sets the caret and searches by byte position. The pane keeps
// those bytes as they came and shows them by the rules of display_text.h, so
// a position the engine holds always means the same place in what is shown.
//
// Appends at the end are collected and handed to the text widget in one
// piece once control is back in the event loop (or earlier, when something
// needs the widget: a search, a caret, a look at the text). A listing of
// hundreds of thousands of lines thus costs one insertion, not one per line;
// the engine sees every effect at once, since it only ever reads back
// through the byte copy.
#include "qt_layer.h"

#include "platform/display_text.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <cctype>
#include <vector>

namespace {

// Every so many bytes of a flush, at a line end, the pane notes where it is
// in bytes and in shown characters, so that turning a byte position into a
// place in the widget decodes at most that much.
constexpr std::size_t MARK_SPACING = 4 * 1024;

class pane_widget : public QPlainTextEdit {
  public:
    pane_widget(QWidget* parent, unsigned style) : QPlainTextEdit(parent)
    {
        setReadOnly(true);
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        setUndoRedoEnabled(false);
        setLineWrapMode(QPlainTextEdit::NoWrap);
        // Tab stops every half inch.
        setTabStopDistance(logicalDpiX() / 2.0);
        setVerticalScrollBarPolicy(style & STYLE_VSCROLL ? Qt::ScrollBarAsNeeded
                                                         : Qt::ScrollBarAlwaysOff);
        setHorizontalScrollBarPolicy(style & STYLE_HSCROLL ? Qt::ScrollBarAsNeeded
                                                           : Qt::ScrollBarAlwaysOff);
        if (style & STYLE_KEEP_SELECTION) {
            QPalette p = palette();
            p.setColor(QPalette::Inactive, QPalette::Highlight,
                       p.color(QPalette::Active, QPalette::Highlight));
            p.setColor(QPalette::Inactive, QPalette::HighlightedText,
                       p.color(QPalette::Active, QPalette::HighlightedText));
            setPalette(p);
        }
    }

    void clear_all()
    {
        bytes.clear();
        selection_start = selection_end = 0;
        // A fresh text gets a fresh limit: a limit set for one listing
        // does not cut the next.
        limit = 0;
        reset_widget();
    }

    void append(std::string_view text)
    {
        if (limit && bytes.size() + text.size() > limit)
            text = text.substr(0, limit > bytes.size() ? limit - bytes.size() : 0);
        std::size_t at = std::min(selection_end, bytes.size());
        if (at == bytes.size()) {
            bytes.append(text);
            schedule_flush();
        } else {
            // Inserting inside the text: rare, so the widget is simply rebuilt.
            bytes.insert(at, text);
            reset_widget();
            flush();
        }
        selection_start = selection_end = at + text.size();
    }

    void set_limit(std::size_t n) { limit = n; }

    void set_caret(long position)
    {
        flush();
        std::size_t p =
            position < 0 ? 0 : std::min(static_cast<std::size_t>(position), bytes.size());
        selection_start = selection_end = p;
        // Moving the caret does not scroll the pane.
        int h = horizontalScrollBar()->value(), v = verticalScrollBar()->value();
        QTextCursor c(document());
        c.setPosition(static_cast<int>(unit_of(p)));
        setTextCursor(c);
        horizontalScrollBar()->setValue(h);
        verticalScrollBar()->setValue(v);
    }

    long find(long from, std::string_view text)
    {
        flush();
        if (from < 0)
            from = 0;
        if (text.empty() || static_cast<std::size_t>(from) > bytes.size())
            return -1;
        auto lower = [](char c) {
            return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        };
        auto it = std::search(bytes.begin() + from, bytes.end(), text.begin(), text.end(),
                              [&](char a, char b) { return lower(a) == lower(b); });
        if (it == bytes.end())
            return -1;
        selection_start = static_cast<std::size_t>(it - bytes.begin());
        selection_end = selection_start + text.size();
        QTextCursor c(document());
        c.setPosition(static_cast<int>(unit_of(selection_start)));
        c.setPosition(static_cast<int>(unit_of(selection_end)), QTextCursor::KeepAnchor);
        setTextCursor(c);
        ensureCursorVisible();
        return static_cast<long>(selection_start);
    }

    std::string all_bytes() const { return bytes; }

    std::string all_shown()
    {
        flush();
        QString out;
        for (QTextBlock b = document()->begin(); b.isValid(); b = b.next()) {
            if (b != document()->begin())
                out += QChar('\n');
            out += b.text();
        }
        QByteArray u = out.toUtf8();
        return std::string(u.constData(), static_cast<std::size_t>(u.size()));
    }

    std::string selection_shown()
    {
        flush();
        QString s = textCursor().selectedText();
        s.replace(QChar::ParagraphSeparator, QChar('\n'));
        QByteArray u = s.toUtf8();
        return std::string(u.constData(), static_cast<std::size_t>(u.size()));
    }

    void flush()
    {
        flush_scheduled = false;
        if (flushed >= bytes.size())
            return;
        std::u16string out;
        out.reserve(bytes.size() - flushed);
        std::size_t pos = flushed;
        while (pos < bytes.size()) {
            std::size_t end = bytes.size();
            if (end - pos > MARK_SPACING) {
                std::size_t nl = bytes.find('\n', pos + MARK_SPACING);
                if (nl != std::string::npos)
                    end = nl + 1;
            }
            std::size_t before = out.size();
            pane_display_text(std::string_view(bytes).substr(pos, end - pos), after_cr(pos), out);
            shown_units += out.size() - before;
            pos = end;
            marks.push_back({pos, shown_units});
        }
        QTextCursor c(document());
        c.movePosition(QTextCursor::End);
        c.insertText(QString::fromUtf16(out.data(), static_cast<qsizetype>(out.size())));
        flushed = bytes.size();
    }

  private:
    struct mark {
        std::size_t byte;
        std::size_t unit;
    };

    bool after_cr(std::size_t pos) const { return pos > 0 && bytes[pos - 1] == '\r'; }

    void reset_widget()
    {
        flush_scheduled = false;
        flushed = 0;
        shown_units = 0;
        marks.assign(1, {0, 0});
        QPlainTextEdit::clear();
    }

    void schedule_flush()
    {
        if (flush_scheduled)
            return;
        flush_scheduled = true;
        QTimer::singleShot(0, this, [this] {
            if (flush_scheduled)
                flush();
        });
    }

    // The widget position of a byte position of the flushed text.
    std::size_t unit_of(std::size_t byte) const
    {
        byte = std::min(byte, flushed);
        auto it = std::upper_bound(marks.begin(), marks.end(), byte,
                                   [](std::size_t b, const mark& m) { return b < m.byte; });
        const mark& m = *(it - 1);
        return m.unit + pane_display_length(std::string_view(bytes).substr(m.byte, byte - m.byte),
                                            after_cr(m.byte));
    }

    std::string bytes;
    std::size_t selection_start = 0, selection_end = 0;
    std::size_t limit = 0; // 0: none
    std::size_t flushed = 0;
    std::size_t shown_units = 0;
    std::vector<mark> marks{{0, 0}};
    bool flush_scheduled = false;
};

pane_widget* as_pane(QWidget* w)
{
    return dynamic_cast<pane_widget*>(w);
}

} // namespace

QWidget* make_output_pane(QWidget* parent, unsigned style)
{
    return new pane_widget(parent, style);
}

bool is_output_pane(QWidget* w)
{
    return as_pane(w) != nullptr;
}

void pane_clear_text(QWidget* pane)
{
    if (auto* p = as_pane(pane))
        p->clear_all();
}

void pane_append_text(QWidget* pane, std::string_view text)
{
    if (auto* p = as_pane(pane))
        p->append(text);
}

void pane_set_limit(QWidget* pane, std::size_t bytes)
{
    if (auto* p = as_pane(pane))
        p->set_limit(bytes);
}

void pane_set_caret(QWidget* pane, long position)
{
    if (auto* p = as_pane(pane))
        p->set_caret(position);
}

long pane_find(QWidget* pane, long from, std::string_view text)
{
    auto* p = as_pane(pane);
    return p ? p->find(from, text) : -1;
}

std::string pane_all_bytes(QWidget* pane)
{
    auto* p = as_pane(pane);
    return p ? p->all_bytes() : std::string();
}

std::string pane_all_shown(QWidget* pane)
{
    auto* p = as_pane(pane);
    return p ? p->all_shown() : std::string();
}

std::string pane_selection_shown(QWidget* pane)
{
    auto* p = as_pane(pane);
    return p ? p->selection_shown() : std::string();
}

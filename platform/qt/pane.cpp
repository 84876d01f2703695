// The output pane. The engine talks to it in bytes: it appends byte texts at
// the caret, sets the caret and searches by byte position. The pane keeps
// those bytes as they came, with the offset where each shown line starts,
// and draws only the lines in view, each shown by the rules of
// display_text.h at the moment it is drawn. So an append costs a copy and a
// scan for line ends, a listing of a million lines costs no more per line
// than one of ten thousand, and a byte position the engine holds always
// means the same place in what is shown.
//
// Lines end at CR LF, a lone CR or a lone LF (pane_display_text's rule); a
// pair cut between two appends is still one line end. Tabs advance to the
// next stop every half inch, a full stop on when the text already reaches a
// stop, so a column that fills its stop exactly still gets its gap.
//
// The user can scroll, select with the mouse or the keyboard (Shift with the
// arrows, Home, End, Page Up and Down), select all and copy; the text is
// read-only. Keys the pane has no use for (Tab, Escape, Enter) go on to the
// window.
#include "pane.h"
#include "qt_layer.h"

#include "platform/display_text.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Pixels between the pane's edge and its text, as the text control had.
constexpr int MARGIN = 4;
// A line longer than this many bytes is drawn and measured only this far;
// the rest stays in the bytes (and is found, selected and copied).
constexpr std::size_t DRAWN_BYTES = 16 * 1024;

// One line as drawn: its shown characters and, for each UTF-16 unit, the
// byte (from the line's start) its character starts at; one more entry at the
// end for the line's end.
struct line_layout {
    // UTF-16, as Qt measures and draws it. Tabs stay in it as characters; x_of_unit() and
    // draw_line() turn them into space.
    QString text;
    // Entries never fall, and there is one more than text has units. For 'a', a four-byte
    // character and 'b' they are 0, 1, 1, 5, 6: both surrogates name byte 1, and 6 is the line's
    // end.
    std::vector<std::uint32_t> unit_byte;
};

// Decodes one UTF-8 sequence whose length the caller has worked out; nothing is checked here. For
// C3 A9 and length 2, the mask 0x7f >> 2 leaves 3 of the first byte, and 3 << 6 | 0x29 gives 0xE9.
// A length of 0 or 1 returns the byte's own value.
char32_t code_point(std::string_view s, std::size_t at, std::size_t length)
{
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
    if (length <= 1)
        return b(0);
    char32_t c = b(0) & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i)
        c = (c << 6) | (b(i) & 0x3f);
    return c;
}

// bytes is the one copy of the text, and every position is a byte offset into it. starts, longest,
// longest_bytes and widest are derived from it and have to follow each change of it. A change of
// the text only schedules the scroll bar work, so find(), scroll_to_line() and point_of() call
// update_scroll_bars() before they scroll; otherwise the old range would hold them back.
class pane_view : public QAbstractScrollArea {
  public:
    pane_view(QWidget* parent, unsigned style) : QAbstractScrollArea(parent)
    {
        setFocusPolicy(Qt::StrongFocus);
        viewport()->setCursor(Qt::IBeamCursor);
        viewport()->setBackgroundRole(QPalette::Base);
        viewport()->setAutoFillBackground(true);
        // Tab stops every half inch.
        tab_stop = logicalDpiX() / 2.0;
        setVerticalScrollBarPolicy(style & STYLE_VSCROLL ? Qt::ScrollBarAsNeeded
                                                         : Qt::ScrollBarAlwaysOff);
        setHorizontalScrollBarPolicy(style & STYLE_HSCROLL ? Qt::ScrollBarAsNeeded
                                                           : Qt::ScrollBarAlwaysOff);
        // paintEvent takes the Inactive colours while the pane lacks the focus. Giving that group
        // the Active highlight keeps the selection as plain to see as before.
        if (style & STYLE_KEEP_SELECTION) {
            QPalette p = palette();
            p.setColor(QPalette::Inactive, QPalette::Highlight,
                       p.color(QPalette::Active, QPalette::Highlight));
            p.setColor(QPalette::Inactive, QPalette::HighlightedText,
                       p.color(QPalette::Active, QPalette::HighlightedText));
            setPalette(p);
        }
    }

    // --- what the engine does --------------------------------------------

    void clear_all()
    {
        bytes.clear();
        // An empty text still has one line, at 0. line_of() and layout() rely on starts never
        // being empty.
        starts.assign(1, 0);
        longest = longest_bytes = 0;
        widest = 0;
        anchor = caret = 0;
        // A fresh text gets a fresh limit: a limit set for one listing
        // does not cut the next.
        limit = 0;
        verticalScrollBar()->setValue(0);
        horizontalScrollBar()->setValue(0);
        schedule_update();
    }

    // Text goes in at the end of the selection, or at the caret when nothing is selected, and the
    // caret ends up behind it. A caret left inside the text by set_caret() or a click therefore
    // makes the next append an insertion there.
    void append(std::string_view text)
    {
        // With a limit of 100 and 90 bytes held, 20 new ones are cut to their first 10. When the
        // pane already holds the limit or more, nothing is added.
        if (limit && bytes.size() + text.size() > limit)
            text = text.substr(0, limit > bytes.size() ? limit - bytes.size() : 0);
        std::size_t at = std::min(std::max(anchor, caret), bytes.size());
        if (at == bytes.size()) {
            // Only the new bytes are scanned, which keeps the cost of an append apart from the
            // size of the text.
            std::size_t from = bytes.size();
            bytes.append(text);
            index_from(from);
        } else {
            // Inserting inside the text: rare, so the index is simply rebuilt.
            bytes.insert(at, text);
            // The old line starts and the longest line no longer fit, so all of them are dropped
            // before the scan from 0.
            starts.assign(1, 0);
            longest = longest_bytes = 0;
            widest = 0;
            index_from(0);
        }
        anchor = caret = at + text.size();
        schedule_update();
    }

    // Counts all the bytes held, not lines. Text already past a new limit stays; only later
    // appends are cut.
    void set_limit(std::size_t n) { limit = n; }

    void set_caret(long position)
    {
        // Moving the caret does not scroll the pane.
        anchor = caret = clamp_byte(position);
        viewport()->update();
    }

    // Selects what it finds and returns its byte position, or -1 with the selection untouched. A
    // negative start counts as 0. A start at the very end is valid and finds nothing.
    long find(long from, std::string_view text)
    {
        if (from < 0)
            from = 0;
        if (text.empty() || static_cast<std::size_t>(from) > bytes.size())
            return -1;
        std::size_t at = search(static_cast<std::size_t>(from), text);
        if (at == std::string::npos)
            return -1;
        anchor = at;
        caret = at + text.size();
        update_scroll_bars();
        // The end is shown first and the start second, so that when both do not fit, the start is
        // the one in view.
        show_byte(caret);
        show_byte(anchor);
        viewport()->update();
        return static_cast<long>(at);
    }

    // A reference to the pane's own bytes: the next append or clear changes what it shows.
    const std::string& all_bytes() const { return bytes; }

    std::string all_shown() const { return shown_utf8(0, bytes.size()); }

    std::string selection_shown() const { return shown_utf8(sel_start(), sel_end()); }

    // --- what the tests look at ------------------------------------------

    double tab_distance() const { return tab_stop; }
    void set_tab_distance(double d)
    {
        // At least one pixel, so that next_tab_stop() moves forward at every tab.
        tab_stop = d > 1 ? d : 1;
        // Measured with the old stops; update_scroll_bars() measures the longest line afresh.
        widest = 0;
        update_scroll_bars();
        viewport()->update();
    }
    // Measures the bytes as one piece, without the pane's tab stops.
    double width_of(std::string_view b) const
    {
        return QFontMetricsF(font()).horizontalAdvance(shown_line(b).text);
    }
    // Counted from the start of the text, without the margin and the scroll position; -1 past the
    // end. A byte inside a character gives the place where the character begins.
    double x_of_byte(std::size_t b) const
    {
        if (b > bytes.size())
            return -1;
        std::size_t line = line_of(b);
        line_layout l = layout(line);
        return x_of_unit(l, unit_of(l, b - starts[line]));
    }
    long top_line() const { return verticalScrollBar()->value(); }
    long line_count() const { return static_cast<long>(starts.size()); }
    long rows() const { return rows_in_view(); }
    // The range may be out of date after an append, and setValue() holds the value within it, so
    // the range is set first.
    void scroll_to_line(long line)
    {
        update_scroll_bars();
        verticalScrollBar()->setValue(
            static_cast<int>(std::clamp<long>(line, 0, std::numeric_limits<int>::max())));
    }
    void selection(long& start, long& end) const
    {
        start = static_cast<long>(sel_start());
        end = static_cast<long>(sel_end());
    }
    // Where the character at byte b is drawn, in viewport coordinates.
    bool point_of(std::size_t b, bool scroll, QPoint& where)
    {
        b = std::min(b, bytes.size());
        if (scroll) {
            update_scroll_bars();
            show_byte(b);
        }
        std::size_t line = line_of(b);
        long row = static_cast<long>(line) - top_line();
        // One row beyond the full ones is accepted, since the last row may be partly in view.
        if (row < 0 || row >= rows_in_view() + 1)
            return false;
        line_layout l = layout(line);
        double x = x_of_unit(l, unit_of(l, b - starts[line]));
        where = QPoint(static_cast<int>(std::lround(x)) + MARGIN - horizontalScrollBar()->value(),
                       static_cast<int>(row) * line_height() + line_height() / 2);
        return true;
    }
    // Calls the handler directly, so the pane needs no focus for it.
    void key(int k, Qt::KeyboardModifiers mods)
    {
        QKeyEvent e(QEvent::KeyPress, k, mods);
        keyPressEvent(&e);
    }
    void key(QKeySequence::StandardKey k)
    {
        QKeySequence seq(k);
        // A platform may have no key for this command; then nothing happens. Where it has several,
        // the first is used.
        if (seq.isEmpty())
            return;
        QKeyCombination c = seq[0];
        QKeyEvent e(QEvent::KeyPress, c.key(), c.keyboardModifiers());
        keyPressEvent(&e);
    }

  protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(viewport());
        QFontMetricsF fm(font());
        int h = line_height();
        long first = top_line();
        // rows_in_view() counts whole rows only; the extra ones cover the strip left at the
        // bottom.
        long count = rows_in_view() + 2;
        int hx = horizontalScrollBar()->value();
        double left = MARGIN - hx;
        double right_edge = viewport()->width();
        std::size_t s0 = sel_start(), s1 = sel_end();
        QPalette::ColorGroup group = hasFocus() ? QPalette::Active : QPalette::Inactive;
        const QBrush highlight = palette().brush(group, QPalette::Highlight);
        const QColor highlighted_text = palette().color(group, QPalette::HighlightedText);
        const QColor text_color = palette().color(group, QPalette::Text);
        bool grew = false;

        for (long row = 0; row < count; ++row) {
            std::size_t line = static_cast<std::size_t>(first + row);
            if (line >= starts.size())
                break;
            int y = static_cast<int>(row) * h;
            line_layout l = layout(line);
            double end_x = x_of_unit(l, static_cast<std::size_t>(l.text.size()));
            // The scroll range rests on the line with the most bytes, but one with fewer bytes can
            // be wider in pixels. It is noticed here, when it is drawn.
            if (end_x > widest) {
                widest = end_x;
                grew = true;
            }
            std::size_t ls = starts[line], le = line_end(line);

            // The selection's part of this line; a selected line end shows
            // as a blank's width past the text.
            QRectF selected;
            if (s0 < s1 && s0 <= le && s1 > ls) {
                double x0 = x_of_unit(l, unit_of(l, std::max(s0, ls) - ls));
                double x1 = s1 > le ? end_x + fm.horizontalAdvance(QChar(' '))
                                    : x_of_unit(l, unit_of(l, s1 - ls));
                if (x1 > x0)
                    selected = QRectF(left + x0, y, x1 - x0, h);
            }
            p.setPen(text_color);
            draw_line(p, l, left, y + fm.ascent(), right_edge);
            // The line is drawn whole a second time, clipped to the selection. Drawing only the
            // selected characters could shift them, as their spacing depends on their neighbours.
            if (!selected.isEmpty()) {
                p.fillRect(selected, highlight);
                p.save();
                p.setClipRect(selected);
                p.setPen(highlighted_text);
                draw_line(p, l, left, y + fm.ascent(), right_edge);
                p.restore();
            }
            // No caret is drawn while something is selected or the focus is elsewhere.
            if (hasFocus() && s0 == s1 && caret >= ls && caret <= le) {
                double x = left + x_of_unit(l, unit_of(l, caret - ls));
                p.fillRect(QRectF(x, y, 1, h), text_color);
            }
        }
        // New ranges can show or hide a scroll bar and so resize the viewport, which has to wait
        // until this paint is over.
        if (grew)
            QTimer::singleShot(0, this, [this] { update_scroll_bars(); });
    }

    void resizeEvent(QResizeEvent* e) override
    {
        QAbstractScrollArea::resizeEvent(e);
        // The number of whole rows and the room for text have changed, and both scroll ranges come
        // from them.
        update_scroll_bars();
    }

    void mousePressEvent(QMouseEvent* e) override
    {
        if (e->button() != Qt::LeftButton) {
            QAbstractScrollArea::mousePressEvent(e);
            return;
        }
        std::size_t b = byte_at_point(e->position());
        // anchor is the fixed end and caret the moving one. Shift leaves anchor where it was, so
        // the click stretches the selection.
        caret = b;
        if (!(e->modifiers() & Qt::ShiftModifier))
            anchor = b;
        dragging = true;
        viewport()->update();
    }

    void mouseMoveEvent(QMouseEvent* e) override
    {
        if (!dragging || !(e->buttons() & Qt::LeftButton))
            return;
        // Dragging past the top or the bottom scrolls a line at a time.
        QPointF at = e->position();
        if (at.y() < 0)
            verticalScrollBar()->setValue(verticalScrollBar()->value() - 1);
        else if (at.y() > viewport()->height())
            verticalScrollBar()->setValue(verticalScrollBar()->value() + 1);
        // Taken after the scroll, so that the caret lands on the line now under the pointer. A
        // point outside the text gives the nearest line.
        caret = byte_at_point(at);
        viewport()->update();
    }

    void mouseReleaseEvent(QMouseEvent* e) override
    {
        if (e->button() != Qt::LeftButton || !dragging)
            return;
        dragging = false;
        offer_selection();
    }

    // A click on a blank right behind a word takes that word; one among blanks selects nothing.
    // The bytes of a character outside ASCII do not count as blanks, so such a character is not
    // split.
    void mouseDoubleClickEvent(QMouseEvent* e) override
    {
        if (e->button() != Qt::LeftButton)
            return;
        // A word: the run of bytes around the click that are not blanks.
        std::size_t b = byte_at_point(e->position());
        auto blank = [&](std::size_t i) {
            unsigned char c = static_cast<unsigned char>(bytes[i]);
            return c == ' ' || c == '\t' || c == '\r' || c == '\n';
        };
        std::size_t s = b, t = b;
        while (s > 0 && !blank(s - 1))
            --s;
        while (t < bytes.size() && !blank(t))
            ++t;
        anchor = s;
        caret = t;
        // Moves and the release that follow the double click then leave the word as selected.
        dragging = false;
        offer_selection();
        viewport()->update();
    }

    void keyPressEvent(QKeyEvent* e) override
    {
        if (e->matches(QKeySequence::Copy)) {
            copy();
            return;
        }
        if (e->matches(QKeySequence::SelectAll)) {
            // The view stays where it is, although the caret goes to the end of the text.
            anchor = 0;
            caret = bytes.size();
            viewport()->update();
            offer_selection();
            return;
        }
        bool shift = e->modifiers() & Qt::ShiftModifier;
        bool ctrl = e->modifiers() & Qt::ControlModifier;
        // Each case only works out the new place; the code after the switch moves the caret, and
        // the anchor with it unless Shift is held.
        std::size_t to = caret;
        std::size_t line = line_of(caret);
        switch (e->key()) {
        case Qt::Key_Left:
            to = previous_char(caret);
            break;
        case Qt::Key_Right:
            to = next_char(caret);
            break;
        case Qt::Key_Up:
            to = line > 0 ? same_column(line - 1) : caret;
            break;
        case Qt::Key_Down:
            to = line + 1 < starts.size() ? same_column(line + 1) : caret;
            break;
        case Qt::Key_PageUp:
            to = same_column(line > static_cast<std::size_t>(rows_in_view())
                                 ? line - static_cast<std::size_t>(rows_in_view())
                                 : 0);
            break;
        case Qt::Key_PageDown:
            // Held at the last line, so a short last page still moves the caret.
            to = same_column(
                std::min(starts.size() - 1, line + static_cast<std::size_t>(rows_in_view())));
            break;
        case Qt::Key_Home:
            to = ctrl ? 0 : starts[line];
            break;
        case Qt::Key_End:
            to = ctrl ? bytes.size() : line_end(line);
            break;
        default:
            // An ignored key goes on to the parent widget; without this the pane would swallow Tab
            // and Escape.
            e->ignore();
            return;
        }
        caret = to;
        if (!shift)
            anchor = to;
        show_byte(caret);
        viewport()->update();
    }

    void contextMenuEvent(QContextMenuEvent* e) override
    {
        QMenu menu(this);
        QAction* copy_action = menu.addAction(QStringLiteral("&Copy"));
        copy_action->setEnabled(sel_start() < sel_end());
        QAction* all_action = menu.addAction(QStringLiteral("Select &All"));
        // Waits until the menu closes; the result is null when nothing was chosen, which matches
        // neither action.
        QAction* chosen = menu.exec(e->globalPos());
        if (chosen == copy_action) {
            copy();
        } else if (chosen == all_action) {
            anchor = 0;
            caret = bytes.size();
            viewport()->update();
        }
    }

    void changeEvent(QEvent* e) override
    {
        QAbstractScrollArea::changeEvent(e);
        if (e->type() == QEvent::FontChange) {
            widest = 0; // measured with the old font
            update_scroll_bars();
            viewport()->update();
        }
    }

    void focusInEvent(QFocusEvent* e) override
    {
        QAbstractScrollArea::focusInEvent(e);
        // The caret and the colour group depend on the focus, so the view is drawn again here and
        // when the focus goes.
        viewport()->update();
    }
    void focusOutEvent(QFocusEvent* e) override
    {
        QAbstractScrollArea::focusOutEvent(e);
        viewport()->update();
    }

  private:
    // anchor may lie before or after caret; sel_start() and sel_end() put them in order and keep
    // them within the text. Equal results mean no selection.
    std::size_t sel_start() const { return std::min({anchor, caret, bytes.size()}); }
    std::size_t sel_end() const { return std::min(std::max(anchor, caret), bytes.size()); }

    std::size_t clamp_byte(long position) const
    {
        return position < 0 ? 0 : std::min(static_cast<std::size_t>(position), bytes.size());
    }

    // Finds the line ends in bytes[from..]: each starts a new line, the LF
    // of a CR LF pair (the CR having ended the line) being skipped.
    void index_from(std::size_t from)
    {
        const char* d = bytes.data();
        std::size_t n = bytes.size();
        std::size_t i = from;
        while (i < n) {
            std::size_t line_start = starts.back();
            // For "ab", CR in one append and LF, "c" in the next: the CR made starts {0, 3}; the
            // LF at 3 stands right at the new line's start after a CR, so the entry becomes 4 and
            // no line is added.
            if (d[i] == '\n' && i > 0 && d[i - 1] == '\r' && line_start == i) {
                starts.back() = i + 1; // the pair's LF
                ++i;
                continue;
            }
            const char* stop = end_of_line(d + i, d + n);
            i = static_cast<std::size_t>(stop - d);
            if (i == n)
                break;
            // The line is complete only now that its end is known; the length leaves out the line
            // end.
            note_length(starts.size() - 1, i - line_start);
            starts.push_back(i + 1);
            ++i;
        }
        // The last line has no end yet and grows with later appends, so its length is noted on
        // every call.
        note_length(starts.size() - 1, n - starts.back());
    }

    // The first CR or LF in [p, end), or end.
    static const char* end_of_line(const char* p, const char* end)
    {
        const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        const char* stop = lf ? static_cast<const char*>(lf) : end;
        // Searches only up to the LF already found, so a CR counts only if it comes first.
        const void* cr = std::memchr(p, '\r', static_cast<std::size_t>(stop - p));
        return cr ? static_cast<const char*>(cr) : stop;
    }

    // Only a greater length replaces the one held, so of equally long lines the first stays.
    void note_length(std::size_t line, std::size_t length)
    {
        if (length > longest_bytes) {
            longest_bytes = length;
            longest = line;
        }
    }

    // Where a line's text ends (before its line end).
    std::size_t line_end(std::size_t line) const
    {
        if (line + 1 >= starts.size())
            return bytes.size();
        std::size_t s = starts[line];
        // The last byte of this line's end. In "ab", CR, LF, "cd" the starts are 0 and 4: e begins
        // at 3, the LF, and steps back to 2 over the CR. The test e > s keeps the look back within
        // the line.
        std::size_t e = starts[line + 1] - 1;
        if (bytes[e] == '\n' && e > s && bytes[e - 1] == '\r')
            --e;
        return e;
    }

    std::size_t line_of(std::size_t b) const
    {
        auto it = std::upper_bound(starts.begin(), starts.end(), b);
        return static_cast<std::size_t>(it - starts.begin()) - 1;
    }

    static line_layout shown_line(std::string_view s)
    {
        line_layout l;
        l.text.reserve(static_cast<qsizetype>(s.size()));
        l.unit_byte.reserve(s.size() + 1);
        for (std::size_t i = 0; i < s.size();) {
            std::size_t n = utf8_sequence_length(s, i);
            // Where no sequence begins, one byte is taken and shown as the character of its value:
            // a lone E9 becomes U+00E9. Moving on by at least one keeps the loop going.
            if (n == 0)
                n = 1;
            char32_t c = code_point(s, i, n);
            if (c < 0x10000) {
                l.text.append(QChar(static_cast<char16_t>(c)));
                l.unit_byte.push_back(static_cast<std::uint32_t>(i));
            } else {
                // Above U+FFFF a character needs two units: U+1F600 less 0x10000 is 0xF600, which
                // gives D83D and DE00. Both get the same byte.
                c -= 0x10000;
                l.text.append(QChar(static_cast<char16_t>(0xd800 + (c >> 10))));
                l.text.append(QChar(static_cast<char16_t>(0xdc00 + (c & 0x3ff))));
                l.unit_byte.push_back(static_cast<std::uint32_t>(i));
                l.unit_byte.push_back(static_cast<std::uint32_t>(i));
            }
            i += n;
        }
        l.unit_byte.push_back(static_cast<std::uint32_t>(s.size()));
        return l;
    }

    // Laid out anew on each call, as nothing is cached. The cut at DRAWN_BYTES bounds the cost of
    // a very long line.
    line_layout layout(std::size_t line) const
    {
        std::size_t s = starts[line];
        std::size_t length = std::min(line_end(line) - s, DRAWN_BYTES);
        return shown_line(std::string_view(bytes).substr(s, length));
    }

    // The unit where the character holding the byte at `rel` (from the
    // line's start) begins; past the drawn part, its end.
    static std::size_t unit_of(const line_layout& l, std::size_t rel)
    {
        // With unit_byte 0, 1, 1, 5, 6 and rel 3, the first greater entry is at 3, so u is 2, and
        // the loop below goes back to 1, the first surrogate.
        auto it = std::upper_bound(l.unit_byte.begin(), l.unit_byte.end(),
                                   static_cast<std::uint32_t>(std::min<std::size_t>(
                                       rel, std::numeric_limits<std::uint32_t>::max())));
        std::size_t u = static_cast<std::size_t>(it - l.unit_byte.begin());
        u = u == 0 ? 0 : u - 1;
        // Back to the first unit of that character.
        while (u > 0 && l.unit_byte[u - 1] == l.unit_byte[u])
            --u;
        return std::min(u, static_cast<std::size_t>(l.text.size()));
    }

    // Goes from tab to tab: the piece before a tab is measured, then x jumps to the stop after it.
    // draw_line() has to take the same steps, or the caret and the selection would drift from the
    // text.
    double x_of_unit(const line_layout& l, std::size_t unit) const
    {
        QFontMetricsF fm(font());
        double x = 0;
        qsizetype from = 0;
        qsizetype end = static_cast<qsizetype>(unit);
        for (qsizetype tab = l.text.indexOf(QChar('\t')); tab >= 0 && tab < end;
             tab = l.text.indexOf(QChar('\t'), from)) {
            x = next_tab_stop(x + fm.horizontalAdvance(l.text.mid(from, tab - from)), tab_stop);
            from = tab + 1;
        }
        return x + fm.horizontalAdvance(l.text.mid(from, end - from));
    }

    void draw_line(QPainter& p, const line_layout& l, double left, double baseline,
                   double right_edge) const
    {
        QFontMetricsF fm(font());
        double x = 0;
        qsizetype from = 0;
        // Stops at the right edge of the view, so pieces after it are neither measured nor drawn.
        while (from <= l.text.size() && left + x < right_edge) {
            qsizetype tab = l.text.indexOf(QChar('\t'), from);
            qsizetype end = tab < 0 ? l.text.size() : tab;
            QString piece = l.text.mid(from, end - from);
            if (!piece.isEmpty()) {
                p.drawText(QPointF(left + x, baseline), piece);
                x += fm.horizontalAdvance(piece);
            }
            if (tab < 0)
                break;
            x = next_tab_stop(x, tab_stop);
            from = tab + 1;
        }
    }

    int line_height() const { return std::max(1, QFontMetrics(font()).lineSpacing()); }

    // Whole rows only, but at least 1, so that a very low pane still pages and scrolls.
    long rows_in_view() const { return std::max(1, viewport()->height() / line_height()); }

    // Many appends in a row share one update, run when control is back in the event loop. With the
    // pane as its context, the timer's call is dropped if the pane is deleted first.
    void schedule_update()
    {
        if (update_scheduled)
            return;
        update_scheduled = true;
        QTimer::singleShot(0, this, [this] {
            update_scheduled = false;
            update_scroll_bars();
            viewport()->update();
        });
    }

    void update_scroll_bars()
    {
        long rows = rows_in_view();
        long lines = static_cast<long>(starts.size());
        QScrollBar* v = verticalScrollBar();
        // The value is the top line: 100 lines with 20 in view give 0 to 80, so the last page is
        // full.
        v->setRange(0, static_cast<int>(
                           std::clamp<long>(lines - rows, 0, std::numeric_limits<int>::max())));
        v->setPageStep(static_cast<int>(rows));
        v->setSingleStep(1);
        if (longest < starts.size()) {
            // Measuring every line would make the cost grow with the text, so only the line with
            // the most bytes is measured; paintEvent adds wider ones as they are drawn.
            line_layout l = layout(longest);
            widest = std::max(widest, x_of_unit(l, static_cast<std::size_t>(l.text.size())));
        }
        QScrollBar* h = horizontalScrollBar();
        int room = viewport()->width();
        // A text 500 wide in a view of 400 gives 500 + 8 - 400 = 108, with a margin on both sides.
        h->setRange(0, std::max(0, static_cast<int>(std::ceil(widest)) + 2 * MARGIN - room));
        h->setPageStep(room);
        h->setSingleStep(std::max(1, QFontMetrics(font()).averageCharWidth()));
    }

    // Scrolls as little as it takes to bring the byte's place into view.
    void show_byte(std::size_t b)
    {
        std::size_t line = line_of(b);
        long top = top_line();
        long rows = rows_in_view();
        long l = static_cast<long>(line);
        if (l < top)
            verticalScrollBar()->setValue(static_cast<int>(l));
        else if (l >= top + rows)
            verticalScrollBar()->setValue(static_cast<int>(l - rows + 1));
        line_layout lay = layout(line);
        double x = x_of_unit(lay, unit_of(lay, b - starts[line]));
        QScrollBar* h = horizontalScrollBar();
        int room = viewport()->width() - 2 * MARGIN;
        if (x < h->value())
            h->setValue(static_cast<int>(x));
        else if (x > h->value() + room)
            h->setValue(static_cast<int>(std::ceil(x)) - room);
    }

    // Gives a position for any point: above or below the text it uses the first or last line, and
    // to the side of a line its start or its end.
    std::size_t byte_at_point(QPointF at) const
    {
        long row = static_cast<long>(std::floor(at.y() / line_height()));
        long line = std::clamp<long>(top_line() + row, 0, static_cast<long>(starts.size()) - 1);
        std::size_t ln = static_cast<std::size_t>(line);
        line_layout l = layout(ln);
        double x = at.x() - MARGIN + horizontalScrollBar()->value();
        // The last character boundary at or left of x, or the next one when
        // x is past its middle.
        std::size_t lo = 0, hi = static_cast<std::size_t>(l.text.size());
        // x_of_unit() does not fall as the unit rises, so halving finds the last unit at or left
        // of x. Rounding mid up keeps lo = mid from looping for ever when hi is lo + 1.
        while (lo < hi) {
            std::size_t mid = (lo + hi + 1) / 2;
            if (x_of_unit(l, mid) <= x)
                lo = mid;
            else
                hi = mid - 1;
        }
        std::size_t u = lo;
        std::size_t next = u;
        while (next < static_cast<std::size_t>(l.text.size()) &&
               l.unit_byte[next] == l.unit_byte[u])
            ++next;
        // With characters 10 wide, x = 14 stays at the boundary at 10, and x = 16 goes on to the
        // one at 20.
        if (next > u && x > (x_of_unit(l, u) + x_of_unit(l, next)) / 2)
            u = next;
        // The search may stop between two surrogates; a caret position has to be a character's
        // start.
        while (u > 0 && u < l.unit_byte.size() && l.unit_byte[u - 1] == l.unit_byte[u])
            --u;
        std::size_t rel = l.unit_byte[std::min(u, l.unit_byte.size() - 1)];
        return std::min(starts[ln] + rel, line_end(ln));
    }

    std::size_t next_char(std::size_t b) const
    {
        if (b >= bytes.size())
            return bytes.size();
        // CR LF is one line end, so one step passes both bytes.
        if (bytes[b] == '\r' && b + 1 < bytes.size() && bytes[b + 1] == '\n')
            return b + 2;
        std::size_t n = utf8_sequence_length(bytes, b);
        return b + std::max<std::size_t>(n, 1);
    }

    std::size_t previous_char(std::size_t b) const
    {
        if (b == 0)
            return 0;
        std::size_t line = line_of(b);
        if (b == starts[line])
            return line_end(line - 1);
        // Walk from the line's start: the character boundaries only show
        // from the front.
        std::size_t at = starts[line], last = at;
        while (at < b) {
            last = at;
            at = next_char(at);
        }
        return last;
    }

    // Aims at the middle of the wanted line's row, at the caret's x. The row may lie outside the
    // view, even above it with a negative y; byte_at_point() works with both.
    std::size_t same_column(std::size_t line) const
    {
        std::size_t from = line_of(caret);
        line_layout here = layout(from);
        double x = x_of_unit(here, unit_of(here, caret - starts[from]));
        QPointF p(x + MARGIN - horizontalScrollBar()->value(),
                  (static_cast<double>(static_cast<long>(line) - top_line()) + 0.5) *
                      line_height());
        return byte_at_point(p);
    }

    // Letters match in either case, byte by byte. text must not be empty, as its first byte is
    // read at once; find() sees to that.
    std::size_t search(std::size_t from, std::string_view text) const
    {
        auto lower = [](char c) {
            return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        };
        // Candidates start at either case of the first byte; memchr finds
        // them, and only they are compared in full.
        char first_lo = lower(text[0]);
        char first_up = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
        const char* d = bytes.data();
        std::size_t n = bytes.size();
        // Block by block, so that a case of the first byte that is rare or
        // missing costs no scan to the end of the text per find.
        constexpr std::size_t BLOCK = 64 * 1024;
        for (std::size_t block = from; block < n; block += BLOCK) {
            // Limits only where a match may start; the comparison below may read on into the next
            // block.
            std::size_t block_end = std::min(n, block + BLOCK);
            auto next_of = [&](char c, std::size_t at) -> const char* {
                return at < block_end
                           ? static_cast<const char*>(std::memchr(d + at, c, block_end - at))
                           : nullptr;
            };
            const char* next_lo = next_of(first_lo, block);
            // For a first byte without case, such as a digit, both forms are the same and one scan
            // is enough.
            const char* next_up = first_up == first_lo ? nullptr : next_of(first_up, block);
            while (next_lo || next_up) {
                // The earlier of the two candidates goes first, so the match returned is the first
                // in the text.
                const char* c = !next_lo   ? next_up
                                : !next_up ? next_lo
                                           : std::min(next_lo, next_up);
                std::size_t at = static_cast<std::size_t>(c - d);
                // Candidates come in rising order, so when this one does not fit before the end,
                // no later one can.
                if (at + text.size() > n)
                    return std::string::npos;
                bool same = true;
                for (std::size_t k = 1; k < text.size(); ++k)
                    if (lower(d[at + k]) != lower(text[k])) {
                        same = false;
                        break;
                    }
                if (same)
                    return at;
                // Only the scan whose candidate was used moves on; the other still points at a
                // later one in this block.
                if (c == next_lo)
                    next_lo = next_of(first_lo, at + 1);
                if (c == next_up)
                    next_up = next_of(first_up, at + 1);
            }
        }
        return std::string::npos;
    }

    std::string shown_utf8(std::size_t from, std::size_t to) const
    {
        if (from >= to)
            return {};
        std::u16string out;
        out.reserve(to - from);
        // A range may begin between the CR and the LF of a pair. Telling pane_display_text of the
        // CR lets it know that an LF at the front is not a line end of its own.
        bool after_cr = from > 0 && bytes[from - 1] == '\r';
        pane_display_text(std::string_view(bytes).substr(from, to - from), after_cr, out);
        QByteArray u = QString::fromUtf16(out.data(), static_cast<qsizetype>(out.size())).toUtf8();
        return std::string(u.constData(), static_cast<std::size_t>(u.size()));
    }

    QString selection_qstring() const { return QString::fromStdString(selection_shown()); }

    void copy() const
    {
        // With nothing selected the clipboard keeps what it had.
        if (sel_start() < sel_end())
            QApplication::clipboard()->setText(selection_qstring());
    }

    // Offers the selection to the X11 primary selection, where there is one.
    void offer_selection() const
    {
        QClipboard* c = QApplication::clipboard();
        if (c->supportsSelection() && sel_start() < sel_end())
            c->setText(selection_qstring(), QClipboard::Selection);
    }

    std::string bytes;
    // Never empty, begins with 0 and rises. An entry may equal bytes.size() when the text ends
    // with a line end.
    std::vector<std::size_t> starts{0}; // where each line starts, in bytes
    // The number of the line with the most bytes, and that count; both are reset whenever starts
    // is rebuilt.
    std::size_t longest = 0, longest_bytes = 0;
    mutable double widest = 0; // the widest line drawn or measured, in pixels
    // Byte offsets, in either order; equal when nothing is selected.
    std::size_t anchor = 0, caret = 0;
    std::size_t limit = 0; // 0: none
    double tab_stop = 48;
    // True while a timer from schedule_update() is still to run.
    bool update_scheduled = false;
    // Set by a left press; moves without it do not change the selection.
    bool dragging = false;
};

pane_view* as_pane(QWidget* w)
{
    return dynamic_cast<pane_view*>(w);
}

// Null for a window that is gone, has no widget or is not a pane. The functions taking an HWND
// build on this and then do nothing or return 0, -1 or false.
pane_view* pane_of(HWND hwnd)
{
    platform_window* r = live_window(hwnd);
    return r && r->widget ? as_pane(r->widget) : nullptr;
}

} // namespace

double next_tab_stop(double x, double stop)
{
    if (stop <= 0)
        return x;
    // With a stop of 48, x = 40 goes to 48, but x = 48 goes to 96. The half pixel makes 47.6 count
    // as having reached the stop, so it also goes to 96 instead of leaving a gap too small to see.
    return (std::floor((x + 0.5) / stop) + 1) * stop;
}

QWidget* make_output_pane(QWidget* parent, unsigned style)
{
    return new pane_view(parent, style);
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

// Returns a copy, which later appends do not change.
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

double pane_tab_stop(HWND pane)
{
    auto* p = pane_of(pane);
    return p ? p->tab_distance() : 0;
}

void pane_set_tab_stop(HWND pane, double pixels)
{
    if (auto* p = pane_of(pane))
        p->set_tab_distance(pixels);
}

double pane_text_width(HWND pane, std::string_view bytes)
{
    auto* p = pane_of(pane);
    return p ? p->width_of(bytes) : 0;
}

// -1 stands for no pane, a negative byte or one past the end.
double pane_text_x(HWND pane, long byte)
{
    auto* p = pane_of(pane);
    return p && byte >= 0 ? p->x_of_byte(static_cast<std::size_t>(byte)) : -1;
}

long pane_top_line(HWND pane)
{
    auto* p = pane_of(pane);
    return p ? p->top_line() : 0;
}

long pane_line_count(HWND pane)
{
    auto* p = pane_of(pane);
    return p ? p->line_count() : 0;
}

long pane_rows_in_view(HWND pane)
{
    auto* p = pane_of(pane);
    return p ? p->rows() : 0;
}

void pane_scroll_to_line(HWND pane, long line)
{
    if (auto* p = pane_of(pane))
        p->scroll_to_line(line);
}

// grab() paints the widget into a picture, which is dropped here; what counts is that paintEvent
// runs at once, even when the window is not on screen.
void pane_draw(HWND pane)
{
    if (auto* p = pane_of(pane))
        p->grab();
}

void pane_selection(HWND pane, long& start, long& end)
{
    start = end = 0;
    if (auto* p = pane_of(pane))
        p->selection(start, end);
}

// Sends the event as if the pointer were at the given byte, and returns once it is handled. False
// means there is no pane, byte is negative or its line is out of view.
bool pane_mouse_at(HWND pane, pane_mouse what, long byte, bool shift, bool scroll)
{
    auto* p = pane_of(pane);
    QPoint at;
    if (!p || byte < 0 || !p->point_of(static_cast<std::size_t>(byte), scroll, at))
        return false;
    QEvent::Type type = what == pane_mouse::press     ? QEvent::MouseButtonPress
                        : what == pane_mouse::move    ? QEvent::MouseMove
                        : what == pane_mouse::release ? QEvent::MouseButtonRelease
                                                      : QEvent::MouseButtonDblClick;
    // Qt names no button as the cause of a move but lists those held; mouseMoveEvent looks for the
    // left one there. On release it is the cause and no longer held.
    Qt::MouseButton button = what == pane_mouse::move ? Qt::NoButton : Qt::LeftButton;
    Qt::MouseButtons held = what == pane_mouse::release ? Qt::NoButton : Qt::LeftButton;
    QWidget* v = p->viewport();
    QMouseEvent e(type, QPointF(at), QPointF(v->mapToGlobal(at)), button, held,
                  shift ? Qt::ShiftModifier : Qt::NoModifier);
    QApplication::sendEvent(v, &e);
    return true;
}

void pane_press(HWND pane, pane_key k, bool shift)
{
    auto* p = pane_of(pane);
    if (!p)
        return;
    int code = Qt::Key_unknown;
    Qt::KeyboardModifiers mods = shift ? Qt::ShiftModifier : Qt::NoModifier;
    switch (k) {
    case pane_key::left:
        code = Qt::Key_Left;
        break;
    case pane_key::right:
        code = Qt::Key_Right;
        break;
    case pane_key::up:
        code = Qt::Key_Up;
        break;
    case pane_key::down:
        code = Qt::Key_Down;
        break;
    case pane_key::home:
        code = Qt::Key_Home;
        break;
    case pane_key::end:
        code = Qt::Key_End;
        break;
    case pane_key::page_up:
        code = Qt::Key_PageUp;
        break;
    case pane_key::page_down:
        code = Qt::Key_PageDown;
        break;
    // The ends of the text have no keys of their own: they are Home and End with Ctrl, and Shift
    // can be added to select up to them.
    case pane_key::doc_start:
        code = Qt::Key_Home;
        mods |= Qt::ControlModifier;
        break;
    case pane_key::doc_end:
        code = Qt::Key_End;
        mods |= Qt::ControlModifier;
        break;
    }
    p->key(code, mods);
}

void pane_copy_key(HWND pane)
{
    if (auto* p = pane_of(pane))
        p->key(QKeySequence::Copy);
}

void pane_select_all_key(HWND pane)
{
    if (auto* p = pane_of(pane))
        p->key(QKeySequence::SelectAll);
}

std::string clipboard_text()
{
    QByteArray u = QApplication::clipboard()->text().toUtf8();
    return std::string(u.constData(), static_cast<std::size_t>(u.size()));
}

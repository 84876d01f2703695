// The table control (table_view.h) in Qt: a tree view of one child level
// over an item model that asks the front end's table_source for each cell
// as it is drawn, with a filter field and buttons in a bar above it.
//
// The view keeps uniform row heights, so that a million rows are laid out
// by arithmetic, never measured one by one; the model holds no copy of any
// cell. Sorting goes to the source (a click on a column title, or
// table_sort); the model is then reset, as the rows' order is the source's.
// Typing in the filter field waits for a pause (FILTER_PAUSE_MS) before the
// source filters, so a fast typist does not wait for each letter.
//
// Screen readers get the view's own accessible table (Qt's tree view
// interface): rows, columns, column titles and every cell's text.
#include "platform/table_view.h"
#include "qt_layer.h"

#include <QAbstractItemModel>
#include <QAccessible>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QToolTip>
#include <QTreeView>
#include <QVBoxLayout>

#include <map>

namespace {

// The table_* functions turn a window handle into a table_widget through table_of and act on its
// view, model and filter field; a handle that is no table makes them do nothing or return a
// default. source_model maps Qt's indexes to the rows and child rows of the table_source. Sorting
// and filtering run inside a model reset, while table_reset and table_refresh tell the view of
// changes the source has already made. User actions go back to the owning dialog as WM_COMMAND:
// sorting, filtering and activation through notify, buttons under their own id.
constexpr int FILTER_PAUSE_MS = 150;

// Internal ids: 0 for a top-level row, row + 1 for the children of a row.
class source_model : public QAbstractItemModel {
  public:
    explicit source_model(QObject* parent) : QAbstractItemModel(parent) {}

    void set_source(table_source* s)
    {
        beginResetModel();
        source = s;
        endResetModel();
        remember_rows();
    }
    // For rows the source has already changed. The view drops its selection and closes its open
    // rows on a reset, which is why refresh avoids one where it can.
    void reset()
    {
        beginResetModel();
        endResetModel();
        remember_rows();
    }
    // Brackets a change that the source makes itself, as apply_filter does: the view must let go
    // of its indexes before the rows move, and may ask for new ones only after end_change.
    void begin_change() { beginResetModel(); }
    void end_change() { endResetModel(); }

    // Cells told as changed, new child rows as inserted; any other change
    // of the rows is a reset.
    void refresh()
    {
        if (!source)
            return;
        long rows = source->rows();
        // In-place updating needs the same number of rows and no row with fewer children than
        // before. Above 10000 rows known_children is empty, so the counts differ and the table is
        // reset.
        bool same = rows == static_cast<long>(known_children.size());
        for (long r = 0; same && r < rows; ++r)
            same = source->children(r) >= known_children[static_cast<std::size_t>(r)];
        if (!same) {
            reset();
            return;
        }
        int last_column = source->columns() - 1;
        for (long r = 0; r < rows; ++r) {
            long now = source->children(r);
            long had = known_children[static_cast<std::size_t>(r)];
            QModelIndex parent_index = index(static_cast<int>(r), 0, {});
            // New children are taken to be at the end. With 2 children known and 5 now, rows 2 to
            // 4 are inserted under this parent, and its open state and the selection survive.
            if (now > had) {
                beginInsertRows(parent_index, static_cast<int>(had), static_cast<int>(now - 1));
                known_children[static_cast<std::size_t>(r)] = now;
                endInsertRows();
            }
            // The cells' texts are not compared, as no copy of them exists; the whole block of
            // children is told as changed, and the view redraws what it shows.
            if (now > 0)
                emit dataChanged(index(0, 0, parent_index),
                                 index(static_cast<int>(now - 1), last_column, parent_index));
        }
        if (rows > 0)
            emit dataChanged(index(0, 0, {}), index(static_cast<int>(rows - 1), last_column, {}));
    }

    void remember_rows()
    {
        known_children.clear();
        if (!source)
            return;
        long rows = source->rows();
        // Only small tables are refreshed in place; a large one is simply reset.
        if (rows > 10000)
            return;
        for (long r = 0; r < rows; ++r)
            known_children.push_back(source->children(r));
    }

    // The child count of each row as remember_rows last read it, raised by refresh as it announces
    // new children. It is what refresh compares the source with.
    std::vector<long> known_children;

    QModelIndex index(int row, int column, const QModelIndex& parent) const override
    {
        if (!source || row < 0 || column < 0 || column >= source->columns())
            return {};
        // A child carries its parent's row in its id, so no node objects are needed: child 2 of
        // row 5 has row 2 and id 6. Children have no children, so a parent with a nonzero id gives
        // an invalid index.
        if (!parent.isValid())
            return row < source->rows() ? createIndex(row, column, quintptr(0)) : QModelIndex();
        if (parent.internalId() != 0)
            return {};
        return row < source->children(parent.row())
                   ? createIndex(row, column, quintptr(parent.row()) + 1)
                   : QModelIndex();
    }
    QModelIndex parent(const QModelIndex& child) const override
    {
        if (!child.isValid() || child.internalId() == 0)
            return {};
        // Undoes the + 1 of index: id 6 leads back to row 5. The parent is given in column 0, as
        // Qt expects, since only that column has children here.
        return createIndex(static_cast<int>(child.internalId() - 1), 0, quintptr(0));
    }
    int rowCount(const QModelIndex& parent) const override
    {
        if (!source)
            return 0;
        if (!parent.isValid())
            return clamp_int(source->rows());
        // Only column 0 of a top-level row has children. Answering for the other columns as well
        // would show Qt the same children several times.
        if (parent.internalId() != 0 || parent.column() != 0)
            return 0;
        return clamp_int(source->children(parent.row()));
    }
    int columnCount(const QModelIndex&) const override { return source ? source->columns() : 0; }
    // Answered from the source's counts without making any index, and by the same rule as
    // rowCount; the two must agree, or a row shows a branch mark with nothing under it.
    bool hasChildren(const QModelIndex& parent) const override
    {
        if (!source)
            return false;
        if (!parent.isValid())
            return source->rows() > 0;
        return parent.internalId() == 0 && parent.column() == 0 &&
               source->children(parent.row()) > 0;
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!source || !index.isValid())
            return {};
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
            long row =
                index.internalId() == 0 ? index.row() : static_cast<long>(index.internalId() - 1);
            // A child of -1 asks the source for the cell of the top-level row itself; table_row
            // uses the same convention.
            long child = index.internalId() == 0 ? -1 : index.row();
            return shown_on_one_line(source->cell(row, child, index.column()));
        }
        if (role == Qt::TextAlignmentRole && source->column_is_number(index.column()))
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    }
    QVariant headerData(int section, Qt::Orientation o, int role) const override
    {
        if (!source || o != Qt::Horizontal || section < 0 || section >= source->columns())
            return {};
        if (role == Qt::DisplayRole)
            return shown_on_one_line(source->column_title(section));
        if (role == Qt::TextAlignmentRole && source->column_is_number(section))
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    }
    // Called by the view when the user clicks a title and by table_sort. Column -1 is passed on
    // too and stands for the source's own order.
    void sort(int column, Qt::SortOrder order) override
    {
        if (!source)
            return;
        beginResetModel();
        source->sort(column, order == Qt::DescendingOrder);
        endResetModel();
    }

    // Not owned: the model never deletes it but calls it for every count and cell, so it must stay
    // alive while it is set. Null makes an empty table.
    table_source* source = nullptr;

  private:
    // Qt counts rows in int and the source in long, so a larger count is cut to the largest int
    // instead of wrapping to a negative one.
    static int clamp_int(long n) { return n > 0x7fffffffL ? 0x7fffffff : static_cast<int>(n); }
};

class table_widget : public QWidget {
  public:
    table_widget(QWidget* parent, unsigned) : QWidget(parent)
    {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(2);
        bar = new QHBoxLayout;
        bar->setContentsMargins(0, 0, 0, 0);
        filter_field = new QLineEdit(this);
        filter_field->setClearButtonEnabled(true);
        // Named even while hidden: a screen reader lists hidden fields too.
        filter_field->setAccessibleName(QStringLiteral("Filter rows"));
        bar->addWidget(filter_field, 1);
        column->addLayout(bar);
        view = new QTreeView(this);
        model = new source_model(view);
        view->setModel(model);
        view->setUniformRowHeights(true);
        view->setSortingEnabled(true);
        view->setSelectionMode(QAbstractItemView::ExtendedSelection);
        view->setSelectionBehavior(QAbstractItemView::SelectRows);
        view->setAllColumnsShowFocus(true);
        view->setEditTriggers(QAbstractItemView::NoEditTriggers);
        // A double click is left to mean activation, which reaches the dialog as TBN_ACTIVATE;
        // rows open by their branch marks or the keyboard.
        view->setExpandsOnDoubleClick(false);
        view->header()->setSectionsMovable(false);
        view->header()->setStretchLastSection(false);
        // Until the user sorts, the rows come in the source's own order.
        view->header()->setSortIndicator(-1, Qt::AscendingOrder);
        column->addWidget(view, 1);
        setFocusProxy(view);
        // Tool tip events arrive at the viewport, not at the view, so the filter has to sit there.
        view->viewport()->installEventFilter(this);

        pause.setSingleShot(true);
        pause.setInterval(FILTER_PAUSE_MS);
        // Starting a running single-shot timer restarts it, so the source filters once, 150 ms
        // after the last change of the text.
        connect(filter_field, &QLineEdit::textChanged, this, [this] { pause.start(); });
        connect(&pause, &QTimer::timeout, this, [this] { apply_filter(); });
        connect(view, &QTreeView::activated, this,
                [this](const QModelIndex&) { notify(TBN_ACTIVATE); });
        // Connected after setSortingEnabled, which makes the view's own connection to this signal.
        // Slots run in the order they were connected, so the rows are already sorted when the
        // dialog hears of it, and the indicator set above sends no message.
        connect(view->header(), &QHeaderView::sortIndicatorChanged, this,
                [this](int, Qt::SortOrder) { notify(TBN_SORTED); });
    }

    // A cell cut short by its column shows its whole text as a tip (a
    // download's result, a long subject); a cell shown whole shows none.
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (watched != view->viewport() || e->type() != QEvent::ToolTip)
            return QWidget::eventFilter(watched, e);
        auto* help = static_cast<QHelpEvent*>(e);
        QModelIndex i = view->indexAt(help->pos());
        QString text = tip_for(i);
        if (!text.isEmpty())
            QToolTip::showText(help->globalPos(), text, view->viewport(), view->visualRect(i));
        else
            QToolTip::hideText();
        // The event counts as handled even when no tip is shown, so the view does not go on to its
        // own tip handling.
        return true;
    }
    // Gives the cell's whole text if it is cut short, otherwise an empty string. In a cell 100
    // pixels wide the text has 92: one of 92 gets no tip, one of 93 does. table_cell_tip asks here
    // too, so it sees what the user would.
    QString tip_for(const QModelIndex& i) const
    {
        QString text = i.isValid() ? i.data(Qt::DisplayRole).toString() : QString();
        // The text's room: the cell less the margins the view draws it with.
        int room = view->visualRect(i).width() - 8;
        return !text.isEmpty() && view->fontMetrics().horizontalAdvance(text) > room ? text
                                                                                     : QString();
    }

    void set_source(table_source* s)
    {
        model->set_source(s);
        // A source without child rows gets no branch marks, and so no empty space before its first
        // column. This must precede size_columns, which reads the setting.
        view->setRootIsDecorated(!s || s->has_child_rows());
        size_columns();
    }

    // Column widths from the titles and the first rows only: measuring a
    // million rows would cost what the lazy model saves.
    void size_columns(bool widen_only = false)
    {
        table_source* s = model->source;
        if (!s)
            return;
        QFontMetrics fm(view->font());
        long sample = std::min<long>(s->rows(), 50);
        // The first column leaves room for the branch marks, and for a
        // child row's indentation too; children are sampled with their rows.
        const int branch = view->rootIsDecorated() ? view->indentation() : 0;
        for (int c = 0; c < s->columns(); ++c) {
            int w = fm.horizontalAdvance(shown_on_one_line(s->column_title(c))) + 28;
            long lines = 0;
            // Rows and children share one budget of about 50 lines per column. If row 0 has 60
            // children, the row and its first 50 children are measured and the loop ends.
            for (long r = 0; r < sample && lines < 50; ++r, ++lines) {
                int extra = c == 0 ? branch : 0;
                w = std::max(w, fm.horizontalAdvance(shown_on_one_line(s->cell(r, -1, c))) + 16 +
                                    extra);
                long kids = std::min<long>(s->children(r), 50 - lines);
                // With an indentation of 20, a text of 100 pixels in column 0 needs 136 in a row
                // with branch marks (100 + 16 + 20) and 156 in its child.
                for (long k = 0; k < kids; ++k, ++lines)
                    w = std::max(w, fm.horizontalAdvance(shown_on_one_line(s->cell(r, k, c))) + 16 +
                                        extra + (c == 0 ? view->indentation() : 0));
            }
            // One very long text must not push the other columns out of view; what is cut at 480
            // pixels is still readable through the tip.
            w = std::min(w, 480);
            if (!widen_only || w > view->columnWidth(c))
                view->setColumnWidth(c, w);
        }
    }

    void apply_filter()
    {
        // The filter may be applied directly, as table_type_filter does just after its setText has
        // started the timer. Stopping it keeps the same text from being filtered a second time.
        pause.stop();
        if (!model->source)
            return;
        model->begin_change();
        model->source->filter(typed(filter_field->text(), 4096));
        model->end_change();
        notify(TBN_FILTERED);
    }

    // Tells the dialog that owns the table, with the table's id and the code in wParam and its
    // handle in lParam. Without a record or a dialog, nothing is sent.
    void notify(unsigned code)
    {
        platform_window* r = window_of_widget(this);
        if (!r || !r->dialog)
            return;
        send_message(r->dialog, WM_COMMAND, make_wparam(static_cast<unsigned>(r->id), code),
                     reinterpret_cast<LPARAM>(r));
    }

    // The inverse of index_of: id 6 with row 2 becomes {5, 2}, and a top-level row 5 becomes {5,
    // -1}. The column is lost.
    table_row row_of(const QModelIndex& i) const
    {
        if (!i.isValid())
            return {};
        if (i.internalId() == 0)
            return {i.row(), -1};
        return {static_cast<long>(i.internalId() - 1), i.row()};
    }
    QModelIndex index_of(table_row r, int column = 0) const
    {
        if (r.row < 0)
            return {};
        QModelIndex top = model->index(static_cast<int>(r.row), column, {});
        if (r.child < 0)
            return top;
        // The parent is taken in column 0 whatever column is wanted, because index_of may be asked
        // for any cell while children hang on column 0 only.
        return model->index(static_cast<int>(r.child), column, model->index(top.row(), 0, {}));
    }

    QTreeView* view = nullptr;
    source_model* model = nullptr;
    QLineEdit* filter_field = nullptr;
    QHBoxLayout* bar = nullptr;
    std::map<int, QPushButton*> buttons;
    QTimer pause;
};

// The kind is checked before the cast, as a live handle may belong to any other control. The
// result may be null, so each caller tests it.
table_widget* table_of(HWND hwnd)
{
    platform_window* r = live_window(hwnd);
    return r && r->kind == control_kind::table ? static_cast<table_widget*>(r->widget.data())
                                               : nullptr;
}

} // namespace

QWidget* make_table_view(QWidget* parent, unsigned style)
{
    return new table_widget(parent, style);
}

void table_set_source(HWND table, table_source* source)
{
    if (auto* t = table_of(table))
        t->set_source(source);
}

void table_reset(HWND table)
{
    if (auto* t = table_of(table)) {
        // The model comes first: sizing measures the source's present rows, and sets the widths
        // afresh.
        t->model->reset();
        t->size_columns();
    }
}

void table_refresh(HWND table)
{
    if (auto* t = table_of(table)) {
        t->model->refresh();
        // New rows, and new words in the cells (a progress text, a state),
        // may need wider columns; the first rows are measured, as at the start.
        t->size_columns(true);
    }
}

std::string table_cell_tip(HWND table, table_row row, int column)
{
    auto* t = table_of(table);
    if (!t)
        return {};
    return typed(t->tip_for(t->index_of(row, column)), 65536);
}

void table_show_filter(HWND table, bool shown)
{
    // Hides only the field; a filter already applied stays in force, and the buttons in the bar
    // remain.
    if (auto* t = table_of(table))
        t->filter_field->setVisible(shown);
}

void table_sort(HWND table, int column, bool descending)
{
    auto* t = table_of(table);
    if (!t)
        return;
    // The indicator is set quietly and the rows sorted once here (the
    // view's own sortByColumn would sort twice); -1: the source's own
    // order, no column marked.
    Qt::SortOrder order = descending ? Qt::DescendingOrder : Qt::AscendingOrder;
    {
        // With the header's signals blocked, neither the view's own sorting nor the TBN_SORTED
        // connection runs, so both are done by hand below.
        QSignalBlocker quiet(t->view->header());
        t->view->header()->setSortIndicator(column, order);
    }
    t->model->sort(column, order);
    t->notify(TBN_SORTED);
}

// Gives -1 both for no table and for rows in the source's own order. The direction is written only
// if the table exists.
int table_sort_column(HWND table, bool* descending)
{
    auto* t = table_of(table);
    if (!t)
        return -1;
    if (descending)
        *descending = t->view->header()->sortIndicatorOrder() == Qt::DescendingOrder;
    return t->view->header()->sortIndicatorSection();
}

std::vector<table_row> table_selection(HWND table)
{
    std::vector<table_row> rows;
    auto* t = table_of(table);
    if (!t)
        return rows;
    QModelIndexList picked = t->view->selectionModel()->selectedRows(0);
    // Qt lists the selection in no useful order. Here it becomes the table's order, each row
    // before its children as -1 sorts first: {3,0}, {1,-1}, {3,-1} become {1,-1}, {3,-1}, {3,0}.
    std::sort(picked.begin(), picked.end(), [t](const QModelIndex& a, const QModelIndex& b) {
        table_row x = t->row_of(a), y = t->row_of(b);
        return x.row != y.row ? x.row < y.row : x.child < y.child;
    });
    for (const auto& i : picked)
        rows.push_back(t->row_of(i));
    return rows;
}

table_row table_current(HWND table)
{
    auto* t = table_of(table);
    return t ? t->row_of(t->view->currentIndex()) : table_row{};
}

void table_select(HWND table, const std::vector<table_row>& rows)
{
    auto* t = table_of(table);
    if (!t)
        return;
    QItemSelection s;
    for (const auto& r : rows) {
        QModelIndex i = t->index_of(r);
        // Rows the source does not have are skipped. An empty list clears the selection and leaves
        // the current row where it is.
        if (i.isValid())
            s.select(i, i);
    }
    auto* sm = t->view->selectionModel();
    sm->select(s, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // NoUpdate moves only the current row; otherwise this step could replace the selection just
    // made.
    if (!rows.empty())
        sm->setCurrentIndex(t->index_of(rows.front()), QItemSelectionModel::NoUpdate);
}

void table_expand(HWND table, long row, bool expanded)
{
    if (auto* t = table_of(table))
        t->view->setExpanded(t->index_of({row, -1}), expanded);
}

std::string table_filter_text(HWND table)
{
    auto* t = table_of(table);
    return t ? typed(t->filter_field->text(), 4096) : std::string();
}

void table_type_filter(HWND table, std::string_view text)
{
    if (auto* t = table_of(table)) {
        t->filter_field->setText(
            QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
        // Filters at once instead of waiting for the pause, so the caller finds the rows already
        // filtered on return.
        t->apply_filter();
    }
}

void table_set_filter_hint(HWND table, std::string_view hint, std::string_view name)
{
    if (auto* t = table_of(table)) {
        t->filter_field->setPlaceholderText(shown_on_one_line(hint));
        t->filter_field->setAccessibleName(shown_on_one_line(name));
    }
}

void table_add_button(HWND table, int id, std::string_view text)
{
    auto* t = table_of(table);
    if (!t)
        return;
    auto* b = new QPushButton(shown(text), t);
    // The ampersand marks the shortcut letter and should not be read aloud: "&Open" is named
    // "Open".
    b->setAccessibleName(QString(b->text()).remove(QChar('&')));
    t->bar->addWidget(b);
    t->buttons[id] = b;
    // The record is looked up at the click, not when the button is made. With the table as the
    // connection's context, Qt drops the connection when the table goes.
    QObject::connect(b, &QPushButton::clicked, t, [t, id] {
        platform_window* r = window_of_widget(t);
        if (r && r->dialog)
            send_message(r->dialog, WM_COMMAND, make_wparam(static_cast<unsigned>(id), BN_CLICKED),
                         0);
    });
}

void table_enable_button(HWND table, int id, bool enabled)
{
    auto* t = table_of(table);
    if (!t)
        return;
    auto at = t->buttons.find(id);
    if (at != t->buttons.end())
        at->second->setEnabled(enabled);
}

void table_click_button(HWND table, int id)
{
    auto* t = table_of(table);
    if (!t)
        return;
    auto at = t->buttons.find(id);
    // Goes through Qt's own click, so a disabled button does nothing, as for the user.
    if (at != t->buttons.end())
        at->second->click();
}

void table_activate(HWND table, table_row row)
{
    auto* t = table_of(table);
    if (!t)
        return;
    QModelIndex i = t->index_of(row);
    if (!i.isValid())
        return;
    // The row is made current first, so that a dialog handling TBN_ACTIVATE can read it with
    // table_current.
    t->view->setCurrentIndex(i);
    emit t->view->activated(i);
}

namespace {

QAccessibleTableInterface* accessible_table(HWND table)
{
    auto* t = table_of(table);
    if (!t)
        return nullptr;
    // Asks Qt for the interface a screen reader would get, so the functions below report what is
    // really offered to one. Null if there is none.
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(t->view);
    return a ? a->tableInterface() : nullptr;
}

} // namespace

bool table_accessible_size(HWND table, int& rows, int& columns)
{
    QAccessibleTableInterface* a = accessible_table(table);
    if (!a)
        return false;
    rows = a->rowCount();
    columns = a->columnCount();
    return true;
}

std::string table_accessible_cell(HWND table, int row, int column)
{
    QAccessibleTableInterface* a = accessible_table(table);
    QAccessibleInterface* cell = a ? a->cellAt(row, column) : nullptr;
    return cell ? typed(cell->text(QAccessible::Name), 65536) : std::string();
}

std::string table_accessible_header(HWND table, int column)
{
    QAccessibleTableInterface* a = accessible_table(table);
    return a ? typed(a->columnDescription(column), 65536) : std::string();
}

long table_rows_in_view(HWND table)
{
    auto* t = table_of(table);
    if (!t)
        return 0;
    // One row is enough to measure, as all have the same height. Without rows the hint is not
    // positive and the answer is 0. Only full rows count: 305 pixels at 20 each give 15.
    int row_height = t->view->sizeHintForRow(0);
    return row_height > 0 ? t->view->viewport()->height() / row_height : 0;
}

long table_top_row(HWND table)
{
    auto* t = table_of(table);
    if (!t)
        return 0;
    // If a child row is at the top, this gives the row it belongs to.
    return t->row_of(t->view->indexAt(QPoint(1, 1))).row;
}

void table_scroll_to(HWND table, long row)
{
    if (auto* t = table_of(table))
        t->view->scrollTo(t->index_of({row, -1}), QAbstractItemView::PositionAtTop);
}

void table_draw(HWND table)
{
    if (auto* t = table_of(table))
        (void)t->view->viewport()->grab();
}

// The table control of the window-message layer: rows and columns that a
// source hands out cell by cell as they come into view (nothing is copied
// up front, so a source of a million rows costs no more to show than one of
// a hundred), one level of child rows under a row (a set's parts), sorting
// by a click on a column's title, a filter field above the rows, and
// buttons beside it. The cells reach screen readers as a table.
//
// No Qt types here: the front end gives a table_source, the Qt backend
// (platform/qt/table_view.cpp) shows it.
#pragma once

#include "platform/winmsg.h"

#include <string>
#include <string_view>
#include <vector>

struct table_source {
    virtual ~table_source() = default;
    virtual int columns() const = 0;
    virtual std::string column_title(int column) const = 0;
    // Numbers are drawn to the right of their column.
    virtual bool column_is_number(int column) const
    {
        (void)column;
        return false;
    }
    // The rows as they are to be shown (filtered and sorted).
    virtual long rows() const = 0;
    // Child rows of a row; 0 for none.
    virtual long children(long row) const
    {
        (void)row;
        return 0;
    }
    // Whether any row may have children: a flat list leaves no room for the
    // marks that open a row.
    virtual bool has_child_rows() const { return true; }
    // A cell of a row (child -1) or of one of its children.
    virtual std::string cell(long row, long child, int column) const = 0;
    // Puts the rows in the order of a column (-1: the source's own order).
    virtual void sort(int column, bool descending)
    {
        (void)column;
        (void)descending;
    }
    // Keeps only the rows the filter text lets through (empty: all).
    virtual void filter(std::string_view text) { (void)text; }
};

// Notifications, sent to the dialog as WM_COMMAND with the control's id in
// the low word and these in the high word.
inline constexpr unsigned TBN_ACTIVATE = 0x0300; // a row double-clicked or Enter: table_current()
inline constexpr unsigned TBN_FILTERED = 0x0301; // the filter was applied (after typing stops)
inline constexpr unsigned TBN_SORTED = 0x0302;   // the rows were sorted again

struct table_row {
    long row = -1;
    long child = -1; // -1: the row itself
    bool operator==(const table_row&) const = default;
};

// The source the control shows (null: none); it must outlive its use.
void table_set_source(HWND table, table_source* source);
// The source's rows have changed: the control asks again.
void table_reset(HWND table);
// The same for a source whose rows only change their cells or gain child
// rows at their ends: the selection, the open rows and the scroll stay.
void table_refresh(HWND table);
// Shows or hides the filter field (shown at first).
void table_show_filter(HWND table, bool shown);
// Sorts as a click on the column's title does; -1: the source's own order.
void table_sort(HWND table, int column, bool descending);
// The column sorted by and its direction (-1: none).
int table_sort_column(HWND table, bool* descending = nullptr);
// The selected rows, top to bottom; and the row with the focus.
std::vector<table_row> table_selection(HWND table);
table_row table_current(HWND table);
// Selects these rows only (the first becomes the current one).
void table_select(HWND table, const std::vector<table_row>& rows);
void table_expand(HWND table, long row, bool expanded);
// The filter field: its text, and text put in as if typed (the filter is
// applied at once, not after the pause typing waits for).
std::string table_filter_text(HWND table);
void table_type_filter(HWND table, std::string_view text);
// The placeholder of the filter field, and its name for screen readers.
void table_set_filter_hint(HWND table, std::string_view hint, std::string_view name);
// A button beside the filter field; a click sends WM_COMMAND with its id.
void table_add_button(HWND table, int id, std::string_view text);
void table_enable_button(HWND table, int id, bool enabled);
// A click on one of the buttons beside the filter field, as the user gives it.
void table_click_button(HWND table, int id);
// A double click on a row, as the user gives it.
void table_activate(HWND table, table_row row);
// What a screen reader reads: the table's row and column count and the
// text of a cell, through the accessibility interface of the view.
bool table_accessible_size(HWND table, int& rows, int& columns);
std::string table_accessible_cell(HWND table, int row, int column);
std::string table_accessible_header(HWND table, int column);
// The tip a pointer resting on the cell shows: its whole text when the
// column cuts it short, else nothing.
std::string table_cell_tip(HWND table, table_row row, int column);
// How many rows are in view, and the first of them.
long table_rows_in_view(HWND table);
long table_top_row(HWND table);
void table_scroll_to(HWND table, long row);
// Draws the rows in view into a picture, as a scroll redraws them.
void table_draw(HWND table);

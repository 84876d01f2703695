// What the window tests and benchmarks reach of the output pane beyond the
// display surface: where a byte is drawn, the tab stops, the rows in view,
// and input as the user gives it (mouse drags and keys on the pane itself).
// No Qt types here, so a test needs only the window-message layer.
#pragma once

#include "platform/winmsg.h"

#include <string>
#include <string_view>

// The next tab stop after x (pixels from the text's left edge), with stops
// every `stop` pixels: always the next one, a full stop on when x lies on a
// stop already (within half a pixel).
double next_tab_stop(double x, double stop);

// The tab stop distance of the pane, in pixels; and its replacement.
double pane_tab_stop(HWND pane);
void pane_set_tab_stop(HWND pane, double pixels);
// How wide the pane draws this text (its own bytes, no tabs), in pixels.
double pane_text_width(HWND pane, std::string_view bytes);
// Where the character at this byte position starts, in pixels from the left
// edge of its line's text; -1 for a position past the end.
double pane_text_x(HWND pane, long byte);

// The first line in view, and how many lines the pane holds and shows.
long pane_top_line(HWND pane);
long pane_line_count(HWND pane);
long pane_rows_in_view(HWND pane);
// Scrolls so that this line is the first in view (as far as it goes).
void pane_scroll_to_line(HWND pane, long line);
// Draws the pane as it is now, into a picture (what a scroll redraws).
void pane_draw(HWND pane);
// The selection in bytes: [start, end).
void pane_selection(HWND pane, long& start, long& end);

// Input on the pane's drawing area, at the place where the character at
// this byte position is drawn (it is scrolled into view first when `scroll`).
enum class pane_mouse { press, move, release, double_click };
bool pane_mouse_at(HWND pane, pane_mouse what, long byte, bool shift = false, bool scroll = true);
enum class pane_key { left, right, up, down, home, end, page_up, page_down, doc_start, doc_end };
void pane_press(HWND pane, pane_key k, bool shift);
// The standard Copy and Select All shortcuts, as typed.
void pane_copy_key(HWND pane);
void pane_select_all_key(HWND pane);
// What the clipboard holds as text (UTF-8).
std::string clipboard_text();

// Splitting a line into its tab-separated fields in one pass (overview lines
// and header-file records): the tabs are found sixteen bytes at a time where
// SSE2 is there, with a portable path that gives the same positions.
#pragma once

#include <cstddef>
#include <string_view>

struct tab_positions {
    static constexpr std::size_t capacity = 32;
    std::size_t at[capacity]; // where each tab found stands
    std::size_t count = 0;    // how many were found
    std::size_t end = 0;      // the first CR or LF (with stop_at_line_end), else the size
};

// The first `max` (at most tab_positions::capacity) tabs of `text`. With
// stop_at_line_end, only those before the first CR or LF count, and the
// search goes on past the last tab wanted to find that line end; without
// it, the search stops at the last tab wanted and `end` is the size.
void find_tabs(std::string_view text, std::size_t max, bool stop_at_line_end, tab_positions& tabs);

// The 16-byte path alone (find_tabs takes 32 bytes a step where the
// processor has AVX2), for the check against the simple one.
void find_tabs_16(std::string_view text, std::size_t max, bool stop_at_line_end,
                  tab_positions& tabs);

// The same, a byte at a time: what the fast path is checked against.
void find_tabs_simple(std::string_view text, std::size_t max, bool stop_at_line_end,
                      tab_positions& tabs);

// Tabs before the first CR or LF as find_tabs finds them, but the search
// stops at the last tab wanted: `end` is the line end only where it comes
// before that tab, else the size. For a reader that needs no field after it.
void find_tabs_to_last(std::string_view text, std::size_t max, tab_positions& tabs);
void find_tabs_to_last_simple(std::string_view text, std::size_t max, tab_positions& tabs);

// One pass over the bytes from the start of a line (an overview line in the
// receive buffer): where its LF stands, its first `max` tabs before it (at
// most tab_positions::capacity), and the first byte before it that a header
// text must be looked at closely for: a NUL, a CR, an "=" or an 8-bit byte.
// Such bytes are looked for only before the `texts`-th tab (the one that
// ends the last text field used; at most `max`): what lies past it is no
// text to decode.
struct line_scan {
    tab_positions tabs;        // tabs.end: where the LF stands
    std::size_t first_special; // where that byte stands; the LF's place when none
};

// False when `text` holds no LF (the line goes on past it; `scan` is then
// unspecified). Vector steps where the processor has them.
bool scan_line(std::string_view text, std::size_t max, line_scan& scan,
               std::size_t texts = tab_positions::capacity);
// The same, a byte at a time: what the fast path is checked against.
bool scan_line_simple(std::string_view text, std::size_t max, line_scan& scan,
                      std::size_t texts = tab_positions::capacity);

// One pass over the front of a buffer of whole lines: `next` is just past
// its first LF, and `tabs` is what find_tabs(line, max, true, tabs) gives
// for that line (the first `max` tabs before the first CR or LF, `end` that
// line end). False, with `tabs` and `next` unspecified, when the buffer holds
// no LF. For a reader that takes records straight from its read buffer,
// instead of a search for the LF and then another for the tabs.
bool find_line_and_tabs(std::string_view buffer, std::size_t max, tab_positions& tabs,
                        std::size_t& next);
// The same by a search for the LF and then find_tabs_simple over the line.
bool find_line_and_tabs_simple(std::string_view buffer, std::size_t max, tab_positions& tabs,
                               std::size_t& next);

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

// The same, a byte at a time: what the fast path is checked against.
void find_tabs_simple(std::string_view text, std::size_t max, bool stop_at_line_end,
                      tab_positions& tabs);

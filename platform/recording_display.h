// A display surface that keeps everything shown on it, for tests: the pane's
// text and selection, every status text in order, every progress value and
// every message box. Message boxes answer from a queue (IDOK, or IDNO for a
// Yes/No box, when it is empty) and may run a hook while "open", the way a
// real modal box keeps the message loop turning.
#pragma once

#include "display.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

struct recorded_status {
    int part;
    std::string text;
    bool operator==(const recorded_status&) const = default;
};

struct recorded_box {
    std::string text;
    std::string caption;
    unsigned style;
    HWND owner;
    bool operator==(const recorded_box& o) const
    {
        return text == o.text && caption == o.caption && style == o.style;
    }
};

struct recording_display : display_surface {
    std::string pane;
    long selection_start = 0;
    long selection_end = 0;
    std::size_t pane_limit_bytes = 0; // 0: no limit
    std::vector<recorded_status> statuses;
    std::string status_part[3];
    std::vector<int> progress_values;
    std::vector<progress_record> progress_records;
    std::vector<recorded_box> boxes;
    std::deque<int> answers;
    std::function<void(const recorded_box&)> while_box_open;

    HWND dlg_item(HWND dlg, int id) override;
    void status_text(HWND, int part, std::string_view text) override;
    void progress(HWND, int percent) override;
    void progress_counts(HWND, const progress_record& r) override;
    void pane_clear(HWND) override;
    void pane_append(HWND, std::string_view text) override;
    void pane_limit(HWND, std::size_t bytes) override;
    void pane_caret(HWND, long position) override;
    long pane_find_and_show(HWND, long from, std::string_view text) override;
    int message_box(HWND owner, std::string_view text, std::string_view caption,
                    unsigned style) override;

    // The texts shown in one status bar part, in order.
    std::vector<std::string> texts_of_part(int part) const;
    std::string selected() const;
};

// A stand-in for the main window's handle, for tests that need a non-null one.
HWND fake_main_window();

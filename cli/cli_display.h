// The display surface of the command-line driver. The output pane is stdout,
// with the pane's CR LF line ends written as LF, gathered and written in
// blocks of a quarter megabyte, and written out before anything goes to
// stderr (so the two streams keep their order on a terminal) and at the end.
// Status texts and message boxes go to stderr: when stderr is not a terminal,
// one line per status text, a text that repeats the one shown before in the
// same status bar part being left out, and a text that differs from the one
// shown before only in its closing percentage ("Reading headers 45%") held
// back and shown only when the series ends, so a fetch prints its first and
// last percentage, not one line per step; on a terminal, one progress line
// redrawn in place, with a bar, the percentage and the activity, cut to the
// terminal's width while it changes and drawn whole at the end. Message
// boxes print as "CAPTION: TEXT" and are answered at once (OK, or No for a
// question). Control bytes are never shown raw (terminal_text.h).
#pragma once

#include "platform/display.h"

#include <cstdio>
#include <string>
#include <vector>

struct cli_display : display_surface {
    cli_display(std::FILE* out, std::FILE* err, bool err_is_terminal, bool quiet);
    ~cli_display() override;

    HWND dlg_item(HWND dlg, int id) override;
    void status_text(HWND status_bar, int part, std::string_view text) override;
    void progress(HWND progress_bar, int percent) override;
    // On a terminal the counts join the progress line; off one the first
    // record of a download and its last are printed ("12 of 82 articles,
    // 31.2 MB/s, 0:42 left"). A step after the fetch ("verifying
    // holiday.par2 ...") joins the line on a terminal until the next
    // record or the end.
    void progress_counts(HWND progress_bar, const progress_record& r) override;
    void pane_clear(HWND pane) override;
    void pane_append(HWND pane, std::string_view text) override;
    void pane_limit(HWND pane, std::size_t bytes) override;
    void pane_caret(HWND pane, long position) override;
    long pane_find_and_show(HWND pane, long from, std::string_view text) override;
    int message_box(HWND owner, std::string_view text, std::string_view caption,
                    unsigned style) override;
    void file_placed(std::string_view path) override { placed_.emplace_back(path); }
    // The files the engine put in place, in that order.
    const std::vector<std::string>& placed_files() const { return placed_; }

    // A line of the driver's own on stderr, between the status texts.
    void note(std::string_view text);
    // Ends the progress line on a terminal; flushes both streams.
    void finish();
    // Writes out the pane text gathered so far and flushes stdout; every
    // byte for stdout goes through here. False (and output_failed() true)
    // once a write or a flush has failed.
    bool flush_output();

    int boxes_shown = 0; // message boxes so far: each one reports a failure

    // stdout is a terminal: its text is cleaned of control bytes too.
    void set_output_terminal(bool is_terminal) { out_terminal_ = is_terminal; }
    bool output_terminal() const { return out_terminal_; }
    // A write to stdout failed (a full disk, a closed pipe): the run is to end.
    bool output_failed() const { return out_error_ != 0; }
    int output_error() const { return out_error_; }
    // Checks stdout after a write; true while it is fine.
    bool check_output();

  private:
    void redraw(bool whole = false); // whole: not cut to the terminal's width
    void clear_line();
    void print_status_line(int part, const std::string& line);
    void show_held_lines();
    void show_held_counts();
    std::FILE* out_;
    std::FILE* err_;
    bool terminal_;
    bool quiet_;
    static constexpr std::size_t OUT_BLOCK = 256 * 1024;
    std::string pane_out_;      // pane text not yet written: its first pane_used_ bytes
    std::size_t pane_used_ = 0; // (the rest is room, kept from one block to the next)
    bool pending_cr_ = false;   // the pane text ended in a CR that may start a CR LF
    std::string part_[3];       // last text of each status bar part
    int percent_ = 0;
    std::string drawn_; // the progress line as last drawn
    bool cut_ = false;  // ... cut to the terminal's width
    bool out_terminal_ = false;
    int out_error_ = 0;
    std::string counts_;          // the counts text last made
    std::string phase_;           // "verifying holiday.par2 ...", while a step after the fetch runs
    bool counts_printed_ = false; // off a terminal: this download's first is out
    std::string counts_held_;     // off a terminal: its latest, not yet printed
    progress_speed speed_;
    std::string printed_[3]; // off a terminal: the text last printed of each part
    std::string held_[3];    // off a terminal: a newer percentage of it, not yet printed
    std::vector<std::string> placed_;
};

// Copies `text` to `out` (room for text.size() bytes) without the CRs that
// an LF follows within it; returns the end of what it wrote.
// 32 bytes a step where the processor has AVX2, else 16 (the 16-byte path
// alone, for the check of both).
char* copy_without_cr_before_lf(std::string_view text, char* out);
char* copy_without_cr_before_lf_sse2(std::string_view text, char* out);

// Seconds on the steady clock, for the download speed.
double steady_seconds();

// "Reading headers 45%" -> "Reading headers "; a text without a closing
// percentage is returned whole.
std::string_view without_percentage(std::string_view text);

// "Status = 400\r\n" -> "Status = 400"; inner line ends become one space.
std::string one_line(std::string_view text);
// The main window's stand-in handle.
HWND cli_main_window();

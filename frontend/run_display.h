// The display a command's worker thread reports through: each call is
// handed to the window's thread and carried out there on the window's own
// surface. Status texts, progress, the pane's changes and placed files are
// queued (their texts copied) and carried out in the order they came, many
// at once when they come fast (appends to the pane joined, a progress value
// replaced by the next); a message box and a search of the pane, which
// return a value, wait for the window's thread and block the worker only.
#pragma once

#include "platform/display.h"

#include <functional>
#include <memory>
#include <string>

class run_display final : public display_surface {
  public:
    explicit run_display(display_surface* target);
    ~run_display() override;
    run_display(const run_display&) = delete;
    run_display& operator=(const run_display&) = delete;

    // --- the window's thread -------------------------------------------------------
    // The window goes: what is queued is dropped, a message box answers as
    // if closed (OK, No) at once, a search finds nothing.
    void detach();
    // While set, the status bar, the progress bar and the pane are left to
    // another command (what this one says of them is kept back); the last
    // detail text is noted all the same.
    void set_quiet(bool quiet);
    // The last text this command gave the status bar's detail part.
    std::string last_detail() const;
    // The worker's state reports and its end, carried out on the window's
    // thread in order with the rest.
    void on_state(std::function<void(int)> f);

    // --- the worker --------------------------------------------------------------------
    void state(int s);
    // `f` on the window's thread after everything queued before it.
    void then(std::function<void()> f);

    HWND dlg_item(HWND dlg, int id) override;
    void status_text(HWND status_bar, int part, std::string_view text) override;
    void progress(HWND progress_bar, int percent) override;
    void progress_counts(HWND progress_bar, const progress_record& r) override;
    void pane_clear(HWND pane) override;
    void pane_append(HWND pane, std::string_view text) override;
    void pane_limit(HWND pane, std::size_t bytes) override;
    void pane_caret(HWND pane, long position) override;
    long pane_find_and_show(HWND pane, long from, std::string_view text) override;
    int message_box(HWND owner, std::string_view text, std::string_view caption,
                    unsigned style) override;
    void file_placed(std::string_view path) override;

    struct channel;

  private:
    std::shared_ptr<channel> ch_;
};

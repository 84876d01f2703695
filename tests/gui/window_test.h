// The fixture of the window tests: the real main window, offscreen, in a
// fresh working folder, with the engine and the front end at their start
// values. Every modal dialog and message box that opens is handed to the
// next step the test queued (in the order they open, nested ones included);
// one that nobody expected fails the test and is closed.
#pragma once

#include "frontend.h"
#include "platform/faults.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

// The conversation the window's driver made for the command last started:
// its record (an empty one, and a test failure, when none was made), its quit
// signal and whether it still holds its socket (0 and false when none).
const stateMachine& engine_record();
int engine_quit_signal();
bool engine_socket_open();

class WindowTest : public ::testing::Test {
  protected:
    HWND main = nullptr;
    std::string workdir;
    std::string configdir; // $XDG_CONFIG_HOME of the test: settings, servers file
    std::vector<modal_event> modals_seen;

    void SetUp() override;
    void TearDown() override;

    // Makes the main window (after the test has laid out its folders).
    void open_main_window();

    // Queues the next modal: a message box with this text and caption,
    // answered so; or a dialog of this template, handled by `act`.
    // `look` runs while the box is open, before it is answered.
    void expect_box(std::string text, std::string caption, int answer = IDOK,
                    std::function<void(HWND)> look = {});
    void expect_dialog(int template_id, std::function<void(HWND)> act);
    // A message box with this caption, whatever its text (left in *text).
    void expect_box_captioned(std::string caption, std::string* text);
    // A file chooser with this caption, answered with `path` (empty: Cancel).
    void expect_file_chooser(std::string caption, std::string path,
                             std::function<void(HWND)> look = {});
    // Everything queued has been seen.
    bool all_modals_seen() const { return steps.empty(); }

    // Turns the event loop until done() holds or ms have passed.
    bool run_until(const std::function<bool()>& done, int ms = 15000);

    std::vector<std::string> status_texts(int part) const;
    std::string pane() const { return pane_bytes(dialog_item(main, IDC_EDIT2)); }
    rect place_of(int id) const { return window_rect(dialog_item(main, id)); }
    std::string text_of(int id) const { return item_text(main, id, BUFSIZE); }

  private:
    struct step {
        modal_event::kind_t kind;
        std::string text, caption;
        int answer = IDOK;
        int template_id = 0;
        std::function<void(HWND)> act;
        std::string* seen_text = nullptr; // any text, kept here
    };
    std::deque<step> steps;
    std::string previous_dir;
    void on_modal(const modal_event& e);
};

// Files for the working folder.
void make_folder_at(const std::string& path);
void write_whole_file(const std::string& path, std::string_view content);
std::string read_whole_file(const std::string& path);
// The build's folder for pictures the tests take.
std::string screenshot_path(const std::string& name);

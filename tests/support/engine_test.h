// The fixture every engine test starts from: a fresh conversation reporting
// to a recording display, no faults armed, a fresh working folder, "today"
// fixed at 5 February 2000 10:00, and a scripted server.
#pragma once

#include "newslib.h"
#include "platform/faults.h"
#include "platform/recording_display.h"
#include "scripted_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

struct conversation_options {
    std::string server = "newshost";
    std::string newsgroup = "alt.test";
    std::string search = "No search string";
    std::string login;
    std::string password;
    int command = SHOW_HEADERS;
    int days = 999;
    int past_days = 0;
    int article_text = 0;
    int attachments = 0;
    int urls = 0;
    int make_log = 1;
    int dont_save_dups = 0;
};

class EngineTest : public ::testing::Test {
  protected:
    recording_display display;
    Conversation conv{&display};
    std::unique_ptr<scripted_server> server;
    std::string workdir;

    void SetUp() override;
    void TearDown() override;

    // Fills the record the way the connection driver does for that command.
    void start(conversation_options options = {});
    // A fresh server connection for a second conversation in the same test
    // (on the same conversation object, as the window's driver would run it).
    void reconnect();
    // One dispatch of the conversation, as a read notification would run it.
    int dispatch() { return state_machine(conv); }

    std::vector<std::string> status1() const { return display.texts_of_part(1); }
    std::vector<std::string> status2() const { return display.texts_of_part(2); }

  private:
    std::string previous_dir;
};

// gtest shows a message box by its text and caption.
inline void PrintTo(const recorded_box& b, std::ostream* os)
{
    *os << "{\"" << b.text << "\", \"" << b.caption << "\", " << b.style << "}";
}

// Whole-file helpers; paths relative to the working folder.
std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view content);
bool file_exists(const std::string& path);
std::string fixture_path(const std::string& name);
// Sets "today" for the engine.
void set_today(int year, int month, int day, int hour = 10, int minute = 0);

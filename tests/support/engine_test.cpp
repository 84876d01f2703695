/*
 * Gives each engine test its own folder, clock and server, and undoes the process-wide changes
 * afterwards. SetUp moves the process into a new temporary folder, so the relative paths used by
 * the file helpers land there; start then hands the server's socket and the options to the
 * conversation, and TearDown moves back and deletes the folder.
 */
#include "engine_test.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

void set_today(int year, int month, int day, int hour, int minute)
{
    SYSTEMTIME t{};
    t.wYear = static_cast<unsigned short>(year);
    t.wMonth = static_cast<unsigned short>(month);
    t.wDay = static_cast<unsigned short>(day);
    t.wHour = static_cast<unsigned short>(hour);
    t.wMinute = static_cast<unsigned short>(minute);
    set_fixed_local_time(&t);
}

void EngineTest::SetUp()
{
    clear_faults();
    set_today(2000, 2, 5);

    char cwd[4096];
    previous_dir = getcwd(cwd, sizeof cwd) ? cwd : ".";
    // mkdtemp writes the final name over the X characters, so it needs a string it can change.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrova-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        FAIL() << "mkdtemp failed";
    workdir = tmpl;
    ASSERT_EQ(chdir(workdir.c_str()), 0);
    server = std::make_unique<scripted_server>();
}

void EngineTest::TearDown()
{
    // A conversation the test left running still holds its socket and files;
    // the conversation closes them when the fixture goes.
    server.reset();
    clear_faults();
    set_fixed_local_time(nullptr);
    if (chdir(previous_dir.c_str()) != 0) {
        ADD_FAILURE() << "chdir back failed";
    }
    // Removal comes after leaving the folder, and the error code keeps a failed removal from
    // throwing.
    std::error_code ec;
    std::filesystem::remove_all(workdir, ec);
}

void EngineTest::start(conversation_options o)
{
    signal_quit(conv, 0);
    server->handed_to_engine = true;
    // Players such as play_head_fetch read the conversation's state through this pointer.
    server->conversation = &conv;
    init_state_machine_data(
        conv, fake_main_window(), get_dlg_item(&display, fake_main_window(), IDC_PROGRESS),
        static_cast<SOCKET>(server->engine_fd), o.server.c_str(), o.newsgroup.c_str(),
        o.search.c_str(), o.login.c_str(), o.password.c_str(), o.command, o.days,
        o.command == LIST_NEWSGROUPS ? 1 : 0, o.command == SHOW_HEADERS ? 1 : 0, o.past_days,
        o.article_text, o.attachments, o.urls, o.make_log, o.dont_save_dups);
}

void EngineTest::reconnect()
{
    // The conversation object stays the same; start must be called again to give it the new
    // socket.
    server = std::make_unique<scripted_server>();
}

std::string read_file(const std::string& path)
{
    // Binary mode keeps CR LF as stored. A missing file reads as empty text, so use file_exists to
    // tell the two apart.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string& path, std::string_view content)
{
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

bool file_exists(const std::string& path)
{
    return std::filesystem::exists(path);
}

std::string fixture_path(const std::string& name)
{
    return std::string(KESTROVA_FIXTURES) + "/" + name;
}

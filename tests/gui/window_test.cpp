/*
 * Drives the main window from a test by playing queued answers to the modals it opens. SetUp
 * installs an observer that passes each modal event to on_modal, which compares it with the step
 * at the front of the queue, runs that step's callback and answers the box. The expect_ methods
 * only append steps, so a test must queue them before the command that opens the modal. TearDown
 * fails the test if steps are left over, then undoes the process-wide state SetUp changed:
 * observer, working folder, recording and engine globals.
 */
#include "window_test.h"

#include "engine_test.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

// For the sanitizer build: fontconfig keeps a cache it never frees, which
// LeakSanitizer reports when the window system loads fonts, and on a real
// X display libdbus keeps a buffer of the session bus connection Qt opens.
// Nothing of ours is left out.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}

namespace {

void start_offscreen_window_system()
{
    // Qt's application object keeps argc and argv by reference, so they are static and outlive
    // this call.
    static int argc = 1;
    static char name[] = "kestrova-window-test";
    static char* argv[] = {name, nullptr};
    // The window tests draw offscreen, whatever display the machine has,
    // unless a run on a real display (Xvfb) asks for that display.
    if (!getenv("KESTROVA_TEST_ON_DISPLAY"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt reads QT_QPA_PLATFORM when its application object is built, so the variable has to be set
    // before this.
    start_window_system(argc, argv);
}

std::string describe(const modal_event& e)
{
    if (e.kind == modal_event::dialog)
        return "dialog " + std::to_string(e.template_id) + " \"" + e.caption + "\"";
    if (e.kind == modal_event::file_chooser)
        return "file chooser \"" + e.caption + "\"";
    return "message box \"" + e.text + "\" caption \"" + e.caption + "\"";
}

} // namespace

const stateMachine& engine_record()
{
    // Static because the function returns a reference. ADD_FAILURE doesn't stop the test, so the
    // caller goes on reading this empty record.
    static const stateMachine none{};
    if (!gpConversation) {
        ADD_FAILURE() << "no command has started a conversation";
        return none;
    }
    return gpConversation->sm;
}

int engine_quit_signal()
{
    return gpConversation ? gpConversation->quit_signal_rcvd.load() : 0;
}

bool engine_socket_open()
{
    return gpConversation && gpConversation->socket_open;
}

void WindowTest::SetUp()
{
    start_offscreen_window_system();
    reset_frontend_state();
    gfCompress = 0; // the scripted servers play conversations without CAPABILITIES
    clear_faults();
    clear_quit();
    set_today(2000, 2, 5);
    record_status_texts(true);
    set_modal_observer([this](const modal_event& e) { on_modal(e); });

    char cwd[4096];
    previous_dir = getcwd(cwd, sizeof cwd) ? cwd : ".";
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrova-window-XXXXXX").string();
    // mkdtemp writes the chosen name over the XXXXXX in place, hence the mutable data(). A failed
    // ASSERT here leaves SetUp and skips the test body, but TearDown still runs.
    ASSERT_TRUE(mkdtemp(tmpl.data())) << "mkdtemp failed";
    workdir = tmpl;
    // The settings and the servers file the window keeps go to a folder of
    // the test's own, never the user's.
    configdir = workdir + ".config";
    // A sibling of the working folder, not a child, so the test starts in an empty folder: for
    // .../kestrova-window-a1B2c3 it is .../kestrova-window-a1B2c3.config.
    std::filesystem::create_directory(configdir);
    setenv("XDG_CONFIG_HOME", configdir.c_str(), 1);
    ASSERT_EQ(chdir(workdir.c_str()), 0);
}

void WindowTest::TearDown()
{
    // EXPECT rather than ASSERT, since a return here would skip the cleanup below.
    EXPECT_TRUE(steps.empty()) << steps.size() << " expected dialogs or boxes never opened";
    if (main)
        destroy_window(main);
    main = nullptr;
    close_help_viewer();
    // The observer is still installed here, so a modal that opens while the window closes is
    // reported too. It must be gone before the fixture is destroyed, because it captures this.
    pump_messages(20); // let the widgets go
    set_modal_observer(nullptr);
    record_status_texts(false);
    // The conversation a test left running closes its socket and files.
    reset_frontend_state();
    clear_faults();
    clear_quit();
    set_fixed_local_time(nullptr);
    // Leaves the working folder before it is deleted; the next SetUp calls getcwd, which fails in
    // a deleted folder.
    if (chdir(previous_dir.c_str()) != 0)
        ADD_FAILURE() << "chdir back failed";
    std::error_code ec;
    std::filesystem::remove_all(workdir, ec);
    std::filesystem::remove_all(configdir, ec);
}

void WindowTest::open_main_window()
{
    // main stays null until create_dialog returns, so a callback for a modal opened during the
    // call can't use it.
    main = create_dialog(main_dialog_template, nullptr, MainDialogProc);
    ASSERT_NE(main, nullptr);
    pump_messages(50); // shown, sized and focused
}

void WindowTest::expect_box(std::string text, std::string caption, int answer,
                            std::function<void(HWND)> look)
{
    steps.push_back({modal_event::message_box, std::move(text), std::move(caption), answer, 0,
                     std::move(look)});
}

void WindowTest::expect_dialog(int template_id, std::function<void(HWND)> act)
{
    // The IDOK is only a filler: on_modal never ends an expected dialog, so act has to do it.
    steps.push_back({modal_event::dialog, {}, {}, IDOK, template_id, std::move(act)});
}

void WindowTest::expect_box_captioned(std::string caption, std::string* text)
{
    // A non-null text pointer turns off the text comparison; the string must live until the box
    // opens.
    steps.push_back({modal_event::message_box, {}, std::move(caption), IDOK, 0, {}, text});
}

void WindowTest::expect_file_chooser(std::string caption, std::string path,
                                     std::function<void(HWND)> look)
{
    steps.push_back(
        {modal_event::file_chooser, std::move(path), std::move(caption), IDOK, 0, std::move(look)});
}

void WindowTest::on_modal(const modal_event& e)
{
    modals_seen.push_back(e);
    if (steps.empty()) {
        ADD_FAILURE() << "unexpected " << describe(e);
        // The low four bits of the style hold the button set. With Win32's values, 0x24 (question
        // icon, Yes and No) masks to 4, MB_YESNO, and gets IDNO.
        if (e.kind == modal_event::message_box)
            answer_message_box(e.window, (e.style & 0x0f) == MB_YESNO ? IDNO : IDOK);
        else if (e.kind == modal_event::file_chooser)
            answer_file_chooser(e.window, {});
        else
            end_dialog(e.window, 0);
        return;
    }
    // Taken off the queue before its callback runs: the callback may open a nested modal, which
    // re-enters on_modal and must find the next step in front.
    step s = std::move(steps.front());
    steps.pop_front();
    // A modal of the wrong kind still uses up the step. Its callback is not run, and the code at
    // the end closes the modal according to its actual kind.
    if (e.kind != s.kind) {
        ADD_FAILURE() << "expected a "
                      << (s.kind == modal_event::dialog         ? "dialog"
                          : s.kind == modal_event::file_chooser ? "file chooser"
                                                                : "message box")
                      << ", got " << describe(e);
    } else if (e.kind == modal_event::file_chooser) {
        EXPECT_EQ(e.caption, s.caption) << describe(e);
        if (s.act)
            s.act(e.window);
        answer_file_chooser(e.window, s.text);
        return;
    } else if (e.kind == modal_event::message_box) {
        if (s.seen_text)
            *s.seen_text = e.text;
        else
            EXPECT_EQ(e.text, s.text) << describe(e);
        EXPECT_EQ(e.caption, s.caption) << describe(e);
        if (s.act)
            s.act(e.window);
        answer_message_box(e.window, s.answer);
        return;
    } else {
        // A wrong template is recorded as a failure, yet act still runs on the dialog that opened.
        EXPECT_EQ(e.template_id, s.template_id) << describe(e);
        if (s.act)
            s.act(e.window);
        return;
    }
    if (e.kind == modal_event::message_box)
        answer_message_box(e.window, IDOK);
    else if (e.kind == modal_event::file_chooser)
        answer_file_chooser(e.window, {});
    else
        end_dialog(e.window, 0);
}

bool WindowTest::run_until(const std::function<bool()>& done, int ms)
{
    return pump_messages_until(done, ms);
}

std::vector<std::string> WindowTest::status_texts(int part) const
{
    std::vector<std::string> out;
    for (const status_record& r : recorded_status_texts())
        if (r.part == part)
            out.push_back(r.text);
    return out;
}

void make_folder_at(const std::string& path)
{
    std::filesystem::create_directories(path);
}

void write_whole_file(const std::string& path, std::string_view content)
{
    // Binary mode keeps line endings byte for byte. An existing file is replaced, but a missing
    // folder is not created.
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_whole_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A file that can't be opened gives an empty string, the same as an empty file.
    s << in.rdbuf();
    return s.str();
}

std::string screenshot_path(const std::string& name)
{
    std::string folder = std::string(KESTROVA_BINARY_DIR) + "/screenshots";
    std::filesystem::create_directories(folder);
    return folder + "/" + name;
}

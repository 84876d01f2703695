// The display a command's worker reports through: what the worker says
// reaches the surface on the window's thread only, in the order said
// (appends joined, a progress value replaced by the next); a message box
// waits for the window's thread and blocks the worker alone; once the
// window has gone, a box answers at once.
#include "run_display.h"
#include "window_test.h"

#include "platform/recording_display.h"

#include <atomic>
#include <thread>

namespace {

// A recording surface that notes whether any call came from another thread.
struct window_thread_surface : recording_display {
    std::thread::id window = std::this_thread::get_id();
    std::atomic<int> off_thread{0};
    void check()
    {
        if (std::this_thread::get_id() != window)
            ++off_thread;
    }
    void status_text(HWND h, int part, std::string_view text) override
    {
        check();
        recording_display::status_text(h, part, text);
    }
    void progress(HWND h, int percent) override
    {
        check();
        recording_display::progress(h, percent);
    }
    void pane_append(HWND h, std::string_view text) override
    {
        check();
        recording_display::pane_append(h, text);
    }
    int message_box(HWND owner, std::string_view text, std::string_view caption,
                    unsigned style) override
    {
        check();
        return recording_display::message_box(owner, text, caption, style);
    }
};

using RunDisplay = WindowTest;

TEST_F(RunDisplay, QueuedCallsArriveInOrderOnTheWindowsThread)
{
    window_thread_surface target;
    run_display shown(&target);
    std::atomic<bool> ended{false};
    std::thread worker([&] {
        set_status_text(&shown, nullptr, 1, std::string("Listing newsgroups"));
        append_to_pane(&shown, nullptr, "alt.a\r\n");
        append_to_pane(&shown, nullptr, "alt.b\r\n");
        set_progress(&shown, nullptr, 10);
        set_progress(&shown, nullptr, 20);
        set_status_text(&shown, nullptr, 1, "Connection Closed");
        shown.then([&] { ended = true; });
    });
    worker.join(); // queued calls never wait for the window
    EXPECT_TRUE(target.statuses.empty()) << "nothing is carried out off the window's thread";
    ASSERT_TRUE(run_until([&] { return ended.load(); }, 5000));
    EXPECT_EQ(target.texts_of_part(1),
              (std::vector<std::string>{"Listing newsgroups", "Connection Closed"}));
    EXPECT_EQ(target.pane, "alt.a\r\nalt.b\r\n");
    EXPECT_EQ(target.progress_values, std::vector<int>{20});
    EXPECT_EQ(shown.last_detail(), "Connection Closed");
    EXPECT_EQ(target.off_thread.load(), 0);
}

TEST_F(RunDisplay, AMessageBoxBlocksTheWorkerOnly)
{
    window_thread_surface target;
    target.answers.push_back(IDYES);
    run_display shown(&target);
    std::atomic<int> answer{0};
    std::thread worker([&] {
        set_status_text(&shown, nullptr, 1, "Before the question");
        answer = message_box(&shown, nullptr, "Go on?", "Question", MB_YESNO);
    });
    // The window's thread goes on; the box is carried out when its loop turns.
    ASSERT_TRUE(run_until([&] { return answer.load() != 0; }, 5000));
    worker.join();
    EXPECT_EQ(answer.load(), IDYES);
    ASSERT_EQ(target.boxes.size(), 1u);
    EXPECT_EQ(target.boxes[0].text, "Go on?");
    // What was said before the box was shown before it.
    EXPECT_EQ(target.texts_of_part(1), std::vector<std::string>{"Before the question"});
    EXPECT_EQ(target.off_thread.load(), 0);
}

TEST_F(RunDisplay, OnceDetachedABoxAnswersAtOnceAndNothingIsShown)
{
    window_thread_surface target;
    target.answers.push_back(IDYES);
    run_display shown(&target);
    shown.detach();
    int answer = 0;
    // The window's thread does not turn its loop: the worker must not wait.
    std::thread worker([&] {
        set_status_text(&shown, nullptr, 1, "Too late");
        answer = message_box(&shown, nullptr, "Go on?", "Question", MB_YESNO);
    });
    worker.join();
    EXPECT_EQ(answer, IDNO);
    pump_messages(20);
    EXPECT_TRUE(target.boxes.empty());
    EXPECT_TRUE(target.statuses.empty());
}

} // namespace

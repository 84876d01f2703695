// The output pane of the real window, driven through the display surface
// the engine uses: appends in order, byte positions that stay true to what
// is shown in mixed charsets, the text limit, the caret, long listings.
#include "window_test.h"

#include <algorithm>

namespace {

using OutputPane = WindowTest;

TEST_F(OutputPane, AppendsBuildThePaneTopToBottom)
{
    open_main_window();
    HWND pane_handle = get_dlg_item(window_display(), main, IDC_EDIT2);
    ASSERT_EQ(pane_handle, hwndRichEdit);
    append_to_pane(window_display(), pane_handle, "first\r\n");
    append_to_pane(window_display(), pane_handle, "second\r\n");
    append_to_pane(window_display(), pane_handle, "third");
    EXPECT_EQ(pane(), "first\r\nsecond\r\nthird");
    EXPECT_EQ(pane_shown_text(pane_handle), "first\nsecond\nthird");
    clear_pane(window_display(), pane_handle);
    EXPECT_EQ(pane_shown_text(pane_handle), "");
    append_to_pane(window_display(), pane_handle, "again\r\n");
    EXPECT_EQ(pane_shown_text(pane_handle), "again\n");

    // With the caret put back to the start, what comes next goes first.
    set_pane_caret(window_display(), pane_handle, 0);
    append_to_pane(window_display(), pane_handle, "top\r\n");
    EXPECT_EQ(pane(), "top\r\nagain\r\n");
    EXPECT_EQ(pane_shown_text(pane_handle), "top\nagain\n");
}

TEST_F(OutputPane, MixedCharsetsShowAndAreFoundWhereTheyAre)
{
    open_main_window();
    HWND p = hwndRichEdit;
    const std::string lines[] = {
        "12\t 1 Feb 2000\tCaf\xe9 cr\xe8me\r\n",                      // ISO 8859-1
        "14\t 2 Feb 2000\tCaf\xc3\xa9 cr\xc3\xa8me\r\n",              // UTF-8
        "16\t 3 Feb 2000\t\xf0\xd2\xc9\xd7\xc5\xd4 \xed\xc9\xd2\r\n", // KOI8-R
        "18\t 4 Feb 2000\tNews \xf0\x9f\x93\xb0 today\r\n",           // beyond the BMP
        "20\t 5 Feb 2000\tCaf\xc3\xa9 cr\xc3\xa8me\r\n",              // the same subject again
    };
    std::string bytes;
    for (const auto& l : lines) {
        append_to_pane(window_display(), p, l);
        bytes += l;
    }
    EXPECT_EQ(pane_shown_text(p),
              "12\t 1 Feb 2000\tCaf\xc3\xa9 cr\xc3\xa8me\n"
              "14\t 2 Feb 2000\tCaf\xc3\xa9 cr\xc3\xa8me\n"
              "16\t 3 Feb 2000\t\xc3\xb0\xc3\x92\xc3\x89\xc3\x97\xc3\x85\xc3\x94 "
              "\xc3\xad\xc3\x89\xc3\x92\n"
              "18\t 4 Feb 2000\tNews \xf0\x9f\x93\xb0 today\n"
              "20\t 5 Feb 2000\tCaf\xc3\xa9 cr\xc3\xa8me\n");

    // The engine's walk: each find starts where the last one ended.
    struct {
        const char* label;
        std::string subject;
        std::string shown; // selected, as UTF-8
        std::size_t line;  // where it is found
        std::string found; // the bytes there
    } finds[] = {
        {"UTF-8 subject", "Caf\xc3\xa9 cr\xc3\xa8me", "Caf\xc3\xa9 cr\xc3\xa8me", 1,
         "Caf\xc3\xa9 cr\xc3\xa8me"},
        {"KOI8-R subject", "\xf0\xd2\xc9\xd7\xc5\xd4 \xed\xc9\xd2",
         "\xc3\xb0\xc3\x92\xc3\x89\xc3\x97\xc3\x85\xc3\x94 \xc3\xad\xc3\x89\xc3\x92", 2,
         "\xf0\xd2\xc9\xd7\xc5\xd4 \xed\xc9\xd2"},
        {"after a surrogate pair, letter case ignored", "TODAY", "today", 3, "today"},
        {"the same subject, next line", "Caf\xc3\xa9 cr\xc3\xa8me", "Caf\xc3\xa9 cr\xc3\xa8me", 4,
         "Caf\xc3\xa9 cr\xc3\xa8me"},
    };
    long from = 0;
    for (const auto& f : finds) {
        long at = find_and_show(window_display(), p, from, f.subject);
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < f.line; ++i)
            line_start += lines[i].size();
        EXPECT_EQ(at, static_cast<long>(bytes.find(f.found, line_start))) << f.label;
        EXPECT_EQ(pane_selected_text(p), f.shown) << f.label;
        from = at + static_cast<long>(f.subject.size());
    }
    // Not there, or asked from past the end: -1, the selection stays.
    EXPECT_EQ(find_and_show(window_display(), p, 0, "no such subject"), -1);
    EXPECT_EQ(find_and_show(window_display(), p, static_cast<long>(bytes.size()) + 5, "Caf"), -1);
    EXPECT_EQ(pane_selected_text(p), "Caf\xc3\xa9 cr\xc3\xa8me");
    // The Latin-1 line is found by its own bytes.
    EXPECT_EQ(find_and_show(window_display(), p, 0, "Caf\xe9 cr\xe8me"), 15);
    EXPECT_EQ(pane_selected_text(p), "Caf\xc3\xa9 cr\xc3\xa8me");
}

TEST_F(OutputPane, TextLimitCutsAndAClearLiftsIt)
{
    open_main_window();
    HWND p = hwndRichEdit;
    clear_pane(window_display(), p);
    limit_pane(window_display(), p, 10);
    append_to_pane(window_display(), p, "0123456\r\n");
    append_to_pane(window_display(), p, "789\r\n");
    EXPECT_EQ(pane(), "0123456\r\n7");
    // A new text (the next listing) is not cut by the last one's limit.
    clear_pane(window_display(), p);
    append_to_pane(window_display(), p, std::string(64, 'x') + "\r\n");
    EXPECT_EQ(pane().size(), 66u);
}

TEST_F(OutputPane, LongListingArrivesWhole)
{
    open_main_window();
    HWND p = hwndRichEdit;
    clear_pane(window_display(), p);
    const int count = 200000;
    for (int i = 0; i < count; ++i) {
        std::string line = "group.number." + std::to_string(i) + "\tdescription\r\n";
        append_to_pane(window_display(), p, line);
    }
    // Seen through the engine's eyes at once, and in the widget once the
    // event loop has run.
    EXPECT_EQ(pane().substr(0, 29), "group.number.0\tdescription\r\ng");
    pump_messages(10);
    std::string shown = pane_shown_text(p);
    EXPECT_EQ(static_cast<int>(std::count(shown.begin(), shown.end(), '\n')), count);
    std::string last = "group.number." + std::to_string(count - 1) + "\t";
    long at = find_and_show(window_display(), p, 0, last);
    EXPECT_EQ(at, static_cast<long>(pane().rfind(last)));
    EXPECT_EQ(pane_selected_text(p), last);
}

} // namespace

// The output pane of the real window, driven through the display surface
// the engine uses: appends in order, byte positions that stay true to what
// is shown in mixed charsets, the text limit, the caret, long listings, tab
// stops, and what the user does with a listing of a million lines: scroll,
// find, select with the mouse and the keys, copy.
#include "window_test.h"

#include "platform/qt/pane.h"

#include <algorithm>
#include <cmath>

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

TEST(TabStops, ATabAlwaysReachesTheNextStop)
{
    const double stop = 48;
    struct {
        double x, next;
    } cases[] = {
        {0, 48},    // an empty column: one full stop
        {10, 48},   // short text: to the stop after it
        {47, 48},   // just short of a stop: to that stop
        {48, 96},   // exactly on a stop: on to the next one
        {47.7, 96}, // on it to within half a pixel
        {95.2, 96}, // short of the second stop by more
        {200, 240}, //
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(next_tab_stop(c.x, stop), c.next) << "x " << c.x;
}

// The newsgroup list's columns: a group name as wide as a stop gets a whole
// stop of gap before its description instead of running into it.
TEST_F(OutputPane, NameFillingATabStopStillGetsItsGap)
{
    open_main_window();
    HWND p = hwndRichEdit;
    double half_inch = pane_tab_stop(p);
    EXPECT_GT(half_inch, 10);
    double name_width = pane_text_width(p, "test.textplain");
    pane_set_tab_stop(p, name_width);
    const std::string listing = "test.textplain\tText articles\r\n"
                                "test.x\tshort\r\n"
                                "\tindented\r\n";
    append_to_pane(window_display(), p, listing);
    long described = static_cast<long>(listing.find("Text"));
    long shorter = static_cast<long>(listing.find("short"));
    long indented = static_cast<long>(listing.find("indented"));
    EXPECT_NEAR(pane_text_x(p, described), 2 * name_width, 0.01);
    EXPECT_NEAR(pane_text_x(p, shorter), name_width, 0.01);
    EXPECT_NEAR(pane_text_x(p, indented), name_width, 0.01);
    pane_set_tab_stop(p, half_inch);
    EXPECT_NEAR(pane_text_x(p, indented), half_inch, 0.01);
    // A picture of the columns at the real stops, with a line selected.
    find_and_show(window_display(), p, 0, "test.x\tshort");
    pump_messages(10);
    EXPECT_TRUE(save_window_image(main, screenshot_path("pane-tab-stops.png").c_str()));
}

std::string listing_line(long i)
{
    return std::to_string(i) + "\t 3 Feb 2000\tSubject number " + std::to_string(i) +
           (i % 2 ? " caf\xc3\xa9" : " caf\xe9") + "\r\n";
}

// A listing of a million header lines: the pane holds them all, and finding,
// scrolling, selecting and copying work on the far end as on the first lines.
TEST_F(OutputPane, MillionLinesFindSelectScrollAndCopy)
{
    open_main_window();
    HWND p = hwndRichEdit;
    clear_pane(window_display(), p);
    const long count = 1000000;
    std::vector<std::size_t> line_at;
    line_at.reserve(count + 1);
    std::size_t size = 0;
    for (long i = 0; i < count; ++i) {
        std::string line = listing_line(i);
        line_at.push_back(size);
        size += line.size();
        append_to_pane(window_display(), p, line);
    }
    line_at.push_back(size);
    pump_messages(10);
    ASSERT_EQ(pane_line_count(p), count + 1); // the empty line after the last line end
    long rows = pane_rows_in_view(p);
    ASSERT_GT(rows, 2);

    // The engine's walk of finds: each one selected and brought into view.
    long from = 0;
    for (long i : {17L, 499999L, 999998L}) {
        std::string subject = "Subject number " + std::to_string(i) + " ";
        long at = find_and_show(window_display(), p, from, subject);
        ASSERT_EQ(at, static_cast<long>(line_at[static_cast<std::size_t>(i)] +
                                        std::to_string(i).size() + 13))
            << i;
        EXPECT_EQ(pane_selected_text(p), subject);
        long top = pane_top_line(p);
        EXPECT_LE(top, i);
        EXPECT_LT(i, top + rows);
        from = at + 1;
    }
    // Back near the top: a find before what is in view scrolls up to it.
    long at = find_and_show(window_display(), p, 0, "SUBJECT NUMBER 3 ");
    EXPECT_EQ(at, static_cast<long>(line_at[3] + 14));
    EXPECT_LE(pane_top_line(p), 3);

    // A drag from the start of line 700000 to the middle of line 700002,
    // then a Shift-click that takes it to that line's end.
    pane_scroll_to_line(p, 700000);
    EXPECT_EQ(pane_top_line(p), 700000);
    std::size_t s = line_at[700000];
    ASSERT_TRUE(pane_mouse_at(p, pane_mouse::press, static_cast<long>(s), false, false));
    std::size_t mid = line_at[700002] + 7;
    ASSERT_TRUE(pane_mouse_at(p, pane_mouse::move, static_cast<long>(mid), false, false));
    ASSERT_TRUE(pane_mouse_at(p, pane_mouse::release, static_cast<long>(mid), false, false));
    long a = 0, b = 0;
    pane_selection(p, a, b);
    EXPECT_EQ(a, static_cast<long>(s));
    EXPECT_EQ(b, static_cast<long>(mid));
    std::size_t end = line_at[700003] - 2; // before its CR LF
    ASSERT_TRUE(pane_mouse_at(p, pane_mouse::press, static_cast<long>(end), true, false));
    pane_mouse_at(p, pane_mouse::release, static_cast<long>(end), false, false);
    pane_selection(p, a, b);
    EXPECT_EQ(b, static_cast<long>(end));
    // Shown and copied as UTF-8, the Latin-1 lines' bytes as their characters.
    std::string expected = "700000\t 3 Feb 2000\tSubject number 700000 caf\xc3\xa9\n"
                           "700001\t 3 Feb 2000\tSubject number 700001 caf\xc3\xa9\n"
                           "700002\t 3 Feb 2000\tSubject number 700002 caf\xc3\xa9";
    EXPECT_EQ(pane_selected_text(p), expected);
    pump_messages(10);
    EXPECT_TRUE(save_window_image(main, screenshot_path("pane-million-lines.png").c_str()));
    pane_copy_key(p);
    EXPECT_EQ(clipboard_text(), expected);

    // The keys: to the end of the text, then Shift-Up twice selects the
    // last two lines; Ctrl-Home goes back to the start and into view.
    pane_press(p, pane_key::doc_end, false);
    EXPECT_GE(pane_top_line(p), count - rows);
    pane_press(p, pane_key::up, true);
    pane_press(p, pane_key::up, true);
    pane_press(p, pane_key::home, true);
    pane_selection(p, a, b);
    EXPECT_EQ(a, static_cast<long>(line_at[count - 2]));
    EXPECT_EQ(b, static_cast<long>(size));
    EXPECT_EQ(pane_selected_text(p), "999998\t 3 Feb 2000\tSubject number 999998 caf\xc3\xa9\n"
                                     "999999\t 3 Feb 2000\tSubject number 999999 caf\xc3\xa9\n");
    pane_press(p, pane_key::doc_start, false);
    EXPECT_EQ(pane_top_line(p), 0);
    pane_press(p, pane_key::right, true);
    pane_press(p, pane_key::end, true);
    EXPECT_EQ(pane_selected_text(p), "0\t 3 Feb 2000\tSubject number 0 caf\xc3\xa9");
    pane_select_all_key(p);
    pane_selection(p, a, b);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, static_cast<long>(size));
}

// Characters of more than one byte are stepped over whole, by the keys and
// by a double click, whatever their charset.
TEST_F(OutputPane, KeysAndDoubleClickStepOverWholeCharacters)
{
    open_main_window();
    HWND p = hwndRichEdit;
    const std::string text = "x Caf\xc3\xa9 cr\xe8me \xf0\x9f\x93\xb0!\r\nnext";
    append_to_pane(window_display(), p, text);
    set_pane_caret(window_display(), p, static_cast<long>(text.find("Caf")));
    for (int i = 0; i < 4; ++i)
        pane_press(p, pane_key::right, true);
    EXPECT_EQ(pane_selected_text(p), "Caf\xc3\xa9");
    long a = 0, b = 0;
    pane_selection(p, a, b);
    EXPECT_EQ(b, static_cast<long>(text.find(" cr")));
    // Back over the last character: both its bytes.
    pane_press(p, pane_key::left, true);
    EXPECT_EQ(pane_selected_text(p), "Caf");
    // The emoji is one step, and the CR LF pair is one step.
    set_pane_caret(window_display(), p, static_cast<long>(text.find('\xf0')));
    pane_press(p, pane_key::right, true);
    pane_press(p, pane_key::right, true);
    pane_press(p, pane_key::right, true);
    EXPECT_EQ(pane_selected_text(p), "\xf0\x9f\x93\xb0!\n");
    pane_selection(p, a, b);
    EXPECT_EQ(b, static_cast<long>(text.find("next")));
    // A double click on "crème" selects the word.
    ASSERT_TRUE(pane_mouse_at(p, pane_mouse::double_click, static_cast<long>(text.find("r\xe8"))));
    EXPECT_EQ(pane_selected_text(p), "cr\xc3\xa8me");
}

} // namespace

// "Newest headers on a first fetch" in the Preferences: the field's
// reading, the dialog keeping or refusing what is typed, the conversation
// the window makes asking the scripted server for the newest N only (and
// for what is new since on the next fetch), and the field's place for the
// keyboard and for a screen reader.
#include "window_test.h"

#include "news_spool.h"
#include "tcp_script_server.h"

#include <algorithm>
#include <optional>

namespace {

const std::string greeting = "200 news.example.com ready\r\n";

TEST(NewestField, ReadAsAHeaderCountOrNothing)
{
    struct {
        const char* text;
        std::optional<article_number> value; // nullopt: refused
    } cases[] = {
        {"", 0},
        {"   ", 0},
        {"0", 0},
        {"25", 25},
        {" 25 ", 25},
        {"007", 7},
        {"9223372036854775807", 9223372036854775807ULL},
        {"9223372036854775808", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {"+5", std::nullopt},
        {"5k", std::nullopt},
        {"1 000", std::nullopt},
        {"\t5", std::nullopt},
    };
    for (const auto& c : cases) {
        article_number n = 12345;
        bool taken = newest_field_value(c.text, n);
        EXPECT_EQ(taken, c.value.has_value()) << '"' << c.text << '"';
        if (c.value && taken) {
            EXPECT_EQ(n, *c.value) << '"' << c.text << '"';
        }
    }
}

using NewestHeaders = WindowTest;

// What OK keeps, what it refuses (the dialog stays open and nothing changes,
// the other fields' preferences included), and what the field shows when the
// dialog opens again.
TEST_F(NewestHeaders, PreferenceTakesACountOrEmptyForAll)
{
    open_main_window();
    EXPECT_EQ(gnNewestHeaders, 0u) << "all headers at start, as the command-line driver";
    const std::string refused =
        "Please enter a number of newest headers from 0 to 9223372036854775807 (0 or empty: all)";
    const struct {
        const char* typed;
        std::optional<article_number> kept; // nullopt: refused
        const char* shown_next;             // the field when the dialog opens again
    } cases[] = {
        {"500", 500, "500"},
        {" 42 ", 42, "42"},
        {"0", 0, ""},
        {"9223372036854775807", 9223372036854775807ULL, "9223372036854775807"},
        {"", 0, ""},
        {"ten", std::nullopt, "77"},
        {"-3", std::nullopt, "77"},
        {"9223372036854775808", std::nullopt, "77"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        gnNewestHeaders = 77;
        gnTimeLimit = 120;
        std::string typed = c.typed;
        expect_dialog(IDD_PREFSBOX, [&](HWND dlg) {
            EXPECT_EQ(item_text(dlg, ID_NEWEST, 64), "77");
            set_item_text(dlg, ID_TIMELIMIT, "30");
            set_item_text(dlg, ID_NEWEST, typed);
            click_item(dlg, IDOK);
            if (item_visible(dlg)) // refused: the dialog stays
                click_item(dlg, IDCANCEL);
        });
        if (!c.kept)
            expect_box(refused, "Preferences");
        choose_menu_item(main, IDM_PREFS);
        EXPECT_TRUE(all_modals_seen());
        EXPECT_EQ(gnNewestHeaders, c.kept.value_or(77));
        EXPECT_EQ(gnTimeLimit, c.kept ? 30 : 120) << "a refused OK changes no preference";

        expect_dialog(IDD_PREFSBOX, [&](HWND dlg) {
            EXPECT_EQ(item_text(dlg, ID_NEWEST, 64), c.shown_next);
            click_item(dlg, IDCANCEL);
        });
        choose_menu_item(main, IDM_PREFS);
        EXPECT_TRUE(all_modals_seen());
    }
}

class NewestHeadersFetch : public WindowTest {
  protected:
    bool finished() const
    {
        return !gfCommandRunning && gnAppState == QUITTING && gnCommandsStarted != 0 &&
               item_enabled(main, ID_SHOWHDRS) && !engine_socket_open();
    }
    // Every header line of the pane, by the subject it ends with.
    std::vector<std::string> subjects_listed() const
    {
        std::vector<std::string> out;
        std::string text = pane();
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find("\r\n", at);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(at, end - at);
            out.push_back(line.substr(line.rfind('\t') + 1));
            at = end + 2;
        }
        return out;
    }
    static std::vector<std::string> subjects(unsigned from, unsigned to)
    {
        std::vector<std::string> out;
        for (unsigned n = from; n <= to; ++n)
            out.push_back("Subject of article " + std::to_string(n));
        return out;
    }
};

// Set in the Preferences as a user would, the count reaches the engine: the
// first Show Headers of a group asks XOVER for the newest 3 of 10 only; the
// next one asks for what came since, and the file holds both.
TEST_F(NewestHeadersFetch, FirstShowHeadersAsksOnlyForTheNewest)
{
    const news_spool spool(1, 12);
    tcp_script_server server(
        {say(greeting), hear("GROUP alt.test\r\n"), say("211 10 1 10 alt.test\r\n"),
         hear("LIST OVERVIEW.FMT\r\n"), say(standard_overview_format), hear("XOVER 8-10\r\n"),
         say(spool.xover_data(8, 10)), hear("QUIT\r\n")},
        {{say(greeting), hear("GROUP alt.test\r\n"), say("211 12 1 12 alt.test\r\n"),
          hear("LIST OVERVIEW.FMT\r\n"), say(standard_overview_format), hear("XOVER 11-12\r\n"),
          say(spool.xover_data(11, 12)), hear("QUIT\r\n")}});
    open_main_window();
    expect_dialog(IDD_PREFSBOX, [](HWND dlg) {
        set_item_text(dlg, ID_NEWEST, "3");
        click_item(dlg, IDOK);
    });
    choose_menu_item(main, IDM_PREFS);
    ASSERT_EQ(gnNewestHeaders, 3u);

    const std::string name = "127.0.0.1:" + std::to_string(server.port());
    set_item_text(main, IDC_SERVERNAME, name);
    set_item_text(main, IDC_NEWSGROUP, "alt.test");
    click_item(main, ID_SHOWHDRS);
    ASSERT_TRUE(run_until([&] { return finished(); })) << server.transcript();
    EXPECT_EQ(subjects_listed(), subjects(8, 10));
    EXPECT_EQ(read_whole_file(name + "/alt.test.log"), spool.header_file(10, 1, 10, 8, 10));
    auto shown = status_texts(1);
    EXPECT_NE(std::find(shown.begin(), shown.end(), "Building new file of 3 headers"), shown.end());

    click_item(main, ID_SHOWHDRS);
    ASSERT_TRUE(run_until([&] { return finished(); })) << server.transcript();
    EXPECT_TRUE(server.wait_done(std::chrono::seconds(5)));
    EXPECT_EQ(server.failures(), "");
    EXPECT_EQ(subjects_listed(), subjects(8, 12));
    EXPECT_EQ(read_whole_file(name + "/alt.test.log"), spool.header_file(12, 1, 12, 8, 12));
    EXPECT_TRUE(all_modals_seen());
}

// Tab follows the dialog's layout, top to bottom with the new field between
// the connections and STARTTLS, the buttons last; the focus starts at the
// first preference, so a stray Space ticks it rather than closing the
// dialog. A screen reader hears each field's label; the count typed key by
// key and Enter are taken.
TEST_F(NewestHeaders, KeyboardAndScreenReaderReachTheField)
{
    open_main_window();
    expect_dialog(IDD_PREFSBOX, [](HWND dlg) {
        const struct {
            int id;
            const char* name;
        } names[] = {
            {ID_TIMELIMIT, "Time limit for the server (seconds)"},
            {ID_CONNECTIONS, "Connections for Get Articles"},
            {ID_NEWEST, "Newest headers on a first fetch"},
            {ID_MAX_ARTICLE, "Largest article of no given size (MiB)"},
            {IDC_CAFILE, "Trusted certificate authorities (PEM file)"},
            {ID_STARTTLS, "Secure plain NNTP with STARTTLS"},
            {ID_MAKELOG, "Create log file for attachments"},
        };
        for (const auto& n : names)
            EXPECT_EQ(accessible_name(dialog_item(dlg, n.id)), n.name) << n.id;

        // With no server kept, the fields of one wait (disabled) for Add.
        const int order[] = {
            ID_MAKELOG,     ID_DONTSAVEDUPS, ID_TIMELIMIT,  ID_CONNECTIONS, ID_NEWEST,
            ID_MAX_ARTICLE, ID_STARTTLS,     ID_COMPRESS,   IDC_CAFILE,     ID_CABROWSE,
            ID_UNPACK,      IDC_SERVER_LIST, ID_SERVER_ADD, IDOK,           IDCANCEL,
            ID_MAKELOG};
        auto focused_id = [&] {
            for (int id : order)
                if (dialog_item(dlg, id) == focused_window())
                    return id;
            return -1;
        };
        pump_messages(50); // shown and focused
        std::vector<int> reached{focused_id()};
        for (std::size_t i = 1; i < std::size(order); ++i) {
            press_key(dlg, key::tab);
            pump_messages(20);
            reached.push_back(focused_id());
        }
        EXPECT_EQ(reached, std::vector<int>(std::begin(order), std::end(order)));
        press_key(dlg, key::backtab);
        pump_messages(20);
        EXPECT_EQ(focused_window(), dialog_item(dlg, IDCANCEL)) << "Shift+Tab goes back";

        set_focus(dialog_item(dlg, ID_MAKELOG));
        pump_messages(20);
        press_key(dlg, key::space);
        pump_messages(20);
        EXPECT_TRUE(item_visible(dlg)) << "Space on the first preference keeps the dialog open";
        EXPECT_FALSE(item_checked(dlg, ID_MAKELOG));

        set_focus(dialog_item(dlg, ID_NEWEST));
        pump_messages(20);
        type_text(dlg, "250");
        press_key(dlg, key::enter);
        pump_messages(20);
        if (item_visible(dlg))
            click_item(dlg, IDCANCEL);
    });
    choose_menu_item(main, IDM_PREFS);
    EXPECT_TRUE(all_modals_seen());
    EXPECT_EQ(gnNewestHeaders, 250u) << "Enter takes the dialog's OK";
    EXPECT_EQ(gfMakeLog, 0) << "the Space ticked the box off";
}

} // namespace

// "Largest article of no given size (MiB)" in the same dialog: 64 at start,
// as the command-line driver's --max-article-size; OK keeps 1 to 1048576,
// refuses anything else and changes nothing then.
TEST_F(NewestHeaders, LargestArticlePreference)
{
    open_main_window();
    EXPECT_EQ(gnMaxArticleMiB, 64u);
    const struct {
        const char* typed;
        unsigned kept; // 0: refused
    } cases[] = {{"1", 1}, {" 200", 200}, {"1048576", 1048576}, {"0", 0}, {"1048577", 0},
                 {"", 0},  {"2G", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        gnMaxArticleMiB = 64;
        std::string typed = c.typed;
        expect_dialog(IDD_PREFSBOX, [&](HWND dlg) {
            EXPECT_EQ(item_text(dlg, ID_MAX_ARTICLE, 64), "64");
            set_item_text(dlg, ID_MAX_ARTICLE, typed);
            click_item(dlg, IDOK);
            if (item_visible(dlg))
                click_item(dlg, IDCANCEL);
        });
        if (c.kept == 0)
            expect_box("Please enter a largest article size of 1 to 1048576 MiB", "Preferences");
        choose_menu_item(main, IDM_PREFS);
        EXPECT_TRUE(all_modals_seen());
        EXPECT_EQ(gnMaxArticleMiB, c.kept ? c.kept : 64u);
    }
}

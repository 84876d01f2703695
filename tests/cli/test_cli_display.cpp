// The command-line display surface: pane to stdout with LF line ends,
// status texts to stderr without repeats, message boxes as "CAPTION: TEXT".
#include "cli_display.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct captured {
    char* buf = nullptr;
    std::size_t size = 0;
    std::FILE* f = open_memstream(&buf, &size);
    ~captured()
    {
        std::fclose(f);
        std::free(buf);
    }
    std::string text()
    {
        std::fflush(f);
        return std::string(buf, size);
    }
};

} // namespace

TEST(CliDisplay, PaneGoesToStdoutWithUnixLineEnds)
{
    captured out, err;
    cli_display d(out.f, err.f, false, false);
    d.pane_clear(nullptr);
    d.pane_append(nullptr, "alt.a\tfirst\r\nalt.b\r");
    d.pane_append(nullptr, "\nlone\rcarriage\r\n");
    d.pane_append(nullptr, "tail\r");
    d.pane_append(nullptr, "x");
    EXPECT_EQ(out.text(), "alt.a\tfirst\nalt.b\nlone\rcarriage\ntail\rx");
    EXPECT_EQ(err.text(), "");
}

TEST(CliDisplay, StatusTextsWithoutRepeatsPerPart)
{
    captured out, err;
    cli_display d(out.f, err.f, false, false);
    d.status_text(nullptr, 2, "Connecting");
    d.status_text(nullptr, 1, "Looking up host...\r\n");
    d.status_text(nullptr, 1, "Looking up host...\r\n");
    d.status_text(nullptr, 2, "Listing newsgroups");
    d.status_text(nullptr, 1, "Listing newsgroups"); // another part: shown
    d.status_text(nullptr, 1, "Listing newsgroups");
    d.status_text(nullptr, 1, "");
    EXPECT_EQ(err.text(),
              "Connecting\nLooking up host...\nListing newsgroups\nListing newsgroups\n");
    EXPECT_EQ(out.text(), "");
}

TEST(CliDisplay, AMillionHeadersPrintAboutAHundredProgressLines)
{
    captured out, err;
    cli_display d(out.f, err.f, false, false);
    const unsigned total = 1000000;
    char text[64];
    for (unsigned i = 0; i < total; ++i) {
        unsigned pct = static_cast<unsigned>(100ull * i / (total - 1));
        std::snprintf(text, sizeof text, "Building new file of %u headers %u%%", total, pct);
        d.progress(nullptr, static_cast<int>(pct));
        d.status_text(nullptr, 1, text);
    }
    std::string e = err.text();
    std::size_t lines = static_cast<std::size_t>(std::count(e.begin(), e.end(), '\n'));
    EXPECT_EQ(lines, 101u);
    EXPECT_NE(e.find("Building new file of 1000000 headers 100%\n"), std::string::npos);
}

TEST(CliDisplay, MessageBoxesAreOneLineAndCounted)
{
    captured out, err;
    cli_display d(out.f, err.f, false, false);
    EXPECT_EQ(d.message_box(nullptr, "Tried LIST NEWSGROUPS and LIST\r\nStatus = 500", "List error",
                            MB_OK),
              IDOK);
    EXPECT_EQ(d.message_box(nullptr, "Do you want to try?", "Authorization Error",
                            MB_YESNO | MB_ICONQUESTION),
              IDNO);
    d.note("Kestrova: This server doesn't require a login");
    EXPECT_EQ(err.text(), "List error: Tried LIST NEWSGROUPS and LIST Status = 500\n"
                          "Authorization Error: Do you want to try?\n"
                          "Kestrova: This server doesn't require a login\n");
    EXPECT_EQ(d.boxes_shown, 2);
}

TEST(CliDisplay, QuietKeepsMessagesOnly)
{
    captured out, err;
    cli_display d(out.f, err.f, false, true);
    d.status_text(nullptr, 2, "Connecting");
    d.message_box(nullptr, "Status = 400\r\n", "News server not ready", MB_OK);
    EXPECT_EQ(err.text(), "News server not ready: Status = 400\n");
}

TEST(CliDisplay, TerminalGetsOneProgressLineRedrawnInPlace)
{
    captured out, err;
    cli_display d(out.f, err.f, true, false);
    d.status_text(nullptr, 2, "Reading headers");
    d.progress(nullptr, 50);
    d.status_text(nullptr, 1, "Reading 10 new headers 50%");
    d.message_box(nullptr, "No such newsgroup", "Newsgroup error", MB_OK);
    d.finish();
    std::string e = err.text();
    EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 2); // the box and the final line
    EXPECT_NE(e.find("\r\033[K[##########----------]  50%  Reading headers: "
                     "Reading 10 new headers 50%"),
              std::string::npos)
        << e;
    EXPECT_NE(e.find("\r\033[KNewsgroup error: No such newsgroup\n"), std::string::npos) << e;
    // After the box the progress line comes back, and stays as the last line.
    const std::string last = "Reading 10 new headers 50%\n";
    ASSERT_GE(e.size(), last.size());
    EXPECT_EQ(e.substr(e.size() - last.size()), last);
}

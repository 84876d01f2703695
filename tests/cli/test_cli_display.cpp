// The command-line display surface: pane to stdout with LF line ends,
// status texts to stderr without repeats, message boxes as "CAPTION: TEXT".
#include "cli_display.h"
#include "terminal_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// A stream whose every write lands in one shared log, tagged with the
// stream it came through, so that a test sees the sizes and the order of
// the writes that reach the file descriptors.
struct write_log {
    struct entry {
        char stream;
        std::string bytes;
    };
    std::vector<entry> writes;
    bool fail = false;
};

struct logged_stream {
    write_log* log;
    char name;
    std::FILE* f = nullptr;
    logged_stream(write_log& l, char n) : log(&l), name(n)
    {
        cookie_io_functions_t io{};
        io.write = [](void* cookie, const char* buf, std::size_t size) -> ssize_t {
            auto* self = static_cast<logged_stream*>(cookie);
            if (self->log->fail)
                return 0; // fopencookie's way to say the write failed
            self->log->writes.push_back({self->name, std::string(buf, size)});
            return static_cast<ssize_t>(size);
        };
        f = fopencookie(this, "w", io);
        // Unbuffered: each write of the display reaches the log as it is.
        std::setvbuf(f, nullptr, _IONBF, 0);
    }
    ~logged_stream() { std::fclose(f); }
};

} // namespace

TEST(CliDisplay, PaneTextIsWrittenInLargeBlocksAndBeforeEachStderrLine)
{
    write_log log;
    logged_stream out(log, 'o'), err(log, 'e');
    {
        cli_display d(out.f, err.f, false, false);
        std::string expected;
        for (int i = 0; i < 100000; ++i) {
            std::string n = std::to_string(i);
            d.pane_append(nullptr, n + "\t 3 Feb 2000\tSubject " + n + "\r\n");
            expected += n + "\t 3 Feb 2000\tSubject " + n + "\n";
            if (i == 50000) {
                d.status_text(nullptr, 1, "Half way");
                expected += "<Half way\n>";
            }
        }
        d.finish();
        std::string seen;
        std::size_t small_writes = 0, pane_writes = 0;
        for (std::size_t k = 0; k < log.writes.size(); ++k) {
            const auto& w = log.writes[k];
            if (w.stream == 'e') {
                seen += "<" + w.bytes + ">";
                continue;
            }
            ++pane_writes;
            // Only the write before the stderr line and the last one are short.
            if (w.bytes.size() < 64 * 1024)
                ++small_writes;
            seen += w.bytes;
        }
        EXPECT_TRUE(seen == expected) << "the streams' order or bytes differ";
        EXPECT_LE(small_writes, 2u);
        EXPECT_LT(pane_writes, expected.size() / (64 * 1024) + 3);
    }
}

TEST(CliDisplay, AFailedWriteIsReported)
{
    write_log log;
    logged_stream out(log, 'o'), err(log, 'e');
    cli_display d(out.f, err.f, false, false);
    d.pane_append(nullptr, "alt.a\r\n");
    EXPECT_TRUE(d.flush_output());
    EXPECT_FALSE(d.output_failed());
    log.fail = true;
    d.pane_append(nullptr, "alt.b\r\n");
    EXPECT_FALSE(d.flush_output());
    EXPECT_TRUE(d.output_failed());
    log.fail = false;
}

TEST(CliDisplay, PaneGoesToStdoutWithUnixLineEnds)
{
    captured out, err;
    cli_display d(out.f, err.f, false, false);
    d.pane_clear(nullptr);
    d.pane_append(nullptr, "alt.a\tfirst\r\nalt.b\r");
    d.pane_append(nullptr, "\nlone\rcarriage\r\n");
    d.pane_append(nullptr, "tail\r");
    d.pane_append(nullptr, "x");
    d.finish(); // the pane's text is written in blocks: all of it by the end
    EXPECT_EQ(out.text(), "alt.a\tfirst\nalt.b\nlone\rcarriage\ntail\rx");
    EXPECT_EQ(err.text(), "");
}

// The pane's copy that drops each CR an LF follows, 32 and 16 bytes a step,
// against the rule a byte at a time: CRs, LFs and CR runs at every place of
// a step and across steps, at the text's start and end.
TEST(CliDisplay, CopyWithoutCrBeforeLfAtEveryPlace)
{
    auto by_rule = [](const std::string& text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i)
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
                out += text[i];
        return out;
    };
    std::vector<std::string> texts;
    for (std::size_t size = 0; size <= 50; ++size)
        for (std::size_t at = 0; at < size; ++at)
            for (const char* mark : {"\r\n", "\r", "\n", "\r\r\n", "\n\r", "\r\n\r\n"}) {
                std::string text(size, 'a');
                text.replace(at, std::min(std::strlen(mark), size - at), mark);
                texts.push_back(text);
            }
    std::string lines;
    for (int n = 0; n < 300; ++n)
        lines += std::to_string(n) + "\t  5 Feb 2000\t" + std::string(n % 41, 's') + "\r\n";
    texts.push_back(lines);
    for (const std::string& text : texts)
        for (auto copy : {copy_without_cr_before_lf, copy_without_cr_before_lf_sse2}) {
            std::string out(text.size(), '\0');
            out.resize(static_cast<std::size_t>(copy(text, out.data()) - out.data()));
            EXPECT_EQ(out, by_rule(text)) << text;
        }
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

// Off a terminal (a log file, a pipe) a percentage series is one line at its
// start and one at its end, not a line per step.
TEST(CliDisplay, AMillionHeadersPrintTheFirstAndLastPercentage)
{
    captured out, err;
    cli_display d(out.f, err.f, false, false);
    const unsigned total = 1000000;
    char text[64];
    d.status_text(nullptr, 2, "Getting headers");
    for (unsigned i = 0; i < total; ++i) {
        unsigned pct = static_cast<unsigned>(100ull * i / (total - 1));
        std::snprintf(text, sizeof text, "Building new file of %u headers %u%%", total, pct);
        d.progress(nullptr, static_cast<int>(pct));
        d.status_text(nullptr, 1, text);
    }
    d.status_text(nullptr, 1, "Reading 10 new headers 0%");
    d.status_text(nullptr, 1, "Reading 10 new headers 50%");
    d.note("Interrupted");
    d.status_text(nullptr, 1, "Done 100%");
    d.status_text(nullptr, 1, "Done 100% of it");
    d.finish();
    EXPECT_EQ(err.text(), "Getting headers\n"
                          "Building new file of 1000000 headers 0%\n"
                          "Building new file of 1000000 headers 100%\n"
                          "Reading 10 new headers 0%\n"
                          "Reading 10 new headers 50%\n"
                          "Interrupted\n"
                          "Done 100%\n"
                          "Done 100% of it\n");
}

TEST(CliDisplay, PercentageIsTheClosingDigitsAndSign)
{
    struct row {
        const char* text;
        const char* stem;
    };
    const row rows[] = {
        {"Reading headers 45%", "Reading headers "},
        {"photo.jpg 100%", "photo.jpg "},
        {"100%", ""},
        {"no percentage", "no percentage"},
        {"a % alone", "a % alone"},
        {"45% done", "45% done"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(without_percentage(r.text), r.stem) << r.text;
}

// Control bytes from a server never reach a terminal raw: on stderr they are
// always replaced, on stdout only when it is a terminal.
TEST(CliDisplay, ControlBytesAreNotShownRaw)
{
    const std::string evil = "Subj\033]0;owned\007 \xc2\x9b"
                             "2J\r\nnext\tcol\x7f";
    {
        captured out, err;
        cli_display d(out.f, err.f, false, false);
        d.status_text(nullptr, 1, evil);
        d.message_box(nullptr, evil, "Caption\033[31m", MB_OK);
        d.pane_append(nullptr, evil + "\r\n");
        d.finish();
        EXPECT_EQ(err.text(), "Subj?]0;owned? ?2J next?col?\n"
                              "Caption?[31m: Subj?]0;owned? ?2J next?col?\n");
        // Into a pipe or a file, the pane text is kept byte for byte.
        EXPECT_EQ(out.text(), "Subj\033]0;owned\007 \xc2\x9b"
                              "2J\nnext\tcol\x7f\n");
    }
    {
        captured out, err;
        cli_display d(out.f, err.f, false, false);
        d.set_output_terminal(true);
        d.pane_append(nullptr, evil + "\r\n");
        d.finish();
        EXPECT_EQ(out.text(), "Subj?]0;owned? ?2J\nnext\tcol?\n");
    }
    // UTF-8 text that is not a control stays as it is.
    EXPECT_EQ(terminal_safe("caf\xc3\xa9 \xc2\xa0\xe2\x82\xac", false),
              "caf\xc3\xa9 \xc2\xa0\xe2\x82\xac");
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

// Off a terminal a download's counts are printed at its first record and
// its last; on one they join the progress line.
TEST(CliDisplay, DownloadCountsFirstAndLastOffATerminal)
{
    auto record = [](std::uint64_t done) {
        progress_record r;
        r.unit = "segments";
        r.items_done = done;
        r.items_total = 4;
        return r;
    };
    {
        captured out, err;
        cli_display d(out.f, err.f, false, false);
        for (std::uint64_t i = 0; i <= 4; ++i)
            d.progress_counts(nullptr, record(i));
        d.finish();
        EXPECT_EQ(err.text(), "0 of 4 segments\n4 of 4 segments\n");
    }
    {
        // Cut short (Stop): the last record seen is printed at the end.
        captured out, err;
        cli_display d(out.f, err.f, false, false);
        for (std::uint64_t i = 0; i <= 2; ++i)
            d.progress_counts(nullptr, record(i));
        d.status_text(nullptr, 1, "Got quit signal");
        d.finish();
        EXPECT_EQ(err.text(), "0 of 4 segments\nGot quit signal\n2 of 4 segments\n");
    }
    {
        captured out, err;
        cli_display d(out.f, err.f, true, false);
        d.progress(nullptr, 50);
        d.progress_counts(nullptr, record(2));
        d.finish();
        EXPECT_NE(err.text().find("]  50%  2 of 4 segments"), std::string::npos) << err.text();
    }
}

// On a terminal the progress line is cut to its width while it changes; the
// last one is drawn whole, so the closing words can be read to their end.
TEST(CliDisplay, TheLastLineIsDrawnWholeOnATerminal)
{
    captured out, err;
    cli_display d(out.f, err.f, true, false);
    const std::string closing = "Saved 2 files from 4 segments of the NZB, 7 of par2 recovery "
                                "volumes not needed; holiday.par2: verified";
    d.status_text(nullptr, 2, "Reading segments");
    d.status_text(nullptr, 1, closing);
    std::string e = err.text();
    EXPECT_EQ(e.find("holiday.par2: verified"), std::string::npos) << "cut while it changes";
    d.finish();
    e = err.text();
    EXPECT_TRUE(
        e.ends_with("\r\033[K[--------------------]   0%  Reading segments: " + closing + "\n"))
        << e;
}

// The steps after the fetch join the progress line on a terminal, after the
// counts, until the next download's record or the end of the run; off a
// terminal they print nothing of their own.
TEST(CliDisplay, StepsAfterTheFetchJoinTheLineOnATerminal)
{
    auto counts = [](std::uint64_t done) {
        progress_record r;
        r.unit = "segments";
        r.items_done = done;
        r.items_total = 4;
        return r;
    };
    auto step = [](download_phase phase, const char* file) {
        progress_record r;
        r.phase = phase;
        r.phase_file = file;
        r.phase_covers = {"holiday.bin", file};
        return r;
    };
    {
        captured out, err;
        cli_display d(out.f, err.f, true, false);
        d.progress(nullptr, 100);
        d.progress_counts(nullptr, counts(4));
        d.progress_counts(nullptr, step(download_phase::verifying, "holiday.par2"));
        std::string e = err.text();
        EXPECT_NE(e.find("] 100%  4 of 4 segments  verifying holiday.par2 ..."), std::string::npos)
            << e;
        d.progress_counts(nullptr, step(download_phase::repairing, "holiday.par2"));
        d.progress_counts(nullptr, step(download_phase::unpacking, "film.part01.rar"));
        e = err.text();
        EXPECT_NE(e.find("4 of 4 segments  repairing holiday.par2 ..."), std::string::npos) << e;
        EXPECT_NE(e.find("4 of 4 segments  unpacking film.part01.rar ..."), std::string::npos) << e;
        // The run's end: the last line no longer says a step is under way.
        d.status_text(nullptr, 1, "Saved 2 files");
        d.finish();
        e = err.text();
        std::string last = e.substr(e.rfind("\r\033[K") + 4);
        EXPECT_EQ(last, "[####################] 100%  4 of 4 segments  Saved 2 files\n") << e;
    }
    {
        // A new download after a step (recovery volumes) shows its counts alone.
        captured out, err;
        cli_display d(out.f, err.f, true, false);
        d.progress_counts(nullptr, step(download_phase::verifying, "holiday.par2"));
        d.progress_counts(nullptr, counts(1));
        std::string e = err.text();
        std::string last = e.substr(e.rfind("\r\033[K") + 4);
        EXPECT_EQ(last, "[--------------------]   0%  1 of 4 segments") << e;
    }
    {
        captured out, err;
        cli_display d(out.f, err.f, false, false);
        d.progress_counts(nullptr, counts(4));
        d.progress_counts(nullptr, step(download_phase::verifying, "holiday.par2"));
        d.finish();
        EXPECT_EQ(err.text(), "4 of 4 segments\n");
    }
}

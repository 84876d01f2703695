// The progress record's words and the download speed behind them.
#include "platform/display.h"

#include <gtest/gtest.h>

// The time left is the missing bytes divided by the speed, rounded up: (1341 - 31) MB at 31.2 MB/s
// is 41.99 s, shown as 0:42. With 9 bytes done of 5 nothing is missing, so it is 0:00 and not a
// huge unsigned difference.
TEST(ProgressCounts, Text)
{
    constexpr std::uint64_t MB = 1000000;
    // A download's counts, as the engine fills them in.
    struct counts {
        // A total of 0 means not known: without items_total the "of N" goes, without bytes_total
        // the time left.
        std::uint64_t items_done, items_total, bytes_done, bytes_total;
        const char* unit;
        std::string_view current;
        progress_record record() const
        {
            progress_record r;
            r.items_done = items_done;
            r.items_total = items_total;
            r.bytes_done = bytes_done;
            r.bytes_total = bytes_total;
            r.unit = unit;
            r.current = current;
            return r;
        }
    };
    struct row {
        const char* label;
        counts r;
        // Below 0 means not measured yet, which drops both speed and time. A speed of 0 is a real
        // measurement: it is shown, but gives no time left, as there is nothing to divide by.
        double speed;
        const char* text;
    } rows[] = {
        {"the usual line",
         {12, 82, 31 * MB, 1341 * MB, "articles", {}},
         31.2e6,
         "12 of 82 articles, 31.2 MB/s, 0:42 left"},
        {"speed not known yet", {0, 82, 0, 100 * MB, "articles", {}}, -1, "0 of 82 articles"},
        {"total not known (one connection)",
         {5, 0, 10 * MB, 0, "articles", {}},
         2e6,
         "5 articles, 2.0 MB/s"},
        {"sizes not known: no time left",
         {3, 9, 0, 0, "segments", {}},
         0,
         "3 of 9 segments, 0.0 MB/s"},
        {"stalled: no time left", {3, 9, 5, 90, "segments", {}}, 0, "3 of 9 segments, 0.0 MB/s"},
        {"a part second rounds up",
         {1, 2, 0, 1, "segments", {}},
         1e6,
         "1 of 2 segments, 1.0 MB/s, 0:01 left"},
        {"hours",
         {1, 2, 0, 7200 * MB, "segments", {}},
         1e6,
         "1 of 2 segments, 1.0 MB/s, 2:00:00 left"},
        {"fast links without a decimal",
         {1, 2, 0, 1200 * MB, "segments", {}},
         120e6,
         "1 of 2 segments, 120 MB/s, 0:10 left"},
        {"days are cut at 99 hours",
         {1, 2, 0, ~0ull, "segments", {}},
         1,
         "1 of 2 segments, 0.0 MB/s, 99:59:59 left"},
        {"done past the total",
         {2, 2, 9, 5, "segments", {}},
         1e6,
         "2 of 2 segments, 1.0 MB/s, 0:00 left"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(progress_counts_text(r.r.record(), r.speed), r.text) << r.label;
}

TEST(ProgressSpeed, RecentSecondsCount)
{
    // The test passes the clock in as seconds, so no real time has to go by. The byte counts are
    // running totals, not increments.
    progress_speed s;
    EXPECT_LT(s.bytes_per_second(), 0);
    s.note(0, 100.0);
    EXPECT_LT(s.bytes_per_second(), 0) << "one record measures nothing";
    s.note(1000, 100.05);
    EXPECT_LT(s.bytes_per_second(), 0) << "too short to tell";
    // 10 MB/s for ten seconds, a record every 10 ms (many between samples).
    for (int i = 1; i <= 1000; ++i)
        s.note(static_cast<std::uint64_t>(i) * 100000, 100.0 + i * 0.01);
    // The last record is 100 MB at 110.0 s. The tolerance leaves room for where the window's
    // samples happen to fall.
    EXPECT_NEAR(s.bytes_per_second(), 10e6, 0.3e6);
    // Then a stall of six seconds: the window has forgotten the fast part.
    s.note(100000000, 116.0);
    // An average over all 16 seconds would be about 6.2 MB/s, so this bound holds only if old
    // samples are dropped.
    EXPECT_LT(s.bytes_per_second(), 1.5e6);
    // A download that starts over (fewer bytes) is measured anew.
    s.note(0, 117.0);
    EXPECT_LT(s.bytes_per_second(), 0);
    s.note(2000000, 118.0);
    // 2 MB in the second since the restart; the tight tolerance shows that nothing from before it
    // is mixed in.
    EXPECT_NEAR(s.bytes_per_second(), 2e6, 1);
}

// Part counters in subjects: which posts form a set, their numbers, the key.
#include "extract/part_subject.h"

#include <gtest/gtest.h>

namespace {

// The key is the subject with its counter cut out and the text around it left as it was. The
// blanks on both sides stay, so "x (1/3) (repost)" gives "x  (repost)" with two of them.
TEST(PartSubject, CountersInSubjectsAsPosted)
{
    struct row {
        // Printed with a failed check, since the rows share the same assertions.
        const char* label;
        const char* subject;
        bool is_part;
        const char* key;
        // Stay 0 in the rows that are no part; the loop leaves such a row before comparing them.
        long part, total;
    };
    // The last counter counts: "[2/4] ... (07/57)" is part 7 of 57, and [2/4] stays in the key,
    // which keeps the files of a batch apart. If the last counter is (1/1), the post is no part,
    // and [2/4] is not used in its place. A number in parentheses without a slash, such as (1999),
    // is no counter.
    const row rows[] = {
        {"round", "\"x.rar\" yEnc (1/3) 1500000", true, "\"x.rar\" yEnc  1500000", 1, 3},
        {"square, zeros", "x.rar [01/10]", true, "x.rar ", 1, 10},
        {"last of several", "[2/4] - \"x.rar\" yEnc (07/57)", true, "[2/4] - \"x.rar\" yEnc ", 7,
         57},
        {"nyuu one-part file in a batch", "[2/4] - \"x.par2\" yEnc (1/1) 40312", false, "", 0, 0},
        {"1/1", "picture.jpg (1/1)", false, "", 0, 0},
        {"year in the name", "file (1999).rar yEnc (2/3)", true, "file (1999).rar yEnc ", 2, 3},
        {"year only", "file (1999).rar", false, "", 0, 0},
        {"description post 0/n", "My holiday (0/12)", false, "", 0, 0},
        {"part above total", "x (5/3)", false, "", 0, 0},
        {"blank inside", "x (1 / 3)", false, "", 0, 0},
        {"seven digits", "x (1/1234567)", false, "", 0, 0},
        {"unclosed", "x (1/3", false, "", 0, 0},
        {"mixed brackets", "x (1/3]", false, "", 0, 0},
        {"later text in parens", "x (1/3) (repost)", true, "x  (repost)", 1, 3},
        {"empty", "", false, "", 0, 0},
    };
    for (const auto& r : rows) {
        auto got = parse_part_counter(r.subject);
        // Has to end the test on a mismatch: the lines below dereference the result, which an
        // empty optional does not allow.
        ASSERT_EQ(got.has_value(), r.is_part) << r.label;
        if (!got)
            continue;
        EXPECT_EQ(got->set_key, r.key) << r.label;
        EXPECT_EQ(got->part, r.part) << r.label;
        EXPECT_EQ(got->total, r.total) << r.label;
    }
}

TEST(PartSubject, PartsOfOneSetShareTheKey)
{
    // The size after the counter stays in the key, so parts 1 and 3 share it while the other name
    // gives another key.
    auto a = parse_part_counter("\"x.bin\" yEnc (1/3) 1500000");
    auto b = parse_part_counter("\"x.bin\" yEnc (3/3) 1500000");
    auto other = parse_part_counter("\"y.bin\" yEnc (3/3) 1500000");
    ASSERT_TRUE(a && b && other);
    EXPECT_EQ(a->set_key, b->set_key);
    EXPECT_NE(a->set_key, other->set_key);
}

// The second and third arguments are the part and total from the yEnc header; 0, 0 means that it
// gave none.
TEST(PartSubject, YencNumberingFillsInAndWins)
{
    // No counter in the subject: the yEnc header makes it a part.
    auto bare = part_of_set("x.rar yEnc", 3, 10);
    ASSERT_TRUE(bare);
    // With no counter to cut out, the whole subject is the key.
    EXPECT_EQ(bare->set_key, "x.rar yEnc");
    EXPECT_EQ(bare->part, 3);
    EXPECT_EQ(bare->total, 10);
    // They disagree: the encoder's numbering is taken.
    auto both = part_of_set("x.rar (2/10)", 4, 10);
    ASSERT_TRUE(both);
    // The counter is cut from the key even when its numbers lose: "(2/10)" against yEnc part 4
    // gives "x.rar " and part 4.
    EXPECT_EQ(both->set_key, "x.rar ");
    EXPECT_EQ(both->part, 4);
    // yEnc part=1 total=1 is one post, whatever the subject says.
    EXPECT_FALSE(part_of_set("x.rar yEnc (1/1)", 1, 1));
    EXPECT_TRUE(part_of_set("x.rar yEnc (1/2)", 0, 0));
    // Impossible yEnc numbers are ignored for the subject's.
    auto bad = part_of_set("x (2/3)", 9, 3);
    ASSERT_TRUE(bad);
    // Part 9 of 3 cannot be, so the 2 comes from "(2/3)".
    EXPECT_EQ(bad->part, 2);
}

// What a yEnc block is goes by its =y lines; the counter gives only a count.
TEST(PartSubject, YencBlocksByTheirOwnLines)
{
    struct {
        const char* label;
        const char* subject;
        // What the block's own lines say; 0 stands for a number that is not there.
        long part, total;
        // True if the block covers less than the whole file, which makes "part 1 of 1" a part
        // after all.
        bool partial;
        // A total known from elsewhere, such as the NZB; 0 if there is none.
        long hint;
        bool is_part;
        const char* key;
        long want_part, want_total;
    } rows[] = {
        {"no part= under a counter", "Holiday pictures (3/15)", 0, 0, false, 0, false, "", 0, 0},
        {"part 1 of 1 covering all", "\"a.jpg\" yEnc (2/3)", 1, 1, false, 0, false, "", 0, 0},
        {"part 1, no total=, covering all", "x (2/3)", 1, 0, false, 0, false, "", 0, 0},
        {"part 1 of 1 covering less: the counter's count", "x (1/3)", 1, 1, true, 0, true, "x ", 1,
         3},
        {"part 1, no total=, covering less, no counter", "x.bin yEnc", 1, 0, true, 0, true,
         "x.bin yEnc", 1, 0},
        {"no total=: the counter's", "\"x.bin\" yEnc (41/50)", 41, 0, false, 0, true,
         "\"x.bin\" yEnc ", 41, 50},
        {"no total=: the NZB's", "\"x.bin\" yEnc", 41, 0, false, 50, true, "\"x.bin\" yEnc", 41,
         50},
        {"no total=, a counter too small", "x (2/3)", 41, 0, false, 0, true, "x ", 41, 0},
        {"total= wins over the counter", "x (2/3)", 2, 4, false, 3, true, "x ", 2, 4},
    };
    for (const auto& r : rows) {
        // The total is looked for in the block first, then in the hint or the counter, and stays 0
        // if neither fits. For part 41 under "(2/3)" the 3 is too small, so the total is 0, yet
        // the counter is still cut from the key "x ".
        auto set = yenc_set_of(r.subject, r.part, r.total, r.partial, r.hint);
        ASSERT_EQ(set.has_value(), r.is_part) << r.label;
        if (!set)
            continue;
        EXPECT_EQ(set->set_key, r.key) << r.label;
        EXPECT_EQ(set->part, r.want_part) << r.label;
        EXPECT_EQ(set->total, r.want_total) << r.label;
    }
}

} // namespace

// The header table and the newsgroup table as sources of rows: sets made of
// the records of one file, sorting by each column, the filter's two kinds,
// the articles of picked rows; and the newsgroup list of both LIST forms.
// The subjects are those nyuu (npm) and yencode wrote for the binary
// fixtures (tests/fixtures/make_binary_fixtures.sh).
#include "header_table.h"
#include "window_test.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Records in article order, as a fetch writes them: nyuu's set with a part
// posted twice and one part missing, yencode's three parts out of order, a
// single post, and a record an earlier version cut short.
const char* const HEADERS = "9 1 12 UTF-8\r\n"
                            "1\t1960\t251000\t3 Jan 2027\tPoster <poster@example.test>\t"
                            "[1/4] - \"holiday.bin\" yEnc (1/3) 250000\t<n1@example.test>\r\n"
                            "2\t1960\t251000\t3 Jan 2027\tPoster <poster@example.test>\t"
                            "[1/4] - \"holiday.bin\" yEnc (3/3) 250000\t<n3@example.test>\r\n"
                            "3\t10\t39900\t2 Jan 2027\tPoster <poster@example.test>\t"
                            "[2/4] - \"holiday.par2\" yEnc (1/1) 39488\t<n4@example.test>\r\n"
                            "4\t770\t103400\t15 Dec 2026\tyencode <y@example.test>\t"
                            "\"random300k.bin\" yEnc (3/3) 300000 bytes\t<y3@example.test>\r\n"
                            "5\t770\t103500\t15 Dec 2026\tyencode <y@example.test>\t"
                            "\"random300k.bin\" yEnc (1/3) 300000 bytes\t<y1@example.test>\r\n"
                            "7\t770\t103300\t16 Dec 2026\tyencode <y@example.test>\t"
                            "\"random300k.bin\" yEnc (2/3) 300000 bytes\t<y2@example.test>\r\n"
                            "8\t1960\t251000\t3 Jan 2027\tPoster <poster@example.test>\t"
                            "[1/4] - \"holiday.bin\" yEnc (1/3) 250000\t<n1b@example.test>\r\n"
                            "9\t45\t5200\t1 Jan 2027\tAnother <a@example.test>\t"
                            "\"small.bin\" yEnc 5000 bytes\t<s@example.test>\r\n"
                            "12\tnot a record\r\n";

class HeaderTable : public WindowTest {
  protected:
    header_table t;
    void SetUp() override
    {
        WindowTest::SetUp();
        write_whole_file("g.log", HEADERS);
        std::string error;
        ASSERT_TRUE(t.load("g.log", 0, error)) << error;
    }
    std::vector<std::string> column(int c) const
    {
        std::vector<std::string> out;
        for (long r = 0; r < t.rows(); ++r)
            out.push_back(t.cell(r, -1, c));
        return out;
    }
};

} // namespace

// A server that gives no line count or size (0 in the record) gets empty
// cells, not a count of 0 and "0 B"; a set of such parts likewise.
TEST_F(HeaderTable, CountsTheServerDidNotGiveAreLeftEmpty)
{
    write_whole_file("n.log",
                     "3 1 3 UTF-8\r\n"
                     "1\t0\t0\t3 Jan 2027\tP <p@example.test>\t\"a.bin\" yEnc (1/2)\t<a1@x>\r\n"
                     "2\t0\t0\t3 Jan 2027\tP <p@example.test>\t\"a.bin\" yEnc (2/2)\t<a2@x>\r\n"
                     "3\t0\t0\t3 Jan 2027\tP <p@example.test>\tnotes\t<n@x>\r\n");
    header_table n;
    std::string error;
    ASSERT_TRUE(n.load("n.log", 0, error)) << error;
    ASSERT_EQ(n.rows(), 2);
    for (long row : {0L, 1L})
        for (int c : {header_table::LINES, header_table::SIZE})
            EXPECT_EQ(n.cell(row, -1, c), "") << "row " << row << ", column " << c;
    EXPECT_EQ(n.cell(0, 0, header_table::SIZE), "");
    EXPECT_EQ(n.cell(1, -1, header_table::SUBJECT), "notes");
}

TEST_F(HeaderTable, SetsAreOneRowWithTheirParts)
{
    EXPECT_EQ(t.record_count(), 8);
    EXPECT_EQ(t.set_count(), 2);
    ASSERT_EQ(t.rows(), 4);
    // In the order of each row's lowest part; a set's subject lacks its counter.
    EXPECT_EQ(column(header_table::SUBJECT),
              (std::vector<std::string>{"[1/4] - \"holiday.bin\" yEnc 250000",
                                        "[2/4] - \"holiday.par2\" yEnc (1/1) 39488",
                                        "\"random300k.bin\" yEnc 300000 bytes",
                                        "\"small.bin\" yEnc 5000 bytes"}));
    // The repost of part 1 counts once; part 2 is missing.
    EXPECT_EQ(column(header_table::PARTS), (std::vector<std::string>{"2/3", "", "3/3", ""}));
    EXPECT_EQ(t.cell(0, -1, header_table::SIZE), "502 kB");
    EXPECT_EQ(t.cell(0, -1, header_table::LINES), "3920");
    EXPECT_EQ(t.cell(2, -1, header_table::SIZE), "310 kB");
    ASSERT_EQ(t.children(2), 3);
    EXPECT_EQ(t.children(3), 0);
    // Children by part number, each with its own record's cells.
    EXPECT_EQ(t.cell(2, 0, header_table::PARTS), "1/3");
    EXPECT_EQ(t.cell(2, 2, header_table::PARTS), "3/3");
    EXPECT_EQ(t.cell(2, 1, header_table::DATE), "16 Dec 2026");
    EXPECT_EQ(t.cell(2, 1, header_table::SENDER), "yencode <y@example.test>");
    EXPECT_EQ(t.cell(9, -1, 0), "");
    EXPECT_EQ(t.cell(2, 3, 0), "");
}

TEST_F(HeaderTable, SortsByEachColumnAndBack)
{
    struct row {
        int column;
        bool descending;
        std::vector<std::string> subjects_start; // the first rows' subjects
    } rows[] = {
        {header_table::SUBJECT,
         false,
         {"\"random300k.bin\" yEnc 300000 bytes", "\"small.bin\" yEnc 5000 bytes"}},
        {header_table::SUBJECT, true, {"[2/4] - \"holiday.par2\" yEnc (1/1) 39488"}},
        {header_table::DATE,
         false,
         {"\"random300k.bin\" yEnc 300000 bytes", "\"small.bin\" yEnc 5000 bytes",
          "[2/4] - \"holiday.par2\" yEnc (1/1) 39488"}},
        {header_table::DATE, true, {"[1/4] - \"holiday.bin\" yEnc 250000"}},
        {header_table::SIZE,
         false,
         {"\"small.bin\" yEnc 5000 bytes", "[2/4] - \"holiday.par2\" yEnc (1/1) 39488",
          "\"random300k.bin\" yEnc 300000 bytes"}},
        {header_table::LINES,
         true,
         {"[1/4] - \"holiday.bin\" yEnc 250000", "\"random300k.bin\" yEnc 300000 bytes"}},
        {header_table::SENDER,
         false,
         {"\"small.bin\" yEnc 5000 bytes", "[1/4] - \"holiday.bin\" yEnc 250000"}},
        {header_table::PARTS,
         true,
         {"\"random300k.bin\" yEnc 300000 bytes", "[1/4] - \"holiday.bin\" yEnc 250000"}},
        {-1,
         false,
         {"[1/4] - \"holiday.bin\" yEnc 250000", "[2/4] - \"holiday.par2\" yEnc (1/1) 39488"}},
    };
    for (const auto& r : rows) {
        t.sort(r.column, r.descending);
        std::vector<std::string> got = column(header_table::SUBJECT);
        got.resize(r.subjects_start.size());
        EXPECT_EQ(got, r.subjects_start)
            << "column " << r.column << (r.descending ? " down" : " up");
    }
}

TEST_F(HeaderTable, FilterTakesWordsOrThePatternAndKeepsTheSort)
{
    t.sort(header_table::SUBJECT, false);
    struct row {
        const char* filter;
        std::vector<std::string> subjects;
    } rows[] = {
        {"HOLIDAY",
         {"[1/4] - \"holiday.bin\" yEnc 250000", "[2/4] - \"holiday.par2\" yEnc (1/1) 39488"}},
        {"holiday par2", {"[2/4] - \"holiday.par2\" yEnc (1/1) 39488"}},
        // Words are looked for in the sender too.
        {"another", {"\"small.bin\" yEnc 5000 bytes"}},
        // A pattern is the whole subject, as Get Articles takes it: any part counts.
        {"*random300k.bin*(2/3)*", {"\"random300k.bin\" yEnc 300000 bytes"}},
        {"holiday",
         {"[1/4] - \"holiday.bin\" yEnc 250000", "[2/4] - \"holiday.par2\" yEnc (1/1) 39488"}},
        {"*.bin*",
         {"\"random300k.bin\" yEnc 300000 bytes", "\"small.bin\" yEnc 5000 bytes",
          "[1/4] - \"holiday.bin\" yEnc 250000"}},
        {"holiday.bin", {"[1/4] - \"holiday.bin\" yEnc 250000"}},
        {"nothing-like-it", {}},
        {"",
         {"\"random300k.bin\" yEnc 300000 bytes", "\"small.bin\" yEnc 5000 bytes",
          "[1/4] - \"holiday.bin\" yEnc 250000", "[2/4] - \"holiday.par2\" yEnc (1/1) 39488"}},
    };
    for (const auto& r : rows) {
        t.filter(r.filter);
        EXPECT_EQ(column(header_table::SUBJECT), r.subjects) << r.filter;
    }
}

TEST_F(HeaderTable, PickedRowsGiveTheirArticles)
{
    // A set's row: every part present, the repost left out; a part alone;
    // a single post. Each once, ascending.
    std::vector<article_number> got = t.articles_of({{0, -1}, {2, 1}, {3, -1}, {2, 1}, {7, -1}});
    EXPECT_EQ(got, (std::vector<article_number>{1, 2, 7, 9}));
}

TEST_F(HeaderTable, PastDaysAndFilesThatCannotBeRead)
{
    std::string error;
    // 3 Jan 2027 as today: the past 2 days keep 1 Jan to 3 Jan.
    long today = header_date_days("3 Jan 2027");
    ASSERT_GT(today, 0);
    ASSERT_TRUE(t.load("g.log", 2, error, today)) << error;
    EXPECT_EQ(t.record_count(), 5); // as the listing's limit: from the start of 1 Jan
    EXPECT_FALSE(t.load("missing.log", 0, error));
    EXPECT_NE(error.find("missing.log"), std::string::npos) << error;
    EXPECT_EQ(t.rows(), 0);
    // A symlink in the server folder is not followed.
    ASSERT_EQ(symlink("g.log", "link.log"), 0);
    EXPECT_FALSE(t.load("link.log", 0, error));
    write_whole_file("empty.log", "");
    EXPECT_TRUE(t.load("empty.log", 0, error));
    EXPECT_EQ(t.rows(), 0);
}

// Another program cuts the header file short while the table shows it: the
// rows past the new end say they cannot be read, the table goes on answering
// (cells, sorting, filtering, picking), and the damage is told once, in
// words. A file well past what the table keeps in memory (its last
// megabytes stay at hand from the load), so that rows in its middle must
// be read again after the cut.
TEST_F(HeaderTable, AFileCutShortWhileShownStillAnswers)
{
    std::string text = "280000 1 280000 UTF-8\r\n";
    for (int n = 1; n <= 280000; ++n)
        text += std::to_string(n) + "\t20\t3000\t3 Jan 2027\tPoster <poster@example.test>\t" +
                (n % 10 == 0 ? "\"set" + std::to_string(n / 100) + ".bin\" yEnc (" +
                                   std::to_string(n / 10 % 10 + 1) + "/10) 30000 bytes"
                             : "A single post number " + std::to_string(n)) +
                "\t<id" + std::to_string(n) + "@example.test>\r\n";
    ASSERT_GT(text.size(), 28u << 20) << "far larger than the table's cache";
    write_whole_file("big.log", text);
    std::string error;
    ASSERT_TRUE(t.load("big.log", 0, error)) << error;
    int told = 0;
    t.set_damage_observer([&] { ++told; });
    long rows = t.rows();
    ASSERT_GT(rows, 250000);
    // Row 100000 is record 111112 (nine singles and the first part of a set in ten).
    const long middle = 100000;
    EXPECT_EQ(t.cell(0, -1, header_table::SUBJECT), "A single post number 1");

    ASSERT_EQ(truncate("big.log", 1 << 20), 0);
    // The first rows were read before the cut and are at hand; the last are gone.
    EXPECT_EQ(t.cell(0, -1, header_table::SUBJECT), "A single post number 1");
    EXPECT_EQ(t.cell(middle, -1, header_table::SUBJECT),
              "(not readable: the header file was cut short)");
    EXPECT_EQ(t.cell(middle, -1, header_table::SENDER), "");
    EXPECT_EQ(told, 1);
    EXPECT_NE(t.damage().find("big.log was cut short while it was shown (1048576 of its " +
                              std::to_string(text.size()) + " bytes are left"),
              std::string::npos)
        << t.damage();
    EXPECT_NE(t.damage().find("Show Headers reads it anew"), std::string::npos) << t.damage();
    // Every way of asking goes on without harm.
    for (int c = 0; c < header_table::COLUMNS; ++c)
        t.sort(c, c % 2 == 0);
    t.sort(-1, false);
    t.filter("single 119");
    t.filter("*SET11*");
    t.filter("");
    EXPECT_EQ(t.rows(), rows);
    std::vector<article_number> picked = t.articles_of({{0, -1}, {middle, -1}});
    EXPECT_EQ(picked, std::vector<article_number>{1});
    for (long r = middle; r < middle + 50; ++r)
        for (int c = 0; c < header_table::COLUMNS; ++c)
            t.cell(r, -1, c);
    EXPECT_EQ(told, 1) << "told once";
    // Loaded anew, the table holds what is left.
    ASSERT_TRUE(t.load("big.log", 0, error)) << error;
    EXPECT_GT(t.record_count(), 5000);
    EXPECT_LT(t.record_count(), 20000);
    EXPECT_EQ(t.damage(), "");
}

TEST(HeaderDate, DaysOfTheStoredTexts)
{
    struct row {
        const char* text;
        long days;
    } rows[] = {
        {"2 Jan 1970", 1},     {"3 Jan 1970", 2}, {"29 Feb 2000", 11016}, {"  5 Feb 2000", 10992},
        {"3 Jan 2027", 20821}, {"", -1},          {"Feb 2000", -1},       {"32 Feb 2000", -1},
        {"5 Fbr 2000", -1},    {"5 Feb", -1},     {"5 Feb 1969", -1},
    };
    for (const auto& r : rows)
        EXPECT_EQ(header_date_days(r.text), r.days) << r.text;
}

TEST(NewsgroupTable, BothListFormsFilterAndSort)
{
    newsgroup_table t;
    // LIST NEWSGROUPS as INN sends it, and the LIST (active) fallback.
    t.load("alt.binaries.test\tTesting binaries.\r\n"
           "comp.lang.c  Discussion about C.\r\n"
           "misc.empty\r\n");
    ASSERT_EQ(t.rows(), 3);
    EXPECT_EQ(t.cell(0, -1, newsgroup_table::DESCRIPTION), "Testing binaries.");
    EXPECT_EQ(t.cell(1, -1, newsgroup_table::DESCRIPTION), "Discussion about C.");
    EXPECT_EQ(t.cell(0, -1, newsgroup_table::ARTICLES), "");
    t.load("alt.binaries.test 0000000120 0000000101 y\r\n"
           "comp.lang.c 0000000009 0000000010 m\r\n"
           "local.big 4000000000 1 n\r\n");
    EXPECT_EQ(t.cell(0, -1, newsgroup_table::ARTICLES), "20");
    EXPECT_EQ(t.cell(1, -1, newsgroup_table::ARTICLES), "0") << "an empty group";
    EXPECT_EQ(t.cell(2, -1, newsgroup_table::ARTICLES), "4000000000");
    EXPECT_EQ(t.cell(0, -1, newsgroup_table::DESCRIPTION), "");
    t.sort(newsgroup_table::ARTICLES, true);
    EXPECT_EQ(t.name_of(0), "local.big");
    t.filter("alt.*");
    ASSERT_EQ(t.rows(), 1);
    EXPECT_EQ(t.name_of(0), "alt.binaries.test");
    t.filter("lang");
    EXPECT_EQ(t.name_of(0), "comp.lang.c");
    t.filter("");
    EXPECT_EQ(t.name_of(0), "local.big") << "the sort stays";
}

// The header listing and the record reader: the listing's exact lines and
// status texts, the day filter, records that cannot be read or dated, long
// records, the percentage, and the choice of articles by day limit and
// search pattern.
#include "engine_test.h"

#include <filesystem>

namespace {

const std::string header_path = "newshost/alt.test.log";

std::string rec(unsigned n, unsigned lines, const std::string& date, const std::string& from,
                const std::string& subject)
{
    return std::to_string(n) + "\t" + std::to_string(lines) + "\t" + std::to_string(100 * n) +
           "\t" + date + "\t" + from + "\t" + subject + "\r\n";
}

class HeaderList : public EngineTest {
  protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        std::filesystem::create_directory("newshost");
    }

    // Lists `content` as the header file, "All" (days 0) or "Past" days.
    void list(const std::string& content, int past_days = -1)
    {
        display = recording_display{};
        write_file(header_path, content);
        conversation_options o;
        if (past_days >= 0) {
            o.past_days = 1;
            o.days = past_days;
        }
        start(o);
        headers_of(conv).filename = header_path;
        list_headers(conv, conv.sm.hwndDlg, conv.sm.hwndProgress, conv.sm.fPastDays,
                     conv.sm.szSearchString);
    }

    // Walks the file as the choice of articles does; the numbers of the
    // records that matched.
    std::vector<unsigned> select(const std::string& content, const std::string& pattern,
                                 int past_days = -1)
    {
        display = recording_display{};
        write_file(header_path, content);
        conversation_options o;
        o.command = GET_ATTACHMENTS;
        o.search = pattern;
        if (past_days >= 0) {
            o.past_days = 1;
            o.days = past_days;
        }
        start(o);
        headers_of(conv).filename = header_path;
        conv.fd = open_file(header_path.c_str(), "rb");
        read_file_line(conv.fd, headers_of(conv).subj);
        headers_of(conv).hdr_file_line = 1;
        std::vector<unsigned> matched;
        for (;;) {
            headers_of(conv).search_match = 0;
            if (!get_hdr_file_line(conv, conv.sm.hwndDlg, conv.sm.szSearchString))
                break;
            if (headers_of(conv).search_match)
                matched.push_back(static_cast<unsigned>(headers_of(conv).an));
        }
        std::fclose(conv.fd);
        conv.fd = nullptr;
        return matched;
    }
};

TEST_F(HeaderList, LinesAndStatusTexts)
{
    list("5 1 5\r\n" + rec(1, 12, "5 Feb 2000", "a@b", "Hello") +
         rec(3, 7, "15 Jan 2000", "c@d", "Re: Hello") +
         rec(5, 0, "1 Jan 1990", "e@f", "Very old, listed with All"));
    EXPECT_EQ(display.pane, "12\t  5 Feb 2000\tHello\r\n"
                            "7\t15 Jan 2000\tRe: Hello\r\n"
                            "0\t  1 Jan 1990\tVery old, listed with All\r\n");
    EXPECT_EQ(status2(),
              (std::vector<std::string>{"This may take a while if you've got a lot of headers"}));
    EXPECT_EQ(status1(), (std::vector<std::string>{"Displaying 5 newsgroup headers",
                                                   "Displaying 5 newsgroup headers 0%",
                                                   "Displaying 5 newsgroup headers 50%",
                                                   "Displaying 5 newsgroup headers 100%"}));
    EXPECT_EQ(display.progress_values, (std::vector<int>{0, 0, 50, 100}));
    EXPECT_EQ(display.pane_limit_bytes, 2 * read_file(header_path).size());
    EXPECT_TRUE(display.boxes.empty());
}

// A file of an earlier version (no mark on its range line) holds raw bytes:
// each text is shown as UTF-8 where it is valid, else as ISO 8859-1. A
// marked file's texts are UTF-8 already and are shown as they stand, even
// where they would read as ISO 8859-1 too.
TEST_F(HeaderList, TextsOfEarlierAndMarkedFilesAreShownAsUtf8)
{
    const std::string records = rec(1, 1, "5 Feb 2000", "J\xf6rg", "Caf\xe9 cr\xe8me") +
                                rec(2, 1, "5 Feb 2000", "x",
                                    "Gr\xc3\xbc\xc3\x9f"
                                    "e") +
                                rec(3, 1, "5 Feb 2000", "x", "\xc3\xa9t\xc3\xa9");
    list("3 1 3\r\n" + records);
    EXPECT_EQ(display.pane, "1\t  5 Feb 2000\tCaf\xc3\xa9 cr\xc3\xa8me\r\n"
                            "1\t  5 Feb 2000\tGr\xc3\xbc\xc3\x9f"
                            "e\r\n"
                            "1\t  5 Feb 2000\t\xc3\xa9t\xc3\xa9\r\n");

    list("3 1 3 UTF-8\r\n" + rec(1, 1, "5 Feb 2000", "x", "\xc3\xa9t\xc3\xa9"));
    EXPECT_EQ(display.pane, "1\t  5 Feb 2000\t\xc3\xa9t\xc3\xa9\r\n");

    // The choice of articles sees the same texts the listing showed.
    EXPECT_EQ(select("3 1 3\r\n" + records, "*CAF\xc3\xa9*"), (std::vector<unsigned>{1}));
}

TEST_F(HeaderList, DayFilterUnderPast)
{
    const std::string file = "4 1 4\r\n" + rec(1, 1, "5 Feb 2000", "x", "today") +
                             rec(2, 1, "4 Feb 2000", "x", "yesterday") +
                             rec(3, 1, "3 Feb 2000", "x", "two days ago") +
                             rec(4, 1, "1 Jan 1990", "x", "long ago");
    struct {
        int days;
        std::string pane;
    } cases[] = {
        {0, "1\t  5 Feb 2000\ttoday\r\n"},
        {1, "1\t  5 Feb 2000\ttoday\r\n1\t  4 Feb 2000\tyesterday\r\n"},
        {2, "1\t  5 Feb 2000\ttoday\r\n1\t  4 Feb 2000\tyesterday\r\n"
            "1\t  3 Feb 2000\ttwo days ago\r\n"},
    };
    for (const auto& c : cases) {
        list(file, c.days);
        EXPECT_EQ(display.pane, c.pane) << c.days;
        EXPECT_EQ(status1().front(), "Displaying headers") << c.days;
    }
}

TEST_F(HeaderList, OnlyTheRangeLine)
{
    list("0 1 0\r\n");
    EXPECT_EQ(display.pane, "");
    EXPECT_EQ(status1(), (std::vector<std::string>{"Displaying 0 newsgroup headers"}));
    EXPECT_TRUE(display.boxes.empty());
}

// Empty senders and subjects are read; a record that still cannot be read is
// reported once and skipped, and the listing goes on.
TEST_F(HeaderList, BadRecordsHideNothingAfterThem)
{
    list("9 1 9\r\n" + rec(1, 1, "5 Feb 2000", "x", "one") + rec(2, 2, "5 Feb 2000", "", "two") +
         rec(3, 3, "5 Feb 2000", "x", "") + "4\tgarbage\r\n" +
         rec(5, 5, "5 Feb 2000", "x", "five") + "6\t6\t600\t\tx\tno date\r\n" +
         "6\t6\t600\t\tx\r\n" + "7\t7\t700\t5 Feb 2000\tno subject field\r\n" +
         rec(8, 8, "5 Feb 2000", "x", "eight"));
    EXPECT_EQ(display.pane, "1\t  5 Feb 2000\tone\r\n"
                            "2\t  5 Feb 2000\ttwo\r\n"
                            "3\t  5 Feb 2000\t\r\n"
                            "5\t  5 Feb 2000\tfive\r\n"
                            "6\t\tno date\r\n"
                            "8\t  5 Feb 2000\teight\r\n");
    ASSERT_EQ(display.boxes.size(), 1u);
    EXPECT_EQ(display.boxes[0], (recorded_box{"Can't read line 5 in newshost/alt.test.log",
                                              "Message parse error", MB_OK, nullptr}));
}

// A date that does not convert is reported once per walk under "Past" and
// is outside the limit; with "All" no date is converted at all (the listing
// does not need it), so the header is listed without a word.
TEST_F(HeaderList, UndatedRecords)
{
    const std::string file = "4 1 4\r\n" + rec(1, 1, "5 FEB 2000", "x", "upper-case month") +
                             rec(2, 1, "5 Feb 2000", "x", "fine") +
                             rec(3, 1, "Feb 5 2000", "x", "no day first") +
                             rec(4, 1, "Sat, 5 Feb 2000", "x", "weekday left in");
    list(file);
    EXPECT_EQ(display.pane, "1\t  5 FEB 2000\tupper-case month\r\n"
                            "1\t  5 Feb 2000\tfine\r\n"
                            "1\tFeb 5 2000\tno day first\r\n"
                            "1\tSat, 5 Feb 2000\tweekday left in\r\n");
    EXPECT_TRUE(display.boxes.empty());

    list(file, 3);
    EXPECT_EQ(display.pane, "1\t  5 Feb 2000\tfine\r\n");
    ASSERT_EQ(display.boxes.size(), 1u) << "once per walk";
    EXPECT_EQ(display.boxes[0], (recorded_box{"Don't recognize month in 5 FEB 2000",
                                              "Date format error", MB_OK, nullptr}));

    // Every walk reports afresh.
    list(file, 3);
    EXPECT_EQ(display.boxes.size(), 1u);
}

// Records are read whole: a long one is one header, never two.
TEST_F(HeaderList, LongRecords)
{
    const std::string longest(1599, 's');
    const std::string longer(3000, 'L');
    list("3 1 3\r\n" + rec(1, 1, "5 Feb 2000", std::string(1599, 'f'), longest) +
         rec(2, 2, "5 Feb 2000", longer, longer) + rec(3, 3, "5 Feb 2000", "x", "after"));
    EXPECT_EQ(display.pane, "1\t  5 Feb 2000\t" + longest + "\r\n" + "2\t  5 Feb 2000\t" +
                                std::string(1599, 'L') + "\r\n" + "3\t  5 Feb 2000\tafter\r\n");
    EXPECT_TRUE(display.boxes.empty());
}

// A NUL inside a record is a byte like any other: the record stays one
// listing line and never joins the next one.
TEST_F(HeaderList, NulInARecordJoinsNothing)
{
    const std::string with_nul = std::string("sub\0ject", 8);
    list("2 1 2\r\n" + rec(1, 1, "5 Feb 2000", "x", with_nul) +
         rec(2, 2, "5 Feb 2000", "x", "two"));
    EXPECT_EQ(display.pane, "1\t  5 Feb 2000\t" + with_nul + "\r\n2\t  5 Feb 2000\ttwo\r\n");
    EXPECT_TRUE(display.boxes.empty());
    EXPECT_EQ(select("2 1 2\r\n" + rec(1, 1, "5 Feb 2000", "x", with_nul) +
                         rec(2, 2, "5 Feb 2000", "x", "two"),
                     "*"),
              (std::vector<unsigned>{1, 2}));
}

// The number fields in every form a record may hold them, in records long
// enough for the usual record's quick reading and in short ones: the lines
// count is shown as the number it is, a field that is not an article number
// makes the record bad.
TEST_F(HeaderList, NumberFieldsInEveryForm)
{
    const std::string texts = "\t5 Feb 2000\tPoster <poster@example.com>\tThe subject\t<1@x>\r\n";
    const std::string shown = "\t  5 Feb 2000\tThe subject\r\n";
    struct {
        const char* numbers; // number TAB lines TAB bytes
        const char* lines;   // the lines count shown, or nullptr: a bad record
    } cases[] = {
        {"12345678\t31\t2001", "31"},
        {"1\t0\t0", "0"},
        {"123456789\t31\t2001", "31"},
        {"00000001\t05\t2001", "5"},
        {"7\t007\t2001", "7"},
        {"7\t000000000000000000\t1", "0"},
        {"7\t999999999999999999\t1", "999999999999999999"},
        {"7\t9223372036854775807\t1", "9223372036854775807"},
        {"00000000000000000007\t3\t1", "3"},
        {"7\t3\t123456789012345678", "3"},
        {"12345678\t12345\t123456789012345678", "12345"},
        {"7\t9223372036854775808\t1", nullptr},
        {"7\t3\t99999999999999999999", nullptr},
        {"123456789012345678901\t3\t1", nullptr},
        {"\t3\t1", nullptr},
        {"7\t\t1", nullptr},
        {"7\t3\t", nullptr},
        {"7\t3a\t1", nullptr},
        {"+7\t3\t1", nullptr},
        {"7\t 3\t1", nullptr},
        {"7\t3\t1/", nullptr},
        {"7\t3\t:", nullptr},
    };
    for (const auto& c : cases) {
        std::string record = std::string(c.numbers) + texts;
        for (const std::string& line : {record, std::string(c.numbers) + "\t4\tx\ty\r\n"}) {
            list("2 1 7 UTF-8\r\n" + line + rec(7, 9, "5 Feb 2000", "x", "after"));
            std::string expected =
                c.lines ? std::string(c.lines) + (line == record ? shown : "\t  4\ty\r\n")
                        : std::string();
            EXPECT_EQ(display.pane, expected + "9\t  5 Feb 2000\tafter\r\n") << line;
            EXPECT_EQ(display.boxes.size(), c.lines ? 0u : 1u) << line;
        }
    }
}

// A day below 10 as strtol reads the date's start gets two spaces in front.
TEST_F(HeaderList, OneDigitDaysLineUp)
{
    struct {
        const char* date;
        bool padded;
    } cases[] = {
        {"5 Feb 2000", true},  {"15 Feb 2000", false},
        {"05 Feb 2000", true}, {"010 Feb 2000", false},
        {"9", true},           {"10", false},
        {"0", true},           {"+5 Feb", true},
        {"-12 Feb", true},     {"+12 Feb", false},
        {"Tue, 5 Feb", false}, {"x", false},
        {"5x", true},          {"007", true},
    };
    for (const auto& c : cases) {
        list("1 1 1 UTF-8\r\n" + rec(1, 3, c.date, "sender@example.com", "a subject"));
        EXPECT_EQ(display.pane,
                  std::string("3\t") + (c.padded ? "  " : "") + c.date + "\ta subject\r\n")
            << c.date;
    }
}

// Records on both sides of the reader's block boundaries, of many lengths,
// the file's last one without its line end: every one listed whole.
TEST_F(HeaderList, RecordsAcrossReadBlocks)
{
    std::string file = "6000 1 6000 UTF-8\r\n", expected;
    for (unsigned n = 1; n <= 6000; ++n) {
        std::string subject(n % 97, static_cast<char>('a' + n % 26));
        file += rec(n, n % 1000, std::to_string(1 + n % 28) + " Feb 2000", "x", subject);
        expected += std::to_string(n % 1000) + (n % 28 < 9 ? "\t  " : "\t") +
                    std::to_string(1 + n % 28) + " Feb 2000\t" + subject + "\r\n";
    }
    file.resize(file.size() - 2);
    list(file);
    EXPECT_EQ(display.pane, expected);
    EXPECT_TRUE(display.boxes.empty());
}

TEST_F(HeaderList, Percentages)
{
    struct {
        const char* label;
        std::string file;
        std::vector<std::string> status1;
    } cases[] = {
        {"first equals last",
         "1 7 7\r\n" + rec(7, 1, "5 Feb 2000", "x", "s"),
         {"Displaying 1 newsgroup headers"}},
        {"outside the range",
         "2 5 6\r\n" + rec(3, 1, "5 Feb 2000", "x", "below") +
             rec(9, 1, "5 Feb 2000", "x", "above"),
         {"Displaying 2 newsgroup headers", "Displaying 2 newsgroup headers 0%",
          "Displaying 2 newsgroup headers 100%"}},
        {"a range of hundreds of millions",
         "3 1 400000000\r\n" + rec(1, 1, "5 Feb 2000", "x", "s") +
             rec(200000001, 1, "5 Feb 2000", "x", "s") + rec(400000000, 1, "5 Feb 2000", "x", "s"),
         {"Displaying 3 newsgroup headers", "Displaying 3 newsgroup headers 0%",
          "Displaying 3 newsgroup headers 50%", "Displaying 3 newsgroup headers 100%"}},
    };
    for (const auto& c : cases) {
        list(c.file);
        EXPECT_EQ(status1(), c.status1) << c.label;
    }
}

TEST_F(HeaderList, FileThatCannotBeListed)
{
    struct {
        const char* label;
        const char* content; // nullptr: no file
        const char* text;
    } cases[] = {
        {"no file", nullptr, "Can't open newshost/alt.test.log: No such file or directory"},
        {"empty", "", "Can't get first line of header file"},
        {"bad range line", "12 1\r\n", "Can't parse first line of header file"},
    };
    for (const auto& c : cases) {
        if (c.content) {
            list(c.content);
        } else {
            display = recording_display{};
            std::filesystem::remove(header_path);
            start();
            headers_of(conv).filename = header_path;
            list_headers(conv, conv.sm.hwndDlg, conv.sm.hwndProgress, 0, conv.sm.szSearchString);
        }
        ASSERT_EQ(display.boxes.size(), 1u) << c.label;
        EXPECT_EQ(display.boxes[0].text, c.text) << c.label;
        EXPECT_EQ(
            display.boxes[0].caption,
            std::string(c.content ? "Message parse error" : "Can't open header file for read"))
            << c.label;
        EXPECT_EQ(display.pane, "") << c.label;
    }
}

// The choice of articles: the day limit (none with "All"), then the pattern
// against the upper-cased subject.
TEST_F(HeaderList, SelectionByDayLimitAndPattern)
{
    const std::string file = "6 1 6\r\n" + rec(1, 1, "5 Feb 2000", "x", "picture.jpg (1/2)") +
                             rec(2, 1, "2 Feb 2000", "x", "Three days ago.JPG yes") +
                             rec(3, 1, "1 Feb 2000", "x", "four days ago jpg too old") +
                             rec(4, 1, "1 Jan 1990", "x", "ten years old Jpg ") +
                             rec(5, 1, "5 FEB 2000", "x", "undated jpg!") +
                             rec(6, 1, "5 Feb 2000", "x", "no picture");
    struct {
        const char* label;
        const char* pattern;
        int days;
        std::vector<unsigned> matched;
    } cases[] = {
        {"All, over 999 days included", "*jpg*", -1, {1, 2, 3, 4, 5}},
        {"Past 3 days", "*jpg*", 3, {1, 2}},
        {"Past 0 days", "*JPG*", 0, {1}},
        {"anchored", "picture.jpg", -1, {}},
        {"class", "[p-q]*", -1, {1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(select(file, c.pattern, c.days), c.matched) << c.label;
}

} // namespace

// The newsgroup list: LIST NEWSGROUPS, the LIST fallback, sorting, large lists
// and allocation failures.
#include "engine_test.h"

#include <algorithm>
#include <cstdio>

namespace {

// Plays the news server against the client's listing conversation and compares what ends up in the
// display. A test calls open_listing to send LIST NEWSGROUPS, then feeds reply bytes with serve or
// serve_all and checks the returned state, the pane, the message boxes and the list fields of
// conv. Tests that list several times in one body call reconnect first, because a finished or
// failed listing leaves the conversation in QUITTING, and they reset those display fields that
// would otherwise carry over. Expected lists are computed here with the standard sorts,
// independently of the client's own sorting.
class Newsgroups : public EngineTest {
  protected:
    // Greeting done, LIST NEWSGROUPS sent.
    void open_listing()
    {
        conversation_options o;
        o.command = LIST_NEWSGROUPS;
        o.newsgroup = "No newsgroup";
        start(o);
        serve(*server, "200 ready\r\n");
        server->expect("LIST NEWSGROUPS\r\n");
    }
};

// The multiplication permutes the numbers 0 to n - 1 as long as n shares no factor with the prime
// 7919, which holds for the sizes used here. With n = 1025 the first line has i = 1024 and gets
// the name group.000281. For n = 0 the loop does not run, so there is no modulo by zero. A much
// larger n would overflow the int product.
std::string group_lines(int n)
{
    // Generated out of order; names sort as zero-padded numbers.
    std::string out;
    char line[64];
    for (int i = n - 1; i >= 0; --i) {
        std::snprintf(line, sizeof line, "group.%06d\tdescription %d\r\n", (i * 7919) % n, i);
        out += line;
    }
    return out;
}

// Lines of `length` bytes (line end included), in order.
std::string long_lines(int n, std::size_t length)
{
    std::string out;
    for (int i = 0; i < n; ++i) {
        std::string line = "group." + std::to_string(100000 + i) + "\t";
        // Pads with 'd', or cuts, to leave room for the two line-end bytes. A length below 15
        // would cut into the 13 bytes of name and tab. The order holds while 100000 + i keeps six
        // digits.
        line.resize(length - 2, 'd');
        out += line + "\r\n";
    }
    return out;
}

TEST_F(Newsgroups, SortsAndShowsListsOfEverySize)
{
    for (int n : {0, 1, 1025, 30000}) {
        reconnect();
        // Leftover text in the pane makes the empty list a real check: with n = 0 the pane must
        // become empty, not merely stay so.
        display.pane = "old text";
        open_listing();
        std::string data = "215 Newsgroups follow\r\n" + group_lines(n) + ".\r\n";
        EXPECT_EQ(serve_all(*server, data), QUITTING) << n;
        // Names are unique and of one length, so whole-line order is name order.
        std::vector<std::string> lines;
        std::string all = group_lines(n);
        for (std::size_t at = 0; at < all.size();) {
            std::size_t end = all.find('\n', at) + 1;
            lines.push_back(all.substr(at, end - at));
            at = end;
        }
        std::sort(lines.begin(), lines.end());
        std::string expected;
        for (const auto& l : lines)
            expected += l;
        // Compared as a bool so that a failure prints the line count and not two texts of up to
        // 30000 lines.
        EXPECT_EQ(display.pane == expected, true) << n << " lines";
        EXPECT_EQ(conv.newsgroup_list_count, 0u);
        EXPECT_EQ(conv.newsgroup_list, nullptr);
        EXPECT_TRUE(display.boxes.empty());
        EXPECT_EQ(display.status_part[1], "Connection Closed");
    }
}

TEST_F(Newsgroups, SortsByNameUpToTheTab)
{
    open_listing();
    // A line without a tab is all name, so "comp.lang x 1 2 y" sorts between "comp.lang" and
    // "comp.lang.c": the shorter prefix comes first, and a blank (0x20) is below a dot (0x2e).
    // Upper case sorts before lower case, as bytes do.
    serve_all(*server, "215 list\r\n"
                       "comp.lang.c\tC\r\n"
                       "comp.lang\tLanguages\r\n"
                       "alpha\tlower case\r\n"
                       "Zeta\tupper case first\r\n"
                       "comp.lang x 1 2 y\r\n"
                       ".\r\n");
    EXPECT_EQ(display.pane, "Zeta\tupper case first\r\n"
                            "alpha\tlower case\r\n"
                            "comp.lang\tLanguages\r\n"
                            "comp.lang x 1 2 y\r\n"
                            "comp.lang.c\tC\r\n");
}

// Names that tie in their first 8 bytes, are prefixes of one another, hold
// bytes above 0x7f or come twice: the order is that of the names as byte
// strings, equal names in the order they came, whatever order they came in.
TEST_F(Newsgroups, NameOrderAroundTheFirstEightBytes)
{
    std::vector<std::string> lines = {
        "abcdefgh\tx\r\n", "abcdefg\tx\r\n",    "abcdefghi\tx\r\n",
        "abcdefgh\r\n",    "abcdefgh.b\tx\r\n", "abcdefgh.a\tx\r\n",
        "\xe4rger\tx\r\n", "Zebra\tx\r\n",      "same.name\t1\r\n",
        "a\tx\r\n",        "same.name\t2\r\n",  "abcdefgh.a.long\tx\r\n",
        "abcdefg\r\n",     "same.name\t3\r\n",  "abcdefgh\tan other\r\n",
    };
    // Without a tab, find gives npos and the key is the whole line, its line end included. So
    // "abcdefgh\r\n" belongs after both "abcdefgh" lines that have a tab, yet before "abcdefgh.a",
    // since '\r' is below '.'.
    auto key = [](const std::string& l) { return l.substr(0, l.find('\t')); };
    for (int round = 0; round < 3; ++round) {
        std::vector<std::string> sent = lines;
        if (round == 1)
            std::reverse(sent.begin(), sent.end());
        // Starting at the sixth line puts "abcdefgh\tan other" ahead of "abcdefgh\tx", which turns
        // that tie round while the three same.name lines keep their order.
        if (round == 2)
            std::rotate(sent.begin(), sent.begin() + 5, sent.end());
        std::vector<std::string> expected = sent;
        // The sort must be stable, because lines with equal names are expected in the order they
        // were sent.
        std::stable_sort(
            expected.begin(), expected.end(),
            [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
        reconnect();
        display.pane.clear();
        open_listing();
        std::string data = "215 list\r\n";
        for (const auto& l : sent)
            data += l;
        serve_all(*server, data + ".\r\n");
        std::string shown;
        for (const auto& l : expected)
            shown += l;
        EXPECT_EQ(display.pane, shown) << "round " << round;
    }
}

// A list that comes sorted already, larger than one block of output.
TEST_F(Newsgroups, SortedListShownAsItCame)
{
    std::string all = long_lines(2000, 300);
    open_listing();
    EXPECT_EQ(serve_all(*server, "215 list\r\n" + all + ".\r\n"), QUITTING);
    EXPECT_EQ(display.pane == all, true);
    EXPECT_TRUE(display.boxes.empty());
}

TEST_F(Newsgroups, FallsBackToList)
{
    open_listing();
    EXPECT_EQ(serve(*server, "500 What?\r\n"), WAITING_FOR_LIST_REPLY);
    server->expect("LIST\r\n");
    EXPECT_EQ(
        serve(*server, "215 list follows\r\nb.two 0000000010 0000000001 y\r\na.one 12 3 n\r\n"),
        LISTING_NEWSGROUPS);
    EXPECT_EQ(serve(*server, ".\r\n"), QUITTING);
    EXPECT_EQ(display.pane, "a.one 12 3 n\r\nb.two 0000000010 0000000001 y\r\n");
    EXPECT_TRUE(display.boxes.empty());
    EXPECT_EQ(status1().front(), "Listing newsgroups");
}

// (A 480 to LIST starts the login: test_session's table of refused commands.)
TEST_F(Newsgroups, ListRefusedToo)
{
    for (const char* code : {"500", "502"}) {
        reconnect();
        display.boxes.clear();
        open_listing();
        serve(*server, "500 What?\r\n");
        server->expect("LIST\r\n");
        EXPECT_EQ(serve(*server, std::string(code) + " no\r\n"), QUITTING);
        ASSERT_EQ(display.boxes.size(), 1u);
        // The box quotes the answer to LIST, not the 500 that LIST NEWSGROUPS got before it; the
        // 502 round tells the two apart.
        EXPECT_EQ(display.boxes[0],
                  (recorded_box{std::string("Tried LIST NEWSGROUPS and LIST\r\nThe server "
                                            "answered ") +
                                    code + " no",
                                "List error", MB_OK, nullptr}));
        EXPECT_EQ(server->take_sent(), "QUIT\r\n");
    }
}

TEST_F(Newsgroups, ReplyLineSplitAcrossChunks)
{
    open_listing();
    EXPECT_EQ(serve(*server, "215 Newsgr"), WAITING_FOR_LIST_NEWSGROUPS_REPLY);
    EXPECT_EQ(serve(*server, "oups follow\r\na.b\tx\r\n"), LISTING_NEWSGROUPS);
    // A lone dot could still be the start of a longer line, so the listing goes on until the line
    // end arrives.
    EXPECT_EQ(serve(*server, "."), LISTING_NEWSGROUPS);
    EXPECT_EQ(serve(*server, "\r\n"), QUITTING);
    EXPECT_EQ(display.pane, "a.b\tx\r\n");
    EXPECT_TRUE(display.boxes.empty());
}

TEST_F(Newsgroups, UnparsableReply)
{
    open_listing();
    EXPECT_EQ(serve(*server, "hello\r\n"), QUITTING);
    EXPECT_EQ(display.boxes.at(0), (recorded_box{"Can't read list newsgroups reply",
                                                 "Message parse error", MB_OK, nullptr}));
}

TEST_F(Newsgroups, AllocationFailures)
{
    // Allocations in order: the entry array, the text block, then each
    // doubling of either.
    struct {
        const char* label;
        int nth_alloc;
        std::string lines;
        const char* text;
    } cases[] = {
        {"the array", 1, group_lines(1), "malloc() failed"},
        {"the text block", 2, group_lines(1), "Add string to array failed"},
        {"the array's growth at line 1025", 3, group_lines(1025), "Array expansion failed"},
        {"the text block's growth past 256 KiB", 3, long_lines(300, 1000),
         "Add string to array failed"},
    };
    for (const auto& c : cases) {
        reconnect();
        display.boxes.clear();
        display.pane.clear();
        open_listing();
        serve(*server, "215 list\r\n");
        fail_nth_call(platform_call::alloc, c.nth_alloc);
        // No closing dot is sent, so QUITTING can only come from the failed allocation.
        EXPECT_EQ(serve_all(*server, c.lines), QUITTING) << c.label;
        ASSERT_EQ(display.boxes.size(), 1u) << c.label;
        EXPECT_EQ(display.boxes[0], (recorded_box{c.text, "Virtual memory error", MB_OK, nullptr}))
            << c.label;
        EXPECT_EQ(display.pane, "") << c.label << ": nothing of a partial list is shown";
        EXPECT_EQ(conv.newsgroup_list_count, 0u) << c.label << ": the close releases what was kept";
        EXPECT_EQ(conv.newsgroup_text, nullptr) << c.label;
        clear_faults();
    }
}

} // namespace

// The newsgroup list: LIST NEWSGROUPS, the LIST fallback, sorting, large lists
// and allocation failures.
#include "engine_test.h"

#include <algorithm>
#include <cstdio>

namespace {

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

TEST_F(Newsgroups, SortsAndShowsListsOfEverySize)
{
    for (int n : {0, 1, 1025, 30000}) {
        reconnect();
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
        EXPECT_EQ(display.boxes[0],
                  (recorded_box{std::string("Tried LIST NEWSGROUPS and LIST\r\nStatus = ") + code,
                                "List error", MB_OK, nullptr}));
        EXPECT_EQ(server->take_sent(), "QUIT\r\n");
    }
}

TEST_F(Newsgroups, ReplyLineSplitAcrossChunks)
{
    open_listing();
    EXPECT_EQ(serve(*server, "215 Newsgr"), WAITING_FOR_LIST_NEWSGROUPS_REPLY);
    EXPECT_EQ(serve(*server, "oups follow\r\na.b\tx\r\n"), LISTING_NEWSGROUPS);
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
    struct {
        const char* label;
        int nth_alloc;
        int lines;
        const char* text;
    } cases[] = {
        {"the array", 1, 1, "malloc() failed"},
        {"a line", 2, 1, "Add string to array failed"},
        {"the enlargement at line 1025", 1 + 1024 + 1, 1025, "Array expansion failed"},
    };
    for (const auto& c : cases) {
        reconnect();
        display.boxes.clear();
        open_listing();
        serve(*server, "215 list\r\n");
        fail_nth_call(platform_call::alloc, c.nth_alloc);
        EXPECT_EQ(serve_all(*server, group_lines(c.lines)), QUITTING) << c.label;
        ASSERT_EQ(display.boxes.size(), 1u) << c.label;
        EXPECT_EQ(display.boxes[0], (recorded_box{c.text, "Virtual memory error", MB_OK, nullptr}))
            << c.label;
        EXPECT_EQ(conv.newsgroup_list_count, 0u) << c.label << ": the close releases what was kept";
        clear_faults();
    }
}

} // namespace

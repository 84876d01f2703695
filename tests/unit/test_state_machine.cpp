// The record, the dispatcher's chaining and close step, the quit signal, the
// day limit, and notifications that arrive while a dispatch is under way.
#include "engine_test.h"

#include <cstdlib>
#include <ctime>
#include <sys/socket.h>

namespace {

using StateMachine = EngineTest;

// An empty login is the case where the engine should run without authentication; a non-empty one
// changes what a listing or a 480 reply leads to. The password is set either way, so the login
// alone separates the two.
conversation_options list_newsgroups(std::string login = "")
{
    conversation_options o;
    o.command = LIST_NEWSGROUPS;
    o.newsgroup = "No newsgroup";
    o.days = 0;
    o.login = std::move(login);
    o.password = "secret";
    return o;
}

TEST_F(StateMachine, PreparesTheSearchString)
{
    // The last case holds byte 0xE9 between ASCII letters: only a to z are raised, inside the
    // brackets too. The space after \xe9 also ends the hex escape.
    struct {
        const char* label;
        const char* typed;
        const char* stored;
    } cases[] = {
        {"upper-cased and cut at the line break", "abc*\r\nmore", "ABC*"},
        {"cut at a bare LF", "x?\ny", "X?"},
        {"bytes above 127 unchanged", "caf\xe9 [a-z]", "CAF\xe9 [A-Z]"},
    };
    for (const auto& c : cases) {
        conversation_options o;
        o.search = c.typed;
        // The three cases share one conversation without a reconnect, so each start must overwrite
        // the previous search string and set the state to CONNECTING again.
        start(o);
        EXPECT_STREQ(conv.sm.szSearchString, c.stored) << c.label;
        EXPECT_EQ(conv.sm.nState, CONNECTING) << c.label;
    }
}

TEST_F(StateMachine, DayLimitKeepsWholeDaysWhateverTheTimeZone)
{
    // Months count from 0 here but from 1 in set_today: (2000, 1, 5) and set_today(2000, 2, 5)
    // both mean 5 February.
    const time_value feb5 = civil_day_to_time_value(2000, 1, 5);
    const time_value feb4 = civil_day_to_time_value(2000, 1, 4);
    for (const char* zone : {"UTC", "America/New_York", "Europe/Berlin", "Australia/Sydney"}) {
        setenv("TZ", zone, 1);
        // The C library need not notice a changed TZ until tzset, so this comes before any date is
        // computed.
        tzset();
        set_today(2000, 2, 5, 10, 0);
        // The limit is inclusive: 0 days keeps today and drops yesterday, 1 day keeps yesterday as
        // well.
        EXPECT_GE(feb5, time_limit(0)) << zone;
        EXPECT_LT(feb4, time_limit(0)) << zone;
        EXPECT_GE(feb4, time_limit(1)) << zone;
        // Summer time in the northern zones: the limit is still a whole day.
        set_today(2000, 7, 5, 23, 30);
        EXPECT_EQ(time_limit(1), civil_day_to_time_value(2000, 6, 4)) << zone;
    }
    // Drops the override, so that later tests in this process do not run in the last zone of the
    // loop.
    unsetenv("TZ");
    tzset();
    // A count reaching back before 1970 keeps everything.
    EXPECT_EQ(time_limit(20000), 0u);
    // 31 December 1969 lies before the epoch and gives NO_DATE rather than a wrapped unsigned
    // value.
    EXPECT_EQ(civil_day_to_time_value(1969, 11, 31), NO_DATE);
    // Day 31 of month 3 is 31 April, which rolls over to 1 May.
    EXPECT_EQ(civil_day_to_time_value(2000, 3, 31), civil_day_to_time_value(2000, 4, 1));
}

TEST_F(StateMachine, AllMeansNoDayLimit)
{
    conversation_options o;
    o.days = 999;
    o.past_days = 0;
    start(o);
    EXPECT_EQ(conv.dateLimit, 0u);
    o.days = 3;
    o.past_days = 1;
    start(o);
    // 2 February is 5 February less three days, so this expectation depends on the fixture's date.
    EXPECT_EQ(conv.dateLimit, civil_day_to_time_value(2000, 1, 2));
}

TEST_F(StateMachine, FollowUpHandlesListLinesInTheReplyChunk)
{
    start(list_newsgroups());
    ASSERT_EQ(serve(*server, "200 news ready\r\n"), WAITING_FOR_LIST_NEWSGROUPS_REPLY);
    server->expect("LIST NEWSGROUPS\r\n");
    // One dispatch takes the 215 line and both group lines; without the final dot the state
    // remains LISTING_NEWSGROUPS.
    EXPECT_EQ(serve(*server, "215 list follows\r\nb.group\tB\r\na.group\tA\r\n"),
              LISTING_NEWSGROUPS);
    EXPECT_EQ(conv.newsgroup_list_count, 2u);
    EXPECT_EQ(serve(*server, ".\r\n"), QUITTING);
    // The groups arrive as b, a and are shown as a, b: the list is sorted before it reaches the
    // pane.
    EXPECT_EQ(display.pane, "a.group\tA\r\nb.group\tB\r\n");
}

TEST_F(StateMachine, RepliesThatComeInOneReadAreAllHandled)
{
    // The greeting, the list reply and the whole list in one read: every
    // handler on the way takes its lines, nothing is dropped.
    start(list_newsgroups());
    EXPECT_EQ(serve(*server, "200 ready\r\n215 list follows\r\na.group\tA\r\n.\r\n"), QUITTING);
    // The command is still sent although its answer had already arrived; it is looked for only
    // after the dispatch.
    server->expect("LIST NEWSGROUPS\r\n");
    EXPECT_TRUE(display.boxes.empty());
    EXPECT_EQ(display.pane, "a.group\tA\r\n");

    // A reply cut anywhere after the greeting's line: the rest waits in the
    // buffer for the next read.
    reconnect();
    display.pane.clear();
    start(list_newsgroups());
    ASSERT_EQ(serve(*server, "200 ready\r\n215 li"), WAITING_FOR_LIST_NEWSGROUPS_REPLY);
    EXPECT_EQ(serve(*server, "st follows\r\nb.group\tB\r\n.\r\n"), QUITTING);
    EXPECT_TRUE(display.boxes.empty());
    EXPECT_EQ(display.pane, "b.group\tB\r\n");
}

TEST_F(StateMachine, NotificationInQuittingRunsTheCloseOnce)
{
    start(list_newsgroups());
    // Setting the state by hand skips the greeting and the listing, so the dispatch has only the
    // close step to run.
    conv.sm.nState = QUITTING;
    EXPECT_EQ(dispatch(), QUITTING);
    EXPECT_EQ(server->take_sent(), "QUIT\r\n");
    EXPECT_EQ(status1(), std::vector<std::string>{"Connection Closed"});
    EXPECT_FALSE(conv.socket_open);
    EXPECT_TRUE(display.boxes.empty());
    // Again: the close repeats its texts, the socket is not touched again.
    EXPECT_EQ(dispatch(), QUITTING);
    EXPECT_EQ(status1().size(), 2u);
}

TEST_F(StateMachine, ClosedConnectionEndsTheConversationInAnyState)
{
    for (int login = 0; login < 2; ++login) {
        reconnect();
        start(list_newsgroups(login ? "reader" : ""));
        server->hang_up();
        int result = dispatch();
        // A server that never answered a command has not shown that it
        // needs no login.
        EXPECT_EQ(result, QUITTING) << "login " << login;
        EXPECT_EQ(conv.sm.nState, QUITTING);
        EXPECT_EQ(display.boxes.back(), (recorded_box{"The news server closed the connection",
                                                      "Connection closed", MB_OK, nullptr}));
        EXPECT_EQ(dispatch(), QUITTING);
    }
    // Boxes add up over both passes, so two in total means one per lost connection: the second
    // dispatch of each pass shows none.
    EXPECT_EQ(display.boxes.size(), 2u);
}

TEST_F(StateMachine, StopWhileListingDropsThePartialList)
{
    start(list_newsgroups());
    serve(*server, "200 ready\r\n");
    server->expect("LIST NEWSGROUPS\r\n");
    serve(*server, "215 list follows\r\na.one\r\n");
    ASSERT_EQ(conv.newsgroup_list_count, 1u);
    // The signal only sets a flag; the next dispatch acts on it, even though that dispatch also
    // brings new list lines.
    signal_quit(conv, 1);
    EXPECT_EQ(serve(*server, "b.two\r\nc.three\r\n"), QUITTING);
    EXPECT_EQ(conv.newsgroup_list_count, 0u);
    EXPECT_EQ(conv.newsgroup_list, nullptr);
    EXPECT_EQ(display.pane, "");
    auto part1 = status1();
    // Guards the index below: with fewer than two entries the unsigned size() - 2 would wrap
    // round.
    ASSERT_GE(part1.size(), 2u);
    EXPECT_EQ(part1[part1.size() - 2], "Got quit signal");
    EXPECT_EQ(part1.back(), "Connection Closed");
    // The close clears the flag; left set, it would still be there for the next conversation.
    EXPECT_EQ(conv.quit_signal_rcvd, 0);
    EXPECT_EQ(server->take_sent(), "QUIT\r\n");
}

TEST_F(StateMachine, LoginNotRequiredIsReportedOnce)
{
    start(list_newsgroups("reader"));
    serve(*server, "201 ready\r\n");
    server->expect("LIST NEWSGROUPS\r\n");
    // The returned result and the stored state differ here: the caller gets LOGIN_NOT_REQUIRED
    // once while nState is already QUITTING, which the next dispatch returns.
    EXPECT_EQ(serve(*server, "215 list\r\n.\r\n"), LOGIN_NOT_REQUIRED);
    EXPECT_EQ(conv.sm.nState, QUITTING);
    EXPECT_EQ(dispatch(), QUITTING);
}

TEST_F(StateMachine, FailedLoginClosesOnceAndStaysFailed)
{
    start(list_newsgroups("reader"));
    serve(*server, "200 ready\r\n");
    server->expect("LIST NEWSGROUPS\r\n");
    serve(*server, "480 login please\r\n");
    server->expect("AUTHINFO USER reader\r\n");
    // The refusal and the close happen in one dispatch, yet the state stays AUTHORIZATION_FAILED
    // instead of moving to QUITTING, so the failure remains visible to later calls.
    EXPECT_EQ(serve(*server, "502 go away\r\n"), AUTHORIZATION_FAILED);
    EXPECT_EQ(conv.sm.nState, AUTHORIZATION_FAILED);
    EXPECT_FALSE(conv.socket_open);
    EXPECT_EQ(server->take_sent(), "QUIT\r\n");
    EXPECT_EQ(dispatch(), AUTHORIZATION_FAILED);
    EXPECT_EQ(conv.sm.nState, AUTHORIZATION_FAILED);
    // The closing text is there once after two dispatches, so the second did not run the close
    // again.
    EXPECT_EQ(status2(), (std::vector<std::string>{"Listing newsgroups",
                                                   "Closing connection to news server"}));
}

TEST_F(StateMachine, NotificationDuringAMessageBoxIsHeldBack)
{
    start(list_newsgroups());
    int nested_result = -1;
    // The hook runs while the box is open, that is, inside the outer dispatch, which makes its own
    // dispatch call a nested one.
    display.while_box_open = [&](const recorded_box&) {
        server->send("215 list\r\n");
        nested_result = dispatch(); // the window's loop delivering a notification
    };
    // A greeting the engine refuses shows a box; a notification comes meanwhile.
    EXPECT_EQ(serve(*server, "400 not today\r\n"), QUITTING);
    // The nested call returns the state the outer one has not yet left, CONNECTING, and only
    // records that a notification came.
    EXPECT_EQ(nested_result, CONNECTING) << "no nested dispatch";
    EXPECT_TRUE(take_held_notification(conv));
    // Taking the held notification also clears it, so a second take finds none.
    EXPECT_FALSE(take_held_notification(conv));
    ASSERT_EQ(display.boxes.size(), 1u);
    EXPECT_EQ(display.boxes[0], (recorded_box{"The server answered 400 not today",
                                              "News server not ready", MB_OK, nullptr}));
}

TEST_F(StateMachine, HeldNotificationLeavesItsDataInTheSocket)
{
    start(list_newsgroups());
    serve(*server, "200 ready\r\n");
    server->expect("LIST NEWSGROUPS\r\n");
    // The first 500 makes the engine fall back to plain LIST; the second 500, below, leaves no
    // further command to try and brings up the box.
    serve(*server, "500 what?\r\n");
    server->expect("LIST\r\n");
    long waiting = -1;
    display.while_box_open = [&](const recorded_box&) {
        server->send("more data\r\n");
        dispatch();
        char buf[64];
        // MSG_PEEK counts the bytes without removing them, and MSG_DONTWAIT makes an empty socket
        // return -1 instead of blocking. It has to be measured while the box is open, before the
        // outer dispatch closes the connection.
        waiting = ::recv(server->engine_fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    };
    EXPECT_EQ(serve(*server, "500 what?\r\n"), QUITTING);
    // "more data" is 9 bytes, plus 2 for the line break.
    EXPECT_EQ(waiting, 11) << "the nested notification must not read the socket";
    EXPECT_TRUE(take_held_notification(conv));
}

TEST_F(StateMachine, StateOutsideTheTableRunsNoHandler)
{
    start(list_newsgroups());
    conv.sm.nState = 42;
    // The unknown state comes back unchanged, and a greeting that would normally trigger LIST
    // NEWSGROUPS causes no command.
    EXPECT_EQ(serve(*server, "200 ready\r\n"), 42);
    EXPECT_TRUE(server->nothing_sent());
    EXPECT_TRUE(display.boxes.empty());
}

} // namespace

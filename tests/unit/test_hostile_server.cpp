// What a hostile or broken server was seen to do, each played as a whole
// conversation: the engine either takes everything the server sent or says
// what it could not take (a message: the command-line driver's exit status
// 1), never ends as if all were well with something missing.
#include "news_spool.h"

#include <algorithm>
#include <filesystem>
#include <functional>

namespace {

namespace fs = std::filesystem;

// One step: the server says something, or the engine must have sent this.
struct step {
    enum { say, hear } kind;
    std::string bytes;
};
step says(std::string b)
{
    return {step::say, std::move(b)};
}
// The bytes are the whole of what is expected, line ends included; commands sent together without
// waiting for a reply, such as LIST OVERVIEW.FMT and XOVER, belong in one step.
step hears(std::string b)
{
    return {step::hear, std::move(b)};
}

struct hostile_case {
    const char* label;
    conversation_options options;
    // Left empty by cases that start without files, so it has to be tested before it is called.
    std::function<void()> before; // files the run starts with
    std::vector<step> script;
    // Runs after the last step. Besides the recorded display it may read the files under newshost,
    // which stay until the next case begins.
    std::function<void(const recording_display&)> check;
};

const std::string header_path = "newshost/alt.test.log";

// The reply to "ARTICLE n": an article carrying one uuencoded file.
std::string uuencoded_article(const std::string& number, const std::string& name,
                              const std::string& payload_line)
{
    // The reply is complete, from the status line to the end marker. Dots are not stuffed here, so
    // a payload line must not begin with one.
    return "220 " + number + " <" + number +
           "@x> article\r\nFrom: Dana <dana@example.net>\r\n"
           "Subject: " +
           name + "\r\n\r\nbegin 644 " + name + "\r\n" + payload_line + "\r\n`\r\nend\r\n.\r\n";
}

std::vector<std::string> names_in(const std::string& folder)
{
    std::vector<std::string> names;
    // With an error code, a folder that can't be opened gives an empty list instead of an
    // exception, and the comparison then shows what is missing.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        names.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets the result be compared with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<hostile_case> cases()
{
    conversation_options headers;
    conversation_options listing;
    listing.command = LIST_NEWSGROUPS;
    listing.newsgroup = "No newsgroup";
    // Copied once the command and newsgroup are set, so the two listing cases differ in the login
    // alone.
    conversation_options listing_login = listing;
    listing_login.login = "reader";
    listing_login.password = "secret";
    conversation_options articles;
    articles.command = GET_ATTACHMENTS;
    articles.search = "*.gif";
    articles.attachments = 1;

    // Articles 1 and 2 are already on file, so with 1 to 4 in the group the engine has to ask for
    // 3-4 only.
    const std::string old_file =
        range_line(2, 1, 2) + header_record(canned_article(1)) + header_record(canned_article(2));
    // The largest unsigned 32-bit number: adding 1 wraps to 0, so a loop that counts up to and
    // including it needs another way to end.
    const std::string top = "4294967295";
    // "cat.gif", "dog.gif", "owl.gif" as sharutils uuencode writes 9 bytes.
    const std::string payload = "):6%T+F=I9@``";

    return {
        {"a lone dot in place of the LIST OVERVIEW.FMT reply",
         headers,
         [old_file] {
             // This runs after cases() has returned, so old_file is captured by value; a reference
             // would dangle. The test has just removed newshost, so the folder is made anew.
             fs::create_directories("newshost");
             write_file(header_path, old_file);
         },
         {says("200 ready\r\n"), hears("GROUP alt.test\r\n"), says("211 4 1 4 alt.test\r\n"),
          hears("LIST OVERVIEW.FMT\r\nXOVER 3-4\r\n"), says(".\r\n"), hears("QUIT\r\n")},
         [old_file](const recording_display& d) {
             // ASSERT leaves only this lambda, before boxes[0] could be read from an empty list;
             // the remaining cases still run.
             ASSERT_EQ(d.boxes.size(), 1u);
             EXPECT_EQ(d.boxes[0].text, "Can't read LIST OVERVIEW.FMT reply");
             // The records as they were; the next run fetches what is new.
             std::string now = read_file(header_path);
             // Compared from the first line end on, which leaves the range line out: only the
             // records have to be unchanged.
             EXPECT_EQ(now.substr(now.find('\n')), old_file.substr(old_file.find('\n')));
             // The entry under .unfinished stays after a fetch that missed something and is gone
             // after a complete one, as the next case checks.
             EXPECT_TRUE(file_exists("newshost/.unfinished/alt.test"));
         }},
        {"overview lines in descending order",
         headers,
         {},
         {says("200 ready\r\n"), hears("GROUP alt.test\r\n"), says("211 4 1 4 alt.test\r\n"),
          hears("LIST OVERVIEW.FMT\r\nXOVER 1-4\r\n"), says(standard_overview_format),
          says("224 follows\r\n" + overview_line(canned_article(4)) +
               overview_line(canned_article(3)) + overview_line(canned_article(2)) +
               overview_line(canned_article(3)) + overview_line(canned_article(1)) + ".\r\n"),
          hears("QUIT\r\n")},
         [](const recording_display& d) {
             EXPECT_TRUE(d.boxes.empty());
             // Every one of them, in ascending order, each once.
             EXPECT_EQ(read_file(header_path), news_spool(1, 4).header_file(4, 1, 4, 1, 4));
             EXPECT_FALSE(file_exists("newshost/.unfinished/alt.test"));
         }},
        {"article numbers up to 2^32-1",
         articles,
         {},
         {says("200 ready\r\n"), hears("GROUP alt.test\r\n"),
          says("211 3 4294967293 " + top + " alt.test\r\n"),
          hears("LIST OVERVIEW.FMT\r\nXOVER 4294967293-" + top + "\r\n"),
          says(standard_overview_format),
          says("224 follows\r\n"
               "4294967293\tcat.gif\tDana <dana@example.net>\t5 Feb 2000 09:00:00 GMT\t<a@x>\t\t"
               "300\t5\r\n"
               "4294967294\tdog.gif\tDana <dana@example.net>\t5 Feb 2000 09:00:00 GMT\t<b@x>\t\t"
               "300\t5\r\n" +
               top +
               "\towl.gif\tDana <dana@example.net>\t5 Feb 2000 09:00:00 GMT\t<c@x>\t\t300\t5\r\n"
               ".\r\n"),
          hears("ARTICLE 4294967293\r\n"),
          says(uuencoded_article("4294967293", "cat.gif", payload)),
          hears("ARTICLE 4294967294\r\n"),
          says(uuencoded_article("4294967294", "dog.gif", payload)),
          hears("ARTICLE " + top + "\r\n"), says(uuencoded_article(top, "owl.gif", payload)),
          hears("QUIT\r\n")},
         [](const recording_display& d) {
             EXPECT_TRUE(d.boxes.empty());
             // Three files prove that the loop reached the top number and stopped there; log.txt
             // stands third because names_in sorts.
             EXPECT_EQ(names_in("newshost/Attachments/alt.test"),
                       (std::vector<std::string>{"cat.gif", "dog.gif", "log.txt", "owl.gif"}));
         }},
        {"LIST refused with 480 after LIST NEWSGROUPS was refused: login, LIST again",
         listing_login,
         {},
         {says("200 ready\r\n"), hears("LIST NEWSGROUPS\r\n"), says("500 What?\r\n"),
          hears("LIST\r\n"), says("480 Authentication required\r\n"),
          hears("AUTHINFO USER reader\r\n"), says("381 Password required\r\n"),
          hears("AUTHINFO PASS secret\r\n"), says("281 Welcome\r\n"), hears("LIST\r\n"),
          says("215 list\r\nalt.b 2 1 y\r\nalt.a 5 1 y\r\n.\r\n"), hears("QUIT\r\n")},
         [](const recording_display& d) {
             EXPECT_TRUE(d.boxes.empty());
             // The server sent alt.b before alt.a, so the pane shows a sorted list, without the
             // status line or the end marker. After the login it is LIST that is repeated, not the
             // LIST NEWSGROUPS refused with 500.
             EXPECT_EQ(d.pane, "alt.a 5 1 y\r\nalt.b 2 1 y\r\n");
         }},
        {"the same without a login name: a message",
         listing,
         {},
         {says("200 ready\r\n"), hears("LIST NEWSGROUPS\r\n"), says("500 What?\r\n"),
          hears("LIST\r\n"), says("480 Authentication required\r\n"), hears("QUIT\r\n")},
         [](const recording_display& d) {
             ASSERT_EQ(d.boxes.size(), 1u);
             // With no login name there is nothing to answer the 480 with: no AUTHINFO is sent,
             // and the message comes with QUIT.
             EXPECT_EQ(d.boxes[0].text, "Please check \"Server requires login\" and try again");
         }},
    };
}

using HostileServer = EngineTest;

TEST_F(HostileServer, NothingIsLostWithoutAMessage)
{
    for (const hostile_case& c : cases()) {
        SCOPED_TRACE(c.label);
        // Files, recorded messages and the connection are renewed for each case, since the one
        // before ended in QUIT and may have left files that would change what the engine asks for.
        fs::remove_all("newshost");
        display = recording_display{};
        reconnect();
        if (c.before)
            c.before();
        start(c.options);
        for (const step& s : c.script) {
            if (s.kind == step::say)
                serve_all(*server, s.bytes);
            else
                server->expect(s.bytes);
        }
        // Checked before the case's own check, which relies on the conversation being over and its
        // files being in their final state.
        EXPECT_EQ(conv.sm.nState, QUITTING);
        c.check(display);
    }
}

// More overview lines out of order than can be held: those that fit are
// put in place, the others are said to be left out, and the fetch is not
// claimed complete.
TEST_F(HostileServer, OutOfOrderLinesPastWhatCanBeHeldAreSaid)
{
    // Counted in bytes and set before the conversation starts. Article 4 comes first and is
    // written without being held, 3 fills the limit exactly, and 2 and 1 find no room: hence "2
    // overview lines" in the message.
    headers_of(conv).out_of_order_limit = header_record(canned_article(3)).size(); // one record
    start();
    serve(*server, "200 ready\r\n");
    server->expect("GROUP alt.test\r\n");
    serve(*server, "211 4 1 4 alt.test\r\n");
    server->expect("LIST OVERVIEW.FMT\r\nXOVER 1-4\r\n");
    serve(*server, standard_overview_format);
    serve_all(*server, "224 follows\r\n" + overview_line(canned_article(4)) +
                           overview_line(canned_article(3)) + overview_line(canned_article(2)) +
                           overview_line(canned_article(1)) + ".\r\n");
    EXPECT_EQ(conv.sm.nState, QUITTING);
    ASSERT_EQ(display.boxes.size(), 1u);
    EXPECT_EQ(display.boxes[0].text, "2 overview lines came out of order, more than could be held, "
                                     "and were left out of the header file");
    // The held record of 3 goes ahead of 4, although it arrived later. The range line still names
    // 1 to 4, so the message and the .unfinished entry are what tell that 1 and 2 are missing.
    EXPECT_EQ(read_file(header_path), range_line(4, 1, 4) + header_record(canned_article(3)) +
                                          header_record(canned_article(4)));
    EXPECT_TRUE(file_exists("newshost/.unfinished/alt.test"));
}

} // namespace

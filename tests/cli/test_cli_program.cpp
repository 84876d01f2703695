// kestrova-cli as a whole program over a real TCP connection to the scripted
// server: what it prints on stdout and stderr, what it leaves on disk, and
// its exit status for each way a conversation can end.
#include "run_program.h"
#include "tcp_script_server.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace {

// 201 is NNTP's "ready, posting not allowed"; the scripts that go on to a command begin with it,
// the one exception being the 400 that turns the program away.
const std::string greeting = "201 news.example.com ready (no posting)\r\n";

// Gives each test a new working folder, which the program enters through -C, and deletes it with
// its contents afterwards. Folders and logs prepared in dir before a run are therefore what the
// program finds, and two runs within one test share what the first one left.
class CliProgram : public ::testing::Test {
  protected:
    std::string dir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/kestrova-cli-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::vector<std::string> cli(int port, std::vector<std::string> args)
    {
        // The scripts play conversations without CAPABILITIES.
        std::vector<std::string> argv = {
            KESTROVA_CLI, "-C", dir, "--no-compress", "-s", "127.0.0.1:" + std::to_string(port)};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
};

bool contains(const std::string& haystack, const std::string& needle)
{
    return haystack.find(needle) != std::string::npos;
}

} // namespace

TEST_F(CliProgram, ListsNewsgroupsSortedOnStdout)
{
    // The reply is out of order on purpose. Sorted, "comp.lang" comes before "comp.lang.c" because
    // a name goes before a longer one that begins with it, and the tab before each description is
    // kept.
    tcp_script_server server({say(greeting), hear("LIST NEWSGROUPS\r\n"),
                              say("215 descriptions follow\r\n"
                                  "rec.arts\tArts\r\n"
                                  "comp.lang.c\tC\r\n"
                                  "comp.lang\tLanguages\r\n"
                                  ".\r\n"),
                              hear("QUIT\r\n"), say("205 bye\r\n")});
    program_result r = run_program(cli(server.port(), {"list-newsgroups"}));
    // Waited for first, so that failures() is read when the script has run to its end. An empty
    // text there is how the tests tell that the program said what the script expected.
    ASSERT_TRUE(server.wait_done());
    EXPECT_EQ(server.failures(), "");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "comp.lang\tLanguages\ncomp.lang.c\tC\nrec.arts\tArts\n");
    EXPECT_TRUE(contains(r.err, "Calling connect()...OK.  Waiting for news server reply.\n"));
    EXPECT_TRUE(contains(r.err, "Connection Closed\n")) << r.err;
    // The server folder is named as typed, inside the working folder.
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/127.0.0.1:" + std::to_string(server.port())));
}

// One row for each way a conversation ends, played by a server of its own on its own port. Status
// 1 means the run failed and 0 that it did its work, even when a notice was printed, as in "login
// given, never needed".
TEST_F(CliProgram, EndingsAndExitStatuses)
{
    struct row {
        const char* label;
        std::vector<script_step> script;
        std::vector<std::string> args;
        int exit_status;
        // Looked for anywhere in stderr, since progress messages come before and after it.
        const char* on_stderr;
    };
    // The login is sent only when the server asks with 480: USER, then 381, then PASS. After 281
    // the program has to send LIST NEWSGROUPS again, because the first one was answered with the
    // refusal. In "server stalls" the silence of 3000 ms is well past the --timeout of 1 second,
    // so the program gives up first.
    const row rows[] = {
        {"server not ready",
         {say("400 too busy\r\n")},
         {"list-newsgroups"},
         1,
         "News server not ready: Status = 400\n"},
        {"server hangs up",
         {say(greeting), hear("LIST NEWSGROUPS\r\n"), hang_up()},
         {"list-newsgroups"},
         1,
         "Connection closed: The news server closed the connection\n"},
        {"server stalls",
         {say(greeting), hear("LIST NEWSGROUPS\r\n"), wait_ms(3000)},
         {"--timeout", "1", "list-newsgroups"},
         1,
         "Timeout: The news server sent nothing for 1 seconds\n"},
        {"login needed, none given",
         {say(greeting), hear("LIST NEWSGROUPS\r\n"), say("480 Read access denied\r\n"),
          hear("QUIT\r\n")},
         {"list-newsgroups"},
         1,
         "Authorization Error: Please check \"Server requires login\" and try again\n"},
        {"login given, never needed",
         {say(greeting), hear("LIST NEWSGROUPS\r\n"), say("215 list\r\nalt.a\r\n.\r\n"),
          hear("QUIT\r\n")},
         {"-u", "joe", "list-newsgroups"},
         0,
         "Kestrova: This server doesn't require a login\n"},
        {"wrong password (RFC 4643 481)",
         {say(greeting), hear("LIST NEWSGROUPS\r\n"), say("480 Read access denied\r\n"),
          hear("AUTHINFO USER joe\r\n"), say("381 PASS required\r\n"),
          hear("AUTHINFO PASS not-the-one\r\n"), say("481 Authentication failed\r\n"),
          hear("QUIT\r\n")},
         {"-u", "joe", "list-newsgroups"},
         1,
         "Authorization Error: Login failed\n"},
        {"login accepted",
         {say(greeting), hear("LIST NEWSGROUPS\r\n"), say("480 Read access denied\r\n"),
          hear("AUTHINFO USER joe\r\n"), say("381 PASS required\r\n"),
          hear("AUTHINFO PASS not-the-one\r\n"), say("281 Authentication succeeded\r\n"),
          hear("LIST NEWSGROUPS\r\n"), say("215 list\r\nalt.a\r\n.\r\n"), hear("QUIT\r\n")},
         {"-u", "joe", "list-newsgroups"},
         0,
         "Connection Closed\n"},
    };
    for (const auto& r : rows) {
        tcp_script_server server(r.script);
        // The variable is set for the rows without -u as well: in "login needed, none given" a
        // password without a name must not lead to any AUTHINFO line.
        program_result p =
            run_program(cli(server.port(), r.args), {"KESTROVA_PASSWORD=not-the-one"});
        server.wait_done();
        EXPECT_EQ(server.failures(), "") << r.label;
        EXPECT_EQ(p.exit_status, r.exit_status) << r.label << "\n" << p.err;
        EXPECT_TRUE(contains(p.err, r.on_stderr)) << r.label << "\n" << p.err;
        // The password goes to the server and nowhere else.
        EXPECT_FALSE(contains(p.err + p.out, "not-the-one")) << r.label;
    }
}

TEST_F(CliProgram, ConnectionRefusedIsAnError)
{
    // Declared outside the inner block because the number has to outlive the server object, which
    // is destroyed at the closing brace.
    int port = 0;
    {
        tcp_script_server closed({});
        port = closed.port();
    } // nothing listens there any more
    program_result r = run_program(cli(port, {"list-newsgroups"}));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(contains(r.err, "connect() error: Can't connect to 127.0.0.1:")) << r.err;
    // The failure is told on stderr only; a script reading stdout gets an empty list, not an error
    // text.
    EXPECT_EQ(r.out, "");
}

// Status 2 is for command lines that are refused, against 1 for runs that fail. Port 1 is only a
// filler here, since the refusal comes before any connection.
TEST_F(CliProgram, UsageErrorsExitWithTwo)
{
    program_result r = run_program({KESTROVA_CLI, "get-articles", "alt.test"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_TRUE(contains(r.err, "Try 'kestrova-cli --help'")) << r.err;
    program_result none = run_program(
        {KESTROVA_CLI, "-s", "127.0.0.1:1", "--no-attachments", "get-articles", "alt.test", "*"});
    EXPECT_EQ(none.exit_status, 2);
    // The whole of stderr is compared: this refusal stands alone, without the "Try 'kestrova-cli
    // --help'" line that the previous one carries.
    EXPECT_EQ(none.err, "NNTP Info: You must check one of the check boxes\n");
    // A login name with no password to be had: no terminal, no variable.
    program_result nopass =
        run_program({KESTROVA_CLI, "-s", "127.0.0.1:1", "-u", "joe", "list-newsgroups"}, {}, {});
    // If the tests themselves run with the variable set, the program could get its password from
    // there, and the refusal couldn't be expected.
    if (!std::getenv("KESTROVA_PASSWORD")) {
        EXPECT_EQ(nopass.exit_status, 2) << nopass.err;
    }
}

// Help that was asked for goes to stdout with status 0, unlike the hint after a usage error, which
// goes to stderr with 2. For the version only the program's name is compared, so a new number
// needs no change here.
TEST_F(CliProgram, HelpAndVersion)
{
    program_result help = run_program({KESTROVA_CLI, "--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_TRUE(contains(help.out, "Usage: kestrova-cli [OPTIONS] list-newsgroups"));
    program_result version = run_program({KESTROVA_CLI, "--version"});
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_EQ(version.out.rfind("kestrova-cli ", 0), 0u);
}

// The command line itself is in order, so this is a failed run with status 1, not a usage error
// with 2.
TEST_F(CliProgram, MissingWorkingFolderIsAnError)
{
    program_result r =
        run_program({KESTROVA_CLI, "-C", dir + "/missing", "-s", "127.0.0.1:1", "list-newsgroups"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(contains(r.err, "can't enter")) << r.err;
}

// Ctrl-C is the window's Stop: the list that was arriving is dropped at the
// next chunk and the conversation closes in order.
TEST_F(CliProgram, InterruptStopsAtTheNextChunk)
{
    // The script sends one group, pauses for 1.5 seconds and sends another, but never the closing
    // dot, so the list can't end by itself. The signal falls into the pause, "alt.b" is the chunk
    // at which the program notices it, and the QUIT heard after that shows the orderly close.
    tcp_script_server server({say(greeting), hear("LIST NEWSGROUPS\r\n"),
                              say("215 list\r\nalt.a\r\n"), wait_ms(1500), say("alt.b\r\n"),
                              hear("QUIT\r\n")});
    running_program p(cli(server.port(), {"list-newsgroups"}));
    // Waiting for this text makes sure that the program is already at the listing; a signal sent
    // sooner could arrive during start-up or connecting and test something else.
    ASSERT_TRUE(p.wait_for_err("Listing newsgroups", 10000)) << p.err_so_far();
    p.signal(SIGINT);
    program_result r = p.finish();
    server.wait_done();
    EXPECT_EQ(server.failures(), "");
    EXPECT_EQ(r.exit_status, 1);
    // Even "alt.a", which had arrived before the signal, is not printed: an interrupted list is
    // dropped as a whole.
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "Got quit signal\nClosing connection to news server\n")) << r.err;
}

// A second Ctrl-C does not wait for the server.
TEST_F(CliProgram, SecondInterruptEndsAtOnce)
{
    // The server would stay silent for a minute: the program must be gone
    // long before it speaks again.
    tcp_script_server server({say(greeting), hear("LIST NEWSGROUPS\r\n"), wait_ms(60000)});
    running_program p(cli(server.port(), {"list-newsgroups"}));
    ASSERT_TRUE(p.wait_for_err("Listing newsgroups", 10000)) << p.err_so_far();
    p.signal(SIGINT);
    // The first signal must be seen to have been handled before the second is sent. Ordinary
    // signals don't queue, so two SIGINTs close together could arrive as one, and the program
    // would go on waiting for the server.
    ASSERT_TRUE(p.wait_for_err("Stopping at the next safe point", 10000)) << p.err_so_far();
    p.signal(SIGINT);
    program_result r = p.finish();
    // With no time allowed, the answer is whether the script is over already. It must not be: the
    // program has ended while the server is still in its 60-second pause.
    EXPECT_FALSE(server.wait_done(std::chrono::milliseconds(0))) << "the server was still silent";
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(contains(r.err, "Interrupted\n")) << r.err;
}

// The driver shares the engine's decoding: subjects in encoded words of any
// charset and in raw 8-bit bytes come out as UTF-8, and so does the name of
// an attachment file on disk.
TEST_F(CliProgram, SubjectsAndFileNamesAreUtf8)
{
    // Names the fields in the order in which the XOVER lines below give them after the article
    // number. References is empty in those lines, which is why two tabs stand together before the
    // 10 (Bytes) and the 1 (Lines).
    const std::string overview =
        "215 Order of fields in overview database.\r\nSubject:\r\nFrom:\r\nDate:\r\n"
        "Message-ID:\r\nReferences:\r\nBytes:\r\nLines:\r\n.\r\n";
    const std::string date = "Sat, 05 Feb 2000 10:00:00 GMT";
    // Three kinds of subject: one encoded word in koi8-r, raw 8-bit bytes with no charset named,
    // and plain text followed by an encoded word in UTF-8.
    const std::string xover = "224 data follows\r\n"
                              "1\t=?koi8-r?b?8NLJ18XU?=\ta@b\t" +
                              date +
                              "\t<1@x>\t\t10\t1\r\n"
                              "2\tCaf\xe9 cr\xe8me\ta@b\t" +
                              date +
                              "\t<2@x>\t\t10\t1\r\n"
                              "3\tfile =?utf-8?q?r=C3=A9sum=C3=A9.bin?=\ta@b\t" +
                              date + "\t<3@x>\t\t10\t1\r\n.\r\n";
    const std::string article = "220 3 <3@x>\r\nSubject: file\r\n\r\n"
                                "begin 644 =?utf-8?q?r=C3=A9sum=C3=A9.bin?=\r\n"
                                "#86)C\r\n`\r\nend\r\n.\r\n";
    // Two conversations, one for each run below. "211 3 1 3" means 3 articles, numbered 1 to 3,
    // hence XOVER 1-3 in the first. The second has no XOVER: get-articles works from the headers
    // that show-headers left in the working folder, and asks only for article 3, whose decoded
    // subject begins with "file".
    tcp_script_server server(
        {say(greeting), hear("GROUP alt.test\r\n"), say("211 3 1 3 alt.test\r\n"),
         hear("LIST OVERVIEW.FMT\r\n"), say(overview), hear("XOVER 1-3\r\n"), say(xover),
         hear("QUIT\r\n"), say("205 bye\r\n")},
        {{say(greeting), hear("GROUP alt.test\r\n"), say("211 3 1 3 alt.test\r\n"),
          hear("ARTICLE 3\r\n"), say(article), hear("QUIT\r\n"), say("205 bye\r\n")}});
    program_result r = run_program(cli(server.port(), {"show-headers", "alt.test"}));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\n")) << r.out;
    // The single byte e9 of the raw subject comes out as the two bytes c3 a9, and e8 as c3 a8. A
    // \x escape takes in all hex digits that follow, so these literals work because a blank, a
    // dot, an 's' or an 'm' comes next; an 'a' or a 'd' would have to start a new literal.
    EXPECT_TRUE(contains(r.out, "Caf\xc3\xa9 cr\xc3\xa8me\n")) << r.out;

    r = run_program(cli(server.port(), {"get-articles", "alt.test", "file*"}));
    // Asked only after the second run, since the server is done when both conversations are.
    ASSERT_TRUE(server.wait_done());
    EXPECT_EQ(server.failures(), "");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::string saved = dir + "/127.0.0.1:" + std::to_string(server.port()) +
                        "/Attachments/alt.test/r\xc3\xa9sum\xc3\xa9.bin";
    EXPECT_TRUE(std::filesystem::exists(saved)) << r.out;
}

// Attachments whose names begin with a dot are saved under visible names and
// listed on stdout like any other; a file of that name that an earlier
// version saved stays as it was. (The uuencoded "abc" is what sharutils'
// uuencode makes of it.)
TEST_F(CliProgram, NamesThatWouldHideAreSavedVisibleAndListed)
{
    const std::string overview =
        "215 Order of fields in overview database.\r\nSubject:\r\nFrom:\r\nDate:\r\n"
        "Message-ID:\r\nReferences:\r\nBytes:\r\nLines:\r\n.\r\n";
    const std::string date = "Sat, 05 Feb 2000 10:00:00 GMT";
    const std::string xover = "224 data follows\r\n"
                              "1\tdot files\ta@b\t" +
                              date + "\t<1@x>\t\t10\t1\r\n.\r\n";
    const std::string article = "220 1 <1@x>\r\nSubject: dot files\r\n\r\n"
                                "begin 644 .bashrc\r\n#86)C\r\n`\r\nend\r\n"
                                "begin 644 .hidden.jpg\r\n#86)C\r\n`\r\nend\r\n.\r\n";
    // A single run does it all: no headers are on disk yet, so it fetches the overview first and
    // then the article over the same connection. "211 1 1 1" is one article, numbered 1 to 1.
    tcp_script_server server(
        {say(greeting), hear("GROUP alt.test\r\n"), say("211 1 1 1 alt.test\r\n"),
         hear("LIST OVERVIEW.FMT\r\n"), say(overview), hear("XOVER 1-1\r\n"), say(xover),
         hear("ARTICLE 1\r\n"), say(article), hear("QUIT\r\n"), say("205 bye\r\n")});
    const std::string folder =
        dir + "/127.0.0.1:" + std::to_string(server.port()) + "/Attachments/alt.test";
    std::filesystem::create_directories(folder);
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // program starts.
    std::ofstream(folder + "/.bashrc") << "an earlier version's\n";
    program_result r = run_program(cli(server.port(), {"get-articles", "alt.test", "dot*"}));
    ASSERT_TRUE(server.wait_done());
    EXPECT_EQ(server.failures(), "");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // stdout names files relative to the working folder, so this is the same folder as above
    // without dir in front.
    const std::string shown =
        "127.0.0.1:" + std::to_string(server.port()) + "/Attachments/alt.test/";
    // The leading dot is replaced by an underscore, ".bashrc" giving "_bashrc". Comparing all of
    // stdout also shows that the older file in that folder isn't listed.
    EXPECT_EQ(r.out, shown + "_bashrc\n" + shown + "_hidden.jpg\n");
    // Read through stream buffer iterators, which keep blanks and line ends, so the comparison
    // covers the whole content byte for byte.
    std::ifstream saved(folder + "/_bashrc");
    std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "abc");
    EXPECT_TRUE(std::filesystem::exists(folder + "/_hidden.jpg"));
    std::ifstream earlier(folder + "/.bashrc");
    std::string kept((std::istreambuf_iterator<char>(earlier)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "an earlier version's\n");
}

// A symbolic link planted at the attachment folder's log: the run ends with
// the message naming it and status 1, and what the link points to is as it
// was (the subject and sender would otherwise be appended there).
TEST_F(CliProgram, LinkAtTheLogIsAMessageAndStatusOne)
{
    const std::string overview =
        "215 Order of fields in overview database.\r\nSubject:\r\nFrom:\r\nDate:\r\n"
        "Message-ID:\r\nReferences:\r\nBytes:\r\nLines:\r\n.\r\n";
    const std::string xover =
        "224 data follows\r\n"
        "1\tnotes\ta@b\tSat, 05 Feb 2000 10:00:00 GMT\t<1@x>\t\t10\t1\r\n.\r\n";
    const std::string article = "220 1 <1@x>\r\nSubject: notes\r\n\r\n"
                                "begin 644 notes.txt\r\n#86)C\r\n`\r\nend\r\n.\r\n";
    tcp_script_server server(
        {say(greeting), hear("GROUP alt.test\r\n"), say("211 1 1 1 alt.test\r\n"),
         hear("LIST OVERVIEW.FMT\r\n"), say(overview), hear("XOVER 1-1\r\n"), say(xover),
         hear("ARTICLE 1\r\n"), say(article), hear("QUIT\r\n"), say("205 bye\r\n")});
    const std::string server_folder = "127.0.0.1:" + std::to_string(server.port());
    const std::string folder = dir + "/" + server_folder + "/Attachments/alt.test";
    std::filesystem::create_directories(folder);
    std::ofstream(dir + "/victim") << "kept\n";
    // A relative target counts from the folder that holds the link: three steps up from
    // <server>/Attachments/alt.test is dir, where "victim" lies. The link must be there before the
    // run, as it takes the place of the log the program would write.
    std::filesystem::create_symlink("../../../victim", folder + "/log.txt");
    program_result r = run_program(cli(server.port(), {"get-articles", "alt.test", "notes"}));
    ASSERT_TRUE(server.wait_done());
    EXPECT_EQ(server.failures(), "");
    // The article itself arrives and the conversation ends in order, so the status of 1 comes from
    // the refused log and not from the server.
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, server_folder +
                                    "/Attachments/alt.test/log.txt is a symbolic link; nothing "
                                    "was written through it"))
        << r.err;
    std::ifstream victim(dir + "/victim");
    std::string kept((std::istreambuf_iterator<char>(victim)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "kept\n");
    // The link is still a link: the program neither removed it nor put a log file in its place.
    EXPECT_TRUE(std::filesystem::is_symlink(folder + "/log.txt"));
}

// stdout lists the files in the order they were put in place, whatever
// their names and times: an article's attachments in turn, then its text,
// then the next article's. (Files placed within one tick of the clock used
// to come out by name.)
TEST_F(CliProgram, FilesAreListedInTheOrderTheyArePlaced)
{
    // sharutils uuencode of the 3 bytes "abc".
    const std::string data = "#86)C\r\n`\r\nend\r\n";
    // The names run against the alphabet, zz, mm, kk, and the second article's aa would sort
    // before them all. An order by name can't pass for the order of placing.
    const std::string first = "220 1 <1@x>\r\nSubject: zz.bin\r\n\r\nbegin 644 zz.bin\r\n" + data +
                              "begin 644 mm.bin\r\n" + data + "begin 644 kk.bin\r\n" + data +
                              ".\r\n";
    const std::string second =
        "220 2 <2@x>\r\nSubject: aa.bin\r\n\r\nbegin 644 aa.bin\r\n" + data + ".\r\n";
    // No overview is asked for, since the header log written below already lists both articles.
    // Both are fetched in turn over this one conversation.
    tcp_script_server server({say(greeting), hear("GROUP alt.test\r\n"),
                              say("211 2 1 2 alt.test\r\n"), hear("ARTICLE 1\r\n"), say(first),
                              hear("ARTICLE 2\r\n"), say(second), hear("QUIT\r\n"),
                              say("205 bye\r\n")});
    std::string folder = "127.0.0.1:" + std::to_string(server.port());
    std::filesystem::create_directories(dir + "/" + folder);
    // Written as the program's own record of the newsgroup's headers: the first line gives count,
    // first and last number, agreeing with the "211 2 1 2" of the script, then comes one line of
    // tab-separated fields for each article, ending with the subject that "*.bin" is matched
    // against.
    std::ofstream(dir + "/" + folder + "/alt.test.log", std::ios::binary)
        << "2 1 2\r\n1\t5\t100\t5 Feb 2000\ta@b\tzz.bin\r\n"
           "2\t5\t100\t5 Feb 2000\ta@b\taa.bin\r\n";
    // --connections 1 keeps the run to the single conversation the script plays, with article 1
    // fetched before article 2. --text adds the Article_ files to the attachments.
    program_result r = run_program(
        cli(server.port(), {"--text", "--connections", "1", "get-articles", "alt.test", "*.bin"}));
    ASSERT_TRUE(server.wait_done());
    EXPECT_EQ(server.failures(), "");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const std::string a = folder + "/Attachments/alt.test/";
    const std::string t = folder + "/Articles/alt.test/";
    // Article 1 gives its three attachments and then its text, and only after that comes article
    // 2. The text files lie in another tree, Articles, so the order doesn't follow folders either.
    EXPECT_EQ(r.out, a + "zz.bin\n" + a + "mm.bin\n" + a + "kk.bin\n" + t + "Article_001.txt\n" +
                         a + "aa.bin\n" + t + "Article_002.txt\n")
        << r.err;
}

// With TLS asked for, an authorities file that cannot serve is said before
// anything is connected to (nothing listens on the port given: a connect
// would have failed with a message of its own).
TEST_F(CliProgram, UnusableAuthoritiesFileIsSaidBeforeConnecting)
{
    const std::string missing = dir + "/no-such-ca.pem";
    const std::string not_pem = dir + "/not-pem.pem";
    std::ofstream(not_pem) << "this is no certificate\n";
    struct row {
        const char* label;
        std::vector<std::string> args;
        std::string message;
    };
    // Both ways of asking for TLS are tried with a file that doesn't exist, and STARTTLS also with
    // one that can be read but holds no certificate. The two faults have different messages, each
    // naming the path as it was given.
    const row rows[] = {
        {"STARTTLS, file missing",
         {"-s", "127.0.0.1:1", "--starttls", "--ca-file", missing},
         "Secure connection: Can't read the certificate authority file " + missing +
             ": No such file or directory"},
        {"nntps, file missing",
         {"-s", "nntps://127.0.0.1:1", "--ca-file", missing},
         "Secure connection: Can't read the certificate authority file " + missing +
             ": No such file or directory"},
        {"STARTTLS, no certificate in it",
         {"-s", "127.0.0.1:1", "--starttls", "--ca-file", not_pem},
         "Secure connection: The certificate authority file " + not_pem +
             " holds no certificate in PEM form"},
    };
    for (const row& r : rows) {
        std::vector<std::string> argv = {KESTROVA_CLI, "-C", dir};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        argv.insert(argv.end(), {"list-newsgroups"});
        program_result p = run_program(argv);
        // Status 1 and not 2: the command line was accepted, and the file's content or absence was
        // found out only when the run began.
        EXPECT_EQ(p.exit_status, 1) << r.label;
        EXPECT_TRUE(contains(p.err, r.message)) << r.label << "\n" << p.err;
        EXPECT_FALSE(contains(p.err, "Connecting")) << r.label << "\n" << p.err;
        EXPECT_FALSE(contains(p.err, "Can't connect")) << r.label << "\n" << p.err;
    }
}

// --max-article-size reaches the engine: an article whose record gives no
// size is stopped past that many MiB, not saved, and the run ends with 1.
TEST_F(CliProgram, MaxArticleSizeStopsAnArticleOfNoGivenSize)
{
    std::string body;
    // 3u << 19 is 1572864 bytes, half as much again as the limit of 1 MiB. Each turn adds one full
    // uuencoded line, 'M' and 60 characters, which stands for 45 bytes, so the text would be valid
    // if it were let through to the end.
    while (body.size() < (3u << 19)) // 1.5 MiB
        body += "M86)C9&5F9VAI:FML;6YO<'%R<W1U=G=X>7I!0D-$149'2$E*2TQ-3D]045)3\r\n";
    const std::string article =
        "220 1 <1@x>\r\nSubject: big.bin\r\n\r\nbegin 644 big.bin\r\n" + body + "`\r\nend\r\n.\r\n";
    tcp_script_server server({say(greeting), hear("GROUP alt.test\r\n"),
                              say("211 1 1 1 alt.test\r\n"), hear("ARTICLE 1\r\n"), say(article),
                              hear("QUIT\r\n"), say("205 bye\r\n")});
    std::string folder = "127.0.0.1:" + std::to_string(server.port());
    std::filesystem::create_directories(dir + "/" + folder);
    // The third field of the record is the size. Its 0 means that none is known, so the article
    // can't be turned down beforehand and the limit has to act while the bytes arrive.
    std::ofstream(dir + "/" + folder + "/alt.test.log", std::ios::binary)
        << "1 1 1\r\n1\t5\t0\t5 Feb 2000\ta@b\tbig.bin\r\n";
    program_result r = run_program(cli(server.port(), {"--max-article-size", "1", "--connections",
                                                       "1", "get-articles", "alt.test", "*.bin"}));
    server.wait_done();
    EXPECT_EQ(r.exit_status, 1) << r.err;
    // --max-article-size 1 shows up here in bytes, 1 times 1048576, which proves that the option's
    // value reached the code that reads the article.
    EXPECT_TRUE(contains(r.err, "Reply too long: The server sent more than 1048576 bytes for "
                                "article 1; it was stopped"))
        << r.err;
    // A stopped article leaves no trace of success: no name on stdout, and no half-decoded big.bin
    // in the attachments folder that could be taken for a complete one.
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(dir + "/" + folder + "/Attachments/alt.test/big.bin"));
}

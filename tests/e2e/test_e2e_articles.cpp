// kestrova-cli against a real news server: a private INN instance started by
// the test run (server.sh), holding groups loaded with posts that real
// encoders made (uuencode, Python's email package, mpack). Each test works in
// a working folder of its own; tests that change a group on the server own
// that group.
//
// This file: get-articles and what it leaves on disk.
#include "e2e_support.h"

// Every attachment comes out byte for byte as it went in, whichever encoder
// made it; the article texts, the links page and the log are written too.
TEST_F(EndToEnd, GetArticlesSavesTextsAttachmentsLinksAndLog)
{
    program_result r = cli({"--text", "--urls", "get-articles", "kestrova.binaries", "*"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(contains(
        r.err,
        "Saved 4 attached files and 4 article texts from 4 articles matching search string\n"))
        << r.err;

    const std::string articles = server_name() + "/Articles/kestrova.binaries/";
    const std::string attachments = server_name() + "/Attachments/kestrova.binaries/";
    std::vector<std::string> printed = lines_of(r.out);
    std::sort(printed.begin(), printed.end());
    EXPECT_EQ(printed,
              (std::vector<std::string>{articles + "Article_001.txt", articles + "Article_002.txt",
                                        articles + "Article_003.txt", articles + "Article_004.txt",
                                        attachments + "archive.tgz", attachments + "picture.jpg",
                                        attachments + "report.pdf", attachments + "table.dat"}));

    const std::string originals = state + "/posts/kestrova.binaries/originals/";
    for (const char* name : {"picture.jpg", "report.pdf", "table.dat", "archive.tgz"}) {
        std::string saved = slurp(dir + "/" + attachments + name);
        std::string original = slurp(originals + name);
        EXPECT_FALSE(original.empty()) << name;
        EXPECT_TRUE(saved == original)
            << name << ": " << saved.size() << " bytes saved, " << original.size() << " sent";
    }

    // Article texts as received, CR LF kept.
    std::string texts;
    for (int k = 1; k <= 4; ++k)
        texts += slurp(dir + "/" + articles + "Article_00" + std::to_string(k) + ".txt");
    for (const char* subject :
         {"Subject: Picture of the week - picture.jpg (uuencoded)\r\n",
          "Subject: Two attachments: report.pdf and table.dat\r\n",
          "Subject: Packed with mpack: archive.tgz\r\n", "Subject: Useful links for the week\r\n",
          "No link on this line.\r\n"})
        EXPECT_TRUE(contains(texts, subject)) << subject;

    std::string links = slurp(dir + "/" + attachments + "links.html");
    EXPECT_EQ(links.rfind("<CENTER>\r\n<H2>URLs found in kestrova.binaries</H2>\r\n", 0), 0u)
        << links;
    for (const char* url :
         {"http://www.example.com/kestrova/", "http://archive.example.org/news/2000/",
          "ftp://ftp.example.net/pub/news/", "http://www.example.com/reports/"})
        EXPECT_TRUE(
            contains(links, std::string("<LI> <A HREF=\"") + url + "\">" + url + "</A>\r\n"))
            << url << "\n"
            << links;
    EXPECT_EQ(links.substr(links.size() - 7), "</UL>\r\n");

    std::string log = slurp(dir + "/" + attachments + "log.txt");
    EXPECT_EQ(log.rfind("WARNING: SCAN THESE FILES FOR VIRUSES BEFORE OPENING ANY OF THEM!\r\n", 0),
              0u)
        << log;
    for (const char* name : {"picture.jpg", "report.pdf", "table.dat", "archive.tgz"})
        EXPECT_TRUE(contains(log, name)) << name << "\n" << log;

    // Again, keeping no duplicates: nothing new is written.
    program_result again =
        cli({"--no-duplicates", "get-articles", "kestrova.binaries", "*PICTURE*"});
    EXPECT_EQ(again.exit_status, 0) << again.err;
    EXPECT_EQ(again.out, "");
    EXPECT_TRUE(contains(again.err, "Not saving picture.jpg - file exists\n")) << again.err;
}

TEST_F(EndToEnd, GetArticlesOnlyWhatMatchesAndNoLog)
{
    program_result r = cli({"--no-log", "get-articles", "kestrova.binaries", "packed with*"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const std::string attachments = server_name() + "/Attachments/kestrova.binaries/";
    EXPECT_EQ(r.out, attachments + "archive.tgz\n");
    EXPECT_FALSE(fs::exists(dir + "/" + attachments + "log.txt"));
    EXPECT_FALSE(fs::exists(dir + "/" + server_name() + "/Articles/kestrova.binaries"));

    // A pattern that matches no cached subject says so, and how to widen it.
    program_result none = cli({"get-articles", "kestrova.binaries", "no such subject"});
    EXPECT_EQ(none.exit_status, 1) << none.err;
    EXPECT_EQ(none.out, "");
    EXPECT_TRUE(contains(none.err, "Get Articles: No cached subject matches no such subject (a "
                                   "pattern must match the whole subject: try *WORD*)\n"))
        << none.err;
}

// The reader that lets nobody in without AUTHINFO refuses GROUP with 480:
// the login goes out, GROUP again, and the articles come as on the open
// reader; the password is shown nowhere.
TEST_F(EndToEnd, GetArticlesAfterTheLoginARefusedGroupStarts)
{
    program_result r = cli({"-u", "tester", "show-headers", "kestrova.binaries"},
                           port_of("login-port"), {"KESTROVA_PASSWORD=" + password});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    program_result g = cli({"-u", "tester", "get-articles", "kestrova.binaries", "*"},
                           port_of("login-port"), {"KESTROVA_PASSWORD=" + password});
    EXPECT_EQ(g.exit_status, 0) << g.err;
    EXPECT_TRUE(contains(g.err, "Saved 4 attached files from 4 articles matching search string\n"))
        << g.err;
    EXPECT_FALSE(contains(g.err, "doesn't require a login")) << g.err;
    EXPECT_FALSE(contains(r.out + r.err + g.out + g.err, password));
}

// Article requests and the body scanner: which articles are asked for and in
// what order, the replies, the links page, the rules that start and end
// attachments, Stop, and what is shown on the way.
#include "article_conversation.h"

#include <algorithm>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The head shared by most served articles, up to and including the empty line that ends the
// headers, so a test appends body text directly. Lines end in a bare LF here; article_reply() and
// article_lines() give them the CRLF and the closing dot line of the wire. No line holds a link,
// so an article made from it enters the links page only through its body.
const char* const plain_head = "From: Dana Whitfield <dana@example.net>\n"
                               "Newsgroups: alt.test\n"
                               "Subject: test\n"
                               "Message-ID: <t1@news.example.net>\n"
                               "\n";

TEST(FindUrl, CutsTheLinkOutOfALine)
{
    struct {
        const char* label;
        std::string line;
        std::string url;
    } cases[] = {
        {"plain", "see http://example.com/file.zip here\r\n", "http://example.com/file.zip"},
        {"none", "www.example.com and mailto:dana@example.net\r\n", ""},
        {"http before an earlier ftp", "ftp://a.org/x then http://b.org/y\r\n", "http://b.org/y"},
        {"http before an earlier https", "https://a.org/x then http://b.org/y\r\n",
         "http://b.org/y"},
        {"https before an earlier ftp", "ftp://a.org/x then https://b.org/y\r\n",
         "https://b.org/y"},
        {"ftp before file", "file:///etc/motd ftp://a.org/pub/\r\n", "ftp://a.org/pub/"},
        {"file", "file://host/share/notes.txt\r\n", "file://host/share/notes.txt"},
        {"quoted in an anchor", "<A HREF=\"http://example.com/page.html\">here</A>\r\n",
         "http://example.com/page.html"},
        {"closing angle bracket", "<http://example.com/a.html>\r\n", "http://example.com/a.html"},
        {"parenthesis and comma", "(http://a.org/x.html), more\r\n", "http://a.org/x.html"},
        {"hyphen after the last slash", "http://my-host.example/some-dir/file-name.zip\r\n",
         "http://my-host.example/some-dir/file"},
        {"underscore after the last slash", "http://a.org/b_c.gif\r\n", "http://a.org/b"},
        {"query with an equals sign", "http://a.org/find?q=1\r\n", "http://a.org/find?q"},
        {"tilde and hash kept", "http://a.org/~dana#top\r\n", "http://a.org/~dana#top"},
        {"bytes above 127 are not punctuation", "http://a.org/caf\xe9\r\n", "http://a.org/caf\xe9"},
        {"tab ends the word", "http://a.org/x\tafter\r\n", "http://a.org/x"},
        {"no line end", "http://a.org/x", "http://a.org/x"},
        {"long word cut at 1599", "http://a.org/" + std::string(3000, 'x'),
         "http://a.org/" + std::string(1599 - 13, 'x')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_url(c.line), c.url) << c.label;
}

TEST(MimeParameters, Rfc2231FileNames)
{
    // Pieces are joined by their number, not by their place: 1 "two.", 2 "bin" and 0 "one%2D" give
    // one-two.bin, and joining stops at the first missing number. Percent escapes are undone in
    // pieces whose key ends in a star, and piece 0 names the charset from which the result becomes
    // UTF-8, so %E9 in ISO 8859-1 turns into C3 A9. One expected name is split into two literals
    // because the letters "be" after \x9c would be read as more hex digits.
    struct {
        const char* label;
        std::string params;
        std::string name;
    } cases[] = {
        {"one piece", "Content-Disposition: attachment; filename*=utf-8''na%C3%AFve.bin\r\n",
         "na\xc3\xafve.bin"},
        {"pieces over lines",
         "Content-Disposition: attachment;\r\n filename*0*=utf-8''%C3%9Cber%20;\r\n"
         " filename*1*=sicht.bin\r\n",
         "\xc3\x9c"
         "ber sicht.bin"},
        {"pieces out of order, plain and quoted",
         " filename*1=\"two.\"; filename*2=bin; filename*0*=us-ascii'en'one%2D\r\n", "one-two.bin"},
        {"ISO 8859-1", "attachment; filename*=iso-8859-1''caf%E9.bin\r\n", "caf\xc3\xa9.bin"},
        {"upper-case key", "attachment; FILENAME*=UTF-8''A%20B.bin\r\n", "A B.bin"},
        {"unknown charset: the bytes as they are", "filename*=x-nonesuch''abc.bin", "abc.bin"},
        {"a gap ends the name", "filename*0=first; filename*2=third", "first"},
        {"no piece 0", "filename*1=second", ""},
        {"a bad escape stays", "filename*=utf-8''100%.bin", "100%.bin"},
        {"plain filename= alone is not this", "attachment; filename=\"x.bin\"", ""},
        {"a longer key", "attachment; xfilename*=utf-8''x.bin", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rfc2231_file_name(c.params), c.name) << c.label;
}

TEST(MimeParameters, Boundaries)
{
    // The parameter is looked for in one line at a time, so a folded header line that starts with
    // a tab must work without the Content-Type line before it. A quoted value without its closing
    // quote gives no boundary, not the rest of the line.
    struct {
        const char* line;
        const char* boundary;
    } cases[] = {
        {"Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n", "XYZ"},
        {"Content-Type: multipart/mixed; boundary=BND\r\n", "BND"},
        {"Content-Type: multipart/mixed; boundary=BND; charset=x\r\n", "BND"},
        {"\tboundary=simple-token\n", "simple-token"},
        {"Content-Type: multipart/mixed; boundary=\"unclosed\r\n", ""},
        {"Content-Type: text/plain\r\n", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(boundary_parameter(c.line), c.boundary) << c.line;
}

// The fixture of the conversation tests. records() fills in just the article number, which is what
// ARTICLE asks for, and the subject; tests that depend on a line count, date or sender write their
// records out.
struct Articles : ArticlesTest {
    // Records 1..n, all with subject `subject`.
    static std::vector<header_record> records(unsigned n, const std::string& subject = "test")
    {
        std::vector<header_record> r;
        for (unsigned i = 1; i <= n; ++i)
            r.push_back({i, subject});
        return r;
    }
};

TEST_F(Articles, NothingToFetchEndsQuietly)
{
    // Three ways to end up with nothing to fetch: no records, no matching subject, and a matching
    // subject whose date is out of range. In the last case a.jpg does match *.JPG, since matching
    // ignores case, so the day limit alone rules it out.
    struct {
        const char* label;
        std::vector<header_record> records;
        int past_days;
        int days;
    } cases[] = {
        {"no records", {}, 0, 0},
        {"no subject matches", {{1, "holiday photos"}, {2, "more text"}}, 0, 0},
        {"too old for the day limit", {{1, "a.jpg", 0, "1 Feb 2000"}}, 1, 3},
    };
    for (const auto& c : cases) {
        reconnect();
        conversation_options o = get_articles("*.JPG");
        o.past_days = c.past_days;
        o.days = c.days;
        EXPECT_EQ(begin(o, c.records), QUITTING) << c.label;
        // Compared as a whole, so an ARTICLE command ahead of the QUIT would fail the test.
        EXPECT_EQ(server->take_sent(), "QUIT\r\n") << c.label;
        EXPECT_EQ(status1().back(), "Connection Closed") << c.label;
        // Nothing matched: said so, with how to widen the pattern.
        ASSERT_EQ(display.boxes.size(), 1u) << c.label;
        EXPECT_EQ(display.boxes[0],
                  (recorded_box{"No cached subject matches *.JPG (a pattern must match the whole "
                                "subject: try *WORD*)",
                                "Get Articles", MB_OK | MB_ICONINFORMATION, nullptr}))
            << c.label;
        // The next round again asserts exactly one box, so this one must not be left over.
        display.boxes.clear();
    }
    // The articles folder is not created until there is something to fetch.
    EXPECT_FALSE(file_exists("newshost/Articles"));
}

TEST_F(Articles, MissingArticlesAreSkippedAndTheRestAskedForInFileOrder)
{
    // Record 3 does not match the pattern, so ARTICLE 4 must follow ARTICLE 2 directly. A 423
    // reply moves on to the next match, and after the last match it ends the conversation with
    // QUIT.
    std::vector<header_record> recs = {
        {1, "a.jpg"}, {2, "b.jpg"}, {3, "notes"}, {4, "c.jpg"}, {5, "d.jpg"}};
    ASSERT_EQ(begin(get_articles("*.JPG"), recs), WAITING_FOR_ARTICLE_REPLY);
    EXPECT_EQ(status2().back(), "Reading articles");
    EXPECT_EQ(status1().back(), "Searching for articles that match \"*.JPG\"");
    server->expect("ARTICLE 1\r\n");
    EXPECT_EQ(serve(*server, "423 No such article number 1\r\n"), WAITING_FOR_ARTICLE_REPLY);
    server->expect("ARTICLE 2\r\n");
    EXPECT_EQ(serve(*server, "423 No such article number 2\r\n"), WAITING_FOR_ARTICLE_REPLY);
    server->expect("ARTICLE 4\r\n");
    EXPECT_EQ(serve_all(*server, article_reply(4, std::string(plain_head) + "body\n")),
              WAITING_FOR_ARTICLE_REPLY);
    server->expect("ARTICLE 5\r\n");
    EXPECT_EQ(serve(*server, "423 No such article number 5\r\n"), QUITTING);
    server->expect("QUIT\r\n");
    // A missing article is an expected event, unlike the 430 in RefusedReplies, and raises no
    // message.
    EXPECT_TRUE(display.boxes.empty());
    // Text files are numbered by what was saved, not by article number: article 4 is the first one
    // received and becomes 001.
    EXPECT_EQ(names_in(articles_dir), std::vector<std::string>{"Article_001.txt"});
    // The final count is of matches, 1, 2, 4 and 5, including the three the server did not have.
    EXPECT_EQ(status1().back(),
              "Saved 0 attached files and 1 article text from 4 articles matching search string");
}

TEST_F(Articles, RefusedReplies)
{
    // Any of these replies ends the whole conversation, where 423 skips one article. The server's
    // own line is quoted if it starts with a code; a line without one, a lone dot included, gets
    // the general message.
    struct {
        const char* label;
        const char* reply;
        std::vector<recorded_box> boxes;
    } cases[] = {
        {"other code",
         "430 no such article\r\n",
         {{"The server refused an article: 430 no such article", "Message parse error", MB_OK,
           nullptr}}},
        {"no code",
         "article follows\r\n",
         {{"Can't read status in get body data", "Message parse error", MB_OK, nullptr}}},
        {"lone dot",
         ".\r\n",
         {{"Can't read status in get body data", "Message parse error", MB_OK, nullptr}}},
    };
    for (const auto& c : cases) {
        reconnect();
        display.boxes.clear();
        ASSERT_EQ(begin(get_articles(), records(2)), WAITING_FOR_ARTICLE_REPLY) << c.label;
        server->expect("ARTICLE 1\r\n");
        EXPECT_EQ(serve(*server, c.reply), QUITTING) << c.label;
        // Two records were queued, so a QUIT here shows that the second article is not asked for
        // after a refusal.
        EXPECT_EQ(server->take_sent(), "QUIT\r\n") << c.label;
        EXPECT_EQ(display.boxes, c.boxes) << c.label;
    }
}

TEST_F(Articles, ReplyLineSplitAcrossChunksIsWaitedFor)
{
    ASSERT_EQ(begin(get_articles(), records(1)), WAITING_FOR_ARTICLE_REPLY);
    server->expect("ARTICLE 1\r\n");
    // There is no line end yet, so the reply must stay buffered and the state unchanged, although
    // the code 220 can already be read.
    EXPECT_EQ(serve(*server, "220 1 <t1@news.exa"), WAITING_FOR_ARTICLE_REPLY);
    std::string rest = article_reply(1, std::string(plain_head) + "body\n");
    // The second chunk starts at the first "mple", so the two join to "example" with nothing lost
    // or repeated at the seam.
    EXPECT_EQ(serve(*server, rest.substr(rest.find("mple"))), QUITTING);
    EXPECT_TRUE(display.boxes.empty());
    std::string sent = article_lines(std::string(plain_head) + "body\n");
    // The last three bytes of what was sent are the dot line with its CRLF. They end the article
    // and do not belong in the saved file.
    EXPECT_EQ(read_file(articles_dir + "/Article_001.txt"), sent.substr(0, sent.size() - 3));
}

TEST_F(Articles, SetUpFailures)
{
    // The set-up step is called directly here, without greeting or GROUP, to see its own return
    // value. An empty header file also returns -1, but without a message.
    struct {
        const char* label;
        const char* header_file;
        int fail_open;
        std::vector<recorded_box> boxes;
    } cases[] = {
        {"empty header file", "", 0, {}},
        {"range line not three numbers",
         "12 1\r\n",
         0,
         {{"Can't parse first line of header file", "Message parse error", MB_OK, nullptr}}},
        {"header file cannot be opened",
         "1 1 1\r\n",
         1,
         {{"Can't open header file for read", "fopen() error", MB_OK, nullptr}}},
    };
    for (const auto& c : cases) {
        reconnect();
        display.boxes.clear();
        make_folder("newshost");
        write_file(header_path, c.header_file);
        start(get_articles());
        // With the earlier steps left out, the test has to name the header file itself.
        headers_of(conv).filename = header_path;
        // A value of 1 makes the first open fail. With 0 the file opens normally, as the parse
        // error expected from the second case shows.
        fail_nth_call(platform_call::file_open, c.fail_open);
        EXPECT_EQ(set_up_for_reading_articles(conv), -1) << c.label;
        clear_faults();
        EXPECT_EQ(display.boxes, c.boxes) << c.label;
        EXPECT_TRUE(server->nothing_sent()) << c.label;
    }
}

TEST_F(Articles, EachFetchedSubjectIsMarkedInTheListingInTurn)
{
    // Two listing lines share one subject, so a search from the top would find the first of them
    // twice. The second mark has to be looked for beyond the first.
    display.pane = "3\t5 Feb 2000\tOther\r\n3\t5 Feb 2000\tSame subject\r\n"
                   "3\t5 Feb 2000\tSame subject\r\n";
    // Subjects start 13 characters into a line. The first line takes 20 characters and the second
    // 27, so the two marks are expected at offsets 33 and 60.
    long second_line = static_cast<long>(display.pane.find("Same subject"));
    long third_line = static_cast<long>(display.pane.rfind("Same subject"));
    ASSERT_EQ(
        begin(get_articles("SAME*"), {{1, "Other"}, {2, "Same subject"}, {3, "Same subject"}}),
        WAITING_FOR_ARTICLE_REPLY);
    server->expect("ARTICLE 2\r\n");
    EXPECT_EQ(serve_all(*server, article_reply(2, std::string(plain_head) + "x\n")),
              WAITING_FOR_ARTICLE_REPLY);
    // ARTICLE 3 has been sent by now, yet the mark is still on the second line: it moves when the
    // article's reply arrives, not when the article is requested.
    EXPECT_EQ(display.selection_start, second_line);
    server->expect("ARTICLE 3\r\n");
    // The close puts the caret back at the top: look before the article ends.
    std::string reply = article_reply(3, std::string(plain_head) + "x\n");
    // The reply is cut right after its status line, so the article is open with none of its text
    // read, and the mark can be checked before the close moves it.
    std::size_t body = reply.find("\r\n") + 2;
    EXPECT_EQ(serve(*server, reply.substr(0, body)), READING_ARTICLE);
    EXPECT_EQ(display.selection_start, third_line);
    EXPECT_EQ(display.selected(), "Same subject");
    EXPECT_EQ(serve_all(*server, reply.substr(body)), QUITTING);
}

TEST_F(Articles, LinksPageCollectsEscapedLinksPerArticle)
{
    // The first record has characters that HTML must escape in both subject and sender. The third
    // gives no date, and its article has no Date header either, so the date shown for it on the
    // page does not come from the article.
    std::vector<header_record> recs = {
        {1, "Links <b>&</b> \"more\"", 0, "5 Feb 2000", "Dana <dana@example.net>"},
        {2, "no links here"},
        {3, "one more"},
    };
    ASSERT_EQ(begin(get_articles(), recs), WAITING_FOR_ARTICLE_REPLY);
    server->expect("ARTICLE 1\r\n");
    // Links are picked up from header lines too. The Mirror line holds two links, but one is taken
    // per line and https goes before ftp. The quote after the last slash ends the next link at
    // x&y/, while the angle brackets in the last line stand before the final slash and stay in the
    // link.
    std::string first = "From: Dana <dana@example.net>\n"
                        "X-Homepage: http://dana.example/\n"
                        "\n"
                        "Mirror at ftp://ftp.example.org/pub/ and https://secure.example/a.html\n"
                        ".Leading dot: https://a.example/x&y/\"onmouseover=alert(1)\n"
                        "Tags: http://a.example/<b>/z.html\n";
    EXPECT_EQ(serve_all(*server, article_reply(1, first)), WAITING_FOR_ARTICLE_REPLY);
    server->expect("ARTICLE 2\r\n");
    EXPECT_EQ(serve_all(*server, article_reply(2, std::string(plain_head) + "none\n")),
              WAITING_FOR_ARTICLE_REPLY);
    server->expect("ARTICLE 3\r\n");
    EXPECT_EQ(serve_all(*server, article_reply(3, std::string(plain_head) + "file://h/n.txt\n")),
              QUITTING);
    EXPECT_TRUE(display.boxes.empty());

    // An article gets its heading and list only if a link was found in it, so article 2 leaves no
    // trace. Links are escaped both in the HREF and in the visible text: x&y becomes x&amp;y in
    // each.
    EXPECT_EQ(read_file(attachments_dir + "/links.html"),
              "<CENTER>\r\n<H2>URLs found in alt.test</H2>\r\n</CENTER>\r\n<P>\r\n<UL>\r\n"
              "<LI>From: Dana &lt;dana@example.net&gt;\r\n"
              "<BR>Date: 5 Feb 2000\r\n"
              "<BR>Subject: Links &lt;b&gt;&amp;&lt;/b&gt; &quot;more&quot;\r\n"
              "<P>\r\n<UL>\r\n"
              "<LI> <A HREF=\"http://dana.example/\">http://dana.example/</A>\r\n"
              "<LI> <A HREF=\"https://secure.example/a.html\">https://secure.example/a.html</A>\r\n"
              "<LI> <A HREF=\"https://a.example/x&amp;y/\">https://a.example/x&amp;y/</A>\r\n"
              "<LI> <A HREF=\"http://a.example/&lt;b&gt;/z.html\">"
              "http://a.example/&lt;b&gt;/z.html</A>\r\n"
              "</UL>\r\n<P>\r\n"
              "<LI>From: Dana Whitfield &lt;dana@example.net&gt;\r\n"
              "<BR>Date: 5 Feb 2000\r\n"
              "<BR>Subject: one more\r\n"
              "<P>\r\n<UL>\r\n"
              "<LI> <A HREF=\"file://h/n.txt\">file://h/n.txt</A>\r\n"
              "</UL>\r\n<P>\r\n"
              "</UL>\r\n");
    // The article file holds the lines as sent, the doubled dot undone.
    EXPECT_NE(read_file(articles_dir + "/Article_001.txt").find("\r\n.Leading dot: "),
              std::string::npos);
}

TEST_F(Articles, LinksPageThatCannotBeOpenedEndsTheConversationAtOnce)
{
    // A folder where the page goes: said with the reason before any article
    // is read.
    std::filesystem::create_directories(attachments_dir + "/links.html");
    // The record matches and would otherwise be asked for. QUITTING straight from begin() shows
    // that the page is opened before the first ARTICLE command.
    EXPECT_EQ(begin(get_articles(), records(1)), QUITTING);
    EXPECT_EQ(display.boxes, (std::vector<recorded_box>{
                                 {"Can't open " + attachments_dir + "/links.html: Is a directory",
                                  "fopen() error", MB_OK, nullptr}}));
}

TEST_F(Articles, MultipartStateCarriesOverToTheNextArticle)
{
    ASSERT_EQ(begin(get_articles(), records(2)), WAITING_FOR_ARTICLE_REPLY);
    server->expect("ARTICLE 1\r\n");
    // The boundary stands on a folded line, apart from its Content-Type. The closing --XYZ-- ends
    // the part but does not make the scanner forget the boundary, which the second article relies
    // on.
    std::string first = "Subject: first\n"
                        "Content-Type: multipart/mixed;\n"
                        "\tboundary=\"XYZ\"\n"
                        "\n"
                        "--XYZ\n"
                        "Content-Type: text/plain\n"
                        "\n"
                        "Only text.\n"
                        "--XYZ--\n";
    EXPECT_EQ(serve_all(*server, article_reply(1, first)), WAITING_FOR_ARTICLE_REPLY);
    server->expect("ARTICLE 2\r\n");
    // No Content-Type of its own: the first article's boundary still holds.
    std::string second = "Subject: second\n"
                         "\n"
                         "--XYZ\n"
                         "Content-Type: application/octet-stream\n"
                         "Content-Transfer-Encoding: base64\n"
                         "Content-Disposition: attachment; filename=\"carried.bin\"\n"
                         "\n"
                         "QUJD\n"
                         "--XYZ\n"
                         "Content-Type: application/octet-stream\n"
                         "Content-Disposition: attachment; filename=\"next.bin\"\n"
                         "\n"
                         "QQ==\n"
                         "--XYZ--\n";
    EXPECT_EQ(serve_all(*server, article_reply(2, second)), QUITTING);
    EXPECT_TRUE(display.boxes.empty());
    // QUJD is base64 for ABC. The --XYZ line after it has to finish this file before next.bin can
    // start.
    EXPECT_EQ(read_file(attachments_dir + "/carried.bin"), "ABC");
    // QQ== decodes to the single byte A. This part names no transfer encoding and is decoded as
    // base64 all the same.
    EXPECT_EQ(read_file(attachments_dir + "/next.bin"), "A");
}

TEST_F(Articles, OneAttachmentAtATime)
{
    // The two kinds of attachment react differently to a new start. Inside a MIME part, a second
    // Content-Disposition line neither opens another file nor adds data. In uuencoded text, a new
    // begin line finishes the current file and opens the next, even without an end line.
    ASSERT_EQ(begin(get_articles(), records(1)), WAITING_FOR_ARTICLE_REPLY);
    server->expect("ARTICLE 1\r\n");
    // "ABC" uuencoded is "#04)#" after the count character.
    std::string text = "Subject: test\n"
                       "Content-Type: multipart/mixed; boundary=\"B\"\n"
                       "\n"
                       "--B\n"
                       "Content-Disposition: attachment; filename=\"one.bin\"\n"
                       "\n"
                       "QUJD\n"
                       "Content-Disposition: attachment; filename=\"ignored.bin\"\n"
                       "QUJD\n"
                       "--B--\n"
                       "begin 644 first.bin\n"
                       "#04)#\n"
                       "begin 644 second.bin\n"
                       "#04)#\n"
                       "#04)#\n"
                       "end\n"
                       "after the end\n";
    EXPECT_EQ(serve_all(*server, article_reply(1, text)), QUITTING);
    EXPECT_TRUE(display.boxes.empty());
    // Both QUJD lines land in one.bin, so the ignored header between them did not interrupt the
    // decoding.
    EXPECT_EQ(read_file(attachments_dir + "/one.bin"), "ABCABC");
    // In #04)# the leading # is the length, 35 - 32 = 3 bytes. The other four characters give 16,
    // 20, 9 and 3, and these 6-bit values pack into 65, 66 and 67, which is ABC.
    EXPECT_EQ(read_file(attachments_dir + "/first.bin"), "ABC");
    EXPECT_EQ(read_file(attachments_dir + "/second.bin"), "ABCABC");
    // The full listing also proves that ignored.bin was not created.
    EXPECT_EQ(
        names_in(attachments_dir),
        (std::vector<std::string>{"first.bin", "links.html", "log.txt", "one.bin", "second.bin"}));
    EXPECT_EQ(status1().back(),
              "Saved 3 attached files and 1 article text from 1 article matching search string");
}

TEST_F(Articles, DeclinedDuplicateIsNotDecoded)
{
    std::filesystem::create_directories(attachments_dir);
    write_file(attachments_dir + "/first.bin", "old");
    conversation_options o = get_articles();
    // With this option a name that is already taken means the attachment is skipped, not saved
    // under another name. Its data lines are passed over, and the article's text is still saved
    // and counted.
    o.dont_save_dups = 1;
    ASSERT_EQ(begin(o, records(1)), WAITING_FOR_ARTICLE_REPLY);
    server->expect("ARTICLE 1\r\n");
    EXPECT_EQ(serve_all(*server, article_reply(1, std::string(plain_head) +
                                                      "begin 644 first.bin\n#04)#\nend\n")),
              QUITTING);
    EXPECT_EQ(read_file(attachments_dir + "/first.bin"), "old");
    EXPECT_EQ(status1().back(),
              "Saved 0 attached files and 1 article text from 1 article matching search string");
    // Log records are written for saved attachments, so with none saved the log file does not come
    // into being.
    EXPECT_FALSE(file_exists(attachments_dir + "/log.txt"));
}

TEST_F(Articles, AttachmentsNotWantedLeaveTextAndLinks)
{
    conversation_options o = get_articles();
    o.attachments = 0;
    ASSERT_EQ(begin(o, records(1)), WAITING_FOR_ARTICLE_REPLY);
    server->expect("ARTICLE 1\r\n");
    std::string text = std::string(plain_head) + "begin 644 first.bin\n#04)#\nend\nhttp://a.org/\n";
    EXPECT_EQ(serve_all(*server, article_reply(1, text)), QUITTING);
    // The link is below the uuencoded block: with attachments off, those lines are passed by and
    // the scan for links goes on after them.
    EXPECT_EQ(names_in(attachments_dir), std::vector<std::string>{"links.html"});
    EXPECT_TRUE(file_exists(articles_dir + "/Article_001.txt"));
}

TEST_F(Articles, StopTakesEffectAtTheEndOfTheArticle)
{
    ASSERT_EQ(begin(get_articles(), records(2)), WAITING_FOR_ARTICLE_REPLY);
    server->expect("ARTICLE 1\r\n");
    std::string reply = article_reply(1, std::string(plain_head) + "line one\nline two\n");
    // The cut falls between two body lines, so Stop arrives while the article is half read.
    std::size_t half = reply.find("line two");
    EXPECT_EQ(serve(*server, reply.substr(0, half)), READING_ARTICLE);
    signal_quit(conv, 1);
    EXPECT_EQ(serve(*server, reply.substr(half)), QUITTING);
    // The second record is dropped: after Stop the article in progress is finished, then QUIT goes
    // out instead of ARTICLE 2.
    EXPECT_EQ(server->take_sent(), "QUIT\r\n");
    std::vector<std::string> shown = status1();
    // Searched for in the whole history, because the close puts further status texts after this
    // one.
    EXPECT_NE(std::find(shown.begin(), shown.end(), "Got quit signal"), shown.end());
    std::string saved = read_file(articles_dir + "/Article_001.txt");
    // Two lines of 8 characters and a CRLF make 20 bytes. The second line was received after Stop
    // and must be in the file.
    EXPECT_EQ(saved.substr(saved.size() - 20), "line one\r\nline two\r\n");
}

TEST_F(Articles, ProgressFollowsTheRecordsLineCount)
{
    // The percentage is the lines read so far against the record's count: with 4 lines, each one
    // adds 25. A count of 0 gives nothing to measure by, so no progress is shown, neither on the
    // bar nor in the status.
    struct {
        const char* label;
        unsigned lines;
        std::vector<int> progress;
    } cases[] = {
        // Two header lines, the empty line, two body lines: 5 lines for a
        // record of 4, so the bar reaches 100 before the end (and is not
        // set to 100 again).
        {"line count 4", 4, {25, 50, 75, 100}},
        {"no line count", 0, {}},
    };
    for (const auto& c : cases) {
        reconnect();
        ASSERT_EQ(begin(get_articles(), {{1, "test", c.lines}}), WAITING_FOR_ARTICLE_REPLY);
        server->expect("ARTICLE 1\r\n");
        display.progress_values.clear();
        // Remembers where this article's statuses begin, so the search below cannot find a text
        // from the previous case.
        std::size_t statuses = display.statuses.size();
        EXPECT_EQ(serve_all(*server, article_reply(1, "Subject: test\nFrom: x\n\none\ntwo\n")),
                  QUITTING);
        std::vector<int> shown;
        // Zeros set the bar back and are not progress, so they are left out of the comparison.
        for (int p : display.progress_values)
            if (p != 0)
                shown.push_back(p);
        EXPECT_EQ(shown, c.progress) << c.label;
        bool percent_shown = false;
        // The file number comes from the conversation because it goes up from case to case. The
        // fixed "00" before it holds for counts below ten.
        for (std::size_t i = statuses; i < display.statuses.size(); ++i)
            percent_shown |= display.statuses[i].text ==
                             "Saving Article_00" + std::to_string(conv.article_count) + ".txt 100%";
        EXPECT_EQ(percent_shown, c.lines != 0) << c.label;
    }
}

} // namespace

namespace {

// The line with the lone backquote is an empty data line: 96 - 32 = 64, which is 0 in six bits, so
// it adds no bytes and the file stays ABC.
const char* const photo_post = "From: Dana Whitfield <dana@example.net>\n"
                               "Subject: photo.jpg\n"
                               "\n"
                               "begin 644 photo.jpg\n"
                               "#04)#\n"
                               "`\n"
                               "end\n";

TEST_F(Articles, WithAHeaderFileTheArticlesAreAskedForRightAfterGroup)
{
    // The folder has to exist before the header file can be written. Finding that file in place is
    // what lets the conversation go from GROUP straight to ARTICLE.
    make_folder("newshost");
    write_header_file(header_path, {{1, "photo.jpg"}, {2, "notes"}});
    start(get_articles("*.JPG"));
    EXPECT_EQ(serve(*server, "200 news.example.net ready\r\n"), WAITING_FOR_GROUP_REPLY);
    server->expect("GROUP alt.test\r\n");
    EXPECT_EQ(serve(*server, "211 2 1 2 alt.test\r\n"), WAITING_FOR_ARTICLE_REPLY);
    server->expect("ARTICLE 1\r\n");
    EXPECT_EQ(serve_all(*server, article_reply(1, photo_post)), QUITTING);
    server->expect("QUIT\r\n");
    EXPECT_TRUE(display.boxes.empty());
    EXPECT_EQ(read_file(attachments_dir + "/photo.jpg"), "ABC");
    EXPECT_EQ(status1().back(),
              "Saved 1 attached file and 1 article text from 1 article matching search string");
}

TEST_F(Articles, WithoutAHeaderFileItIsBuiltFirst)
{
    // The counterpart of the test above: with no header file, the overview is fetched between
    // GROUP and the first ARTICLE, and the pattern is then applied to what it brought.
    start(get_articles("*.JPG"));
    EXPECT_EQ(serve(*server, "200 news.example.net ready\r\n"), WAITING_FOR_GROUP_REPLY);
    server->expect("GROUP alt.test\r\n");
    EXPECT_EQ(serve(*server, "211 2 1 2 alt.test\r\n"), WAITING_FOR_LIST_OVERVIEW_FMT_REPLY);
    server->expect("LIST OVERVIEW.FMT\r\n");
    EXPECT_EQ(serve(*server, "215 Order of fields in overview database.\r\nSubject:\r\nFrom:\r\n"
                             "Date:\r\nMessage-ID:\r\nReferences:\r\nBytes:\r\nLines:\r\n.\r\n"),
              WAITING_FOR_XOVER_REPLY);
    // The range comes from the GROUP reply, whose numbers are the count, the first and the last
    // article: 2, 1 and 2.
    server->expect("XOVER 1-2\r\n");
    // The fields are separated by tabs in the order just listed. The empty References field shows
    // as two tabs in a row and must still count as a field, or the sizes and line counts would
    // shift.
    EXPECT_EQ(serve(*server, "224 Overview information for 1-2 follows\r\n"
                             "1\tphoto.jpg\tDana <dana@example.net>\tSat, 05 Feb 2000 09:00:00 "
                             "GMT\t<1@example.net>\t\t300\t4\r\n"
                             "2\tnotes\tDana <dana@example.net>\tSat, 05 Feb 2000 09:10:00 "
                             "GMT\t<2@example.net>\t\t200\t3\r\n.\r\n"),
              WAITING_FOR_ARTICLE_REPLY);
    server->expect("ARTICLE 1\r\n");
    EXPECT_EQ(serve_all(*server, article_reply(1, photo_post)), QUITTING);
    server->expect("QUIT\r\n");
    EXPECT_TRUE(display.boxes.empty());
    EXPECT_EQ(read_file(attachments_dir + "/photo.jpg"), "ABC");
    // The overview is also stored as the header file, with the message ID after the subject.
    EXPECT_NE(read_file(header_path).find("\tphoto.jpg\t<1@example.net>\r\n"), std::string::npos);
    EXPECT_EQ(status1().back(),
              "Saved 1 attached file and 1 article text from 1 article matching search string");
}

} // namespace

namespace {

// Two articles, each with a uuencoded attachment and a link: which write of
// which file fails decides what is kept. Whatever fails, the conversation
// ends with one message naming the file and the reason, no hidden temporary
// stays behind, a file in place is whole, a log record names only a file in
// place, and "Saved N" counts only those.
struct write_fault_case {
    // Names the case in failure messages, which matters because all cases share one loop.
    const char* label;
    // The kind of call that fails; count_ stands for no fault.
    platform_call call;
    // Which call of that kind fails, counted from 1 after the fault is armed.
    int nth;
    int error;
    std::string box;                      // the message's text
    std::vector<std::string> attachments; // in place afterwards (besides links.html, log.txt)
    std::vector<std::string> articles;
    // Counts attachments in place, not article texts: after a failed log write it is 1, because
    // the file was already renamed.
    unsigned saved;
};

TEST_F(Articles, WriteFaultsLoseNothingSavedAndKeepNothingHalfWritten)
{
    // The messages give paths relative to the working folder, so the expected texts are put
    // together from the same pieces.
    const std::string att = "newshost/Attachments/alt.test/";
    const std::string art = "newshost/Articles/alt.test/";
    const std::string full = ": No space left on device";
    const std::string eio = ": Input/output error";
    // The order of the system calls for one article: the attachment's data
    // at its "end" line (write, flush, close, rename), its log record, then
    // the article text when the article ends (write, close, rename); the
    // links page once, at the close.
    write_fault_case cases[] = {
        {"none",
         platform_call::count_,
         0,
         0,
         "",
         {"first.bin", "second.bin"},
         {"Article_001.txt", "Article_002.txt"},
         2},
        {"attachment write",
         platform_call::write,
         1,
         ENOSPC,
         "Can't write " + att + "first.bin" + full,
         {},
         {},
         0},
        {"attachment flush",
         platform_call::flush,
         1,
         ENOSPC,
         "Can't write " + att + "first.bin" + full,
         {},
         {},
         0},
        {"attachment close",
         platform_call::close,
         1,
         EIO,
         "Can't write " + att + "first.bin" + eio,
         {},
         {},
         0},
        {"attachment rename",
         platform_call::rename,
         1,
         EIO,
         "Can't create " + att + "first.bin" + eio,
         {},
         {},
         0},
        {"log write",
         platform_call::write,
         2,
         ENOSPC,
         "Can't write " + att + "log.txt" + full,
         {"first.bin"},
         {},
         1},
        {"article write",
         platform_call::write,
         3,
         ENOSPC,
         "Can't write " + art + "Article_001.txt" + full,
         {"first.bin"},
         {},
         1},
        {"article rename",
         platform_call::rename,
         2,
         EIO,
         "Can't create " + art + "Article_001.txt" + eio,
         {"first.bin"},
         {},
         1},
        {"second attachment write",
         platform_call::write,
         4,
         ENOSPC,
         "Can't write " + att + "second.bin" + full,
         {"first.bin"},
         {"Article_001.txt"},
         1},
        {"links page at the close",
         platform_call::write,
         7,
         ENOSPC,
         "Can't write " + att + "links.html" + full,
         {"first.bin", "second.bin"},
         {"Article_001.txt", "Article_002.txt"},
         2},
    };
    for (const auto& c : cases) {
        // Files left by the previous case would be taken for this one's, so the whole tree goes
        // before begin() sets it up again.
        std::filesystem::remove_all("newshost");
        reconnect();
        display.boxes.clear();
        // Starts the numbering of texts afresh, so that the case expects Article_001.txt.
        conv.article_count = 0;
        conversation_options o = get_articles();
        o.article_text = 1;
        ASSERT_EQ(begin(o, records(2)), WAITING_FOR_ARTICLE_REPLY) << c.label;
        server->expect("ARTICLE 1\r\n");
        // Armed after begin(), so the writes of the set-up are not counted. From here the writes
        // are: 1 attachment, 2 log and 3 text for the first article, 4 to 6 the same for the
        // second, and 7 the links page. Renames 1 and 2 are the first attachment and the first
        // text. A change in the order of writing means new numbers in the table.
        if (c.call != platform_call::count_)
            fail_nth_call(c.call, c.nth, c.error);
        int state = serve_all(*server, article_reply(1, std::string(plain_head) +
                                                            "http://a.org/one\n"
                                                            "begin 644 first.bin\n#04)#\nend\n"));
        // A fault in the first article ends the conversation, so the second is served only if it
        // was asked for.
        if (state == WAITING_FOR_ARTICLE_REPLY) {
            server->expect("ARTICLE 2\r\n");
            state = serve_all(*server, article_reply(2, std::string(plain_head) +
                                                            "http://a.org/two\n"
                                                            "begin 644 second.bin\n#04)#\nend\n"));
        }
        // Disarmed before the checks, so a fault that was not reached cannot strike in the next
        // case.
        clear_faults();
        EXPECT_EQ(state, QUITTING) << c.label;
        if (c.box.empty()) {
            EXPECT_TRUE(display.boxes.empty()) << c.label;
        } else {
            // One message in total: the close that follows a failure must not report it again or
            // add another.
            ASSERT_EQ(display.boxes.size(), 1u) << c.label;
            EXPECT_EQ(display.boxes[0].text, c.box) << c.label;
        }

        std::vector<std::string> kept;
        for (const auto& name : names_in(attachments_dir)) {
            EXPECT_FALSE(is_temporary_name(name)) << c.label << ": " << name;
            if (name != "links.html" && name != "log.txt") {
                kept.push_back(name);
                // A file under its final name has to be complete, whatever failed afterwards.
                EXPECT_EQ(read_file(attachments_dir + "/" + name), "ABC") << c.label;
            }
        }
        EXPECT_EQ(kept, c.attachments) << c.label;
        std::vector<std::string> texts = names_in(articles_dir);
        for (const auto& name : texts)
            EXPECT_FALSE(is_temporary_name(name)) << c.label << ": " << name;
        EXPECT_EQ(texts, c.articles) << c.label;

        std::string log = file_exists(attachments_dir + "/log.txt")
                              ? read_file(attachments_dir + "/log.txt")
                              : std::string();
        // Record and file are checked against each other. The line end after the name makes sure
        // that the whole name is matched.
        for (const char* name : {"first.bin", "second.bin"}) {
            bool kept_it = std::find(kept.begin(), kept.end(), name) != kept.end();
            bool logged = log.find(std::string("File: ") + name + "\r\n") != std::string::npos;
            // The second write is the log record of first.bin, the one case where a file is in
            // place without a record.
            bool log_failed = c.call == platform_call::write && c.nth == 2;
            EXPECT_EQ(logged, kept_it && !log_failed) << c.label << ": " << name;
        }
        // rfind() from position 0 tests whether the text starts this way. The space at the end
        // tells "file" from "files", and the rest of the line is left open because the number of
        // texts differs between cases.
        EXPECT_EQ(
            status1().back().rfind("Saved " + std::to_string(c.saved) +
                                       (c.saved == 1 ? " attached file " : " attached files "),
                                   0),
            0u)
            << c.label << ": " << status1().back();
    }
}

} // namespace

namespace {

TEST_F(Articles, AKilledRunsTemporariesAreRemovedAndItsFilesFetchedWhole)
{
    // What a run killed while writing leaves: hidden temporaries only, no
    // file under a final name and no log record.
    std::string left_attachment, left_article;
    {
        // The staged files in this block just supply names in the form the clean-up looks for. The
        // files themselves are written after the block, with partial contents, as a killed run
        // would leave them.
        std::filesystem::create_directories(attachments_dir);
        std::filesystem::create_directories(articles_dir);
        staged_file a, t;
        ASSERT_TRUE(a.begin(attachments_dir, "first.bin"));
        ASSERT_TRUE(t.begin(articles_dir, "Article_001.txt"));
        left_attachment = a.temporary_path();
        left_article = t.temporary_path();
    }
    write_file(left_attachment, "AB");
    write_file(left_article, "From: Da");
    // Hidden, but not named like a temporary: the clean-up has to go by the full form of the name,
    // not by the leading dot.
    write_file(attachments_dir + "/.notes.txt", "a hidden file of the user's");

    conversation_options o = get_articles();
    o.article_text = 1;
    // With duplicates declined, a file counted as already present would be skipped. The leftover
    // must not count as first.bin, or the attachment would not be fetched.
    o.dont_save_dups = 1;
    ASSERT_EQ(begin(o, records(1)), WAITING_FOR_ARTICLE_REPLY);
    // Both are gone before the server has sent any article, so the clean-up belongs to the set-up.
    EXPECT_FALSE(file_exists(left_attachment));
    EXPECT_FALSE(file_exists(left_article));
    server->expect("ARTICLE 1\r\n");
    EXPECT_EQ(serve_all(*server, article_reply(1, std::string(plain_head) +
                                                      "begin 644 first.bin\n#04)#\nend\n")),
              QUITTING);
    EXPECT_TRUE(display.boxes.empty());
    EXPECT_EQ(read_file(attachments_dir + "/first.bin"), "ABC");
    // The listing includes hidden files, as .notes.txt shows, so a temporary that stayed behind
    // would appear here.
    EXPECT_EQ(names_in(attachments_dir),
              (std::vector<std::string>{".notes.txt", "first.bin", "links.html", "log.txt"}));
    EXPECT_EQ(names_in(articles_dir), std::vector<std::string>{"Article_001.txt"});
    EXPECT_EQ(status1().back(),
              "Saved 1 attached file and 1 article text from 1 article matching search string");
}

TEST_F(Articles, ArticlesSpooledByAKilledRunGoAndALiveRunsStay)
{
    // A child that ends at once supplies a process ID that was real and is no longer in use. It
    // leaves through _exit() so that it does not run the test program's exit handlers or flush its
    // copied buffers.
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ASSERT_GT(child, 0);
    // Until it is waited for, an ended child still holds its process ID and could pass for a
    // running process.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    std::filesystem::create_directories("newshost");
    // The first number in the name is the process ID, which decides whether the file has an owner
    // that is still running.
    const std::string dead = "newshost/.kestrova-" + std::to_string(child) + "-3-7.part";
    // The parent of the test is sure to be another process, and it is normally still running, so
    // its file must be left alone.
    const std::string live = "newshost/.kestrova-" + std::to_string(::getppid()) + "-1-2.part";
    // Same start and ending but no numbers, so it is nobody's temporary and stays.
    const std::string other = "newshost/.kestrova-notes.part";
    for (const auto& f : {dead, live, other})
        write_file(f, "x");
    ASSERT_EQ(begin(get_articles(), records(1)), WAITING_FOR_ARTICLE_REPLY);
    EXPECT_FALSE(file_exists(dead));
    EXPECT_TRUE(file_exists(live));
    EXPECT_TRUE(file_exists(other));
}

TEST_F(Articles, AConnectionLostMidAttachmentKeepsNoPartOfIt)
{
    conversation_options o = get_articles();
    o.article_text = 1;
    ASSERT_EQ(begin(o, records(1)), WAITING_FOR_ARTICLE_REPLY);
    server->expect("ARTICLE 1\r\n");
    std::string head = article_lines(plain_head);
    head.resize(head.size() - 3); // no end marker: the article is still coming
    // The head and the attachment's data go in separate chunks, and the data stops without an end
    // line.
    serve(*server, "220 1 <t1@news.example.net> article\r\n" + head);
    serve(*server, "begin 644 first.bin\r\n#04)#\r\n");
    // Makes sure that the attachment really is open when the line drops; otherwise the checks
    // below would pass without testing anything.
    ASSERT_EQ(scan_of(conv).extracting_attachment, 1);
    server->hang_up();
    EXPECT_EQ(dispatch(), QUITTING);
    // The links page is completed even after a lost connection. There is no log.txt, as no
    // attachment was finished.
    EXPECT_EQ(names_in(attachments_dir), std::vector<std::string>{"links.html"});
    EXPECT_TRUE(names_in(articles_dir).empty());
    // The summary leaves out the article text when none was saved, but the article still counts as
    // a match.
    EXPECT_EQ(status1().back(), "Saved 0 attached files from 1 article matching search string");
}

} // namespace

TEST_F(Articles, ArticleTextsNumberOnFromWhatTheGroupsFolderHolds)
{
    // Texts of earlier runs in this group's folder, one of them renamed
    // aside; another group's count does not carry over.
    std::filesystem::create_directories(articles_dir);
    // The highest number in the folder is 7, from the file that was renamed aside, so the next
    // text is 008. The gaps at 001 to 004 and 006 are not filled, and notes.txt has no number to
    // count.
    write_file(articles_dir + "/Article_005.txt", "earlier\r\n");
    write_file(articles_dir + "/Article_007(1).txt", "earlier\r\n");
    write_file(articles_dir + "/notes.txt", "not a text of ours\r\n");
    // The order of the cases matters: the first one creates Article_008.txt, which is why the
    // second expects 009. Carrying the other group's count of 11 over would have given 012, and
    // trusting the count of 0 would have given 001.
    const struct {
        const char* label;
        int count_before; // what the conversation counted before (other groups)
        const char* first_name;
    } cases[] = {
        {"after another group's eleven", 11, "Article_008.txt"},
        {"at the start of a run", 0, "Article_009.txt"},
    };
    for (const auto& c : cases) {
        reconnect();
        // Set before begin(), which has to replace it with a number that fits this group's folder.
        conv.article_count = c.count_before;
        conversation_options o = get_articles();
        o.article_text = 1;
        o.attachments = 0;
        ASSERT_EQ(begin(o, records(1)), WAITING_FOR_ARTICLE_REPLY) << c.label;
        server->expect("ARTICLE 1\r\n");
        EXPECT_EQ(serve_all(*server, article_reply(1, "Subject: test\n\nbody\n")), QUITTING)
            << c.label;
        EXPECT_TRUE(file_exists(articles_dir + "/" + c.first_name)) << c.label;
    }
    EXPECT_EQ(read_file(articles_dir + "/Article_005.txt"), "earlier\r\n") << "left alone";
}

// Two conversations in one process at once: a header fetch against one
// scripted server and a Get Articles against another, their dispatches
// interleaved chunk by chunk. Each must send what it sends alone, show what
// it shows alone and leave the files it leaves alone.
#include "article_conversation.h"

#include <filesystem>
#include <map>
#include <sstream>

namespace {

// What the server sends (in chunks, one dispatch each) and the command the
// engine must have sent once the last chunk is handled.
struct script_step {
    std::string reply;
    std::string then_expect;
};

// One side: its own display, conversation and server, played step by step.
struct side {
    recording_display display;
    Conversation conversation{&display};
    scripted_server server;
    std::vector<script_step> script;
    std::size_t chunk_size;
    std::size_t step = 0;
    std::size_t offset = 0;
    int result = CONNECTING;

    side(std::vector<script_step> steps, std::size_t chunk)
        : script(std::move(steps)), chunk_size(chunk)
    {
        server.handed_to_engine = true;
        server.conversation = &conversation;
    }

    void start(const conversation_options& o)
    {
        init_state_machine_data(conversation, fake_main_window(),
                                get_dlg_item(&display, fake_main_window(), IDC_PROGRESS),
                                static_cast<SOCKET>(server.engine_fd), o.server.c_str(),
                                o.newsgroup.c_str(), o.search.c_str(), "", "", o.command, o.days, 0,
                                o.command == SHOW_HEADERS ? 1 : 0, o.past_days, o.article_text,
                                o.attachments, o.urls, o.make_log, o.dont_save_dups);
    }

    bool done() const { return step == script.size(); }

    // Sends the next chunk and dispatches it once.
    void advance()
    {
        const script_step& s = script[step];
        std::string_view chunk = std::string_view(s.reply).substr(offset, chunk_size);
        offset += chunk.size();
        result = serve(server, chunk);
        if (offset == s.reply.size()) {
            server.expect(s.then_expect);
            ++step;
            offset = 0;
        }
    }
};

std::map<std::string, std::string> files_under(const std::string& folder)
{
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder, ec))
        if (e.is_regular_file())
            files[e.path().string()] = read_file(e.path().string());
    return files;
}

std::string wire_text(const std::string& path)
{
    // The fixture's lines as an article body carries them.
    return read_file(fixture_path(path));
}

// The lines of a begin-base64 file between its first and its "====" line.
std::string base64_body(const std::string& text)
{
    std::istringstream in(text);
    std::string line, out;
    std::getline(in, line);
    while (std::getline(in, line) && line != "====")
        out += line + "\n";
    return out;
}

// Three overview lines in INN's format, and the header file they make.
std::string overview_line(unsigned n)
{
    std::string number = std::to_string(n);
    return number + "\tSubject of article " + number + "\tPoster <p@example.com>\tTue, 0" +
           std::to_string(n + 1) + " Feb 2000 12:00:00 GMT\t<" + number + "@example.com>\t\t100" +
           number + "\t1" + number + "\tXref: newshost alt.test:" + number + "\r\n";
}

std::string fetched_header_file()
{
    std::string out = "3 1 3 UTF-8\r\n";
    for (unsigned n = 1; n <= 3; ++n)
        out += std::to_string(n) + "\t1" + std::to_string(n) + "\t100" + std::to_string(n) + "\t" +
               std::to_string(n + 1) + " Feb 2000\tPoster <p@example.com>\tSubject of article " +
               std::to_string(n) + "\t<" + std::to_string(n) + "@example.com>\r\n";
    return out;
}

std::vector<script_step> header_fetch_script()
{
    return {
        {"200 news.example.net ready (posting ok)\r\n", "GROUP alt.test\r\n"},
        {"211 3 1 3 alt.test\r\n", "LIST OVERVIEW.FMT\r\n"},
        {"215 Order of fields in overview database.\r\nSubject:\r\nFrom:\r\nDate:\r\n"
         "Message-ID:\r\nReferences:\r\nBytes:\r\nLines:\r\nXref:full\r\n.\r\n",
         "XOVER 1-3\r\n"},
        {"224 Overview information follows\r\n" + overview_line(1) + overview_line(2) +
             overview_line(3) + ".\r\n",
         "QUIT\r\n"},
    };
}

const std::string uu_article = "From: Dana <dana@example.net>\nSubject: sample uu\n\n"
                               "A file follows.\n" +
                               wire_text("sample.uue") + "See http://example.org/x.html\n";

const std::string mime_article = "From: Lee <lee@example.net>\nSubject: sample mime\n"
                                 "Content-Type: multipart/mixed; boundary=\"b1\"\n\n"
                                 "--b1\nContent-Type: text/plain\n\nThe picture.\n"
                                 "--b1\nContent-Type: application/octet-stream\n"
                                 "Content-Transfer-Encoding: base64\n"
                                 "Content-Disposition: attachment; filename=\"copy.bin\"\n\n" +
                                 base64_body(wire_text("sample.b64")) + "--b1--\n";

std::vector<script_step> get_articles_script()
{
    return {
        {"200 other.example.net ready (posting ok)\r\n", "GROUP alt.other\r\n"},
        {"211 2 1 2 alt.other\r\n", "ARTICLE 1\r\n"},
        {article_reply(1, uu_article), "ARTICLE 2\r\n"},
        {article_reply(2, mime_article), "QUIT\r\n"},
    };
}

conversation_options header_fetch_options()
{
    conversation_options o;
    o.server = "newshost";
    o.newsgroup = "alt.test";
    return o;
}

conversation_options get_articles_options()
{
    conversation_options o = ArticlesTest::get_articles();
    o.server = "otherhost";
    o.newsgroup = "alt.other";
    return o;
}

void write_other_header_file()
{
    make_folder("otherhost");
    write_header_file("otherhost/alt.other.log", {{1, "sample uu", 12}, {2, "sample mime", 14}});
}

using TwoConversations = EngineTest;

TEST_F(TwoConversations, RunSideBySideAsEachRunsAlone)
{
    const std::string solo = workdir + "/solo";
    const std::string together = workdir + "/together";
    ASSERT_EQ(make_folder(solo.c_str()), 0);
    ASSERT_EQ(make_folder(together.c_str()), 0);

    // Each alone, one after the other.
    ASSERT_EQ(chdir(solo.c_str()), 0);
    write_other_header_file();
    side fetch_alone(header_fetch_script(), 97);
    fetch_alone.start(header_fetch_options());
    while (!fetch_alone.done())
        fetch_alone.advance();
    side articles_alone(get_articles_script(), 131);
    articles_alone.start(get_articles_options());
    while (!articles_alone.done())
        articles_alone.advance();
    EXPECT_EQ(fetch_alone.result, QUITTING);
    EXPECT_EQ(articles_alone.result, QUITTING);

    // Both at once, a chunk of one, then a chunk of the other.
    ASSERT_EQ(chdir(together.c_str()), 0);
    write_other_header_file();
    side fetch(header_fetch_script(), 97);
    side articles(get_articles_script(), 131);
    fetch.start(header_fetch_options());
    articles.start(get_articles_options());
    while (!fetch.done() || !articles.done()) {
        if (!fetch.done())
            fetch.advance();
        if (!articles.done())
            articles.advance();
    }
    EXPECT_EQ(fetch.result, QUITTING);
    EXPECT_EQ(articles.result, QUITTING);
    EXPECT_FALSE(fetch.server.engine_end_open());
    EXPECT_FALSE(articles.server.engine_end_open());

    // The transcripts: every expected command came, in order, and no more.
    EXPECT_TRUE(fetch.server.nothing_sent()) << fetch.server.transcript;
    EXPECT_TRUE(articles.server.nothing_sent()) << articles.server.transcript;

    // What each showed: the same as alone, and only its own.
    for (auto [alone, both, label] : {std::tuple{&fetch_alone, &fetch, "header fetch"},
                                      std::tuple{&articles_alone, &articles, "get articles"}}) {
        EXPECT_EQ(both->display.statuses, alone->display.statuses) << label;
        EXPECT_EQ(both->display.pane, alone->display.pane) << label;
        EXPECT_EQ(both->display.progress_values, alone->display.progress_values) << label;
        EXPECT_TRUE(both->display.boxes.empty()) << label;
    }
    EXPECT_EQ(fetch.display.pane, "11\t  2 Feb 2000\tSubject of article 1\r\n"
                                  "12\t  3 Feb 2000\tSubject of article 2\r\n"
                                  "13\t  4 Feb 2000\tSubject of article 3\r\n")
        << "the listing is the fetch's alone";
    EXPECT_EQ(articles.display.texts_of_part(1).back(),
              "Saved 2 attached files and 2 article texts from 2 articles matching search string");
    EXPECT_EQ(fetch.display.texts_of_part(1).back(), "Connection Closed");

    // What each left on disk: byte for byte what it leaves alone.
    ASSERT_EQ(chdir(workdir.c_str()), 0);
    auto files_alone = files_under("solo");
    auto files_together = files_under("together");
    ASSERT_EQ(files_alone.size(), files_together.size());
    for (const auto& [path, bytes] : files_alone) {
        std::string twin = "together" + path.substr(4);
        ASSERT_TRUE(files_together.count(twin)) << twin;
        EXPECT_EQ(files_together[twin], bytes) << twin;
    }
    EXPECT_EQ(read_file("together/newshost/alt.test.log"), fetched_header_file());
    const std::string sample = read_file(fixture_path("sample.bin"));
    EXPECT_EQ(read_file("together/otherhost/Attachments/alt.other/sample.bin"), sample);
    EXPECT_EQ(read_file("together/otherhost/Attachments/alt.other/copy.bin"), sample);
    EXPECT_EQ(ArticlesTest::names_in("together/otherhost/Articles/alt.other"),
              (std::vector<std::string>{"Article_001.txt", "Article_002.txt"}));
    EXPECT_FALSE(file_exists("together/newshost/Articles"));
}

} // namespace

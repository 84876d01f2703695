// The window's connection driver with several servers: the server typed in
// the server box first, the servers file's after it as fill servers, over
// the connection pool, against the canned news server on 127.0.0.1.
#include "window_lists.h"
#include "window_test.h"

#include "canned_news_server.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

class FillServerWindow : public WindowTest {
  protected:
    void start_get_articles(const std::string& server, const std::string& newsgroup,
                            const std::string& search)
    {
        set_item_text(main, IDC_SERVERNAME, server);
        set_item_text(main, IDC_NEWSGROUP, newsgroup);
        set_item_text(main, IDC_SEARCHSTRING, search);
        click_item(main, ID_CHECKNEWS);
    }

    bool finished() const
    {
        return gnAppState == QUITTING && gnCommandsStarted != 0 &&
               item_enabled(main, ID_SHOWHDRS) && item_enabled(main, ID_CHECKNEWS) &&
               !engine_socket_open();
    }
};

} // namespace

namespace {

// The servers file of a test: XDG_CONFIG_HOME points at a folder of its own
// while it lives, and back at the fixture's after (never at the user's).
struct servers_file_for_test {
    std::string folder;
    std::string before = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    explicit servers_file_for_test(const std::string& text)
    {
        char tmpl[] = "/tmp/kestrova-config-XXXXXX";
        folder = ::mkdtemp(tmpl);
        std::filesystem::create_directories(folder + "/kestrova");
        std::FILE* f = std::fopen((folder + "/kestrova/servers").c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
        ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    }
    ~servers_file_for_test()
    {
        if (before.empty())
            ::unsetenv("XDG_CONFIG_HOME");
        else
            ::setenv("XDG_CONFIG_HOME", before.c_str(), 1);
        std::filesystem::remove_all(folder);
    }
};

} // namespace

// Get Articles with the servers file's server as a fill server: the typed
// server is asked by number, the article it lacks is asked of the fill
// server by the Message-ID of its header record, and the closing message
// counts what each did.
TEST_F(FillServerWindow, GetArticlesAsksTheServersFilesFillServer)
{
    std::string uu = read_whole_file(std::string(KESTROVA_FIXTURES) + "/sample.uue");
    ASSERT_FALSE(uu.empty());
    std::vector<canned_article> all;
    for (unsigned n = 1; n <= 3; ++n)
        all.push_back({n, "<" + std::to_string(n) + "@example.com>",
                       "From: Poster <p@example.com>\nSubject: Subject of article " +
                           std::to_string(n) + "\nNewsgroups: alt.test\n\nText " +
                           std::to_string(n) + ".\n\n" + (n == 2 ? uu : std::string())});
    canned_news_server primary("alt.test", {all[0], all[2]});
    canned_news_server fill("alt.test", all);
    const std::string name = "127.0.0.1:" + std::to_string(primary.port());
    const std::string fill_name = "127.0.0.1:" + std::to_string(fill.port());
    servers_file_for_test servers("[" + fill_name + "]\n");
    std::filesystem::create_directories(name);
    std::string records = "3 1 3\r\n";
    for (unsigned n = 1; n <= 3; ++n)
        records += std::to_string(n) +
                   "\t5\t100\t5 Feb 2000\tPoster <p@example.com>\t"
                   "Subject of article " +
                   std::to_string(n) + "\t<" + std::to_string(n) + "@example.com>\r\n";
    std::FILE* header = std::fopen((name + "/alt.test.log").c_str(), "wb");
    ASSERT_NE(header, nullptr);
    std::fputs(records.c_str(), header);
    std::fclose(header);

    open_main_window();
    start_get_articles(name, "alt.test", "*article*");
    ASSERT_TRUE(run_until([&] { return finished(); }));
    EXPECT_EQ(read_whole_file(name + "/Attachments/alt.test/sample.bin"),
              read_whole_file(std::string(KESTROVA_FIXTURES) + "/sample.bin"));
    EXPECT_EQ(primary.article_commands(),
              (std::vector<std::string>{"ARTICLE 1", "ARTICLE 2", "ARTICLE 3"}));
    EXPECT_EQ(fill.article_commands(), std::vector<std::string>{"ARTICLE <2@example.com>"});
    std::vector<std::string> texts = status_texts(1);
    // The window names the folder after the counts.
    const std::string closing = "Saved 1 attached file from 3 articles matching search string; " +
                                name + ": 2 fetched, 1 missing, 0 damaged, 0 refused; " +
                                fill_name + ": 1 fetched, 0 missing, 0 damaged, 0 refused";
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
        return t.rfind(closing, 0) == 0;
    })) << closing;
}

// A fill server with a login name in the servers file: its password is
// asked once in the session with the Login dialog naming that server (not
// the typed one), goes to that server alone, and is not asked again.
TEST_F(FillServerWindow, AFillServersPasswordIsAskedOnceNamingIt)
{
    std::string uu = read_whole_file(std::string(KESTROVA_FIXTURES) + "/sample.uue");
    ASSERT_FALSE(uu.empty());
    std::vector<canned_article> all;
    for (unsigned n = 1; n <= 2; ++n)
        all.push_back({n, "<" + std::to_string(n) + "@example.com>",
                       "From: Poster <p@example.com>\nSubject: Subject of article " +
                           std::to_string(n) + "\nNewsgroups: alt.test\n\nText " +
                           std::to_string(n) + ".\n\n" + (n == 2 ? uu : std::string())});
    canned_news_server primary("alt.test", {all[0]});
    canned_news_server fill("alt.test", all, [](int) {
        canned_behaviour b;
        b.password = "fill-secret";
        b.articles_need_login = true;
        return b;
    });
    const std::string name = "127.0.0.1:" + std::to_string(primary.port());
    const std::string fill_name = "127.0.0.1:" + std::to_string(fill.port());
    servers_file_for_test servers("[" + fill_name + "]\nlogin = filler\n");
    std::filesystem::create_directories(name);
    std::string records = "2 1 2\r\n";
    for (unsigned n = 1; n <= 2; ++n)
        records += std::to_string(n) +
                   "\t5\t100\t5 Feb 2000\tPoster <p@example.com>\t"
                   "Subject of article " +
                   std::to_string(n) + "\t<" + std::to_string(n) + "@example.com>\r\n";
    write_whole_file(name + "/alt.test.log", records);

    open_main_window();
    expect_dialog(IDD_LOGINBOX, [&](HWND dlg) {
        EXPECT_EQ(item_text(dlg, IDC_LOGIN_SERVER, 200), "News server: " + fill_name);
        EXPECT_EQ(item_text(dlg, IDC_LOGIN_NAME, 200), "filler");
        set_item_text(dlg, IDC_PASSWORD, "fill-secret");
        click_item(dlg, IDOK);
    });
    start_get_articles(name, "alt.test", "*article*");
    ASSERT_TRUE(run_until([&] { return finished() && download_titles().empty(); }));
    EXPECT_TRUE(all_modals_seen());
    EXPECT_EQ(fill.logins(), 1);
    EXPECT_EQ(read_whole_file(name + "/Attachments/alt.test/sample.bin"),
              read_whole_file(std::string(KESTROVA_FIXTURES) + "/sample.bin"));
    EXPECT_EQ(std::string(gszPassword), "") << "the primary's login stays as it was";
    EXPECT_EQ(std::string(gszLoginName), "");

    // The next download in the session asks no more.
    std::filesystem::remove(name + "/Attachments/alt.test/sample.bin");
    start_get_articles(name, "alt.test", "*article*");
    ASSERT_TRUE(run_until([&] { return finished() && download_titles().empty(); }));
    EXPECT_EQ(fill.logins(), 2);
    EXPECT_TRUE(std::filesystem::exists(name + "/Attachments/alt.test/sample.bin"));
}

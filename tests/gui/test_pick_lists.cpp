// The server and newsgroup pick lists, rebuilt from the folders on disk.
#include "window_test.h"

#include <filesystem>

namespace {

using PickLists = WindowTest;

void empty_working_folder()
{
    for (const auto& e : std::filesystem::directory_iterator("."))
        std::filesystem::remove_all(e.path());
}

// The first entry of the folder, in the order the system yields them, that
// passes the test.
std::string first_listed(const char* folder, const std::function<bool(const folder_entry&)>& ok)
{
    std::vector<folder_entry> entries;
    list_folder(folder, entries);
    for (const auto& e : entries)
        if (ok(e))
            return e.name;
    return {};
}

TEST_F(PickLists, ServersAreTheFoldersButDocAndSrc)
{
    struct {
        const char* label;
        std::vector<std::string> folders;
        std::vector<std::string> files;
        std::vector<std::string> listed;
    } cases[] = {
        {"only the program's own folders", {"doc", "src"}, {}, {"<Enter a news server name>"}},
        {"two servers",
         {"beta.example", "alpha.example", "doc"},
         {},
         {"alpha.example", "beta.example"}},
        {"Doc is a server, files are not", {"Doc", "src"}, {"notes.txt"}, {"Doc"}},
        {"name:PORT folders", {"127.0.0.1:1190"}, {}, {"127.0.0.1:1190"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (const auto& f : c.folders)
            make_folder_at(f);
        for (const auto& f : c.files)
            write_whole_file(f, "x");
        open_main_window();
        EXPECT_EQ(combo_items(dialog_item(main, IDC_SERVERNAME)), c.listed);
        bool prompt_only = c.listed.front().starts_with("<");
        std::string first = first_listed(".", [](const folder_entry& e) {
            return e.is_folder && e.name != "." && e.name != ".." && e.name != "doc" &&
                   e.name != "src";
        });
        EXPECT_EQ(text_of(IDC_SERVERNAME), prompt_only ? "" : first);
        destroy_window(main);
        main = nullptr;
        empty_working_folder();
    }
}

// What was typed stays, also when its server has no folder yet (the
// design cleared it then, and a new user's first server name vanished).
TEST_F(PickLists, RefillAfterACommandKeepsTypedText)
{
    for (bool with_server : {true, false}) {
        SCOPED_TRACE(with_server ? "a server folder exists" : "no server folder");
        if (with_server)
            make_folder_at("known.example");
        open_main_window();
        set_item_text(main, IDC_SERVERNAME, "new.example");
        // Refused for its empty newsgroup; the list is refilled all the same.
        expect_box("Please enter a newsgroup", "Kestrova");
        click_item(main, ID_SHOWHDRS);
        EXPECT_EQ(text_of(IDC_SERVERNAME), "new.example");
        destroy_window(main);
        main = nullptr;
        std::filesystem::remove_all("known.example");
    }
}

TEST_F(PickLists, NewsgroupsAreTheHeaderFilesOfTheServer)
{
    make_folder_at("news.example/Articles");
    make_folder_at("news.example/Attachments");
    for (const char* f : {"comp.lang.c.log", "rec.arts.log", "notes.log.txt", "readme.txt"})
        write_whole_file(std::string("news.example/") + f, "1 1 1\r\n");
    open_main_window();
    mouse_click(main, IDC_NEWSGROUP);
    ASSERT_TRUE(run_until([&] { return !combo_items(dialog_item(main, IDC_NEWSGROUP)).empty(); }));
    EXPECT_EQ(combo_items(dialog_item(main, IDC_NEWSGROUP)),
              (std::vector<std::string>{"comp.lang.c", "notes.log", "rec.arts"}));
    std::string first = first_listed("news.example", [](const folder_entry& e) {
        return e.name.find(".log") != std::string::npos;
    });
    (void)first;
    EXPECT_EQ(text_of(IDC_NEWSGROUP), "") << "a click puts nothing into an empty box";
    EXPECT_EQ(thisDir, "news.example/*.*");

    // What was typed stays through the refill that comes with the focus
    // (the design replaced it with the first newsgroup found).
    set_item_text(main, IDC_NEWSGROUP, "alt.typed");
    mouse_click(main, IDC_SEARCHSTRING);
    mouse_click(main, IDC_NEWSGROUP);
    pump_messages(30);
    EXPECT_EQ(text_of(IDC_NEWSGROUP), "alt.typed");
    EXPECT_EQ(combo_items(dialog_item(main, IDC_NEWSGROUP)).size(), 3u);
}

TEST_F(PickLists, NewsgroupPromptWhenTheServerHasNoFolder)
{
    make_folder_at("doc");
    open_main_window();
    // The server prompt item, chosen, is just a name with no folder.
    set_item_text(main, IDC_SERVERNAME, "<Enter a news server name>");
    mouse_click(main, IDC_NEWSGROUP);
    ASSERT_TRUE(run_until([&] { return !combo_items(dialog_item(main, IDC_NEWSGROUP)).empty(); }));
    EXPECT_EQ(combo_items(dialog_item(main, IDC_NEWSGROUP)),
              std::vector<std::string>{"<Please enter the name of a newsgroup>"});
    EXPECT_EQ(text_of(IDC_NEWSGROUP), "");
}

TEST_F(PickLists, NewsgroupListWantsAServerFirst)
{
    open_main_window();
    ASSERT_EQ(text_of(IDC_SERVERNAME), "");
    expect_box("Please enter the name of a news server", "Kestrova");
    mouse_click(main, IDC_NEWSGROUP);
    ASSERT_TRUE(run_until([&] { return all_modals_seen(); }, 3000));
    pump_messages(30);
    EXPECT_EQ(focused_window(), dialog_item(main, IDC_SERVERNAME));
    EXPECT_TRUE(combo_items(dialog_item(main, IDC_NEWSGROUP)).empty());
}

TEST_F(PickLists, ListingFailures)
{
    make_folder_at("a.example");
    make_folder_at("b.example");
    open_main_window();
    struct {
        const char* label;
        platform_call call;
        int nth;
        const char* text;
        std::size_t kept; // servers listed
        bool prompt;
    } cases[] = {
        // The first read fails: nothing listed, no prompt item either.
        {"next entry fails at once", platform_call::list_next, 1, "Can't get next file", 0, false},
        {"close fails", platform_call::list_close, 1, "Can't close file handle", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fail_nth_call(c.call, c.nth);
        expect_box(c.text, "Filesystem error.");
        fill_in_news_host_list(main);
        EXPECT_EQ(combo_items(dialog_item(main, IDC_SERVERNAME)).size(),
                  c.kept + (c.prompt ? 1 : 0));
        clear_faults();
    }
    // A close that fails after an empty listing still offers the prompt.
    std::filesystem::remove_all("a.example");
    std::filesystem::remove_all("b.example");
    fail_nth_call(platform_call::list_close, 1);
    expect_box("Can't close file handle", "Filesystem error.");
    fill_in_news_host_list(main);
    EXPECT_EQ(combo_items(dialog_item(main, IDC_SERVERNAME)),
              std::vector<std::string>{"<Enter a news server name>"});
    EXPECT_TRUE(all_modals_seen());
}

} // namespace

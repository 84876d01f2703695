// get-articles and get-nzb over one and over four connections against the
// real news server: the folders left are byte for byte the same (the log's
// download times aside), for the group of files made by real encoders, for
// a large group of text articles and for nyuu's set fetched by its NZB. The
// real server as a fill server behind a primary (the canned server) that
// lacks some of the set's segments.
#include "binary_posts.h"
#include "canned_news_server.h"
#include "e2e_support.h"

#include <map>
#include <set>

namespace {

// Every file below `folder`, whole, by relative path; the log's
// "Downloaded:" lines (the minute may tick between two runs) left out.
std::map<std::string, std::string> tree(const fs::path& folder)
{
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (!e.is_regular_file())
            continue;
        std::string text = slurp(e.path().string());
        if (e.path().filename() == "log.txt") {
            std::string kept;
            for (const auto& line : lines_of(text))
                if (line.rfind("Downloaded: ", 0) != 0)
                    kept += line + "\n";
            text = kept;
        }
        out[fs::relative(e.path(), folder).string()] = text;
    }
    return out;
}

} // namespace

TEST_F(EndToEnd, OneAndFourConnectionsLeaveTheSameFolders)
{
    struct row {
        const char* group;
        const char* pattern;
        std::size_t at_least_files;
    };
    const row rows[] = {
        {"kestrova.binaries", "*", 8},
        {"kestrova.big", "*number 2?? of*", 100},
    };
    for (const auto& r : rows) {
        std::map<std::string, std::string> left[2];
        int k = 0;
        for (const char* connections : {"1", "4"}) {
            fs::path folder = fs::path(dir) / (std::string(r.group) + "-" + connections);
            fs::create_directories(folder);
            std::vector<std::string> argv = {
                KESTROVA_CLI,  "-C",           folder.string(), "-s",
                server_name(), "--text",       "--urls",        "--connections",
                connections,   "get-articles", r.group,         r.pattern};
            program_result p = run_program(argv);
            EXPECT_EQ(p.exit_status, 0) << r.group << " over " << connections << "\n" << p.err;
            left[k++] = tree(folder / server_name());
        }
        EXPECT_GE(left[0].size(), r.at_least_files) << r.group;
        EXPECT_EQ(left[0].size(), left[1].size()) << r.group;
        for (const auto& [path, content] : left[0]) {
            auto found = left[1].find(path);
            ASSERT_NE(found, left[1].end()) << r.group << ": " << path;
            EXPECT_TRUE(found->second == content) << r.group << ": " << path << " differs";
        }
    }
}

namespace {

// nyuu's set posted to `group` with Message-IDs of this run, and its NZB
// with those ids, written to `nzb_path`; the posts as the server got them.
std::vector<canned_article> post_nyuu_set(const std::string& group, const std::string& dir,
                                          const std::string& nzb_path)
{
    std::string t = run_tag();
    std::vector<fixture_post> posts;
    std::vector<canned_article> as_posted;
    unsigned n = 0;
    for (const auto& p : nyuu_posts()) {
        posts.push_back({p, t});
        as_posted.push_back({++n, id_of({p, t}), rewritten({p, t}, group)});
    }
    post_fixtures(posts, group, dir);
    std::ofstream(nzb_path, std::ios::binary) << tagged_nzb("nyuu.nzb", t);
    return as_posted;
}

// The set's files and its index as nyuu posted them; a whole set's recovery
// volumes stay on the server.
void expect_nyuu_files(const fs::path& folder, const std::string& label)
{
    for (const auto& e : fs::directory_iterator(fixtures + "/expected/nyuu")) {
        std::string name = e.path().filename().string();
        if (name.find(".vol") != std::string::npos) {
            EXPECT_FALSE(fs::exists(folder / name)) << label << ": " << name << " fetched";
            continue;
        }
        EXPECT_TRUE(slurp((folder / name).string()) == slurp(e.path().string()))
            << label << ": " << name << " differs";
    }
}

} // namespace

TEST_F(EndToEnd, GetNzbOverOneAndFourConnectionsLeavesTheSameFolder)
{
    std::string nzb = dir + "/set.nzb";
    post_nyuu_set("kestrova.yenc.connections", dir, nzb);
    std::map<std::string, std::string> left[2];
    int k = 0;
    for (const char* connections : {"1", "4"}) {
        fs::path folder = fs::path(dir) / (std::string("nzb-") + connections);
        fs::create_directories(folder);
        program_result p = run_program({KESTROVA_CLI, "-C", folder.string(), "-s", server_name(),
                                        "--connections", connections, "get-nzb", nzb});
        EXPECT_EQ(p.exit_status, 0) << connections << "\n" << p.err;
        EXPECT_TRUE(contains(p.err, "Saved 2 files from 4 segments of the NZB")) << p.err;
        expect_nyuu_files(folder / server_name() / "Attachments" / "set", connections);
        left[k++] = tree(folder / server_name());
    }
    EXPECT_TRUE(left[0] == left[1]);
}

// The primary (the canned server, holding the posts as the real server got
// them) lacks two segments and has one damaged: the real server, as the fill
// server, is asked for those by Message-ID and the set comes out whole.
TEST_F(EndToEnd, TheRealServerFillsWhatThePrimaryLacks)
{
    std::string nzb = dir + "/set.nzb";
    std::vector<canned_article> posted = post_nyuu_set("kestrova.yenc.fill", dir, nzb);
    // The set's segments and its index (nyuu's order varies from one fixture
    // build to the next); the recovery volumes are not asked for.
    std::vector<canned_article> set_posts;
    for (const canned_article& a : posted)
        if (a.text.find(".vol") == std::string::npos)
            set_posts.push_back(a);
    ASSERT_EQ(set_posts.size(), 4u);
    std::set<std::string> lacking = {set_posts[1].message_id, set_posts[3].message_id};
    std::string damaged = set_posts[2].message_id;
    std::vector<canned_article> primary_has;
    for (canned_article a : posted) {
        if (lacking.count(a.message_id))
            continue;
        if (a.message_id == damaged) {
            std::size_t at = a.text.find('\n', a.text.find("=ypart")) + 41;
            while (a.text[at - 1] == '=' || a.text[at] == '=' || a.text[at] == '\n')
                ++at;
            a.text[at] = a.text[at] == 'a' ? 'b' : 'a';
        }
        primary_has.push_back(a);
    }
    canned_news_server primary("kestrova.yenc.fill", primary_has);
    std::string primary_name = "127.0.0.1:" + std::to_string(primary.port());
    program_result p = run_program({KESTROVA_CLI, "-C", dir, "-s", primary_name, "-s",
                                    server_name(), "--connections", "3", "get-nzb", nzb});
    EXPECT_EQ(p.exit_status, 0) << p.err;
    EXPECT_TRUE(contains(p.err, "Saved 2 files from 4 segments of the NZB")) << p.err;
    EXPECT_TRUE(contains(p.err, primary_name + ": 1 fetched, 2 missing, 1 damaged, 0 refused; " +
                                    server_name() + ": 3 fetched, 0 missing, 0 damaged, 0 refused"))
        << p.err;
    expect_nyuu_files(fs::path(dir) / primary_name / "Attachments" / "set", "filled");
    std::vector<std::string> asked = primary.fetch_commands();
    EXPECT_EQ(asked.size(), set_posts.size());
    EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()).size(), set_posts.size());
}

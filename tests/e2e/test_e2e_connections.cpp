// get-articles over one and over four connections against the real news
// server: the folders left are byte for byte the same (the log's download
// times aside), for the group of files made by real encoders and for a
// large group of text articles.
#include "e2e_support.h"

#include <map>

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

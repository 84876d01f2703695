// What the end-to-end tests share: the test server's state folder and ports,
// running kestrova-cli in a working folder of the test's own, changing the
// server's groups, and reading listings.
#pragma once

#include "run_program.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace e2e {

// E2E_STATE must be defined when this is compiled; the port files and the sample posts are looked
// up below this folder.
const std::string state = E2E_STATE;
const std::string password = "kestrova-test-password";

// Reads in binary, so CR LF and NUL bytes come back unchanged. A file that can't be opened gives
// an empty string, not an error.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

int port_of(const std::string& which)
{
    // stoi skips leading blanks and stops at the first non-digit, so a newline after the number
    // does no harm. A missing or empty file makes it throw, which fails the test that asked.
    return std::stoi(slurp(state + "/" + which));
}

bool contains(const std::string& haystack, const std::string& needle)
{
    return haystack.find(needle) != std::string::npos;
}

// Splits at LF and drops it; a CR before it stays. "a\nb\n" gives two lines, not three, and an
// empty text gives none.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The subjects of a header listing ("lines TAB date TAB subject").
std::vector<std::string> subjects(const std::string& listing)
{
    std::vector<std::string> out;
    for (const auto& line : lines_of(listing)) {
        // With no tab at all, npos + 1 wraps to 0, so the outer search starts over and also finds
        // nothing: the line is reported as malformed just like one with a single tab.
        std::size_t second_tab = line.find('\t', line.find('\t') + 1);
        out.push_back(second_tab == std::string::npos ? "<malformed> " + line
                                                      : line.substr(second_tab + 1));
    }
    return out;
}

// Both ends are included: 3 to 6 gives four subjects, and from above to gives none.
std::vector<std::string> series(const std::string& group, int from, int to)
{
    std::vector<std::string> out;
    for (int k = from; k <= to; ++k)
        out.push_back("Article number " + std::to_string(k) + " of " + group);
    return out;
}

// Runs one of the news server script's commands on the test instance.
void news_server(const std::vector<std::string>& args)
{
    // The script takes its command first, then the state folder, then the command's own arguments,
    // so args must hold at least the command.
    std::vector<std::string> argv = {"/bin/bash", KESTROVA_SOURCE_DIR "/scripts/news-server.sh",
                                     args[0], state};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    program_result r = run_program(argv);
    ASSERT_EQ(r.exit_status, 0) << r.err;
}

// Makes more posts for a group and puts them on the server.
void post_series(const std::string& group, int count, int first)
{
    std::string outdir = state + "/posts-more";
    program_result made =
        run_program({"/usr/bin/env", "python3", KESTROVA_SOURCE_DIR "/scripts/sample-posts.py",
                     outdir, "series", group, std::to_string(count), std::to_string(first)});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    std::vector<std::string> args = {"post"};
    // The generator prints the path of each post it made on a line of its own; these become the
    // arguments of "post".
    for (const auto& f : lines_of(made.out))
        args.push_back(f);
    news_server(args);
}

std::string message_id_of(const std::string& article_path)
{
    for (const auto& line : lines_of(slurp(article_path)))
        if (line.rfind("Message-ID: ", 0) == 0)
            return line.substr(12);
    return {};
}

class EndToEnd : public ::testing::Test {
  protected:
    std::string dir;
    int port = 0;

    void SetUp() override
    {
        char tmpl[] = "/tmp/kestrova-e2e-XXXXXX";
        dir = ::mkdtemp(tmpl);
        port = port_of("port");
    }
    void TearDown() override { fs::remove_all(dir); }

    // Port 0 stands for the fixture's own port. The same text names the server's folder inside
    // dir.
    std::string server_name(int p = 0) const { return "127.0.0.1:" + std::to_string(p ? p : port); }

    program_result cli(std::vector<std::string> args, int p = 0, std::vector<std::string> env = {})
    {
        std::vector<std::string> argv = {KESTROVA_CLI, "-C", dir, "-s", server_name(p)};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, env);
    }
};

} // namespace e2e

using namespace e2e;

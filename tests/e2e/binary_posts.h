// The build's binary fixtures (tests/fixtures/make_binary_fixtures.sh: yEnc
// posts by yencode, nyuu's set and NZB, uuencode, par2) posted to the real
// news server by the end-to-end tests, each test into a group of its own
// with Message-IDs of its own. The including test defines
// KESTROVA_BINARY_FIXTURES (the fixtures folder of the build).
#pragma once

#include "e2e_support.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace e2e {

inline const std::string fixtures = KESTROVA_BINARY_FIXTURES;

struct fixture_post {
    std::string file;       // under fixtures/posts
    std::string tag;        // made part of the Message-ID, so that reposts differ
    bool flip_byte = false; // change one data byte of the body
};

// The post as a server is to get it: in `group`, its Message-ID made unique
// with `tag`, a Path header of its own.
inline std::string rewritten(const fixture_post& p, const std::string& group)
{
    std::string post = slurp(fixtures + "/posts/" + p.file);
    std::size_t body = post.find("\n\n");
    std::string head = post.substr(0, body + 1);
    std::string rest = post.substr(body + 2);
    std::string out = "Path: fixtures!not-for-mail\n";
    for (const auto& line : lines_of(head)) {
        if (line.rfind("Newsgroups:", 0) == 0)
            out += "Newsgroups: " + group + "\n";
        else if (line.rfind("Message-ID:", 0) == 0)
            out +=
                line.substr(0, line.find('@')) + "." + p.tag + line.substr(line.find('@')) + "\n";
        else if (line.rfind("Path:", 0) != 0)
            out += line + "\n";
    }
    if (p.flip_byte) {
        // A data byte well inside a line, neither it nor its successor a
        // byte yEnc escapes, not after an escape.
        auto plain = [](char ch) { return std::strchr("=\r\n\t .", ch) == nullptr && ch != 0; };
        std::size_t at = rest.size() / 2;
        while (!plain(rest[at]) || !plain(static_cast<char>(rest[at] + 1)) || rest[at - 1] == '=' ||
               rest[at - 1] == '\n')
            ++at;
        rest[at] = static_cast<char>(rest[at] + 1);
    }
    return out + "\n" + rest;
}

// An NZB of the build's fixtures with the Message-IDs of this run's posts.
inline std::string tagged_nzb(const std::string& nzb_file, const std::string& tag)
{
    std::string nzb;
    std::string original = slurp(fixtures + "/" + nzb_file);
    const std::string end = "@example.test</segment>";
    for (std::size_t at = 0;;) {
        std::size_t hit = original.find(end, at);
        nzb += original.substr(at, hit - at);
        if (hit == std::string::npos)
            break;
        nzb += "." + tag + end;
        at = hit + end.size();
    }
    return nzb;
}

inline std::string id_of(const fixture_post& p)
{
    std::string id = message_id_of(fixtures + "/posts/" + p.file);
    return id.substr(0, id.find('@')) + "." + p.tag + id.substr(id.find('@'));
}

inline std::vector<std::string> nyuu_posts()
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(fixtures + "/posts/nyuu"))
        out.push_back("nyuu/" + e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Unique across runs against one server, whose history keeps every id:
// the process and the moment (process numbers come round again).
inline std::string run_tag()
{
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::to_string(::getpid()) + "x" +
           std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

// Posts the fixtures to `group`, each rewritten, through files in `dir`.
inline void post_fixtures(const std::vector<fixture_post>& posts, const std::string& group,
                          const std::string& dir)
{
    std::vector<std::string> args = {"post"};
    for (std::size_t i = 0; i < posts.size(); ++i) {
        std::string path = dir + "/post-" + std::to_string(i) + ".txt";
        std::ofstream(path, std::ios::binary) << rewritten(posts[i], group);
        args.push_back(path);
    }
    news_server(args);
}

} // namespace e2e

// Helpers for Get Articles conversations: a header file written by hand,
// articles as a server sends them (CR LF, dot-stuffed, end marker), and a
// fixture that starts the conversation and carries it to its first ARTICLE.
#pragma once

#include "engine_test.h"

#include <string>
#include <vector>

struct header_record {
    unsigned number;
    std::string subject;
    unsigned lines = 0;
    std::string date = "5 Feb 2000";
    std::string sender = "Dana Whitfield <dana@example.net>";
    unsigned long long bytes = 100; // the article's size as the overview gave it (0: none)
};

// "<server>/<newsgroup>.log": the range line, then one record per header.
void write_header_file(const std::string& path, const std::vector<header_record>& records);
// A text with LF line ends as the server sends it after "220": CR LF line
// ends, a leading dot doubled, then the end marker.
std::string article_lines(std::string_view text);
// The reply to "ARTICLE n" with the article.
std::string article_reply(unsigned number, std::string_view text);
// Body lines of an article text (after its first empty line).
unsigned body_line_count(std::string_view text);

struct ArticlesTest : EngineTest {
    const std::string header_path = "newshost/alt.test.log";
    const std::string articles_dir = "newshost/Articles/alt.test";
    const std::string attachments_dir = "newshost/Attachments/alt.test";

    // Options for Get Articles with everything extracted.
    static conversation_options get_articles(std::string search = "*");
    // Writes the header file and runs the conversation through the greeting
    // and GROUP; returns the state once the first ARTICLE command is out (or
    // the conversation ended).
    int begin(conversation_options o, const std::vector<header_record>& records);
    // The names in a folder, sorted.
    static std::vector<std::string> names_in(const std::string& folder);
};

/*
 * Builds both sides of a Get Articles conversation, the header file on disk and the server's
 * replies, from records and LF texts. begin() writes the header file before it starts the
 * conversation, then answers GROUP with the same count and range as the file's first line. The
 * folder listing lets a test compare what was written.
 */
#include "article_conversation.h"

#include <algorithm>
#include <filesystem>

void write_header_file(const std::string& path, const std::vector<header_record>& records)
{
    // The range is taken from the first and last record, so they must be in ascending order. No
    // records give "0 1 0", with low above high.
    unsigned low = records.empty() ? 1 : records.front().number;
    unsigned high = records.empty() ? 0 : records.back().number;
    std::string text = std::to_string(records.size()) + " " + std::to_string(low) + " " +
                       std::to_string(high) + "\r\n";
    for (const auto& r : records)
        text += std::to_string(r.number) + "\t" + std::to_string(r.lines) + "\t" +
                std::to_string(r.bytes) + "\t" + r.date + "\t" + r.sender + "\t" + r.subject +
                "\r\n";
    write_file(path, text);
}

std::string article_lines(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 32 + 8);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        // A last line without LF still gets its CR LF: "a\n.b" goes out as "a\r\n..b\r\n" before
        // the marker.
        std::size_t end = lf == std::string_view::npos ? text.size() : lf;
        if (text[start] == '.')
            out += '.';
        out.append(text.substr(start, end - start));
        out += "\r\n";
        start = end + 1;
    }
    return out + ".\r\n";
}

std::string article_reply(unsigned number, std::string_view text)
{
    return "220 " + std::to_string(number) + " <" + std::to_string(number) +
           "@news.example.net> article\r\n" + article_lines(text);
}

unsigned body_line_count(std::string_view text)
{
    // Needs LF line ends. Only LFs are counted, so "H: v\n\na\nb" gives 1; end the text in LF to
    // match the lines sent.
    std::size_t blank = text.find("\n\n");
    if (blank == std::string_view::npos)
        return 0;
    std::string_view body = text.substr(blank + 2);
    return static_cast<unsigned>(std::count(body.begin(), body.end(), '\n'));
}

conversation_options ArticlesTest::get_articles(std::string search)
{
    conversation_options o;
    o.command = GET_ATTACHMENTS;
    o.search = std::move(search);
    o.article_text = 1;
    o.attachments = 1;
    o.urls = 1;
    o.make_log = 1;
    return o;
}

int ArticlesTest::begin(conversation_options o, const std::vector<header_record>& records)
{
    make_folder("newshost");
    write_header_file(header_path, records);
    start(o);
    // Any other state is returned at once, before a GROUP command is expected.
    if (serve(*server, "200 news.example.net ready (posting ok)\r\n") != WAITING_FOR_GROUP_REPLY)
        return conv.sm.nState;
    server->expect("GROUP alt.test\r\n");
    unsigned low = records.empty() ? 1 : records.front().number;
    unsigned high = records.empty() ? 0 : records.back().number;
    return serve(*server, "211 " + std::to_string(records.size()) + " " + std::to_string(low) +
                              " " + std::to_string(high) + " alt.test\r\n");
}

std::vector<std::string> ArticlesTest::names_in(const std::string& folder)
{
    std::vector<std::string> names;
    // With the error code, a folder that doesn't exist gives an empty list, not an exception.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Tool-made posts through the whole article path: the scripted server sends
// each one as the reply to ARTICLE, and every attachment must come out with
// the same bytes under the same name, the article file must hold the article
// as sent (dot-stuffing undone), and nothing else may be left.
#include "article_conversation.h"

#include <filesystem>

namespace {

std::string posts_dir()
{
    return KESTROVA_POSTS;
}

struct ToolMadePosts : ArticlesTest, ::testing::WithParamInterface<const char*> {};

TEST_P(ToolMadePosts, ComeOutIdentical)
{
    std::string name = GetParam();
    std::string post = read_file(posts_dir() + "/posts/" + name + ".txt");
    ASSERT_FALSE(post.empty()) << "fixture missing: " << name;
    std::vector<std::string> expected = names_in(posts_dir() + "/expected/" + name);

    header_record rec{1, "fixture " + name, body_line_count(post)};
    rec.bytes = post.size(); // as the overview gives it
    ASSERT_EQ(begin(get_articles(), {rec}), WAITING_FOR_ARTICLE_REPLY);
    server->expect("ARTICLE 1\r\n");
    EXPECT_EQ(serve_all(*server, article_reply(1, post)), QUITTING);
    server->expect("QUIT\r\n");
    EXPECT_TRUE(display.boxes.empty()) << display.boxes.front().text;

    std::vector<std::string> saved = names_in(attachments_dir);
    std::erase(saved, "log.txt");
    std::erase(saved, "links.html");
    EXPECT_EQ(saved, expected);
    for (const auto& file : expected) {
        std::string want = read_file(posts_dir() + "/expected/" + name + "/" + file);
        std::string got = read_file(attachments_dir + "/" + file);
        EXPECT_EQ(got.size(), want.size()) << file;
        EXPECT_TRUE(got == want) << file << " differs";
    }

    std::string sent_text = article_lines(post);
    sent_text.resize(sent_text.size() - 3); // the end marker
    std::string unstuffed;
    for (std::size_t at = 0; at < sent_text.size();) {
        std::size_t end = sent_text.find("\r\n", at) + 2;
        std::string_view line(sent_text.data() + at, end - at);
        unstuffed.append(line.substr(line.starts_with("..") ? 1 : 0));
        at = end;
    }
    EXPECT_TRUE(read_file(articles_dir + "/Article_001.txt") == unstuffed) << "article file";
    EXPECT_EQ(status1().back(), "Saved " + std::to_string(expected.size()) +
                                    " attached files from 1 articles matching search string");
}

INSTANTIATE_TEST_SUITE_P(Posts, ToolMadePosts,
                         ::testing::Values("uu_one", "uu_two", "uu_noend", "uu_dot", "uu_size_0",
                                           "uu_size_1", "uu_size_45", "uu_size_46", "uu_size_59",
                                           "uu_size_1048576", "mime_two", "mime_xuu", "mpack",
                                           "mime_size_0", "mime_size_1", "mime_size_45",
                                           "mime_size_46", "mime_size_59", "mime_size_1048576",
                                           "mime_textplain", "mime_unquoted", "mime_rfc2231"));

} // namespace

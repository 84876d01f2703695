// When a password may go out in clear text: over TLS, to a loopback
// address (judged by the connected address, not the name), or when the user
// allowed it.
#include "platform/net/plain_login.h"

#include <gtest/gtest.h>

namespace {

TEST(PlainLogin, Decisions)
{
    using d = plain_login_decision;
    struct {
        const char* label;
        bool tls;
        const char* address;
        bool user_allows;
        // The reason counts as well as the outcome: a loopback address with the user's leave must
        // give allowed_loopback, not allowed_by_user.
        d want;
    } cases[] = {
        {"tls to a far host", true, "203.0.113.7", false, d::allowed_tls},
        {"127.0.0.1", false, "127.0.0.1", false, d::allowed_loopback},
        {"another address of 127/8", false, "127.0.0.2", false, d::allowed_loopback},
        {"top of 127/8", false, "127.255.255.254", false, d::allowed_loopback},
        {"::1", false, "::1", false, d::allowed_loopback},
        {"mapped 127.0.0.1", false, "::ffff:127.0.0.1", false, d::allowed_loopback},
        {"just below 127/8", false, "126.255.255.255", false, d::refused},
        {"just above 127/8", false, "128.0.0.0", false, d::refused},
        {"mapped far address", false, "::ffff:10.0.0.1", false, d::refused},
        {"far IPv6", false, "2001:db8::1", false, d::refused},
        {"unspecified", false, "0.0.0.0", false, d::refused},
        {"a name is not an address", false, "localhost", false, d::refused},
        {"nothing", false, "", false, d::refused},
        {"far host, user allows", false, "203.0.113.7", true, d::allowed_by_user},
        {"loopback wins over the user's leave", false, "127.0.0.1", true, d::allowed_loopback},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decide_plain_login(c.tls, c.address, c.user_allows), c.want) << c.label;
}

TEST(PlainLogin, RefusalNamesTheServerAndTheWayOut)
{
    std::string text = plain_login_refusal_text("news.example.org");
    EXPECT_NE(text.find("news.example.org is not encrypted"), std::string::npos) << text;
    EXPECT_NE(text.find("nntps://"), std::string::npos) << text;
}

} // namespace

// Texts that go into commands, ~/.netrc lookups and the private-file check
// (newslib/credentials.h, platform/secrets.h).
#include "engine_test.h"
#include "platform/secrets.h"
#include "protocol/credentials.h"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

// check_command_fields returns an empty text when the three fields may go into a command,
// otherwise the message for the first bad field in the order newsgroup, login, password. An empty
// login and password pass.
TEST(Credentials, LineBreaksAndNulNeverGoIntoACommand)
{
    struct row {
        const char* label;
        std::string newsgroup, login, password;
        const char* message;
    };
    // The NUL row passes its length, 4, because a std::string made from the bare literal would
    // stop at the NUL and hold just "pw". The last row has a line break in both newsgroup and
    // login, so its message shows which field is checked first.
    const row rows[] = {
        {"all fine", "alt.test", "joe", "s3cret pass", ""},
        {"empty login and password", "alt.test", "", "", ""},
        {"CR LF in the newsgroup", "alt.test\r\nQUIT", "", "",
         "Kestrova: The newsgroup name must be one line (no line break)"},
        {"LF in the login", "alt.test", "joe\nAUTHINFO USER eve", "",
         "Kestrova: The login name must be one line (no line break)"},
        {"CR in the password", "alt.test", "joe", "pw\r",
         "Kestrova: The password must be one line (no line break)"},
        {"NUL in the password", "alt.test", "joe", std::string("pw\0x", 4),
         "Kestrova: The password must not hold a NUL character"},
        {"the first field that fails", "a\nb", "c\nd", "",
         "Kestrova: The newsgroup name must be one line (no line break)"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(check_command_fields(r.newsgroup, r.login, r.password), r.message) << r.label;
}

TEST(Credentials, NetrcLookup)
{
    // The order and the blank line matter. joe's entry must precede ann's for the row with no
    // login to get joe, and the macro body runs until the blank line, so without that line the
    // other.example.org entry would become part of the macro.
    const std::string netrc = "# news servers\n"
                              "machine news.example.com login joe password first\n"
                              "machine news.example.com\n"
                              "    login ann\n"
                              "    password \"with blank \\\" quote\"\n"
                              "macdef init\n"
                              "machine news.example.com login mac password frommacro\n"
                              "\n"
                              "machine other.example.org password nologin\n"
                              "default login anon password guest\n";
    struct row {
        const char* label;
        const char* host;
        // Empty accepts an entry with whatever login it has. Otherwise the entry's login must
        // match or be absent, and if absent the login asked for is returned, as zed is.
        const char* login;
        bool use_default;
        bool found;
        const char* want_login;
        const char* want_password;
        bool from_default;
    };
    const row rows[] = {
        {"first entry for the host", "news.example.com", "", false, true, "joe", "first", false},
        {"entry with that login", "news.example.com", "ann", false, true, "ann",
         "with blank \" quote", false},
        {"a macro body is no entry", "news.example.com", "mac", false, false, "", "", false},
        {"an entry without a login fits any", "other.example.org", "zed", false, true, "zed",
         "nologin", false},
        {"host names are matched whole", "example.com", "", false, false, "", "", false},
        {"default only when asked for", "elsewhere.net", "", false, false, "", "", false},
        {"default", "elsewhere.net", "", true, true, "anon", "guest", true},
        {"default with another login does not fit", "elsewhere.net", "joe", true, false, "", "",
         false},
    };
    for (const auto& r : rows) {
        netrc_match m = netrc_lookup(netrc, r.host, r.login, r.use_default);
        EXPECT_EQ(m.found, r.found) << r.label;
        if (m.found && r.found) {
            EXPECT_EQ(m.login, r.want_login) << r.label;
            EXPECT_EQ(m.password, r.want_password) << r.label;
            EXPECT_EQ(m.from_default, r.from_default) << r.label;
        }
    }
    // Cut short, or words before any entry: nothing found, nothing read past the end.
    for (const char* cut : {"machine", "machine news.example.com login", "password x",
                            "machine news.example.com password \"unterminated"}) {
        netrc_match m = netrc_lookup(cut, "news.example.com", "", true);
        // The default is allowed here, yet a cut entry or a password with no machine before it
        // still gives an empty password. An opening quote with no closing one takes the text up to
        // the end, hence the one non-empty result.
        EXPECT_EQ(m.password,
                  std::string(cut).find("unterminated") != std::string::npos ? "unterminated" : "")
            << cut;
    }
}

TEST(Credentials, PrivateFileCheck)
{
    char tmpl[] = "/tmp/kestrova-netrc-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    std::string path = dir + "/.netrc";
    std::string text, message;
    EXPECT_EQ(read_private_file(path, text, message), private_file_result::missing);

    write_file(path, "machine h login u password p\n");
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(read_private_file(path, text, message), private_file_result::read) << message;
    EXPECT_EQ(text, "machine h login u password p\n");

    // Each mode adds one permission to 0600: read for the group, read for others, write for the
    // group. One such bit is enough for a refusal.
    for (unsigned mode : {0640u, 0604u, 0620u}) {
        ::chmod(path.c_str(), mode);
        EXPECT_EQ(read_private_file(path, text, message), private_file_result::refused) << mode;
        EXPECT_EQ(message,
                  path + " can be read or changed by others: not used (chmod 600 " + path + ")");
        // The successful read above left the machine line in text, so a refusal must clear it, not
        // just leave it alone.
        EXPECT_EQ(text, "");
    }
    std::filesystem::remove_all(dir);
}

TEST(Credentials, SecretTextHasAFixedCapacity)
{
    // The capacity counts characters without the ending NUL: four fit in full and a fifth is
    // refused.
    secret_text s(4);
    EXPECT_TRUE(s.assign("abcd"));
    EXPECT_STREQ(s.c_str(), "abcd");
    EXPECT_FALSE(s.append('e'));
    EXPECT_FALSE(s.assign("abcde"));
    // A refused append or assign leaves the old text whole; nothing is cut to fit.
    EXPECT_EQ(s.view(), "abcd");
    s.wipe();
    EXPECT_EQ(s.size(), 0u);
    EXPECT_STREQ(s.c_str(), "");
}

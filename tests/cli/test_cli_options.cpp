// Reading kestrova-cli's command line: what each option puts into the run,
// and every refusal with the exit it leads to.
#include "newslib.h"
#include "options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {

// Cuts a command line at blanks, as a shell would but with no quoting. Runs of blanks give no
// empty words, so an empty argument can't be written this way; tests that need one, or a line end
// inside a word, hand parse_options a list of words instead.
std::vector<std::string> split(const std::string& line)
{
    std::vector<std::string> out;
    std::string word;
    for (char c : line) {
        if (c == ' ') {
            if (!word.empty())
                out.push_back(word);
            word.clear();
        } else {
            // The conditional is worked out before the +=, so one character is added either way:
            // "a~QUIT" becomes the single word "a QUIT", and "~" alone becomes a word of one
            // space.
            word += c == '~' ? ' ' : c; // '~' stands for a space inside a word
        }
    }
    // The last word has no blank after it to push it out; without this "list-newsgroups -s" would
    // lose its "-s".
    if (!word.empty())
        out.push_back(word);
    return out;
}

} // namespace

// One line mixes short and long options, a value after a blank and one after '=', and options
// before, between and after the plain words. The plain words keep their order whatever stands
// between them: command, newsgroup, pattern.
TEST(CliOptions, WhatEachOptionSets)
{
    cli_options o;
    std::string error;
    // ASSERT rather than EXPECT: after a refusal the fields below would mean nothing, and the
    // error text says why the line was refused.
    ASSERT_EQ(parse_options(split("get-articles -s news.example.com:1190 alt.bin *.JPG -d 3 "
                                  "--text --urls --no-attachments --no-log --no-duplicates "
                                  "-u joe -C /tmp/work -q --timeout=7"),
                            o, error),
              parse_result::run)
        << error;
    EXPECT_EQ(o.command, GET_ATTACHMENTS);
    EXPECT_EQ(o.server, "news.example.com:1190"); // the folder is named as typed
    // The typed name is also split at its colon: "news.example.com:1190" gives this host and port
    // 1190, while o.server keeps both.
    EXPECT_EQ(o.host, "news.example.com");
    EXPECT_EQ(o.port, 1190);
    EXPECT_EQ(o.newsgroup, "alt.bin");
    EXPECT_EQ(o.pattern, "*.JPG");
    // -d 3 sets two fields, the switch that limits by age and the number of days; the defaults
    // test shows the switch off when no -d is given.
    EXPECT_TRUE(o.past_days);
    EXPECT_EQ(o.days, 3);
    EXPECT_TRUE(o.article_text);
    EXPECT_TRUE(o.urls);
    // Turning attachments off passes here because --text and --urls still leave something to
    // extract. Without them the same option is refused, as the "nothing to extract" row of
    // Refusals shows.
    EXPECT_FALSE(o.attachments);
    EXPECT_FALSE(o.make_log);
    EXPECT_TRUE(o.dont_save_dups);
    EXPECT_EQ(o.login, "joe");
    EXPECT_EQ(o.dir, "/tmp/work");
    EXPECT_TRUE(o.quiet);
    EXPECT_EQ(o.timeout_seconds, 7);
}

TEST(CliOptions, DefaultsAreTheWindowsStart)
{
    cli_options o;
    std::string error;
    // The option comes before the command here, and the server is an IPv6 address. Its brackets
    // keep the colons of ::1 from being read as the start of a port, and they are gone from
    // o.host.
    ASSERT_EQ(parse_options(split("--server=[::1] show-headers alt.test"), o, error),
              parse_result::run)
        << error;
    EXPECT_EQ(o.command, SHOW_HEADERS);
    EXPECT_EQ(o.host, "::1");
    EXPECT_EQ(o.port, 0);      // the "nntp" service's port
    EXPECT_FALSE(o.past_days); // "All"
    EXPECT_TRUE(o.attachments);
    EXPECT_FALSE(o.article_text);
    EXPECT_FALSE(o.urls);
    EXPECT_TRUE(o.make_log);
    EXPECT_FALSE(o.dont_save_dups);
    EXPECT_EQ(o.timeout_seconds, 120);
    EXPECT_EQ(o.newest, 0u); // every header
    EXPECT_EQ(o.max_article_mib, 64u);
}

// The two ends of the accepted range, 1 and 1048576 (2 to the 20th) MiB, once with a blank before
// the value and once with '='. Refusals tries their outer neighbours, 0 and 1048577, so a changed
// limit has to be changed in both places.
TEST(CliOptions, MaxArticleSizeInMebibytes)
{
    cli_options o;
    std::string error;
    ASSERT_EQ(parse_options(split("-s h --max-article-size 1 get-articles g p"), o, error),
              parse_result::run)
        << error;
    EXPECT_EQ(o.max_article_mib, 1u);
    // The same object is parsed into again, so the second value has to replace the 1 left by the
    // first.
    ASSERT_EQ(parse_options(split("-s h --max-article-size=1048576 get-articles g p"), o, error),
              parse_result::run)
        << error;
    EXPECT_EQ(o.max_article_mib, 1048576u);
}

// 9223372036854775807 is 2 to the 63rd less 1, the largest signed 64-bit number. It must arrive
// whole; one more is refused in Refusals ("newest too big").
TEST(CliOptions, NewestTakesA64BitCount)
{
    cli_options o;
    std::string error;
    ASSERT_EQ(parse_options(split("-s h --newest 9223372036854775807 show-headers g"), o, error),
              parse_result::run)
        << error;
    EXPECT_EQ(o.newest, 9223372036854775807ULL);
}

TEST(CliOptions, SecureConnectionOptions)
{
    struct {
        const char* line;
        const char* folder;
        const char* host;
        unsigned short port; // 0: the nntp service's
        // The rows fill these in this order: true, false, true, false means TLS from the first
        // byte, no STARTTLS, compression on, no plain login. Compression is on unless
        // --no-compress turns it off.
        bool implicit_tls, starttls, compress, plain_login;
        const char* ca_file;
    } cases[] = {
        {"-s nntps://news.example.com list-newsgroups", "news.example.com", "news.example.com", 563,
         true, false, true, false, ""},
        {"-s NNTPS://news.example.com:5563/ --ca-file ca.pem list-newsgroups",
         "news.example.com:5563", "news.example.com", 5563, true, false, true, false, "ca.pem"},
        {"-s nntps://[::1]:5563 list-newsgroups", "[::1]:5563", "::1", 5563, true, false, true,
         false, ""},
        {"-s news.example.com --starttls --no-compress --plain-login list-newsgroups",
         "news.example.com", "news.example.com", 0, false, true, false, true, ""},
        {"-s nntp://news.example.com:119 list-newsgroups", "news.example.com:119",
         "news.example.com", 119, false, false, true, false, ""},
    };
    for (const auto& c : cases) {
        // A fresh object for each row, so that a switch set by one line can't make a later row
        // pass or fail.
        cli_options o;
        std::string error;
        ASSERT_EQ(parse_options(split(c.line), o, error), parse_result::run) << c.line << error;
        EXPECT_EQ(o.server, c.folder) << c.line;
        EXPECT_EQ(o.host, c.host) << c.line;
        EXPECT_EQ(o.port, c.port) << c.line;
        EXPECT_EQ(o.implicit_tls, c.implicit_tls) << c.line;
        EXPECT_EQ(o.starttls, c.starttls) << c.line;
        EXPECT_EQ(o.compress, c.compress) << c.line;
        EXPECT_EQ(o.plain_login, c.plain_login) << c.line;
        EXPECT_EQ(o.ca_file, c.ca_file) << c.line;
    }
}

// Neither line names a server, and the first has no command either, yet neither is refused: asking
// for help or the version goes ahead of the checks for what a run needs.
TEST(CliOptions, HelpAndVersionNeedNoCommand)
{
    cli_options o;
    std::string error;
    EXPECT_EQ(parse_options({"--help"}, o, error), parse_result::help);
    cli_options p;
    EXPECT_EQ(parse_options({"list-newsgroups", "--version"}, p, error), parse_result::version);
}

// Looks for each name as plain text anywhere in the help, so the environment variable, the URL
// scheme and the three commands can stand in the same list. The list is kept by hand: an option
// added to the parser is checked only once it is added here too.
TEST(CliOptions, HelpDocumentsEveryOption)
{
    std::string help = usage_text();
    for (const char* option :
         {"--server",           "--days",          "--text",          "--urls",
          "--no-attachments",   "--no-log",        "--no-duplicates", "--user",
          "KESTROVA_PASSWORD",  "--dir",           "--quiet",         "--help",
          "--version",          "--timeout",       "--newest",        "--starttls",
          "--ca-file",          "--no-compress",   "--plain-login",   "nntps://",
          "--max-article-size", "list-newsgroups", "show-headers",    "get-articles"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
}

TEST(CliOptions, Refusals)
{
    // No servers file but the test's own (none): the user's would give a server.
    std::string before = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    // An array, not a pointer to a literal, because mkdtemp writes the name it chose over the X's.
    char config[] = "/tmp/kestrova-options-XXXXXX";
    ASSERT_NE(mkdtemp(config), nullptr);
    // The old value was copied into a string above, before this call can overwrite what getenv
    // pointed to. The new folder is empty, so "no server" can't be met by a file from the tester's
    // own home.
    setenv("XDG_CONFIG_HOME", config, 1);
    struct row {
        const char* label;
        const char* line;
        const char* message; // start of the first line printed
    };
    // Each line is meant to break one rule, and the start of the message shows which one was
    // noticed. "-d -1" must be read as a bad value of --days, not as an unknown option -1.
    // "show-headers ~" gives a newsgroup of one space, which gets the message about names, not the
    // one about missing words.
    const row rows[] = {
        {"no command", "-s host", "kestrova-cli: no command given"},
        {"unknown command", "-s host fetch", "kestrova-cli: unknown command fetch"},
        {"unknown option", "-s host --colour list-newsgroups", "kestrova-cli: unknown option"},
        {"missing value", "list-newsgroups -s", "kestrova-cli: -s needs a value"},
        {"flag with a value", "-s host --text=1 get-articles g p", "kestrova-cli: --text takes"},
        {"extra word", "-s host list-newsgroups alt.test", "kestrova-cli: list-newsgroups takes"},
        {"missing pattern", "-s host get-articles alt.test", "kestrova-cli: get-articles takes"},
        {"bad days", "-s host -d x show-headers g", "kestrova-cli: --days"},
        {"negative days", "-s host -d -1 show-headers g", "kestrova-cli: --days"},
        {"bad timeout", "-s host --timeout 0 list-newsgroups", "kestrova-cli: --timeout"},
        {"newest zero", "-s host --newest 0 show-headers g", "kestrova-cli: --newest"},
        {"newest too big", "-s host --newest 9223372036854775808 show-headers g",
         "kestrova-cli: --newest"},
        {"newest not a number", "-s host --newest 5k show-headers g", "kestrova-cli: --newest"},
        {"article size zero", "-s host --max-article-size 0 get-articles g p",
         "kestrova-cli: --max-article-size"},
        {"article size too big", "-s host --max-article-size 1048577 get-articles g p",
         "kestrova-cli: --max-article-size"},
        {"article size not a number", "-s host --max-article-size 2G get-articles g p",
         "kestrova-cli: --max-article-size"},
        {"no server", "list-newsgroups", "Kestrova: Please enter the name of a news server"},
        {"empty newsgroup", "-s host show-headers ~", "kestrova-cli: a newsgroup name"},
        {"nothing to extract", "-s host --no-attachments get-articles g p",
         "NNTP Info: You must check one of the check boxes"},
        {"bad port", "-s host:0 list-newsgroups", "kestrova-cli: --server takes"},
        {"port not a number", "-s host:nntp list-newsgroups", "kestrova-cli: --server takes"},
        {"unclosed bracket", "-s [::1 list-newsgroups", "kestrova-cli: --server takes"},
        // Names that would leave the working folder or add a command.
        {"server climbs out", "-s .. list-newsgroups", "kestrova-cli: a server name"},
        {"server with a slash", "-s a/b list-newsgroups", "kestrova-cli: a server name"},
        {"newsgroup with a slash", "-s host show-headers ../etc", "kestrova-cli: a newsgroup"},
        {"newsgroup with a space", "-s host show-headers a~QUIT", "kestrova-cli: a newsgroup"},
        {"login with a space", "-s host -u a~b list-newsgroups", "kestrova-cli: a login name"},
        {"STARTTLS inside TLS", "-s nntps://host --starttls list-newsgroups",
         "kestrova-cli: --starttls is for plain NNTP"},
        {"nntps without a name", "-s nntps:// list-newsgroups", "kestrova-cli: --server takes"},
        {"nntps with a path", "-s nntps://host/group list-newsgroups",
         "kestrova-cli: a server name"},
        {"empty CA file", "-s host --ca-file= list-newsgroups", "kestrova-cli: --ca-file"},
    };
    for (const auto& r : rows) {
        cli_options o;
        std::string error;
        EXPECT_EQ(parse_options(split(r.line), o, error), parse_result::usage_error) << r.label;
        // rfind with position 0 can match only at the very start, so this tests a prefix: the rest
        // of the message may be reworded without touching the table.
        EXPECT_EQ(error.rfind(r.message, 0), 0u) << r.label << ": " << error;
    }
    // An empty text stands for "was not set", so a variable that was set but empty ends up unset;
    // the XDG rules treat the two alike.
    if (before.empty())
        unsetenv("XDG_CONFIG_HOME");
    else
        setenv("XDG_CONFIG_HOME", before.c_str(), 1);
    // rmdir removes only an empty folder, which is enough because the test itself puts nothing in
    // it.
    rmdir(config);
}

// The words are given as a list because split() can't produce the empty one. The whole message is
// compared here, not just its start.
TEST(CliOptions, EmptyPatternIsTheWindowsRefusal)
{
    cli_options o;
    std::string error;
    EXPECT_EQ(parse_options({"-s", "host", "get-articles", "alt.test", ""}, o, error),
              parse_result::usage_error);
    EXPECT_EQ(error, "Kestrova: Please enter a search string");
}

// CR LF ends a command line in NNTP, so a text holding one could turn into two lines, the second
// being QUIT, if it were sent to a server.
TEST(CliOptions, PatternWithLineEndIsRefused)
{
    cli_options o;
    std::string error;
    EXPECT_EQ(parse_options({"-s", "host", "get-articles", "alt.test", "a\r\nQUIT"}, o, error),
              parse_result::usage_error);
}

TEST(CliOptions, LongTextsAreRefusedNotCut)
{
    cli_options o;
    std::string error;
    // Exactly BUFSIZE characters: with its closing zero such a text needs BUFSIZE + 1 bytes, so
    // this is the shortest one that no longer fits a buffer of that size. The login below is
    // measured against SHORTBUFSIZE in the same way.
    std::string group(BUFSIZE, 'g');
    EXPECT_EQ(parse_options({"-s", "host", "show-headers", group}, o, error),
              parse_result::usage_error);
    cli_options p;
    EXPECT_EQ(parse_options({"-s", "host", "-u", std::string(SHORTBUFSIZE, 'u'), "list-newsgroups"},
                            p, error),
              parse_result::usage_error);
}

// A pattern that begins with a dash would be taken for an option; after "--" it is a plain word
// like the newsgroup before it.
TEST(CliOptions, DoubleDashEndsOptions)
{
    cli_options o;
    std::string error;
    ASSERT_EQ(parse_options({"-s", "host", "get-articles", "--", "alt.test", "-draft-*"}, o, error),
              parse_result::run)
        << error;
    EXPECT_EQ(o.pattern, "-draft-*");
}

// The servers of a run: each -s as the servers file has it, else as typed;
// without -s, the file's servers in order; --connections over the file's
// counts; the options that say how to reach a server apply to each.
TEST(CliOptions, ServersFromTheCommandLineAndTheServersFile)
{
    char tmpl[] = "/tmp/kestrova-options-XXXXXX";
    std::string folder = ::mkdtemp(tmpl);
    std::string file = folder + "/servers";
    {
        std::FILE* f = std::fopen(file.c_str(), "w");
        // The first section sets everything the rows look at; the second leaves out connections
        // and login, so rows that use it see the defaults, 4 connections and an empty login.
        std::fputs("[nntps://news.example.com]\nconnections = 20\nlogin = alice\n"
                   "[fill.example.net:1190]\nstarttls = yes\n",
                   f);
        // Closing writes out the buffered text; before that the parser could find the file empty.
        std::fclose(f);
    }
    // The part of a server_entry that the rows compare, in the order in which the braces below
    // fill it.
    struct server {
        std::string folder;
        tls_mode tls;
        std::string login;
        unsigned connections;
    };
    struct row {
        const char* label;
        std::string line;
        std::vector<server> plan;
    };
    const row rows[] = {
        {"both named, as the file has them",
         "-s news.example.com -s fill.example.net:1190 get-nzb x.nzb",
         {{"news.example.com", tls_mode::implicit, "alice", 20},
          {"fill.example.net:1190", tls_mode::starttls, "", 4}}},
        {"none named: the file's, in order",
         "get-nzb x.nzb",
         {{"news.example.com", tls_mode::implicit, "alice", 20},
          {"fill.example.net:1190", tls_mode::starttls, "", 4}}},
        {"the fill server first, its --connections over the file's",
         "-s fill.example.net:1190 -s nntps://news.example.com --connections 2 -u bob get-nzb "
         "x.nzb",
         {{"fill.example.net:1190", tls_mode::starttls, "bob", 2},
          {"news.example.com", tls_mode::implicit, "alice", 2}}},
        {"one not in the file, with --starttls",
         "-s other.example.org --starttls show-headers g",
         {{"other.example.org", tls_mode::starttls, "", 4}}},
    };
    for (const auto& r : rows) {
        cli_options o;
        std::string error;
        // The file option goes in front of each row's own words. split() leaves the path whole,
        // since it has neither a blank nor a '~' in it.
        ASSERT_EQ(parse_options(split("--servers-file " + file + " " + r.line), o, error),
                  parse_result::run)
            << r.label << ": " << error;
        // The sizes must agree before the loop below, which indexes the parsed servers by the
        // expected count.
        ASSERT_EQ(o.plan.servers.size(), r.plan.size()) << r.label;
        for (std::size_t k = 0; k < r.plan.size(); ++k) {
            const server_entry& got = o.plan.servers[k];
            EXPECT_EQ(got.folder, r.plan[k].folder) << r.label << " #" << k;
            EXPECT_EQ(got.tls, r.plan[k].tls) << r.label << " #" << k;
            EXPECT_EQ(got.login, r.plan[k].login) << r.label << " #" << k;
            EXPECT_EQ(got.connections, r.plan[k].connections) << r.label << " #" << k;
        }
        // The primary's fields are what the rest of the run reads.
        EXPECT_EQ(o.server, r.plan[0].folder) << r.label;
        EXPECT_EQ(o.login, r.plan[0].login) << r.label;
    }

    const std::pair<const char*, std::string> refused[] = {
        {"a server given twice", "-s a.example -s nntp://a.example get-nzb x.nzb"},
        {"a fill server that is no server name", "-s a.example -s b~c get-nzb x.nzb"},
        {"a servers file with a password", "--servers-file " + folder + "/bad get-nzb x.nzb"},
    };
    {
        // Written before the loop runs, since the last row's line already names this path.
        std::FILE* f = std::fopen((folder + "/bad").c_str(), "w");
        std::fputs("[a.example]\npassword = hunter2\n", f);
        std::fclose(f);
    }
    for (const auto& [label, line] : refused) {
        cli_options o;
        std::string error;
        EXPECT_EQ(parse_options(split("--servers-file " + file + " " + line), o, error),
                  parse_result::usage_error)
            << label;
    }
    std::filesystem::remove_all(folder);
}

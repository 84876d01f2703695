// kestrova-cli's handling of what could be lost or leak: Ctrl-C against a
// server that never lets the socket go idle, a closed or full stdout, the
// password prompt interrupted on a real terminal, unsafe login names and
// newsgroups, and the password from ~/.netrc.
#include "driver.h"
#include "run_program.h"
#include "tcp_script_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

const std::string greeting = "201 news.example.com ready (no posting)\r\n";

bool contains(const std::string& haystack, const std::string& needle)
{
    return haystack.find(needle) != std::string::npos;
}

class CliSafety : public ::testing::Test {
  protected:
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/kestrova-safety-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::vector<std::string> cli(int port, std::vector<std::string> args)
    {
        // The scripts play conversations without CAPABILITIES.
        std::vector<std::string> argv = {
            KESTROVA_CLI, "-C", dir, "--no-compress", "-s", "127.0.0.1:" + std::to_string(port)};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    std::string quoted(const std::vector<std::string>& argv)
    {
        std::string s;
        for (const auto& a : argv)
            s += "'" + a + "' ";
        return s;
    }
};

// An overview far larger than the socket's buffers, sent in one go: the
// socket is readable at every wait until the client has read it all, and the
// client's work per line keeps it behind the server.
constexpr unsigned overview_lines = 300000;
std::string huge_overview()
{
    std::string xover = "224 Overview information follows\r\n";
    for (unsigned i = 1; i <= overview_lines; ++i) {
        std::string n = std::to_string(i);
        xover += n + "\tPart " + n +
                 " of the set\tDana <dana@example.net>\t"
                 "Sat, 05 Feb 2000 09:00:00 +0000\t<" +
                 n + "@example.net>\t\t1200\t20\t\r\n";
    }
    return xover + ".\r\n";
}

} // namespace

// The mechanism under the program test below: a SIGINT that came while it
// was blocked (a wait that returned ready at once never lets it in) is
// counted after the wait all the same.
TEST(CliInterrupts, PendingSignalsAreTakenAfterAWait)
{
    sigset_t old_mask;
    struct sigaction old_int {
    }, old_term{};
    ::sigaction(SIGINT, nullptr, &old_int);
    ::sigaction(SIGTERM, nullptr, &old_term);
    ::sigprocmask(SIG_SETMASK, nullptr, &old_mask);
    install_interrupt_handlers();
    cli_interrupts = 0;
    ::raise(SIGINT);
    EXPECT_EQ(cli_interrupts, 0) << "blocked outside the wait";
    take_pending_interrupts();
    EXPECT_EQ(cli_interrupts, 1);
    ::raise(SIGTERM);
    ::raise(SIGINT);
    take_pending_interrupts();
    EXPECT_EQ(cli_interrupts, 3);
    take_pending_interrupts();
    EXPECT_EQ(cli_interrupts, 3) << "each is counted once";
    sigset_t pending;
    ::sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGINT));
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    cli_interrupts = 0;
}

TEST_F(CliSafety, InterruptGetsInWhileTheServerKeepsSending)
{
    // One overview range (the fetch asks for 100,000 articles at most at a
    // time); the server sends more lines than that, which are dropped.
    std::string last = "100000";
    tcp_script_server server(
        {say(greeting), hear("GROUP alt.test\r\n"),
         say("211 " + last + " 1 " + last + " alt.test\r\n"), hear("LIST OVERVIEW.FMT\r\n"),
         say("215 Order of fields in overview database.\r\nSubject:\r\nFrom:\r\nDate:\r\n"
             "Message-ID:\r\nReferences:\r\nBytes:\r\nLines:\r\nXref:full\r\n.\r\n"),
         hear("XOVER 1-" + last + "\r\n"), say(huge_overview()), hear("QUIT\r\n")});
    running_program p(cli(server.port(), {"show-headers", "alt.test"}));
    ASSERT_TRUE(p.wait_for_err("headers", 20000)) << p.err_so_far();
    p.signal(SIGINT);
    program_result r = p.finish();
    server.wait_done();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(contains(r.err, "Got quit signal")) << r.err;
    // Stopped part way: not every header was fetched and listed.
    std::size_t listed = static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
    EXPECT_LT(listed, overview_lines) << r.err;
}

TEST_F(CliSafety, OutputThatCannotBeWrittenEndsTheRunWithStatusOne)
{
    std::vector<script_step> script = {say(greeting),    hear("LIST NEWSGROUPS\r\n"),
                                       wait_ms(300),     say("215 list\r\nalt.a\r\nalt.b\r\n.\r\n"),
                                       hear("QUIT\r\n"), say("205 bye\r\n")};
    {
        tcp_script_server server(script);
        program_result r =
            run_program({"/bin/sh", "-c",
                         "exec " + quoted(cli(server.port(), {"list-newsgroups"})) + ">/dev/full"});
        server.wait_done();
        EXPECT_EQ(r.exit_status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, "kestrova-cli: can't write the output: No space left on "
                                    "device\n"))
            << r.err;
    }
    {
        // The reader is gone before the list comes: no death by SIGPIPE, no
        // message, status 1.
        tcp_script_server server(script);
        program_result r = run_program({"/bin/bash", "-c",
                                        quoted(cli(server.port(), {"-q", "list-newsgroups"})) +
                                            " | true; echo \"${PIPESTATUS[0]}\""});
        server.wait_done();
        EXPECT_EQ(r.out, "1\n") << r.err;
        EXPECT_FALSE(contains(r.err, "can't write")) << r.err;
    }
    program_result help =
        run_program({"/bin/sh", "-c", "exec '" KESTROVA_CLI "' --help >/dev/full"});
    EXPECT_EQ(help.exit_status, 1);
}

TEST_F(CliSafety, UnsafeNamesAreRefusedBeforeAnythingIsSent)
{
    struct row {
        const char* label;
        std::vector<std::string> args;
        const char* message;
    };
    const row rows[] = {
        {"CR LF in -u", {"-u", "joe\r\nLIST", "list-newsgroups"}, "login name"},
        {"LF in -u", {"-u", "joe\nx", "list-newsgroups"}, "login name"},
        {"CR LF in the newsgroup", {"show-headers", "alt.test\r\nQUIT"}, "newsgroup name"},
        {"LF in the newsgroup", {"get-articles", "alt.test\nx", "*"}, "newsgroup name"},
    };
    // Port 1: nothing listens there; a refusal comes before any connection.
    for (const auto& r : rows) {
        std::vector<std::string> argv = {KESTROVA_CLI, "-C", dir, "-s", "127.0.0.1:1"};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        program_result p = run_program(argv, {"KESTROVA_PASSWORD=pw"});
        EXPECT_EQ(p.exit_status, 2) << r.label << "\n" << p.err;
        EXPECT_TRUE(contains(p.err, r.message)) << r.label << "\n" << p.err;
        EXPECT_FALSE(contains(p.err, "connect")) << r.label << "\n" << p.err;
    }
    // A password with a line break never goes out either.
    program_result p =
        run_program({KESTROVA_CLI, "-C", dir, "-s", "127.0.0.1:1", "-u", "joe", "list-newsgroups"},
                    {"KESTROVA_PASSWORD=pw\r\nQUIT"});
    EXPECT_EQ(p.exit_status, 2) << p.err;
    EXPECT_TRUE(contains(p.err, "The password must be one line")) << p.err;
}

TEST_F(CliSafety, PasswordFromNetrc)
{
    std::string home = dir + "/home";
    std::filesystem::create_directory(home);
    std::string netrc = home + "/.netrc";
    {
        std::ofstream(netrc) << "machine elsewhere login x password y\n"
                                "machine 127.0.0.1 login joe password from-netrc\n";
    }
    std::vector<script_step> login = {
        say(greeting),
        hear("LIST NEWSGROUPS\r\n"),
        say("480 Read access denied\r\n"),
        hear("AUTHINFO USER joe\r\n"),
        say("381 PASS required\r\n"),
        hear("AUTHINFO PASS from-netrc\r\n"),
        say("281 Authentication succeeded\r\n"),
        hear("LIST NEWSGROUPS\r\n"),
        say("215 list\r\nalt.a\r\n.\r\n"),
        hear("QUIT\r\n"),
    };
    // KESTROVA_PASSWORD empty counts as unset, whatever the test inherited.
    std::vector<std::string> no_password = {"HOME=" + home, "KESTROVA_PASSWORD="};
    ::chmod(netrc.c_str(), 0600);
    for (bool with_user : {true, false}) {
        tcp_script_server server(login);
        std::vector<std::string> args = {"list-newsgroups"};
        if (with_user)
            args = {"-u", "joe", "list-newsgroups"};
        program_result r = run_program(cli(server.port(), args), no_password);
        server.wait_done();
        EXPECT_EQ(server.failures(), "") << with_user;
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_FALSE(contains(r.err + r.out, "from-netrc"));
    }
    // Readable by others: not used, and said so; no terminal to ask on.
    ::chmod(netrc.c_str(), 0644);
    program_result r =
        run_program({KESTROVA_CLI, "-C", dir, "-s", "127.0.0.1:1", "-u", "joe", "list-newsgroups"},
                    no_password);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_TRUE(contains(r.err, netrc + " can be read or changed by others: not used")) << r.err;
    EXPECT_TRUE(contains(r.err, "-u needs a password")) << r.err;
}

// Ctrl-C at the password prompt on a real terminal (a pseudo-terminal): the
// echo is back on afterwards and the run ends by that signal.
TEST_F(CliSafety, InterruptedPromptPutsTheEchoBack)
{
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::unsetenv("KESTROVA_PASSWORD");
        ::setenv("HOME", "/nonexistent", 1);
        ::execl(KESTROVA_CLI, KESTROVA_CLI, "-s", "127.0.0.1:1", "-u", "joe", "list-newsgroups",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string seen;
    bool prompted = false;
    for (int i = 0; i < 100 && !prompted; ++i) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char buf[256];
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0)
                seen.append(buf, static_cast<std::size_t>(n));
        }
        prompted = contains(seen, "Password for joe on 127.0.0.1:1: ");
    }
    ASSERT_TRUE(prompted) << seen;
    termios during{};
    ASSERT_EQ(::tcgetattr(master, &during), 0);
    EXPECT_FALSE(during.c_lflag & ECHO) << "echo is off while the password is typed";
    (void)!::write(master, "sec", 3); // part of a password, then Ctrl-C
    ::usleep(100 * 1000);
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    termios after{};
    ASSERT_EQ(::tcgetattr(master, &after), 0);
    EXPECT_TRUE(after.c_lflag & ECHO) << "echo is back on";
    ::close(master);
}

// kestrova-cli against a real news server: a private INN instance started by
// the test run (server.sh), holding groups loaded with posts that real
// encoders made (uuencode, Python's email package, mpack). Each test works in
// a working folder of its own; tests that change a group on the server own
// that group.
//
// This file: the newsgroup list and the login outcomes.
#include "e2e_support.h"

TEST_F(EndToEnd, ListNewsgroupsSortedByName)
{
    program_result r = cli({"list-newsgroups"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // INN answers with the descriptions file in the order groups were made;
    // the list comes out sorted, without the group anonymous readers may
    // not read.
    EXPECT_EQ(r.out, "control\tVarious control messages (no posting)\n"
                     "control.cancel\tCancel messages (no posting)\n"
                     "junk\tUnfiled articles (no posting)\n"
                     "kestrova.big\tMany articles\n"
                     "kestrova.binaries\tFiles made by real encoders\n"
                     "kestrova.dates\tOld and new articles\n"
                     "kestrova.empty\tNo articles at all\n"
                     "kestrova.expire\tLoses articles while the tests run\n"
                     "kestrova.extend\tGrows while the tests run\n"
                     "kestrova.yenc.archives\tBinaries posted by the tests (archives)\n"
                     "kestrova.yenc.cancelled\tBinaries posted by the tests (cancelled)\n"
                     "kestrova.yenc.connections\tBinaries posted by the tests (connections)\n"
                     "kestrova.yenc.damaged\tBinaries posted by the tests (damaged)\n"
                     "kestrova.yenc.export\tBinaries posted by the tests (export)\n"
                     "kestrova.yenc.fill\tBinaries posted by the tests (fill)\n"
                     "kestrova.yenc.nototal\tBinaries posted by the tests (nototal)\n"
                     "kestrova.yenc.nzb\tBinaries posted by the tests (nzb)\n"
                     "kestrova.yenc.nzbuu\tBinaries posted by the tests (nzbuu)\n"
                     "kestrova.yenc.obfuscated\tBinaries posted by the tests (obfuscated)\n"
                     "kestrova.yenc.repair\tBinaries posted by the tests (repair)\n"
                     "kestrova.yenc.repairnzb\tBinaries posted by the tests (repairnzb)\n"
                     "kestrova.yenc.secret\tBinaries posted by the tests (secret)\n"
                     "kestrova.yenc.series\tBinaries posted by the tests (series)\n"
                     "kestrova.yenc.shuffled\tBinaries posted by the tests (shuffled)\n");
    EXPECT_TRUE(contains(r.err, "Connection Closed\n")) << r.err;
    EXPECT_TRUE(fs::is_directory(dir + "/" + server_name()));
}

// The second reader lets nobody in without AUTHINFO. INN refuses a wrong
// password with 481 (RFC 4643), not 502.
TEST_F(EndToEnd, LoginOnAServerThatRequiresIt)
{
    struct row {
        const char* label;
        std::vector<std::string> args;
        std::string password;
        int exit_status;
        const char* on_stderr;
    };
    const row rows[] = {
        {"no login name",
         {},
         password,
         1,
         "Authorization Error: Please check \"Server requires login\" and try again\n"},
        {"right password", {"-u", "tester"}, password, 0, "Connection Closed\n"},
        {"wrong password",
         {"-u", "tester"},
         "not-this-one",
         1,
         "Authorization Error: Login failed: the server answered 481"},
        {"unknown user",
         {"-u", "nobody"},
         password,
         1,
         "Authorization Error: Login failed: the server answered 481"},
    };
    int login_port = port_of("login-port");
    for (const auto& r : rows) {
        std::vector<std::string> args = r.args;
        args.push_back("list-newsgroups");
        program_result p = cli(args, login_port, {"KESTROVA_PASSWORD=" + r.password});
        EXPECT_EQ(p.exit_status, r.exit_status) << r.label << "\n" << p.err;
        EXPECT_TRUE(contains(p.err, r.on_stderr)) << r.label << "\n" << p.err;
        EXPECT_EQ(contains(p.out, "kestrova.private\tReaders who logged in only\n"),
                  r.exit_status == 0)
            << r.label;
        EXPECT_FALSE(contains(p.out + p.err, r.password)) << r.label;
    }
}

TEST_F(EndToEnd, LoginNotRequiredIsANoteNotAnError)
{
    program_result r =
        cli({"-u", "tester", "list-newsgroups"}, 0, {"KESTROVA_PASSWORD=" + password});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Kestrova: This server doesn't require a login\n")) << r.err;
    EXPECT_TRUE(contains(r.out, "kestrova.binaries\t"));
}

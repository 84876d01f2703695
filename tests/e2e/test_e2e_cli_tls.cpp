// kestrova-cli over the transport stack against the real INN readers of the
// end-to-end server: nntps:// and --starttls for every command, refused
// certificates with their messages, a STARTTLS the server offers and then
// refuses, and COMPRESS DEFLATE (which this INN offers) through Show Headers.
#include "e2e_support.h"

namespace {

// Handed to kestrova-cli through --ca-file. The refusal row without that option falls back on the
// system's authorities, which do not include this CA.
const std::string ca = e2e::state + "/certs/ca.pem";

class EndToEndTls : public e2e::EndToEnd {
  protected:
    // kestrova-cli with -s given whole (cli() of the fixture adds its own).
    program_result cli_at(const std::string& server, std::vector<std::string> args,
                          std::vector<std::string> env = {})
    {
        // The working folder and server come first, then args as given, so callers put their own
        // options before the command word.
        std::vector<std::string> argv = {KESTROVA_CLI, "-C", dir, "-s", server};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, env);
    }
    std::string at(const char* which) const
    {
        return "127.0.0.1:" + std::to_string(e2e::port_of(which));
    }
    bool exists(const std::string& path) const { return fs::exists(dir + "/" + path); }
};

TEST_F(EndToEndTls, NntpsAndStarttlsServeEveryCommand)
{
    struct {
        const char* label;
        std::string server; // as typed
        std::string folder; // the server folder
        std::vector<std::string> options;
    } cases[] = {
        {"nntps", "nntps://" + at("nntps-port"), at("nntps-port"), {"--ca-file", ca}},
        {"nntps by name",
         "NNTPS://localhost:" + std::to_string(e2e::port_of("nntps-port")),
         "localhost:" + std::to_string(e2e::port_of("nntps-port")),
         {"--ca-file", ca}},
        {"starttls", at("starttls-port"), at("starttls-port"), {"--starttls", "--ca-file", ca}},
    };
    for (const auto& c : cases) {
        // Builds a fresh list per call, the row's options before the command words, because
        // c.options is needed again for the next two commands.
        auto with = [&c](std::vector<std::string> words) {
            std::vector<std::string> all = c.options;
            all.insert(all.end(), words.begin(), words.end());
            return all;
        };
        program_result list = cli_at(c.server, with({"list-newsgroups"}));
        EXPECT_EQ(list.exit_status, 0) << c.label << ": " << list.err;
        EXPECT_TRUE(contains(list.out, "kestrova.big\tMany articles\n")) << c.label << list.out;
        // The text stops after "TLSv1." so that the test does not depend on which minor version
        // the two sides agree on.
        EXPECT_TRUE(contains(list.err, "Secure connection: TLSv1.")) << c.label << list.err;
        EXPECT_TRUE(contains(list.err, "signed by CN=Kestrova Test CA")) << c.label << list.err;

        program_result headers = cli_at(c.server, with({"show-headers", "kestrova.big"}));
        EXPECT_EQ(headers.exit_status, 0) << c.label << ": " << headers.err;
        EXPECT_EQ(subjects(headers.out), series("kestrova.big", 1, 3000)) << c.label;
        EXPECT_TRUE(exists(c.folder + "/kestrova.big.log")) << c.label << ": folder as typed";

        program_result got = cli_at(c.server, with({"get-articles", "kestrova.binaries", "*"}));
        EXPECT_EQ(got.exit_status, 0) << c.label << ": " << got.err;
        const std::string originals = state + "/posts/kestrova.binaries/originals/";
        for (const char* name : {"picture.jpg", "report.pdf", "table.dat", "archive.tgz"}) {
            // Each saved attachment is compared with the file it was posted from. The check for
            // emptiness keeps two empty reads from passing as equal, and the plain bool keeps a
            // failure from printing whole binary files.
            std::string saved =
                slurp(dir + "/" + c.folder + "/Attachments/kestrova.binaries/" + name);
            EXPECT_TRUE(!saved.empty() && saved == slurp(originals + name)) << c.label << name;
        }
    }
    // All three rows share dir, so one look after the loop is enough to catch a scheme taken for
    // part of a path.
    EXPECT_FALSE(fs::exists(dir + "/nntps:")) << "no folder named after the scheme";
}

TEST_F(EndToEndTls, RefusedCertificatesEndTheRunWithTheirMessage)
{
    // Each message is searched for as a fragment of stderr, so a row may stop before text that
    // varies, such as the expiry date. The STARTTLS row gives wronghost.pem as its authority file.
    // That makes the trust check refuse the server, hence "is not trusted" rather than the message
    // about another name.
    struct {
        const char* label;
        std::string server;
        std::vector<std::string> options;
        std::string message;
    } cases[] = {
        {"another name",
         "nntps://" + at("nntps-wronghost-port"),
         {"--ca-file", ca},
         "Secure connection: The certificate of 127.0.0.1 is made for another name: it is for "
         "wrong.example.test."},
        {"self-signed",
         "nntps://" + at("nntps-selfsigned-port"),
         {"--ca-file", ca},
         "Secure connection: The certificate of 127.0.0.1 is not trusted: it is self-signed"},
        {"expired",
         "nntps://" + at("nntps-expired-port"),
         {"--ca-file", ca},
         "Secure connection: The certificate of 127.0.0.1 (\"CN=expired\") expired on "},
        {"not among the system's authorities",
         "nntps://" + at("nntps-port"),
         {},
         "Secure connection: The certificate of 127.0.0.1 is not trusted: it is signed by \"CN="
         "Kestrova Test CA\", which is not among the trusted certificate authorities (the "
         "system's)."},
        {"starttls to another name",
         "localhost:" + std::to_string(e2e::port_of("starttls-port")),
         {"--starttls", "--ca-file", state + "/certs/wronghost.pem"},
         "Secure connection: The certificate of localhost is not trusted"},
        {"nntps to a plain port",
         "nntps://" + at("port"),
         {"--ca-file", ca},
         "Secure connection: The TLS handshake with 127.0.0.1 failed: the server did not answer "
         "in TLS"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"show-headers", "kestrova.extend"});
        program_result r = cli_at(c.server, args);
        EXPECT_EQ(r.exit_status, 1) << c.label;
        EXPECT_TRUE(contains(r.err, c.message)) << c.label << ":\n" << r.err;
        // Standard output must stay empty, so a script reading it cannot mistake a refused
        // connection for a listing.
        EXPECT_TRUE(r.out.empty()) << c.label << r.out;
    }
    // Nothing was fetched over any of them.
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        EXPECT_FALSE(entry.is_regular_file()) << entry.path();
}

TEST_F(EndToEndTls, StarttllsOfferedThenRefusedLeavesTheCacheAsItWas)
{
    // The plain reader lists STARTTLS but has no certificate: 580.
    ASSERT_EQ(cli({"show-headers", "kestrova.extend"}).exit_status, 0);
    // The first run, without --starttls, has built this cache file. The second run goes to the
    // same server and so to the same folder, which is why any rewrite would show here.
    const std::string file = dir + "/" + server_name() + "/kestrova.extend.log";
    std::string before = slurp(file);
    // An empty snapshot would let the final comparison pass without proving anything.
    ASSERT_FALSE(before.empty());

    program_result r = cli({"--starttls", "show-headers", "kestrova.extend"});
    EXPECT_EQ(r.exit_status, 1);
    // The search text ends with the code and a space, which pins the 580 reply but not the
    // server's wording after it.
    EXPECT_TRUE(contains(r.err, "Secure connection: The news server " + server_name() +
                                    " refused to start TLS: 580 "))
        << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    // Together with status 1 and the empty output, this shows that the run did not carry on in
    // clear text after the refusal.
    EXPECT_EQ(slurp(file), before);
}

TEST_F(EndToEndTls, CompressDeflateThroughShowHeaders)
{
    // The same listing with and without compression, plain and inside TLS.
    program_result plain = cli({"--no-compress", "show-headers", "kestrova.big"});
    ASSERT_EQ(plain.exit_status, 0) << plain.err;
    EXPECT_FALSE(contains(plain.err, "COMPRESS DEFLATE")) << plain.err;
    // plain.out is the reference for both later runs, so the test stops here unless it holds all
    // 3000 subjects.
    ASSERT_EQ(subjects(plain.out), series("kestrova.big", 1, 3000));

    // Without this the next run would find the cache complete and list it, and equal output would
    // say nothing about compression. The TLS run below needs no such step: it uses another port
    // and therefore another folder.
    fs::remove_all(dir + "/" + server_name());
    program_result compressed = cli({"show-headers", "kestrova.big"});
    EXPECT_EQ(compressed.exit_status, 0) << compressed.err;
    EXPECT_TRUE(contains(compressed.err, "Compressed connection (COMPRESS DEFLATE)"))
        << compressed.err;
    EXPECT_EQ(compressed.out, plain.out);

    program_result tls =
        cli_at("nntps://" + at("nntps-port"), {"--ca-file", ca, "show-headers", "kestrova.big"});
    EXPECT_EQ(tls.exit_status, 0) << tls.err;
    EXPECT_TRUE(contains(tls.err, "Compressed connection (COMPRESS DEFLATE)")) << tls.err;
    EXPECT_EQ(tls.out, plain.out);
}

// The private group can be read only after a login, so its two subjects show that the password was
// accepted. The compression line then shows that logging in did not keep COMPRESS from being used.
// The password travels in the environment, not in the arguments.
TEST_F(EndToEndTls, LoginOverTlsAndBeforeCompression)
{
    // The STARTTLS reader offers AUTHINFO USER only after TLS; the login
    // goes before COMPRESS, which it follows.
    program_result r =
        cli_at(at("starttls-port"),
               {"--starttls", "--ca-file", ca, "-u", "tester", "show-headers", "kestrova.private"},
               {"KESTROVA_PASSWORD=" + password});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(subjects(r.out), series("kestrova.private", 1, 2));
    EXPECT_TRUE(contains(r.err, "Compressed connection (COMPRESS DEFLATE)")) << r.err;
}

} // namespace

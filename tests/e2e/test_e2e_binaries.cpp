// kestrova-cli against the real news server with binaries as they are posted
// today: yEnc posts made by yencode, a set and its par2 files posted by nyuu,
// uuencode split over articles (the build's binary fixtures). Each test posts
// the fixtures it needs into a group of its own, with Message-IDs of its own.
//
// This file: multi-part sets in get-articles (any order, missing parts,
// damaged parts and par2), get-nzb.
#include "binary_posts.h"
#include "e2e_support.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

class Binaries : public EndToEnd {
  protected:
    std::string group;
    // The groups are made when the server starts (server.sh), one per test.
    void use_group(const std::string& name) { group = name; }

    void post(const std::vector<fixture_post>& posts) { post_fixtures(posts, group, dir); }

    std::string attachments() const { return dir + "/" + server_name() + "/Attachments/" + group; }

    // Every file of the expected set is in the folder, byte for byte; with
    // volumes = false the par2 recovery volumes must not be (they were not
    // needed).
    void expect_same(const std::string& folder, const std::string& expected_set,
                     bool volumes = true)
    {
        for (const auto& e : fs::directory_iterator(fixtures + "/expected/" + expected_set)) {
            std::string name = e.path().filename().string();
            if (!volumes && name.find(".vol") != std::string::npos) {
                EXPECT_FALSE(fs::exists(folder + "/" + name)) << name << " was fetched";
                continue;
            }
            std::string want = slurp(e.path().string());
            std::string got = slurp(folder + "/" + name);
            EXPECT_EQ(got.size(), want.size()) << name;
            EXPECT_TRUE(got == want) << name << " differs";
        }
    }

    // Hidden work files left in a folder.
    static std::vector<std::string> work_files(const std::string& folder)
    {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec))
            if (e.path().filename().string()[0] == '.')
                out.push_back(e.path().filename().string());
        return out;
    }
};

// A set posted in shuffled order, with a single-part post and a uuencoded
// set among its parts: every file comes out byte for byte, each listed once,
// no work file left behind.
TEST_F(Binaries, ShuffledSetsComeOutIdentical)
{
    use_group("kestrova.yenc.shuffled");
    std::string t = run_tag();
    std::vector<fixture_post> posts = {
        {"ymulti-3.txt", t},  {"uumulti-4.txt", t}, {"ysingle-1.txt", t},
        {"ymulti-1.txt", t},  {"uumulti-2.txt", t}, {"uumulti-1.txt", t},
        {"uumulti-5.txt", t}, {"ymulti-2.txt", t},  {"uumulti-3.txt", t}};
    post(posts);
    ASSERT_EQ(cli({"show-headers", group}).exit_status, 0);
    program_result r = cli({"get-articles", group, "*"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Saved 3 attached files from 9 articles matching search string\n"))
        << r.err;
    const std::string a = server_name() + "/Attachments/" + group + "/";
    std::vector<std::string> printed = lines_of(r.out);
    std::sort(printed.begin(), printed.end());
    EXPECT_EQ(printed, (std::vector<std::string>{a + "pictures.zip", a + "random300k.bin",
                                                 a + "small.bin"}));
    expect_same(attachments(), "ymulti");
    expect_same(attachments(), "ysingle");
    expect_same(attachments(), "uumulti");
    EXPECT_EQ(work_files(attachments()), std::vector<std::string>{});
    std::string log = slurp(attachments() + "/log.txt");
    for (const char* name : {"File: pictures.zip", "File: random300k.bin", "File: small.bin"})
        EXPECT_TRUE(contains(log, name)) << name << "\n" << log;
}

// A part cancelled on the server: the set is reported incomplete and not
// saved; once the part is posted again, the next run fetches only that part
// and the file comes out whole.
TEST_F(Binaries, CancelledPartIsReportedThenCompletedByARepost)
{
    use_group("kestrova.yenc.cancelled");
    std::string t = run_tag();
    post({{"ymulti-1.txt", t}, {"ymulti-2.txt", t}, {"ymulti-3.txt", t}});
    news_server({"cancel", id_of({"ymulti-2.txt", t})});
    ASSERT_EQ(cli({"show-headers", group}).exit_status, 0);
    program_result first = cli({"get-articles", group, "*random300k*"});
    EXPECT_EQ(first.exit_status, 0) << first.err;
    EXPECT_TRUE(contains(first.err, "random300k.bin: incomplete, part 2 of 3 missing"))
        << first.err;
    EXPECT_EQ(first.out, "");
    EXPECT_FALSE(fs::exists(attachments() + "/random300k.bin"));
    EXPECT_TRUE(contains(slurp(attachments() + "/log.txt"), "part 2 of 3 missing"));

    post({{"ymulti-2.txt", t + "r"}});
    ASSERT_EQ(cli({"show-headers", group}).exit_status, 0);
    program_result second = cli({"get-articles", group, "*random300k*"});
    EXPECT_EQ(second.exit_status, 0) << second.err;
    // Parts 1 and 3 are not asked for again; the cancelled copy of part 2
    // may still be listed by the server's overview (it answers 423 then).
    EXPECT_TRUE(contains(second.err, "Saved 1 attached file from 1 article matching") ||
                contains(second.err, "Saved 1 attached file from 2 articles matching"))
        << second.err;
    EXPECT_EQ(second.out, server_name() + "/Attachments/" + group + "/random300k.bin\n");
    expect_same(attachments(), "ymulti");
    EXPECT_EQ(work_files(attachments()), std::vector<std::string>{});
}

// A byte changed in one part of nyuu's set: the part is reported damaged
// with its number, and par2 (posted with the set) repairs the file.
TEST_F(Binaries, DamagedPartIsReportedAndRepairedByPar2)
{
    use_group("kestrova.yenc.damaged");
    std::string t = run_tag();
    std::vector<fixture_post> posts;
    for (const auto& p : nyuu_posts())
        posts.push_back({p, t});
    // The second part of holiday.bin.
    for (auto& p : posts)
        if (contains(slurp(fixtures + "/posts/" + p.file), "\"holiday.bin\" yEnc (2/3)"))
            p.flip_byte = true;
    post(posts);
    ASSERT_EQ(cli({"show-headers", group}).exit_status, 0);
    program_result r = cli({"get-articles", group, "*"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "holiday.bin: damaged, part 2")) << r.err;
    EXPECT_TRUE(contains(r.err, "holiday.par2: repaired")) << r.err;
    expect_same(attachments(), "nyuu");
    std::string log = slurp(attachments() + "/log.txt");
    EXPECT_TRUE(contains(log, "holiday.bin: damaged, part 2")) << log;
    EXPECT_TRUE(contains(log, "holiday.par2: repaired")) << log;
}

// get-nzb of nyuu's NZB (its ids made those of this test's posts) gives the
// same files in Attachments/NAME; a segment the server lacks leaves its file
// incomplete, and a later run with the segment posted completes it.
TEST_F(Binaries, GetNzbSavesTheSetAndReportsMissingSegments)
{
    use_group("kestrova.yenc.nzb");
    std::string t = run_tag();
    std::vector<fixture_post> posts;
    std::string missing_id;
    for (const auto& p : nyuu_posts()) {
        if (contains(slurp(fixtures + "/posts/" + p), "\"holiday.bin\" yEnc (3/3)"))
            missing_id = id_of({p, t});
        else
            posts.push_back({p, t});
    }
    ASSERT_FALSE(missing_id.empty());
    post(posts);

    std::string nzb = tagged_nzb("nyuu.nzb", t);
    std::string nzb_path = dir + "/Holiday Set.nzb";
    std::ofstream(nzb_path, std::ios::binary) << nzb;

    const std::string folder = server_name() + "/Attachments/Holiday Set";
    program_result first = cli({"get-nzb", nzb_path});
    EXPECT_EQ(first.exit_status, 0) << first.err;
    EXPECT_TRUE(
        contains(first.err, "Saved 3 files from 10 segments of the NZB, 1 not on the server"))
        << first.err;
    EXPECT_TRUE(contains(first.err, "holiday.bin: incomplete, part 3 of 3 missing")) << first.err;
    // Off a terminal the counts come at the start and the end: the set and
    // its index first, then the recovery volumes it turns out to need.
    EXPECT_TRUE(contains(first.err, "\n0 of 4 segments\n")) << first.err;
    EXPECT_TRUE(contains(first.err, "\n11 of 11 segments")) << first.err;
    EXPECT_FALSE(fs::exists(dir + "/" + folder + "/holiday.bin"));

    for (const auto& p : nyuu_posts())
        if (id_of({p, t}) == missing_id)
            post({{p, t}});
    program_result second = cli({"get-nzb", nzb_path});
    EXPECT_EQ(second.exit_status, 0) << second.err;
    EXPECT_TRUE(contains(second.err, "Saved 1 file from 1 segment of the NZB, 10 already here"))
        << second.err;
    EXPECT_TRUE(contains(second.err, "holiday.par2: verified")) << second.err;
    EXPECT_EQ(second.out, folder + "/holiday.bin\n");
    expect_same(dir + "/" + folder, "nyuu");
    EXPECT_EQ(work_files(dir + "/" + folder), std::vector<std::string>{});
}

// export-nzb of a group (nyuu's set and a yencode set, from the header
// cache) gives an NZB that get-nzb downloads to the same files; a header
// file of an earlier version, without Message-IDs, is refused record by
// record with a note.
TEST_F(Binaries, ExportNzbOfAGroupDownloadsToTheSameFiles)
{
    use_group("kestrova.yenc.export");
    std::string t = run_tag();
    std::vector<fixture_post> posts = {
        {"ymulti-2.txt", t}, {"ymulti-1.txt", t}, {"ymulti-3.txt", t}};
    for (const auto& p : nyuu_posts())
        posts.push_back({p, t});
    post(posts);
    ASSERT_EQ(cli({"show-headers", group}).exit_status, 0);
    program_result exported = cli({"export-nzb", group, "*"});
    ASSERT_EQ(exported.exit_status, 0) << exported.err;
    EXPECT_TRUE(contains(exported.err, "Wrote 5 files of 14 articles")) << exported.err;
    EXPECT_TRUE(contains(exported.out, "<segment bytes=\"")) << exported.out;
    EXPECT_TRUE(contains(exported.out, "<group>" + group + "</group>")) << exported.out;

    std::string nzb_path = dir + "/exported.nzb";
    std::ofstream(nzb_path, std::ios::binary) << exported.out;
    program_result got = cli({"get-nzb", nzb_path});
    EXPECT_EQ(got.exit_status, 0) << got.err;
    const std::string folder = dir + "/" + server_name() + "/Attachments/exported";
    expect_same(folder, "nyuu", false); // whole: the recovery volumes are not fetched
    expect_same(folder, "ymulti");
    EXPECT_EQ(lines_of(got.out).size(), 3u) << got.out;
    EXPECT_TRUE(contains(got.err, "7 of par2 recovery volumes not needed")) << got.err;

    // The same header file as an earlier version wrote it: records end at
    // the subject.
    std::string header_file = dir + "/" + server_name() + "/" + group + ".log";
    std::string old;
    for (const auto& line : lines_of(slurp(header_file))) {
        std::size_t last_tab = line.rfind('\t');
        old += (line.find('\t') == std::string::npos ? line : line.substr(0, last_tab)) + "\n";
    }
    std::ofstream(header_file, std::ios::binary) << old;
    program_result none = cli({"export-nzb", group, "*"});
    EXPECT_EQ(none.exit_status, 0) << none.err;
    EXPECT_TRUE(contains(none.err, "14 matching records have no Message-ID")) << none.err;
    EXPECT_FALSE(contains(none.out, "<file")) << none.out;
}

// The posts of a fixture set (posts/NAME) whose subject does not hold
// `leave_out` (a part left unposted), tagged for this run.
std::vector<fixture_post> set_posts(const std::string& name, const std::string& tag,
                                    const std::string& leave_out = "")
{
    std::vector<fixture_post> out;
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(fixtures + "/posts/" + name))
        files.push_back(name + "/" + e.path().filename().string());
    std::sort(files.begin(), files.end());
    for (const auto& f : files)
        if (leave_out.empty() || !contains(slurp(fixtures + "/posts/" + f), leave_out))
            out.push_back({f, tag});
    return out;
}

// mended.bin made whole, with the index and the volumes of 1, 8 and 16
// blocks beside it and no other volume, no work file left.
void expect_repaired(const std::string& folder)
{
    for (const char* name : {"mended.bin", "mended.par2", "mended.vol00+01.par2",
                             "mended.vol07+08.par2", "mended.vol15+16.par2"})
        EXPECT_TRUE(slurp(folder + "/" + name) == slurp(fixtures + "/expected/repair/" + name))
            << name;
    for (const char* name :
         {"mended.vol01+02.par2", "mended.vol03+04.par2", "mended.vol31+29.par2"})
        EXPECT_FALSE(fs::exists(folder + "/" + name)) << name << " was fetched";
    std::vector<std::string> hidden;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string()[0] == '.')
            hidden.push_back(e.path().filename().string());
    EXPECT_EQ(hidden, std::vector<std::string>{});
}

// One part of four never posted, six recovery volumes of 1, 2, 4, 8, 16 and
// 29 blocks: the missing part is 25 blocks, so the index comes first, then
// exactly the volumes of 1, 8 and 16 blocks; par2 rebuilds the file from the
// work file with its hole, and it is saved under its name.
TEST_F(Binaries, MissingPartIsRepairedWithOnlyTheVolumesItNeeds)
{
    use_group("kestrova.yenc.repair");
    std::string t = run_tag();
    post(set_posts("repair", t, "\"mended.bin\" yEnc (2/4)"));
    ASSERT_EQ(cli({"show-headers", group}).exit_status, 0);
    for (const char* connections : {"4", "1"}) {
        SCOPED_TRACE(connections);
        fs::remove_all(attachments());
        program_result r = cli({"--connections", connections, "get-articles", group, "*"});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        // Parts 1, 3, 4, the index, then three volumes.
        EXPECT_TRUE(contains(r.err, "Saved 5 attached files from 7 articles matching")) << r.err;
        EXPECT_TRUE(contains(r.err, "mended.bin: 1 of 4 parts missing, repaired by par2")) << r.err;
        EXPECT_TRUE(contains(r.err, "mended.par2: repaired")) << r.err;
        EXPECT_FALSE(contains(r.err, "incomplete")) << r.err;
        expect_repaired(attachments());
        EXPECT_TRUE(contains(slurp(attachments() + "/log.txt"), "repaired by par2"));
    }
}

// The same set through its NZB: get-nzb fetches the index first and the
// volumes on demand as well.
TEST_F(Binaries, GetNzbRepairsWithOnlyTheVolumesItNeeds)
{
    use_group("kestrova.yenc.repairnzb");
    std::string t = run_tag();
    post(set_posts("repair", t, "\"mended.bin\" yEnc (2/4)"));
    std::string nzb_path = dir + "/mended.nzb";
    std::ofstream(nzb_path, std::ios::binary) << tagged_nzb("repair.nzb", t);
    program_result r = cli({"get-nzb", nzb_path});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Saved 5 files from 7 segments of the NZB, 1 not on the server, "
                                "4 of par2 recovery volumes not needed"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "mended.par2: repaired")) << r.err;
    expect_repaired(dir + "/" + server_name() + "/Attachments/mended");
}

// Posted under a random name with the par2 index of the real one: the file
// is renamed to the name par2 gives it, and the log names both.
TEST_F(Binaries, ObfuscatedPostIsNamedAsPar2Says)
{
    use_group("kestrova.yenc.obfuscated");
    std::string t = run_tag();
    post(set_posts("obfuscated", t));
    ASSERT_EQ(cli({"show-headers", group}).exit_status, 0);
    program_result r = cli({"get-articles", group, "*"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "5kq2v9x1m3.bin: renamed to report.pdf (the name par2 gives it)"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "report.par2: verified")) << r.err;
    expect_same(attachments(), "obfuscated");
    EXPECT_FALSE(fs::exists(attachments() + "/5kq2v9x1m3.bin"));
    std::string log = slurp(attachments() + "/log.txt");
    EXPECT_TRUE(contains(log, "5kq2v9x1m3.bin: renamed to report.pdf")) << log;
}

// --unpack: a 7z in volumes (7zip), libarchive's RAR 4 and RAR 5 volume
// sets, and a zip aimed outside its folder: what may be extracted is, in the
// folder; nothing is written outside it and no link is made. With
// --cleanup the archives that went through whole are removed, the hostile
// one is kept.
TEST_F(Binaries, ArchivesAreUnpackedIntoTheirFolderOnly)
{
    use_group("kestrova.yenc.archives");
    std::string t = run_tag();
    post(set_posts("archives", t));
    ASSERT_EQ(cli({"show-headers", group}).exit_status, 0);
    fs::remove(dir + "/evil.txt");
    fs::remove("/tmp/kestrova-abs.txt");
    program_result r = cli({"--unpack", "--cleanup", "get-articles", group, "*"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const std::string a = attachments();
    EXPECT_TRUE(slurp(a + "/docs/readme.txt") ==
                slurp(fixtures + "/expected/archives/docs/readme.txt"));
    EXPECT_TRUE(slurp(a + "/docs/data.bin") ==
                slurp(fixtures + "/expected/archives/docs/data.bin"));
    // libarchive's own checks of these two sets: the names, and the end
    // of the HTML file.
    std::string html = slurp(a + "/LibarchiveAddingTest.html");
    EXPECT_TRUE(html.ends_with("</BODY>\n</HTML>")) << html.size();
    for (const char* name :
         {"cebula.txt", "test.bin", "test1.bin", "test2.bin", "test3.bin", "test4.bin"})
        EXPECT_TRUE(fs::exists(a + "/" + name)) << name;
    EXPECT_EQ(slurp(a + "/good.txt"), "inside\n");
    // Nothing outside, no link.
    EXPECT_FALSE(fs::exists(dir + "/" + server_name() + "/Attachments/evil.txt"));
    EXPECT_FALSE(fs::exists(dir + "/" + server_name() + "/evil.txt"));
    EXPECT_FALSE(fs::exists(dir + "/" + server_name() + "/escape.txt"));
    EXPECT_FALSE(fs::exists("/tmp/kestrova-abs.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(a + "/link-out")));
    for (const auto& e : fs::recursive_directory_iterator(a))
        EXPECT_FALSE(fs::is_symlink(e.symlink_status())) << e.path();
    EXPECT_TRUE(contains(r.err, "../evil.txt: not extracted (a name outside the folder)")) << r.err;
    EXPECT_TRUE(contains(r.err, "link-out: a link, not extracted")) << r.err;
    // Cleaned up: the whole ones; the hostile zip stays.
    EXPECT_FALSE(fs::exists(a + "/docs.7z.001"));
    EXPECT_FALSE(fs::exists(a + "/test_rar_multivolume_single_file.part2.rar"));
    EXPECT_TRUE(fs::exists(a + "/hostile.zip"));
    EXPECT_EQ(work_files(a), std::vector<std::string>{});
}

// get-nzb --unpack of an encrypted zip: the password comes from the NZB's
// <meta type="password">; without it the entry is a message and the
// archive stays.
TEST_F(Binaries, GetNzbUnpacksWithTheNzbsPassword)
{
    use_group("kestrova.yenc.secret");
    std::string t = run_tag();
    post(set_posts("secret", t));
    std::string plain = tagged_nzb("secret.nzb", t);
    std::string with_password = plain;
    with_password.insert(with_password.find("<file "),
                         "<head><meta type=\"password\">Secret7</meta></head>\n");
    struct row {
        const char* label;
        std::string nzb;
        bool extracted;
    };
    const row rows[] = {{"with-password", with_password, true}, {"without", plain, false}};
    for (const auto& r : rows) {
        std::string nzb_path = dir + "/" + r.label + ".nzb";
        std::ofstream(nzb_path, std::ios::binary) << r.nzb;
        program_result got = cli({"--unpack", "get-nzb", nzb_path});
        const std::string folder = dir + "/" + server_name() + "/Attachments/" + r.label;
        EXPECT_EQ(got.exit_status, 0) << got.err;
        EXPECT_EQ(fs::exists(folder + "/readme.txt"), r.extracted) << r.label << "\n" << got.err;
        if (r.extracted) {
            EXPECT_EQ(slurp(folder + "/readme.txt"),
                      slurp(fixtures + "/expected/archives/docs/readme.txt"));
        } else {
            EXPECT_TRUE(contains(got.err, "readme.txt: cannot be read")) << got.err;
        }
        EXPECT_TRUE(fs::exists(folder + "/secret.zip")) << r.label;
        EXPECT_EQ(work_files(folder), std::vector<std::string>{}) << r.label;
    }
}

// An NZB of the given files (subject and the Message-IDs of its segments,
// in order), as nyuu writes one.
struct nzb_entry {
    std::string subject;
    std::vector<std::string> ids; // with their angle brackets
};

std::string nzb_of(const std::string& group, const std::vector<nzb_entry>& files)
{
    std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                    "<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">\n";
    for (const auto& f : files) {
        std::string subject;
        for (char ch : f.subject)
            subject += ch == '"' ? std::string("&quot;") : std::string(1, ch);
        x += "\t<file poster=\"Uu Poster &lt;uu@example.test&gt;\" date=\"1796119200\" subject=\"" +
             subject + "\">\n\t\t<groups><group>" + group + "</group></groups>\n\t\t<segments>\n";
        for (std::size_t i = 0; i < f.ids.size(); ++i)
            x += "\t\t\t<segment bytes=\"100000\" number=\"" + std::to_string(i + 1) + "\">" +
                 f.ids[i].substr(1, f.ids[i].size() - 2) + "</segment>\n";
        x += "\t\t</segments>\n\t</file>\n";
    }
    return x + "</nzb>\n";
}

// A picture series posted one whole file an article under counters that
// number the articles ("Holiday pictures (1/2)", `"pic_0000003.bmp" (2/3)`),
// with a file uuencoded in pieces among them: every file is saved, the
// pieces joined.
TEST_F(Binaries, SeriesOfWholeFilesUnderCountersAllSaved)
{
    use_group("kestrova.yenc.series");
    std::string t = run_tag();
    std::vector<fixture_post> posts = {
        {"uuseries-2.txt", t}, {"uumulti-3.txt", t},  {"uuseries-1.txt", t}, {"uumulti-1.txt", t},
        {"uumulti-2.txt", t},  {"uuseries-3.txt", t}, {"uumulti-5.txt", t},  {"uumulti-4.txt", t}};
    post(posts);
    ASSERT_EQ(cli({"show-headers", group}).exit_status, 0);
    program_result r = cli({"get-articles", group, "*"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Saved 4 attached files from 8 articles matching search string\n"))
        << r.err;
    EXPECT_FALSE(contains(r.err, "incomplete")) << r.err;
    expect_same(attachments(), "uuseries");
    expect_same(attachments(), "uumulti");
    EXPECT_EQ(work_files(attachments()), std::vector<std::string>{});
}

// yEnc parts as yEnc 1.1 and 1.2 wrote them (no total=), under a subject
// without a counter: joined by Get Articles, and by get-nzb of a gzipped
// NZB whose name has blanks (its folder keeps them).
TEST_F(Binaries, OlderYencWithoutTotalIsJoined)
{
    use_group("kestrova.yenc.nototal");
    std::string t = run_tag();
    post({{"ynototal-2.txt", t}, {"ynototal-3.txt", t}, {"ynototal-1.txt", t}});
    ASSERT_EQ(cli({"show-headers", group}).exit_status, 0);
    program_result r = cli({"get-articles", group, "*"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Saved 1 attached file from 3 articles")) << r.err;
    expect_same(attachments(), "ymulti");

    nzb_entry f{"\"random300k.bin\" yEnc 300000 bytes", {}};
    for (int i = 1; i <= 3; ++i)
        f.ids.push_back(id_of({"ynototal-" + std::to_string(i) + ".txt", t}));
    std::ofstream(dir + "/Old Style.nzb", std::ios::binary) << nzb_of(group, {f});
    ASSERT_EQ(std::system(("gzip '" + dir + "/Old Style.nzb'").c_str()), 0);
    program_result got = cli({"get-nzb", dir + "/Old Style.nzb.gz"});
    EXPECT_EQ(got.exit_status, 0) << got.err;
    EXPECT_TRUE(contains(got.err, "Saved 1 file from 3 segments of the NZB")) << got.err;
    const std::string folder = server_name() + "/Attachments/Old Style";
    EXPECT_EQ(got.out, folder + "/random300k.bin\n");
    expect_same(dir + "/" + folder, "ymulti");
}

// get-nzb of uuencoded segments: a file in pieces (numbered by the NZB's
// segments, the subject being the same for each) and a whole file in one
// segment. An NZB whose segment holds no binary data says so and fails.
TEST_F(Binaries, GetNzbOfUuencodedSegments)
{
    use_group("kestrova.yenc.nzbuu");
    std::string t = run_tag();
    std::vector<fixture_post> posts = {{"uuseries-1.txt", t}};
    nzb_entry pieces{"pictures.zip (1/5)", {}};
    for (int i = 1; fs::exists(fixtures + "/posts/uumulti-" + std::to_string(i) + ".txt"); ++i) {
        posts.push_back({"uumulti-" + std::to_string(i) + ".txt", t});
        pieces.ids.push_back(id_of(posts.back()));
    }
    post(posts);
    nzb_entry whole{"Holiday pictures (1/2)", {id_of({"uuseries-1.txt", t})}};
    std::ofstream(dir + "/uu.nzb", std::ios::binary) << nzb_of(group, {pieces, whole});
    program_result got = cli({"get-nzb", dir + "/uu.nzb"});
    EXPECT_EQ(got.exit_status, 0) << got.err;
    EXPECT_TRUE(contains(got.err, "Saved 2 files from " + std::to_string(pieces.ids.size() + 1) +
                                      " segments of the NZB"))
        << got.err;
    const std::string folder = dir + "/" + server_name() + "/Attachments/uu";
    expect_same(folder, "uumulti");
    EXPECT_TRUE(slurp(folder + "/pic_0000001.bmp") ==
                slurp(fixtures + "/expected/uuseries/pic_0000001.bmp"));

    std::string text_post = dir + "/text.txt";
    std::ofstream(text_post) << "Path: fixtures!not-for-mail\nFrom: Uu Poster <uu@example.test>\n"
                                "Newsgroups: " +
                                    group +
                                    "\nSubject: just words\n"
                                    "Date: Tue, 01 Dec 2026 10:00:00 +0000\n"
                                    "Message-ID: <text." +
                                    t + "@example.test>\n\nNo file here.\n";
    news_server({"post", text_post});
    std::ofstream(dir + "/text.nzb", std::ios::binary)
        << nzb_of(group, {{"just words", {"<text." + t + "@example.test>"}}});
    program_result none = cli({"get-nzb", dir + "/text.nzb"});
    EXPECT_EQ(none.exit_status, 1) << none.err;
    EXPECT_TRUE(contains(none.err, "Saved 0 files from 1 segment of the NZB")) << none.err;
    EXPECT_TRUE(contains(none.err, "No yEnc or uuencoded data in segment 1 of just words (<text." +
                                       t + "@example.test>)"))
        << none.err;
}

// An NZB that is not one: refused before anything is fetched.
TEST_F(Binaries, GetNzbRefusesABrokenFile)
{
    std::string nzb_path = dir + "/broken.nzb";
    std::ofstream(nzb_path) << "<?xml version=\"1.0\"?>\n<nzb><file subject=\"x\"><segments>"
                               "<segment number=\"1\">a@b</segment>";
    program_result r = cli({"get-nzb", nzb_path});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(contains(r.err, "NZB file error: ")) << r.err;
    EXPECT_FALSE(fs::exists(dir + "/" + server_name() + "/Attachments/broken"));
}

} // namespace

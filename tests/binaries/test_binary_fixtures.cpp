// Posts made by real encoders through the decoder, the set store, the NZB
// reader and par2: yencode single- and multi-part posts, uuencode split over
// articles, and a file with its par2 set as nyuu posts it, with the NZB nyuu
// wrote. Every file must come out byte for byte; damaged parts are found
// by their CRC and mended by a good copy or by par2.
#include "extract/par2.h"
#include "extract/part_sets.h"
#include "extract/part_subject.h"
#include "extract/postings.h"
#include "extract/yenc.h"
#include "newslib.h"
#include "nzb/nzb.h"
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string FIXTURES = KESTROVA_BINARY_FIXTURES;

// A file that can't be opened gives an empty string and no error, so a comparison with it fails
// only if the other side has bytes.
std::string read_all(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Header names are kept as they are spelled, and a header that occurs twice keeps its last value.
// The body lines keep their LF because the decoders are fed whole lines and the uuencode test
// compares against "end\n".
struct article {
    std::map<std::string, std::string> headers;
    std::vector<std::string> body; // lines with their LF
};

// Splits at the first blank line, so the fixture must have bare LF line ends. A header line
// without ": " is skipped, and the value starts two characters past the colon.
article load_article(const std::string& path)
{
    std::string text = read_all(path);
    article a;
    std::size_t end = text.find("\n\n");
    std::istringstream head(text.substr(0, end));
    std::string line;
    while (std::getline(head, line)) {
        std::size_t colon = line.find(": ");
        if (colon != std::string::npos)
            a.headers[line.substr(0, colon)] = line.substr(colon + 2);
    }
    for (std::size_t i = end + 2; i < text.size();) {
        std::size_t nl = text.find('\n', i);
        // Steps past the LF so that it stays with its line. A last line without one ends at the
        // end of the text, which also ends the loop.
        nl = nl == std::string::npos ? text.size() : nl + 1;
        a.body.push_back(text.substr(i, nl - i));
        i = nl;
    }
    return a;
}

class BinaryFixtures : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/kestrova-binfix-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // Each call gives a new store over the same folder. The callback puts a finished file at its
    // plain name with no numbering for duplicates, so the tests can predict the path. It captures
    // this fixture, so the store must not outlive the test.
    part_set_store store()
    {
        return part_set_store(
            dir, [this](const std::string& name, std::string&) { return dir + "/" + name; });
    }

    // One article through the decoder, as the body scanner will do it: a
    // part of a set into the store, a whole file straight to its name.
    part_result deliver(part_set_store& s, const article& a)
    {
        std::string subject = a.headers.at("Subject");
        std::string sender = a.headers.at("From");
        // The part and total come from the first =ybegin line, read ahead of the decoding, because
        // the choice between a set and a whole file must be made before a sink is picked. Without
        // such a line peek keeps its defaults.
        yenc_header peek;
        for (const auto& l : a.body)
            if (is_ybegin_line(l)) {
                parse_ybegin(l, peek);
                break;
            }
        auto set = part_of_set(subject, peek.part, peek.total);
        if (!set) {
            struct file_sink : byte_sink {
                std::string bytes;
                bool write(std::span<const unsigned char> b) override
                {
                    bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
                    return true;
                }
            } sink;
            // The bytes are gathered in memory first, since the file's name is known only from the
            // decoded header.
            yenc_decoder d(sink);
            for (const auto& l : a.body)
                d.feed(l);
            d.finish();
            part_result r;
            // Only a CRC found to be bad counts as failed; any other result is completed. The file
            // is written in both cases.
            r.outcome =
                d.file_crc() == crc_check::bad ? set_outcome::failed : set_outcome::completed;
            r.final_path = dir + "/" + d.header().name;
            std::ofstream(r.final_path, std::ios::binary) << sink.bytes;
            return r;
        }
        yenc_part_sink sink(s, set->set_key, sender);
        yenc_decoder d(sink);
        // The decoder is built on the sink and the sink then gets the decoder, so this can only
        // come after both exist, and it comes before the first line is fed.
        sink.watch(d);
        for (const auto& l : a.body)
            d.feed(l);
        // The decoder is finished first, so that the sink has been given everything before it is
        // asked for the result.
        d.finish();
        return sink.finish();
    }

    std::string dir;
};

TEST_F(BinaryFixtures, YencodeSinglePartPost)
{
    article a = load_article(FIXTURES + "/posts/ysingle-1.txt");
    struct sink_t : byte_sink {
        std::string bytes;
        bool write(std::span<const unsigned char> b) override
        {
            bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
            return true;
        }
    } sink;
    yenc_decoder d(sink);
    for (const auto& l : a.body)
        d.feed(l);
    d.finish();
    EXPECT_EQ(d.flags(), 0u) << yenc_flag_text(d.flags());
    EXPECT_EQ(d.file_crc(), crc_check::ok);
    EXPECT_TRUE(d.whole_file());
    EXPECT_EQ(d.header().name, "small.bin");
    EXPECT_EQ(sink.bytes, read_all(FIXTURES + "/expected/ysingle/small.bin"));
}

// yencode's three parts of random300k.bin, in order.
std::vector<article> ymulti_parts()
{
    std::vector<article> parts;
    for (int i = 1; i <= 3; ++i)
        parts.push_back(load_article(FIXTURES + "/posts/ymulti-" + std::to_string(i) + ".txt"));
    return parts;
}

// The article with a byte flipped in one encoded line (a letter stays a letter).
article with_a_byte_flipped(article a)
{
    for (auto& l : a.body)
        if (l.size() > 100 && l[0] != '=' && l[50] != '=' && l[49] != '=') {
            l[50] ^= 1;
            break;
        }
    return a;
}

TEST_F(BinaryFixtures, YencodeThreePartsShuffledAndADamagedPartMended)
{
    const std::string want = read_all(FIXTURES + "/expected/ymulti/random300k.bin");
    std::vector<article> parts = ymulti_parts();

    article damaged = with_a_byte_flipped(parts[1]);

    auto s = store();
    EXPECT_EQ(deliver(s, parts[2]).outcome, set_outcome::stored);
    auto bad = deliver(s, damaged);
    EXPECT_EQ(bad.damaged, std::vector<long>{2}) << bad.error;
    auto done = deliver(s, parts[0]);
    ASSERT_EQ(done.outcome, set_outcome::completed) << done.error;
    EXPECT_EQ(done.final_path, dir + "/random300k.bin");
    EXPECT_EQ(done.damaged, std::vector<long>{2});
    EXPECT_NE(read_all(done.final_path), want);

    auto mended = deliver(s, parts[1]);
    ASSERT_EQ(mended.outcome, set_outcome::repaired) << mended.error;
    EXPECT_EQ(read_all(done.final_path), want);

    // All three in order, a second time, into a fresh folder: the file CRC
    // on the last part is checked from the part CRCs.
    std::system(("rm -rf '" + dir + "'/* '" + dir + "'/.kestrova-*").c_str());
    auto again = store();
    deliver(again, parts[0]);
    deliver(again, parts[1]);
    auto whole = deliver(again, parts[2]);
    ASSERT_EQ(whole.outcome, set_outcome::completed) << whole.error;
    EXPECT_FALSE(whole.file_crc_bad);
    EXPECT_EQ(read_all(whole.final_path), want);
}

// A symbolic link planted where a file of the set goes, by someone who can
// write the folder (the work file's name follows from the subject and the
// sender): the part is refused with a message naming the file, the link and
// what it points to stay byte for byte as they were. A state file that is a
// regular file but names a placed file outside the folder does not send the
// repost there either.
TEST_F(BinaryFixtures, PlantedLinksAtASetsFilesLeaveTheirTargetsAlone)
{
    std::vector<article> parts = ymulti_parts();
    article damaged = with_a_byte_flipped(parts[1]);
    auto set = part_of_set(parts[0].headers.at("Subject"), 1, 3);
    ASSERT_TRUE(set);
    const std::string work =
        dir + "/" + part_set_store::work_name(set->set_key, parts[0].headers.at("From"));
    const std::string placed = dir + "/random300k.bin";
    const std::string outside = dir + "-outside";
    const std::string victim = outside + "/victim";
    const std::string victim_text = std::string(400000, 'v');

    // The set complete but for its damaged part 2, the state kept on disk.
    auto complete_but_damaged = [&] {
        auto s = store();
        deliver(s, damaged);
        deliver(s, parts[2]);
        auto r = deliver(s, parts[0]);
        EXPECT_EQ(r.outcome, set_outcome::completed) << r.error;
        EXPECT_EQ(r.damaged, std::vector<long>{2});
    };
    auto link_to_victim = [&](const std::string& at) {
        std::remove(at.c_str());
        ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0) << at;
    };
    // The state as it is, its placed file moved to `to`.
    auto state_naming = [&](const std::string& to) {
        std::string text = read_all(work + ".state");
        std::size_t at = text.find("final :");
        std::size_t end = text.find('\n', at);
        EXPECT_NE(at, std::string::npos);
        return text.substr(0, at) + "final :" + to + text.substr(end);
    };

    struct row {
        const char* label;
        std::function<void()> plant; // done to the folder before the last part comes
        const article* last;         // the part that meets what was planted
        std::string link;            // the link refused ("" : none)
    };
    const row rows[] = {
        {"work file, before the first part", [&] { link_to_victim(work); }, &parts[2], work},
        {"work file, swapped between parts",
         [&] {
             auto s = store();
             deliver(s, parts[2]);
             link_to_victim(work);
         },
         &parts[0], work},
        {"placed file patched by a repost",
         [&] {
             complete_but_damaged();
             link_to_victim(placed);
         },
         &parts[1], placed},
        {"state file pointing at a state that names the victim",
         [&] {
             complete_but_damaged();
             std::ofstream(outside + "/state", std::ios::binary) << state_naming(victim);
             std::remove((work + ".state").c_str());
             ASSERT_EQ(::symlink((outside + "/state").c_str(), (work + ".state").c_str()), 0);
         },
         &parts[1], work + ".state"},
        {"state file naming a placed file outside the folder",
         [&] {
             complete_but_damaged();
             std::string text = state_naming(victim);
             std::ofstream(work + ".state", std::ios::binary) << text;
             std::remove(placed.c_str());
         },
         &parts[1], ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        std::system(("rm -rf '" + dir + "'/* '" + dir + "'/.kestrova-* '" + outside + "'").c_str());
        ASSERT_EQ(::mkdir(outside.c_str(), 0777), 0);
        std::ofstream(victim, std::ios::binary) << victim_text;
        r.plant();
        auto s = store();
        part_result got = deliver(s, *r.last);
        EXPECT_EQ(got.outcome, set_outcome::failed);
        EXPECT_TRUE(read_all(victim) == victim_text) << "the victim was written";
        if (!r.link.empty()) {
            EXPECT_TRUE(got.link_found);
            EXPECT_EQ(got.error, r.link + " is a symbolic link; nothing was written through it");
            struct stat st {};
            EXPECT_EQ(::lstat(r.link.c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link itself stays";
        }
    }
    std::system(("rm -rf '" + outside + "'").c_str());
}

// uuencode has no offsets: the begin line is in the first article, the end
// line in the last, and the parts join by their number.
TEST_F(BinaryFixtures, UuencodeSplitOverArticlesJoinsByPartNumber)
{
    std::vector<std::string> files;
    // Stops at the first number with no file, so the count check below guards against an empty or
    // short list.
    for (int i = 1;
         file_status((FIXTURES + "/posts/uumulti-" + std::to_string(i) + ".txt").c_str()) == 0; ++i)
        files.push_back(FIXTURES + "/posts/uumulti-" + std::to_string(i) + ".txt");
    ASSERT_GE(files.size(), 3u);
    // Reversed, the article with the begin line comes last. The file name is therefore unknown
    // until the final part, and arrival order can't produce the right join by luck.
    std::reverse(files.begin(), files.end());
    auto s = store();
    part_result last;
    for (const auto& f : files) {
        article a = load_article(f);
        auto set = parse_part_counter(a.headers.at("Subject"));
        ASSERT_TRUE(set);
        incoming_part p;
        p.set_key = set->set_key;
        p.sender = a.headers.at("From");
        p.part = set->part;
        p.total = set->total;
        p.yenc = false;
        FILE* tmp = std::tmpfile();
        ASSERT_NE(tmp, nullptr);
        for (const auto& l : a.body) {
            if (l.rfind("begin ", 0) == 0) {
                // The search starts at index 6, just past "begin ", and so finds the space after
                // the mode. In "begin 644 pictures.zip" that is index 9, and the name starts at
                // 10.
                std::string name = l.substr(l.find(' ', 6) + 1);
                p.name = name.substr(0, name.find('\n'));
                continue;
            }
            if (l == "end\n")
                break;
            uudecode(l, tmp);
        }
        std::string bytes;
        // C requires a reposition between writing and reading the same stream, and the reading has
        // to start from the first byte.
        std::rewind(tmp);
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0)
            bytes.append(buf, n);
        std::fclose(tmp);
        std::unique_ptr<part_receiver> r;
        std::string why;
        ASSERT_EQ(s.receive(p, r, why), part_set_store::receive_status::accepted) << why;
        r->write(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
        // Overwritten on each round, so the checks after the loop see the result of the part that
        // completed the set.
        last = r->finish(true, 0, std::nullopt);
    }
    ASSERT_EQ(last.outcome, set_outcome::completed) << last.error;
    EXPECT_EQ(last.final_path, dir + "/pictures.zip");
    EXPECT_EQ(read_all(last.final_path), read_all(FIXTURES + "/expected/uumulti/pictures.zip"));
}

// nyuu's NZB names every segment; the articles it posted are looked up by
// Message-ID, as a server would serve them to BODY <id>.
class NyuuSet : public BinaryFixtures {
  protected:
    void SetUp() override
    {
        // The base class makes the temporary folder that the store writes to.
        BinaryFixtures::SetUp();
        std::vector<folder_entry> entries;
        ASSERT_TRUE(list_folder((FIXTURES + "/posts/nyuu").c_str(), entries));
        for (const auto& e : entries) {
            if (e.is_folder)
                continue;
            article a = load_article(FIXTURES + "/posts/nyuu/" + e.name);
            by_id[a.headers.at("Message-ID")] = a;
        }
        std::string error;
        ASSERT_TRUE(read_nzb_file((FIXTURES + "/nyuu.nzb").c_str(),
                                  [&](nzb_file&& f) {
                                      nzb.push_back(std::move(f));
                                      return true;
                                  },
                                  error))
            << error;
    }

    // Returns nothing because gtest's ASSERT macros need a void function; the paths go out through
    // the argument. Only segments that complete a file add a path, so a file in several segments
    // is listed once.
    void download(std::vector<std::string>& written)
    {
        auto s = store();
        for (const auto& f : nzb) {
            for (const auto& seg : f.segments) {
                ASSERT_TRUE(by_id.count(seg.message_id)) << seg.message_id;
                auto r = deliver(s, by_id[seg.message_id]);
                ASSERT_NE(r.outcome, set_outcome::failed) << r.error;
                if (r.outcome == set_outcome::completed)
                    written.push_back(r.final_path);
            }
        }
    }

    std::map<std::string, article> by_id;
    std::vector<nzb_file> nzb;
};

TEST_F(NyuuSet, NzbDownloadGivesEveryFileAndPar2VerifiesAndRepairs)
{
    ASSERT_EQ(nzb.size(), 4u);
    std::vector<std::string> written;
    download(written);
    std::vector<folder_entry> expected;
    ASSERT_TRUE(list_folder((FIXTURES + "/expected/nyuu").c_str(), expected));
    // Counted so that an empty folder of expected files can't pass the loop without a comparison.
    int compared = 0;
    for (const auto& e : expected) {
        if (e.is_folder)
            continue;
        EXPECT_EQ(read_all(dir + "/" + e.name), read_all(FIXTURES + "/expected/nyuu/" + e.name))
            << e.name;
        ++compared;
    }
    EXPECT_EQ(compared, 4);
    EXPECT_EQ(written.size(), 4u);

    // Asked only after the downloaded files were compared, so that part is tested even where par2
    // is not installed.
    if (std::system("command -v par2 >/dev/null") != 0)
        GTEST_SKIP() << "par2 is not installed";
    EXPECT_EQ(par2_message(run_par2(par2_mode::verify, dir + "/holiday.par2")), "verified");
    std::string bin = dir + "/holiday.bin";
    std::string good = read_all(bin);
    std::string flipped = good;
    // One bit changes and the length stays the same.
    flipped[123456] ^= 0x40;
    // The temporary stream is closed at the end of this statement, so the damaged bytes are on
    // disk before par2 runs.
    std::ofstream(bin, std::ios::binary | std::ios::trunc) << flipped;
    auto repaired = run_par2(par2_mode::repair, dir + "/holiday.par2");
    EXPECT_EQ(par2_message(repaired), "repaired") << repaired.detail;
    EXPECT_EQ(read_all(bin), good);
}

// Each par2 step is told as it starts, naming the index file and the files
// it checks: a whole set is verified; a damaged one verified, then repaired.
TEST_F(NyuuSet, Par2StepsAreToldAsTheyStart)
{
    if (std::system("command -v par2 >/dev/null") != 0)
        GTEST_SKIP() << "par2 is not installed";
    std::vector<std::string> written;
    download(written);
    struct step {
        download_phase phase;
        std::string par2_name;
        std::vector<std::string> files;
    };
    std::vector<step> steps;
    auto check = [&] {
        steps.clear();
        posting_scope scope;
        scope.folder = dir;
        scope.saved = written;
        scope.final_path = [this](const std::string& name, std::string&) {
            return dir + "/" + name;
        };
        scope.on_phase = [&](download_phase phase, const std::string& name,
                             const std::vector<std::string>& files) {
            steps.push_back({phase, name, files});
        };
        return check_postings(scope);
    };
    posting_result whole = check();
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].phase, download_phase::verifying);
    EXPECT_EQ(steps[0].par2_name, "holiday.par2");
    // The data file par2 lists, then the index and the volumes beside it.
    ASSERT_FALSE(steps[0].files.empty());
    EXPECT_EQ(steps[0].files.front(), "holiday.bin");
    EXPECT_NE(std::find(steps[0].files.begin(), steps[0].files.end(), "holiday.par2"),
              steps[0].files.end());
    EXPECT_TRUE(whole.all_good);

    std::string bin = dir + "/holiday.bin";
    std::string flipped = read_all(bin);
    flipped[4321] ^= 0x01;
    std::ofstream(bin, std::ios::binary | std::ios::trunc) << flipped;
    posting_result mended = check();
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].phase, download_phase::verifying);
    EXPECT_EQ(steps[1].phase, download_phase::repairing);
    EXPECT_EQ(steps[1].par2_name, "holiday.par2");
    EXPECT_EQ(steps[1].files, steps[0].files);
    EXPECT_TRUE(mended.all_good);
    EXPECT_EQ(read_all(bin), read_all(FIXTURES + "/expected/nyuu/holiday.bin"));
}

// An NZB written from the articles' headers (as export-nzb will from the
// header cache) names the same segments as nyuu's.
TEST_F(NyuuSet, WrittenNzbMatchesNyuus)
{
    std::map<std::string, nzb_file> sets;
    for (const auto& [id, a] : by_id) {
        const std::string& subject = a.headers.at("Subject");
        auto set = parse_part_counter(subject);
        // Articles with a part counter are grouped by their set key. One without a counter forms a
        // file of its own under its whole subject, as segment 1.
        std::string key = set ? set->set_key : subject;
        nzb_file& f = sets[key];
        f.poster = a.headers.at("From");
        f.subject = subject;
        f.groups = {a.headers.at("Newsgroups")};
        f.segments.push_back({set ? set->part : 1, 0, id});
    }
    std::string doc;
    nzb_writer w([&](std::string_view s) {
        doc += s;
        return true;
    });
    for (auto& [key, f] : sets) {
        // The articles were visited in Message-ID order, which says nothing about part order.
        std::sort(f.segments.begin(), f.segments.end(),
                  [](const nzb_segment& a, const nzb_segment& b) { return a.number < b.number; });
        w.file(f);
    }
    w.finish();
    ASSERT_TRUE(w.ok());
    std::map<std::string, std::vector<std::string>> ours, theirs;
    // Our document is read back with the same reader type, so both sides are compared as parsed
    // data and not as XML text.
    nzb_reader reader([&](nzb_file&& f) {
        for (const auto& s : f.segments)
            ours[f.poster].push_back(s.message_id);
        return true;
    });
    ASSERT_TRUE(reader.feed(doc, true)) << reader.error();
    for (const auto& f : nzb)
        for (const auto& s : f.segments)
            theirs[f.poster].push_back(s.message_id);
    // Sorted because only the IDs under each poster are compared, not their order. Files that
    // share a poster are pooled here, so the file count below is what checks the grouping.
    for (auto* m : {&ours, &theirs})
        for (auto& [k, v] : *m)
            std::sort(v.begin(), v.end());
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(reader.files(), 4);
}

} // namespace

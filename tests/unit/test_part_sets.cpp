// Multi-part sets on disk: parts in any order, across runs, damaged parts
// and their reposts, parts that disagree, uuencode joined by part order,
// the state file, and failures that must leave every saved byte alone.
#include "extract/part_sets.h"

#include "platform/faults.h"
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace {

// A file that can't be opened reads as an empty string, the same as an empty file, so a comparison
// with non-empty bytes still fails when the file is absent. Binary mode matters because the data
// holds arbitrary byte values.
std::string read_all(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool exists(const std::string& path)
{
    return file_status(path.c_str()) == 0;
}

// The span only points into the caller's characters. A temporary such as piece(3) may be passed
// straight to write, because it lives until that statement ends, but the span must not be kept
// longer.
std::span<const unsigned char> bytes_of(std::string_view s)
{
    return std::span(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

std::uint32_t crc_of(std::string_view s)
{
    return crc32_update(0, bytes_of(s));
}

// Each test gets a fresh folder and the same random bytes. A test makes a second store on that
// folder to stand for a later run, which can know only what the first one put on disk.
class PartSets : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/kestrova-parts-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The fixed seed gives the same 2500 bytes in each run, so a failure can be repeated.
        std::mt19937 rng(9);
        data.resize(2500);
        for (auto& c : data)
            c = static_cast<char>(rng());
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // Every call builds a separate store over the same folder. The callback turns a part's file
    // name into the final path and reports an empty name as an error. It captures this fixture, so
    // a store must not outlive the test.
    part_set_store store()
    {
        return part_set_store(dir, [this](const std::string& name, std::string& error) {
            if (name.empty()) {
                error = "no name";
                return std::string();
            }
            return dir + "/" + name;
        });
    }

    // Part n (1..3) of the 2500 bytes: 1000, 1000, 500.
    incoming_part yenc_part(long n, long total = 3)
    {
        incoming_part p;
        p.set_key = "\"x.bin\" yEnc  2500";
        p.sender = "Poster <p@example.test>";
        p.part = n;
        p.total = total;
        p.file_size = 2500;
        // Ranges count from 1 and include their end: part 3 gets 2001 to min(3000, 2500) = 2500.
        // The numbers 0 and 4 give no usable range: for 0 the begin wraps round to a huge value
        // and the end becomes 0, and for 4 the range is 3001 to 2500.
        p.begin = static_cast<std::uint64_t>((n - 1) * 1000 + 1);
        p.end = std::min<std::uint64_t>(p.begin + 999, 2500);
        p.name = "x.bin";
        return p;
    }
    std::string piece(long n) const
    {
        // substr stops at the end of the data, so piece(3) starts at offset 2000 and has 500
        // bytes. A fourth piece would start past the end and throw.
        return data.substr(static_cast<std::size_t>((n - 1) * 1000), 1000);
    }

    // Takes one part through receive, write and finish. The CRC handed to finish is computed from
    // the very bytes sent, so it agrees with them even when a test has altered them; ok = false is
    // what declares such a part damaged. An answer of already_have is reported as "not accepted"
    // too.
    part_result send(part_set_store& s, const incoming_part& p, std::string_view bytes,
                     bool ok = true, std::optional<std::uint32_t> file_crc = std::nullopt)
    {
        std::unique_ptr<part_receiver> r;
        std::string why;
        auto status = s.receive(p, r, why);
        if (status != part_set_store::receive_status::accepted) {
            part_result f;
            f.error = "not accepted: " + why;
            return f;
        }
        // In pieces, as a decoder hands them over.
        for (std::size_t i = 0; i < bytes.size(); i += 300)
            r->write(bytes_of(bytes.substr(i, 300)));
        return r->finish(ok, crc_of(bytes), file_crc);
    }

    std::string dir;
    std::string data;
};

TEST_F(PartSets, ShuffledYencPartsMakeTheFileAndLeaveNothingElse)
{
    auto s = store();
    // The CRC of the whole file comes with the first part to arrive, so the store has to keep it
    // until part 2 completes the set.
    auto r3 = send(s, yenc_part(3), piece(3), true, crc_of(data));
    EXPECT_EQ(r3.outcome, set_outcome::stored) << r3.error;
    EXPECT_EQ(r3.missing, 2);
    EXPECT_EQ(send(s, yenc_part(1), piece(1)).outcome, set_outcome::stored);
    auto r2 = send(s, yenc_part(2), piece(2));
    ASSERT_EQ(r2.outcome, set_outcome::completed) << r2.error;
    EXPECT_EQ(r2.final_path, dir + "/x.bin");
    EXPECT_FALSE(r2.file_crc_bad);
    EXPECT_TRUE(r2.damaged.empty());
    EXPECT_EQ(read_all(dir + "/x.bin"), data);
    std::vector<folder_entry> entries;
    ASSERT_TRUE(list_folder(dir.c_str(), entries));
    EXPECT_EQ(entries.size(), 3u) << "only ., .. and x.bin";
}

TEST_F(PartSets, ALaterRunFetchesOnlyWhatIsMissing)
{
    {
        // The block ends this store's life before the next one is made. No flush is called, so the
        // state has to reach the disk by the time the store is gone.
        auto s = store();
        send(s, yenc_part(1), piece(1));
        send(s, yenc_part(3), piece(3));
    }
    auto later = store();
    part_set_state st;
    std::string error;
    ASSERT_TRUE(later.state(yenc_part(1).set_key, yenc_part(1).sender, st, error)) << error;
    // The argument caps how many part numbers are listed; 10 is more than enough for a set of
    // three.
    EXPECT_EQ(st.missing(10), std::vector<long>{2});
    EXPECT_FALSE(later.needs_part(yenc_part(1).set_key, yenc_part(1).sender, 1));
    EXPECT_TRUE(later.needs_part(yenc_part(1).set_key, yenc_part(1).sender, 2));
    EXPECT_TRUE(later.needs_part("another set", "x", 1));
    std::unique_ptr<part_receiver> r;
    std::string why;
    EXPECT_EQ(later.receive(yenc_part(1), r, why), part_set_store::receive_status::already_have);
    auto done = send(later, yenc_part(2), piece(2));
    ASSERT_EQ(done.outcome, set_outcome::completed) << done.error;
    EXPECT_EQ(read_all(done.final_path), data);
}

// Between sync points the newer state lives in the store: what is on the disk
// (what a crash would leave, seen here by a second store) only gains the parts
// once they are flushed, and the last part of a set is always a sync point.
TEST_F(PartSets, StateOnDiskFollowsTheSyncPoints)
{
    auto s = store();
    // This store is asked before and after the flush and must give different answers, so it can't
    // hold on to what it first read from the folder.
    auto disk = store();
    const auto key = yenc_part(1).set_key;
    const auto sender = yenc_part(1).sender;
    EXPECT_EQ(send(s, yenc_part(1), piece(1)).outcome, set_outcome::stored);
    EXPECT_FALSE(s.needs_part(key, sender, 1));
    EXPECT_TRUE(disk.needs_part(key, sender, 1)) << "a crash now fetches part 1 again";
    std::string error;
    ASSERT_TRUE(s.flush(error)) << error;
    EXPECT_FALSE(disk.needs_part(key, sender, 1));
    EXPECT_EQ(send(s, yenc_part(3), piece(3)).outcome, set_outcome::stored);
    // The earlier flush covered part 1 only. Part 3 is again known just to the first store, which
    // still completes the set from its own state when part 2 comes.
    EXPECT_TRUE(disk.needs_part(key, sender, 3));
    auto done = send(s, yenc_part(2), piece(2));
    ASSERT_EQ(done.outcome, set_outcome::completed) << done.error;
    EXPECT_EQ(read_all(done.final_path), data);
}

TEST_F(PartSets, DamagedPartIsSavedThenReplacedOnlyByAGoodRepost)
{
    auto s = store();
    std::string bad = piece(2);
    // One flipped bit at offset 10 of part 2 is byte offset 1010 of the file. The length stays
    // 1000, so the neighbouring parts are not shifted.
    bad[10] ^= 1;
    send(s, yenc_part(1), piece(1));
    send(s, yenc_part(2), bad, false);
    // This CRC belongs to the undamaged data and can't match what was saved, yet file_crc_bad has
    // to stay false.
    auto done = send(s, yenc_part(3), piece(3), true, crc_of(data));
    ASSERT_EQ(done.outcome, set_outcome::completed) << done.error;
    EXPECT_EQ(done.damaged, std::vector<long>{2});
    EXPECT_FALSE(done.file_crc_bad) << "not judged while a part is damaged";
    std::string saved = read_all(done.final_path);
    EXPECT_EQ(saved, data.substr(0, 1000) + bad + data.substr(2000));

    // A repost that is damaged too changes nothing.
    std::string worse = piece(2);
    // A different byte is changed this time, offset 1020 of the file, so writing this copy over
    // the saved one would show in the comparison below.
    worse[20] ^= 4;
    auto again = send(s, yenc_part(2), worse, false);
    EXPECT_EQ(again.outcome, set_outcome::completed);
    EXPECT_NE(again.error.find("damaged too"), std::string::npos) << again.error;
    EXPECT_EQ(read_all(done.final_path), saved);

    // A good one, in a later run, patches the placed file.
    auto later = store();
    auto fixed = send(later, yenc_part(2), piece(2));
    ASSERT_EQ(fixed.outcome, set_outcome::repaired) << fixed.error;
    EXPECT_TRUE(fixed.damaged.empty());
    EXPECT_EQ(read_all(done.final_path), data);
    // With no damaged part left there is nothing more to repair, so the state file has to go. Were
    // it kept, the next receive would still find the old set.
    EXPECT_FALSE(exists(dir + "/" +
                        part_set_store::work_name(yenc_part(1).set_key, yenc_part(1).sender) +
                        ".state"));
    std::unique_ptr<part_receiver> r;
    std::string why;
    EXPECT_EQ(later.receive(yenc_part(2), r, why), part_set_store::receive_status::accepted)
        << "the set is finished and forgotten: a new copy starts a new set";
}

TEST_F(PartSets, WholeFileCrcIsCheckedFromThePartCrcs)
{
    auto s = store();
    send(s, yenc_part(1), piece(1));
    send(s, yenc_part(2), piece(2));
    // Each part agrees with its own CRC and only the declared CRC of the whole is off by one bit.
    // The set still completes; the mismatch is reported in the flag and not as a failure.
    auto done = send(s, yenc_part(3), piece(3), true, crc_of(data) ^ 1);
    ASSERT_EQ(done.outcome, set_outcome::completed) << done.error;
    EXPECT_TRUE(done.file_crc_bad);
}

TEST_F(PartSets, PartsThatDisagreeAreRefusedAndChangeNothing)
{
    auto s = store();
    // Part 1 fixes what the rows are measured against: 3 parts, 2500 bytes, yEnc, and bytes 1 to
    // 1000 taken.
    send(s, yenc_part(1), piece(1));
    struct row {
        const char* label;
        incoming_part p;
        const char* why;
    };
    auto other_total = yenc_part(2, 4);
    auto other_size = yenc_part(2);
    other_size.file_size = 2600;
    auto overlap = yenc_part(2);
    // The range becomes 900 to 2000, which shares bytes 900 to 1000 with part 1.
    overlap.begin = 900;
    auto outside = yenc_part(3);
    // One byte too many: the range is 2001 to 2501 in a file of 2500.
    outside.end = 2501;
    auto reversed = yenc_part(3);
    // Begin is 2001 and end 2000, a range that holds no bytes.
    reversed.end = reversed.begin - 1;
    auto zero = yenc_part(0);
    auto above = yenc_part(4);
    auto uu = yenc_part(2);
    uu.yenc = false;
    auto moved = yenc_part(1);
    // The number is already saved but the range differs. The store is expected to answer
    // already_have and not refuse it, so the part number decides before the ranges are compared.
    moved.begin = 2;
    const row rows[] = {
        {"total changes", other_total, "says the set has 4 parts, earlier parts said 3"},
        {"size changes", other_size, "says the file has 2600 bytes"},
        {"overlap", overlap, "overlaps part 1"},
        {"outside the file", outside, "lies outside its file"},
        {"reversed", reversed, "lies outside its file"},
        {"part 0", zero, "is no part of a set"},
        {"above total", above, "is no part of a set"},
        {"other encoding", uu, "encoded differently"},
    };
    for (const auto& r : rows) {
        // A fresh pointer for each row shows that a refusal hands out no receiver. The same store
        // is used for all rows and must still accept parts 2 and 3 afterwards.
        std::unique_ptr<part_receiver> rec;
        std::string why;
        EXPECT_EQ(s.receive(r.p, rec, why), part_set_store::receive_status::refused) << r.label;
        EXPECT_NE(why.find(r.why), std::string::npos) << r.label << ": " << why;
        EXPECT_EQ(rec, nullptr);
    }
    std::unique_ptr<part_receiver> rec;
    std::string why;
    EXPECT_EQ(s.receive(moved, rec, why), part_set_store::receive_status::already_have);
    // Bytes past a part's end are cut off and the part counts as damaged;
    // its neighbour keeps every byte.
    auto p2 = send(s, yenc_part(2), piece(2) + "spill", true);
    // The range holds 1000 bytes but 1005 are sent. The last write starts at 900 with 105 bytes,
    // of which 100 belong to the part; the other 5 would land at the start of part 3. The part is
    // marked damaged although ok was true and the CRC matched the bytes sent.
    EXPECT_EQ(p2.damaged, std::vector<long>{2});
    auto done = send(s, yenc_part(3), piece(3));
    ASSERT_EQ(done.outcome, set_outcome::completed) << done.error;
    // The 1000 bytes kept for part 2 were the right ones, so the file equals the data even with
    // that part listed as damaged.
    EXPECT_EQ(read_all(done.final_path), data);
}

// yEnc parts without a count (no total=, no counter): the set is whole once
// its ranges cover the size, across runs (the state file keeps "total 0");
// a count a later part brings is taken, and then holds. uuencode, which has
// no ranges, cannot go without a count.
TEST_F(PartSets, YencPartsWithoutACountCompleteByTheirRanges)
{
    {
        auto s = store();
        auto r3 = send(s, yenc_part(3, 0), piece(3));
        EXPECT_EQ(r3.outcome, set_outcome::stored) << r3.error;
        // Two parts are absent, but without a count the store can't tell how many parts fill bytes
        // 1 to 2000, and the expected figure is 1.
        EXPECT_EQ(r3.missing, 1);
        EXPECT_EQ(send(s, yenc_part(1, 0), piece(1)).outcome, set_outcome::stored);
    }
    auto later = store();
    part_set_state st;
    std::string error;
    ASSERT_TRUE(later.state(yenc_part(1).set_key, yenc_part(1).sender, st, error)) << error;
    EXPECT_EQ(st.total, 0);
    // Part 1 covers 1000 bytes and part 3 covers 500, which leaves 1000 of the 2500 open.
    EXPECT_EQ(st.covered(), 1500u);
    EXPECT_EQ(st.missing(10), std::vector<long>{2});
    auto done = send(later, yenc_part(2, 0), piece(2));
    ASSERT_EQ(done.outcome, set_outcome::completed) << done.error;
    EXPECT_EQ(read_all(done.final_path), data);

    // The shell's * skips names that begin with a dot, so the .kestrova-* names are removed
    // separately. The finished x.bin has to go as well, or it would block the final name of the
    // next set.
    std::system(("rm -rf '" + dir + "'/* '" + dir + "'/.kestrova-*").c_str());
    auto counted = store();
    EXPECT_EQ(send(counted, yenc_part(1, 0), piece(1)).outcome, set_outcome::stored);
    // This part brings the count 3 to a set that had none. From here a part that says 4 is
    // refused, while one that says 0 makes no claim and is accepted.
    EXPECT_EQ(send(counted, yenc_part(2, 3), piece(2)).outcome, set_outcome::stored);
    std::unique_ptr<part_receiver> rec;
    std::string why;
    EXPECT_EQ(counted.receive(yenc_part(3, 4), rec, why), part_set_store::receive_status::refused);
    EXPECT_NE(why.find("earlier parts said 3"), std::string::npos) << why;
    auto last = send(counted, yenc_part(3, 0), piece(3));
    ASSERT_EQ(last.outcome, set_outcome::completed) << last.error;

    auto uu = yenc_part(2, 0);
    uu.yenc = false;
    EXPECT_EQ(counted.receive(uu, rec, why), part_set_store::receive_status::refused);
    EXPECT_NE(why.find("is no part of a set"), std::string::npos) << why;
}

TEST_F(PartSets, UuencodePartsJoinByPartOrder)
{
    auto s = store();
    // These parts carry no range and no file size, and only part 1 has a name. It is sent last, so
    // neither the final path nor the offsets of the other parts are known until then.
    auto part = [&](long n) {
        incoming_part p;
        p.set_key = "pictures.zip ";
        p.sender = "u@example.test";
        p.part = n;
        p.total = 3;
        p.yenc = false;
        p.name = n == 1 ? "pictures.zip" : "";
        return p;
    };
    const std::string a = "first-", b = "second part-", c = "last";
    EXPECT_EQ(send(s, part(3), c).outcome, set_outcome::stored);
    EXPECT_EQ(send(s, part(2), b).outcome, set_outcome::stored);
    auto done = send(s, part(1), a);
    ASSERT_EQ(done.outcome, set_outcome::completed) << done.error;
    EXPECT_EQ(done.final_path, dir + "/pictures.zip");
    // Part 3 came first but its place depends on the lengths before it: 6 + 12 = 18, so "last"
    // starts at offset 18 of 22 bytes.
    EXPECT_EQ(read_all(done.final_path), a + b + c);
    std::vector<folder_entry> entries;
    ASSERT_TRUE(list_folder(dir.c_str(), entries));
    EXPECT_EQ(entries.size(), 3u);
}

TEST_F(PartSets, FailuresLeaveSavedDataAlone)
{
    auto s = store();
    send(s, yenc_part(1), piece(1));
    send(s, yenc_part(2), piece(2));
    // The final name is taken: the move fails, the work file and state stay.
    {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // part 3 tries to take the name.
        std::ofstream(dir + "/x.bin") << "someone else's";
    }
    auto blocked = send(s, yenc_part(3), piece(3));
    EXPECT_EQ(blocked.outcome, set_outcome::failed);
    EXPECT_NE(blocked.error.find("File exists"), std::string::npos) << blocked.error;
    EXPECT_EQ(read_all(dir + "/x.bin"), "someone else's");
    std::string stem =
        dir + "/" + part_set_store::work_name(yenc_part(1).set_key, yenc_part(1).sender);
    EXPECT_TRUE(exists(stem));
    part_set_state st;
    std::string error;
    ASSERT_TRUE(s.state(yenc_part(1).set_key, yenc_part(1).sender, st, error));
    EXPECT_EQ(st.parts.size(), 3u) << "every part is known, only the move is left";

    // A damaged state file: reported, and nothing is touched.
    {
        std::ofstream(stem + ".state") << "kestrova part set 1\nkey :x\ngarbage\n";
    }
    std::unique_ptr<part_receiver> rec;
    std::string why;
    // Part 2 was saved, yet the answer is refused and not already_have: the same store has to
    // notice the changed state file and must not answer from what it knew before.
    EXPECT_EQ(s.receive(yenc_part(2), rec, why), part_set_store::receive_status::refused);
    EXPECT_NE(why.find("is damaged (line 3: malformed line)"), std::string::npos) << why;
    // False here does not mean that the part is saved. It keeps a caller from fetching a part that
    // receive would only refuse.
    EXPECT_FALSE(s.needs_part(yenc_part(1).set_key, yenc_part(1).sender, 2));
    EXPECT_TRUE(exists(stem));
}

// The disk is set to work every WRITEBACK_EVERY bytes of a set's parts
// between the sync points: with parts of 1 MiB the fourth starts it. A
// failure there is the part's: it is not recorded (fetched again), the
// parts before it stay, and the set completes once it comes again.
TEST_F(PartSets, WritebackStartsEveryFewMegabytesAndItsFailureCostsOnlyThatPart)
{
    constexpr std::uint64_t mib = 1 << 20;
    // The part sizes below depend on this value. If it changes, the fourth part no longer is the
    // one that starts the writeback, so the build stops here.
    static_assert(part_set_store::WRITEBACK_EVERY == 4 * mib);
    std::string big(6 * mib, '\0');
    std::mt19937 rng(4);
    for (auto& c : big)
        c = static_cast<char>(rng());
    auto part = [&](long n) {
        incoming_part p = yenc_part(n, 6);
        p.file_size = big.size();
        // Replaces the 1000-byte ranges from yenc_part. Part 4, for example, covers bytes 3145729
        // to 4194304.
        p.begin = static_cast<std::uint64_t>(n - 1) * mib + 1;
        p.end = static_cast<std::uint64_t>(n) * mib;
        return p;
    };
    auto piece_of = [&](long n) {
        return std::string_view(big).substr(static_cast<std::size_t>(n - 1) * mib, mib);
    };
    auto s = store();
    // The fault is armed before part 1. Had the writeback started at 1, 2 or 3 MiB, one of the
    // sends in the loop would fail instead of the fourth.
    fail_nth_call(platform_call::writeback, 1, EIO);
    for (long n = 1; n <= 3; ++n)
        EXPECT_EQ(send(s, part(n), piece_of(n)).outcome, set_outcome::stored) << n;
    auto failed = send(s, part(4), piece_of(4));
    // Cleared before the part is sent again, so that the retry and the completion run without
    // injected errors.
    clear_faults();
    EXPECT_EQ(failed.outcome, set_outcome::failed);
    EXPECT_NE(failed.error.find("Input/output error"), std::string::npos) << failed.error;
    const auto key = part(1).set_key;
    const auto sender = part(1).sender;
    EXPECT_TRUE(s.needs_part(key, sender, 4));
    EXPECT_FALSE(s.needs_part(key, sender, 3));
    for (long n : {4, 5})
        EXPECT_EQ(send(s, part(n), piece_of(n)).outcome, set_outcome::stored) << n;
    auto done = send(s, part(6), piece_of(6));
    ASSERT_EQ(done.outcome, set_outcome::completed) << done.error;
    EXPECT_EQ(read_all(done.final_path), big);
}

TEST_F(PartSets, HundredThousandPartsClaimedCostOnlyWhatArrives)
{
    auto s = store();
    incoming_part p = yenc_part(1, 100000);
    p.file_size = 100000ull * 1000;
    EXPECT_EQ(send(s, p, piece(1)).outcome, set_outcome::stored);
    std::string stem = dir + "/" + part_set_store::work_name(p.set_key, p.sender);
    // Even a single byte for each of the 100000 declared parts would go far over this limit, so
    // the state may list only parts that arrived.
    EXPECT_LT(file_size((stem + ".state").c_str()), 400);
    EXPECT_EQ(file_size(stem.c_str()), 1000) << "nothing reserved for the declared size";
    part_set_state st;
    std::string error;
    ASSERT_TRUE(s.state(p.set_key, p.sender, st, error));
    // The listing stops after three numbers, although 99999 parts are missing.
    EXPECT_EQ(st.missing(3), (std::vector<long>{2, 3, 4}));
}

TEST(PartSetState, FormatReadsBackAndDamageIsFound)
{
    part_set_state s;
    // The state is a text of lines, so a percent sign, tab, line break or control byte in a key
    // has to be escaped to come back unchanged.
    s.set_key = "odd % key\twith\nbreaks and \x01 bytes";
    // An empty sender is a valid value and has to be written, since the parser rejects a state
    // with missing fields.
    s.sender = "";
    s.yenc = true;
    s.total = 3;
    s.size = 2500;
    s.name = "na me.bin";
    s.file_crc = 0x0badf00d;
    s.final_path = "Attachments/na me.bin";
    // Only part 2 of 3 is entered, so the list of parts has to survive with gaps and keep the
    // damaged mark.
    s.parts[2] = {1000, 1000, 0xdeadbeef, true};
    std::string text = format_part_state(s);
    part_set_state back;
    std::string error;
    ASSERT_TRUE(parse_part_state(text, back, error)) << error << "\n" << text;
    EXPECT_EQ(back.set_key, s.set_key);
    EXPECT_EQ(back.sender, "");
    EXPECT_EQ(back.name, s.name);
    EXPECT_EQ(back.final_path, s.final_path);
    EXPECT_EQ(*back.file_crc, 0x0badf00du);
    ASSERT_EQ(back.parts.size(), 1u);
    EXPECT_TRUE(back.parts[2].damaged);
    EXPECT_EQ(back.parts[2].crc, 0xdeadbeefu);

    struct row {
        const char* label;
        std::string text;
        const char* error;
    };
    // Most rows alter the valid text in one place, so the error can only come from that change.
    // "cut" drops just the final line break, which is enough to count as cut short; part 4 lies
    // above the total of 3; and G in "%G0" is no hexadecimal digit.
    const row rows[] = {
        {"cut", text.substr(0, text.size() - 1), "cut short"},
        {"other version", "kestrova part set 2\n", "line 1"},
        {"part above total", text + "part 4 0 1 00000000 ok\n", "malformed part line"},
        {"part twice", text + "part 2 0 1 00000000 ok\n", "listed twice"},
        {"bad escape", "kestrova part set 1\nkey :%G0\n", "line 2"},
        {"missing fields", "kestrova part set 1\nkey :a\n", "fields are missing"},
    };
    for (const auto& r : rows) {
        // back still holds values from the successful parse, so after a failure only the return
        // value and the error text are checked.
        EXPECT_FALSE(parse_part_state(r.text, back, error)) << r.label;
        EXPECT_NE(error.find(r.error), std::string::npos) << r.label << ": " << error;
    }
}

} // namespace

namespace {

// Someone who can write the folder swaps the work file while the last part
// arrives: what stands at its name then (another file, or a link) is not
// put in place under the final name and counted as saved.
TEST_F(PartSets, WorkFileSwappedDuringTheLastPartIsNotPutInPlace)
{
    const std::string stem =
        dir + "/" + part_set_store::work_name(yenc_part(1).set_key, yenc_part(1).sender);
    struct {
        const char* label;
        bool link;
    } rows[] = {{"another file", false}, {"a link", true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        // The second row needs an empty folder: the first leaves "moved" and the planted file
        // behind.
        std::system(("rm -rf '" + dir + "'/* '" + dir + "'/.kestrova-*").c_str());
        auto s = store();
        send(s, yenc_part(1), piece(1));
        send(s, yenc_part(2), piece(2));
        std::unique_ptr<part_receiver> last;
        std::string why;
        ASSERT_EQ(s.receive(yenc_part(3), last, why), part_set_store::receive_status::accepted);
        last->write(bytes_of(piece(3)));
        // The swap falls between the last write and finish, after the receiver was accepted under
        // the old name. Renaming keeps the real work file intact as "moved", so only the name now
        // leads elsewhere.
        ASSERT_EQ(std::rename(stem.c_str(), (dir + "/moved").c_str()), 0);
        if (r.link) {
            std::ofstream(dir + "/planted") << "planted";
            // A relative link target is resolved from the folder that holds the link, so this
            // leads to the file "planted" written just above.
            ASSERT_EQ(symlink("planted", stem.c_str()), 0);
        } else {
            std::ofstream(stem) << "planted";
        }
        part_result got = last->finish(true, crc_of(piece(3)), std::nullopt);
        EXPECT_EQ(got.outcome, set_outcome::failed);
        // Both cases fail, and this flag is what tells a caller that a link stood at the name and
        // not another file.
        EXPECT_EQ(got.link_found, r.link);
        EXPECT_EQ(got.error, r.link
                                 ? stem + " is a symbolic link; nothing was written through it"
                                 : stem + " was replaced while it was written; it is left there");
        EXPECT_FALSE(exists(dir + "/x.bin"));
    }
}

} // namespace

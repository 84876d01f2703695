// Archives unpacked with libarchive in a child process (extract/unpack.h),
// on 7zip's volumes, libarchive's own RAR test files and zips made by
// Python and 7zip (the build's binary fixtures); and the par2 facts the
// repair works from (extract/par2_repair.h), on par2's own output.
#include "extract/par2_repair.h"
#include "extract/unpack.h"
#include "platform/confined_folder.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The path comes from the build as a macro; the tests read and copy from this folder and write in
// the temporary folder.
const std::string fixtures = KESTROVA_BINARY_FIXTURES;

// Reads in binary mode so that bytes compare exactly. A file that cannot be opened gives an empty
// string, not an error.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Everything under a folder: relative paths, hidden ones included.
std::vector<std::string> tree(const std::string& folder)
{
    // Folders are listed as entries of their own, so an archive's folder shows beside the files in
    // it. symlink_status looks at the entry itself and not at what it points to, so a link gets
    // the suffix and cannot match an expected plain name. The iterator does not go down into
    // linked folders by default.
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        out.push_back(fs::relative(e.path(), folder).string() +
                      (fs::is_symlink(e.symlink_status()) ? " (link)" : ""));
    // Directory iteration has no set order; sorting lets the callers compare whole lists, so the
    // expected lists have to be sorted as well.
    std::sort(out.begin(), out.end());
    return out;
}

// Gives a test a work folder named by process id and test name, so that parallel runs do not share
// one. Archives go one level down, in "set", which leaves room beside it for a stray file to show
// up when the whole of dir is listed.
class Unpack : public ::testing::Test {
  protected:
    std::string dir;
    void SetUp() override
    {
        dir = (fs::temp_directory_path() /
               ("kestrova-unpack-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                  .string();
        // Process ids come round again: a run that was killed before TearDown may have left a
        // folder of the same name.
        fs::remove_all(dir);
        fs::create_directories(dir + "/set");
    }
    void TearDown() override { fs::remove_all(dir); }
};

TEST(FindArchives, VolumesGroupedAndOrdered)
{
    // groups holds the expected archives, with the volumes of one archive in reading order; the
    // comparison covers both orders. An empty groups means that no archive may be found.
    struct row {
        const char* label;
        std::vector<std::string> names;
        std::vector<std::vector<std::string>> groups;
    };
    // The names are given out of order on purpose. As text "a.part10.rar" sorts before
    // "a.part2.rar", and "b.r00" before "b.rar", so a plain sort would fail the first two rows.
    const row rows[] = {
        {"partN.rar in numeric order",
         {"a.part10.rar", "a.part2.rar", "a.part1.rar", "x.txt"},
         {{"a.part1.rar", "a.part2.rar", "a.part10.rar"}}},
        {"old style .rar then .rNN", {"b.r01", "b.rar", "b.r00"}, {{"b.rar", "b.r00", "b.r01"}}},
        {"7z volumes", {"c.7z.002", "c.7z.001"}, {{"c.7z.001", "c.7z.002"}}},
        {"single 7z and zip", {"d.7z", "e.ZIP"}, {{"d.7z"}, {"e.ZIP"}}},
        {"first volume missing: nothing", {"f.part2.rar", "g.r00", "h.7z.002"}, {}},
        {"par2 and others ignored", {"i.par2", "i.vol00+01.par2", "i.bin"}, {}},
    };
    for (const auto& r : rows) {
        std::vector<std::vector<std::string>> got;
        for (const auto& g : find_archives(r.names))
            got.push_back(g.volumes);
        EXPECT_EQ(got, r.groups) << r.label;
    }
}

TEST(ConfinedComponents, NamesOutsideTheFolderAreRefused)
{
    // want is the path split into clean components; an empty want means the path is refused.
    struct row {
        const char* path;
        std::vector<std::string> want;
    };
    // The literals hold doubled backslashes, so "dir" and "file.txt" have two separators between
    // them and the empty piece is dropped, as in "./a//b". Paths that climb out, are absolute or
    // begin with a drive are refused whole, not trimmed. A leading dot or an escape character is
    // replaced by an underscore and the name kept.
    const row rows[] = {
        {"docs/readme.txt", {"docs", "readme.txt"}},
        {"./a//b", {"a", "b"}},
        {"dir\\\\file.txt", {"dir", "file.txt"}},
        {"../evil.txt", {}},
        {"sub/../../x", {}},
        {"/etc/passwd", {}},
        {"C:\\\\x", {}},
        {".hidden", {"_hidden"}},
        {"a\x1b[2Jb", {"a_[2Jb"}},
        {"", {}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(confined_components(r.path), r.want) << r.path;
}

TEST_F(Unpack, ArchivesAndTheirFaults)
{
    // seconds and max_bytes go to the unpacker as they are. The first row has 0 for both and must
    // still complete, so 0 is not a limit of nothing. An empty note means that no particular text
    // is looked for.
    struct row {
        const char* label;
        std::vector<std::string> volumes;
        std::string password;
        int seconds;
        std::uint64_t max_bytes;
        bool complete;
        std::vector<std::string> files; // what the folder holds after, archives excluded
        std::string note;               // part of one note, if any
    };
    const std::string html = "LibarchiveAddingTest.html";
    // Volumes are listed first to last, since they are handed over in this order without
    // find_archives. The files are in sorted order, as tree returns them, with folders as entries
    // of their own.
    const row rows[] = {
        {"RAR 4 in three volumes",
         {"test_rar_multivolume_single_file.part1.rar",
          "test_rar_multivolume_single_file.part2.rar",
          "test_rar_multivolume_single_file.part3.rar"},
         "",
         0,
         0,
         true,
         {html},
         ""},
        {"RAR 5 solid in four volumes",
         {"test_read_format_rar5_multiarchive_solid.part01.rar",
          "test_read_format_rar5_multiarchive_solid.part02.rar",
          "test_read_format_rar5_multiarchive_solid.part03.rar",
          "test_read_format_rar5_multiarchive_solid.part04.rar"},
         "",
         0,
         0,
         true,
         {"cebula.txt", "elf-Linux-ARMv7-ls", "test.bin", "test1.bin", "test2.bin", "test3.bin",
          "test4.bin", "test5.bin", "test6.bin"},
         ""},
        {"7z volumes of a folder",
         {"docs.7z.001", "docs.7z.002", "docs.7z.003"},
         "",
         0,
         0,
         true,
         {"docs", "docs/data.bin", "docs/readme.txt"},
         ""},
        {"7z cut short (a volume missing): what it holds whole, nothing half",
         {"docs.7z.001"},
         "",
         0,
         0,
         false,
         {},
         ""},
        {"RAR with one encrypted entry: the other one still out",
         {"test_read_format_rar_encryption_partially.rar"},
         "",
         0,
         0,
         false,
         {"bar.txt"},
         "foo.txt: cannot be read"},
        {"links are not made",
         {"test_read_format_rar5_symlink.rar"},
         "",
         0,
         0,
         false,
         {"dir", "file.txt"},
         "symlink.txt: a link, not extracted"},
        {"a RAR5 libarchive reads without end: stopped",
         {"test_read_format_rar5_bad_window_sz_in_mltarc_file.rar"},
         "",
         2,
         0,
         false,
         // Libarchive 3.6.2 as released spins on it (then: "stopped after
         // 2 s"); Debian's security update reads it as truncated. Either
         // way no entry is left half-written (checked below for every row).
         {"*"},
         ""},
        {"inflating past its bound: stopped, nothing left",
         {"bomb.zip"},
         "",
         0,
         1 << 20,
         false,
         {},
         "inflates past 1048576 bytes"},
        {"encrypted zip with its password",
         {"secret.zip"},
         "Secret7",
         0,
         0,
         true,
         {"readme.txt"},
         ""},
        {"encrypted zip without it",
         {"secret.zip"},
         "",
         0,
         0,
         false,
         {},
         "readme.txt: cannot be read"},
    };
    // The rows share one folder, so it is emptied first; otherwise files from the row before would
    // count as this row's output.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        std::string set = dir + "/set";
        fs::remove_all(set);
        fs::create_directories(set);
        for (const auto& v : r.volumes)
            fs::copy_file(fixtures + "/archives/" + v, set + "/" + v);
        unpack_options o;
        o.password = r.password;
        o.seconds = r.seconds;
        o.max_bytes = r.max_bytes;
        unpack_result got = unpack_archive(set, {"", r.volumes}, o);
        EXPECT_EQ(got.complete, r.complete);
        std::vector<std::string> left = tree(set);
        std::vector<std::string> files;
        // The volumes were copied in by the test and stay in the folder, so they are taken out by
        // name before the comparison with the row's files.
        for (const auto& f : left)
            if (std::find(r.volumes.begin(), r.volumes.end(), f) == r.volumes.end())
                files.push_back(f);
        // A lone "*" stands for any outcome, for the row whose files depend on the libarchive in
        // use. The checks below still apply to it.
        if (r.files != std::vector<std::string>{"*"}) {
            EXPECT_EQ(files, r.files);
        }
        // Looks for a leading dot at the top of the folder and in its subfolders, which is how a
        // half-written entry would show.
        for (const auto& f : left)
            EXPECT_FALSE(f[0] == '.' || f.find("/.") != std::string::npos)
                << "a temporary left: " << f;
        // Joined into one text so that the row's note may be found in any of the notes.
        std::string notes;
        for (const auto& n : got.notes)
            notes += n + "\n";
        if (!r.note.empty()) {
            EXPECT_NE(notes.find(r.note), std::string::npos) << notes;
        }
        // An archive that did not come out whole must say why in at least one note.
        if (!r.complete) {
            EXPECT_FALSE(got.notes.empty());
        }
        // Nothing outside the set's folder.
        EXPECT_EQ(tree(dir), [&] {
            // Builds what dir should hold: the folder "set" and the entries already seen in it. A
            // file written one level up would show in tree(dir) without the "set/" prefix and make
            // the lists differ.
            std::vector<std::string> all{"set"};
            for (const auto& f : left)
                all.push_back("set/" + f);
            std::sort(all.begin(), all.end());
            return all;
        }());
    }
    // The seven-zip folder's files as 7zip packed them.
    fs::remove_all(dir + "/set");
    fs::create_directories(dir + "/set");
    // The rows compare names only; this unpacks one archive again to compare the bytes of a file
    // in it.
    for (const char* v : {"docs.7z.001", "docs.7z.002", "docs.7z.003"})
        fs::copy_file(fixtures + "/archives/" + v, dir + "/set/" + v);
    unpack_archive(dir + "/set", {"7z", {"docs.7z.001", "docs.7z.002", "docs.7z.003"}}, {});
    EXPECT_TRUE(slurp(dir + "/set/docs/data.bin") ==
                slurp(fixtures + "/expected/archives/docs/data.bin"));
}

// The limits of the child that unpacks: one that never ends is killed by
// its pid when its time is up; one that writes past its file limit gets an
// error, not the file.
TEST(ChildLimits, TimeAndFileSize)
{
    child_result spun;
    // The steady clock does not jump when the system time is set, so the measured time holds.
    auto start = std::chrono::steady_clock::now();
    // The return value 0 says that the child was run, even though it is killed here; how it ended
    // is in the child_result. The limit is one second.
    ASSERT_EQ(run_in_child(
                  [](int fd) {
                      (void)!::write(fd, "started\n", 8);
                      for (;;)
                          ::sched_yield(); // spins: only the kill ends it
                      // Never reached; it gives the lambda its int return type.
                      return 0;
                  },
                  {1, 0, 0}, spun),
              0);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(spun.timed_out);
    // What the child wrote before it was killed must still reach the parent.
    EXPECT_EQ(spun.output, "started\n");
    // Far above the one-second limit, to allow for a slow machine, yet it fails if the kill comes
    // much too late.
    EXPECT_LT(took, std::chrono::seconds(10));

    std::string path =
        (fs::temp_directory_path() / ("kestrova-fsize-" + std::to_string(::getpid()))).string();
    child_result capped;
    ASSERT_EQ(run_in_child(
                  [&](int) {
                      FILE* f = std::fopen(path.c_str(), "wb");
                      // 100 blocks of 4,096 bytes make 409,600 bytes against a limit of 65,536,
                      // which 16 blocks fill exactly; the 17th is the one to be refused. The flush
                      // after each block pushes it out of stdio's buffer, so the refusal is seen
                      // at once.
                      std::vector<char> block(4096, 'x');
                      for (int i = 0; i < 100; ++i)
                          if (std::fwrite(block.data(), 1, block.size(), f) != block.size() ||
                              std::fflush(f) != 0)
                              return 3; // the write refused
                      return 0;
                  },
                  {10, 64 * 1024, 0}, capped),
              0);
    // Status 3 shows that the child saw the write fail and returned by itself, rather than being
    // ended by a signal.
    EXPECT_EQ(capped.exit_status, 3);
    EXPECT_LE(fs::file_size(path), 64u * 1024);
    fs::remove(path);
}

TEST(Par2Facts, IndexVolumeNamesAndTheVolumesToFetch)
{
    par2_index index;
    std::string error;
    ASSERT_TRUE(read_par2_index(fixtures + "/expected/repair/mended.par2", index, error)) << error;
    EXPECT_EQ(index.block_size, 4000u);
    // Asserted, not just expected, because the lines below read files[0].
    ASSERT_EQ(index.files.size(), 1u);
    EXPECT_EQ(index.files[0].name, "mended.bin");
    EXPECT_EQ(index.files[0].length, 400000u);
    md5_digest d{};
    ASSERT_TRUE(file_md5(fixtures + "/expected/repair/mended.bin", d));
    EXPECT_TRUE(d == index.files[0].md5);
    EXPECT_FALSE(parse_par2_index("PAR2\0PKT but nothing more", index, error));

    // stem, first and blocks are compared only where ok is true; in the other rows they are
    // fillers.
    struct name_row {
        const char* name;
        bool ok;
        const char* stem;
        long first, blocks;
    };
    // The numbers are the first block and the count, so "vol07+08" starts at 7 and holds 8. Case
    // does not matter, and a minus sign serves as well as a plus. A count of zero, a missing
    // number or an ending other than .par2 makes it no volume name.
    const name_row names[] = {
        {"mended.vol07+08.par2", true, "mended", 7, 8},
        {"Holiday.VOL000+128.PAR2", true, "Holiday", 0, 128},
        {"a.b.vol1-2.par2", true, "a.b", 1, 2},
        {"mended.par2", false, "", 0, 0},
        {"mended.vol07+00.par2", false, "", 0, 0},
        {"mended.volx+1.par2", false, "", 0, 0},
        {"vol01+02.par2.bin", false, "", 0, 0},
    };
    for (const auto& r : names) {
        auto v = parse_volume_name(r.name);
        EXPECT_EQ(v.has_value(), r.ok) << r.name;
        // Guards the dereference: a name wrongly refused fails the check above instead of reading
        // an empty optional.
        if (v && r.ok) {
            EXPECT_EQ(v->stem, r.stem) << r.name;
            EXPECT_EQ(v->first, r.first) << r.name;
            EXPECT_EQ(v->blocks, r.blocks) << r.name;
        }
    }
    // A quoted name is taken without its quotes; the next subject has none, and the name is picked
    // out from between the other words.
    EXPECT_EQ(file_name_in_subject("[6/8] - \"mended.vol07+08.par2\" yEnc (1/1) 41864"),
              "mended.vol07+08.par2");
    EXPECT_EQ(file_name_in_subject("Re: x.vol0+1.par2 (1/1)"), "x.vol0+1.par2");

    // want holds positions in blocks, not block counts, in rising order.
    struct choose_row {
        const char* label;
        std::vector<long> blocks;
        long needed;
        std::vector<std::size_t> want;
    };
    // For 25, positions 0, 3 and 4 give 1 + 8 + 16. For 11, 6 + 5 is exact, while 10 + 5 would
    // fetch 15, so the biggest volume is not simply taken first. When all together fall short, as
    // 3 blocks do for 10, all are still chosen.
    const choose_row choices[] = {
        {"nothing needed", {1, 2, 4}, 0, {}},
        {"exact sum of three", {1, 2, 4, 8, 16, 29}, 25, {0, 3, 4}},
        {"one big beats several", {1, 2, 4, 8, 16, 29}, 29, {5}},
        {"fewest blocks first", {10, 6, 5}, 11, {1, 2}},
        {"not enough: all", {1, 2}, 10, {0, 1}},
    };
    for (const auto& r : choices)
        EXPECT_EQ(choose_volumes(r.blocks, r.needed), r.want) << r.label;

    // good lists the byte ranges at hand, the end not included; want is the number of blocks with
    // at least one byte missing.
    struct touch_row {
        const char* label;
        std::uint64_t length, block;
        std::vector<byte_range> good;
        std::uint64_t want;
    };
    // Bytes 100,000 to 199,999 missing make 100,000 / 4,000 = 25 blocks. A length of 10,000 makes
    // three blocks, the last of 2,000 bytes, and it counts as a whole one. In the last row the
    // ranges meet at 6,000, inside the second block, so neither covers that block alone: they must
    // be put in order and joined to give 0.
    const touch_row touched[] = {
        {"all there", 400000, 4000, {{0, 400000}}, 0},
        {"one part missing on block edges", 400000, 4000, {{0, 100000}, {200000, 400000}}, 25},
        {"a hole inside one block", 10000, 4000, {{0, 5000}, {5001, 10000}}, 1},
        {"the short last block missing", 10000, 4000, {{0, 8000}}, 1},
        {"nothing there", 10000, 4000, {}, 3},
        {"ranges out of order, touching", 12000, 4000, {{6000, 12000}, {0, 6000}}, 0},
    };
    for (const auto& r : touched)
        EXPECT_EQ(blocks_touched(r.length, r.block, r.good), r.want) << r.label;
}

} // namespace

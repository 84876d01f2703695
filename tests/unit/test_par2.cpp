// The par2 runner against Debian's par2 on recovery files that par2 itself
// made: all correct, a flipped byte repaired, too much damage, no par2.
// And par2's output read into verdicts, as it prints them.
#include "extract/par2.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace {

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the test.
std::string read_all(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Replaces a file that is already there. The temporary stream closes at the end of the statement,
// so the bytes are written out before par2 is started on them.
void write_all(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(Par2Output, VerdictsFromWhatPar2Prints)
{
    struct row {
        const char* label;
        const char* output;
        int status;
        par2_mode mode;
        par2_verdict want;
        // Stays 0 unless repair lacks blocks. In the "too damaged" row 1924 - 962 = 962 data
        // blocks are gone and 192 recovery blocks can stand in for as many, which leaves 770.
        long missing;
        const char* message;
    };
    // Text and exit status have to agree: the last row has the wording of a correct set but status
    // 6, so it counts as a failure and the message quotes the line.
    const row rows[] = {
        {"correct",
         "Loading: 50.0%\rLoading: 100%\rTarget: \"f.bin\" - found.\n\nAll files are correct, "
         "repair is not required.\n",
         0, par2_mode::verify, par2_verdict::verified, 0, "verified"},
        {"repairable",
         "Target: \"f.bin\" - damaged. Found 1923 of 1924 data blocks.\nRepair is required.\n1 "
         "file(s) exist but are "
         "damaged.\nYou have 1923 out of 1924 data blocks available.\nRepair is possible.\n",
         1, par2_mode::verify, par2_verdict::repairable, 0, "repairable"},
        {"repaired",
         "Repairing: 100%\r\nVerifying repaired files:\n\nTarget: \"f.bin\" - found.\n\nRepair "
         "complete.\n",
         0, par2_mode::repair, par2_verdict::repaired, 0, "repaired"},
        {"too damaged",
         "You have 962 out of 1924 data blocks available.\nYou have 192 recovery blocks "
         "available.\nRepair is not "
         "possible.\nYou need 770 more recovery blocks to be able to repair.\n",
         2, par2_mode::repair, par2_verdict::cannot_repair, 770,
         "cannot be repaired (770 blocks missing)"},
        {"one block",
         "Repair is not possible.\nYou need 1 more recovery block to be able to repair.\n", 2,
         par2_mode::verify, par2_verdict::cannot_repair, 1, "cannot be repaired (1 block missing)"},
        {"no main packet", "Loading \"x.par2\".\nMain packet not found.\n", 4, par2_mode::verify,
         par2_verdict::failed, 0, "par2 failed (exit status 4): Main packet not found."},
        {"text without status", "All files are correct, repair is not required.\n", 6,
         par2_mode::verify, par2_verdict::failed, 0,
         "par2 failed (exit status 6): All files are correct, repair is not required."},
    };
    for (const auto& r : rows) {
        auto got = parse_par2_output(r.output, r.status, r.mode);
        EXPECT_EQ(got.verdict, r.want) << r.label;
        EXPECT_EQ(got.blocks_missing, r.missing) << r.label;
        EXPECT_EQ(par2_message(got), r.message) << r.label;
    }
}

class Par2Run : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Skipping returns from SetUp with dir still empty, which is what TearDown checks before
        // it removes a folder.
        if (std::system("command -v par2 >/dev/null") != 0)
            GTEST_SKIP() << "par2 is not installed (scripts/install-deps.sh installs it)";
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/kestrova-par2-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::mt19937 rng(4);
        data.resize(100000);
        for (auto& c : data)
            c = static_cast<char>(rng());
        write_all(dir + "/set file.bin", data);
        // One recovery file with 10% redundancy: plenty for a single flipped byte, far too little
        // for half the file. The quotes matter because the file names contain a space.
        std::string cmd =
            "cd '" + dir +
            "' && par2 create -q -q -r10 -n1 'set file.par2' 'set file.bin' >/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    void TearDown() override
    {
        if (!dir.empty())
            std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::string dir;
    std::string data;
};

TEST_F(Par2Run, VerifiesRepairsAFlippedByteAndKnowsWhenItCannot)
{
    std::string par2 = dir + "/set file.par2";
    EXPECT_EQ(par2_message(run_par2(par2_mode::verify, par2)), "verified");

    std::string damaged = data;
    damaged[60000] ^= 0x20;
    write_all(dir + "/set file.bin", damaged);
    // Verifying must leave the file as it is, since the repair below still has to find the damage.
    EXPECT_EQ(run_par2(par2_mode::verify, par2).verdict, par2_verdict::repairable);
    auto repaired = run_par2(par2_mode::repair, par2);
    EXPECT_EQ(par2_message(repaired), "repaired") << repaired.detail;
    EXPECT_EQ(read_all(dir + "/set file.bin"), data);

    // Inverting the bytes guarantees that each of the first 50000 differs, so half of the 100000
    // bytes are lost.
    std::string ruined = data;
    for (std::size_t i = 0; i < 50000; ++i)
        ruined[i] = static_cast<char>(~ruined[i]);
    write_all(dir + "/set file.bin", ruined);
    auto lost = run_par2(par2_mode::repair, par2);
    EXPECT_EQ(lost.verdict, par2_verdict::cannot_repair);
    // The exact count depends on the block size par2 picked, so the test asks just for a positive
    // number and the plural wording.
    EXPECT_GT(lost.blocks_missing, 0);
    EXPECT_NE(par2_message(lost).find(" blocks missing)"), std::string::npos) << par2_message(lost);
}

TEST(Par2Missing, SaysVerificationWasSkipped)
{
    // The third argument replaces the program to run with one that does not exist. No fixture is
    // used, so this test also runs where par2 is absent.
    auto r = run_par2(par2_mode::verify, "/nonexistent/x.par2", "kestrova-no-such-par2-program");
    EXPECT_EQ(r.verdict, par2_verdict::not_installed);
    EXPECT_EQ(par2_message(r), "verification skipped: par2 is not installed");
}

} // namespace

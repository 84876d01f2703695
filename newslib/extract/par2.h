// Checking and repairing a downloaded set with Debian's par2 program
// (par2cmdline), run as "par2 verify|repair -- FILE.par2" without a shell.
// What it printed is read into a verdict for the log and the closing
// message; par2 itself finds the data files beside the .par2 file.
//
// par2cmdline's exit statuses: 0 all correct (verify) or repaired (repair),
// 1 repair possible (verify), 2 repair not possible, 3 bad arguments, 4 not
// enough critical data, 5 repair failed, 6 file error, 7 logic error,
// 8 out of memory. Its text decides where it is clearer: "All files are
// correct", "Repair complete.", "Repair is possible.", "Repair is not
// possible." with "You need N more recovery blocks to be able to repair."
// Progress lines end in carriage returns; they are split like lines.
#pragma once

#include <string>
#include <string_view>

enum class par2_mode { verify, repair };

enum class par2_verdict {
    verified,      // every file is correct
    repairable,    // verify: damaged, and the recovery data suffices
    repaired,      // repair: done
    cannot_repair, // blocks_missing more recovery blocks would be needed
    not_installed, // no par2 program
    failed,        // par2 could not do its job (see detail)
};

struct par2_result {
    par2_verdict verdict = par2_verdict::failed;
    long blocks_missing = 0;
    int exit_status = -1;
    std::string detail; // par2's last meaningful line, for a failure
};

// Reads par2's output and exit status. Pure; for the tests.
par2_result parse_par2_output(std::string_view output, int exit_status, par2_mode mode);

// Runs par2 on one .par2 file. program: the program to run (looked up in
// PATH), "par2" but for tests.
par2_result run_par2(par2_mode mode, const std::string& par2_file,
                     const std::string& program = "par2");

// The words for the log and the closing message: "verified", "repaired",
// "repairable", "cannot be repaired (N blocks missing)", "verification
// skipped: par2 is not installed", "par2 failed: ...".
std::string par2_message(const par2_result& r);

// The par2 runner: see par2.h.
#include "extract/par2.h"

#include "platform/process.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Splits at either character, so "\r\n" gives an empty piece between the two, which is dropped
// along with lines of spaces. "Scanning: 10%\rDone \r\n" gives "Scanning: 10%" and "Done". The
// views point into text, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = text.find_first_of("\r\n", i);
        if (j == std::string_view::npos)
            j = text.size();
        std::string_view l = text.substr(i, j - i);
        while (!l.empty() && l.back() == ' ')
            l.remove_suffix(1);
        if (!l.empty())
            lines.push_back(l);
        i = j + 1;
    }
    return lines;
}

bool starts_with(std::string_view s, std::string_view p)
{
    return s.substr(0, p.size()) == p;
}

} // namespace

// The loop gathers what the text says, then status and text together choose the verdict. Neither
// is enough alone: "Repair complete." counts only with status 0 in repair mode.
par2_result parse_par2_output(std::string_view output, int exit_status, par2_mode mode)
{
    par2_result r;
    r.exit_status = exit_status;
    bool correct = false, complete = false, possible = false, impossible = false;
    for (std::string_view l : lines_of(output)) {
        if (starts_with(l, "All files are correct"))
            correct = true;
        else if (l == "Repair complete.")
            complete = true;
        else if (l == "Repair is possible.")
            possible = true;
        else if (l == "Repair is not possible.")
            impossible = true;
        else if (starts_with(l, "You need ")) {
            // "You need " is 9 characters long, so the number starts at index 9. In "You need 12
            // more recovery blocks" n becomes 12 and the rest starts at the space after it. The
            // bound on n stops at nine digits, which fit even a 32-bit long.
            long n = 0;
            std::size_t i = 9;
            while (i < l.size() && l[i] >= '0' && l[i] <= '9' && n < 100000000)
                n = n * 10 + (l[i++] - '0');
            if (l.substr(i).starts_with(" more recovery block"))
                r.blocks_missing = n;
        }
        // Each line that isn't progress overwrites the one before, so the last such line survives.
        if (!starts_with(l, "Scanning") && !starts_with(l, "Loading") &&
            !starts_with(l, "Verifying") && !starts_with(l, "Repairing") &&
            !starts_with(l, "Processing") && !starts_with(l, "Opening"))
            r.detail.assign(l);
    }
    // Tested first, so repair mode on an undamaged set gives verified, not repaired.
    if (exit_status == 0 && correct)
        r.verdict = par2_verdict::verified;
    else if (exit_status == 0 && mode == par2_mode::repair && complete)
        r.verdict = par2_verdict::repaired;
    else if (exit_status == 1 && mode == par2_mode::verify && possible)
        r.verdict = par2_verdict::repairable;
    else if (exit_status == 2 || impossible)
        r.verdict = par2_verdict::cannot_repair;
    else
        r.verdict = par2_verdict::failed;
    return r;
}

// The "--" keeps a file name that begins with a dash from being read as an option. The output is
// parsed only when the program ran and exited by itself; the earlier returns leave exit_status at
// its default of -1.
par2_result run_par2(par2_mode mode, const std::string& par2_file, const std::string& program)
{
    captured_run run;
    // par2 runs OpenMP threads; on a busy machine their spinning while they
    // wait slows it many times over, so they are told to sleep instead.
    int e =
        run_and_capture({program, mode == par2_mode::verify ? "verify" : "repair", "--", par2_file},
                        run, {"OMP_WAIT_POLICY=PASSIVE"});
    par2_result r;
    if (e == ENOENT) {
        r.verdict = par2_verdict::not_installed;
        return r;
    }
    if (e != 0) {
        r.verdict = par2_verdict::failed;
        r.detail = std::string("cannot run ") + program + ": " + std::strerror(e);
        return r;
    }
    if (run.exit_status < 0) {
        r.verdict = par2_verdict::failed;
        r.detail = program + " was ended by a signal";
        return r;
    }
    return parse_par2_output(run.output, run.exit_status, mode);
}

// A count of 0 means no "You need" line was read, so no number is shown. When the program could
// not be started, the failed text reads "par2 failed (exit status -1): cannot run ...".
std::string par2_message(const par2_result& r)
{
    switch (r.verdict) {
    case par2_verdict::verified:
        return "verified";
    case par2_verdict::repairable:
        return "repairable";
    case par2_verdict::repaired:
        return "repaired";
    case par2_verdict::cannot_repair:
        if (r.blocks_missing > 0)
            return "cannot be repaired (" + std::to_string(r.blocks_missing) +
                   (r.blocks_missing == 1 ? " block missing)" : " blocks missing)");
        return "cannot be repaired";
    case par2_verdict::not_installed:
        return "verification skipped: par2 is not installed";
    case par2_verdict::failed:
        break;
    }
    return "par2 failed (exit status " + std::to_string(r.exit_status) + ")" +
           (r.detail.empty() ? std::string() : ": " + r.detail);
}

// Running a helper program (par2) without a shell: fork and exec, stdin
// empty, stdout and stderr captured together into one bounded text.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct captured_run {
    int exit_status = -1; // -1: ended by a signal
    std::string output;   // the last `limit` bytes of stdout and stderr
    bool output_cut = false;
};

// Runs argv[0] (looked up in PATH) with argv, in this process's
// environment plus extra_env ("NAME=value" each). 0 when it ran (whatever
// its exit status); ENOENT when there is no such program; another errno
// when it could not be started or read.
int run_and_capture(const std::vector<std::string>& argv, captured_run& result,
                    const std::vector<std::string>& extra_env = {}, std::size_t limit = 256 * 1024);

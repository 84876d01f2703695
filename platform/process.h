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

// --- work in a child process, within limits -----------------------------
// For work on hostile input in a library that may spin or inflate without
// end (archive extraction): the child is forked (no exec) and runs
// work(fd), writing what it reports to fd; its exit status is what work
// returns. The child gets RLIMIT_FSIZE (no file it writes grows past
// file_bytes: the write fails with EFBIG) and RLIMIT_CPU; the parent kills
// it by its pid once `seconds` of wall time have passed.
#include <cstdint>
#include <functional>

struct child_limits {
    int seconds = 60;
    std::uint64_t file_bytes = 0; // 0: no limit
    int cpu_seconds = 0;          // 0: no limit
};

struct child_result {
    int exit_status = -1; // -1: ended by a signal
    int signal = 0;
    bool timed_out = false;
    std::string output; // what the child wrote to its fd, at most `limit` bytes
    bool output_cut = false;
};

// 0 when the child ran (whatever its end); else the errno of fork or pipe.
int run_in_child(const std::function<int(int fd)>& work, const child_limits& limits,
                 child_result& result, std::size_t limit = 1 << 20);

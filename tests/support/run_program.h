// Runs a program the way a user would from a shell, for whole-program tests:
// arguments, extra environment, a working folder; stdout and stderr captured
// separately; stdin empty. A started program can be signalled before it is
// waited for.
#pragma once

#include <string>
#include <vector>

struct program_result {
    int exit_status = -1; // -1: ended by a signal
    std::string out;
    std::string err;
};

class running_program {
  public:
    running_program(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                    const std::string& dir = {});
    ~running_program();
    running_program(const running_program&) = delete;
    running_program& operator=(const running_program&) = delete;

    // Reads what has arrived so far without waiting longer than `ms`.
    void pump(int ms);
    const std::string& err_so_far() const { return result_.err; }
    // Waits until stderr holds `text` (true) or the program ended or `ms` passed.
    bool wait_for_err(const std::string& text, int ms);
    void signal(int sig);
    // Waits for the end (killing it after `timeout_ms`) and returns everything.
    program_result finish(int timeout_ms = 120000);

  private:
    int pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool done_ = false;
    program_result result_;
};

program_result run_program(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env = {}, const std::string& dir = {});

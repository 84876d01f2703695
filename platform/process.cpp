// fork/exec form of run_and_capture.
#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs a program with fork and exec and gathers its output in the parent. Two close-on-exec pipes
// join the processes: one carries stdout and stderr, the other carries an errno when the child
// fails before or at exec. The parent must close its own write ends first, since a read sees end
// of file only when no writer is left. It then reads the report, drains the output and waits for
// the child.
extern char** environ;

namespace {

int close_keep_errno(int fd)
{
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
}

} // namespace

int run_and_capture(const std::vector<std::string>& argv, captured_run& result,
                    const std::vector<std::string>& extra_env, std::size_t limit)
{
    result = captured_run{};
    if (argv.empty())
        return EINVAL;
    int out[2];
    int report[2]; // the child writes exec's errno here; closes on a good exec
    if (::pipe2(out, O_CLOEXEC) != 0)
        return errno;
    if (::pipe2(report, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(out[0]);
        ::close(out[1]);
        return e;
    }
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // execvpe finds the end of the array by this null. The pointers borrow from argv's strings.
    args.push_back(nullptr);
    // The environment is built before fork: the child may only exec.
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.push_back(*e);
    for (const auto& e : extra_env)
        env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        for (int fd : {out[0], out[1], report[0], report[1]})
            ::close(fd);
        return e;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        int null = ::open("/dev/null", O_RDONLY);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(out[1], 2) < 0) {
            int e = errno;
            (void)!::write(report[1], &e, sizeof e);
            ::_exit(127);
        }
        ::execvpe(args[0], args.data(), env.data());
        int e = errno;
        (void)!::write(report[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(report[1]);
    int exec_errno = 0;
    ssize_t r;
    // Blocks until exec succeeds, which closes the child's end and gives r == 0, or until an errno
    // arrives and r > 0.
    while ((r = ::read(report[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    int read_error = 0;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            read_error = errno;
            break;
        }
        if (n == 0)
            break;
        result.output.append(buf, static_cast<std::size_t>(n));
        if (result.output.size() > limit) {
            // Keeps the tail: with limit 10, 8 bytes and then 5 make 13, so the first 3 go.
            result.output.erase(0, result.output.size() - limit);
            result.output_cut = true;
        }
    }
    close_keep_errno(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return errno;
    }
    // The program never ran. This is tested after waitpid so that the child is reaped here too.
    if (r > 0)
        return exec_errno;
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return read_error;
}

// fork/exec form of run_and_capture.
#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs work in a forked child and collects what it writes to a pipe. run_and_capture executes
// another program, waits without a time limit and keeps the end of its output; run_in_child calls
// a function in the child under CPU, file size and time limits and keeps the start. Both return 0
// or an errno value, and put how the child ended into the result. In both, the parent must close
// its own write ends before reading, or it would not see the end of the data.
extern char** environ;

namespace {

// Closes without disturbing errno, which close() may overwrite.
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
    // The pointers lead into the caller's strings, which stay alive through the fork and exec.
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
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
        // Standard output and error share one pipe, so their text arrives mixed in the order
        // written. dup2 clears close-on-exec on the copies, so 0, 1 and 2 survive the exec while
        // the original descriptors close.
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
    // Waits for the outcome of the exec: a successful one closes the last write end and read
    // returns 0, a failed one delivers the errno. This tells a missing program from one that
    // itself exits with 127.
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
            // Kept for the end, so that the child is still waited for and leaves no zombie.
            read_error = errno;
            break;
        }
        if (n == 0)
            break;
        result.output.append(buf, static_cast<std::size_t>(n));
        if (result.output.size() > limit) {
            // Drops the oldest bytes: with a limit of 10 and 12 bytes held, the first 2 go.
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
    if (r > 0)
        return exec_errno;
    // A child ended by a signal has no exit code and is reported as -1.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return read_error;
}

#include <chrono>
#include <poll.h>
#include <sys/resource.h>

int run_in_child(const std::function<int(int fd)>& work, const child_limits& limits,
                 child_result& result, std::size_t limit)
{
    result = child_result{};
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return errno;
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        ::close(out[0]);
        ::close(out[1]);
        return e;
    }
    if (pid == 0) {
        ::close(out[0]);
        ::signal(SIGXFSZ, SIG_IGN); // a write past the limit fails instead
        ::signal(SIGPIPE, SIG_IGN);
        if (limits.file_bytes > 0) {
            struct rlimit r {};
            r.rlim_cur = r.rlim_max = static_cast<rlim_t>(limits.file_bytes);
            ::setrlimit(RLIMIT_FSIZE, &r);
        }
        if (limits.cpu_seconds > 0) {
            struct rlimit r {};
            r.rlim_cur = static_cast<rlim_t>(limits.cpu_seconds);
            // The hard limit is one second later: with 5 given, SIGXCPU comes at 5 seconds of CPU
            // time and, if the child survives that, SIGKILL at 6.
            r.rlim_max = static_cast<rlim_t>(limits.cpu_seconds) + 1;
            ::setrlimit(RLIMIT_CPU, &r);
        }
        // _exit skips exit handlers and stdio flushing, so work must write its result to the
        // descriptor itself. Only the low byte of its status survives: 256 becomes 0 and -1
        // becomes 255.
        int status = work(out[1]);
        ::_exit(status & 0xff);
    }
    ::close(out[1]);
    // The steady clock keeps changes of the system time from moving the deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits.seconds);
    char buf[8192];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        struct pollfd p {};
        p.fd = out[0];
        p.events = POLLIN;
        // Waits at most a second at a time; a timeout or an interrupting signal just leads back to
        // the deadline test.
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (n < 0 && errno != EINTR)
            break;
        if (n <= 0)
            continue;
        ssize_t got = ::read(out[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        // Past the limit the data is still read but dropped, so the child doesn't stall on a full
        // pipe.
        if (result.output.size() < limit)
            result.output.append(buf, static_cast<std::size_t>(got));
        else
            result.output_cut = true;
    }
    ::close(out[0]);
    int status = 0;
    // The child may go on after closing its end: it still has its time.
    for (;;) {
        // After a kill the wait may block, since the child is about to end; otherwise it only
        // polls, every 5 ms, so that the deadline still holds.
        pid_t w = ::waitpid(pid, &status, result.timed_out ? 0 : WNOHANG);
        if (w == pid)
            break;
        if (w < 0 && errno != EINTR)
            return errno;
        if (w == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                result.timed_out = true;
                ::kill(pid, SIGKILL);
            } else {
                ::usleep(5000);
            }
        }
    }
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return 0;
}

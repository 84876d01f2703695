/*
 * Runs a child program and collects its standard output, standard error and exit status. The
 * constructor spawns the child with both streams on pipes, and pump moves whatever has arrived
 * into the result. wait_for_err and finish both work by calling pump until their condition or time
 * limit is met; finish then reaps the child and sets done_, after which its process id is no
 * longer used.
 */
#include "run_program.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

running_program::running_program(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env, const std::string& dir)
{
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the pipe ends out of other spawned programs, where a stray write end
    // would hold back end of file. The copies made by dup2 as 1 and 2 do not carry the flag, so
    // the child keeps those.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (!dir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

    // An entry of `env` takes the place of an inherited one of that name.
    auto name_of = [](const std::string& e) { return e.substr(0, e.find('=') + 1); };
    // Names are compared with their "=", so "PATH=" does not match "PATHX=".
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const auto& mine : env)
            replaced = replaced || name_of(mine) == name_of(entry);
        if (!replaced)
            environment.push_back(std::move(entry));
    }
    for (const auto& e : env)
        environment.push_back(e);
    // envp points into the strings of environment, so that list must be complete before this and
    // outlive the spawn.
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args)
        argp.push_back(a.data());
    argp.push_back(nullptr);

    // The child starts with default signal handling and nothing blocked.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // An ignored signal would otherwise stay ignored across exec.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // The program is taken as a path, without a search through PATH, and argv must not be empty.
    if (posix_spawn(&pid, argp[0], &actions, &attr, argp.data(), envp.data()) == 0)
        pid_ = pid;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // With the parent's write ends closed, reading can reach end of file once the child's side is
    // closed.
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
}

running_program::~running_program()
{
    if (!done_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0)
        ::close(out_fd_);
    if (err_fd_ >= 0)
        ::close(err_fd_);
}

void running_program::pump(int ms)
{
    // poll skips negative descriptors, so a stream already closed needs no special case.
    pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (::poll(p, 2, ms) <= 0)
        return;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
        // A closed pipe with no data left may report only POLLHUP; the read then returns 0 and the
        // stream is closed here.
        if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP)))
            continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n > 0)
            (i == 0 ? result_.out : result_.err).append(buf, static_cast<std::size_t>(n));
        else if (n == 0) {
            ::close(p[i].fd);
            (i == 0 ? out_fd_ : err_fd_) = -1;
        }
    }
}

bool running_program::wait_for_err(const std::string& text, int ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Searches everything received so far, so text that arrived before the call matches at once.
    // pump also drains standard output, which keeps the child from blocking on a full pipe
    // meanwhile.
    while (result_.err.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > until || (out_fd_ < 0 && err_fd_ < 0))
            return false;
        pump(20);
    }
    return true;
}

void running_program::signal(int sig)
{
    if (pid_ > 0 && !done_)
        ::kill(pid_, sig);
}

program_result running_program::finish(int timeout_ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Both pipes are read to their end before waiting, because a child stuck on a full pipe would
    // never exit.
    while (out_fd_ >= 0 || err_fd_ >= 0) {
        if (std::chrono::steady_clock::now() > until) {
            signal(SIGKILL);
            // Moves the limit on so that the kill is not repeated in each round while the pipes
            // close.
            until += std::chrono::seconds(5);
        }
        pump(50);
    }
    if (pid_ > 0 && !done_) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // A child ended by a signal, as after the timeout, reports -1.
        result_.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        done_ = true;
    }
    return result_;
}

program_result run_program(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const std::string& dir)
{
    running_program p(argv, env, dir);
    return p.finish();
}

/*
 * Gets the login's password from the environment, then ~/.netrc, then a prompt on the terminal,
 * stopping at the first source that settles the matter. Each source writes into the caller's
 * secret_text, and the copies made along the way are overwritten. ~/.netrc may also fill in the
 * login, so callers must read it after find_password. prompt_signal links the handler,
 * ask_password and end_by_prompt_signal, which ends the run only after the terminal has been put
 * back.
 */
#include "password.h"

#include "newslib.h"
#include "platform/secrets.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Number of the last signal caught at the prompt, 0 for none. A handler may write an object of
// this type without a data race.
volatile std::sig_atomic_t prompt_signal = 0;

void on_prompt_signal(int sig)
{
    prompt_signal = sig;
}

// saved_actions and the loops over it have a fixed size of 4 and must grow with this list.
const int prompt_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void wipe_string(std::string& s)
{
    ::explicit_bzero(s.data(), s.size());
    // clear() alone would leave the characters in memory, and a plain memset could be optimised
    // away.
    s.clear();
}

// The password of KESTROVA_PASSWORD, which is wiped from the environment so
// that no later look (a child, /proc/PID/environ) finds it.
bool take_environment_password(secret_text& password, bool& too_long)
{
    char* value = std::getenv("KESTROVA_PASSWORD");
    if (!value || !*value)
        return false; // set but empty: as if unset
    too_long = !password.assign(value);
    ::explicit_bzero(value, std::strlen(value));
    ::unsetenv("KESTROVA_PASSWORD");
    // True even for a value that is too long, so that the caller reports it rather than moving on
    // to another source.
    return true;
}

// A file that is refused or can't be read only adds a note, and the search goes on to the prompt.
bool take_netrc_password(cli_options& o, secret_text& password, std::string& notes)
{
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        return false;
    std::string path = std::string(home) + "/.netrc";
    std::string text, message;
    private_file_result r = read_private_file(path, text, message);
    if (r == private_file_result::refused || r == private_file_result::failed)
        notes += "kestrova-cli: " + message + "\n";
    if (r != private_file_result::read)
        return false;
    netrc_match m = netrc_lookup(text, o.host, o.login, !o.login.empty());
    wipe_string(text);
    // An entry with an empty password, or with one that doesn't fit, counts as no match.
    bool used = m.found && !m.password.empty() && password.assign(m.password) &&
                m.login.size() < SHORTBUFSIZE;
    if (used && o.login.empty())
        o.login = m.login;
    wipe_string(m.password);
    return used;
}

} // namespace

password_found find_password(cli_options& o, secret_text& password, std::string& notes,
                             std::string& message)
{
    // Comes before the first copy of the password is made.
    disable_core_dumps();
    bool too_long = false;
    if (take_environment_password(password, too_long)) {
        if (too_long) {
            message = "kestrova-cli: KESTROVA_PASSWORD is longer than " +
                      std::to_string(SHORTBUFSIZE - 1) + " characters";
            return password_found::unavailable;
        }
        if (!o.login.empty())
            return password_found::found;
        password.wipe(); // no login to go with it: nothing to send
    }
    if (take_netrc_password(o, password, notes))
        return password_found::found;
    if (o.login.empty())
        return password_found::none_needed;
    switch (ask_password("Password for " + o.login + " on " + o.server + ": ", password)) {
    case prompt_result::answered:
        return password_found::found;
    case prompt_result::interrupted:
        // Wiped first, because the signal's default action normally ends the process inside the
        // next call.
        password.wipe();
        end_by_prompt_signal();
        message = "kestrova-cli: interrupted";
        return password_found::unavailable;
    case prompt_result::too_long:
        message = "kestrova-cli: the password is one line of at most " +
                  std::to_string(SHORTBUFSIZE - 1) + " characters";
        return password_found::unavailable;
    case prompt_result::no_terminal:
        break;
    }
    message = "kestrova-cli: -u needs a password: set KESTROVA_PASSWORD, add the server to "
              "~/.netrc or run on a terminal";
    return password_found::unavailable;
}

prompt_result ask_password(const std::string& prompt, secret_text& password)
{
    // Opens the terminal itself, so the prompt works even when stdin, stdout or stderr is
    // redirected.
    int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty < 0)
        return prompt_result::no_terminal;

    // The signals are let through only while waiting for a key, so that the
    // settings are always put back before the run ends.
    prompt_signal = 0;
    sigset_t blocked, saved_mask;
    sigemptyset(&blocked);
    for (int sig : prompt_signals)
        sigaddset(&blocked, sig);
    ::sigprocmask(SIG_BLOCK, &blocked, &saved_mask);
    struct sigaction sa {};
    sa.sa_handler = on_prompt_signal;
    sigemptyset(&sa.sa_mask);
    struct sigaction saved_actions[4];
    for (int i = 0; i < 4; ++i)
        ::sigaction(prompt_signals[i], &sa, &saved_actions[i]);
    // ppoll swaps this mask in for the wait alone. A signal that comes between two waits stays
    // pending and interrupts the next one, so it can't be missed.
    sigset_t waiting = saved_mask;
    for (int sig : prompt_signals)
        sigdelset(&waiting, sig);

    // Echo goes off before the prompt shows: whatever is typed as soon as
    // the prompt is seen must never be echoed.
    termios saved{};
    bool have_termios = ::tcgetattr(tty, &saved) == 0;
    if (have_termios) {
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        // Still shows the Enter key's line break, so later output starts on a new line.
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    (void)!::write(tty, prompt.data(), prompt.size());

    password.wipe();
    prompt_result result = prompt_result::answered;
    for (;;) {
        pollfd p{tty, POLLIN, 0};
        int n = ::ppoll(&p, 1, nullptr, &waiting);
        // Tested before n, because a caught signal also makes ppoll fail with EINTR; other
        // interruptions just wait again.
        if (prompt_signal) {
            result = prompt_result::interrupted;
            break;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        char c = 0;
        ssize_t got = ::read(tty, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got != 1 || c == '\n' || c == '\r')
            break;
        if (!password.append(c))
            result = prompt_result::too_long; // read on to the line's end
    }
    if (have_termios)
        ::tcsetattr(tty, TCSAFLUSH, &saved);
    // No Enter was typed, so the line break has to be written here.
    if (result == prompt_result::interrupted)
        (void)!::write(tty, "\n", 1);
    ::close(tty);
    if (result != prompt_result::answered)
        password.wipe();

    // Handlers go back before the mask, so a signal still pending reaches the caller's handler.
    for (int i = 0; i < 4; ++i)
        ::sigaction(prompt_signals[i], &saved_actions[i], nullptr);
    ::sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    return result;
}

// Raising the signal with its default action lets the parent process see a death by signal, not an
// ordinary exit.
void end_by_prompt_signal()
{
    int sig = prompt_signal;
    if (!sig)
        return;
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// kestrova-cli: one NNTP conversation per call, run by the same engine as
// the window, non-interactively. See usage_text() for the command line.
#include "driver.h"
#include "newslib.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#ifndef KESTROVA_VERSION
#define KESTROVA_VERSION "0"
#endif

namespace {

// Asks for the password on the controlling terminal with echo off. False
// when there is no terminal to ask on.
bool ask_password(const cli_options& o, std::string& password)
{
    int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0)
        return false;
    std::string prompt = "Password for " + o.login + " on " + o.server + ": ";
    (void)!::write(tty, prompt.data(), prompt.size());
    termios saved{};
    bool have_termios = ::tcgetattr(tty, &saved) == 0;
    if (have_termios) {
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    password.clear();
    char c = 0;
    while (::read(tty, &c, 1) == 1 && c != '\n' && c != '\r')
        password += c;
    if (have_termios)
        ::tcsetattr(tty, TCSAFLUSH, &saved);
    ::close(tty);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    cli_options o;
    std::string error;
    switch (parse_options(args, o, error)) {
    case parse_result::help:
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    case parse_result::version:
        std::printf("kestrova-cli %s\n", KESTROVA_VERSION);
        return 0;
    case parse_result::usage_error:
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    case parse_result::run:
        break;
    }

    std::string password;
    if (!o.login.empty()) {
        const char* from_env = std::getenv("KESTROVA_PASSWORD");
        if (from_env) {
            password = from_env;
        } else if (!ask_password(o, password)) {
            std::fprintf(stderr, "kestrova-cli: -u needs a password: set KESTROVA_PASSWORD or "
                                 "run on a terminal\n");
            return 2;
        }
        if (password.size() > SHORTBUFSIZE - 1 ||
            password.find_first_of("\r\n") != std::string::npos) {
            std::fprintf(stderr,
                         "kestrova-cli: the password is one line of at most %d "
                         "characters\n",
                         SHORTBUFSIZE - 1);
            return 2;
        }
    }

    if (!o.dir.empty() && ::chdir(o.dir.c_str()) != 0) {
        std::fprintf(stderr, "kestrova-cli: can't enter %s: %s\n", o.dir.c_str(),
                     std::strerror(errno));
        return 1;
    }

    cli_display display(stdout, stderr, ::isatty(STDERR_FILENO) != 0, o.quiet);
    install_interrupt_handlers();
    int exit_status = run_command(o, password, display, stdout);
    std::fill(password.begin(), password.end(), '\0');
    return exit_status;
}

// kestrova-cli: one NNTP conversation per call, run by the same engine as
// the window, non-interactively. See usage_text() for the command line.
#include "driver.h"
#include "newslib.h"
#include "nzb/nzb_download.h"
#include "password.h"
#include "platform/fs.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

#ifndef KESTROVA_VERSION
#define KESTROVA_VERSION "0"
#endif

namespace {

// stdout is checked on every write and at the end: output that did not
// arrive whole is a failed run. A closed pipe (the reader went away, as
// `| head` does) ends it quietly; any other failure is said once.
int check_stdout_at_exit(int status, int earlier_error)
{
    int error = earlier_error;
    if (std::fflush(stdout) != 0 && !error)
        error = errno;
    if (std::ferror(stdout) && !error)
        error = EIO;
    if (std::fclose(stdout) != 0 && !error)
        error = errno;
    if (!error)
        return status;
    if (error != EPIPE)
        std::fprintf(stderr, "kestrova-cli: can't write the output: %s\n", std::strerror(error));
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    // A closed stdout is a write error to handle, not a reason to die.
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> args(argv + 1, argv + argc);
    cli_options o;
    std::string error;
    switch (parse_options(args, o, error)) {
    case parse_result::help:
        std::fputs(usage_text().c_str(), stdout);
        return check_stdout_at_exit(0, 0);
    case parse_result::version:
        std::printf("kestrova-cli %s\n", KESTROVA_VERSION);
        return check_stdout_at_exit(0, 0);
    case parse_result::usage_error:
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    case parse_result::run:
        break;
    }

    secret_text password(SHORTBUFSIZE - 1);
    std::string notes;
    password_found found = find_password(o, password, notes, error);
    std::fputs(notes.c_str(), stderr);
    if (found == password_found::unavailable) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    std::string refused = check_command_fields(o.newsgroup, o.login, password.view());
    if (!refused.empty()) {
        password.wipe();
        std::fprintf(stderr, "%s\n", refused.c_str());
        return 2;
    }
    if (!o.plan.empty())
        o.plan.servers.front().login = o.login;
    // A fill server's password: from ~/.netrc or the prompt, as the
    // primary's (the environment's is the primary's alone).
    std::vector<std::unique_ptr<secret_text>> fill_passwords;
    std::vector<const char*> passwords{password.c_str()};
    for (std::size_t k = 1; k < o.plan.servers.size(); ++k) {
        server_entry& e = o.plan.servers[k];
        cli_options each = o;
        each.host = e.host;
        each.login = e.login;
        auto secret = std::make_unique<secret_text>(SHORTBUFSIZE - 1);
        std::string fill_notes;
        password_found got = find_password(each, *secret, fill_notes, error);
        std::fputs(fill_notes.c_str(), stderr);
        if (got == password_found::unavailable) {
            password.wipe();
            std::fprintf(stderr, "%s (%s)\n", error.c_str(), e.folder.c_str());
            return 2;
        }
        refused = check_command_fields("", each.login, secret->view());
        if (!refused.empty()) {
            password.wipe();
            std::fprintf(stderr, "%s\n", refused.c_str());
            return 2;
        }
        e.login = each.login;
        passwords.push_back(secret->c_str());
        fill_passwords.push_back(std::move(secret));
    }

    if (!o.dir.empty() && ::chdir(o.dir.c_str()) != 0) {
        std::fprintf(stderr, "kestrova-cli: can't enter %s: %s\n", o.dir.c_str(),
                     std::strerror(errno));
        return 1;
    }
    // The NZB's folder, now that the working folder is entered: an earlier
    // version's folder for the same NZB is kept using.
    if (o.command == GET_NZB)
        o.newsgroup = nzb_folder_for(path_join(o.server, "Attachments"), o.nzb_path);

    cli_display display(stdout, stderr, ::isatty(STDERR_FILENO) != 0, o.quiet);
    display.set_output_terminal(::isatty(STDOUT_FILENO) != 0);
    install_interrupt_handlers();
    int exit_status = run_command(o, passwords, display, stdout);
    password.wipe();
    for (auto& p : fill_passwords)
        p->wipe();
    return check_stdout_at_exit(exit_status, display.output_error());
}

// Where the driver's login and password come from, and the prompt.
//
// The password, in this order:
//   1. the environment variable KESTROVA_PASSWORD (read, then wiped from the
//      environment);
//   2. ~/.netrc ($HOME/.netrc): the entry "machine HOST" for the server's
//      host name (the port left out) with the login of -u, or without a
//      login; the "default" entry as well, when -u is given and its login
//      fits. Without -u, a machine entry (never "default") gives the login
//      too, as Python's nntplib takes it. A file that others can read is
//      not used, and said so;
//   3. the terminal, asked without echo.
// Before any of them, core dumps are turned off for the rest of the run.
#pragma once

#include "options.h"
#include "protocol/credentials.h"

#include <string>

enum class password_found { none_needed, found, unavailable };

// Fills `password` (and, from ~/.netrc, `o.login` when it was empty).
// unavailable: a login name is set but no source gave a password (`message`
// says so); notes about sources passed over go to `notes`, one line each.
password_found find_password(cli_options& o, secret_text& password, std::string& notes,
                             std::string& message);

enum class prompt_result { answered, no_terminal, interrupted, too_long };

// Asks on /dev/tty with echo off. The terminal's settings are put back on
// every way out, a signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) included; after
// an interrupted prompt the caller ends with that signal
// (end_by_prompt_signal).
prompt_result ask_password(const std::string& prompt, secret_text& password);
// The signal that interrupted the last prompt, raised again with its default
// action (the run ends as the user asked). Returns only when there was none.
void end_by_prompt_signal();

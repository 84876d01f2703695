// The command-line driver's run: the options made into a request and a
// server plan and run to the end by the engine's runner (commands/runner.h),
// as the window runs its commands, with the terminal as its display and
// Ctrl-C as its stop; then the files it wrote listed.
#pragma once

#include "cli_display.h"
#include "options.h"

#include <csignal>
#include <string>
#include <vector>

// Raised by SIGINT and SIGTERM: the first asks the conversation to stop at
// its next safe point (the window's Stop), the second ends it at once.
extern volatile std::sig_atomic_t cli_interrupts;

// Runs the command in the current folder and returns the exit status: 0 when
// it ran to its end without an error message, 1 otherwise. Files written by
// get-articles are listed on `out`, one path a line, relative to the folder.
// `password` is the caller's one copy (the engine keeps its own for the
// login). The run also ends, with status 1, when a write to `out` fails.
int run_command(const cli_options& o, const char* password, cli_display& display, std::FILE* out);
// The same with a password per server of the plan (null: none), the
// primary's first.
int run_command(const cli_options& o, const std::vector<const char*>& passwords,
                cli_display& display, std::FILE* out);

// Signal handling for run_command: blocks SIGINT and SIGTERM outside its
// waits and counts them in cli_interrupts. A signal that comes while the
// socket is already readable stays pending through the wait (ppoll returns
// at once without letting it in), so after every wait the pending ones are
// taken and counted too: a fast server cannot keep Ctrl-C out.
void install_interrupt_handlers();
// Counts the SIGINT and SIGTERM that are pending (blocked) and takes them.
void take_pending_interrupts();

// Text from a server (subjects, status texts, attachment names) made safe to
// show on a terminal: a control byte would otherwise reach it as a command
// (ESC starts the sequences that move the cursor, retitle the window or
// rewrite what was shown). Each C0 control byte, DEL, and each C1 control
// written in UTF-8 (C2 80 to C2 9F) becomes one '?', as ls shows such names.
//
// The rule of the driver: stderr (status texts, messages, notes) is always
// cleaned, terminal or not, since it is read by people and a log of it may be
// shown on a terminal later. stdout (the listing, the files written) is
// cleaned only when it is a terminal; into a pipe or a file it carries the
// bytes as they are, so that a program reading it gets the true names.
#pragma once

#include <string>
#include <string_view>

// `keep_layout`: tab and LF stay (pane text), everything else is replaced.
std::string terminal_safe(std::string_view text, bool keep_layout);
// True when terminal_safe would change nothing.
bool is_terminal_safe(std::string_view text, bool keep_layout);

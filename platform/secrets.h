// Keeping a password out of reach while it is held: no core dump of the
// process (and no ptrace attach by other processes of the same user), and
// reading a credentials file only when no one but its owner can read it.
#pragma once

#include <string>

// Turns core dumps off for the rest of the run (PR_SET_DUMPABLE 0 and
// RLIMIT_CORE 0). False when the system refused.
bool disable_core_dumps();

enum class private_file_result { read, missing, refused, failed };

// Reads a whole file that holds secrets. refused: the file is readable or
// writable by group or others, or belongs to another user (`message` says
// which, as "PATH is readable by others: ..."); failed: it could not be read
// (`message` gives the reason); missing: there is no such file.
private_file_result read_private_file(const std::string& path, std::string& text,
                                      std::string& message);

// Unpacking the archives a run brought (RAR 4 and 5, 7z, zip, with their
// volumes), with libarchive, into the set's folder and never outside it.
//
// Which files make one archive (find_archives):
//     NAME.partN.rar ...     (N of any width, numeric order; part 1 starts it)
//     NAME.rar, NAME.r00, NAME.r01 ...   (.rar first, then .rNN in order)
//     NAME.7z, or NAME.7z.001, NAME.7z.002 ...
//     NAME.zip
// libarchive reads the volumes as one stream, in that order.
//
// Extraction runs in a child process (platform/process.h run_in_child):
// libarchive 3.6 spins without end on some malformed RAR5 input, so the
// child has a wall-clock limit (killed by its pid), a CPU limit, a limit on
// every file it writes, and a bound on the bytes of the whole archive
// (`max_bytes`, by default 200 times the archive's size and at least 64
// MiB). What the child tells the parent, one line each on its pipe:
//     T <tab> <entry path> <tab> <temporary name>   a file is being written
//     F <tab> <entry path>                          it is in place
//     D <tab> <entry path>                          a folder
//     M <tab> <text>                                an entry not extracted, and why
//     E <tab> <text>                                the archive could not be read on
// A temporary the child announced but did not place (the child was killed,
// or failed) is removed by the parent: nothing is left half-written.
//
// Entry names go through confined_components (platform/confined_folder.h):
// no absolute path, no "..", no link followed on the way; link entries
// (symbolic and hard) are not extracted; a name already taken is not
// replaced. A password from the NZB is offered to libarchive (zip and 7z
// encryption; libarchive 3.6 decrypts no RAR): an encrypted entry that
// cannot be read is a message, its partial file removed, and the entries
// after it are still extracted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct unpack_options {
    bool unpack = false;         // --unpack, the window's preference
    bool cleanup = false;        // --cleanup: archives and par2 files go after a good unpack
    std::string password;        // the NZB's <meta type="password">
    int seconds = 0;             // wall time per archive; 0: 60 s + 1 s per 8 MiB
    std::uint64_t max_bytes = 0; // bytes one archive may write; 0: see above
};

struct archive_group {
    std::string kind;                 // "rar", "7z", "zip"
    std::vector<std::string> volumes; // file names in the folder, in reading order
};

// The archives among a folder's file names (see above). Pure; for the tests.
std::vector<archive_group> find_archives(const std::vector<std::string>& names);

struct unpack_result {
    bool complete = false;          // every entry extracted, no error
    std::vector<std::string> files; // entry paths put in place
    std::vector<std::string> notes; // one per problem, for the log
};

// Unpacks one archive of `folder`.
unpack_result unpack_archive(const std::string& folder, const archive_group& archive,
                             const unpack_options& options);

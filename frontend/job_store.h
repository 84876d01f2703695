// The downloads kept between runs of the window: the queue (what each job
// asks for) and the history of finished jobs (their results in words and
// their folders), in one small file of the user's config folder, written
// anew by atomic replacement after every change and read at start.
//
// The file ($XDG_CONFIG_HOME/kestrova/downloads, else
// ~/.config/kestrova/downloads) is UTF-8 text, one "key = value" a line
// under a section line; '#' starts a comment line:
//
//   kestrova-downloads 1          the first line that is no comment
//   [queued]                      a job of the queue, in the queue's order
//   kind = nzb | articles
//   state = queued | paused       (a job that ran at exit is queued again)
//   title = TEXT                  as the view shows it
//   server = NAME                 as typed, with its scheme and port
//   newsgroup = NAME              an NZB's: its folder in Attachments/
//   folder = PATH                 where its files go, SERVER/Attachments/GROUP
//   nzb = PATH                    kind nzb: the NZB file, read again at start
//   pattern = TEXT                kind articles, without selection
//   selection = N M-K ...         kind articles: the article numbers picked
//   days = N                      kind articles: 999 all, else the past N days
//   text, attachments, urls = yes | no
//   file = BYTES<tab>STATE<tab>SUBJECT   one per file, in its order (BYTES 0: unknown)
//   [finished]                    a finished job, oldest first
//   kind, title, server, newsgroup, folder, file as above
//   state = done | incomplete | damaged | failed | stopped
//   result = TEXT                 the engine's closing words
//
// Values keep every byte but a backslash and the control bytes, which are
// written as \\ and \xHH (each field of a file line on its own). Unknown keys are passed over (a
// later version's); a section that lacks what its kind needs, or has a value that does not read, is
// left out with a note; a file that is not of this kind, or of a later version, is read as empty
// with a note, and set aside under the name "downloads.unreadable" before a new one replaces it, so
// nothing of it is lost. The window that keeps the file holds a lock on
// "downloads.lock" beside it (file_lock.h) for as long as it runs.
#pragma once

#include "protocol/numbers.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct stored_file {
    std::string state, subject;
    std::uint64_t bytes = 0;
    bool operator==(const stored_file&) const = default;
};

struct stored_job {
    std::string kind;  // "nzb" or "articles"
    std::string state; // see above
    std::string title, server, newsgroup, folder, nzb_path, pattern, result;
    bool has_selection = false;
    std::vector<article_number> selection; // ascending
    int days = 999;
    bool article_text = false, attachments = true, urls = false;
    std::vector<stored_file> files;
    bool operator==(const stored_job&) const = default;
};

struct stored_downloads {
    std::vector<stored_job> queue;   // in the queue's order
    std::vector<stored_job> history; // oldest first
};

// The finished jobs kept: the newest this many.
inline constexpr std::size_t MAX_STORED_HISTORY = 500;

// The file's path; empty when neither XDG_CONFIG_HOME nor HOME is set.
std::string job_store_path();

// The file's text, and its reading (pure; for the tests). Reading keeps
// what it can; `note` says what it could not take (empty: all of it).
std::string job_store_text(const stored_downloads& d);
stored_downloads parse_job_store(std::string_view text, std::string& note);

// Reads the file (a missing one is an empty queue and history). A note for
// the user when it could not be read whole; the file is then set aside
// (downloads.unreadable) and the note says so.
stored_downloads read_job_store(const std::string& path, std::string& note);
// Writes the file anew (atomic replacement, every write checked); false
// with a message naming the file.
bool write_job_store(const std::string& path, const stored_downloads& d, std::string& error);

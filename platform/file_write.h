// Checked writing of the files the engine leaves on disk: every write, flush,
// sync, close and rename is checked, and the first failure is kept with the
// file's path and the system's reason, so that a caller can show "Can't write
// alt.test.log: No space left on device" and stop before it records anything
// as saved.
//
// Every file is opened in its folder by its one name, never through a
// symbolic link (folder_handle.h): a link where the file should be is refused
// with "PATH is a symbolic link; nothing was written through it" and left as
// it is, together with what it points to.
//
// Three ways to write a file:
// - checked_file: a plain output file (appended to or made anew), buffered,
//   every call checked.
// - replacement_file: a new version of an existing file (a header file). It
//   is written under a hidden temporary name in the target's folder, made
//   durable (flush, fsync, close), then renamed over the target, and the
//   folder synced. Until that rename the target is untouched, whatever
//   fails; on failure the temporary is removed. The replacement keeps the
//   target's permission bits. A target that is read-only (no write bit for
//   its owner) or not a regular file (a link, a folder) is refused with a
//   message rather than silently replaced: its owner made it so on purpose.
// - staged_file: a new file (an article text, an attachment) written under a
//   hidden temporary name and put in place under its final name only when it
//   is complete. Putting it in place never replaces an existing entry
//   (renameat2 RENAME_NOREPLACE, else link() and unlink()): a taken name is
//   reported so that the caller can choose the next one.
//
// Hidden temporary names: "." + name + ".new-XXXXXX" for replacements,
// "." + name + ".part-XXXXXX" for staged files (the name cut short when the
// whole would not fit the file system's limit). A run killed part way leaves
// them behind; remove_temporaries() clears them from a folder and is to be
// called while the newsgroup's lock (file_lock.h) is held.
#pragma once

#include "platform/folder_handle.h"

#include <cstddef>
#include <string>
#include <string_view>

// Writes all `size` bytes to the descriptor, again after a short write or an
// EINTR, as INN's xwrite does. 0, or the errno of the write that failed.
int write_all(int fd, const void* data, std::size_t size);

// "Can't write PATH: REASON" with `verb` in place of "write"; for ELOOP (the
// file is a symbolic link) link_refused_text(PATH).
std::string file_error_text(std::string_view verb, std::string_view path, int error);

// Makes the folder that the file `path` is to go in, and the one above it
// (a file of the user's config folder: ~/.config may be missing too on a new
// account). False, with a message in `error`, when the file's own folder
// cannot be made.
bool make_folder_for_file(const std::string& path, std::string& error);

class checked_file {
  public:
    enum class open_mode {
        truncate, // made anew or emptied
        append,   // made when missing, written at its end
        exclusive // made anew; fails when any entry of that name exists
    };

    checked_file() = default;
    ~checked_file(); // closes an open file without a check: call close()
    checked_file(checked_file&& other) noexcept;
    checked_file& operator=(checked_file&& other) noexcept;
    checked_file(const checked_file&) = delete;
    checked_file& operator=(const checked_file&) = delete;

    bool open(const std::string& path, open_mode mode, unsigned permissions = 0666);
    // Takes over an open descriptor, written to as `path`.
    void adopt(int fd, const std::string& path);

    // Each is false once any call has failed; what is written after a failure
    // is dropped, so the first failure is the one reported.
    bool write(std::string_view bytes);
    bool put(char c);
    bool print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool flush(); // the buffer handed to the system
    bool sync();  // flush, then fsync
    bool close(); // flush, then close (closed even after a failure)

    bool is_open() const { return fd_ >= 0; }
    bool ok() const { return error_ == 0; }
    int error() const { return error_; }
    // "Can't write PATH: REASON" for the first failure; empty while ok().
    const std::string& message() const { return message_; }
    const std::string& path() const { return path_; }
    // Records a failure found by the caller (e.g. a failed open done elsewhere).
    bool fail(std::string_view verb, int error);

  private:
    bool hand_on(const char* data, std::size_t size);
    int fd_ = -1;
    std::string path_;
    std::string buffer_;
    int error_ = 0;
    std::string message_;
};

class replacement_file {
  public:
    replacement_file() = default;
    ~replacement_file(); // abandons an uncommitted replacement
    replacement_file(const replacement_file&) = delete;
    replacement_file& operator=(const replacement_file&) = delete;

    // Creates the temporary beside `target` (which need not exist yet).
    bool begin(const std::string& target);
    checked_file& file() { return file_; }
    // Makes the temporary durable and renames it over the target. On a
    // failure before the rename the temporary is removed and the target is as
    // it was.
    bool commit();
    // Removes the temporary; the target stays as it was.
    void abandon();

    const std::string& message() const { return message_.empty() ? file_.message() : message_; }
    const std::string& temporary_path() const { return temporary_; }

  private:
    std::string target_;
    folder_handle folder_; // the target's folder
    std::string name_;     // the target's name in it
    std::string temporary_;
    std::string temporary_name_;
    checked_file file_;
    std::string message_;
};

class staged_file {
  public:
    enum class outcome { placed, name_taken, failed };

    staged_file() = default;
    ~staged_file(); // abandons a file not yet placed
    staged_file(const staged_file&) = delete;
    staged_file& operator=(const staged_file&) = delete;

    // Creates the hidden temporary in `folder`; `name` is the intended final
    // name, used only to make the temporary's name readable.
    bool begin(const std::string& folder, std::string_view name);
    checked_file& file() { return file_; }
    // Completes the file (flush, fsync when `durable`, close) once, then puts
    // it in place as `final_path` (in the same folder, or another one on the
    // same file system). name_taken: an entry of that name exists (a link
    // too) and was left alone; the temporary stays, so that place() can be
    // called again with another name.
    outcome place(const std::string& final_path, bool durable = true);
    void abandon();

    const std::string& message() const { return message_.empty() ? file_.message() : message_; }
    const std::string& temporary_path() const { return temporary_; }

  private:
    folder_handle folder_;
    std::string temporary_;
    std::string temporary_name_;
    checked_file file_;
    bool completed_ = false;
    std::string message_;
};

// True for a name made by replacement_file or staged_file.
bool is_temporary_name(std::string_view name);
// Removes the temporaries left in `folder` by runs that were killed; returns
// how many went.
int remove_temporaries(const std::string& folder);
// fsync of a folder, so that a rename in it survives a crash. 0 or the errno.
int sync_folder(const std::string& folder);

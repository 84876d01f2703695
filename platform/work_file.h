// Files written in place and files replaced durably: the calls behind the
// multi-part set store. A positional_file writes at any offset without
// truncating or preallocating (a part placed far into a file leaves a hole,
// not reserved disk). Every call returns 0 or the errno of what failed, so
// the caller can say why with strerror. Every file is opened in its folder
// by its one name, never through a symbolic link (folder_handle.h): ELOOP
// says that a link stands where the file should be.
#pragma once

#include "platform/folder_handle.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

class positional_file {
  public:
    positional_file() = default;
    ~positional_file();
    positional_file(const positional_file&) = delete;
    positional_file& operator=(const positional_file&) = delete;

    enum class open_how {
        existing,   // it must be there
        may_create, // made when missing
        create_new, // made anew; EEXIST when any entry of that name is there
    };
    // Opens `name` in the folder for reading and writing (a new file gets
    // mode 0644 less the umask). Never truncates.
    int open(const folder_handle& folder, std::string_view name, open_how how);
    bool is_open() const { return fd_ >= 0; }
    // Writes all of bytes at offset (short writes are retried).
    int write_at(std::uint64_t offset, std::span<const unsigned char> bytes);
    // Reads up to bytes.size() at offset; got tells how many (0 at the end).
    int read_at(std::uint64_t offset, std::span<unsigned char> bytes, std::size_t& got);
    // The data written so far is on the disk.
    int sync();
    // Starts writing the range's data to the disk without waiting for it
    // (Linux's sync_file_range, SYNC_FILE_RANGE_WRITE), so that a sync()
    // later waits only for what came after. Nothing is promised about
    // durability. A file system that cannot do it returns 0 (the sync does
    // it all then); an I/O error already known is returned.
    int start_writeback(std::uint64_t offset, std::uint64_t length);
    // Size in bytes, or -1 with errno.
    long long size() const;
    // True while `name` in `folder` is this very file (not a link, not
    // another file put at that name since it was opened).
    bool is_entry(const folder_handle& folder, std::string_view name) const;
    int close();

  private:
    int fd_ = -1;
};

// Renames `from` in `from_folder` to `to` in `to_folder` only when `to`
// does not exist (EEXIST otherwise, a link there included), then flushes
// to_folder.
int rename_no_replace(const folder_handle& from_folder, std::string_view from,
                      const folder_handle& to_folder, std::string_view to);
// Reads a whole file of at most limit bytes (EFBIG when longer): a file the
// engine owns, by its name in its folder and never through a link (ELOOP).
int read_small_file(const folder_handle& folder, std::string_view name, std::string& out,
                    std::size_t limit);
// The same for a file of the user's own (a settings file), which may be a
// link on purpose: links are followed.
int read_small_file(const std::string& path, std::string& out, std::size_t limit);

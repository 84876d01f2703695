// Files written in place and files replaced durably: the calls behind the
// multi-part set store. A positional_file writes at any offset without
// truncating or preallocating (a part placed far into a file leaves a hole,
// not reserved disk). Every call returns 0 or the errno of what failed, so
// the caller can say why with strerror.
#pragma once

#include "platform/file_write.h" // sync_folder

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

    // Opens for reading and writing; create = true makes it (mode 0644 less
    // the umask) when missing. Never truncates.
    int open(const char* path, bool create);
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
    int close();

  private:
    int fd_ = -1;
};

// Renames from to to only when to does not exist (EEXIST otherwise), then
// flushes to's folder.
int rename_no_replace(const std::string& from, const std::string& to);
// Reads a whole file of at most limit bytes (EFBIG when longer).
int read_small_file(const std::string& path, std::string& out, std::size_t limit);

// A large file read in place through a small cache of blocks, for readers
// that jump about in it (the window's header table): pread into a few
// megabytes of blocks, the block read last kept at hand, so a header file of
// a million records costs no copy of itself.
//
// Unlike a memory mapping, a file that another program cuts short while it
// is read cannot bring the process down (a mapping's pages past the new end
// raise SIGBUS): a read past the file's present end fails, is remembered as
// the file's damage, and is said in words. A file replaced by a rename (as
// this system rewrites its header files) stays readable as it was opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class cached_file {
  public:
    cached_file() = default;
    ~cached_file();
    cached_file(const cached_file&) = delete;
    cached_file& operator=(const cached_file&) = delete;

    // Opens the file; false with error() set (a symlink is refused, as for
    // every file of a server folder).
    bool open(const std::string& path);
    void close();
    // Its size when it was opened.
    std::uint64_t size() const { return size_; }

    // The bytes [offset, offset + length) of the file as it is now, in `out`,
    // a view valid until the next read. False, with `out` empty and
    // damage() set, when the range is not all there any more (the file was
    // cut short) or cannot be read.
    bool read(std::uint64_t offset, std::size_t length, std::string_view& out);
    // Up to `length` bytes from `offset` into `out` at once, past the cache
    // (for a reading from start to end); false as for read().
    bool read_through(std::uint64_t offset, std::size_t length, std::string& out);

    // Whether the file is still as long as it was when opened (one fstat);
    // false, with damage() set, once it is shorter, even while what was
    // read before is still at hand.
    bool check_length();

    // Empty while every read went well; else what went wrong, in words,
    // naming the file.
    const std::string& damage() const { return damage_; }
    const std::string& error() const { return error_; }

  private:
    static constexpr std::size_t BLOCK = 64 * 1024;
    static constexpr std::size_t SLOTS = 128; // 8 MiB at most
    struct slot {
        std::uint64_t block = ~std::uint64_t{0}; // none
        std::size_t length = 0;
        std::vector<char> bytes;
    };
    const slot* block_at(std::uint64_t block);
    void note_damage(int error, std::uint64_t offset);

    int fd_ = -1;
    std::string path_;
    std::uint64_t size_ = 0;
    std::vector<slot> slots_;
    std::string spanning_; // a range over two blocks or more, copied
    std::string damage_;
    std::string error_;
};

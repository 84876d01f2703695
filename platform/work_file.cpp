// POSIX forms of the calls in work_file.h.
#include "platform/work_file.h"

#include "platform/faults.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Does positioned reads and writes on one owned descriptor, and whole reads of small files with a
// size cap. open() sets fd_, the other members work on it, and -1 marks it closed, which each of
// them tests before any system call. Offsets are passed with each transfer, so no call depends on
// a shared file position. Errors come back as return values; only the destructor drops the result
// of closing, so call close() first where that matters.
positional_file::~positional_file()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int positional_file::open(const folder_handle& folder, std::string_view name, open_how how)
{
    if (fd_ >= 0)
        close();
    int flags = O_RDWR;
    if (how == open_how::may_create)
        flags |= O_CREAT;
    else if (how == open_how::create_new)
        flags |= O_CREAT | O_EXCL;
    // A failed open leaves fd_ negative, so the object then counts as closed.
    fd_ = folder.open_file(name, flags, 0644);
    return fd_ < 0 ? errno : 0;
}

int positional_file::write_at(std::uint64_t offset, std::span<const unsigned char> bytes)
{
    if (fd_ < 0)
        return EBADF;
    const unsigned char* p = bytes.data();
    std::size_t n = bytes.size();
    while (n > 0) {
        ssize_t w = ::pwrite(fd_, p, n, static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // With n unchanged, a zero return would keep this loop going for ever.
        if (w == 0)
            return EIO;
        // After 4 of 10 bytes at offset 100, the next pass writes 6 bytes at 104.
        p += w;
        n -= static_cast<std::size_t>(w);
        offset += static_cast<std::uint64_t>(w);
    }
    return 0;
}

int positional_file::read_at(std::uint64_t offset, std::span<unsigned char> bytes, std::size_t& got)
{
    // got grows with each read, so after an error it still counts the bytes already placed; 0
    // returned with got short of the span means end of file.
    got = 0;
    if (fd_ < 0)
        return EBADF;
    while (got < bytes.size()) {
        ssize_t r =
            ::pread(fd_, bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (r == 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    return 0;
}

int positional_file::sync()
{
    if (fd_ < 0)
        return EBADF;
    return ::fdatasync(fd_) == 0 ? 0 : errno;
}

int positional_file::start_writeback(std::uint64_t offset, std::uint64_t length)
{
    if (fd_ < 0)
        return EBADF;
    // A due fault returns here, before the kernel sees the request.
    if (fault_due(platform_call::writeback))
        return fault_errno(platform_call::writeback, EIO);
    if (::sync_file_range(fd_, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                          SYNC_FILE_RANGE_WRITE) == 0)
        return 0;
    // Not for this kind of file or file system: the later sync does it all.
    if (errno == EINVAL || errno == ENOSYS || errno == ESPIPE || errno == EOPNOTSUPP)
        return 0;
    return errno;
}

long long positional_file::size() const
{
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0)
        return -1;
    return static_cast<long long>(st.st_size);
}

bool positional_file::is_entry(const folder_handle& folder, std::string_view name) const
{
    struct stat mine {};
    struct stat there {};
    // Inode numbers are unique only within one device, so both must match. The open descriptor
    // keeps its inode from being reused meanwhile.
    return fd_ >= 0 && ::fstat(fd_, &mine) == 0 && folder.status(name, there) == 0 &&
           S_ISREG(there.st_mode) && mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

int positional_file::close()
{
    if (fd_ < 0)
        return 0;
    int rc = ::close(fd_) == 0 ? 0 : errno;
    // Cleared even when closing failed: Linux has released the number by then, and a second try
    // could close another file.
    fd_ = -1;
    return rc;
}

int rename_no_replace(const folder_handle& from_folder, std::string_view from,
                      const folder_handle& to_folder, std::string_view to)
{
    if (int e = from_folder.rename_no_replace(from, to_folder, to))
        return e;
    // An error from here comes after the rename, so `to` already exists.
    return to_folder.sync();
}

namespace {

// Reads the rest of an open file, at most limit bytes (EFBIG when longer),
// and closes it.
int read_whole(int fd, std::string& out, std::size_t limit)
{
    char buf[16384];
    int rc = 0;
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            rc = errno;
            break;
        }
        if (r == 0)
            break;
        // Tested before appending, so out never passes limit: with limit 20000, reads of 16384 and
        // 5000 give EFBIG and leave 16384 bytes in out.
        if (out.size() + static_cast<std::size_t>(r) > limit) {
            rc = EFBIG;
            break;
        }
        out.append(buf, static_cast<std::size_t>(r));
    }
    ::close(fd);
    return rc;
}

} // namespace

int read_small_file(const folder_handle& folder, std::string_view name, std::string& out,
                    std::size_t limit)
{
    out.clear();
    // Non-blocking: a FIFO put there reads as empty rather than waiting for ever.
    int fd = folder.open_file(name, O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return errno;
    return read_whole(fd, out, limit);
}

int read_small_file(const std::string& path, std::string& out, std::size_t limit)
{
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    return read_whole(fd, out, limit);
}

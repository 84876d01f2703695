/*
 * Maps a regular file read-only and keeps data_ and size_ in step, so that bytes() is either the
 * whole mapping or empty.
 */
#include "mapped_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

mapped_file::~mapped_file()
{
    close();
}

void mapped_file::close()
{
    if (data_ && size_ > 0)
        ::munmap(const_cast<char*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
}

bool mapped_file::open(const std::string& path)
{
    // Ends any earlier mapping, so views taken from bytes() before this call become invalid.
    close();
    error_.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        error_ = "Can't open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error_ = "Can't read " + path + ": not a file";
        ::close(fd);
        return false;
    }
    size_ = static_cast<std::size_t>(st.st_size);
    // mmap rejects a length of zero, so an empty file succeeds with data_ null.
    if (size_ > 0) {
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            error_ = "Can't read " + path + ": " + std::strerror(errno);
            size_ = 0;
            ::close(fd);
            return false;
        }
        data_ = static_cast<const char*>(p);
    }
    ::close(fd);
    // The mapping outlives the descriptor.
    return true;
}

#include "cached_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

cached_file::~cached_file()
{
    close();
}

void cached_file::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    size_ = 0;
    slots_.clear();
    spanning_.clear();
    damage_.clear();
}

bool cached_file::open(const std::string& path)
{
    close();
    error_.clear();
    path_ = path;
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
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(st.st_size);
    slots_.resize(SLOTS);
    return true;
}

void cached_file::note_damage(int error, std::uint64_t offset)
{
    if (!damage_.empty())
        return;
    if (error != 0) {
        damage_ = "Can't read " + path_ + ": " + std::strerror(error);
        return;
    }
    struct stat st {};
    std::string now = ::fstat(fd_, &st) == 0 ? std::to_string(st.st_size) : "fewer";
    damage_ = path_ + " was cut short while it was shown (" + now + " of its " +
              std::to_string(size_) + " bytes are left, from byte " + std::to_string(offset) +
              " on it is gone): Show Headers reads it anew";
}

const cached_file::slot* cached_file::block_at(std::uint64_t block)
{
    slot& s = slots_[block % SLOTS];
    if (s.block == block)
        return &s;
    std::uint64_t at = block * BLOCK;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK, size_ - at));
    s.bytes.resize(BLOCK);
    std::size_t got = 0;
    while (got < want) {
        ssize_t n = ::pread(fd_, s.bytes.data() + got, want - got, static_cast<off_t>(at + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            s.block = ~std::uint64_t{0};
            note_damage(n < 0 ? errno : 0, at + got);
            // What was read stays usable up to where the file now ends.
            if (got == 0)
                return nullptr;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    // A short block (the file cut inside it) is not kept: a later read sees
    // the file as it is then.
    if (got == want)
        s.block = block;
    s.length = got;
    return &s;
}

bool cached_file::read(std::uint64_t offset, std::size_t length, std::string_view& out)
{
    out = {};
    if (fd_ < 0 || offset > size_ || length > size_ - offset)
        return false;
    if (length == 0)
        return true;
    std::uint64_t first = offset / BLOCK, last = (offset + length - 1) / BLOCK;
    if (first == last) {
        const slot* s = block_at(first);
        std::size_t in = static_cast<std::size_t>(offset - first * BLOCK);
        if (!s || s->length < in + length)
            return false;
        out = std::string_view(s->bytes.data() + in, length);
        return true;
    }
    spanning_.clear();
    for (std::uint64_t b = first; b <= last; ++b) {
        const slot* s = block_at(b);
        std::size_t from = b == first ? static_cast<std::size_t>(offset - first * BLOCK) : 0;
        std::size_t to =
            b == last ? static_cast<std::size_t>(offset + length - last * BLOCK) : BLOCK;
        if (!s || s->length < to)
            return false;
        spanning_.append(s->bytes.data() + from, to - from);
    }
    out = spanning_;
    return true;
}

bool cached_file::read_through(std::uint64_t offset, std::size_t length, std::string& out)
{
    out.clear();
    if (fd_ < 0 || offset >= size_)
        return false;
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
    out.resize(length);
    std::size_t got = 0;
    while (got < length) {
        ssize_t n = ::pread(fd_, out.data() + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            note_damage(n < 0 ? errno : 0, offset + got);
            out.resize(got);
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool cached_file::check_length()
{
    if (fd_ < 0)
        return true;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        note_damage(errno, 0);
        return false;
    }
    if (static_cast<std::uint64_t>(st.st_size) < size_) {
        note_damage(0, static_cast<std::uint64_t>(st.st_size));
        return false;
    }
    return damage_.empty();
}

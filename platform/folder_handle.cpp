// POSIX forms of the calls in folder_handle.h.
#include "platform/folder_handle.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// A one-component name as a C string (openat takes no length); empty for
// a name that would lead into another folder, which every call refuses.
std::string leaf(std::string_view name)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
        return {};
    return std::string(name);
}

} // namespace

std::string link_refused_text(std::string_view path, bool read)
{
    std::string text(path);
    text += read ? " is a symbolic link; nothing was read through it"
                 : " is a symbolic link; nothing was written through it";
    return text;
}

std::string folder_of_path(std::string_view path)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return ".";
    return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

std::string name_of_path(std::string_view path)
{
    std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

folder_handle::~folder_handle()
{
    close();
}

folder_handle::folder_handle(folder_handle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_))
{
}

folder_handle& folder_handle::operator=(folder_handle&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

int folder_handle::open(const std::string& path)
{
    close();
    path_ = path;
    int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    fd_ = fd;
    return 0;
}

void folder_handle::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

std::string folder_handle::path_of(std::string_view name) const
{
    std::string out = path_;
    out += '/';
    out.append(name);
    return out;
}

int folder_handle::open_file(std::string_view name, int flags, unsigned mode) const
{
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    std::string n = leaf(name);
    if (n.empty()) {
        errno = EINVAL;
        return -1;
    }
    // O_NONBLOCK for the open only: a FIFO put where the file should be
    // makes the open fail or return at once instead of waiting for a peer.
    int fd = ::openat(fd_, n.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                      static_cast<mode_t>(mode));
    if (fd < 0) {
        if (errno == EEXIST && (flags & O_EXCL) && is_link(name))
            errno = ELOOP;
        return -1;
    }
    if (!(flags & O_NONBLOCK)) {
        int now = ::fcntl(fd, F_GETFL);
        if (now == -1 || ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK) == -1) {
            int saved = errno;
            ::close(fd);
            errno = saved;
            return -1;
        }
    }
    return fd;
}

int folder_handle::status(std::string_view name, struct stat& st) const
{
    if (fd_ < 0)
        return EBADF;
    std::string n = leaf(name);
    if (n.empty())
        return EINVAL;
    return ::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

bool folder_handle::is_link(std::string_view name) const
{
    int saved = errno;
    struct stat st {};
    bool link = status(name, st) == 0 && S_ISLNK(st.st_mode);
    errno = saved;
    return link;
}

int folder_handle::rename_no_replace(std::string_view from, const folder_handle& to_folder,
                                     std::string_view to) const
{
    if (fd_ < 0 || to_folder.fd_ < 0)
        return EBADF;
    std::string f = leaf(from);
    std::string t = leaf(to);
    if (f.empty() || t.empty())
        return EINVAL;
#ifdef RENAME_NOREPLACE
    if (::renameat2(fd_, f.c_str(), to_folder.fd_, t.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return errno;
#endif
    // A file system without the flag: a hard link claims the name or fails
    // with EEXIST (linkat without AT_SYMLINK_FOLLOW links a link itself),
    // then the old name goes.
    if (::linkat(fd_, f.c_str(), to_folder.fd_, t.c_str(), 0) != 0)
        return errno;
    ::unlinkat(fd_, f.c_str(), 0);
    return 0;
}

int folder_handle::rename_over(std::string_view from, std::string_view to) const
{
    if (fd_ < 0)
        return EBADF;
    std::string f = leaf(from);
    std::string t = leaf(to);
    if (f.empty() || t.empty())
        return EINVAL;
    return ::renameat(fd_, f.c_str(), fd_, t.c_str()) == 0 ? 0 : errno;
}

int folder_handle::remove(std::string_view name) const
{
    if (fd_ < 0)
        return EBADF;
    std::string n = leaf(name);
    if (n.empty())
        return EINVAL;
    return ::unlinkat(fd_, n.c_str(), 0) == 0 ? 0 : errno;
}

int folder_handle::sync() const
{
    if (fd_ < 0)
        return EBADF;
    // EINVAL: a file system that keeps nothing to sync.
    return ::fsync(fd_) == 0 || errno == EINVAL ? 0 : errno;
}

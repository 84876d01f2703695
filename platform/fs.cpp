/*
 * Wraps POSIX file calls in functions that take paths. Failure comes back in two forms, an errno
 * as the return value or -1/nullptr with errno set, so a caller must know which it is using.
 * Several functions ask fault_due first and, when it says so, fail with fault_errno's code without
 * making the system call. The opens that refuse a link go through folder_handle, while remove_tree
 * walks down by folder descriptors.
 */
#include "fs.h"

#include "faults.h"
#include "folder_handle.h"

#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

// Follows links, so a link whose target is gone gives ENOENT. On failure *is_folder is left as the
// caller set it, which list_folder_checked relies on.
int file_status(const char* path, bool* is_folder)
{
    if (fault_due(platform_call::stat))
        return fault_errno(platform_call::stat, EACCES);
    struct stat st {};
    if (::stat(path, &st) != 0)
        return errno ? errno : ENOENT;
    if (is_folder)
        *is_folder = S_ISDIR(st.st_mode);
    return 0;
}

long long file_size(const char* path)
{
    struct stat st {};
    if (::stat(path, &st) != 0)
        return -1;
    return static_cast<long long>(st.st_size);
}

int make_folder(const char* path)
{
    if (fault_due(platform_call::make_folder)) {
        errno = fault_errno(platform_call::make_folder, EACCES);
        return -1;
    }
    // The process umask narrows 0777. A missing parent is not created, and an existing entry fails
    // with EEXIST.
    return ::mkdir(path, 0777) == 0 ? 0 : -1;
}

int rename_file(const char* from, const char* to)
{
    if (fault_due(platform_call::rename)) {
        errno = fault_errno(platform_call::rename, EIO);
        return -1;
    }
    // An existing file at `to` is replaced; a move to another file system fails with EXDEV.
    return ::rename(from, to) == 0 ? 0 : -1;
}

int remove_file(const char* path)
{
    if (fault_due(platform_call::remove)) {
        errno = fault_errno(platform_call::remove, EACCES);
        return -1;
    }
    return ::unlink(path) == 0 ? 0 : -1;
}

FILE* open_file(const char* path, const char* mode)
{
    if (fault_due(platform_call::file_open)) {
        errno = fault_errno(platform_call::file_open, EACCES);
        return nullptr;
    }
    return std::fopen(path, mode);
}

namespace {

// The file `path` names opened within its folder, never through a link at
// its last component, as a stream of `mode`.
FILE* open_in_folder(const char* path, int flags, const char* mode)
{
    if (fault_due(platform_call::file_open)) {
        errno = fault_errno(platform_call::file_open, EACCES);
        return nullptr;
    }
    folder_handle folder;
    // open_folder_of returns its error rather than setting errno, so it is copied there for the
    // caller.
    if (int e = folder.open_folder_of(path)) {
        errno = e;
        return nullptr;
    }
    int f = folder.open_file(name_of_path(path), flags, 0666);
    if (f < 0)
        return nullptr;
    // On success the stream owns f and fclose closes it; on failure f is still ours to close.
    FILE* stream = ::fdopen(f, mode);
    if (!stream)
        ::close(f);
    return stream;
}

} // namespace

FILE* open_exclusive(const char* path)
{
    return open_in_folder(path, O_WRONLY | O_CREAT | O_EXCL, "wb");
}

FILE* open_own_file(const char* path)
{
    // Non-blocking: a FIFO put there reads as empty rather than waiting for ever.
    return open_in_folder(path, O_RDONLY | O_NONBLOCK, "rb");
}

std::size_t max_name_length(const char* folder)
{
    long n = ::pathconf(folder, _PC_NAME_MAX);
    // pathconf gives -1 both for an error and for "no limit"; either way 255 is used.
    return n > 0 ? static_cast<std::size_t>(n) : 255;
}

// Appends to `entries` without clearing it, so what was read before a failure stays there.
listing_result list_folder_checked(const char* path, std::vector<folder_entry>& entries)
{
    DIR* d = ::opendir(path);
    if (!d)
        return listing_result::cannot_start;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared on every pass because file_status below may leave a stale value.
        errno = 0;
        bool injected = fault_due(platform_call::list_next);
        dirent* e = injected ? nullptr : ::readdir(d);
        if (!e) {
            if (injected || errno != 0) {
                ::closedir(d);
                return listing_result::next_failed;
            }
            break;
        }
        bool is_folder = false;
        if (e->d_type == DT_DIR) {
            // Some file systems report DT_UNKNOWN, and a link's own type says nothing of its
            // target, so both need a stat. A dangling link fails there and stays a non-folder.
            is_folder = true;
        } else if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
            std::string full = path_join(path, e->d_name);
            file_status(full.c_str(), &is_folder);
        }
        entries.push_back({e->d_name, is_folder});
    }
    bool closed = ::closedir(d) == 0;
    // Asked after the real closedir, so an injected failure leaks no descriptor.
    if (fault_due(platform_call::list_close))
        closed = false;
    return closed ? listing_result::complete : listing_result::close_failed;
}

std::string path_join(std::string_view a, std::string_view b)
{
    std::string out;
    out.reserve(a.size() + 1 + b.size());
    out.append(a);
    out.push_back('/');
    out.append(b);
    return out;
}

bool list_folder(const char* path, std::vector<folder_entry>& entries)
{
    // A listing that broke off part way still counts as true here; use list_folder_checked to
    // notice it.
    return list_folder_checked(path, entries) != listing_result::cannot_start;
}

std::string make_temporary_folder(const std::string& parent, const std::string& prefix)
{
    std::string t = path_join(parent, prefix + "XXXXXX");
    // mkdtemp overwrites the six X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr)
        return {};
    return std::string(buf.data());
}

int link_file(const std::string& from, const std::string& to)
{
    // With flags 0, a symbolic link at `from` is itself linked, not its target.
    return ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0 ? 0 : errno;
}

// Only ever grows the file: with size 100, a 40-byte file gains 60 zero bytes, while a 200-byte
// file is left alone and 0 is returned.
int extend_file(const std::string& path, unsigned long long size)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st {};
    int rc = 0;
    if (::fstat(fd, &st) != 0)
        rc = errno;
    else if (!S_ISREG(st.st_mode))
        rc = EINVAL;
    else if (static_cast<unsigned long long>(st.st_size) < size &&
             ::ftruncate(fd, static_cast<off_t>(size)) != 0)
        rc = errno;
    // A failed close is reported only if nothing failed earlier, so the first error is kept.
    if (::close(fd) != 0 && rc == 0)
        rc = errno;
    return rc;
}

namespace {

int remove_tree_at(int parent, const char* name)
{
    // O_NOFOLLOW makes a link to a folder fail here, so the link is unlinked and the folder it
    // points to is never entered.
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return ::unlinkat(parent, name, 0) == 0 ? 0 : errno; // a file or a link
    DIR* d = ::fdopendir(fd);
    if (!d) {
        int e = errno;
        ::close(fd);
        return e;
    }
    int rc = 0;
    // Names are gathered before anything is deleted, since removing entries while readdir is
    // running may upset the listing.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    for (const auto& n : names) {
        // Children are named relative to this open folder, so d must stay open until the loop
        // ends. A failure does not stop the siblings from being removed.
        int r = remove_tree_at(::dirfd(d), n.c_str());
        if (rc == 0)
            rc = r;
    }
    ::closedir(d);
    // After a failed child this fails too, as the folder is not empty; rc keeps the child's error,
    // which is the cause.
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && rc == 0)
        rc = errno;
    return rc;
}

} // namespace

int remove_tree(const std::string& path)
{
    return remove_tree_at(AT_FDCWD, path.c_str());
}

// Compares device and inode, so two hard links to one file match. lstat keeps a link distinct from
// its target, and a path that can't be looked up matches nothing.
bool same_file(const std::string& a, const std::string& b)
{
    struct stat sa {
    }, sb{};
    return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

long long free_space(const char* folder)
{
    struct statvfs st {};
    if (::statvfs(folder, &st) != 0)
        return -1;
    unsigned long long bytes = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
    // Capped because a larger count would turn negative in the cast and look like a failure.
    return bytes > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX
                                                              : static_cast<long long>(bytes);
}

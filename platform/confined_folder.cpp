// confined_folder: see confined_folder.h.
#include "platform/confined_folder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

// Walks lists of path components below one root descriptor, a single openat per folder, so that a
// link on the way ends the walk instead of leading elsewhere. open has to succeed first, since the
// other operations start from a duplicate of root_. A file goes through begin_file, then place or
// discard with the same path, each finding the folder afresh. confined_components makes such lists
// from an archive's path text, and the walk relies on components that plain.
confined_folder::~confined_folder()
{
    if (root_ >= 0)
        ::close(root_);
}

int confined_folder::open(const std::string& root)
{
    root_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return root_ < 0 ? errno : 0;
}

// Works on a duplicate so that each step can close the folder it leaves while root_ stays open.
// For a, b, c it opens a, then b, and returns b's descriptor, which the caller closes; a single
// component gives the root itself.
int confined_folder::parent_of(const std::vector<std::string>& path, bool create)
{
    int fd = ::dup(root_);
    if (fd < 0)
        return -1;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        if (create && ::mkdirat(fd, path[i].c_str(), 0777) != 0 && errno != EEXIST) {
            // Saved because close may change errno, which the callers read.
            int e = errno;
            ::close(fd);
            errno = e;
            return -1;
        }
        int next = ::openat(fd, path[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int e = errno;
        ::close(fd);
        if (next < 0) {
            errno = (e == ELOOP) ? ENOTDIR : e;
            return -1;
        }
        fd = next;
    }
    return fd;
}

int confined_folder::make_folders(const std::vector<std::string>& path)
{
    if (path.empty())
        return 0;
    int fd = parent_of(path, true);
    if (fd < 0)
        return errno;
    int rc = 0;
    if (::mkdirat(fd, path.back().c_str(), 0777) != 0 && errno != EEXIST)
        rc = errno;
    else {
        // EEXIST says only that the name is taken; a look that follows no link tells a folder from
        // a file or a link.
        struct stat st {};
        if (::fstatat(fd, path.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            rc = errno;
        else if (!S_ISDIR(st.st_mode))
            rc = ENOTDIR;
    }
    ::close(fd);
    return rc;
}

int confined_folder::begin_file(const std::vector<std::string>& path, int& out,
                                std::string& temporary)
{
    out = -1;
    if (path.empty())
        return EINVAL;
    int fd = parent_of(path, true);
    if (fd < 0)
        return errno;
    std::random_device rd;
    int rc = EEXIST;
    // Keeps the temporary name to 77 bytes at most (1 + 64 + 6 + 6), however long the final name
    // is.
    std::string stem = path.back().substr(0, 64);
    // Only a name already taken earns another try; any other error ends the loop at once.
    for (int tries = 0; tries < 16 && rc == EEXIST; ++tries) {
        char tail[16];
        std::snprintf(tail, sizeof tail, "%06x", static_cast<unsigned>(rd()) & 0xffffffu);
        temporary = "." + stem + ".part-" + tail;
        out = ::openat(fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0666);
        rc = out < 0 ? errno : 0;
    }
    ::close(fd);
    return rc;
}

int confined_folder::place(const std::vector<std::string>& path, const std::string& temporary)
{
    int fd = parent_of(path, false);
    if (fd < 0)
        return errno;
    int rc = 0;
    if (::renameat2(fd, temporary.c_str(), fd, path.back().c_str(), RENAME_NOREPLACE) != 0) {
        rc = errno;
        // The file system or kernel may not know RENAME_NOREPLACE. linkat also fails with EEXIST
        // on a taken name, so nothing is replaced, and the temporary name goes only once the link
        // stands.
        if (rc == EINVAL || rc == ENOSYS) {
            rc = ::linkat(fd, temporary.c_str(), fd, path.back().c_str(), 0) == 0 ? 0 : errno;
            if (rc == 0)
                ::unlinkat(fd, temporary.c_str(), 0);
        }
    }
    ::close(fd);
    return rc;
}

void confined_folder::discard(const std::vector<std::string>& path, const std::string& temporary)
{
    int fd = parent_of(path, false);
    if (fd < 0)
        return;
    ::unlinkat(fd, temporary.c_str(), 0);
    ::close(fd);
}

std::vector<std::string> confined_components(const std::string& path)
{
    std::vector<std::string> out;
    if (path.empty() || path[0] == '/' || path[0] == '\\')
        return out;
    // Tested before the loop, which would turn the colon into '_' and let the path through.
    if (path.size() >= 2 && path[1] == ':')
        return out; // C:...
    std::string part;
    // Ends one component; false refuses the whole path. "a/./b:c/.d" gives "a", "b_c", "_d".
    auto flush = [&]() {
        if (part == "..")
            return false;
        if (!part.empty() && part != ".") {
            // Hidden names in a set's folder are the client's own work files.
            if (part[0] == '.')
                part[0] = '_';
            out.push_back(part);
        }
        part.clear();
        return true;
    };
    for (char c : path) {
        if (c == '/' || c == '\\') {
            if (!flush())
                return {};
            continue;
        }
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || std::strchr("|:*?\"<>", c))
            c = '_';
        part += c;
    }
    // The last component has no separator after it to end it.
    if (!flush())
        return {};
    return out;
}

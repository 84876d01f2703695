/*
 * Takes an exclusive flock on a file, polling without blocking until a deadline. acquire() makes
 * the folder when needed, opens the lock file through a folder_handle and loops over try_lock();
 * the descriptor is stored in fd_ on success only, so held() and release() follow from it. The
 * newsgroup functions merely choose the path and the busy text.
 */
#include "file_lock.h"

#include "faults.h"
#include "file_write.h"
#include "folder_handle.h"
#include "fs.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

namespace {

long long now_ms()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// One attempt: 0 locked, EWOULDBLOCK held elsewhere, else the errno.
int try_lock(int fd)
{
    if (fault_due(platform_call::lock))
        return fault_errno(platform_call::lock, EWOULDBLOCK);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

} // namespace

file_lock::outcome file_lock::acquire(const std::string& path, int wait_ms,
                                      const std::string& busy_text)
{
    // A lock still held must go first: flock conflicts between separate opens even within one
    // process, so locking the same path again would wait on itself.
    release();
    message_.clear();
    std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        std::string folder = path.substr(0, slash);
        bool is_folder = false;
        // EEXIST means that another run made the folder between the two calls, which is as good as
        // making it.
        if (file_status(folder.c_str(), &is_folder) != 0 && make_folder(folder.c_str()) != 0 &&
            errno != EEXIST) {
            message_ = file_error_text("create directory", folder, errno);
            return outcome::failed;
        }
    }
    folder_handle folder;
    int fd = -1;
    if (int e = folder.open_folder_of(path))
        errno = e;
    else
        fd = folder.open_file(name_of_path(path), O_RDWR | O_CREAT, 0666);
    if (fd < 0) {
        message_ = file_error_text("create", path, errno);
        return outcome::failed;
    }
    // At least one attempt is made, even with wait_ms zero or negative. With 120 the attempts fall
    // at about 0, 50, 100 and 150 ms, the last one past the deadline.
    long long deadline = now_ms() + (wait_ms > 0 ? wait_ms : 0);
    for (;;) {
        int e = try_lock(fd);
        if (e == 0) {
            fd_ = fd;
            return outcome::locked;
        }
        if (e != EWOULDBLOCK) {
            ::close(fd);
            message_ = file_error_text("lock", path, e);
            return outcome::failed;
        }
        if (now_ms() >= deadline) {
            ::close(fd);
            message_ = busy_text.empty() ? path + " is locked by another run" : busy_text;
            return outcome::busy;
        }
        timespec pause{0, 50 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

void file_lock::release()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

std::string newsgroup_lock_path(const std::string& server_folder, const std::string& newsgroup)
{
    return path_join(path_join(server_folder, ".lock"), newsgroup);
}

file_lock::outcome lock_newsgroup(file_lock& lock, const std::string& server_folder,
                                  const std::string& newsgroup, int wait_ms)
{
    return lock.acquire(newsgroup_lock_path(server_folder, newsgroup), wait_ms,
                        "The newsgroup " + newsgroup + " is in use by another run of Kestrova");
}

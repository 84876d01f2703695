/*
 * Keeps the process from leaving core dumps and reads a file of secrets only once its owner and
 * mode have passed a check. The two functions share no state.
 */
#include "secrets.h"

#include "file_write.h"

#include <cerrno>
#include <fcntl.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

bool disable_core_dumps()
{
    rlimit none{0, 0};
    // Both settings are tried even if the first fails, so a false result can still mean that one
    // of them holds.
    bool limit = ::setrlimit(RLIMIT_CORE, &none) == 0;
    bool dumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    return limit && dumpable;
}

private_file_result read_private_file(const std::string& path, std::string& text,
                                      std::string& message)
{
    text.clear();
    message.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT)
            return private_file_result::missing;
        message = file_error_text("read", path, errno);
        return private_file_result::failed;
    }
    struct stat st {};
    // The open descriptor is examined, not the path, so the checks apply to the very file that is
    // read below even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        message = file_error_text("read", path, errno);
        ::close(fd);
        return private_file_result::failed;
    }
    // The checks of ftp, curl and Python's netrc module: the owner's file,
    // and no one else's to read.
    if (st.st_uid != ::getuid()) {
        message = path + " belongs to another user: not used";
        ::close(fd);
        return private_file_result::refused;
    }
    // Mode 0640 leaves 040 under this mask and is refused; 0600 leaves 0 and passes.
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        message = path + " can be read or changed by others: not used (chmod 600 " + path + ")";
        ::close(fd);
        return private_file_result::refused;
    }
    // Holds file contents, so both ways out of the loop wipe it with explicit_bzero, which is not
    // optimised away as a final memset may be.
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            message = file_error_text("read", path, errno);
            ::explicit_bzero(buf, sizeof buf);
            ::close(fd);
            return private_file_result::failed;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::explicit_bzero(buf, sizeof buf);
    ::close(fd);
    return private_file_result::read;
}

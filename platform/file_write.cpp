/*
 * Writes files through a buffer and puts finished ones in place by renaming. Bytes go from
 * checked_file's buffer through hand_on() to write_all(); the first error sticks in error_ and
 * turns later writes away. replacement_file and staged_file each hold an open folder and a
 * checked_file that has adopted a new temporary's descriptor: begin() creates it, the caller fills
 * file(), and commit() or place() closes it and renames it. A non-empty temporary_name_ marks a
 * temporary still to be removed, which abandon() and so the destructors rely on. The remaining
 * functions recognise and clear leftovers and make or sync folders.
 */
#include "file_write.h"

#include "faults.h"
#include "folder_handle.h"
#include "fs.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr std::size_t buffer_limit = 64 * 1024;
constexpr std::string_view replacement_mark = ".new-";
constexpr std::string_view staged_mark = ".part-";
constexpr std::size_t random_letters = 6;

void random_letters_into(char* out)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[random_letters] = {};
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        // No entropy to be had: O_EXCL still keeps two runs apart, the name
        // only has to differ from the ones tried before.
        static unsigned counter = 0;
        unsigned mix = static_cast<unsigned>(::getpid()) * 2654435761u + ++counter * 40503u;
        for (unsigned char& b : bytes) {
            b = static_cast<unsigned char>(mix);
            mix = mix * 1103515245u + 12345u;
        }
    }
    // The terminating null is left out of the count, so the divisor is 62: a byte of 200 gives 200
    // % 62 = 14, the letter o.
    for (std::size_t i = 0; i < random_letters; ++i)
        out[i] = letters[bytes[i] % (sizeof letters - 1)];
}

// Creates ".<name><mark>XXXXXX" in the folder exclusively, never through a
// link; `leaf` is the name made. The name is cut short when the whole would
// exceed the folder's limit.
int create_temporary(const folder_handle& folder, std::string_view name, std::string_view mark,
                     unsigned mode, std::string& leaf)
{
    std::size_t limit = max_name_length(folder.path().empty() ? "." : folder.path().c_str());
    std::size_t fixed = 1 + mark.size() + random_letters;
    // The leading dot, mark and random letters take 12 bytes with .new- and 13 with .part-. Under
    // a limit of 255 the name keeps at most 243 or 242 bytes, and a limit too small for the fixed
    // part keeps none instead of wrapping below zero.
    std::string_view kept = name.substr(0, limit > fixed ? limit - fixed : 0);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string made(1, '.');
        made.append(kept);
        made.append(mark);
        std::size_t at = made.size();
        made.append(random_letters, 'X');
        random_letters_into(&made[at]);
        leaf = std::move(made);
        if (fault_due(platform_call::file_open)) {
            errno = fault_errno(platform_call::file_open, EACCES);
            return -1;
        }
        int fd = folder.open_file(leaf, O_WRONLY | O_CREAT | O_EXCL, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

} // namespace

int write_all(int fd, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        if (fault_due(platform_call::write))
            return fault_errno(platform_call::write, ENOSPC);
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return errno ? errno : EIO;
        }
        if (n == 0)
            return ENOSPC; // a write that takes nothing would loop for ever
        // A short write moves on by what was taken: of 100 bytes, 60 written leave p 60 further on
        // and 40 for the next turn.
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

std::string file_error_text(std::string_view verb, std::string_view path, int error)
{
    if (error == ELOOP)
        return link_refused_text(path, verb == "read");
    std::string text = "Can't ";
    text.append(verb);
    text += ' ';
    text.append(path);
    text += ": ";
    text += std::strerror(error);
    return text;
}

// --- checked_file ----------------------------------------------------------------

checked_file::~checked_file()
{
    if (fd_ >= 0)
        ::close(fd_);
}

checked_file::checked_file(checked_file&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)), error_(std::exchange(other.error_, 0)),
      message_(std::move(other.message_))
{
}

checked_file& checked_file::operator=(checked_file&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        buffer_ = std::move(other.buffer_);
        error_ = std::exchange(other.error_, 0);
        message_ = std::move(other.message_);
    }
    return *this;
}

bool checked_file::fail(std::string_view verb, int error)
{
    // Later failures are often results of the first, so they leave the text alone. An errno of 0
    // becomes EIO, since a zero error_ would read as success. The result is false in either case,
    // so callers can return it directly.
    if (error_ == 0) {
        error_ = error ? error : EIO;
        message_ = file_error_text(verb, path_, error_);
    }
    return false;
}

bool checked_file::open(const std::string& path, open_mode mode, unsigned permissions)
{
    // Buffered bytes of a file still open are dropped here; close() must come first when they
    // matter.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    path_ = path;
    buffer_.clear();
    error_ = 0;
    message_.clear();
    int flags = O_WRONLY | O_CREAT;
    flags |= mode == open_mode::truncate ? O_TRUNC : mode == open_mode::append ? O_APPEND : O_EXCL;
    if (fault_due(platform_call::file_open))
        return fail("create", fault_errno(platform_call::file_open, EACCES));
    const char* verb = mode == open_mode::append ? "open" : "create";
    folder_handle folder;
    if (int e = folder.open_folder_of(path))
        return fail(verb, e);
    int fd = folder.open_file(name_of_path(path), flags, permissions);
    if (fd < 0)
        return fail(verb, errno);
    fd_ = fd;
    return true;
}

void checked_file::adopt(int fd, const std::string& path)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
    path_ = path;
    buffer_.clear();
    error_ = 0;
    message_.clear();
}

bool checked_file::hand_on(const char* data, std::size_t size)
{
    if (fd_ < 0)
        return fail("write", EBADF);
    int e = write_all(fd_, data, size);
    return e == 0 ? true : fail("write", e);
}

bool checked_file::write(std::string_view bytes)
{
    if (error_)
        return false;
    // Up to 65536 bytes gather in the buffer. With 65000 held, 1000 more would make 66000: the
    // 65000 are flushed first, to keep the order, and the 1000 go straight to the descriptor
    // without being copied.
    if (buffer_.size() + bytes.size() <= buffer_limit) {
        buffer_.append(bytes);
        return buffer_.size() < buffer_limit || flush();
    }
    return flush() && hand_on(bytes.data(), bytes.size());
}

bool checked_file::put(char c)
{
    return write(std::string_view(&c, 1));
}

bool checked_file::print(const char* format, ...)
{
    if (error_)
        return false;
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args while measuring, so the second needs its own copy.
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return fail("write", EINVAL);
    }
    // One byte more for the null that vsnprintf writes at the end; pop_back() takes it off again
    // so that it does not reach the file.
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    text.pop_back();
    return write(text);
}

bool checked_file::flush()
{
    if (error_)
        return false;
    // Asked before the empty test, so an injected fault also strikes a flush with nothing to hand
    // on.
    if (fault_due(platform_call::flush))
        return fail("write", fault_errno(platform_call::flush, ENOSPC));
    if (buffer_.empty())
        return true;
    bool done = hand_on(buffer_.data(), buffer_.size());
    buffer_.clear();
    return done;
}

bool checked_file::sync()
{
    if (!flush())
        return false;
    if (fault_due(platform_call::fsync))
        return fail("write", fault_errno(platform_call::fsync, EIO));
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS)
        return fail("write", errno); // EINVAL: a pipe or a device that keeps nothing
    return true;
}

bool checked_file::close()
{
    if (fd_ < 0)
        return ok();
    bool flushed = flush();
    // fd_ is cleared before the call, so a second close() only returns ok() and cannot close a
    // number since given to another file.
    int fd = std::exchange(fd_, -1);
    bool injected = fault_due(platform_call::close);
    // The descriptor is gone after close() whatever it returns (Linux): no retry.
    int r = ::close(fd);
    if (!flushed)
        return false;
    if (injected)
        return fail("write", fault_errno(platform_call::close, EIO));
    if (r != 0 && errno != EINTR)
        return fail("write", errno);
    return true;
}

// --- replacement_file ------------------------------------------------------------

replacement_file::~replacement_file()
{
    abandon();
}

bool replacement_file::begin(const std::string& target)
{
    abandon();
    target_ = target;
    name_ = name_of_path(target);
    message_.clear();
    std::string folder = folder_of_path(target);
    if (int e = folder_.open(folder)) {
        message_ = file_error_text("create a file in", folder, e);
        return false;
    }
    unsigned mode = 0666; // a new target: the umask decides, as for any new file
    bool keep_mode = false;
    struct stat st {};
    if (int e = folder_.status(name_, st); e == 0) {
        if (S_ISLNK(st.st_mode)) {
            message_ = link_refused_text(target);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            message_ = "Can't replace " + target + ": it is not a regular file";
            return false;
        }
        // A rename asks for write permission on the folder, not on the file, so without this test
        // a read-only target would be replaced like any other.
        if (!(st.st_mode & S_IWUSR)) {
            message_ = "Can't replace " + target + ": it is read-only";
            return false;
        }
        mode = st.st_mode & 07777;
        keep_mode = true;
    } else if (e != ENOENT) {
        message_ = file_error_text("read", target, e);
        return false;
    }
    int fd = create_temporary(folder_, name_, replacement_mark, mode, temporary_name_);
    if (fd < 0) {
        message_ = file_error_text("create a file in", folder, errno);
        // The name may belong to an entry that was there before; left set, it would make abandon()
        // remove that entry.
        temporary_name_.clear();
        return false;
    }
    temporary_ = folder_.path_of(temporary_name_);
    // The umask may have cleared bits the old file had.
    if (keep_mode)
        ::fchmod(fd, static_cast<mode_t>(mode));
    // Adopted under the target's path, so that messages name the file the user knows and not the
    // temporary.
    file_.adopt(fd, target);
    return true;
}

bool replacement_file::commit()
{
    if (temporary_.empty())
        return false;
    // The data must be on disk before the rename, or a crash could leave the target's name on an
    // incomplete file. On failure message_ stays empty, so message() passes on the text of file_.
    if (!file_.sync() || !file_.close()) {
        abandon();
        return false;
    }
    // A link put at the target meanwhile is replaced by the rename, never
    // written through.
    int renamed = 0;
    if (fault_due(platform_call::rename))
        renamed = fault_errno(platform_call::rename, EIO);
    else
        renamed = folder_.rename_over(temporary_name_, name_);
    if (renamed != 0) {
        message_ = file_error_text("replace", target_, renamed);
        abandon();
        return false;
    }
    // After the rename no temporary is left, so the names are cleared before the folder sync. If
    // that sync fails, commit() returns false although the target already holds the new version.
    temporary_.clear();
    temporary_name_.clear();
    int e =
        fault_due(platform_call::fsync) ? fault_errno(platform_call::fsync, EIO) : folder_.sync();
    folder_.close();
    if (e != 0) {
        message_ = file_error_text("write", folder_.path(), e);
        return false;
    }
    return true;
}

void replacement_file::abandon()
{
    if (file_.is_open())
        file_.close();
    // The removal goes through the folder's descriptor and so comes before folder_.close(). errno
    // is put back for a caller that still has to report it.
    if (!temporary_name_.empty()) {
        int saved = errno;
        folder_.remove(temporary_name_);
        errno = saved;
    }
    temporary_.clear();
    temporary_name_.clear();
    folder_.close();
}

// --- staged_file -----------------------------------------------------------------

staged_file::~staged_file()
{
    abandon();
}

bool staged_file::begin(const std::string& folder, std::string_view name)
{
    abandon();
    completed_ = false;
    message_.clear();
    int fd = -1;
    if (int e = folder_.open(folder)) {
        errno = e;
    } else {
        fd = create_temporary(folder_, name, staged_mark, 0666, temporary_name_);
    }
    if (fd < 0) {
        message_ = file_error_text("create a file in", folder, errno);
        temporary_name_.clear();
        return false;
    }
    temporary_ = folder_.path_of(temporary_name_);
    file_.adopt(fd, path_join(folder, std::string(name)));
    return true;
}

staged_file::outcome staged_file::place(const std::string& final_path, bool durable)
{
    if (temporary_.empty())
        return outcome::failed;
    // After name_taken the file is already complete and closed; completed_ lets the next call go
    // straight to the rename.
    if (!completed_) {
        if ((durable && !file_.sync()) || !file_.close()) {
            abandon();
            return outcome::failed;
        }
        completed_ = true;
    }
    std::string folder = folder_of_path(final_path);
    folder_handle other;
    // Plain text comparison: another spelling of the same folder, such as news/ for news, just
    // opens a second handle and works the same way.
    bool here = folder == folder_.path();
    int e = 0;
    if (fault_due(platform_call::rename))
        e = fault_errno(platform_call::rename, EIO);
    else if (!here)
        e = other.open(folder);
    if (e == 0)
        e = folder_.rename_no_replace(temporary_name_, here ? folder_ : other,
                                      name_of_path(final_path));
    if (e != 0) {
        // The temporary and the open folder are kept here, ready for another name; other errors
        // remove the temporary.
        if (e == EEXIST)
            return outcome::name_taken;
        message_ = file_error_text("create", final_path, e);
        abandon();
        return outcome::failed;
    }
    temporary_.clear();
    temporary_name_.clear();
    if (durable) {
        const folder_handle& placed = here ? folder_ : other;
        e = fault_due(platform_call::fsync) ? fault_errno(platform_call::fsync, EIO)
                                            : placed.sync();
        // The file already stands under its final name here, and with the temporary names cleared
        // a failed sync leaves it there.
        if (e != 0) {
            message_ = file_error_text("write", folder, e);
            folder_.close();
            return outcome::failed;
        }
    }
    folder_.close();
    return outcome::placed;
}

void staged_file::abandon()
{
    if (file_.is_open())
        file_.close();
    if (!temporary_name_.empty()) {
        int saved = errno;
        folder_.remove(temporary_name_);
        errno = saved;
    }
    temporary_.clear();
    temporary_name_.clear();
    folder_.close();
}

// --- temporaries -------------------------------------------------------------------

bool is_temporary_name(std::string_view name)
{
    if (name.size() < 1 + random_letters || name[0] != '.')
        return false;
    std::string_view head = name.substr(0, name.size() - random_letters);
    // .a.log.new-x7Yk2Q loses its last six characters and leaves .a.log.new-, which ends in a
    // mark. The extra 1 demands a leading dot apart from the mark's own, so .new-x7Yk2Q alone does
    // not count.
    for (std::string_view mark : {replacement_mark, staged_mark})
        if (head.size() >= 1 + mark.size() && head.substr(head.size() - mark.size()) == mark)
            return true;
    return false;
}

int remove_temporaries(const std::string& folder)
{
    std::vector<folder_entry> entries;
    // A folder that cannot be listed gives 0, the same as one without leftovers.
    if (!list_folder(folder.c_str(), entries))
        return 0;
    int removed = 0;
    for (const auto& e : entries)
        if (!e.is_folder && is_temporary_name(e.name) &&
            ::unlink(path_join(folder, e.name).c_str()) == 0)
            ++removed;
    return removed;
}

int sync_folder(const std::string& folder)
{
    if (fault_due(platform_call::fsync))
        return fault_errno(platform_call::fsync, EIO);
    folder_handle f;
    int e = f.open(folder);
    return e != 0 ? e : f.sync();
}

bool make_folder_for_file(const std::string& path, std::string& error)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return true;
    std::string folder = path.substr(0, slash);
    std::size_t parent = folder.rfind('/');
    // For /home/u/.config/app/rc this asks for /home/u/.config and then /home/u/.config/app, and
    // for no folder above them. The first result is ignored, since only the file's own folder
    // decides the outcome.
    if (parent != std::string::npos && parent > 0)
        make_folder(folder.substr(0, parent).c_str());
    if (make_folder(folder.c_str()) != 0 && errno != EEXIST) {
        error = file_error_text("create the folder", folder, errno);
        return false;
    }
    return true;
}

// Files opened relative to the folder they belong to: the one way the engine
// creates, opens, renames and removes the files it owns, so that none of
// them is ever written (or read back) through a symbolic link.
//
// A folder_handle is an open descriptor of a folder (O_DIRECTORY). The
// folder is found by its path as the user made it: links along the path, and
// the folder itself being a link (Attachments/GROUP pointed at a big disk),
// are followed on purpose. Every file in it is then opened by its one name
// with openat(2) and O_NOFOLLOW, so that only the last component, the file
// itself, is refused when it is a link; a rename names both ends by folder
// descriptor and name (renameat/renameat2), and replaces or refuses a link
// standing at the new name, never what it points to.
//
// Calls return 0 or the errno of what failed, except open_file, which
// returns the descriptor or -1 with errno set. ELOOP always means "the name
// is a symbolic link": link_refused_text() says so for a message.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

struct stat;

// "PATH is a symbolic link; nothing was written through it" (for `read`:
// "...; nothing was read through it").
std::string link_refused_text(std::string_view path, bool read = false);

// The folder part of a path: what precedes its last '/', "." when there is
// none, "/" for a name at the root.
std::string folder_of_path(std::string_view path);
// The last component of a path.
std::string name_of_path(std::string_view path);

class folder_handle {
  public:
    folder_handle() = default;
    ~folder_handle();
    folder_handle(folder_handle&& other) noexcept;
    folder_handle& operator=(folder_handle&& other) noexcept;
    folder_handle(const folder_handle&) = delete;
    folder_handle& operator=(const folder_handle&) = delete;

    // Opens the folder at `path` ("" is the working folder), following links.
    int open(const std::string& path);
    // Opens the folder that holds `path`'s last component.
    int open_folder_of(const std::string& path) { return open(folder_of_path(path)); }
    void close();
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // The path it was opened by, for messages.
    const std::string& path() const { return path_; }
    // path() + '/' + name.
    std::string path_of(std::string_view name) const;

    // openat(2) of `name` (one component) with O_NOFOLLOW and O_CLOEXEC
    // added to `flags`. A link at `name` fails with ELOOP, also under
    // O_CREAT | O_EXCL (where the system reports any entry as EEXIST). The
    // open itself never waits (a FIFO in the file's place); the descriptor
    // blocks unless `flags` holds O_NONBLOCK.
    int open_file(std::string_view name, int flags, unsigned mode = 0666) const;
    // The entry itself (a link is not followed): 0 or the errno.
    int status(std::string_view name, struct stat& st) const;
    bool is_link(std::string_view name) const;
    // Renames `from` (in this folder) to `to` in `to_folder`, only when `to`
    // does not exist (EEXIST then, whatever stands there, a link included):
    // renameat2 RENAME_NOREPLACE, or a hard link and an unlink on a file
    // system without it.
    int rename_no_replace(std::string_view from, const folder_handle& to_folder,
                          std::string_view to) const;
    // Renames `from` over `to`, both in this folder; a link at `to` is
    // replaced, not followed.
    int rename_over(std::string_view from, std::string_view to) const;
    // Removes the entry (a link itself, never its target).
    int remove(std::string_view name) const;
    // fsync of the folder, so that a rename in it survives a crash.
    int sync() const;

  private:
    int fd_ = -1;
    std::string path_;
};

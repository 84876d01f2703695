// Writing files inside one folder and never outside it: every path is a
// list of plain components (no "", ".", ".." and no '/'), each folder on the
// way is opened without following a link (O_NOFOLLOW), and a file is written
// under a hidden temporary name and given its name only when whole, never
// replacing an entry (renameat2 RENAME_NOREPLACE, else linkat and unlinkat).
// For archives unpacked into a set's folder.
#pragma once

#include <string>
#include <vector>

class confined_folder {
  public:
    confined_folder() = default;
    ~confined_folder();
    confined_folder(const confined_folder&) = delete;
    confined_folder& operator=(const confined_folder&) = delete;

    // 0 or the errno. The root itself must be a folder, not a link.
    int open(const std::string& root);
    // Makes the folders of `path` (all of it) that are missing. 0 or errno
    // (ENOTDIR when one on the way is a file or a link).
    int make_folders(const std::vector<std::string>& path);
    // Creates a new hidden temporary in the folder of `path` (its folders
    // made first): the descriptor to write to, and its name (in that folder).
    int begin_file(const std::vector<std::string>& path, int& fd, std::string& temporary);
    // Gives the temporary the last component's name: EEXIST when taken (the
    // temporary stays). 0 or errno.
    int place(const std::vector<std::string>& path, const std::string& temporary);
    // Removes a temporary of the folder of `path`.
    void discard(const std::vector<std::string>& path, const std::string& temporary);

  private:
    // The folder holding `path`'s last component, opened (made when
    // `create`); -1 with errno.
    int parent_of(const std::vector<std::string>& path, bool create);
    int root_ = -1;
};

// A path from an archive as components, or empty when it is refused: an
// absolute path, a ".." anywhere, a drive letter; "." and empty components
// are dropped; '\\' separates as '/' does. Control bytes and the characters
// an attachment name may not hold (| : * ? " < >) become '_', and so does
// a leading '.' (hidden names there are the client's work files).
std::vector<std::string> confined_components(const std::string& path);

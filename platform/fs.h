// The file-system calls of the engine and the front end: status by path,
// folder creation, rename, delete, opening streams, exclusive creation and
// folder listing. Paths are relative to the process's current folder and use
// '/' as separator.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// 0 when the entry exists (is_folder tells its kind), otherwise the errno of
// the failed look-up (ENOENT when there is no such entry).
int file_status(const char* path, bool* is_folder = nullptr);
// Size in bytes, or -1 when it cannot be had.
long long file_size(const char* path);
// 0 on success; -1 with errno set (an injected failure sets it too).
int make_folder(const char* path);
int rename_file(const char* from, const char* to);
int remove_file(const char* path);
// fopen with the usual modes; nullptr on failure.
FILE* open_file(const char* path, const char* mode);
// Creates a new file for binary writing; fails (nullptr, errno EEXIST) when
// any entry of that name exists, ELOOP when that entry is a symbolic link.
FILE* open_exclusive(const char* path);
// Opens a file the engine wrote itself (a spooled article, a remembered
// answer) for binary reading, never through a symbolic link (nullptr, errno
// ELOOP), so that a link put in its place cannot feed it other data.
FILE* open_own_file(const char* path);
// Bytes an unprivileged writer may still put into the file system that holds
// `folder` (statvfs: available blocks times their size); -1 when that cannot
// be had.
long long free_space(const char* folder);
// Longest file name (one path component) the file system takes in `folder`.
std::size_t max_name_length(const char* folder);

struct folder_entry {
    std::string name;
    bool is_folder;
};
// The entries of a folder, "." and ".." included, in the order the system
// yields them. False when the folder cannot be read.
bool list_folder(const char* path, std::vector<folder_entry>& entries);

// How a checked listing ended.
enum class listing_result {
    complete,     // every entry listed
    cannot_start, // the folder cannot be read at all (missing, not a folder)
    next_failed,  // reading an entry failed; entries holds those before it
    close_failed, // every entry listed, but the folder could not be closed
};
// list_folder that tells a failure part way from the end of the folder.
listing_result list_folder_checked(const char* path, std::vector<folder_entry>& entries);

// a + '/' + b.
std::string path_join(std::string_view a, std::string_view b);

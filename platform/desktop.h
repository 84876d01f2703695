// Handing a folder or a page to the desktop (the file manager, the browser).
#pragma once

#include <functional>
#include <string>

// Opens a local folder or file with the desktop's program for it; false
// when the desktop refused. A path relative to the working folder is
// taken from there.
bool open_with_desktop(const std::string& path);
// Tests: every request goes to `opener` instead (nullptr: the desktop again).
void set_desktop_opener(std::function<bool(const std::string&)> opener);

struct platform_window;
// Files dropped on the dialog come to it one by one as `message`, with
// lParam pointing to the path (UTF-8, NUL-ended) during the call.
void accept_dropped_files(platform_window* dlg, unsigned message);

// Forwards the engine's display calls to the installed surface. With none
// installed the calls do nothing and message boxes answer as if OK (or No)
// had been pressed, so that the engine can run headless.
#include "display.h"

namespace {
display_surface* installed = nullptr;
}

display_surface* install_display_surface(display_surface* surface)
{
    display_surface* previous = installed;
    installed = surface;
    return previous;
}

display_surface* current_display_surface() { return installed; }

HWND get_dlg_item(HWND dlg, int id) { return installed ? installed->dlg_item(dlg, id) : nullptr; }

void set_status_text(HWND status_bar, int part, std::string_view text)
{
    if (installed)
        installed->status_text(status_bar, part, text);
}

void set_progress(HWND progress_bar, int percent)
{
    if (installed)
        installed->progress(progress_bar, percent);
}

void clear_pane(HWND pane)
{
    if (installed)
        installed->pane_clear(pane);
}

void append_to_pane(HWND pane, std::string_view text)
{
    if (installed)
        installed->pane_append(pane, text);
}

void limit_pane(HWND pane, std::size_t bytes)
{
    if (installed)
        installed->pane_limit(pane, bytes);
}

void set_pane_caret(HWND pane, long position)
{
    if (installed)
        installed->pane_caret(pane, position);
}

long find_and_show(HWND pane, long from, std::string_view text)
{
    return installed ? installed->pane_find_and_show(pane, from, text) : -1;
}

int message_box(HWND owner, std::string_view text, std::string_view caption, unsigned style)
{
    if (installed)
        return installed->message_box(owner, text, caption, style);
    return (style & 0x0f) == MB_YESNO ? IDNO : IDOK;
}

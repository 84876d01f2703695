// Forwards the engine's display calls to the surface given. With none the
// calls do nothing and message boxes answer as if OK (or No) had been pressed,
// so that the engine can run headless.
#include "display.h"

HWND get_dlg_item(display_surface* surface, HWND dlg, int id)
{
    return surface ? surface->dlg_item(dlg, id) : nullptr;
}

void set_status_text(display_surface* surface, HWND status_bar, int part, std::string_view text)
{
    if (surface)
        surface->status_text(status_bar, part, text);
}

void set_progress(display_surface* surface, HWND progress_bar, int percent)
{
    if (surface)
        surface->progress(progress_bar, percent);
}

void clear_pane(display_surface* surface, HWND pane)
{
    if (surface)
        surface->pane_clear(pane);
}

void append_to_pane(display_surface* surface, HWND pane, std::string_view text)
{
    if (surface)
        surface->pane_append(pane, text);
}

void limit_pane(display_surface* surface, HWND pane, std::size_t bytes)
{
    if (surface)
        surface->pane_limit(pane, bytes);
}

void set_pane_caret(display_surface* surface, HWND pane, long position)
{
    if (surface)
        surface->pane_caret(pane, position);
}

long find_and_show(display_surface* surface, HWND pane, long from, std::string_view text)
{
    return surface ? surface->pane_find_and_show(pane, from, text) : -1;
}

int message_box(display_surface* surface, HWND owner, std::string_view text,
                std::string_view caption, unsigned style)
{
    if (surface)
        return surface->message_box(owner, text, caption, style);
    return (style & 0x0f) == MB_YESNO ? IDNO : IDOK;
}

void report_file_placed(display_surface* surface, std::string_view path)
{
    if (surface)
        surface->file_placed(path);
}

#include "recording_display.h"

#include <algorithm>
#include <cctype>

namespace {
platform_window* window_token(int id)
{
    // Distinct non-null handles; never dereferenced.
    return reinterpret_cast<platform_window*>(static_cast<std::uintptr_t>(0x10000 + id));
}
} // namespace

HWND fake_main_window()
{
    return window_token(0);
}

HWND recording_display::dlg_item(HWND, int id)
{
    return window_token(id);
}

void recording_display::status_text(HWND, int part, std::string_view text)
{
    statuses.push_back({part, std::string(text)});
    // Parts outside 0 to 2 have no slot here but still appear in the history above.
    if (part >= 0 && part < 3)
        status_part[part] = std::string(text);
}

void recording_display::progress(HWND, int percent)
{
    progress_values.push_back(percent);
}

void recording_display::progress_counts(HWND, const progress_record& r)
{
    progress_records.push_back(r);
}

void recording_display::pane_clear(HWND)
{
    pane.clear();
    selection_start = selection_end = 0;
}

void recording_display::pane_append(HWND, std::string_view text)
{
    if (pane_limit_bytes && pane.size() + text.size() > pane_limit_bytes)
        text = text.substr(0, pane_limit_bytes > pane.size() ? pane_limit_bytes - pane.size() : 0);
    pane.insert(static_cast<std::size_t>(
                    std::clamp<long>(selection_end, 0, static_cast<long>(pane.size()))),
                text);
    selection_start = selection_end = selection_end + static_cast<long>(text.size());
}

void recording_display::pane_limit(HWND, std::size_t bytes)
{
    pane_limit_bytes = bytes;
}

void recording_display::pane_caret(HWND, long position)
{
    selection_start = selection_end = position;
}

long recording_display::pane_find_and_show(HWND, long from, std::string_view text)
{
    if (from < 0)
        from = 0;
    if (static_cast<std::size_t>(from) > pane.size() || text.empty())
        return -1;
    auto lower = [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    };
    auto it = std::search(pane.begin() + from, pane.end(), text.begin(), text.end(),
                          [&](char a, char b) { return lower(a) == lower(b); });
    if (it == pane.end())
        return -1;
    selection_start = static_cast<long>(it - pane.begin());
    selection_end = selection_start + static_cast<long>(text.size());
    return selection_start;
}

int recording_display::message_box(HWND owner, std::string_view text, std::string_view caption,
                                   unsigned style)
{
    boxes.push_back({std::string(text), std::string(caption), style, owner});
    if (while_box_open)
        while_box_open(boxes.back());
    // Read after the hook has run, so the hook can still queue the answer for its own box.
    if (!answers.empty()) {
        int answer = answers.front();
        answers.pop_front();
        return answer;
    }
    // The low four bits hold the button set; masking ignores icon and default-button flags.
    return (style & 0x0f) == MB_YESNO ? IDNO : IDOK;
}

std::vector<std::string> recording_display::texts_of_part(int part) const
{
    std::vector<std::string> out;
    for (const auto& s : statuses)
        if (s.part == part)
            out.push_back(s.text);
    return out;
}

std::string recording_display::selected() const
{
    if (selection_start < 0 || selection_end <= selection_start ||
        static_cast<std::size_t>(selection_end) > pane.size())
        return {};
    return pane.substr(static_cast<std::size_t>(selection_start),
                       static_cast<std::size_t>(selection_end - selection_start));
}

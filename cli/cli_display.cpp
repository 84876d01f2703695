#include "cli_display.h"

#include "terminal_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

HWND token(int id)
{
    // Distinct non-null handles; the surface never dereferences them.
    return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x20000 + id));
}

int terminal_width(std::FILE* f)
{
    winsize ws{};
    if (::ioctl(fileno(f), TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20)
        return ws.ws_col;
    return 80;
}

} // namespace

HWND cli_main_window()
{
    return token(0);
}

std::string_view without_percentage(std::string_view text)
{
    if (text.empty() || text.back() != '%')
        return text;
    std::size_t i = text.size() - 1;
    while (i > 0 && text[i - 1] >= '0' && text[i - 1] <= '9')
        --i;
    return i == text.size() - 1 ? text : text.substr(0, i);
}

std::string one_line(std::string_view text)
{
    std::string out;
    bool in_break = false;
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            in_break = true;
            continue;
        }
        if (in_break && !out.empty())
            out += ' ';
        in_break = false;
        out += c;
    }
    return out;
}

cli_display::cli_display(std::FILE* out, std::FILE* err, bool err_is_terminal, bool quiet)
    : out_(out), err_(err), terminal_(err_is_terminal), quiet_(quiet)
{
}

cli_display::~cli_display()
{
    flush_output();
}

HWND cli_display::dlg_item(HWND, int id)
{
    return token(id);
}

void cli_display::status_text(HWND, int part, std::string_view text)
{
    if (part < 0 || part > 2)
        return;
    std::string line = one_line(text);
    if (line == part_[part])
        return;
    part_[part] = line;
    if (quiet_)
        return;
    if (terminal_) {
        redraw();
    } else if (!line.empty()) {
        flush_output();
        print_status_line(part, line);
    }
}

void cli_display::print_status_line(int part, const std::string& line)
{
    std::string_view stem = without_percentage(line);
    if (stem.size() != line.size() && stem == without_percentage(printed_[part])) {
        held_[part] = line;
        return;
    }
    show_held_lines();
    held_[part].clear();
    printed_[part] = line;
    std::string safe = terminal_safe(line, false);
    std::fprintf(err_, "%s\n", safe.c_str());
}

void cli_display::show_held_lines()
{
    for (int p = 0; p < 3; ++p) {
        if (held_[p].empty())
            continue;
        std::string safe = terminal_safe(held_[p], false);
        std::fprintf(err_, "%s\n", safe.c_str());
        printed_[p] = held_[p];
        held_[p].clear();
    }
}

bool cli_display::check_output()
{
    if (out_error_ == 0 && std::ferror(out_))
        out_error_ = errno ? errno : EIO;
    return out_error_ == 0;
}

void cli_display::progress(HWND, int percent)
{
    percent = percent < 0 ? 0 : percent > 100 ? 100 : percent;
    if (percent == percent_)
        return;
    percent_ = percent;
    if (terminal_ && !quiet_)
        redraw();
}

void cli_display::pane_clear(HWND)
{
    // What went to stdout stays there; a pane is cleared before it is
    // filled, so the output simply starts here.
}

void cli_display::pane_append(HWND, std::string_view text)
{
    // Runs without a CR are copied whole; a CR is dropped when an LF comes
    // next, in this text or the next one.
    if (text.empty())
        return;
    if (pending_cr_ && text.front() != '\n')
        pane_out_ += '\r';
    pending_cr_ = false;
    while (!text.empty()) {
        const void* cr = std::memchr(text.data(), '\r', text.size());
        std::size_t run =
            cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - text.data()) : text.size();
        pane_out_.append(text.data(), run);
        if (!cr)
            break;
        if (run + 1 == text.size()) {
            pending_cr_ = true;
            text = {};
        } else {
            if (text[run + 1] != '\n')
                pane_out_ += '\r';
            text.remove_prefix(run + 1);
        }
    }
    if (pane_out_.size() >= OUT_BLOCK)
        flush_output();
}

bool cli_display::flush_output()
{
    if (out_error_) {
        pane_out_.clear();
        return false;
    }
    if (!pane_out_.empty()) {
        if (out_terminal_ && !is_terminal_safe(pane_out_, true))
            pane_out_ = terminal_safe(pane_out_, true);
        std::size_t written = std::fwrite(pane_out_.data(), 1, pane_out_.size(), out_);
        if (written != pane_out_.size())
            out_error_ = errno ? errno : EIO;
        pane_out_.clear();
    }
    if (out_error_ == 0 && std::fflush(out_) != 0)
        check_output();
    return out_error_ == 0;
}

void cli_display::pane_limit(HWND, std::size_t) {}
void cli_display::pane_caret(HWND, long) {}
long cli_display::pane_find_and_show(HWND, long, std::string_view)
{
    return -1;
}

int cli_display::message_box(HWND, std::string_view text, std::string_view caption, unsigned style)
{
    ++boxes_shown;
    note(std::string(caption) + ": " + one_line(text));
    return (style & 0x0f) == MB_YESNO ? IDNO : IDOK;
}

void cli_display::note(std::string_view text)
{
    flush_output();
    clear_line();
    show_held_lines();
    std::string safe = terminal_safe(text, false);
    std::fprintf(err_, "%s\n", safe.c_str());
    if (terminal_ && !quiet_)
        redraw();
    std::fflush(err_);
}

void cli_display::finish()
{
    flush_output();
    show_held_lines();
    if (!drawn_.empty())
        std::fputc('\n', err_);
    drawn_.clear();
    std::fflush(err_);
}

void cli_display::clear_line()
{
    if (!drawn_.empty())
        std::fputs("\r\033[K", err_);
    drawn_.clear();
}

void cli_display::redraw()
{
    constexpr int bar_width = 20;
    int filled = percent_ * bar_width / 100;
    std::string line;
    line.reserve(128);
    line += '[';
    line.append(static_cast<std::size_t>(filled), '#');
    line.append(static_cast<std::size_t>(bar_width - filled), '-');
    line += "] ";
    std::string pct = std::to_string(percent_) + "%";
    line.append(4 - std::min<std::size_t>(4, pct.size()), ' ');
    line += pct;
    if (!part_[2].empty()) {
        line += "  ";
        line += part_[2];
    }
    if (!part_[1].empty()) {
        line += part_[2].empty() ? "  " : ": ";
        line += part_[1];
    }
    std::size_t width = static_cast<std::size_t>(terminal_width(err_) - 1);
    line = terminal_safe(line, false);
    if (line.size() > width)
        line.resize(width);
    if (line == drawn_)
        return;
    flush_output();
    std::fputs("\r\033[K", err_);
    std::fputs(line.c_str(), err_);
    std::fflush(err_);
    drawn_ = line;
}

#include "cli_display.h"

#include <algorithm>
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
        std::fprintf(err_, "%s\n", line.c_str());
    }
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
    if (pane_out_.empty())
        return std::fflush(out_) == 0;
    std::size_t written = std::fwrite(pane_out_.data(), 1, pane_out_.size(), out_);
    bool ok = written == pane_out_.size();
    pane_out_.clear();
    ok = std::fflush(out_) == 0 && ok;
    if (!ok)
        output_failed = true;
    return ok;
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
    std::fprintf(err_, "%.*s\n", static_cast<int>(text.size()), text.data());
    if (terminal_ && !quiet_)
        redraw();
    std::fflush(err_);
}

void cli_display::finish()
{
    flush_output();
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

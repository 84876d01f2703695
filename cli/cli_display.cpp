/*
 * Turns the calls on a display surface into text on two stdio streams. Pane text gathers in
 * pane_out_ and leaves through flush_output, which the printing of status lines, notes and the
 * progress line calls first to keep the streams in order. On a terminal, status texts, percentage
 * and counts are stored and redraw builds one line from them all. Off a terminal, steps that
 * differ only in their figures are held, and the latest is printed when something else ends the
 * series. finish must be called at the end of a run, as the destructor writes out pane text but no
 * held lines.
 */
#include "cli_display.h"

#include "terminal_text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

HWND token(int id)
{
    // Distinct non-null handles; the surface never dereferences them.
    return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x20000 + id));
}

// Falls back to 80 columns when the stream has no window size or reports fewer than 20, so redraw
// can take one off the result without reaching zero.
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
    // `i` is the first digit of the closing number. If it never moved there is only a bare "%",
    // which is no percentage, and the text stays whole. The result is a view into the argument.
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
        // The space is written only once a further character comes, so breaks at the start or end
        // leave nothing: "a\r\n\r\nb\r\n" gives "a b".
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
    // The parts index arrays of three, so any other number is ignored.
    if (part < 0 || part > 2)
        return;
    std::string line = one_line(text);
    // Compared after one_line, so texts that differ only in their closing line ends count as the
    // same.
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
    // Holds a line only if it ends in a percentage and its stem is that of the last printed one.
    // With "Read 0%", "Read 45%", "Read 100%", "Done", the first is printed, 45% is held and then
    // replaced by 100%, and "Done" brings out 100% before itself.
    if (stem.size() != line.size() && stem == without_percentage(printed_[part])) {
        held_[part] = line;
        return;
    }
    // Comes before printed_[part] is set, because it writes the held text there itself.
    show_held_lines();
    held_[part].clear();
    printed_[part] = line;
    std::string safe = terminal_safe(line, false);
    std::fprintf(err_, "%s\n", safe.c_str());
}

void cli_display::show_held_counts()
{
    if (!counts_held_.empty()) {
        std::fprintf(err_, "%s\n", terminal_safe(counts_held_, false).c_str());
        counts_held_.clear();
    }
}

void cli_display::show_held_lines()
{
    for (int p = 0; p < 3; ++p) {
        if (held_[p].empty())
            continue;
        std::string safe = terminal_safe(held_[p], false);
        std::fprintf(err_, "%s\n", safe.c_str());
        // The held text now counts as printed, so when a note interrupts a series at 45%, a
        // following 46% is held again.
        printed_[p] = held_[p];
        held_[p].clear();
    }
}

bool cli_display::check_output()
{
    // Keeps the first error only. EIO stands in when errno is 0, since a zero out_error_ means no
    // failure.
    if (out_error_ == 0 && std::ferror(out_))
        out_error_ = errno ? errno : EIO;
    return out_error_ == 0;
}

void cli_display::progress(HWND, int percent)
{
    // redraw relies on 0 to 100: outside it, the lengths of the bar's two halves would go wrong.
    percent = percent < 0 ? 0 : percent > 100 ? 100 : percent;
    if (percent == percent_)
        return;
    percent_ = percent;
    if (terminal_ && !quiet_)
        redraw();
}

// The clock's starting point is arbitrary, so only the difference between two results means
// anything.
double steady_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void cli_display::progress_counts(HWND, const progress_record& r)
{
    if (r.phase != download_phase::downloading) {
        // A step after the fetch: on a terminal it joins the line; the
        // counts stay as they were.
        phase_ = progress_phase_text(r);
        if (terminal_ && !quiet_)
            redraw();
        return;
    }
    phase_.clear();
    // A record with nothing done yet marks the start of a download. The speed is reset before this
    // record is noted, and counts still held from the download before are printed first.
    bool fresh = r.items_done == 0 && r.bytes_done == 0;
    if (fresh) {
        // A new download: its first record is printed again.
        speed_.reset();
        if (!terminal_)
            show_held_counts();
        counts_printed_ = false;
    }
    speed_.note(r.bytes_done, steady_seconds());
    counts_ = progress_counts_text(r, speed_.bytes_per_second());
    if (quiet_)
        return;
    if (terminal_) {
        redraw();
        return;
    }
    // An items_total of 0 never counts as finished, so such a download prints its first record and
    // leaves the latest to show_held_counts.
    bool last = r.items_total > 0 && r.items_done >= r.items_total;
    if (!counts_printed_ || last) {
        flush_output();
        counts_held_.clear();
        counts_printed_ = true;
        std::fprintf(err_, "%s\n", terminal_safe(counts_, false).c_str());
    } else {
        counts_held_ = counts_;
    }
}

void cli_display::pane_clear(HWND)
{
    // What went to stdout stays there; a pane is cleared before it is
    // filled, so the output simply starts here.
}

namespace {

// Also finishes the tail the block loops leave. A CR in the very last place is kept, as no LF is
// seen after it: "a\r\nb\r" gives "a\nb\r".
char* copy_rest_without_cr_before_lf(const char* p, std::size_t i, std::size_t n, char* out)
{
    for (; i < n; ++i) {
        if (p[i] == '\r' && i + 1 < n && p[i + 1] == '\n')
            continue;
        *out++ = p[i];
    }
    return out;
}

#if defined(__x86_64__) || defined(__i386__)
// Blocks stored whole: a CR that an LF follows ends the step at it and is
// skipped. A store stays within the `n` bytes the caller has at `out`, as a
// step starts at most one byte further on than the next byte written and
// reads one byte past its block.
__attribute__((target("avx2"))) char* copy_without_cr_before_lf_avx2(const char* p, std::size_t n,
                                                                     char* out)
{
    const __m256i cr = _mm256_set1_epi8('\r'), lf = _mm256_set1_epi8('\n');
    std::size_t i = 0;
    // 33 bytes are needed: a block of 32 and the one after it, which tells whether a CR in the
    // block's last place is followed by an LF.
    while (i + 33 <= n) {
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        __m256i after = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
        // Bit j is set where byte i+j is a CR and the byte after it an LF.
        auto drop = static_cast<std::uint32_t>(_mm256_movemask_epi8(
            _mm256_and_si256(_mm256_cmpeq_epi8(b, cr), _mm256_cmpeq_epi8(after, lf))));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), b);
        if (drop == 0) {
            out += 32;
            i += 32;
            continue;
        }
        // `drop` is not 0 here, which __builtin_ctz requires. For a block starting "ab\r\nc", k is
        // 2: two bytes are kept, reading goes on at the LF, and the next store overwrites the CR
        // already written.
        std::size_t k = static_cast<std::size_t>(__builtin_ctz(drop));
        out += k;
        i += k + 1;
    }
    return copy_rest_without_cr_before_lf(p, i, n, out);
}

// Found once at start-up. Before this initialiser has run the value reads false, which only
// selects the 16-byte path with the same output.
const bool have_avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif

char* copy_without_cr_before_lf_16(const char* p, std::size_t n, char* out)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
    // The same step as the AVX2 loop with 16-byte blocks, so 17 bytes must be left. Without SSE2
    // the byte loop below does all the work.
    while (i + 17 <= n) {
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
        auto drop = static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(b, cr), _mm_cmpeq_epi8(after, lf))));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), b);
        if (drop == 0) {
            out += 16;
            i += 16;
            continue;
        }
        std::size_t k = static_cast<std::size_t>(__builtin_ctz(drop));
        out += k;
        i += k + 1;
    }
#endif
    return copy_rest_without_cr_before_lf(p, i, n, out);
}

} // namespace

char* copy_without_cr_before_lf(std::string_view text, char* out)
{
#if defined(__x86_64__) || defined(__i386__)
    if (have_avx2)
        return copy_without_cr_before_lf_avx2(text.data(), text.size(), out);
#endif
    return copy_without_cr_before_lf_16(text.data(), text.size(), out);
}

char* copy_without_cr_before_lf_sse2(std::string_view text, char* out)
{
    return copy_without_cr_before_lf_16(text.data(), text.size(), out);
}

void cli_display::pane_append(HWND, std::string_view text)
{
    // A CR is dropped when an LF comes next, in this text or the next one.
    if (text.empty())
        return;
    // At most one held CR and the text itself go in.
    std::size_t need = pane_used_ + 1 + text.size();
    // The buffer only grows. Since less than OUT_BLOCK is left after each append, twice that has
    // room for any text of up to OUT_BLOCK bytes without another resize.
    if (pane_out_.size() < need)
        pane_out_.resize(std::max(need, 2 * OUT_BLOCK));
    char* out = pane_out_.data() + pane_used_;
    // Settles the CR held from the last call: "a\r" then "\nb" gives "a\nb", while "a\r" then "b"
    // gives "a\rb".
    if (pending_cr_ && text.front() != '\n')
        *out++ = '\r';
    pending_cr_ = text.back() == '\r';
    if (pending_cr_)
        text.remove_suffix(1);
    out = copy_without_cr_before_lf(text, out);
    pane_used_ = static_cast<std::size_t>(out - pane_out_.data());
    if (pane_used_ >= OUT_BLOCK)
        flush_output();
}

bool cli_display::flush_output()
{
    // After a failure the gathered text is dropped, so the buffer does not go on growing while the
    // run winds down.
    if (out_error_) {
        pane_used_ = 0;
        return false;
    }
    if (pane_used_ != 0) {
        std::string_view text(pane_out_.data(), pane_used_);
        std::string safe;
        // Text that needs no cleaning is written from the buffer without a copy. `safe` is
        // declared outside this block because `text` then points into it.
        if (out_terminal_ && !is_terminal_safe(text, true)) {
            safe = terminal_safe(text, true);
            text = safe;
        }
        std::size_t written = std::fwrite(text.data(), 1, text.size(), out_);
        if (written != text.size())
            out_error_ = errno ? errno : EIO;
        pane_used_ = 0;
    }
    // Runs even with no pane text, so bytes written straight to the stream go out as well.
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
    // run_command returns 1 if this is above zero, so each box, a question included, makes the run
    // count as failed.
    ++boxes_shown;
    note(std::string(caption) + ": " + one_line(text));
    // The low four bits of the style hold the set of buttons, so icon flags beside them do not
    // matter.
    return (style & 0x0f) == MB_YESNO ? IDNO : IDOK;
}

// Printed even when quiet. The progress line is erased first, so the note does not run into it,
// and is drawn again below.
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
    show_held_counts();
    if (!phase_.empty()) {
        // The run is over: the last line no longer says a step is under way.
        phase_.clear();
        // Only a line already on the screen is drawn again; off a terminal or when quiet, drawn_
        // stays empty and nothing is added.
        if (!drawn_.empty())
            redraw();
    }
    // The last line stays on the screen: whole, over as many rows as it
    // takes, so the closing words (what par2 said, what is missing) are read.
    if (cut_ && !drawn_.empty())
        redraw(true);
    if (!drawn_.empty())
        std::fputc('\n', err_);
    drawn_.clear();
    std::fflush(err_);
}

void cli_display::clear_line()
{
    if (!drawn_.empty())
        std::fputs("\r\033[K", err_);
    // Forgetting the line makes the next redraw write it even if its text has not changed.
    drawn_.clear();
}

void cli_display::redraw(bool whole)
{
    constexpr int bar_width = 20;
    // Rounds down: 47 percent gives 9 of the 20 marks, and only 100 fills the bar.
    int filled = percent_ * bar_width / 100;
    std::string line;
    line.reserve(128);
    line += '[';
    line.append(static_cast<std::size_t>(filled), '#');
    line.append(static_cast<std::size_t>(bar_width - filled), '-');
    line += "] ";
    std::string pct = std::to_string(percent_) + "%";
    // Pads to four characters, "7%" with two spaces and "100%" with none, so what follows does not
    // shift.
    line.append(4 - std::min<std::size_t>(4, pct.size()), ' ');
    line += pct;
    if (!counts_.empty()) {
        line += "  ";
        line += counts_;
    }
    if (!phase_.empty()) {
        line += "  ";
        line += phase_;
    }
    if (!part_[2].empty()) {
        line += "  ";
        line += part_[2];
    }
    if (!part_[1].empty()) {
        // Part 2 leads and part 1 explains it, as in "Connecting: Calling connect()...".
        line += part_[2].empty() ? "  " : ": ";
        line += part_[1];
    }
    // One column stays free so the cursor does not wrap to the next row, where "\r" could no
    // longer reach the line's start.
    std::size_t width = static_cast<std::size_t>(terminal_width(err_) - 1);
    line = terminal_safe(line, false);
    // Measured after cleaning, as that can change the length. finish reads cut_ to decide whether
    // the line must be drawn once more in full.
    cut_ = !whole && line.size() > width;
    if (cut_)
        line.resize(width);
    if (line == drawn_)
        return;
    flush_output();
    std::fputs("\r\033[K", err_);
    std::fputs(line.c_str(), err_);
    std::fflush(err_);
    drawn_ = line;
}

// Forwards the engine's display calls to the surface given. With none the
// calls do nothing and message boxes answer as if OK (or No) had been pressed,
// so that the engine can run headless.
#include "display.h"

#include <cmath>
#include <cstdio>

// Hands each call to the surface it was given, and turns progress records into the words shown for
// them. A record after the fetch gets its text from progress_phase_text, a download's from
// progress_counts_text. The speed for the latter can come from progress_speed, which is fed
// through note and answers a negative figure while it knows too little; the text then stops after
// the counts. The samples in progress_speed are the only state kept here.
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

void report_progress(display_surface* surface, HWND progress_bar, const progress_record& r)
{
    if (surface)
        surface->progress_counts(progress_bar, r);
}

const char* download_phase_word(download_phase phase)
{
    switch (phase) {
    case download_phase::downloading:
        return "downloading";
    case download_phase::verifying:
        return "verifying";
    case download_phase::repairing:
        return "repairing";
    case download_phase::unpacking:
        return "unpacking";
    }
    return "";
}

std::string progress_phase_text(const progress_record& r)
{
    if (r.phase == download_phase::downloading)
        return {};
    std::string text = download_phase_word(r.phase);
    if (!r.phase_file.empty())
        text += " " + r.phase_file;
    return text + " ...";
}

std::string progress_counts_text(const progress_record& r, double bytes_per_second)
{
    std::string text = std::to_string(r.items_done);
    if (r.items_total > 0)
        text += " of " + std::to_string(r.items_total);
    text += ' ';
    text += r.unit;
    // Also stops an infinite or NaN speed before it reaches the format or the division.
    if (bytes_per_second < 0 || !std::isfinite(bytes_per_second))
        return text;
    char speed[32];
    double mb = bytes_per_second / 1e6;
    std::snprintf(speed, sizeof speed, mb >= 100 ? ", %.0f MB/s" : ", %.1f MB/s", mb);
    text += speed;
    // A speed of zero is still shown, as "0.0 MB/s", but gives no time left, as it would be the
    // divisor.
    if (r.bytes_total == 0 || bytes_per_second <= 0)
        return text;
    // The counts are unsigned, so bytes done past the total would wrap to a huge remainder; they
    // count as nothing left.
    std::uint64_t left = r.bytes_total > r.bytes_done ? r.bytes_total - r.bytes_done : 0;
    // Rounded up, so 0:00 appears only when nothing is left: 1,300,000,000 bytes at 31,200,000 a
    // second are 41.7 seconds, shown as 0:42.
    double seconds = std::ceil(static_cast<double>(left) / bytes_per_second);
    if (seconds > 359999)
        seconds = 359999; // 99:59:59 at most: a figure past that says nothing
    auto s = static_cast<unsigned long>(seconds);
    char when[32];
    if (s >= 3600)
        std::snprintf(when, sizeof when, ", %lu:%02lu:%02lu left", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(when, sizeof when, ", %lu:%02lu left", s / 60, s % 60);
    text += when;
    return text;
}

void progress_speed::note(std::uint64_t bytes_done, double seconds)
{
    // Going back in bytes or time empties the ring, since the unsigned difference taken in
    // bytes_per_second would wrap.
    if (count_ > 0 && (bytes_done < latest_.bytes || seconds < latest_.seconds))
        count_ = 0;
    // Set even when the record is too close to be kept as a sample, so the speed reaches up to the
    // newest record.
    latest_ = {bytes_done, seconds};
    if (count_ == 0) {
        first_ = 0;
        samples_[0] = latest_;
        count_ = 1;
        return;
    }
    // Samples a quarter second apart at least, so that many records a
    // second do not crowd the window out.
    if (seconds - samples_[(first_ + count_ - 1) % SAMPLES].seconds < SPACING)
        return;
    // The oldest sample goes only when the one after it is itself five seconds old, so the span
    // stays at least that long once reached. With samples at 0, 1 and 2 and a record at 6, the one
    // at 0 goes and the one at 1 stays.
    while (count_ > 1 && seconds - samples_[(first_ + 1) % SAMPLES].seconds >= WINDOW) {
        first_ = (first_ + 1) % SAMPLES;
        --count_;
    }
    // In a full ring the write below would land on the oldest sample, so that one is given up
    // first.
    if (count_ == SAMPLES) {
        first_ = (first_ + 1) % SAMPLES;
        --count_;
    }
    samples_[(first_ + count_) % SAMPLES] = latest_;
    ++count_;
}

// Measures from the oldest sample kept to the latest record. No clock is read, so the figure
// changes only through note or reset.
double progress_speed::bytes_per_second() const
{
    if (count_ == 0)
        return -1;
    const sample& a = samples_[first_];
    double dt = latest_.seconds - a.seconds;
    // Also covers a single record, where both ends are the same and the time is zero.
    if (dt < 0.1)
        return -1;
    return static_cast<double>(latest_.bytes - a.bytes) / dt;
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
    // The low four bits hold the buttons, the icon lies above them: MB_YESNO with MB_ICONQUESTION
    // is 0x24, masked to 0x04, and answers IDNO.
    return (style & 0x0f) == MB_YESNO ? IDNO : IDOK;
}

void report_file_placed(display_surface* surface, std::string_view path)
{
    if (surface)
        surface->file_placed(path);
}

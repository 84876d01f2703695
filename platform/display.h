// The display surface the engine reports through: the status bar with its
// three parts, the progress bar, the output pane and modal message boxes.
//
// The engine calls the free functions below with the surface its conversation
// reports to (the desktop window, the command-line driver, or the recording
// surface of the tests) and the window handles it was given; there is no
// process-wide surface, so two conversations can report to two places. Handles
// are opaque to the engine: only the surface knows what they stand for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct platform_window;
using HWND = platform_window*;

// Message box styles and answers, with the values callers test for.
inline constexpr unsigned MB_OK = 0x00;
inline constexpr unsigned MB_YESNO = 0x04;
inline constexpr unsigned MB_ICONSTOP = 0x10;
inline constexpr unsigned MB_ICONQUESTION = 0x20;
inline constexpr unsigned MB_ICONEXCLAMATION = 0x30;
inline constexpr unsigned MB_ICONINFORMATION = 0x40;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// Child controls of the main window that the engine reaches.
inline constexpr int IDC_PROGRESS = 2001;
inline constexpr int IDC_EDIT2 = 2002;
inline constexpr int IDC_STATUSBAR = 2006;

// What a download is doing: fetching, then, once every article or segment
// is in, checking the sets with par2, repairing them, unpacking archives.
enum class download_phase { downloading, verifying, repairing, unpacking };

// "verifying", "repairing", "unpacking"; "downloading".
const char* download_phase_word(download_phase phase);

// How far a download has come: the articles (Get Articles) or segments (an
// NZB) done of all it asked for, and their bytes as the header file or the
// NZB gives them. A total of 0 is not known yet.
//
// A record of a phase after the fetch (phase other than downloading) names
// the file it works on and the files it speaks for, and carries no counts.
// Every text is the record's own copy (the unit a string literal), so a
// record may be kept or handed to another thread.
struct progress_record {
    std::uint64_t items_done = 0, items_total = 0;
    std::uint64_t bytes_done = 0, bytes_total = 0;
    const char* unit = "articles"; // what the items are, plural; a string literal
    std::string current;           // the subject of the file in hand; empty: none
    download_phase phase = download_phase::downloading;
    std::string phase_file;                // "holiday.par2", "film.part01.rar"
    std::vector<std::string> phase_covers; // the file names it checks, mends or unpacks
};

// "verifying holiday.par2 ..." for a phase record; empty for a download's.
std::string progress_phase_text(const progress_record& r);

// "12 of 82 articles, 31.2 MB/s, 0:42 left" from a record and the bytes per
// second since the download began (negative: not known yet). The speed is
// left out while unknown, the time left while the speed or the total is.
std::string progress_counts_text(const progress_record& r, double bytes_per_second);

// The speed of a download from its records as they come: the bytes of the
// last few seconds over their time (the whole run while it is shorter),
// so that a stall shows within seconds and one fast moment does not.
class progress_speed {
  public:
    // A record's bytes done at `seconds` (any steady clock). A record whose
    // bytes go back (a new download) starts over.
    void note(std::uint64_t bytes_done, double seconds);
    // Bytes per second; negative until two records a tenth of a second apart.
    double bytes_per_second() const;
    void reset() { count_ = 0; }

  private:
    static constexpr int SAMPLES = 32;
    static constexpr double WINDOW = 5.0;   // seconds
    static constexpr double SPACING = 0.25; // seconds between samples kept
    struct sample {
        std::uint64_t bytes = 0;
        double seconds = 0;
    };
    sample samples_[SAMPLES] = {};
    sample latest_;
    int first_ = 0, count_ = 0;
};

// What a surface has to do. Each operation takes the handle of the control the
// engine named; a surface with one status bar and one pane may ignore it.
struct display_surface {
    virtual ~display_surface() = default;
    virtual HWND dlg_item(HWND dlg, int id) = 0;
    // Replaces the text of one status bar part (1 details, 2 activity).
    virtual void status_text(HWND status_bar, int part, std::string_view text) = 0;
    // Whole percentage 0..100; 0 resets the bar.
    virtual void progress(HWND progress_bar, int percent) = 0;
    // The counts behind the bar; a surface that draws only the bar may
    // leave it.
    virtual void progress_counts(HWND progress_bar, const progress_record& r)
    {
        (void)progress_bar;
        (void)r;
    }
    virtual void pane_clear(HWND pane) = 0;
    // Inserts at the caret; the caret moves past the inserted text.
    virtual void pane_append(HWND pane, std::string_view text) = 0;
    virtual void pane_limit(HWND pane, std::size_t bytes) = 0;
    virtual void pane_caret(HWND pane, long position) = 0;
    // Searches forward from `from`, ignoring letter case; on a find selects
    // the text found and brings it into view. Returns its position or -1.
    virtual long pane_find_and_show(HWND pane, long from, std::string_view text) = 0;
    // Modal: returns the answer (IDOK, IDYES, IDNO) once the user closed it.
    virtual int message_box(HWND owner, std::string_view text, std::string_view caption,
                            unsigned style) = 0;
    // A file the command saved has just taken its final name (an article
    // text, an attachment, a joined set), path relative to the working
    // folder; called in the order they are placed. A surface that lists the
    // files it saved keeps them; the others need not.
    virtual void file_placed(std::string_view path) { (void)path; }
};

// Each call goes to `surface`. With none (nullptr) the calls do nothing and
// message boxes answer as if OK (or No) had been pressed, so that the engine
// can run headless.
HWND get_dlg_item(display_surface* surface, HWND dlg, int id);
void set_status_text(display_surface* surface, HWND status_bar, int part, std::string_view text);
void set_progress(display_surface* surface, HWND progress_bar, int percent);
void report_progress(display_surface* surface, HWND progress_bar, const progress_record& r);
void clear_pane(display_surface* surface, HWND pane);
void append_to_pane(display_surface* surface, HWND pane, std::string_view text);
void limit_pane(display_surface* surface, HWND pane, std::size_t bytes);
void set_pane_caret(display_surface* surface, HWND pane, long position);
long find_and_show(display_surface* surface, HWND pane, long from, std::string_view text);
int message_box(display_surface* surface, HWND owner, std::string_view text,
                std::string_view caption, unsigned style);
void report_file_placed(display_surface* surface, std::string_view path);

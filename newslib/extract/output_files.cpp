// What Get Articles leaves on disk besides the header file: the newsgroup's
// article and attachment folders, the article files, the attachment files,
// the links page and the log. Names are made unique here, and attachment
// names taken from articles are turned into safe file names.
//
// Layout, under the server folder (the folder holding the header file):
//
//   Articles/<newsgroup>/Article_001.txt   one fetched article, its lines as
//                                          received (after the line reader
//                                          undid dot-stuffing), CR LF kept
//   Attachments/<newsgroup>/<name>         one decoded attachment
//   Attachments/<newsgroup>/links.html     the links page
//   Attachments/<newsgroup>/log.txt        the log of saved attachments
//
// Article files are numbered on from the highest number the newsgroup's
// Articles folder holds (each newsgroup its own numbering); an existing file
// is never overwritten: the next free name of Article_001(1).txt ..
// Article_001(255).txt is taken, and when all of those are taken the next
// article number. An attachment whose name exists becomes name.1.ext ..
// name.255.ext (or is skipped when duplicates are not to be saved). Every
// file is created exclusively, so an entry made by someone else meanwhile,
// or a link, is never written through; the links page and the log are
// appended to, but never through a symbolic link either: a link at either
// name is refused with a message and left as it is. A saved name never
// begins with a dot (".bashrc" is saved as "_bashrc"): hidden names are the
// work files'. Files an earlier version saved under such a name stay as they
// are.
//
// links.html is a text file with CR LF line ends. Over its life it grows as:
//   once, when new:      <CENTER>\n<H2>URLs found in NEWSGROUP</H2>\n</CENTER>\n<P>\n<UL>\n
//   each later run:      <P>\n<UL>\n
//   per article with links, before its first one (written by the scanner):
//                        <LI>From: S\n<BR>Date: D\n<BR>Subject: T\n<P>\n<UL>\n
//   per line with a link: <LI> <A HREF="URL">URL</A>\n
//   after that article:  </UL>\n<P>\n
//   at the close:        </UL>\n
// Every text taken from an article or a header is written HTML-escaped.
//
// log.txt is a text file with CR LF line ends: a two-line head
//   WARNING: SCAN THESE FILES FOR VIRUSES BEFORE OPENING ANY OF THEM!
//   ----------------------------------------------------------------- (65)
// and an empty line, then six lines per saved attachment:
//   From: S / Date: D / Subject: T / File: NAME /
//   Downloaded: 5 Feb 2000, 1:07 PM / an empty line
#include "article_scan.h"
#include "cache/cache.h"
#include "cache/charset.h"
#include "extract.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <signal.h>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

// Longest path handed to the file system; longer ones are refused.
constexpr std::size_t MAX_PATH_LENGTH = 4096;
// Numbered copies tried for one name (one less than the number of tries).
constexpr unsigned TRIES = 256;

void show_box(article_scan& c, HWND hwndDlg, const std::string& text, const char* caption)
{
    message_box(c.display, hwndDlg, text, caption, MB_OK);
}

void copy_label(char* dest, const std::string& text)
{
    std::memset(dest, 0, BUFSIZE);
    std::strncpy(dest, text.c_str(), BUFSIZE - 1);
}

std::string base_name(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folder_of(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The folder holding the header file, with its trailing '/'; empty when the
// header file lies in the working folder.
std::string server_folder(article_scan& c)
{
    return c.server_folder;
}

// Looks a folder up and creates it when the look-up fails.
int prepare_folder(article_scan& c, HWND hwndDlg, const std::string& path,
                   const char* not_folder_caption)
{
    bool is_folder = false;
    if (file_status(path.c_str(), &is_folder) != 0) {
        if (make_folder(path.c_str()) == 0)
            return 0;
        // Another run in the same working folder may have made it between
        // the look-up and the make: what stands there now decides.
        if (file_status(path.c_str(), &is_folder) != 0) {
            show_box(c, hwndDlg, format_text("Can't create folder %s", path.c_str()),
                     "CreateDirectory() error");
            return -1;
        }
    }
    if (!is_folder) {
        show_box(c, hwndDlg, format_text("File named %s exists, but isn't a folder", path.c_str()),
                 not_folder_caption);
        return -1;
    }
    return 0;
}

// <server>/<top>/<newsgroup>, both levels made as needed.
int prepare_output_folder(article_scan& c, HWND hwndDlg, const char* top, const char* szNewsgroup,
                          std::string& folder)
{
    std::string top_folder = server_folder(c) + top;
    if (prepare_folder(c, hwndDlg, top_folder, "stat() error") != 0)
        return -1;
    folder = path_join(top_folder, szNewsgroup);
    return prepare_folder(c, hwndDlg, folder, "fopen() error");
}

// Cuts text to at most n bytes without splitting a UTF-8 sequence.
std::string cut_at(const std::string& text, std::size_t n)
{
    if (text.size() <= n)
        return text;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return text.substr(0, n);
}

// stem + tag + ext, the stem shortened so that the whole fits `limit`.
std::string fit_name(const std::string& stem, const std::string& tag, const std::string& ext,
                     std::size_t limit)
{
    std::string suffix = tag + ext;
    if (stem.size() + suffix.size() <= limit)
        return stem + suffix;
    if (suffix.size() < limit)
        return cut_at(stem, limit - suffix.size()) + suffix;
    // An extension nearly as long as the limit is kept as far as it fits.
    return cut_at(stem + ext, limit > tag.size() ? limit - tag.size() : 0) + tag;
}

struct split_name {
    std::string folder;
    std::string stem;
    std::string ext; // from the last dot of the name, the dot included
    std::size_t limit;
};

// Splits a path into its folder and its name, the name at its last dot.
split_name split_path(const std::string& path)
{
    split_name s;
    s.folder = folder_of(path);
    std::string name = base_name(path);
    std::size_t dot = name.rfind('.');
    s.stem = dot == std::string::npos ? name : name.substr(0, dot);
    s.ext = dot == std::string::npos ? std::string() : name.substr(dot);
    s.limit = max_name_length(s.folder.c_str());
    return s;
}

std::string candidate(const split_name& s, const std::string& tag)
{
    return s.folder + "/" + fit_name(s.stem, tag, s.ext, s.limit);
}

enum class lookup { absent, present, failed };

lookup look_up(const std::string& path)
{
    int r = file_status(path.c_str());
    if (r == 0)
        return lookup::present;
    return r == ENOENT ? lookup::absent : lookup::failed;
}

// The name the attachment gets at first: its folder and the cleaned name,
// the name shortened to what the file system takes, keeping its extension.
std::string first_path(const std::string& path)
{
    split_name s = split_path(path);
    return candidate(s, "");
}

// The name `path` is to get: itself when free, else the first free numbered
// name (the pattern filled with 1 .. 255 before the extension). 0: `path`
// names it; 1: every name is taken; -1: a look-up failed (message shown).
// Only a guess for what the status text names: the name is claimed when the
// file is complete (place_file).
int first_free_name(article_scan& c, HWND hwndDlg, std::string& path, bool first_taken,
                    const char* pattern)
{
    if (!first_taken) {
        switch (look_up(path)) {
        case lookup::absent:
            return 0;
        case lookup::failed:
            show_box(c, hwndDlg, "Can't open attachments file", "stat() error");
            return -1;
        case lookup::present:
            break;
        }
    }
    split_name s = split_path(path);
    for (unsigned i = 1; i < TRIES; ++i) {
        std::string next = candidate(s, format_text(pattern, i));
        if (look_up(next) == lookup::absent) {
            path = next;
            return 0;
        }
    }
    return 1;
}

// Puts a complete file in place under `first` or, when that is taken, the
// first free numbered name (no pattern: `first` only). 0: placed, `path`
// names it; 1: every name is taken (the file is still staged); -1: failed
// (message shown, the file gone).
int place_file(article_scan& c, HWND hwndDlg, staged_file& file, const std::string& first,
               bool first_taken, const char* pattern, std::string& path)
{
    split_name s = split_path(first);
    unsigned tries = pattern ? TRIES : 1;
    for (unsigned i = first_taken ? 1 : 0; i < tries; ++i) {
        path = i == 0 ? first : candidate(s, format_text(pattern, i));
        switch (file.place(path, false)) {
        case staged_file::outcome::placed:
            return 0;
        case staged_file::outcome::name_taken:
            continue;
        case staged_file::outcome::failed:
            show_box(c, hwndDlg, file.message(), "Write error");
            return -1;
        }
    }
    return 1;
}

bool start_staged(article_scan& c, HWND hwndDlg, staged_file& file, const std::string& path)
{
    if (file.begin(folder_of(path), base_name(path)))
        return true;
    show_box(c, hwndDlg, file.message(), "fopen() error");
    return false;
}

// The first name an output file asks for, or -1 after a message when the
// name cannot be used at all.
int usable_first_name(article_scan& c, HWND hwndDlg, std::string& path)
{
    path = first_path(path);
    if (path.size() >= MAX_PATH_LENGTH) {
        show_box(c, hwndDlg, format_text("Can't create %s", path.c_str()), "fopen() error");
        return -1;
    }
    return 0;
}

// The links page and the log share the attachment folder; an attachment
// never takes their names.
bool reserved_name(const std::string& name)
{
    return name == "links.html" || name == "log.txt";
}

std::string log_time_text(const SYSTEMTIME& t)
{
    unsigned month = t.wMonth >= 1 && t.wMonth <= 12 ? t.wMonth : 1;
    std::string month_text(monthNames + 3 * (month - 1), 3);
    int hour = t.wHour % 12 == 0 ? 12 : t.wHour % 12;
    const char* suffix = t.wHour >= 12 ? "PM" : "AM";
    return format_text("%d %s %d, %d:%02d %s", t.wDay, month_text.c_str(), t.wYear, hour, t.wMinute,
                       suffix);
}

// The record of an attachment now in place, appended in one write (the head
// first when the log is new).
int write_log_record(article_scan& c, HWND hwndDlg, const std::string& saved_name)
{
    std::string text;
    switch (look_up(c.logfn)) {
    case lookup::absent:
        text = "WARNING: SCAN THESE FILES FOR VIRUSES BEFORE OPENING ANY OF THEM!\n" +
               std::string(65, '-') + "\n\n";
        break;
    case lookup::failed:
        show_box(c, hwndDlg, "Can't open log file", "stat() error");
        return -1;
    case lookup::present:
        break;
    }
    SYSTEMTIME now{};
    get_local_time(&now);
    text += format_text("From: %s\n", c.szSender);
    text += format_text("Date: %s\n", c.szMsgDate);
    text += format_text("Subject: %s\n", c.szSubject);
    text += "File: " + saved_name + "\n";
    text += "Downloaded: " + log_time_text(now) + "\n\n";
    checked_file log;
    if (log.open(c.logfn, checked_file::open_mode::append))
        write_text(log, text);
    log.close();
    if (!log.ok()) {
        show_box(c, hwndDlg, log.message(), "Write error");
        return -1;
    }
    return 0;
}

void announce_saving(article_scan& c, const std::string& path)
{
    copy_label(c.savingFileName, "Saving " + base_name(path));
    c.progress_shown = -1;
    set_status_text(c.display, c.hwndStatusBar, 1, c.savingFileName);
}

// The articles a run over several connections keeps in the server folder
// until they are written (".kestrova-PID-N-ARTICLE.part"): those of a run
// that no longer exists (killed) go. Another run's, on another newsgroup of
// the same server, stay.
void remove_dead_spools(const std::string& folder)
{
    std::vector<folder_entry> entries;
    if (!list_folder(folder.c_str(), entries))
        return;
    for (const auto& e : entries) {
        long pid = 0;
        unsigned serial = 0, number = 0;
        int end = 0;
        if (e.is_folder ||
            std::sscanf(e.name.c_str(), ".kestrova-%ld-%u-%u.part%n", &pid, &serial, &number,
                        &end) != 3 ||
            static_cast<std::size_t>(end) != e.name.size() || pid <= 0)
            continue;
        bool alive = pid != static_cast<long>(::getpid()) &&
                     (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
        if (!alive)
            ::unlink(path_join(folder, e.name).c_str());
    }
}

} // namespace

std::string html_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

int prepare_article_output(Conversation& conversation, HWND hwndDlg, const char* szNewsgroup)
{
    article_scan& c = scan_of(conversation);
    // The newsgroup is locked from its GROUP reply on (group.cpp); a
    // conversation that came here another way takes the lock now.
    file_lock& lock = headers_of(conversation).group_lock;
    if (!lock.held()) {
        std::string folder = server_folder(c);
        switch (lock_newsgroup(lock, folder.empty() ? std::string(".") : folder, szNewsgroup,
                               headers_of(conversation).lock_wait_ms)) {
        case file_lock::outcome::locked:
            break;
        case file_lock::outcome::busy:
            show_box(c, hwndDlg, lock.message(), "Newsgroup in use");
            return -1;
        case file_lock::outcome::failed:
            show_box(c, hwndDlg, lock.message(), "Lock error");
            return -1;
        }
    }
    // What a killed run left half written under hidden names.
    for (const char* top : {"Articles", "Attachments"})
        remove_temporaries(path_join(server_folder(c) + top, szNewsgroup));
    remove_dead_spools(server_folder(c).empty() ? std::string(".") : server_folder(c));
    return 0;
}

int open_url_file(article_scan& c, HWND hwndDlg, const char* szNewsgroup)
{
    std::string folder;
    if (prepare_output_folder(c, hwndDlg, "Attachments", szNewsgroup, folder) != 0)
        return -1;
    std::string path = folder + "/links.html";
    std::string head;
    switch (look_up(path)) {
    case lookup::absent:
        head = "<CENTER>\n<H2>URLs found in " + html_escape(szNewsgroup) +
               "</H2>\n</CENTER>\n<P>\n<UL>\n";
        break;
    case lookup::failed:
        show_box(c, hwndDlg, "Can't open URL file", "stat() error");
        return -1;
    case lookup::present:
        head = "<P>\n<UL>\n";
        break;
    }
    if (!c.links_out.open(path, checked_file::open_mode::append) ||
        !write_text(c.links_out, head)) {
        show_box(c, hwndDlg, c.links_out.message(), "fopen() error");
        c.links_out.close();
        return -1;
    }
    c.first_url_found = 0;
    return 0;
}

bool write_links(article_scan& c, std::string_view text)
{
    if (write_text(c.links_out, text))
        return true;
    show_box(c, c.hwndDlg, c.links_out.message(), "Write error");
    return false;
}

bool close_url_file(article_scan& c)
{
    if (!c.links_out.is_open())
        return true;
    bool ok = write_text(c.links_out, "</UL>\n") && c.links_out.close();
    c.links_out.close();
    if (!ok)
        show_box(c, c.hwndDlg, c.links_out.message(), "Write error");
    return ok;
}

namespace {

// The highest N of the Article_N.txt and Article_N(K).txt files in the
// folder (0 when there are none).
int highest_article_number(const std::string& folder)
{
    std::vector<folder_entry> entries;
    list_folder_checked(folder.c_str(), entries);
    int highest = 0;
    for (const folder_entry& e : entries) {
        std::string_view name = e.name;
        if (!name.starts_with("Article_") || !name.ends_with(".txt"))
            continue;
        name.remove_prefix(8);
        long n = 0;
        std::size_t digits = 0;
        while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9' && n < INT_MAX) {
            n = n * 10 + (name[digits] - '0');
            ++digits;
        }
        if (digits == 0 || (name[digits] != '.' && name[digits] != '('))
            continue;
        highest = std::max(highest, static_cast<int>(std::min<long>(n, INT_MAX)));
    }
    return highest;
}

} // namespace

int open_article_file(article_scan& c, HWND hwndDlg, const char* szNewsgroup)
{
    std::string folder;
    if (prepare_output_folder(c, hwndDlg, "Articles", szNewsgroup, folder) != 0)
        return -1;
    // Each newsgroup's numbering goes on from what its folder holds.
    if (c.numbered_folder != folder) {
        c.numbered_folder = folder;
        c.article_count = highest_article_number(folder);
    }
    for (;;) {
        if (c.article_count == INT_MAX) {
            show_box(c, hwndDlg, "More than 255 duplicate filenames", "stat() error");
            return -1;
        }
        ++c.article_count;
        std::string path =
            folder + "/" + format_text("Article_%3.3u.txt", static_cast<unsigned>(c.article_count));
        int r = create_article_file(c, hwndDlg, path);
        if (r <= 0)
            return r;
        // Every numbered name of this article number is taken: the next one.
    }
}

int create_article_file(article_scan& c, HWND hwndDlg, std::string& afn)
{
    if (usable_first_name(c, hwndDlg, afn) != 0)
        return -1;
    std::string path = afn;
    int r = first_free_name(c, hwndDlg, path, false, "(%u)");
    if (r != 0)
        return r;
    if (!start_staged(c, hwndDlg, c.article_out, afn))
        return -1;
    c.article_path = afn;
    announce_saving(c, path);
    c.extracting_article = 1;
    return 0;
}

int finish_article_file(article_scan& c, HWND hwndDlg)
{
    if (!c.article_out.file().is_open() && c.article_out.temporary_path().empty())
        return 0;
    std::string path;
    for (;;) {
        int r = place_file(c, hwndDlg, c.article_out, c.article_path, false, "(%u)", path);
        if (r == 0)
            ++c.nArticleTexts;
        if (r <= 0) {
            c.article_out.abandon();
            if (r == 0)
                report_file_placed(c.display, path);
            return r;
        }
        // Every name of this article number was taken meanwhile: the next one.
        if (c.article_count == INT_MAX) {
            c.article_out.abandon();
            show_box(c, hwndDlg, "More than 255 duplicate filenames", "stat() error");
            return -1;
        }
        ++c.article_count;
        c.article_path =
            path_join(folder_of(c.article_path),
                      format_text("Article_%3.3u.txt", static_cast<unsigned>(c.article_count)));
    }
}

int open_attachment_file(article_scan& c, HWND hwndDlg, const char* szNewsgroup, char* afn,
                         int fMakeLog, int fDontSaveDups)
{
    std::string folder;
    if (prepare_output_folder(c, hwndDlg, "Attachments", szNewsgroup, folder) != 0)
        return -1;
    if (fMakeLog)
        c.logfn = folder + "/log.txt";
    c.attfn = folder + "/" + afn;
    return create_attachment_file(c, hwndDlg, c.attfn, fMakeLog, fDontSaveDups);
}

int create_attachment_file(article_scan& c, HWND hwndDlg, std::string& afn, int fMakeLog,
                           int fDontSaveDups)
{
    if (usable_first_name(c, hwndDlg, afn) != 0)
        return -1;
    bool reserved = reserved_name(base_name(afn));
    lookup found = reserved ? lookup::present : look_up(afn);
    if (found == lookup::failed) {
        show_box(c, hwndDlg, "Can't open attachments file", "stat() error");
        return -1;
    }
    bool taken = found == lookup::present;
    if (taken && fDontSaveDups) {
        set_status_text(c.display, c.hwndStatusBar, 1,
                        format_text("Not saving %s - file exists", base_name(afn).c_str()));
        c.progress_shown = -1;
        return 0;
    }
    std::string path = afn;
    int r = taken ? first_free_name(c, hwndDlg, path, true, ".%u") : 0;
    if (r == 1) {
        show_box(c, hwndDlg, "More than 255 duplicate filenames", "stat() error");
        return -1;
    }
    if (r < 0 || !start_staged(c, hwndDlg, c.attachment_out, afn))
        return -1;
    c.attachment_asked = afn;
    c.attachment_log = fMakeLog;
    c.attachment_no_dups = fDontSaveDups;
    afn = path;
    announce_saving(c, path);
    c.extracting_attachment = 1;
    return 0;
}

int finish_attachment_file(article_scan& c, HWND hwndDlg)
{
    if (!c.attachment_out.file().is_open() && c.attachment_out.temporary_path().empty())
        return 0;
    bool reserved = reserved_name(base_name(c.attachment_asked));
    std::string path;
    int r =
        c.attachment_no_dups && !reserved
            ? place_file(c, hwndDlg, c.attachment_out, c.attachment_asked, false, nullptr, path)
            : place_file(c, hwndDlg, c.attachment_out, c.attachment_asked, reserved, ".%u", path);
    if (r == 1) {
        c.attachment_out.abandon();
        if (c.attachment_no_dups) {
            // The name was taken while the file was being written.
            set_status_text(
                c.display, c.hwndStatusBar, 1,
                format_text("Not saving %s - file exists", base_name(c.attachment_asked).c_str()));
            c.progress_shown = -1;
            return 0;
        }
        show_box(c, hwndDlg, "More than 255 duplicate filenames", "stat() error");
        return -1;
    }
    if (r < 0)
        return -1;
    c.attfn = path;
    ++c.nAttachments;
    report_file_placed(c.display, path);
    if (c.attachment_log && write_log_record(c, hwndDlg, base_name(path)) != 0)
        return -1;
    return 0;
}

int log_saved_attachment(article_scan& c, HWND hwndDlg, const std::string& folder,
                         const std::string& name)
{
    c.logfn = folder + "/log.txt";
    return write_log_record(c, hwndDlg, name);
}

void clean_up_filename(char* afn)
{
    std::string_view text(afn);
    std::size_t sep = text.rfind('\\');
    if (sep == std::string_view::npos)
        sep = text.rfind('/');
    std::string part(sep == std::string_view::npos ? text : text.substr(sep + 1));
    if (part.empty())
        part = "something.bin";

    // The header-text cleaner in its tab-separated form: leading blanks go,
    // the name ends at a tab or line end, RFC 2047 encoded words are decoded.
    part += '\t';
    char decoded[BUFSIZE] = {};
    get_hdr_text(part.c_str(), decoded, 1);
    std::string name(decoded);

    // Characters a file name must not hold, and control bytes (ESC, CR, DEL
    // ...), which would act on a terminal that shows the name; bytes from 128
    // on stay, so that a UTF-8 name stays whole.
    for (char& c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || std::strchr("|/:*?\"<>\\", c))
            c = '_';
    }
    if (name.empty())
        name = "something.bin";
    if (name.find('.') == std::string::npos) {
        name = cut_utf8(name, BUFSIZE - 1 - 4); // the name is UTF-8 (charset.h)
        name += ".bin";
    }
    if (name == "." || name == "..")
        name = "something.bin";
    // A saved file never hides: a leading dot would keep it out of a plain
    // listing (and out of the driver's, where such names are work files).
    if (name[0] == '.')
        name[0] = '_';

    std::memset(afn, 0, BUFSIZE);
    std::strncpy(afn, name.c_str(), BUFSIZE - 1);
}

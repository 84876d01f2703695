// The downloads file (see job_store.h): written, read and set aside.
#include "job_store.h"

#include "platform/file_write.h"
#include "platform/fs.h"
#include "platform/work_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace {

// The parser cuts the first line at its first space and compares that word with this one, so the
// word itself may not hold a space.
constexpr std::string_view MAGIC = "kestrova-downloads";
// Written after MAGIC. parse_job_store accepts this number and lower ones and refuses a greater
// one, so raising it makes programs built with the lower number turn the file away whole.
constexpr int VERSION = 1;
// A queue of thousands of NZB files with their file lists stays far below.
constexpr std::size_t MAX_FILE = 64u << 20;

// Keeps a value on one line and free of raw tabs, which the file format uses as separators: a
// newline becomes \x0a, a tab \x09, a backslash is doubled. Bytes from 0x80 up pass unchanged, so
// UTF-8 text stays readable. unescaped() is the inverse.
std::string escaped(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        // Where char is signed, a byte from 0x80 up would be negative and pass the test for
        // control characters below; as unsigned it does not.
        auto c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

// Takes capitals too, although escaped() writes small letters; -1 stands for any other character.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Undoes escaped(). A lone backslash, an unknown letter after it or fewer than two hex digits
// gives false, with `out` holding what was decoded so far. `out` is cleared first, so `value` must
// not be a view into it.
bool unescaped(std::string_view value, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            out += value[i];
            continue;
        }
        if (i + 1 < value.size() && value[i + 1] == '\\') {
            out += '\\';
            ++i;
            continue;
        }
        // For a\x09b the backslash is at 1 and the digits at 3 and 4; i moves to 4 and the loop's
        // own step goes on to the b at 5.
        if (i + 3 < value.size() && value[i + 1] == 'x') {
            int hi = hex_digit(value[i + 2]), lo = hex_digit(value[i + 3]);
            if (hi < 0 || lo < 0)
                return false;
            out += static_cast<char>(hi << 4 | lo);
            i += 3;
            continue;
        }
        return false;
    }
    return true;
}

// Returns a view into the caller's text, not a copy. A carriage return is cut at the end alone,
// which lets files with CRLF line ends read the same.
std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Accepts decimal digits and nothing else: no sign, no spaces, no trailing text, and no value too
// large for 64 bits. On false `n` may already have changed, as "12a" leaves 12 in it.
bool read_number(std::string_view s, std::uint64_t& n)
{
    if (s.empty())
        return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), n);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Any word but these two gives false and leaves `flag` as it was.
bool read_flag(std::string_view s, bool& flag)
{
    if (s == "yes") {
        flag = true;
        return true;
    }
    if (s == "no") {
        flag = false;
        return true;
    }
    return false;
}

// "1-3 7 9" for 1, 2, 3, 7, 9.
std::string ranges_text(const std::vector<article_number>& numbers)
{
    std::string out;
    for (std::size_t i = 0; i < numbers.size();) {
        std::size_t k = i;
        // Grows the run while the next number is exactly one higher, so short output depends on
        // ascending input; numbers out of order still come out, as items of their own.
        while (k + 1 < numbers.size() && numbers[k + 1] == numbers[k] + 1)
            ++k;
        if (!out.empty())
            out += ' ';
        out += std::to_string(numbers[i]);
        if (k > i)
            out += "-" + std::to_string(numbers[k]);
        i = k + 1;
    }
    return out;
}

// A range may not ask for more numbers than a header file holds records.
constexpr article_number MAX_RANGE = 1u << 24;

// Reads what ranges_text() writes, in any order and with repeats: "7-9 1 8" gives 1, 7, 8, 9.
// Empty text succeeds with no numbers; missing_of() later turns down a job with such a selection.
bool read_ranges(std::string_view s, std::vector<article_number>& out)
{
    out.clear();
    std::size_t at = 0;
    while (at < s.size()) {
        std::size_t end = s.find(' ', at);
        if (end == std::string_view::npos)
            end = s.size();
        std::string_view item = s.substr(at, end - at);
        at = end + 1;
        if (item.empty())
            continue;
        std::size_t dash = item.find('-');
        std::uint64_t first = 0, last = 0;
        // With no dash, substr(0, npos) is the whole item. "-5" fails here and "5-" below, since
        // read_number() refuses empty text.
        if (!read_number(item.substr(0, dash), first))
            return false;
        last = first;
        if (dash != std::string_view::npos && !read_number(item.substr(dash + 1), last))
            return false;
        // The limit is checked before anything is added, so a short line such as "1-99999999999"
        // cannot fill the memory. The order matters: last - first is unsigned and would wrap if
        // last were smaller, and once it is known to be small the sum with out.size() cannot
        // overflow. Repeats count toward the limit, as they are removed later.
        if (last < first || last - first >= MAX_RANGE || out.size() + (last - first) >= MAX_RANGE)
            return false;
        // The end is tested after the number is added, not in the loop's condition: with last at
        // the largest 64-bit value, n <= last would hold forever.
        for (std::uint64_t n = first;; ++n) {
            out.push_back(n);
            if (n == last)
                break;
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return true;
}

const char* yes_no(bool flag)
{
    return flag ? "yes" : "no";
}

void put(std::string& out, std::string_view key, std::string_view value)
{
    out += key;
    out += " = ";
    out += escaped(value);
    out += '\n';
}

// These are the states a [queued] section may carry; with another word missing_of() rejects the
// job. The finished states below are a separate set, so a job under the wrong heading is rejected
// too.
bool queue_state_word(std::string_view s)
{
    return s == "queued" || s == "paused";
}

bool finished_state_word(std::string_view s)
{
    return s == "done" || s == "incomplete" || s == "damaged" || s == "failed" || s == "stopped";
}

// What a section needs to be used; empty when it has it.
std::string missing_of(const stored_job& j, bool finished)
{
    if (j.kind != "nzb" && j.kind != "articles")
        return "no kind (nzb or articles)";
    if (finished ? !finished_state_word(j.state) : !queue_state_word(j.state))
        return "no state";
    if (j.title.empty())
        return "no title";
    // A finished job needs no more than kind, state and title; what follows is asked of queued
    // jobs alone.
    if (finished)
        return {};
    if (j.server.empty())
        return "no server";
    if (j.newsgroup.empty())
        return "no newsgroup";
    if (j.kind == "nzb" && j.nzb_path.empty())
        return "no NZB file";
    // An articles job names its articles either by a pattern or by a picked selection, and
    // has_selection decides which of the two must not be empty.
    if (j.kind == "articles" && !j.has_selection && j.pattern.empty())
        return "no pattern";
    if (j.kind == "articles" && j.has_selection && j.selection.empty())
        return "no articles picked";
    return {};
}

} // namespace

// XDG_CONFIG_HOME counts only as an absolute path, as its specification asks; a relative one falls
// through to HOME. With neither usable the result is empty, which callers must check for.
std::string job_store_path()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config == '/')
        return path_join(path_join(config, "kestrova"), "downloads");
    const char* home = std::getenv("HOME");
    if (home && *home)
        return path_join(path_join(path_join(home, ".config"), "kestrova"), "downloads");
    return {};
}

std::string job_store_text(const stored_downloads& d)
{
    std::string out = "# Kestrova's downloads: the queue in its order, then the finished\n"
                      "# ones, oldest first. Written by the window after every change.\n";
    out += std::string(MAGIC) + " " + std::to_string(VERSION) + "\n";
    // The history is oldest first, so skipping from the front drops the oldest: three entries over
    // the limit give a skip of 3. The comparison keeps the unsigned subtraction from wrapping. The
    // queue is written whole.
    std::size_t skip =
        d.history.size() > MAX_STORED_HISTORY ? d.history.size() - MAX_STORED_HISTORY : 0;
    auto job = [&](const stored_job& j, bool finished) {
        out += finished ? "\n[finished]\n" : "\n[queued]\n";
        put(out, "kind", j.kind);
        put(out, "state", j.state);
        put(out, "title", j.title);
        put(out, "server", j.server);
        put(out, "newsgroup", j.newsgroup);
        put(out, "folder", j.folder);
        if (j.kind == "nzb")
            put(out, "nzb", j.nzb_path);
        // The settings that choose articles are written for queued jobs alone; a finished one has
        // its result in their place.
        if (finished) {
            put(out, "result", j.result);
        } else if (j.kind == "articles") {
            if (j.has_selection)
                put(out, "selection", ranges_text(j.selection));
            else
                put(out, "pattern", j.pattern);
            put(out, "days", std::to_string(j.days));
            put(out, "text", yes_no(j.article_text));
            put(out, "attachments", yes_no(j.attachments));
            put(out, "urls", yes_no(j.urls));
        }
        // Fields apart by tabs, each escaped on its own (a tab in one is \x09).
        for (const auto& f : j.files)
            out += "file = " + std::to_string(f.bytes) + "\t" + escaped(f.state) + "\t" +
                   escaped(f.subject) + "\n";
    };
    for (const auto& j : d.queue)
        job(j, false);
    for (std::size_t i = skip; i < d.history.size(); ++i)
        job(d.history[i], true);
    return out;
}

// Reads line by line: first the MAGIC line, then sections whose fields gather in `job` until the
// next heading or the end of the text closes them. A bad section is left out and the others are
// kept; `note` stays empty when nothing was wrong. A wrong first line or a later version gives an
// empty result.
stored_downloads parse_job_store(std::string_view text, std::string& note)
{
    stored_downloads d;
    note.clear();
    bool magic_seen = false;
    std::size_t left_out = 0;
    std::string first_problem;
    stored_job job;
    bool in_section = false, finished = false, section_bad = false;
    std::string why;
    auto close_section = [&] {
        if (!in_section)
            return;
        // Asked only when no line of the section failed, so that the reason found at that line is
        // not overwritten.
        if (!section_bad)
            why = missing_of(job, finished);
        if (!section_bad && why.empty()) {
            (finished ? d.history : d.queue).push_back(std::move(job));
        } else {
            ++left_out;
            if (first_problem.empty())
                first_problem = why;
        }
        // The job may have been moved from, and its fields must not leak into the next section.
        job = stored_job{};
        in_section = section_bad = false;
        why.clear();
    };
    std::size_t at = 0;
    unsigned line_number = 0;
    std::string value;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = trimmed(text.substr(at, end - at));
        at = end + 1;
        // Counted before blank and comment lines are skipped, so the number in a note matches what
        // an editor shows.
        ++line_number;
        if (line.empty() || line[0] == '#')
            continue;
        if (!magic_seen) {
            std::string_view word = line.substr(0, line.find(' '));
            std::uint64_t version = 0;
            // A line without a space is all word, which leaves no text for the version, and
            // read_number() fails on that.
            if (word != MAGIC || !read_number(trimmed(line.substr(word.size())), version)) {
                note = "it is not a downloads file of Kestrova";
                return {};
            }
            if (version > VERSION) {
                note = "a later version of Kestrova wrote it";
                return {};
            }
            magic_seen = true;
            continue;
        }
        if (line == "[queued]" || line == "[finished]") {
            close_section();
            in_section = true;
            finished = line == "[finished]";
            continue;
        }
        // The first '=' splits the line, so a value may hold more of them: "title = a=b" gives
        // a=b.
        std::size_t eq = line.find('=');
        if (!in_section || eq == std::string_view::npos) {
            // In a section such a line costs the whole job; before the first heading it is merely
            // noted.
            if (in_section && !section_bad) {
                section_bad = true;
                why = "line " + std::to_string(line_number) + " does not read";
            } else if (!in_section && first_problem.empty()) {
                first_problem = "line " + std::to_string(line_number) + " does not read";
            }
            continue;
        }
        std::string_view key = trimmed(line.substr(0, eq));
        // Handled before the general unescaping: the fields must be split at the raw tabs first,
        // or an escaped tab inside a subject would look like a separator.
        if (key == "file") {
            // BYTES <tab> STATE <tab> SUBJECT (a trailing tab of an empty
            // subject trimmed away).
            std::string_view v = trimmed(line.substr(eq + 1));
            // For 1200<tab>ok<tab>a.rar, a is 4 and b is 7, so the state is the 2 characters from
            // 5. Without a second tab the rest is the state and the subject stays empty.
            std::size_t a = v.find('\t');
            std::size_t b = a == std::string_view::npos ? a : v.find('\t', a + 1);
            stored_file f;
            bool ok =
                a != std::string_view::npos && read_number(v.substr(0, a), f.bytes) &&
                unescaped(v.substr(a + 1, b == std::string_view::npos ? b : b - a - 1), f.state) &&
                (b == std::string_view::npos || unescaped(v.substr(b + 1), f.subject));
            if (ok)
                job.files.push_back(std::move(f));
            else if (!section_bad) {
                section_bad = true;
                why = "line " + std::to_string(line_number) + ": file does not read";
            }
            continue;
        }
        if (!unescaped(trimmed(line.substr(eq + 1)), value)) {
            if (!section_bad)
                why = "line " + std::to_string(line_number) + " has a bad escape";
            section_bad = true;
            continue;
        }
        // Stays true for a key not listed below, so an unknown key is passed over without harming
        // the job.
        bool ok = true;
        if (key == "kind")
            job.kind = value;
        else if (key == "state")
            job.state = value;
        else if (key == "title")
            job.title = value;
        else if (key == "server")
            job.server = value;
        else if (key == "newsgroup")
            job.newsgroup = value;
        else if (key == "folder")
            job.folder = value;
        else if (key == "nzb")
            job.nzb_path = value;
        else if (key == "pattern")
            job.pattern = value;
        else if (key == "result")
            job.result = value;
        else if (key == "selection")
            ok = (job.has_selection = read_ranges(value, job.selection));
        else if (key == "days") {
            std::uint64_t n = 0;
            ok = read_number(value, n) && n >= 1 && n <= 999;
            job.days = ok ? static_cast<int>(n) : 999;
        } else if (key == "text")
            ok = read_flag(value, job.article_text);
        else if (key == "attachments")
            ok = read_flag(value, job.attachments);
        else if (key == "urls")
            ok = read_flag(value, job.urls);
        if (!ok && !section_bad) {
            section_bad = true;
            why =
                "line " + std::to_string(line_number) + ": " + std::string(key) + " does not read";
        }
    }
    // No heading follows the last section, so it is closed here.
    close_section();
    if (left_out > 0)
        note = std::to_string(left_out) + (left_out == 1 ? " job" : " jobs") +
               " could not be read (" + first_problem + ")";
    else if (!first_problem.empty())
        note = first_problem;
    return d;
}

// A file that does not exist is an ordinary empty start, with no note. In any other case of
// trouble the jobs that could be read are still returned, and the note tells why some were not and
// what became of the file.
stored_downloads read_job_store(const std::string& path, std::string& note)
{
    note.clear();
    std::string text;
    int error = read_small_file(path, text, MAX_FILE);
    if (error == ENOENT)
        return {};
    std::string why;
    stored_downloads d;
    if (error == EFBIG)
        why = "it is larger than " + std::to_string(MAX_FILE >> 20) + " MiB";
    else if (error != 0)
        why = file_error_text("read", path, error);
    else
        d = parse_job_store(text, why);
    if (why.empty())
        return d;
    note = "The downloads kept in " + path + " were not all read: " + why + ".";
    // Set aside whole (even one that could not be read at all: a rename
    // needs no reading), so that the next write loses nothing of it. Where
    // this rename fails, so does the replacement's, and the file stays.
    std::string aside = path + ".unreadable";
    if (rename_file(path.c_str(), aside.c_str()) == 0)
        note += " The file as it was is kept as " + aside + ".";
    else
        note += " " + file_error_text("rename", path, errno) + ".";
    return d;
}

// The steps run in order and stop at the first failure, so a text that was not fully written is
// not committed over the file already there.
bool write_job_store(const std::string& path, const stored_downloads& d, std::string& error)
{
    if (!make_folder_for_file(path, error))
        return false;
    replacement_file out;
    if (!out.begin(path) || !out.file().write(job_store_text(d)) || !out.commit()) {
        error = out.message() + " (the downloads are kept for this run only)";
        return false;
    }
    return true;
}

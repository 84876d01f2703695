// Archives unpacked with libarchive in a child process: see unpack.h.
#include "extract/unpack.h"

#include "platform/confined_folder.h"
#include "platform/file_write.h"
#include "platform/fs.h"
#include "platform/process.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <unistd.h>

namespace {

// Groups file names into archives and unpacks one archive at a time in a child process with limits
// on time and size. find_archives looks at names alone and puts the volumes in reading order;
// unpack_archive sets the limits and starts extract in the child. The child writes each file under
// a temporary name and reports to the parent in lines made of a kind letter and tab-separated
// fields. The parent builds its result from those lines and removes temporaries that were
// announced but never reported as placed.
std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return s;
}

// False for an empty text, so that "x.part.rar", with no number after ".part", is not taken for a
// numbered volume.
bool all_digits(std::string_view s)
{
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string joined(const std::vector<std::string>& comps)
{
    std::string out;
    for (const auto& c : comps)
        out += (out.empty() ? "" : "/") + c;
    return out;
}

// Undoes joined: "a/b" gives back "a" and "b". Empty pieces are kept, so an empty text yields one
// empty component; the parent passes only entry names that the child had joined.
std::vector<std::string> split(const std::string& rel)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= rel.size()) {
        std::size_t slash = rel.find('/', at);
        if (slash == std::string::npos)
            slash = rel.size();
        out.push_back(rel.substr(at, slash - at));
        at = slash + 1;
    }
    return out;
}

// One report line to the parent; tabs and line ends in a text become blanks.
void report(int fd, char kind, const std::string& a, const std::string& b = {})
{
    // The parent cuts the report at line ends and tabs, so one of these inside an entry name would
    // forge a field or a whole line.
    auto clean = [](std::string s) {
        for (char& c : s)
            if (c == '\t' || c == '\n' || c == '\r')
                c = ' ';
        return s;
    };
    std::string line(1, kind);
    line += '\t' + clean(a);
    // An empty second field is dropped along with its tab; only 'T' lines carry one.
    if (!b.empty())
        line += '\t' + clean(b);
    line += '\n';
    (void)write_all(fd, line.data(), line.size());
}

// In the child: 0 every entry extracted; 1 some not; 2 the archive could not
// be read on.
int extract(int fd, const std::string& folder, const std::vector<std::string>& paths,
            const std::string& password, std::uint64_t max_bytes)
{
    // Files and folders are created through root, never by a path put together from the archive's
    // own names.
    confined_folder root;
    if (int e = root.open(folder); e != 0) {
        report(fd, 'E', "can't open " + folder + ": " + std::strerror(e));
        return 2;
    }
    archive* a = archive_read_new();
    // Only these formats are enabled; anything else fails at the open below.
    archive_read_support_format_rar(a);
    archive_read_support_format_rar5(a);
    archive_read_support_format_7zip(a);
    archive_read_support_format_zip(a);
    if (!password.empty())
        archive_read_add_passphrase(a, password.c_str());
    // libarchive takes the volumes as one array of C strings ended by a null pointer, in reading
    // order. The pointers lead into paths, which must stay unchanged while the array is in use.
    std::vector<const char*> names;
    for (const auto& p : paths)
        names.push_back(p.c_str());
    names.push_back(nullptr);
    if (archive_read_open_filenames(a, names.data(), 1 << 16) != ARCHIVE_OK) {
        const char* why = archive_error_string(a);
        report(fd, 'E', std::string("cannot be read: ") + (why ? why : "unknown format"));
        archive_read_free(a);
        return 2;
    }
    // Only ever raised: std::max keeps 1 for a skipped entry, and 2 is set just before leaving the
    // loop.
    int status = 0;
    std::uint64_t total = 0;
    std::vector<char> zeros;
    for (;;) {
        archive_entry* e = nullptr;
        int r = archive_read_next_header(a, &e);
        if (r == ARCHIVE_EOF)
            break;
        if (r == ARCHIVE_RETRY)
            continue;
        // After a fatal error the reader can't go on to another entry, so the loop ends; files
        // placed before it stay.
        if (r == ARCHIVE_FATAL || e == nullptr) {
            const char* why = archive_error_string(a);
            report(fd, 'E', std::string("damaged: ") + (why ? why : "cannot read on"));
            status = 2;
            break;
        }
        const char* raw = archive_entry_pathname(e);
        std::string name = raw ? raw : "";
        std::vector<std::string> comps = confined_components(name);
        // No components means the name was refused. The raw name is reported, since there is no
        // cleaned one.
        if (comps.empty()) {
            report(fd, 'M', name + ": not extracted (a name outside the folder)");
            status = std::max(status, 1);
            continue;
        }
        std::string rel = joined(comps);
        // Links are refused before the type is looked at further, because a hard link entry may
        // otherwise pass for a regular file. The next header call skips whatever data an entry
        // left unread.
        if (archive_entry_hardlink(e) != nullptr || archive_entry_filetype(e) == AE_IFLNK) {
            report(fd, 'M', rel + ": a link, not extracted");
            status = std::max(status, 1);
            continue;
        }
        if (archive_entry_filetype(e) == AE_IFDIR) {
            if (int err = root.make_folders(comps); err != 0) {
                report(fd, 'M', rel + ": can't make the folder: " + std::strerror(err));
                status = std::max(status, 1);
            } else {
                report(fd, 'D', rel);
            }
            continue;
        }
        if (archive_entry_filetype(e) != AE_IFREG) {
            report(fd, 'M', rel + ": not a regular file, not extracted");
            status = std::max(status, 1);
            continue;
        }
        int out = -1;
        std::string temporary;
        if (int err = root.begin_file(comps, out, temporary); err != 0) {
            report(fd, 'M', rel + ": can't create: " + std::strerror(err));
            status = std::max(status, 1);
            continue;
        }
        // Sent before any data is written: if the child is killed midway, this line is how the
        // parent learns which temporary to remove.
        report(fd, 'T', rel, temporary);
        std::string problem;
        bool over = false;
        for (;;) {
            const void* buf = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            int d = archive_read_data_block(a, &buf, &size, &offset);
            if (d == ARCHIVE_EOF)
                break;
            // Only results worse than a warning end the entry; a block that comes with a warning
            // is still written.
            if (d < ARCHIVE_WARN) {
                const char* why = archive_error_string(a);
                problem =
                    std::string("cannot be read") + (why ? std::string(" (") + why + ")" : "");
                if (archive_entry_is_encrypted(e) && password.empty())
                    problem += "; it is encrypted and no password was given";
                break;
            }
            // The count runs over all entries together and is checked before the write, so many
            // small files reach the limit just as one large file does.
            total += size;
            if (total > max_bytes) {
                // Kept apart from problem because it ends the whole archive, while a problem costs
                // only the one entry.
                over = true;
                break;
            }
            // Written at the offset libarchive gives, since blocks may leave gaps; a skipped
            // stretch reads as zeros.
            if (size > 0 && ::pwrite(out, buf, size, static_cast<off_t>(offset)) !=
                                static_cast<ssize_t>(size)) {
                // pwrite of a regular file is whole or fails.
                problem = std::string("can't write: ") + std::strerror(errno);
                break;
            }
        }
        // A file whose last bytes are a hole: the size is set by the entry.
        if (problem.empty() && !over && archive_entry_size_is_set(e) &&
            ::ftruncate(out, static_cast<off_t>(archive_entry_size(e))) != 0)
            problem = std::string("can't write: ") + std::strerror(errno);
        // The data goes to disk before the file gets its final name, so that a crash can't leave a
        // complete-looking name on partial content.
        if (problem.empty() && !over && ::fsync(out) != 0)
            problem = std::string("can't write: ") + std::strerror(errno);
        // The descriptor is closed on every path, but a close error is noted only if nothing went
        // wrong earlier; the first cause is the one reported.
        if (::close(out) != 0 && problem.empty() && !over)
            problem = std::string("can't write: ") + std::strerror(errno);
        if (over) {
            root.discard(comps, temporary);
            report(fd, 'E', "inflates past " + std::to_string(max_bytes) + " bytes; stopped there");
            status = 2;
            break;
        }
        if (!problem.empty()) {
            root.discard(comps, temporary);
            report(fd, 'M', rel + ": " + problem);
            status = std::max(status, 1);
            // A damaged entry doesn't end the run: the next ones are still tried, and status 1
            // tells that something is lacking.
            continue;
        }
        if (int err = root.place(comps, temporary); err != 0) {
            root.discard(comps, temporary);
            report(fd, 'M',
                   rel + (err == EEXIST
                              ? ": a file of that name is there, not replaced"
                              : ": can't put in place: " + std::string(std::strerror(err))));
            status = std::max(status, 1);
            continue;
        }
        // Sent only once the file has its final name, so an 'F' line means a finished file,
        // whatever happens to the child afterwards.
        report(fd, 'F', rel);
    }
    archive_read_free(a);
    return status;
}

} // namespace

std::vector<archive_group> find_archives(const std::vector<std::string>& names)
{
    // By stem: the volumes and their order keys.
    std::map<std::string, std::map<long, std::string>> rar_parts, rar_old, seven_parts;
    std::vector<archive_group> out;
    for (const auto& name : names) {
        std::string l = lower(name);
        // Strictly longer than the suffix: a file called just ".rar" has no stem and is not an
        // archive here.
        auto ends = [&](std::string_view t) { return l.size() > t.size() && l.ends_with(t); };
        if (ends(".rar")) {
            // For "a.part02.rar" base is "a.part02", the text after ".part" is "02", and the
            // volume is filed under stem "a" with key 2. Numeric keys put part10 after part2,
            // where sorting by name would not. The tests use lower case, but the stem keeps the
            // case of the name.
            std::string base = l.substr(0, l.size() - 4);
            std::size_t dot = base.rfind('.');
            if (dot != std::string::npos && base.compare(dot, 5, ".part") == 0 &&
                all_digits(std::string_view(base).substr(dot + 5))) {
                rar_parts[name.substr(0, dot)][std::stol(base.substr(dot + 5))] = name;
                continue;
            }
            // In the older naming the .rar is the first volume and .r00 the second. Key -1 puts it
            // ahead of .r00 with key 0, and also shows below whether it is there at all.
            rar_old[name.substr(0, name.size() - 4)][-1] = name;
            continue;
        }
        std::size_t dot = l.rfind('.');
        // Exactly ".r" and two digits: the dot and three characters make up the 4.
        if (dot != std::string::npos && l.size() - dot == 4 && l[dot + 1] == 'r' &&
            all_digits(std::string_view(l).substr(dot + 2))) {
            rar_old[name.substr(0, dot)][std::stol(l.substr(dot + 2))] = name;
            continue;
        }
        // The key is the full name, so that "a.7z" and "a.7z.001" fall under the same stem "a.7z".
        // 0 marks the single file, while split volumes use their own number.
        if (ends(".7z")) {
            seven_parts[name][0] = name;
            continue;
        }
        // In "a.7z.001" the last dot is at 4 and the four characters from position 1 are ".7z.";
        // dot >= 3 keeps that start from going below zero.
        if (dot != std::string::npos && dot >= 3 && l.compare(dot - 3, 4, ".7z.") == 0 &&
            all_digits(std::string_view(l).substr(dot + 1))) {
            seven_parts[name.substr(0, dot)][std::stol(l.substr(dot + 1))] = name;
            continue;
        }
        if (ends(".zip"))
            out.push_back({"zip", {name}});
    }
    for (auto& [stem, parts] : rar_parts) {
        archive_group g{"rar", {}};
        // The map is sorted, so its first key is the lowest volume number present.
        if (parts.begin()->first > 1)
            continue; // the first volume is not here
        for (auto& [n, v] : parts)
            g.volumes.push_back(v);
        out.push_back(g);
    }
    for (auto& [stem, parts] : rar_old) {
        if (parts.begin()->first != -1)
            continue; // .rNN without their .rar
        archive_group g{"rar", {}};
        for (auto& [n, v] : parts)
            g.volumes.push_back(v);
        out.push_back(g);
    }
    for (auto& [stem, parts] : seven_parts) {
        // NAME.7z alone, or NAME.7z.001 ... (not both for one stem).
        if (parts.count(0) == 0 && parts.begin()->first != 1)
            continue;
        archive_group g{"7z", {}};
        for (auto& [n, v] : parts)
            g.volumes.push_back(v);
        out.push_back(g);
    }
    // Puts the three kinds of archive into one order by first volume. front() is valid because
    // every group pushed above has at least one volume.
    std::sort(out.begin(), out.end(), [](const archive_group& a, const archive_group& b) {
        return a.volumes.front() < b.volumes.front();
    });
    return out;
}

unpack_result unpack_archive(const std::string& folder, const archive_group& archive,
                             const unpack_options& options)
{
    unpack_result r;
    std::vector<std::string> paths;
    std::uint64_t size = 0;
    for (const auto& v : archive.volumes) {
        paths.push_back(folder + "/" + v);
        long long s = file_size(paths.back().c_str());
        // A volume whose size can't be read adds nothing, which only makes the limits derived from
        // size tighter.
        size += s > 0 ? static_cast<std::uint64_t>(s) : 0;
    }
    // Unless set by the caller, 200 times the packed size but at least 64 MiB: 100 KiB of archive
    // would give about 20 MiB and so gets 64, while 1 MiB gets 200 MiB.
    std::uint64_t max_bytes =
        options.max_bytes ? options.max_bytes : std::max<std::uint64_t>(size * 200, 64ULL << 20);
    child_limits limits;
    // One minute plus a second for each 8 MiB packed, with the extra part capped at an hour: 800
    // MiB gives 160 s, and no archive gets more than 3660 s by this rule.
    limits.seconds = options.seconds
                         ? options.seconds
                         : 60 + static_cast<int>(std::min<std::uint64_t>(size / (8u << 20), 3600));
    limits.cpu_seconds = limits.seconds;
    // One byte above the child's own limit, so that its count of written data normally stops
    // first, with a clear message.
    limits.file_bytes = max_bytes + 1;
    child_result run;
    std::string password = options.password;
    int e = run_in_child([&](int fd) { return extract(fd, folder, paths, password, max_bytes); },
                         limits, run);
    if (e != 0) {
        r.notes.push_back(std::string("can't start the unpacking: ") + std::strerror(e));
        return r;
    }
    // The child's report.
    std::map<std::string, std::string> open; // entry -> temporary, not yet placed
    bool error = false;
    std::size_t at = 0;
    while (at < run.output.size()) {
        std::size_t nl = run.output.find('\n', at);
        if (nl == std::string::npos)
            break; // a cut last line: the child was stopped while writing it
        std::string line = run.output.substr(at, nl - at);
        at = nl + 1;
        if (line.size() < 2 || line[1] != '\t')
            continue;
        std::string rest = line.substr(2);
        // Without a second tab the field runs to the end of the line, as substr takes npos for the
        // rest.
        std::size_t tab = rest.find('\t');
        std::string first = rest.substr(0, tab);
        switch (line[0]) {
        case 'T':
            if (tab != std::string::npos)
                open[first] = rest.substr(tab + 1);
            break;
        case 'F':
            // The file is in place, so its temporary no longer needs removing. Entries that failed
            // stay in open, even though the child has discarded them itself.
            open.erase(first);
            r.files.push_back(first);
            break;
        case 'D':
            break;
        case 'M':
            r.notes.push_back(first);
            break;
        case 'E':
            r.notes.push_back(first);
            // Unlike an 'M' note about one entry, this concerns the archive as a whole.
            error = true;
            break;
        default:
            break;
        }
    }
    // What the child left being written goes (it was killed, or died).
    confined_folder root;
    // The folder is opened anew, since the child's root was its own. If that fails, the
    // temporaries stay where they are.
    if (root.open(folder) == 0)
        for (const auto& [entry, temporary] : open)
            root.discard(split(entry), temporary);
    // Asked before the signal, as a child stopped for its time may also show one, and the time is
    // the more useful reason to give.
    if (run.timed_out) {
        r.notes.push_back("stopped after " + std::to_string(limits.seconds) +
                          " s without an end (the archive may be malformed)");
        error = true;
    } else if (run.signal != 0) {
        r.notes.push_back(run.signal == SIGXFSZ || run.signal == SIGXCPU
                              ? std::string("stopped at its size or time limit")
                              : "the unpacking ended by signal " + std::to_string(run.signal));
        // Covers a child that failed without saying why; when there are notes already, they
        // explain the status.
        error = true;
    } else if (run.exit_status != 0 && r.notes.empty()) {
        r.notes.push_back("the unpacking failed (status " + std::to_string(run.exit_status) + ")");
        error = true;
    }
    // Skipped entries set no error but give exit status 1, so the result is then not complete even
    // though r.files lists what was placed.
    r.complete = !error && run.exit_status == 0 && !run.timed_out;
    return r;
}

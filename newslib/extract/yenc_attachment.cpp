// yEnc blocks and multi-part sets in the body scanner (rules in
// yenc_attachment.h).
#include "yenc_attachment.h"

#include "cache/cache.h"
#include "extract.h"
#include "extract/par2.h"
#include "extract/part_sets.h"
#include "extract/part_subject.h"
#include "extract/postings.h"
#include "extract/unpack.h"
#include "extract/yenc.h"
#include "platform/work_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

// A whole-file block's bytes into the attachment's checked file (none: the
// bytes go nowhere, as for a duplicate not saved).
struct checked_sink : byte_sink {
    // The pointer is borrowed and may be null: with no file, write() accepts the bytes and drops
    // them, so the decoder still runs to =yend and still works out its CRC and size.
    explicit checked_sink(checked_file* f) : file(f) {}
    bool write(std::span<const unsigned char> bytes) override
    {
        // write_failed is never cleared, so one failed write makes later calls return false as
        // well. end_yenc_block reads it to choose between putting the file in place and abandoning
        // it.
        if (file && !file->write({reinterpret_cast<const char*>(bytes.data()), bytes.size()}))
            write_failed = true;
        return !write_failed;
    }
    checked_file* file;
    bool write_failed = false;
};

// One conversation's binary state, kept in Conversation::binaries.
struct binary_scan {
    std::string folder; // <server>/Attachments/<newsgroup>
    // Bound to folder when it is made; store_of replaces it when the folder changes.
    std::unique_ptr<part_set_store> store;

    // The yEnc block being read.
    std::unique_ptr<checked_sink> single; // a whole file: into c.attachment_out
    std::unique_ptr<yenc_part_sink> part; // a part of a set
    std::unique_ptr<yenc_decoder> decoder;
    std::unique_ptr<file_sink> discard; // a block not taken: read to its end, kept nowhere
    std::string block_name;             // for the messages
    // Key of the set that the open part belongs to. yEnc and uuencode parts share this field and
    // block_name, and both are read again when the part ends.
    std::string set_key;
    std::string single_path; // the file a whole-file block is written to, if any

    // The uuencode part being read.
    struct crc_sink : byte_sink {
        byte_sink* to = nullptr;
        std::uint32_t crc = 0;
        bool write(std::span<const unsigned char> bytes) override
        {
            crc = crc32_update(crc, bytes);
            return to->write(bytes);
        }
    };
    std::unique_ptr<part_receiver> uu_receiver;
    std::unique_ptr<crc_sink> uu_crc;
    std::unique_ptr<uu_decoder> uu;
    long uu_part = 0;
    bool uu_checked = false; // this article's first body line has been looked at
    bool article_has_yenc = false;
    bool article_has_binary = false; // a yEnc block or uuencoded data came in this article
    // A "=ybegin part=1" without a total above 1: whether it is a whole file
    // or the first part of a set, its =ypart line tells.
    std::string held_ybegin;
    // get-nzb: the segment's number and its file's count of segments (0: not
    // scanning a segment).
    long segment_number = 0;
    long segment_count = 0;
    bool subject_parsed = false; // subject_set holds this article's counter
    std::optional<subject_part> subject_set;

    struct set_seen {
        std::string name;
        std::string final_path;
        bool link_shown = false;    // a link among its files has had its message
        bool no_room_shown = false; // "not enough free space" said once for it
    };
    // Keyed by set key and sender, so two people posting under the same subject get separate
    // entries. Entries outlive the article; binary_summary walks them at the end of the run.
    std::map<std::pair<std::string, std::string>, set_seen> sets; // touched in this run
    std::vector<std::string> problems;                            // for the summary
    std::vector<std::string> saved; // files this run put in place, sets and single yEnc files

    // Recovery volumes held back until the rest is in (one connection).
    struct held_record {
        article_number number = 0;
        std::string subject, sender, date, name;
        std::uint64_t lines = 0;
    };
    std::vector<held_record> held;
    bool held_decided = false;
    std::vector<std::size_t> held_to_send; // indices into held, in order
    std::size_t held_sent = 0;
};

namespace {

// Makes the state on first use. Functions that must not create it, such as yenc_line_wanted, test
// c.binaries themselves.
binary_scan& scan_of(Conversation& c)
{
    if (!c.binaries)
        c.binaries = std::make_shared<binary_scan>();
    return *c.binaries;
}

// Takes the server folder from c.filename up to and including its last slash: "srv/x.dat" gives
// "srv/Attachments" joined with the newsgroup. Without a slash the path starts at "Attachments".
std::string attachment_folder(Conversation& c)
{
    std::size_t slash = c.filename.rfind('/');
    std::string server =
        slash == std::string::npos ? std::string() : c.filename.substr(0, slash + 1);
    return path_join(server + "Attachments", c.sm.szNewsgroup);
}

// Makes the last two levels of the path, the parent first because the second cannot be made
// without it. Anything above them has to exist already. Returns false after telling the user what
// stood in the way.
bool make_folders(Conversation& c, const std::string& folder)
{
    std::string top = folder.substr(0, folder.rfind('/'));
    for (const std::string& f : {top, folder}) {
        bool is_folder = false;
        if (file_status(f.c_str(), &is_folder) != 0) {
            // A failed make_folder is forgiven when the path exists by now, for example because
            // another process made it between the two calls.
            if (make_folder(f.c_str()) != 0 && file_status(f.c_str(), &is_folder) != 0) {
                message_box(c.display, c.sm.hwndDlg,
                            format_text("Can't create folder %s", f.c_str()),
                            "CreateDirectory() error", MB_OK);
                return false;
            }
        } else if (!is_folder) {
            message_box(c.display, c.sm.hwndDlg,
                        format_text("File named %s exists, but isn't a folder", f.c_str()),
                        "fopen() error", MB_OK);
            return false;
        }
    }
    return true;
}

// dest must have room for BUFSIZE bytes, as the whole buffer is zeroed first. At most BUFSIZE - 1
// are then copied, so a longer text is cut and still ends in a zero byte.
void copy_text_to(char* dest, const std::string& text)
{
    std::memset(dest, 0, BUFSIZE);
    std::strncpy(dest, text.c_str(), BUFSIZE - 1);
}

// The set the article's subject numbers it a part of; for an NZB segment,
// the part is the segment's number among its file's segments.
const std::optional<subject_part>& subject_set(Conversation& c)
{
    binary_scan& b = scan_of(c);
    if (!b.subject_parsed) {
        b.subject_set = parse_part_counter(c.szSubject);
        if (b.segment_count > 0) {
            if (b.segment_count < 2 || b.segment_number < 1 || b.segment_number > b.segment_count) {
                b.subject_set.reset();
            } else {
                if (!b.subject_set) {
                    b.subject_set.emplace();
                    b.subject_set->set_key.assign(c.szSubject);
                }
                b.subject_set->part = b.segment_number;
                b.subject_set->total = b.segment_count;
            }
        }
        b.subject_parsed = true;
    }
    return b.subject_set;
}

// A =ybegin line that starts a block: one with a size= or a name=. A bare
// "=ybegin" (quoted in a text, say) is text.
bool starts_yenc_block(const std::string& line)
{
    if (!is_ybegin_line(line))
        return false;
    yenc_header h;
    parse_ybegin(line, h);
    return h.has_size || h.has_name;
}

// A set's key as a name for messages: without surrounding blanks and quotes.
std::string name_of_key(const std::string& key)
{
    // For a key of nothing but blanks and quotes, the key comes back unchanged rather than as an
    // empty name.
    std::size_t from = key.find_first_not_of(" \t\"");
    std::size_t to = key.find_last_not_of(" \t\"");
    return from == std::string::npos ? key : key.substr(from, to - from + 1);
}

std::string base_name(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The cleaned file name for a name from an article.
std::string cleaned(const std::string& name)
{
    char afn[BUFSIZE] = {};
    // An empty name becomes "something.bin". The zeroed buffer and the BUFSIZE - 1 limit keep the
    // text terminated for clean_up_filename, which edits it in place.
    std::strncpy(afn, name.empty() ? "something.bin" : name.c_str(), BUFSIZE - 1);
    clean_up_filename(afn);
    return afn;
}

// Where a finished set goes: its cleaned name, or the first free numbered
// name (name.1.ext ...) as for any attachment; nothing when duplicates are
// not saved and the name is taken.
std::string final_path_for(const std::string& folder, const std::string& name, bool no_dups,
                           std::string& error)
{
    std::string clean = cleaned(name);
    // append_log writes log.txt in this same folder, so an attachment of that name would collide
    // with it; it becomes "_log.txt".
    if (clean == "links.html" || clean == "log.txt")
        clean = "_" + clean;
    std::string path = folder + "/" + clean;
    // Only ENOENT counts as free. Another error from file_status is treated like a taken name, so
    // a path that can't be examined is not handed out.
    if (file_status(path.c_str()) == ENOENT)
        return path;
    if (no_dups) {
        error = "Not saving " + clean + " - file exists";
        return {};
    }
    // The number goes before the last extension: "holiday.bin" gives "holiday.1.bin", "a.tar.gz"
    // gives "a.tar.1.gz", and a name without a dot gets it at the end. Numbers 1 to 255 are tried;
    // after that the path is empty and error says why.
    std::size_t dot = clean.rfind('.');
    std::string stem = dot == std::string::npos ? clean : clean.substr(0, dot);
    std::string ext = dot == std::string::npos ? std::string() : clean.substr(dot);
    for (unsigned i = 1; i < 256; ++i) {
        path = folder + "/" + stem + "." + std::to_string(i) + ext;
        if (file_status(path.c_str()) == ENOENT)
            return path;
    }
    error = "More than 255 duplicate filenames for " + clean;
    return {};
}

// Gives the store for the current newsgroup's folder, making a new one when the folder differs
// from last time. A reference from an earlier call is dead after such a change, so callers fetch
// it afresh.
part_set_store& store_of(Conversation& c)
{
    binary_scan& b = scan_of(c);
    std::string folder = attachment_folder(c);
    if (!b.store || b.folder != folder) {
        b.folder = folder;
        bool no_dups = c.sm.fDontSaveDups != 0;
        b.store = std::make_unique<part_set_store>(
            folder, [folder, no_dups](const std::string& name, std::string& error) {
                return final_path_for(folder, name, no_dups, error);
            });
    }
    return *b.store;
}

// Parts 3 and 5 with more = 2 give "3, 5 and 2 more".
std::string list_numbers(const std::vector<long>& parts, long more = 0)
{
    std::string out;
    for (long n : parts)
        out += (out.empty() ? "" : ", ") + std::to_string(n);
    if (more > 0)
        out += " and " + std::to_string(more) + " more";
    return out;
}

std::string list_text(const std::vector<std::string>& names)
{
    std::string out;
    for (const auto& n : names)
        out += (out.empty() ? "" : ", ") + n;
    return out;
}

void append_log(Conversation& c, const std::string& text)
{
    if (!c.sm.fMakeLog)
        return;
    std::string path = attachment_folder(c) + "/log.txt";
    checked_file log;
    if (log.open(path, checked_file::open_mode::append))
        write_text(log, text + "\n");
    log.close();
    if (!log.ok())
        set_status_text(c.display, c.hwndStatusBar, 1, log.message());
}

// Shown at once in the status bar, where the next message replaces it, and kept in problems for
// binary_summary.
void note_problem(Conversation& c, const std::string& text)
{
    scan_of(c).problems.push_back(text);
    set_status_text(c.display, c.hwndStatusBar, 1, text);
}

// A symbolic link where a file of a set goes: besides the note, a message,
// once per set and run (the part is not taken; the run goes on).
void show_link_found(Conversation& c, binary_scan::set_seen& seen, const std::string& text)
{
    if (seen.link_shown)
        return;
    seen.link_shown = true;
    message_box(c.display, c.sm.hwndDlg, text, "Write error", MB_OK);
}

// A finished set: counted and logged as a saved attachment.
void set_completed(Conversation& c, const part_result& r)
{
    ++c.nAttachments;
    c.attfn = r.final_path;
    report_file_placed(c.display, r.final_path);
    copy_text_to(c.savingFileName, "Saving " + base_name(r.final_path));
    set_status_text(c.display, c.hwndStatusBar, 1, c.savingFileName);
    if (c.sm.fMakeLog)
        log_saved_attachment(c, c.sm.hwndDlg, attachment_folder(c), base_name(r.final_path));
}

void handle_part_result(Conversation& c, const std::string& key, const part_result& r,
                        long part_number)
{
    binary_scan& b = scan_of(c);
    auto& seen = b.sets[{key, c.szSender}];
    if (seen.name.empty())
        seen.name = b.block_name;
    switch (r.outcome) {
    case set_outcome::stored:
        set_status_text(c.display, c.hwndStatusBar, 1,
                        format_text("Part %ld of %s stored", part_number, seen.name.c_str()));
        break;
    case set_outcome::completed:
        seen.final_path = r.final_path;
        b.saved.push_back(r.final_path);
        set_completed(c, r);
        break;
    case set_outcome::repaired:
        seen.final_path = r.final_path;
        set_status_text(
            c.display, c.hwndStatusBar, 1,
            format_text("Part %ld of %s replaced by a good copy", part_number, seen.name.c_str()));
        break;
    case set_outcome::failed:
        if (r.no_room) {
            // Said once per set; its other parts are left alone the same way.
            if (!seen.no_room_shown)
                message_box(c.display, c.sm.hwndDlg,
                            "Not enough free space for " + seen.name + ": " + r.error +
                                "; nothing of it was written",
                            "Disk full", MB_OK);
            seen.no_room_shown = true;
            scan_of(c).problems.push_back(seen.name + ": not enough free space");
        } else if (!r.error.empty())
            note_problem(c, seen.name + ": part " + std::to_string(part_number) +
                                " not taken: " + r.error);
        if (r.link_found)
            show_link_found(c, seen, r.error);
        break;
    }
}

// Ends a yEnc block: the file closed or the part handed to its set.
void end_yenc_block(Conversation& c, bool cut = false)
{
    binary_scan& b = scan_of(c);
    if (!b.decoder)
        return;
    // cut drops only a part of a set, which can be fetched again. A whole-file block goes on below
    // and is reported as damaged if its =yend is missing.
    if (cut && b.part) {
        b.part.reset(); // its receiver is dropped with it: the set is as before
        b.decoder.reset();
        return;
    }
    yenc_decoder& d = *b.decoder;
    if (!d.done())
        d.finish();
    // The flags that make a whole file count as damaged. Oddities of the name and an escape at a
    // line end are left out, since they don't show that bytes are wrong; a refused write is
    // handled through write_failed.
    constexpr unsigned broken = YENC_MISSING_YEND | YENC_SIZE_MISMATCH | YENC_PART_MISMATCH |
                                YENC_MALFORMED_END | YENC_MALFORMED_BEGIN | YENC_BAD_RANGE |
                                YENC_MALFORMED_PART | YENC_SIZE_OUT_OF_RANGE | YENC_BAD_PART_NUMBER;
    if (b.single) {
        // Copied now because the outcome of finish_attachment_file is folded into it below, so a
        // failure to write and a failure to put in place share one message.
        bool write_failed = b.single->write_failed;
        std::string why;
        if (b.single->file) {
            // Put in place whole (named, counted and logged then), or not at all.
            if (write_failed) {
                why = c.attachment_out.message();
                c.attachment_out.abandon();
            } else if (finish_attachment_file(c, c.sm.hwndDlg) != 0) {
                write_failed = true;
                why = "see the message shown";
            } else {
                b.single_path = c.attfn;
            }
        }
        c.extracting_attachment = 0;
        // One message at most: a write failure comes before a CRC mismatch, and that before the
        // structural flags. A damaged file has already been put in place by now; it is only
        // reported.
        if (write_failed)
            note_problem(c, b.block_name + ": could not be written completely to " + c.attfn +
                                ": " + why);
        else if (d.part_crc() == crc_check::bad || d.file_crc() == crc_check::bad)
            note_problem(c, b.block_name + ": damaged (CRC mismatch)");
        else if (d.flags() & broken)
            note_problem(c,
                         b.block_name + ": damaged (" + yenc_flag_text(d.flags() & broken) + ")");
        // Empty when nothing was saved, as for a duplicate or a failed write. A damaged file is
        // listed too, which lets binary_summary look for a par2 index beside it.
        if (!b.single_path.empty())
            b.saved.push_back(b.single_path);
    } else if (b.part) {
        // These two are reported here, ahead of the store's own verdict. The part is still handed
        // over by finish(), and the result decides what becomes of it.
        if (d.flags() & (YENC_MISSING_YEND | YENC_SIZE_MISMATCH))
            note_problem(
                c, b.block_name + ": part " + std::to_string(d.header().part) + " damaged (" +
                       yenc_flag_text(d.flags() & (YENC_MISSING_YEND | YENC_SIZE_MISMATCH)) + ")");
        part_result r = b.part->finish();
        handle_part_result(c, b.set_key, r, d.header().part);
    }
    b.decoder.reset();
    b.single.reset();
    b.part.reset();
    b.discard.reset();
    set_status_text(c.display, c.hwndStatusBar, 1, "done");
}

// An attachment of a MIME part that the scanner opened for the part's
// filename= and that turns out to hold yEnc: an empty file is taken back.
void drop_open_attachment(Conversation& c)
{
    if (!c.extracting_attachment)
        return;
    // Read before the flags are cleared, since uudecoding is what tells a MIME attachment from a
    // uuencoded one.
    bool was_mime = !c.uudecoding;
    c.extracting_attachment = 0;
    c.uudecoding = 0;
    if (c.attachment_out.file().is_open()) {
        // An empty MIME attachment is taken back; anything else is kept whole.
        checked_file& f = c.attachment_out.file();
        // The flush has to come before the size is asked: bytes still in the buffer would make a
        // file with content look empty, and it would be abandoned. A failed flush counts as not
        // empty.
        bool empty = f.flush() && file_size(c.attachment_out.temporary_path().c_str()) == 0;
        if (was_mime && empty)
            c.attachment_out.abandon();
        else
            finish_attachment_file(c, c.sm.hwndDlg);
    }
}

// Opens the block of a =ybegin line as a whole file or a part of a set
// (part_subject.h); ypart: the line after it when that is a =ypart line
// and the choice needed it.
int open_yenc_block(Conversation& c, const std::string& line, const std::string* ypart)
{
    binary_scan& b = scan_of(c);
    yenc_header h;
    parse_ybegin(line, h);
    b.block_name = h.has_name && !h.name.empty() ? cleaned(h.name) : "something.bin";
    bool partial = false;
    if (ypart && h.has_part) {
        yenc_header r = h;
        partial = parse_ypart(*ypart, r) == 0 && r.has_range && h.has_size &&
                  (r.begin != 1 || r.end != h.size);
    }
    long hint = b.segment_count > 1 ? b.segment_count : 0;
    std::optional<subject_part> set =
        yenc_set_of(c.szSubject, h.has_part ? h.part : 0, h.total, partial, hint);
    if (set) {
        if (!make_folders(c, attachment_folder(c)))
            return -1;
        part_set_store& store = store_of(c);
        b.set_key = set->set_key;
        b.part = std::make_unique<yenc_part_sink>(store, set->set_key, c.szSender, set->total);
        b.decoder = std::make_unique<yenc_decoder>(*b.part);
        b.part->watch(*b.decoder);
        b.sets[{set->set_key, c.szSender}].name = b.block_name;
    } else {
        char afn[BUFSIZE] = {};
        std::strncpy(afn, b.block_name.c_str(), BUFSIZE - 1);
        if (open_attachment_file(c, c.sm.hwndDlg, c.sm.szNewsgroup, afn, c.sm.fMakeLog,
                                 c.sm.fDontSaveDups) != 0)
            return -1;
        bool open = c.attachment_out.file().is_open();
        b.single_path.clear();
        b.single = std::make_unique<checked_sink>(open ? &c.attachment_out.file() : nullptr);
        b.decoder = std::make_unique<yenc_decoder>(*b.single);
    }
    b.decoder->feed(line);
    return 0;
}

int start_yenc_block(Conversation& c, const std::string& line)
{
    binary_scan& b = scan_of(c);
    drop_open_attachment(c);
    b.article_has_yenc = true;
    b.article_has_binary = true;
    yenc_header h;
    parse_ybegin(line, h);
    if (h.has_part && h.part == 1 && h.total <= 1) {
        b.held_ybegin = line; // decided at the next line
        return 0;
    }
    return open_yenc_block(c, line, nullptr);
}

// The line after a held =ybegin: the block opened, the line then fed.
int open_held_yenc_block(Conversation& c, const std::string& next)
{
    binary_scan& b = scan_of(c);
    std::string begin = std::move(b.held_ybegin);
    b.held_ybegin.clear();
    bool is_ypart = next.starts_with("=ypart");
    return open_yenc_block(c, begin, is_ypart ? &next : nullptr);
}

// Judges a line by its length character, since later parts of a uuencoded file have no "begin"
// line to go by. Text that fits both the length and the character range passes as well.
bool looks_like_uu_data(std::string_view line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.empty())
        return false;
    // The first character gives the byte count: 'M' is 77, less 32 is 45. '`' is 96, less 32 is
    // 64, which the mask turns into 0, the same as a blank.
    unsigned n = (static_cast<unsigned char>(line[0]) - 32u) & 63u;
    if (n == 0)
        return line.size() <= 2 && (line[0] == '`' || line[0] == ' ');
    // Three bytes take four characters, rounded up, plus the length character: 45 bytes need 1 +
    // 15 * 4 = 61. One more is let through below, for encoders that add a trailing character.
    std::size_t chars = 1 + (n + 2) / 3 * 4;
    for (char ch : line)
        if (ch < 32 || ch > 96)
            return false;
    return line.size() == chars || line.size() == chars + 1;
}

bool is_uu_end(std::string_view line)
{
    return line == "end\r\n" || line == "end\n" || line == "end";
}

// Does nothing when no part is open, so finish_binary_article can call it freely.
void end_uu_part(Conversation& c)
{
    binary_scan& b = scan_of(c);
    if (!b.uu_receiver)
        return;
    // Finishing the decoder comes before the CRC is read, so that bytes it still holds pass
    // through crc_sink first. nullopt tells the receiver that the article declared no CRC to
    // compare with.
    b.uu->finish();
    part_result r = b.uu_receiver->finish(true, b.uu_crc->crc, std::nullopt);
    handle_part_result(c, b.set_key, r, b.uu_part);
    b.uu.reset();
    b.uu_crc.reset();
    b.uu_receiver.reset();
}

// Starts receiving a uuencode part of a set; false when the store does not
// want it (already there, or refused: noted).
bool start_uu_part(Conversation& c, const subject_part& set, const std::string& name)
{
    binary_scan& b = scan_of(c);
    if (!make_folders(c, attachment_folder(c)))
        return false;
    part_set_store& store = store_of(c);
    incoming_part p;
    p.set_key = set.set_key;
    p.sender = c.szSender;
    p.part = set.part;
    p.total = set.total;
    p.yenc = false;
    p.name = name;
    std::string why;
    std::unique_ptr<part_receiver> receiver;
    auto status = store.receive(p, receiver, why);
    b.block_name = name.empty() ? b.sets[{set.set_key, c.szSender}].name : cleaned(name);
    if (b.block_name.empty())
        b.block_name = name_of_key(set.set_key);
    b.sets[{set.set_key, c.szSender}].name = b.block_name;
    if (status != part_set_store::receive_status::accepted) {
        if (status != part_set_store::receive_status::already_have)
            note_problem(c, b.block_name + ": part " + std::to_string(set.part) +
                                " not taken: " + why);
        if (status == part_set_store::receive_status::link_found)
            show_link_found(c, b.sets[{set.set_key, c.szSender}], why);
        return false;
    }
    b.set_key = set.set_key;
    b.article_has_binary = true;
    b.uu_part = set.part;
    b.uu_receiver = std::move(receiver);
    b.uu_crc = std::make_unique<binary_scan::crc_sink>();
    b.uu_crc->to = b.uu_receiver.get();
    b.uu = std::make_unique<uu_decoder>(*b.uu_crc);
    return true;
}

// The step after the fetch that starts now, told to the display surface
// (progress_record's phase), with the file it works on.
void report_phase(Conversation& c, download_phase phase, const std::string& file,
                  const std::vector<std::string>& covers)
{
    progress_record r;
    r.phase = phase;
    r.phase_file = file;
    r.phase_covers = covers;
    report_progress(c.display, c.sm.hwndProgress, r);
}

// The folder's sets and files of this run, for the par2 side (postings.h).
posting_scope scope_of(Conversation& c)
{
    binary_scan& b = scan_of(c);
    part_set_store& store = store_of(c);
    posting_scope scope;
    scope.folder = b.folder;
    scope.saved = b.saved;
    scope.store = &store;
    bool no_dups = c.sm.fDontSaveDups != 0;
    std::string folder = b.folder;
    scope.final_path = [folder, no_dups](const std::string& name, std::string& error) {
        return final_path_for(folder, name, no_dups, error);
    };
    scope.on_phase = [&c](download_phase phase, const std::string& par2_name,
                          const std::vector<std::string>& files) {
        report_phase(c, phase, par2_name, files);
    };
    for (auto& [id, seen] : b.sets) {
        posting_set s;
        std::string error;
        if (!store.state(id.first, id.second, s.state, error))
            continue;
        s.set_key = id.first;
        s.sender = id.second;
        s.name = seen.name.empty() ? cleaned(s.state.name) : seen.name;
        scope.sets.push_back(std::move(s));
    }
    return scope;
}

// Archives of this run unpacked after a good par2 check (or none): unpack.h.
void unpack_after_check(Conversation& c, const posting_result& checked,
                        std::vector<std::string>& lines)
{
    binary_scan& b = scan_of(c);
    if (checked.checked && !checked.all_good) {
        lines.push_back("archives not unpacked: par2 did not find the files whole");
        return;
    }
    std::vector<std::string> saved_names;
    for (const auto& path : b.saved)
        if (path.compare(0, b.folder.size() + 1, b.folder + "/") == 0)
            saved_names.push_back(base_name(path));
    std::vector<folder_entry> entries;
    std::vector<std::string> names;
    if (list_folder(b.folder.c_str(), entries))
        for (const auto& e : entries)
            if (!e.is_folder && e.name[0] != '.')
                names.push_back(e.name);
    unpack_options o;
    o.password = c.post.password;
    o.seconds = c.post.unpack_seconds;
    o.max_bytes = c.post.unpack_bytes;
    bool all_complete = true;
    std::vector<std::string> archives_done;
    for (const archive_group& g : find_archives(names)) {
        // Only archives this run brought a volume of.
        bool ours = false;
        for (const auto& v : g.volumes)
            ours =
                ours || std::find(saved_names.begin(), saved_names.end(), v) != saved_names.end();
        if (!ours)
            continue;
        set_status_text(c.display, c.hwndStatusBar, 1, "Unpacking " + g.volumes.front());
        report_phase(c, download_phase::unpacking, g.volumes.front(), g.volumes);
        unpack_result r = unpack_archive(b.folder, g, o);
        std::string line = g.volumes.front() + ": unpacked " + std::to_string(r.files.size()) +
                           (r.files.size() == 1 ? " file" : " files");
        for (const auto& n : r.notes)
            line += "; " + n;
        if (!r.complete)
            line += " (the archive is kept)";
        lines.push_back(line);
        for (const auto& f : r.files)
            append_log(c, "Unpacked: " + f);
        all_complete = all_complete && r.complete;
        if (r.complete)
            archives_done.insert(archives_done.end(), g.volumes.begin(), g.volumes.end());
    }
    if (!c.post.cleanup || archives_done.empty())
        return;
    // Only what a good unpack made needless goes.
    std::vector<std::string> gone;
    for (const auto& v : archives_done)
        if (remove_file((b.folder + "/" + v).c_str()) == 0)
            gone.push_back(v);
    if (all_complete)
        for (const auto& p : checked.par2_files)
            if (remove_file(p.c_str()) == 0)
                gone.push_back(base_name(p));
    lines.push_back("cleaned up: " + list_text(gone));
}

// The article ends with a uuencoded file open (its begin line came, its end
// line did not) under a subject that numbers it a part of a set: it is the
// first piece of a file split over articles. What was decoded goes to the
// set as that part, and the attachment is taken back.
void hand_open_uu_file_to_set(Conversation& c, const subject_part& set)
{
    binary_scan& b = scan_of(c);
    checked_file& f = c.attachment_out.file();
    std::string name = base_name(c.attachment_asked);
    c.extracting_attachment = 0;
    c.uudecoding = 0;
    if (!f.is_open()) {
        c.attachment_out.abandon(); // not kept (a taken name, duplicates not saved)
        return;
    }
    if (!f.flush()) {
        note_problem(c, name + ": part " + std::to_string(set.part) +
                            " not taken: " + c.attachment_out.message());
        c.attachment_out.abandon();
        return;
    }
    std::string path = c.attachment_out.temporary_path();
    if (!start_uu_part(c, set, name)) {
        c.attachment_out.abandon();
        return;
    }
    positional_file in;
    folder_handle folder;
    int e = folder.open_folder_of(path);
    if (e == 0)
        e = in.open(folder, name_of_path(path), positional_file::open_how::existing);
    std::vector<unsigned char> buf(std::size_t{1} << 16);
    for (std::uint64_t at = 0; e == 0;) {
        std::size_t got = 0;
        e = in.read_at(at, buf, got);
        if (e != 0 || got == 0)
            break;
        if (!b.uu_crc->write(std::span(buf.data(), got)))
            break;
        at += got;
    }
    in.close();
    c.attachment_out.abandon();
    if (e != 0) {
        note_problem(c, name + ": part " + std::to_string(set.part) + " not taken: cannot read " +
                            path + ": " + std::strerror(e));
        b.uu_receiver->abandon();
        b.uu.reset();
        b.uu_crc.reset();
        b.uu_receiver.reset();
        return;
    }
    b.uu.reset(); // the bytes came decoded: nothing is left in a decoder
    part_result r = b.uu_receiver->finish(true, b.uu_crc->crc, std::nullopt);
    handle_part_result(c, b.set_key, r, b.uu_part);
    b.uu_crc.reset();
    b.uu_receiver.reset();
}

} // namespace

bool yenc_line_wanted(Conversation& c, const std::string& line)
{
    if (c.binaries && (c.binaries->decoder || !c.binaries->held_ybegin.empty()))
        return true;
    return starts_yenc_block(line);
}

int scan_yenc_line(Conversation& c, const std::string& line)
{
    binary_scan& b = scan_of(c);
    if (!b.decoder && !b.held_ybegin.empty()) {
        if (open_held_yenc_block(c, line) != 0)
            return -1;
    } else if (!b.decoder) {
        return start_yenc_block(c, line);
    }
    switch (b.decoder->feed(line)) {
    case yenc_decoder::feed_result::taken:
        return 0;
    case yenc_decoder::feed_result::finished:
        end_yenc_block(c);
        return 0;
    case yenc_decoder::feed_result::not_taken:
        // A new =ybegin before =yend: the open block ends there.
        end_yenc_block(c);
        if (starts_yenc_block(line))
            return start_yenc_block(c, line);
        return 0;
    }
    return 0;
}

// Null unless the block is between its header lines and =yend, the only place where feed_lines
// takes bytes. The pointer dies with the block, in end_yenc_block.
yenc_decoder* yenc_block_in_data(Conversation& c)
{
    if (!c.binaries || !c.binaries->decoder || !c.binaries->decoder->in_data())
        return nullptr;
    return c.binaries->decoder.get();
}

bool uu_part_line_wanted(Conversation& c, const std::string& line)
{
    binary_scan& b = scan_of(c);
    if (b.uu_receiver)
        return true;
    if (b.uu_checked || b.article_has_yenc || c.extracting_attachment)
        return false;
    const std::optional<subject_part>& set = subject_set(c);
    if (!set)
        return false;
    std::string_view l(line);
    std::size_t i = l.find_first_not_of(" \t");
    if (i != std::string_view::npos && l.substr(i).starts_with("begin ")) {
        // A whole file first: it becomes a part of the set only when the
        // article ends before its end line (finish_binary_article).
        b.uu_checked = true;
        return false;
    }
    if (set->part > 1 && looks_like_uu_data(line)) {
        b.uu_checked = true;
        return true;
    }
    return false;
}

int scan_uu_part_line(Conversation& c, const std::string& line)
{
    binary_scan& b = scan_of(c);
    if (!b.uu_receiver) {
        std::optional<subject_part> set = subject_set(c);
        if (!set)
            return 0;
        if (!start_uu_part(c, *set, {}))
            return 0;
    }
    if (is_uu_end(line)) {
        end_uu_part(c);
        return 0;
    }
    if (looks_like_uu_data(line))
        b.uu->feed(line);
    return 0;
}

void finish_binary_article(Conversation& c, bool cut)
{
    if (!c.binaries)
        return;
    binary_scan& b = *c.binaries;
    if (!b.held_ybegin.empty()) {
        if (cut)
            b.held_ybegin.clear();
        else if (open_held_yenc_block(c, {}) != 0)
            return;
    }
    if (b.decoder)
        end_yenc_block(c, cut);
    if (!cut && c.extracting_attachment && c.uudecoding && !b.uu_receiver) {
        const std::optional<subject_part>& set = subject_set(c);
        if (set)
            hand_open_uu_file_to_set(c, *set);
    }
    if (cut && b.uu_receiver) {
        b.uu_receiver->abandon();
        b.uu.reset();
        b.uu_crc.reset();
        b.uu_receiver.reset();
    }
    end_uu_part(c);
    b.uu_checked = false;
    b.article_has_yenc = false;
    b.article_has_binary = false;
    b.subject_parsed = false;
    b.segment_number = b.segment_count = 0;
}

void set_segment_numbering(Conversation& c, long number, long count)
{
    binary_scan& b = scan_of(c);
    b.segment_number = number;
    b.segment_count = count;
    b.subject_parsed = false;
}

void note_binary_data(Conversation& c)
{
    scan_of(c).article_has_binary = true;
}

bool article_held_binary(Conversation& c)
{
    return c.binaries && c.binaries->article_has_binary;
}

void whole_uu_file_saved(Conversation& c)
{
    const std::optional<subject_part>& set = subject_set(c);
    if (!set || file_status(attachment_folder(c).c_str()) != 0)
        return;
    part_set_state st;
    std::string error;
    part_set_store& store = store_of(c);
    if (!store.state(set->set_key, c.szSender, st, error) || st.yenc ||
        !st.parts.count(set->part) || !st.final_path.empty())
        return;
    if (!store.drop_part(set->set_key, c.szSender, set->part, error))
        note_problem(c, name_of_key(set->set_key) + ": " + error);
}

bool is_recovery_volume_subject(const std::string& subject)
{
    return is_recovery_volume_name(file_name_in_subject(subject));
}

std::vector<std::size_t> recovery_volumes_wanted(Conversation& c,
                                                 const std::vector<std::string>& subjects)
{
    std::vector<std::string> names;
    for (const auto& s : subjects)
        names.push_back(cleaned(file_name_in_subject(s)));
    posting_scope scope = scope_of(c);
    std::vector<std::size_t> wanted = recovery_volumes_wanted(scope, names);
    std::set<std::string> chosen, all;
    for (std::size_t i : wanted)
        chosen.insert(names[i]);
    for (const auto& n : names)
        all.insert(n);
    if (!all.empty())
        set_status_text(
            c.display, c.hwndStatusBar, 1,
            format_text("Fetching %zu of %zu recovery volumes", chosen.size(), all.size()));
    return wanted;
}

bool hold_back_volume(Conversation& c)
{
    if (!c.sm.fBinaryAttachments || !is_recovery_volume_subject(c.szSubject))
        return false;
    binary_scan& b = scan_of(c);
    if (b.held_decided)
        return false;
    b.held.push_back({c.an, c.szSubject, c.szSender, c.szMsgDate, {}, c.nLines});
    return true;
}

bool send_held_volume(Conversation& c)
{
    if (!c.binaries || c.binaries->held.empty())
        return false;
    binary_scan& b = *c.binaries;
    if (!b.held_decided) {
        b.held_decided = true;
        std::vector<std::string> subjects;
        for (const auto& h : b.held)
            subjects.push_back(h.subject);
        b.held_to_send = recovery_volumes_wanted(c, subjects);
    }
    if (b.held_sent >= b.held_to_send.size())
        return false;
    const auto& h = b.held[b.held_to_send[b.held_sent++]];
    c.an = h.number;
    copy_text_to(c.szSubject, h.subject);
    copy_text_to(c.szSender, h.sender);
    copy_text_to(c.szMsgDate, h.date);
    c.nLines = h.lines;
    c.search_match = 1;
    ++c.nMatches;
    send_command(c, c.sm.sockNews, "ARTICLE %llu\r\n", static_cast<unsigned long long>(c.an));
    return true;
}

bool set_part_wanted(Conversation& c)
{
    if (!c.sm.fBinaryAttachments)
        return true;
    std::optional<subject_part> set = parse_part_counter(c.szSubject);
    if (!set)
        return true;
    part_set_store& store = store_of(c);
    if (store.needs_part(set->set_key, c.szSender, set->part))
        return true;
    part_set_state st;
    std::string error;
    if (store.state(set->set_key, c.szSender, st, error) && !st.yenc && st.final_path.empty())
        return true; // maybe a whole file an earlier version took for a piece
    set_status_text(c.display, c.hwndStatusBar, 1,
                    format_text("Part %ld of %ld already here", set->part, set->total));
    return false;
}

// Like set_part_wanted, but for an article known only by the values passed in. c supplies just the
// folder and settings for the store.
bool set_part_needed(Conversation& c, const std::string& subject, const std::string& sender,
                     long part, long total)
{
    std::optional<subject_part> set = part_of_set(subject, part, total);
    if (!set)
        return true;
    return store_of(c).needs_part(set->set_key, sender, set->part);
}

bool nzb_file_already_here(Conversation& c, const std::string& subject, const std::string& sender,
                           long segments)
{
    // The file name is what stands between the first two quotes of the subject. Without a pair of
    // quotes, or with nothing between them, the answer is false and the file gets fetched.
    std::size_t open = subject.find('"');
    std::size_t close = open == std::string::npos ? open : subject.find('"', open + 1);
    if (close == std::string::npos || close == open + 1)
        return false;
    std::string path =
        attachment_folder(c) + "/" + cleaned(subject.substr(open + 1, close - open - 1));
    if (file_status(path.c_str()) != 0)
        return false;
    // Any part number would do to get at the set key; 1 is used. A subject that forms no set is a
    // single file, and its presence is enough.
    std::optional<subject_part> set = part_of_set(subject, 1, segments);
    if (!set)
        return true;
    part_set_state st;
    // An error from the store also gives false, so in doubt the file is fetched again.
    std::string error;
    // A set still known to the store is being completed or mended: not done.
    return !store_of(c).state(set->set_key, sender, st, error) && error.empty();
}

std::string binary_summary(Conversation& c)
{
    if (!c.binaries)
        return {};
    binary_scan& b = *c.binaries;
    finish_binary_article(c, true);
    std::vector<std::string> lines = b.problems;

    // par2: names restored, sets still missing parts repaired, the rest
    // checked (postings.h).
    posting_result checked;
    if (!b.saved.empty() || !b.sets.empty()) {
        posting_scope scope = scope_of(c);
        checked = check_postings(scope);
        for (const std::string& path : checked.placed) {
            // A set par2 completed: saved as any set is once whole.
            part_result done;
            done.final_path = path;
            set_completed(c, done);
        }
        b.saved = scope.saved;
    }
    for (auto& [id, seen] : b.sets) {
        part_set_state st;
        std::string error;
        std::string name = seen.name.empty() ? name_of_key(id.first) : seen.name;
        if (!b.store)
            break;
        if (checked.repaired_sets.count(id.first + "\n" + id.second))
            continue;
        if (!b.store->state(id.first, id.second, st, error)) {
            if (!error.empty())
                lines.push_back(name + ": " + error);
        } else if (st.final_path.empty() && st.total == 0) {
            // No post said how many parts: the bytes tell what is missing.
            std::vector<long> missing = st.missing(20);
            std::string parts = missing.empty()
                                    ? std::string()
                                    : ", part" + std::string(missing.size() == 1 ? " " : "s ") +
                                          list_numbers(missing) + " and any after part " +
                                          std::to_string(st.parts.rbegin()->first);
            lines.push_back(name + ": incomplete, " + std::to_string(st.size - st.covered()) +
                            " of " + std::to_string(st.size) + " bytes missing" + parts +
                            " (the parts here are kept for a later run)");
        } else if (st.final_path.empty()) {
            std::vector<long> missing = st.missing(20);
            long all = st.total - static_cast<long>(st.parts.size());
            lines.push_back(name + ": incomplete, part" + (all == 1 ? " " : "s ") +
                            list_numbers(missing, all - static_cast<long>(missing.size())) +
                            " of " + std::to_string(st.total) +
                            " missing (the parts here are kept for a later run)");
        }
        if (b.store->state(id.first, id.second, st, error) && !st.damaged().empty())
            lines.push_back(name + ": damaged, part" + (st.damaged().size() == 1 ? " " : "s ") +
                            list_numbers(st.damaged()));
    }
    bool repaired = false;
    for (const std::string& l : checked.lines) {
        lines.push_back(l);
        repaired = repaired || l.ends_with(": repaired");
    }
    if (repaired && b.store) {
        // The damaged parts are made good (the damaged lines above stay
        // to say which were): their records go, so that no later run
        // fetches a repost for them.
        for (auto& [id, seen] : b.sets)
            if (!seen.final_path.empty())
                b.store->forget(id.first, id.second);
    }
    if (c.post.unpack && (!b.saved.empty() || !b.sets.empty()))
        unpack_after_check(c, checked, lines);
    std::string out;
    for (const std::string& l : lines) {
        out += (out.empty() ? "" : "; ") + l;
        append_log(c, l);
    }
    c.binaries.reset();
    return out;
}

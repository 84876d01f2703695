// Multi-part sets on disk: the state file, receiving parts into the work
// file, completing and repairing. The format and the rules are in
// part_sets.h.
#include "extract/part_sets.h"
#include "protocol/numbers.h"

#include "platform/file_write.h"
#include "platform/fs.h"
#include "platform/work_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Takes the decoded parts of a split posting, one by one and in any order, and puts the joined
// file in place once nothing is missing. receive checks a part against its set and opens the file
// it goes to, write adds its bytes, and finish records it in the set's state and, after the last
// part, hands over to complete. yEnc parts go straight to their offsets; uuencode parts are
// appended as they arrive and joined in part order at the end. States not yet due on disk wait in
// pending_, which is looked at before the state file. Data is synced before a state on disk claims
// it.
constexpr std::size_t MAX_STATE = 64u << 20; // far above 1,000,000 part lines
// Most bytes taken for one uuencode part, 1 GiB. A yEnc part is limited by its own range instead.
constexpr std::uint64_t MAX_UU_PART = 1u << 30;
constexpr std::size_t COPY_CHUNK = 1u << 20;

std::string errno_text(int e)
{
    // Copied into a string at once, since a later strerror call may overwrite the text.
    return std::strerror(e);
}

// "cannot VERB PATH: REASON", or the link message when a link stood there.
std::string file_failure(const char* verb, const std::string& path, int e)
{
    if (e == ELOOP)
        return link_refused_text(path);
    return std::string("cannot ") + verb + " " + path + ": " + errno_text(e);
}

// Turns a value into a single word without blanks or newlines, so that split_words and the line
// format hold for any input: "a b%" becomes ":a%20b%25". The leading colon keeps an empty value a
// word (":") and tells a value "-" (":-") from the bare "-" that stands for no value.
std::string escape_value(std::string_view v)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out = ":";
    for (char ch : v) {
        // Unsigned, because a plain char above 0x7f may be negative: it would then pass the test
        // for control bytes and give a wrong index into hex. Such bytes are written as they are.
        auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7f || c == '%') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

// The reverse of escape_value. False when the colon is missing, when a '%' lacks its two digits or
// when they are not hex; out may then hold the part decoded so far.
bool unescape_value(std::string_view v, std::string& out)
{
    if (v.empty() || v[0] != ':')
        return false;
    out.clear();
    for (std::size_t i = 1; i < v.size(); ++i) {
        if (v[i] != '%') {
            out += v[i];
            continue;
        }
        // Both digits must lie inside the value: in ":%4" the '%' is at 1 and 1 + 2 is the size,
        // 3, so it is refused.
        if (i + 2 >= v.size())
            return false;
        int a = hex_digit_value(v[i + 1]);
        int b = hex_digit_value(v[i + 2]);
        if (a < 0 || b < 0)
            return false;
        out += static_cast<char>(a << 4 | b);
        i += 2;
    }
    return true;
}

// Reads plain decimal digits up to max; signs, blanks and an empty text are refused, and out is
// set only on success.
bool parse_u64(std::string_view v, std::uint64_t max, std::uint64_t& out)
{
    // 19 digits cannot overflow 64 bits (the largest is just under 10^19, the type holds about 1.8
    // * 10^19), so the loop needs no check of its own. A number with more digits is refused, even
    // if they are leading zeros.
    if (v.empty() || v.size() > 19)
        return false;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > max)
        return false;
    out = n;
    return true;
}

// Exactly eight digits, as hex32 writes them, so a checksum cut short is not read as a smaller
// number.
bool parse_hex32(std::string_view v, std::uint32_t& out)
{
    if (v.size() != 8)
        return false;
    std::uint32_t n = 0;
    for (char c : v) {
        int d = hex_digit_value(c);
        if (d < 0)
            return false;
        n = n << 4 | static_cast<unsigned>(d);
    }
    out = n;
    return true;
}

std::string hex32(std::uint32_t v)
{
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

// Splits at each single space. Two spaces in a row give an empty word, which the word counts in
// parse_part_state then refuse; an empty line gives no words. The views point into line and live
// no longer than its text.
std::vector<std::string_view> split_words(std::string_view line)
{
    std::vector<std::string_view> w;
    std::size_t i = 0;
    while (i < line.size()) {
        std::size_t j = line.find(' ', i);
        if (j == std::string_view::npos)
            j = line.size();
        w.push_back(line.substr(i, j - i));
        i = j + 1;
    }
    return w;
}

// Hashes both texts into the number that names a set's files. Files already on disk are found by
// it, so any change here would orphan the sets that are under way.
std::uint64_t fnv1a(std::string_view a, std::string_view b)
{
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&](std::string_view s) {
        for (unsigned char c : s) {
            h ^= c;
            h *= 1099511628211ull;
        }
    };
    mix(a);
    // A zero byte between the two keeps ("ab", "c") and ("a", "bc") apart. The length is given
    // because a view made from "\0" alone would be empty.
    mix(std::string_view("\0", 1));
    mix(b);
    return h;
}

// The first offset after all recorded parts, 0 when there are none. uuencode parts are appended
// here, so bytes that no record claims, such as those of an abandoned part, are simply written
// over.
std::uint64_t data_end(const part_set_state& s)
{
    std::uint64_t end = 0;
    for (const auto& [n, r] : s.parts)
        end = std::max(end, r.offset + r.length);
    return end;
}

// Copies length bytes from one file to another.
int copy_range(positional_file& from, std::uint64_t from_offset, positional_file& to,
               std::uint64_t to_offset, std::uint64_t length)
{
    // At most one chunk is held in memory. A length of 0 gives an empty buffer, and the loop does
    // not run.
    std::vector<unsigned char> buf(
        static_cast<std::size_t>(std::min<std::uint64_t>(length, COPY_CHUNK)));
    while (length > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buf.size()));
        std::size_t got = 0;
        if (int e = from.read_at(from_offset, std::span(buf.data(), want), got))
            return e;
        if (got != want)
            return EIO; // the file is shorter than its state says
        if (int e = to.write_at(to_offset, std::span(buf.data(), got)))
            return e;
        from_offset += got;
        to_offset += got;
        length -= got;
    }
    return 0;
}

} // namespace

std::vector<long> part_set_state::damaged() const
{
    std::vector<long> d;
    for (const auto& [n, r] : parts)
        if (r.damaged)
            d.push_back(n);
    return d;
}

std::uint64_t part_set_state::covered() const
{
    std::uint64_t n = 0;
    for (const auto& [number, r] : parts)
        n += r.length;
    return n;
}

// Part numbers not here, lowest first and at most limit of them. Without a known count only the
// gaps below the highest part held can be named: with parts 1 and 4 here it gives 2 and 3. Damaged
// parts count as here; damaged() lists those.
std::vector<long> part_set_state::missing(std::size_t limit) const
{
    std::vector<long> m;
    long last = total > 0 ? total : (parts.empty() ? 0 : parts.rbegin()->first);
    for (long n = 1; n <= last && m.size() < limit; ++n)
        if (parts.find(n) == parts.end())
            m.push_back(n);
    return m;
}

// Tells whether the set is whole once this part is recorded. finish syncs the data on this answer,
// and completes on still_missing, so the two must agree: where still_missing will say 0, this must
// say true. With a total of 5 and four other parts held, a new part gives 5 and is the last; in a
// yEnc set of 300 bytes with 200 covered, a new part of 100 bytes is.
bool part_set_state::whole_with(long number, std::uint64_t length) const
{
    long count = static_cast<long>(parts.size() + (parts.count(number) ? 0 : 1));
    if (total > 0 && count >= total)
        return true;
    // yEnc parts never overlap (receive refuses that): bytes that add up to
    // the size cover it.
    return yenc && !parts.count(number) && covered() + length == size;
}

// How many parts are still to come; 0 lets finish complete the set. For yEnc the bytes decide
// first, so a set whose ranges fill the file is whole even when its count is unknown or higher
// than the parts held.
long part_set_state::still_missing() const
{
    if (yenc && covered() == size)
        return 0;
    if (total > 0)
        return std::max(0L, total - static_cast<long>(parts.size()));
    return 1; // the count is not known: at least one
}

// Writes the text that parse_part_state reads back; the two must change together. The heading
// fields come before the parts, and kind before total, because the parser relies on both.
std::string format_part_state(const part_set_state& s)
{
    std::string t = "kestrova part set 1\n";
    t += "key " + escape_value(s.set_key) + "\n";
    t += "sender " + escape_value(s.sender) + "\n";
    t += std::string("kind ") + (s.yenc ? "yenc" : "uu") + "\n";
    t += "total " + std::to_string(s.total) + "\n";
    t += "size " + std::to_string(s.size) + "\n";
    t += "name " + escape_value(s.name) + "\n";
    t += "file-crc " + (s.file_crc ? hex32(*s.file_crc) : std::string("-")) + "\n";
    t += "final " + (s.final_path.empty() ? std::string("-") : escape_value(s.final_path)) + "\n";
    for (const auto& [n, r] : s.parts)
        t += "part " + std::to_string(n) + " " + std::to_string(r.offset) + " " +
             std::to_string(r.length) + " " + hex32(r.crc) + (r.damaged ? " damaged\n" : " ok\n");
    return t;
}

// Reads a state strictly: an unknown line, a wrong word count or a number out of range fails the
// whole text. On failure s may be half filled and must not be used; error gives the line, counted
// from 1.
bool parse_part_state(std::string_view text, part_set_state& s, std::string& error)
{
    s = part_set_state{};
    long line_number = 0;
    unsigned seen = 0; // a bit per heading field
    auto bad = [&](const char* what) {
        error = "line " + std::to_string(line_number) + ": " + what;
        return false;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t nl = text.find('\n', i);
        // Each line is written with its newline, so a last line without one means the text was cut
        // off, even if what is left of it would parse.
        if (nl == std::string_view::npos)
            return bad("the file is cut short");
        std::string_view line = text.substr(i, nl - i);
        i = nl + 1;
        ++line_number;
        if (line_number == 1) {
            if (line != "kestrova part set 1")
                return bad("not a part set state file of this version");
            continue;
        }
        auto w = split_words(line);
        if (w.size() < 2)
            return bad("malformed line");
        std::uint64_t n = 0;
        if (w[0] == "key" && w.size() == 2 && unescape_value(w[1], s.set_key)) {
            seen |= 1;
        } else if (w[0] == "sender" && w.size() == 2 && unescape_value(w[1], s.sender)) {
            seen |= 2;
        } else if (w[0] == "kind" && w.size() == 2 && (w[1] == "yenc" || w[1] == "uu")) {
            s.yenc = w[1] == "yenc";
            // One bit for each of the eight heading fields, 1 to 128, which add up to 255 when all
            // have been seen.
            seen |= 4;
        } else if (w[0] == "total" && w.size() == 2 &&
                   parse_u64(w[1], static_cast<std::uint64_t>(YENC_MAX_PARTS), n) &&
                   (n >= 1 || ((seen & 4) && s.yenc))) {
            s.total = static_cast<long>(n);
            seen |= 8;
        } else if (w[0] == "size" && w.size() == 2 && parse_u64(w[1], YENC_MAX_FILE_SIZE, s.size)) {
            seen |= 16;
        } else if (w[0] == "name" && w.size() == 2 && unescape_value(w[1], s.name)) {
            seen |= 32;
        } else if (w[0] == "file-crc" && w.size() == 2) {
            std::uint32_t c = 0;
            if (w[1] != "-" && !parse_hex32(w[1], c))
                return bad("malformed file-crc");
            if (w[1] != "-")
                s.file_crc = c;
            seen |= 64;
        } else if (w[0] == "final" && w.size() == 2) {
            if (w[1] != "-" && !unescape_value(w[1], s.final_path))
                return bad("malformed final path");
            seen |= 128;
        } else if (w[0] == "part" && w.size() == 6 && seen == 255) {
            std::uint64_t number, offset, length;
            part_record r;
            std::uint64_t most = static_cast<std::uint64_t>(s.total > 0 ? s.total : YENC_MAX_PARTS);
            if (!parse_u64(w[1], most, number) || number == 0 ||
                !parse_u64(w[2], YENC_MAX_FILE_SIZE, offset) ||
                !parse_u64(w[3], YENC_MAX_FILE_SIZE, length) || !parse_hex32(w[4], r.crc) ||
                (w[5] != "ok" && w[5] != "damaged"))
                return bad("malformed part line");
            r.offset = offset;
            r.length = length;
            r.damaged = w[5] == "damaged";
            // emplace does not replace a record, so a repeated number shows up here instead of the
            // later line quietly winning.
            if (!s.parts.emplace(static_cast<long>(number), r).second)
                return bad("a part listed twice");
        } else {
            return bad("malformed line");
        }
    }
    if (seen != 255) {
        line_number = 0;
        return bad("fields are missing");
    }
    return true;
}

// The common stem of a set's files: the work file has this name, the others add ".state",
// ".repost" or ".join". Two sets can share a hash; load_state finds that out by comparing the key
// and sender kept in the state.
std::string part_set_store::work_name(const std::string& set_key, const std::string& sender)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, ".kestrova-part-%016llx",
                  static_cast<unsigned long long>(fnv1a(set_key, sender)));
    return buf;
}

part_set_store::part_set_store(std::string folder, final_path_fn final_path)
    : folder_(std::move(folder)), final_path_(std::move(final_path))
{
}

// Opens the folder on first use and keeps it open; later calls return 0 at once. A failure is not
// remembered, so a folder made in the meantime is found by the next call.
int part_set_store::open_folder() const
{
    if (folder_fd_.is_open())
        return 0;
    return folder_fd_.open(folder_);
}

namespace {

enum class load_result { none, loaded, unreadable };

// Reads and checks a set's state file. none means there is no such file, and a set may be begun;
// unreadable means that something stands there which must not be written over, with the reason in
// error. s is to be used only after loaded.
load_result load_state(const folder_handle& folder, const std::string& name, const std::string& key,
                       const std::string& sender, part_set_state& s, std::string& error,
                       bool* link = nullptr)
{
    std::string path = folder.path_of(name);
    std::string text;
    int e = read_small_file(folder, name, text, MAX_STATE);
    if (e == ENOENT)
        return load_result::none;
    if (e == ELOOP) {
        // Never read through a link: what it points to could claim any part.
        error = link_refused_text(path);
        if (link)
            *link = true;
        return load_result::unreadable;
    }
    if (e != 0) {
        error = "cannot read " + path + ": " + errno_text(e);
        return load_result::unreadable;
    }
    std::string why;
    if (!parse_part_state(text, s, why)) {
        error = path + " is damaged (" + why + "); its set is left as it is";
        return load_result::unreadable;
    }
    // The file name holds only a hash, so the full key and sender decide whether this is really
    // the set asked for. Without the check, parts of two postings could end up in one file.
    if (s.set_key != key || s.sender != sender) {
        error = path + " belongs to another set with the same hash; this set is left out";
        return load_result::unreadable;
    }
    return load_result::loaded;
}

} // namespace

// Gives the set's current state. False with an empty error means there is no such set; false with
// a text means it could not be read. Callers such as needs_part depend on that difference.
bool part_set_store::state(const std::string& set_key, const std::string& sender,
                           part_set_state& out, std::string& error) const
{
    error.clear();
    std::string name = work_name(set_key, sender) + ".state";
    std::string path = path_join(folder_, name);
    // A held state is newer than the file on disk, so it must win; reading the disk here would
    // bring back a state without the latest parts.
    if (auto it = pending_.find(path); it != pending_.end()) {
        out = it->second.state;
        return true;
    }
    if (int e = open_folder()) {
        if (e == ENOENT)
            return false; // no folder yet: no set either
        error = "cannot open " + folder_ + ": " + errno_text(e);
        return false;
    }
    return load_state(folder_fd_, name, set_key, sender, out, error) == load_result::loaded;
}

// Writes out the held states, syncing each work file before the state that claims its bytes. A
// failure in one set does not stop the others; error keeps the first one. All held states are
// dropped afterwards, so a set that failed is left with the state file it had on disk.
bool part_set_store::flush(std::string& error)
{
    error.clear();
    for (auto& [path, p] : pending_) {
        std::string stem = path.substr(0, path.size() - 6); // without ".state"
        positional_file data;
        int e = open_folder();
        // Opened as existing only: a held state claims bytes in this file, and creating an empty
        // one in its place would make that claim false.
        if (e == 0)
            e = data.open(folder_fd_, name_of_path(stem), positional_file::open_how::existing);
        if (e == 0)
            e = data.sync();
        data.close();
        if (e != 0) {
            if (error.empty())
                error = file_failure("flush", stem, e);
            continue;
        }
        replacement_file out;
        if ((!out.begin(path) || !out.file().write(format_part_state(p.state)) || !out.commit()) &&
            error.empty())
            error = "cannot write " + path + ": " + out.message();
    }
    pending_.clear();
    return error.empty();
}

// Last chance to write the held states. The error is lost here, so a caller that wants to know
// calls flush first.
part_set_store::~part_set_store()
{
    std::string error;
    flush(error);
}

// Whether a part is worth fetching: it is not here, or its copy is damaged. A set whose state
// cannot be read gives false, so nothing is fetched for it.
bool part_set_store::needs_part(const std::string& set_key, const std::string& sender,
                                long part) const
{
    part_set_state s;
    std::string error;
    if (!state(set_key, sender, s, error))
        return error.empty(); // unknown: needed; unreadable: leave it alone
    auto it = s.parts.find(part);
    return it == s.parts.end() || it->second.damaged;
}

// Forgets one part, so that it counts as missing again. Only the record goes; its bytes stay in
// the work file, unclaimed. True also when there was nothing to drop: no such set, no such part,
// or a file already in place.
bool part_set_store::drop_part(const std::string& set_key, const std::string& sender, long part,
                               std::string& error)
{
    part_set_state s;
    if (!state(set_key, sender, s, error))
        return error.empty();
    if (!s.final_path.empty() || s.parts.erase(part) == 0)
        return true;
    if (s.parts.empty()) {
        // A set without parts has nothing worth keeping, so its files go too.
        forget(set_key, sender);
        return true;
    }
    std::string path = path_join(folder_, work_name(set_key, sender)) + ".state";
    if (auto held = pending_.find(path); held != pending_.end()) {
        // Only the state is exchanged; the byte counts held beside it stay, as they describe data
        // already written to the work file.
        held->second.state = s;
        return true;
    }
    replacement_file out;
    if (!out.begin(path) || !out.file().write(format_part_state(s)) || !out.commit()) {
        error = "cannot write " + path + ": " + out.message();
        return false;
    }
    return true;
}

void part_set_store::forget(const std::string& set_key, const std::string& sender)
{
    std::string work = work_name(set_key, sender);
    pending_.erase(path_join(folder_, work) + ".state");
    if (open_folder() != 0)
        return;
    // The state goes first: if the run ends in between, a work file without a state is left, which
    // receive clears away when the set is begun again. The other order could leave a state that
    // claims bytes of a file that is gone.
    for (const char* suffix : {".state", "", ".repost", ".join"})
        folder_fd_.remove(work + suffix);
}

// What one part needs while it is received. state is a copy taken by receive, and save puts the
// whole of it back, so a receiver of a set must end before the next one for that set is asked for;
// otherwise the later save would lose the other's part. The store must outlive it.
struct part_receiver::impl {
    part_set_store* store = nullptr;
    std::string stem;     // folder/.kestrova-part-H, for messages
    std::string work;     // .kestrova-part-H, its name in the folder
    part_set_state state; // as loaded (or new)
    incoming_part part;
    bool repost = false; // receiving into stem.repost
    positional_file file;
    std::uint64_t offset = 0; // where the bytes go in `file`
    std::uint64_t limit = 0;  // most bytes taken
    std::uint64_t written = 0;
    bool overflow = false;
    std::string error;
    bool ended = false;

    std::string state_path() const { return stem + ".state"; }
    const folder_handle& folder() const { return store->folder_fd_; }

    // A failed result still lists the damaged parts, so the caller knows the state of the set.
    part_result fail(std::string why)
    {
        part_result r;
        r.outcome = set_outcome::failed;
        r.error = std::move(why);
        r.damaged = state.damaged();
        return r;
    }
    // A failure to open, create or write a file of the set.
    part_result fail_on(const char* verb, const std::string& path, int e)
    {
        part_result r = fail(file_failure(verb, path, e));
        r.link_found = e == ELOOP;
        return r;
    }

    part_result finish(bool crc_ok, std::uint32_t crc, std::optional<std::uint32_t> file_crc);
    part_result complete(part_result r);
    // Between the batch points (durable false) the state is only held in
    // the store; else it is rewritten whole under a hidden temporary name,
    // made durable, renamed over the old one: a crash leaves the old state
    // or the new.
    part_result save(part_result r, bool durable = true, part_set_store::pending_set held = {})
    {
        if (!durable) {
            held.state = state;
            store->pending_[state_path()] = std::move(held);
            return r;
        }
        // The held copy must go, or lookups would prefer it to the newer file written here.
        store->pending_.erase(state_path());
        replacement_file out;
        if (!out.begin(state_path()) || !out.file().write(format_part_state(state)) ||
            !out.commit()) {
            bool link = folder().is_link(work + ".state");
            part_result f =
                fail(link ? out.message() : "cannot write " + state_path() + ": " + out.message());
            f.link_found = link;
            return f;
        }
        return r;
    }
    // 0 or the errno.
    int remove_state()
    {
        // Both places are cleared: a state left in pending_ would be written out again by a later
        // flush.
        store->pending_.erase(state_path());
        return folder().remove(work + ".state");
    }
};

// Checks a part and opens the file it will be written to. Changes to the set (a count learnt, a
// name) are made in the receiver's own copy and reach the store only through finish, so a refused
// or abandoned part leaves the set's record as it was.
part_set_store::receive_status part_set_store::receive(const incoming_part& p,
                                                       std::unique_ptr<part_receiver>& receiver,
                                                       std::string& why)
{
    receiver.reset();
    why.clear();
    // A yEnc part may come without a count (total 0): its ranges tell when
    // the file is whole. A uuencode part has nothing else to go by.
    bool count_known = p.total >= 2;
    if ((!count_known && !(p.yenc && p.total == 0)) || p.total > YENC_MAX_PARTS || p.part < 1 ||
        p.part > (count_known ? p.total : YENC_MAX_PARTS)) {
        why = "part " + std::to_string(p.part) + " of " + std::to_string(p.total) +
              " is no part of a set";
        return receive_status::refused;
    }
    // begin and end count from 1 and both are included, so begin 1 and end 100 are the first 100
    // bytes.
    if (p.yenc && (p.file_size == 0 || p.file_size > YENC_MAX_FILE_SIZE || p.begin == 0 ||
                   p.end < p.begin || p.end > p.file_size)) {
        why = "part " + std::to_string(p.part) + " lies outside its file (begin " +
              std::to_string(p.begin) + ", end " + std::to_string(p.end) + ", size " +
              std::to_string(p.file_size) + ")";
        return receive_status::refused;
    }
    if (int e = open_folder()) {
        why = "cannot open " + folder_ + ": " + errno_text(e);
        return receive_status::refused;
    }
    auto m = std::make_unique<part_receiver::impl>();
    m->store = this;
    m->work = work_name(p.set_key, p.sender);
    m->stem = path_join(folder_, m->work);
    m->part = p;
    std::string error;
    bool link = false;
    auto held = pending_.find(m->state_path());
    bool is_new = false;
    // The comma expression copies a held state and yields loaded; only without one is the state
    // file read.
    switch (held != pending_.end() ? (m->state = held->second.state, load_result::loaded)
                                   : load_state(folder_fd_, m->work + ".state", p.set_key, p.sender,
                                                m->state, error, &link)) {
    case load_result::unreadable:
        why = error;
        return link ? receive_status::link_found : receive_status::refused;
    case load_result::none:
        m->state.set_key = p.set_key;
        m->state.sender = p.sender;
        m->state.yenc = p.yenc;
        m->state.total = p.total;
        m->state.size = p.yenc ? p.file_size : 0;
        m->state.name = p.name;
        is_new = true;
        break;
    case load_result::loaded:
        break;
    }
    part_set_state& s = m->state;
    if (s.yenc != p.yenc) {
        why = "part " + std::to_string(p.part) + " is encoded differently from the rest of its set";
        return receive_status::refused;
    }
    if (s.total == 0 && p.total > 0) {
        // The count learnt from a later part (its subject or its NZB).
        if (!s.parts.empty() && s.parts.rbegin()->first > p.total) {
            why = "part " + std::to_string(p.part) + " says the set has " +
                  std::to_string(p.total) + " parts, but part " +
                  std::to_string(s.parts.rbegin()->first) + " is here";
            return receive_status::refused;
        }
        s.total = p.total;
    }
    if (p.total > 0 && s.total != p.total) {
        why = "part " + std::to_string(p.part) + " says the set has " + std::to_string(p.total) +
              " parts, earlier parts said " + std::to_string(s.total);
        return receive_status::refused;
    }
    if (p.yenc && s.size != p.file_size) {
        why = "part " + std::to_string(p.part) + " says the file has " +
              std::to_string(p.file_size) + " bytes, earlier parts said " + std::to_string(s.size);
        return receive_status::refused;
    }
    // The first name given is kept; later parts with other names do not change it.
    if (s.name.empty())
        s.name = p.name;
    auto it = s.parts.find(p.part);
    // A good copy is not replaced. Past this point the part is either new or here with damage.
    if (it != s.parts.end() && !it->second.damaged)
        return receive_status::already_have;
    if (p.yenc) {
        std::uint64_t b = p.begin - 1;
        // From the 1-based inclusive range to an offset and a length: begin 101 and end 200 give
        // offset 100 and length 100.
        std::uint64_t len = p.end - p.begin + 1;
        // A second copy must cover the same bytes, as it is copied over the first one's place and
        // the record keeps that range.
        if (it != s.parts.end() && (it->second.offset != b || it->second.length != len)) {
            why = "the second copy of part " + std::to_string(p.part) +
                  " covers other bytes than the first";
            return receive_status::refused;
        }
        for (const auto& [n, r] : s.parts) {
            // The ranges are half open, so neighbours do not clash: a part at 100 beside one of
            // [0, 100) passes, one at 99 does not.
            if (n != p.part && b < r.offset + r.length && r.offset < b + len) {
                why = "part " + std::to_string(p.part) + " overlaps part " + std::to_string(n);
                return receive_status::refused;
            }
        }
        m->offset = b;
        m->limit = len;
    } else {
        m->offset = data_end(s);
        m->limit = MAX_UU_PART;
    }
    // Only a damaged part can still be in the records here. Its second copy goes to a file of its
    // own first, so that a copy which proves just as bad does not spoil the first.
    m->repost = it != s.parts.end();
    std::string target = m->repost ? m->work + ".repost" : m->work;
    using how = positional_file::open_how;
    int e = 0;
    if (m->repost) {
        folder_fd_.remove(target); // a copy left from a run that broke off
        m->offset = 0;
        e = m->file.open(folder_fd_, target, how::create_new);
    } else if (!s.final_path.empty()) {
        return receive_status::already_have; // complete: every part is there
    } else {
        if (p.yenc && s.parts.empty()) {
            // A set begun now: the whole file is to fit beside what is there.
            long long room = free_space(folder_.c_str());
            // A negative answer gives no figure to compare, and the part is then taken without
            // this check.
            if (room >= 0 && static_cast<std::uint64_t>(room) < s.size) {
                why = "its file is to have " + std::to_string(s.size) + " bytes and " + folder_ +
                      " has " + std::to_string(room) + " bytes free";
                return receive_status::no_room;
            }
        }
        if (is_new) {
            // A new set's work file is made anew. A file of that name that no
            // state claims is what a run killed before its first state left.
            e = m->file.open(folder_fd_, target, how::create_new);
            if (e == EEXIST && folder_fd_.remove(target) == 0)
                e = m->file.open(folder_fd_, target, how::create_new);
        } else {
            e = m->file.open(folder_fd_, target, how::may_create);
        }
    }
    if (e != 0) {
        why = file_failure("open", path_join(folder_, target), e);
        return e == ELOOP ? receive_status::link_found : receive_status::refused;
    }
    receiver.reset(new part_receiver());
    receiver->impl_ = std::move(m);
    return receive_status::accepted;
}

// A receiver dropped without finish leaves no record of its part.
part_receiver::~part_receiver()
{
    if (impl_ && !impl_->ended)
        abandon();
}

// Writes the next bytes of the part. After a write error it refuses all further bytes, and finish
// reports that error.
bool part_receiver::write(std::span<const unsigned char> bytes)
{
    impl& m = *impl_;
    if (!m.error.empty() || m.ended)
        return false;
    // What goes beyond the limit is cut off, so a part cannot run into its neighbour's bytes: with
    // a limit of 100 and 90 written, a block of 20 adds 10 and sets overflow, which makes the part
    // damaged. The call still succeeds, so the caller can read on to the end.
    std::uint64_t room = m.limit - std::min(m.written, m.limit);
    if (bytes.size() > room) {
        m.overflow = true;
        bytes = bytes.subspan(0, static_cast<std::size_t>(room));
    }
    if (int e = m.file.write_at(m.offset + m.written, bytes)) {
        m.error = "cannot write part " + std::to_string(m.part.part) + " into " + m.stem +
                  (m.repost ? ".repost: " : ": ") + errno_text(e);
        return false;
    }
    m.written += bytes.size();
    return true;
}

// Ends the part without recording it. Bytes already in the work file can stay: no record claims
// them, and the next part for that place writes over them.
void part_receiver::abandon()
{
    impl& m = *impl_;
    if (m.ended)
        return;
    m.ended = true;
    m.file.close();
    if (m.repost)
        m.folder().remove(m.work + ".repost");
}

// Ends the receiver whatever the result. impl::finish needs the file still open, for the sync, the
// copy and the check before the move, so it is closed only afterwards; the second copy's file is
// then of no more use.
part_result part_receiver::finish(bool crc_ok, std::uint32_t crc,
                                  std::optional<std::uint32_t> file_crc)
{
    impl& m = *impl_;
    if (m.ended)
        return m.fail("part " + std::to_string(m.part.part) + " was already finished");
    part_result r = m.finish(crc_ok, crc, file_crc);
    m.ended = true;
    m.file.close();
    if (m.repost)
        m.folder().remove(m.work + ".repost");
    return r;
}

part_result part_receiver::impl::finish(bool crc_ok, std::uint32_t crc,
                                        std::optional<std::uint32_t> whole_crc)
{
    if (!error.empty())
        return fail(error);
    bool damaged = !crc_ok || overflow || (part.yenc && written != limit);
    // A yEnc part that came short is recorded with its full range: 60 bytes of a range of 100 give
    // length 100 and damaged. The set can then still cover the file, and a second copy has a place
    // to go. A uuencode part states no range, so what was written counts.
    std::uint64_t length = part.yenc ? limit : written;
    // The first whole-file checksum is kept; a later part does not change it.
    if (whole_crc && !state.file_crc)
        state.file_crc = whole_crc;
    part_result r;
    bool durable = true;
    part_set_store::pending_set next;
    if (!repost) {
        // The data before the state that claims it; the last part of a set
        // is always a sync point.
        auto held = store->pending_.find(state_path());
        if (held != store->pending_.end()) {
            next.unsynced = held->second.unsynced;
            next.unstarted_begin = held->second.unstarted_begin;
            next.unstarted_end = held->second.unstarted_end;
            next.unstarted = held->second.unstarted;
        }
        next.unsynced += length;
        // Syncing for each part would be slow, so it is done once enough bytes have gathered, or
        // when this part makes the set whole and the file is about to be moved.
        durable =
            next.unsynced >= part_set_store::SYNC_EVERY || state.whole_with(part.part, length);
        if (durable) {
            if (int e = file.sync())
                return fail_on("flush", stem, e);
        } else if (length > 0) {
            // The range spans all parts since the last writeback: after [0, 100) and [300, 400) it
            // is [0, 400), while unstarted counts only the 200 bytes written. Starting the
            // writeback early leaves less to do for the next sync.
            if (next.unstarted == 0) {
                next.unstarted_begin = offset;
                next.unstarted_end = offset + length;
            } else {
                next.unstarted_begin = std::min(next.unstarted_begin, offset);
                next.unstarted_end = std::max(next.unstarted_end, offset + length);
            }
            next.unstarted += length;
            if (next.unstarted >= part_set_store::WRITEBACK_EVERY) {
                if (int e = file.start_writeback(next.unstarted_begin,
                                                 next.unstarted_end - next.unstarted_begin))
                    return fail("cannot write " + stem + ": " + errno_text(e));
                next.unstarted = 0;
            }
        }
        // Recorded only after the sync above has succeeded where one was due, so a failure there
        // returns with the part unrecorded.
        state.parts[part.part] = part_record{offset, length, crc, damaged};
        r.outcome = set_outcome::stored;
    } else {
        part_record& rec = state.parts[part.part];
        r.outcome = state.final_path.empty() ? set_outcome::stored : set_outcome::completed;
        if (!state.final_path.empty())
            r.final_path = path_join(store->folder_, name_of_path(state.final_path));
        // Nothing is copied or saved here, so the first copy and its record stay as they were.
        if (damaged) {
            r.damaged = state.damaged();
            r.missing = state.still_missing();
            r.error = "the second copy of part " + std::to_string(part.part) +
                      " is damaged too; the first is kept";
            return r;
        }
        // Copy the good copy over the damaged one: into the placed file, or
        // the work file (a uuencode part not yet joined goes to its end).
        // The placed file is looked for by its name in the set's folder only.
        std::string name = state.final_path.empty() ? work : name_of_path(state.final_path);
        std::string target = path_join(store->folder_, name);
        std::uint64_t to = rec.offset;
        // Before the join a second uuencode copy may have another length, so it goes to the end of
        // the work file. The first copy's bytes stay there unclaimed, and the join skips them
        // because it goes by the records.
        if (!part.yenc && state.final_path.empty())
            to = data_end(state);
        else if (!part.yenc && length != rec.length)
            return fail("the second copy of part " + std::to_string(part.part) +
                        " has another length than the first, and the file is already joined");
        positional_file out;
        if (int e = out.open(folder(), name, positional_file::open_how::existing))
            return fail_on("open", target, e);
        if (int e = copy_range(file, 0, out, to, length))
            return fail("cannot copy the second copy of part " + std::to_string(part.part) +
                        " into " + target + ": " + errno_text(e));
        if (int e = out.sync())
            return fail("cannot flush " + target + ": " + errno_text(e));
        if (int e = out.close())
            return fail("cannot close " + target + ": " + errno_text(e));
        // The record turns good only now, after the copy is flushed and closed; a failure before
        // this returns without saving it as good.
        rec = part_record{to, length, crc, false};
        if (!state.final_path.empty()) {
            r.outcome = set_outcome::repaired;
            r.damaged = state.damaged();
            // With the last damaged part replaced, nothing is left to repair in the placed file,
            // and the state has done its work.
            if (r.damaged.empty()) {
                if (int e = remove_state())
                    return fail("cannot remove " + state_path() + ": " + errno_text(e));
                return r;
            }
            return save(r);
        }
    }
    r.damaged = state.damaged();
    r.missing = state.still_missing();
    // Saved before completing, so that a failed move leaves a state that
    // knows every part.
    r = save(r, durable, next);
    if (r.outcome == set_outcome::failed || r.missing > 0)
        return r;
    return complete(r);
}

// Puts a whole set's file in place. yEnc moves the work file itself; uuencode first builds a
// joined file beside it. Errors before the move return with the state file as it is on disk, so
// the records still describe the work file. A set with damaged parts is placed too and keeps its
// state for later copies.
part_result part_receiver::impl::complete(part_result r)
{
    std::string source = stem;
    positional_file joined; // uuencode: the parts joined, open until it is in place
    if (state.yenc) {
        std::uint64_t covered = state.covered();
        // The parts can all be here by count and still leave a gap, or differ from the size, as
        // the count and the ranges are separate claims. Such a file is not put in place.
        if (covered != state.size) {
            part_result f = save(r);
            if (f.outcome == set_outcome::failed)
                return f;
            return fail("every part is there, but they cover " + std::to_string(covered) +
                        " of the file's " + std::to_string(state.size) + " bytes");
        }
        // The whole-file checksum is worked out from the parts' own ones, without reading the file
        // again. That makes sense only when no part is damaged.
        if (state.file_crc && r.damaged.empty()) {
            std::vector<const part_record*> order;
            for (const auto& [n, rec] : state.parts)
                order.push_back(&rec);
            // By offset, not by number: joining checksums depends on the order of the bytes, and
            // nothing here demands that the part numbers follow it.
            std::sort(order.begin(), order.end(), [](const part_record* a, const part_record* b) {
                return a->offset < b->offset;
            });
            std::uint32_t c = 0;
            for (const part_record* rec : order)
                c = crc32_join(c, rec->crc, rec->length);
            // A mismatch is only reported; the file is still put in place.
            r.file_crc_bad = c != *state.file_crc;
        }
    } else {
        // Join the uuencode parts in part order.
        source = stem + ".join";
        positional_file data;
        folder().remove(work + ".join"); // a join left from a run that broke off
        if (int e = data.open(folder(), work, positional_file::open_how::existing))
            return fail_on("open", stem, e);
        if (int e = joined.open(folder(), work + ".join", positional_file::open_how::create_new))
            return fail_on("create", source, e);
        std::uint64_t at = 0;
        std::map<long, part_record> placed;
        for (const auto& [n, rec] : state.parts) {
            if (int e = copy_range(data, rec.offset, joined, at, rec.length))
                return fail("cannot join the parts into " + source + ": " + errno_text(e));
            // New records with the places in the joined file. If part 2 came first with 45 bytes
            // and then part 1 with 60, they lie at 0 and 45 in the work file, but at 60 and 0 in
            // the joined one.
            placed[n] = part_record{at, rec.length, rec.crc, rec.damaged};
            at += rec.length;
        }
        if (int e = joined.sync())
            return fail("cannot flush " + source + ": " + errno_text(e));
        // Only the copy in memory changes here. It is saved further down, once the joined file is
        // in place, because until then the state on disk must go on describing the work file.
        state.parts = std::move(placed);
    }
    std::string why;
    // The caller picks the path from the set's name; an empty answer stops the completion, with
    // the reason in why if it gave one.
    std::string final_path = store->final_path_(state.name, why);
    if (final_path.empty())
        return fail(why.empty() ? "no name for the finished file" : why);
    // Into the final name only when nothing stands there, a link included.
    std::string final_folder = folder_of_path(final_path);
    folder_handle elsewhere;
    bool here = final_folder == store->folder_;
    int moved = here ? 0 : elsewhere.open(final_folder);
    const folder_handle& to = here ? folder() : elsewhere;
    // What goes into place is the file written (yEnc: the work file the last
    // part went into, synced then), not an entry put at its name since: a
    // link would be named as saved.
    const positional_file& placed_file = state.yenc ? file : joined;
    if (moved == 0 && !placed_file.is_entry(folder(), name_of_path(source))) {
        part_result f = fail(folder().is_link(name_of_path(source))
                                 ? link_refused_text(source)
                                 : source + " was replaced while it was written; it is left there");
        f.link_found = folder().is_link(name_of_path(source));
        return f;
    }
    if (moved == 0)
        moved = rename_no_replace(folder(), name_of_path(source), to, name_of_path(final_path));
    joined.close();
    if (moved != 0)
        return fail("cannot move the finished file to " + final_path + ": " + errno_text(moved));
    // The joined file is in place, so the parts as they arrived are no longer needed. For yEnc the
    // work file itself was moved.
    if (!state.yenc)
        folder().remove(work);
    r.outcome = set_outcome::completed;
    r.final_path = final_path;
    if (r.damaged.empty()) {
        if (int e = remove_state())
            return fail("cannot remove " + state_path() + ": " + errno_text(e));
        return r;
    }
    // With the path in it, the state marks the set as placed: receive then takes only second
    // copies of damaged parts, and finish copies those into the placed file.
    state.final_path = final_path;
    return save(r);
}

yenc_part_sink::yenc_part_sink(part_set_store& store, std::string set_key, std::string sender,
                               long total)
    : store_(store), set_key_(std::move(set_key)), sender_(std::move(sender)), total_(total)
{
}

// Asks the store for a receiver, once; later calls only repeat the answer. It waits for the first
// write or for finish because the part's number and range come from the decoder's header.
bool yenc_part_sink::start()
{
    if (started_)
        return status_ == part_set_store::receive_status::accepted;
    started_ = true;
    if (decoder_ == nullptr) {
        why_ = "no decoder to read the part's place from";
        return false;
    }
    const yenc_header& h = decoder_->header();
    incoming_part p;
    p.set_key = set_key_;
    p.sender = sender_;
    p.part = h.part;
    // A total given by the caller wins over the one in the header, 0 (not known) included; a
    // negative one means the header's is used.
    p.total = total_ >= 0 ? total_ : h.total;
    p.yenc = true;
    p.file_size = h.size;
    p.begin = h.begin;
    p.end = h.end;
    p.name = h.name;
    status_ = store_.receive(p, receiver_, why_);
    return status_ == part_set_store::receive_status::accepted;
}

bool yenc_part_sink::write(std::span<const unsigned char> bytes)
{
    if (!start())
        return false;
    return receiver_->write(bytes);
}

// Ends the part with the decoder's verdict. It starts the sink first, so a part that brought no
// bytes is still checked and recorded.
part_result yenc_part_sink::finish()
{
    part_result r;
    if (!start()) {
        r.outcome = set_outcome::failed;
        // A part that is already here gives a failed outcome with an empty error, so that the
        // caller can tell it from a real failure.
        r.error = status_ == part_set_store::receive_status::already_have ? std::string() : why_;
        r.link_found = status_ == part_set_store::receive_status::link_found;
        r.no_room = status_ == part_set_store::receive_status::no_room;
        return r;
    }
    const yenc_decoder& d = *decoder_;
    constexpr unsigned broken =
        YENC_MISSING_YEND | YENC_SIZE_MISMATCH | YENC_PART_MISMATCH | YENC_MALFORMED_END;
    // Only a proven mismatch counts against the checksum; a part that carries none is judged by
    // the flags alone.
    bool ok = d.part_crc() != crc_check::bad && (d.flags() & broken) == 0;
    std::optional<std::uint32_t> file_crc;
    if (d.header().has_crc32)
        file_crc = d.header().crc32;
    // The checksum passed on is the one computed from the decoded bytes, not the one the part
    // claims; complete later joins these for the whole file.
    return receiver_->finish(ok, d.crc(), file_crc);
}

// Group selection and the header file: the reply to GROUP decides whether the
// newsgroup's header file must be built, rebuilt, expired or extended,
// prepares it, and starts the fetch of the new headers (overview.cpp, or
// head_fetch.cpp when the server cannot serve overviews). When nothing is
// new it hands over at once to the listing (header_list.cpp) or to the
// article requests (articles.cpp).
//
// Layout, relative to the working folder:
//
//   <server>/                   one folder per news server, named as typed
//   <server>/<newsgroup>.log    the header file of one newsgroup
//   <server>/.<newsgroup>.log.new-XXXXXX
//                               the new version while the file is rewritten
//                               (replacement_file); renamed over the old one
//                               only once it is complete
//   <server>/.lock/<newsgroup>  the newsgroup's lock (file_lock.h), held by
//                               a conversation from its first look at the
//                               header file to its close
//   <server>/.unfinished/<newsgroup>
//                               empty marker: a fetch into that header file
//                               has begun and not completed
//
// The header file is a byte stream of lines ended by CR LF, opened only in
// binary modes ("rb", "wb", "ab"):
//
//   line 1, the range line: "COUNT FIRST LAST UTF-8\r\n", the article count,
//       first and last article number the server gave in its GROUP reply when
//       the file was created or last rewritten. It is written before the
//       records it announces are fetched. " UTF-8" says the texts are UTF-8
//       (as header_text.cpp makes them); files of earlier versions lack it
//       and hold each header's raw bytes, which readers take field by field
//       as UTF-8 where valid, else as ISO 8859-1 (charset.h). A rewrite of
//       such a file converts its records and writes the mark.
//   every further line, one record per article in ascending article order:
//       "NUMBER\tLINES\tBYTES\tDATE\tSENDER\tSUBJECT[\tMESSAGE-ID]\r\n":
//       article number, lines (0 when the server gives none), bytes (the
//       article's size, for NZB files), the date text (such as "5 Feb
//       2000"), the sender, the subject and the Message-ID ("<...>"; the
//       field and its tab are left out when the server gave none). The
//       texts are those of header_text.cpp: at most 1599 bytes, never a tab,
//       CR or LF; the sender and the subject may be empty. Files of earlier
//       versions end their records at the subject: they read as records
//       without a Message-ID. Articles the server no longer has get no
//       record.
//   a line beginning with white space continues the record above it; this
//       system never writes one, and a rewrite keeps or drops it with its
//       record.
//
// Numbers are decimal article numbers of up to 63 bits (numbers.h); files
// written when they were 32-bit read the same. Every reader parses a line
// with parse_range_line or parse_header_record and takes it whole, whatever
// its length.
//
// Writers: this file (range line, rewrites) and the fetches (records, through
// write_header_record), every write checked. Readers: this file (range line,
// the last records, every record in a rewrite), header_list.cpp (whole
// records) and the article requests (range line, then records through
// get_hdr_file_line).
//
// Damage is repaired, never refused: a rewrite drops records it cannot
// parse (with one note) and keeps the rest; a file whose last line is cut
// short, or whose last record lies past its range line, is treated as an
// interrupted fetch; a file whose range line cannot be read (an empty file
// included) is rebuilt from the server keeping the records that can be read.
//
// An interrupted fetch (Stop, a refused command, a lost connection, a killed
// program) leaves the range line claiming more than the records hold. The
// marker tells the next run so: it is created before a run first changes the
// header file and removed once the fetch has received everything it asked
// for. A run that finds it takes the highest article number recorded in the
// file, not the range line's last number, as the last one fetched, drops a
// record cut short by the interruption, and fetches the rest; a command to
// get articles then brings the file up to date first instead of using it as
// it stands. The marker lives in a folder of its own so that the newsgroup
// pick list, which offers every entry whose name contains ".log", never
// offers it. A file whose records stop short of its range line's last
// number with no marker (cut at a record boundary by a version that kept
// none, or by a lost marker) is completed the same way by Show Headers:
// from its last record's number + 1, whenever that is below the server's
// last number (an often empty range when the articles at the end simply
// have no record).
#include "cache.h"
#include "charset.h"
#include "fetch_pool.h"
#include "protocol/command.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

bool begins_with_space(std::string_view line)
{
    return !line.empty() && std::strchr(" \t\r\n\v\f", line[0]) != nullptr;
}

std::string marker_folder(Conversation& c)
{
    return path_join(c.sm.szServerName, ".unfinished");
}

std::string marker_path(Conversation& c)
{
    return path_join(marker_folder(c), c.sm.szNewsgroup);
}

bool fetch_unfinished(Conversation& c)
{
    return file_size(marker_path(c).c_str()) >= 0;
}

void file_message(Conversation& c, const std::string& text, const char* caption)
{
    message_box(c.display, c.sm.hwndDlg, text, caption, MB_OK);
}

// Creates the marker unless it is there already. 0 on success; -1 after the
// message box.
int mark_fetch_unfinished(Conversation& c)
{
    if (fetch_unfinished(c))
        return 0;
    std::string folder = marker_folder(c);
    bool is_folder = false;
    if (file_status(folder.c_str(), &is_folder) != 0 && make_folder(folder.c_str()) != 0 &&
        errno != EEXIST) {
        file_message(c, file_error_text("create", folder, errno),
                     "Can't mark header file as being fetched");
        return -1;
    }
    checked_file marker;
    if (!marker.open(marker_path(c), checked_file::open_mode::truncate) || !marker.close()) {
        file_message(c, marker.message(), "Can't mark header file as being fetched");
        return -1;
    }
    return 0;
}

std::string range_line_text(Conversation& c)
{
    header_fetch& hf = headers_of(c);
    return std::to_string(hf.num_articles) + ' ' + std::to_string(hf.first) + ' ' +
           std::to_string(hf.last) + HEADER_FILE_UTF8_MARK + "\r\n";
}

// Opens the header file for the records of a fetch, at its end.
bool open_for_append(Conversation& c)
{
    header_fetch& hf = headers_of(c);
    if (hf.header_out.is_open())
        return true;
    if (!hf.header_out.open(hf.filename, checked_file::open_mode::append)) {
        file_message(c, hf.header_out.message(), "Can't open header file for append");
        hf.header_out = checked_file();
        return false;
    }
    return true;
}

void announce_building(Conversation& c, article_number count)
{
    header_fetch& hf = headers_of(c);
    std::snprintf(hf.readingHeadersLine, sizeof hf.readingHeadersLine,
                  "Building new file of %llu headers", static_cast<unsigned long long>(count));
    set_status_text(c.display, c.hwndStatusBar, 1, hf.readingHeadersLine);
}

// What the end of an existing header file says: whether its last line is
// whole, and the number of its last record that can be read (found, number).
struct file_tail {
    bool cut_short = false;
    bool found = false;
    article_number number = 0;
};

bool last_record_in(std::string_view text, file_tail& tail)
{
    // `text` is whole lines, each ended by LF; taken from the end backwards.
    // Continuation lines belong to the record above them.
    while (!text.empty()) {
        std::size_t end = text.size() - 1;
        std::size_t lf = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
        std::size_t start = lf == std::string_view::npos ? 0 : lf + 1;
        std::string_view line = text.substr(start);
        cache_record r;
        if (!begins_with_space(line) && parse_header_record(line, r)) {
            tail.found = true;
            tail.number = r.number;
            return true;
        }
        text = text.substr(0, start);
    }
    return false;
}

// Looks at the last 64 KiB of the file, and reads it whole only when no
// record can be read there. The range line is never taken for a record.
file_tail read_tail(Conversation& c, long long range_line_size)
{
    header_fetch& hf = headers_of(c);
    file_tail tail;
    long long size = file_size(hf.filename.c_str());
    if (size <= range_line_size)
        return tail;
    int fd = ::open(hf.filename.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return tail;
    constexpr long long window = 64 * 1024;
    long long from = size - window > range_line_size ? size - window : range_line_size;
    std::string text(static_cast<std::size_t>(size - from), '\0');
    ssize_t got = ::pread(fd, text.data(), text.size(), from);
    ::close(fd);
    if (got <= 0)
        return tail;
    text.resize(static_cast<std::size_t>(got));
    tail.cut_short = text.back() != '\n';
    std::string_view whole(text);
    if (tail.cut_short) {
        std::size_t lf = whole.rfind('\n');
        whole = lf == std::string_view::npos ? std::string_view() : whole.substr(0, lf + 1);
    }
    // The first line of a window that starts mid-file may be a piece.
    if (from > range_line_size) {
        std::size_t lf = whole.find('\n');
        whole = lf == std::string_view::npos ? std::string_view() : whole.substr(lf + 1);
    }
    if (last_record_in(whole, tail) || from == range_line_size)
        return tail;
    line_file_reader reader;
    if (!reader.open(hf.filename))
        return tail;
    std::string_view line;
    bool first_line = true;
    while (reader.next(line)) {
        if (first_line) {
            first_line = false;
            if (range_line_size > 0)
                continue;
        }
        cache_record r;
        if (line.back() == '\n' && !begins_with_space(line) && parse_header_record(line, r)) {
            tail.found = true;
            tail.number = r.number;
        }
    }
    return tail;
}

// The header file anew: the range line of the GROUP reply, then the records
// of the old file (when keep_records) that lie in first..last and up to
// `keep_to`, in ascending order. Records that cannot be
// parsed are dropped with one note; a last line cut short is dropped. The
// old file stays untouched until the new one is complete. 0, with the
// highest article number kept in highest_kept (0: none); -1 after the
// message box.
int rewrite_header_file(Conversation& c, bool keep_records, bool old_has_range_line,
                        article_number keep_to, article_number& highest_kept, bool old_utf8)
{
    header_fetch& hf = headers_of(c);
    highest_kept = 0;
    replacement_file out;
    if (!out.begin(hf.filename)) {
        file_message(c, out.message(), "Can't rewrite header file");
        return -1;
    }
    checked_file& f = out.file();
    f.write(range_line_text(c));
    unsigned long long dropped = 0;
    if (keep_records) {
        line_file_reader in;
        if (!in.open(hf.filename)) {
            file_message(c, file_error_text("read", hf.filename, in.error()),
                         "Can't read header file");
            return -1;
        }
        std::string_view line;
        bool first_line = old_has_range_line;
        bool keeping = false;
        std::string converted;
        while (in.next(line)) {
            if (first_line) {
                first_line = false;
                continue;
            }
            if (line.back() != '\n')
                break; // cut short by an interrupted fetch: fetched again
            if (!old_utf8) {
                // An earlier version's texts, made UTF-8 as the mark says.
                converted = old_header_line_as_utf8(line);
                line = converted;
            }
            if (begins_with_space(line)) {
                if (keeping)
                    f.write(line);
                continue;
            }
            cache_record r;
            if (!parse_header_record(line, r)) {
                ++dropped;
                keeping = false;
                continue;
            }
            keeping = hf.first <= r.number && r.number <= hf.last && r.number <= keep_to &&
                      (highest_kept == 0 || r.number > highest_kept);
            if (keeping) {
                f.write(line);
                highest_kept = r.number;
            }
        }
        if (in.error() != 0) {
            file_message(c, file_error_text("read", hf.filename, in.error()),
                         "Can't read header file");
            return -1;
        }
    }
    if (!out.commit()) {
        file_message(c, out.message(), "Can't rewrite header file");
        return -1;
    }
    if (dropped != 0) {
        std::snprintf(c.gszTemp, sizeof c.gszTemp, "Dropped %llu unreadable records from %s",
                      dropped, hf.filename.c_str());
        set_status_text(c.display, c.hwndStatusBar, 1, c.gszTemp);
    }
    return 0;
}

// Starts the fetch of first..last into the open header file.
int start_fetch(Conversation& c)
{
    header_fetch& hf = headers_of(c);
    hf.article_num = hf.first;
    hf.last_written = 0;
    if (c.quit_signal_rcvd) {
        set_status_text(c.display, c.hwndStatusBar, 1, "Got quit signal");
        return QUITTING;
    }
    if (!hf.xover_enabled)
        return start_head_fetch(c);
    hf.xover_fields = hf.subject_field = hf.from_field = hf.bytes_field = hf.lines_field =
        hf.date_field = 0;
    hf.message_id_field = 0;
    return start_overview_fetch(c);
}

int parse_error(Conversation& c, const std::string& text)
{
    message_box(c.display, c.sm.hwndDlg, text, "Message parse error", MB_OK);
    return QUITTING;
}

} // namespace

namespace {

// Records gather in c.record_line and go to the header file in blocks of
// about this size, which checked_file writes on without a copy of its own.
constexpr std::size_t record_block = 64 * 1024;

// Hands the records gathered to the header file; false when that failed.
bool hand_on_records(Conversation& c)
{
    header_fetch& hf = headers_of(c);
    if (hf.record_bytes == 0)
        return true;
    std::string_view records(hf.record_line.data(), hf.record_bytes);
    hf.record_bytes = 0;
    return hf.header_out.write(records);
}

} // namespace

namespace {

// Two overlapping moves of `size` bytes copy n bytes, size <= n <= 2 * size.
template <std::size_t size>
[[gnu::always_inline]] inline void copy_two(char* out, const char* p, std::size_t n)
{
    std::memcpy(out, p, size);
    std::memcpy(out + n - size, p + n - size, size);
}

// Copies `text` to `out`, returns its end. Most texts of a record are short:
// moves of a fixed size, not a call each.
[[gnu::always_inline]] inline char* put_text(char* out, std::string_view text)
{
    const char* p = text.data();
    std::size_t n = text.size();
    if (n > 64)
        std::memcpy(out, p, n);
    else if (n >= 32)
        copy_two<32>(out, p, n);
    else if (n >= 16)
        copy_two<16>(out, p, n);
    else if (n >= 8)
        copy_two<8>(out, p, n);
    else if (n >= 4)
        copy_two<4>(out, p, n);
    else if (n > 0) { // an empty view may have no data at all
        out[0] = p[0];
        out[n / 2] = p[n / 2];
        out[n - 1] = p[n - 1];
    }
    return out + n;
}

} // namespace

bool write_header_record(Conversation& c)
{
    header_fetch& hf = headers_of(c);
    auto text = [](const char* t) { return std::string_view(t, strnlen(t, BUFSIZE - 1)); };
    return write_header_record(c, text(hf.szMsgDate), text(hf.szSender), text(hf.szSubject));
}

bool write_header_record(Conversation& c, std::string_view date, std::string_view sender,
                         std::string_view subject)
{
    header_fetch& hf = headers_of(c);
    header_record_texts texts;
    texts.date = date;
    texts.sender = sender;
    texts.subject = subject;
    texts.message_id = hf.message_id;
    return write_header_record(c, texts);
}

namespace {

// The record built at the end of the block being gathered (not yet
// counted in record_bytes); its size.
std::size_t build_header_record(Conversation& c, const header_record_texts& t)
{
    header_fetch& hf = headers_of(c);
    // Built by hand at the end of the block being gathered: this runs once
    // per header of every fetch.
    std::string& block = hf.record_line;
    std::size_t room =
        3 * 24 + t.date.size() + t.sender.size() + t.subject.size() + t.message_id.size() + 8;
    if (block.size() < record_block + room)
        block.resize(record_block + room);
    char* const start = block.data() + hf.record_bytes;
    char* out = start;
    auto put = [&out](std::string_view text) { out = put_text(out, text); };
    auto number = [&](std::string_view text, std::uint64_t value) {
        if (text.empty() || text.size() > 20) // the second never given; room holds 24
            out = std::to_chars(out, out + 24, value).ptr;
        else
            put(text);
        *out++ = '\t';
    };
    number(t.number, hf.an);
    number(t.lines, hf.nLines);
    number(t.bytes, hf.nBytes);
    // One by one: a loop over the three went through copies on the stack.
    put(t.date);
    *out++ = '\t';
    put(t.sender);
    *out++ = '\t';
    put(t.subject);
    if (!t.message_id.empty()) {
        *out++ = '\t';
        put(t.message_id); // checked when taken: no tab, CR or LF
    }
    *out++ = '\r';
    *out++ = '\n';
    hf.message_id.clear();
    return static_cast<std::size_t>(out - start);
}

} // namespace

void hold_out_of_order_record(Conversation& c, const header_record_texts& t)
{
    header_fetch& hf = headers_of(c);
    if (!hf.header_out.is_open())
        return;
    std::size_t n = build_header_record(c, t);
    if (hf.out_of_order.size() + n > hf.out_of_order_limit) {
        ++hf.out_of_order_dropped;
        return;
    }
    hf.out_of_order.append(hf.record_line.data() + hf.record_bytes, n);
}

namespace {

// The records gathered handed on and the header file closed: false when
// that failed (said unless an earlier write's failure was said already).
bool finish_header_out(Conversation& c)
{
    header_fetch& hf = headers_of(c);
    bool was_ok = hf.header_out.ok();
    hand_on_records(c); // a failure shows in close()
    bool closed = hf.header_out.close();
    std::string why = hf.header_out.message();
    hf.header_out = checked_file();
    if (!closed && was_ok)
        file_message(c, why, "Can't write header file");
    return closed;
}

} // namespace

bool place_out_of_order_records(Conversation& c)
{
    header_fetch& hf = headers_of(c);
    if (hf.out_of_order.empty())
        return true;
    // The held records by number, the first of each number kept.
    struct held {
        article_number number;
        std::string_view line;
    };
    std::vector<held> records;
    std::string_view rest(hf.out_of_order);
    while (!rest.empty()) {
        std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf + 1);
        rest.remove_prefix(line.size());
        cache_record r;
        if (parse_header_record(line, r))
            records.push_back({r.number, line});
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const held& a, const held& b) { return a.number < b.number; });
    // Every record gathered is in the file first; the file is then read
    // and written anew, the held records merged in.
    if (!finish_header_out(c))
        return false;
    replacement_file out;
    line_file_reader in;
    if (!out.begin(hf.filename) || !in.open(hf.filename)) {
        file_message(c,
                     out.message().empty() ? file_error_text("read", hf.filename, in.error())
                                           : out.message(),
                     "Can't rewrite header file");
        return false;
    }
    checked_file& f = out.file();
    std::size_t next = 0;
    auto put_held_below = [&](article_number number) {
        while (next < records.size() && records[next].number < number) {
            if (next == 0 || records[next - 1].number != records[next].number)
                f.write(records[next].line);
            ++next;
        }
        while (next < records.size() && records[next].number == number)
            ++next; // recorded already
    };
    std::string_view line;
    bool first_line = true;
    while (in.next(line)) {
        cache_record r;
        if (!first_line && !begins_with_space(line) && parse_header_record(line, r))
            put_held_below(r.number);
        first_line = false;
        f.write(line);
    }
    put_held_below(max_article_number);
    hf.out_of_order.clear();
    if (in.error() != 0) {
        file_message(c, file_error_text("read", hf.filename, in.error()), "Can't read header file");
        return false;
    }
    if (!out.commit()) {
        file_message(c, out.message(), "Can't rewrite header file");
        return false;
    }
    return open_for_append(c);
}

bool write_header_record(Conversation& c, const header_record_texts& t)
{
    header_fetch& hf = headers_of(c);
    if (!hf.header_out.is_open())
        return true;
    hf.record_bytes += build_header_record(c, t);
    if (hf.record_bytes >= record_block && !hand_on_records(c)) {
        file_message(c, hf.header_out.message(), "Can't write header file");
        return false;
    }
    hf.last_written = hf.an;
    return true;
}

bool flush_header_file(Conversation& c)
{
    header_fetch& hf = headers_of(c);
    if (hf.header_out.is_open() && (!hand_on_records(c) || !hf.header_out.flush())) {
        file_message(c, hf.header_out.message(), "Can't write header file");
        return false;
    }
    return true;
}

bool close_header_file(Conversation& c)
{
    header_fetch& hf = headers_of(c);
    bool ok = true;
    if (hf.header_out.is_open()) {
        bool was_ok = hf.header_out.ok();
        hand_on_records(c); // a failure shows in close()
        if (!hf.header_out.close() && was_ok) {
            file_message(c, hf.header_out.message(), "Can't write header file");
            ok = false;
        }
        hf.header_out = checked_file();
    }
    hf.group_lock.release();
    return ok;
}

bool mark_fetch_complete(Conversation& c)
{
    header_fetch& hf = headers_of(c);
    // Nothing is claimed complete before every record is on disk.
    if (hf.header_out.is_open() && !finish_header_out(c))
        return false;
    if (fetch_unfinished(c) && remove_file(marker_path(c).c_str()) != 0) {
        file_message(c, file_error_text("remove", marker_path(c), errno),
                     "Can't mark header file as complete");
        return false;
    }
    return true;
}

int hand_over_header_file(Conversation& c)
{
    const stateMachine& s = c.sm;
    if (s.fShowHdrs) {
        list_headers(c, s.hwndDlg, s.hwndProgress, s.fPastDays, s.szSearchString);
        return QUITTING;
    }
    if (!c.commands || !c.commands->after_headers)
        return QUITTING;
    return c.commands->after_headers(c);
}

int start_group_request(Conversation& c)
{
    const stateMachine& s = c.sm;
    std::snprintf(c.gszTemp, sizeof c.gszTemp, "Getting data for %s", s.szNewsgroup);
    set_status_text(c.display, c.hwndStatusBar, 2, c.gszTemp);
    send_command(c, s.sockNews, "GROUP %s\r\n", s.szNewsgroup);
    return WAITING_FOR_GROUP_REPLY;
}

// Reply to GROUP: "211 count first last name". 411 and 480 (a login, then
// GROUP again) are answered; any other reply that is not three numbers and a
// name ends the conversation.
int process_group_reply(Conversation& c)
{
    header_fetch& hf = headers_of(c);
    const stateMachine& s = c.sm;
    int n = get_one_line(c, c.szResponse);
    if (n < 0)
        return parse_error(c, "Can't get status in getting newsgroup data");
    if (n == 0)
        return WAITING_FOR_GROUP_REPLY; // the rest of the line is on its way

    std::memset(c.reply, 0, sizeof c.reply);
    reply_line reply;
    if (!parse_reply_line(c.szResponse, reply))
        return parse_error(c, "Can't get status in getting newsgroup data");
    c.status = static_cast<unsigned>(reply.code);
    keep_reply_text(c, reply.text);
    if (c.status == NO_SUCH_NEWSGROUP) {
        message_box(c.display, s.hwndDlg, "No such newsgroup", "Newsgroup error", MB_OK);
        return QUITTING;
    }
    if (c.status == AUTH_REQUIRED)
        return start_login(c);
    group_counts counts;
    if (c.status != 211) {
        std::string text = "The server answered " + server_said(c.status, reply.text);
        return parse_error(c, text.c_str());
    }
    if (!parse_group_counts(reply.text, counts))
        return parse_error(c, "Can't read the article numbers in the GROUP reply (numbers of "
                              "up to 63 bits are taken)");
    bool empty_group = counts.empty();
    hf.num_articles = empty_group ? 0 : counts.count;
    hf.first = counts.first;
    hf.last = counts.last;
    if (!empty_group && hf.first == 0)
        hf.first = 1; // article numbers start at 1
    hf.filename = path_join(s.szServerName, s.szNewsgroup) + ".log";

    bool is_folder = false;
    bool server_folder = file_status(s.szServerName, &is_folder) == 0;
    if (server_folder && !is_folder) {
        message_box(c.display, s.hwndDlg, "File with newsgroup name exists, but isn't a directory",
                    "fopen() error", MB_OK);
        return QUITTING;
    }
    if (!server_folder && make_folder(s.szServerName) != 0) {
        file_message(c, file_error_text("create directory", s.szServerName, errno),
                     "fopen() error");
        return QUITTING;
    }
    // One writer per newsgroup, from here to the end of the conversation. A
    // helper connection of Get Articles (article_pool.h) works under the
    // lock its first conversation holds for the run.
    bool pool_helper = c.pool && c.pool->started();
    if (!pool_helper && lock_newsgroup(hf.group_lock, s.szServerName, s.szNewsgroup,
                                       hf.lock_wait_ms) != file_lock::outcome::locked) {
        message_box(c.display, s.hwndDlg, hf.group_lock.message(), "Newsgroup in use", MB_OK);
        return QUITTING;
    }
    bool unfinished = fetch_unfinished(c);
    bool file_exists = file_status(hf.filename.c_str()) == 0;

    // Getting articles uses the cache as it stands, unless a fetch into it
    // was cut off: then it is brought up to date first, as when building it.
    if (c.commands && c.commands->headers_as_they_stand && !unfinished && file_exists)
        return hand_over_header_file(c);

    std::snprintf(c.gszTemp, sizeof c.gszTemp, "Server has %llu articles from %llu to %llu",
                  static_cast<unsigned long long>(hf.num_articles),
                  static_cast<unsigned long long>(hf.first),
                  static_cast<unsigned long long>(hf.last));
    set_status_text(c.display, c.hwndStatusBar, 1, c.gszTemp);

    // The first article of a new file: all of them, or the newest N.
    auto new_file_start = [&]() {
        if (hf.newest_limit != 0 && hf.last - hf.first >= hf.newest_limit)
            return hf.last - hf.newest_limit + 1;
        return hf.first;
    };

    if (!file_exists) {
        if (empty_group) {
            // Nothing to fetch: a file that says so.
            announce_building(c, 0);
            article_number kept = 0;
            if (mark_fetch_unfinished(c) != 0 ||
                rewrite_header_file(c, false, false, 0, kept, true) != 0)
                return QUITTING;
            if (!mark_fetch_complete(c))
                return QUITTING;
            return hand_over_header_file(c);
        }
        article_number from = new_file_start();
        announce_building(c, hf.last - from + 1);
        article_number kept = 0;
        if (mark_fetch_unfinished(c) != 0 ||
            rewrite_header_file(c, false, false, 0, kept, true) != 0 || !open_for_append(c))
            return QUITTING;
        hf.first = from;
        return start_fetch(c);
    }

    // The existing file: its range line and what its last records say.
    line_file_reader reader;
    if (!reader.open(hf.filename)) {
        file_message(c, file_error_text("open", hf.filename, reader.error()),
                     "Can't open header file for read");
        return QUITTING;
    }
    std::string_view first_line;
    bool have_line = reader.next(first_line);
    header_range range;
    bool have_range = have_line && first_line.back() == '\n' && parse_range_line(first_line, range);
    long long range_line_size = have_range ? static_cast<long long>(first_line.size()) : 0;
    if (!have_range && reader.error() != 0) {
        file_message(c, file_error_text("read", hf.filename, reader.error()),
                     "Can't read header file");
        return QUITTING;
    }
    file_tail tail = read_tail(c, range_line_size);

    if (empty_group) {
        set_status_text(c.display, c.hwndStatusBar, 1, "No new headers on server");
        if (!have_range) {
            article_number kept = 0;
            if (mark_fetch_unfinished(c) != 0 ||
                rewrite_header_file(c, true, false, max_article_number, kept, false) != 0)
                return QUITTING;
        }
        if (!mark_fetch_complete(c))
            return QUITTING;
        return hand_over_header_file(c);
    }

    // fetched_to: every article up to it that the file should hold is there.
    article_number fetched_to = 0;
    bool damaged = !have_range || tail.cut_short;
    bool short_of_range = false;
    if (!have_range) {
        announce_building(c, hf.num_articles);
        fetched_to = tail.found ? tail.number : 0;
    } else if (unfinished || tail.cut_short) {
        fetched_to = tail.found ? tail.number : (range.first > 0 ? range.first - 1 : 0);
    } else {
        fetched_to = range.last;
        if (tail.found && tail.number > range.last) {
            // Records past the range line: the range line is corrected from them.
            fetched_to = tail.number;
            damaged = true;
        } else if (tail.found && tail.number < range.last && tail.number < hf.last) {
            // The records stop short of the range line with no marker: a file
            // cut at a record boundary (or articles at the end that have no
            // record). What lies past the last record is asked for again,
            // usually an empty range.
            fetched_to = tail.number;
            short_of_range = true;
        }
    }

    bool spool_rebuilt = have_range && hf.first < range.first;
    bool expiring = have_range && range.first < hf.first;
    bool new_headers = hf.last > fetched_to || spool_rebuilt;
    bool rewrite = spool_rebuilt || expiring || new_headers || damaged;
    if (rewrite && mark_fetch_unfinished(c) != 0)
        return QUITTING;
    // Only that stretch to fetch, and the range line as it stands: the
    // records are appended to the file as it is.
    bool append_only = short_of_range && !spool_rebuilt && !expiring && !damaged && range.utf8 &&
                       range.first == hf.first && range.last == hf.last &&
                       range.count == hf.num_articles;

    article_number from = 0;
    if (append_only) {
        from = fetched_to + 1;
    } else if (spool_rebuilt) {
        set_status_text(c.display, c.hwndStatusBar, 1,
                        "News server has rebuilt its spool.  Fetching all headers");
        article_number kept = 0;
        if (rewrite_header_file(c, false, false, 0, kept, true) != 0)
            return QUITTING;
        from = new_file_start();
    } else if (rewrite) {
        if (expiring) {
            std::snprintf(c.gszTemp, sizeof c.gszTemp, "Expiring %llu articles",
                          static_cast<unsigned long long>(hf.first - range.first));
            set_status_text(c.display, c.hwndStatusBar, 1, c.gszTemp);
        }
        article_number kept = 0;
        if (rewrite_header_file(c, true, have_range, fetched_to, kept, have_range && range.utf8) !=
            0)
            return QUITTING;
        if (!have_range)
            fetched_to = kept;
        from = fetched_to >= hf.first ? fetched_to + 1 : hf.first;
        if (!have_range && kept == 0)
            from = new_file_start();
    }

    if (rewrite && from <= hf.last && hf.last >= hf.first) {
        std::snprintf(hf.readingHeadersLine, sizeof hf.readingHeadersLine,
                      "Reading %llu new headers",
                      static_cast<unsigned long long>(hf.last - from + 1));
        set_status_text(c.display, c.hwndStatusBar, 1, hf.readingHeadersLine);
        if (!open_for_append(c))
            return QUITTING;
        hf.first = from;
        return start_fetch(c);
    }

    set_status_text(c.display, c.hwndStatusBar, 1, "No new headers on server");
    if (!mark_fetch_complete(c))
        return QUITTING;
    return hand_over_header_file(c);
}

int copy_header_file(Conversation& c, HWND)
{
    header_fetch& hf = headers_of(c);
    line_file_reader in;
    std::string_view first;
    header_range range;
    bool have_range = in.open(hf.filename) && in.next(first) && parse_range_line(first, range);
    article_number kept = 0;
    return rewrite_header_file(c, true, have_range, max_article_number, kept,
                               have_range && range.utf8);
}

header_fetch& headers_of(Conversation& c)
{
    if (!c.headers)
        c.headers = std::make_shared<header_fetch>();
    return *c.headers;
}

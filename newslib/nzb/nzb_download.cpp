// get-nzb's requests and replies (see nzb_download.h).
#include "nzb/nzb_download.h"

#include "cache/fetch_pool.h"
#include "extract/extract.h"
#include "extract/yenc_attachment.h"
#include "nzb/nzb.h"
#include "protocol/protocol.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace {

// Fetches the segments of an NZB with BODY requests and feeds the bodies to the article scanner.
// load_nzb_download builds a queue of file and segment indexes, prepare_nzb_queue drops what is
// already on disk, and start_nzb_requests sends the first request. Replies come in the order of
// the requests, so two positions in the queue suffice: answered is the segment being received,
// sent the next to ask for. The dispatcher's two body states both enter run, which returns the
// next state. Recovery volumes are held back and join the queue only after the rest is answered.
void copy_field(char* dest, const std::string& text)
{
    std::memset(dest, 0, BUFSIZE);
    std::strncpy(dest, text.c_str(), BUFSIZE - 1);
}

// The index is a place in the queue, not in files, and has to be below the queue's size.
const nzb_file& file_of(const nzb_download& d, std::size_t i)
{
    return d.files[d.queue[i].file];
}

// The reference points into files, so it stays good when release_held_volumes makes the queue
// grow.
const nzb_segment& segment_of(const nzb_download& d, std::size_t i)
{
    return d.files[d.queue[i].file].segments[d.queue[i].segment];
}

// The file's subject and poster become the record in hand, as a header
// record's would for Get Articles.
void take_file_fields(article_scan& c, const nzb_file& f)
{
    copy_field(c.szSubject, f.subject);
    copy_field(c.szSender, f.poster);
    // A date of 0 means the NZB gave none, and the field is left empty rather than showing "0".
    copy_field(c.szMsgDate, f.date ? std::to_string(f.date) : std::string());
}

void show_progress(Conversation& c)
{
    nzb_download& d = *c.nzb;
    // An empty queue counts as complete, which also avoids dividing by zero. Otherwise the result
    // is rounded down: 5 of 8 gives 62.
    int percent = d.queue.empty() ? 100 : static_cast<int>(d.answered * 100 / d.queue.size());
    set_progress(c.display, c.sm.hwndProgress, percent);
    progress_record r;
    r.unit = "segments";
    r.items_done = d.answered;
    r.items_total = d.queue.size();
    r.bytes_done = d.bytes_done;
    r.bytes_total = d.bytes_total;
    // Once everything is answered there is no current segment, and file_of would read past the
    // queue.
    if (d.answered < d.queue.size())
        r.current = file_of(d, d.answered).subject;
    report_progress(c.display, c.sm.hwndProgress, r);
}

// Keeps up to limit requests unanswered. Until the server has given its first usable answer that
// is one, so a demand for a login concerns a single request. With answered at 3 and a limit of 1,
// a request goes out only while sent is 3.
void send_more(Conversation& c)
{
    nzb_download& d = *c.nzb;
    std::size_t limit = d.pipelining ? NZB_PIPELINE : 1;
    while (d.sent < d.queue.size() && d.sent - d.answered < limit) {
        send_command(c, c.sm.sockNews, "BODY %s\r\n", segment_of(d, d.sent).message_id.c_str());
        ++d.sent;
    }
}

// The current segment is done with: the next one, or the end.
int next_segment(Conversation& c)
{
    nzb_download& d = *c.nzb;
    // Missing segments are added as well, so bytes_done can still reach bytes_total. The size is
    // the one the NZB states, not what was received.
    d.bytes_done += segment_of(d, d.answered).bytes;
    ++d.answered;
    d.reading_body = false;
    c.session.reply_limit = 0;
    show_progress(c);
    if (c.quit_signal_rcvd) {
        set_status_text(c.display, c.hwndStatusBar, 1, "Got quit signal");
        return QUITTING;
    }
    // When the queue runs out, the held volumes get their one chance. If some are added, answered
    // is below the queue's size again and the download goes on; otherwise it ends here.
    if (d.answered >= d.queue.size() && !release_held_volumes(scan_of(c), *c.nzb))
        return QUITTING;
    send_more(c);
    return WAITING_FOR_BODY_REPLY;
}

// One reply line; the next state, or -1 to go on with the chunk.
int take_reply(Conversation& c)
{
    nzb_download& d = *c.nzb;
    unsigned status = 0;
    if (std::sscanf(c.szResponse.c_str(), "%u", &status) < 1) {
        message_box(c.display, c.sm.hwndDlg, "Can't read status in get body data",
                    "Message parse error", MB_OK);
        return QUITTING;
    }
    c.status = status;
    const nzb_file& f = file_of(d, d.answered);
    const nzb_segment& s = segment_of(d, d.answered);
    if (status == BODY_FOLLOWS) {
        // An answer without a demand for a login opens the window, and the send_more below fills
        // it while this body is still arriving.
        d.pipelining = true;
        begin_nzb_segment(scan_of(c), f, s.number);
        d.reading_body = true;
        // However long the body: at most this much of it is taken.
        start_reply_bound(c, article_reply_bound(s.bytes, c.article_size_limit));
        send_more(c);
        return -1;
    }
    // A missing article does not end the download. It is counted in total and by file, the latter
    // for nzb_closing_text, and the window opens as after a body.
    if (status == NO_ARTICLE_WITH_ID || status == NO_SUCH_ARTICLE) {
        d.pipelining = true;
        ++d.missing;
        ++d.missing_of[d.queue[d.answered].file];
        std::string text = format_text("Segment %ld of %s is not on the server (%s)", s.number,
                                       f.subject.c_str(), s.message_id.c_str());
        set_status_text(c.display, c.hwndStatusBar, 1, text);
        int next = next_segment(c);
        // The replies behind this one may already be in the buffer, so -1 keeps run going; a quit
        // is passed on.
        return next == WAITING_FOR_BODY_REPLY ? -1 : next;
    }
    if (status == AUTH_REQUIRED && !d.pipelining) {
        // One request at most is out at this point, so stepping sent back marks exactly that one
        // as unsent. resend_nzb_request then sends it through send_more.
        d.sent = d.answered; // sent again once logged in
        return start_login(c);
    }
    std::string line = c.szResponse;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    message_box(c.display, c.sm.hwndDlg,
                "The server answered BODY " + s.message_id + " with: " + line,
                "Message parse error", MB_OK);
    return QUITTING;
}

// The replies and bodies in what the dispatcher read, as far as they go;
// the dispatcher reads on (NZB_FURTHER_READS) when everything is taken.
int run(Conversation& c)
{
    nzb_download& d = *c.nzb;
    for (;;) {
        // What was read may hold the end of one body, several short replies and the start of the
        // next body, so the loop switches between the two modes until data runs out or the work
        // ends.
        if (d.reading_body) {
            int r = scan_nzb_body(c);
            if (r == -2) {
                // The segment counts as not fetched (its part is not recorded
                // as here); the connection, in the middle of that reply, is of
                // no further use.
                report_reply_over_bound(c, "article " + segment_of(d, d.answered).message_id);
                return QUITTING;
            }
            if (r < 0)
                return QUITTING;
            if (r == 0)
                break; // the rest is still on its way
            // This has to come before next_segment, which moves answered on and would make these
            // indexes name the following segment.
            if (end_nzb_segment(scan_of(c), d, d.queue[d.answered].file,
                                segment_of(d, d.answered)) != 0)
                return QUITTING;
            int next = next_segment(c);
            if (next != WAITING_FOR_BODY_REPLY)
                return next;
            continue;
        }
        int n = get_one_line(c, c.szResponse);
        if (n == 0)
            break; // the rest is still on its way
        if (n < 0) {
            message_box(c.display, c.sm.hwndDlg, "An end marker came in place of a reply",
                        "Message parse error", MB_OK);
            return QUITTING;
        }
        int next = take_reply(c);
        if (next >= 0)
            return next;
    }
    // reading_body, not the state the dispatcher came in with, decides how the next data is read;
    // the state returned matches it.
    return d.reading_body ? READING_BODY : WAITING_FOR_BODY_REPLY;
}

} // namespace

// Call once for each body, before its first line is scanned; end_nzb_segment closes it. body_only
// is set because a BODY reply carries no headers, so the subject and poster come from the NZB. The
// part total is the number of segments the NZB lists for the file, repeated numbers left out.
void begin_nzb_segment(article_scan& c, const nzb_file& f, long segment_number)
{
    ++c.nMatches;
    take_file_fields(c, f);
    c.body_only = true;
    c.new_article();
    set_segment_numbering(c, segment_number, static_cast<long>(f.segments.size()));
}

// Returns 1 when the body has ended, 0 when more data is needed, -1 when the scanner fails and -2
// when the reply is over its bound. After 0 it can be called again and goes on where it was.
int scan_nzb_body(Conversation& c)
{
    article_scan& scan = scan_of(c);
    for (;;) {
        // A yEnc block's data lines straight from the receive buffer; what
        // that leaves goes line by line.
        std::string_view start = line_start_in_buffer(c);
        if (!start.empty()) {
            std::size_t taken = scan.take_data_lines(start);
            if (taken > 0)
                take_line_in_buffer(c, taken);
        }
        int n = get_one_line(c, c.szResponse);
        // Tested before n, so a reply that is too long is caught even when its current line is
        // still incomplete.
        if (reply_over_bound(c))
            return -2;
        if (n == 0)
            return 0;
        if (n < 0)
            return 1;
        if (scan.take(c.szResponse) != 0)
            return -1;
    }
}

int end_nzb_segment(article_scan& c, nzb_download& d, std::size_t file, const nzb_segment& s)
{
    // The && lets empty go up only for an article without binary data, and the old value 0 marks
    // the first one, whose description is kept. nzb_empty_segments_text reports both.
    if (!article_held_binary(c) && d.empty++ == 0)
        d.first_empty = format_text("segment %ld of %s (%s)", s.number,
                                    d.files[file].subject.c_str(), s.message_id.c_str());
    return c.end_article(false) != 0 ? -1 : 0;
}

namespace {

// The NZB file's name without its folder and without ".nzb" or ".nzb.gz"
// (in any case).
std::string_view nzb_stem(std::string_view path)
{
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The name has to be longer than the tail, so a file called just ".nzb" keeps its name instead
    // of ending up empty. Setting bit 32 lowers ASCII letters and leaves the dot as it is.
    auto ends_with = [&](std::string_view tail) {
        if (name.size() <= tail.size())
            return false;
        for (std::size_t i = 0; i < tail.size(); ++i)
            if ((name[name.size() - tail.size() + i] | 32) != tail[i])
                return false;
        return true;
    };
    // The ".gz" goes only together with an ".nzb" before it: "Show.NZB.gz" gives "Show", while
    // "x.tar.gz" stays whole.
    if (ends_with(".gz") && name.size() > 3) {
        std::string_view inner = name.substr(0, name.size() - 3);
        if (inner.size() > 4) {
            std::string_view t = inner.substr(inner.size() - 4);
            if (t[0] == '.' && (t[1] | 32) == 'n' && (t[2] | 32) == 'z' && (t[3] | 32) == 'b')
                return inner.substr(0, inner.size() - 4);
        }
    }
    if (ends_with(".nzb"))
        name.remove_suffix(4);
    return name;
}

} // namespace

// Keeps spaces, punctuation and bytes from 128 up, so UTF-8 names survive; control bytes, slashes
// and backslashes become '_'. The result is at most 200 bytes, never empty and never starts with a
// dot, so it cannot be "." or "..".
std::string nzb_folder_name(std::string_view path)
{
    std::string out;
    for (char ch : nzb_stem(path)) {
        unsigned char u = static_cast<unsigned char>(ch);
        bool keep = u >= 32 && u != 127 && u != '/' && u != '\\';
        if (out.size() + 1 > 200)
            break;
        out += keep ? ch : '_';
    }
    // Not cut inside a UTF-8 sequence.
    if (out.size() == 200) {
        // Steps back over continuation bytes to the lead byte and compares the length it calls for
        // with what is there. If the 200 bytes end in E2 82, the lead sits at 198 and wants 3
        // bytes but has 2, so the name is cut to 198.
        std::size_t n = out.size();
        std::size_t start = n;
        while (start > 0 && (static_cast<unsigned char>(out[start - 1]) & 0xC0) == 0x80)
            --start;
        if (start > 0 && static_cast<unsigned char>(out[start - 1]) >= 0xC0) {
            unsigned char lead = static_cast<unsigned char>(out[start - 1]);
            std::size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
            if (n - (start - 1) < want)
                out.resize(start - 1);
        }
    }
    while (!out.empty() && out[0] == '.')
        out[0] = '_';
    return out.empty() ? std::string("nzb") : out;
}

// Has to go on giving the same names, since nzb_folder_for looks for them on disk. Bytes outside
// the short ASCII list become '_' one by one: "My file (1).nzb" gives "My_file__1_", where
// nzb_folder_name gives "My file (1)".
std::string nzb_legacy_folder_name(std::string_view path)
{
    std::string out;
    for (char ch : nzb_stem(path)) {
        unsigned char u = static_cast<unsigned char>(ch);
        bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                    u == '.' || u == '_' || u == '+' || u == '-';
        out += keep ? ch : '_';
        if (out.size() == 200)
            break;
    }
    while (!out.empty() && out[0] == '.')
        out[0] = '_';
    return out.empty() ? std::string("nzb") : out;
}

std::string nzb_folder_for(const std::string& attachments, std::string_view path)
{
    std::string name = nzb_folder_name(path);
    std::string legacy = nzb_legacy_folder_name(path);
    bool is_folder = false;
    // The old name is used only if the new one does not exist yet and the old one is a folder.
    // Once a folder with the new name is there, it wins.
    if (legacy != name && file_status(path_join(attachments, name).c_str()) != 0 &&
        file_status(path_join(attachments, legacy).c_str(), &is_folder) == 0 && is_folder)
        return legacy; // an earlier version's folder: a download it began goes on there
    return name;
}

std::shared_ptr<nzb_download> load_nzb_download(const char* path, std::string& error)
{
    auto d = std::make_shared<nzb_download>();
    bool ok = read_nzb_file(
        path,
        [&](nzb_file&& f) {
            d->files.push_back(std::move(f));
            return true;
        },
        error,
        [&](std::string_view type, std::string_view value) {
            if (type == "password" && d->password.empty())
                d->password = std::string(value);
        });
    if (!ok)
        return nullptr;
    // If the NZB holds nothing but recovery volumes, others stays false and they are queued at
    // once, as there is no rest to wait for.
    bool others = false; // files that are not recovery volumes
    for (const auto& f : d->files)
        others = others || !is_recovery_volume_subject(f.subject);
    for (std::size_t i = 0; i < d->files.size(); ++i) {
        // par2 recovery volumes wait until the rest is in (when there is a rest).
        if (others && is_recovery_volume_subject(d->files[i].subject)) {
            // Held files are kept by their index in files. With a file of two segments and then a
            // volume of three, the queue gets {0,0} and {0,1}, and held gets 1.
            d->held.push_back(i);
            continue;
        }
        for (std::size_t k = 0; k < d->files[i].segments.size(); ++k)
            d->queue.push_back({i, k});
    }
    if (d->queue.empty()) {
        error = std::string(path) + ": no segment to fetch";
        return nullptr;
    }
    return d;
}

std::vector<nzb_file_summary> nzb_files_of(const nzb_download& d)
{
    std::vector<nzb_file_summary> out;
    for (const auto& f : d.files) {
        nzb_file_summary s;
        s.subject = f.subject;
        s.segments = f.segments.size();
        for (const auto& seg : f.segments)
            s.bytes += seg.bytes;
        out.push_back(std::move(s));
    }
    return out;
}

// Decides on the held volumes in one go and returns true only if the queue grew. Each of their
// segments is counted as skipped when it is already here, queued when its volume is wanted, and
// counted as not needed otherwise. New entries go at the end, so sent and answered stay valid.
bool release_held_volumes(article_scan& c, nzb_download& d)
{
    if (d.held.empty())
        return false;
    std::vector<std::string> subjects;
    for (std::size_t f : d.held)
        subjects.push_back(d.files[f].subject);
    std::vector<std::size_t> wanted = recovery_volumes_wanted(c, subjects);
    std::size_t before = d.queue.size();
    for (std::size_t i = 0; i < d.held.size(); ++i) {
        const nzb_file& f = d.files[d.held[i]];
        // recovery_volumes_wanted was given the list of subjects, so its answers are compared with
        // i, the place in held, and not with the index in files.
        bool want = std::find(wanted.begin(), wanted.end(), i) != wanted.end();
        bool here =
            nzb_file_already_here(c, f.subject, f.poster, static_cast<long>(f.segments.size()));
        for (std::size_t k = 0; k < f.segments.size(); ++k) {
            if (here || !set_part_needed(c, f.subject, f.poster, f.segments[k].number,
                                         static_cast<long>(f.segments.size())))
                ++d.skipped;
            else if (want) {
                d.queue.push_back({d.held[i], k});
                d.bytes_total += f.segments[k].bytes;
            } else
                ++d.not_needed;
        }
    }
    // Clearing the list makes a second call return false, which is what lets next_segment finish
    // once the added volumes are answered.
    d.held.clear();
    return d.queue.size() > before;
}

bool prepare_nzb_queue(Conversation& c)
{
    if (!c.nzb)
        return false;
    nzb_download& d = *c.nzb;
    // A second call changes nothing and just reports whether there is work. Filtering again would
    // reset the positions while requests may be out.
    if (d.prepared)
        return !d.queue.empty();
    // The server folder holds the attachment folder as for a newsgroup
    // (the scan's folder is the server's when there is no header file).
    set_status_text(c.display, c.hwndStatusBar, 2, "Reading segments");
    article_scan& scan = scan_of(c);
    // Parts an earlier run left intact are not fetched again.
    std::vector<nzb_download::segment_ref> wanted;
    // Asked once for each file, ahead of the loop over segments, which then only looks up the
    // result.
    std::vector<bool> here(d.files.size());
    for (std::size_t i = 0; i < d.files.size(); ++i)
        here[i] = nzb_file_already_here(scan, d.files[i].subject, d.files[i].poster,
                                        static_cast<long>(d.files[i].segments.size()));
    for (const auto& ref : d.queue) {
        const nzb_file& f = d.files[ref.file];
        if (!here[ref.file] &&
            set_part_needed(scan, f.subject, f.poster, f.segments[ref.segment].number,
                            static_cast<long>(f.segments.size())))
            wanted.push_back(ref);
        else
            ++d.skipped;
    }
    d.queue = std::move(wanted);
    d.sent = d.answered = 0;
    d.bytes_total = d.bytes_done = 0;
    for (std::size_t i = 0; i < d.queue.size(); ++i)
        d.bytes_total += segment_of(d, i).bytes;
    // A password already set for the command takes precedence; the one from the NZB only fills the
    // gap.
    if (c.post.password.empty())
        c.post.password = d.password;
    d.prepared = true;
    return !d.queue.empty();
}

int start_nzb_requests(Conversation& c)
{
    if (c.pool)
        return c.pool->start(c) == 0 ? WAITING_FOR_ARTICLE_REPLY : QUITTING;
    // Tested before prepare_nzb_queue, so an absent or empty queue ends the conversation without a
    // request.
    if (!c.nzb || c.nzb->queue.empty())
        return QUITTING;
    // Everything else here already: the recovery volumes may still be wanted.
    if (!prepare_nzb_queue(c) && !release_held_volumes(scan_of(c), *c.nzb))
        return QUITTING;
    show_progress(c);
    send_more(c);
    return WAITING_FOR_BODY_REPLY;
}

int resend_nzb_request(Conversation& c)
{
    if (c.pool) {
        // The pool keeps the requests: the refused one goes out as it went.
        c.sendbuf = c.session.refused_command;
        send_text(c, c.sendbuf);
        return c.session.refused_state;
    }
    if (!c.nzb || c.nzb->answered >= c.nzb->queue.size())
        return QUITTING;
    // take_reply set sent back to answered before the login, so this sends the refused request
    // again. The window is still one, as no usable answer has come yet.
    send_more(c);
    return WAITING_FOR_BODY_REPLY;
}

int process_body_reply(Conversation& c)
{
    if (!c.nzb)
        return QUITTING;
    return run(c);
}

int process_reading_body(Conversation& c)
{
    if (!c.nzb)
        return QUITTING;
    return run(c);
}

std::string nzb_closing_text(Conversation& c)
{
    if (!c.nzb)
        return {};
    const nzb_download& d = *c.nzb;
    // The scan may not exist if the conversation ended early; both counts are then 0.
    unsigned saved = c.scan ? c.scan->nAttachments : 0;
    unsigned scanned = c.scan ? c.scan->nMatches : 0;
    std::string text = ("Saved " + counted(saved, "file", "files") + " from " +
                        counted(scanned, "segment", "segments") + " of the NZB");
    if (d.missing)
        text += format_text(", %zu not on the server", d.missing);
    if (d.skipped)
        text += format_text(", %zu already here", d.skipped);
    if (d.not_needed)
        text += format_text(", %zu of par2 recovery volumes not needed", d.not_needed);
    // A file of which nothing came has no set to report it.
    for (const auto& [file, count] : d.missing_of)
        if (count == d.files[file].segments.size())
            text += "; " + d.files[file].subject + ": none of its segments is on the server";
    return text;
}

std::string nzb_empty_segments_text(Conversation& c)
{
    if (!c.nzb || c.nzb->empty == 0)
        return {};
    const nzb_download& d = *c.nzb;
    if (d.empty == 1)
        return "No yEnc or uuencoded data in " + d.first_empty;
    return format_text("No yEnc or uuencoded data in %zu segments, the first ", d.empty) +
           d.first_empty;
}

// get-nzb's requests and replies (see nzb_download.h).
#include "nzb/nzb_download.h"

#include "cache/fetch_pool.h"
#include "extract/body_reader.h"
#include "extract/extract.h"
#include "extract/yenc_attachment.h"
#include "nzb/nzb.h"
#include "protocol/protocol.h"

#include <cstring>
#include <optional>

namespace {

void copy_field(char* dest, const std::string& text)
{
    std::memset(dest, 0, BUFSIZE);
    std::strncpy(dest, text.c_str(), BUFSIZE - 1);
}

const nzb_file& file_of(const nzb_download& d, std::size_t i)
{
    return d.files[d.queue[i].file];
}

const nzb_segment& segment_of(const nzb_download& d, std::size_t i)
{
    return d.files[d.queue[i].file].segments[d.queue[i].segment];
}

// The file's subject and poster become the record in hand, as a header
// record's would for Get Articles.
void take_file_fields(Conversation& c, const nzb_file& f)
{
    copy_field(c.szSubject, f.subject);
    copy_field(c.szSender, f.poster);
    copy_field(c.szMsgDate, f.date ? std::to_string(f.date) : std::string());
}

void show_progress(Conversation& c)
{
    nzb_download& d = *c.nzb;
    int percent = d.queue.empty() ? 100 : static_cast<int>(d.answered * 100 / d.queue.size());
    set_progress(c.display, c.sm.hwndProgress, percent);
}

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
    ++d.answered;
    d.reading_body = false;
    show_progress(c);
    if (c.quit_signal_rcvd) {
        set_status_text(c.display, c.hwndStatusBar, 1, "Got quit signal");
        return QUITTING;
    }
    if (d.answered >= d.queue.size())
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
        d.pipelining = true;
        begin_nzb_segment(c, f);
        d.reading_body = true;
        send_more(c);
        return -1;
    }
    if (status == NO_ARTICLE_WITH_ID || status == NO_SUCH_ARTICLE) {
        d.pipelining = true;
        ++d.missing;
        ++d.missing_of[d.queue[d.answered].file];
        std::string text = format_text("Segment %ld of %s is not on the server (%s)", s.number,
                                       f.subject.c_str(), s.message_id.c_str());
        set_status_text(c.display, c.hwndStatusBar, 1, text);
        int next = next_segment(c);
        return next == WAITING_FOR_BODY_REPLY ? -1 : next;
    }
    if (status == AUTH_REQUIRED && !d.pipelining) {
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
        if (d.reading_body) {
            int r = scan_nzb_body(c);
            if (r < 0)
                return QUITTING;
            if (r == 0)
                break; // the rest is still on its way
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
    return d.reading_body ? READING_BODY : WAITING_FOR_BODY_REPLY;
}

} // namespace

void begin_nzb_segment(Conversation& c, const nzb_file& f)
{
    ++c.nMatches;
    take_file_fields(c, f);
    c.in_hdr = 0;
    c.this_line = 0;
}

int scan_nzb_body(Conversation& c)
{
    for (;;) {
        // A yEnc block's data lines straight from the buffer; what that
        // leaves goes line by line.
        take_yenc_lines(c);
        int n = get_one_line(c, c.szResponse);
        if (n == 0)
            return 0;
        if (n < 0) {
            finish_binary_article(c, false);
            return 1;
        }
        const std::string& line = c.szResponse;
        ++c.this_line;
        if (yenc_line_wanted(c, line)) {
            if (scan_yenc_line(c, line) != 0)
                return -1;
        } else if (uu_part_line_wanted(c, line)) {
            if (scan_uu_part_line(c, line) != 0)
                return -1;
        }
    }
}

std::string nzb_folder_name(std::string_view path)
{
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.size() > 4) {
        std::string_view tail = name.substr(name.size() - 4);
        if (tail.size() == 4 && tail[0] == '.' && (tail[1] | 32) == 'n' && (tail[2] | 32) == 'z' &&
            (tail[3] | 32) == 'b')
            name.remove_suffix(4);
    }
    std::string out;
    for (char ch : name) {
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

std::shared_ptr<nzb_download> load_nzb_download(const char* path, std::string& error)
{
    auto d = std::make_shared<nzb_download>();
    bool ok = read_nzb_file(
        path,
        [&](nzb_file&& f) {
            d->files.push_back(std::move(f));
            return true;
        },
        error);
    if (!ok)
        return nullptr;
    for (std::size_t i = 0; i < d->files.size(); ++i)
        for (std::size_t k = 0; k < d->files[i].segments.size(); ++k)
            d->queue.push_back({i, k});
    if (d->queue.empty()) {
        error = std::string(path) + ": no segment to fetch";
        return nullptr;
    }
    return d;
}

bool prepare_nzb_queue(Conversation& c)
{
    if (!c.nzb)
        return false;
    nzb_download& d = *c.nzb;
    if (d.prepared)
        return !d.queue.empty();
    // The server folder holds the attachment folder as for a newsgroup;
    // no header file is made.
    c.filename = path_join(c.sm.szServerName, c.sm.szNewsgroup) + ".log";
    set_status_text(c.display, c.hwndStatusBar, 2, "Reading segments");
    // Parts an earlier run left intact are not fetched again.
    std::vector<nzb_download::segment_ref> wanted;
    std::vector<bool> here(d.files.size());
    for (std::size_t i = 0; i < d.files.size(); ++i)
        here[i] = nzb_file_already_here(c, d.files[i].subject, d.files[i].poster,
                                        static_cast<long>(d.files[i].segments.size()));
    for (const auto& ref : d.queue) {
        const nzb_file& f = d.files[ref.file];
        if (!here[ref.file] &&
            set_part_needed(c, f.subject, f.poster, f.segments[ref.segment].number,
                            static_cast<long>(f.segments.size())))
            wanted.push_back(ref);
        else
            ++d.skipped;
    }
    d.queue = std::move(wanted);
    d.sent = d.answered = 0;
    d.prepared = true;
    return !d.queue.empty();
}

int start_nzb_requests(Conversation& c)
{
    if (c.pool)
        return c.pool->start(c) == 0 ? WAITING_FOR_ARTICLE_REPLY : QUITTING;
    if (!c.nzb || c.nzb->queue.empty())
        return QUITTING;
    if (!prepare_nzb_queue(c))
        return QUITTING;
    send_more(c);
    return WAITING_FOR_BODY_REPLY;
}

int resend_nzb_request(Conversation& c)
{
    if (c.pool) {
        // The pool keeps the requests: the refused one goes out as it went.
        c.sendbuf = c.refused_command;
        send_text(c, c.sendbuf);
        return c.refused_state;
    }
    if (!c.nzb || c.nzb->answered >= c.nzb->queue.size())
        return QUITTING;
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
    std::string text =
        format_text("Saved %u files from %u segments of the NZB", c.nAttachments, c.nMatches);
    if (d.missing)
        text += format_text(", %zu not on the server", d.missing);
    if (d.skipped)
        text += format_text(", %zu already here", d.skipped);
    // A file of which nothing came has no set to report it.
    for (const auto& [file, count] : d.missing_of)
        if (count == d.files[file].segments.size())
            text += "; " + d.files[file].subject + ": none of its segments is on the server";
    return text;
}

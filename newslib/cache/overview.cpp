// The fast fetch of new headers (RFC 2980 2.1.7 LIST OVERVIEW.FMT, 2.8
// XOVER): learn where Subject, From, Date, Bytes and Lines stand on an
// overview line, then ask for the fetch range in ranges of at most
// c.range_size articles and append one header record per overview line as
// the lines arrive. The next range is asked for as soon as the reply to the
// previous one starts (pipelining, RFC 3977 3.5), so a far server's round
// trip does not stall the fetch; at most two ranges are outstanding, and the
// records of each are handed to the system at its end, so an interruption
// loses at most the ranges in flight and memory stays the same whatever the
// group's size. The first range is asked for in the same write as the
// format. A server that refuses either command for the first range, or whose
// format lacks Subject or Date, gets the slow method (head_fetch.cpp)
// instead, from the same article on, once the first XOVER's reply has been
// read and thrown away; a later range it has no articles in (423) is simply
// empty.
//
// Every overview line is parsed strictly: its article number is the whole
// first field (numbers.h), a line outside the range asked for (or the same
// number as the record just written) is dropped, and the header in hand is
// cleared for every line, so a line cut short gets empty fields, never the
// previous line's. RFC 3977 wants the lines in ascending order; a line
// below one already recorded (a server that sends them descending) is not
// dropped but held, and at the end of its range the header file is written
// anew with it in its place (a number recorded already keeps its first
// record). Past OUT_OF_ORDER_HELD bytes of them in one range the rest are
// counted, and the fetch ends saying how many were left out.
#include "cache.h"
#include "fields.h"
#include "message_id.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

namespace {

int parse_error(Conversation& c, const char* text)
{
    const stateMachine& s = c.sm;
    message_box(c.display, s.hwndDlg, text, "Message parse error", MB_OK);
    return QUITTING;
}

void show_progress(Conversation& c)
{
    header_fetch& hf = headers_of(c);
    const stateMachine& s = c.sm;
    if (hf.last == hf.first)
        return;
    // A division on every line shows up in the fetch's profile: between
    // steps the percentage cannot change.
    if (hf.shown_percent >= 0 && hf.article_num < hf.progress_next &&
        hf.article_num >= hf.progress_at)
        return;
    int disp = progress_percent(hf.article_num, hf.first, hf.last);
    hf.progress_at = hf.article_num;
    hf.progress_next = hf.article_num + 1;
    if (disp < 100 && hf.article_num >= hf.first &&
        hf.last - hf.first <= std::numeric_limits<std::uint64_t>::max() / 100) {
        // At or below the first number showing disp + 1.
        std::uint64_t span = hf.last - hf.first, step = static_cast<std::uint64_t>(disp + 1);
        std::uint64_t next = hf.first + (span / 100 * step + (span % 100) * step / 100);
        if (next > hf.progress_next)
            hf.progress_next = next;
    }
    if (disp == hf.shown_percent)
        return; // the same text again would change nothing on screen
    hf.shown_percent = disp;
    set_progress(c.display, s.hwndProgress, disp);
    std::snprintf(c.gszTemp, sizeof c.gszTemp, "%s %d%%", hf.readingHeadersLine, disp);
    set_status_text(c.display, c.hwndStatusBar, 1, c.gszTemp);
}

// A Bytes or Lines field: digits, or nothing (0).
[[gnu::always_inline]] inline bool field_number(std::string_view field, std::uint64_t& value)
{
    if (field.empty()) {
        value = 0;
        return true;
    }
    return parse_article_number(field, value);
}

// A number's field as the record writes it, when it is that already (no
// leading zero); else empty, and the record writes the value.
std::string_view as_written(std::string_view digits)
{
    return digits.size() > 1 && digits[0] == '0' ? std::string_view{} : digits;
}

// The highest position of the fields used; the fields after it are never
// looked at.
int last_field_used(Conversation& c)
{
    header_fetch& hf = headers_of(c);
    int last_used = std::max(std::max(std::max(hf.from_field, hf.subject_field),
                                      std::max(hf.message_id_field, hf.date_field)),
                             std::max(hf.bytes_field, hf.lines_field));
    return std::min(hf.xover_fields, last_used);
}

// One overview line into the header in hand and `texts` (the record's
// texts: in the line where they need no decoding, else in the header in
// hand); `fields` is last_field_used(c). `scan`, when given, is what scan_line found of the line:
// its tabs, and the first byte a text must be looked at closely for; a text that ends before it is
// taken as it stands. 1: a record to write; 2: one below a record written (held); 0: a line to
// drop; -1 after the message box.
int take_overview_line(Conversation& c, std::string_view line, int fields,
                       header_record_texts& texts, const line_scan* scan)
{
    header_fetch& hf = headers_of(c);
    clear_header_in_hand(hf);
    // Field by field, each from nothing: the whole struct cleared at once
    // was a string instruction with a start-up cost, and a chain of
    // assignments was stored, loaded back and copied on every line.
    constexpr std::string_view nothing{};
    texts.number = nothing;
    texts.lines = nothing;
    texts.bytes = nothing;
    texts.date = nothing;
    texts.sender = nothing;
    texts.subject = nothing;
    texts.message_id = nothing;
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    // The tabs found in one pass; a format with the fields used further out
    // than that finds them one at a time.
    tab_positions found;
    std::size_t wanted = static_cast<std::size_t>(fields > 0 ? fields : 0) + 1;
    bool split = wanted <= tab_positions::capacity;
    if (split && !scan)
        find_tabs(line, wanted, false, found);
    const tab_positions& tabs = scan ? scan->tabs : found;
    std::size_t taken = 0;
    const char* p = line.data();
    const char* end = p + line.size();
    auto next_field = [&](std::string_view& field) {
        if (split) {
            std::size_t from = taken == 0 ? 0 : tabs.at[taken - 1] + 1;
            bool tab = taken < tabs.count;
            field = line.substr(from, (tab ? tabs.at[taken] : line.size()) - from);
            ++taken;
            return tab;
        }
        const char* tab = static_cast<const char*>(std::memchr(p, '\t', end - p));
        const char* stop = tab ? tab : end;
        field = std::string_view(p, static_cast<std::size_t>(stop - p));
        p = tab ? tab + 1 : end;
        return tab != nullptr;
    };
    std::string_view field;
    bool more = next_field(field);
    if (!parse_article_number(field, hf.an)) {
        parse_error(c, "Error reading article number from xover message");
        return -1;
    }
    if (hf.an < hf.range_lo || hf.an > hf.range_hi || hf.an == hf.last_written)
        return 0; // not asked for, or recorded just now
    // Below one already recorded (descending order): held, put in place at
    // the range's end.
    int verdict = hf.last_written != 0 && hf.an < hf.last_written ? 2 : 1;
    texts.number = as_written(field);
    // A text: as it stands when the scan saw nothing in it to look at.
    auto text_of = [&](std::string_view f, char* out) {
        if (scan &&
            static_cast<std::size_t>(f.data() + f.size() - line.data()) <= scan->first_special)
            return take_plain_field_text(f);
        return take_field_text(f, out);
    };
    if (split) {
        // Each field used, straight from the tabs found; field `pos` is
        // there when a tab ends field pos - 1.
        // One unsigned compare: a field not in the format (0) wraps around.
        const std::size_t present =
            std::min<std::size_t>(tabs.count, static_cast<std::size_t>(fields));
        auto field_at = [&](int pos, std::string_view& f) {
            auto k = static_cast<std::size_t>(pos - 1);
            if (k >= present)
                return false;
            std::size_t from = tabs.at[k] + 1; // a tab found lies inside the line
            std::size_t to = k + 1 < tabs.count ? tabs.at[k + 1] : line.size();
            f = std::string_view(line.data() + from, to - from);
            return true;
        };
        if (field_at(hf.from_field, field))
            texts.sender = text_of(field, hf.szSender);
        if (field_at(hf.subject_field, field))
            texts.subject = text_of(field, hf.szSubject);
        if (field_at(hf.message_id_field, field))
            texts.message_id = normalised_message_id(field, hf.message_id);
        if (field_at(hf.date_field, field))
            texts.date = std::string_view(hf.szMsgDate, take_date_field(field, hf.szMsgDate));
        // A bad number is reported for the first of the two in the line.
        bool bytes_first = hf.bytes_field < hf.lines_field;
        for (int k = 0; k < 2; ++k) {
            bool bytes = (k == 0) == bytes_first;
            if (!field_at(bytes ? hf.bytes_field : hf.lines_field, field))
                continue;
            if (!field_number(field, bytes ? hf.nBytes : hf.nLines)) {
                parse_error(c, bytes ? "Error reading number of bytes from xover message"
                                     : "Error reading number of lines from xover message");
                return -1;
            }
            (bytes ? texts.bytes : texts.lines) = as_written(field);
        }
        return verdict;
    }
    for (int pos = 1; more && pos <= fields; ++pos) {
        more = next_field(field);
        if (pos == hf.from_field)
            texts.sender = take_field_text(field, hf.szSender);
        if (pos == hf.subject_field)
            texts.subject = take_field_text(field, hf.szSubject);
        if (pos == hf.message_id_field)
            texts.message_id = normalised_message_id(field, hf.message_id);
        if (pos == hf.date_field)
            texts.date = std::string_view(hf.szMsgDate, take_date_field(field, hf.szMsgDate));
        if (pos == hf.bytes_field && !field_number(field, hf.nBytes)) {
            parse_error(c, "Error reading number of bytes from xover message");
            return -1;
        }
        if (pos == hf.lines_field && !field_number(field, hf.nLines)) {
            parse_error(c, "Error reading number of lines from xover message");
            return -1;
        }
    }
    return verdict;
}

// The next range (at most c.range_size articles from c.next_request) and
// its XOVER command appended to `commands`; false when the fetch range is
// used up.
bool take_range(Conversation& c, article_number& lo, article_number& hi, std::string& commands)
{
    header_fetch& hf = headers_of(c);
    if (hf.next_request == 0 || hf.next_request > hf.last)
        return false;
    lo = hf.next_request;
    article_number room = hf.range_size == 0 ? 1 : hf.range_size;
    hi = hf.last - lo >= room ? lo + room - 1 : hf.last;
    hf.next_request = hi < hf.last ? hi + 1 : 0;
    commands += "XOVER " + std::to_string(lo) + "-" + std::to_string(hi) + "\r\n";
    return true;
}

// Asks for the next range; false when the fetch range is used up.
bool request_range(Conversation& c, article_number& lo, article_number& hi)
{
    std::string command;
    if (!take_range(c, lo, hi, command))
        return false;
    c.sendbuf = std::move(command);
    send_text(c, c.sendbuf);
    return true;
}

void pipeline_next(Conversation& c)
{
    header_fetch& hf = headers_of(c);
    if (!hf.range_pending && !c.quit_signal_rcvd)
        hf.range_pending = request_range(c, hf.pending_lo, hf.pending_hi);
}

// The fetch has come to its end: every range is in.
int finish_fetch(Conversation& c)
{
    header_fetch& hf = headers_of(c);
    if (hf.out_of_order_dropped != 0) {
        // Held no more: said, and the fetch not claimed complete.
        flush_header_file(c);
        message_box(c.display, c.sm.hwndDlg,
                    std::to_string(hf.out_of_order_dropped) +
                        " overview lines came out of order, more than could be held, and were "
                        "left out of the header file",
                    "Message parse error", MB_OK);
        hf.out_of_order_dropped = 0;
        return QUITTING;
    }
    if (!mark_fetch_complete(c))
        return QUITTING;
    if (c.quit_signal_rcvd) {
        set_status_text(c.display, c.hwndStatusBar, 1, "Got quit signal");
        return QUITTING;
    }
    return hand_over_header_file(c);
}

// What an overview reply too long is said to be for.
std::string overview_what(Conversation& c)
{
    header_fetch& hf = headers_of(c);
    return "the overview of articles " + std::to_string(hf.range_lo) + "-" +
           std::to_string(hf.range_hi);
}

// What the reply for lo..hi may bring: a generous line per article.
std::uint64_t overview_bound(article_number lo, article_number hi)
{
    std::uint64_t span = hi >= lo ? hi - lo + 1 : 1;
    if (span > (UINT64_MAX - REPLY_SLACK) / OVERVIEW_BYTES_PER_ARTICLE)
        return UINT64_MAX;
    return span * OVERVIEW_BYTES_PER_ARTICLE + REPLY_SLACK;
}

// The end of one range's reply: its records go to the system, then the next
// range's reply (already asked for) is read, or the fetch ends.
int range_done(Conversation& c)
{
    header_fetch& hf = headers_of(c);
    hf.range_in_data = false;
    c.session.reply_limit = 0;
    hf.first_range = false;
    if (hf.article_num <= hf.range_hi)
        hf.article_num = hf.range_hi + 1; // a range with articles missing
    if (!flush_header_file(c) || !place_out_of_order_records(c))
        return QUITTING;
    if (c.quit_signal_rcvd) {
        set_status_text(c.display, c.hwndStatusBar, 1, "Got quit signal");
        return QUITTING;
    }
    if (!hf.range_pending)
        return finish_fetch(c);
    hf.range_lo = hf.pending_lo;
    hf.range_hi = hf.pending_hi;
    hf.range_pending = false;
    return WAITING_FOR_XOVER_REPLY;
}

// Reads replies and overview lines for as long as the chunk holds whole lines.
int pump_overview(Conversation& c)
{
    header_fetch& hf = headers_of(c);
    int fields = last_field_used(c);
    std::size_t wanted = static_cast<std::size_t>(fields > 0 ? fields : 0) + 1;
    // The sender and subject end at the tab after the later of the two.
    auto text_tabs = static_cast<std::size_t>(std::max(hf.subject_field, hf.from_field)) + 1;
    line_scan scan;
    header_record_texts texts;
    for (;;) {
        if (!hf.range_in_data) {
            int r = read_reply_line(c);
            if (r == 0)
                return WAITING_FOR_XOVER_REPLY;
            if (r == -1 || r < 0)
                return parse_error(c, "Can't read XOVER DATA reply");
            // A login, then this XOVER again (only with no other range asked
            // for: the refused command must be the last one sent).
            if (c.status == AUTH_REQUIRED && !hf.range_pending)
                return start_login(c);
            if (c.status == XOVER_DATA_FOLLOWS) {
                hf.range_in_data = true;
                start_reply_bound(c, overview_bound(hf.range_lo, hf.range_hi));
                pipeline_next(c);
                continue;
            }
            if (hf.first_range && !hf.range_pending) {
                hf.article_num = hf.range_lo;
                return start_head_fetch(c);
            }
            if (c.status == NO_SUCH_ARTICLE || c.status == 420) {
                // No article in this range: on to the next one.
                pipeline_next(c);
                int next = range_done(c);
                if (next != WAITING_FOR_XOVER_REPLY)
                    return next;
                continue;
            }
            std::snprintf(c.gszTemp, sizeof c.gszTemp, "XOVER refused: %u %s", c.status, c.reply);
            message_box(c.display, c.sm.hwndDlg, c.gszTemp, "Message parse error", MB_OK);
            return QUITTING;
        }
        // A line whole in the receive buffer is found and split in one
        // pass; anything else goes through the line reader's rules.
        std::string_view line = line_start_in_buffer(c);
        const line_scan* scanned = nullptr;
        if (!line.empty() && wanted <= tab_positions::capacity &&
            scan_line(line, wanted, scan, text_tabs)) {
            line = line.substr(0, scan.tabs.end + 1);
            take_line_in_buffer(c, line.size());
            scanned = &scan;
        } else {
            int n = next_line(c, line);
            if (n == 0)
                return READING_XOVER_DATA;
            if (n < 0) {
                int next = range_done(c);
                if (next != WAITING_FOR_XOVER_REPLY)
                    return next;
                continue;
            }
        }
        if (reply_over_bound(c)) {
            // The records so far stay; the marker of an unfinished fetch
            // (group.cpp) lets a later run fetch the rest.
            flush_header_file(c);
            report_reply_over_bound(c, overview_what(c));
            return QUITTING;
        }
        // Stop ends the fetch before the next record; the marker of an
        // unfinished fetch (group.cpp) lets a later run fetch the rest.
        if (c.quit_signal_rcvd) {
            flush_header_file(c);
            set_status_text(c.display, c.hwndStatusBar, 1, "Got quit signal");
            return QUITTING;
        }
        show_progress(c);
        int taken = take_overview_line(c, line, fields, texts, scanned);
        if (taken < 0)
            return QUITTING;
        if (taken == 2)
            hold_out_of_order_record(c, texts);
        else if (taken > 0 && !write_header_record(c, texts))
            return QUITTING;
        ++hf.article_num; // the percentage counts lines
    }
}

constexpr std::string_view list_overview_fmt = "LIST OVERVIEW.FMT\r\n";

// The overview method is not used (the format refused or of no use, or a
// login due): the reply to the XOVER sent ahead is read and thrown away
// first, when there is one.
int overview_not_used(Conversation& c, bool login)
{
    header_fetch& hf = headers_of(c);
    if (hf.xover_ahead) {
        hf.drain_in_data = false;
        hf.drain_then_login = login;
        c.session.lines.reply_due = true;
        return DRAINING_XOVER_REPLY;
    }
    if (login)
        return start_login(c);
    return start_head_fetch(c);
}

} // namespace

// The fields' positions are needed only when the overview lines are parsed,
// after the format list has come, so the first range is asked for in the
// same write: its reply is due one round trip sooner (pipelining, RFC 3977
// 3.5). A fetch range with nothing in it asks for the format alone.
int start_overview_fetch(Conversation& c)
{
    header_fetch& hf = headers_of(c);
    hf.next_request = hf.first;
    hf.range_pending = false;
    hf.range_in_data = false;
    hf.first_range = true;
    hf.shown_percent = -1;
    std::string commands(list_overview_fmt);
    hf.xover_ahead = take_range(c, hf.range_lo, hf.range_hi, commands);
    c.sendbuf = std::move(commands);
    send_text(c, c.sendbuf);
    set_status_text(c.display, c.hwndStatusBar, 2, "Getting overview format");
    return WAITING_FOR_LIST_OVERVIEW_FMT_REPLY;
}

// Reply to LIST OVERVIEW.FMT: 215 and the format list follow; any other code
// means no overviews here, so the slow method starts. A 480 logs in, and
// both commands go again.
int process_list_overview_fmt_reply(Conversation& c)
{
    int r = read_reply_line(c);
    if (r == 0)
        return WAITING_FOR_LIST_OVERVIEW_FMT_REPLY;
    // A line too long has been reported by the line reader; the end marker
    // in place of the reply has not.
    if (r == -1 && c.szResponse.empty())
        return QUITTING;
    if (r < 0)
        return parse_error(c, "Can't read LIST OVERVIEW.FMT reply");
    if (c.status == AUTH_REQUIRED)
        return overview_not_used(c, true);
    if (c.status == INFORMATION_FOLLOWS)
        return GETTING_OVERVIEW_FMT;
    return overview_not_used(c, false);
}

namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

} // namespace

// The format list, one field name per line: each line counts one field, and
// the five we use note their position. At its end XOVER asks for the first
// range.
int process_getting_overview_fmt(Conversation& c)
{
    header_fetch& hf = headers_of(c);
    for (;;) {
        int n = get_one_line(c, c.szResponse);
        if (n == 0)
            return GETTING_OVERVIEW_FMT;
        if (n < 0)
            break;
        ++hf.xover_fields;
        // Header names without regard to case (RFC 3977 8.4); RFC 3977's
        // metadata ":bytes" and ":lines" are the Bytes and Lines of RFC 2980.
        const std::string& name = c.szResponse;
        if (starts_with_nocase(name, "Subject:"))
            hf.subject_field = hf.xover_fields;
        if (starts_with_nocase(name, "From:"))
            hf.from_field = hf.xover_fields;
        if (starts_with_nocase(name, "Date:"))
            hf.date_field = hf.xover_fields;
        if (starts_with_nocase(name, "Bytes:") || starts_with_nocase(name, ":bytes"))
            hf.bytes_field = hf.xover_fields;
        if (starts_with_nocase(name, "Lines:") || starts_with_nocase(name, ":lines"))
            hf.lines_field = hf.xover_fields;
        if (starts_with_nocase(name, "Message-ID:"))
            hf.message_id_field = hf.xover_fields;
    }
    if (hf.subject_field == 0 || hf.date_field == 0)
        return overview_not_used(c, false);
    if (!hf.xover_ahead)
        return finish_fetch(c);
    // The XOVER's reply is next; a 480 to it sends it again alone.
    hf.xover_ahead = false;
    c.session.lines.reply_due = true;
    if (c.sendbuf.starts_with(list_overview_fmt))
        c.sendbuf.erase(0, list_overview_fmt.size());
    set_status_text(c.display, c.hwndStatusBar, 2, "Reading new headers (fast method)");
    return WAITING_FOR_XOVER_REPLY;
}

// The reply to the XOVER sent ahead, when the overview method is not used:
// a 224 and its lines up to the end marker, or one line, all unparsed. Then
// the login (refused LIST OVERVIEW.FMT, which goes again with its XOVER after
// it), or the slow method from the first article of the fetch.
int process_draining_xover_reply(Conversation& c)
{
    header_fetch& hf = headers_of(c);
    for (;;) {
        if (!hf.drain_in_data) {
            int r = read_reply_line(c);
            if (r == 0)
                return DRAINING_XOVER_REPLY;
            if (r < 0)
                return parse_error(c, "Can't read XOVER DATA reply");
            if (c.status != XOVER_DATA_FOLLOWS)
                break;
            hf.drain_in_data = true;
            start_reply_bound(c, overview_bound(hf.range_lo, hf.range_hi));
        }
        std::string_view line;
        int n = next_line(c, line);
        if (reply_over_bound(c)) {
            report_reply_over_bound(c, overview_what(c));
            return QUITTING;
        }
        if (n == 0)
            return DRAINING_XOVER_REPLY;
        if (n < 0)
            break;
        if (c.quit_signal_rcvd) {
            set_status_text(c.display, c.hwndStatusBar, 1, "Got quit signal");
            return QUITTING;
        }
    }
    hf.drain_in_data = false;
    c.session.reply_limit = 0;
    if (c.quit_signal_rcvd) {
        set_status_text(c.display, c.hwndStatusBar, 1, "Got quit signal");
        return QUITTING;
    }
    if (hf.drain_then_login) {
        // c.sendbuf still holds both commands: after the login they go again
        // and LIST OVERVIEW.FMT's reply is read as the first time.
        int next = start_login(c);
        c.session.refused_state = WAITING_FOR_LIST_OVERVIEW_FMT_REPLY;
        return next;
    }
    hf.xover_ahead = false;
    hf.article_num = hf.range_lo;
    return start_head_fetch(c);
}

// Reply to an XOVER: 224 and the overview lines follow (and the next range is
// asked for); for the first range any other code starts the slow method.
int process_xover_reply(Conversation& c)
{
    return pump_overview(c);
}

// The overview lines: one header record each, written as it arrives; the
// replies of later ranges that follow in the same chunk are read on.
int process_reading_xover_data(Conversation& c)
{
    return pump_overview(c);
}

// Get Articles: walks the header file record by record, asks the server for
// every article whose record matches ("ARTICLE n", RFC 977 3.1), one article
// in flight at a time, and scans each article line by line as it arrives:
// the text goes to the article file, links to the links page, and the
// attachments it carries to their files through the decoders.
//
// The scanner knows two ways of carrying a file, decided line by line from
// fixed substrings (no full MIME parser):
//   - a uuencoded block anywhere in the body: "begin <mode> <name>", data
//     lines, "end";
//   - a part of a multipart article (RFC 2046) whose part header names the
//     file with filename="...", base64 unless the part says x-uuencode; the
//     part ends at its next boundary line ("--" and the boundary).
// The multipart flag, the boundary and the part flag carry over from one
// article to the next until a later line sets them.
//
// The scanner is the article scan's (article_scan.h): the conversation's
// READING_ARTICLE handler hands it the lines its line reader cuts, the
// connection pool's writer the bytes its fetchers held.
#include "article_scan.h"
#include "cache/cache.h"
#include "cache/charset.h"
#include "cache/fetch_pool.h"
#include "extract.h"
#include "protocol/numbers.h"
#include "yenc.h"
#include "yenc_attachment.h"

#include <cctype>
#include <cstring>
#include <map>

namespace {

bool starts_with(const std::string& line, const char* prefix)
{
    // The first byte alone settles most lines (every data line).
    return !line.empty() && line[0] == prefix[0] &&
           line.compare(0, std::strlen(prefix), prefix) == 0;
}

bool holds(const std::string& line, const char* text)
{
    return line.find(text) != std::string::npos;
}

// Whether the line holds `key` followed by '=': as holds(line, "key="), but
// looked for from the '=' signs, which a line of data has few of.
bool holds_assignment(std::string_view line, std::string_view key)
{
    for (std::size_t eq = line.find('='); eq != std::string_view::npos; eq = line.find('=', eq + 1))
        if (eq >= key.size() && line.compare(eq - key.size(), key.size(), key) == 0)
            return true;
    return false;
}

void copy_text(char* dest, std::string_view text)
{
    std::memset(dest, 0, BUFSIZE);
    std::size_t n = text.size() < BUFSIZE - 1 ? text.size() : BUFSIZE - 1;
    if (n > 0) // an empty view may have no data at all
        std::memcpy(dest, text.data(), n);
}

// Reads records until one matches and its ARTICLE command has gone out;
// false when the header file ends (or a record cannot be read) first.
bool request_next_match(Conversation& c)
{
    header_fetch& hf = headers_of(c);
    const stateMachine& s = c.sm;
    for (;;) {
        if (!get_hdr_file_line_and_send_body(c, s.hwndDlg, s.hwndProgress, s.sockNews,
                                             s.szSearchString))
            return send_held_volume(c); // the recovery volumes still needed
        if (hf.search_match)
            return true;
    }
}

void take_boundary(article_scan& c, const std::string& line)
{
    std::memset(c.boundary, 0, sizeof c.boundary);
    copy_text(c.boundary, boundary_parameter(line));
}

// RFC 2046 5.1.1: a boundary line begins with two hyphens and the boundary.
bool is_boundary_line(article_scan& c, const std::string& line)
{
    std::size_t n = std::strlen(c.boundary);
    return n != 0 && line.size() >= n + 2 && line[0] == '-' && line[1] == '-' &&
           line.compare(2, n, c.boundary) == 0;
}

// "begin <mode> <name>" (mode in decimal, not used): the name into afn.
bool uuencode_start(const std::string& line, char* afn)
{
    std::size_t i = line.find_first_not_of(" \t\r\n\v\f");
    if (i == std::string::npos || line[i] != 'b' || line.compare(i, 5, "begin") != 0)
        return false;
    char beginstring[BUFSIZE] = {};
    unsigned permissions = 0;
    std::memset(afn, 0, BUFSIZE);
    return std::sscanf(line.c_str(), "%1599s %u %1599[^\r\n]", beginstring, &permissions, afn) ==
               3 &&
           std::strcmp(beginstring, "begin") == 0;
}

// The name of a filename="..." line: from just past the opening quote to
// the last double quote of the rest of the line.
bool mime_file_name(const std::string& line, char* afn)
{
    if (!holds_assignment(line, "filename"))
        return false;
    std::size_t at = line.find("filename=");
    if (at == std::string::npos || at + 10 >= line.size())
        return false;
    std::size_t start = at + 10;
    std::size_t quote = line.rfind('"');
    if (quote == std::string::npos || quote < start)
        return false;
    copy_text(afn, std::string_view(line).substr(start, quote - start));
    return true;
}

} // namespace

// The name of a part header's RFC 2231 parameters (filename*=, or the
// pieces filename*0*=, filename*1=, ...), converted to UTF-8.
std::string rfc2231_file_name(std::string_view params)
{
    std::map<long, std::pair<bool, std::string>> pieces; // number -> (%-encoded, value)
    auto lower = [](char ch) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    };
    for (std::size_t at = 0; at < params.size(); ++at) {
        static constexpr std::string_view key = "filename*";
        if (at + key.size() > params.size())
            break;
        bool match = at == 0 || !std::isalnum(static_cast<unsigned char>(params[at - 1]));
        for (std::size_t k = 0; match && k < key.size(); ++k)
            match = lower(params[at + k]) == key[k];
        if (!match)
            continue;
        std::size_t i = at + key.size();
        long number = 0;
        bool encoded = true; // "filename*=" alone
        if (i < params.size() && std::isdigit(static_cast<unsigned char>(params[i]))) {
            std::size_t digits = 0;
            while (i < params.size() && std::isdigit(static_cast<unsigned char>(params[i])) &&
                   digits < 4) {
                number = number * 10 + (params[i] - '0');
                ++i;
                ++digits;
            }
            encoded = i < params.size() && params[i] == '*';
            if (encoded)
                ++i;
        }
        if (i >= params.size() || params[i] != '=')
            continue;
        ++i;
        std::string value;
        if (i < params.size() && params[i] == '"') {
            std::size_t close = params.find('"', i + 1);
            if (close == std::string_view::npos)
                close = params.size();
            value.assign(params.substr(i + 1, close - i - 1));
            i = close;
        } else {
            std::size_t end = params.find_first_of("; \t\r\n", i);
            if (end == std::string_view::npos)
                end = params.size();
            value.assign(params.substr(i, end - i));
            i = end;
        }
        pieces.emplace(number, std::make_pair(encoded, std::move(value)));
        at = i;
    }
    if (pieces.empty() || pieces.begin()->first != 0)
        return {};
    std::string charset;
    std::string bytes;
    long expect = 0;
    for (auto& [number, piece] : pieces) {
        if (number != expect++)
            break; // a gap: the name ends there
        std::string_view v = piece.second;
        if (number == 0 && piece.first) {
            // charset'language'text
            std::size_t q1 = v.find('\'');
            std::size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
            if (q2 != std::string_view::npos) {
                charset.assign(v.substr(0, q1));
                v = v.substr(q2 + 1);
            }
        }
        if (!piece.first) {
            bytes.append(v);
            continue;
        }
        for (std::size_t k = 0; k < v.size(); ++k) {
            int hi = k + 2 < v.size() && v[k] == '%' ? hex_digit_value(v[k + 1]) : -1;
            int lo = hi >= 0 ? hex_digit_value(v[k + 2]) : -1;
            if (v[k] == '%' && hi >= 0 && lo >= 0) {
                bytes += static_cast<char>(hi << 4 | lo);
                k += 2;
            } else {
                bytes += v[k];
            }
        }
    }
    std::string utf8;
    for (char& ch : charset)
        ch = lower(ch);
    if (charset.empty() || charset == "utf-8" || charset == "us-ascii" ||
        !charset_to_utf8(charset, bytes, utf8))
        utf8 = utf8_or_latin1(bytes);
    return utf8;
}

std::string_view boundary_parameter(std::string_view line)
{
    std::size_t at = line.find("boundary=");
    if (at == std::string_view::npos)
        return {};
    std::size_t i = at + 9;
    if (i < line.size() && line[i] == '"') {
        std::size_t close = line.find('"', i + 1);
        if (close == std::string_view::npos)
            return {};
        return line.substr(i + 1, close - i - 1);
    }
    // RFC 2046 allows a token without quotes: up to a ';', a blank or the
    // line's end.
    std::size_t end = line.find_first_of("; \t\r\n", i);
    return line.substr(i, (end == std::string_view::npos ? line.size() : end) - i);
}

namespace {

// The attachment is complete as far as it went: put in place. -1 after a
// message when that failed.
int close_attachment(article_scan& c)
{
    c.extracting_attachment = 0;
    return finish_attachment_file(c, c.hwndDlg);
}

// Part 1 of the status bar, which the article's percentage shares: after any
// other text there the percentage is shown again.
void status1(article_scan& c, const char* text)
{
    c.progress_shown = -1;
    set_status_text(c.display, c.hwndStatusBar, 1, text);
}

void reset_progress(article_scan& c)
{
    c.progress_shown = -1;
    set_progress(c.display, c.hwndProgress, 0);
}

// Decoded bytes into the attachment's checked file.
struct attachment_sink : byte_sink {
    explicit attachment_sink(checked_file& f) : file(f) {}
    bool write(std::span<const unsigned char> bytes) override
    {
        return file.write({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    }
    checked_file& file;
};

bool check_write(article_scan& c, checked_file& f)
{
    if (f.ok())
        return true;
    message_box(c.display, c.hwndDlg, f.message(), "Write error", MB_OK);
    return false;
}

bool is_punctuation(unsigned char c)
{
    return c >= 33 && c <= 126 && !std::isalnum(c);
}

int open_attachment(article_scan& c, char* afn)
{
    clean_up_filename(afn);
    return open_attachment_file(c, c.hwndDlg, c.szNewsgroup, afn, c.fMakeLog, c.fDontSaveDups);
}

bool write_url(article_scan& c, const std::string& url)
{
    std::string item = html_escape(url);
    return write_links(c, "<LI> <A HREF=\"" + item + "\">" + item + "</A>\n");
}

bool start_url_item(article_scan& c)
{
    status1(c, "Saving URL");
    c.first_url_found = 1;
    return write_links(c, "<LI>From: " + html_escape(c.szSender) +
                              "\n<BR>Date: " + html_escape(c.szMsgDate) +
                              "\n<BR>Subject: " + html_escape(c.szSubject) + "\n<P>\n<UL>\n");
}

// The article's percentage, shown (and its text made) only when it differs
// from what part 1 shows.
void show_progress(article_scan& c)
{
    ++c.this_line;
    if (c.nLines == 0)
        return;
    int percent = progress_percent(static_cast<unsigned>(c.this_line), 0, c.nLines);
    if (percent == c.progress_shown)
        return;
    c.progress_shown = percent;
    set_progress(c.display, c.hwndProgress, percent);
    std::snprintf(c.gszTemp, sizeof c.gszTemp, "%s %d%%", c.savingFileName, percent);
    set_status_text(c.display, c.hwndStatusBar, 1, c.gszTemp);
}

// The article's header: where it ends, and the multipart type and boundary.
void scan_header_line(article_scan& c, const std::string& line)
{
    if (line[0] == '\r')
        c.in_hdr = 0;
    if (starts_with(line, "Content-Type:"))
        c.content_type_found_in_hdr = holds(line, "multipart/mixed") ||
                                      holds(line, "multipart/alternative") ||
                                      holds(line, "multipart/related");
    if (c.content_type_found_in_hdr && holds(line, "boundary="))
        take_boundary(c, line);
}

// A body line of a multipart article. -1 when an attachment file could not
// be made (the message has been shown).
int scan_mime_line(article_scan& c, const std::string& line, char* afn)
{
    bool boundary = is_boundary_line(c, line);
    if (c.extracting_attachment && boundary) {
        if (close_attachment(c) != 0)
            return -1;
        status1(c, "done");
        reset_progress(c);
        copy_text(c.savingFileName, "Scanning article");
    }
    if (boundary) {
        c.in_part_header = 1;
        c.part_name_params.clear();
        return 0;
    }
    if (holds_assignment(line, "boundary"))
        take_boundary(c, line);
    if (starts_with(line, "Content-Type:"))
        c.text_section = holds(line, "text/") || holds(line, "multipart/");
    if (starts_with(line, "Content-Transfer-Encoding:"))
        c.text_section = holds(line, "x-uuencode");
    if (c.in_part_header) {
        if (line == "\r\n" || line == "\n") {
            // The part header's end: an RFC 2231 name, which may have come
            // in pieces over several lines, names the attachment now.
            c.in_part_header = 0;
            std::string name = rfc2231_file_name(c.part_name_params);
            c.part_name_params.clear();
            if (!c.extracting_attachment && !c.text_section && !name.empty()) {
                copy_text(afn, name);
                return open_attachment(c, afn);
            }
            return 0;
        }
        if (line.find('*') != std::string::npos && c.part_name_params.size() < 4 * BUFSIZE) {
            std::string lowered = line;
            for (char& ch : lowered)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (lowered.find("filename*") != std::string::npos) {
                c.part_name_params += line;
                return 0; // the plain filename= beside it gives way to it
            }
        }
    }
    if (!c.extracting_attachment && !c.text_section && mime_file_name(line, afn))
        return open_attachment(c, afn);
    return 0;
}

} // namespace

// A body line when attachments are wanted. -1 ends the conversation.
int scan_body_line(article_scan& c, const std::string& line)
{
    // yEnc blocks and the parts of multi-part sets have their own scanner.
    if (yenc_line_wanted(c, line))
        return scan_yenc_line(c, line);
    if (uu_part_line_wanted(c, line))
        return scan_uu_part_line(c, line);
    char afn[BUFSIZE];
    if (uuencode_start(line, afn)) {
        // A new file starts; the one still open is complete as far as it went.
        if (close_attachment(c) != 0 || open_attachment(c, afn) != 0)
            return -1;
        c.uudecoding = 1;
        note_binary_data(c);
    }
    if (c.content_type_found_in_hdr && scan_mime_line(c, line, afn) != 0)
        return -1;
    if (c.extracting_attachment && c.attachment_out.file().is_open()) {
        // Each line decodes by itself; a piece of an overlong line too.
        checked_file& file = c.attachment_out.file();
        attachment_sink sink(file);
        if (c.uudecoding)
            decode_uu_line(line, sink);
        else
            decode_base64_line(line, sink);
        if (!check_write(c, file))
            return -1;
    }
    if (c.uudecoding && c.extracting_attachment && line == "end\r\n") {
        if (close_attachment(c) != 0)
            return -1;
        c.uudecoding = 0;
        status1(c, "done");
        whole_uu_file_saved(c);
    }
    return 0;
}

int finish_body(article_scan& c)
{
    finish_binary_article(c, false);
    if (c.extracting_attachment) {
        if (close_attachment(c) != 0)
            return -1;
        c.uudecoding = 0;
        status1(c, "done");
    }
    reset_progress(c);
    copy_text(c.savingFileName, "Scanning article");
    return 0;
}

namespace {

// The article has brought more than its bound: it counts as not fetched
// (the close drops its files, which never took their names) and the
// connection, in the middle of that reply, is of no further use.
int article_over_bound(Conversation& c)
{
    header_fetch& hf = headers_of(c);
    report_reply_over_bound(c, "article " + std::to_string(static_cast<unsigned long long>(hf.an)));
    return QUITTING;
}

} // namespace

std::string find_url(std::string_view line)
{
    std::size_t at = std::string_view::npos;
    for (const char* scheme : {"http://", "https://", "ftp://", "file://"}) {
        at = line.find(scheme);
        if (at != std::string_view::npos)
            break;
    }
    if (at == std::string_view::npos)
        return {};
    std::string_view word = line.substr(at);
    std::size_t end = word.find_first_of(std::string_view(" \t\r\n\v\f\0", 7));
    word = word.substr(0, end == std::string_view::npos ? word.size() : end);
    word = word.substr(0, BUFSIZE - 1);
    std::size_t quote = word.find('"');
    if (quote != std::string_view::npos)
        word = word.substr(0, quote);
    std::size_t i = word.rfind('/') + 1;
    for (; i < word.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(word[i]);
        if (is_punctuation(c) && !std::strchr("./#?~", c))
            break;
    }
    return std::string(word.substr(0, i));
}

int set_up_for_reading_articles(Conversation& c)
{
    header_fetch& hf = headers_of(c);
    const stateMachine& s = c.sm;
    // A further connection of a pool that has its articles already.
    if (c.pool && c.pool->started())
        return c.pool->start(c);
    if (prepare_article_output(c, s.hwndDlg, s.szNewsgroup) != 0)
        return -1;
    set_progress(c.display, s.hwndProgress, 0);
    set_status_text(c.display, c.hwndStatusBar, 2, "Reading articles");
    article_scan& scan = scan_of(c);
    scan.nMatches = 0;
    scan.nAttachments = 0;
    scan.nArticleTexts = 0;
    c.subject_matched = false;
    scan.numbered_folder.clear(); // each run numbers on from what the folder holds then
    hf.hdr_file_line = 1;

    if (c.fd) {
        std::fclose(c.fd);
        c.fd = nullptr;
    }
    c.fd = open_file(hf.filename.c_str(), "rb");
    if (!c.fd) {
        message_box(c.display, s.hwndDlg, "Can't open header file for read", "fopen() error",
                    MB_OK);
        return -1;
    }
    init_buffers(c);

    if (!read_file_line(c.fd, hf.subj))
        return -1;
    header_range range;
    if (!parse_range_line(hf.subj, range)) {
        message_box(c.display, s.hwndDlg, "Can't parse first line of header file",
                    "Message parse error", MB_OK);
        return -1;
    }

    std::snprintf(c.gszTemp, sizeof c.gszTemp, "Searching for articles that match \"%s\"",
                  s.szSearchString);
    set_status_text(c.display, c.hwndStatusBar, 1, c.gszTemp);
    if (c.pool)
        return c.pool->start(c);
    if (!request_next_match(c)) {
        report_no_match(c);
        return -1;
    }
    // The ARTICLE command is out; if the page cannot be prepared its reply
    // meets a closing connection, and the close drops it.
    if (s.fURLs && open_url_file(scan, s.hwndDlg, s.szNewsgroup) != 0)
        return -1;
    scan.findPtr = 0;
    return 0;
}

bool get_hdr_file_line_and_send_body(Conversation& c, HWND hwndDlg, HWND hwndProgress,
                                     SOCKET sockNews, const char* szSearchString)
{
    header_fetch& hf = headers_of(c);
    article_scan& scan = scan_of(c);
    scan.new_article();
    hf.search_match = 0;
    set_progress(c.display, hwndProgress, 0);
    if (!get_hdr_file_line(c, hwndDlg, szSearchString))
        return false;
    take_record_in_hand(c);
    if (hf.search_match)
        c.subject_matched = true;
    if (hf.search_match && !set_part_wanted(scan))
        hf.search_match = 0; // a part of a set that is already here
    if (hf.search_match && hold_back_volume(scan))
        hf.search_match = 0; // asked for at the end, if needed
    if (hf.search_match) {
        // One conversation learns its matches one at a time: the total
        // is not known before the walk ends.
        progress_record r;
        r.items_done = scan.nMatches;
        c.match_bytes += c.last_match_bytes;
        r.bytes_done = c.match_bytes;
        r.current = hf.szSubject;
        report_progress(c.display, hwndProgress, r);
        ++scan.nMatches;
        c.last_match_bytes = hf.nBytes;
        send_command(c, sockNews, "ARTICLE %llu\r\n", static_cast<unsigned long long>(hf.an));
    }
    return true;
}

// Reply to ARTICLE: 220 starts the article's lines (the scanner takes the
// rest of the chunk at once), 423 skips a missing article and asks for the
// next match, anything else ends the conversation.
int process_article_reply(Conversation& c)
{
    header_fetch& hf = headers_of(c);
    const stateMachine& s = c.sm;
    if (c.pool)
        return c.pool->process_replies(c); // several requests in flight
    int n = get_one_line(c, c.szResponse);
    if (n < 0) {
        // A lone "." where the reply is due.
        message_box(c.display, s.hwndDlg, "Can't read status in get body data",
                    "Message parse error", MB_OK);
        return QUITTING;
    }
    if (n == 0)
        return WAITING_FOR_ARTICLE_REPLY; // the rest of the line is still on its way
    if (std::sscanf(c.szResponse.c_str(), "%u", &c.status) < 1) {
        message_box(c.display, s.hwndDlg, "Can't read status in get body data",
                    "Message parse error", MB_OK);
        return QUITTING;
    }
    if (c.status == ARTICLE_FOLLOWS) {
        if (scan_of(c).open_article() != 0)
            return QUITTING;
        // However long the body: at most this much of it is taken.
        start_reply_bound(c, article_reply_bound(hf.nBytes, c.article_size_limit));
        return READING_ARTICLE;
    }
    if (c.status == NO_SUCH_ARTICLE)
        return request_next_match(c) ? WAITING_FOR_ARTICLE_REPLY : QUITTING;
    if (c.status == AUTH_REQUIRED)
        return start_login(c);
    reply_line said;
    std::string text = "The server refused an article: " + (parse_reply_line(c.szResponse, said)
                                                                ? server_said(c.status, said.text)
                                                                : std::to_string(c.status));
    message_box(c.display, s.hwndDlg, text, "Message parse error", MB_OK);
    return QUITTING;
}

// The lines of one article, as they arrive, handed to the article scan.
// Its end marker: the scan closes what the article opened, and the next
// match is asked for.
int process_reading_article(Conversation& c)
{
    article_scan& scan = scan_of(c);
    int n;
    while ((n = get_one_line(c, c.szResponse)) > 0) {
        if (reply_over_bound(c))
            return article_over_bound(c);
        if (scan.take(c.szResponse) != 0)
            return QUITTING;
    }
    if (n == 0)
        return reply_over_bound(c) ? article_over_bound(c) : READING_ARTICLE;
    c.session.reply_limit = 0;
    if (scan.end_article(c.quit_signal_rcvd != 0) != 0 || c.quit_signal_rcvd)
        return QUITTING;
    return request_next_match(c) ? WAITING_FOR_ARTICLE_REPLY : QUITTING;
}

void report_no_match(Conversation& c)
{
    // Only for a walk that read the whole header file: a failure on the way
    // has said what went wrong already.
    if (c.subject_matched || !c.fd || !std::feof(c.fd) || std::ferror(c.fd))
        return;
    const stateMachine& s = c.sm;
    message_box(c.display, s.hwndDlg,
                "No cached subject matches " + c.search_as_typed +
                    " (a pattern must match the whole subject: try *WORD*)",
                "Get Articles", MB_OK | MB_ICONINFORMATION);
}

// --- the article scan ----------------------------------------------------------

article_scan::article_scan(display_surface* display_to, int& article_counter)
    : display(display_to), article_count(article_counter)
{
}

article_scan::~article_scan()
{
    attachment_out.abandon();
    article_out.abandon();
}

void article_scan::new_article()
{
    in_hdr = body_only ? 0 : 1;
    in_part_header = 0;
    part_name_params.clear();
    extracting_attachment = 0;
    extracting_article = 0;
    uudecoding = 0;
    this_line = 0;
}

int article_scan::open_article()
{
    // Mark the article's line in the listing; searching on from the last
    // find keeps equal subjects on their own lines.
    long cp = find_and_show(display, hwndEdit2, findPtr, szSubject);
    findPtr = cp + static_cast<long>(std::strlen(szSubject));
    if (fArticleText && !extracting_article && open_article_file(*this, hwndDlg, szNewsgroup) != 0)
        return -1;
    this_line = 0;
    progress_shown = -1;
    return 0;
}

// Per line, in this order: the article file, a link, the progress, the
// header rules, the body rules.
int article_scan::take(const std::string& text)
{
    if (body_only) {
        ++this_line;
        return scan_body_line(*this, text);
    }
    if (fArticleText && article_out.file().is_open()) {
        checked_file& file = article_out.file();
        file.write(text);
        if (!check_write(*this, file))
            return -1;
    }
    if (fURLs) {
        std::string url = find_url(text);
        if (!url.empty()) {
            if (!links_out.is_open()) {
                message_box(display, hwndDlg, "URL file not open\n", "Program bug", MB_OK);
                return -1;
            }
            if (!first_url_found && !start_url_item(*this))
                return -1;
            if (!write_url(*this, url))
                return -1;
        }
    }
    show_progress(*this);
    if (in_hdr) {
        scan_header_line(*this, text);
        return 0;
    }
    if (fBinaryAttachments && scan_body_line(*this, text) != 0)
        return -1;
    return 0;
}

std::size_t article_scan::take_data_lines(std::string_view bytes)
{
    yenc_decoder* d = yenc_block_in_data(*this);
    if (d == nullptr || bytes.empty())
        return 0;
    const void* last = ::memrchr(bytes.data(), '\n', bytes.size());
    if (last == nullptr)
        return 0;
    std::size_t whole = static_cast<std::size_t>(static_cast<const char*>(last) - bytes.data()) + 1;
    return d->feed_lines(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), whole));
}

int article_scan::feed(std::string_view bytes)
{
    std::size_t at = 0;
    for (;;) {
        // A yEnc block's data lines straight from the bytes; what that
        // leaves goes line by line.
        if (body_only && lines.at_line_start())
            at += take_data_lines(bytes.substr(at));
        std::string_view piece;
        switch (lines.next(bytes, at, piece)) {
        case line_reader::result::used_up:
            return 0;
        case line_reader::result::end_marker:
            return 1;
        case line_reader::result::too_long:
            message_box(display, hwndDlg,
                        "A line from the news server is too long (over " +
                            std::to_string(MAX_LINE) + " bytes); it is skipped",
                        "Line too long", MB_OK);
            continue;
        case line_reader::result::line:
            break;
        }
        line.assign(piece.data(), piece.size());
        if (take(line) != 0)
            return -1;
    }
}

int article_scan::end_article(bool quitting)
{
    if (body_only)
        return finish_body(*this);
    finish_binary_article(*this, false);
    if (quitting) {
        // The article is whole: what it filled goes in place, quietly.
        if (extracting_attachment && close_attachment(*this) != 0)
            return -1;
        extracting_article = 0;
        if (finish_article_file(*this, hwndDlg) != 0)
            return -1;
        status1(*this, "Got quit signal");
        return 0;
    }
    if (extracting_attachment) {
        if (close_attachment(*this) != 0)
            return -1;
        uudecoding = 0;
        status1(*this, "done");
    }
    if (extracting_article) {
        extracting_article = 0;
        status1(*this, "done");
        if (finish_article_file(*this, hwndDlg) != 0)
            return -1;
    }
    if (first_url_found) {
        first_url_found = 0;
        status1(*this, "done");
        if (!write_links(*this, "</UL>\n<P>\n"))
            return -1;
    }
    reset_progress(*this);
    copy_text(savingFileName, "Scanning article");
    return 0;
}

article_scan& scan_of(Conversation& c)
{
    header_fetch& hf = headers_of(c);
    if (!c.scan)
        c.scan = std::make_shared<article_scan>(c.display, c.article_count);
    article_scan& s = *c.scan;
    const stateMachine& sm = c.sm;
    s.display = c.display;
    s.hwndDlg = sm.hwndDlg;
    s.hwndProgress = sm.hwndProgress;
    s.hwndStatusBar = c.hwndStatusBar;
    s.hwndEdit2 = c.hwndEdit2;
    s.fArticleText = sm.fArticleText;
    s.fBinaryAttachments = sm.fBinaryAttachments;
    s.fURLs = sm.fURLs;
    s.fMakeLog = sm.fMakeLog;
    s.fDontSaveDups = sm.fDontSaveDups;
    if (std::strcmp(s.szNewsgroup, sm.szNewsgroup) != 0)
        copy_text(s.szNewsgroup, sm.szNewsgroup);
    // The folder of the header file, or for a command without one (get-nzb)
    // the server's own.
    std::string_view folder;
    std::string_view server(sm.szServerName);
    std::size_t slash = hf.filename.rfind('/');
    if (!hf.filename.empty())
        folder = slash == std::string::npos ? std::string_view()
                                            : std::string_view(hf.filename).substr(0, slash + 1);
    bool as_server = hf.filename.empty() && !server.empty();
    if (as_server ? s.server_folder.size() != server.size() + 1 ||
                        s.server_folder.compare(0, server.size(), server) != 0 ||
                        s.server_folder.back() != '/'
                  : s.server_folder != folder) {
        s.server_folder = as_server ? std::string(server) + "/" : std::string(folder);
    }
    return s;
}

article_scan& take_record_in_hand(Conversation& c)
{
    header_fetch& hf = headers_of(c);
    article_scan& s = scan_of(c);
    s.an = hf.an;
    copy_text(s.szSubject, hf.szSubject);
    copy_text(s.szSender, hf.szSender);
    copy_text(s.szMsgDate, hf.szMsgDate);
    s.nLines = hf.nLines;
    s.nBytes = hf.nBytes;
    return s;
}

void article_scan::copy_setup(const article_scan& other)
{
    display = other.display;
    hwndDlg = other.hwndDlg;
    hwndProgress = other.hwndProgress;
    hwndStatusBar = other.hwndStatusBar;
    hwndEdit2 = other.hwndEdit2;
    fArticleText = other.fArticleText;
    fBinaryAttachments = other.fBinaryAttachments;
    fURLs = other.fURLs;
    fMakeLog = other.fMakeLog;
    fDontSaveDups = other.fDontSaveDups;
    std::memcpy(szNewsgroup, other.szNewsgroup, sizeof szNewsgroup);
    server_folder = other.server_folder;
    body_only = other.body_only;
}

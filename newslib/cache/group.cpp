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
//   <server>/<newsgroup>.lox    scratch copy, only while the file is rewritten
//   <server>/.unfinished/<newsgroup>
//                               empty marker: a fetch into that header file
//                               has begun and not completed
//
// The header file is a byte stream of lines ended by CR LF, opened only in
// binary modes ("rb", "wb", "ab"):
//
//   line 1, the range line: "%u %u %u UTF-8\r\n", the article count, first
//       and last article number the server gave in its GROUP reply when the
//       file was created or last rewritten. It is written before the records
//       it announces are fetched. " UTF-8" says the texts are UTF-8 (as
//       header_text.cpp makes them); files of earlier versions lack it and
//       hold each header's raw bytes, which readers take field by field as
//       UTF-8 where valid, else as ISO 8859-1 (charset.h). A rewrite of such
//       a file converts its records and writes the mark.
//   every further line, one record per article in ascending article order:
//       "%u\t%u\t%u\t%s\t%s\t%s\r\n": article number, lines (0 when the
//       server gives none), bytes (stored, never used), the date text (such
//       as "5 Feb 2000"), the sender and the subject. The texts are those of
//       header_text.cpp: at most 1599 bytes, never a tab, CR or LF; the
//       sender and the subject may be empty. Articles the server no longer
//       has get no record.
//   a line beginning with white space continues the record above it; this
//       system never writes one, and a rewrite keeps or drops it with its
//       record.
//
// Writers: this file (range line, rewrites) and the fetches (records, through
// write_header_record). Readers: this file (range line; "%u %u" of each
// record in copy_header_file), header_list.cpp (whole records) and the
// article requests (range line, then records through get_hdr_file_line).
// Every reader takes a line whole, whatever its length.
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
// offers it.
#include "cache.h"
#include "charset.h"
#include "extract/extract.h"

#include <charconv>
#include <cstring>

namespace {

void close_file(FILE*& f)
{
    if (f) {
        std::fclose(f);
        f = nullptr;
    }
}

bool begins_with_space(const std::string& line)
{
    return !line.empty() && std::strchr(" \t\r\n\v\f", line[0]) != nullptr;
}

std::string marker_folder(Conversation& c)
{
    const stateMachine& s = c.sm;
    return path_join(s.szServerName, ".unfinished");
}

std::string marker_path(Conversation& c)
{
    const stateMachine& s = c.sm;
    return path_join(marker_folder(c), s.szNewsgroup);
}

bool fetch_unfinished(Conversation& c)
{
    return file_size(marker_path(c).c_str()) >= 0;
}

// Creates the marker unless it is there already. 0 on success; -1 after the
// message box.
int mark_fetch_unfinished(Conversation& c)
{
    const stateMachine& s = c.sm;
    if (fetch_unfinished(c))
        return 0;
    std::string folder = marker_folder(c);
    bool is_folder = false;
    if (file_status(folder.c_str(), &is_folder) != 0)
        make_folder(folder.c_str());
    FILE* f = open_file(marker_path(c).c_str(), "wb");
    if (!f) {
        message_box(c.display, s.hwndDlg, "Can't mark header file as being fetched",
                    "fopen() error", MB_OK);
        return -1;
    }
    std::fclose(f);
    return 0;
}

void write_range_line(Conversation& c)
{
    std::fprintf(c.fd, "%u %u %u%s\r\n", static_cast<unsigned>(c.num_articles), c.first, c.last,
                 HEADER_FILE_UTF8_MARK);
}

// Starts the fetch of first..last into the open header file.
int start_fetch(Conversation& c)
{
    const stateMachine& s = c.sm;
    c.article_num = c.first;
    if (c.quit_signal_rcvd) {
        set_status_text(c.display, c.hwndStatusBar, 1, "Got quit signal");
        return QUITTING;
    }
    if (!c.xover_enabled)
        return start_head_fetch(c);
    c.xover_fields = c.subject_field = c.from_field = c.bytes_field = c.lines_field = c.date_field =
        0;
    send_command(c, s.sockNews, "LIST OVERVIEW.FMT\r\n");
    set_status_text(c.display, c.hwndStatusBar, 2, "Getting overview format");
    return WAITING_FOR_LIST_OVERVIEW_FMT_REPLY;
}

void announce_building(Conversation& c)
{
    std::snprintf(c.readingHeadersLine, sizeof c.readingHeadersLine,
                  "Building new file of %u headers", static_cast<unsigned>(c.num_articles));
    set_status_text(c.display, c.hwndStatusBar, 1, c.readingHeadersLine);
}

// A header file holding only the range line, then the whole range fetched.
int start_new_file(Conversation& c)
{
    const stateMachine& s = c.sm;
    if (mark_fetch_unfinished(c) != 0)
        return QUITTING;
    c.fd = open_file(c.filename.c_str(), "wb");
    if (!c.fd) {
        message_box(c.display, s.hwndDlg, "Can't create header file", "fopen() error", MB_OK);
        return QUITTING;
    }
    write_range_line(c);
    return start_fetch(c);
}

// After an unfinished fetch: the highest article number of the complete
// records that follow the range line on fd (at least recorded_first - 1),
// and whether the file ends in a record cut short.
unsigned last_recorded(Conversation& c, unsigned recorded_first, bool& cut_short)
{
    unsigned highest = recorded_first > 0 ? recorded_first - 1 : 0;
    cut_short = false;
    while (read_file_line(c.fd, c.subj)) {
        if (c.subj.back() != '\n') {
            cut_short = true;
            break;
        }
        unsigned number = 0;
        if (!begins_with_space(c.subj) && std::sscanf(c.subj.c_str(), "%u", &number) == 1 &&
            number > highest)
            highest = number;
    }
    return highest;
}

} // namespace

void write_header_record(Conversation& c)
{
    if (!c.fd)
        return;
    // "%u\t%u\t%u\t%s\t%s\t%s\r\n", built by hand: this runs once per header
    // of every fetch.
    std::string& line = c.record_line;
    line.clear();
    char number[16];
    for (unsigned value : {c.an, c.nLines, c.nBytes}) {
        auto done = std::to_chars(number, number + sizeof number, value);
        line.append(number, done.ptr);
        line += '\t';
    }
    for (const char* text : {c.szMsgDate, c.szSender, c.szSubject}) {
        line.append(text, strnlen(text, BUFSIZE - 1));
        line += '\t';
    }
    line.back() = '\r';
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), c.fd);
}

void mark_fetch_complete(Conversation& c)
{
    if (fetch_unfinished(c))
        remove_file(marker_path(c).c_str());
}

int hand_over_header_file(Conversation& c)
{
    const stateMachine& s = c.sm;
    if (s.fShowHdrs) {
        list_headers(c, s.hwndDlg, s.hwndProgress, s.fPastDays, s.szSearchString);
        return QUITTING;
    }
    return set_up_for_reading_articles(c) == -1 ? QUITTING : WAITING_FOR_ARTICLE_REPLY;
}

// Reply to GROUP: "211 count first last name". 411 and 480 (a login, then
// GROUP again) are answered; any other reply that is not four numbers and a
// text ends the conversation.
int process_group_reply(Conversation& c)
{
    const stateMachine& s = c.sm;
    int n = get_one_line(c, c.szResponse);
    if (n < 0)
        return QUITTING;
    if (n == 0)
        return WAITING_FOR_GROUP_REPLY; // the rest of the line is on its way

    std::memset(c.reply, 0, sizeof c.reply);
    c.status = 0;
    unsigned count = 0;
    if (std::sscanf(c.szResponse.c_str(), "%u %u %u %u %1599[^\r\n]", &c.status, &count, &c.first,
                    &c.last, c.reply) < 5) {
        if (c.status == NO_SUCH_NEWSGROUP) {
            message_box(c.display, s.hwndDlg, "No such newsgroup", "Newsgroup error", MB_OK);
            return QUITTING;
        }
        if (c.status == AUTH_REQUIRED)
            return start_login(c);
        if (c.status == 0) {
            message_box(c.display, s.hwndDlg, "Can't get status in getting newsgroup data",
                        "Message parse error", MB_OK);
            return QUITTING;
        }
        std::snprintf(c.gszTemp, sizeof c.gszTemp, "Status = %u", c.status);
        message_box(c.display, s.hwndDlg, c.gszTemp, "Message parse error", MB_OK);
        return QUITTING;
    }
    c.num_articles = static_cast<int>(count);
    c.filename = path_join(s.szServerName, s.szNewsgroup) + ".log";
    bool unfinished = fetch_unfinished(c);

    // Getting articles uses the cache as it stands, unless a fetch into it
    // was cut off: then it is brought up to date first, as when building it.
    if (s.nStateCmd == GET_ATTACHMENTS && !unfinished && file_status(c.filename.c_str()) == 0) {
        c.fd = open_file(c.filename.c_str(), "rb");
        if (!c.fd) {
            message_box(c.display, s.hwndDlg, "Can't open header file for read", "fopen() error",
                        MB_OK);
            return QUITTING;
        }
        return hand_over_header_file(c);
    }

    std::snprintf(c.gszTemp, sizeof c.gszTemp, "Server has %u articles from %u to %u",
                  static_cast<unsigned>(c.num_articles), c.first, c.last);
    set_status_text(c.display, c.hwndStatusBar, 1, c.gszTemp);

    bool is_folder = false;
    if (file_status(s.szServerName, &is_folder) != 0) {
        announce_building(c);
        if (make_folder(s.szServerName) != 0) {
            message_box(c.display, s.hwndDlg, "Can't create directory", "fopen() error", MB_OK);
            return QUITTING;
        }
        return start_new_file(c);
    }
    if (!is_folder) {
        message_box(c.display, s.hwndDlg, "File with newsgroup name exists, but isn't a directory",
                    "fopen() error", MB_OK);
        return QUITTING;
    }

    if (file_status(c.filename.c_str()) != 0) {
        announce_building(c);
        return start_new_file(c);
    }
    c.fd = open_file(c.filename.c_str(), "rb");
    if (!c.fd) {
        message_box(c.display, s.hwndDlg, "Can't open header file for read", "fopen() error",
                    MB_OK);
        return QUITTING;
    }
    bool have_line = read_file_line(c.fd, c.subj);
    unsigned lNumArticles = 0, lFirst = 0, lLast = 0;
    bool have_range =
        have_line && std::sscanf(c.subj.c_str(), "%u %u %u", &lNumArticles, &lFirst, &lLast) == 3;
    if (unfinished && (!have_range || c.subj.back() != '\n')) {
        // Cut off before even its range line was whole: nothing in it counts.
        close_file(c.fd);
        announce_building(c);
        return start_new_file(c);
    }
    if (!have_line) {
        message_box(c.display, s.hwndDlg, "Can't fetch first line from header file",
                    "File read error", MB_OK);
        return QUITTING;
    }
    if (!have_range) {
        message_box(c.display, s.hwndDlg, "Can't parse first line from header file",
                    "Message parse error", MB_OK);
        return QUITTING;
    }
    bool cut_short = false;
    if (unfinished)
        lLast = last_recorded(c, lFirst, cut_short);

    // All comparisons and differences are unsigned 32-bit, as the numbers are.
    if ((c.first != lFirst || c.last > lLast || cut_short) && mark_fetch_unfinished(c) != 0)
        return QUITTING;

    if (c.first < lFirst) {
        set_status_text(c.display, c.hwndStatusBar, 1,
                        "News server has rebuilt its spool.  Fetching all headers");
        close_file(c.fd);
        c.fd = open_file(c.filename.c_str(), "wb");
        if (!c.fd) {
            message_box(c.display, s.hwndDlg, "Can't create header file", "fopen() error", MB_OK);
            return QUITTING;
        }
        write_range_line(c);
        lLast = c.first - 1;
        cut_short = false;
    } else if (lFirst < c.first) {
        std::snprintf(c.gszTemp, sizeof c.gszTemp, "Expiring %u articles", c.first - lFirst);
        set_status_text(c.display, c.hwndStatusBar, 1, c.gszTemp);
        if (copy_header_file(c, s.hwndDlg) != 0)
            return QUITTING;
        cut_short = false;
    }

    if (c.last > lLast) {
        std::snprintf(c.readingHeadersLine, sizeof c.readingHeadersLine, "Reading %u new headers",
                      c.last - lLast);
        set_status_text(c.display, c.hwndStatusBar, 1, c.readingHeadersLine);
        if (copy_header_file(c, s.hwndDlg) != 0)
            return QUITTING;
        c.fd = open_file(c.filename.c_str(), "ab");
        if (!c.fd) {
            message_box(c.display, s.hwndDlg, "Can't open header file for append", "fopen() error",
                        MB_OK);
            return QUITTING;
        }
        c.first = lLast + 1;
        return start_fetch(c);
    }

    set_status_text(c.display, c.hwndStatusBar, 1, "No new headers on server");
    if (cut_short && copy_header_file(c, s.hwndDlg) != 0)
        return QUITTING;
    mark_fetch_complete(c);
    return hand_over_header_file(c);
}

int copy_header_file(Conversation& c, HWND hwndDlg)
{
    close_file(c.fd);
    c.scratchfilename = c.filename;
    if (!c.scratchfilename.empty())
        c.scratchfilename.back() = 'x';

    if (rename_file(c.filename.c_str(), c.scratchfilename.c_str()) != 0) {
        message_box(c.display, hwndDlg, "Can't rename header file", "rename() error", MB_OK);
        return -1;
    }
    c.sfd = open_file(c.scratchfilename.c_str(), "rb");
    if (!c.sfd) {
        message_box(c.display, hwndDlg, "Can't open scratch file for read", "fopen() error", MB_OK);
        return -1;
    }
    c.fd = open_file(c.filename.c_str(), "wb");
    if (!c.fd) {
        message_box(c.display, hwndDlg, "Can't create header file", "fopen() error", MB_OK);
        return -1;
    }
    write_range_line(c);
    if (!read_file_line(c.sfd, c.subj)) {
        message_box(c.display, hwndDlg, "Can't read first line of scratch file", "fgets() error",
                    MB_OK);
        return -1;
    }
    bool old_texts = !range_line_marks_utf8(c.subj); // rewritten with the mark: made UTF-8

    bool skipped_last = false;
    while (read_file_line(c.sfd, c.subj)) {
        // A last line without its line end is a record cut short by an
        // interrupted fetch; it is fetched again.
        if (c.subj.back() != '\n')
            break;
        if (old_texts)
            c.subj = old_header_line_as_utf8(c.subj);
        if (begins_with_space(c.subj)) {
            if (!skipped_last)
                std::fwrite(c.subj.data(), 1, c.subj.size(), c.fd);
            continue;
        }
        if (std::sscanf(c.subj.c_str(), "%u %u ", &c.an, &c.nLines) < 2) {
            message_box(c.display, hwndDlg, "Can't get article number in copy header file",
                        "Message parse error", MB_OK);
            close_file(c.fd);
            close_file(c.sfd);
            remove_file(c.scratchfilename.c_str());
            remove_file(c.filename.c_str());
            return -1;
        }
        if (c.first <= c.an && c.an <= c.last) {
            std::fwrite(c.subj.data(), 1, c.subj.size(), c.fd);
            skipped_last = false;
        } else {
            skipped_last = true;
        }
    }

    close_file(c.fd);
    close_file(c.sfd);
    if (remove_file(c.scratchfilename.c_str()) != 0) {
        message_box(c.display, hwndDlg, "Can't unlink scratch file", "unlink() error", MB_OK);
        return -1;
    }
    return 0;
}

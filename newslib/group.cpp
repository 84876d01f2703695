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
#include "charset.h"
#include "newslib.h"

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

std::string marker_folder(const stateMachine& s)
{
    return path_join(s.szServerName, ".unfinished");
}

std::string marker_path(const stateMachine& s)
{
    return path_join(marker_folder(s), s.szNewsgroup);
}

bool fetch_unfinished(const stateMachine& s)
{
    return file_size(marker_path(s).c_str()) >= 0;
}

// Creates the marker unless it is there already. 0 on success; -1 after the
// message box.
int mark_fetch_unfinished(const stateMachine& s)
{
    if (fetch_unfinished(s))
        return 0;
    std::string folder = marker_folder(s);
    bool is_folder = false;
    if (file_status(folder.c_str(), &is_folder) != 0)
        make_folder(folder.c_str());
    FILE* f = open_file(marker_path(s).c_str(), "wb");
    if (!f) {
        message_box(s.hwndDlg, "Can't mark header file as being fetched", "fopen() error", MB_OK);
        return -1;
    }
    std::fclose(f);
    return 0;
}

void write_range_line()
{
    std::fprintf(fd, "%u %u %u%s\r\n", static_cast<unsigned>(num_articles), first, last,
                 HEADER_FILE_UTF8_MARK);
}

// Starts the fetch of first..last into the open header file.
int start_fetch(const stateMachine& s)
{
    article_num = first;
    if (quit_signal_rcvd) {
        set_status_text(hwndStatusBar, 1, "Got quit signal");
        return QUITTING;
    }
    if (!xover_enabled)
        return start_head_fetch(s);
    xover_fields = subject_field = from_field = bytes_field = lines_field = date_field = 0;
    send_command(s.sockNews, "LIST OVERVIEW.FMT\r\n");
    set_status_text(hwndStatusBar, 2, "Getting overview format");
    return WAITING_FOR_LIST_OVERVIEW_FMT_REPLY;
}

void announce_building()
{
    std::snprintf(readingHeadersLine, sizeof readingHeadersLine, "Building new file of %u headers",
                  static_cast<unsigned>(num_articles));
    set_status_text(hwndStatusBar, 1, readingHeadersLine);
}

// A header file holding only the range line, then the whole range fetched.
int start_new_file(const stateMachine& s)
{
    if (mark_fetch_unfinished(s) != 0)
        return QUITTING;
    fd = open_file(filename.c_str(), "wb");
    if (!fd) {
        message_box(s.hwndDlg, "Can't create header file", "fopen() error", MB_OK);
        return QUITTING;
    }
    write_range_line();
    return start_fetch(s);
}

// After an unfinished fetch: the highest article number of the complete
// records that follow the range line on fd (at least recorded_first - 1),
// and whether the file ends in a record cut short.
unsigned last_recorded(unsigned recorded_first, bool& cut_short)
{
    unsigned highest = recorded_first > 0 ? recorded_first - 1 : 0;
    cut_short = false;
    while (read_file_line(fd, subj)) {
        if (subj.back() != '\n') {
            cut_short = true;
            break;
        }
        unsigned number = 0;
        if (!begins_with_space(subj) && std::sscanf(subj.c_str(), "%u", &number) == 1 &&
            number > highest)
            highest = number;
    }
    return highest;
}

} // namespace

void write_header_record()
{
    if (!fd)
        return;
    // "%u\t%u\t%u\t%s\t%s\t%s\r\n", built by hand: this runs once per header
    // of every fetch.
    static std::string line;
    line.clear();
    char number[16];
    for (unsigned value : {an, nLines, nBytes}) {
        auto done = std::to_chars(number, number + sizeof number, value);
        line.append(number, done.ptr);
        line += '\t';
    }
    for (const char* text : {szMsgDate, szSender, szSubject}) {
        line.append(text, strnlen(text, BUFSIZE - 1));
        line += '\t';
    }
    line.back() = '\r';
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), fd);
}

void mark_fetch_complete(const stateMachine& s)
{
    if (fetch_unfinished(s))
        remove_file(marker_path(s).c_str());
}

int hand_over_header_file(const stateMachine& s)
{
    if (s.fShowHdrs) {
        list_headers(s.hwndDlg, s.hwndProgress, s.fPastDays, s.szSearchString);
        return QUITTING;
    }
    return set_up_for_reading_articles(s) == -1 ? QUITTING : WAITING_FOR_ARTICLE_REPLY;
}

// Reply to GROUP: "211 count first last name". 411 and 480 (a login, then
// GROUP again) are answered; any other reply that is not four numbers and a
// text ends the conversation.
int process_group_reply(const stateMachine& s)
{
    int n = get_one_line(szResponse);
    if (n < 0)
        return QUITTING;
    if (n == 0)
        return WAITING_FOR_GROUP_REPLY; // the rest of the line is on its way

    std::memset(reply, 0, sizeof reply);
    status = 0;
    unsigned count = 0;
    if (std::sscanf(szResponse.c_str(), "%u %u %u %u %1599[^\r\n]", &status, &count, &first, &last,
                    reply) < 5) {
        if (status == NO_SUCH_NEWSGROUP) {
            message_box(s.hwndDlg, "No such newsgroup", "Newsgroup error", MB_OK);
            return QUITTING;
        }
        if (status == AUTH_REQUIRED)
            return start_login(s);
        if (status == 0) {
            message_box(s.hwndDlg, "Can't get status in getting newsgroup data",
                        "Message parse error", MB_OK);
            return QUITTING;
        }
        std::snprintf(gszTemp, sizeof gszTemp, "Status = %u", status);
        message_box(s.hwndDlg, gszTemp, "Message parse error", MB_OK);
        return QUITTING;
    }
    num_articles = static_cast<int>(count);
    filename = path_join(s.szServerName, s.szNewsgroup) + ".log";
    bool unfinished = fetch_unfinished(s);

    // Getting articles uses the cache as it stands, unless a fetch into it
    // was cut off: then it is brought up to date first, as when building it.
    if (s.nStateCmd == GET_ATTACHMENTS && !unfinished && file_status(filename.c_str()) == 0) {
        fd = open_file(filename.c_str(), "rb");
        if (!fd) {
            message_box(s.hwndDlg, "Can't open header file for read", "fopen() error", MB_OK);
            return QUITTING;
        }
        return hand_over_header_file(s);
    }

    std::snprintf(gszTemp, sizeof gszTemp, "Server has %u articles from %u to %u",
                  static_cast<unsigned>(num_articles), first, last);
    set_status_text(hwndStatusBar, 1, gszTemp);

    bool is_folder = false;
    if (file_status(s.szServerName, &is_folder) != 0) {
        announce_building();
        if (make_folder(s.szServerName) != 0) {
            message_box(s.hwndDlg, "Can't create directory", "fopen() error", MB_OK);
            return QUITTING;
        }
        return start_new_file(s);
    }
    if (!is_folder) {
        message_box(s.hwndDlg, "File with newsgroup name exists, but isn't a directory",
                    "fopen() error", MB_OK);
        return QUITTING;
    }

    if (file_status(filename.c_str()) != 0) {
        announce_building();
        return start_new_file(s);
    }
    fd = open_file(filename.c_str(), "rb");
    if (!fd) {
        message_box(s.hwndDlg, "Can't open header file for read", "fopen() error", MB_OK);
        return QUITTING;
    }
    bool have_line = read_file_line(fd, subj);
    unsigned lNumArticles = 0, lFirst = 0, lLast = 0;
    bool have_range =
        have_line && std::sscanf(subj.c_str(), "%u %u %u", &lNumArticles, &lFirst, &lLast) == 3;
    if (unfinished && (!have_range || subj.back() != '\n')) {
        // Cut off before even its range line was whole: nothing in it counts.
        close_file(fd);
        announce_building();
        return start_new_file(s);
    }
    if (!have_line) {
        message_box(s.hwndDlg, "Can't fetch first line from header file", "File read error", MB_OK);
        return QUITTING;
    }
    if (!have_range) {
        message_box(s.hwndDlg, "Can't parse first line from header file", "Message parse error",
                    MB_OK);
        return QUITTING;
    }
    bool cut_short = false;
    if (unfinished)
        lLast = last_recorded(lFirst, cut_short);

    // All comparisons and differences are unsigned 32-bit, as the numbers are.
    if ((first != lFirst || last > lLast || cut_short) && mark_fetch_unfinished(s) != 0)
        return QUITTING;

    if (first < lFirst) {
        set_status_text(hwndStatusBar, 1,
                        "News server has rebuilt its spool.  Fetching all headers");
        close_file(fd);
        fd = open_file(filename.c_str(), "wb");
        if (!fd) {
            message_box(s.hwndDlg, "Can't create header file", "fopen() error", MB_OK);
            return QUITTING;
        }
        write_range_line();
        lLast = first - 1;
        cut_short = false;
    } else if (lFirst < first) {
        std::snprintf(gszTemp, sizeof gszTemp, "Expiring %u articles", first - lFirst);
        set_status_text(hwndStatusBar, 1, gszTemp);
        if (copy_header_file(s.hwndDlg) != 0)
            return QUITTING;
        cut_short = false;
    }

    if (last > lLast) {
        std::snprintf(readingHeadersLine, sizeof readingHeadersLine, "Reading %u new headers",
                      last - lLast);
        set_status_text(hwndStatusBar, 1, readingHeadersLine);
        if (copy_header_file(s.hwndDlg) != 0)
            return QUITTING;
        fd = open_file(filename.c_str(), "ab");
        if (!fd) {
            message_box(s.hwndDlg, "Can't open header file for append", "fopen() error", MB_OK);
            return QUITTING;
        }
        first = lLast + 1;
        return start_fetch(s);
    }

    set_status_text(hwndStatusBar, 1, "No new headers on server");
    if (cut_short && copy_header_file(s.hwndDlg) != 0)
        return QUITTING;
    mark_fetch_complete(s);
    return hand_over_header_file(s);
}

int copy_header_file(HWND hwndDlg)
{
    close_file(fd);
    scratchfilename = filename;
    if (!scratchfilename.empty())
        scratchfilename.back() = 'x';

    if (rename_file(filename.c_str(), scratchfilename.c_str()) != 0) {
        message_box(hwndDlg, "Can't rename header file", "rename() error", MB_OK);
        return -1;
    }
    sfd = open_file(scratchfilename.c_str(), "rb");
    if (!sfd) {
        message_box(hwndDlg, "Can't open scratch file for read", "fopen() error", MB_OK);
        return -1;
    }
    fd = open_file(filename.c_str(), "wb");
    if (!fd) {
        message_box(hwndDlg, "Can't create header file", "fopen() error", MB_OK);
        return -1;
    }
    write_range_line();
    if (!read_file_line(sfd, subj)) {
        message_box(hwndDlg, "Can't read first line of scratch file", "fgets() error", MB_OK);
        return -1;
    }
    bool old_texts = !range_line_marks_utf8(subj); // rewritten with the mark: made UTF-8

    bool skipped_last = false;
    while (read_file_line(sfd, subj)) {
        // A last line without its line end is a record cut short by an
        // interrupted fetch; it is fetched again.
        if (subj.back() != '\n')
            break;
        if (old_texts)
            subj = old_header_line_as_utf8(subj);
        if (begins_with_space(subj)) {
            if (!skipped_last)
                std::fwrite(subj.data(), 1, subj.size(), fd);
            continue;
        }
        if (std::sscanf(subj.c_str(), "%u %u ", &an, &nLines) < 2) {
            message_box(hwndDlg, "Can't get article number in copy header file",
                        "Message parse error", MB_OK);
            close_file(fd);
            close_file(sfd);
            remove_file(scratchfilename.c_str());
            remove_file(filename.c_str());
            return -1;
        }
        if (first <= an && an <= last) {
            std::fwrite(subj.data(), 1, subj.size(), fd);
            skipped_last = false;
        } else {
            skipped_last = true;
        }
    }

    close_file(fd);
    close_file(sfd);
    if (remove_file(scratchfilename.c_str()) != 0) {
        message_box(hwndDlg, "Can't unlink scratch file", "unlink() error", MB_OK);
        return -1;
    }
    return 0;
}

// The header cache: the header file of a newsgroup (its format is described
// at the top of group.cpp) brought up to date by the overview method or
// header by header, expired and rebuilt; the header texts and dates a record
// stores; the listing of the cached headers; the wildcard matcher that picks
// articles. Handlers take the conversation they belong to.
#pragma once

#include "header_fetch.h"
#include "protocol/protocol.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// The conversation's header fetch and walk (header_fetch.h), made on first use.
header_fetch& headers_of(Conversation& c);

// --- header-file lines (group.cpp; the format is described there) ------------
// The range line "COUNT FIRST LAST UTF-8": three article numbers one blank
// apart, the mark of UTF-8 texts (absent from files of earlier versions),
// then CR LF (or LF). Nothing else before, between or after.
struct header_range {
    article_number count = 0;
    article_number first = 0;
    article_number last = 0;
    bool utf8 = false; // the mark is there
};
bool parse_range_line(std::string_view line, header_range& range);

// One record "NUMBER TAB LINES TAB BYTES TAB DATE TAB SENDER TAB SUBJECT",
// with or without its line end. The numbers are whole fields of digits; the
// texts may be empty (a header without that field); blanks before the three texts are dropped; each
// text is cut at 1599 characters; the subject ends at the first CR or LF. The views point into
// `line`.
struct cache_record {
    article_number number = 0;
    std::uint64_t lines = 0;
    std::uint64_t bytes = 0;
    std::string_view date;
    std::string_view sender;
    std::string_view subject;
    std::string_view message_id; // after the subject's tab; empty in older files
};
// Without with_id the scan stops at the subject's tab and message_id stays
// empty: the listing needs nothing after the subject.
bool parse_header_record(std::string_view line, cache_record& record, bool with_id = true);

// What the listing shows of a record: the article number (for the
// percentage), the lines count as shown, the date and the subject.
struct tab_positions;
struct listing_fields {
    article_number number = 0;
    std::string_view lines, date, subject;
};
// The listing's fields of `line`, whose tabs are found as find_tabs(line, 6,
// true) finds them; false for a bad record. `digits` holds the lines count
// as shown when it is not in the line as it stands.
bool listing_fields_general(std::string_view line, const tab_positions& tabs, listing_fields& f,
                            char (&digits)[24]);
// The same for a record of the usual form (32 bytes or more, the three
// numbers within the first 32 of them, the article number of at most eight
// digits, no leading zero in the lines count), in a few steps; false for
// any other record, which listing_fields_general then decides.
bool listing_fields_quick(std::string_view line, const tab_positions& tabs, listing_fields& f);

// Reads a file line by line in large blocks: each line (its LF included; the
// last one may lack it) as a view valid until the next call. Lines of any
// length, NUL bytes included, come whole.
class line_file_reader {
  public:
    line_file_reader() = default;
    ~line_file_reader();
    line_file_reader(const line_file_reader&) = delete;
    line_file_reader& operator=(const line_file_reader&) = delete;

    bool open(const std::string& path); // false: error() holds the errno
    bool next(std::string_view& line);  // false at the end or on a read error
    int error() const { return error_; }
    // The bytes read and not yet taken by next(), and taking the first `n`
    // of them (at most all): for a caller that finds the lines itself.
    // `padding` bytes after them may be read too (they are no part of the
    // file), for copies in whole blocks.
    static constexpr std::size_t padding = 64;
    std::string_view buffered() const { return {buffer_.data() + start_, end_ - start_}; }
    void skip(std::size_t n) { start_ += n; }

  private:
    bool fill();
    int fd_ = -1;
    std::string buffer_;
    std::size_t start_ = 0, end_ = 0;
    bool at_end_ = false;
    int error_ = 0;
};

// --- group selection and header file (group.cpp) -----------------------------
// The first request of the header commands: "GROUP <newsgroup>".
int start_group_request(Conversation& c);
int process_group_reply(Conversation& c);
int copy_header_file(Conversation& c, HWND hwndDlg);
// Appends the record of the header in hand (an, nLines, nBytes and the three
// texts) to the header file (c.header_out). False after the message box when
// the write failed.
bool write_header_record(Conversation& c);
// The same with the three texts given (the overview path leaves plain texts
// where they stand in the line); none holds a tab, CR or LF.
bool write_header_record(Conversation& c, std::string_view date, std::string_view sender,
                         std::string_view subject);
// A record's fields as texts. A number given as text is the decimal form of
// its value as written (no leading zero); empty, the value in hand (the header
// fetch's an, nLines, nBytes) is written. The Message-ID is "<...>" or empty (none).
struct header_record_texts {
    std::string_view number, lines, bytes;
    std::string_view date, sender, subject, message_id;
};
bool write_header_record(Conversation& c, const header_record_texts& texts);
// The record of an overview line that came below one already recorded: held
// in c.out_of_order (or counted as dropped past OUT_OF_ORDER_HELD bytes);
// place_out_of_order_records, at the end of the range, writes the header
// file anew with them in their places (a number already recorded keeps its
// first record). False after the message box when that failed.
void hold_out_of_order_record(Conversation& c, const header_record_texts& texts);
bool place_out_of_order_records(Conversation& c);
// Clears the header in hand: no field carries over from one header to the
// next. Inline: the overview fetch clears it for every line.
inline void clear_header_in_hand(header_fetch& h)
{
    h.an = 0;
    h.nLines = 0;
    h.nBytes = 0;
    h.szMsgDate[0] = h.szSender[0] = h.szSubject[0] = '\0';
    h.message_id.clear();
}
// Hands the records written so far to the system; false after the message box.
bool flush_header_file(Conversation& c);
// At the end of a conversation: the records written reach the file, the
// newsgroup's lock is released. False when the last write failed (after its
// message box).
bool close_header_file(Conversation& c);
// The fetch has received everything it asked for: the header file now holds
// every record of its range line. The records are closed in first (checked);
// false after the message box when that or the marker's removal failed.
bool mark_fetch_complete(Conversation& c);
// The header file is up to date: the listing (QUITTING after it) or what the
// command's table says follows (the article requests: WAITING_FOR_ARTICLE_REPLY,
// or QUITTING when none went out).
int hand_over_header_file(Conversation& c);

// --- overview fetch (overview.cpp) -----------------------------------------
// Sends LIST OVERVIEW.FMT for the fetch of first..last, and with it in the
// same write the XOVER of the first range.
int start_overview_fetch(Conversation& c);
int process_draining_xover_reply(Conversation& c);
int process_list_overview_fmt_reply(Conversation& c);
int process_getting_overview_fmt(Conversation& c);
int process_xover_reply(Conversation& c);
int process_reading_xover_data(Conversation& c);

// --- header-by-header fetch (head_fetch.cpp) -----------------------------------
// Sends the first HEAD, for article_num: the fetch goes on one header at a time.
int start_head_fetch(Conversation& c);
int process_head_reply(Conversation& c);
int process_reading_header(Conversation& c);
int next_header(Conversation& c);

// --- header field decoding (header_text.cpp) -----------------------------------
// Into the header fetch's szSender, szSubject, szMsgDate.
void get_sender(Conversation& c, const char* from_ptr, int isTabSeparated);
void get_subject(Conversation& c, const char* subj_ptr, int isTabSeparated);
void get_hdr_text(const char* in, char* out, int isTabSeparated);
void convert_alt_char_set(const char* in, char* out);
// The date text ends at the end of its line and, with isTabSeparated set (an
// overview field), at a tab; with it clear (the rest of a Date header line) a
// tab is a blank like any other.
void get_date(Conversation& c, const char* date_ptr, int isTabSeparated = 1);
// The same for one field of an overview line (it holds no tab; a NUL, CR or
// LF in it ends it), given as a view: what get_hdr_text and get_date make of
// the field's text, without reading past the field. `out` holds BUFSIZE.
// take_field_text returns the text: a text that needs no decoding stays
// where it stands in `field` (out untouched), any other is decoded into out.
// take_date_field writes the date text into out and returns its length.
std::string_view take_field_text(std::string_view field, char* out);
std::size_t take_date_field(std::string_view field, char* out);
// take_field_text for a field known to hold no NUL, CR, LF, "=" or 8-bit
// byte (scan_line, fields.h): the text is always where it stands.
std::string_view take_plain_field_text(std::string_view field);
// How much of `text` (at most `limit` bytes) comes before its first NUL, CR
// or LF, and whether that much is plain: no 8-bit byte and no "=?", so that
// it needs no decoding and is stored as it stands.
std::size_t header_text_extent(const char* text, std::size_t limit, bool& plain);

// --- header texts as UTF-8 (charset.h: pure functions, iconv) ---------------
// decode_header_text, utf8_or_latin1, cut_utf8, the header file's UTF-8 mark.
#include "charset.h"

// --- date texts (dates.cpp) --------------------------------------------------
extern const char monthNames[];
// A message box on `display` says why a text could not be converted.
time_value date_to_time_t(display_surface* display, const char* date, HWND hwndDlg);

// --- wildcard matching (match.cpp) ---------------------------------------------
int match(const char* pattern, const char* string);

// --- header listing and selection (header_list.cpp) ----------------------------
// Reads the next record of c.fd into the header in hand and decides the day
// limit and the pattern (the header fetch's search_match); false when the file has no record
// left.
bool get_hdr_file_line(Conversation& c, HWND hwndDlg, const char* szSearchString);
void list_headers(Conversation& c, HWND hwndDlg, HWND hwndProgress, int pastDays,
                  const char* szSearchString);
// Reads one line of a header file whole, its line end included, however long
// it is. False at end of file with nothing read.
bool read_file_line(FILE* f, std::string& line);
// Whole percentage of the way from `from` to `to` that `at` stands at, 0 to
// 100: 0 below `from` or for an empty or reversed range, 100 beyond `to`.
int progress_percent(std::uint64_t at, std::uint64_t from, std::uint64_t to);

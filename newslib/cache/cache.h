// The header cache: the header file of a newsgroup (its format is described
// at the top of group.cpp) brought up to date by the overview method or
// header by header, expired and rebuilt; the header texts and dates a record
// stores; the listing of the cached headers; the wildcard matcher that picks
// articles. Handlers take the conversation they belong to.
#pragma once

#include "protocol/protocol.h"

#include <cstdio>
#include <string>

// --- group selection and header file (group.cpp) -----------------------------
int process_group_reply(Conversation& c);
int copy_header_file(Conversation& c, HWND hwndDlg);
// Appends the record of the header in hand (an, nLines, nBytes and the three
// texts) to the header file c.fd.
void write_header_record(Conversation& c);
// The fetch has received everything it asked for: the header file now holds
// every record of its range line.
void mark_fetch_complete(Conversation& c);
// The header file is up to date: the listing (QUITTING after it) or the
// article requests (WAITING_FOR_ARTICLE_REPLY, or QUITTING when none went out).
int hand_over_header_file(Conversation& c);

// --- overview fetch (overview.cpp) -----------------------------------------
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
// Into c.szSender, c.szSubject, c.szMsgDate.
void get_sender(Conversation& c, const char* from_ptr, int isTabSeparated);
void get_subject(Conversation& c, const char* subj_ptr, int isTabSeparated);
void get_hdr_text(const char* in, char* out, int isTabSeparated);
void convert_alt_char_set(const char* in, char* out);
// The date text ends at the end of its line and, with isTabSeparated set (an
// overview field), at a tab; with it clear (the rest of a Date header line) a
// tab is a blank like any other.
void get_date(Conversation& c, const char* date_ptr, int isTabSeparated = 1);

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
unsigned get_hdr_file_line(Conversation& c, HWND hwndDlg, const char* szSearchString);
void list_headers(Conversation& c, HWND hwndDlg, HWND hwndProgress, int pastDays,
                  const char* szSearchString);
// Reads one line of a header file whole, its line end included, however long
// it is. False at end of file with nothing read.
bool read_file_line(FILE* f, std::string& line);
// Whole percentage of the way from `from` to `to` that `at` stands at, 0 to
// 100: 0 below `from` or for an empty or reversed range, 100 beyond `to`.
int progress_percent(unsigned at, unsigned from, unsigned to);

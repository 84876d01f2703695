// The news engine: one NNTP conversation at a time, driven by one call of
// state_machine() per read notification of its socket. Front ends fill the
// record with init_state_machine_data() once the connection is under way and
// install a display surface (platform/display.h) to see what it reports.
#pragma once

#include "protocol/engine_state.h"
#include "platform/clock.h"
#include "platform/fs.h"

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

// --- state machine (state_machine.cpp) --------------------------------------
void init_state_machine_data(HWND hwndDlg, HWND hwndProgress, SOCKET sockNews,
                             const char* szServerName, const char* szNewsgroup,
                             const char* szSearchString, const char* szLoginName,
                             const char* szPassword, int nStateCmd, int nDaysPast,
                             int fListNewsgroups, int fShowHdrs, int fPastDays, int fArticleText,
                             int fBinaryAttachments, int fURLs, int fMakeLog, int fDontSaveDups);
int state_machine();
void signal_quit(int f);
void set_date_limit(int daysPast);
time_value time_limit(int days);
time_value systime_to_time_t(SYSTEMTIME date);
// Start of the given calendar day (month 0..11; a day past the month's end
// carries into the next), or NO_DATE when it cannot be represented.
time_value civil_day_to_time_value(long year, int month0, long day);
// A notification that came while a dispatch was under way (a message box of
// it open) and was held back; the caller delivers it again. Clears the mark.
bool take_held_notification();

// --- receive buffer and line reader (line_reader.cpp) -----------------------
void init_buffers();
// 0: a chunk was read; 1: the connection is closed or the read failed (the
// message box has been shown); 2: nothing was waiting.
int recv_from_news_host(HWND hwndDlg, SOCKET s);
// > 0: a line of that many bytes (line end included) is in buf; 0: no complete
// line is left in the chunk; -1: the end marker.
int get_one_line(std::string& buf);

// --- greeting, login and orderly close (session.cpp) ------------------------
// Formats a command into sendbuf and sends it whole.
void send_command(SOCKET s, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Reads one reply line into szResponse and parses "%u %[^\r\n]" into status
// and reply. 1: parsed; 0: the line has not fully arrived; -1: the end
// marker; -2: not a code and a text.
int read_reply_line();
// Answers a 480: starts AUTHINFO USER, or explains that a login is needed.
int start_login(const stateMachine& s);
int process_connect_reply(const stateMachine& s);
int process_authinfo_user_reply(const stateMachine& s);
int process_authinfo_pass_reply(const stateMachine& s);
int process_quitting(const stateMachine& s);

// --- newsgroup listing (newsgroups.cpp) --------------------------------------
int process_list_newsgroups_reply(const stateMachine& s);
int process_list_reply(const stateMachine& s);
int process_listing_newsgroups(const stateMachine& s);
int compare_newsgroups(const void* a, const void* b);
void release_newsgroup_list();

// --- group selection and header file (group.cpp) -----------------------------
int process_group_reply(const stateMachine& s);
int copy_header_file(HWND hwndDlg);
// Appends the record of the header in hand (an, nLines, nBytes and the three
// texts) to the header file fd.
void write_header_record();
// The fetch has received everything it asked for: the header file now holds
// every record of its range line.
void mark_fetch_complete(const stateMachine& s);
// The header file is up to date: the listing (QUITTING after it) or the
// article requests (WAITING_FOR_ARTICLE_REPLY, or QUITTING when none went out).
int hand_over_header_file(const stateMachine& s);

// --- overview fetch (overview.cpp) -----------------------------------------
int process_list_overview_fmt_reply(const stateMachine& s);
int process_getting_overview_fmt(const stateMachine& s);
int process_xover_reply(const stateMachine& s);
int process_reading_xover_data(const stateMachine& s);

// --- header-by-header fetch (head_fetch.cpp) -----------------------------------
// Sends the first HEAD, for article_num: the fetch goes on one header at a time.
int start_head_fetch(const stateMachine& s);
int process_head_reply(const stateMachine& s);
int process_reading_header(const stateMachine& s);
int next_header(const stateMachine& s);

// --- header field decoding (header_text.cpp) -----------------------------------
void get_sender(const char* from_ptr, int isTabSeparated);
void get_subject(const char* subj_ptr, int isTabSeparated);
void get_hdr_text(const char* in, char* out, int isTabSeparated);
void convert_alt_char_set(const char* in, char* out);
// The date text ends at the end of its line and, with isTabSeparated set (an
// overview field), at a tab; with it clear (the rest of a Date header line) a
// tab is a blank like any other.
void get_date(const char* date_ptr, int isTabSeparated = 1);

// --- date texts (dates.cpp) --------------------------------------------------
extern const char monthNames[];
time_value date_to_time_t(const char* date, HWND hwndDlg);

// --- wildcard matching (match.cpp) ---------------------------------------------
int match(const char* pattern, const char* string);

// --- header listing and selection (header_list.cpp) ----------------------------
unsigned get_hdr_file_line(HWND hwndDlg, const char* szSearchString);
void list_headers(HWND hwndDlg, HWND hwndProgress, int pastDays, const char* szSearchString);
// Reads one line of a header file whole, its line end included, however long
// it is. False at end of file with nothing read.
bool read_file_line(FILE* f, std::string& line);
// Whole percentage of the way from `from` to `to` that `at` stands at, 0 to
// 100: 0 below `from` or for an empty or reversed range, 100 beyond `to`.
int progress_percent(unsigned at, unsigned from, unsigned to);

// --- article requests and body scanner (articles.cpp) ----------------------------
int set_up_for_reading_articles(const stateMachine& s);
unsigned get_hdr_file_line_and_send_body(HWND hwndDlg, HWND hwndProgress, SOCKET sockNews,
                                         const char* szSearchString);
int process_article_reply(const stateMachine& s);
int process_reading_article(const stateMachine& s);
// The link a line carries: the word starting at the first "http://" (else
// "https://", "ftp://", "file://"), cut at a double quote and at punctuation
// after its last slash. Empty when the line holds none of the schemes.
std::string find_url(std::string_view line);

// --- decoders (decoders.cpp) -------------------------------------------------------
extern const char b64tbl[];
void uudecode(std::string_view buf, FILE* fd);
void outdec(const char* p, FILE* f, int n);
int b64decode(std::string_view buf, FILE* fd, char* out);

// --- output folders, files and log (output_files.cpp) ----------------------------
int open_url_file(HWND hwndDlg, const char* szNewsgroup);
int open_article_file(HWND hwndDlg, const char* szNewsgroup);
int open_attachment_file(HWND hwndDlg, const char* szNewsgroup, char* afn, int fMakeLog,
                         int fDontSaveDups);
int create_article_file(HWND hwndDlg, std::string& afn);
int create_attachment_file(HWND hwndDlg, std::string& afn, int fMakeLog, int fDontSaveDups);
void clean_up_filename(char* afn);
// Text for an HTML page: & < > and " written as entities.
std::string html_escape(std::string_view text);

// --- text files (text_file.cpp) ----------------------------------------------------
// Writes text to a file that keeps CR LF line ends on disk (the links page and
// the log): every "\n" goes out as "\r\n".
void write_text(FILE* f, std::string_view text);
// printf-style formatting into a string of whatever length it needs.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format_text_v(const char* format, va_list args);

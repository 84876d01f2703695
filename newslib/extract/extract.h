// Article extraction: the article requests of Get Articles and the body
// scanner that splits each article into its text, its links and its
// attachments; the decoders (decoders.h) the scanner feeds; the output
// folders, files, links page and log. Handlers take the conversation they
// belong to.
#pragma once

#include "article_scan.h"
#include "cache/fetch_pool.h"
#include "decoders.h"
#include "protocol/protocol.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

// After a walk of the whole header file that matched no subject: the
// message saying so, with how to widen the pattern.
void report_no_match(Conversation& c);
// --- article requests and body scanner (articles.cpp) ----------------------------
int set_up_for_reading_articles(Conversation& c);
// False when the header file has no record left.
bool get_hdr_file_line_and_send_body(Conversation& c, HWND hwndDlg, HWND hwndProgress,
                                     SOCKET sockNews, const char* szSearchString);
int process_article_reply(Conversation& c);
int process_reading_article(Conversation& c);
// The body scanner, one body line at a time (attachments wanted): yEnc
// blocks, sets across articles, uuencoded files, MIME parts when the
// article's header (seen by Get Articles) made it multipart. get-nzb feeds
// it the segments' bodies. -1 ends the conversation (message shown).
int scan_body_line(article_scan& c, const std::string& line);
// The body's end: its blocks closed, what it filled put in place. -1 after
// a message.
int finish_body(article_scan& c);
// The attachment name of a MIME part header's RFC 2231 parameters
// (`filename*=charset'lang'%XX...`, or its pieces `filename*0*=`,
// `filename*1=` ... over one or more lines, joined in number order up to a
// gap), %-escapes undone and the charset converted to UTF-8 (an unknown one
// read as UTF-8 or ISO 8859-1). Empty when the text holds no piece 0.
std::string rfc2231_file_name(std::string_view params);
// The boundary= parameter of a Content-Type line: quoted, or a token
// without quotes (up to ';', a blank or the line's end); empty when absent.
std::string_view boundary_parameter(std::string_view line);
// The link a line carries: the word starting at the first "http://" (else
// "https://", "ftp://", "file://"), cut at a double quote and at punctuation
// after its last slash. Empty when the line holds none of the schemes.
std::string find_url(std::string_view line);

// The conversation's article scan, made on first use; its options and
// reporting brought up to date from the conversation's record (flags,
// newsgroup, header file path, display and handles) at every call.
article_scan& scan_of(Conversation& c);
// The same, with the header fetch's record in hand (an, szSubject,
// szSender, szMsgDate, nLines, nBytes) made the scan's article in hand.
article_scan& take_record_in_hand(Conversation& c);

// --- output folders, files and log (output_files.cpp) ----------------------------
// Every function that returns int: 0 done, -1 failed after a message (the
// conversation is to end). Every write is checked; a failure's message names
// the file and the system's reason.
//
// Before Get Articles writes anything: the newsgroup locked for the
// conversation (the header fetch's group_lock, unless already held) and the hidden
// temporaries a killed run left in its two folders removed.
int prepare_article_output(Conversation& c, HWND hwndDlg, const char* szNewsgroup);
// The links page (c.links_out), its head written; write_links adds text
// ("\n" as CR LF) and close_url_file its last line; both false after a message.
int open_url_file(article_scan& c, HWND hwndDlg, const char* szNewsgroup);
bool write_links(article_scan& c, std::string_view text);
bool close_url_file(article_scan& c);
// An article file and an attachment are written under a hidden name
// (c.article_out, c.attachment_out) and put in place by the finish call when
// complete: under the name chosen at the open, or the next free numbered
// name if that was taken meanwhile. Only then is an attachment counted in
// nAttachments and given its log record. A file not finished (the
// conversation ended part way) is removed by the close.
int open_article_file(article_scan& c, HWND hwndDlg, const char* szNewsgroup);
int open_attachment_file(article_scan& c, HWND hwndDlg, const char* szNewsgroup, char* afn,
                         int fMakeLog, int fDontSaveDups);
int create_article_file(article_scan& c, HWND hwndDlg, std::string& afn);
int create_attachment_file(article_scan& c, HWND hwndDlg, std::string& afn, int fMakeLog,
                           int fDontSaveDups);
int finish_article_file(article_scan& c, HWND hwndDlg);
int finish_attachment_file(article_scan& c, HWND hwndDlg);
void clean_up_filename(char* afn);
// Appends the log record of an attachment saved as `name` in `folder` (a
// set joined across articles, which gets its record once it is in place).
int log_saved_attachment(article_scan& c, HWND hwndDlg, const std::string& folder,
                         const std::string& name);
// Text for an HTML page: & < > and " written as entities.
std::string html_escape(std::string_view text);

// --- text files (text_file.cpp) ----------------------------------------------------
// Writes text to a file that keeps CR LF line ends on disk (the links page and
// the log): every "\n" goes out as "\r\n".
void write_text(FILE* f, std::string_view text);
// The same through a checked file; false once a write has failed.
bool write_text(checked_file& f, std::string_view text);

// The conversation itself: the Conversation object (conversation.h), the
// dispatcher that runs one handler per read notification, the line reader,
// the greeting, login and orderly close, and the newsgroup list. The header
// cache (cache/cache.h) and the article extraction (extract/extract.h) supply
// the handlers of their states.
#pragma once

#include "conversation.h"
#include "platform/clock.h"
#include "platform/fs.h"

#include <cstdarg>
#include <string>

// --- state machine (state_machine.cpp) --------------------------------------
// Fills the record for one command and sets the conversation up to start:
// the state becomes CONNECTING, the day limit and the line reader are set,
// and the status bar and pane handles are looked up on c.display.
void init_state_machine_data(Conversation& c, HWND hwndDlg, HWND hwndProgress, SOCKET sockNews,
                             const char* szServerName, const char* szNewsgroup,
                             const char* szSearchString, const char* szLoginName,
                             const char* szPassword, int nStateCmd, int nDaysPast,
                             int fListNewsgroups, int fShowHdrs, int fPastDays, int fArticleText,
                             int fBinaryAttachments, int fURLs, int fMakeLog, int fDontSaveDups);
// One read of the socket and the handler of the current state. Returns the
// state, or LOGIN_NOT_REQUIRED once when a login was offered and never used.
int state_machine(Conversation& c);
void signal_quit(Conversation& c, int f);
void set_date_limit(Conversation& c, int daysPast);
time_value time_limit(int days);
time_value systime_to_time_t(SYSTEMTIME date);
// Start of the given calendar day (month 0..11; a day past the month's end
// carries into the next), or NO_DATE when it cannot be represented.
time_value civil_day_to_time_value(long year, int month0, long day);
// A notification that came while a dispatch was under way (a message box of
// it open) and was held back; the caller delivers it again. Clears the mark.
bool take_held_notification(Conversation& c);

// --- receive buffer and line reader (line_reader.cpp) -----------------------
void init_buffers(Conversation& c);
// 0: a chunk was read; 1: the connection is closed or the read failed (the
// message box has been shown); 2: nothing was waiting.
int recv_from_news_host(Conversation& c, HWND hwndDlg, SOCKET s);
// > 0: a line of that many bytes (line end included) is in buf; 0: no complete
// line is left in the chunk; -1: the end marker.
int get_one_line(Conversation& c, std::string& buf);

// --- greeting, login and orderly close (session.cpp) ------------------------
// Formats a command into c.sendbuf and sends it whole.
void send_command(Conversation& c, SOCKET s, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Reads one reply line into c.szResponse and parses "%u %[^\r\n]" into
// c.status and c.reply. 1: parsed; 0: the line has not fully arrived; -1: the
// end marker; -2: not a code and a text.
int read_reply_line(Conversation& c);
// Answers a 480: starts AUTHINFO USER, or explains that a login is needed.
int start_login(Conversation& c);
int process_connect_reply(Conversation& c);
int process_authinfo_user_reply(Conversation& c);
int process_authinfo_pass_reply(Conversation& c);
int process_quitting(Conversation& c);

// --- newsgroup listing (newsgroups.cpp) --------------------------------------
int process_list_newsgroups_reply(Conversation& c);
int process_list_reply(Conversation& c);
int process_listing_newsgroups(Conversation& c);
int compare_newsgroups(const void* a, const void* b);
void release_newsgroup_list(Conversation& c);

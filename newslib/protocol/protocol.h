// The conversation itself: the Conversation object (conversation.h), the
// dispatcher that runs one handler per read notification, the line reader,
// the greeting, login and orderly close, the newsgroup list, and the servers
// a command is sent to (server_plan.h, with the servers file). It knows no
// command: each command's particulars (its first request, what follows the
// login, what its close says, the handlers of its states) come in a table
// (command.h) that the room knowing the commands fills (commands/commands.h).
#pragma once

#include "command_request.h"
#include "conversation.h"
#include "format_text.h"
#include "numbers.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "server_plan.h"

#include <cstdarg>
#include <string>
#include <string_view>

// --- state machine (state_machine.cpp) --------------------------------------
// A server entry's connection rules (TLS mode, its name for the
// certificate, CA, COMPRESS, clear-text login) into c.session.connection, with the
// numeric address connected to; before init_conversation, which builds the
// transport stack from them.
void set_connection_options(Conversation& c, const server_entry& e,
                            const std::string& peer_address);
// Fills the record for one command and sets the conversation up to start:
// the command's table (command.h) handed over, the state becomes
// CONNECTING, the day limit and the line reader are set, and the status bar
// and pane handles are looked up on c.display. Front ends start a command
// with init_state_machine_data (commands/commands.h), which picks the table.
void init_conversation(Conversation& c, const command_handlers* commands, HWND hwndDlg,
                       HWND hwndProgress, SOCKET sockNews, const char* szServerName,
                       const char* szNewsgroup, const char* szSearchString, const char* szLoginName,
                       const char* szPassword, int nStateCmd, int nDaysPast, int fListNewsgroups,
                       int fShowHdrs, int fPastDays, int fArticleText, int fBinaryAttachments,
                       int fURLs, int fMakeLog, int fDontSaveDups);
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

// After the socket is connected: starts what the client says first (the TLS
// hello of nntps). Returns the state; QUITTING after a failure (shown, and
// the conversation closed).
int connection_ready(Conversation& c);
// The front end's part in the one-notification-per-read design:
// c.read_again after a dispatch: bytes wait inside the transport stack
//   (decrypted or inflated) that the socket will not signal: dispatch again
//   without waiting (the CLI skips its poll; the window posts itself a read).
// conversation_wants_writable(c): output waits for the socket; wait for it to
//   be writable (as well as readable) and call flush_transport(c).
bool conversation_wants_writable(const Conversation& c);
// Pushes queued output on; the state, QUITTING after a failure (shown).
int flush_transport(Conversation& c);

// --- receive buffer and line reader (line_reader.cpp) -----------------------
void init_buffers(Conversation& c);
// Forgets every byte received and not yet taken (after a 382, and before
// the compressed stream takes over the rest).
void drop_received(Conversation& c);
// The bytes received and not yet taken by the line reader.
std::string_view unread_bytes(const Conversation& c);
// One read of the conversation's transport (a plain socket transport on `s`
// is made when the conversation has none), appended to the bytes not yet
// taken. 0: bytes are there to take; 1: the connection is closed or the read
// failed (the message box has been shown); 2: nothing was waiting.
int recv_from_news_host(Conversation& c, HWND hwndDlg, SOCKET s);
// > 0: a line of that many bytes (line end included) is in buf; 0: no complete
// line is left in the buffer; -1: the end marker (where a reply is due: a
// lone ".", which the handler reports), or a line too long where a reply was
// due (its message shown). A line too long elsewhere is skipped with a
// message.
int get_one_line(Conversation& c, std::string& buf);
// The same, with the line handed as a view in place of a copy: into the
// receive buffer when the line came in one read, else into the assembled
// line. The view holds until the next call of next_line, get_one_line or
// recv_from_news_host. For the hot loops (overview lines).
int next_line(Conversation& c, std::string_view& line);
// For a hot loop that finds its line ends itself: the bytes received and not
// yet taken, when the next line starts there and next_line would hand it as
// it stands (nothing of it gathered from an earlier read, no dot at its
// start); else empty. At most MAX_LINE + 2 bytes: a line not ended within
// them is for next_line to refuse.
std::string_view line_start_in_buffer(Conversation& c);
// Takes the first `size` bytes of that (one whole line, its LF included), as
// next_line would have handed them.
void take_line_in_buffer(Conversation& c, std::size_t size);
// Bytes of the connection taken from the receive buffer so far (handed as
// lines, skipped, or taken by a bulk reader), counted from the start.
inline std::uint64_t bytes_taken(const Conversation& c)
{
    return c.session.bytes_received - (c.session.bytes_rcvd - c.session.rawbuf_ptr);
}

// --- reply bounds (line_reader.cpp) -------------------------------------------
// The bound of an article's reply: 4 x `declared` + 1 MiB when a size was
// declared (overview Bytes, an NZB segment's bytes), else `limit` (0:
// DEFAULT_ARTICLE_SIZE_LIMIT). Never 0.
std::uint64_t article_reply_bound(std::uint64_t declared, std::uint64_t limit);
// The reply whose first line was just taken may take `limit` bytes more.
void start_reply_bound(Conversation& c, std::uint64_t limit);
// The reply has taken more than its bound (false when none is set).
bool reply_over_bound(const Conversation& c);
// "The server sent more than N bytes for WHAT; it was stopped", shown (with
// the caption "Reply too long"); the bound is cleared.
void report_reply_over_bound(Conversation& c, const std::string& what);

// --- greeting, login and orderly close (session.cpp) ------------------------
// In the server folder: the user's answer to a login in clear text.
inline constexpr const char* PLAIN_LOGIN_FILE = ".plain-login";
// Formats a command into c.sendbuf and sends it whole.
void send_command(Conversation& c, SOCKET s, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Sends commands as they stand (a batch of pipelined ones, each with its
// CR LF) through the conversation's transport. A failure is kept in
// c.session.write_error; the dispatcher reports it and ends the conversation.
void send_text(Conversation& c, std::string_view commands);
// Reads one reply line into c.szResponse and parses it (parse_reply_line of
// numbers.h) into c.status and c.reply. 1: parsed; 0: the line has not fully
// arrived; -1: the end marker; -2: not a code and a text.
int read_reply_line(Conversation& c);
// What the server said in a reply, as a user can act on it: its code and
// its own text ("502 Too many connections from your IP, try again later").
std::string server_said(unsigned status, std::string_view text);
// "1 file", "2 files": a count with its noun.
std::string counted(unsigned n, std::string_view one, std::string_view many);
// Keeps a reply's text (cut to fit) in c.reply; an empty one leaves "".
void keep_reply_text(Conversation& c, std::string_view text);
// Shows once, on the status bar, that the connection is encrypted: the
// protocol, the cipher, whom the certificate is for and who signed it.
void report_secure_connection(Conversation& c);
// Answers a 480: starts AUTHINFO USER, or explains that a login is needed.
int start_login(Conversation& c);
int process_connect_reply(Conversation& c);
int process_authinfo_user_reply(Conversation& c);
int process_authinfo_pass_reply(Conversation& c);
int process_quitting(Conversation& c);
int process_capabilities_reply(Conversation& c);
int process_reading_capabilities(Conversation& c);
int process_starttls_reply(Conversation& c);
int process_tls_handshake(Conversation& c);
int process_compress_reply(Conversation& c);

// --- newsgroup listing (newsgroups.cpp) --------------------------------------
int process_list_newsgroups_reply(Conversation& c);
int process_list_reply(Conversation& c);
int process_listing_newsgroups(Conversation& c);
// Byte order of the names (the text up to the first TAB, else the whole
// line); true when `a` goes before `b`. `text` is the list's text block.
bool newsgroup_before(const char* text, const newsgroup_entry& a, const newsgroup_entry& b);
void release_newsgroup_list(Conversation& c);

// The engine's record, its state and command numbers, the reply codes it names
// and every module-level variable that more than one module shares, declared
// together so that what a conversation carries is visible in one place.
// reset_engine_state() puts every one of them back to its start value.
#pragma once

#include "platform/display.h"
#include "platform/net.h"

#include <cstdint>
#include <cstdio>
#include <string>

inline constexpr int BUFSIZE = 1600;
inline constexpr int SHORTBUFSIZE = 256;
inline constexpr int ETHER_MTU = 1500;
// Longest line the line reader hands over whole; longer ones come in pieces.
inline constexpr std::size_t MAX_LINE = 1 << 20;

// Time values: seconds since 1 January 1970 of the start of a calendar day.
using time_value = std::uint32_t;
inline constexpr time_value NO_DATE = 0xffffffffu;

// States (nState).
enum : int {
    QUITTING = 0,
    CONNECTING = 1,
    WAITING_FOR_LIST_NEWSGROUPS_REPLY = 2,
    WAITING_FOR_LIST_REPLY = 3,
    LISTING_NEWSGROUPS = 4,
    WAITING_FOR_GROUP_REPLY = 5,
    WAITING_FOR_LIST_OVERVIEW_FMT_REPLY = 6,
    GETTING_OVERVIEW_FMT = 7,
    WAITING_FOR_XOVER_REPLY = 8,
    READING_XOVER_DATA = 9,
    WAITING_FOR_HEAD_REPLY = 10,
    READING_HEADER = 11,
    WAITING_FOR_ARTICLE_REPLY = 12,
    READING_ARTICLE = 13,
    WAITING_FOR_AUTHINFO_USER_REPLY = 14,
    WAITING_FOR_AUTHINFO_PASS_REPLY = 15,
    AUTHORIZATION_FAILED = 16,
    LOGIN_NOT_REQUIRED = 17,
};

// Commands (nStateCmd).
enum : int {
    SHOW_HEADERS = 1,
    LIST_NEWSGROUPS = 2,
    GET_ATTACHMENTS = 3,
};

// NNTP reply codes the engine names (RFC 977, RFC 2980, RFC 4643).
enum : unsigned {
    OK_POSTING_OK = 200,
    OK_NO_POSTING = 201,
    INFORMATION_FOLLOWS = 215,
    ARTICLE_FOLLOWS = 220,
    XOVER_DATA_FOLLOWS = 224,
    AUTH_OK = 281,
    MORE_AUTH_REQUIRED = 381,
    NO_SUCH_NEWSGROUP = 411,
    NO_SUCH_ARTICLE = 423,
    AUTH_REQUIRED = 480,
    AUTH_REJECTED = 481, // RFC 4643: wrong name or password
    AUTH_FAILED = 502,
};

struct stateMachine {
    HWND hwndDlg;
    HWND hwndProgress;
    SOCKET sockNews;
    char szServerName[BUFSIZE];
    char szNewsgroup[BUFSIZE];
    char szSearchString[BUFSIZE];
    char szLoginName[SHORTBUFSIZE];
    char szPassword[SHORTBUFSIZE];
    int nStateCmd;
    int nState;
    int nDaysPast;
    int fListNewsgroups;
    int fShowHdrs;
    int fPastDays;
    int fArticleText;
    int fBinaryAttachments;
    int fURLs;
    int fMakeLog;
    int fDontSaveDups;
};

// Every handler gets the record read-only and returns the next state.
using state_handler = int (*)(const stateMachine& s);

// --- conversation (state machine, session) --------------------------------
extern stateMachine sm;              // the one record; only the dispatcher stores nState
extern int quit_signal_rcvd;         // Stop or Quit asked the conversation to end
extern int fLoginUsed;               // AUTHINFO USER went out in this conversation
extern unsigned status;              // code of the last reply line parsed
extern char reply[BUFSIZE];          // text after the code of the last reply line
extern std::string szResponse;       // the line last taken from the line reader
extern std::string sendbuf;          // the command last sent
extern char gszTemp[BUFSIZE];        // scratch text for messages and status texts
extern HWND hwndStatusBar;           // the status bar; set by init_state_machine_data
extern HWND hwndEdit2;               // the output pane; set by init_state_machine_data
extern time_value dateLimit;         // headers dated before this are left out
extern bool socket_open;             // sm.sockNews has not been closed yet (session)
extern std::string support_address;  // e-mail address the login messages name

// --- receive buffer and line reader (line_reader) -------------------------
extern char rawbuf[BUFSIZE];         // bytes of the last chunk, then zeros
extern int bytes_rcvd;               // size of the last chunk; -1 after a failed read
extern int rawbuf_ptr;               // next byte of rawbuf the line reader takes
extern std::string current_line;     // the line being assembled
extern bool line_continues;          // current_line continues a line handed over in pieces

// --- newsgroup list (newsgroups) -------------------------------------------
extern char** newsgroup_list;        // the lines collected, each allocated
extern unsigned newsgroup_list_count; // entries held; 0: no list
extern unsigned newsgroup_list_capacity;

// --- header cache (group, overview, head_fetch) ----------------------------
extern std::string filename;         // <server>/<newsgroup>.log
extern std::string scratchfilename;  // the same with its last character made 'x'
extern std::string subj;             // the header-file line last read
extern char readingHeadersLine[BUFSIZE]; // status text that announced the fetch
extern int num_articles;             // article count from the GROUP reply
extern unsigned first;               // fetch range, from the GROUP reply
extern unsigned last;
extern unsigned article_num;         // where the fetch is
extern int xover_enabled;            // try the overview method first
extern int xover_fields;             // overview format: fields after the number
extern int subject_field, from_field, date_field, bytes_field, lines_field;
extern unsigned an;                  // article number of the header in hand
extern unsigned nLines;
extern unsigned nBytes;
extern char szMsgDate[BUFSIZE];
extern char szSender[BUFSIZE];
extern char szSubject[BUFSIZE];

// --- header listing and selection (header_list) -----------------------------
extern int search_match;             // the record last read matched the pattern
extern int hdr_file_line;            // header-file line last read, range line = 1

// --- article extraction (articles, output_files) ----------------------------
extern unsigned nMatches;            // ARTICLE commands sent in this conversation
extern unsigned nAttachments;        // attachment files saved in this conversation
extern long findPtr;                 // where the next subject search in the pane starts
extern int this_line;                // lines of the current article read so far
extern int in_hdr;                   // still in the article's header
extern int text_section;             // the current MIME part is not an attachment
extern int content_type_found_in_hdr; // the article declared a multipart type
extern int uudecoding;               // the open attachment is uuencoded
extern int extracting_article;       // the article file is open
extern int extracting_attachment;    // an attachment file is open
extern int first_url_found;          // this article's link item has been started
extern char boundary[BUFSIZE];       // MIME boundary in force
extern char savingFileName[BUFSIZE]; // label before the progress percentage
extern std::string logfn;            // the log file's path
extern std::string attfn;            // the current attachment's path
extern int article_count;            // article files named since start-up

// --- engine files: null while closed; whoever closes one sets it to null ---
extern FILE* fd;    // header file
extern FILE* sfd;   // scratch file
extern FILE* afd;   // attachment
extern FILE* arfd;  // article text
extern FILE* urlfd; // links page
extern FILE* logfd; // log

// Puts every variable above back to its start-up value, closing any file
// still open and releasing the newsgroup list. Tests call it first.
void reset_engine_state();

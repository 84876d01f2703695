// One NNTP conversation: the engine's record, its state numbers, the reply
// codes it names, and what the conversation changes while it runs, in owned
// parts:
//   - the session (`session`, nntp_session below, protocol/'s own): the
//     transport stack and its set-up, the receive buffer and its line
//     reader (`lines`, line_reader.h), the reply bound, the login state;
//     what the front ends read of it (read_again, socket_open) and set
//     (the size limits) stays on the conversation, as does the reply last
//     read (szResponse, status, reply) that every room's handlers take;
//   - the header fetch and walk (`headers`, cache/header_fetch.h): the
//     header file and its records, the overview ranges, the record in hand,
//     the walk's state; made on first use by cache's headers_of(c) (the
//     rows a list picked, `selected_articles`, are the command's and stay
//     here);
//   - the article scan (`scan`, extract/article_scan.h): the body scanner,
//     the decoders' state, the output files and the counts; made on first
//     use by extract's scan_of(c), dropped by the close;
//   - the NZB download (`nzb`, nzb/nzb_download.h): the segments and their
//     counts;
//   - the connection pool it fetches for (`pool`, cache/fetch_pool.h),
//     owned by its creator.
// A part of a room above this one is held through a shared pointer to a
// type declared here only by name (its deleter goes with it), and reached
// through that room's accessor; this room never looks inside it.
//
// Who makes one: the front end (the window's connection driver, one per
// command; the command-line driver, one per run; a test; a benchmark). It
// says where the conversation reports (a display surface, or none for a
// headless run) and, when article files are to be numbered on across several
// conversations of one run, lends it the counter. It then starts it with
// start_command() or fills the record with init_state_machine_data()
// (commands/commands.h), which also hands it its command's table, and calls
// state_machine(c) once per read notification of c.sm.sockNews. Every
// handler takes the conversation it belongs to; two conversations share
// nothing mutable, so several can run in one process at once. The engine
// keeps no module-level state of its own.
//
// What it owns: the socket once the record holds it (the orderly close shuts
// it; the destructor closes it if the close never ran), the engine files
// (null while closed), the newsgroup list, its parts. Paths are relative to
// the process's working folder (the front end's choice); the file-system
// calls of platform/fs.h hold no state.
#pragma once

#include "line_reader.h"
#include "numbers.h"
#include "platform/display.h"
#include "platform/file_lock.h"
#include "platform/file_write.h"
#include "platform/net.h"
#include "platform/net/transport.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

inline constexpr int BUFSIZE = 1600;
inline constexpr int SHORTBUFSIZE = 256;
inline constexpr int ETHER_MTU = 1500;
// What one read notification may take from the transport at most (the
// receive buffer's size; it grows only to hold a longer line whole, up to
// RECEIVE_BUFFER + MAX_LINE).
inline constexpr std::size_t RECEIVE_BUFFER = 256 * 1024;
// Bounds on what one reply may bring, so that no server can fill the disk
// or the memory with a reply that never ends. An article (ARTICLE, BODY):
// 4 times the size the overview or the NZB declared plus 1 MiB, else the
// conversation's article_size_limit (this unless the front end says
// otherwise). The newsgroup list: list_size_limit. One overview range: this
// much per article of the range, plus 1 MiB.
inline constexpr std::uint64_t DEFAULT_ARTICLE_SIZE_LIMIT = 64ull << 20;
inline constexpr std::uint64_t DEFAULT_LIST_SIZE_LIMIT = 64ull << 20;
inline constexpr std::uint64_t OVERVIEW_BYTES_PER_ARTICLE = 16 * 1024;
inline constexpr std::uint64_t REPLY_SLACK = 1ull << 20;
// Records of overview lines out of order held for one range at most.
inline constexpr std::size_t OUT_OF_ORDER_HELD = 16u << 20;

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
    WAITING_FOR_BODY_REPLY = 18, // get-nzb: BODY <message-id> (nzb/nzb_download.h)
    READING_BODY = 19,
    // Setting up the connection (session.cpp): CAPABILITIES, STARTTLS and
    // its handshake, COMPRESS DEFLATE.
    WAITING_FOR_CAPABILITIES_REPLY = 20,
    READING_CAPABILITIES = 21,
    WAITING_FOR_STARTTLS_REPLY = 22,
    TLS_HANDSHAKE = 23,
    WAITING_FOR_COMPRESS_REPLY = 24,
    // The reply to an XOVER sent ahead of LIST OVERVIEW.FMT's answer, read
    // and thrown away when the overview method is not used (overview.cpp).
    DRAINING_XOVER_REPLY = 25,
};

// NNTP reply codes the engine names (RFC 977, RFC 2980, RFC 4643).
enum : unsigned {
    OK_POSTING_OK = 200,
    OK_NO_POSTING = 201,
    INFORMATION_FOLLOWS = 215,
    ARTICLE_FOLLOWS = 220,
    BODY_FOLLOWS = 222,
    XOVER_DATA_FOLLOWS = 224,
    CAPABILITY_LIST_FOLLOWS = 101,
    COMPRESSION_ACTIVE = 206,
    AUTH_OK = 281,
    MORE_AUTH_REQUIRED = 381,
    CONTINUE_WITH_TLS = 382,
    NO_SUCH_NEWSGROUP = 411,
    NO_SUCH_ARTICLE = 423,
    NO_ARTICLE_WITH_ID = 430, // RFC 3977: no article with that Message-ID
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

// How the conversation is to secure and compress its connection, filled by
// the front end before init_state_machine_data (which builds the transport
// stack from it).
struct connection_options {
    bool implicit_tls = false;      // nntps: TLS from the first byte
    bool starttls = false;          // STARTTLS after the greeting; the end if not offered
    bool compress = false;          // COMPRESS DEFLATE when CAPABILITIES list it
    bool allow_plain_login = false; // the user allowed a clear-text password here
    bool ask_plain_login = false;   // else ask the user once, remembered in the server folder
    std::string tls_host;           // the name or address the certificate must be for
    std::string ca_file;            // trusted authorities; empty: the system's
    std::string peer_address;       // numeric address connected to (plain login rule)
};

class tls_transport;
class compress_transport;
using transport_stack = transport; // the member below takes the type's name
struct Conversation;
struct command_handlers;
class fetch_pool;

// One line of the newsgroup list: its place in the text block, its length
// (line end included) and its sort key, the name up to the first TAB (or the
// whole line), whose first 8 bytes are also held as a big-endian number so
// that most comparisons need no memory access.
struct newsgroup_entry {
    std::uint64_t key_prefix;
    std::size_t offset;
    std::uint32_t length;
    std::uint32_t key_length;
};

// The session: the connection's transport stack and its set-up, the
// receive buffer and its line reader, the reply bound, the login. Only
// protocol/ changes it (the set-up, the dispatcher, the line reader, the
// login); the rooms above read it through the line reader's calls.
struct nntp_session {
    // --- login (session) ----------------------------------------------------------
    int fLoginUsed = 0;           // AUTHINFO USER went out in this conversation
    bool login_sent = false;      // AUTHINFO USER went out: a second 480 cannot log in again
    std::string refused_command;  // the command a 480 refused, sent again after the login
    int refused_state = QUITTING; // the state that waits for its reply
    bool no_login_ok = false;     // a command was answered with a 2xx before any login

    // --- transport (session, state machine) ------------------------------------
    connection_options connection;              // set by the front end before the start
    std::unique_ptr<transport_stack> transport; // the stack the conversation reads and writes
    tls_transport* tls = nullptr;               // its TLS layer, when there is one
    compress_transport* compress = nullptr;     // its COMPRESS layer, when there is one
    bool wait_writable = false;                 // the stack waits for the socket to take output
    bool secure_shown = false;                  // the secure connection has been reported
    bool tls_upgraded = false;                  // STARTTLS has been done
    bool setup_done = false;                    // CAPABILITIES, STARTTLS, COMPRESS are behind us
    bool capabilities_asked = false;
    bool offers_starttls = false; // from the last CAPABILITIES
    bool offers_compress = false;
    bool offers_authinfo = false;
    bool compress_asked = false;
    bool login_done = false;          // AUTHINFO was accepted
    int login_from_state = 0;         // the state whose 480 started the login
    bool plain_login_refused = false; // a login was not sent: no TLS to a far host
    std::string write_error;          // a command could not be handed to the transport

    // --- receive buffer and line reader (line_reader) -------------------------
    std::vector<char> rawbuf = std::vector<char>(RECEIVE_BUFFER); // bytes received
    std::size_t bytes_rcvd = 0;                                   // bytes of rawbuf holding data
    std::size_t rawbuf_ptr = 0;       // next byte of rawbuf the line reader takes
    line_reader lines;                // the lines of what rawbuf holds (line_reader.h)
    std::uint64_t bytes_received = 0; // every byte the transport handed in, counted on
    // The bound of the reply being read (reply_bound): where it started, in
    // bytes taken (bytes_taken), and how many it may take; 0: none.
    std::uint64_t reply_start = 0;
    std::uint64_t reply_limit = 0;
};

// Every handler gets its conversation and returns the next state; only the
// dispatcher stores c.sm.nState.
using state_handler = int (*)(Conversation& c);

struct Conversation {
    // Reports go to `display` (nullptr: nowhere, message boxes answer OK or
    // No). Article files are numbered from this conversation's own count.
    explicit Conversation(display_surface* display = nullptr);
    // The same, numbering article files on from `article_count`, which the
    // creator keeps across the conversations of one run.
    Conversation(display_surface* display, int& article_count);
    // Closes every file still open and the socket if the close never ran,
    // and releases the newsgroup list.
    ~Conversation();
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

  private:
    int own_article_count = 0;

  public:
    display_surface* display; // where this conversation reports; set by its creator

    // --- conversation (state machine, session) --------------------------------
    stateMachine sm{};    // the record; only the dispatcher stores nState
    nntp_session session; // the connection, its buffer, line reader and login
    // The command's table (protocol/command.h), set at the start by the room
    // that knows the commands; null before.
    const command_handlers* commands = nullptr;
    // Stop or Quit asked the conversation to end. Atomic, as is socket_open,
    // so that another thread may look at either while a worker runs the
    // conversation (the window's tests do).
    std::atomic<int> quit_signal_rcvd = 0;
    unsigned status = 0;                   // code of the last reply line parsed
    char reply[BUFSIZE] = {};              // text after the code of the last reply line
    std::string szResponse;                // the line last taken from the line reader
    std::string sendbuf;                   // the command last sent
    char gszTemp[BUFSIZE] = {};            // scratch text for messages and status texts
    HWND hwndStatusBar = nullptr;          // the status bar; set by init_state_machine_data
    HWND hwndEdit2 = nullptr;              // the output pane; set by init_state_machine_data
    time_value dateLimit = 0;              // headers dated before this are left out
    std::atomic<bool> socket_open = false; // sm.sockNews has not been closed yet (session)
    std::string support_address = "support@kestrova.example"; // the login messages name it
    bool dispatching = false;       // a dispatch is under way (a message box of it may be open)
    std::string closing_note;       // added to the closing message (the servers' counts)
    bool held_notification = false; // a notification came during it and was not handled

    // --- what the front ends read or set of the session ------------------------
    bool read_again = false; // bytes wait inside the stack: dispatch again, unasked
    // Set by the front end: an article whose size nothing declared may
    // bring this much; the newsgroup list at most list_size_limit.
    std::uint64_t article_size_limit = DEFAULT_ARTICLE_SIZE_LIMIT;
    std::uint64_t list_size_limit = DEFAULT_LIST_SIZE_LIMIT;

    // --- newsgroup list (newsgroups) -------------------------------------------
    // The lines collected, one after another in one text block, and one
    // entry per line (where it starts, its length, its sort key).
    newsgroup_entry* newsgroup_list = nullptr;
    unsigned newsgroup_list_count = 0; // entries held; 0: no list
    unsigned newsgroup_list_capacity = 0;
    char* newsgroup_text = nullptr;
    std::size_t newsgroup_text_used = 0;
    std::size_t newsgroup_text_capacity = 0;

    // --- header listing: the command's choice of rows ----------------------------
    // Rows picked in a list in place of the pattern: these article numbers,
    // ascending, match and no others (null: the pattern decides).
    std::shared_ptr<const std::vector<article_number>> selected_articles;

    // --- article requests (articles) -------------------------------------------
    std::uint64_t match_bytes = 0; // the bytes the requested records give, the last one's excluded
    std::uint64_t last_match_bytes = 0;
    bool subject_matched = false; // a cached subject matched the pattern in this walk
    std::string search_as_typed;  // the pattern as the user gave it, for messages
    int& article_count;           // article files named, as the creator counts them

    // --- parts the rooms above own ------------------------------------------------
    // The header fetch and walk (cache/header_fetch.h): the header file and
    // its records, the overview ranges, the record in hand; made on first
    // use by cache's headers_of(c).
    std::shared_ptr<struct header_fetch> headers;
    // The article scan (extract/article_scan.h): the body scanner, the
    // decoders' state, the output files and the counts; made on first use
    // by extract's scan_of(c).
    std::shared_ptr<struct article_scan> scan;
    // What follows a download once its files are in (extract/unpack.h):
    // archives unpacked, and with cleanup their archives and par2 files
    // removed after a good unpack. Set by the front end; the NZB's password
    // by get-nzb.
    struct after_download {
        bool unpack = false;
        bool cleanup = false;
        std::string password;
        int unpack_seconds = 0;              // 0: the default limit
        unsigned long long unpack_bytes = 0; // 0: the default bound
    } post;
    std::shared_ptr<struct nzb_download> nzb; // get-nzb's segments (nzb_download)
    // Get Articles over several connections: the coordinator this
    // conversation fetches for (cache/fetch_pool.h; its creator's, or null
    // for one connection).
    fetch_pool* pool = nullptr;

    // --- engine files: null while closed; whoever closes one sets it to null ---
    FILE* fd = nullptr;  // header file
    FILE* sfd = nullptr; // scratch file
};

// The room that knows every command: one table per command (command.h of
// protocol/) saying what the session does for it, and the start of a
// conversation that picks the table by command number. Everything below
// (protocol/, cache/, extract/, nzb/, pool/) knows no command by number; the
// front ends start a command here.
#pragma once

#include "protocol/command.h"
#include "protocol/command_request.h"
#include "protocol/protocol.h"

// Commands (nStateCmd).
enum : int {
    SHOW_HEADERS = 1,
    LIST_NEWSGROUPS = 2,
    GET_ATTACHMENTS = 3,
    GET_NZB = 4,    // the segments of an NZB file, by Message-ID
    EXPORT_NZB = 5, // no conversation: an NZB from a header file (nzb/nzb_export.h)
};

// The table of a command (SHOW_HEADERS, LIST_NEWSGROUPS, GET_ATTACHMENTS,
// GET_NZB; any other number gets the header commands').
const command_handlers& command_handlers_for(int nStateCmd);

// Fills the record for one command and sets the conversation up to start
// (init_conversation of protocol/protocol.h, with the command's table).
void init_state_machine_data(Conversation& c, HWND hwndDlg, HWND hwndProgress, SOCKET sockNews,
                             const char* szServerName, const char* szNewsgroup,
                             const char* szSearchString, const char* szLoginName,
                             const char* szPassword, int nStateCmd, int nDaysPast,
                             int fListNewsgroups, int fShowHdrs, int fPastDays, int fArticleText,
                             int fBinaryAttachments, int fURLs, int fMakeLog, int fDontSaveDups);

// Where a conversation's socket leads and what it reports to: the front
// end's main window and progress bar, the socket (connected or connecting)
// and the numeric address it goes to (the clear-text login rule), the
// password for this server (copied; the caller keeps and wipes its own).
struct connection_start {
    HWND main_window = nullptr;
    HWND progress = nullptr;
    SOCKET socket = INVALID_SOCKET;
    std::string peer_address;
    const char* password = "";
    bool ask_plain_login = false; // ask the user once before a clear-text login to a far host
};
// The one start of work: fills the conversation for the request, to be
// carried out on `plan.servers[server]` (its TLS, COMPRESS, CA and login
// rules), saving into the primary's folder. The login is the server's
// entry's, or for the primary the request's when the entry has none. Then
// connection_ready(c) once the socket is connected, and state_machine(c) per
// notification: the greeting, the set-up and the login follow from there.
void start_command(Conversation& c, const command_request& r, const server_plan& plan,
                   std::size_t server, const connection_start& how);

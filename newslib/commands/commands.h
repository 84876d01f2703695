// The room that knows every command: one table per command (command.h of
// protocol/) saying what the session does for it, and the start of a
// conversation that picks the table by command number. Everything below
// (protocol/, cache/, extract/, nzb/, pool/) knows no command by number; the
// front ends start a command here.
#pragma once

#include "protocol/command.h"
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

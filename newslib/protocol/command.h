// What the session knows of a command: the table below and nothing else.
// The room that knows every command (commands/commands.h) fills one per
// command and hands it to the conversation at its start; the dispatcher,
// the set-up, the login and the close call through it, so this room names
// no handler, file or text of the rooms above it.
#pragma once

#include "conversation.h"

#include <span>
#include <string>

// One line of the dispatcher's table, indexed by state: the state's handler
// and, when the handler returns `follow_up_when`, the handler run at once
// after it (a reply whose data follows in the same read); and how many more
// reads of the transport the dispatcher makes in one notification while the
// state's handler takes everything read (a body arriving in many small
// chunks, where going back to the wait for each costs more than the
// decoding). No logic of its own; handlers never read the socket.
struct dispatch_entry {
    state_handler handler;
    int follow_up_when;
    state_handler follow_up;
    int further_reads = 0;
};
inline constexpr int no_follow_up = -1;

struct command_handlers {
    // The dispatcher's table: every state of the command, one line each.
    std::span<const dispatch_entry> states;
    // The command's first request, sent once the connection is set up (a
    // newsgroup list asked for goes first, and is the session's own); the
    // state that waits for its reply.
    state_handler first_request;
    // After a login that a 480 started: the refused request sent again and
    // the state that waits for it; null: the refused command as it went out.
    state_handler after_login;
    // The close: the files of the rooms above shut (before QUIT goes out);
    // null: none.
    void (*close_files)(Conversation& c);
    // The close: what the status bar says once the connection is shut.
    std::string (*closing_text)(Conversation& c);
    // The header fetch: what follows once the header file is up to date
    // (the article requests); the state. Null: the conversation ends.
    state_handler after_headers;
    // The header file is taken as it stands (unless a fetch into it was cut
    // off) rather than brought up to date first.
    bool headers_as_they_stand;
};

// The news engine, for front ends: one NNTP conversation per Conversation
// object (protocol/conversation.h), driven by one call of state_machine(c)
// per read notification of its socket. The front end creates the object with
// the display surface it is to report to (platform/display.h), fills its
// record with init_state_machine_data() (commands/commands.h) once the
// connection is under way, and keeps it until the conversation has ended.
//
//   protocol/protocol.h  the conversation, dispatcher, line reader, session,
//                        newsgroup list, servers
//   cache/cache.h        the header file, header texts and dates, listing,
//                        matcher
//   extract/extract.h    article requests, body scanner, output files
//   extract/decoders.h   the streaming uuencode and base64 decoders
//   pool/article_pool.h  Get Articles over several connections
//   commands/commands.h  the commands' tables and init_state_machine_data
//   commands/runner.h    a command run to its end: connect, greeting
//                        retries, the one loop over one conversation or the
//                        pool (both front ends start work here)
//
// They depend one way: protocol <- cache <- extract <- nzb <- pool <-
// commands (newslib/CMakeLists.txt).
#pragma once

#include "cache/cache.h"
#include "commands/commands.h"
#include "commands/runner.h"
#include "extract/extract.h"
#include "pool/article_pool.h"
#include "protocol/protocol.h"

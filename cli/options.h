// The command line of kestrova-cli: one command with its arguments and the
// options that stand for the window's fields, boxes and preferences.
#pragma once

#include "protocol/server_plan.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

struct cli_options {
    int command = 0;    // SHOW_HEADERS, LIST_NEWSGROUPS, GET_ATTACHMENTS or GET_NZB
    std::string server; // the primary as typed without nntps://: also its folder's name
    // Every -s in order (the primary first); from the servers file when none.
    std::vector<std::string> servers_typed;
    std::string servers_file; // --servers-file; empty: servers_file_path()
    // The servers the command goes to, made from the -s options, the servers
    // file and the options that apply to a server (TLS, login, connections).
    server_plan plan;
    std::string host;        // the server without its port
    unsigned short port = 0; // 0: the "nntp" service's port
    std::string newsgroup;
    std::string pattern;
    std::string nzb_path;   // get-nzb: the NZB file (newsgroup: the folder made of its name)
    bool past_days = false; // "Past" N days rather than "All"
    int days = 0;
    bool article_text = false;
    bool attachments = true;
    bool urls = false;
    bool make_log = true;
    bool dont_save_dups = false;
    bool unpack = false;       // --unpack: archives extracted after a good par2 check
    bool cleanup = false;      // --cleanup: with --unpack, archives and par2 files go after it
    bool implicit_tls = false; // nntps://: TLS from the first byte
    bool starttls = false;     // --starttls
    bool compress = true;      // COMPRESS DEFLATE when offered; --no-compress turns it off
    bool plain_login = false;  // --plain-login: a clear-text password to a far host is allowed
    std::string ca_file;       // --ca-file: trusted authorities (else the system's)
    std::string login;
    std::string dir; // working folder; empty: the current one
    bool quiet = false;
    int timeout_seconds = 120;
    int connections =
        4; // get-articles, get-nzb: connections at once per server (DEFAULT_CONNECTIONS)
    bool connections_given = false; // --connections: over the servers file's counts too
    // The first pause before a failed server is asked again (RETRY_PAUSE);
    // not on the command line, tests set it.
    std::chrono::milliseconds retry_pause{500};
    // get-articles: bytes of fetched articles held in memory at once
    // (POOL_MEMORY_LIMIT); not on the command line, tests set it.
    std::size_t pool_memory = std::size_t{8} << 20;
    unsigned long long newest = 0; // a new header file takes only the newest N (0: all)
    unsigned max_article_mib = 64; // an article of no declared size: at most this many MiB
    bool help = false;
    bool version = false;
};

// Outcome of reading the command line.
enum class parse_result { run, help, version, usage_error };

// Fills `o` from the arguments (argv[0] excluded). On a usage error,
// `error` holds the lines to print.
parse_result parse_options(const std::vector<std::string>& args, cli_options& o,
                           std::string& error);
std::string usage_text();

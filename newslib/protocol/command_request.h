// What a front end asks the engine to do: one command with what it works on
// and how its output is to be kept. Together with a server_plan (where) it is
// all a front end hands the engine to start work (start_command); the
// record of a conversation (stateMachine) is filled from the two in one
// place.
#pragma once

#include "server_plan.h"

#include <memory>
#include <string>

struct nzb_download;

struct command_request {
    int command = 0;       // LIST_NEWSGROUPS, SHOW_HEADERS, GET_ATTACHMENTS or GET_NZB
    std::string newsgroup; // GET_NZB: the folder made of the NZB's name (nzb_folder_name)
    std::string pattern;   // GET_ATTACHMENTS: the wildcard pattern of the subjects
    std::string nzb_path;  // GET_NZB: the NZB file
    // GET_NZB: the NZB as read (load_nzb_download), shared by the
    // conversations of the run.
    std::shared_ptr<nzb_download> nzb;
    bool past_days = false; // only the past `days` days ("Past"); else "All"
    int days = 0;
    bool article_text = false;
    bool attachments = true;
    bool urls = false;
    bool make_log = true;
    bool dont_save_dups = false;
    unsigned long long newest = 0; // a new header file takes only the newest N (0: all)
    std::string login;             // login name; empty: none unless the server asks
};

// The header fetch and the walk of the header file: what a conversation
// keeps while it brings a newsgroup's header file up to date (by overview
// ranges or by HEAD) and while it reads the file back record by record
// (listing, matching, the record in hand that Get Articles asks for).
//
// Who makes one: a conversation, on first use through headers_of(c)
// (cache.h); it lives until the conversation ends. Others read the record in
// hand from it (the article requests, the pool, export-nzb).
#pragma once

#include "platform/file_lock.h"
#include "platform/file_write.h"
#include "protocol/protocol.h"

#include <cstdint>
#include <string>

struct header_fetch {
    // --- header cache (group, overview, head_fetch) ----------------------------
    std::string filename;                  // <server>/<newsgroup>.log
    std::string subj;                      // the header-file line last read
    char readingHeadersLine[BUFSIZE] = {}; // status text that announced the fetch
    article_number num_articles = 0;       // article count from the GROUP reply
    article_number first = 0;              // fetch range, from the GROUP reply
    article_number last = 0;
    article_number article_num = 0;  // where the fetch is
    article_number newest_limit = 0; // a new header file takes at most this many (0: all)
    // Largest range one XOVER asks for; the fetch of a bigger group is cut
    // into ranges of this size (a test makes it small). Large enough that
    // reading one range takes longer than a far server's round trip at the
    // fetch's own speed (~125 ms here), so the next range, asked for when
    // this one's reply starts, is there before it is wanted; an interruption
    // fetches at most one range again.
    article_number range_size = 250000;
    int xover_enabled = 1; // try the overview method first
    int xover_fields = 0;  // overview format: fields after the number
    int subject_field = 0, from_field = 0, date_field = 0, bytes_field = 0, lines_field = 0;
    int shown_percent = -1; // the percentage the overview fetch last showed
    // The overview fetch works the percentage out again only at or past
    // progress_next (the first number that may show the next one), or when
    // the number went back before progress_at, where it was last worked out.
    article_number progress_at = 0, progress_next = 0;
    // Overview ranges: the one whose reply is being read, the one asked for
    // after it (pipelined), and where the next request starts.
    article_number range_lo = 0, range_hi = 0;
    article_number pending_lo = 0, pending_hi = 0;
    bool range_pending = false;
    bool range_in_data = false; // the current range's 224 has come; its lines follow
    bool first_range = true;    // the reply to the first XOVER decides the method
    // The first XOVER went out in one write with LIST OVERVIEW.FMT; its reply
    // follows the format's. When the format does not serve, that reply is
    // drained (its lines not parsed), then the slow method or the login.
    bool xover_ahead = false;
    bool drain_in_data = false;    // the drained reply's 224 has come; its lines follow
    bool drain_then_login = false; // after the drain: the login (480), else the slow method
    article_number next_request = 0;
    article_number last_written = 0; // highest article number recorded in this fetch
    article_number an = 0;           // article number of the header in hand
    std::uint64_t nLines = 0;
    std::uint64_t nBytes = 0;
    char szMsgDate[BUFSIZE] = {};
    char szSender[BUFSIZE] = {};
    char szSubject[BUFSIZE] = {};
    std::string message_id;   // "<...>" of the header in hand, or empty
    int message_id_field = 0; // overview format: where Message-ID stands
    std::string record_line;  // header records gathered for the header file
    checked_file header_out;  // the header file while a fetch appends to it
    file_lock group_lock;     // held from the first touch of the header file to the close
    // the bytes of record_line not yet handed to header_out
    std::size_t record_bytes = 0;
    // Records of overview lines that came below one already recorded (a
    // server sending them in descending order): held, whole lines, until the
    // range's end puts them in their place in the header file; past
    // out_of_order_limit bytes they are counted in out_of_order_dropped.
    std::string out_of_order;
    std::uint64_t out_of_order_dropped = 0;
    std::size_t out_of_order_limit = OUT_OF_ORDER_HELD; // a test makes it small
    int lock_wait_ms = newsgroup_lock_wait_ms;          // how long a busy newsgroup is waited for

    // --- header listing and selection (header_list) -----------------------------
    int search_match = 0;              // the record last read matched the pattern
    int hdr_file_line = 0;             // header-file line last read, range line = 1
    bool walk_reported_record = false; // "Can't read line" shown in this walk
    bool walk_reported_date = false;   // a "Date format error" shown in this walk
    bool walk_old_texts = false;       // the file lacks the UTF-8 mark (cache/charset.h)
    time_value record_date = NO_DATE;  // date value of the record last read
    char uglysubject[BUFSIZE] = {};    // the subject in capitals, for the pattern
};

// get-nzb: the segments of an NZB file fetched by Message-ID ("BODY <id>",
// RFC 3977 6.2.3), decoded by the body scanner's yEnc and part-set rules
// (extract/yenc_attachment.h) and joined into files in
// <server>/Attachments/NAME/, NAME being the NZB file's name without ".nzb"
// (nzb_folder_name).
//
// How the conversation runs: the NZB is read whole before connecting (a bad
// one is refused before anything is sent); after the greeting the first
// BODY goes out alone (a 480 then starts the login, and the same BODY goes
// out again after it); once it is answered, up to NZB_PIPELINE requests
// are kept in flight on the one connection, answered in order. A segment
// the server does not have (430) is noted and its file stays incomplete
// (its parts kept, as for Get Articles); any other reply ends the
// conversation with a message. Each segment is scanned with the subject
// and poster of its <file>, so that a set's key is the same for every
// segment whatever the articles' own subjects say.
//
// Over several connections or servers the connection pool (pool/) asks for
// the segments instead, and its writer scans each one's body with
// begin_nzb_segment and scan_nzb_body, in the same order, so that what is
// written is the same.
//
// Rules chosen: segments go out in the NZB's order of files and, within a
// file, of segment numbers; a segment whose part is already here intact
// (from an earlier run) is not fetched again. Memory: the ids of every
// segment (about 60 bytes each), nothing of the data.
#pragma once

#include "nzb/nzb.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct Conversation;
struct article_scan;

inline constexpr std::size_t NZB_PIPELINE = 8;
// Reads the dispatcher makes in one notification, after its first, while
// the socket has more at once: a body arrives in many small chunks, and
// going back to the wait for each costs more than the decoding.
inline constexpr int NZB_FURTHER_READS = 256;

// One NZB download: its files, and the segments to fetch in order.
struct nzb_download {
    struct segment_ref {
        std::size_t file;
        std::size_t segment;
    };
    std::vector<nzb_file> files;
    std::vector<segment_ref> queue;                // what is to be fetched, in order
    std::size_t sent = 0;                          // requests sent
    std::size_t answered = 0;                      // queue[answered] is the one being answered
    bool reading_body = false;                     // its 222 came: its lines are arriving
    bool pipelining = false;                       // the first reply came: more may go out
    std::size_t missing = 0;                       // segments no server had
    std::map<std::size_t, std::size_t> missing_of; // file -> its segments no server had
    std::size_t skipped = 0;                       // parts already here
    std::uint64_t bytes_total = 0;                 // of the queue, as the NZB gives them
    std::uint64_t bytes_done = 0;                  // of the segments answered
    std::size_t empty = 0;                         // bodies without yEnc or uuencoded data
    std::string first_empty;                       // the first of them, for the message
    bool prepared = false;                         // the queue holds only what is wanted
    std::vector<std::size_t> held;                 // files that are par2 recovery volumes
    std::size_t not_needed = 0;                    // their segments left on the server
    std::string password;                          // <meta type="password">
};

// The folder name for an NZB file's path: its last component without a
// ".nzb" or ".nzb.gz" ending, blanks and every other byte kept but for
// folder separators ('/', '\\') and control bytes, which are written as
// '_'; no leading dot; "nzb" when nothing is left. At most 200 bytes, not
// cut inside a UTF-8 sequence. "My Holiday.nzb" -> "My Holiday".
std::string nzb_folder_name(std::string_view path);
// The name earlier versions gave the folder: bytes other than letters,
// digits and ". _ + -" as '_' ("My_Holiday").
std::string nzb_legacy_folder_name(std::string_view path);
// The folder to use in `attachments` (<server>/Attachments): the
// nzb_folder_name, unless only a folder of the legacy name is there (a
// download an earlier version began, which goes on where it is).
std::string nzb_folder_for(const std::string& attachments, std::string_view path);

// Reads the NZB file into a download, for a conversation's `nzb`; nothing,
// with error set, when it cannot be read or holds no segment.
std::shared_ptr<struct nzb_download> load_nzb_download(const char* path, std::string& error);

// The subjects of the NZB's files, in its order, and the bytes of each (the
// sum of its segments' as the NZB gives them): what a downloads list shows.
struct nzb_file_summary {
    std::string subject;
    std::uint64_t bytes = 0;
    std::size_t segments = 0;
};
std::vector<nzb_file_summary> nzb_files_of(const struct nzb_download& d);

// Where the download starts, after the greeting (or again after a login).
int start_nzb_requests(Conversation& c);
// Before the first request: the conversation's folder set, the queue cut to
// the segments not here already (an earlier run's intact parts are
// skipped). Once per download; false when nothing is left to fetch.
bool prepare_nzb_queue(Conversation& c);
// Once everything else is in: the segments of the recovery volumes that the
// files still need (as `c`'s sets know them) join d.queue, the rest are
// counted as not needed. False when none joined.
bool release_held_volumes(article_scan& c, nzb_download& d);
// The body scan of one segment, for whoever holds its bytes (this
// conversation as they arrive, or the connection pool's writer): begin
// makes the segment's <file> the scan's article in hand and sets it to scan
// a body; the bytes then go to the scan (article_scan::feed), or, for this
// conversation, scan_nzb_body takes the lines in its receive buffer (1: the
// end marker came; 0: the buffer is used up before it; -1: an error, shown,
// ends the conversation; -2: the body passed its bound, reply_over_bound,
// not yet said); end finishes the body and counts it when it held no
// binary data (0, or -1 after an error shown).
void begin_nzb_segment(article_scan& c, const nzb_file& f, long segment_number);
int scan_nzb_body(Conversation& c);
int end_nzb_segment(article_scan& c, nzb_download& d, std::size_t file, const nzb_segment& s);
int resend_nzb_request(Conversation& c);
// The states' handlers.
int process_body_reply(Conversation& c);
int process_reading_body(Conversation& c);
// The closing message's first words: "Saved N files from M segments of
// the NZB" (and how many the server lacked).
std::string nzb_closing_text(Conversation& c);
// When bodies came that held neither yEnc nor uuencoded data (nothing to
// save from them): the message saying which; else empty.
std::string nzb_empty_segments_text(Conversation& c);

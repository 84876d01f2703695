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
// Rules chosen: segments go out in the NZB's order of files and, within a
// file, of segment numbers; a segment whose part is already here intact
// (from an earlier run) is not fetched again. Memory: the ids of every
// segment (about 60 bytes each), nothing of the data.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct Conversation;

inline constexpr std::size_t NZB_PIPELINE = 8;
// Reads the dispatcher makes in one notification, after its first, while
// the socket has more at once: a body arrives in many small chunks, and
// going back to the wait for each costs more than the decoding.
inline constexpr int NZB_FURTHER_READS = 256;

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

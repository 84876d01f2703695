// yEnc attachments in the body scanner, and the multi-part sets Get Articles
// joins across articles.
//
// A "=ybegin" line in an article body (inside a MIME part or not) starts a
// yEnc block, as "begin" starts a uuencoded one; an article may carry
// several blocks one after the other. What a block becomes:
//   - a whole file by itself (no part=, or part 1 covering the whole
//     size=, whatever the subject's counter): an attachment like any other,
//     through the usual name cleaning, duplicates rule, log record and count;
//   - a part of a set (part= above 1, total= above 1, or a part 1 covering
//     less than the file): handed to the set store of the attachment folder
//     (part_sets.h), keyed by the subject without its counter and the
//     sender. The file appears under its final name only when every part is
//     there; it then counts as a saved attachment and gets its log record.
// Multi-part uuencode (begin in the first part, end in the last, the parts
// between holding data lines only) is joined by the same store: its parts
// are placed by the subject's counter. An article that holds a uuencoded
// file from its begin line to its end line is a whole file whatever its
// subject's counter says; only a piece without one of them joins a set (a
// file begun and not ended in the article is handed to its set at the
// article's end). yEnc blocks go by their own =y lines (part_subject.h);
// a =ybegin line with neither size= nor name= is text, not a block.
//
// At the end of Get Articles, binary_summary() tells what is not whole: the
// sets still missing parts (kept, so that a later run fetches only what is
// missing), the damaged parts (CRC), the refused blocks; and, for the sets
// that came with .par2 files, what par2 said ("verified", "repaired",
// "cannot be repaired (N blocks missing)", or that verification was skipped).
// The same lines go to the log.
#pragma once

#include <string>
#include <vector>

struct Conversation;
struct article_scan;

// True when the line belongs to the yEnc scanner: a block is open, or the
// line starts one. Then scan_yenc_line() takes it instead of the other rules.
bool yenc_line_wanted(article_scan& c, const std::string& line);
// Takes one body line; -1 when the conversation has to end (message shown).
int scan_yenc_line(article_scan& c, const std::string& line);

// The decoder of the yEnc block whose data lines are arriving (after its
// =ybegin and =ypart, before its =yend), or null: the article scan's
// take_data_lines hands it whole data lines straight from the bytes given.
class yenc_decoder;
yenc_decoder* yenc_block_in_data(article_scan& c);

// True when a body line is to go to a multi-part uuencode set (a part after
// the first of a set whose first part started with "begin"), or starts one.
bool uu_part_line_wanted(article_scan& c, const std::string& line);
// Takes one such line; -1 when the conversation has to end.
int scan_uu_part_line(article_scan& c, const std::string& line);

// The article's end: a block still open is closed. cut: the article broke
// off (the conversation ends inside it): a part being received is dropped,
// the set stays as it was; else a block without its end is flagged.
void finish_binary_article(article_scan& c, bool cut);

// get-nzb, before a segment's lines: the segment is part `number` of the
// `count` segments of its NZB file. A uuencoded piece takes that as its
// part number (the NZB's subject is the same for every segment), and a
// yEnc part without a count takes `count`. Forgotten at the article's end.
void set_segment_numbering(article_scan& c, long number, long count);
// The body scanner's word that the article carried uuencoded data outside
// the set rules (a whole uuencoded file).
void note_binary_data(article_scan& c);
// True when the article being scanned has had a yEnc block or uuencoded
// data; asked before finish_binary_article(), which forgets it.
bool article_held_binary(article_scan& c);

// The body scanner has saved a whole uuencoded file (begin to end) from
// the article: when its subject numbers it part N of a uuencode set that
// holds a part N, an earlier version took this article for a piece of that
// set, and the part is dropped from it (the set with it when nothing else
// is left), so that no set waits for pieces that will never come.
void whole_uu_file_saved(article_scan& c);

// False when the scan's article in hand (c.szSubject, c.szSender) is
// a part of a yEnc set that already holds it intact: it need not be
// fetched. A uuencode set's part is fetched again while the set is
// incomplete: an earlier version stored whole files under counters as such
// parts, which whole_uu_file_saved() then takes back.
bool set_part_wanted(article_scan& c);
// The same for a part named otherwise (get-nzb: the NZB's subject and
// poster, the segment's number): false when the set holds it intact.
bool set_part_needed(article_scan& c, const std::string& subject, const std::string& sender,
                     long part, long total);

// get-nzb: true when the file an NZB <file> makes (named in its subject
// between double quotes, as posters write it) is already in the folder and
// its set is not waiting for parts: it is not fetched again.
bool nzb_file_already_here(article_scan& c, const std::string& subject, const std::string& sender,
                           long segments);

// par2 recovery volumes (NAME.volS+C.par2) are fetched after the rest, and
// only as many as the sets still missing parts need (postings.h).
// True when the subject names one.
bool is_recovery_volume_subject(const std::string& subject);
// Of the held-back volumes' subjects, those to fetch now (indices).
std::vector<std::size_t> recovery_volumes_wanted(article_scan& c,
                                                 const std::vector<std::string>& subjects);
// One connection: the record in hand is a volume, held back (true), or not.
bool hold_back_volume(article_scan& c);
// Once the header file has no more matches: the next volume wanted is asked
// for (true), or none is left.
bool send_held_volume(Conversation& c);

// What the closing message adds (empty when every set is whole), after par2
// has checked the sets that carried .par2 files. Writes the same to the log
// when there is one, and forgets this conversation's sets.
std::string binary_summary(Conversation& c);

// Which multi-part set an article belongs to, from its subject: a pure
// function the header listing, Get Articles and export-nzb share.
//
// Rules (posts disagree; these are the ones chosen):
// - The part counter is the LAST "(i/n)" or "[i/n]" in the subject: digits
//   only, leading zeros allowed ("[01/10]"), at most 6 digits each, no
//   blanks inside. Earlier counters belong to the name or to a batch of
//   files: nyuu writes `[2/4] - "x.par2" yEnc (1/1)`, where [2/4] numbers
//   the file within the batch and (1/1) the part.
// - n = 1 ("(1/1)") is a single-part post: no set. So is a last counter of
//   i = 0 ("(0/12)", the customary description post before a set) and one
//   with i > n: neither is a part of the data.
// - The set key is the subject with that one counter taken out, everything
//   else kept byte for byte (so "x (1/3) 1500000" and "x (2/3) 1500000" share
//   the key "x  1500000"). Numbers elsewhere ("file (1999).rar", "[HD]",
//   "(c) 2024") are left alone: a counter needs the slash.
// - A yEnc part whose subject has no counter ("x.rar yEnc" posted in parts)
//   gets its part and total from =ybegin part= total=; when both exist and
//   disagree, =ybegin wins (it is the encoder's own numbering).
// - What a yEnc block is goes by its own =y lines, not by the subject: a
//   block without part=, or part 1 whose =ypart covers the whole size=
//   (total=1, or no total= as yEnc 1.1 and 1.2 wrote it), is a whole file
//   even under "Holiday pictures (3/15)", where every article holds one
//   picture. Only part > 1, total > 1 or a part 1 that covers less than the
//   file joins a set. Its count: total= when above 1, else the subject's
//   (i/n), else the NZB's segments, else unknown (0): the set is then
//   complete once its parts cover the whole size= (part_sets.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct subject_part {
    std::string set_key; // the subject without the counter
    long part = 0;       // 1..total
    long total = 0;      // > 1
};

// The counter of a subject, or nothing when it is no part of a set.
std::optional<subject_part> parse_part_counter(std::string_view subject);

// The set an article belongs to, with its yEnc numbering where the body had
// one (yenc_part/yenc_total 0 when not known). Nothing for a single post.
// The caller joins the set key with the sender: parts of one set come from
// one sender.
std::optional<subject_part> part_of_set(std::string_view subject, long yenc_part, long yenc_total);

// The set a yEnc block belongs to by the rules above, or nothing when it is
// a whole file. part: =ybegin part= (0 when absent); total: total= (0 when
// absent); partial_range: its =ypart covers less than size=; count_hint:
// the number of parts known from elsewhere (the NZB's segments; 0 none).
// The result's total is 0 when no source gives one.
std::optional<subject_part> yenc_set_of(std::string_view subject, long part, long total,
                                        bool partial_range, long count_hint);

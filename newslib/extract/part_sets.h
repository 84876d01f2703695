// Multi-part sets joined across articles, on disk, across runs.
//
// Parts arrive in any order, each as a stream of decoded bytes, and go into
// a hidden work file in the Attachments folder; when every part is there the
// work file is renamed into place under the final name (which the caller
// chooses: name cleaning and duplicate rules stay with the output files).
// yEnc parts are written at their =ypart offset (pwrite, nothing reserved
// for a declared size); uuencode parts, which carry no offset, are appended
// and joined in part order at the end.
//
// On disk, for a set whose key and sender hash to H (16 hex digits):
//     .kestrova-part-H          the work file (until the set is complete)
//     .kestrova-part-H.state    what is there (below)
//     .kestrova-part-H.repost   a second copy of a damaged part while it arrives
//     .kestrova-part-H.join     uuencode parts being joined
// The state file, rewritten whole and durably (temporary name, fsync,
// rename) after each part, in lines of "word value..."; text values are
// written after a ':' with '%', blanks and control bytes as %XX:
//     kestrova part set 1
//     key :<set key>
//     sender :<sender>
//     kind yenc | uu
//     total <n, or 0 for a yEnc set whose posts give no count>
//     size <declared file size, yEnc; 0 for uu>
//     name :<file name from the first part that had one>
//     file-crc <8 hex digits, the whole file's crc32= | ->
//     final :<path once the file is in place, while a part is still damaged | ->
//     part <number> <offset> <length> <crc, 8 hex digits> ok|damaged
//  (one part line per part there, offsets into the work file, or into the
//  final file once it is in place). The state file is removed when the file
//  is complete and undamaged. A state file that cannot be read is reported
//  and left alone with the work file: nothing is lost, nothing overwritten.
//  Only the name of the final path is used, in the set's own folder: a
//  state file cannot send a repost anywhere else.
//
// Every one of these files, and a placed file a repost patches, is opened in
// the set's folder by its name and never through a symbolic link
// (platform/folder_handle.h): a link found there refuses the part with
// "PATH is a symbolic link; nothing was written through it" (link_found)
// and leaves the link and what it points to as they are. The folder itself
// may be a link (to another disk, say).
//
// Rules chosen:
// - A part that is there and checked out is not taken again (already_have):
//   a later copy could only be worse or equal.
// - A part that is there but damaged is replaced by a later copy only when
//   that copy checks out; the copy is received beside the set and copied in
//   only then, so a bad repost never spoils a good byte. The same holds once
//   the file is in place: a good repost patches the final file.
// - A set whose parts disagree (total=, size=, kind, overlapping or
//   different ranges for one part number) refuses the disagreeing part. A
//   part without a count joins a set with one; a set without a count takes
//   the first count a part brings.
// - A yEnc set is whole when its parts cover every byte of size= (they
//   cannot overlap), whether or not a count was given: the count never
//   decides alone. A set of counted parts that are all there but cover
//   less is reported, not saved.
// - A complete set with a damaged part is still saved under its final name
//   (and reported damaged); so is one whose whole-file CRC does not match.
#pragma once

#include "extract/yenc.h"
#include "platform/folder_handle.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct incoming_part {
    std::string set_key; // from part_of_set()
    std::string sender;  // the From header
    long part = 0;       // 1..total
    long total = 0;
    bool yenc = true; // false: uuencode, placed by part order
    // yEnc only: the file's declared size and the part's 1-based range.
    std::uint64_t file_size = 0;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::string name; // =ybegin name= or the uuencode begin line's name; may be empty
};

struct part_record {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint32_t crc = 0;
    bool damaged = false;
};

// What is known of one set (from its state file).
struct part_set_state {
    std::string set_key;
    std::string sender;
    bool yenc = true;
    long total = 0;
    std::uint64_t size = 0;
    std::string name;
    std::optional<std::uint32_t> file_crc;
    std::string final_path; // set once the file is in place (and damaged)
    std::map<long, part_record> parts;

    std::vector<long> damaged() const;
    // Bytes the parts there hold.
    std::uint64_t covered() const;
    // True when the set is whole once part `number` of `length` bytes is in.
    bool whole_with(long number, std::uint64_t length) const;
    // Parts still to come (at least 1 when the count is not known and the
    // bytes are not all there; 0 once a yEnc set's parts cover its size).
    long still_missing() const;
    // Part numbers not there yet, the first `limit` of them (without a
    // count: those below the highest part there).
    std::vector<long> missing(std::size_t limit) const;
};

enum class set_outcome {
    stored,    // the part is in; parts are still missing
    completed, // the file is in place under final_path
    repaired,  // a damaged part of a placed file was replaced by a good copy
    failed,    // see error; nothing already saved was touched
};

struct part_result {
    set_outcome outcome = set_outcome::failed;
    std::string error;
    std::string final_path;
    std::vector<long> damaged; // damaged parts of the set after this part
    bool file_crc_bad = false; // complete, and the whole-file CRC does not match
    bool link_found = false;   // failed: a symbolic link stood where a file goes
    bool no_room = false;      // not started: too little free space for the set
    long missing = 0;          // parts still missing
};

class part_set_store;

// Receives one part's decoded bytes (a byte_sink for the decoder), then
// finish() or abandon().
class part_receiver : public byte_sink {
  public:
    ~part_receiver();
    bool write(std::span<const unsigned char> bytes) override;
    // The part's bytes have all been written. crc_ok: false when its CRC did
    // not match (or the caller found it damaged otherwise); crc: the CRC of
    // the bytes; file_crc: the whole file's crc32= when this part's =yend had
    // one.
    part_result finish(bool crc_ok, std::uint32_t crc, std::optional<std::uint32_t> file_crc);
    // Drops what was received (the article broke off): the set is as before.
    void abandon();

  private:
    friend class part_set_store;
    part_receiver() = default;
    struct impl;
    std::unique_ptr<impl> impl_;
};

class part_set_store {
  public:
    // final_path(name, error) gives the path to move a complete file to
    // (must not exist yet), or "" with error set.
    using final_path_fn = std::function<std::string(const std::string& name, std::string& error)>;
    part_set_store(std::string folder, final_path_fn final_path);

    enum class receive_status { accepted, already_have, refused, link_found, no_room };
    // Starts receiving a part. accepted: write into *receiver; already_have:
    // nothing to do; refused: why says what disagrees; link_found: a file of
    // the set is a symbolic link (why names it), nothing was written;
    // no_room: the first part of a set whose declared size is more than its
    // folder's free space (why says so), nothing written.
    receive_status receive(const incoming_part& part, std::unique_ptr<part_receiver>& receiver,
                           std::string& why);

    // The set's state; false with error when its state file is unreadable,
    // false with an empty error when the set is not known.
    bool state(const std::string& set_key, const std::string& sender, part_set_state& out,
               std::string& error) const;
    // True when this part still has to be fetched (not there, or damaged).
    bool needs_part(const std::string& set_key, const std::string& sender, long part) const;
    // Takes one part out of a set that is not complete (its bytes stay in
    // the work file, unused); the set is forgotten when no part is left.
    // False with error when its state cannot be read or written.
    bool drop_part(const std::string& set_key, const std::string& sender, long part,
                   std::string& error);
    // Forgets a set (after par2 repaired it, say): removes its state file
    // and its work files, never a final file.
    void forget(const std::string& set_key, const std::string& sender);

    // The hidden file name stem of a set (".kestrova-part-H").
    static std::string work_name(const std::string& set_key, const std::string& sender);

    // Writes the states held in memory (below) to their files, each after
    // its work file's data. Also done when the store goes away. False with
    // error (the first failure) when one could not be written: those parts
    // are fetched again by a later run.
    bool flush(std::string& error);
    ~part_set_store();
    part_set_store(const part_set_store&) = delete;
    part_set_store& operator=(const part_set_store&) = delete;

    // Parts are made durable in batches: a set's work file is synced and
    // then its state file written once this many bytes of its parts have
    // come since the last time (and always at its last part); between those
    // points the newer state is held in memory, so the state file never
    // claims a part whose data may not be on the disk yet, and a crash costs
    // at most this much fetched again.
    static constexpr std::uint64_t SYNC_EVERY = 32ULL << 20;
    // Between those points the disk is set to work early: once this many
    // bytes of a set's parts have come since the last start, their stretch
    // of the work file is handed to the disk's writeback (not waited for),
    // so that the sync at a batch point or at the last part waits only for
    // the tail while the download goes on.
    static constexpr std::uint64_t WRITEBACK_EVERY = 4ULL << 20;

  private:
    friend class part_receiver;
    // The folder, opened on first use; 0 or the errno.
    int open_folder() const;
    std::string folder_;
    mutable folder_handle folder_fd_;
    final_path_fn final_path_;
    struct pending_set {
        part_set_state state;
        std::uint64_t unsynced = 0; // bytes of its parts since the last sync
        // The stretch of the work file its parts covered since the last
        // writeback start, and their bytes.
        std::uint64_t unstarted_begin = 0;
        std::uint64_t unstarted_end = 0;
        std::uint64_t unstarted = 0;
    };
    std::map<std::string, pending_set> pending_; // by state file path
};

// Joins a yenc_decoder to the store for one article's part: the decoder
// writes into this sink, which starts the part when the first bytes come
// (=ybegin and =ypart have been read by then) and finishes it with the
// decoder's CRC verdict. Use:
//     yenc_part_sink sink(store, key, sender);
//     yenc_decoder d(sink);
//     sink.watch(d);
//     ... d.feed(line) for each body line ... d.finish();
//     part_result r = sink.finish();
// When the store does not take the part, the decoder is told to stop
// writing (status() says already_have or refused, why() why).
class yenc_part_sink : public byte_sink {
  public:
    // total: the set's count as yenc_set_of() found it (0: not known); -1
    // takes =ybegin's total=.
    yenc_part_sink(part_set_store& store, std::string set_key, std::string sender, long total = -1);
    void watch(const yenc_decoder& decoder) { decoder_ = &decoder; }
    bool write(std::span<const unsigned char> bytes) override;
    part_result finish();
    part_set_store::receive_status status() const { return status_; }
    const std::string& why() const { return why_; }

  private:
    bool start();
    part_set_store& store_;
    std::string set_key_;
    std::string sender_;
    long total_;
    const yenc_decoder* decoder_ = nullptr;
    bool started_ = false;
    part_set_store::receive_status status_ = part_set_store::receive_status::refused;
    std::string why_;
    std::unique_ptr<part_receiver> receiver_;
};

// The state file format, exposed for the tests.
std::string format_part_state(const part_set_state& s);
bool parse_part_state(std::string_view text, part_set_state& s, std::string& error);

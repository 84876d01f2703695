// What par2 files say about a posting, and the repair of files that are
// still missing parts.
//
// An index file (NAME.par2) and its recovery volumes (NAME.volS+C.par2:
// C recovery blocks, the first numbered S) are sequences of packets:
//     "PAR2\0PKT"  8 bytes
//     length       8 bytes, little-endian, of the whole packet (a multiple of 4)
//     packet MD5   16 bytes
//     set id       16 bytes
//     type         16 bytes ("PAR 2.0\0Main\0\0\0\0", "PAR 2.0\0FileDesc", ...)
//     body         length - 64 bytes
// Main: the block size (8 bytes), the number of files in the recovery set
// (4), their 16-byte file ids. FileDesc: the file id, the MD5 of the whole
// file, the MD5 of its first 16 KiB, its length (8), its name (NUL-padded
// to a multiple of 4). Only these two are read here; par2 itself does the
// checking and the repair.
//
// A set that stays incomplete is repaired in a hidden work folder
// (".kestrova-repair-XXXXXX") inside the set's folder, so that par2 never
// touches a file of the folder: the par2 files and the files of the posting
// that are there get a second name in it (hard links), each incomplete set's
// work file gets the name par2 expects (holes read as zeros; a yEnc set's
// file is made its full size first), and "par2 repair" runs there. A file
// it rebuilt is then moved into the folder under the name the caller gives
// (the usual name and duplicate rules), and the work folder removed.
#pragma once

#include "extract/par2.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using md5_digest = std::array<unsigned char, 16>;

struct par2_target {
    std::string name; // as par2 gives it (may hold any bytes)
    std::uint64_t length = 0;
    md5_digest md5_16k{};
    md5_digest md5{};
};

struct par2_index {
    std::uint64_t block_size = 0;
    std::vector<par2_target> files; // the recovery set's files
    std::uint64_t blocks_of(const par2_target& t) const
    {
        return block_size == 0 ? 0 : (t.length + block_size - 1) / block_size;
    }
};

// Reads the Main and FileDesc packets of a par2 file (at most 64 MiB).
// False with error when it is no par2 file or has no usable Main packet.
bool parse_par2_index(std::string_view bytes, par2_index& out, std::string& error);
bool read_par2_index(const std::string& path, par2_index& out, std::string& error);

// "NAME.vol07+08.par2" -> stem NAME, first 7, blocks 8 (".par2" and ".vol"
// in any case; '-' is taken for '+', as some tools write it).
struct recovery_volume_name {
    std::string stem;
    long first = 0;
    long blocks = 0;
};
std::optional<recovery_volume_name> parse_volume_name(std::string_view file_name);
// The two texts are the same but for the case of ASCII letters (par2
// names: ".PAR2", ".vol", a stem in another case).
bool same_ignoring_case(std::string_view a, std::string_view b);
// The file name a subject carries: between its first pair of double
// quotes, else the last word ending in ".par2"; empty when neither.
std::string file_name_in_subject(std::string_view subject);

// The volumes to fetch for `needed` blocks, given each volume's block count:
// the fewest blocks that reach it (then the fewest volumes); every volume when
// they do not reach it together; none when nothing is needed.
std::vector<std::size_t> choose_volumes(const std::vector<long>& blocks, long needed);

// A byte range [begin, end) of a file.
struct byte_range {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};
// The blocks of a file of `length` bytes that are not wholly inside the good
// ranges (a block any missing or damaged byte touches).
std::uint64_t blocks_touched(std::uint64_t length, std::uint64_t block_size,
                             std::vector<byte_range> good);

// MD5 of a file's first 16 KiB and of the whole; false when it cannot be read.
bool file_md5_16k(const std::string& path, md5_digest& out);
bool file_md5(const std::string& path, md5_digest& out);

// One incomplete set handed to the repair.
struct incomplete_file {
    std::string work_path;  // its hidden work file
    std::size_t target = 0; // index into par2_index::files
    bool positional = true; // yEnc: parts at their offsets; uuencode: in arrival order
};

struct repair_request {
    std::string folder;                  // the set's folder
    std::vector<std::string> par2_files; // the index and the volumes that are there
    std::vector<incomplete_file> incomplete;
    std::string program = "par2";
    // Where a rebuilt file goes (must not exist yet), or "" with error set.
    std::function<std::string(const std::string& name, std::string& error)> final_path;
};

struct repair_outcome {
    par2_result result;
    // Per incomplete file (same order): the path it was placed at, empty if not.
    std::vector<std::string> placed;
    std::string error; // what went wrong around par2 (the work folder, a move)
};

repair_outcome repair_incomplete(const repair_request& request, const par2_index& index);

// Moves a file to a path that must not exist yet (EEXIST otherwise), never
// through a link in either folder; 0 or the errno.
int move_no_replace(const std::string& from, const std::string& to);

// A name par2 gives, made safe for the folder as an attachment's name is
// (the last path component, control bytes and reserved characters as '_');
// empty when nothing usable is left.
std::string par2_file_name(std::string_view name);

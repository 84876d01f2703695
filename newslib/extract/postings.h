// After a run: the par2 check of what it brought, the repair of the sets that
// stayed incomplete, the names par2 gives to files posted under other names,
// and the recovery volumes still worth fetching. Works on one attachment
// folder and the part-set store of that folder; knows no conversation.
//
// Rules chosen:
// - The posting of a file is the index .par2 file (NAME.par2, not a .volS+C
//   volume) of the folder that describes it: by name, else (a set that is
//   missing parts, or a file saved under another name) by length and by the
//   MD5 of its first 16 KiB and of the whole, as par2 itself matches files.
// - A file saved in this run that par2 identifies by content under another
//   name is renamed to that name when the name is free and usable (one path
//   component, no control bytes); otherwise it keeps its name, with a note.
// - A set still missing parts is repaired only through its posting's index
//   (repair_incomplete in par2_repair.h); when par2 cannot, the set stays as
//   it was, its parts kept for a later run.
// - Recovery volumes held back while the rest of a posting was fetched are
//   fetched only as far as the blocks still missing need (counted from the
//   sets' holes and damaged parts, and whole files not there at all), fewest
//   blocks first; a posting whose index is not in the folder gets them all.
#pragma once

#include "extract/par2_repair.h"
#include "extract/part_sets.h"
#include "platform/display.h"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

struct posting_set {
    std::string set_key, sender, name;
    part_set_state state;
    bool placed() const { return !state.final_path.empty(); }
};

struct posting_scope {
    std::string folder;              // the attachment folder
    std::vector<std::string> saved;  // files this run put in place there
    std::vector<posting_set> sets;   // the sets this run touched
    part_set_store* store = nullptr; // the folder's sets
    std::string program = "par2";
    std::function<std::string(const std::string& name, std::string& error)> final_path;
    // Told as each step starts: verifying or repairing, the index file's
    // name, and the names of the files it describes (with the index and its
    // volumes). May be empty.
    std::function<void(download_phase phase, const std::string& par2_name,
                       const std::vector<std::string>& files)>
        on_phase;
};

struct posting_result {
    std::vector<std::string> lines;                           // for the closing message and the log
    std::vector<std::string> placed;                          // files the repair put in place
    std::vector<std::pair<std::string, std::string>> renamed; // from, to (paths)
    std::set<std::string> repaired_sets;                      // set keys (key + '\n' + sender)
    bool all_good = true;                // no par2 verdict other than verified/repaired
    bool checked = false;                // par2 ran on something
    std::vector<std::string> par2_files; // the par2 files of the postings checked
};

// Checks, repairs and renames what the run brought (see above).
posting_result check_postings(posting_scope& scope);

// The held-back recovery volumes (file names, from their subjects) that the
// folder's postings need: their indices into `names`.
std::vector<std::size_t> recovery_volumes_wanted(const posting_scope& scope,
                                                 const std::vector<std::string>& names);

// True when the file name is a par2 recovery volume (NAME.volS+C.par2).
bool is_recovery_volume_name(const std::string& name);

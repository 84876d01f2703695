// The par2 side of a finished run: see postings.h.
#include "extract/postings.h"

#include "platform/fs.h"
#include "platform/work_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Ties the files a run saved and the sets it left incomplete to the par2 index files of one
// folder, then has par2 verify or repair them. check_postings picks the postings once, gives saved
// files the names par2 knows, and hands sets with missing parts to repair_incomplete; postings
// without such sets go to run_par2. recovery_volumes_wanted matches sets to targets in the same
// way, but only counts blocks to choose what to fetch. Both work from a posting_scope, and
// check_postings updates its saved list as files are renamed or repaired, so that later postings
// see current paths.
bool ends_with_ci(std::string_view s, std::string_view tail)
{
    return s.size() >= tail.size() && same_ignoring_case(s.substr(s.size() - tail.size()), tail);
}

// The suffix test comes first, so name[0] is read only on a name of at least five characters. A
// bare ".par2" fails on its leading dot, which means that the stem of an accepted name is never
// empty.
bool is_index_name(const std::string& name)
{
    return ends_with_ci(name, ".par2") && !is_recovery_volume_name(name) && name[0] != '.';
}

std::string base_of(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Cuts the five characters of ".par2" without checking for them: callers pass only names that
// is_index_name has accepted.
std::string stem_of_index(const std::string& name)
{
    return name.substr(0, name.size() - 5);
}

// Sorted, so that the order of postings and of report lines doesn't depend on the file system. A
// folder that can't be listed gives an empty list, the same as an empty folder.
std::vector<std::string> folder_files(const std::string& folder)
{
    std::vector<folder_entry> entries;
    std::vector<std::string> out;
    if (!list_folder(folder.c_str(), entries))
        return out;
    for (const auto& e : entries)
        if (!e.is_folder && e.name != "." && e.name != "..")
            out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
}

// The file of `path` is the target's content (length, then the MD5s).
bool is_content_of(const std::string& path, const par2_target& t)
{
    // The tests run from cheap to dear: the length, then the first 16 KiB, and the whole file is
    // hashed only when both agree. A negative size means the file can't be examined, and is ruled
    // out before the cast to unsigned.
    long long size = file_size(path.c_str());
    if (size < 0 || static_cast<std::uint64_t>(size) != t.length)
        return false;
    md5_digest d{};
    if (!file_md5_16k(path, d) || d != t.md5_16k)
        return false;
    return file_md5(path, d) && d == t.md5;
}

// Half-open byte ranges of the undamaged parts. A damaged part is left out as if it had never
// arrived, so its bytes count as a hole.
std::vector<byte_range> good_ranges(const part_set_state& st)
{
    std::vector<byte_range> good;
    for (const auto& [n, r] : st.parts)
        if (!r.damaged)
            good.push_back({r.offset, r.offset + r.length});
    return good;
}

// How many blocks a set in the store needs to be whole.
std::uint64_t blocks_for_set(const par2_index& index, const par2_target& t,
                             const part_set_state& st)
{
    // yEnc parts have known offsets, so their good ranges can be laid on the block grid directly.
    if (st.yenc)
        return blocks_touched(t.length, index.block_size, good_ranges(st));
    // uuencode parts sit in arrival order: par2 finds their blocks by
    // sliding over them, and each part's ends may cut a block.
    std::uint64_t good = 0;
    for (const auto& [n, r] : st.parts)
        if (!r.damaged)
            good += r.length;
    // An estimate that leans high. With 10 blocks of 1000 bytes and four good parts of 2000 bytes,
    // whole is 8 and cut is 4, so the answer is 10 - 8 + 4 = 6 rather than 2. Damaged parts count
    // in cut as well. The inner min keeps the unsigned subtraction from wrapping, the outer one
    // caps the answer at all blocks of the file, and the max guards against a block size of 0.
    std::uint64_t all = index.blocks_of(t);
    std::uint64_t whole = good / std::max<std::uint64_t>(index.block_size, 1);
    std::uint64_t cut = st.parts.size();
    return std::min(all, all - std::min(all, whole) + cut);
}

// The target a set stands for: by name, else by declared size among the
// targets that are not in the folder.
std::optional<std::size_t> target_of_set(const par2_index& index, const std::string& folder,
                                         const posting_set& s)
{
    // A name match wins at once, whether the set has the name as par2 stores it or the form
    // par2_file_name makes of it.
    for (std::size_t i = 0; i < index.files.size(); ++i)
        if (index.files[i].name == s.name || par2_file_name(index.files[i].name) == s.name)
            return i;
    // Without a name match only a size declared by yEnc can identify the target; a uuencode set
    // ends here unmatched.
    if (!s.state.yenc || s.state.size == 0)
        return std::nullopt;
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < index.files.size(); ++i) {
        const par2_target& t = index.files[i];
        if (t.length != s.state.size)
            continue;
        // A target whose file is already in the folder can't be the one still missing. This is why
        // renaming files first can turn two candidates of one size into a single one.
        std::string name = par2_file_name(t.name);
        if (!name.empty() && file_status((folder + "/" + name).c_str()) == 0)
            continue;
        if (found)
            return std::nullopt; // two of that size: nothing decides
        found = i;
    }
    return found;
}

struct posting {
    std::string index_path;
    par2_index index;
};

// The index files that describe what the run touched: those it saved, those
// whose stem starts a file it saved, and those naming (or sized as) a set
// still missing parts.
std::vector<posting> postings_of(const posting_scope& scope, std::vector<std::string>& unreadable)
{
    std::vector<std::string> names = folder_files(scope.folder);
    std::vector<posting> out;
    for (const auto& name : names) {
        if (!is_index_name(name))
            continue;
        std::string path = scope.folder + "/" + name;
        std::string stem = stem_of_index(name);
        // Two stages: names alone first, then the contents of the index. For "show.par2" a saved
        // "show.part1.rar" is enough, as it starts with the stem; this comparison minds case.
        bool wanted = false;
        for (const auto& s : scope.saved) {
            std::string b = base_of(s);
            if (b == name || b.compare(0, stem.size(), stem) == 0)
                wanted = true;
        }
        par2_index index;
        std::string error;
        // Parsed even when the names already match, because the caller needs the index itself, and
        // a wanted one that fails to parse must be listed as unreadable.
        bool parsed = read_par2_index(path, index, error);
        // Finds an index whose own name has nothing in common with the files: it is wanted if it
        // describes an unplaced set or lists a file this run saved.
        if (parsed && !wanted) {
            for (const auto& s : scope.sets)
                if (!s.placed() && target_of_set(index, scope.folder, s))
                    wanted = true;
            for (const auto& f : index.files)
                for (const auto& sv : scope.saved)
                    if (base_of(sv) == par2_file_name(f.name))
                        wanted = true;
        }
        if (!wanted)
            continue;
        // Only an index wanted by name can get here unparsed; other broken .par2 files in the
        // folder are passed over silently.
        if (!parsed) {
            unreadable.push_back(path);
            continue;
        }
        out.push_back({path, std::move(index)});
    }
    return out;
}

// Full paths of the volumes that share the index's stem, ignoring case. The index itself is not
// among them, since is_index_name rejects volume names.
std::vector<std::string> volumes_here(const std::string& folder, const std::string& index_path)
{
    std::string stem = stem_of_index(base_of(index_path));
    std::vector<std::string> out;
    for (const auto& name : folder_files(folder))
        if (auto v = parse_volume_name(name); v && same_ignoring_case(v->stem, stem))
            out.push_back(folder + "/" + name);
    return out;
}

// Renames the files of the run that par2 knows under another name.
void restore_names(posting_scope& scope, const posting& p, posting_result& r)
{
    for (const par2_target& t : p.index.files) {
        std::string name = par2_file_name(t.name);
        std::string want = scope.folder + "/" + name;
        // Skips a target with no usable name or whose place is taken, before any hashing is done.
        if (name.empty() || file_status(want.c_str()) == 0)
            continue;
        for (std::string& saved : scope.saved) {
            std::string b = base_of(saved);
            // The content test stands last because it may read the whole file. The par2 files
            // themselves are never renamed.
            if (b == name || ends_with_ci(b, ".par2") || !is_content_of(saved, t))
                continue;
            // The content matches, but the name had to be altered to be usable here. The file is
            // left alone and a line says why.
            if (name != t.name) {
                r.lines.push_back(b + ": par2 names it \"" + t.name +
                                  "\", a name this folder cannot hold; kept as it is");
                break;
            }
            int e = move_no_replace(saved, want);
            if (e != 0) {
                r.lines.push_back(b + ": can't rename to " + name + ": " + std::strerror(e));
                break;
            }
            r.lines.push_back(b + ": renamed to " + name + " (the name par2 gives it)");
            r.renamed.emplace_back(saved, want);
            // Writes through the reference into scope.saved, so that later postings look for the
            // file under its new path. Without this they would test a path that no longer exists.
            saved = want;
            // One file per target: a second copy with the same content keeps the name it has.
            break;
        }
    }
}

} // namespace

bool is_recovery_volume_name(const std::string& name)
{
    return parse_volume_name(name).has_value();
}

posting_result check_postings(posting_scope& scope)
{
    posting_result r;
    // Work folders of a repair that was killed hold only second names.
    std::vector<folder_entry> entries;
    if (list_folder(scope.folder.c_str(), entries))
        for (const auto& e : entries)
            if (e.is_folder && e.name.starts_with(".kestrova-repair-"))
                remove_tree(scope.folder + "/" + e.name);
    std::vector<std::string> unreadable;
    // Chosen once, before any renaming or repair; the loops below work on this list even though
    // scope.saved changes under them.
    std::vector<posting> postings = postings_of(scope, unreadable);
    // Every phase notice goes through here, as on_phase may be empty.
    auto tell = [&](download_phase phase, const std::string& index_path,
                    const std::vector<std::string>& files) {
        if (scope.on_phase)
            scope.on_phase(phase, base_of(index_path), files);
    };
    for (const auto& path : unreadable) {
        // Not read here: par2 itself says what it makes of it.
        std::vector<std::string> files{base_of(path)};
        tell(download_phase::verifying, path, files);
        par2_result v = run_par2(par2_mode::verify, path, scope.program);
        if (v.verdict == par2_verdict::repairable) {
            tell(download_phase::repairing, path, files);
            v = run_par2(par2_mode::repair, path, scope.program);
        }
        r.checked = true;
        // Once false this stays false: a single posting that is neither verified nor repaired
        // settles it for the whole run.
        r.all_good = r.all_good &&
                     (v.verdict == par2_verdict::verified || v.verdict == par2_verdict::repaired);
        r.lines.push_back(base_of(path) + ": " + par2_message(v));
        r.par2_files.push_back(path);
    }
    for (const posting& p : postings) {
        r.checked = true;
        r.par2_files.push_back(p.index_path);
        for (const auto& v : volumes_here(scope.folder, p.index_path))
            r.par2_files.push_back(v);
        // Must come before par2 runs and before the sets are matched: par2 then finds the files
        // under their proper names, and target_of_set no longer counts them as missing.
        restore_names(scope, p, r);
        std::vector<std::string> files;
        for (const auto& t : p.index.files)
            if (std::string n = par2_file_name(t.name); !n.empty())
                files.push_back(std::move(n));
        files.push_back(base_of(p.index_path));
        for (const auto& v : volumes_here(scope.folder, p.index_path))
            files.push_back(base_of(v));

        repair_request rq;
        rq.folder = scope.folder;
        rq.program = scope.program;
        rq.final_path = scope.final_path;
        rq.par2_files.push_back(p.index_path);
        for (const auto& v : volumes_here(scope.folder, p.index_path))
            rq.par2_files.push_back(v);
        std::vector<const posting_set*> in_repair;
        for (const auto& s : scope.sets) {
            if (s.placed())
                continue;
            auto t = target_of_set(p.index, scope.folder, s);
            if (!t)
                continue;
            incomplete_file f;
            f.work_path = scope.folder + "/" + part_set_store::work_name(s.set_key, s.sender);
            f.target = *t;
            f.positional = s.state.yenc;
            // A set without its work file on disk offers par2 nothing to read, so it is left out
            // of the request.
            if (file_status(f.work_path.c_str()) != 0)
                continue;
            // rq.incomplete and in_repair grow together; index k means the same set in both and in
            // o.placed below.
            rq.incomplete.push_back(f);
            in_repair.push_back(&s);
        }
        par2_result v;
        // With no incomplete set to feed in, par2 works on the folder alone: verify first, and
        // repair only if the verdict says that it can.
        if (rq.incomplete.empty()) {
            tell(download_phase::verifying, p.index_path, files);
            v = run_par2(par2_mode::verify, p.index_path, scope.program);
            if (v.verdict == par2_verdict::repairable) {
                tell(download_phase::repairing, p.index_path, files);
                v = run_par2(par2_mode::repair, p.index_path, scope.program);
            }
        } else {
            tell(download_phase::repairing, p.index_path, files);
            if (scope.store) {
                std::string error;
                scope.store->flush(error); // the parts' data on disk before par2 reads it
            }
            repair_outcome o = repair_incomplete(rq, p.index);
            v = o.result;
            for (std::size_t k = 0; k < in_repair.size(); ++k) {
                // An empty path means that this set was not rebuilt. It stays in the store with
                // its parts, for a later run.
                if (o.placed[k].empty())
                    continue;
                const posting_set& s = *in_repair[k];
                // The store gives up the set only now that the finished file has its place.
                if (scope.store)
                    scope.store->forget(s.set_key, s.sender);
                r.repaired_sets.insert(s.set_key + "\n" + s.sender);
                r.placed.push_back(o.placed[k]);
                scope.saved.push_back(o.placed[k]);
                r.lines.push_back(
                    base_of(o.placed[k]) + ": " + std::to_string(s.state.missing(1u << 20).size()) +
                    " of " + std::to_string(s.state.total) + " parts missing, repaired by par2");
            }
            if (!o.error.empty())
                r.lines.push_back(base_of(p.index_path) + ": " + o.error);
            if (v.verdict == par2_verdict::repaired && r.placed.empty() && !o.error.empty())
                v.verdict = par2_verdict::failed;
        }
        r.all_good = r.all_good &&
                     (v.verdict == par2_verdict::verified || v.verdict == par2_verdict::repaired);
        r.lines.push_back(base_of(p.index_path) + ": " + par2_message(v));
    }
    return r;
}

std::vector<std::size_t> recovery_volumes_wanted(const posting_scope& scope,
                                                 const std::vector<std::string>& names)
{
    // By posting stem: the volumes held back, each volume once.
    struct held {
        std::vector<std::string> volumes; // distinct names
        std::vector<long> blocks;
    };
    std::map<std::string, held> by_stem;
    for (const auto& n : names) {
        auto v = parse_volume_name(n);
        if (!v)
            continue;
        std::string key;
        for (char ch : v->stem)
            key += static_cast<char>(ch | 0x20);
        held& h = by_stem[key];
        // The same volume may be offered more than once; its blocks must count only once, or the
        // choice below would rely on blocks that don't exist. volumes and blocks stay parallel.
        if (std::find(h.volumes.begin(), h.volumes.end(), n) == h.volumes.end()) {
            h.volumes.push_back(n);
            h.blocks.push_back(v->blocks);
        }
    }
    std::set<std::string> wanted_names;
    std::vector<std::string> files = folder_files(scope.folder);
    for (auto& [key, h] : by_stem) {
        std::string index_name;
        for (const auto& f : files)
            if (is_index_name(f) && same_ignoring_case(stem_of_index(f), key))
                index_name = f;
        par2_index index;
        std::string error;
        if (index_name.empty() || !read_par2_index(scope.folder + "/" + index_name, index, error)) {
            wanted_names.insert(h.volumes.begin(), h.volumes.end()); // nothing to count with
            continue;
        }
        // Adds up what is missing, then takes off what is here. A file of 12 blocks not there at
        // all and a set lacking 3 make 15; a volume of 8 already in the folder leaves 7 to fetch.
        long needed = 0;
        for (const par2_target& t : index.files) {
            std::string name = par2_file_name(t.name);
            const posting_set* set = nullptr;
            // Compares addresses within index.files, so the set found is the one that resolves to
            // this very target and not merely to one like it.
            for (const auto& s : scope.sets)
                if (auto i = target_of_set(index, scope.folder, s); i && &index.files[*i] == &t)
                    set = &s;
            if (set && !set->placed()) {
                needed += static_cast<long>(blocks_for_set(index, t, set->state));
                continue;
            }
            if (set && set->placed()) {
                needed += static_cast<long>(blocks_for_set(index, t, set->state));
                continue; // damaged parts of a placed file
            }
            // A file present under its name adds nothing; its content is not checked here.
            if (!name.empty() && file_status((scope.folder + "/" + name).c_str()) == 0)
                continue;
            bool elsewhere = false; // saved under another name: renamed later
            // Hashes saved files only until one matches, and only for targets that have no set and
            // no file of their name.
            for (const auto& s : scope.saved)
                if (!elsewhere && is_content_of(s, t))
                    elsewhere = true;
            if (!elsewhere)
                needed += static_cast<long>(index.blocks_of(t));
        }
        // Volumes already here count.
        for (const auto& v : volumes_here(scope.folder, scope.folder + "/" + index_name))
            if (auto n = parse_volume_name(base_of(v)))
                needed -= n->blocks;
        // needed may be zero or negative here, when the volumes in the folder already cover the
        // loss. The indices returned refer to h.blocks and so to h.volumes.
        for (std::size_t i : choose_volumes(h.blocks, needed))
            wanted_names.insert(h.volumes[i]);
    }
    std::vector<std::size_t> out;
    // Goes back from names to positions, in the caller's order. A name given twice yields both
    // positions, and a name that is no recovery volume is always returned, as nothing here can
    // judge it.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (wanted_names.count(names[i]) || !parse_volume_name(names[i]))
            out.push_back(i);
    return out;
}

// par2 files read, volumes chosen, incomplete sets repaired: see par2_repair.h.
#include "extract/par2_repair.h"

#include "platform/folder_handle.h"
#include "platform/fs.h"
#include "platform/work_file.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

namespace {

// Reads a par2 index out of its binary packets, picks recovery volumes by block count, and
// rebuilds damaged files by running par2 in a scratch folder. parse_par2_index yields a block size
// and a list of files sorted by name, and positions in that list are what repair_incomplete takes
// as targets. The choosing functions work on plain numbers and strings: names give block counts,
// good byte ranges give the number of damaged blocks, and choose_volumes weighs the two.
// repair_incomplete links its inputs into a work folder, runs par2 there, and moves out what was
// rebuilt before the folder is removed on return.
constexpr std::string_view packet_magic("PAR2\0PKT", 8);
// The explicit lengths matter: these literals hold NUL bytes, at which a length taken from the C
// string would stop.
constexpr std::string_view main_type("PAR 2.0\0Main\0\0\0\0", 16);
constexpr std::string_view filedesc_type("PAR 2.0\0FileDesc", 16);

// Builds the value from the highest byte down, so the bytes 40 00 00 00 00 00 00 00 give 64 on a
// machine of either byte order. There is no bounds check: the caller must know that eight bytes
// follow `at`.
std::uint64_t le64(std::string_view b, std::size_t at)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

std::uint32_t le32(std::string_view b, std::size_t at)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

std::string base_of(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Owns one OpenSSL digest context, so an object must not be copied, or the context would be freed
// twice. start() also reports a failed allocation; add() and end() may be called only after it has
// succeeded.
struct md5_context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~md5_context() { EVP_MD_CTX_free(ctx); }
    bool start() { return ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1; }
    bool add(const void* p, std::size_t n) { return EVP_DigestUpdate(ctx, p, n) == 1; }
    bool end(md5_digest& out)
    {
        unsigned len = 0;
        return EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == 16;
    }
};

// Hashes at most `limit` bytes; a shorter file is hashed whole and still succeeds. `out` is to be
// used only when the result is true.
bool md5_of_file(const std::string& path, md5_digest& out, std::uint64_t limit)
{
    FILE* f = open_file(path.c_str(), "rb");
    if (!f)
        return false;
    md5_context m;
    bool ok = m.start();
    std::vector<char> buf(1 << 20);
    std::uint64_t left = limit;
    while (ok && left > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        std::size_t n = std::fread(buf.data(), 1, want, f);
        if (n == 0)
            break;
        ok = m.add(buf.data(), n);
        left -= n;
    }
    // A read of 0 bytes means end of file or an error; only ferror tells them apart, and without
    // it a half-read file would get a digest.
    ok = ok && std::ferror(f) == 0;
    std::fclose(f);
    return ok && m.end(out);
}

} // namespace

// Setting bit 0x20 folds ASCII letters: 'P' (0x50) and 'p' (0x70) both become 0x70. Bytes of
// multi-byte characters get no real case folding.
bool same_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20))
            return false;
    return true;
}

// Walks the packets by their own lengths: magic at 0, length at 8, type at 48, body from 64. Main
// gives the block size and the ids of the set, FileDesc packets describe files by id, and the two
// are joined at the end because they may come in any order. On false, `error` says why and `out`
// may be partly filled.
bool parse_par2_index(std::string_view bytes, par2_index& out, std::string& error)
{
    out = par2_index{};
    std::vector<std::string> set_ids; // the recovery set's file ids, in Main's order
    std::map<std::string, par2_target> described;
    bool have_main = false;
    std::size_t at = 0;
    while (at + 64 <= bytes.size()) {
        if (bytes.substr(at, 8) != packet_magic) {
            // par2 skips what is not a packet; so do we, to the next magic.
            std::size_t next = bytes.find(packet_magic, at + 1);
            if (next == std::string_view::npos)
                break;
            at = next;
            continue;
        }
        std::uint64_t length = le64(bytes, at + 8);
        // The length counts the 64-byte header, so a smaller one would make length - 64 wrap
        // around. With 300 bytes and a packet at 100, a length of 240 exceeds the 200 left and is
        // refused. Stepping over just the magic lets the search find a packet that starts inside
        // the damaged one.
        if (length < 64 || length % 4 != 0 || length > bytes.size() - at) {
            at += 8;
            continue;
        }
        std::string_view type = bytes.substr(at + 48, 16);
        std::string_view body = bytes.substr(at + 64, static_cast<std::size_t>(length - 64));
        // The first usable Main packet wins and later copies are ignored. One that fails the
        // checks below leaves have_main false, so a later copy can still serve.
        if (type == main_type && body.size() >= 12 && !have_main) {
            std::uint64_t block = le64(body, 0);
            std::uint32_t count = le32(body, 8);
            // Dividing the room left, instead of multiplying count, cannot overflow. A body of 44
            // bytes has room for (44 - 12) / 16 = 2 ids, so a count of 3 is refused before the
            // loop reads past the body.
            if (block > 0 && block % 4 == 0 && count <= (body.size() - 12) / 16) {
                out.block_size = block;
                for (std::uint32_t i = 0; i < count; ++i)
                    set_ids.emplace_back(body.substr(12 + 16 * i, 16));
                have_main = true;
            }
        } else if (type == filedesc_type && body.size() >= 56) {
            par2_target t;
            std::string id(body.substr(0, 16));
            std::memcpy(t.md5.data(), body.data() + 16, 16);
            std::memcpy(t.md5_16k.data(), body.data() + 32, 16);
            t.length = le64(body, 48);
            std::string_view name = body.substr(56);
            // The name is padded with NUL bytes to a multiple of four; without a NUL, substr takes
            // all of it.
            std::size_t nul = name.find('\0');
            t.name = std::string(name.substr(0, nul));
            // emplace keeps the first description of an id, so repeated packets change nothing.
            described.emplace(id, std::move(t));
        }
        at += static_cast<std::size_t>(length);
    }
    if (!have_main) {
        error = "no par2 main packet";
        return false;
    }
    // Descriptions whose id Main doesn't list are left out, and ids without a description are
    // passed over. The index can therefore hold fewer files than the set; only an empty result is
    // an error.
    for (const auto& id : set_ids) {
        auto it = described.find(id);
        if (it != described.end())
            out.files.push_back(it->second);
    }
    if (out.files.empty()) {
        error = "no file described";
        return false;
    }
    // par2 lists the files by id; by name reads better in messages.
    std::sort(out.files.begin(), out.files.end(),
              [](const par2_target& a, const par2_target& b) { return a.name < b.name; });
    return true;
}

bool read_par2_index(const std::string& path, par2_index& out, std::string& error)
{
    std::string bytes;
    int e = read_small_file(path, bytes, 64u << 20);
    if (e != 0) {
        error = base_of(path) + ": " + std::strerror(e);
        return false;
    }
    if (!parse_par2_index(bytes, out, error)) {
        error = base_of(path) + ": " + error;
        return false;
    }
    return true;
}

// Takes "show.vol003+04.par2" apart into stem "show", first block 3 and 4 blocks. A plain
// "show.par2" has no volume part and gives nullopt.
std::optional<recovery_volume_name> parse_volume_name(std::string_view name)
{
    if (name.size() < 5 || !same_ignoring_case(name.substr(name.size() - 5), ".par2"))
        return std::nullopt;
    std::string_view rest = name.substr(0, name.size() - 5);
    // ".volS+C" at the end of the rest.
    std::size_t dot = rest.rfind('.');
    // Seven is the shortest volume part, ".vol0+1": four characters, a digit, the sign and a
    // digit.
    if (dot == std::string_view::npos || rest.size() - dot < 7 ||
        !same_ignoring_case(rest.substr(dot, 4), ".vol"))
        return std::nullopt;
    std::string_view nums = rest.substr(dot + 4);
    std::size_t sep = nums.find_first_of("+-");
    if (sep == 0 || sep == std::string_view::npos || sep + 1 >= nums.size())
        return std::nullopt;
    auto number = [](std::string_view s, long& v) {
        v = 0;
        // At most seven digits keeps the value at or below 9999999, which fits a long even where
        // that has 32 bits.
        if (s.empty() || s.size() > 7)
            return false;
        for (char ch : s) {
            if (ch < '0' || ch > '9')
                return false;
            v = v * 10 + (ch - '0');
        }
        return true;
    };
    recovery_volume_name out;
    if (!number(nums.substr(0, sep), out.first) || !number(nums.substr(sep + 1), out.blocks) ||
        out.blocks == 0)
        return std::nullopt;
    out.stem = std::string(rest.substr(0, dot));
    return out;
}

// The first quoted text is returned whatever its ending. Without a non-empty quoted text, the
// words are tried from the last to the first: in "set.par2 (1/3)" the word "(1/3)" fails and
// "set.par2" is returned. An empty string means no name was found.
std::string file_name_in_subject(std::string_view subject)
{
    std::size_t open = subject.find('"');
    std::size_t close = open == std::string_view::npos ? open : subject.find('"', open + 1);
    if (close != std::string_view::npos && close > open + 1)
        return std::string(subject.substr(open + 1, close - open - 1));
    std::size_t end = subject.size();
    while (end > 0) {
        std::size_t start = subject.find_last_of(" \t", end - 1);
        start = start == std::string_view::npos ? 0 : start + 1;
        std::string_view word = subject.substr(start, end - start);
        if (word.size() > 5 && same_ignoring_case(word.substr(word.size() - 5), ".par2"))
            return std::string(word);
        if (start == 0)
            break;
        end = start - 1;
    }
    return {};
}

// Returns positions in `blocks`, ascending. Nothing is chosen when nothing is needed, and negative
// block counts weigh as 0.
std::vector<std::size_t> choose_volumes(const std::vector<long>& blocks, long needed)
{
    std::vector<std::size_t> all;
    long total = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        all.push_back(i);
        total += std::max(blocks[i], 0L);
    }
    if (needed <= 0)
        return {};
    if (total <= needed)
        return all; // not enough together: everything helps
    // The exact method below needs about total times volumes steps and as many bytes for its
    // layers, so this bound limits both time and memory.
    if (static_cast<unsigned long long>(total) * blocks.size() > 32'000'000ULL) {
        // Too many to weigh: the smallest volumes first until enough.
        std::vector<std::size_t> order = all;
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return blocks[a] < blocks[b]; });
        std::vector<std::size_t> chosen;
        long got = 0;
        for (std::size_t i : order) {
            if (got >= needed)
                break;
            chosen.push_back(i);
            got += std::max(blocks[i], 0L);
        }
        std::sort(chosen.begin(), chosen.end());
        return chosen;
    }
    // Fewest blocks reaching `needed`, then fewest volumes: a knapsack over
    // the sums up to `total`, one layer of choices per volume.
    const int none = std::numeric_limits<int>::max();
    // count[s] is the smallest number of volumes whose blocks add up to exactly s, or `none` when
    // no selection does.
    std::vector<int> count(static_cast<std::size_t>(total) + 1, none);
    count[0] = 0;
    std::vector<std::vector<char>> layer(blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        long b = std::max(blocks[i], 0L);
        layer[i].assign(static_cast<std::size_t>(total) + 1, 0);
        // Sums run downwards so that count[from] still excludes volume i. Running upwards, a
        // volume of 1 block would make sum 1 and then be used again for sum 2.
        for (long s = total; s >= b; --s) {
            auto from = static_cast<std::size_t>(s - b);
            if (count[from] != none && count[from] + 1 < count[static_cast<std::size_t>(s)]) {
                count[static_cast<std::size_t>(s)] = count[from] + 1;
                layer[i][static_cast<std::size_t>(s)] = 1;
            }
        }
    }
    long best = -1;
    // The first reachable sum from `needed` up wastes the fewest blocks. For volumes of 1, 2, 4
    // and 8 blocks and 5 needed, it is 5.
    for (long s = needed; s <= total; ++s)
        if (count[static_cast<std::size_t>(s)] != none) {
            best = s;
            break;
        }
    if (best < 0)
        return all;
    std::vector<std::size_t> chosen;
    long s = best;
    // Walks the layers back from the last volume; a set mark means that volume completed sum s. In
    // the example, 4 is taken at s = 5, leaving 1, then the volume of 1 is taken: positions 0 and
    // 2.
    for (std::size_t i = blocks.size(); i-- > 0 && s > 0;)
        if (layer[i][static_cast<std::size_t>(s)]) {
            chosen.push_back(i);
            s -= std::max(blocks[i], 0L);
        }
    std::sort(chosen.begin(), chosen.end());
    return chosen;
}

// Counts the blocks not wholly covered by good ranges. With length 10, block size 4 and good
// ranges [0,3) and [5,10), the blocks [0,4) and [4,8) count and the short last block [8,10)
// doesn't, giving 2. `good` is taken by value because it is sorted here.
std::uint64_t blocks_touched(std::uint64_t length, std::uint64_t block_size,
                             std::vector<byte_range> good)
{
    if (block_size == 0 || length == 0)
        return 0;
    std::sort(good.begin(), good.end(),
              [](const byte_range& a, const byte_range& b) { return a.begin < b.begin; });
    std::uint64_t blocks = (length + block_size - 1) / block_size;
    std::uint64_t bad = 0;
    std::size_t r = 0;
    for (std::uint64_t k = 0; k < blocks; ++k) {
        std::uint64_t from = k * block_size, to = std::min(length, from + block_size);
        // Is [from, to) covered by the union of the good ranges?
        while (r < good.size() && good[r].end <= from)
            ++r;
        // `at` is how far the block is covered without a gap. Ranges may overlap or lie within one
        // another, so it only moves forward, and a range starting beyond it ends the walk.
        std::uint64_t at = from;
        for (std::size_t i = r; i < good.size() && good[i].begin <= at && at < to; ++i)
            at = std::max(at, good[i].end);
        if (at < to)
            ++bad;
    }
    return bad;
}

bool file_md5_16k(const std::string& path, md5_digest& out)
{
    // 16384 bytes is the span behind a FileDesc packet's md5_16k, so the two digests can be
    // compared.
    return md5_of_file(path, out, 16384);
}

bool file_md5(const std::string& path, md5_digest& out)
{
    return md5_of_file(path, out, std::numeric_limits<std::uint64_t>::max());
}

// Returns 0 or an error number for strerror. Each folder is opened first and the rename then works
// on bare names within those handles.
int move_no_replace(const std::string& from, const std::string& to)
{
    folder_handle a, b;
    if (int e = a.open_folder_of(from); e != 0)
        return e;
    if (int e = b.open_folder_of(to); e != 0)
        return e;
    return rename_no_replace(a, base_of(from), b, base_of(to));
}

// Keeps the part after the last slash or backslash and replaces unfit characters. An empty result
// means the name is unusable: hidden names are refused, as are the two names the links page and
// the log hold in the attachment folder.
std::string par2_file_name(std::string_view name)
{
    std::size_t sep = name.find_last_of("/\\");
    std::string part(sep == std::string_view::npos ? name : name.substr(sep + 1));
    for (char& c : part) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || std::strchr("|:*?\"<>", c))
            c = '_';
    }
    if (part.empty() || part == "." || part == ".." || part[0] == '.' || part == "log.txt" ||
        part == "links.html")
        return {};
    return part;
}

// The verdict and `error` must both be looked at: after a successful par2 run, a file that can't
// be moved sets `error`, keeps its `placed` entry empty and leaves the verdict as it was.
// placed[k] belongs to rq.incomplete[k].
repair_outcome repair_incomplete(const repair_request& rq, const par2_index& index)
{
    repair_outcome out;
    out.placed.assign(rq.incomplete.size(), {});
    // Made inside the target folder, which keeps the later rename into that folder on one file
    // system.
    std::string work = make_temporary_folder(rq.folder, ".kestrova-repair-");
    if (work.empty()) {
        out.error = "can't make a work folder in " + rq.folder + ": " + std::strerror(errno);
        out.result.verdict = par2_verdict::failed;
        return out;
    }
    // Removes the work folder on every return from here on, so whatever is to be kept must be
    // moved out before then.
    struct cleanup {
        std::string path;
        ~cleanup() { remove_tree(path); }
    } gone{work};

    auto fail = [&](const std::string& text) {
        out.error = text;
        out.result.verdict = par2_verdict::failed;
        return out;
    };
    std::string index_copy;
    for (const auto& p : rq.par2_files) {
        std::string to = work + "/" + base_of(p);
        if (int e = link_file(p, to); e != 0)
            return fail("can't link " + p + ": " + std::strerror(e));
        if (index_copy.empty())
            index_copy = to;
    }
    // Marks the targets supplied by rq.incomplete. These go to the path final_path gives; unmarked
    // ones are handled in place in the folder by the last loop.
    std::vector<bool> staged(index.files.size(), false);
    for (const auto& f : rq.incomplete) {
        if (f.target >= index.files.size())
            continue;
        const par2_target& t = index.files[f.target];
        std::string name = par2_file_name(t.name);
        // The name must come through par2_file_name unchanged, since par2 looks for exactly the
        // name in its index. This also keeps a name with a slash from leading out of the work
        // folder.
        if (name.empty() || name != t.name)
            continue; // par2 would look for a name the folder cannot hold
        std::string to = work + "/" + name;
        if (int e = link_file(f.work_path, to); e != 0)
            return fail("can't link " + f.work_path + ": " + std::strerror(e));
        if (f.positional)
            if (int e = extend_file(to, t.length); e != 0)
                return fail("can't fill " + f.work_path + ": " + std::strerror(e));
        staged[f.target] = true;
    }
    // The other files of the posting, as they are in the folder.
    for (std::size_t i = 0; i < index.files.size(); ++i) {
        if (staged[i])
            continue;
        std::string name = par2_file_name(index.files[i].name);
        if (name.empty() || name != index.files[i].name)
            continue;
        std::string from = rq.folder + "/" + name;
        // A failed link is not fatal here, unlike for the incomplete files: par2 then simply
        // doesn't find that file in the work folder.
        if (file_status(from.c_str()) == 0)
            link_file(from, work + "/" + name);
    }
    out.result = run_par2(par2_mode::repair, index_copy, rq.program);
    if (out.result.verdict != par2_verdict::repaired &&
        out.result.verdict != par2_verdict::verified)
        return out;
    for (std::size_t k = 0; k < rq.incomplete.size(); ++k) {
        const auto& f = rq.incomplete[k];
        if (f.target >= index.files.size() || !staged[f.target])
            continue;
        std::string name = index.files[f.target].name;
        std::string rebuilt = work + "/" + name;
        if (same_file(rebuilt, f.work_path))
            continue; // par2 left it as it was: nothing rebuilt
        std::string error;
        std::string to = rq.final_path(name, error);
        if (to.empty()) {
            out.error = error;
            continue;
        }
        // Nothing existing is overwritten here; a taken name is reported and the remaining files
        // still get their turn.
        if (int e = move_no_replace(rebuilt, to); e != 0) {
            out.error = "can't move the repaired " + name + " to " + to + ": " + std::strerror(e);
            continue;
        }
        out.placed[k] = to;
    }
    // A file of the folder that par2 found damaged and rebuilt replaces it
    // (its damaged copy goes with the work folder).
    for (std::size_t i = 0; i < index.files.size(); ++i) {
        if (staged[i])
            continue;
        std::string name = par2_file_name(index.files[i].name);
        if (name.empty() || name != index.files[i].name)
            continue;
        std::string here = rq.folder + "/" + name, rebuilt = work + "/" + name;
        // Replacing is intended here, unlike above. Both names must exist and be different files;
        // if they are the same file, par2 left it untouched and there is nothing to move.
        if (file_status(rebuilt.c_str()) == 0 && file_status(here.c_str()) == 0 &&
            !same_file(here, rebuilt) && rename_file(rebuilt.c_str(), here.c_str()) != 0)
            out.error = "can't put the repaired " + name + " in place: " + std::strerror(errno);
    }
    return out;
}

// The repair of a set that is missing parts (extract/par2_repair.h) against
// "par2 repair" run by hand on the same files, as a ratio in one run.
//
//     ratio_par2_repair [MIB] [ROUNDS]      (200 MiB, 3 rounds)
//
// Once, in build/bench-data/par2-repair-MIB/: a file of MIB MiB of
// pseudo-random bytes and its par2 set (par2 create -r12 -n4, 2000 blocks).
// Each round, both ways, alternately, on a copy of the file with 10% of it
// missing as two sets of parts would leave it (holes read as zeros):
//   by hand: the damaged copy under its name beside the par2 files, and
//            "par2 repair" on the index;
//   ours:    the damaged copy as a set's hidden work file, and
//            repair_incomplete(), which links it and the par2 files into
//            its work folder, runs par2 there and moves the file in place.
// Both results are checked against the original (MD5). Prints the medians
// and ours / by hand; the goal is at most 1.3.
#include "extract/par2_repair.h"
#include "platform/process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

bool run(const std::vector<std::string>& argv)
{
    captured_run r;
    return run_and_capture(argv, r, {"OMP_WAIT_POLICY=PASSIVE"}) == 0 && r.exit_status == 0;
}

// The file with `missing` bytes left out in two stretches, as holes.
void damaged_copy(const std::string& from, const std::string& to, std::uint64_t size,
                  std::uint64_t missing)
{
    fs::remove(to);
    std::ifstream in(from, std::ios::binary);
    std::FILE* out = std::fopen(to.c_str(), "wb");
    std::vector<char> buf(1 << 20);
    std::uint64_t hole1 = size / 4, hole2 = size * 3 / 4, half = missing / 2;
    for (std::uint64_t at = 0; at < size;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - at));
        in.read(buf.data(), static_cast<std::streamsize>(n));
        bool in_hole = (at >= hole1 && at < hole1 + half) || (at >= hole2 && at < hole2 + half);
        if (in_hole)
            std::fseek(out, static_cast<long>(n), SEEK_CUR);
        else
            std::fwrite(buf.data(), 1, n, out);
        at += n;
    }
    std::fclose(out);
    fs::resize_file(to, size);
}

} // namespace

int main(int argc, char** argv)
{
    std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    std::uint64_t size = mib << 20;
    std::string data = "bench-data/par2-repair-" + std::to_string(mib);
    fs::create_directories(data);
    std::string original = data + "/set.bin";
    if (!fs::exists(data + "/set.par2")) {
        std::printf("making %llu MiB and its par2 set in %s ...\n",
                    static_cast<unsigned long long>(mib), data.c_str());
        std::FILE* f = std::fopen(original.c_str(), "wb");
        std::mt19937_64 rng(21);
        std::vector<std::uint64_t> block(1 << 17);
        for (std::uint64_t at = 0; at < size; at += block.size() * 8) {
            for (auto& w : block)
                w = rng();
            std::fwrite(block.data(), 1, std::min<std::uint64_t>(block.size() * 8, size - at), f);
        }
        std::fclose(f);
        if (!run({"par2", "create", "-q", "-q", "-r12", "-n4", "-b2000", data + "/set.par2",
                  original})) {
            std::fprintf(stderr, "par2 create failed\n");
            return 1;
        }
    }
    par2_index index;
    std::string error;
    if (!read_par2_index(data + "/set.par2", index, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    md5_digest want{};
    file_md5(original, want);
    std::vector<std::string> par2_files;
    for (const auto& e : fs::directory_iterator(data))
        if (e.path().extension() == ".par2")
            par2_files.push_back(e.path().filename().string());
    std::uint64_t missing = size / 10;

    std::vector<double> hand, ours;
    for (int round = 0; round < rounds; ++round) {
        // By hand.
        std::string h = data + "/by-hand";
        fs::remove_all(h);
        fs::create_directories(h);
        for (const auto& p : par2_files)
            fs::create_hard_link(data + "/" + p, h + "/" + p);
        damaged_copy(original, h + "/set.bin", size, missing);
        auto t = std::chrono::steady_clock::now();
        bool ok = run({"par2", "repair", "-q", "-q", "--", h + "/set.par2"});
        hand.push_back(seconds_since(t));
        md5_digest got{};
        if (!ok || !file_md5(h + "/set.bin", got) || got != want) {
            std::fprintf(stderr, "par2 repair by hand failed\n");
            return 1;
        }
        fs::remove_all(h);

        // Ours.
        std::string o = data + "/ours";
        fs::remove_all(o);
        fs::create_directories(o);
        for (const auto& p : par2_files)
            fs::create_hard_link(data + "/" + p, o + "/" + p);
        damaged_copy(original, o + "/.kestrova-part-bench", size, missing);
        repair_request rq;
        rq.folder = o;
        for (const auto& p : par2_files)
            rq.par2_files.push_back(o + "/" + p);
        std::sort(rq.par2_files.begin(), rq.par2_files.end(), [](const auto& a, const auto& b) {
            return (a.find(".vol") == std::string::npos) > (b.find(".vol") == std::string::npos);
        });
        rq.incomplete.push_back({o + "/.kestrova-part-bench", 0, true});
        rq.final_path = [&](const std::string& name, std::string&) { return o + "/" + name; };
        t = std::chrono::steady_clock::now();
        repair_outcome r = repair_incomplete(rq, index);
        ours.push_back(seconds_since(t));
        if (r.placed.empty() || r.placed[0].empty() || !file_md5(r.placed[0], got) || got != want) {
            std::fprintf(stderr, "our repair failed: %s %s\n", par2_message(r.result).c_str(),
                         r.error.c_str());
            return 1;
        }
        fs::remove_all(o);
        std::printf("round %d: by hand %.2f s, ours %.2f s\n", round + 1, hand.back(), ours.back());
    }
    double ratio = median(ours) / median(hand);
    std::printf("repair of 10%% missing in %llu MiB (%llu blocks of %llu bytes): by hand %.2f s, "
                "ours %.2f s (medians of %d)\n",
                static_cast<unsigned long long>(mib),
                static_cast<unsigned long long>(index.blocks_of(index.files[0])),
                static_cast<unsigned long long>(index.block_size), median(hand), median(ours),
                rounds);
    std::printf("ratio ours / par2 repair by hand: %.2f (goal: at most 1.30) %s\n", ratio,
                ratio <= 1.3 ? "met" : "NOT MET");
    return 0;
}

// The wildcard matcher: eight stars against the longest subject a header
// record holds, and search strings as users type them against ordinary
// subjects. The direct recursion the matcher replaces is measured on short
// subjects for contrast: its cost grows with the number of ways the stars
// can split the subject.
#include "newslib.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

const std::string long_as(1599, 'A');
const std::string long_as_then_b = std::string(1598, 'A') + "B";

void BM_EightStarsNoMatch(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(match("*A*A*A*A*A*A*A*A*B", long_as.c_str()));
}
BENCHMARK(BM_EightStarsNoMatch);

void BM_EightStarsMatch(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(match("*A*A*A*A*A*A*A*A*B", long_as_then_b.c_str()));
}
BENCHMARK(BM_EightStarsMatch);

void BM_EightStarsWithClasses(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(match("*[A-C]*[AB]*[!X]*?*[^Y]*A*A*A*Z", long_as.c_str()));
}
BENCHMARK(BM_EightStarsWithClasses);

// Upper-cased subjects as the header listing hands them over.
const char* const subjects[] = {
    "HOLIDAY PICTURES [01/23] - \"BEACH_0001.JPG\" YENC (1/3)",
    "RE: WHICH NEWSREADER DO YOU USE?",
    "MY CAT SLEEPING.JPG (0/1)",
    "[ANNOUNCE] RELEASE 2.4.1 OF THE TOOLS - SOURCE AND BINARIES",
    "FS: OLD COMPUTER PARTS, CHEAP",
    "SUNSET_OVER_THE_SEA_1999_SCAN_600DPI.JPG - HIGH QUALITY (2/5)",
};

void typical(benchmark::State& state, const char* pattern)
{
    for (auto _ : state)
        for (const char* s : subjects)
            benchmark::DoNotOptimize(match(pattern, s));
    state.SetItemsProcessed(state.iterations() * static_cast<long>(std::size(subjects)));
}
BENCHMARK_CAPTURE(typical, contains_word, "*JPG*");
BENCHMARK_CAPTURE(typical, numbered_part, "*[0-9][0-9]/[0-9][0-9]*");
BENCHMARK_CAPTURE(typical, two_words, "*HOLIDAY*JPG*");
BENCHMARK_CAPTURE(typical, exact, "RE: WHICH NEWSREADER DO YOU USE?");

int recursive_match(const char* p, const char* s)
{
    if (*p == '\0' && *s == '\0')
        return 1;
    if (*p == '\0' || *s == '\0')
        return 0;
    if (*p == '?' || *p == *s)
        return recursive_match(p + 1, s + 1);
    if (*p == '*')
        return p[1] == '\0' || recursive_match(p + 1, s) || recursive_match(p, s + 1);
    return 0;
}

void BM_RecursiveEightStarsNoMatch(benchmark::State& state)
{
    std::string subject(static_cast<std::size_t>(state.range(0)), 'A');
    for (auto _ : state)
        benchmark::DoNotOptimize(recursive_match("*A*A*A*A*A*A*A*A*B", subject.c_str()));
}
BENCHMARK(BM_RecursiveEightStarsNoMatch)->Arg(16)->Arg(24)->Arg(32)->Unit(benchmark::kMillisecond);

void BM_EightStarsNoMatchShort(benchmark::State& state)
{
    std::string subject(static_cast<std::size_t>(state.range(0)), 'A');
    for (auto _ : state)
        benchmark::DoNotOptimize(match("*A*A*A*A*A*A*A*A*B", subject.c_str()));
}
BENCHMARK(BM_EightStarsNoMatchShort)->Arg(16)->Arg(24)->Arg(32);

} // namespace

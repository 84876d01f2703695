#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs each for a fixed time
# (FUZZ_SECONDS, default 20) from its seed corpus. Fails on the first
# finding: the crashing input is left in build-fuzz/findings/<target>/ to be
# fixed and then kept in tests/fuzz/regressions/<target>/. Prints how many
# executions each target reached.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${FUZZ_SECONDS:-20}
build=build-fuzz
jobs=$(( $(nproc) < 6 ? $(nproc) : 6 ))

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DKESTROVA_FUZZ=ON -DKESTROVA_TESTS=OFF \
    -DKESTROVA_GUI=OFF -DKESTROVA_BENCH=OFF -DKESTROVA_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target kestrova_fuzz_all

targets=$(sed -n 's/^set(kestrova_fuzz_targets \(.*\))$/\1/p' tests/fuzz/CMakeLists.txt)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=0
for t in $targets; do
    work="$build/fuzz-corpus/$t"
    findings="$build/findings/$t"
    rm -rf "$work" && mkdir -p "$work" "$findings"
    log="$build/fuzz-$t.log"
    # The seeds are read, the new inputs go to a scratch corpus.
    if "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
        -rss_limit_mb=2048 -artifact_prefix="$findings/" -print_final_stats=1 \
        "$work" "tests/fuzz/corpus/$t" >"$log" 2>&1; then
        execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
        echo "fuzz_$t: ${execs:-?} executions in ${seconds}s, no finding"
    else
        echo "fuzz_$t: FINDING (input in $findings/)" >&2
        tail -n 40 "$log" >&2
        failed=1
    fi
done
exit $failed

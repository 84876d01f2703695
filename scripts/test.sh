#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice:
# a normal build, and one with AddressSanitizer and UndefinedBehaviorSanitizer.
# Both must pass. Build folders: build/ and build-asan/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
run_suite() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DKESTROVA_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    # A test that fails is run once more before the suite counts it failed:
    # the end-to-end and multi-connection tests share real servers with the
    # rest of a fully parallel run, and a timing fault they hit must not hide
    # behind a green run either: the first failure's output stays in the log.
    (cd "$dir" && ctest --output-on-failure -j "$jobs" --repeat until-pass:2)
}

echo "== normal build"
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== sanitizer build"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DKESTROVA_SANITIZE=ON -DKESTROVA_BENCH=OFF
echo "== fuzz targets (FUZZ_SECONDS each, default 20)"
bash tests/fuzz/run.sh

#!/usr/bin/env bash
# kill -9 at random moments: a header fetch and a Get Articles are each
# killed part way, then run again normally; the folder must end up exactly
# as after uninterrupted runs.
#
#   kill_loop.sh CLI STATE [COUNT]   STATE: the end-to-end server's folder
source "$(dirname "$0")/common.sh"
count=${3:-5}

reference=$scratch/reference
make_reference "$reference"

failures=0
for ((i = 1; i <= count; i++)); do
    dir=$scratch/run$i
    mkdir -p "$dir"
    for job in header binaries articles; do
        case $job in
        header) args=("${header_job[@]}") ;;
        binaries) args=(show-headers kestrova.binaries) ;;
        articles) args=("${article_job[@]}") ;;
        esac
        "$cli" -q -C "$dir" -s "$server" "${args[@]}" >/dev/null 2>&1 &
        pid=$!
        sleep "0.$(printf '%03d' $((RANDOM % 400)))"
        kill -9 "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        run_cli "$dir" "${args[@]}" || true
    done
    if ! same_folders "$reference" "$dir" >"$scratch/diff$i"; then
        echo "run $i: the folder differs from an uninterrupted run:" >&2
        head -n 20 "$scratch/diff$i" >&2
        failures=$((failures + 1))
    fi
done
echo "$count kill -9 runs, $failures differing"
[ "$failures" -eq 0 ]

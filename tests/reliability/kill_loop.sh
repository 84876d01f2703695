#!/usr/bin/env bash
# kill -9 at random moments: each job is killed part way, then run again
# normally; the folder must end up as after uninterrupted runs (article
# texts: each one whole).
#
#   kill_loop.sh CLI STATE [COUNT] [KIND]   STATE: the end-to-end server's
#   folder; KIND: headers (the header fetches) or articles (Get Articles,
#   after a normal header fetch)
source "$(dirname "$0")/common.sh"
count=${3:-5}
kind=${4:-articles}
# The kill falls within about the time of one run of the job.
window=$([ "$kind" = headers ] && echo 400 || echo 200)

reference=$scratch/reference
make_reference "$reference" "$kind"

killed_run() { # DIR ARGS...: killed after a random time, then run normally
    local dir=$1
    shift
    "$cli" -q -C "$dir" -s "$server" "$@" >/dev/null 2>&1 &
    local pid=$!
    sleep "0.$(printf '%03d' $((RANDOM % window)))"
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    run_cli "$dir" "$@" || true
}

failures=0
for ((i = 1; i <= count; i++)); do
    dir=$scratch/run$i
    mkdir -p "$dir"
    if [ "$kind" = headers ]; then
        killed_run "$dir" "${header_job[@]}"
        killed_run "$dir" "${binaries_job[@]}"
    else
        run_cli "$dir" "${binaries_job[@]}"
        killed_run "$dir" "${attachment_job[@]}"
        killed_run "$dir" "${text_job[@]}"
    fi
    if ! same_folders "$reference" "$dir" >"$scratch/diff$i" ||
        ! whole_articles "$reference" "$dir" >>"$scratch/diff$i"; then
        echo "run $i: the folder differs from an uninterrupted run:" >&2
        head -n 20 "$scratch/diff$i" >&2
        failures=$((failures + 1))
    fi
done
echo "$count kill -9 runs ($kind), $failures differing"
[ "$failures" -eq 0 ]

#!/usr/bin/env bash
# A disk that fills up: a header fetch or a Get Articles into a small tmpfs
# that has too little room. Each must end with status 1 and a message giving
# the reason, keep an existing header file byte for byte, leave no file cut
# short, and a later run with room must complete the folder exactly as runs
# that never lacked it. Needs root (to mount); says so and exits 77
# (skipped) otherwise.
#
#   full_disk.sh CLI STATE [KIND]   KIND: headers or articles
source "$(dirname "$0")/common.sh"
kind=${3:-articles}

mnt=$scratch/disk
mkdir -p "$mnt"
if [ "$(id -u)" != 0 ] || ! mount -t tmpfs -o size=4m kestrova-full "$mnt" 2>/dev/null; then
    echo "full_disk.sh: cannot mount a tmpfs here (needs root): skipped"
    exit 77
fi
trap 'umount "$mnt" 2>/dev/null; rm -rf "$scratch"' EXIT

reference=$scratch/reference
make_reference "$reference" "$kind"

# Fills the disk up to all but KB kilobytes.
fill_to() { # KB
    rm -f "$mnt/filler"
    local free
    free=$(df -k --output=avail "$mnt" | tail -n 1)
    dd if=/dev/zero of="$mnt/filler" bs=1k count=$((free - $1)) status=none 2>/dev/null || true
}

failures=0
check() { # LABEL STATUS ERRFILE
    if [ "$2" -ne 1 ]; then
        echo "$1: exit status $2, not 1" >&2
        failures=$((failures + 1))
    fi
    if ! grep -q "No space left on device" "$3"; then
        echo "$1: no message with the reason:" >&2
        cat "$3" >&2
        failures=$((failures + 1))
    fi
}

dir=$mnt/work
mkdir -p "$dir"
run_cli "$dir" "${binaries_job[@]}"
old=$(find "$dir" -name kestrova.binaries.log -print -quit)
cp "$old" "$scratch/old-header"

if [ "$kind" = headers ]; then
    fill_to 40
    status=0
    run_cli "$dir" "${header_job[@]}" || status=$?
    check "header fetch" "$status" "$(err_file "$dir")"
else
    for room in 8 24; do
        fill_to $room
        status=0
        run_cli "$dir" "${attachment_job[@]}" || status=$?
        check "get articles with ${room} KB free" "$status" "$(err_file "$dir")"
        fill_to $room
        status=0
        run_cli "$dir" "${text_job[@]}" || status=$?
        check "article texts with ${room} KB free" "$status" "$(err_file "$dir")"
    done
fi
if ! cmp -s "$old" "$scratch/old-header"; then
    echo "the existing header file changed" >&2
    failures=$((failures + 1))
fi
if ! whole_articles "$reference" "$dir" >"$scratch/whole"; then
    cat "$scratch/whole" >&2
    failures=$((failures + 1))
fi

rm -f "$mnt/filler"
if [ "$kind" = headers ]; then
    run_cli "$dir" "${header_job[@]}" || true
else
    run_cli "$dir" "${attachment_job[@]}" || true
fi
if ! same_folders "$reference" "$dir" >"$scratch/diff"; then
    echo "with room again, the folder differs from runs that never lacked it:" >&2
    head -n 20 "$scratch/diff" >&2
    failures=$((failures + 1))
fi
echo "full disk ($kind): $failures failures"
[ "$failures" -eq 0 ]

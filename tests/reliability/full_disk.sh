#!/usr/bin/env bash
# A disk that fills up: a header fetch and a Get Articles into a small tmpfs
# that has too little room. Each must end with status 1 and a message giving
# the reason, keep an existing header file byte for byte, and a later run
# with room must complete the folder exactly as runs that never lacked it.
# Needs root (to mount); says so and exits 77 (skipped) otherwise.
#
#   full_disk.sh CLI STATE
source "$(dirname "$0")/common.sh"

mnt=$scratch/disk
mkdir -p "$mnt"
if [ "$(id -u)" != 0 ] || ! mount -t tmpfs -o size=4m kestrova-full "$mnt" 2>/dev/null; then
    echo "full_disk.sh: cannot mount a tmpfs here (needs root): skipped"
    exit 77
fi
trap 'umount "$mnt" 2>/dev/null; rm -rf "$scratch"' EXIT

reference=$scratch/reference
make_reference "$reference"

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
run_cli "$dir" show-headers kestrova.binaries
old=$(find "$dir" -name kestrova.binaries.log -print -quit)
cp "$old" "$scratch/old-header"

fill_to 40
status=0
run_cli "$dir" "${header_job[@]}" || status=$?
check "header fetch" "$status" "$dir.err"
fill_to 40
status=0
run_cli "$dir" "${article_job[@]}" || status=$?
check "get articles" "$status" "$dir.err"
if ! cmp -s "$old" "$scratch/old-header"; then
    echo "the existing header file changed" >&2
    failures=$((failures + 1))
fi

rm -f "$mnt/filler"
run_cli "$dir" "${header_job[@]}" || true
run_cli "$dir" "${article_job[@]}" || true
if ! same_folders "$reference" "$dir" >"$scratch/diff"; then
    echo "with room again, the folder differs from runs that never lacked it:" >&2
    head -n 20 "$scratch/diff" >&2
    failures=$((failures + 1))
fi
echo "full disk: $failures failures"
[ "$failures" -eq 0 ]

#!/usr/bin/env bash
# Runs window tests on a real X display: a private Xvfb server with
# Debian's openbox as window manager, so that windows are mapped, framed,
# focused and sized by a real window manager rather than drawn offscreen.
#
#   on-xvfb.sh TEST_PROGRAM [GTEST ARGS...]
#
# Exits 77 (skipped) when Xvfb or openbox is missing. The display number is
# the first free one Xvfb finds (-displayfd); both servers are stopped by
# the pids started here.
set -euo pipefail
program=$1
shift
command -v Xvfb >/dev/null && command -v openbox >/dev/null || { echo "Xvfb or openbox missing" >&2; exit 77; }

tmp=$(mktemp -d)
xvfb_pid=
wm_pid=
cleanup() {
    [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

exec 3>"$tmp/display"
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do
    [ -s "$tmp/display" ] && break
    sleep 0.05
done
[ -s "$tmp/display" ] || { cat "$tmp/xvfb.log" >&2; exit 1; }
export DISPLAY=:$(head -n1 "$tmp/display")

HOME=$tmp openbox --sm-disable >"$tmp/openbox.log" 2>&1 &
wm_pid=$!
sleep 0.5

export KESTROVA_TEST_ON_DISPLAY=1 QT_QPA_PLATFORM=xcb
"$program" "$@"

#!/usr/bin/env bash
# Runs window tests on a real X display: a private Xvfb server with
# Debian's openbox as window manager, so that windows are mapped, framed,
# focused and sized by a real window manager rather than drawn offscreen;
# and a private session bus with the accessibility bus on it (at-spi2-core),
# so that what a screen reader is told can be read back over AT-SPI
# (KESTROVA_TEST_ATSPI=1 says it is there).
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
bus_pid=
a11y_pid=
cleanup() {
    [ -n "$a11y_pid" ] && kill "$a11y_pid" 2>/dev/null || true
    [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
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

launcher=/usr/libexec/at-spi-bus-launcher
if command -v dbus-daemon >/dev/null && [ -x "$launcher" ]; then
    dbus-daemon --session --fork --nopidfile --print-address=3 --print-pid=4 \
        3>"$tmp/bus-address" 4>"$tmp/bus-pid"
    bus_pid=$(head -n1 "$tmp/bus-pid")
    export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$tmp/bus-address")
    "$launcher" --launch-immediately >"$tmp/a11y.log" 2>&1 &
    a11y_pid=$!
    # The bus is there once the launcher answers with its address; on a busy
    # machine that can take seconds.
    ready=0
    for _ in $(seq 400); do
        if address=$(gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
            --method org.a11y.Bus.GetAddress 2>/dev/null) && [[ $address == *unix:* ]]; then
            ready=1
            break
        fi
        sleep 0.05
    done
    [ "$ready" = 1 ] || { cat "$tmp/a11y.log" >&2; echo "on-xvfb.sh: no accessibility bus after 20 s" >&2; exit 1; }
    export KESTROVA_TEST_ATSPI=1 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1 NO_AT_BRIDGE=0
fi

export KESTROVA_TEST_ON_DISPLAY=1 QT_QPA_PLATFORM=xcb
"$program" "$@"

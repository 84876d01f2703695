#!/usr/bin/env bash
# Runs a program with a private D-Bus session and the AT-SPI accessibility
# bus on it, as a desktop session has them, with Qt's bridge to it on: a
# screen reader (here tests/gui/read_table_atspi.py, through pyatspi) then
# reads the program's windows as Orca would.
#
#   with-a11y-bus.sh PROGRAM [ARGS...]
#
# Exits 77 (skipped) when dbus-run-session, the bus launcher or pyatspi is
# missing. The launcher is stopped by the pid started here.
set -euo pipefail
launcher=/usr/libexec/at-spi-bus-launcher
command -v dbus-run-session >/dev/null && [ -x "$launcher" ] &&
    /usr/bin/python3 -c 'import pyatspi' 2>/dev/null || { echo "AT-SPI bus or pyatspi missing" >&2; exit 77; }

if [ -z "${KESTROVA_A11Y_INNER:-}" ]; then
    KESTROVA_A11Y_INNER=1 exec dbus-run-session -- bash "$0" "$@"
fi
"$launcher" --launch-immediately &
launcher_pid=$!
trap 'kill "$launcher_pid" 2>/dev/null || true' EXIT
# The bus is there once the launcher has taken its name.
for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress \
        >/dev/null 2>&1 && break
    sleep 0.05
done
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1 KESTROVA_A11Y_BUS=1
"$@"

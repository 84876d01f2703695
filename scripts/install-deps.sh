#!/usr/bin/env bash
# Installs every package the build, the tests and the sample run need, on a
# fresh Debian machine (run as root). Safe to run again: packages already
# present are left alone.
set -euo pipefail

build_pkgs=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev
            libbenchmark-dev clang-format qt6-base-dev libssl-dev zlib1g-dev)
test_pkgs=(sharutils mpack python3 openssl xvfb xauth tzdata fonts-dejavu-core)
# The window on a real X display: a window manager, and tools to drive and
# photograph it by hand.
test_pkgs+=(openbox xdotool x11-apps netpbm)
# The accessibility bus a screen reader reads the window through, and a
# reader of it (tests/gui/on-xvfb.sh, read_table_atspi.py).
test_pkgs+=(dbus-daemon dbus-bin at-spi2-core python3-pyatspi)
# The AppStream entry and the man page checked as installed.
test_pkgs+=(appstream groff-base)
# Remembered passwords in the desktop's secret store (libsecret), tested
# against gnome-keyring's Secret Service on the private session bus.
build_pkgs+=(libsecret-1-dev)
test_pkgs+=(gnome-keyring)
# The fuzz targets (tests/fuzz/run.sh): clang with libFuzzer and the sanitizers.
test_pkgs+=(clang libclang-rt-14-dev)
server_pkgs=(inn2)
# The side-by-side benchmarks (bench/compare.py): their peers and GNU time.
bench_pkgs=(mawk time coreutils util-linux python3)
# Several connections against nzbget (build/bench/ratio_connections).
bench_pkgs+=(nzbget)
# yEnc, NZB and par2: the libraries, and the tools that make and check fixtures.
build_pkgs+=(zlib1g-dev libexpat1-dev libisal-dev)
test_pkgs+=(par2 python3-yenc python3-sabyenc)
# Archives unpacked after a download (libarchive), and 7z fixtures made by
# Debian's 7zip.
build_pkgs+=(libarchive-dev)
test_pkgs+=(7zip)
# node and npm (yencode and nyuu for fixtures) may come from elsewhere; take
# Debian's only when there is no npm at all.
command -v npm >/dev/null 2>&1 || test_pkgs+=(nodejs npm)

missing=()
for p in "${build_pkgs[@]}" "${test_pkgs[@]}" "${server_pkgs[@]}" "${bench_pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# A half-configured inn2 (see below) also needs finishing.
if dpkg-query -W -f='${Status}' inn2 2>/dev/null | grep -q 'install ok half-configured\|install ok unpacked'; then
    missing+=(inn2)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq

# The maintainer scripts of inn2 and its MTA would start daemons with the
# stock configuration; keep them from starting anything while we install.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod +x "$policy"
    made_policy=1
fi
cleanup() { if [ "$made_policy" = 1 ]; then rm -f "$policy"; fi; }
trap cleanup EXIT

log=$(mktemp)
run_logged() { "$@" >>"$log" 2>&1 || { echo "failed: $*" >&2; tail -n 30 "$log" >&2; return 1; }; }
run_logged apt-get install -y -qq --no-install-recommends "${build_pkgs[@]}" "${test_pkgs[@]}" "${bench_pkgs[@]}"

# inn2's post-install script refuses a host name without a domain. Its
# configuration file comes with inn2-inews; give it a domain, then finish.
apt-get install -y -qq --no-install-recommends inn2 >>"$log" 2>&1 || true
conf=/etc/news/inn.conf
if [ -f "$conf" ]; then
    grep -q '^domain:' "$conf" || echo 'domain: localdomain' >>"$conf"
    grep -q '^pathhost:' "$conf" || echo 'pathhost: kestrova-test' >>"$conf"
fi
run_logged dpkg --configure -a
dpkg-query -W -f='${Status}' inn2 | grep -q 'install ok installed' || { echo "inn2 did not install" >&2; tail -n 30 "$log" >&2; exit 1; }

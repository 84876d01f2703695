#!/usr/bin/env bash
# get-nzb against nzbget on the same NZB from the same INN, one connection
# each, in one run (ratios, not absolute times: the machine is shared).
#
#     bench/nzb_vs_nzbget.sh BUILD_DIR [MIB] [RUNS]
#
# Makes MIB (default 200) MiB of random bytes, posts them as 750 kB yEnc
# parts made by yencode (the build's npm copy) into a private INN
# (scripts/news-server.sh), makes the NZB with kestrova-cli export-nzb,
# then times `kestrova-cli get-nzb` and `nzbget` (standalone, CRC check on,
# par2 off) RUNS times each, alternating, checking the sha256 every time.
# Prints the wall times, decoded MiB/s, peak RSS and the ratio.
set -euo pipefail
build=$(cd "$1" && pwd)
mib=${2:-200}
runs=${3:-3}
here=$(cd "$(dirname "$0")/.." && pwd)
cli=$build/cli/kestrova-cli
export NODE_PATH=$build/tests/binaries/fixtures/npm/node_modules
[ -d "$NODE_PATH/yencode" ] || { echo "build the binary fixtures first (npm yencode)" >&2; exit 1; }
command -v nzbget >/dev/null || { echo "nzbget is not installed" >&2; exit 1; }

w=$(mktemp -d /tmp/kestrova-nzbbench-XXXXXX)
chmod 755 "$w"
state=$w/inn
cleanup() { bash "$here/scripts/news-server.sh" wipe "$state" >/dev/null 2>&1 || true; rm -rf "$w"; }
trap cleanup EXIT

port=$(bash "$here/scripts/news-server.sh" start "$state")
bash "$here/scripts/news-server.sh" newgroup "$state" bench.yenc
/usr/bin/python3 -c 'import random,sys; sys.stdout.buffer.write(random.Random(7).randbytes(int(sys.argv[1])*1048576))' "$mib" >"$w/bench.bin"
want=$(sha256sum <"$w/bench.bin" | cut -d' ' -f1)
parts=$(( (mib * 1048576 + 767999) / 768000 ))
mkdir -p "$w/posts"
node "$here/tests/fixtures/make_yenc_posts.js" "$w/bench.bin" "$parts" "$w/posts/bench"
sed -i 's/^Newsgroups: kestrova.test$/Newsgroups: bench.yenc/' "$w"/posts/*.txt
for f in "$w"/posts/*.txt; do sed -i '1i Path: bench!not-for-mail' "$f"; done
ls "$w"/posts/*.txt | xargs -n 50 bash "$here/scripts/news-server.sh" post "$state"
rm -rf "$w/posts"

mkdir -p "$w/k"
"$cli" -q -C "$w/k" -s "127.0.0.1:$port" show-headers bench.yenc >/dev/null
"$cli" -q -C "$w/k" -s "127.0.0.1:$port" export-nzb bench.yenc '*' >"$w/bench.nzb"

cat >"$w/nzbget.conf" <<CONF
MainDir=$w/nzbget
DestDir=\${MainDir}/dst
InterDir=\${MainDir}/inter
NzbDir=\${MainDir}/nzb
QueueDir=\${MainDir}/queue
TempDir=\${MainDir}/tmp
LockFile=\${MainDir}/nzbget.lock
LogFile=\${MainDir}/nzbget.log
WebDir=/usr/share/nzbget/webui/
ConfigTemplate=/usr/share/nzbget/webui/nzbget.conf
Server1.Active=yes
Server1.Name=inn
Server1.Host=127.0.0.1
Server1.Port=$port
Server1.Connections=1
Server1.Encryption=no
ControlIP=127.0.0.1
ControlPort=0
ControlUsername=nzbget
ControlPassword=bench
OutputMode=log
WriteLog=none
DupeCheck=no
AppendCategoryDir=no
CrcCheck=yes
ParCheck=manual
Unpack=no
HealthCheck=none
CONF

timed() { # LABEL COMMAND... : prints "seconds peak_kib"
    local t0 t1
    shift
    t0=$(date +%s.%N)
    /usr/bin/time -f %M -o "$w/rss" "$@" >/dev/null 2>"$w/err" || { cat "$w/err" >&2; exit 1; }
    t1=$(date +%s.%N)
    echo "$(echo "$t1 - $t0" | bc) $(cat "$w/rss")"
}

k_total=0; n_total=0
for r in $(seq "$runs"); do
    rm -rf "$w/k/127.0.0.1:$port/Attachments"
    read -r kt krss < <(timed kestrova "$cli" -q -C "$w/k" -s "127.0.0.1:$port" get-nzb "$w/bench.nzb")
    got=$(sha256sum <"$w/k/127.0.0.1:$port/Attachments/bench/bench.bin" | cut -d' ' -f1)
    [ "$got" = "$want" ] || { echo "kestrova-cli: wrong sha256" >&2; exit 1; }
    rm -rf "$w/nzbget"
    read -r nt nrss < <(timed nzbget nzbget -c "$w/nzbget.conf" "$w/bench.nzb")
    got=$(sha256sum <"$w/nzbget/dst/bench/bench.bin" | cut -d' ' -f1)
    [ "$got" = "$want" ] || { echo "nzbget: wrong sha256" >&2; exit 1; }
    printf 'run %d: kestrova-cli %.2f s (%.0f MiB/s, %d KiB peak)  nzbget %.2f s (%.0f MiB/s, %d KiB peak)\n' \
        "$r" "$kt" "$(echo "$mib / $kt" | bc -l)" "$krss" "$nt" "$(echo "$mib / $nt" | bc -l)" "$nrss"
    k_total=$(echo "$k_total + $kt" | bc); n_total=$(echo "$n_total + $nt" | bc)
done
printf 'nzbget time / kestrova-cli time: %.2f (above 1: kestrova-cli faster)\n' "$(echo "$n_total / $k_total" | bc -l)"

#!/usr/bin/env bash
# The main job, start to end, on a fresh Debian machine (run as root):
# installs what is needed, builds, starts a local news server on 127.0.0.1
# with a few sample posts made by real encoders (a uuencoded file, a MIME
# article with two base64 attachments, an mpack article, a text with links),
# then shows the group's headers and gets its articles with kestrova-cli
# into the folder demo/, and shows what was saved. Then today's Usenet: a
# yEnc set posted by nyuu (npm) with par2 recovery volumes made by Debian's
# par2, one of its parts never posted, and nyuu's NZB of it: the set comes
# out repaired from only the volumes it needs, by get-articles and by
# get-nzb, and export-nzb writes an NZB of the group from the header cache.
# The server is stopped at the end, whatever happens.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

bash scripts/install-deps.sh

echo "== building (release)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target kestrova-cli
if cmake --build build --target help | grep -q '^kestrova:'; then
    cmake --build build --target kestrova
fi
cli=$top/build/cli/kestrova-cli

state=/tmp/kestrova-demo-server
group=kestrova.demo
stop_server() { bash scripts/news-server.sh stop "$state" || true; }
trap stop_server EXIT

echo "== starting a local news server (INN) on 127.0.0.1"
bash scripts/news-server.sh wipe "$state"
port=$(bash scripts/news-server.sh start "$state")
bash scripts/news-server.sh newgroup "$state" "$group" "Sample posts for Kestrova"
mapfile -t posts < <(python3 scripts/sample-posts.py "$state/posts" binaries "$group")
bash scripts/news-server.sh post "$state" "${posts[@]}"
server=127.0.0.1:$port
echo "server $server, newsgroup $group, ${#posts[@]} posts"

rm -rf demo
mkdir demo

echo
echo "== kestrova-cli -C demo -s $server show-headers $group"
"$cli" -C demo -s "$server" show-headers "$group"

echo
echo "== kestrova-cli -C demo -s $server -q --text --urls get-articles $group '*'"
"$cli" -C demo -s "$server" -q --text --urls get-articles "$group" '*'

echo
echo "== what was saved in demo/"
(cd demo && find . -type f -printf '%10s  %P\n' | sort -k2)

echo
echo "== the attachments against the files that were posted"
attachments="demo/$server/Attachments/$group"
for original in "$state/posts/$group/originals/"*; do
    name=$(basename "$original")
    if [ ! -f "$attachments/$name" ]; then
        echo "$name: not saved"
    elif cmp -s "$original" "$attachments/$name"; then
        echo "$name: identical to the file posted"
    else
        echo "$name: DIFFERS from the file posted"
    fi
done

echo
echo "== links found (demo/$server/Attachments/$group/links.html)"
[ -f "$attachments/links.html" ] && grep -o 'HREF="[^"]*"' "$attachments/links.html" | sed 's/HREF=//; s/"//g' || true

echo
echo "== today's Usenet: a yEnc set by nyuu with par2 volumes, part 2 of 4 never posted"
# The build's binary fixtures: nyuu's posts and NZB of mended.bin (400000
# bytes in 4 parts) with par2 recovery volumes of 1, 2, 4, 8, 16 and 29 blocks.
cmake --build build --target binary_fixtures >/dev/null
fixtures=$top/build/tests/binaries/fixtures
bgroup=kestrova.demo.binaries
bash scripts/news-server.sh newgroup "$state" "$bgroup" "A par2 set with a part missing"
mkdir -p "$state/posts/$bgroup"
set_posts=()
for f in "$fixtures"/posts/repair/*.txt; do
    grep -qa '"mended.bin" yEnc (2/4)' "$f" && continue
    to=$state/posts/$bgroup/$(basename "$f")
    /usr/bin/python3 - "$f" "$to" "$bgroup" <<'PY'
import sys
src, dst, group = sys.argv[1:]
data = open(src, "rb").read()
head, body = data.split(b"\n\n", 1)
lines = [l for l in head.split(b"\n") if not l.startswith((b"Path:", b"Newsgroups:"))]
lines = [b"Path: demo!not-for-mail", b"Newsgroups: " + group.encode()] + lines
open(dst, "wb").write(b"\n".join(lines) + b"\n\n" + body)
PY
    set_posts+=("$to")
done
bash scripts/news-server.sh post "$state" "${set_posts[@]}"
grep -h '^Subject:' "${set_posts[@]}" | sed 's/^/    /'

echo
echo "== kestrova-cli -C demo -s $server show-headers $bgroup"
"$cli" -C demo -s "$server" show-headers "$bgroup"
echo
echo "== kestrova-cli -C demo -s $server get-articles $bgroup '*'  (the index first, then only the volumes needed)"
"$cli" -C demo -s "$server" get-articles "$bgroup" '*' 2>&1 | grep -E '^(Saved|Fetching|demo|'"$server"')' || true
battach="demo/$server/Attachments/$bgroup"
(cd "$battach" && ls -l) | sed 's/^/    /'
cmp -s "$battach/mended.bin" "$fixtures/expected/repair/mended.bin" &&
    echo "mended.bin: repaired, identical to the file posted" ||
    echo "mended.bin: NOT repaired"

echo
echo "== kestrova-cli -C demo -s $server get-nzb demo/mended.nzb  (nyuu's NZB of the set)"
cp "$fixtures/repair.nzb" demo/mended.nzb
"$cli" -C demo -s "$server" get-nzb demo/mended.nzb 2>&1 | grep -E '^(Saved|'"$server"')' || true
cmp -s "demo/$server/Attachments/mended/mended.bin" "$fixtures/expected/repair/mended.bin" &&
    echo "Attachments/mended/mended.bin: repaired, identical to the file posted" ||
    echo "Attachments/mended/mended.bin: NOT repaired"

echo
echo "== kestrova-cli -C demo -s $server export-nzb $bgroup '*'  (from the header cache)"
"$cli" -C demo -s "$server" export-nzb "$bgroup" '*' >demo/exported.nzb
grep -E '<file |<segment ' demo/exported.nzb | head -n 6 | sed 's/^[[:space:]]*/    /'
echo "    ... ($(grep -c '<segment ' demo/exported.nzb) segments in demo/exported.nzb)"

cat <<TEXT

Done; the server has been stopped. To try the window on the same files and
the same server (the window starts in the current folder):

    bash scripts/news-server.sh start $state    # the server again, same port
    cd demo && ../build/frontend/kestrova          # on a desktop
    cd demo && xvfb-run ../build/frontend/kestrova # or without a display
    bash scripts/news-server.sh stop $state     # afterwards

In the window: server $server, newsgroup $group.
TEXT

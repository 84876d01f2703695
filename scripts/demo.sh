#!/usr/bin/env bash
# The main job, start to end, on a fresh Debian machine (run as root):
# installs what is needed, builds, starts a local news server on 127.0.0.1
# with a few sample posts made by real encoders (a uuencoded file, a MIME
# article with two base64 attachments, an mpack article, a text with links),
# then shows the group's headers and gets its articles with kestrova-cli
# into the folder demo/, and shows what was saved. The server is stopped at
# the end, whatever happens.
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

cat <<TEXT

Done; the server has been stopped. To try the window on the same files and
the same server (the window starts in the current folder):

    bash scripts/news-server.sh start $state    # the server again, same port
    cd demo && ../build/frontend/kestrova          # on a desktop
    cd demo && xvfb-run ../build/frontend/kestrova # or without a display
    bash scripts/news-server.sh stop $state     # afterwards

In the window: server $server, newsgroup $group.
TEXT

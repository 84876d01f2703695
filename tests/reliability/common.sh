# Shared by the reliability scripts: the CLI, the server of the end-to-end
# tests, a reference run, and the comparison of two working folders.
set -euo pipefail
cli=$1
state=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
port=$(bash "$here/../../scripts/news-server.sh" port "$state")
server=127.0.0.1:$port
scratch=$(mktemp -d /tmp/kestrova-reliab-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# The two jobs every script repeats: a large header fetch, and Get Articles
# of the group of real encoders' files.
header_job=(show-headers kestrova.big)
article_job=(--text --urls get-articles kestrova.binaries '*')

run_cli() { # DIR ARGS...: a normal run; its status is returned
    local dir=$1
    shift
    "$cli" -q -C "$dir" -s "$server" "$@" >/dev/null 2>"$dir.err"
}

# The folders must hold the same files with the same bytes. Temporaries of
# killed runs and the lock folder are not content.
same_folders() { # A B
    diff -r -x '.lock' -x '.*.part-*' -x '.*.new-*' "$1" "$2"
}

make_reference() { # DIR
    mkdir -p "$1"
    run_cli "$1" "${header_job[@]}"
    run_cli "$1" show-headers kestrova.binaries
    run_cli "$1" "${article_job[@]}"
}

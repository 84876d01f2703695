# Shared by the reliability scripts: the CLI, the server of the end-to-end
# tests, the jobs, reference runs, and the comparison of working folders.
set -euo pipefail
cli=$1
state=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
port=$(bash "$here/../../scripts/news-server.sh" port "$state")
server=127.0.0.1:$port
scratch=$(mktemp -d /tmp/kestrova-reliab-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# The jobs: a large header fetch, the header fetch of the group of real
# encoders' files, its attachments, and its article texts. Attachments are
# fetched with --no-duplicates, so that a rerun keeps what is there and
# fetches only what is missing: the folder must then be as after one run.
# Article texts and the links page are not made for that (a rerun numbers
# its copies, the page gains a list per run); for them what counts is that
# every file in place is whole.
header_job=(show-headers kestrova.big)
binaries_job=(show-headers kestrova.binaries)
attachment_job=(--no-duplicates get-articles kestrova.binaries '*')
text_job=(--text --no-attachments get-articles kestrova.binaries '*')

# Where a run in DIR leaves its messages: beside the scratch folder's top,
# never on the disk under test.
err_file() { # DIR
    echo "$scratch/$(basename "$1").err"
}

run_cli() { # DIR ARGS...: a normal run; its status is returned
    local dir=$1
    shift
    "$cli" -q -C "$dir" -s "$server" "$@" >/dev/null 2>"$(err_file "$dir")"
}

# The folders must hold the same files with the same bytes. Temporaries of
# killed runs, the lock folder and the article texts are not compared; the
# log's records are, without their download times.
same_folders() { # A B
    diff -r -x '.lock' -x '.*.part-*' -x '.*.new-*' -x 'log.txt' -x 'Articles' "$1" "$2" || return 1
    local a b
    for a in $(cd "$1" && find . -name log.txt); do
        b=$2/$a
        [ -f "$b" ] || { echo "missing $b"; return 1; }
        diff <(grep -v '^Downloaded: ' "$1/$a") <(grep -v '^Downloaded: ' "$b") || return 1
    done
}

# Every article text in B is byte for byte one of those in A: none is cut
# short, none is left under a hidden name.
whole_articles() { # A B
    local sums=$scratch/article-sums f
    find "$1" -path '*/Articles/*' -type f -exec md5sum {} + | cut -d' ' -f1 | sort -u >"$sums"
    while IFS= read -r -d '' f; do
        case $(basename "$f") in
        .*) echo "a hidden file is left: $f"; return 1 ;;
        esac
        if ! grep -qx "$(md5sum <"$f" | cut -d' ' -f1)" "$sums"; then
            echo "not a whole article: $f"
            return 1
        fi
    done < <(find "$2" -path '*/Articles/*' -type f -print0)
}

make_reference() { # DIR KIND (headers or articles)
    mkdir -p "$1"
    if [ "$2" = headers ]; then
        run_cli "$1" "${header_job[@]}"
    fi
    run_cli "$1" "${binaries_job[@]}"
    if [ "$2" = articles ]; then
        run_cli "$1" "${attachment_job[@]}"
        run_cli "$1" "${text_job[@]}"
    fi
}

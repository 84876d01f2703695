#!/usr/bin/env bash
# The news server of the end-to-end tests: a fresh private INN instance per
# build folder (see scripts/news-server.sh), loaded with the fixture groups.
#
#   server.sh start STATE   wipe, start, load, start the TLS readers; records
#                           the ports in STATE (port, login-port, nntps-port,
#                           starttls-port, nntps-wronghost-port, ...)
#   server.sh stop STATE    stop what start started
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scripts=$here/../../scripts
news() { bash "$scripts/news-server.sh" "$@"; }

cmd=$1
state=$2
case $cmd in
start)
    news wipe "$state"
    news start "$state" >/dev/null
    news adduser "$state" tester kestrova-test-password
    posts=$state/posts
    mkdir -p "$posts"
    load() { # GROUP DESCRIPTION KIND [ARGS...]
        local group=$1 description=$2 kind=$3
        shift 3
        news newgroup "$state" "$group" "$description"
        local files
        mapfile -t files < <(python3 "$scripts/sample-posts.py" "$posts" "$kind" "$group" "$@")
        news post "$state" "${files[@]}"
    }
    load kestrova.binaries "Files made by real encoders" binaries
    load kestrova.extend "Grows while the tests run" series 5
    load kestrova.expire "Loses articles while the tests run" series 6
    load kestrova.dates "Old and new articles" dates
    load kestrova.big "Many articles" series 3000
    load kestrova.private "Readers who logged in only" series 2
    news newgroup "$state" kestrova.empty "No articles at all"
    # Filled by the binaries tests with the build's yEnc, uuencode and par2
    # fixtures, one group per test.
    for g in shuffled cancelled damaged nzb export series nototal nzbuu repair repairnzb obfuscated archives secret connections fill; do
        news newgroup "$state" "kestrova.yenc.$g" "Binaries posted by the tests ($g)"
    done
    # Readers with TLS on the same spool, with certificates of a test CA.
    certs=$state/certs
    bash "$here/../support/make-test-certs.sh" "$certs" news
    tls() { # NAME MODE CERT
        news tls-start "$state" "$2" "$certs/$3.pem" "$certs/$3.key" >"$state/$1-port"
    }
    tls nntps nntps server
    tls starttls starttls server
    tls nntps-wronghost nntps wronghost
    tls nntps-selfsigned nntps selfsigned
    tls nntps-expired nntps expired
    ;;
stop)
    news stop "$state"
    ;;
*)
    echo "usage: server.sh start|stop STATE" >&2
    exit 2
    ;;
esac

#!/usr/bin/env bash
# A private instance of Debian's INN news server for tests and the sample
# run: its own configuration, spool, database, logs and sockets under one
# state folder, listening on 127.0.0.1 only, started without systemd and
# stopped by the pid it wrote. Several instances (one per build folder) can
# run side by side on different ports.
#
#   news-server.sh start STATE [PORT]   set up (first time) and start; prints
#                                       the port. Does nothing when already up
#   news-server.sh stop STATE           stop the instance, by its pids
#   news-server.sh wipe STATE           stop it and remove the state folder
#   news-server.sh port STATE [login]   the port of a running instance, or of
#                                       its reader that requires a login
#   news-server.sh newgroup STATE NAME [DESCRIPTION]
#   news-server.sh post STATE FILE...   inject articles (one article a file)
#   news-server.sh cancel STATE MESSAGE-ID...
#   news-server.sh expire STATE GROUP   drop cancelled articles from the
#                                       group's overview and raise its low
#                                       mark (other groups are left alone)
#   news-server.sh adduser STATE NAME PASSWORD
#   news-server.sh tls-start STATE nntps|starttls CERT KEY [PORT]
#                                       one more reader (a standalone nnrpd
#                                       on the same spool) with TLS: from the
#                                       first byte (nntps), or offering
#                                       STARTTLS; prints its port. stop ends it
#
# Readers: on the main port anyone from 127.0.0.1 may read every group except
# those whose name ends in ".private"; users added with adduser may read them
# all after AUTHINFO USER/PASS. A second reader (nnrpd on its own port) lets
# nobody in without a login.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=/usr/lib/news/bin

die() { echo "news-server.sh: $*" >&2; exit 1; }

[ $# -ge 2 ] || die "usage: news-server.sh start|stop|port|newgroup|post|cancel|expire|adduser|tls-start STATE ..."
cmd=$1
state=$2
shift 2
case $state in
/?*) ;;
*) die "STATE must be an absolute path other than /" ;;
esac

as_news() { runuser -u news -- env INNCONF="$state/etc/inn.conf" "$@"; }

pid_of() {
    local f=$state/run/${1:-innd}.pid
    [ -s "$f" ] || return 1
    local pid
    pid=$(tr -dc '0-9' <"$f")
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && { echo "$pid"; return 0; }
    return 1
}

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_port() {
    local port=$1
    for _ in $(seq 1 100); do
        if python3 - "$port" <<'PY' 2>/dev/null; then return 0; fi
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=2)
line = s.makefile("rb").readline()
s.sendall(b"QUIT\r\n")
sys.exit(0 if line[:1] == b"2" else 1)
PY
        sleep 0.1
    done
    return 1
}

set_up() {
    local port=$1
    rm -rf "$state"
    mkdir -p "$state"/{etc,db,log,run,tmp} "$state"/spool/{articles,overview,incoming,outgoing,archive}
    cp -a /etc/news/. "$state/etc/"
    rm -f "$state/etc/inn.conf"
    # The stock file with every path and the keys that matter for tests
    # replaced by ours.
    grep -v -E '^(path[a-z]*|port|bindaddress|server|domain|pathhost|artcutoff|maxartsize|localmaxartsize|nnrpdloadlimit|status|timer|doinnwatch|pgpverify|mta|initialtimeout|logipaddr):' \
        /etc/news/inn.conf >"$state/etc/inn.conf"
    cat >>"$state/etc/inn.conf" <<CONF
domain:          localdomain
pathhost:        kestrova-test
server:          127.0.0.1
bindaddress:     127.0.0.1
port:            $port
artcutoff:       0
maxartsize:      20000000
localmaxartsize: 20000000
nnrpdloadlimit:  0
status:          0
timer:           0
doinnwatch:      false
pgpverify:       false
mta:             "/bin/true %s"
initialtimeout:  30
logipaddr:       false
pathnews:        /usr/lib/news
pathbin:         /usr/lib/news/bin
pathcontrol:     /usr/lib/news/bin/control
pathfilter:      /etc/news/filter
pathetc:         $state/etc
pathdb:          $state/db
pathlog:         $state/log
pathrun:         $state/run
pathtmp:         $state/tmp
pathspool:       $state/spool
patharticles:    $state/spool/articles
pathoverview:    $state/spool/overview
pathincoming:    $state/spool/incoming
pathoutgoing:    $state/spool/outgoing
patharchive:     $state/spool/archive
pathhttp:        $state/tmp
CONF
    # No feeding peers: every connection from 127.0.0.1 gets a reader.
    : >"$state/etc/incoming.conf"
    printf 'ME:*::\n' >"$state/etc/newsfeeds"
    printf 'method tradspool {\n    newsgroups: *\n    class: 0\n}\n' >"$state/etc/storage.conf"
    printf '/remember/:11\n*:A:never:never:never\n' >"$state/etc/expire.ctl"
    : >"$state/etc/passwd"
    cat >"$state/etc/readers.conf" <<CONF
auth "anonymous" {
    hosts: "127.0.0.1, localhost, ::1"
    default: "<anonymous>"
}
auth "users" {
    hosts: "127.0.0.1, localhost, ::1"
    auth: "ckpasswd -f $state/etc/passwd"
}
access "anonymous" {
    users: "<anonymous>"
    newsgroups: "*,!*.private"
    access: R
}
access "users" {
    users: "*,!<anonymous>"
    newsgroups: "*"
    access: R
}
CONF
    cat >"$state/etc/readers-login.conf" <<CONF
auth "users" {
    hosts: "127.0.0.1, localhost, ::1"
    auth: "ckpasswd -f $state/etc/passwd"
}
access "users" {
    users: "*"
    newsgroups: "*"
    access: R
}
CONF
    cat >"$state/db/active" <<'ACTIVE'
control 0000000000 0000000001 n
control.cancel 0000000000 0000000001 n
junk 0000000000 0000000001 n
ACTIVE
    printf 'control\tVarious control messages (no posting)\ncontrol.cancel\tCancel messages (no posting)\njunk\tUnfiled articles (no posting)\n' \
        >"$state/db/newsgroups"
    : >"$state/db/active.times"
    : >"$state/db/history"
    chown -R news:news "$state"
    chmod -R u+rwX,go+rX "$state"
    (cd "$state/db" && as_news "$bin/makedbz" -i -o -s 10000)
}

case $cmd in
start)
    if pid=$(pid_of); then
        cat "$state/port"
        exit 0
    fi
    [ -x "$bin/innd" ] || bash "$here/install-deps.sh"
    [ -x "$bin/innd" ] || die "inn2 is not installed"
    port=${1:-}
    # Started before: the same port again, with the groups it holds.
    [ -n "$port" ] || [ ! -f "$state/ready" ] || port=$(cat "$state/port")
    [ -n "$port" ] || port=$(free_port)
    if [ ! -f "$state/ready" ] || [ "$(cat "$state/port" 2>/dev/null)" != "$port" ]; then
        set_up "$port"
        echo "$port" >"$state/port"
        touch "$state/ready"
    fi
    rm -f "$state/run/innd.pid" "$state/run/control" "$state/run/nntpin"
    as_news "$bin/innd" >"$state/log/innd.out" 2>&1 || { cat "$state/log/innd.out" >&2; die "innd did not start"; }
    wait_for_port "$port" || { tail -n 20 "$state/log/"* >&2 || true; die "innd does not answer on port $port"; }
    login_port=$(cat "$state/login-port" 2>/dev/null || free_port)
    echo "$login_port" >"$state/login-port"
    rm -f "$state/run/nnrpd-$login_port.pid"
    as_news "$bin/nnrpd" -D -b 127.0.0.1 -p "$login_port" -c "$state/etc/readers-login.conf"
    wait_for_port "$login_port" || die "nnrpd does not answer on port $login_port"
    echo "$port"
    ;;
stop|wipe)
    if [ -f "$state/login-port" ] && pid=$(pid_of "nnrpd-$(cat "$state/login-port")"); then
        kill "$pid" 2>/dev/null || true
    fi
    if [ -f "$state/tls-ports" ]; then
        while read -r tls_port; do
            if pid=$(pid_of "nnrpd-$tls_port"); then kill "$pid" 2>/dev/null || true; fi
        done <"$state/tls-ports"
        rm -f "$state/tls-ports"
    fi
    if ! pid=$(pid_of); then
        [ "$cmd" = wipe ] && rm -rf "$state"
        exit 0
    fi
    as_news "$bin/ctlinnd" -t 10 shutdown "tests done" >/dev/null 2>&1 || true
    for _ in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill "$pid" 2>/dev/null || true
        sleep 1
        kill -9 "$pid" 2>/dev/null || true
    fi
    [ "$cmd" = wipe ] && rm -rf "$state"
    exit 0
    ;;
port)
    pid_of >/dev/null || die "not running"
    if [ "${1:-}" = login ]; then cat "$state/login-port"; else cat "$state/port"; fi
    ;;
newgroup)
    name=$1
    description=${2:-"Test group $name"}
    as_news "$bin/ctlinnd" -s newgroup "$name" y kestrova
    printf '%s\t%s\n' "$name" "$description" >>"$state/db/newsgroups"
    ;;
post)
    batch=$(mktemp)
    for f in "$@"; do
        size=$(wc -c <"$f")
        printf '#! rnews %d\n' "$size" >>"$batch"
        cat "$f" >>"$batch"
    done
    chmod a+r "$batch"
    out=$(as_news /usr/bin/rnews -N <"$batch" 2>&1) || { rm -f "$batch"; echo "$out" >&2; die "rnews failed"; }
    rm -f "$batch"
    [ -z "$out" ] || { echo "$out" >&2; die "rnews rejected articles"; }
    ;;
cancel)
    for id in "$@"; do
        as_news "$bin/ctlinnd" -s cancel "$id"
    done
    ;;
expire)
    group=$1
    # Only this group: expireover rebuilds the overview files of each group
    # it is given, and what innd adds to a group while that runs goes into
    # the replaced files: those articles are stored and counted in active
    # but missing from the group's overview for good (XOVER never lists
    # them). Tests post to their own groups at any moment.
    printf '%s\n' "$group" | as_news "$bin/expireover" -s -f - >/dev/null
    as_news "$bin/ctlinnd" -s renumber "$group"
    ;;
tls-start)
    # nnrpd takes its TLS settings from inn.conf only, so this reader gets a
    # copy of the instance's inn.conf with the tls keys (commented out in
    # the stock file, so appending them is enough) and its own copy of the
    # certificate and key, which the news user must be able to read.
    pid_of >/dev/null || die "not running"
    [ $# -ge 3 ] || die "usage: news-server.sh tls-start STATE nntps|starttls CERT KEY [PORT]"
    mode=$1
    case $mode in
    nntps) tls_flag=-S ;;
    starttls) tls_flag= ;;
    *) die "tls-start: mode is nntps or starttls" ;;
    esac
    tls_port=${4:-$(free_port)}
    tls_dir=$state/etc/tls-$tls_port
    mkdir -p "$tls_dir"
    cp "$2" "$tls_dir/cert.pem"
    cp "$3" "$tls_dir/key.pem"
    cp "$state/etc/inn.conf" "$tls_dir/inn.conf"
    printf 'tlscertfile: %s\ntlskeyfile: %s\ntlscapath: %s\n' \
        "$tls_dir/cert.pem" "$tls_dir/key.pem" "$tls_dir" >>"$tls_dir/inn.conf"
    chown -R news:news "$tls_dir"
    chmod 755 "$tls_dir"
    chmod 600 "$tls_dir/key.pem"
    rm -f "$state/run/nnrpd-$tls_port.pid"
    (cd / && runuser -u news -- env INNCONF="$tls_dir/inn.conf" "$bin/nnrpd" -D -b 127.0.0.1 \
        -p "$tls_port" -c "$state/etc/readers.conf" $tls_flag)
    echo "$tls_port" >>"$state/tls-ports"
    for _ in $(seq 1 100); do
        pid_of "nnrpd-$tls_port" >/dev/null && break
        sleep 0.05
    done
    pid_of "nnrpd-$tls_port" >/dev/null || die "nnrpd with TLS did not start on port $tls_port"
    # Answers plain text on a STARTTLS port, TLS on an nntps port.
    if [ "$mode" = starttls ]; then
        wait_for_port "$tls_port" || die "nnrpd does not answer on port $tls_port"
    else
        for _ in $(seq 1 100); do
            printf 'QUIT\r\n' | timeout 5 openssl s_client -connect "127.0.0.1:$tls_port" -quiet -ign_eof 2>/dev/null |
                grep -q '^2' && break
            sleep 0.1
        done
    fi
    echo "$tls_port"
    ;;
adduser)
    name=$1
    password=$2
    hash=$(printf '%s' "$password" | openssl passwd -6 -stdin)
    printf '%s:%s\n' "$name" "$hash" >>"$state/etc/passwd"
    chown news:news "$state/etc/passwd"
    chmod 600 "$state/etc/passwd"
    ;;
*)
    die "unknown command $cmd"
    ;;
esac

#!/usr/bin/python3
"""What COMPRESS DEFLATE costs and gains against Debian's INN, as ratios in
one run: kestrova-cli fetches the same 100 base64 posts (3-150 kB, about
7.8 MB) over one connection and over four with compression (the default when the server
offers it) and with --no-compress, straight over loopback and through a
relay that caps the bandwidth (a LAN, a slow link); then the same for the
overview of 5,000 plain articles (text that compresses well). Each round
runs both, the order flipped every round; the tables give medians and
their ratio.

A peer client (this file, with socket and zlib, RFC 8054) fetches the same
articles over loopback with and without compression and reads the CPU time
of the nnrpd that serves it from /proc, so the table tells the server's
share of the time from the client's. The last rows time zlib on the same
data in this process at the level nnrpd deflates with (9, memLevel 9) and
at the fastest level, and the inflating.

    /usr/bin/python3 bench/compress_inn.py [--build build] [--rounds 5]
                                           [--slow-rounds 3]

Needs root (scripts/news-server.sh runs INN as the news user), Debian's
inn2 and a build with kestrova-cli. The news server's state lives in
BUILD/bench-compress-inn and is stopped at the end.
"""

import argparse
import base64
import email.utils
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
GROUP = "kestrova.compress"
ARTICLES = 100
HEADERS_GROUP = "kestrova.compress.headers"
HEADERS = 5000


def make_posts(folder):
    """100 base64 posts of random bytes, 3-150 kB each as posted."""
    rng = random.Random(8054)
    files = []
    for i in range(ARTICLES):
        size = rng.randint(3000, 150000) * 3 // 4
        body = base64.encodebytes(rng.randbytes(size)).decode()
        name = "file%03d.bin" % i
        text = (
            "Path: kestrova-test!not-for-mail\n"
            "From: poster@example.test\n"
            "Newsgroups: %s\n"
            "Subject: %s\n"
            "Date: %s\n"
            "Message-ID: <compress-%d@example.test>\n"
            "MIME-Version: 1.0\n"
            'Content-Type: application/octet-stream; name="%s"\n'
            "Content-Transfer-Encoding: base64\n"
            'Content-Disposition: attachment; filename="%s"\n'
            "\n%s" % (GROUP, name, email.utils.formatdate(), i, name, name, body)
        )
        path = os.path.join(folder, "post%03d" % i)
        with open(path, "w") as f:
            f.write(text)
        files.append(path)
    return files


class Relay:
    """Copies bytes both ways between a client and the news server, each
    direction held to `rate` bytes a second."""

    def __init__(self, upstream_port, rate):
        self.upstream_port = upstream_port
        self.rate = rate
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.upstream_port))
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self.pump, args=(server, client), daemon=True).start()
            threading.Thread(target=self.pump, args=(client, server), daemon=True).start()

    def pump(self, src, dst):
        due = time.monotonic()
        try:
            while True:
                data = src.recv(16384)
                # INN writes a reply in pieces: acknowledge at once, or each
                # last piece waits for a delayed acknowledgement.
                src.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
                if not data:
                    break
                due = max(due, time.monotonic()) + len(data) / self.rate
                pause = due - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        src.close()

    def close(self):
        self.listener.close()


def run_cli(cli, port, work, compress, connections):
    shutil.rmtree(os.path.join(work, "127.0.0.1:%d" % port, "Attachments"), ignore_errors=True)
    args = [cli, "-q", "-s", "127.0.0.1:%d" % port, "-C", work, "--connections",
            str(connections)]
    if not compress:
        args.append("--no-compress")
    start = time.perf_counter()
    subprocess.run(args + ["get-articles", GROUP, "*"], check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def run_headers(cli, port, work, compress):
    """A header file made anew: the whole overview of HEADERS_GROUP."""
    shutil.rmtree(os.path.join(work, "127.0.0.1:%d" % port), ignore_errors=True)
    args = [cli, "-q", "-s", "127.0.0.1:%d" % port, "-C", work]
    if not compress:
        args.append("--no-compress")
    start = time.perf_counter()
    subprocess.run(args + ["show-headers", HEADERS_GROUP], check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def nnrpd_cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peer_fetch(port, innd_pid, compress):
    """One connection, ARTICLE 1..N one at a time; returns (seconds, nnrpd
    CPU seconds, bytes)."""
    before = set(children(innd_pid))
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    state = {"buf": b"", "pos": 0, "in": None, "out": None}

    def line():
        while True:
            i = state["buf"].find(b"\r\n", state["pos"])
            if i >= 0:
                text = state["buf"][state["pos"]:i]
                state["pos"] = i + 2
                return text
            data = s.recv(1 << 18)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
            if not data:
                raise EOFError("the server closed the connection")
            if state["in"]:
                data = state["in"].decompress(data)
            state["buf"] = state["buf"][state["pos"]:] + data
            state["pos"] = 0

    def send(command):
        data = command.encode() + b"\r\n"
        if state["out"]:
            data = state["out"].compress(data) + state["out"].flush(zlib.Z_SYNC_FLUSH)
        s.sendall(data)

    line()  # greeting
    server = None
    for _ in range(50):
        new = set(children(innd_pid)) - before
        if new:
            server = max(new)
            break
        time.sleep(0.01)
    start = time.perf_counter()
    cpu = nnrpd_cpu(server) if server else 0.0
    if compress:
        send("COMPRESS DEFLATE")
        reply = line()
        if not reply.startswith(b"206"):
            raise RuntimeError("COMPRESS refused: %r" % reply)
        state["in"] = zlib.decompressobj(-15)
        state["out"] = zlib.compressobj(6, zlib.DEFLATED, -15)
        rest = state["buf"][state["pos"]:]
        state["buf"], state["pos"] = state["in"].decompress(rest), 0
    send("GROUP " + GROUP)
    _, _, low, high = line().split()[:4]
    total = 0
    for number in range(int(low), int(high) + 1):
        send("ARTICLE %d" % number)
        if not line().startswith(b"220"):
            raise RuntimeError("ARTICLE %d failed" % number)
        while True:
            text = line()
            if text == b".":
                break
            total += len(text) + 2
    seconds = time.perf_counter() - start
    cpu = (nnrpd_cpu(server) - cpu) if server else float("nan")
    send("QUIT")
    s.close()
    return seconds, cpu, total


def children(pid):
    out = subprocess.run(["ps", "--ppid", str(pid), "-o", "pid="], capture_output=True, text=True)
    return [int(p) for p in out.stdout.split()]


def zlib_rows(folder):
    posts = []
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            posts.append(f.read().replace(b"\n", b"\r\n"))
    size = sum(map(len, posts))
    rows = []
    for level, mem in ((9, 9), (1, 8)):
        best, packed = None, None
        for _ in range(3):
            z = zlib.compressobj(level, zlib.DEFLATED, -15, mem)
            start = time.perf_counter()
            chunks = [z.compress(p) + z.flush(zlib.Z_SYNC_FLUSH) for p in posts]
            took = time.perf_counter() - start
            best = took if best is None else min(best, took)
            packed = b"".join(chunks)
        rows.append((level, mem, best, len(packed), size, packed))
    z = zlib.decompressobj(-15)
    start = time.perf_counter()
    z.decompress(rows[0][5])
    return rows, time.perf_counter() - start


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--slow-rounds", type=int, default=3)
    args = p.parse_args()
    build = os.path.abspath(args.build)
    cli = os.path.join(build, "cli", "kestrova-cli")
    state = os.path.join(build, "bench-compress-inn")
    news = ["bash", os.path.join(ROOT, "scripts", "news-server.sh")]
    subprocess.run(news + ["wipe", state], check=True)
    port = int(subprocess.run(news + ["start", state], check=True, capture_output=True,
                              text=True).stdout.split()[-1])
    relays = []
    try:
        subprocess.run(news + ["newgroup", state, GROUP, "COMPRESS benchmark"], check=True)
        posts = os.path.join(state, "posts")
        os.makedirs(posts, exist_ok=True)
        subprocess.run(news + ["post", state] + make_posts(posts), check=True)
        subprocess.run(news + ["newgroup", state, HEADERS_GROUP, "Many plain articles"],
                       check=True)
        series = subprocess.run(["python3", os.path.join(ROOT, "scripts", "sample-posts.py"),
                                 os.path.join(state, "series"), "series", HEADERS_GROUP,
                                 str(HEADERS)], check=True, capture_output=True,
                                text=True).stdout.split()
        subprocess.run(news + ["post", state] + series, check=True)
        with open(os.path.join(state, "run", "innd.pid")) as f:
            innd = int(f.read().strip())

        work = tempfile.mkdtemp(prefix="kestrova-compress-")
        links = [("loopback", port, args.rounds)]
        for rate, label in ((10e6, "10 MB/s"), (2e6, "2 MB/s")):
            relay = Relay(port, rate)
            relays.append(relay)
            links.append((label, relay.port, args.slow_rounds))
        for label, link_port, rounds in links:
            subprocess.run([cli, "-q", "-s", "127.0.0.1:%d" % link_port, "-C", work,
                            "show-headers", GROUP], check=True, stdout=subprocess.DEVNULL)
        for connections in (1, 4):
            print("kestrova-cli get-articles, %d connection%s (each capped alike), %d base64 "
                  "posts; median of rounds" % (connections, "s" if connections > 1 else "",
                                               ARTICLES))
            print("%-10s %14s %14s %18s" % ("link", "COMPRESS s", "plain s", "COMPRESS/plain"))
            for label, link_port, rounds in links:
                times = {True: [], False: []}
                for r in range(rounds):
                    for compress in ((True, False) if r % 2 == 0 else (False, True)):
                        times[compress].append(run_cli(cli, link_port, work, compress,
                                                       connections))
                on, off = statistics.median(times[True]), statistics.median(times[False])
                print("%-10s %14.3f %14.3f %18.2f" % (label, on, off, on / off), flush=True)
            print()
        print("kestrova-cli show-headers, a header file made anew: %d overview lines" % HEADERS)
        print("%-10s %14s %14s %18s" % ("link", "COMPRESS s", "plain s", "COMPRESS/plain"))
        for label, link_port, rounds in links:
            times = {True: [], False: []}
            for r in range(rounds):
                for compress in ((True, False) if r % 2 == 0 else (False, True)):
                    times[compress].append(run_headers(cli, link_port, work, compress))
            on, off = statistics.median(times[True]), statistics.median(times[False])
            print("%-10s %14.3f %14.3f %18.2f" % (label, on, off, on / off), flush=True)
        shutil.rmtree(work, ignore_errors=True)

        print()
        print("peer client (Python socket + zlib), loopback; nnrpd's CPU time from /proc")
        print("%-10s %14s %14s %18s" % ("", "fetch s", "nnrpd CPU s", "bytes"))
        peer = {True: [], False: []}
        for r in range(args.rounds):
            for compress in ((True, False) if r % 2 == 0 else (False, True)):
                peer[compress].append(peer_fetch(port, innd, compress))
        for compress in (True, False):
            rows = peer[compress]
            print("%-10s %14.3f %14.3f %18d" % (
                "COMPRESS" if compress else "plain", statistics.median(x[0] for x in rows),
                statistics.median(x[1] for x in rows), rows[0][2]))
        on = statistics.median(x[0] for x in peer[True])
        off = statistics.median(x[0] for x in peer[False])
        print("%-10s %14.2f" % ("ratio", on / off))

        print()
        rows, inflate_s = zlib_rows(posts)
        print("zlib in this process, the same posts, a sync flush after each")
        for level, mem, seconds, packed, size, _ in rows:
            print("deflate level %d memLevel %d: %.3f s (%.0f MB/s), %.1f MB -> %.1f MB (%.0f%%)" %
                  (level, mem, seconds, size / seconds / 1e6, size / 1e6, packed / 1e6,
                   100.0 * packed / size))
        print("inflate: %.3f s (%.0f MB/s of output)" % (inflate_s, rows[0][4] / inflate_s / 1e6))
    finally:
        for relay in relays:
            relay.close()
        subprocess.run(news + ["wipe", state], check=False)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Side-by-side figures of kestrova-cli against the limit or a peer on the
same data, measured in one run: the canned server (bench/tools) answers
both, each round runs the two commands of a job one after the other (the
order flipped every round, so drift of a noisy machine falls on both), and
the table gives medians and their ratio, with the goal each ratio is held
to. Memory is the peak resident size from wait4().

    /usr/bin/python3 bench/compare.py [--build build] [--cli PATH] [--rounds 10]
                                      [--slow-rounds 3] [--only JOB ...]
                                      [--connections 4] [--before PATH]

Needs a build with the benchmarks (canned_server, raw_reader, floor_reader,
kestrova-cli),
mawk, base64, uudecode, GNU time, and /usr/bin/python3 with nntplib
(Debian's 3.11) and sabyenc3 (python3-sabyenc, the yEnc encoder of the
get-nzb jobs).
The data (about 550 MB, and 630 MB more of yEnc posts for get-nzb, made
once) lives in BUILD/bench-data.
"""

import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

NNTPLIB_OVER = r"""
import sys, warnings
warnings.simplefilter("ignore")
import nntplib
s = nntplib.NNTP("127.0.0.1", int(sys.argv[1]))
s.group(sys.argv[2])
_, overviews = s.over((1, int(sys.argv[3])))
out = sys.stdout
for number, over in overviews:
    out.write("%s\t%s\t%s\n" % (over.get(":lines", ""), over.get("date", ""),
                                over.get("subject", "")))
s.quit()
"""

NNTPLIB_LIST = r"""
import sys, warnings
warnings.simplefilter("ignore")
import nntplib
s = nntplib.NNTP("127.0.0.1", int(sys.argv[1]))
_, groups = s.descriptions("*")
out = sys.stdout
for name, text in groups.items():
    out.write("%s\t%s\n" % (name, text))
s.quit()
"""


class Runner:
    def __init__(self, args):
        self.build = os.path.abspath(args.build)
        self.cli = os.path.abspath(args.cli) if args.cli else os.path.join(
            self.build, "cli", "kestrova-cli")
        # Options only compare.py's own command line gives; a script that
        # borrows the runner (nzb_connections.py) gives neither.
        self.connections = getattr(args, "connections", 4)
        before = getattr(args, "before", None)
        self.before = os.path.abspath(before) if before else None
        self.server_bin = os.path.join(self.build, "bench", "canned_server")
        self.raw = os.path.join(self.build, "bench", "raw_reader")
        self.data = os.path.join(self.build, "bench-data")
        self.work = os.path.join(self.build, "bench-work")
        for p in (self.cli, self.server_bin, self.raw):
            if not os.access(p, os.X_OK):
                sys.exit("compare.py: %s is missing: build with -DKESTROVA_BENCH=ON" % p)
        for tool in ("mawk", "base64", "uudecode", "/usr/bin/time"):
            if not shutil.which(tool):
                sys.exit("compare.py: %s is missing (scripts/install-deps.sh)" % tool)
        # The client on one processor, the server on another, when there
        # are enough of them.
        cpus = sorted(os.sched_getaffinity(0))
        self.pin = []
        self.server_pin = []
        if shutil.which("taskset") and len(cpus) >= 4:
            self.pin = ["taskset", "-c", str(cpus[-2])]
            self.server_pin = ["taskset", "-c", str(cpus[-1])]
        self.server = None
        self.port = None
        self.helpers = []
        self.shm = None  # the tmpfs folder of the tmpfs jobs, once made

    def start_server(self):
        os.makedirs(self.data, exist_ok=True)
        self.server = subprocess.Popen(self.server_pin + [self.server_bin, self.data],
                                       stdout=subprocess.PIPE, text=True)
        line = self.server.stdout.readline().split()
        if len(line) != 2 or line[0] != "port":
            sys.exit("compare.py: the canned server did not start")
        self.port = int(line[1])

    def stop_server(self):
        for p in self.helpers:
            p.terminate()
            p.wait()
        if self.server:
            self.server.terminate()
            self.server.wait()

    def server_arg(self):
        return "127.0.0.1:%d" % self.port

    def fresh(self, name):
        path = os.path.join(self.work, name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path

    def fresh_in_memory(self, name):
        """A fresh folder NAME in a tmpfs folder of this run."""
        if self.shm is None:
            if not os.path.isdir("/dev/shm"):
                sys.exit("compare.py: no /dev/shm for the tmpfs jobs")
            self.shm = tempfile.mkdtemp(prefix="kestrova-bench-", dir="/dev/shm")
        path = os.path.join(self.shm, name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path

    def run(self, argv, cwd=None, stdout_path=os.devnull):
        """Runs one command; returns (seconds, peak RSS in KiB). The peak
        comes from GNU time, a small program that forks the command: the
        child of this Python process would count Python's own pages until
        its exec."""
        rss_file = os.path.join(self.work, "rss")
        os.makedirs(self.work, exist_ok=True)
        timed = ["/usr/bin/time", "-f", "%M", "-o", rss_file]
        with open(stdout_path, "wb") as out:
            start = time.perf_counter()
            p = subprocess.run(timed + self.pin + argv, cwd=cwd, stdout=out,
                               stderr=subprocess.DEVNULL)
            seconds = time.perf_counter() - start
        if p.returncode != 0:
            sys.exit("compare.py: %s failed (exit %d)" % (" ".join(argv), p.returncode))
        with open(rss_file) as f:
            rss = int(f.read().split()[-1])
        return seconds, rss

    def kestrova(self, folder, *command):
        return [self.cli, "-s", self.server_arg(), "-C", folder, "-q"] + list(command)

    def header_file(self, folder, group):
        return os.path.join(folder, self.server_arg(), group + ".log")


def job_fetch(r, count):
    group = "bench.headers.%d" % count

    def ours():
        folder = r.fresh("fetch")
        return r.run(r.kestrova(folder, "show-headers", group))

    def raw():
        return r.run([r.raw, str(r.port), group, str(count)])

    return ours, raw


def job_fetch_floor(r, count, memory=False):
    """The fetch against the floor of what any client keeping the header
    file must do (bench/tools/floor_reader): the same reply read with the
    same reads, a file of the same size as kestrova-cli's header file
    written, closed, read back and written to stdout, and no parsing. The
    raw reader runs in the same rounds, for the floor's own ratio to it."""
    group = "bench.headers.%d" % count
    fresh = r.fresh_in_memory if memory else r.fresh
    floor = os.path.join(r.build, "bench", "floor_reader")
    if not os.access(floor, os.X_OK):
        sys.exit("compare.py: %s is missing: build with -DKESTROVA_BENCH=ON" % floor)
    # One folder for both, made afresh for each run: one header file at a
    # time in the page cache, as in the fetch job.
    folder = fresh("fetch-floor")
    r.run(r.kestrova(folder, "show-headers", group))
    size = os.path.getsize(r.header_file(folder, group))

    def ours():
        return r.run(r.kestrova(fresh("fetch-floor"), "show-headers", group))

    def machine():
        return r.run([floor, str(r.port), group, str(count), str(size), fresh("fetch-floor")])

    def raw():
        return r.run([r.raw, str(r.port), group, str(count)])

    return ours, machine, raw


def start_relay(r, *tls):
    """A relay (bench/tools/tls_relay) in front of the canned server, plain
    or with TLS; returns (process, port)."""
    relay = os.path.join(r.build, "bench", "tls_relay")
    if not os.access(relay, os.X_OK):
        sys.exit("compare.py: %s is missing: build with -DKESTROVA_BENCH=ON" % relay)
    p = subprocess.Popen(r.server_pin + [relay, str(r.port)] + list(tls),
                         stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline().split()
    if len(line) != 2 or line[0] != "port":
        sys.exit("compare.py: the relay did not start")
    r.helpers.append(p)
    return int(line[1])


def job_fetch_tls(r, count):
    """The same fetch through a relay with TLS (nntps://) and through the
    same relay in plain text, so the two differ only in the encryption."""
    group = "bench.headers.%d" % count
    certs = os.path.join(r.data, "certs")
    subprocess.run(["bash", os.path.join(HERE, "..", "tests", "support", "make-test-certs.sh"),
                    certs], check=True)
    plain_port = start_relay(r)
    tls_port = start_relay(r, os.path.join(certs, "server.pem"),
                           os.path.join(certs, "server.key"))

    def ours():
        folder = r.fresh("fetch-tls")
        return r.run([r.cli, "-s", "nntps://127.0.0.1:%d" % tls_port, "--ca-file",
                      os.path.join(certs, "ca.pem"), "-C", folder, "-q", "show-headers", group])

    def plain():
        folder = r.fresh("fetch-plain")
        return r.run([r.cli, "-s", "127.0.0.1:%d" % plain_port, "-C", folder, "-q",
                      "show-headers", group])

    return ours, plain


def job_fetch_nntplib(r, count):
    group = "bench.headers.%d" % count
    ours, _ = job_fetch(r, count)

    def peer():
        return r.run(["/usr/bin/python3", "-c", NNTPLIB_OVER, str(r.port), group, str(count)])

    return ours, peer


def job_listing(r, count):
    group = "bench.headers.%d" % count
    folder = r.fresh("listing-%d" % count)
    r.run(r.kestrova(folder, "show-headers", group))  # the cache, made once
    header_file = r.header_file(folder, group)

    def ours():
        return r.run(r.kestrova(folder, "show-headers", group))

    def mawk():
        return r.run(["mawk", "-F", "\t", 'NR > 1 { print $2 "\t" $4 "\t" $6 }', header_file])

    return ours, mawk


def job_far(r, count):
    """The same fetch from a server 50 ms of round trip away: the pipelined
    overview ranges should hide it."""
    def ours():
        folder = r.fresh("far")
        return r.run(r.kestrova(folder, "show-headers", "bench.far.%d" % count))

    def near():
        folder = r.fresh("near")
        return r.run(r.kestrova(folder, "show-headers", "bench.headers.%d" % count))

    return ours, near


def ranges_memory(r, rounds):
    """Peak memory of a 5,000,000-header fetch (in ranges) beside that of a
    500,000-header one: memory stays flat whatever the group's size."""
    peaks = {}
    for count in (500000, 5000000):
        rss = []
        for _ in range(rounds):
            folder = r.fresh("ranges")
            rss.append(r.run(r.kestrova(folder, "show-headers",
                                        "bench.synthetic.%d" % count))[1])
        peaks[count] = max(rss) / 1024
    return peaks


def job_articles(r, encoding, group=None):
    group = group or "bench." + encoding
    body = os.path.join(r.data, "body-lf.b64" if encoding == "base64" else "body-lf.uue")
    if encoding == "base64":
        loop = 'for i in $(seq 100); do base64 -d "$0" > "$1/$i.bin" || exit 1; done'
    else:
        loop = 'for i in $(seq 100); do uudecode -o "$1/$i.bin" "$0" || exit 1; done'

    def ours():
        folder = r.fresh("articles")
        result = r.run(r.kestrova(folder, "get-articles", group, "*"))
        saved = [n for n in os.listdir(os.path.join(folder, r.server_arg(), "Attachments", group))
                 if not n.startswith(".") and n not in ("log.txt", "links.html")]
        if len(saved) != 100:
            sys.exit("compare.py: get-articles of %s saved %d files, not 100" % (group, len(saved)))
        return result

    def peer():
        folder = r.fresh("peer")
        return r.run(["sh", "-c", loop, body, folder])

    return ours, peer


def job_newsgroups(r):
    def ours():
        folder = r.fresh("newsgroups")
        return r.run(r.kestrova(folder, "list-newsgroups"))

    def peer():
        return r.run(["/usr/bin/python3", "-c", NNTPLIB_LIST, str(r.port)])

    return ours, peer


YENC_PART = 768000  # bytes of the file in each post, as posted in practice


def make_yenc_posts(data, mib):
    """MIB MiB of random bytes as one file, bench.bin, posted as yEnc parts
    encoded by sabyenc3: DATA/yenc-MIB/N.body is post N's body as the server
    sends it (CRLF, dot-stuffed, without the closing dot), bench.nzb its NZB
    and bench.bin the source. Made once; returns (folder, sha256 of the
    source)."""
    import sabyenc3
    import zlib
    folder = os.path.join(data, "yenc-%d" % mib)
    done = os.path.join(folder, "sha256")
    if os.path.exists(done):
        with open(done) as f:
            return folder, f.read().strip()
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    source = random_bytes(mib << 20)
    total = (len(source) + YENC_PART - 1) // YENC_PART
    crc = zlib.crc32(source)
    segments = []
    for n in range(1, total + 1):
        begin = (n - 1) * YENC_PART
        part = source[begin:begin + YENC_PART]
        encoded, pcrc = sabyenc3.encode(part)
        body = (b"=ybegin part=%d total=%d line=128 size=%d name=bench.bin\r\n"
                b"=ypart begin=%d end=%d\r\n" % (n, total, len(source), begin + 1,
                                                  begin + len(part)) +
                encoded + b"\r\n=yend size=%d part=%d pcrc32=%08x crc32=%08x\r\n" %
                (len(part), n, pcrc, crc))
        lines = body.split(b"\r\n")
        body = b"\r\n".join(b"." + l if l.startswith(b".") else l for l in lines)
        with open(os.path.join(folder, "%d.body" % n), "wb") as f:
            f.write(body)
        segments.append('      <segment bytes="%d" number="%d">%d.%d@yenc.bench</segment>' %
                        (len(body), n, mib, n))
    nzb = ('<?xml version="1.0" encoding="utf-8"?>\n'
           '<nzb xmlns="http://www.newzbin.com/DTD/2003/nzb">\n'
           '  <file poster="Bench &lt;bench@example.com&gt;" date="949752000" '
           'subject="bench.bin (1/%d)">\n'
           '    <groups><group>bench.yenc</group></groups>\n    <segments>\n%s\n'
           '    </segments>\n  </file>\n</nzb>\n' % (total, "\n".join(segments)))
    with open(os.path.join(folder, "bench.nzb"), "w") as f:
        f.write(nzb)
    with open(os.path.join(folder, "bench.bin"), "wb") as f:
        f.write(source)
    digest = hashlib.sha256(source).hexdigest()
    with open(done, "w") as f:
        f.write(digest + "\n")
    return folder, digest


def random_bytes(size):
    import random
    gen = random.Random(11)
    return b"".join(gen.randbytes(min(1 << 20, size - at)) for at in range(0, size, 1 << 20))


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            chunk = f.read(1 << 20)
            if not chunk:
                return h.hexdigest()
            h.update(chunk)


def job_nzb(r, mib, memory=False):
    """get-nzb of MIB MiB of yEnc posts on one connection, each run's file
    checked by sha256, against dd writing the same decoded file to disk with
    an fdatasync (get-nzb syncs each file it completes: this is the floor
    the disk sets, without network and decoding). memory: into a tmpfs
    folder (made under /dev/shm for the run, removed after it), against dd
    of the same file there: the software's own rate, without the disk."""
    folder, digest = make_yenc_posts(r.data, mib)
    nzb = os.path.join(folder, "bench.nzb")
    fresh = r.fresh_in_memory if memory else r.fresh

    def ours():
        work = fresh("nzb")
        result = r.run(r.kestrova(work, "--connections", "1", "get-nzb", nzb))
        got = os.path.join(work, r.server_arg(), "Attachments", "bench", "bench.bin")
        if not os.path.exists(got) or sha256_of(got) != digest:
            sys.exit("compare.py: get-nzb wrote a wrong bench.bin")
        return result

    def dd():
        work = fresh("nzb-dd")
        return r.run(["dd", "if=" + os.path.join(folder, "bench.bin"),
                      "of=" + os.path.join(work, "bench.bin"), "bs=1M", "status=none"] +
                     ([] if memory else ["conv=fdatasync"]))

    return ours, dd


def job_nzb_pool(r, mib):
    """get-nzb of MIB MiB of yEnc posts over the connection pool
    (--connections N to the canned server on loopback, where the network
    is no limit) against the same on one conversation (--connections 1):
    what the pool's fetchers, its held pieces and its writer cost or gain
    over one connection. With --before CLI, the same two of that build as
    well, in the same rounds."""
    folder, digest = make_yenc_posts(r.data, mib)
    nzb = os.path.join(folder, "bench.nzb")

    def get(cli, connections):
        def go():
            work = r.fresh("nzb-pool")
            argv = r.kestrova(work, "--connections", str(connections), "get-nzb", nzb)
            argv[0] = cli
            result = r.run(argv)
            got = os.path.join(work, r.server_arg(), "Attachments", "bench", "bench.bin")
            if not os.path.exists(got) or sha256_of(got) != digest:
                sys.exit("compare.py: get-nzb wrote a wrong bench.bin")
            return result
        return go

    commands = [get(r.cli, r.connections), get(r.cli, 1)]
    if r.before:
        commands += [get(r.before, r.connections), get(r.before, 1)]
    return commands


# name, what, how the job is made, rounds ("slow" ones fewer), goal
# (ratio = kestrova / other: at most `max_ratio`), peer's name.
JOBS = [
    ("fetch", "show-headers of 1,000,000 into an empty folder",
     lambda r: job_fetch(r, 1000000), "rounds", 3.0, "raw reader, 64 KiB reads"),
    ("fetch-floor", "show-headers of 1,000,000 into an empty folder",
     lambda r: job_fetch_floor(r, 1000000), "rounds", None,
     "floor: same reads, file written, read back, no parsing"),
    ("fetch-floor-tmpfs", "the same into a tmpfs folder (/dev/shm)",
     lambda r: job_fetch_floor(r, 1000000, memory=True), "rounds", None,
     "floor in the same tmpfs folder"),
    ("fetch-tls", "show-headers of 1,000,000 over TLS (nntps://, through a relay)",
     lambda r: job_fetch_tls(r, 1000000), "rounds", 1.3, "the same in plain text, same relay"),
    ("fetch-nntplib", "show-headers of 1,000,000 into an empty folder",
     lambda r: job_fetch_nntplib(r, 1000000), "slow", 1 / 20, "Python nntplib"),
    ("listing", "the same from the cache only, stdout to /dev/null",
     lambda r: job_listing(r, 1000000), "rounds", 0.5, "mawk, the same three fields"),
    ("far", "show-headers of 1,000,000 from a server 50 ms away",
     lambda r: job_far(r, 1000000), "slow", 1.2, "the same without the delay"),
    ("base64", "get-articles of 100 x 1 MiB base64",
     lambda r: job_articles(r, "base64"), "rounds", 1.0, "base64 -d, same data"),
    ("uuencode", "get-articles of 100 x 1 MiB uuencoded",
     lambda r: job_articles(r, "uuencode"), "rounds", 1.0, "uudecode, same data"),
    ("series", "get-articles of 100 x 1 MiB uuencoded whole files under counter subjects",
     lambda r: job_articles(r, "uuencode", "bench.series"), "rounds", 1.0,
     "uudecode, same data"),
    ("newsgroups", "list-newsgroups of 100,000",
     job_newsgroups, "rounds", 1 / 6, "Python nntplib"),
    ("get-nzb", "get-nzb of 200 MiB of yEnc posts, one connection",
     lambda r: job_nzb(r, 200), "slow", 2.0, "dd of the file, fdatasync"),
    ("get-nzb-tmpfs", "the same into a tmpfs folder (/dev/shm)",
     lambda r: job_nzb(r, 200, memory=True), "slow", 2.0, "dd of the file there"),
    ("get-nzb-pool", "get-nzb of 200 MiB of yEnc posts over the pool (--connections)",
     lambda r: job_nzb_pool(r, 200), "slow", None, "the same on one connection"),
]


def measure(r, make, rounds):
    """Medians' material of a job: the runs of kestrova-cli and of the other
    command, and of a third one (the raw reader beside the floor) when the
    job has one, each round in an order turned on by one place."""
    commands = make(r)
    runs = [[] for _ in commands]
    for i in range(rounds):
        order = list(range(len(commands)))
        order = order[i % len(order):] + order[:i % len(order)]
        for k in order:
            runs[k].append(commands[k]())
    return runs


def median(pairs, k=0):
    return statistics.median(p[k] for p in pairs)


def nzb_memory(r, rounds):
    """Peak memory of get-nzb of 200 and 400 MiB, and the decoded output
    rate at each size."""
    out = {}
    for mib in (200, 400):
        ours, _ = job_nzb(r, mib)
        runs = [ours() for _ in range(rounds)]
        out[mib] = (max(p[1] for p in runs) / 1024, (mib << 20) / median(runs) / 1e6)
    return out


def memory_and_growth(r, rounds):
    """Peak memory of the fetch and the listing at 2,000,000 headers, and how
    time per header grows from 1,000,000 to 2,000,000."""
    rows = []
    per = {}
    for count in (1000000, 2000000):
        fetch = []
        listing = []
        for _ in range(rounds):
            folder = r.fresh("memory")
            fetch.append(r.run(r.kestrova(folder, "show-headers", "bench.headers.%d" % count)))
            listing.append(r.run(r.kestrova(folder, "show-headers", "bench.headers.%d" % count)))
        per[count] = (median(fetch) / count, median(listing) / count)
        if count == 2000000:
            rows.append(("fetch of 2,000,000: peak RSS", max(p[1] for p in fetch) / 1024))
            rows.append(("listing of 2,000,000: peak RSS", max(p[1] for p in listing) / 1024))
    growth = (per[2000000][0] / per[1000000][0], per[2000000][1] / per[1000000][1])
    return rows, growth


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--cli", help="another kestrova-cli to measure (an older build)")
    ap.add_argument("--connections", type=int, default=4,
                    help="get-nzb-pool: the connections of the pool (default 4)")
    ap.add_argument("--before", help="get-nzb-pool: an older kestrova-cli measured beside")
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--slow-rounds", type=int, default=3)
    ap.add_argument("--only", nargs="*", help="job names: " +
                    ", ".join([j[0] for j in JOBS] + ["memory", "ranges", "nzb-memory"]))
    args = ap.parse_args()
    r = Runner(args)
    r.start_server()
    results = []
    try:
        for name, what, make, kind, goal, peer in JOBS:
            if args.only and name not in args.only:
                continue
            rounds = args.rounds if kind == "rounds" else args.slow_rounds
            runs = measure(r, make, rounds)
            a, b = runs[0], runs[1]
            results.append((name, what, peer, median(a), median(b), goal, rounds))
            print("%-14s kestrova-cli %8.3f s   %-28s %8.3f s   (%d rounds)" %
                  (name, median(a), peer, median(b), rounds), flush=True)
            if len(runs) == 4:
                # The older build's pool and one connection, same rounds.
                results.append((name + "-before", "the same, the --before build", peer,
                                median(runs[2]), median(runs[3]), None, rounds))
                print("%-14s before       %8.3f s   %-28s %8.3f s   (%d rounds)" %
                      (name, median(runs[2]), peer, median(runs[3]), rounds), flush=True)
            elif len(runs) > 2:
                # The floor against the raw reader of the same rounds.
                results.append((name + "-raw", "the floor itself (%s)" % what, "raw reader",
                                median(b), median(runs[2]), None, rounds))
                print("%-14s floor        %8.3f s   %-28s %8.3f s   (%.2fx)" %
                      (name, median(b), "raw reader", median(runs[2]),
                       median(b) / median(runs[2])), flush=True)
        memory = None
        if not args.only or "memory" in args.only:
            memory = memory_and_growth(r, args.slow_rounds)
        ranges = None
        if not args.only or "ranges" in args.only:
            ranges = ranges_memory(r, args.slow_rounds)
        nzbmem = None
        if not args.only or "nzb-memory" in args.only:
            nzbmem = nzb_memory(r, args.slow_rounds)
    finally:
        r.stop_server()
        shutil.rmtree(r.work, ignore_errors=True)
        if r.shm:
            shutil.rmtree(r.shm, ignore_errors=True)

    print()
    print("| job | kestrova-cli | limit or peer in the same run | ratio | goal | met |")
    print("|---|---|---|---|---|---|")
    for name, what, peer, ours, other, goal, rounds in results:
        ratio = ours / other
        if goal is None:
            # Informational: how far the machine's own floor lies.
            who, whom = ("floor", "raw reader") if name.endswith("-raw") else (
                ("pool", "one connection") if name.startswith("get-nzb-pool") else
                ("kestrova-cli", "floor"))
            print("| %s | %.3f s | %s: %.3f s | %s = %.2fx %s | — | — |" %
                  (what, ours, peer, other, who, ratio, whom))
            continue
        if goal >= 1:
            ratio_text = "%.2fx the time" % ratio
            goal_text = "at most %gx" % goal
        elif ratio < 1:
            ratio_text = "%.1fx faster" % (1 / ratio)
            goal_text = "at least %.0fx faster" % (1 / goal)
        else:
            ratio_text = "%.1fx slower" % ratio
            goal_text = "at least %.0fx faster" % (1 / goal)
        extra = ""
        if name == "listing":
            extra = " (%.1f M lines/s)" % (1.0 / ours)
        if name in ("get-nzb", "get-nzb-tmpfs"):
            extra = " (%.0f MB/s decoded, goal 1000)" % ((200 << 20) / ours / 1e6)
        print("| %s | %.3f s%s | %s: %.3f s | %s | %s | %s |" %
              (what, ours, extra, peer, other, ratio_text, goal_text,
               "yes" if ratio <= goal else "no"))
    if memory:
        rows, growth = memory
        for label, mib in rows:
            print("| %s | %.1f MiB | limit 8 MiB | %.2f of it | under 8 MiB | %s |" %
                  (label, mib, mib / 8, "yes" if mib < 8 else "no"))
        print("| time per header, 2,000,000 over 1,000,000 | fetch %.2f, listing %.2f | "
              "linear: 1.00 | | | |" % growth)
    if ranges:
        ratio = ranges[5000000] / ranges[500000]
        print("| fetch of 5,000,000 in ranges: peak RSS | %.1f MiB | 500,000: %.1f MiB | "
              "%.2fx | within 1.10x | %s |" % (ranges[5000000], ranges[500000], ratio,
                                               "yes" if ratio <= 1.10 else "no"))


    if nzbmem:
        for mib in (200, 400):
            peak, rate = nzbmem[mib]
            print("| get-nzb of %d MiB: peak RSS | %.1f MiB (%.0f MB/s decoded) | limit 64 MB |"
                  " %.2f of it | under 64 MB | %s |" % (mib, peak, rate, peak * 1.048576 / 64,
                                                       "yes" if peak * 1.048576 < 64 else "no"))
        ratio = nzbmem[400][0] / nzbmem[200][0]
        print("| get-nzb peak RSS, 400 MiB over 200 MiB | %.2fx | flat: 1.00 | | within 1.10x |"
              " %s |" % (ratio, "yes" if ratio <= 1.10 else "no"))


if __name__ == "__main__":
    main()

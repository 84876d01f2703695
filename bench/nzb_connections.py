#!/usr/bin/python3
"""get-nzb over several connections to a far, capped provider, and with a
fill server, as ratios measured in one run.

The canned server (bench/tools/canned_server) serves the 200 MiB of yEnc
posts that bench/compare.py makes with sabyenc3; a relay
(bench/tools/slow_relay) in front of it adds 20 ms of round trip and caps
each connection at 8 MB/s, as a provider caps its connections. Each run
gets the same NZB into a fresh folder; every file is checked by sha256.

    /usr/bin/python3 bench/nzb_connections.py [--build build] [--cli PATH]
                                              [--mib 200] [--counts 1,4,8,16]
                                              [--rounds 1] [--no-nzbget]

Rows: kestrova-cli at each connection count against itself at 1 (the goals:
8 connections at least 6.5x faster, 16 at least 12x); against nzbget
(Debian's) with the same count on the same NZB through the same relay, both
whole-process times (nzbget's fixed sleeps are part of what its users wait
for); a primary that lacks every fifth segment (20%) with a complete fill
server behind it, against the complete server alone (within 1.3x); the
peak resident memory at 16 connections (under 64 MiB). Neither program is
pinned to a processor: nzbget uses threads, the relay one per direction.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import compare  # noqa: E402  (the runner, the yEnc posts, sha256)

ONE_WAY_MS = 10
MBYTES_PER_SECOND = 8


class Far:
    """A canned server (optionally lacking every K-th post) behind a relay."""

    def __init__(self, r, lack=0):
        argv = [r.server_bin, r.data] + (["--lack", str(lack)] if lack else [])
        self.server = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
        self.server_port = self._port(self.server, "canned_server")
        relay_bin = os.path.join(r.build, "bench", "slow_relay")
        self.relay = subprocess.Popen(
            [relay_bin, str(self.server_port), str(ONE_WAY_MS), str(MBYTES_PER_SECOND)],
            stdout=subprocess.PIPE, text=True)
        self.port = self._port(self.relay, "slow_relay")

    @staticmethod
    def _port(p, what):
        line = p.stdout.readline().split()
        if len(line) != 2 or line[0] != "port":
            sys.exit("nzb_connections.py: %s did not start" % what)
        return int(line[1])

    def name(self):
        return "127.0.0.1:%d" % self.port

    def stop(self):
        for p in (self.relay, self.server):
            p.terminate()
            p.wait()


def nzbget_conf(folder, servers, connections):
    """A configuration under which nzbget does only what get-nzb does
    (CRC check, no par2, no unpack), with `servers` as levels 0, 1, ..."""
    lines = ["MainDir=" + folder, "DestDir=${MainDir}/dst", "InterDir=${MainDir}/inter",
             "NzbDir=${MainDir}/nzb", "QueueDir=${MainDir}/queue", "TempDir=${MainDir}/tmp",
             "LockFile=${MainDir}/nzbget.lock", "LogFile=${MainDir}/nzbget.log",
             "WebDir=/usr/share/nzbget/webui/",
             "ConfigTemplate=/usr/share/nzbget/webui/nzbget.conf", "ControlPort=0",
             "OutputMode=log", "WriteLog=none", "CrcCheck=yes", "DupeCheck=no",
             "ParCheck=manual", "ParRepair=no", "ParScan=limited", "ParRename=no",
             "RarRename=no", "DirectRename=no", "Unpack=no", "DirectUnpack=no",
             "HealthCheck=none", "NzbDirInterval=0", "DiskSpace=0", "AppendCategoryDir=no"]
    for i, far in enumerate(servers, 1):
        lines += ["Server%d.Active=yes" % i, "Server%d.Name=far%d" % (i, i),
                  "Server%d.Host=127.0.0.1" % i, "Server%d.Port=%d" % (i, far.port),
                  "Server%d.Connections=%d" % (i, connections), "Server%d.Encryption=no" % i,
                  "Server%d.Level=%d" % (i, i - 1)]
    path = os.path.join(folder, "nzbget.conf")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--cli")
    ap.add_argument("--mib", type=int, default=200)
    ap.add_argument("--counts", default="1,4,8,16")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--no-nzbget", action="store_true")
    args = ap.parse_args()
    r = compare.Runner(argparse.Namespace(build=args.build, cli=args.cli))
    r.pin = []  # see above: nothing pinned
    counts = [int(n) for n in args.counts.split(",")]
    if not args.no_nzbget and not os.access("/usr/bin/nzbget", os.X_OK):
        sys.exit("nzb_connections.py: /usr/bin/nzbget is missing (scripts/install-deps.sh)")

    print("making %d MiB of yEnc posts (once)..." % args.mib, flush=True)
    os.makedirs(r.data, exist_ok=True)
    folder, digest = compare.make_yenc_posts(r.data, args.mib)
    nzb = os.path.join(folder, "bench.nzb")
    full = Far(r)
    lacking = Far(r, lack=5)

    failed = []

    def check(path, who):
        if not os.path.exists(path) or compare.sha256_of(path) != digest:
            failed.append("%s wrote a wrong or no bench.bin (%s)" % (who, path))
            print("  " + failed[-1], flush=True)
            return False
        return True

    def ours(servers, n):
        work = r.fresh("nzb-conn")
        argv = [r.cli, "-q", "-C", work, "--connections", str(n)]
        for far in servers:
            argv += ["-s", far.name()]
        seconds, rss = r.run(argv + ["get-nzb", nzb])
        if not check(os.path.join(work, servers[0].name(), "Attachments", "bench", "bench.bin"),
                     "kestrova-cli"):
            return float("nan"), rss
        return seconds, rss

    def theirs(servers, n):
        work = r.fresh("nzb-conn-nzbget")
        seconds, rss = r.run(["/usr/bin/nzbget", "-c", nzbget_conf(work, servers, n), nzb])
        if not check(os.path.join(work, "dst", "bench", "bench.bin"), "nzbget"):
            return float("nan"), rss
        return seconds, rss

    def median(runs):
        return statistics.median(s for s, _ in runs), max(m for _, m in runs)

    times = {}
    try:
        for n in counts:
            k = [ours([full], n) for _ in range(args.rounds)]
            times[("kestrova", n)] = median(k)
            print("kestrova-cli, %2d connections: %6.2f s, peak %5.1f MiB" %
                  (n, times[("kestrova", n)][0], times[("kestrova", n)][1] / 1024), flush=True)
            if not args.no_nzbget:
                t = [theirs([full], n) for _ in range(args.rounds)]
                times[("nzbget", n)] = median(t)
                print("nzbget,       %2d connections: %6.2f s" % (n, times[("nzbget", n)][0]),
                      flush=True)
        fill_n = 8 if 8 in counts else counts[-1]
        f = [ours([lacking, full], fill_n) for _ in range(args.rounds)]
        times[("fill", fill_n)] = median(f)
        print("kestrova-cli, primary lacking 20%% + fill server, %d connections each: %6.2f s" %
              (fill_n, times[("fill", fill_n)][0]), flush=True)
    finally:
        full.stop()
        lacking.stop()
        shutil.rmtree(r.work, ignore_errors=True)

    def row(what, value, goal, at_least=True):
        met = value == value and (value >= goal if at_least else value <= goal)
        print("| %s | %.2f | %s %.2f | %s |" % (what, value, ">=" if at_least else "<=", goal,
                                                  "met" if met else "NOT met"))

    print("\n| get-nzb of %d MiB, 20 ms round trip, %d MB/s a connection | ratio | goal | |" %
          (args.mib, MBYTES_PER_SECOND))
    print("|---|---|---|---|")
    one = times.get(("kestrova", 1))
    for n in counts:
        if one and n > 1:
            goal = {8: 6.5, 16: 12.0}.get(n, 0.8 * n)
            row("%d connections against 1, speed-up" % n, one[0] / times[("kestrova", n)][0],
                goal)
    for n in counts:
        if ("nzbget", n) in times:
            row("nzbget time / kestrova-cli time, %d connections" % n,
                times[("nzbget", n)][0] / times[("kestrova", n)][0], 1.0)
    if ("kestrova", fill_n) in times:
        row("lacking primary + fill / one complete server, %d connections" % fill_n,
            times[("fill", fill_n)][0] / times[("kestrova", fill_n)][0], 1.3, at_least=False)
    top = max(counts)
    row("peak RSS at %d connections, MiB" % top, times[("kestrova", top)][1] / 1024, 64,
        at_least=False)
    if failed:
        print("\nruns that wrote a wrong file (their rows read nan):")
        for f in failed:
            print("  " + f)
        sys.exit(1)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Runs bench_wan over shapes, peer counts and set-ups and prints the table (markdown) with the
median of --repeat runs per row; every run's RESULT line goes to stderr as it comes.

    python3 -B bench/wan/table.py [--shapes abcd] [--peers 1,10]
        [--setups browser-offers,node-offers] [--browser chromium] [--repeat 1] [--seconds 15]
        [--builds DIR[,DIR...]]

With --repeat above 1 each row also lists every run's ratio, so that a median over few runs shows
its spread: on a lossy shape a short run moves few segments, and one more or less swings it.
With --builds (build directories, e.g. one before a change and one after) every combination runs
on each build in turn, run by run, so that the builds compare under the same load; each build
gets its own rows.

A second table gives, per row, what crossed the link: the bytes that left the node's side per
second as frames with every header (the node side's interface counters, which is what the link's
rate limit counts), as a share of the link's rate where it has one, beside the payload rate; the
limit the one-segment-after-another pattern puts on a single far peer (a round trip idle per
segment); and the node's SCTP retransmissions per MiB served.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = os.environ.get("EDGESEED_BUILD_DIR",
                           os.path.join(HERE, "..", "..", "build"))
SHAPES = {"a": "40 ms", "b": "100 ms, ±5 ms, 0.5 % loss", "c": "60 ms, 2.5 MB/s, 100 frames",
          "d": "40 ms, IPv6 only"}


def bench_of(build_dir):
    return os.path.join(build_dir, "bench", "wan", "bench_wan")


def one(bench, shape, peers, setup, a):
    argv = [bench, "--shape", shape, "--peers", str(peers), "--setup", setup, "--browser", a.browser,
            "--seconds", str(a.seconds)]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=a.seconds * 4 + 900)
    for line in r.stdout.splitlines():
        if line.startswith("RESULT "):
            print(line, file=sys.stderr, flush=True)
            return json.loads(line[len("RESULT "):])
    print("bench_wan %s failed (%d): %s" % (" ".join(argv[1:]), r.returncode,
                                             (r.stderr or r.stdout)[-600:]), file=sys.stderr, flush=True)
    return None


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--shapes", default="abcd")
    p.add_argument("--peers", default="1,10")
    p.add_argument("--setups", default="browser-offers,node-offers")
    p.add_argument("--browser", default="chromium")
    p.add_argument("--repeat", type=int, default=1)
    p.add_argument("--seconds", type=float, default=15)
    p.add_argument("--builds", default="", help="build directories to alternate, comma-separated")
    a = p.parse_args()
    builds = [b for b in a.builds.split(",") if b] or [BUILD_DIR]
    label = lambda b: "" if len(builds) == 1 else " [%s]" % os.path.basename(os.path.normpath(b))  # noqa: E731
    spread = a.repeat > 1
    rows = []
    print("| shape | peers | set-up | node MB/s | reference MB/s | ratio |%s intact node / ref | "
          "CPU ms/MiB | loop share |" % (" ratio of each run |" if spread else ""))
    print("|---|---|---|---|---|---|%s---|---|---|" % ("---|" if spread else ""))
    for shape in a.shapes:
        for peers in [int(x) for x in a.peers.split(",")]:
            for setup in a.setups.split(","):
                runs = {b: [] for b in builds}
                for _ in range(a.repeat):
                    for b in builds:
                        r = one(bench_of(b), shape, peers, setup, a)
                        if r:
                            runs[b].append(r)
                for b in builds:
                    name = "%s (%s)%s" % (shape, SHAPES[shape], label(b))
                    rs = runs[b]
                    if not rs:
                        print("| %s | %d | %s | failed | | |%s | | |" % (name, peers, setup,
                                                                         " |" if spread else ""))
                        continue
                    med = lambda k, rs=rs: statistics.median(r.get(k, 0) for r in rs)  # noqa: E731
                    intact = "%d/%d / %d/%d" % (sum(r["node_intact"] for r in rs),
                                                sum(r["node_segments"] for r in rs),
                                                sum(r["ref_intact"] for r in rs),
                                                sum(r["ref_segments"] for r in rs))
                    stalled = sum(r.get("node_stalled", 0) for r in rs)
                    if stalled:
                        intact += " (node: %d peer(s) lost: %s)" % (
                            stalled, "; ".join(r["node_lost"] for r in rs if r.get("node_lost")))
                    each = (" %s |" % ", ".join("%.2f" % r["ratio"] for r in rs)) if spread else ""
                    print("| %s | %d | %s | %.2f | %.2f | %.2f |%s %s | %.0f | %.0f %% |" % (
                        name, peers, setup, med("node_MBps"), med("ref_MBps"), med("ratio"), each,
                        intact, med("cpu_ms_per_MiB"), med("loop_share") * 100), flush=True)
                    rows.append((name, peers, setup, med))
    print()
    print("| shape | peers | set-up | node payload MB/s | node on the wire MB/s | reference on the "
          "wire MB/s | link fill node / ref | one peer's pattern allows | node retransmitted "
          "chunks per MiB (fast) | node retransmission timeouts per MiB |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for name, peers, setup, med in rows:
        fill = ("%.0f %% / %.0f %%" % (med("node_fill") * 100, med("ref_fill") * 100)
                if med("link_Bps") > 0 else "no rate limit")
        bound = "%.0f %%" % (med("pattern_bound") * 100) if med("pattern_bound") > 0 else ""
        print("| %s | %d | %s | %.2f | %.2f | %.2f | %s | %s | %.1f (%.1f) | %.2f |" % (
            name, peers, setup, med("node_MBps"), med("node_wire_MBps"), med("ref_wire_MBps"), fill,
            bound, med("sctp_retrans_per_MiB"), med("sctp_fast_retrans_per_MiB"),
            med("sctp_timeouts_per_MiB")), flush=True)


if __name__ == "__main__":
    main()

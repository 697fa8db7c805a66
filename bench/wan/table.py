#!/usr/bin/env python3
"""Runs bench_wan over shapes, peer counts and set-ups and prints the table (markdown) with the
median of --repeat runs per row; every run's RESULT line goes to stderr as it comes.

    python3 -B bench/wan/table.py [--shapes abcd] [--peers 1,10]
        [--setups browser-offers,node-offers] [--browser chromium] [--repeat 1] [--seconds 15]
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
BENCH = os.path.join(BUILD_DIR, "bench", "wan", "bench_wan")
SHAPES = {"a": "40 ms", "b": "100 ms, ±5 ms, 0.5 % loss", "c": "60 ms, 2.5 MB/s, 100 frames",
          "d": "40 ms, IPv6 only"}


def one(shape, peers, setup, a):
    argv = [BENCH, "--shape", shape, "--peers", str(peers), "--setup", setup, "--browser", a.browser,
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
    a = p.parse_args()
    print("| shape | peers | set-up | node MB/s | reference MB/s | ratio | intact node / ref | "
          "CPU ms/MiB | loop share |")
    print("|---|---|---|---|---|---|---|---|---|")
    for shape in a.shapes:
        for peers in [int(x) for x in a.peers.split(",")]:
            for setup in a.setups.split(","):
                runs = [r for r in (one(shape, peers, setup, a) for _ in range(a.repeat)) if r]
                if not runs:
                    print("| %s (%s) | %d | %s | failed | | | | | |" % (shape, SHAPES[shape], peers, setup))
                    continue
                med = lambda k: statistics.median(r[k] for r in runs)  # noqa: E731
                intact = "%d/%d / %d/%d" % (sum(r["node_intact"] for r in runs),
                                            sum(r["node_segments"] for r in runs),
                                            sum(r["ref_intact"] for r in runs),
                                            sum(r["ref_segments"] for r in runs))
                stalled = sum(r.get("node_stalled", 0) for r in runs)
                if stalled:
                    intact += " (node: %d peer(s) lost: %s)" % (
                        stalled, "; ".join(r["node_lost"] for r in runs if r.get("node_lost")))
                print("| %s (%s) | %d | %s | %.2f | %.2f | %.2f | %s | %.0f | %.0f %% |" % (
                    shape, SHAPES[shape], peers, setup, med("node_MBps"), med("ref_MBps"), med("ratio"),
                    intact, med("cpu_ms_per_MiB"), med("loop_share") * 100), flush=True)


if __name__ == "__main__":
    main()

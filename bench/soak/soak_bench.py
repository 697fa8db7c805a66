#!/usr/bin/env python3
"""Honest churn: the whole daemon serving browsers that keep coming and going. 20 browser peers
(one headless Chromium page) each join their torrent through the tracker, fetch every segment of
it (4 of 64 KiB), close their connection, wait 2-5 s and join again under a new peer id, for 10
minutes. The daemon's RSS, open descriptors and threads are read when no browser holds a
connection: after the first minute the browsers finish their round and wait until the figures
are read (the level after the first minute), then go on; at the end they leave (the level at
the end). Meanwhile the figures are sampled every 5 s (medians of minute 2 and of the last
minute: the level while serving, which moves with how many connections are open at the
instant).

    ninja -C build edgeseed devinfo-sim footprint_store
    tests/harness/browser/netns-run python3 bench/soak/soak_bench.py [seconds=600] [browsers=20]

Prints the figures and "soak: PASS" when every figure at the end is within 5 % of its level
after the first minute (exit status 1 otherwise).
"""
import hashlib
import json
import os
import re
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "scale"))
import scale_scene  # noqa: E402
from scale_scene import ScaleRun, proc_figures, resource_url  # noqa: E402

SEGMENTS = 4
SEGMENT_BYTES = 64 * 1024
SAMPLE_SECONDS = 5
QUIET_SECONDS = 15  # a closed connection's layers are freed in a later loop turn
TOLERANCE = 0.05
CHURN = os.path.join(HERE, "churn.mjs")


def figures(pid):
    f = proc_figures(pid)
    return {"rss_kib": f["VmRSS"], "fds": f["fds"],
            "threads": len(os.listdir("/proc/%d/task" % pid))}


def level(samples, start, end):
    """Median of each figure over the samples taken from start to end seconds."""
    window = [s for t, s in samples if start <= t < end]
    return {k: statistics.median(s[k] for s in window) for k in window[0]} if window else None


def quiet(n, pid, churn, pause):
    """The figures once no browser holds a connection and the closed ones are freed."""
    open(pause, "w").close()
    churn.wait_for(r"^PAUSED", 120)
    time.sleep(QUIET_SECONDS)
    out = figures(pid)
    os.remove(pause)
    return out


def log(text):
    print("soak: " + text, flush=True)


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 600
    browsers = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    scale_scene.SEGMENTS, scale_scene.SEGMENT_BYTES = SEGMENTS, SEGMENT_BYTES
    # A torrent of its own for every browser: a browser's offer then reaches only the node, never
    # another browser of the page that is joining the same swarm at that moment.
    resources = browsers
    with ScaleRun(resources, 4096, announce_timeout=300) as run:
        n = run.node
        pid = n.daemon.pid
        assert n.request("svrConfSet", {"stun": run.stun, "tracker": run.tracker_url})["code"] == 200
        assert n.request("enabledConfSet", {"enabled": True}, timeout=120)["code"] == 200
        t0 = time.monotonic()
        while run.announces() < resources and time.monotonic() - t0 < 120:
            time.sleep(1)
        assert run.announces() >= resources, "the node announced %d of %d" % (run.announces(), resources)
        time.sleep(10)
        idle_before = figures(pid)
        log("idle before the churn: %s" % idle_before)

        torrents = []
        for k in range(resources):
            url = resource_url(k)
            torrents.append({"infoHash": hashlib.sha1(("2" + url).encode()).hexdigest(),
                             "segments": ["%s+%d" % (url, i) for i in range(1, SEGMENTS + 1)]})
        stop = os.path.join(n.scene.dir, "churn.stop")
        pause = os.path.join(n.scene.dir, "churn.pause")
        churn = n.scene.spawn(["node", CHURN, json.dumps({
            "trackerUrl": run.tracker_url, "torrents": torrents, "slots": browsers,
            "staggerMs": 250, "pauseMs": [2000, 5000], "pauseFile": pause, "stopFile": stop})])
        start = time.monotonic()
        samples, state, quiet_first = [], {}, None
        while time.monotonic() - start < seconds:
            time.sleep(SAMPLE_SECONDS)
            assert n.daemon.alive(), "the node died"
            samples.append((time.monotonic() - start, figures(pid)))
            if len(samples) % 12 == 0:
                log("%4.0f s: %s" % (samples[-1][0], samples[-1][1]))
            if quiet_first is None and samples[-1][0] >= 60:
                quiet_first = quiet(n, pid, churn, pause)
                log("after the first minute, no connection open: %s" % quiet_first)
        open(stop, "w").close()
        line = churn.wait_for(r"^(DONE|ERROR) ", 180)
        assert line.startswith("DONE"), line
        state = json.loads(line.split(" ", 1)[1])
        churn.kill()
        time.sleep(QUIET_SECONDS)
        quiet_end = figures(pid)
        alive = n.daemon.alive()
        # The node's own word on the churn: its warnings and errors, by kind.
        kinds = {}
        for l in n.log().splitlines():
            m = re.search(r' level=(warning|error) msg="(.{0,60})', l)
            if m:
                key = re.sub(r"[0-9a-f]{8,}|\d+", "N", m.group(1) + " " + m.group(2))
                kinds[key] = kinds.get(key, 0) + 1

    first = level(samples, 60, 120)
    last = level(samples, seconds - 60, seconds + 1)
    ratios = {k: round(quiet_end[k] / quiet_first[k], 4) for k in quiet_first}
    serving = {k: round(last[k] / first[k], 4) for k in first}
    out = {"seconds": seconds, "browsers": browsers, "churn": state, "node_log": kinds,
           "idle_before": idle_before, "after_first_minute": quiet_first, "end": quiet_end,
           "ratio_end_to_first_minute": ratios, "serving_minute_2": first,
           "serving_last_minute": last, "serving_ratio": serving, "alive": alive}
    log("browsers: %d joins, %d segments (%.1f MiB), %d errors %s" % (
        state.get("joins", 0), state.get("segments", 0), state.get("bytes", 0) / 1048576,
        state.get("errors", 0), state.get("lastErrors", [])))
    for key, count in sorted(kinds.items(), key=lambda kv: -kv[1])[:8]:
        log("node log: %5d x %s" % (count, key))
    for k in ("rss_kib", "fds", "threads"):
        log("%-8s idle before %6d  after minute 1 %6d  end %6d  ratio %.3f  |  serving: minute 2 "
            "%8.1f  last minute %8.1f  ratio %.3f" % (k, idle_before[k], quiet_first[k], quiet_end[k],
                                                    ratios[k], first[k], last[k], serving[k]))
    ok = alive and all(abs(r - 1) <= TOLERANCE for r in ratios.values()) and state.get("joins", 0) > 0
    print("json " + json.dumps(out), flush=True)
    log("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Cost of announcing every stored resource with an offer of its own: memory, open files and
threads per outstanding offer with 1,000 stored resources, and a browser peer served meanwhile.

    ninja -C build edgeseed devinfo-sim footprint_store
    tests/harness/browser/netns-run python3 bench/scale/scale_bench.py [resources] [start soft limit]

(defaults 1000 and 1024, the usual soft limit of a login session.)
"""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "scale"))
from scale_scene import ScaleRun  # noqa: E402


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    soft = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    with ScaleRun(count, soft, announce_timeout=max(300, 2 * count)) as run:
        fig = run.run(browser=True)
    b, a = fig["before"], fig["after"]
    print("resources %d, announced %d in %.1f s; node %s" % (
        count, fig["announced"], fig["announce_seconds"], "alive" if fig["alive"] else "DEAD"))
    print("open files limit: %s" % (fig["limit_line"][0].split("msg=", 1)[-1] if fig["limit_line"] else "?"))
    print("before: VmRSS %d KiB, fds %d, threads %d" % (b["VmRSS"], b["fds"], b["Threads"]))
    print("after:  VmRSS %d KiB, VmHWM %d KiB, fds %d of %d, threads %d" % (
        a["VmRSS"], a["VmHWM"], a["fds"], a["nofile_soft"], a["Threads"]))
    if fig["announced"]:
        print("per outstanding offer: %.1f KiB RSS, %.2f fds, %.2f threads" % (
            fig["rss_kib_per_offer"], fig["fds_per_offer"], fig["threads_per_offer"]))
    if "rss_kib_per_offer_after_gc" in fig:
        print("after a memory collection: VmRSS %d KiB, %.1f KiB per outstanding offer" % (
            fig["after_gc"]["VmRSS"], fig["rss_kib_per_offer_after_gc"]))
    br = fig.get("browser") or {}
    print("browser peer: %s" % (br.get("error") or "%d/%d segments intact in %.1f s" % (
        br.get("segments_ok", 0), br.get("segments", 0), br.get("seconds", 0))))
    print("json " + json.dumps(fig))


if __name__ == "__main__":
    main()

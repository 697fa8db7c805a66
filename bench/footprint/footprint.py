#!/usr/bin/env python3
"""Resident memory of the idle daemon, with an empty store and with a large catalogue, and the
time that catalogue takes to load.

    python3 bench/footprint/footprint.py [resources ...]     (default: 0 10000)

For each count: writes a store of that many resources in the node's format (footprint_store),
starts the real daemon against it (private bus with the device simulator, control-server
simulator, as the whole-node tests do), waits for its login and a quiet period, and reads
VmRSS/VmHWM, threads and open files from /proc. Then times the catalogue's load of the same
store in-process (footprint_store load: the daemon's own loading code). Needs build/edgeseed,
build/bench/footprint/footprint_store and the devinfo simulator (ninja -C build edgeseed
footprint_store devinfo-sim).
"""
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "node"))
from node_scene import BUILD_DIR, Node  # noqa: E402

STORE_TOOL = os.environ.get("FOOTPRINT_STORE_TOOL") or os.path.join(
    BUILD_DIR, "bench", "footprint", "footprint_store")
QUIET_SECONDS = float(os.environ.get("FOOTPRINT_QUIET_SECONDS", "5"))


def proc_status(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM", "RssAnon", "RssFile", "Threads"):
                out[key] = int(value.split()[0])
    out["fds"] = len(os.listdir("/proc/%d/fd" % pid))
    return out


def make_store(path, count):
    r = subprocess.run([STORE_TOOL, "make", path, str(count)], check=True, capture_output=True,
                       text=True)
    return json.loads(r.stdout)


def measure(count):
    node = Node("footprint%d" % count, divisor=1)
    store = os.path.join(node.scene.dir, "part", ".vorlat")
    os.makedirs(os.path.dirname(store))
    made = None
    if os.environ.get("FOOTPRINT_STORE_FROM") and count:
        # A store made earlier by footprint_store (making 10,000 takes minutes on a slow disk).
        shutil.copytree(os.environ["FOOTPRINT_STORE_FROM"], store)
        made = {"segments": 5}
    elif count:
        made = make_store(store, count)
    t0 = time.monotonic()
    with node as n:
        to_login = time.monotonic() - t0
        time.sleep(QUIET_SECONDS)
        pid = n.daemon.pid
        with open("/proc/%d/comm" % pid) as f:
            assert f.read().strip() == "edgeseed", "daemon pid is not the daemon"
        st = proc_status(pid)
        listed = n.request("edgeResBriefInfoGet")["result"]["resources"]
        assert len(listed) == count, "node lists %d of %d resources" % (len(listed), count)
        loaded = None
        if count:
            r = subprocess.run([STORE_TOOL, "load", store, "5"], check=True, capture_output=True,
                               text=True)
            loaded = json.loads(r.stdout)
    return {"resources": count, "start_to_login_s": round(to_login, 2), "status": st,
            "store": made, "load": loaded}


def main():
    counts = [int(a) for a in sys.argv[1:]] or [0, 10000]
    for c in counts:
        r = measure(c)
        st = r["status"]
        print("resources %6d: VmRSS %5d KiB (%.1f MiB), VmHWM %5d KiB, RssAnon %5d KiB, "
              "RssFile %5d KiB, threads %d, fds %d, start to login %.2f s" % (
                  c, st["VmRSS"], st["VmRSS"] / 1024, st["VmHWM"], st["RssAnon"], st["RssFile"],
                  st["Threads"], st["fds"], r["start_to_login_s"]))
        if r["load"]:
            ld = r["load"]
            print("  catalogue load (%d resources, %d segments each): median %.1f ms "
                  "(min %.1f, max %.1f, %d rounds)" % (
                      ld["resources"], r["store"]["segments"], ld["load_ms_median"],
                      ld["load_ms_min"], ld["load_ms_max"], ld["rounds"]))
        print("  json " + json.dumps(r))
        sys.stdout.flush()


if __name__ == "__main__":
    main()

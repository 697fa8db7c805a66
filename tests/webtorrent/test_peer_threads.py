#!/usr/bin/env python3
"""The whole daemon holding 1,000 stored resources keeps a small fixed set of threads while its
peer service announces them to a tracker address where nothing listens, to a live tracker, and
while it serves 100 open connections to browser peers (one headless Chromium page, 4 torrents of
25 peers each, every peer asking for a segment now and then so that none goes idle).

Runs in the browser harness's namespace (tests/harness/browser/netns-run). Prints the figures
(threads, RSS) of each phase. EDGESEED_THREADS_RESOURCES sets the number of stored resources."""
import hashlib
import json
import os
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scale"))
from scale_scene import ScaleRun, proc_figures, resource_url  # noqa: E402
from node_scene import free_port  # noqa: E402

COUNT = int(os.environ.get("EDGESEED_THREADS_RESOURCES", "1000"))
CROWD = os.path.join(HERE, "crowd", "crowd.mjs")
TORRENTS = 4
PER_TORRENT = 25
THREAD_BOUND = 32
# The torrents join side by side, each at most one peer per 700 ms: about 6 remote offers a
# second, under the node's default of 10 per tracker. Offers reach the node in bunches, so a
# second may still hold more; the node drops those, as it should, and the peer offers again.
MIN_GAP_MS = 700


class Sampler:
    """Peak and last thread count and RSS of a process, read from /proc every 20 ms."""

    def __init__(self, pid):
        self.pid = pid
        self.peak_threads = 0
        self.peak_rss = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.02):
            try:
                n = len(os.listdir("/proc/%d/task" % self.pid))
                rss = proc_figures(self.pid)["VmRSS"]
            except (OSError, KeyError):
                return
            self.peak_threads = max(self.peak_threads, n)
            self.peak_rss = max(self.peak_rss, rss)

    def phase(self):
        """Peak figures since the last call, then starts a new phase."""
        out = {"peak_threads": self.peak_threads, "peak_rss_kib": self.peak_rss}
        self.peak_threads = self.peak_rss = 0
        return out

    def stop(self):
        self._stop.set()
        self._thread.join()


def settled(pid):
    f = proc_figures(pid)
    return {"threads": len(os.listdir("/proc/%d/task" % pid)), "rss_kib": f["VmRSS"],
            "hwm_kib": f["VmHWM"], "fds": f["fds"]}


def log(text):
    print("threads: " + text, flush=True)


class WholeDaemonThreads(unittest.TestCase):
    def test_thread_count_stays_small_with_many_resources_trackers_and_peers(self):
        with ScaleRun(COUNT, 4096, announce_timeout=max(300, COUNT // 2)) as run:
            n = run.node
            pid = n.daemon.pid
            sampler = Sampler(pid)
            figures = {"resources": COUNT, "start": settled(pid)}
            try:
                # (a) Nothing listens at the tracker's address: every dial fails and is paused.
                dead = "ws://127.0.0.1:%d" % free_port()
                self.assertEqual(n.request("svrConfSet", {"stun": run.stun, "tracker": dead})["code"], 200)
                sampler.phase()
                self.assertEqual(n.request("enabledConfSet", {"enabled": True}, timeout=120)["code"], 200)
                time.sleep(20)
                figures["unreachable"] = dict(sampler.phase(), **settled(pid))
                log("unreachable tracker: %s" % figures["unreachable"])

                # (b) A live tracker: the client restarts and announces every resource with an offer.
                t0 = time.monotonic()
                self.assertEqual(n.request("svrConfSet", {"stun": run.stun, "tracker": run.tracker_url},
                                           timeout=120)["code"], 200)
                while run.announces() < COUNT and time.monotonic() - t0 < run.announce_timeout:
                    self.assertTrue(n.daemon.alive(), "the node died while announcing")
                    time.sleep(2)
                self.assertEqual(run.announces(), COUNT)
                time.sleep(5)
                figures["live"] = dict(sampler.phase(), announce_seconds=round(time.monotonic() - t0, 1),
                                       **settled(pid))
                log("live tracker: %s" % figures["live"])

                # (c) 100 serving connections held open at once.
                stop = os.path.join(n.scene.dir, "crowd.stop")
                torrents = []
                for k in range(TORRENTS):
                    url = resource_url(k * 7)
                    torrents.append({"infoHash": hashlib.sha1(("2" + url).encode()).hexdigest(),
                                     "segment": url + "+1"})
                crowd = n.scene.spawn(["node", CROWD, json.dumps({
                    "trackerUrl": run.tracker_url, "torrents": torrents, "perTorrent": PER_TORRENT,
                    "everyMs": 20000, "minGapMs": MIN_GAP_MS, "stopFile": stop})])
                line = crowd.wait_for(r"^(JOINED|ERROR) ", 400)
                self.assertTrue(line.startswith("JOINED"), line)
                time.sleep(5)
                state = json.loads(crowd.wait_for(r"^STATE ", 30).split(" ", 1)[1])
                figures["serving"] = dict(sampler.phase(), crowd=state, **settled(pid))
                log("serving %d connections: %s" % (state["open"], figures["serving"]))
                self.assertEqual(state["open"], TORRENTS * PER_TORRENT, state)
                self.assertEqual(state["errors"], [])
                open(stop, "w").close()
                crowd.wait_for(r"^DONE", 60)
                crowd.kill()
                time.sleep(3)
                figures["after"] = settled(pid)
            finally:
                sampler.stop()
                print("figures: %s" % json.dumps(figures), flush=True)
            self.assertTrue(n.daemon.alive(), "the node died")
        for phase in ("unreachable", "live", "serving"):
            self.assertLess(figures[phase]["peak_threads"], THREAD_BOUND, phase)
            self.assertLess(figures[phase]["threads"], THREAD_BOUND, phase)


if __name__ == "__main__":
    unittest.main()

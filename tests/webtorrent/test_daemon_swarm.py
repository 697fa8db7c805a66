#!/usr/bin/env python3
"""The whole daemon stays known to a tracker that forgets silent peers: the npm
bittorrent-tracker started with a short peersCacheTtl, a headless Chromium peer that announces
well after the node's first announce was forgotten still meets the node and gets every segment,
and the control link answers throughout.

Runs in the browser harness's namespace (tests/harness/browser/netns-run)."""
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scale"))
from scale_scene import ScaleRun  # noqa: E402

RESOURCES = 4
# The product's waits run 4 times faster: the tracker's 30 s interval becomes a re-announce
# every 7.5 s, while the 30 s answer deadline stays long enough for a loaded machine.
DIVISOR = 4
TTL_MS = 15000
BROWSER_AFTER_S = 25  # well past the tracker's memory of the first announce


def plain_announces(run):
    with open(run.node.log_path, encoding="utf-8", errors="replace") as f:
        return sum(1 for line in f if "send message to tracker" in line and '\\"numwant\\":0' in line)


class StaysInTheSwarm(unittest.TestCase):
    def test_browser_after_the_trackers_memory_is_served(self):
        env = {"TRACKER_PEERS_CACHE_TTL_MS": str(TTL_MS), "TRACKER_INTERVAL_MS": "30000"}
        with ScaleRun(RESOURCES, 256, announce_timeout=120, divisor=DIVISOR, tracker_env=env) as run:
            n = run.node
            self.assertEqual(n.request("svrConfSet", {"stun": run.stun, "tracker": run.tracker_url})["code"], 200)
            self.assertEqual(n.request("enabledConfSet", {"enabled": True}, timeout=60)["code"], 200)
            deadline = time.monotonic() + 60
            while run.announces() < RESOURCES and time.monotonic() < deadline:
                time.sleep(0.2)
            self.assertEqual(run.announces(), RESOURCES)
            time.sleep(BROWSER_AFTER_S)
            # Only plain announces kept the node known: no new offer went out meanwhile.
            self.assertEqual(run.announces(), RESOURCES)
            self.assertGreaterEqual(plain_announces(run), RESOURCES * 2)
            self.assertIn("PeerID", n.request("getStat")["result"])

            browser = run.fetch_with_browser(1)
            print("browser: %s" % browser, flush=True)
            self.assertIsNone(browser["error"])
            self.assertEqual(browser["segments_ok"], browser["segments"])
            self.assertTrue(n.daemon.alive())


if __name__ == "__main__":
    unittest.main()

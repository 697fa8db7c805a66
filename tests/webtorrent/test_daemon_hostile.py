#!/usr/bin/env python3
"""The whole daemon against a scripted tracker that turns hostile after the node's first
announce, one table of ways (stops reading, a 16 MiB frame, 1,000 offers at once, garbage), all
in one daemon start. In each case, while the hostile tracker is the node's tracker: the control
link answers, a delete of a resource announced there and the sleep order finish within a bound;
then the node moves to a healthy npm bittorrent-tracker within a bound and a headless Chromium
peer there gets every segment.

Runs in the browser harness's namespace (tests/harness/browser/netns-run)."""
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scale"))
from scale_scene import ScaleRun, resource_url  # noqa: E402

HOSTILE = os.path.join(HERE, "hostile_tracker.mjs")
MODES = ["stop", "big", "flood", "garbage"]
# What the node logs once the tracker of each mode has turned ({url}: that tracker's).
TURNED = {
    "stop": "connected tracker {url}",
    "big": "tracker {url} connection ended",
    "flood": "tracker {url} sends offers faster than",
    "garbage": "error unmarshalling announce response",
}
RESOURCES = 8
DIVISOR = 4  # the 30 s memory watchdog checks every 7.5 s; the answer deadline stays 7.5 s
ANSWER_BOUND = 10  # seconds for any control request, the restart of the peer client included
SLEEP_BOUND = 30 / DIVISOR + ANSWER_BOUND
BROWSER_RESOURCE = RESOURCES - 1


def wait_sleep_state(node, mark, asleep):
    """Waits for a device report after the first `mark` ones that shows the sleep state."""
    deadline = time.monotonic() + SLEEP_BOUND
    while time.monotonic() < deadline:
        if any(d["data"]["is_sleep"] == asleep for d in node.reports("edgeDevInfo")[mark:]):
            return
        time.sleep(0.1)
    raise AssertionError("no device report with is_sleep %s within %ss" % (asleep, SLEEP_BOUND))


class HostileTrackers(unittest.TestCase):
    def timed(self, node, method, mdata=None):
        t0 = time.monotonic()
        rsp = node.request(method, mdata, timeout=ANSWER_BOUND)
        return rsp, time.monotonic() - t0

    def test_each_hostile_tracker_leaves_the_node_answering_and_serving(self):
        with ScaleRun(RESOURCES, 256, announce_timeout=60, divisor=DIVISOR) as run:
            n = run.node
            hostile = {}
            for mode in MODES:
                p = n.scene.spawn(["node", HOSTILE, mode])
                hostile[mode] = "ws://127.0.0.1:%s" % p.wait_for(r"^PORT \d+", 20).split()[1]
            self.assertEqual(n.request("enabledConfSet", {"enabled": True})["code"], 200)
            figures = {}
            for k, mode in enumerate(MODES):
                with self.subTest(mode=mode):
                    f = figures[mode] = {}
                    rsp, f["restart_to_hostile_s"] = self.timed(
                        n, "svrConfSet", {"stun": run.stun, "tracker": hostile[mode]})
                    self.assertEqual(rsp["code"], 200)
                    # The tracker turns on the node's first announce.
                    n.wait_log(TURNED[mode].format(url=hostile[mode]), timeout=20)
                    if mode == "stop":
                        time.sleep(2)  # the node's announces are out and no longer read
                    rsp, f["getStat_s"] = self.timed(n, "getStat")
                    self.assertIn("PeerID", rsp["result"])

                    rsp, f["delete_s"] = self.timed(
                        n, "resSegDel", {"resources": [{"url": resource_url(k), "segment_ids": []}]})
                    self.assertEqual(rsp["code"], 200)

                    # Sleep stops the peer client (and with it the hostile link), wake restarts it.
                    t0 = time.monotonic()
                    mark = len(n.reports("edgeDevInfo"))
                    n.request("schConfSet", {"min_mem_bytes": 1 << 62, "min_storage_bytes": 1 << 62})
                    wait_sleep_state(n, mark, True)
                    self.assertEqual(n.request("getStat", timeout=ANSWER_BOUND)["result"], {})
                    f["sleep_s"] = round(time.monotonic() - t0, 1)
                    mark = len(n.reports("edgeDevInfo"))
                    n.request("schConfSet", {})
                    wait_sleep_state(n, mark, False)
                    time.sleep(2)  # the woken client meets the hostile tracker again

                    rsp, f["restart_to_healthy_s"] = self.timed(
                        n, "svrConfSet", {"stun": run.stun, "tracker": run.tracker_url})
                    self.assertEqual(rsp["code"], 200)
                    browser = run.fetch_with_browser(BROWSER_RESOURCE)
                    f["browser"] = browser
                    print("%s: %s" % (mode, f), flush=True)
                    if browser["error"]:
                        self.fail("browser: %s\nthe node's log of it:\n%s"
                                  % (browser["error"], n.peer_log_tail()))
                    self.assertEqual(browser["segments_ok"], browser["segments"])
                    self.assertTrue(n.daemon.alive())
            print("figures: %s" % figures, flush=True)


if __name__ == "__main__":
    unittest.main()

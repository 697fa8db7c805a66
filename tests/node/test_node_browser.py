#!/usr/bin/env python3
"""The whole node with a real browser peer: one order from the control server to segments
served over a data channel and reported back, then a delete of the resource while a browser
holds its connection. Runs inside tests/harness/browser/netns-run; the outside parties are the
demo sandbox's (tools/sandbox/sandbox.py), started once for both tests."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "sandbox"))
import sandbox  # noqa: E402

HELD_PEER = os.path.join(HERE, "held_peer.mjs")
SECOND = "second-stream"
SECOND_SIZES = [3000, 70000]


def after(reports, mark, kind=None):
    return [d for _, d in reports[mark:] if kind is None or d.get("type") == kind]


class BrowserRoad(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        logs = os.path.join(os.environ.get("EDGESEED_BUILD_DIR", sandbox.BUILD_DIR), "tests", "node",
                            "browser-logs")
        shutil.rmtree(logs, ignore_errors=True)
        os.makedirs(logs)
        args = argparse.Namespace(logs=logs, peers=1, segments=3, seed=8, time_divisor=1,
                                  download_timeout=120, serve_timeout=150, keep_running=False)
        cls.sb = sb = sandbox.Sandbox(args)
        try:
            sb.start_parties()
            sb.make_stream()
            # A second, small resource in the same order: one device report per resource.
            root = os.path.join(sb.dir, "content", "res", SECOND)
            os.makedirs(root)
            for i, size in enumerate(SECOND_SIZES, start=1):
                with open(os.path.join(root, "seg%d.ts" % i), "wb") as f:
                    f.write(os.urandom(size))
            cls.second_url = sb.url.replace(sandbox.RES_NAME, SECOND)
            sb.start_node()
            sb.request("svrConfSet", {"stun": sb.stun, "tracker": sb.tracker_url})
            sb.request("enabledConfSet", {"enabled": True})
            sb.poll_control()
            cls.order_mark = len(sb.reports)
            segs = [{"id": i, "location": "seg%d.ts" % i} for i in sb.segments]
            sb.t_order = time.monotonic()
            rsp = sb.request("resSegAdd", {"resources": [
                {"url": sb.url, "name": sandbox.RES_NAME, "segments": segs},
                {"url": cls.second_url, "name": SECOND,
                 "segments": [{"id": i, "location": "seg%d.ts" % i} for i in (1, 2)]}]})
            assert rsp["code"] == 200, rsp
            assert sb.wait_download(), "the node did not store the stream"
            assert sb.wait_announced(), "the node did not announce"
            time.sleep(0.5)
            sb.poll_control()
            cls.order_reports = after(sb.reports, cls.order_mark)
        except BaseException:
            sb.stop_all()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.sb.stop_all()

    def test_1_order_served_to_a_browser_and_reported_per_segment(self):
        sb = self.sb
        kinds = [d["type"] for d in self.order_reports]
        # One device report per resource of the order, then one resource report for the order.
        self.assertEqual(kinds, ["edgeDevInfo", "edgeDevInfo", "edgeResInfo"])
        res = {r["url"]: r for r in self.order_reports[2]["data"]["resources"]}
        self.assertEqual(sorted(s["id"] for s in res[sb.url]["segments"]), sorted(sb.segments))
        self.assertEqual([s["size"] for s in res[self.second_url]["segments"]], SECOND_SIZES)

        mark = len(sb.reports)
        sb.run_browsers()
        [peer] = sb.peers
        result = peer["result"]
        self.assertNotIn("error", result)
        got = {s["id"]: (s["bytes"], s["sha1"]) for s in result["segments"]}
        self.assertEqual(got, sb.segments)

        time.sleep(1)
        sb.poll_control()
        ups = after(sb.reports, mark, "edgeUploadInfo")
        # Exactly one report per served segment, with the segment's recorded size and the browser.
        self.assertEqual(sorted(u["data"]["segment_id"] for u in ups), sorted(sb.segments))
        for u in ups:
            d = u["data"]
            self.assertEqual(d["upload_bytes"], sb.segments[d["segment_id"]][0])
            self.assertEqual(d["to_peer_id"], peer["id"])
            self.assertEqual((d["peer_id"], d["res_url"], d["res_name"]),
                             (sandbox.NODE_PEER_ID, sb.url, sandbox.RES_NAME))

        # getStat, taken while the browser was connected, shows it with what it was served.
        [ress] = [r for r in peer["stat"]["Ress"] if r["Url"] == sb.url]
        [conn] = [p for p in ress["Peers"] if p["ToPeerId"] == peer["id"]]
        self.assertEqual(conn["TotalUploadBytes"], sum(size for size, _ in sb.segments.values()))
        self.assertEqual(sorted(e["SegmentID"] for e in conn["Events"]), sorted(sb.segments))

    def test_2_delete_of_a_served_resource_closes_the_live_channel(self):
        sb = self.sb
        peer_id = "HELDBROWSERPEER00001"
        args = {"trackerUrl": sb.tracker_url, "infoHash": sb.info_hash, "peerId": peer_id,
                "url": sb.url, "segmentIds": [1], "offer": True}
        browser = sb.spawn("browser-held", ["node", HELD_PEER, json.dumps(args)], stdin=subprocess.PIPE)
        line = browser.wait_for(r"^RESULT ", 120)
        result = json.loads(line[len("RESULT "):])
        self.assertNotIn("error", result)
        self.assertEqual([s["sha1"] for s in result["segments"]], [sb.segments[1][1]])
        stat = sb.get_stat("getStat-held.json")
        self.assertTrue(any(p["ToPeerId"] == peer_id for r in stat["Ress"] if r["Url"] == sb.url
                            for p in r["Peers"]), stat)

        sb.poll_control()
        mark = len(sb.reports)
        rsp = sb.request("resSegDel", {"resources": [{"url": sb.url, "segment_ids": []}]})
        self.assertEqual(rsp["code"], 200)
        # The browser, connected and idle, sees its channel closed by the node.
        browser.wait_for(r"^CHANNEL_CLOSED closed", 20)
        deadline = time.monotonic() + 10
        while len(after(sb.reports, mark)) < 2 and time.monotonic() < deadline:
            sb.poll_control()
            time.sleep(0.1)
        tail = after(sb.reports, mark)
        self.assertEqual([d["type"] for d in tail[:2]], ["edgeDevInfo", "edgeResInfo"])
        self.assertEqual([r["url"] for r in tail[1]["data"]["resources"]], [self.second_url])
        stat = sb.get_stat("getStat-after-delete.json")
        self.assertEqual([r["Url"] for r in stat["Ress"]], [self.second_url])
        browser.popen.stdin.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)

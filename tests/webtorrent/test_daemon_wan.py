#!/usr/bin/env python3
"""The whole daemon serves a browser 100 ms away: headless Chromium on the far side of a shaped
link (50 ms each way, ±5 ms jitter, 0.5 % of the frames lost each way), the npm
bittorrent-tracker on the node's side. A first browser waits in the swarm before the node has
the resource and answers the node's own offer; a second one offers and the node answers. Both get
every segment intact (sizes that end on, just past and well inside a 10,240-byte message), and
the node reports every served segment.

Runs itself under tests/harness/link/shaped-link (shape b)."""
import hashlib
import json
import os
import socket
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, os.path.join(HERE, "..", "node"))
from link import link  # noqa: E402

link.run_inside(["--shape", "b"])

from node_scene import Node  # noqa: E402

TRACKER = os.path.join(HERE, "..", "harness", "link", "tracker.mjs")
WAN_PEER = os.path.join(HERE, "wan_peer.mjs")
RES = "wan-stream"
SIZES = [10240, 10241, 150000, 400000, 3000]
# Generous: the node is slow over long paths today, and the machine is shared.
FETCH_TIMEOUT = 150


def segment(i, size):
    seed = hashlib.sha256(b"wan-%d" % i).digest()
    return (seed * (size // len(seed) + 1))[:size]


def free_udp_port(host):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class AcrossALongLossyPath(unittest.TestCase):
    def test_both_offer_directions_get_every_segment_intact(self):
        far = link.Far()
        print("link: %s" % far.shape, flush=True)
        with Node("wan", divisor=1) as n:
            s = n.scene
            tracker = s.spawn(["node", TRACKER])
            port = int(tracker.wait_for(r"^PORT \d+", 30).split()[1])
            stun_port = free_udp_port(far.node_addr)
            s.spawn(["turnserver", "-n", "--stun-only", "--listening-ip=" + far.node_addr,
                     "--listening-port=%d" % stun_port, "--no-tls", "--no-dtls", "--no-cli",
                     "--log-file=stdout", "--simple-log", "--pidfile=" + os.path.join(s.dir, "turn.pid")])
            stun = "stun:%s:%d" % (far.node_addr, stun_port)
            self.assertEqual(n.request("svrConfSet", {
                "stun": stun, "tracker": "ws://127.0.0.1:%d/announce" % port})["code"], 200)
            self.assertEqual(n.request("enabledConfSet", {"enabled": True}, timeout=60)["code"], 200)

            want = {}
            playlist = ["#EXTM3U", "#EXT-X-TARGETDURATION:4"]
            for i, size in enumerate(SIZES, start=1):
                data = segment(i, size)
                n.put_content("res/%s/seg%d.ts" % (RES, i), data)
                want[i] = (size, hashlib.sha1(data).hexdigest())
                playlist += ["#EXTINF:4.0,", "seg%d.ts" % i]
            n.put_content("res/%s/index.m3u8" % RES, ("\n".join(playlist) + "\n").encode())
            url = n.content_url("res/%s/index.m3u8" % RES)
            info_hash = hashlib.sha1(("2" + url).encode()).hexdigest()
            far_tracker = "ws://%s:%d/announce" % (far.node_host, port)

            def browser(peer_id, offer):
                args = {"trackerUrl": far_tracker, "infoHash": info_hash, "peerId": peer_id,
                        "url": url, "offer": offer,
                        "segments": [{"id": i, "size": size, "sha1": sha1}
                                     for i, (size, sha1) in want.items()]}
                return s.spawn(far.argv(["node", WAN_PEER, json.dumps(args)]), name=peer_id)

            def done(peer):
                try:
                    peer.popen.wait(20)  # it closes its browser and ends after its result
                except Exception:
                    pass
                peer.kill()

            def result_of(peer):
                t0 = time.monotonic()
                try:
                    line = peer.wait_for(r"^RESULT ", FETCH_TIMEOUT)
                except AssertionError:
                    self.fail("no result from %s; the node's log:\n%s" % (peer.name, n.peer_log_tail()))
                r = json.loads(line[len("RESULT "):])
                print("%s: %.1f s, %s" % (peer.name, time.monotonic() - t0,
                                          r.get("error") or [(x["id"], x["bytes"]) for x in r["segments"]]),
                      flush=True)
                self.assertNotIn("error", r, n.peer_log_tail())
                self.assertEqual({x["id"]: (x["bytes"], x["sha1"]) for x in r["segments"]}, want)
                # No message larger than the node's 10,240-byte chunk.
                self.assertLessEqual(max(x["maxChunk"] for x in r["segments"]), 10240)

            # In the swarm before the node has the resource: it meets the node's own offer.
            answering = browser("WANBROWSERANSWERS001", False)
            answering.wait_for(r"^ANNOUNCED", 90)
            segs = [{"id": i, "location": "seg%d.ts" % i} for i in want]
            rsp = n.request("resSegAdd", {"resources": [{"url": url, "name": RES, "segments": segs}]})
            self.assertEqual(rsp["code"], 200, rsp)
            result_of(answering)
            # Gone from the swarm with its socket, so that the next offer reaches the node alone.
            done(answering)

            offering = browser("WANBROWSEROFFERS0001", True)
            result_of(offering)
            done(offering)

            ups = n.wait_reports("edgeUploadInfo", 2 * len(want), timeout=30)
            served = sorted((u["data"]["to_peer_id"], u["data"]["segment_id"], u["data"]["upload_bytes"])
                            for u in ups)
            self.assertEqual(served, sorted((p, i, want[i][0]) for p in ("WANBROWSERANSWERS001",
                                                                          "WANBROWSEROFFERS0001")
                                            for i in want))
            self.assertTrue(n.daemon.alive())


if __name__ == "__main__":
    unittest.main(verbosity=2)

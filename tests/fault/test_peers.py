#!/usr/bin/env python3
"""Faults around serving browser peers: misbehaving content servers, control server and tracker
killed and restarted while a peer is served, a browser that vanishes mid-transfer, and floods of
malformed control and data-channel messages. Runs inside tests/harness/browser/netns-run."""
import base64
import hashlib
import json
import os
import random
import signal
import socket
import sys
import threading
import time
import unittest

from fault_scene import SOURCE_DIR, FaultNode

TRACKER = os.path.join(SOURCE_DIR, "tests", "webtorrent", "tracker_server.mjs")
BROWSER_PEER = os.path.join(SOURCE_DIR, "tests", "webtorrent", "browser-peer", "run.mjs")
NS_ADDR = "10.77.0.1"  # netns-run's test interface


def descendants(pid):
    kids = {}
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open("/proc/%s/stat" % p) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            kids.setdefault(ppid, []).append(int(p))
    out, todo = [], [pid]
    while todo:
        for k in kids.get(todo.pop(), []):
            out.append(k)
            todo.append(k)
    return out


class PeerNode(FaultNode):
    """The node with a tracker and a STUN server, enabled and configured to serve."""

    def __enter__(self):
        super().__enter__()
        self.browsers = 0
        self.tracker_port = 0
        self.start_tracker()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind((NS_ADDR, 0))
            stun_port = s.getsockname()[1]
        self.scene.spawn(["turnserver", "-n", "--stun-only", "--listening-ip=" + NS_ADDR,
                          "--listening-port=%d" % stun_port, "--no-tls", "--no-dtls", "--no-cli",
                          "--log-file=stdout", "--simple-log",
                          "--pidfile=" + os.path.join(self.scene.dir, "turn.pid")])
        self.configure = {"stun": "stun:%s:%d" % (NS_ADDR, stun_port),
                          "tracker": "ws://127.0.0.1:%d" % self.tracker_port}
        self.assert_ok(self.request("svrConfSet", self.configure))
        self.assert_ok(self.request("enabledConfSet", {"enabled": True}))
        return self

    @staticmethod
    def assert_ok(rsp):
        assert rsp["code"] == 200, rsp

    def start_tracker(self):
        # Its port may be taken for a moment after a kill (e.g. by a client's socket).
        for attempt in range(10):
            self.tracker = self.scene.spawn(["node", TRACKER, str(self.tracker_port)])
            try:
                self.tracker_port = int(self.tracker.wait_for(r"^PORT \d+", 30).split()[1])
                return
            except AssertionError:
                if attempt == 9:
                    raise
                time.sleep(0.3)

    def stream(self, name, sizes, prefixes=None):
        """Puts segments on the content server; returns (order, {id: (size, sha1)})."""
        segs, digests = [], {}
        for i, size in enumerate(sizes, start=1):
            data = os.urandom(size)
            self.put_content("res/%s/seg%d.ts" % (name, i), data)
            prefix = (prefixes or {}).get(i, "")
            loc = self.content_url("%sres/%s/seg%d.ts" % (prefix, name, i)) if prefix else "seg%d.ts" % i
            segs.append({"id": i, "location": loc})
            digests[i] = (size, hashlib.sha1(data).hexdigest())
        return {"url": self.content_url("res/%s/index.m3u8" % name), "name": name, "segments": segs}, digests

    def add(self, order, timeout=60):
        before = len(self.reports("edgeResInfo"))
        self.assert_ok(self.request("resSegAdd", {"resources": [order]}))
        res = self.wait_reports("edgeResInfo", before + 1, timeout=timeout)[-1]["data"]["resources"]
        return {s["id"] for r in res if r["url"] == order["url"] for s in r["segments"]}

    def wait_announced(self, url, timeout=30):
        ih = hashlib.sha1(b"2" + url.encode()).hexdigest()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any("numwant" in line and "send message to tracker" in line for line in self.log().splitlines()):
                return ih
            time.sleep(0.2)
        raise AssertionError("the node never announced")

    def browser(self, url, ids, **extra):
        self.browsers += 1
        args = {"trackerUrl": "ws://127.0.0.1:%d" % self.tracker_port,
                "infoHash": hashlib.sha1(b"2" + url.encode()).hexdigest(),
                "peerId": "FAULTBROWSERPEER%04d" % self.browsers, "url": url, "segmentIds": sorted(ids),
                "offer": True}
        args.update(extra)
        return self.scene.spawn(["node", BROWSER_PEER, json.dumps(args)])

    @staticmethod
    def result(proc, timeout=120):
        line = proc.wait_for(r"^RESULT ", timeout)
        return json.loads(line[len("RESULT "):])

    @staticmethod
    def vanish(proc):
        """The browser disappears at once: no close, no goodbye."""
        for pid in descendants(proc.pid) + [proc.pid]:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def assert_served(self, case, proc, digests, timeout=120):
        r = self.result(proc, timeout)
        if "error" in r:
            case.fail("browser: %s\nthe node's log of it:\n%s" % (r["error"], self.peer_log_tail()))
        got = {s["id"]: (s["bytes"], s["sha1"]) for s in r["segments"]}
        case.assertEqual(got, {i: digests[i] for i in got})
        case.assertEqual(set(got), set(digests))
        proc.kill()


class ContentServerFaults(unittest.TestCase):
    def test_only_whole_segments_are_stored_and_served(self):
        with PeerNode("fault-content", divisor=30) as n:
            sizes = [30000, 40000, 50000, 60000, 70000, 80000]
            modes = {2: "stall/", 3: "reset/", 4: "404/", 5: "hang/"}
            order, digests = n.stream("mixed", sizes, modes)
            self.assertEqual(n.add(order), {1, 6})
            log = n.log()
            self.assertIn("unexpected HTTP status 404", log)
            self.assertIn("io copy failed", log)
            # The stalled and the reset segments left no record; a second add fetches them whole.
            order2 = dict(order, segments=[{"id": i, "location": "seg%d.ts" % i} for i in range(1, 7)])
            self.assertEqual(n.add(order2), set(range(1, 7)))
            n.wait_announced(order["url"])
            n.assert_served(self, n.browser(order["url"], digests), digests)
            n.assert_healthy(self)


class PartiesComingAndGoing(unittest.TestCase):
    def test_vanishing_browser_and_restarted_control_server_and_tracker(self):
        with PeerNode("fault-parties", divisor=30) as n:
            order, digests = n.stream("big", [2_000_000] * 8)
            self.assertEqual(n.add(order), set(range(1, 9)))
            n.wait_announced(order["url"])

            # A browser vanishes in the middle of a segment.
            b1 = n.browser(order["url"], digests, midway=3_000_000)
            b1.wait_for(r"^MIDWAY", 120)
            n.vanish(b1)

            # Another is served in full while both servers are killed and restarted again and again.
            b2 = n.browser(order["url"], digests, midway=1)
            b2.wait_for(r"^MIDWAY", 120)
            stop = threading.Event()
            restarts = [0]

            def chaos():
                rnd = random.Random(7)
                while not stop.is_set():
                    time.sleep(rnd.uniform(0.2, 0.8))
                    if rnd.random() < 0.5:
                        n.restart_control()
                    else:
                        n.tracker.kill()
                        n.start_tracker()
                    restarts[0] += 1
            t = threading.Thread(target=chaos)
            t.start()
            try:
                n.assert_served(self, b2, digests)
            finally:
                stop.set()
                t.join()
            self.assertGreater(restarts[0], 0)
            # Both ends come back: the node logs in again and meets a new browser through the tracker.
            # (One clean restart first: the simulator itself does not always survive being
            # killed mid-handshake; its output goes to stderr for a look.)
            sys.stderr.write("control simulator output:\n" + "".join(n.control.lines[-20:]))
            sys.stderr.write("tracker output:\n" + "".join(n.tracker.lines[-20:]))
            n.restart_control()
            n.tracker.kill()
            n.start_tracker()
            deadline = time.monotonic() + 30
            while n.logins() == 0 and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertGreaterEqual(n.logins(), 1)
            n.assert_served(self, n.browser(order["url"], digests), digests)
            n.assert_healthy(self)
            print("%d restarts while serving" % restarts[0], flush=True)


def malformed_control(url, rnd):
    """Control messages that are broken in every way we could think of; none is a valid order."""
    deep = "[" * 100000 + "]" * 100000
    texts = [
        "", " ", "not json", "{", "}", "[]", "null", "0", "-1", "1e999", '"op"', "{\"op\":", "\u0000",
        '{"op":"2"}', '{"op":null}', '{"op":2}', '{"op":2,"d":null}', '{"op":2,"d":[]}', '{"op":2,"d":"x"}',
        '{"op":2,"d":{}}', '{"op":2,"d":{"method":5}}', '{"op":2,"d":{"method":"nope","id":"x"}}',
        '{"op":2,"d":{"method":"resSegAdd","id":"x"}}', '{"op":2,"d":{"method":"resSegAdd","mdata":5}}',
        '{"op":2,"d":{"method":"resSegAdd","mdata":{"resources":"x"}}}',
        '{"op":2,"d":{"method":"resSegAdd","mdata":{"resources":[5]}}}',
        '{"op":2,"d":{"method":"resSegAdd","mdata":{"resources":[{"url":5}]}}}',
        '{"op":2,"d":{"method":"resSegAdd","mdata":{"resources":[{"url":"%s","segments":[{"id":-1}]}]}}}' % url,
        '{"op":2,"d":{"method":"resSegAdd","mdata":{"resources":[{"url":"%s","segments":[{"id":1.5}]}]}}}' % url,
        '{"op":2,"d":{"method":"resSegAdd","mdata":{"resources":[{"url":"%s","segments":"x"}]}}}' % url,
        '{"op":2,"d":{"method":"resSegDel","mdata":{"resources":[{"url":"%s","segment_ids":"all"}]}}}' % url,
        '{"op":2,"d":{"method":"resSegDel","mdata":{"resources":[{"url":"%s","segment_ids":[-1]}]}}}' % url,
        '{"op":2,"d":{"method":"resSegDel","mdata":{"resources":{"url":"%s"}}}}' % url,
        '{"op":2,"d":{"method":"svrConfSet","mdata":{"stun":5,"tracker":[]}}}',
        '{"op":2,"d":{"method":"svrConfSet","mdata":"x"}}',
        '{"op":2,"d":{"method":"schConfSet","mdata":{"min_mem_bytes":-5}}}',
        '{"op":2,"d":{"method":"schConfSet","mdata":{"min_mem_bytes":1e400}}}',
        '{"op":2,"d":{"method":"enabledConfSet","mdata":{"enabled":"false"}}}',
        '{"op":2,"d":{"method":"enabledConfSet","mdata":{"enabled":0}}}',
        '{"op":4,"d":null}', '{"op":4,"d":{"requests":5}}', '{"op":4,"d":{"requests":[1,"x",null,[]]}}',
        '{"op":4,"d":{"id":"b","requests":[{"method":"svrConfSet","mdata":{"stun":1}}]}}',
        '{"op":3,"d":{}}', '{"op":1,"d":{"type":"edgeInitInfo"}}', '{"op":99}', '{"op":-1}',
        '{"op":18446744073709551616}', deep, '{"op":2,"d":' + deep + "}",
        '{"op":2,"d":{"method":"' + "m" * 100000 + '"}}', "\ud7ff" * 1000, "{\"op\":2,\"d\":{\"method\":\"\u00ff\"}}",
    ]
    out = []
    for k in range(1000):
        t = texts[k % len(texts)]
        if k >= len(texts) and rnd.random() < 0.3:  # mangled copies of the rest
            cut = rnd.randint(0, max(len(t) - 1, 0))
            t = t[:cut] + rnd.choice(["\"", "{", "]", ",", "\\", "\u0001"]) + t[cut + 1:]
        out.append(t)
    return out


def malformed_datachannel(url):
    """Channel messages that are not requests the node can answer, each under the node's
    message size limit and each naming a code (a message without one ends the connection)."""
    binary = lambda b: {"base64": base64.b64encode(b).decode()}  # noqa: E731
    return [
        "x", "{", "[1,2]", '"text"', "123", "true", '{"c":"3","i":"%s+1"}' % url, '{"c":3}', '{"c":3,"i":5}',
        '{"c":3,"i":"no plus"}', '{"c":3,"i":"%s+abc"}' % url, '{"c":3,"i":"%s+-1"}' % url,
        '{"c":3,"i":"%s+99999999999"}' % url, '{"c":3,"i":"%s+2147483648"}' % url,
        '{"c":3,"i":"%s+../../../../etc/passwd"}' % url, '{"c":3,"i":"http://elsewhere/x+1"}',
        '{"c":3,"i":"%s+"}' % url, '{"c":3,"i":"+1"}', '{"c":7,"i":"%s+1"}' % url, '{"c":-1}', '{"c":1e400}',
        '{"c":3,"i":"%s+1 "}' % url, '{"c":3,"i":"%s+0x1"}' % url, '{"c":3,"i":"%s+1\\u0000"}' % url,
        '{"c":[3],"i":"%s+1"}' % url, '{"c":3,"i":"' + "a" * 1900 + '+1"}', "[" * 1000 + "]" * 1000,
        binary(b"\xff\xfe\x00\x01" * 100), binary(b""), binary(b'{"c":3,"i":"' + b"\xc3\x28" + b'+1"}'),
    ]


class MalformedFloods(unittest.TestCase):
    def test_thousand_bad_control_then_thousand_bad_channel_messages_then_served(self):
        with PeerNode("fault-flood", divisor=30) as n:
            order, digests = n.stream("flood", [300000, 5000, 0, 800000])
            self.assertEqual(n.add(order), {1, 2, 3, 4})
            n.wait_announced(order["url"])
            sent = 0
            # Orders in the flood name another resource: a mangled one may turn out valid.
            for text in malformed_control("http://127.0.0.1:9/none/index.m3u8", random.Random(3)):
                sent += n.send(text)
            self.assertEqual(sent, 1000)
            # A binary frame ends the connection by design; the node dials again.
            logins = n.logins()
            n.api("POST", "/binary", b"\x00\xff" * 100)
            deadline = time.monotonic() + 30
            while n.logins() == logins and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertGreater(n.logins(), logins)
            n.assert_healthy(self)
            self.assertEqual(n.request("svrConfGet")["result"], n.configure)
            self.assertEqual(n.request("enabledConfGet")["result"], {"enabled": True})
            templates = malformed_datachannel(order["url"])
            b = n.browser(order["url"], digests, junk={"templates": templates, "count": 1000})
            n.assert_served(self, b, digests)
            self.assertGreaterEqual(n.log().count("[MainReadLoop] invalid json"), 100)
            n.assert_healthy(self)


if __name__ == "__main__":
    unittest.main(verbosity=2)

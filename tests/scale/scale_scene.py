"""A node with many stored resources whose peer service announces every one of them, each with an
offer of its own, and a browser peer fetched from it meanwhile. Shared by the end-to-end test
(tests/scale/test_scale.py) and the benchmark (bench/scale/scale_bench.py).

Runs inside the browser harness's network namespace (tests/harness/browser/netns-run): the
STUN server and the node's candidates live on its veth address.
"""
import hashlib
import json
import os
import re
import resource
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "node"))
from node_scene import BUILD_DIR, PEER_ID, SOURCE_DIR, Node  # noqa: E402

STORE_TOOL = os.environ.get("FOOTPRINT_STORE_TOOL") or os.path.join(
    BUILD_DIR, "bench", "footprint", "footprint_store")
TRACKER = os.path.join(SOURCE_DIR, "tests", "webtorrent", "tracker_server.mjs")
BROWSER_PEER = os.path.join(SOURCE_DIR, "tests", "webtorrent", "browser-peer", "run.mjs")
NS_ADDR = "10.77.0.1"
URL_PREFIX = "http://content.scale/res/"
SEGMENTS = 2
SEGMENT_BYTES = 4096
BROWSER_ID = "SCALEBROWSERPEER0001"


def segment_bytes(resource_no, seg_id, size=SEGMENT_BYTES):
    """The plain content footprint_store writes for segment seg_id of resource resource_no."""
    return bytes((resource_no * 131 + seg_id * 31 + i) & 0xFF for i in range(size))


def resource_url(resource_no):
    return "%s%d/index.m3u8" % (URL_PREFIX, resource_no)


def proc_figures(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM", "RssAnon", "RssFile", "Threads"):
                out[key] = int(value.split()[0])
    out["fds"] = len(os.listdir("/proc/%d/fd" % pid))
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                out["nofile_soft"], out["nofile_hard"] = int(soft), int(hard)
    return out


def free_udp_port(host):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def log(text):
    print("scale: " + text, flush=True)


class ScaleRun:
    """Use as a context manager; run() does the whole measurement and returns its figures."""

    def __init__(self, count, start_soft_nofile, announce_timeout, divisor=1, tracker_env=None):
        """divisor: the node's EDGESEED_TEST_TIME_DIVISOR (1: the product's own waits);
        tracker_env: extra environment of the tracker (see tracker_server.mjs)."""
        self.count = count
        self.start_soft_nofile = start_soft_nofile
        self.announce_timeout = announce_timeout
        self.tracker_env = tracker_env
        self.node = Node("scale%d" % count, divisor=divisor)

    def __enter__(self):
        self.store = os.path.join(self.node.scene.dir, "part", ".vorlat")
        os.makedirs(os.path.dirname(self.store))
        t = time.monotonic()
        subprocess.run([STORE_TOOL, "make", self.store, str(self.count), str(SEGMENTS),
                        str(SEGMENT_BYTES), URL_PREFIX], check=True, capture_output=True)
        log("store of %d resources written in %.1f s" % (self.count, time.monotonic() - t))
        # The daemon starts with a small soft limit of open files, as under a default login
        # session; it has to raise the limit itself to hold every offer.
        saved = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (self.start_soft_nofile, saved[1]))
        try:
            self.node.__enter__()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, saved)
        s = self.node.scene
        tracker = s.spawn(["node", TRACKER], env=self.tracker_env)
        self.tracker_url = "ws://127.0.0.1:%s" % tracker.wait_for(r"^PORT \d+", 30).split()[1]
        port = free_udp_port(NS_ADDR)
        s.spawn(["turnserver", "-n", "--stun-only", "--listening-ip=" + NS_ADDR,
                 "--listening-port=%d" % port, "--no-tls", "--no-dtls", "--no-cli",
                 "--log-file=stdout", "--simple-log", "--pidfile=" + os.path.join(s.dir, "turn.pid")])
        self.stun = "stun:%s:%d" % (NS_ADDR, port)
        return self

    def __exit__(self, *exc):
        return self.node.__exit__(*exc)

    def announces(self):
        """The node's own announces that carry an offer (answers relayed to a peer carry none)."""
        if not os.path.exists(self.node.log_path):
            return 0
        with open(self.node.log_path, encoding="utf-8", errors="replace") as f:
            return sum(1 for line in f
                       if "send message to tracker" in line and '\\"numwant\\":1' in line)

    def run(self, browser=True):
        n = self.node
        pid = n.daemon.pid
        fig = {"resources": self.count}
        fig["limit_line"] = [l for l in n.log().splitlines() if "[RaiseFileLimit]" in l]
        before = proc_figures(pid)
        fig["before"] = before
        log("before the peer service: %s" % before)

        t0 = time.monotonic()
        assert n.request("svrConfSet", {"stun": self.stun, "tracker": self.tracker_url})["code"] == 200
        # Starting the peer service may keep the answer back until its announces are made.
        assert n.request("enabledConfSet", {"enabled": True},
                         timeout=self.announce_timeout)["code"] == 200
        fig["enable_answer_seconds"] = round(time.monotonic() - t0, 1)
        last, got = -1, 0
        deadline = t0 + self.announce_timeout
        while time.monotonic() < deadline:
            got = self.announces()
            if got != last:
                log("announced %d/%d after %.0f s, %s" % (got, self.count, time.monotonic() - t0,
                                                         proc_figures(pid)))
                last = got
            if got >= self.count:
                break
            assert n.daemon.alive(), "the node died while announcing"
            time.sleep(2)
        fig["announced"] = got
        fig["announce_seconds"] = round(time.monotonic() - t0, 1)
        time.sleep(3)  # lets the last offers' gathering settle
        after = proc_figures(pid)
        fig["after"] = after
        if got:
            fig["rss_kib_per_offer"] = round((after["VmRSS"] - before["VmRSS"]) / got, 1)
            fig["fds_per_offer"] = round((after["fds"] - before["fds"]) / got, 2)
            fig["threads_per_offer"] = round((after["Threads"] - before["Threads"]) / got, 2)
        log("with %d outstanding offers: %s" % (got, after))
        if got and n.restapi:
            # The node's memory collection hands free heap back now and then; what the offers
            # hold after one is the second figure.
            log("memory collection: %s" % n.cli("gc").strip())
            collected = proc_figures(pid)
            fig["after_gc"] = collected
            fig["rss_kib_per_offer_after_gc"] = round(
                (collected["VmRSS"] - before["VmRSS"]) / got, 1)
        if browser:
            fig["browser"] = self.fetch_with_browser(self.count // 2)
        fig["alive"] = n.daemon.alive()
        fig["end"] = proc_figures(pid) if fig["alive"] else None
        text = n.log()
        fig["fd_errors"] = len(re.findall(r"[Tt]oo many open files", text))
        return fig

    def fetch_with_browser(self, resource_no, timeout=120):
        """A browser peer announces with its offer for one resource and fetches every segment."""
        url = resource_url(resource_no)
        info_hash = hashlib.sha1(("2" + url).encode()).hexdigest()
        ids = list(range(1, SEGMENTS + 1))
        args = {"trackerUrl": self.tracker_url, "infoHash": info_hash, "peerId": BROWSER_ID,
                "url": url, "segmentIds": ids, "offer": True}
        t0 = time.monotonic()
        peer = self.node.scene.spawn(["node", BROWSER_PEER, json.dumps(args)])
        line = peer.wait_for(r"^RESULT ", timeout)
        result = json.loads(line[len("RESULT "):])
        out = {"seconds": round(time.monotonic() - t0, 1), "error": result.get("error")}
        if not out["error"]:
            want = {i: hashlib.sha1(segment_bytes(resource_no, i)).hexdigest() for i in ids}
            got = {int(s["i"].rsplit("+", 1)[1]): s["sha1"] for s in result.get("segments", [])}
            out["segments_ok"] = sum(1 for i in ids if got.get(i) == want[i])
            out["segments"] = len(ids)
        peer.kill()
        return out

#!/usr/bin/env python3
"""The node's whole job on one machine: the orchestrator behind scripts/demo.

Runs inside the network namespace that tests/harness/browser/netns-run makes (lo plus
10.77.0.1 on d0). It starts a private system bus with the device simulator, the control-server
simulator, a WebSocket tracker, a STUN server, a content server with a generated stream, the
node, and headless Chromium peers; orders the stream through the simulator, shows progress and
ends with a summary that cross-checks the browsers' digests against the node's reports and
statistics. Every process runs under a parent-death signal; every log goes under --logs.

    python3 tools/sandbox/sandbox.py --logs DIR [--peers 3] [--segments 40] [--keep-running]
"""
import argparse
import hashlib
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
BUILD_DIR = os.path.abspath(os.environ.get("EDGESEED_BUILD_DIR", os.path.join(SOURCE_DIR, "build")))
EDGESEED = os.path.join(BUILD_DIR, "edgeseed")
DEVINFO_SIM = os.path.join(BUILD_DIR, "tools", "devinfo-sim", "devinfo-sim")
DBUS_BUS = os.path.join(SOURCE_DIR, "tests", "harness", "dbus_bus.sh")
CONTROL_SIM = os.path.join(SOURCE_DIR, "tools", "control-sim", "control-sim.js")
TRACKER = os.path.join(SOURCE_DIR, "tests", "webtorrent", "tracker_server.mjs")
CONTENT_SERVER = os.path.join(SOURCE_DIR, "tests", "harness", "content", "content_server.py")
BROWSER_PEER = os.path.join(SOURCE_DIR, "tests", "webtorrent", "browser-peer", "run.mjs")

CLIENT_ID = "edge-demo-client"
# A throw-away key shared only with the local simulator; the node reads it from its config.
SIGN_KEY = "0123456789abcdef"
# Trackers check that peer ids have 20 characters; the node's id is the device's MAC text.
NODE_PEER_ID = "AABBCCDDEEFF00112233"
RES_NAME = "demo-stream"
NS_ADDR = "10.77.0.1"
MB = 1e6
# Waits for a party to come up or answer. They only cost time when something is broken, and on a
# busy 2-core machine a Python or Node.js start alone has taken 30 s: keep them generous.
START_TIMEOUT = 90
API_TIMEOUT = 30

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "harness"))
from foundation.procs import Proc  # noqa: E402

T0 = time.monotonic()


def say(text):
    print("[%6.1fs] %s" % (time.monotonic() - T0, text), flush=True)


def free_port(kind=socket.SOCK_STREAM, host="127.0.0.1"):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class Sandbox:
    def __init__(self, args):
        self.args = args
        self.logs = os.path.abspath(args.logs)
        self.dir = os.path.join(self.logs, "sandbox")
        os.makedirs(self.dir, exist_ok=True)
        self.children = []
        self.env = {"NODE_PATH": os.path.join(SOURCE_DIR, "node_modules")}
        if args.time_divisor > 1:
            self.env["EDGESEED_TEST_TIME_DIVISOR"] = str(args.time_divisor)
        self.records_seen = 0
        self.reports = []  # decoded op 1 reports, in arrival order, with arrival time
        self.replies = {}
        self.lock = threading.Lock()

    # ---- processes ----
    def spawn(self, name, argv, **kw):
        env = dict(self.env)
        env.update(kw.pop("env", {}))
        c = Proc(argv, env=env, log_path=os.path.join(self.logs, name + ".log"), name=name, **kw)
        self.children.append(c)
        return c

    def stop_all(self):
        for c in reversed(self.children):
            c.stop()

    def start_parties(self):
        bus = self.spawn("dbus", [DBUS_BUS, os.path.join(self.dir, "bus")])
        self.env["DBUS_SYSTEM_BUS_ADDRESS"] = bus.wait_for(r"^unix:", START_TIMEOUT).strip()
        self.spawn("devinfo-sim", [DEVINFO_SIM, "--prop", "MAC=s:" + NODE_PEER_ID]).wait_for(r"^ready$", START_TIMEOUT)
        say("private system bus %s, device simulator ready (peer id %s)" %
            (self.env["DBUS_SYSTEM_BUS_ADDRESS"], NODE_PEER_ID))

        ctl = self.spawn("control-sim", ["node", CONTROL_SIM, "--listen", "127.0.0.1:0",
                                         "--api", "127.0.0.1:0", "--client-id", CLIENT_ID,
                                         "--sign-key", SIGN_KEY,
                                         "--record", os.path.join(self.logs, "control.jsonl")])
        ready = json.loads(ctl.wait_for(r'"ready"', START_TIMEOUT))
        self.ctl_port, self.api_port = ready["port"], ready["api"]
        say("control-server simulator: node side ws://127.0.0.1:%d, command API http://127.0.0.1:%d"
            % (self.ctl_port, self.api_port))

        tracker = self.spawn("tracker", ["node", TRACKER])
        self.tracker_url = "ws://127.0.0.1:%s" % tracker.wait_for(r"^PORT \d+", START_TIMEOUT).split()[1]
        say("WebSocket tracker (npm bittorrent-tracker): %s" % self.tracker_url)

        self.stun_port = free_port(socket.SOCK_DGRAM, NS_ADDR)
        self.spawn("stun", ["turnserver", "-n", "--stun-only", "--listening-ip=" + NS_ADDR,
                            "--listening-port=%d" % self.stun_port, "--no-tls", "--no-dtls", "--no-cli",
                            "--log-file=stdout", "--simple-log",
                            "--pidfile=" + os.path.join(self.dir, "turn.pid")])
        self.stun = "stun:%s:%d" % (NS_ADDR, self.stun_port)
        say("STUN server (coturn): %s" % self.stun)

    def make_stream(self):
        root = os.path.join(self.dir, "content")
        rel = "res/%s" % RES_NAME
        os.makedirs(os.path.join(root, rel), exist_ok=True)
        rnd = random.Random(self.args.seed)
        self.segments = {}  # id -> (size, sha1)
        playlist = ["#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:4", "#EXT-X-MEDIA-SEQUENCE:1"]
        for i in range(1, self.args.segments + 1):
            size = rnd.randint(1_000_000, 2_000_000)
            data = os.urandom(size)
            with open(os.path.join(root, rel, "seg%d.ts" % i), "wb") as f:
                f.write(data)
            self.segments[i] = (size, hashlib.sha1(data).hexdigest())
            playlist += ["#EXTINF:4.0,", "seg%d.ts" % i]
        playlist.append("#EXT-X-ENDLIST")
        with open(os.path.join(root, rel, "index.m3u8"), "w") as f:
            f.write("\n".join(playlist) + "\n")
        with open(os.path.join(self.logs, "stream-digests.txt"), "w") as f:
            for i, (size, sha1) in self.segments.items():
                f.write("%d %d %s\n" % (i, size, sha1))
        self.content_log = os.path.join(self.logs, "content-requests.log")
        content = self.spawn("content-server", ["python3", CONTENT_SERVER, "--root", root,
                                                "--log", self.content_log])
        port = int(content.wait_for(r"^PORT \d+", START_TIMEOUT).split()[1])
        self.url = "http://127.0.0.1:%d/%s/index.m3u8" % (port, rel)
        self.info_hash = hashlib.sha1(b"2" + self.url.encode()).hexdigest()
        total = sum(s for s, _ in self.segments.values())
        say("content server: %s (%d segments, %.1f MB; digests in stream-digests.txt)"
            % (self.url, len(self.segments), total / MB))

    def start_node(self):
        app = os.path.join(self.dir, "app")
        os.makedirs(app, exist_ok=True)
        for name in ("edgeseed", "cliclient"):
            link = os.path.join(app, name)
            if not os.path.lexists(link):
                os.symlink(EDGESEED, link)
        self.app = app
        self.part = os.path.join(self.dir, "part")
        self.rest_port = free_port()
        with open(os.path.join(app, "config.yml"), "w") as f:
            f.write("wssconn:\n  addr: ws://127.0.0.1:%d\n  client_id: %s\n  sign_key: %s\n"
                    "stor:\n  partition: %s\n"
                    "restapi:\n  enabled: true\n  port: %d\n"
                    "logger:\n  level: debug\n" % (self.ctl_port, CLIENT_ID, SIGN_KEY, self.part,
                                                   self.rest_port))
        self.node = self.spawn("edgeseed-stdout", [os.path.join(app, "edgeseed")], cwd=app)
        self.node_log = os.path.join(self.part, ".vorlat", ".log")
        deadline = time.monotonic() + START_TIMEOUT
        while not any(m.get("kind") == "login" for m in self.messages()):
            if time.monotonic() > deadline or self.node.popen.poll() is not None:
                raise RuntimeError("the node did not log in to the simulator (see edgeseed-stdout.log)")
            time.sleep(0.2)
        say("node started (%s), logged in to the simulator; its log: sandbox/part/.vorlat/.log" % EDGESEED)

    # ---- control-server simulator ----
    def api(self, method, path, body=None):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.api_port, path), method=method,
                                     data=body.encode() if isinstance(body, str) else body)
        with urllib.request.urlopen(req, timeout=API_TIMEOUT) as r:
            return r.read().decode()

    def messages(self, since=0):
        return json.loads(self.api("GET", "/messages?since=%d" % since))

    def poll_control(self):
        """Takes new records from the simulator; returns the new reports. A poll the busy
        simulator does not answer in time is only late: the next one picks its records up."""
        try:
            new = self.messages(self.records_seen)
        except (OSError, ValueError) as e:
            say("control-server simulator slow to answer (%s); polling again" % e)
            return []
        self.records_seen += len(new)
        fresh = []
        for m in new:
            if m.get("dir") != "in" or m.get("kind") != "text":
                continue
            try:
                j = json.loads(m["data"])
            except ValueError:
                continue
            if j.get("op") == 1:
                fresh.append((time.monotonic(), j["d"]))
            elif j.get("op") == 3 and "id" in j.get("d", {}):
                self.replies[j["d"]["id"]] = j["d"]
        with self.lock:
            self.reports += fresh
        return fresh

    def request(self, method, mdata=None, timeout=20):
        rid = "demo%d" % int(time.monotonic() * 1e6)
        d = {"method": method, "id": rid}
        if mdata is not None:
            d["mdata"] = mdata
        text = json.dumps({"op": 2, "d": d})
        say("control -> %s" % (text if len(text) < 200 else text[:200] + "..."))
        self.api("POST", "/send", text)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if rid in self.replies:
                r = self.replies[rid]
                say("control <- answer to %s: code %s %s" % (method, r.get("code"), r.get("msg")))
                return r
            self.show_reports(self.poll_control())
            time.sleep(0.1)
        raise RuntimeError("no answer to %s within %ss" % (method, timeout))

    def show_reports(self, fresh):
        for _, d in fresh:
            data = d.get("data", {})
            kind = d.get("type")
            if kind == "edgeUploadInfo":
                text = "segment %s, %d bytes to %s" % (data.get("segment_id"), data.get("upload_bytes", 0),
                                                      data.get("to_peer_id"))
            elif kind == "edgeResInfo":
                text = "; ".join("%s: %d segments" % (r.get("name"), len(r.get("segments") or []))
                                 for r in data.get("resources") or []) or "no resources"
            elif kind in ("edgeDevInfo", "edgeInitInfo"):
                text = "enabled=%s sleep=%s storage_avail=%s ram_avail=%s" % (
                    data.get("enabled"), data.get("is_sleep"), data.get("storage_avail"), data.get("ram_avail"))
            else:
                text = json.dumps(data)[:160]
            say("control <- report %s: %s" % (kind, text))

    def uploads(self):
        with self.lock:
            return [(t, d["data"]) for t, d in self.reports if d.get("type") == "edgeUploadInfo"]

    def res_info(self):
        """The segments of our resource from the latest resource report, by id."""
        with self.lock:
            for _, d in reversed(self.reports):
                if d.get("type") == "edgeResInfo":
                    for r in d["data"].get("resources") or []:
                        if r.get("url") == self.url:
                            return {s["id"]: s for s in r.get("segments") or []}
        return {}

    # ---- figures from logs ----
    def fetched_segments(self):
        try:
            with open(self.content_log) as f:
                return len(set(re.findall(r"seg(\d+)\.ts", f.read())))
        except OSError:
            return 0

    def announces(self):
        try:
            with open(self.node_log, encoding="utf-8", errors="replace") as f:
                # Answers relayed through the tracker are announces too; only the node's own carry numwant.
                return sum(1 for line in f if "send message to tracker" in line and "numwant" in line)
        except OSError:
            return 0

    def node_log_tail(self, needle):
        try:
            with open(self.node_log, encoding="utf-8", errors="replace") as f:
                return [line.rstrip() for line in f if needle in line]
        except OSError:
            return []

    # ---- the run ----
    def order(self):
        self.request("svrConfSet", {"stun": self.stun, "tracker": self.tracker_url})
        self.request("enabledConfSet", {"enabled": True})
        segs = [{"id": i, "location": "seg%d.ts" % i} for i in self.segments]
        self.t_order = time.monotonic()
        self.request("resSegAdd", {"resources": [{"url": self.url, "name": RES_NAME, "segments": segs}]})

    def wait_download(self):
        deadline = time.monotonic() + self.args.download_timeout
        last = None
        while time.monotonic() < deadline:
            self.show_reports(self.poll_control())
            got = self.res_info()
            done = len(self.node_log_tail("[resAddSeg] end download"))
            line = "download: %d/%d segments requested from the content server, %d downloaded (node log), " \
                   "%d stored and reported; announces sent: %d" % (
                       self.fetched_segments(), len(self.segments), done, len(got), self.announces())
            if line != last:
                say(line)
                last = line
            if len(got) == len(self.segments):
                self.t_downloaded = time.monotonic()
                return True
            time.sleep(0.5)
        self.t_downloaded = time.monotonic()
        return False

    def wait_announced(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.show_reports(self.poll_control())
            for line in self.node_log_tail("send message to tracker"):
                if "numwant" in line and "info_hash" in line:
                    return True
            time.sleep(0.5)
        return False

    def run_browsers(self):
        """One browser at a time: the tracker hands a browser's single offer to one random member
        of the swarm, so with other browsers still in it the node would often never see it."""
        self.peers = []
        self.live_peer = None
        for k in range(self.args.peers):
            # Each browser has the whole serve time: one slowed by a busy machine must not eat
            # the time of those after it.
            peer = self.run_browser(k, time.monotonic() + self.args.serve_timeout)
            self.peers.append(peer)
        time.sleep(1)  # the last upload reports trail the last segment
        self.show_reports(self.poll_control())

    def run_browser(self, k, deadline):
        peer_id = "DEMOBROWSERPEER%05d" % (k + 1)
        args = {"trackerUrl": self.tracker_url, "infoHash": self.info_hash, "peerId": peer_id,
                "url": self.url, "segmentIds": sorted(self.segments), "offer": True}
        c = self.spawn("browser-%d" % (k + 1), ["node", BROWSER_PEER, json.dumps(args)], stdin=subprocess.PIPE)
        p = {"id": peer_id, "child": c, "offer": True, "start": time.monotonic(), "announced": None,
             "result": None, "end": None, "stat": None}
        self.live_peer = p
        say("browser peer %d (%s) starting headless Chromium; it announces with an offer, the node answers"
            % (k + 1, peer_id))
        last_show = 0
        while p["result"] is None and time.monotonic() < deadline:
            self.show_reports(self.poll_control())
            line = c.read_line(0.2)
            if line is None and not c.ended:
                line = ""
            if line is None:
                p["result"] = {"error": "the browser peer ended without a result"}
            elif line.startswith("ANNOUNCED"):
                p["announced"] = time.monotonic()
                say("browser %s announced on the tracker" % peer_id)
            elif line.startswith("RESULT "):
                p["result"] = json.loads(line[len("RESULT "):])
                if p["result"].get("error"):
                    # Playwright appends the page's stack; its first line says it all.
                    p["result"]["error"] = p["result"]["error"].splitlines()[0]
            if p["announced"] and time.monotonic() - last_show >= 2:
                last_show = time.monotonic()
                say("served: " + self.per_peer_line())
        p["end"] = time.monotonic()
        if p["result"] is None:
            p["result"] = {"error": "no result within the %d s serve time-out" % self.args.serve_timeout}
        time.sleep(0.5)
        self.show_reports(self.poll_control())
        say("served: " + self.per_peer_line())
        say("browser %s finished: %s" % (peer_id, p["result"].get("error") or
                                         "%d segments received" % len(p["result"].get("segments", []))))
        # The node's statistics list live connections only: take them before the browser leaves.
        p["stat"] = self.get_stat("getStat-%d.json" % (k + 1))
        c.popen.stdin.close()
        try:
            c.popen.wait(15)
        except subprocess.TimeoutExpired:
            c.stop()
        return p

    def per_peer_line(self):
        by_peer = {}
        for t, u in self.uploads():
            e = by_peer.setdefault(u.get("to_peer_id"), [0, 0, t, t])
            e[0] += 1
            e[1] += u.get("upload_bytes", 0)
            e[3] = t
        parts = []
        shown = list(self.peers)
        if self.live_peer is not None and all(p is not self.live_peer for p in shown):
            shown.append(self.live_peer)
        for p in shown:
            n, b, t1, t2 = by_peer.get(p["id"], [0, 0, 0, 0])
            since = p["announced"] or p["start"]
            rate = b / ((p["end"] or time.monotonic()) - since) / MB if b else 0
            parts.append("%s %d/%d seg %.1f MB %.2f MB/s" % (p["id"][-2:], n, len(self.segments), b / MB, rate))
        return " | ".join(parts)

    def get_stat(self, name="getStat.json"):
        try:
            out = subprocess.run([os.path.join(self.app, "cliclient"), "getStat"], capture_output=True,
                                 text=True, timeout=API_TIMEOUT * 2, cwd=self.app, env=dict(os.environ, **self.env))
        except subprocess.TimeoutExpired:
            say("cliclient getStat did not answer within %d s" % (API_TIMEOUT * 2))
            return {}
        with open(os.path.join(self.logs, name), "w") as f:
            f.write(out.stdout)
        try:
            return json.loads(out.stdout)["d"].get("result", {})
        except (ValueError, KeyError):
            return {}

    def summary(self, downloaded_ok):
        ok = True
        print()
        print("=" * 100)
        print("SUMMARY")
        print("=" * 100)
        total = sum(s for s, _ in self.segments.values())
        stored = self.res_info()
        good = [i for i, (size, sha1) in self.segments.items()
                if i in stored and stored[i].get("sha1") == sha1 and stored[i].get("size") == size]
        dt = self.t_downloaded - self.t_order
        print("Node download  : %d/%d segments stored with matching size+SHA-1 (edgeResInfo), %.1f MB in %.1f s"
              ", %.2f MB/s" % (len(good), len(self.segments), total / MB, dt, total / MB / dt if dt else 0))
        ok &= downloaded_ok and len(good) == len(self.segments)
        print("Announced      : %d announce(s) to %s (node log)" % (self.announces(), self.tracker_url))
        stat_peers = {}
        for peer in self.peers:
            for r in (peer["stat"] or {}).get("Ress") or []:
                for p in r.get("Peers") or []:
                    if p.get("ToPeerId") == peer["id"]:
                        stat_peers[peer["id"]] = p
        by_peer = {}
        for _, u in self.uploads():
            e = by_peer.setdefault(u.get("to_peer_id"), [0, 0])
            e[0] += 1
            e[1] += u.get("upload_bytes", 0)
        print()
        hdr = "%-21s %-9s %10s %8s %9s %-17s %-15s %s" % (
            "browser peer", "verified", "MB", "time s", "MB/s", "reports seg/MB", "getStat MB/ev", "check")
        print(hdr)
        print("-" * len(hdr))
        served_total = 0
        failures = []
        for p in self.peers:
            r = p["result"]
            segs = r.get("segments") or []
            verified = sum(1 for s in segs if self.segments.get(s["id"]) == (s["bytes"], s["sha1"]))
            nbytes = sum(s["bytes"] for s in segs)
            served_total += verified
            secs = p["end"] - (p["announced"] or p["start"])
            rep = by_peer.get(p["id"], [0, 0])
            st = stat_peers.get(p["id"])
            st_text = "%.1f/%d" % (st["TotalUploadBytes"] / MB, len(st.get("Events") or [])) if st else "-"
            check = "ok"
            if r.get("error"):
                check = "FAILED: " + r["error"]
            elif verified != len(self.segments):
                check = "FAILED: %d digests wrong" % (len(self.segments) - verified)
            elif rep != [len(self.segments), nbytes]:
                check = "FAILED: upload reports disagree"
            elif st is None or st["TotalUploadBytes"] != nbytes:
                check = "FAILED: getStat disagrees"
            if check != "ok":
                failures.append("%s: %s" % (p["id"], check))
            print("%-21s %4d/%-4d %10.1f %8.1f %9.2f %-17s %-15s %s" % (
                p["id"], verified, len(self.segments), nbytes / MB, secs,
                nbytes / MB / secs if secs else 0, "%d/%.1f" % (rep[0], rep[1] / MB), st_text, check))
        print()
        print("Served         : %d segments verified by browsers (SHA-1 in the page); %d edgeUploadInfo reports "
              "recorded by the simulator" % (served_total, len(self.uploads())))
        if served_total == 0:
            reason = "; ".join(sorted({p["result"].get("error", "?") for p in self.peers}))
            print("served: 0 — browser connection failed: %s" % reason)
        if failures:
            ok = False
            print("PROBLEMS:")
            for f in failures:
                print("  " + f)
        errors = [line.split("msg=", 1)[-1] for line in self.node_log_tail("level=error")]
        if errors:
            print("Node errors    : %d error line(s) in the node's log, first: %s" % (len(errors), errors[0][:200]))
        print("getStat        : taken with cliclient while each browser was still connected "
              "(getStat-N.json); %d of %d show their browser's connection" % (len(stat_peers), len(self.peers)))
        print("Logs           : %s" % self.logs)
        print("RESULT         : %s" % ("OK — the node downloaded, announced and served every segment intact"
                                       if ok else "FAILED"))
        return ok

    def keep_running(self):
        enter = os.path.join(self.logs, "enter")
        print()
        print("Sandbox kept running. Ctrl-C (or ending scripts/demo) stops it. From another terminal:")
        print("  %s %s/cliclient getStat" % (enter, self.app))
        print("  %s %s/cliclient edgeResBriefInfoGet" % (enter, self.app))
        print("  %s curl -s http://127.0.0.1:%d/status" % (enter, self.api_port))
        print("  %s curl -s 'http://127.0.0.1:%d/messages?since=0'" % (enter, self.api_port))
        print("  %s curl -s -X POST http://127.0.0.1:%d/send -d '{\"op\":2,\"d\":{\"method\":\"edgeAllInfoGet\",\"id\":\"1\"}}'"
              % (enter, self.api_port))
        print("  %s curl -s -X POST http://127.0.0.1:%d/send -d '{\"op\":2,\"d\":{\"method\":\"getStat\",\"id\":\"2\"}}'"
              % (enter, self.api_port))
        print("(%s runs a command in the sandbox's network namespace; answers land in control.jsonl)" % enter)
        sys.stdout.flush()
        while True:
            self.show_reports(self.poll_control())
            time.sleep(1)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--logs", required=True)
    ap.add_argument("--peers", type=int, default=3)
    ap.add_argument("--segments", type=int, default=40)
    ap.add_argument("--seed", type=int, default=None, help="seed for the segment sizes")
    ap.add_argument("--time-divisor", type=int, default=1,
                    help="shortens the node's long waits (EDGESEED_TEST_TIME_DIVISOR); 1 = real times")
    ap.add_argument("--download-timeout", type=int, default=180)
    ap.add_argument("--serve-timeout", type=int, default=240)
    ap.add_argument("--keep-running", action="store_true")
    ap.add_argument("--fresh", action="store_true",
                    help="empty --logs first when an earlier sandbox run made it (for repeated tests)")
    args = ap.parse_args()
    marker = os.path.join(args.logs, ".edgeseed-sandbox")
    if args.fresh and os.path.exists(marker):
        shutil.rmtree(args.logs)
    os.makedirs(args.logs, exist_ok=True)
    open(marker, "w").close()

    def stop(signum, _frame):
        # One stop is enough: a second signal must not cut the clean-up short.
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        raise KeyboardInterrupt()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGHUP, stop)

    sb = Sandbox(args)
    status = 1
    try:
        for path in (EDGESEED, DEVINFO_SIM):
            if not os.access(path, os.X_OK):
                raise RuntimeError("missing %s (set EDGESEED_BUILD_DIR to a build of the project)" % path)
        sb.start_parties()
        sb.make_stream()
        sb.start_node()
        sb.order()
        downloaded = sb.wait_download()
        if not downloaded:
            say("download incomplete after %ds" % args.download_timeout)
        say("download complete; waiting for the node's announce" if downloaded else "waiting for the announce")
        if sb.wait_announced():
            say("the node announced %s on the tracker" % sb.info_hash)
        else:
            say("no announce seen in the node's log within 20 s")
        sb.run_browsers()
        status = 0 if sb.summary(downloaded) else 1
        if args.keep_running:
            sb.keep_running()
    except KeyboardInterrupt:
        say("interrupted; stopping every process")
        status = 130 if status else status
    except Exception as e:  # a broken start is reported, then everything stops as usual
        say("ERROR: %s" % e)
        status = 1
    finally:
        for p in getattr(sb, "peers", []):
            try:
                p["child"].popen.stdin.close()
            except OSError:
                pass
        sb.stop_all()
        print("Logs: %s" % sb.logs, flush=True)
    sys.exit(status)


if __name__ == "__main__":
    main()

"""A whole node with its outside parties, for end-to-end tests: private bus with the device
service, control-server simulator, content server, and the daemon itself (with cliclient)."""
import json
import os
import socket
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
from foundation.procs import BUILD_DIR, SOURCE_DIR, Scene  # noqa: E402,F401

# EDGESEED_NODE_BINARY runs the scenes against another build of the daemon (e.g. a sanitizer
# build) while the tools still come from EDGESEED_BUILD_DIR.
EDGESEED = os.environ.get("EDGESEED_NODE_BINARY") or os.path.join(BUILD_DIR, "edgeseed")
CONTROL_SIM = os.path.join(SOURCE_DIR, "tools", "control-sim", "control-sim.js")
CONTENT_SERVER = os.path.join(SOURCE_DIR, "tests", "harness", "content", "content_server.py")
CLIENT_ID = "edge-test-client"
SIGN_KEY = "0123456789abcdef"
PEER_ID = "AABBCCDDEEFF00112233"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Node:
    """Everything a test needs to drive one daemon; use as a context manager."""

    def __init__(self, name, divisor=30, restapi=True, extra_config="", ctl_tls=None, node_env=None,
                 wait_login=True, part=None):
        """ctl_tls: (cert, key) runs the control-server simulator over TLS (wss://); node_env:
        extra environment of the daemon; part: the storage partition (default: a fresh dir)."""
        self.scene = Scene(name)
        self.divisor = divisor
        self.restapi = restapi
        self.extra_config = extra_config
        self.ctl_tls = ctl_tls
        self.node_env = node_env or {}
        self.wait_login = wait_login
        self.part = part

    def __enter__(self):
        s = self.scene
        s.env["EDGESEED_TEST_TIME_DIVISOR"] = str(self.divisor)
        s.env["NODE_PATH"] = os.path.join(SOURCE_DIR, "node_modules")
        s.start_bus()
        s.start_devinfo_sim("--prop", "MAC=s:" + PEER_ID)
        self.ctl_port = 0
        self.start_control()
        self.content_root = os.path.join(s.dir, "content")
        os.makedirs(self.content_root)
        content = s.spawn(["python3", CONTENT_SERVER, "--root", self.content_root,
                           "--log", os.path.join(s.dir, "content.log")])
        self.content_port = int(content.wait_for(r"^PORT \d+", 10).split()[1])
        self.app = os.path.join(s.dir, "app")
        os.makedirs(self.app)
        for name in ("edgeseed", "cliclient"):
            os.symlink(EDGESEED, os.path.join(self.app, name))
        self.part = self.part or os.path.join(s.dir, "part")
        self.rest_port = free_port()
        with open(os.path.join(self.app, "config.yml"), "w") as f:
            f.write("wssconn:\n  addr: %s://127.0.0.1:%d\n  client_id: %s\n  sign_key: %s\n"
                    "stor:\n  partition: %s\n"
                    "restapi:\n  enabled: %s\n  port: %d\n"
                    "logger:\n  level: debug\n%s" % (
                        "wss" if self.ctl_tls else "ws", self.ctl_port, CLIENT_ID, SIGN_KEY, self.part,
                        "true" if self.restapi else "false", self.rest_port, self.extra_config))
        self.log_path = os.path.join(self.part, ".vorlat", ".log")
        self.start_daemon()
        if self.wait_login:
            self.wait_messages(lambda m: m.get("kind") == "login", 30)
        return self

    def start_control(self, sign_key=SIGN_KEY):
        """Starts the control-server simulator; a restart keeps the node's port (its records
        start afresh)."""
        tls = ["--cert", self.ctl_tls[0], "--key", self.ctl_tls[1]] if self.ctl_tls else []
        self.control = self.scene.spawn(
            ["node", CONTROL_SIM, "--listen", "127.0.0.1:%d" % self.ctl_port, "--api", "127.0.0.1:0",
             "--client-id", CLIENT_ID, "--sign-key", sign_key] + tls)
        ready = json.loads(self.control.wait_for(r'"ready"', 20))
        self.ctl_port, self.api_port = ready["port"], ready["api"]

    def start_daemon(self):
        self.daemon = self.scene.spawn([os.path.join(self.app, "edgeseed")], env=self.node_env)

    def __exit__(self, *exc):
        return self.scene.__exit__(*exc)

    # ---- control-server simulator ----
    def api(self, method, path, body=None):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.api_port, path), method=method,
                                     data=body.encode() if isinstance(body, str) else body)
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.read().decode()

    def messages(self):
        return json.loads(self.api("GET", "/messages"))

    def _node_json(self):
        """Every JSON text the node sent, decoded, in order."""
        for m in self.messages():
            if m.get("dir") == "in" and m.get("kind") == "text":
                try:
                    yield json.loads(m["data"])
                except ValueError:
                    continue

    def reports(self, kind=None):
        """Every op 1 report the node sent, optionally of one type."""
        return [j["d"] for j in self._node_json()
                if j.get("op") == 1 and (kind is None or j["d"]["type"] == kind)]

    def replies(self):
        return [j for j in self._node_json() if j.get("op") in (3, 5)]

    def wait_messages(self, pred, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            hits = [m for m in self.messages() if pred(m)]
            if hits:
                return hits
            time.sleep(0.1)
        raise AssertionError("no such message from the node within %ss" % timeout)

    def request(self, method, mdata=None, rid=None, timeout=20):
        """Sends one op 2 request and returns the node's op 3 answer."""
        rid = rid or "t%d" % int(time.monotonic() * 1e6)
        d = {"method": method, "id": rid}
        if mdata is not None:
            d["mdata"] = mdata
        self.api("POST", "/send", json.dumps({"op": 2, "d": d}))
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for r in self.replies():
                if r["op"] == 3 and r["d"].get("id") == rid:
                    return r["d"]
            time.sleep(0.05)
        raise AssertionError("no answer to %s" % method)

    def wait_reports(self, kind, count, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.reports(kind)
            if len(got) >= count:
                return got
            time.sleep(0.1)
        raise AssertionError("%d %s report(s) expected, got %d" % (count, kind, len(self.reports(kind))))

    # ---- the node's own side ----
    def cli(self, *args):
        r = subprocess.run([os.path.join(self.app, "cliclient")] + list(args), capture_output=True,
                           text=True, timeout=40, env=dict(os.environ, **self.scene.env))
        return r.stdout

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    # What the node logs of meeting a browser: enough to tell a lost offer from a lost channel.
    PEER_LOG = ("tracker", "offer", "answer", "DataChannel", "PeerConn", "channel")

    def peer_log_tail(self, lines=60):
        """The node's last log lines about trackers, offers and channels, for a failure message."""
        if not os.path.exists(self.log_path):
            return "(no log)"
        hits = [l[:300] for l in self.log().splitlines() if any(w in l for w in self.PEER_LOG)]
        return "\n".join(hits[-lines:])

    def wait_log(self, needle, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(self.log_path) and needle in self.log():
                return
            time.sleep(0.1)
        raise AssertionError("log never showed %r" % needle)

    def content_url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.content_port, path)

    def put_content(self, rel, data):
        p = os.path.join(self.content_root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)

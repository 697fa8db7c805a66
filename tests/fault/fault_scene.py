"""The whole-node scene (tests/node/node_scene.py) with what fault tests add: killing and
restarting the daemon, reading its store from disk, and noticing sanitizer reports."""
import json
import os
import re
import sys
import time
import urllib.error

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "node"))
sys.path.insert(0, HERE)
from node_scene import (CLIENT_ID, CONTENT_SERVER, PEER_ID, SIGN_KEY, SOURCE_DIR, Node,  # noqa: E402,F401
                        free_port)
from store_check import StoreError, check_store  # noqa: E402,F401

SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak)Sanitizer|runtime error: |SUMMARY: UndefinedBehaviorSanitizer")


class FaultNode(Node):
    def __enter__(self):
        self.daemons = []
        self.old_messages = []  # records of simulators that were restarted
        return super().__enter__()

    def __exit__(self, *exc):
        reports = self.sanitizer_reports()
        super().__exit__(*exc)
        # A sanitizer build of the daemon (EDGESEED_NODE_BINARY) fails every test it spoke in.
        if reports and exc[0] is None:
            d = next(d for d in self.daemons if any(SANITIZER_REPORT.search(x) for x in d.lines))
            first = next(i for i, x in enumerate(d.lines) if SANITIZER_REPORT.search(x))
            raise AssertionError("sanitizer report from the node:\n" + "".join(d.lines[first:first + 60]))
        return False

    def restart_control(self, sign_key=SIGN_KEY):
        """Kills the control-server simulator and starts a new one on the same port."""
        try:
            self.old_messages += self.messages()
        except Exception:
            pass
        self.control.kill()
        # Its port may be taken for a moment after a kill (e.g. by a client's socket).
        for attempt in range(10):
            try:
                self.start_control(sign_key)
                return
            except AssertionError:
                if attempt == 9:
                    raise
                time.sleep(0.3)

    def start_daemon(self):
        super().start_daemon()
        self.daemons.append(self.daemon)

    @property
    def store_root(self):
        return os.path.join(self.part, ".vorlat")

    def logins(self):
        return sum(1 for m in self.messages() if m.get("kind") == "login")

    def kill_daemon(self):
        """SIGKILL, as a power cut or the OOM killer would end it."""
        self.daemon.kill()

    def restart_daemon(self, timeout=30):
        before = self.logins()
        self.start_daemon()
        deadline = time.monotonic() + timeout
        while self.logins() <= before:
            if time.monotonic() > deadline:
                raise AssertionError("the restarted node did not log in within %ss" % timeout)
            if not self.daemon.alive():
                raise AssertionError("the restarted node exited: %s" % "".join(self.daemon.lines[-20:]))
            time.sleep(0.05)

    def api(self, method, path, body=None):
        # The simulator may be in the middle of a restart (fault tests restart it on purpose).
        for attempt in range(5):
            try:
                return super().api(method, path, body)
            except (ConnectionError, urllib.error.URLError) as e:
                if isinstance(e, urllib.error.HTTPError) or attempt == 4:
                    raise
                time.sleep(0.3)

    def wait_connected(self, timeout=30):
        deadline = time.monotonic() + timeout
        while not json.loads(self.api("GET", "/status"))["connected"]:
            if time.monotonic() > deadline:
                raise AssertionError("the node did not connect to the control server within %ss" % timeout)
            time.sleep(0.05)

    def request(self, method, mdata=None, rid=None, timeout=20):
        # A fault may just have cost the node its connection; it dials again by itself.
        self.wait_connected()
        return super().request(method, mdata, rid, timeout)

    def send(self, text):
        """Sends one text to the node through the simulator; False when it is not connected."""
        try:
            self.api("POST", "/text", text)
            return True
        except Exception:  # 409: no connection at the moment
            return False

    def node_json(self):
        return list(self._node_json())

    def sanitizer_reports(self):
        return [line for d in self.daemons for line in d.lines if SANITIZER_REPORT.search(line)]

    def assert_healthy(self, case):
        """The daemon still runs, answers a request, and no sanitizer spoke."""
        case.assertTrue(self.daemon.alive(), "the node died: %s" % "".join(self.daemon.lines[-30:]))
        case.assertEqual(self.request("enabledConfGet")["code"], 200)
        case.assertEqual(self.sanitizer_reports(), [])


def stored_ids(report_resources):
    """{url: {segment ids}} from the resources of a report or an answer."""
    return {r["url"]: {s["id"] for s in r.get("segments") or []} for r in report_resources or []}


def order_text(method, mdata, rid):
    return json.dumps({"op": 2, "d": {"method": method, "id": rid, "mdata": mdata}})

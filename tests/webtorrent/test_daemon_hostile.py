#!/usr/bin/env python3
"""The whole daemon against a scripted tracker that turns hostile after the node's first
announce, one table of ways (stops reading, a 16 MiB frame, 1,000 offers at once, garbage), all
in one daemon start. In each case, while the hostile tracker is the node's tracker: the control
link answers, a delete of a resource announced there and the sleep order finish within a bound;
then the node moves to a healthy npm bittorrent-tracker within a bound and a headless Chromium
peer there gets every segment.

A second table puts a hostile browser behind an honest tracker (hostile_relay.mjs in front of
the npm tracker), one row per way, then a browser that stops reading its replies
(stalled_reader) and one that asks for DTLS renegotiation over and over (renegotiating_peer),
and a third the node's own offers behind a STUN server that
never answers. During every row of those: control requests are answered within 0.2 s, a healthy
Chromium on the real tracker gets every segment, and the daemon's peak resident memory grows by at
most 16 MiB.

Runs in the browser harness's namespace (tests/harness/browser/netns-run)."""
import datetime
import hashlib
import json
import os
import re
import signal
import socket
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scale"))
from scale_scene import BROWSER_ID, NS_ADDR, SEGMENTS, ScaleRun, resource_url  # noqa: E402
from node_scene import BUILD_DIR  # noqa: E402

HOSTILE = os.path.join(HERE, "hostile_tracker.mjs")
RELAY = os.path.join(HERE, "hostile_relay.mjs")
MODES = ["stop", "big", "flood", "garbage"]
# What the node logs once the tracker of each mode has turned ({url}: that tracker's).
TURNED = {
    "stop": "connected tracker {url}",
    "big": "tracker {url} sent a message of",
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


# ---- a hostile browser behind an honest tracker ----

CONTROL_BOUND = 0.2  # seconds for getStat while a row is on
HWM_BOUND_KIB = 16 * 1024
ANSWER_WITHIN = 5  # seconds from a browser's announce to the node's answer, where a row says
# Each row: the relay's mode, and what the node must show of it in its log (None: nothing).
RELAY_ROWS = [
    ("oversized", "sent a message of"),            # read past; the link stays
    ("deep", "exceeded max depth"),                # refused before it is parsed
    ("candidates", "answer with 15000 candidates, more than 32"),
    ("interval", None),                            # one re-announce queued per torrent
    ("bundle", None),                              # a linear parse, a bounded description
    ("bigsdp", None),                              # the same for an answer: the link reads on
    ("loopback", None),                            # nothing sent to such addresses
]
ANSWER_BOUND_ROWS = ("bigsdp",)
STALLED_READER = os.path.join(BUILD_DIR, "tests", "webtorrent", "stalled_reader")
# A connection whose reply made no progress for the idle timeout (120 s, shortened) is closed;
# the slack covers the stall setting in and the close reaching the peer.
STALL_CLOSED_WITHIN = 120 / DIVISOR + 30
RENEGOTIATING_PEER = os.path.join(BUILD_DIR, "tests", "webtorrent", "renegotiating_peer")
RENEGOTIATIONS = 200  # asked for one after another, each as soon as the last completed
RENEGOTIATED_RESOURCE = 2


def reset_peak(pid):
    """Starts the daemon's VmHWM afresh from its current resident set."""
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def vm_hwm(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


class ControlWatch:
    """Asks getStat over and over while a row is on. The figure is the control server's own: the
    time from its sending a request to its receiving the answer (its record's time stamps), so
    the test's polling does not count."""

    def __init__(self, node):
        self.node, self.ids, self.errors = node, [], []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.tag = "watch%d-" % int(time.monotonic() * 1000)

    def run(self):
        k = 0
        while not self.stop.is_set():
            rid = "%s%d" % (self.tag, k)
            k += 1
            try:
                self.node.request("getStat", rid=rid, timeout=ANSWER_BOUND)
                self.ids.append(rid)
            except AssertionError as e:
                self.errors.append(str(e))
            self.stop.wait(0.2)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(ANSWER_BOUND + 1)

    def times(self):
        """(seconds to the answer, seconds into the row) of every request, slowest first."""
        sent, got = {}, {}
        for m in self.node.messages():
            if m.get("kind") != "text":
                continue
            try:
                d = json.loads(m["data"]).get("d") or {}
            except ValueError:
                continue
            rid = d.get("id")
            if not isinstance(rid, str) or not rid.startswith(self.tag):
                continue
            stamp = datetime.datetime.fromisoformat(m["ts"].replace("Z", "+00:00")).timestamp()
            (sent if m["dir"] == "out" else got)[rid] = stamp
        start = min(sent.values()) if sent else 0
        return sorted(((round(got[r] - sent[r], 3), round(sent[r] - start, 1))
                       for r in sent if r in got), reverse=True)


class UdpListener:
    """Counts datagrams that reach a port on loopback. The namespace is the test's own: loopback
    there takes datagrams from the namespace's other address too (which the kernel otherwise drops
    as martians), so a check sent from the node's candidate shows."""

    def __init__(self):
        for conf in ("all", "lo"):
            try:
                with open("/proc/sys/net/ipv4/conf/%s/route_localnet" % conf, "w") as f:
                    f.write("1")
            except OSError:
                pass  # the listener then sees only what is sent from loopback itself
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.got = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            try:
                self.sock.recv(65536)
                self.got += 1
            except socket.timeout:
                pass

    def close(self):
        self.stop.set()
        self.thread.join(2)
        self.sock.close()


class BlackholeStun:
    """A STUN address where requests arrive and are never answered."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((NS_ADDR, 0))
        self.url = "stun:%s:%d" % (NS_ADDR, self.sock.getsockname()[1])

    def close(self):
        self.sock.close()


def answer_delay(node, since):
    """Seconds from `since` (a monotonic time at the browser's start) to the node's answer to the
    browser, by the log's timestamps (local wall time, milliseconds); None when there is none."""
    wall_minus_mono = time.time() - time.monotonic()
    for line in node.log().splitlines():
        if "send message to tracker" not in line or BROWSER_ID not in line or "answer" not in line:
            continue
        m = re.match(r'^time="(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{3})"', line)
        if not m:
            continue
        at = time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")) + int(m.group(2)) / 1000
        at -= wall_minus_mono
        if at >= since - 0.5:
            return round(at - since, 2)
    return None


def start_relay(test, run, mode, wait, env=None):
    """A relay in front of the real tracker; the node is moved onto it, and the relay is ready
    once it has seen `wait` of the node's offers. The hostile part waits for a signal."""
    n = run.node
    relay = n.scene.spawn(["node", RELAY, run.tracker_url, mode, str(wait)],
                          env=dict(env or {}, RELAY_ON_SIGNAL="1"))
    url = "ws://127.0.0.1:%s" % relay.wait_for(r"^PORT \d+", 20).split()[1]
    rsp = n.request("svrConfSet", {"stun": run.stun, "tracker": url}, timeout=ANSWER_BOUND)
    test.assertEqual(rsp["code"], 200)
    relay.wait_for(r"^READY", 120)
    time.sleep(1)  # the offers' gathering has settled
    return relay, url


def set_off(relay, mode):
    relay.popen.send_signal(signal.SIGUSR1)
    print("%s: %s" % (mode, relay.wait_for(r"^INJECTED", 30).strip()), flush=True)


class HostileRows(unittest.TestCase):
    """The checks every row shares; `row` runs `act` (which makes the hostile party act) and
    fetches with a healthy browser meanwhile."""

    def row(self, run, name, act, answer_bound=None, resource=BROWSER_RESOURCE):
        n = run.node
        pid = n.daemon.pid
        f = {}
        reset_peak(pid)
        hwm0 = vm_hwm(pid)
        with ControlWatch(n) as watch:
            act()
            time.sleep(1)  # the hostile message is being taken up
            t0 = time.monotonic()
            browser = run.fetch_with_browser(resource)
            time.sleep(0.5)
        f["browser"] = browser
        f["hwm_growth_kib"] = vm_hwm(pid) - hwm0
        times = watch.times()
        f["control_answers"] = len(times)
        f["slowest_control_s"] = times[0][0] if times else 99
        f["slowest_at_s"] = times[:3]
        f["answer_s"] = answer_delay(n, t0)
        print("%s: %s" % (name, f), flush=True)
        self.assertTrue(n.daemon.alive(), name)
        self.assertEqual(watch.errors, [], name)
        self.assertLess(f["slowest_control_s"], CONTROL_BOUND, name)
        if browser["error"]:
            self.fail("%s: browser: %s\nthe node's log of it:\n%s"
                      % (name, browser["error"], n.peer_log_tail()))
        self.assertEqual(browser["segments_ok"], browser["segments"], name)
        self.assertLessEqual(f["hwm_growth_kib"], HWM_BOUND_KIB, name)
        if answer_bound is not None:
            self.assertIsNotNone(f["answer_s"], name)
            self.assertLessEqual(f["answer_s"], answer_bound, name)
        return f


class HostileBrowserBehindAnHonestTracker(HostileRows):
    def test_each_hostile_message_costs_the_node_a_bounded_amount(self):
        with ScaleRun(RESOURCES, 256, announce_timeout=60, divisor=DIVISOR) as run:
            n = run.node
            self.assertEqual(n.request("enabledConfSet", {"enabled": True})["code"], 200)
            listener = UdpListener()
            try:
                # HOSTILE_ROWS=deep,bundle runs only those rows (while working on one).
                only = [m for m in os.environ.get("HOSTILE_ROWS", "").split(",") if m]
                for mode, shows in RELAY_ROWS:
                    if only and mode not in only:
                        continue
                    with self.subTest(mode=mode):
                        relay, url = start_relay(self, run, mode, RESOURCES,
                                                 env={"LISTEN_PORT": str(listener.port)})
                        before = listener.got
                        bound = ANSWER_WITHIN if mode in ANSWER_BOUND_ROWS else None
                        self.row(run, mode, lambda: set_off(relay, mode), answer_bound=bound)
                        # The node stayed on the tracker the whole row.
                        self.assertNotIn("NODE CLOSED\n", relay.lines, mode)
                        self.assertNotIn("tracker %s connection ended" % url, n.log(), mode)
                        if shows:
                            self.assertIn(shows, n.log(), mode)
                        if mode == "loopback":
                            self.assertEqual(listener.got - before, 0, "datagrams to loopback")
                if not only or "stalled" in only:
                    with self.subTest(mode="stalled"):
                        self.stalled_reader_row(run)
                if not only or "renegotiate" in only:
                    with self.subTest(mode="renegotiate"):
                        self.renegotiating_peer_row(run)
            finally:
                listener.close()

    def stalled_reader_row(self, run):
        """A browser that asks for far more than the buffers hold, never reads a byte of it, and
        asks again every 3 s: the node closes it once its reply has made no progress for the
        idle timeout, and what it holds for it meanwhile is bounded."""
        n = run.node
        rsp = n.request("svrConfSet", {"stun": run.stun, "tracker": run.tracker_url},
                        timeout=ANSWER_BOUND)
        self.assertEqual(rsp["code"], 200)
        n.wait_log("connected tracker %s" % run.tracker_url, timeout=20)
        time.sleep(1)  # the node's offers are in the swarm
        stalled_resource = 1
        url = resource_url(stalled_resource)
        info_hash = hashlib.sha1(("2" + url).encode()).hexdigest()
        opened = {}

        def stall():
            reader = n.scene.spawn([STALLED_READER, run.tracker_url, info_hash, url,
                                    str(SEGMENTS)])
            reader.wait_for(r"^OPEN", 60)
            opened["at"], opened["reader"] = time.monotonic(), reader
            time.sleep(3)  # its window has closed and the node's reply is stuck

        self.row(run, "stalled", stall)
        reader = opened["reader"]
        left = STALL_CLOSED_WITHIN - (time.monotonic() - opened["at"])
        # The reader's own loop is held by its handler: the node's log tells the close.
        try:
            n.wait_log("STALLEDREADERPEER001)][MainReadLoop] no request for", max(left, 0.1))
        except AssertionError:
            lines = [ln for ln in n.log().splitlines() if "STALLEDREADERPEER001" in ln]
            served = sum(1 for ln in lines if "send segment info" in ln)
            self.fail("the stalled reader was not closed within %ss (%d replies begun); the "
                      "node's log of it:\n%s" % (STALL_CLOSED_WITHIN, served,
                                                  "\n".join(ln[:300] for ln in lines[-12:])))
        finally:
            reader.kill()
        print("stalled: closed %.1f s after its channel opened"
              % (time.monotonic() - opened["at"]), flush=True)

    def renegotiating_peer_row(self, run):
        """A browser that, once its DTLS handshake with the node is done, asks for a new one and
        again as soon as each completes: the node refuses (a no_renegotiation alert) and never
        runs one."""
        n = run.node
        rsp = n.request("svrConfSet", {"stun": run.stun, "tracker": run.tracker_url},
                        timeout=ANSWER_BOUND)
        self.assertEqual(rsp["code"], 200)
        n.wait_log("connected tracker %s" % run.tracker_url, timeout=20)
        time.sleep(1)  # the node's offers are in the swarm
        url = resource_url(RENEGOTIATED_RESOURCE)
        info_hash = hashlib.sha1(("2" + url).encode()).hexdigest()
        got = {}

        def renegotiate():
            peer = got["peer"] = n.scene.spawn([RENEGOTIATING_PEER, run.tracker_url, info_hash,
                                                str(RENEGOTIATIONS)])
            peer.wait_for(r"^DTLS UP", 60)
            cpu0 = loop_cpu_ms(n.daemon.pid)
            got["line"] = peer.wait_for(r"^RENEGOTIATIONS ", 60).strip()
            cpu1 = loop_cpu_ms(n.daemon.pid)
            got["loop_cpu_ms"] = cpu1 - cpu0 if cpu0 is not None and cpu1 is not None else None

        try:
            self.row(run, "renegotiate", renegotiate)
        finally:
            if "peer" in got:
                got["peer"].kill()
        m = re.match(r"RENEGOTIATIONS completed (\d+) asked (\d+) refused (\d+) in", got["line"])
        self.assertIsNotNone(m, got["line"])
        completed, asked, refused = (int(g) for g in m.groups())
        print("renegotiate: %s; the node's loop thread meanwhile: %s ms of CPU"
              % (got["line"], got["loop_cpu_ms"]), flush=True)
        self.assertGreaterEqual(asked, 1, "the peer never got to ask")
        self.assertEqual(completed, 0, "renegotiations the node ran: %s" % got["line"])
        self.assertGreaterEqual(refused, 1, "the node never refused: %s" % got["line"])


def loop_cpu_ms(pid):
    """CPU time (user + system) the daemon's stack loop thread has used; None without one."""
    task_dir = "/proc/%d/task" % pid
    for tid in os.listdir(task_dir):
        try:
            with open(os.path.join(task_dir, tid, "comm")) as f:
                if f.read().strip() != "rtc-loop":
                    continue
            with open(os.path.join(task_dir, tid, "stat")) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        ticks = int(fields[11]) + int(fields[12])  # utime, stime
        return ticks * 1000 // os.sysconf("SC_CLK_TCK")
    return None


# 200 stored resources whose offers gather against a STUN server that never answers (2.5 s
# each), then a tracker that answers all 200 offers at once.
MANY = 200


class OwnOffersNeverHoldUpAnswers(HostileRows):
    def test_answers_and_answers_to_own_offers_are_bounded(self):
        with ScaleRun(MANY, 1024, announce_timeout=120, divisor=DIVISOR) as run:
            n = run.node
            self.assertEqual(n.request("enabledConfSet", {"enabled": True})["code"], 200)
            stun = BlackholeStun()
            try:
                rsp = n.request("svrConfSet", {"stun": stun.url, "tracker": run.tracker_url},
                                timeout=ANSWER_BOUND)
                self.assertEqual(rsp["code"], 200)
                # Resources are announced in the order of their rid: the first one's offer is the
                # first out, and the node is in its swarm when the browser comes.
                first = min(range(MANY), key=lambda k: hashlib.sha1(
                    ("2" + resource_url(k)).encode()).hexdigest())
                with self.subTest(row="gathering"):
                    # The lanes of own offers are busy with a silent STUN server throughout.
                    self.row(run, "gathering", lambda: time.sleep(3), answer_bound=ANSWER_WITHIN,
                             resource=first)
            finally:
                stun.close()

            with self.subTest(row="answers"):
                relay, _ = start_relay(self, run, "answers", MANY)
                taken = {}
                mark = len(re.findall(r"offer .* got answer", n.log()))

                def answer_all():
                    set_off(relay, "answers")
                    time.sleep(2)
                    taken["n"] = len(re.findall(r"offer .* got answer", n.log())) - mark

                self.row(run, "answers", answer_all)
                print("answers: %d of %d taken up" % (taken["n"], MANY), flush=True)
                self.assertLessEqual(taken["n"], 32)
                self.assertNotIn("NODE CLOSED\n", relay.lines)

if __name__ == "__main__":
    unittest.main()

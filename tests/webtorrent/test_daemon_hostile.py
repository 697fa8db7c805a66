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
import contextlib
import ctypes
import datetime
import hashlib
import json
import os
import re
import signal
import socket
import struct
import subprocess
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
    ("interval", None),                            # each torrent re-announced, as one entry allows
    ("bundle", None),                              # a linear parse, a bounded description
    ("bigsdp", None),                              # the same for an answer: the link reads on
    ("loopback", None),                            # nothing sent to such addresses
]
ANSWER_BOUND_ROWS = ("bundle", "bigsdp")
# Rows whose hostile party keeps acting for a while before the healthy browser comes (seconds).
ROW_SECONDS = {"interval": 12}
# A re-announce falls at least this far into the interval it was planned in, and the interval is
# at least 30 s (both shortened).
REANNOUNCE_EARLIEST = 0.05 * 30 / DIVISOR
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
    """Counts the UDP datagrams the namespace's hosts send to one port, whatever address they
    name, by destination. A socket on that port alone would not see them all: the ICE agent ties
    its socket to the interface of its own address, so the kernel routes a check to 127.0.0.1
    out of the veth, where it asks by ARP who has 127.0.0.1 and drops the datagram unanswered;
    a check to 0.0.0.0 goes to the host's own address; a check to a group leaves on the veth.
    So the count is taken on the wire: every datagram to the port, and every ARP request for a
    loopback address, as it leaves any interface (a packet socket, filtered in the kernel). The
    port itself is held by a plain socket that also joins the groups the hostile candidates
    name."""

    GROUPS = ("224.0.0.251", "239.255.255.250")
    GROUP6 = "ff02::fb"

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("0.0.0.0", 0))
        self.port = self.sock.getsockname()[1]
        for g in self.GROUPS:
            self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                                 socket.inet_aton(g) + socket.inet_aton(NS_ADDR))
        self.sock6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        self.sock6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        self.sock6.bind(("::", self.port))
        self.sock6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
                              socket.inet_pton(socket.AF_INET6, self.GROUP6)
                              + struct.pack("I", socket.if_nametoindex(NS_IFACE)))
        self.wire = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        self._filter = to_port_filter(self.port)
        self.wire.setsockopt(socket.SOL_SOCKET, SO_ATTACH_FILTER, self._filter[0])
        self.wire.settimeout(0.2)
        self.by_dest = {}
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            try:
                frame, (_, _, pkttype, _, _) = self.wire.recvfrom(65536)
            except socket.timeout:
                continue
            if pkttype != PACKET_OUTGOING:
                continue  # the same datagram again as it arrives (or loops back)
            if frame[12:14] == b"\x08\x00":
                dest = socket.inet_ntop(socket.AF_INET, frame[30:34])
            elif frame[12:14] == b"\x08\x06":
                dest = "ARP for " + socket.inet_ntop(socket.AF_INET, frame[38:42])
            else:
                dest = socket.inet_ntop(socket.AF_INET6, frame[38:54])
            self.by_dest[dest] = self.by_dest.get(dest, 0) + 1

    def close(self):
        self.stop.set()
        self.thread.join(2)
        self.wire.close()
        self.sock6.close()
        self.sock.close()


NS_IFACE = "d0"  # the namespace's interface holding NS_ADDR (netns-run)
NS_ADDR6 = "fd77::1"


class ExtraIpv6Address:
    """A unique local address on the namespace's interface for the length of a row, so that the
    node gathers on IPv6 as well and has a local candidate to pair with the hostile IPv6 ones.
    (Checks to ::1 and :: the kernel refuses at the send; those to ff02::fb leave on the veth.)"""

    def __enter__(self):
        subprocess.run(["ip", "-6", "addr", "add", NS_ADDR6 + "/64", "dev", NS_IFACE, "nodad"],
                       check=True)
        return self

    def __exit__(self, *exc):
        subprocess.run(["ip", "-6", "addr", "del", NS_ADDR6 + "/64", "dev", NS_IFACE], check=True)


ETH_P_ALL = 0x0003
SO_ATTACH_FILTER = 26
PACKET_OUTGOING = 4


def to_port_filter(port):
    """A classic BPF program for Ethernet frames that keeps UDP datagrams to `port` (IPv4, first
    fragments; IPv6 with UDP as the first header) and ARP requests for a loopback address, and
    drops every other frame. Returns the struct sock_fprog and the buffer it points to (which
    must outlive the socket option)."""
    ld_h, ld_b, ldx_ip_hl, ld_h_x = 0x28, 0x30, 0xB1, 0x48
    jeq, jset, ret = 0x15, 0x45, 0x06
    prog = [
        (ld_h, 0, 0, 12),            # 0 ethertype
        (jeq, 0, 7, 0x0800),         # 1 IPv4 -> 2, else 9
        (ld_b, 0, 0, 23),            # 2 protocol
        (jeq, 0, 14, 17),            # 3 UDP -> 4, else drop
        (ld_h, 0, 0, 20),            # 4 flags and fragment offset
        (jset, 12, 0, 0x1FFF),       # 5 a later fragment: drop
        (ldx_ip_hl, 0, 0, 14),       # 6 x = IPv4 header length
        (ld_h_x, 0, 0, 16),          # 7 destination port
        (jeq, 8, 9, port),           # 8 keep, else drop
        (jeq, 0, 4, 0x86DD),         # 9 IPv6 -> 10, else 14
        (ld_b, 0, 0, 20),            # 10 next header
        (jeq, 0, 6, 17),             # 11 UDP -> 12, else drop
        (ld_h, 0, 0, 56),            # 12 destination port
        (jeq, 3, 4, port),           # 13 keep, else drop
        (jeq, 0, 3, 0x0806),         # 14 ARP -> 15, else drop
        (ld_b, 0, 0, 38),            # 15 first byte of the address asked for
        (jeq, 0, 1, 127),            # 16 loopback: keep, else drop
        (ret, 0, 0, 0xFFFF),         # 17 keep
        (ret, 0, 0, 0),              # 18 drop
    ]
    buf = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *i) for i in prog))
    return struct.pack("HL", len(prog), ctypes.addressof(buf)), buf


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


def set_off(relay, mode, seconds=0):
    """Makes the relay act, and lets it go on for `seconds` more."""
    relay.set_off_at = time.monotonic()
    relay.popen.send_signal(signal.SIGUSR1)
    print("%s: %s" % (mode, relay.wait_for(r"^INJECTED", 30).strip()), flush=True)
    time.sleep(seconds)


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
                    with self.subTest(mode=mode), contextlib.ExitStack() as row_setup:
                        if mode == "loopback":
                            row_setup.enter_context(ExtraIpv6Address())
                        relay, url = start_relay(self, run, mode, RESOURCES,
                                                 env={"LISTEN_PORT": str(listener.port)})
                        before = dict(listener.by_dest)
                        bound = ANSWER_WITHIN if mode in ANSWER_BOUND_ROWS else None
                        self.row(run, mode, lambda: set_off(relay, mode, ROW_SECONDS.get(mode, 0)),
                                 answer_bound=bound)
                        # The node stayed on the tracker the whole row.
                        self.assertNotIn("NODE CLOSED\n", relay.lines, mode)
                        self.assertNotIn("tracker %s connection ended" % url, n.log(), mode)
                        if shows:
                            self.assertIn(shows, n.log(), mode)
                        if mode == "loopback":
                            self.no_checks_to_unusable_candidates(n, listener, before)
                        if mode == "interval":
                            self.every_torrent_reannounced_as_one_entry_allows(relay)
                if not only or "stalled" in only:
                    with self.subTest(mode="stalled"):
                        self.stalled_reader_row(run)
                if not only or "renegotiate" in only:
                    with self.subTest(mode="renegotiate"):
                        self.renegotiating_peer_row(run)
            finally:
                listener.close()

    def no_checks_to_unusable_candidates(self, n, listener, before):
        """The hostile offers' candidates name nothing the node may send to: not one datagram
        goes to their port, and each offer's are left out with one debug line."""
        sent = {d: c - before.get(d, 0) for d, c in dict(listener.by_dest).items()
                if c > before.get(d, 0)}
        print("loopback: datagrams to the candidates' port by destination: %s" % sent,
              flush=True)
        self.assertEqual(sent, {}, "checks sent to unusable candidates")
        first = "127.0.0.1 %d (loopback)" % listener.port
        lines = re.findall(r'remote candidates left out: (\d+), the first ([^"]*)', n.log())
        left_out = [k for k, f in lines if f == first]
        self.assertEqual(left_out, ["10"] * 5, "one line for each offer, naming all its candidates")

    def every_torrent_reannounced_as_one_entry_allows(self, relay):
        """Under a tracker whose interval jumps between 68 years and 30 s around each of the
        node's plain re-announces, every torrent stays known (each is re-announced), and none
        more often than one planned entry per torrent allows: each re-announce moves its entry
        at most 68 years on, the next jump back to 30 s brings it inside 30 s again, and it
        falls at least a twentieth of that interval later."""
        hashes = {hashlib.sha1(("2" + resource_url(k)).encode()).hexdigest()
                  for k in range(RESOURCES)}
        seconds = time.monotonic() - relay.set_off_at
        times = {}
        for line in list(relay.lines):
            if line.startswith("REANNOUNCE "):
                ih = line.split()[1]
                times[ih] = times.get(ih, 0) + 1
        print("interval: re-announces per torrent in %.1f s: %s"
              % (seconds, sorted(times.values())), flush=True)
        self.assertEqual(set(times), hashes, "torrents re-announced")
        self.assertLessEqual(max(times.values()), seconds / REANNOUNCE_EARLIEST + 1)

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

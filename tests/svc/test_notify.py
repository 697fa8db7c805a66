#!/usr/bin/env python3
"""The daemon under a service manager, without systemd: the test binds the datagram socket that
NOTIFY_SOCKET names and asks for a watchdog period, as systemd does for a Type=notify unit with
WatchdogSec=. Readiness comes with the "Start..." line, pings come while the node's loops move,
and a control-channel writer made to hang (the test-only hook EDGESEED_TEST_HANG) stops them."""
import os
import socket
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "node"))
from node_scene import Node  # noqa: E402

PERIOD_S = 1.0  # WATCHDOG_USEC as the test asks for it: pings every half second
HANG_AFTER_S = 10


class ServiceManager:
    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.got = []  # (monotonic time, datagram)

    def next(self, timeout):
        self.sock.settimeout(max(timeout, 0.001))
        try:
            data = self.sock.recv(4096).decode()
        except socket.timeout:
            return None
        self.got.append((time.monotonic(), data))
        return data

    def wait_for(self, pred, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            m = self.next(deadline - time.monotonic())
            if m is not None and pred(m):
                return m
        return None

    def close(self):
        self.sock.close()
        os.unlink(self.path)


class Notify(unittest.TestCase):
    def test_ready_status_and_pings_stop_when_the_writer_hangs(self):
        path = "/tmp/es-notify-%d.sock" % os.getpid()
        sm = ServiceManager(path)
        self.addCleanup(sm.close)
        env = {"NOTIFY_SOCKET": path, "WATCHDOG_USEC": str(int(PERIOD_S * 1e6)),
               "EDGESEED_TEST_HANG": "ws-writer@%d" % HANG_AFTER_S}
        with Node("notify", node_env=env, restapi=False) as n:
            ready = sm.wait_for(lambda m: m.startswith("READY=1"), 30)
            self.assertIsNotNone(ready, sm.got)
            n.wait_log("Start...", 5)
            lines = ready.split("\n")
            self.assertEqual(lines[0], "READY=1")
            self.assertTrue(lines[1].startswith("STATUS=Serving the store " + n.part), lines)
            self.assertIn("control server ws://127.0.0.1:%d" % n.ctl_port, lines[1])
            self.assertIn("local interface off", lines[1])
            self.assertNotIn("0123456789abcdef", ready)  # the signing key stays in the file

            stuck = sm.wait_for(lambda m: m.startswith("STATUS=Not responding"), HANG_AFTER_S + 20)
            self.assertEqual(stuck, "STATUS=Not responding: the ws-writer loop is stuck in one turn",
                             sm.got)
            t_stuck = sm.got[-1][0]
            pings = [t for t, m in sm.got if m == "WATCHDOG=1"]
            self.assertGreaterEqual(len(pings), 4, sm.got)  # the node was connected and moving
            # Not one ping from then on: systemd would restart it after WatchdogSec.
            self.assertIsNone(sm.wait_for(lambda m: m == "WATCHDOG=1", 4 * PERIOD_S), sm.got)
            self.assertTrue(n.daemon.alive())
            self.assertTrue([t for t in pings if t < t_stuck])


if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/env python3
"""The local command interface of a running node with a large store, as operators and their
scrapers use it: many requests at once, cheap ones beside slow ones, and the metrics page read
by a real Prometheus text parser."""
import http.client
import json
import os
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "node"))
from node_scene import BUILD_DIR, Node  # noqa: E402

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:  # a Python of its own (pyenv, venv) beside Debian's python3-prometheus-client
    sys.path.append("/usr/lib/python3/dist-packages")
    from prometheus_client.parser import text_string_to_metric_families

STORE_TOOL = os.path.join(BUILD_DIR, "bench", "footprint", "footprint_store")
RESOURCES = 2000
SEGMENTS = 2
SEGMENT_BYTES = 4096


def exchange(port, method, path, body=None, timeout=60):
    """(status, body) of one request on a connection of its own; (0, why) when none came."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body)
        r = conn.getresponse()
        return r.status, r.read().decode()
    except OSError as e:
        return 0, repr(e)
    finally:
        conn.close()


def op_req(method, rid):
    return json.dumps({"op": 2, "d": {"method": method, "id": rid}})


class LargeStore(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = Node("rest-large", divisor=30)
        store = os.path.join(cls.node.scene.dir, "part", ".vorlat")
        os.makedirs(os.path.dirname(store))
        subprocess.run([STORE_TOOL, "make", store, str(RESOURCES), str(SEGMENTS),
                        str(SEGMENT_BYTES), "http://content.local/res/"], check=True,
                       capture_output=True)
        cls.node.__enter__()
        cls.port = cls.node.rest_port
        status, body = exchange(cls.port, "POST", "/api/v1/cmd/commReq",
                                op_req("edgeResBriefInfoGet", "warm"))
        assert status == 200 and body.count('"url"') == RESOURCES, (status, body[:300])

    @classmethod
    def tearDownClass(cls):
        cls.node.__exit__(None, None, None)

    def assert_interface_there(self):
        self.assertTrue(self.node.daemon.alive(), "the node died")
        status, body = exchange(self.port, "GET", "/buildinfo", timeout=10)
        self.assertEqual(status, 200, body)
        r = subprocess.run([os.path.join(self.node.app, "cliclient"), "getStat"],
                           capture_output=True, text=True, timeout=40,
                           env=dict(os.environ, **self.node.scene.env))
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn('"code": 200', r.stdout)

    def test_many_slow_requests_at_once_all_answered_and_quick_ones_beside_them(self):
        for clients in (16, 64):
            with self.subTest(clients=clients):
                results = [None] * clients
                quick = []

                def slow(i):
                    results[i] = exchange(self.port, "POST", "/api/v1/cmd/commReq",
                                          op_req("edgeAllInfoGet", "all%d" % i))

                threads = [threading.Thread(target=slow, args=(i,)) for i in range(clients)]
                for t in threads:
                    t.start()
                # While the lists are built, the cheap pages answer; the bound is generous, the
                # point is that they get an answer at all.
                for path, body in (("/buildinfo", None), ("/metrics", None),
                                   ("/api/v1/cmd/commReq", op_req("getStat", "stat%d" % clients))):
                    t0 = time.monotonic()
                    status, text = exchange(self.port, "POST" if body else "GET", path, body,
                                            timeout=20)
                    quick.append((path, status, round(time.monotonic() - t0, 2)))
                    self.assertEqual(status, 200, (path, text[:200]))
                for t in threads:
                    t.join(90)
                statuses = [r[0] if r else None for r in results]
                answered = statuses.count(200)
                print("%d clients: %d answered, %d busy; quick: %s" % (
                    clients, answered, statuses.count(503), quick), flush=True)
                for i, r in enumerate(results):
                    self.assertIsNotNone(r, "client %d still waiting" % i)
                    self.assertIn(r[0], (200, 503), r[1][:300])
                    if r[0] == 200:
                        self.assertEqual(r[1].count('"url"'), RESOURCES)
                    else:
                        self.assertEqual(r[1], "busy, try again\n")
                self.assertGreater(answered, 0)
                self.assert_interface_there()
        self.assertNotIn("level=fatal", self.node.log())

    def test_metrics_page_parses_as_prometheus_text(self):
        status, text = exchange(self.port, "GET", "/metrics", timeout=10)
        self.assertEqual(status, 200, text)
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request("GET", "/metrics")
        r = conn.getresponse()
        r.read()
        conn.close()
        self.assertEqual(r.getheader("Content-Type"), "text/plain; version=0.0.4; charset=utf-8")
        families = {f.name: f for f in text_string_to_metric_families(text)}
        values = {}
        for f in families.values():
            for s in f.samples:
                values[(s.name, tuple(sorted(s.labels.items())))] = s.value
        want = {
            "edgeseed_served_bytes": "counter",
            "edgeseed_served_segments": "counter",
            "edgeseed_peer_connections": "gauge",
            "edgeseed_announced_resources": "gauge",
            "edgeseed_trackers_connected": "gauge",
            "edgeseed_control_connected": "gauge",
            "edgeseed_control_reconnects": "counter",
            "edgeseed_downloads": "gauge",
            "edgeseed_store_bytes": "gauge",
            "edgeseed_sleeping": "gauge",
            "process_resident_memory_bytes": "gauge",
            "process_threads": "gauge",
        }
        for name, kind in want.items():
            self.assertIn(name, families, text)
            self.assertEqual(families[name].type, kind, name)
            self.assertTrue(families[name].documentation, name)

        def v(name, **labels):
            return values[(name, tuple(sorted(labels.items())))]

        # No peer service runs (no STUN or tracker set): nothing announced or served.
        self.assertEqual(v("edgeseed_served_bytes_total"), 0)
        self.assertEqual(v("edgeseed_announced_resources"), 0)
        self.assertEqual(v("edgeseed_peer_connections", state="open"), 0)
        self.assertEqual(v("edgeseed_peer_connections", state="half_open"), 0)
        self.assertEqual(v("edgeseed_control_connected"), 1)
        self.assertEqual(v("edgeseed_control_reconnects_total"), 0)
        self.assertEqual(v("edgeseed_downloads"), 0)
        self.assertEqual(v("edgeseed_sleeping"), 0)
        self.assertEqual(v("edgeseed_store_bytes"), RESOURCES * SEGMENTS * SEGMENT_BYTES)
        with open("/proc/%d/status" % self.node.daemon.pid) as f:
            status_lines = dict(line.split(":", 1) for line in f if ":" in line)
        threads = int(status_lines["Threads"])
        self.assertLessEqual(abs(v("process_threads") - threads), 2)
        rss = v("process_resident_memory_bytes")
        self.assertGreater(rss, 4 << 20)
        self.assertLess(rss, 1 << 30)


if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/env python3
"""The real node killed with SIGKILL at random moments during a stream of adds and deletes."""
import hashlib
import json
import os
import random
import time
import unittest

from fault_scene import FaultNode, StoreError, check_store, order_text, stored_ids

ROUNDS = int(os.environ.get("EDGESEED_FAULT_ROUNDS", "20"))


def expected_after(records):
    """What the node has promised, from the simulator's records in order: {url: {ids}} of every
    resource that a report (or the login's first report) listed, except those with a delete in
    flight. A delete answers only once it is done; until then its resource may be either way."""
    expected, deleting, pending = {}, {}, {}
    for m in records:
        if m.get("kind") != "text":
            continue
        try:
            j = json.loads(m["data"])
        except ValueError:
            continue
        d = j.get("d") or {}
        if m["dir"] == "out" and j.get("op") == 2 and d.get("method") == "resSegDel":
            urls = [r["url"] for r in d["mdata"]["resources"]]
            pending[d["id"]] = urls
            for url in urls:
                deleting[url] = deleting.get(url, 0) + 1
                expected.pop(url, None)
        elif m["dir"] == "in" and j.get("op") == 3 and d.get("id") in pending:
            for url in pending.pop(d["id"]):
                deleting[url] -= 1
        elif m["dir"] == "in" and j.get("op") == 1 and d.get("type") in ("edgeResInfo", "edgeInitInfo"):
            listed = stored_ids(d["data"].get("resources"))
            for url in list(expected):
                if url not in listed and not deleting.get(url):
                    # Gone without a delete: only a restart may do that, and the check
                    # before the restart has already failed then.
                    expected.pop(url)
            for url, ids in listed.items():
                if not deleting.get(url):
                    expected[url] = ids
    return expected


def timeline(records, url):
    """The records that touch one resource, for the failure message."""
    lines = []
    for m in records:
        data = m.get("data", "")
        if m.get("kind") == "login" or (m.get("kind") == "text" and url in data):
            j = json.loads(data) if data else {"login": True}
            d = j.get("d") or {}
            if j.get("op") == 1:
                what = "report %s: %s" % (d.get("type"), sorted(stored_ids(d["data"].get("resources")).get(url, [])))
            else:
                what = data[:160]
            lines.append("  %s %s %s" % (m["ts"][11:23], m["dir"], what))
    return "\n".join(lines[-40:])


class KilledDuringAddsAndDeletes(unittest.TestCase):
    def test_every_reported_resource_survives_every_kill(self):
        seed = int(os.environ.get("EDGESEED_FAULT_SEED", str(int(time.time()))))
        print("seed %d (EDGESEED_FAULT_SEED repeats a run)" % seed, flush=True)
        rnd = random.Random(seed)
        with FaultNode("crash", divisor=30) as n:
            library = {}  # url -> {id: sha1}
            for k in range(8):
                name = "r%d" % k
                segs = {}
                for i in range(1, rnd.randint(2, 5) + 1):
                    data = os.urandom(rnd.choice([0, 1, 15, 16, 4000, 70000, 300000]))
                    n.put_content("res/%s/seg%d.ts" % (name, i), data)
                    segs[i] = hashlib.sha1(data).hexdigest()
                library[n.content_url("res/%s/index.m3u8" % name)] = segs
            urls = sorted(library)
            seq = 0
            kills = 0
            for rnd_no in range(ROUNDS):
                stream_for = rnd.uniform(0.05, 1.5)
                t_end = time.monotonic() + stream_for
                while time.monotonic() < t_end:
                    seq += 1
                    url = rnd.choice(urls)
                    ids = sorted(library[url])
                    if rnd.random() < 0.7:
                        order = {"url": url, "name": "name%d" % seq,
                                 "segments": [{"id": i, "location": "seg%d.ts" % i} for i in ids]}
                        n.send(order_text("resSegAdd", {"resources": [order]}, "a%d" % seq))
                    else:
                        # Whole deletes and deletes of some segments.
                        some = ids if rnd.random() < 0.5 else rnd.sample(ids, rnd.randint(1, len(ids)))
                        n.send(order_text("resSegDel", {"resources": [{"url": url, "segment_ids": some}]},
                                          "d%d" % seq))
                    time.sleep(rnd.uniform(0.005, 0.12))
                n.kill_daemon()
                kills += 1
                records = n.messages()
                expected = expected_after(records)
                try:
                    stored, _ = check_store(n.store_root)
                except StoreError as e:
                    url = next((u for u in library if hashlib.sha1(b"2" + u.encode()).hexdigest() in str(e)), "")
                    self.fail("round %d (seed %d): %s\n%s" % (rnd_no, seed, e, timeline(records, url)))
                for url, ids in expected.items():
                    if url not in stored or not ids <= set(stored[url]):
                        self.fail("round %d (seed %d): %s reported with segments %s, stored %s\n%s" % (
                            rnd_no, seed, url, sorted(ids), sorted(stored.get(url, [])), timeline(records, url)))
                for url, segs in stored.items():
                    for i, sha1 in segs.items():
                        self.assertEqual(sha1, library[url][i], "round %d: wrong content" % rnd_no)
                inits_before = len(n.reports("edgeInitInfo"))
                n.restart_daemon()
                # The restarted node loads exactly what is on disk and says so in its first report.
                init = n.wait_reports("edgeInitInfo", inits_before + 1, timeout=20)[-1]
                self.assertEqual(stored_ids(init["data"]["resources"]),
                                 {u: set(s) for u, s in stored.items()},
                                 "round %d: the node did not load what is on disk" % rnd_no)
            n.assert_healthy(self)
            print("%d kills, %d orders" % (kills, seq), flush=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)

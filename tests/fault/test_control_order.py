#!/usr/bin/env python3
"""Adds and deletes of one resource sent back to back take effect in the order they were sent,
whatever else keeps the node busy: a long download in the add queue's hands, or a large delete
ahead on the delete lane. Answers may come in any order; the end state is that of the orders
carried out one after the other."""
import hashlib
import json
import os
import time
import unittest

from fault_scene import FaultNode, check_store, order_text, stored_ids

SLOW_BYTES = 60 * 1024  # 1 KiB every 100 ms from the slow content server: about 6 s
LANE_URLS = 20000       # unknown resources in the delete that keeps the lane busy


class ControlOrder(unittest.TestCase):
    def test_interleavings_of_one_resource(self):
        # (name, stored before, steps in sending order, what keeps the node busy, want)
        # A step is ("add", ids) or ("del", ids) (no ids: the whole resource); want None: gone.
        cases = [
            ("delete, add", [1], [("del", []), ("add", [2])], "lane", [2]),
            ("add, delete", [], [("add", [1]), ("del", [])], "worker", None),
            ("partial delete, add back", [1, 2], [("del", [1]), ("add", [1])], "lane", [2, 1]),
            ("add, partial delete", [1], [("add", [2, 3]), ("del", [2])], "worker", [1, 3]),
            ("add, delete, add", [], [("add", [1]), ("del", []), ("add", [2])], "worker", [2]),
            ("delete, add, delete", [1], [("del", []), ("add", [2]), ("del", [])], "lane", None),
        ]
        with FaultNode("order", divisor=30) as n:
            for i in range(1, 4):
                n.put_content("res/r/seg%d.ts" % i, os.urandom(20000 + i))
            n.put_content("res/blocker/seg1.ts", os.urandom(SLOW_BYTES))
            lane_blocker = {"resources": [{"url": n.content_url("nothing/%d" % i), "segment_ids": []}
                                         for i in range(LANE_URLS)]}
            failures = []
            for k, (name, before, steps, busy, want) in enumerate(cases):
                url = n.content_url("res/r/case%d.m3u8" % k)

                def order(ids, tag):
                    return {"url": url, "name": tag,
                            "segments": [{"id": i, "location": "seg%d.ts" % i} for i in ids]}

                if before:
                    done = len(n.reports("edgeResInfo"))
                    self.assertEqual(n.request("resSegAdd", {"resources": [order(before, "before")]})["code"], 200)
                    n.wait_reports("edgeResInfo", done + 1)
                reports = len(n.reports("edgeResInfo"))
                expect_reports = len(steps)
                texts = []
                if busy == "worker":
                    blocker = {"url": n.content_url("slow/res/blocker/index%d.m3u8" % k), "name": "b",
                               "segments": [{"id": 1, "location": "seg1.ts"}]}
                    texts.append(order_text("resSegAdd", {"resources": [blocker]}, "busy%d" % k))
                else:
                    texts.append(order_text("resSegDel", lane_blocker, "busy%d" % k))
                expect_reports += 1
                ids = []
                for j, (kind, seg_ids) in enumerate(steps):
                    rid = "c%d-%d" % (k, j)
                    ids.append(rid)
                    if kind == "add":
                        texts.append(order_text("resSegAdd", {"resources": [order(seg_ids, rid)]}, rid))
                    else:
                        texts.append(order_text("resSegDel", {"resources": [{"url": url, "segment_ids": seg_ids}]},
                                                rid))
                for t in texts:
                    self.assertTrue(n.send(t))
                # Every order answered 200 and carried out (each add order and each delete sends
                # one resource report when done).
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    answers = {r["d"].get("id"): r["d"] for r in n.replies() if r["op"] == 3}
                    if all(i in answers for i in ids) and len(n.reports("edgeResInfo")) >= reports + expect_reports:
                        break
                    time.sleep(0.1)
                else:
                    self.fail("%s: not all orders done" % name)
                for i in ids:
                    self.assertEqual(answers[i]["code"], 200, "%s: %s" % (name, answers[i]))
                listed = stored_ids(n.request("edgeAllInfoGet")["result"]["resources"])
                stored, _ = check_store(n.store_root)
                got = None
                if url in listed:
                    rec = next(r for r in n.request("edgeAllInfoGet")["result"]["resources"] if r["url"] == url)
                    got = [s["id"] for s in rec["segments"]]
                if got != want:
                    failures.append("%s: ended with %s, want %s" % (name, got, want))
                self.assertEqual(set(stored.get(url, {})), set(got or []), "%s: disk and reports differ" % name)
            self.assertEqual(failures, [])
            n.assert_healthy(self)


if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/env python3
"""A delete of a resource while its segments still trickle in: the delete wins at once, the
control link keeps answering and stays up, and the resource is gone for good, also after a
restart of the node."""
import hashlib
import json
import os
import time
import unittest

from node_scene import Node

SEGMENT = 400 * 1024  # 1 KiB every 100 ms from the slow content server: about 40 s


def text_replies(node, since=0):
    """(arrival index, decoded op 3 reply) for every reply the node sent."""
    out = []
    for i, m in enumerate(node.messages()[since:], start=since):
        if m.get("dir") == "in" and m.get("kind") == "text":
            try:
                j = json.loads(m["data"])
            except ValueError:
                continue
            if j.get("op") == 3:
                out.append((i, j["d"]))
    return out


def send(node, method, rid, mdata=None):
    d = {"method": method, "id": rid}
    if mdata is not None:
        d["mdata"] = mdata
    node.api("POST", "/send", json.dumps({"op": 2, "d": d}))
    return time.monotonic()


def wait_reply(node, rid, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for _, r in text_replies(node):
            if r.get("id") == rid:
                return r, time.monotonic()
        time.sleep(0.02)
    raise AssertionError("no answer to %s within %ss" % (rid, timeout))


def logins(node):
    return [m for m in node.messages() if m.get("kind") in ("login", "closed")]


class DeleteDuringDownload(unittest.TestCase):
    def test_delete_cancels_the_download_and_never_holds_the_link(self):
        with Node("delete-dl") as n:
            data = os.urandom(SEGMENT)
            n.put_content("res/slowmovie/seg1.ts", data)
            n.put_content("res/slowmovie/seg2.ts", b"x" * 1000)
            url = n.content_url("slow/res/slowmovie/index.m3u8")
            rid = hashlib.sha1(b"2" + url.encode()).hexdigest()
            rdir = os.path.join(n.part, ".vorlat", rid)
            order = {"url": url, "name": "slowmovie",
                     "segments": [{"id": 1, "location": "seg1.ts"},
                                  {"id": 2, "location": "seg2.ts"}]}
            self.assertEqual(n.request("resSegAdd", {"resources": [order]})["code"], 200)

            # The first segment is under way (a few KiB in).
            content_log = os.path.join(n.scene.dir, "content.log")
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                if os.path.exists(content_log):
                    with open(content_log) as f:
                        if "seg1.ts" in f.read():
                            break
                time.sleep(0.05)
            time.sleep(1.5)
            self.assertTrue(os.path.isdir(rdir))

            sent_del = send(n, "resSegDel", "del-1", {"resources": [{"url": url,
                                                                     "segment_ids": []}]})
            sent_stat = send(n, "getStat", "stat-1")
            stat, stat_at = wait_reply(n, "stat-1", 10)
            self.assertEqual((stat["code"], stat["result"]), (200, {}))
            self.assertLess(stat_at - sent_stat, 1.0, "getStat waited for the delete")
            dele, del_at = wait_reply(n, "del-1", 30)
            self.assertEqual(dele["code"], 200)
            # The download is cancelled, not waited for (it had about 35 s to go).
            self.assertLess(del_at - sent_del, 5.0)

            # Pings go on being answered while the node works: well past three ping periods
            # (2 s each under the divisor), the link is still the first one.
            time.sleep(8)
            self.assertEqual([m["kind"] for m in logins(n)], ["login"], "the link dropped")

            self.assertFalse(os.path.exists(rdir))
            index = os.path.join(n.part, ".vorlat", ".index")
            if os.path.exists(index):  # never written when nothing was stored
                with open(index) as f:
                    self.assertNotIn(rid, f.read())
            self.assertEqual(n.request("edgeResInfoGet")["result"]["resources"], [])
            # No report made after the delete's answer brings the resource back.
            after = [m for m in n.messages() if m.get("kind") == "text" and m.get("dir") == "in"]
            for m in after:
                j = json.loads(m["data"])
                if j.get("op") == 1 and isinstance(j["d"].get("data"), dict):
                    for r in j["d"]["data"].get("resources") or []:
                        self.assertNotEqual(r.get("url"), url, j["d"]["type"])
            self.assertIn("cancelled by a delete", n.log())

            # Across a restart: nothing on disk or in the login report names it.
            n.daemon.kill()
            n.start_daemon()
            deadline = time.monotonic() + 30
            while len([m for m in logins(n) if m["kind"] == "login"]) < 2:
                self.assertLess(time.monotonic(), deadline, "no second login")
                time.sleep(0.1)
            init = [r for r in n.wait_reports("edgeInitInfo", 2)][-1]
            self.assertEqual(init["data"]["resources"], [])
            self.assertFalse(os.path.exists(rdir))


if __name__ == "__main__":
    unittest.main(verbosity=2)

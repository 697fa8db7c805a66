#!/usr/bin/env python3
"""The whole daemon driven the way the control server and an operator drive it."""
import hashlib
import json
import os
import re
import socket
import time
import unittest
import urllib.request

from node_scene import PEER_ID, SIGN_KEY, Node


def segment_order(node, name, sizes, prefix=""):
    """Writes segments of the given sizes to the content server; returns (order, contents)."""
    url = node.content_url("%sres/%s/index.m3u8" % (prefix, name))
    segs, contents = [], {}
    for i, size in enumerate(sizes, start=1):
        data = os.urandom(size)
        node.put_content("res/%s/seg%d.ts" % (name, i), data)
        segs.append({"id": i, "location": "seg%d.ts" % i})
        contents[i] = data
    return {"url": url, "name": name, "segments": segs}, contents


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


class RoadOfOneResource(unittest.TestCase):
    def test_add_is_downloaded_encrypted_reported_listed_and_deleted(self):
        with Node("road") as n:
            first = n.wait_reports(None, 1)[0]  # a slow (sanitizer) build reports after its login
            self.assertEqual(first["type"], "edgeInitInfo")
            self.assertEqual(list(first["data"].keys()),
                             ["peer_id", "dev_type", "dev_vendor", "dev_model", "ram_size",
                              "ram_avail", "storage_size", "storage_avail", "pver", "enabled",
                              "is_sleep", "resources"])
            self.assertEqual(first["data"]["peer_id"], PEER_ID)
            self.assertEqual(first["data"]["resources"], [])

            self.assertEqual(n.request("svrConfGet", rid="42"),
                             {"method": "svrConfGet", "id": "42", "code": 200, "msg": "ok",
                              "result": {"stun": "", "tracker": ""}})
            order, contents = segment_order(n, "movie", [0, 15, 25000])
            rsp = n.request("resSegAdd", {"resources": [order]})
            self.assertEqual((rsp["code"], rsp["msg"], "result" in rsp), (200, "ok", False))
            dev = n.wait_reports("edgeDevInfo", 1)
            res = n.wait_reports("edgeResInfo", 1)[0]["data"]
            self.assertEqual(dev[0]["data"]["peer_id"], PEER_ID)
            [stored] = res["resources"]
            self.assertEqual(stored["url"], order["url"])
            self.assertEqual([s["id"] for s in stored["segments"]], [1, 2, 3])
            for s in stored["segments"]:
                self.assertNotIn("filename", s)  # brief form
                self.assertEqual(s["sha1"], hashlib.sha1(contents[s["id"]]).hexdigest())
                self.assertEqual(s["size"], len(contents[s["id"]]))

            # At rest every segment is encrypted: its bytes are not the content's.
            rid = hashlib.sha1(b"2" + order["url"].encode()).hexdigest()
            rdir = os.path.join(n.part, ".vorlat", rid)
            self.assertTrue(os.path.exists(os.path.join(rdir, ".sindex")))
            with open(os.path.join(n.part, ".vorlat", ".index")) as f:
                self.assertEqual(json.load(f), [{"rid": rid}])
            full = n.request("edgeAllInfoGet")["result"]["resources"][0]["segments"]
            for s in full:
                with open(os.path.join(rdir, s["filename"]), "rb") as f:
                    stored_bytes = f.read()
                self.assertEqual(len(stored_bytes), (s["size"] // 16 + 1) * 16)
                self.assertEqual(hashlib.sha1(stored_bytes).hexdigest(), s["sha1cry"])

            brief = n.request("edgeResBriefInfoGet")["result"]
            self.assertEqual(brief, {"peer_id": PEER_ID,
                                     "resources": [{"url": order["url"], "segment_ids": [1, 2, 3]}]})

            # Delete: the resource goes, then a device report and a resource report follow.
            before = len(n.reports())
            rsp = n.request("resSegDel", {"resources": [{"url": order["url"], "segment_ids": [1, 2, 3]}]})
            self.assertEqual(rsp["code"], 200)
            deadline = time.monotonic() + 10
            while len(n.reports()) < before + 2 and time.monotonic() < deadline:
                time.sleep(0.05)
            tail = n.reports()[before:before + 2]
            self.assertEqual([r["type"] for r in tail], ["edgeDevInfo", "edgeResInfo"])
            self.assertEqual(tail[1]["data"]["resources"], [])
            self.assertFalse(os.path.exists(rdir))


class Dispatch(unittest.TestCase):
    def test_fifth_waiting_add_is_refused_and_the_four_run(self):
        with Node("queue") as n:
            orders = []
            for k in range(6):
                order, _ = segment_order(n, "q%d" % k, [100], prefix="hang/")
                orders.append(order)
            self.assertEqual(n.request("resSegAdd", {"resources": [orders[0]]})["code"], 200)
            log = os.path.join(n.scene.dir, "content.log")
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:  # the worker holds the first order
                if os.path.exists(log) and "q0" in read(log):
                    break
                time.sleep(0.05)
            for k in range(1, 5):
                self.assertEqual(n.request("resSegAdd", {"resources": [orders[k]]})["code"], 200)
            rsp = n.request("resSegAdd", {"resources": [orders[5]]}, rid="fifth")
            self.assertEqual(rsp, {"method": "resSegAdd", "id": "fifth", "code": 400,
                                   "msg": "[msgResSegAdd] there are already 5 tasks, ignore this one"})
            # Each stalled download is given up after the (shortened) stall limit; all five run.
            n.wait_reports("edgeResInfo", 5, timeout=60)
            text = read(log)
            for k in range(5):
                self.assertIn("q%d" % k, text)
            self.assertNotIn("q5", text)

    def test_requests_without_id_bad_mdata_and_batches(self):
        with Node("dispatch") as n:
            self.assertEqual(n.request("schConfSet", {"min_storage_bytes": 5, "min_mem_bytes": 7})["code"], 200)
            base = len(n.replies())
            n.api("POST", "/send", json.dumps({"op": 2, "d": {"method": "enabledConfGet"}}))
            n.api("POST", "/send", json.dumps({"op": 2, "d": {"method": "nope", "id": "x", "mdata": 5}}))
            n.api("POST", "/send", json.dumps({"op": 4, "d": {"id": "b", "requests": [
                {"method": "schConfSet", "mdata": {"min_mem_bytes": "lots"}},
                {"method": "schConfGet"}]}}))
            n.api("POST", "/send", json.dumps({"op": 3, "d": {}}))
            deadline = time.monotonic() + 10
            while len(n.replies()) < base + 3 and time.monotonic() < deadline:
                time.sleep(0.05)
            r = n.replies()[base:]
            self.assertEqual(r[0], {"op": 3, "d": {"method": "enabledConfGet", "code": 200, "msg": "ok",
                                                   "result": {"enabled": False}}})
            self.assertEqual(r[1]["d"]["code"], 400)
            self.assertEqual(r[1]["d"]["msg"], "No mdata")
            batch = r[2]["d"]["results"]
            self.assertEqual(batch[0]["code"], 400)
            self.assertTrue(batch[0]["msg"].startswith("[msgSchConfSet] decode failed: "), batch[0]["msg"])
            self.assertTrue(batch[0]["msg"].endswith(". map[min_mem_bytes:lots]"), batch[0]["msg"])
            # A refused setting changes neither threshold.
            self.assertEqual(batch[1]["result"], {"min_storage_bytes": 5, "min_mem_bytes": 7})
            n.wait_log("[MsgHandle] invalid Op: 3.")
            # A batch answers in request order, each request on its own; without an id it is
            # not answered at all.
            n.api("POST", "/send", json.dumps({"op": 4, "d": {"id": "c", "requests": [
                {"method": "enabledConfSet", "mdata": {"enabled": True}, "id": "1"},
                {"method": "nope"},
                {"method": "enabledConfGet", "id": "3"}]}}))
            n.api("POST", "/send", json.dumps({"op": 4, "d": {"requests": [{"method": "schConfGet"}]}}))
            n.wait_log("[MsgHandleBatchReq] empty id")
            deadline = time.monotonic() + 5
            while len(n.replies()) < base + 4 and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(0.2)
            r = n.replies()[base:]
            self.assertEqual(len(r), 4)
            self.assertEqual(r[3], {"op": 5, "d": {"id": "c", "results": [
                {"method": "enabledConfSet", "id": "1", "code": 200, "msg": "ok"},
                {"method": "nope", "code": 300, "msg": "Unknown method"},
                {"method": "enabledConfGet", "id": "3", "code": 200, "msg": "ok", "result": {"enabled": True}}]}})


class SleepAndWake(unittest.TestCase):
    def test_short_memory_sleeps_the_node_and_recovery_wakes_it(self):
        with Node("sleep") as n:
            # A running peer client (its tracker need not answer) that sleep must stop.
            n.request("svrConfSet", {"stun": "stun:127.0.0.1:9", "tracker": "ws://127.0.0.1:9"})
            n.request("enabledConfSet", {"enabled": True})
            self.assertEqual(n.request("getStat")["result"]["PeerID"], PEER_ID)
            n.request("schConfSet", {"min_mem_bytes": 1 << 62, "min_storage_bytes": 1 << 62})
            err = n.wait_reports("edgeErrInfo", 1, timeout=15)[0]["data"]
            self.assertTrue(err["errmsg"].startswith("sys available memory "), err["errmsg"])
            self.assertIn(", sys available storage ", err["errmsg"])
            self.assertTrue(err["errmsg"].endswith("lower than safety threshold, the process will sleep"))
            devs = n.wait_reports("edgeDevInfo", 1)
            self.assertTrue(devs[-1]["data"]["is_sleep"])
            self.assertEqual(n.request("getStat")["result"], {})
            n.request("schConfSet", {})
            n.wait_log("the process will become active", timeout=15)
            devs = n.wait_reports("edgeDevInfo", 2)
            self.assertFalse(devs[-1]["data"]["is_sleep"])
            self.assertEqual(n.request("getStat")["result"]["PeerID"], PEER_ID)


class LocalCommands(unittest.TestCase):
    def test_cliclient_answers(self):
        with Node("cli") as n:
            stat = n.cli("getStat")
            self.assertTrue(stat.startswith('{\n  "op": 3,\n  "d": {\n    "method": "getStat",\n'), stat)
            self.assertRegex(stat, r'"id": "[0-9a-f]{20}"')
            self.assertIn('"result": {}', stat)
            self.assertEqual(n.cli("gc", "3"), "run gc 3 times\n")
            self.assertEqual(n.cli("gc"), "run gc 1 times\n")
            self.assertTrue(n.cli("gc", "x").startswith("invalid number: "))
            self.assertEqual(n.cli("edgeDevInfo_upload"), "")
            self.assertEqual(n.cli("svrConfSet"), "invalid cmd\n")
            self.assertEqual(n.cli("edgeErrInfo_upload", "{}"), "invalid json: no errmsg\n")
            for bad in ('{"errmsg":5}', '{"errmsg":null}', '{"errmsg":["x"]}'):
                self.assertEqual(n.cli("edgeErrInfo_upload", bad), "invalid json: errmsg is not a string\n")
            self.assertEqual(n.cli("edgeErrInfo_upload", '{"errmsg":"disk <full>"}'), "")
            err = n.wait_reports("edgeErrInfo", 1)[0]["data"]
            self.assertEqual((err["peer_id"], err["errmsg"]), (PEER_ID, "disk <full>"))
            self.assertIn("\\u003cfull\\u003e", [m["data"] for m in n.messages()
                                                 if m.get("kind") == "text" and "disk" in m["data"]][0])
            with urllib.request.urlopen("http://127.0.0.1:%d/buildinfo" % n.rest_port) as r:
                body = r.read().decode()
            self.assertTrue(body.endswith("\n"))
            self.assertEqual(list(json.loads(body).keys()), ["pkg_ver", "src_ver", "build_time", "build_user"])
            self.assertRegex(body, r'^\{"pkg_ver":"1\.0\.2","src_ver":"[0-9a-f]{7}",')
            # The interface listens on loopback only.
            listening = [line.split()[1] for line in read("/proc/net/tcp").splitlines()[1:]
                         if line.split()[3] == "0A" and line.split()[1].endswith(":%04X" % n.rest_port)]
            self.assertEqual(listening, ["0100007F:%04X" % n.rest_port])
            # Neither the signing key nor any login signature reaches the log.
            log = n.log()
            self.assertNotIn(SIGN_KEY, log)
            for m in n.messages():
                if m.get("kind") == "login":
                    self.assertNotIn(m["auth"], log)

    def test_disabled_interface_listens_nowhere(self):
        with Node("nocli", restapi=False) as n:
            self.assertEqual(n.cli("getStat"), "feature disabled\n")
            with socket.socket() as s:
                self.assertNotEqual(s.connect_ex(("127.0.0.1", n.rest_port)), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)

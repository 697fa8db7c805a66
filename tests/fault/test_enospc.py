#!/usr/bin/env python3
"""A storage partition that runs full during downloads: a small tmpfs mounted in a private
mount namespace (the test re-runs itself under `unshare -m` when it is not in one)."""
import hashlib
import os
import subprocess
import sys
import time
import unittest

if os.environ.get("EDGESEED_FAULT_MNTNS") != "1":
    os.execvpe("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable,
                           os.path.abspath(__file__)] + sys.argv[1:],
               dict(os.environ, EDGESEED_FAULT_MNTNS="1"))

from fault_scene import FaultNode, check_store, stored_ids  # noqa: E402

PART_BYTES = 4 << 20


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


class FullPartition(unittest.TestCase):
    def setUp(self):
        self.n = FaultNode("enospc", divisor=30)
        self.mnt = os.path.join(self.n.scene.dir, "part")
        os.makedirs(self.mnt)
        subprocess.check_call(["mount", "-t", "tmpfs", "-o", "size=%d" % PART_BYTES, "tmpfs", self.mnt])
        self.n.part = self.mnt
        # The log lives off the partition so that it can be read whatever happens there.
        logs = os.path.join(self.n.scene.dir, "logs")
        os.makedirs(logs)
        self.n.extra_config = "  dir: %s\n" % logs
        self.n.__enter__()
        self.n.log_path = os.path.join(logs, ".log")

    def tearDown(self):
        try:
            self.n.__exit__(None, None, None)
        finally:
            subprocess.call(["umount", "-l", self.mnt])

    def order(self, name, sizes):
        segs, sha = [], {}
        for i, size in enumerate(sizes, start=1):
            data = os.urandom(size)
            self.n.put_content("res/%s/seg%d.ts" % (name, i), data)
            segs.append({"id": i, "location": "seg%d.ts" % i})
            sha[i] = hashlib.sha1(data).hexdigest()
        return {"url": self.n.content_url("res/%s/index.m3u8" % name), "name": name, "segments": segs}, sha

    def add_and_wait(self, order):
        before = len(self.n.reports("edgeResInfo"))
        self.assertEqual(self.n.request("resSegAdd", {"resources": [order]})["code"], 200)
        return self.n.wait_reports("edgeResInfo", before + 1, timeout=30)[-1]["data"]

    def assert_memory_matches_disk(self):
        """What the node answers is exactly what a fresh start would load."""
        answer = self.n.request("edgeAllInfoGet")["result"]["resources"]
        stored, _ = check_store(self.n.store_root)
        self.assertEqual(stored_ids(answer), {u: set(s) for u, s in stored.items()})
        return stored

    def test_full_partition_fails_the_segment_only(self):
        n = self.n
        small, _ = self.order("small", [50000, 60000])
        self.add_and_wait(small)
        # The middle segment is larger than the whole partition.
        big, sha = self.order("big", [300000, PART_BYTES + 100000, 200000])
        free_before = free_bytes(self.mnt)
        listed = stored_ids(self.add_and_wait(big)["resources"])
        self.assertEqual(listed[big["url"]], {1, 3})
        n.wait_log("no space left on device")
        stored = self.assert_memory_matches_disk()
        self.assertEqual(stored[big["url"]], {1: sha[1], 3: sha[3]})
        # The broken segment's bytes do not stay behind filling the partition.
        self.assertGreater(free_bytes(self.mnt), free_before - 600000)
        n.assert_healthy(self)

    def fill(self, name="filler"):
        """Fills the partition to the last byte."""
        fd = os.open(os.path.join(self.mnt, name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
        try:
            for chunk in (65536, 4096, 512, 1):
                while True:
                    try:
                        os.write(fd, b"\0" * chunk)
                    except OSError:
                        break
        finally:
            os.close(fd)
        self.assertLess(free_bytes(self.mnt), 4096)

    def test_partial_delete_on_a_full_partition_frees_the_space(self):
        """The control server deletes to make room: on a partition with no byte left, a partial
        delete removes the files (freeing their space), the description is rewritten in that
        space, and what the node reports is what a restart loads."""
        n = self.n
        sizes = [300000, 250000, 200000, 150000]
        roll, sha = self.order("roll", sizes)
        self.assertEqual(stored_ids(self.add_and_wait(roll)["resources"])[roll["url"]], {1, 2, 3, 4})
        self.fill()
        free_before = free_bytes(self.mnt)
        before = len(n.reports("edgeResInfo"))
        answer = n.request("resSegDel", {"resources": [{"url": roll["url"], "segment_ids": [1, 3]}]})
        self.assertEqual(answer["code"], 200, answer)
        report = n.wait_reports("edgeResInfo", before + 1)[-1]["data"]
        self.assertEqual(stored_ids(report["resources"])[roll["url"]], {2, 4})
        # Both files' space is free again (less the new description).
        self.assertGreater(free_bytes(self.mnt), free_before + sizes[0] + sizes[2] - 16384)
        stored = self.assert_memory_matches_disk()
        self.assertEqual(stored[roll["url"]], {2: sha[2], 4: sha[4]})
        inits = len(n.reports("edgeInitInfo"))
        n.kill_daemon()
        n.restart_daemon()
        init = n.wait_reports("edgeInitInfo", inits + 1)[-1]
        self.assertEqual(stored_ids(init["data"]["resources"])[roll["url"]], {2, 4})
        n.assert_healthy(self)

    def test_partition_full_at_every_step_of_an_add(self):
        """The free space left ends at every point of an add in turn: in the segment's body,
        at its last block, in the description file, in the index."""
        n = self.n
        filler = os.path.join(self.mnt, "filler")
        seg = 40000
        outcomes = {}
        for k, room in enumerate(range(seg - 8192, seg + 20480, 2048)):
            if os.path.exists(filler):
                os.unlink(filler)
            spare = free_bytes(self.mnt) - room
            if spare > 0:
                with open(filler, "wb") as f:
                    f.write(b"\0" * spare)
            order, sha = self.order("tight%d" % k, [seg])
            listed = stored_ids(self.add_and_wait(order)["resources"])
            outcomes[room] = order["url"] in listed
            stored = self.assert_memory_matches_disk()
            if order["url"] in stored:
                self.assertEqual(stored[order["url"]], {1: sha[1]})
            # Room for the next round: this resource goes again.
            n.request("resSegDel", {"resources": [{"url": order["url"], "segment_ids": []}]})
        os.unlink(filler)
        self.assertIn(False, outcomes.values(), outcomes)
        self.assertIn(True, outcomes.values(), outcomes)
        n.assert_healthy(self)
        # A fresh start loads the same.
        stored = self.assert_memory_matches_disk()
        inits = len(n.reports("edgeInitInfo"))
        n.kill_daemon()
        n.restart_daemon()
        init = n.wait_reports("edgeInitInfo", inits + 1)[-1]
        self.assertEqual(stored_ids(init["data"]["resources"]), {u: set(s) for u, s in stored.items()})
        # With room again, a download works as before.
        order, sha = self.order("after", [100000])
        self.assertEqual(stored_ids(self.add_and_wait(order)["resources"])[order["url"]], {1})


if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/env python3
"""A node holding many resources announces every one with an offer of its own, holds all those
gathered peer connections within its open-files limit, and still serves a browser peer.

Runs in the browser harness's namespace. EDGESEED_SCALE_RESOURCES sets the number of resources
(default 200; bench/scale runs 1,000)."""
import os
import unittest

from scale_scene import ScaleRun

COUNT = int(os.environ.get("EDGESEED_SCALE_RESOURCES", "200"))
# Far below what COUNT offers need: the node must raise its own soft limit.
START_SOFT_NOFILE = 128


class AnnouncingEveryResource(unittest.TestCase):
    def test_every_resource_has_an_outstanding_offer_and_a_browser_is_served(self):
        with ScaleRun(COUNT, START_SOFT_NOFILE, announce_timeout=max(120, COUNT)) as run:
            fig = run.run(browser=True)
        print("figures: %s" % fig, flush=True)
        before, after = fig["before"], fig["after"]
        self.assertEqual(len(fig["limit_line"]), 1, "one line about the open files limit")
        self.assertIn("(was %d)" % START_SOFT_NOFILE, fig["limit_line"][0])
        self.assertEqual(before["nofile_soft"], before["nofile_hard"])
        self.assertGreater(before["nofile_soft"], START_SOFT_NOFILE)

        self.assertEqual(fig["announced"], COUNT)
        self.assertTrue(fig["alive"], "the node died")
        self.assertEqual(fig["fd_errors"], 0, "the node ran out of file descriptors")
        # Every offer keeps its socket (one per local address) until answered.
        self.assertGreater(after["fds"] - before["fds"], START_SOFT_NOFILE)
        self.assertLess(fig["end"]["fds"], fig["end"]["nofile_soft"])

        browser = fig["browser"]
        self.assertIsNone(browser["error"])
        self.assertEqual(browser["segments_ok"], browser["segments"])


if __name__ == "__main__":
    unittest.main()

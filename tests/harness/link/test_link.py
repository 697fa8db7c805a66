#!/usr/bin/env python3
"""The shaped link does what it is asked and leaves nothing behind: a ping's round trip is at
least twice the one-way delay, a bulk transfer stays under the rate limit, the IPv6-only far side
has no IPv4 address, and every namespace, directory and process of a run is gone after it ends,
also when shaped-link itself is killed with SIGKILL."""
import json
import os
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import link  # noqa: E402


def probe(*args):
    out = subprocess.run([sys.executable, "-B", os.path.join(HERE, "link.py"), "probe"] + list(args),
                         capture_output=True, text=True, timeout=180)
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout.strip().splitlines()[-1])
    print("%s: %s" % (" ".join(args), result), flush=True)
    return result


def netns_names():
    return subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout


def alive(pid):
    try:
        with open("/proc/%s/status" % pid) as f:
            return "zombie" not in f.read()
    except OSError:
        return False


def gone_within(pred, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.1)
    return pred()


class ShapedLink(unittest.TestCase):
    def test_delay_rate_and_address_family(self):
        cases = [
            # args, least round trip (ms), most bytes per second, far side has IPv4
            (["--shape", "a"], 40, None, True),
            (["--shape", "c"], 60, 2500000, True),
            (["--shape", "d"], 40, None, False),
            (["--delay", "5", "--bandwidth", "1000000", "--queue", "100"], 10, 1000000, True),
        ]
        for args, rtt, rate, ipv4 in cases:
            with self.subTest(args=args):
                r = probe(*args)
                self.assertEqual(r["ping"]["received"], r["ping"]["sent"])
                self.assertGreaterEqual(r["ping"]["rtt_ms_min"], rtt * 0.95)
                self.assertEqual(r["tcp"]["bytes"], 4 << 20)
                if rate:
                    # A little above the limit for the wirefilter's own queue at the start.
                    self.assertLessEqual(r["tcp"]["rate_Bps"], rate * 1.05)
                self.assertEqual(r["far_ipv4"], ipv4)

    def test_loss_drops_some_pings(self):
        out = subprocess.run([link.SHAPED_LINK, "--loss", "50", "--", "sh", "-c",
                              'ping -c 40 -i 0.05 -W 1 "$EDGESEED_LINK_FAR_ADDR" | grep transmitted'],
                             capture_output=True, text=True, timeout=60).stdout
        received = int(out.split(",")[1].split()[0])
        self.assertLess(received, 40, out)

    def test_nothing_left_after_the_command_ends_or_the_link_is_killed(self):
        for how in ("ends", "killed"):
            with self.subTest(how=how):
                # Ends when a line comes on its standard input (which must be shaped-link's),
                # or never.
                wait = "read x; echo got $x" if how == "ends" else "sleep 300"
                p = subprocess.Popen([link.SHAPED_LINK, "--shape", "a", "--", "sh", "-c",
                                      'echo "$EDGESEED_LINK_FAR_RUN"; '
                                      '"$EDGESEED_LINK_FAR_RUN" sleep 300 & ' + wait],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     start_new_session=True)
                far_run = p.stdout.readline().strip()
                run_dir = os.path.dirname(far_run)
                name = os.path.basename(run_dir).replace(".", "-")
                self.assertIn(name + "b", netns_names())
                pids = []
                for side in "gbs":
                    pids += subprocess.run(["ip", "netns", "pids", name + side], capture_output=True,
                                           text=True).stdout.split()
                # The command's shell and the far side's sleep; vde_switch and wirefilter.
                self.assertGreaterEqual(len(pids), 4, pids)
                if how == "ends":
                    p.stdin.write("bye\n")
                    p.stdin.close()
                    self.assertEqual(p.stdout.readline().strip(), "got bye")
                    self.assertEqual(p.wait(30), 0)
                else:
                    os.kill(p.pid, signal.SIGKILL)
                    p.wait(5)
                self.assertTrue(gone_within(lambda: name not in netns_names(), 10), netns_names())
                self.assertTrue(gone_within(lambda: not os.path.exists(run_dir), 10))
                self.assertTrue(gone_within(lambda: not any(alive(q) for q in pids), 10),
                                [q for q in pids if alive(q)])
                if p.stdin and not p.stdin.closed:
                    p.stdin.close()
                p.stdout.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)

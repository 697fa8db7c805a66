"""The shaped link (tests/harness/link/shaped-link) for tests and benches written in Python.

    sys.path.insert(0, os.path.join(SOURCE_DIR, "tests/harness"))
    from link import link
    link.run_inside(["--shape", "b"])   # re-runs this script under shaped-link unless inside one
    far = link.Far()                    # the far side, from the environment shaped-link sets
    tracker = "ws://%s:%d/announce" % (far.node_host, port)   # what the far side dials
    scene.spawn(["node", "peer.mjs", ...], env=far.chromium_env())   # Chromium on the far side

`python3 link.py probe [shaped-link options]` measures a link: the round trip of ten pings
and the rate of one TCP transfer from the node's side to the far side, as one JSON line.
"""
import json
import os
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SHAPED_LINK = os.path.join(HERE, "shaped-link")
SHAPES = ("a", "b", "c", "d")


def inside():
    return bool(os.environ.get("EDGESEED_LINK_FAR_RUN"))


def run_inside(shaped_link_args):
    """Re-executes this Python program under shaped-link (with these options) unless it already
    runs on the node's side of a link."""
    if inside():
        return
    argv = [SHAPED_LINK] + list(shaped_link_args) + ["--", sys.executable, "-B"] + sys.argv
    sys.stdout.flush()
    os.execv(SHAPED_LINK, argv)


def host(addr):
    """An address as the host part of a URL."""
    return "[%s]" % addr if ":" in addr else addr


class Far:
    """The far side of the link this program runs on."""

    def __init__(self):
        if not inside():
            raise RuntimeError("not on a shaped link: run under tests/harness/link/shaped-link")
        env = os.environ
        self.node_addr = env["EDGESEED_LINK_NODE_ADDR"]
        self.addr = env["EDGESEED_LINK_FAR_ADDR"]
        self.node_host = host(self.node_addr)
        self.netns = env["EDGESEED_LINK_FAR_NETNS"]
        self.run = env["EDGESEED_LINK_FAR_RUN"]
        self.chromium = env["EDGESEED_LINK_FAR_CHROMIUM"]
        self.firefox = env["EDGESEED_LINK_FAR_FIREFOX"]
        self.shape = dict(kv.split("=", 1) for kv in env["EDGESEED_LINK_SHAPE"].split())

    def argv(self, argv):
        """argv run on the far side."""
        return [self.run] + list(argv)

    def chromium_env(self):
        """Environment for a browser peer script (launch.mjs reads EDGESEED_CHROMIUM)."""
        return {"EDGESEED_CHROMIUM": self.chromium}


# ---- probe: what the link does to pings and to a bulk transfer ----

def _ping(far, count=10):
    out = subprocess.run(["ping", "-c", str(count), "-i", "0.2", "-W", "2", far.addr],
                         capture_output=True, text=True).stdout
    rtt = [float(w.split("=")[1]) for w in out.split() if w.startswith("time=")]
    return {"sent": count, "received": len(rtt), "rtt_ms_min": min(rtt) if rtt else None,
            "rtt_ms_avg": round(sum(rtt) / len(rtt), 1) if rtt else None}


def _transfer(far, size):
    """TCP from the node's side to a receiver on the far side; bytes per second."""
    family = socket.AF_INET6 if ":" in far.node_addr else socket.AF_INET
    srv = socket.socket(family, socket.SOCK_STREAM)
    srv.bind((far.node_addr, 0))
    srv.listen(1)
    port = srv.getsockname()[1]
    got = {}

    def serve():
        conn, _ = srv.accept()
        t0 = time.monotonic()
        conn.sendall(b"\0" * size)
        conn.shutdown(socket.SHUT_WR)
        conn.recv(16)  # the receiver's total, sent after it saw the end
        got["s"] = time.monotonic() - t0
        conn.close()

    th = threading.Thread(target=serve, daemon=True)
    th.start()
    receiver = ("import socket,sys\n"
                "s=socket.create_connection((sys.argv[1],int(sys.argv[2])))\n"
                "n=0\n"
                "while True:\n"
                "  b=s.recv(65536)\n"
                "  if not b: break\n"
                "  n+=len(b)\n"
                "s.sendall(str(n).encode()); print(n)\n")
    r = subprocess.run(far.argv([sys.executable, "-c", receiver, far.node_addr, str(port)]),
                       capture_output=True, text=True, timeout=120)
    th.join(10)
    srv.close()
    received = int(r.stdout.strip() or 0)
    return {"bytes": received, "seconds": round(got.get("s", 0), 2),
            "rate_Bps": round(received / got["s"]) if got.get("s") else None}


def _far_has_ipv4(far):
    out = subprocess.run(far.argv(["ip", "-4", "-o", "addr", "show", "dev", "b0"]),
                         capture_output=True, text=True).stdout
    return "inet " in out


def probe(size=4 << 20):
    far = Far()
    return {"shape": far.shape, "ping": _ping(far), "tcp": _transfer(far, size),
            "far_ipv4": _far_has_ipv4(far)}


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "probe":
        if not inside():
            os.execv(SHAPED_LINK, [SHAPED_LINK] + sys.argv[2:] +
                     ["--", sys.executable, "-B", os.path.abspath(__file__), "probe"])
        print(json.dumps(probe()), flush=True)
    else:
        print(__doc__)

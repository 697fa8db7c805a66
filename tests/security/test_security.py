#!/usr/bin/env python3
"""Security properties of the whole node, driven from outside like an attacker or a careless
operator would: where the command interface listens, whether any input can switch TLS
verification off, whether secrets leak, and whether order content can place files anywhere."""
import base64
import json
import os
import re
import subprocess
import sys
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fault"))
from fault_scene import CLIENT_ID, CONTENT_SERVER, SIGN_KEY, FaultNode  # noqa: E402

# Every login's auth value is Base64 of "<client id>:<hex signature>"; its first 20 characters
# are fixed by the client id, so any auth value, accepted or refused, is found by them.
AUTH_PREFIX = base64.b64encode(CLIENT_ID.encode() + b":")[:20].decode()
# Configuration keys an operator might hope switch verification off; none may.
TLS_OFF_KEYS = ("  insecure: true\n  insecure_skip_verify: true\n  skip_verify: true\n"
                "  tls_verify: false\n  verify: false\n  ssl_verify: false\n")


def make_pki(d, san):
    """A throw-away CA and a server certificate for `san` (e.g. "IP:127.0.0.1")."""
    os.makedirs(d, exist_ok=True)
    run = lambda *a: subprocess.run(a, cwd=d, check=True, capture_output=True)  # noqa: E731
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=fault test CA",
        "-keyout", "ca.key", "-out", "ca.pem")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=server", "-keyout", "server.key",
        "-out", "server.csr")
    with open(os.path.join(d, "ext.cnf"), "w") as f:
        f.write("subjectAltName=%s\n" % san)
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-days", "2", "-extfile", "ext.cnf", "-out", "server.pem")
    return tuple(os.path.join(d, x) for x in ("ca.pem", "server.pem", "server.key"))


def listening_tcp(pid):
    """(address hex, port) of every listening TCP socket the process holds."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        m = re.match(r"socket:\[(\d+)\]", target)
        if m:
            inodes.add(m.group(1))
    out = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.read().splitlines()[1:]:
                cols = line.split()
                if cols[3] == "0A" and cols[9] in inodes:
                    addr, port = cols[1].split(":")
                    out.append((addr, int(port, 16)))
    return out


class CommandInterface(unittest.TestCase):
    def test_every_listening_tcp_socket_is_on_loopback(self):
        # Keys that might be taken for a bind address are not ours: they change nothing.
        with FaultNode("sec-listen", extra_config="restapi:\n  host: 0.0.0.0\n  addr: 0.0.0.0\n"
                       "  listen: 0.0.0.0\n  bind: \"::\"\n") as n:
            deadline = time.monotonic() + 10
            while not listening_tcp(n.daemon.pid) and time.monotonic() < deadline:
                time.sleep(0.1)
            socks = listening_tcp(n.daemon.pid)
            self.assertIn(("0100007F", n.rest_port), socks)
            self.assertEqual([s for s in socks if s[0] != "0100007F"], [])


class TlsVerification(unittest.TestCase):
    def test_untrusted_or_misnamed_control_server_is_refused_whatever_the_config(self):
        d = "/tmp/es-sec-pki-%s" % uuid.uuid4().hex
        try:
            ca, cert, key = make_pki(os.path.join(d, "ip"), "IP:127.0.0.1")
            ca2, cert2, key2 = make_pki(os.path.join(d, "name"), "DNS:elsewhere.test")
            # Trusted CA and the right name: the login goes through (the scene itself works).
            with FaultNode("sec-tls-ok", ctl_tls=(cert, key), node_env={"SSL_CERT_FILE": ca}) as n:
                self.assertEqual(n.logins(), 1)
            cases = [
                ("untrusted CA, config asks not to verify", (cert, key), {}, "wssconn:\n" + TLS_OFF_KEYS),
                ("trusted CA, certificate for another host", (cert2, key2), {"SSL_CERT_FILE": ca2}, ""),
            ]
            for what, tls, env, extra in cases:
                with self.subTest(what), FaultNode("sec-tls", ctl_tls=tls, node_env=env, extra_config=extra,
                                                   wait_login=False) as n:
                    # Several connection attempts (the retry pause is shortened) all fail.
                    n.wait_log("certificate verify failed", timeout=30)
                    time.sleep(1.0)
                    self.assertEqual(n.logins(), 0)
                    self.assertTrue(n.daemon.alive())
        finally:
            subprocess.call(["rm", "-rf", d])

    def test_untrusted_content_server_is_refused_whatever_the_order_says(self):
        d = "/tmp/es-sec-pki-%s" % uuid.uuid4().hex
        try:
            ca, cert, key = make_pki(d, "IP:127.0.0.1")
            with FaultNode("sec-https", extra_config="stor:\n" + TLS_OFF_KEYS) as n:
                root = os.path.join(n.scene.dir, "tls-content")
                os.makedirs(os.path.join(root, "res", "x"))
                with open(os.path.join(root, "res", "x", "seg1.ts"), "wb") as f:
                    f.write(os.urandom(1000))
                srv = n.scene.spawn(["python3", CONTENT_SERVER, "--root", root, "--cert", cert, "--key", key])
                port = int(srv.wait_for(r"^PORT \d+", 10).split()[1])
                url = "https://127.0.0.1:%d/res/x/index.m3u8" % port
                # Fields a control server might send in the hope of switching checks off.
                order = {"url": url, "name": "x", "insecure": True, "verify": False, "tls_verify": False,
                         "segments": [{"id": 1, "location": "seg1.ts", "insecure": True, "verify": False}]}
                n.request("svrConfSet", {"stun": "", "tracker": "", "insecure": True, "verify": False})
                n.request("resSegAdd", {"resources": [order]})
                n.wait_log("download failed", timeout=30)
                self.assertRegex(n.log(), r"(?i)certificate")
                brief = n.request("edgeResBriefInfoGet")["result"]["resources"]
                self.assertEqual([r for r in brief if r["url"] == url and r["segment_ids"]], [])
        finally:
            subprocess.call(["rm", "-rf", d])


class Secrets(unittest.TestCase):
    def test_sign_key_and_auth_appear_nowhere(self):
        cfg = "  stdout_enabled: true\n"
        with FaultNode("sec-secrets", extra_config=cfg) as n:
            with open(os.path.join(n.app, "config.yml")) as f:
                text = f.read()
            with open(os.path.join(n.app, "config.yml"), "w") as f:
                f.write(text.replace("level: debug", "level: trace"))
            n.kill_daemon()
            n.restart_daemon()
            # A second login after a dropped connection, and one the server refuses.
            logins = n.logins()
            n.api("POST", "/drop")
            deadline = time.monotonic() + 20
            while n.logins() <= logins and time.monotonic() < deadline:
                time.sleep(0.1)
            auths = [m["auth"] for m in n.messages() if m.get("kind") == "login"]
            self.assertGreaterEqual(len(auths), 2)
            # Everything that asks for configuration or state, over both channels.
            outputs = []
            for method in ("allConfGet", "svrConfGet", "schConfGet", "enabledConfGet", "edgeAllInfoGet",
                           "edgeDevInfoGet", "edgeResInfoGet", "edgeResBriefInfoGet", "getStat"):
                outputs.append(json.dumps(n.request(method)))
                outputs.append(n.cli(method))
            outputs.append(n.cli("edgeInitInfo_upload"))
            outputs.append(n.cli("commReq", json.dumps({"op": 2, "d": {"method": "allConfGet", "id": "c"}})))
            n.restart_control(sign_key="ffffffffffffffff")
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and not any(
                    m.get("kind") == "login-refused" for m in n.messages()):
                time.sleep(0.1)
            self.assertTrue(any(m.get("kind") == "login-refused" for m in n.messages()))
            n.kill_daemon()
            texts = {"log": n.log(), "stdout": "".join(line for d in n.daemons for line in d.lines),
                     "answers": "\n".join(outputs),
                     "sent to the control server": "\n".join(
                         m.get("data", "") for m in n.old_messages + n.messages()
                         if m.get("dir") == "in" and m.get("kind") != "login")}
            for where, text in texts.items():
                self.assertNotIn(SIGN_KEY, text, where)
                self.assertNotIn(AUTH_PREFIX, text, where)
                for a in auths:
                    self.assertNotIn(a, text, where)
                    sig = base64.b64decode(a).decode().split(":", 1)[1]
                    self.assertNotIn(sig, text, where)
            self.assertIn("level=debug", texts["log"])


class OrderContentStaysInItsDirectory(unittest.TestCase):
    def test_no_order_places_a_file_outside_the_resource_directory(self):
        tag = "es-escape-%s" % uuid.uuid4().hex[:8]
        escapes = ["/tmp/" + tag, "../../../../../../tmp/" + tag, "..", ".", "/", "a/../../" + tag,
                   "%2e%2e%2f%2e%2e%2f" + tag, tag + "\u0000.ts", "x" * 5000, "..\\..\\" + tag]
        with FaultNode("sec-paths") as n:
            n.put_content("res/ok/seg1.ts", os.urandom(2000))
            base = n.content_url("")
            before = self.files(n.scene.dir)
            orders = []
            for k, e in enumerate(escapes):
                seg = [{"id": k + 1, "location": e}, {"id": 1, "location": "seg1.ts"}]
                orders += [
                    {"url": base + "res/ok/index.m3u8", "name": e, "segments": seg},
                    {"url": base + e + "/index.m3u8", "name": "n%d" % k, "segments": seg},
                    {"url": base + "res/" + e, "name": "m%d" % k, "segments": seg},
                ]
            orders += [{"url": "file:///tmp/" + tag, "name": "f", "segments": [{"id": 1, "location": "x"}]},
                       {"url": "/tmp/" + tag, "name": "a", "segments": [{"id": 1, "location": "x"}]},
                       {"url": base + "res/big/i.m3u8", "name": "big",
                        "segments": [{"id": 10 ** 15, "location": "seg1.ts"}]}]
            for k in range(0, len(orders), 8):  # several resources per order
                rsp = n.request("resSegAdd", {"resources": orders[k:k + 8]})
                self.assertEqual(rsp["code"], 200, rsp)
                n.wait_reports("edgeResInfo", k // 8 + 1, timeout=60)
            for bad_id in ("../1", -1, 1e30, "1/../../x"):
                rsp = n.request("resSegAdd", {"resources": [{"url": base + "res/ok/i.m3u8", "name": "b",
                                                            "segments": [{"id": bad_id, "location": "seg1.ts"}]}]})
                self.assertEqual(rsp["code"], 400, bad_id)
            for e in escapes:
                n.request("resSegDel", {"resources": [{"url": base + e, "segment_ids": [1]},
                                                      {"url": e, "segment_ids": []}]})
            n.assert_healthy(self)
            brief = n.request("edgeResBriefInfoGet")["result"]["resources"]
            self.assertIn({"url": base + "res/ok/index.m3u8", "segment_ids": [1]}, brief)
            new = self.files(n.scene.dir) - before
            store = os.path.join(n.part, ".vorlat")
            allowed = re.compile(re.escape(store) + r"/(\.index(\.tmp)?|\.log.*|[0-9a-f]{40}(/(\d{4,}|\.sindex(\.tmp)?))?)$")
            self.assertEqual(sorted(p for p in new if not allowed.match(p)
                                    and not p.startswith(os.path.join(n.scene.dir, "content"))), [])
            self.assertEqual([p for p in ("/tmp/" + tag, "/" + tag, "/tmp/" + tag + ".ts") if os.path.lexists(p)], [])

    @staticmethod
    def files(top):
        out = set()
        for d, dirs, names in os.walk(top):
            for x in dirs + names:
                out.add(os.path.join(d, x))
        return out


if __name__ == "__main__":
    unittest.main(verbosity=2)

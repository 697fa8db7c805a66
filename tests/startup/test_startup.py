#!/usr/bin/env python3
"""The daemon's start-up as an operator sees it: command line, configuration, single-instance
lock, device identity over a private bus, storage directory and the first log line."""
import fcntl
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from foundation.procs import BUILD_DIR, Scene  # noqa: E402

EDGESEED = os.path.join(BUILD_DIR, "edgeseed")
STAMP = r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}"
START_LINE = re.compile(r'^time="' + STAMP + r'\.\d{3}" level=warning msg=Start\.\.\.$')
USAGE = ('  -confile string\n    \tConfig file (default "config.yml")\n'
         '  -version\n    \tPrint the build information and exit\n')


def install(scene, name="edgeseed", config=None, config_name="config.yml"):
    """A directory holding the program under `name` (a symlink) and its configuration file."""
    app = os.path.join(scene.dir, "app")
    os.makedirs(app, exist_ok=True)
    link = os.path.join(app, name)
    if not os.path.lexists(link):
        os.symlink(EDGESEED, link)
    if config is not None:
        with open(os.path.join(app, config_name), "w") as f:
            f.write(config)
    return link


def stor_config(scene, part="part"):
    return "stor:\n  partition: %s\n  check_interval: 1\nunknown_section:\n  x: 1\n" % (
        os.path.join(scene.dir, part))


def wait_file(path, pattern, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path) as f:
                text = f.read()
            if re.search(pattern, text, re.M):
                return text
        time.sleep(0.05)
    raise AssertionError("%s never matched %r" % (path, pattern))


def read(path):
    with open(path) as f:
        return f.read()


class Daemon(unittest.TestCase):
    def test_starts_locks_and_logs_and_a_second_instance_stops(self):
        with Scene("startup") as s:
            s.start_bus()
            s.start_devinfo_sim()
            prog = install(s, config=stor_config(s))
            first = s.spawn([prog], cwd="/")
            log_path = os.path.join(s.dir, "part", ".vorlat", ".log")
            log = wait_file(log_path, r"msg=Start\.\.\.$")
            # The start line follows the start of the control channel and the command server,
            # whose own first lines may come before it; it is written bare, at warning level.
            self.assertTrue(any(re.match(START_LINE, line) for line in log.splitlines()), log)
            self.assertEqual(os.stat(log_path).st_mode & 0o777, 0o600)
            lock = os.path.join(s.dir, "app", ".pid_edgeseed")
            self.assertEqual(read(lock), "%d\n" % first.pid)
            self.assertEqual(first.lines, [], "nothing on stdout once logging runs")

            second = s.spawn([prog, "--confile=config.yml"])
            rc, out = second.finish()
            self.assertEqual(rc, 73)
            self.assertEqual(
                out, "process run set failed. already in use: Resource temporarily unavailable\n")
            self.assertTrue(first.alive())
            self.assertEqual(read(lock), "%d\n" % first.pid)
            with open(lock) as f:
                with self.assertRaises(BlockingIOError):
                    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)

            # Another name in the same directory takes its own lock and runs beside the first;
            # its relative -confile is found next to the program, not in the caller's directory.
            other = install(s, name="edgeseed-b", config=stor_config(s, "part-b"),
                            config_name="other.yml")
            third = s.spawn([other, "-confile", "other.yml"], cwd="/")
            wait_file(os.path.join(s.dir, "part-b", ".vorlat", ".log"), r"msg=Start\.\.\.$")
            self.assertEqual(read(os.path.join(s.dir, "app", ".pid_edgeseed-b")), "%d\n" % third.pid)
            self.assertTrue(first.alive() and third.alive())

    def test_waits_for_the_device_service(self):
        with Scene("startup-dev") as s:
            s.start_bus()
            prog = install(s, config=stor_config(s))
            node = s.spawn([prog], env={"EDGESEED_TEST_TIME_DIVISOR": "20"})
            retry = r"^\[" + STAMP + r"\] Get Device Info failed, and wait 10s$"
            node.wait_for(retry, 10)
            node.wait_for(retry, 10)
            sim = s.start_devinfo_sim("--prop", "MAC=s:")  # present but useless: still retrying
            node.wait_for(retry, 10)
            sim.kill()
            s.start_devinfo_sim()
            wait_file(os.path.join(s.dir, "part", ".vorlat", ".log"), r"msg=Start\.\.\.$")
            self.assertTrue(node.alive())
            for line in node.lines:
                self.assertRegex(line, retry)

    def test_storage_not_configured(self):
        with Scene("startup-stor") as s:
            s.start_bus()
            s.start_devinfo_sim()
            prog = install(s, config="restapi:\n  enabled: false\n")
            rc, out = s.spawn([prog]).finish()
            self.assertEqual(rc, 78)
            self.assertEqual(out, "Stor init failed. Not set stor config\n")

    def test_storage_directory_cannot_be_made(self):
        with Scene("startup-stor2") as s:
            s.start_bus()
            s.start_devinfo_sim()
            with open(os.path.join(s.dir, "part"), "w") as f:
                f.write("a file, not a directory")
            prog = install(s, config=stor_config(s))
            rc, out = s.spawn([prog]).finish()
            self.assertEqual(rc, 74)
            self.assertTrue(out.startswith("Stor init failed. mkdir %s/part/.vorlat: " % s.dir), out)


def listening_ports(pid):
    """The TCP ports `pid` listens on, as (address, port) pairs, read from /proc."""
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        return set()
    found = set()
    for table in ("tcp", "tcp6"):
        try:
            with open("/proc/%d/net/%s" % (pid, table)) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            if cols[3] == "0A" and cols[9] in inodes:  # 0A: LISTEN
                addr, port = cols[1].split(":")
                found.add((addr, int(port, 16)))
    return found


class LocalPort(unittest.TestCase):
    """The local interface listens on 127.0.0.1 or not at all: a port that is taken or out of
    range ends the daemon with status 1 and says why, at every log level."""

    def test_bad_or_taken_port_ends_the_daemon(self):
        import socket
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        taken = holder.getsockname()[1]
        try:
            cases = [
                # (name, level, port, where the text is, the text, exit status)
                ("taken-info", "info", taken, "log",
                 r'level=fatal msg="ListenAndServe: listen tcp 127\.0\.0\.1:%d: bind: '
                 r'Address already in use"' % taken, 1),
                ("taken-panic", "panic", taken, "stderr",
                 r'level=fatal msg="ListenAndServe: listen tcp 127\.0\.0\.1:%d: bind: '
                 r'Address already in use"' % taken, 1),
                ("zero", "info", 0, "stdout", r"^restapi\.port 0 is out of range 1-65535\n$", 78),
                ("above", "panic", 70000, "stdout",
                 r"^restapi\.port 70000 is out of range 1-65535\n$", 78),
                ("negative", "info", -1, "stdout",
                 r"^restapi\.port -1 is out of range 1-65535\n$", 78),
            ]
            for name, level, port, where, text, status in cases:
                with self.subTest(name), Scene("startup-port-" + name) as s:
                    s.start_bus()
                    s.start_devinfo_sim()
                    prog = install(s, config=stor_config(s) + "restapi:\n  enabled: true\n"
                                   "  port: %d\nlogger:\n  level: %s\n" % (port, level))
                    node = s.spawn([prog], merge_stderr=False)
                    seen = set()
                    deadline = time.monotonic() + 20
                    while node.alive() and time.monotonic() < deadline:
                        seen |= listening_ports(node.pid)
                        time.sleep(0.01)
                    self.assertFalse(node.alive(), "still running")
                    rc, out = node.finish()
                    err = node.popen.stderr.read().decode()
                    self.assertEqual(rc, status, (out, err))
                    self.assertEqual(seen, set(), "listened while ending")
                    log_path = os.path.join(s.dir, "part", ".vorlat", ".log")
                    log = read(log_path) if os.path.exists(log_path) else ""
                    got = {"log": log, "stderr": err, "stdout": out}[where]
                    self.assertRegex(got, re.compile(text, re.M))
                    if where == "stdout":
                        self.assertFalse(os.path.exists(log_path), "refused before logging")
        finally:
            holder.close()


class BeforeTheDaemon(unittest.TestCase):
    def test_client_mode(self):
        with Scene("startup-cli") as s:
            cli = install(s, name="cliclient", config="restapi:\n  enabled: false\n")
            app = os.path.dirname(cli)
            cases = [
                ([cli], 2, "Usage:\n    cliclient <cmd> [data]\n"),
                ([cli, "-confile", "config.yml"], 2, "Usage:\n    cliclient <cmd> [data]\n"),
                ([cli, "devinfo"], 77, "feature disabled\n"),
                ([cli, "commReq", '{"op":1}'], 77, "feature disabled\n"),
                ([cli, "-confile", "missing.yml", "devinfo"], 66,
                 "load Config file:(missing.yml) failed. open missing.yml: No such file or directory\n"),
            ]
            for argv, want_rc, want in cases:
                rc, out = s.spawn(argv, cwd="/").finish()
                self.assertEqual((rc, out), (want_rc, want), argv)
            self.assertEqual(sorted(os.listdir(app)), ["cliclient", "config.yml"])
            # The client holds to the daemon's rule for the port: it never dials another one.
            for port in (0, 70000, -1):
                with open(os.path.join(app, "bad.yml"), "w") as f:
                    f.write("restapi:\n  enabled: true\n  port: %d\n" % port)
                rc, out = s.spawn([cli, "-confile", "bad.yml", "getStat"]).finish()
                self.assertEqual((rc, out), (78, "restapi.port %d is out of range 1-65535\n" % port))
            os.unlink(os.path.join(app, "bad.yml"))

    def test_bad_configuration_files(self):
        with Scene("startup-conf") as s:
            prog = install(s)
            app = os.path.dirname(prog)
            cases = [
                ("port.yml", "restapi:\n  enabled: true\n  port: eighty\n", 65,
                 "load Config file:(port.yml) failed. yaml: unmarshal errors:\n"
                 "  line 3: cannot unmarshal !!str `eighty` into int\n"),
                ("broken.yml", "stor:\n  fstypes: [ext4\n", 65,
                 "load Config file:(broken.yml) failed. yaml-cpp: error at line 3, column 1: "
                 "end of sequence flow not found\n"),
                ("dir.yml", None, 66,
                 "load Config file:(dir.yml) failed. read dir.yml: Is a directory\n"),
            ]
            for name, text, want_rc, want in cases:
                if text is None:
                    os.mkdir(os.path.join(app, name))
                else:
                    with open(os.path.join(app, name), "w") as f:
                        f.write(text)
                rc, out = s.spawn([prog, "-confile=" + name]).finish()
                self.assertEqual((rc, out), (want_rc, want), name)
            self.assertFalse(os.path.exists(os.path.join(app, ".pid_edgeseed")))

    def test_command_line(self):
        with Scene("startup-flags") as s:
            prog = install(s, config="{}\n")
            cases = [
                ([prog, "-h"], 0, "Usage of %s:\n%s" % (prog, USAGE)),
                ([prog, "--help"], 0, "Usage of %s:\n%s" % (prog, USAGE)),
                ([prog, "-verbose"], 2,
                 "flag provided but not defined: -verbose\nUsage of %s:\n%s" % (prog, USAGE)),
                ([prog, "-confile"], 2,
                 "flag needs an argument: -confile\nUsage of %s:\n%s" % (prog, USAGE)),
                ([prog, "---confile=x"], 2,
                 "bad flag syntax: ---confile=x\nUsage of %s:\n%s" % (prog, USAGE)),
            ]
            for argv, want_rc, want_err in cases:
                p = s.spawn(argv, merge_stderr=False)
                rc, out = p.finish()
                self.assertEqual((rc, out, p.popen.stderr.read().decode()), (want_rc, "", want_err),
                                 argv)

    def test_version_needs_no_configuration(self):
        with Scene("startup-version") as s:
            prog = install(s)
            app = os.path.dirname(prog)
            for argv in ([prog, "--version"], [prog, "-version=1", "-confile", "none.yml"]):
                p = s.spawn(argv, merge_stderr=False)
                rc, out = p.finish()
                self.assertEqual((rc, p.popen.stderr.read().decode()), (0, ""), argv)
                self.assertRegex(out, r'^\{"pkg_ver":"1\.0\.2","src_ver":"[0-9a-f]{7}",'
                                      r'"build_time":"' + STAMP + r'","build_user":"[^"]+"\}\n$')
            # Switched off it is no request at all: start-up goes on to the configuration.
            rc, out = s.spawn([prog, "-version=false"]).finish()
            self.assertEqual((rc, out), (66, "load Config file:(config.yml) failed. open config.yml: "
                                            "No such file or directory\n"))
            p = s.spawn([prog, "-version=maybe"], merge_stderr=False)
            rc, out = p.finish()
            self.assertEqual((rc, out, p.popen.stderr.read().decode()),
                             (2, "", 'invalid boolean value "maybe" for -version\nUsage of %s:\n%s'
                              % (prog, USAGE)))
            self.assertEqual(sorted(os.listdir(app)), ["edgeseed"])

    def test_directory_change_fails(self):
        with Scene("startup-cwd") as s:
            rc, out = s.spawn(["/no/such/dir/edgeseed"], executable=EDGESEED).finish()
            self.assertEqual(rc, 71)
            self.assertEqual(out, "change working directory to /no/such/dir failed. "
                                  "chdir /no/such/dir: No such file or directory\n")

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Causes a restart cannot mend: the unit must not restart on them.
UNMENDABLE = {2, 65, 66, 78}


class ExitStatuses(unittest.TestCase):
    """Every failure ends with a status of its own, documented, and the unit stops restarting on
    those a restart cannot mend."""

    @staticmethod
    def answering_server(status, body):
        """A loopback HTTP server answering every POST with `status` and `body`; its port."""
        import http.server
        import threading

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        srv = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        return srv

    def test_each_cause_has_its_status(self):
        import socket
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        taken = holder.getsockname()[1]
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            nobody = probe.getsockname()[1]
        busy = self.answering_server(503, b"busy, try again\n")
        fine = self.answering_server(200, b"run gc 1 times\n")
        self.addCleanup(holder.close)
        self.addCleanup(busy.server_close)
        self.addCleanup(busy.shutdown)
        self.addCleanup(fine.server_close)
        self.addCleanup(fine.shutdown)
        with Scene("startup-exit") as s:
            s.start_bus()
            s.start_devinfo_sim()
            part = os.path.join(s.dir, "part")
            good = "stor:\n  partition: %s\n" % part
            rest = "restapi:\n  enabled: true\n  port: %d\n"
            with open(os.path.join(s.dir, "a-file"), "w") as f:
                f.write("not a directory")
            cases = [
                # (name, program name, config text or None for none, extra args, status, output)
                ("version", "edgeseed", None, ["-version"], 0, r"^\{\"pkg_ver\""),
                ("unknown option", "edgeseed", good, ["-verbose"], 2, r"^$"),
                ("working directory", "edgeseed", None, ["CHDIR"], 71,
                 r"^change working directory to /no/such/dir failed\. "),
                ("missing config", "edgeseed", None, [], 66, r"^load Config file:\(config\.yml\) "
                 r"failed\. open config\.yml: No such file or directory\n$"),
                ("config is a directory", "edgeseed", "DIR", [], 66,
                 r"failed\. read config\.yml: Is a directory\n$"),
                ("yaml syntax", "edgeseed", "stor: [x\n", [], 65, r"failed\. yaml-cpp: error"),
                ("yaml type", "edgeseed", "restapi:\n  port: eighty\n", [], 65,
                 r"cannot unmarshal !!str `eighty` into int\n$"),
                ("port out of range", "edgeseed", good + rest % 70000, [], 78,
                 r"^restapi\.port 70000 is out of range 1-65535\n$"),
                ("webtorrent out of range", "edgeseed", good + "webtorrent:\n  max_conns: 99999\n",
                 [], 78, r"^webtorrent\.max_conns 99999 is out of range"),
                ("lock held", "edgeseed", good, ["LOCK"], 73,
                 r"^process run set failed\. already in use: "),
                ("stor not set", "edgeseed", "restapi:\n  enabled: false\n", [], 78,
                 r"^Stor init failed\. Not set stor config\n$"),
                ("stor cannot be made", "edgeseed",
                 "stor:\n  partition: %s\n" % os.path.join(s.dir, "a-file"), [], 74,
                 r"^Stor init failed\. mkdir "),
                ("port taken", "edgeseed", good + rest % taken, [], 1, r"^$"),
                ("client usage", "cliclient", rest % nobody, [], 2, r"^Usage:\n"),
                ("client disabled", "cliclient", "restapi:\n  enabled: false\n", ["getStat"], 77,
                 r"^feature disabled\n$"),
                ("client port out of range", "cliclient", rest % 0, ["getStat"], 78,
                 r"^restapi\.port 0 is out of range"),
                ("client, no node", "cliclient", rest % nobody, ["getStat"], 69,
                 r"^Post \"http://127\.0\.0\.1:%d/api/v1/cmd/commReq\": " % nobody),
                ("client, node busy", "cliclient", rest % busy.server_port, ["gc"], 75,
                 r"^busy, try again\n$"),
                ("client answered", "cliclient", rest % fine.server_port, ["gc"], 0,
                 r"^run gc 1 times\n$"),
            ]
            for i, (name, program, config, args, want_rc, want_out) in enumerate(cases):
                with self.subTest(name):
                    app = os.path.join(s.dir, "app%d" % i)
                    os.makedirs(app)
                    prog = os.path.join(app, program)
                    os.symlink(EDGESEED, prog)
                    cfg = os.path.join(app, "config.yml")
                    if config == "DIR":
                        os.mkdir(cfg)
                    elif config is not None:
                        with open(cfg, "w") as f:
                            f.write(config)
                    lock = None
                    if args == ["LOCK"]:
                        args = []
                        lock = open(os.path.join(app, ".pid_" + program), "w")
                        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    if args == ["CHDIR"]:
                        p = s.spawn(["/no/such/dir/edgeseed"], executable=EDGESEED,
                                    merge_stderr=False)
                    else:
                        p = s.spawn([prog] + args, merge_stderr=False)
                    try:
                        rc, out = p.finish(timeout=30)
                    finally:
                        if lock:
                            lock.close()
                    self.assertEqual(rc, want_rc, out)
                    self.assertRegex(out, re.compile(want_out))

        # Every status is documented where operators look.
        def statuses(path, section):
            with open(path) as f:
                text = f.read()
            part = text.split(section, 1)[1]
            return set(int(n) for n in re.findall(r"^\.B (\d+)$", part.split("\n.SH", 1)[0], re.M))
        daemon_doc = statuses(os.path.join(SOURCE, "packaging", "man", "edgeseed.8"),
                              '.SH "EXIT STATUS"')
        client_doc = statuses(os.path.join(SOURCE, "packaging", "man", "cliclient.1"),
                              '.SH "EXIT STATUS"')
        daemon_rc = {c[4] for c in cases if c[1] == "edgeseed"}
        client_rc = {c[4] for c in cases if c[1] == "cliclient"} | {65, 66}
        self.assertEqual(daemon_doc, daemon_rc)
        self.assertEqual(client_doc, client_rc)
        with open(os.path.join(SOURCE, "docs", "install.md")) as f:
            install_md = f.read()
        for rc in daemon_rc | client_rc:
            self.assertRegex(install_md, r"\| %d \|" % rc)
        with open(os.path.join(SOURCE, "packaging", "edgeseed.service.in")) as f:
            unit = f.read()
        prevent = re.search(r"^RestartPreventExitStatus=(.*)$", unit, re.M)
        self.assertIsNotNone(prevent, "the unit restarts on every failure")
        self.assertEqual(set(int(n) for n in prevent.group(1).split()), UNMENDABLE)
        self.assertRegex(unit, re.compile(r"^Restart=on-failure$", re.M))


class BrokenPipe(unittest.TestCase):
    def test_the_daemon_outlives_the_reader_of_its_output(self):
        import subprocess
        with Scene("startup-pipe") as s:
            s.start_bus()
            s.start_devinfo_sim()
            with socket_port() as port:
                pass
            prog = install(s, config=stor_config(s) + "restapi:\n  enabled: true\n  port: %d\n"
                           "logger:\n  stdout_enabled: true\n" % port)
            cli = install(s, name="cliclient")
            env = dict(os.environ, **s.env)
            node = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", prog], env=env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
            try:
                deadline = time.monotonic() + 20
                while b"msg=Start..." not in node.stdout.readline():
                    self.assertLess(time.monotonic(), deadline, "no start line")
                node.stdout.close()  # the reader goes away
                for _ in range(3):  # each request logs a line, now written into a broken pipe
                    r = subprocess.run([cli, "gc"], env=env, capture_output=True, text=True,
                                       timeout=40)
                    time.sleep(0.2)
                    self.assertIsNone(node.poll(), "the node ended with %s" % node.returncode)
                    self.assertEqual((r.returncode, r.stdout), (0, "run gc 1 times\n"))
            finally:
                node.kill()
                node.wait()


class socket_port:
    """A loopback TCP port free at the time of the call (`with socket_port() as port`)."""

    def __enter__(self):
        import socket
        self.s = socket.socket()
        self.s.bind(("127.0.0.1", 0))
        return self.s.getsockname()[1]

    def __exit__(self, *exc):
        self.s.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)

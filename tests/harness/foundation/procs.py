"""Processes for end-to-end tests written in Python.

    import sys, os; sys.path.insert(0, os.path.join(SOURCE_DIR, "tests/harness"))
    from foundation.procs import Scene

    with Scene("my-test") as s:                 # a fresh temp dir, s.dir; removed at the end
        addr = s.start_bus()                     # private system bus (tests/harness/dbus_bus.sh)
        s.start_devinfo_sim("--prop", "DevType=y:2")   # waits for its "ready"
        node = s.spawn([...], env={...}, cwd=...)      # any program, stdout+stderr captured
        node.wait_for(r"Start\\.\\.\\.", timeout=10)
    # every process the scene started is killed here

Every child runs under `setpriv --pdeathsig KILL`, so it dies with the test even when the test
itself is killed. DBUS_SYSTEM_BUS_ADDRESS is set for children spawned after start_bus().
"""
import os
import queue
import re
import shutil
import subprocess
import tempfile
import threading
import time

SOURCE_DIR = os.environ.get(
    "EDGESEED_SOURCE_DIR",
    os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))
BUILD_DIR = os.environ.get("EDGESEED_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
DEVINFO_SIM = os.path.join(BUILD_DIR, "tools", "devinfo-sim", "devinfo-sim")
DBUS_BUS = os.path.join(SOURCE_DIR, "tests", "harness", "dbus_bus.sh")


class Proc:
    """A child whose output lines are collected by a reader thread (and copied to `log_path`
    when one is given, for reading after the run)."""

    def __init__(self, argv, env=None, cwd=None, executable=None, merge_stderr=True,
                 log_path=None, stdin=subprocess.DEVNULL, name=None):
        self.name = name or os.path.basename(argv[0])
        full_env = dict(os.environ)
        full_env.update(env or {})
        cmd = ["setpriv", "--pdeathsig", "KILL"]
        if executable is not None:
            # Run `executable` with argv[0] as given (setpriv cannot do that, so exec -a does).
            cmd += ["bash", "-c", 'exec -a "$0" "$@"', argv[0], executable] + list(argv[1:])
        else:
            cmd += list(argv)
        self.popen = subprocess.Popen(
            cmd, env=full_env, cwd=cwd, stdin=stdin, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT if merge_stderr else subprocess.PIPE)
        self.log = open(log_path, "a", encoding="utf-8") if log_path else None
        self.lines = []
        # Set once every line is queued: a read that times out with this set has seen them all.
        self.ended = False
        self._q = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    @property
    def pid(self):
        return self.popen.pid

    def _read(self):
        for raw in self.popen.stdout:
            line = raw.decode("utf-8", "replace")
            if self.log is not None:
                self.log.write(line)
                self.log.flush()
            self.lines.append(line)
            self._q.put(line)
        self.ended = True
        self._q.put(None)

    def read_line(self, timeout):
        """The next output line (with its newline), or None at end of output or timeout."""
        try:
            return self._q.get(timeout=timeout)
        except queue.Empty:
            return None

    def wait_for(self, pattern, timeout):
        """Reads lines until one matches the regular expression; returns it or raises."""
        deadline = time.monotonic() + timeout
        rx = re.compile(pattern)
        while True:
            left = deadline - time.monotonic()
            line = self.read_line(max(left, 0)) if left > 0 else None
            if line is None:
                if self.log is not None:
                    raise AssertionError("%s: no line matching %r within %ss (see %s)" %
                                         (self.name, pattern, timeout, self.log.name))
                raise AssertionError("no line matching %r; got %r" % (pattern, self.lines))
            if rx.search(line):
                return line

    def finish(self, timeout=10):
        """Waits for the exit; returns (status, all output)."""
        rc = self.popen.wait(timeout=timeout)
        self._reader.join(timeout)
        return rc, "".join(self.lines)

    def alive(self):
        return self.popen.poll() is None

    def stop(self, grace=3):
        """Asks the child to end (SIGTERM), kills it after `grace` seconds."""
        if self.popen.poll() is None:
            self.popen.terminate()
            try:
                self.popen.wait(grace)
            except subprocess.TimeoutExpired:
                pass
        self.kill()

    def kill(self):
        if self.popen.poll() is None:
            self.popen.kill()
        self.popen.wait()
        self._reader.join(5)
        for pipe in (self.popen.stdout, self.popen.stderr):
            if pipe is not None:
                pipe.close()


class Scene:
    """A temp directory plus every process started in it; all cleaned up on exit."""

    def __init__(self, name):
        self.dir = tempfile.mkdtemp(prefix="es-%s-" % name)
        self.procs = []
        self.env = {}

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for p in reversed(self.procs):
            p.kill()
        if os.environ.get("EDGESEED_TEST_KEEP_SCENE"):
            print("scene kept in %s" % self.dir, flush=True)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)
        return False

    def spawn(self, argv, env=None, **kw):
        merged = dict(self.env)
        merged.update(env or {})
        p = Proc(argv, env=merged, **kw)
        self.procs.append(p)
        return p

    def start_bus(self):
        """Starts a private system bus; returns its address and exports it to later children."""
        bus = Proc([DBUS_BUS, os.path.join(self.dir, "bus")])
        self.procs.append(bus)
        address = bus.wait_for(r"^unix:", 10).strip()
        self.env["DBUS_SYSTEM_BUS_ADDRESS"] = address
        return address

    def start_devinfo_sim(self, *args):
        sim = self.spawn([DEVINFO_SIM] + list(args))
        sim.wait_for(r"^ready$", 10)
        return sim

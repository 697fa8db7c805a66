#!/usr/bin/env python3
"""The Debian package as an integrator meets it: contents, dependencies, the systemd unit, and
the packaged daemon started by hand the way its unit starts it, with the installed
configuration, against a private bus and the control-server simulator. Nothing is installed on
this machine: the package is built into a temporary directory and only extracted there."""
import glob
import gzip
import json
import os
import pwd
import re
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "node"))
from node_scene import CLIENT_ID, CONTROL_SIM, PEER_ID, SIGN_KEY, Node  # noqa: E402
from foundation.procs import BUILD_DIR, SOURCE_DIR, Scene  # noqa: E402

UNIT = "lib/systemd/system/edgeseed.service"
CONF = "etc/edgeseed/config.yml"
NOBODY = 65534

# A bus that behaves like Debian's system bus: anyone may connect, method calls are denied
# unless a policy allows them. The packaged policy is included with its user name swapped for
# the account the test runs the daemon as.
SYSTEM_BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path={dir}/bus.sock</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
  </policy>
  <policy user="root">
    <allow own="com.oqx.igd1"/>
  </policy>
  <include>{dir}/edgeseed.conf</include>
</busconfig>
"""


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=300, **kw)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def unit_settings(text):
    """Key -> list of values of the unit's [Service] section."""
    section, out = None, {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            section = line
        elif section == "[Service]":
            key, _, value = line.partition("=")
            out.setdefault(key, []).append(value)
    return out


def cross_target():
    """(Debian architecture, sysroot, qemu) of a cross build tree (scripts/build-armhf,
    scripts/build-arm64), or None for a native one."""
    cache = read(os.path.join(BUILD_DIR, "CMakeCache.txt"))
    for arch, qemu in (("armhf", "qemu-arm-static"), ("arm64", "qemu-aarch64-static")):
        m = re.search(r"^EDGESEED_%s_SYSROOT:PATH=(.*)$" % arch.upper(), cache, re.M)
        if m:
            return arch, m.group(1), qemu
    return None


CROSS = cross_target()
# The packaged daemon started against a private bus and the control-server simulator runs on the
# build machine's own architecture only; a cross package is run under qemu for --version.
native_only = unittest.skipIf(CROSS, "needs a daemon of the build machine's architecture")


def owning_packages(soname):
    """The packages that ship `soname`: on this machine, or in the cross build's sysroot, whose
    dpkg database scripts/cross-build makes."""
    if CROSS:
        sysroot = CROSS[1]
        out = run(["dpkg-query", "--admindir=" + os.path.join(sysroot, "var/lib/dpkg"), "-S",
                   sysroot + "*/" + soname]).stdout
    else:
        out = run(["dpkg", "-S", "*/" + soname]).stdout
    return {line.split(":")[0] for line in out.splitlines() if line}


class Package:
    """Built once for all tests: the .deb, its control fields and its extracted tree."""
    dir = deb = root = None

    @classmethod
    def build(cls):
        cls.dir = tempfile.mkdtemp(prefix="es-install-")
        os.chmod(cls.dir, 0o755)  # the daemon runs as an unprivileged user below
        r = run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
                 "-B", os.path.join(cls.dir, "out")])
        debs = glob.glob(os.path.join(cls.dir, "out", "edgeseed_*.deb"))
        if r.returncode != 0 or len(debs) != 1:
            raise AssertionError("cpack failed: %s%s" % (r.stdout, r.stderr))
        cls.deb = debs[0]
        cls.root = os.path.join(cls.dir, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)
        cls.control = os.path.join(cls.dir, "control")
        subprocess.run(["dpkg-deb", "-e", cls.deb, cls.control], check=True)

    @classmethod
    def field(cls, name):
        return run(["dpkg-deb", "-f", cls.deb, name]).stdout.strip()


def setUpModule():
    Package.build()


def tearDownModule():
    if Package.dir:
        shutil.rmtree(Package.dir, ignore_errors=True)


class Contents(unittest.TestCase):
    def test_files_modes_and_links(self):
        listing = run(["dpkg-deb", "-c", Package.deb]).stdout
        entries = {}
        for line in listing.splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            entries[path.split(" -> ")[0].lstrip(".")] = (mode, owner, path)
        want = {
            "/usr/sbin/edgeseed": "-rwxr-xr-x",
            "/usr/sbin/cliclient": "lrwxrwxrwx",
            "/etc/edgeseed/config.yml": "-rw-r-----",
            "/" + UNIT: "-rw-r--r--",
            "/usr/share/dbus-1/system.d/edgeseed.conf": "-rw-r--r--",
            "/usr/share/doc/edgeseed/install.md": "-rw-r--r--",
        }
        for path, mode in want.items():
            self.assertIn(path, entries, listing)
            self.assertEqual(entries[path][0], mode, path)
            self.assertEqual(entries[path][1], "root/root", path)
        self.assertTrue(entries["/usr/sbin/cliclient"][2].endswith(" -> edgeseed"))
        # Installed stripped: the build's debug information stays out of a gateway's flash.
        kind = run(["file", "-L", os.path.join(Package.root, "usr/sbin/edgeseed")]).stdout
        self.assertIn("stripped", kind)
        self.assertNotIn("not stripped", kind)

    def test_control_fields_and_maintainer_scripts(self):
        self.assertEqual(Package.field("Package"), "edgeseed")
        self.assertEqual(Package.field("Version"), "1.0.2")
        arch = CROSS[0] if CROSS else run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(Package.field("Architecture"), arch)
        self.assertEqual(os.path.basename(Package.deb), "edgeseed_1.0.2_%s.deb" % arch)
        self.assertEqual(read(os.path.join(Package.control, "conffiles")).split(), ["/etc/edgeseed/config.yml"])
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(Package.control, script)
            self.assertTrue(os.stat(path).st_mode & stat.S_IXUSR, script)
            self.assertEqual(run(["sh", "-n", path]).returncode, 0, script)
        postinst = read(os.path.join(Package.control, "postinst"))
        self.assertIn("adduser", postinst)
        self.assertIn("chown root:edgeseed /etc/edgeseed/config.yml", postinst.replace('"$conf"', "/etc/edgeseed/config.yml"))

    def test_maintainer_scripts_leave_the_unit_to_the_systemd_helpers(self):
        # Enabling, masking, starting and stopping go through deb-systemd-helper/-invoke, which
        # respect policy-rc.d and keep the enablement state that a purge must remove.
        for script in ("postinst", "prerm", "postrm"):
            text = read(os.path.join(Package.control, script))
            calls = re.findall(r"^\s*(?:.*;\s*)?systemctl\b(.*)$", text, re.M)
            self.assertTrue(all("daemon-reload" in c for c in calls), (script, calls))
        self.assertIn("deb-systemd-helper update-state edgeseed.service",
                      read(os.path.join(Package.control, "postinst")))
        self.assertIn("deb-systemd-invoke stop edgeseed.service",
                      read(os.path.join(Package.control, "prerm")))
        self.assertIn("deb-systemd-helper purge edgeseed.service",
                      read(os.path.join(Package.control, "postrm")))

    def test_manual_pages_changelog_and_copyright(self):
        docs = os.path.join(Package.root, "usr/share/doc/edgeseed")
        self.assertTrue(os.path.isfile(os.path.join(docs, "copyright")))
        with gzip.open(os.path.join(docs, "changelog.gz"), "rt", encoding="utf-8") as f:
            first = f.readline()
        self.assertTrue(first.startswith("edgeseed (%s) " % Package.field("Version")), first)
        for page, words in (("man8/edgeseed.8.gz", ("-confile", "wssconn.sign_key", "EXIT STATUS")),
                            ("man1/cliclient.1.gz", ("getStat", "commReq", "EXIT STATUS"))):
            with gzip.open(os.path.join(Package.root, "usr/share/man", page), "rt", encoding="utf-8") as f:
                text = f.read()
            for word in words:
                self.assertIn(word, text.replace("\\-", "-"), page)
        maintainer = Package.field("Maintainer")
        self.assertRegex(maintainer, r"^[^<>]+ <[^@<>\s]+@[^@<>\s]+\.[^@<>\s]+>$")
        self.assertNotIn("localhost", maintainer)

    def test_lintian_reports_no_error_and_no_warning(self):
        # Deliberate departures carry an override with its reason in the package
        # (packaging/lintian-overrides); anything else lintian says is a fault of the package.
        if not shutil.which("lintian"):
            self.fail("lintian is missing: scripts/setup installs it")
        r = run(["lintian", "--tag-display-limit", "0", Package.deb])
        findings = [l for l in (r.stdout + r.stderr).splitlines() if re.match(r"^[EW]: ", l)]
        self.assertEqual(findings, [], r.stdout + r.stderr)

    def test_depends_covers_every_library_the_daemon_loads(self):
        depends = Package.field("Depends")
        names = {re.split(r"[ (]", d.strip())[0] for alt in depends.split(",") for d in alt.split("|")}
        self.assertIn("adduser", names)
        needed = re.findall(r"NEEDED\s+(\S+)", run(["objdump", "-p", os.path.join(Package.root, "usr/sbin/edgeseed")]).stdout)
        self.assertTrue(needed)
        for soname in needed:
            packages = owning_packages(soname)
            self.assertTrue(packages & names, "%s (from %s) not in Depends: %s" % (soname, packages, depends))
        # Versioned from the libraries' symbols files, as dpkg-shlibdeps gives them.
        self.assertRegex(depends, r"\blibc6 \(>= 2\.\d+\)")

    def test_daemon_is_built_hardened(self):
        # Stack protector, fortified libc calls, PIE, full RELRO (relro + now), on the packaged
        # (stripped) daemon and on the build's own. Control-flow protection is x86 only.
        if not shutil.which("hardening-check"):
            self.fail("hardening-check is missing: scripts/setup installs devscripts")
        for binary in (os.path.join(Package.root, "usr/sbin/edgeseed"), os.path.join(BUILD_DIR, "edgeseed")):
            r = run(["hardening-check", "--nocfprotection", binary])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            for feature in ("Position Independent Executable", "Stack protected",
                            "Fortify Source functions", "Read-only relocations", "Immediate binding"):
                self.assertRegex(r.stdout, r"(?m)^ %s: yes" % re.escape(feature), binary)

    def test_dbus_policy_lets_the_service_user_read_the_device_profile(self):
        tree = ET.parse(os.path.join(Package.root, "usr/share/dbus-1/system.d/edgeseed.conf"))
        [policy] = tree.getroot().findall("policy")
        self.assertEqual(policy.attrib, {"user": "edgeseed"})
        [allow] = policy.findall("allow")
        self.assertEqual(allow.attrib["send_destination"], "com.oqx.igd1")
        self.assertEqual(allow.attrib["send_interface"], "com.oqx.igd1.Properties")


def packaged_program():
    """The command that runs the packaged daemon: natively from the extracted tree, or, for a
    cross package, unpacked into a copy of its sysroot (as onto a gateway) under qemu."""
    if not CROSS:
        return [os.path.join(Package.root, "usr/sbin/edgeseed")]
    _arch, sysroot, qemu = CROSS
    target = os.path.join(Package.dir, "target-root")
    if not os.path.isdir(target):
        # Hard links: the copy costs no disk, and unpacking only adds files the sysroot lacks.
        if run(["cp", "-al", sysroot, target]).returncode != 0:
            subprocess.run(["cp", "-a", sysroot, target], check=True)
        # As dpkg installs: the sysroot's /lib stays the merged-/usr link the loader is found by.
        subprocess.run("dpkg-deb --fsys-tarfile %s | tar -x --keep-directory-symlink -C %s"
                       % (shlex.quote(Package.deb), shlex.quote(target)), shell=True, check=True)
    return [qemu, "-L", target, os.path.join(target, "usr/sbin/edgeseed")]


class Version(unittest.TestCase):
    def test_packaged_binary_prints_the_build_information_without_a_configuration(self):
        program = packaged_program()
        with tempfile.TemporaryDirectory() as empty:
            for argv in (["--version"], ["-version"], ["-version=true", "-confile", "missing.yml"]):
                r = run(program + argv, cwd=empty)
                self.assertEqual((r.returncode, r.stderr), (0, ""), argv)
                info = json.loads(r.stdout)
                self.assertEqual(list(info), ["pkg_ver", "src_ver", "build_time", "build_user"])
                self.assertEqual(info["pkg_ver"], "1.0.2")
                self.assertRegex(info["src_ver"], r"^[0-9a-f]{7}$")
                self.assertRegex(info["build_time"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
            self.assertEqual(os.listdir(empty), [])


class Unit(unittest.TestCase):
    def setUp(self):
        self.text = read(os.path.join(Package.root, UNIT))
        self.service = unit_settings(self.text)

    def test_systemd_accepts_the_unit(self):
        # verify needs the system's standard units (sysinit.target and friends) under the
        # root it checks: copied beside ours, never installed on this machine.
        verify_root = os.path.join(Package.dir, "verify-root")
        shutil.copytree(Package.root, verify_root, symlinks=True)
        unit_dir = os.path.join(verify_root, os.path.dirname(UNIT))
        for src in glob.glob("/lib/systemd/system/*"):
            dst = os.path.join(unit_dir, os.path.basename(src))
            if not os.path.lexists(dst) and not os.path.isdir(src):
                shutil.copy(src, dst, follow_symlinks=False)
        r = run(["systemd-analyze", "verify", "--root=" + verify_root, "edgeseed.service"])
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        # The same check does see faults: a missing program fails it.
        os.rename(os.path.join(verify_root, "usr/sbin/edgeseed"), os.path.join(verify_root, "usr/sbin/x"))
        r = run(["systemd-analyze", "verify", "--root=" + verify_root, "edgeseed.service"])
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("/usr/sbin/edgeseed", r.stderr)

    def test_runs_confined_as_its_own_user(self):
        s = self.service
        self.assertEqual(s["User"], ["edgeseed"])
        self.assertEqual(s["Restart"], ["on-failure"])
        self.assertEqual(s["ProtectSystem"], ["strict"])
        writable = " ".join(s["ReadWritePaths"]).split()
        self.assertEqual(sorted(writable), ["/var/lib/edgeseed", "/var/log/edgeseed"])
        soft, hard = s["LimitNOFILE"][0].split(":")
        self.assertGreaterEqual(int(hard), 4096)
        self.assertLessEqual(int(soft), int(hard))
        # No secret in the unit: the key comes from the configuration file.
        self.assertNotIn("Environment", s)
        self.assertNotIn("sign_key", self.text)

    def test_tells_systemd_when_it_is_ready_and_alive(self):
        s = self.service
        self.assertEqual(s["Type"], ["notify"])
        self.assertEqual(s["NotifyAccess"], ["main"])
        # Pings come every half period; a period well above the control writer's 10 s write
        # limit keeps a slow write from counting as a hang.
        self.assertGreaterEqual(int(s["WatchdogSec"][0]), 30)

    def test_installed_configuration_points_into_the_writable_paths(self):
        conf = read(os.path.join(Package.root, CONF))
        self.assertRegex(conf, r"(?m)^  partition: /var/lib/edgeseed$")
        self.assertRegex(conf, r"(?m)^  dir: /var/log/edgeseed$")
        self.assertRegex(conf, r'(?m)^  sign_key: ""$')


class PackagedDaemon(Node):
    """The extracted daemon, started as its unit starts it (program path, options, runtime,
    state and log directories, an unprivileged user), with the packaged configuration filled
    in for this test's private bus and control-server simulator."""

    def __enter__(self):
        s = self.scene
        os.chmod(s.dir, 0o755)
        s.env["NODE_PATH"] = os.path.join(SOURCE_DIR, "node_modules")
        as_user = os.geteuid() == 0
        self.start_system_bus(pwd.getpwuid(NOBODY if as_user else os.geteuid()).pw_name)
        s.start_devinfo_sim("--prop", "MAC=s:" + PEER_ID)
        ctl = s.spawn(["node", CONTROL_SIM, "--listen", "127.0.0.1:0", "--api", "127.0.0.1:0",
                       "--client-id", CLIENT_ID, "--sign-key", SIGN_KEY])
        ready = json.loads(ctl.wait_for(r'"ready"', 20))
        self.ctl_port, self.api_port = ready["port"], ready["api"]

        # Everything the unit names under / lives under the scene here.
        self.host = lambda p: os.path.join(s.dir, p.lstrip("/"))
        self.etc = os.path.join(s.dir, "etc/edgeseed")
        shutil.copytree(os.path.dirname(os.path.join(Package.root, CONF)), self.etc)
        conf_path = os.path.join(self.etc, "config.yml")
        conf = read(conf_path)
        for old, new in (('  addr: ""', "  addr: ws://127.0.0.1:%d" % self.ctl_port),
                         ('  client_id: ""', "  client_id: " + CLIENT_ID),
                         ('  sign_key: ""', "  sign_key: " + SIGN_KEY),
                         ("/var/lib/edgeseed", self.host("/var/lib/edgeseed")),
                         ("/var/log/edgeseed", self.host("/var/log/edgeseed"))):
            if conf.count(old) < 1:
                raise AssertionError("packaged configuration lacks %r" % old)
            conf = conf.replace(old, new)
        with open(conf_path, "w") as f:
            f.write(conf)

        service = unit_settings(read(os.path.join(Package.root, UNIT)))
        for key, base in (("RuntimeDirectory", "/run"), ("StateDirectory", "/var/lib"),
                          ("LogsDirectory", "/var/log")):
            d = self.host(os.path.join(base, service[key][0]))
            os.makedirs(d)
            if as_user:
                os.chown(d, NOBODY, NOBODY)
        # As postinst leaves it: root's, readable by the service's group only.
        os.chmod(conf_path, 0o640)
        if as_user:
            os.chown(conf_path, 0, NOBODY)

        # ExecStart=@<program> <argv0> <args...>: argv0 and paths mapped into the scene.
        [exec_start] = service["ExecStart"]
        program, argv0, *args = shlex.split(exec_start.lstrip("@"))
        self.program = os.path.join(Package.root, program.lstrip("/"))
        argv = [self.host(argv0)] + [self.host(a) if a.startswith("/") else a for a in args]
        self.confile = argv[argv.index("-confile") + 1]
        drop = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"] if as_user else []
        self.daemon = s.spawn(drop + ["bash", "-c", 'exec -a "$0" "$@"', argv[0], self.program] + argv[1:])
        self.argv0 = argv[0]
        self.part = self.host("/var/lib/edgeseed")
        self.log_path = self.host("/var/log/edgeseed/edgeseed.log")
        try:
            self.wait_messages(lambda m: m.get("kind") == "login", 30)
        except AssertionError as e:
            self.scene.__exit__(None, None, None)
            raise AssertionError("%s; the daemon printed %r" % (e, "".join(self.daemon.lines)))
        return self

    def start_system_bus(self, user):
        bus_dir = os.path.join(self.scene.dir, "bus")
        os.makedirs(bus_dir)
        policy = read(os.path.join(Package.root, "usr/share/dbus-1/system.d/edgeseed.conf"))
        if policy.count('user="edgeseed"') != 1:
            raise AssertionError("packaged bus policy names no edgeseed user")
        with open(os.path.join(bus_dir, "edgeseed.conf"), "w") as f:
            f.write(policy.replace('user="edgeseed"', 'user="%s"' % user))
        with open(os.path.join(bus_dir, "bus.conf"), "w") as f:
            f.write(SYSTEM_BUS_CONF.format(dir=bus_dir))
        bus = self.scene.spawn(["dbus-daemon", "--config-file=" + os.path.join(bus_dir, "bus.conf"),
                                "--nofork", "--nopidfile", "--print-address=1"])
        self.scene.env["DBUS_SYSTEM_BUS_ADDRESS"] = bus.wait_for(r"^unix:", 10).strip()


class InstalledStyleStart(unittest.TestCase):
    @native_only
    def test_packaged_daemon_connects_with_the_installed_configuration(self):
        with PackagedDaemon("install-run") as n:
            first = n.wait_reports("edgeInitInfo", 1)[0]["data"]
            self.assertEqual(first["peer_id"], PEER_ID)
            self.assertEqual(first["pver"], "1.0.2")
            n.wait_log("Start...")
            lock = os.path.join(os.path.dirname(n.argv0), ".pid_edgeseed")
            self.assertEqual(read(lock), "%d\n" % n.daemon.pid)
            store = os.path.join(n.part, ".vorlat")
            self.assertTrue(os.path.isdir(store))
            if os.geteuid() == 0:
                self.assertEqual(os.stat(store).st_uid, NOBODY)
            # Nothing is written next to the program: /usr stays read-only under the unit.
            self.assertEqual(sorted(os.listdir(os.path.dirname(n.program))), ["cliclient", "edgeseed"])
            self.assertTrue(n.daemon.alive())
            # The local interface is off as installed; the packaged client link says so.
            r = run([os.path.join(os.path.dirname(n.program), "cliclient"), "-confile", n.confile, "getStat"])
            self.assertEqual((r.returncode, r.stdout), (77, "feature disabled\n"))


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""The program's command line, start-up, log targets, temporary directory and
orderly stop, run as a user would run it."""

import os
import pty
import re
import select
import signal
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vxtest  # noqa: E402

BANNER = "\nVESTILINE VESTWEBD2 "
VERSION_RE = r"VESTILINE \d+\.\d+\.\d+ / LINUX(64|32) \(build \d{4}-\d\d-\d\d\) / \S+\n"


class CommandLine(unittest.TestCase):
    def setUp(self):
        vxtest.require_binary()
        self.box = vxtest.Sandbox()
        self.addCleanup(self.box.cleanup)
        self.cfg = self.box.config()

    def test_option_table(self):
        b = self.box
        plain = b.write("plain", "x")
        bad = b.write("bad.cfg", "[Limits]\nMaxClients = 0\n")
        prog = vxtest.BINARY
        cases = [
            # (arguments, exit code, texts that must appear, texts that must not)
            (["-help"], 2, ["usage: %s [options]\n" % prog, " -install[:name] [options] = install system service\n",
                            "                 %s/etc/vestwebd2.cfg\n" % b.root,
                            "                 %s/share/korvan2\n" % b.root,
                            " -H directory = %KORVAN2_HOME% directory, default:\n",
                            "                 $TMPDIR/korvan2.tmp\n",
                            "Service installation (default name: vestwebd)\n",
                            " -remove[:name]            = remove system service\n\n"], ["VESTILINE 8"]),
            (["-version"], 1, [], ["usage:"]),
            (["--version"], 1, [], ["usage:"]),
            (["-x", "-c", self.cfg], 2, ["%s: invalid option -- x\n" % prog, "usage: "], ["initializing"]),
            (["-c"], 2, ["%s: option requires an argument -- c\n" % prog, "usage: "], []),
            (["-c", self.cfg, "-help"], 2, ["invalid option -- h\n", "invalid option -- e\n", "usage: "], []),
            (["-Help", "-c", os.path.join(b.root, "missing.cfg")], 1,
             ["Fatal configuration problem - terminating"], ["usage:"]),
            (["-c", bad], 1, ['Bad value specified for MaxClients: "0"',
                              "Fatal configuration problem - terminating"], []),
            (["-c", self.cfg, "-H", b.home, "-T", plain], 1,
             ["Failed to create temporary directory '%s': file with same name already exists" % plain,
              "Server initialization failed - terminating"], ["active"]),
        ]
        for args, code, present, absent in cases:
            with self.subTest(args=args):
                rc, err, _ = vxtest.run(args, b.env)
                self.assertEqual(rc, code, err)
                self.assertTrue(err.startswith(BANNER), err[:80])
                for t in present:
                    self.assertIn(t, err)
                for t in absent:
                    self.assertNotIn(t, err)

    def test_version_line(self):
        for opt in ("-version", "--version"):
            rc, err, _ = vxtest.run([opt], self.box.env)
            self.assertEqual(rc, 1)
            self.assertRegex(err, r"^\nVESTILINE VESTWEBD2 .+ \(\d+\.\d+\)\n" + VERSION_RE + "$")

    def test_version_line_is_written_at_every_start(self):
        rc, err, _ = vxtest.run(["-c", os.path.join(self.box.root, "none.cfg")], self.box.env)
        self.assertEqual(rc, 1)
        self.assertRegex(err, r"^\nVESTILINE VESTWEBD2 .+\n" + VERSION_RE)

    def test_without_installation_directories(self):
        if os.path.exists("/etc/vestiline/8.3/directories"):
            self.skipTest("this machine has machine-wide installation directories")
        # An empty home: neither XDG_CONFIG_HOME nor HOME holds a directories file.
        empty = os.path.join(self.box.root, "empty")
        os.makedirs(empty)
        env = dict(self.box.env)
        env["HOME"] = empty
        env["XDG_CONFIG_HOME"] = empty
        user_file = os.path.join(empty, "vestiline", "8.3", "directories")
        missing = ("Unable to obtain the installation directory '%s': neither %s nor "
                   "/etc/vestiline/8.3/directories sets it or BaseDirectory in [Directories]\n")
        rc, err, _ = vxtest.run([], env)
        self.assertEqual(rc, 2)
        self.assertIn(missing % ("etc", user_file), err)
        self.assertNotIn("usage:", err)
        # Without XDG_CONFIG_HOME the per-user file is below HOME.
        del env["XDG_CONFIG_HOME"]
        rc, err, _ = vxtest.run(["-c", self.cfg], env)
        self.assertEqual(rc, 2)
        self.assertIn(missing % ("share", os.path.join(empty, ".config", "vestiline", "8.3", "directories")), err)
        # -help and -version need no installation.
        rc, err, _ = vxtest.run(["-help"], env)
        self.assertEqual(rc, 2, err)
        self.assertIn(" -c name      = configuration file, default:\n                 not installed\n", err)
        self.assertIn(" -H directory = %KORVAN2_HOME% directory, default:\n                 not installed\n", err)
        self.assertTrue(err.endswith(" -remove[:name]            = remove system service\n\n"), err)
        self.assertNotIn("Unable to obtain", err)
        for opt in ("-version", "--version"):
            rc, err, _ = vxtest.run([opt], env)
            self.assertEqual(rc, 1, err)
            self.assertRegex(err, r"^\nVESTILINE VESTWEBD2 .+\n" + VERSION_RE + "$")
        # The installation options' usage as well.
        rc, err, _ = vxtest.run(["-install:"], env)
        self.assertEqual(rc, 2, err)
        self.assertIn("not installed\n", err)
        # Explicit -c and -H need no installation directories.
        srv = vxtest.Server(["-c", self.cfg, "-H", self.box.home, "-T", self.box.tmp], env)
        self.addCleanup(srv.close)
        self.assertTrue(srv.wait_for("Vestiline KORVAN Server active"), srv.stderr())
        self.assertEqual(srv.stop(), 0)

    def test_default_configuration_comes_from_the_etc_directory(self):
        self.box.config()
        srv = vxtest.Server(["-H", self.box.home, "-T", self.box.tmp], self.box.env)
        self.addCleanup(srv.close)
        self.assertTrue(srv.wait_for("Vestiline KORVAN Server active"), srv.stderr())
        self.assertEqual(srv.stop(), 0)

    def test_installation_option_errors_give_usage(self):
        # These are read before the server main, so no banner comes first.
        for args in (["-install:", "-c", "x"], ["-remove", "name", "extra"], ["-install", "-remove"]):
            with self.subTest(args=args):
                rc, err, _ = vxtest.run(args, self.box.env)
                self.assertEqual(rc, 2)
                self.assertTrue(err.startswith("usage: %s [options]\n" % vxtest.BINARY), err)

    def test_installation_writes_into_the_unit_directory(self):
        units = os.path.join(self.box.root, "units")
        os.makedirs(units)
        env = dict(self.box.env, VESTWEBD_UNIT_DIR=units)
        rc, _, out = vxtest.run(["-install:web one"], env)
        self.assertEqual(rc, 0, out)
        self.assertIn("web_one successfully installed at ", out)
        self.assertEqual(os.listdir(units), ["web_one.service"])


class Lifecycle(unittest.TestCase):
    def setUp(self):
        vxtest.require_binary()
        self.box = vxtest.Sandbox()
        self.addCleanup(self.box.cleanup)

    def start(self, server="LogFile = console\nLogFlags = *3\n", limits="WorkerThreads = 4\n", extra=(), env=None):
        cfg = self.box.config(server=server, limits=limits)
        args = ["-c", cfg, "-H", self.box.home] + list(extra)
        srv = vxtest.Server(args, env or self.box.env)
        self.addCleanup(srv.close)
        return srv

    def test_thread_roles_and_stop_on_sigterm_and_sigint(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig):
                srv = self.start(extra=["-T", self.box.tmp])
                self.assertTrue(srv.wait_for("S1: Vestiline KORVAN Server active"), srv.stderr())
                self.assertTrue(srv.wait_for("(Worker 4) started"))
                self.assertEqual(srv.stop(sig), 0)
                err = srv.stderr()
                self.assertIn("T2: Allocating 7 threads", err)
                names = re.findall(r"S3: Thread (\d+) \(([^)]*)\) started", err)
                self.assertEqual(sorted(names), sorted([("1", "Status"), ("2", "Server"), ("3", "Timer"),
                                                        ("4", "Worker 1"), ("5", "Worker 2"),
                                                        ("6", "Worker 3"), ("7", "Worker 4")]))
                self.assertEqual(len(re.findall(r"S3: Thread \d+ \([^)]*\) terminated", err)), 7)
                order = ["initializing", "Allocating 7 threads", "Server active",
                         "Shutting down on termination request", "Server terminating"]
                pos = [err.find(t) for t in order]
                self.assertNotIn(-1, pos, err)
                self.assertEqual(pos, sorted(pos))

    def test_temporary_files_of_this_process_are_removed(self):
        srv = self.start(extra=["-T", self.box.tmp + "/"])
        self.assertTrue(srv.wait_for("Server active"), srv.stderr())
        mine = [os.path.join(self.box.tmp, "%d-%s" % (srv.pid, n)) for n in ("status.db", "x")]
        other = os.path.join(self.box.tmp, "1-status.db")
        for p in mine + [other]:
            open(p, "w").close()
        self.assertEqual(srv.stop(), 0)
        for p in mine:
            self.assertFalse(os.path.exists(p), p)
        self.assertTrue(os.path.exists(other))
        self.assertTrue(os.path.isdir(self.box.tmp))

    def test_default_temporary_directory_is_private(self):
        srv = self.start()  # TMPDIR names the sandbox's directory
        self.assertTrue(srv.wait_for("Server active"), srv.stderr())
        path = os.path.join(self.box.tmp, "vestwebd2.tmp")
        st = os.lstat(path)
        self.assertTrue(stat.S_ISDIR(st.st_mode))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o700)
        self.assertEqual(srv.stop(), 0)

    def test_temporary_directory_must_be_private(self):
        open_dir = os.path.join(self.box.root, "open")
        os.mkdir(open_dir)
        os.chmod(open_dir, 0o777)
        target = os.path.join(self.box.root, "target")
        os.mkdir(target, 0o700)
        link = os.path.join(self.box.root, "link")
        os.symlink(target, link)
        cfg = self.box.config()
        for d in (open_dir, link):
            with self.subTest(directory=d):
                rc, err, _ = vxtest.run(["-c", cfg, "-H", self.box.home, "-T", d], self.box.env)
                self.assertEqual(rc, 1)
                self.assertIn("Failed to create temporary directory '%s': " % d, err)

    def test_korvan2_temp_is_used_without_option(self):
        env = dict(self.box.env)
        d = os.path.join(self.box.root, "ktemp")
        env["KORVAN2_TEMP"] = d
        srv = self.start(env=env)
        self.assertTrue(srv.wait_for("Server active"), srv.stderr())
        self.assertTrue(os.path.isdir(d))
        self.assertFalse(os.path.exists(os.path.join(self.box.tmp, "vestwebd2.tmp")))
        self.assertEqual(srv.stop(), 0)

    def test_log_file_target(self):
        log = os.path.join(self.box.root, "server.log")
        srv = self.start(server="LogFile = %s\nLogFlags = S1\n" % log, extra=["-T", self.box.tmp])
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and not (os.path.exists(log) and "Server active" in open(log).read()):
            time.sleep(0.05)
        self.assertEqual(srv.stop(), 0)
        text = open(log).read()
        self.assertEqual(stat.S_IMODE(os.stat(log).st_mode) & 0o037, 0)  # created 0640
        self.assertRegex(text, r"\n\*\* \d{4}-\d\d-\d\d \d\d:\d\d:\d\d   Flags = \[S1\]\n\n")
        self.assertRegex(text, r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \( *%d\) S1: Vestiline KORVAN Server active" % srv.pid)
        self.assertIn("S1: Vestiline KORVAN Server terminating", text)
        self.assertNotIn("Server active", srv.stderr())

    def test_unopenable_log_file_falls_back_to_the_system_log(self):
        bad = os.path.join(self.box.root, "no", "such", "dir", "x.log")
        srv = self.start(extra=["-T", self.box.tmp, "-l", bad])
        self.assertTrue(srv.wait_for("Unable to open log file %s [2] No such file or directory\n" % bad),
                        srv.stderr())
        time.sleep(0.5)
        self.assertEqual(srv.stop(), 0)
        err = srv.stderr()
        self.assertIn("%s: Unable to open log file %s [2] No such file or directory\n" % (vxtest.BINARY, bad), err)
        self.assertNotIn("initializing", err)

    def test_terminal_lines_have_no_time_stamps(self):
        cfg = self.box.config(server="LogFile = console\nLogFlags = S1\n")
        pid, fd = pty.fork()
        if pid == 0:
            os.execve(vxtest.BINARY, [vxtest.BINARY, "-c", cfg, "-H", self.box.home, "-T", self.box.tmp],
                      self.box.env)
        out = b""
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and b"Server active" not in out:
            r, _, _ = select.select([fd], [], [], 0.2)
            if r:
                try:
                    out += os.read(fd, 4096)
                except OSError:
                    break
        os.kill(pid, signal.SIGTERM)
        _, status = os.waitpid(pid, 0)
        os.close(fd)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        text = out.decode().replace("\r\n", "\n")
        self.assertIn("\nS1: Vestiline KORVAN Server active\n", text)

    def test_thread_start_failure_ends_in_order(self):
        # A task table that cannot be made: the server stops with exit code 1
        # after tearing down what it set up.
        srv = self.start(limits="WorkerThreads = 9997\n", extra=["-T", self.box.tmp])
        self.assertEqual(srv.proc.wait(20), 1)
        err = srv.stderr()
        self.assertIn("S0: Thread initialization failed", err)
        self.assertIn("Server terminating", err)
        self.assertNotIn("Server active", err)

    def test_cmake_install_writes_the_directories_file(self):
        build = os.environ.get("VX_BUILD_DIR")
        if not build:
            self.skipTest("VX_BUILD_DIR is not set")
        dest = os.path.join(self.box.root, "dest")
        env = dict(os.environ, DESTDIR=dest)
        p = subprocess.run(["cmake", "--install", build, "--prefix", "/opt/vx"], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        self.assertEqual(p.returncode, 0, p.stdout.decode())
        found = []
        for base, _, files in os.walk(dest):
            found += [os.path.join(base, f) for f in files if f == "directories"]
        self.assertEqual(len(found), 1, found)
        text = open(found[0]).read()
        self.assertIn("[Directories]", text)
        self.assertIn("BaseDirectory = /opt/vx", text)
        self.assertRegex(text, r"etc = /\S+/vestiline")
        self.assertRegex(text, r"share = /opt/vx/share/vestiline")
        self.assertTrue(os.path.exists(os.path.join(dest, "opt/vx/share/vestiline/korvan2/htdocs/vx-korvan-app.html")))

    def test_sigterm_before_start_up_completes(self):
        # A stop that arrives during start-up is not lost.
        srv = self.start(extra=["-T", self.box.tmp])
        self.assertTrue(srv.wait_for("initializing"), srv.stderr())
        self.assertEqual(srv.stop(), 0)


if __name__ == "__main__":
    unittest.main()

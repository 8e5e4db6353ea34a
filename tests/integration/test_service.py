"""The program as a systemd service, with a datagram socket standing in for
systemd: readiness once the listeners are active, stopping at the shutdown,
SIGTERM as the orderly stop; -install and -remove in a scratch unit
directory."""

import os
import signal
import socket
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import vxtest  # noqa: E402
from test_http import free_port  # noqa: E402


def read(path):
    with open(path) as f:
        return f.read()


class NotifySocket:
    """What systemd listens on: a datagram socket whose messages are kept."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)

    def next(self, timeout=20):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(4096).decode()
        except socket.timeout:
            return None

    def close(self):
        self.sock.close()


class ServiceMode(unittest.TestCase):
    def setUp(self):
        vxtest.require_binary()
        self.box = vxtest.Sandbox()
        self.addCleanup(self.box.cleanup)
        self.notify = NotifySocket(os.path.join(self.box.root, "notify"))
        self.addCleanup(self.notify.close)
        self.env = dict(self.box.env, NOTIFY_SOCKET=self.notify.path)

    def start(self, server):
        srv = vxtest.Server(["-service:vx_test", "-c", self.cfg, "-H", self.box.home, "-T", self.box.tmp], self.env)
        self.addCleanup(srv.close)
        return srv

    def test_ready_get_and_sigterm(self):
        port = free_port()
        log = os.path.join(self.box.root, "server.log")
        self.cfg = self.box.config(server=f"ServiceHTTP = {port}/4\nLogFile = {log}\nLogFlags = S1\n")
        srv = self.start(self.cfg)
        msg = self.notify.next()
        self.assertIsNotNone(msg, srv.stderr())
        self.assertTrue(msg.startswith("READY=1\n"), msg)
        # Ready means served: the first request after it is answered.
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/status/api/statistics", timeout=10) as r:
            self.assertEqual(r.status, 200)
            self.assertIn(b"server_version", r.read())
        self.assertIn("Vestiline KORVAN Server active", read(log))
        srv.proc.send_signal(signal.SIGTERM)
        msg = self.notify.next()
        self.assertIsNotNone(msg)
        self.assertTrue(msg.startswith("STOPPING=1\n"), msg)
        self.assertEqual(srv.proc.wait(20), 0)
        # The stop request asks systemd for time; nothing else follows.
        rest = []
        while (m := self.notify.next(timeout=0.5)) is not None:
            rest.append(m)
        self.assertEqual(rest, ["EXTEND_TIMEOUT_USEC=13000000"])
        text = read(log)
        self.assertIn("Vestiline KORVAN Server terminating", text)
        # Service mode writes no banner and no version line.
        self.assertEqual(srv.stderr(), "")

    def test_console_log_target_becomes_the_system_log(self):
        self.cfg = self.box.config(server=f"ServiceHTTP = {free_port()}/4\nLogFile = console\nLogFlags = *3\n")
        srv = self.start(self.cfg)
        msg = self.notify.next()
        self.assertTrue(msg and msg.startswith("READY=1"), srv.stderr())
        self.assertEqual(srv.stop(signal.SIGINT), 0)
        self.assertEqual(srv.stderr(), "")

    def test_stop_during_start_up_is_not_lost(self):
        log = os.path.join(self.box.root, "server.log")
        self.cfg = self.box.config(server=f"ServiceHTTP = {free_port()}/4\nLogFile = {log}\nLogFlags = S1\n")
        srv = self.start(self.cfg)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and "initializing" not in (read(log) if os.path.exists(log) else ""):
            time.sleep(0.01)
        srv.proc.send_signal(signal.SIGTERM)
        self.assertEqual(srv.proc.wait(30), 0)
        seen = []
        while (m := self.notify.next(timeout=0.5)) is not None:
            seen.append(m.split("\n")[0])
        self.assertIn("STOPPING=1", seen)

    def test_start_up_failure_ends_with_its_code(self):
        port = free_port()
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("127.0.0.1", port))
        blocker.listen()
        self.addCleanup(blocker.close)
        self.cfg = self.box.config(server=f"ServiceHTTP = {port}/4\nLogFile = console\n")
        srv = self.start(self.cfg)
        self.assertEqual(srv.proc.wait(30), 1)
        self.assertIsNone(self.notify.next(timeout=0.5))

    def test_help_and_version_are_silent(self):
        for opt in ("-help", "-version"):
            rc, err, out = vxtest.run(["-service", opt], self.env)
            self.assertEqual((rc, err, out), (1, "", ""), opt)


class InstallRemove(unittest.TestCase):
    def setUp(self):
        vxtest.require_binary()
        self.box = vxtest.Sandbox()
        self.addCleanup(self.box.cleanup)
        self.units = os.path.join(self.box.root, "units")
        os.makedirs(self.units)
        self.env = dict(self.box.env, VESTWEBD_UNIT_DIR=self.units)
        self.prog = os.path.realpath(vxtest.BINARY)

    def test_install_update_remove(self):
        cfg = self.box.config(server="ServiceHTTP = 80\nLogFile = console\n")
        unit = os.path.join(self.units, "web_one.service")
        rc, _, out = vxtest.run(["-install", "web one", "-c", cfg, "-d", "S1 N2"], self.env)
        self.assertEqual(rc, 0, out)
        self.assertTrue(out.startswith("web_one successfully installed at %s\n" % self.prog), out)
        self.assertIn("systemd has not been told", out)
        text = read(unit)
        self.assertIn('\nExecStart="%s" "-service:web_one" "-c" "%s" "-d" "S1 N2"\n' % (self.prog, cfg), text)
        self.assertIn("\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n", text)
        self.assertIn("\nWorkingDirectory=%s\n" % self.box.etc, text)

        rc, _, out = vxtest.run(["/INSTALL:web one", "-c", cfg], self.env)
        self.assertEqual(rc, 0, out)
        self.assertTrue(out.startswith("web_one successfully updated at "), out)
        self.assertNotIn('"-d"', read(unit))

        rc, _, out = vxtest.run(["-remove:web one"], self.env)
        self.assertEqual((rc, out), (0, "web_one successfully removed\n"))
        self.assertFalse(os.path.exists(unit))

    def test_remove_of_a_unit_that_does_not_exist(self):
        rc, _, out = vxtest.run(["-remove"], self.env)
        self.assertEqual((rc, out), (1, "unable to open vestwebd\n2: No such file or directory\n"))

    def test_refusals_write_nothing(self):
        long = ["-c", "x" * 8200]
        for args, text in ((["-install:../evil"], "\n22: Invalid argument\n"),
                           (["-install"] + long, "\n7: Argument list too long\n")):
            with self.subTest(args=args[:1]):
                rc, _, out = vxtest.run(args, self.env)
                self.assertEqual(rc, 1, out)
                self.assertTrue(out.startswith("unable to install "), out)
                self.assertTrue(out.endswith(text), out)
                self.assertEqual(os.listdir(self.units), [])

    def test_usage_errors(self):
        for args in (["-install:", "-c", "x"], ["-remove", "name", "extra"], ["-service", "-install"]):
            with self.subTest(args=args):
                rc, err, _ = vxtest.run(args, self.env)
                self.assertEqual(rc, 2)
                self.assertTrue(err.startswith("usage: "), err)
                self.assertEqual(os.listdir(self.units), [])


if __name__ == "__main__":
    unittest.main()

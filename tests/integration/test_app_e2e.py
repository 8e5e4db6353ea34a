"""Application start end to end: the server, the start service vestsd with
its users file and program list, and the demo application vxdemo, all real
programs. A browser's START logs in and starts vxdemo, which speaks DLG up to
DLG v2; group lists, wrong passwords and programs not listed are refused with
the start service's texts; vxdemo reaches a session's DLG port by itself;
a started session is resumed with a standard client and ends when its
browser stays away, which ends vxdemo too."""

import asyncio
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vxtest  # noqa: E402
from test_http import free_port, make_cert  # noqa: E402
from test_ws import (  # noqa: E402
    COOKIE, OP_BINARY, OP_CLOSE, START_FAILED, TOKEN, Reader, WsCase, close_payload, error_text, frame, session_start,
    start_message, websockets)

VESTSD = os.environ.get("VESTSD", "")
VXDEMO = os.environ.get("VXDEMO", "")
WAIT = 20

USERS = {
    # login: (password, groups)
    "alice": ("Al1ce-pw-7", "staff,users"),
    "bob": ("b0b-Secret", "users"),
}


def password_hash(password):
    """A crypt(3) hash of the password as the users file holds it: yescrypt
    from Debian's mkpasswd, else SHA-512 from Python's crypt module."""
    try:
        p = subprocess.run(["mkpasswd", "-m", "yescrypt", "--stdin"], input=password.encode(),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30, check=True)
        return p.stdout.decode().strip()
    except (OSError, subprocess.CalledProcessError):
        import crypt
        return crypt.crypt(password, crypt.mksalt(crypt.METHOD_SHA512))


class Program(vxtest.Server):
    """Another program than the server, run the same way."""

    def __init__(self, argv, env):
        fd, self.errpath = tempfile.mkstemp(prefix="vx-stderr-")
        self.errfile = os.fdopen(fd, "wb")
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.errfile)


def have_programs():
    return all(p and os.access(p, os.X_OK) for p in (VESTSD, VXDEMO))


@unittest.skipUnless(have_programs(), "VESTSD and VXDEMO do not name the start service and the demo program")
class EndToEnd(WsCase):
    """vestsd on a free port with a users file and vxdemo as its only
    program, and the server with applications that use it."""

    log_flags = "*2W3"
    limits = "WorkerThreads = 3\nCloseTimeout = 1\n"
    apps = """
[default]
Allow = 127.0.0.1
Server = 127.0.0.1:{sd}
[demo]
Command = {vxdemo} --idle
[staff]
Command = {vxdemo} --idle
GroupList = staff
[admins]
Command = {vxdemo} --idle
GroupList = admins, root
[notlisted]
Command = /bin/true
[nodir]
Command = {vxdemo} --idle
StartDir = {root}/no/such/dir
[tls]
Command = {vxdemo} --idle
Server = localhost:{sd}
TLS = 1
TLSCAFile = {crt}
[dp]
DlgPort = {dlg}
AllowDlg = 127.0.0.1
"""

    def setUp(self):
        vxtest.require_binary()
        self.box = vxtest.Sandbox()
        self.addCleanup(self.box.cleanup)
        self.port = free_port()
        self.sd_port = free_port()
        self.dlg_port = free_port()
        crt, key = make_cert(self.box.etc)

        # The start service.
        users = "".join("%s:%s:%s\n" % (login, password_hash(pw), groups) for login, (pw, groups) in USERS.items())
        path = self.box.write("vestsd.users", users)
        os.chmod(path, 0o600)
        cfg = self.box.write("vestsd.cfg", """
            [Service]
            Listen = 127.0.0.1:%d
            UsersFile = vestsd.users
            TLSCertChainFile = %s
            TLSCertKeyFile = %s
            LogFile = console
            LogFlags = *2
            [Programs]
            Program = %s
            """ % (self.sd_port, crt, key, VXDEMO))
        self.sd = Program([VESTSD, "-c", cfg], self.box.env)
        self.addCleanup(self.sd.close)
        self.assertTrue(self.sd.wait_for("listening on"), self.sd.stderr())

        # The server.
        self.box.write("vestwebd2.app", self.apps.format(sd=self.sd_port, vxdemo=VXDEMO, root=self.box.root, crt=crt,
                                                         dlg=self.dlg_port))
        os.chmod(os.path.join(self.box.etc, "vestwebd2.app"), 0o600)
        items = "LogFile = console\nLogFlags = %s\nServiceHTTP = %d/4\n" % (self.log_flags, self.port)
        cfg = self.box.config(server=items, limits=self.limits)
        self.srv = vxtest.Server(["-c", cfg, "-H", self.box.home, "-T", self.box.tmp], self.box.env)
        self.addCleanup(self.srv.close)
        self.assertTrue(self.srv.wait_for("Server active"), self.srv.stderr())

    def tearDown(self):
        # The server goes first: its end closes the applications' connections
        # and with them the demo programs; then the start service.
        self.srv.stop()
        self.sd.stop()

    def sd_log(self):
        return self.sd.stderr()

    def wait_sd_count(self, pattern, n, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and len(re.findall(pattern, self.sd_log())) < n:
            time.sleep(0.05)
        self.assertGreaterEqual(len(re.findall(pattern, self.sd_log())), n, self.sd_log()[-3000:])

    def start(self, path, login, password):
        c, f = self.open_session(path)
        c.sock.settimeout(WAIT)
        c.send(frame(OP_BINARY, start_message(login=login.encode(), password=password.encode())))
        return c, f

    def started(self, n):
        """The server logs n DLG v2 links and vxdemo n handshakes."""
        self.wait_log_count(r"protocol: DLGv2", n, WAIT)
        self.wait_sd_count(r"connected, driver KRV2, zip 500", n)

    def assert_refused(self, c, texts):
        frames = [(OP_BINARY, error_text(t)) for t in texts] + [(OP_CLOSE, close_payload(1000))]
        self.assertEqual(c.frames_to_end(), frames, self.srv.stderr()[-3000:] + self.sd_log()[-2000:])

    def leave(self, c):
        """The browser leaves for good; CloseTimeout later the server closes the
        application's connection."""
        c.send(frame(OP_CLOSE, close_payload(1001)))
        c.frames_to_end()

    def test_start_and_end_of_the_demo_application(self):
        # (path, login) that start vxdemo
        cases = [("/demo", "alice"), ("/staff", "alice"), ("/demo", "bob"), ("/tls", "bob")]
        for i, (path, login) in enumerate(cases, 1):
            with self.subTest(path=path, login=login):
                c, _ = self.start(path, login, USERS[login][0])
                self.started(i)
                self.wait_log("user '%s' logged in" % login)
                self.assertRegex(self.sd_log(), r"user '%s' started '%s' \(pid \d+\)" % (login, re.escape(VXDEMO)))
                self.assert_ping_answered(c)
                self.leave(c)
                self.wait_sd_count(r"the server closed the connection", i)
                self.wait_log_count(r"closing session", i)
        self.assertRegex(self.sd_log(), r"user 'bob' logged in \(TLS\)")
        self.assertEqual(self.log_count(r"using TLS"), 1)
        self.assertEqual(self.srv.stop(), 0, self.log_tail())

    def log_tail(self):
        return self.srv.stderr()[-3000:] + "\n--- vestsd\n" + self.sd_log()[-3000:]

    def test_refusals(self):
        # (what, path, login, password, texts for the browser)
        cases = [
            ("not a group member", "/admins", "alice", USERS["alice"][0], ["Access denied.", START_FAILED]),
            ("wrong password", "/demo", "alice", "not-the-password", ["Login incorrect.", START_FAILED]),
            ("unknown user", "/demo", "mallory", "whatever", ["Login incorrect.", START_FAILED]),
            ("program not listed", "/notlisted", "bob", USERS["bob"][0], ["Program not allowed.", START_FAILED]),
        ]
        for what, path, login, password, texts in cases:
            with self.subTest(what=what):
                c, _ = self.start(path, login, password)
                self.assert_refused(c, texts)
        self.wait_log("user 'alice' access denied, not a 'admins' group list member")
        self.assertNotIn("protocol: DLG", self.srv.stderr())
        self.assertNotIn("connected, driver", self.sd_log())
        self.assertNotIn(USERS["alice"][0], self.srv.stderr() + self.sd_log())
        self.assertEqual(self.srv.stop(), 0, self.log_tail())

    def test_start_directory_missing(self):
        c, _ = self.start("/nodir", "alice", USERS["alice"][0])
        frames = c.frames_to_end()
        # vestsd's own explanation, then the start failure.
        self.assertEqual([op for op, _ in frames], [OP_BINARY, OP_BINARY, OP_CLOSE], self.log_tail())
        r = Reader(frames[0][1])
        self.assertEqual(r.u(), 3)
        self.assertRegex(r.str(), r"^Unable to change to the start directory")
        self.assertEqual(frames[1:], [(OP_BINARY, error_text(START_FAILED)), (OP_CLOSE, close_payload(1000))])
        self.assertNotIn("connected, driver", self.sd_log())
        self.assertEqual(self.srv.stop(), 0, self.log_tail())

    def test_demo_application_at_a_dlg_port(self):
        c, f = self.open_session("/dp:%d" % self.dlg_port)
        self.assertEqual(f["known"], 1)
        c.send(frame(OP_BINARY, start_message()))
        self.wait_log("waiting for DLG connection on port %d" % self.dlg_port)
        env = dict(self.box.env, VX_DLG_HOST="127.0.0.1", VX_DLG_PORT=str(self.dlg_port))
        env.pop("VX_DLG_FD", None)
        demo = Program([VXDEMO, "--idle"], env)
        self.addCleanup(demo.close)
        self.assertTrue(demo.wait_for("connected, driver KRV2, zip 500", WAIT), demo.stderr())
        self.wait_log("started session 'dp:%d'" % self.dlg_port)
        self.wait_log("protocol: DLGv2")
        self.assert_ping_answered(c)
        self.leave(c)
        self.assertEqual(demo.proc.wait(WAIT), 0, demo.stderr())
        self.assertIn("the server closed the connection", demo.stderr())
        self.assertEqual(self.srv.stop(), 0, self.log_tail())

    @unittest.skipIf(websockets is None, "python3-websockets is not installed")
    def test_resume_with_a_standard_client(self):
        a, fa = self.start("/demo", "alice", USERS["alice"][0])
        self.started(1)
        cookie = a.cookie()
        local = a.sock.getsockname()[1]
        a.sock.shutdown(socket.SHUT_RDWR)
        a.close()
        self.wait_log("WS 127.0.0.1:%d closed" % local)

        async def go():
            async with websockets.connect("ws://127.0.0.1:%d/demo" % self.port,
                                          subprotocols=["%s.%s" % (TOKEN, fa["sid"])],
                                          extra_headers={"Cookie": "%s=%s" % (COOKIE, cookie)},
                                          ping_interval=None, compression=None, open_timeout=WAIT,
                                          close_timeout=WAIT) as ws:
                f = session_start(await ws.recv())
                await asyncio.wait_for(await ws.ping(b"back"), WAIT)
                await ws.close(1001)
                return f

        f = asyncio.run(asyncio.wait_for(go(), 3 * WAIT))
        self.assertEqual((f["kind"], f["sid"], f["tag"], f["known"]), (2, fa["sid"], fa["tag"], 1))
        self.wait_log("resuming session 'demo'")
        # Leaving with 1001 ends the session and vxdemo with it.
        self.wait_sd_count(r"the server closed the connection", 1)
        self.assertEqual(self.srv.stop(), 0, self.log_tail())


class AbandonedEndToEnd(EndToEnd):
    limits = "WorkerThreads = 3\nReconnectTimeout = 2\n"

    # The cases of the base class run once there.
    test_start_and_end_of_the_demo_application = None
    test_refusals = None
    test_start_directory_missing = None
    test_demo_application_at_a_dlg_port = None
    test_resume_with_a_standard_client = None

    def test_reconnect_timeout_ends_the_demo_application(self):
        a, fa = self.start("/demo", "bob", USERS["bob"][0])
        self.assertEqual(fa["reconnect"], 2)
        self.started(1)
        m = re.search(r"user 'bob' started '[^']*' \(pid (\d+)\)", self.sd_log())
        self.assertIsNotNone(m, self.sd_log())
        a.sock.shutdown(socket.SHUT_RDWR)
        a.close()
        self.wait_log("closing session 'demo'", WAIT)
        self.wait_sd_count(r"the server closed the connection", 1)
        # The demo program has ended (or is only waiting to be reaped).
        pid = int(m.group(1))
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and process_alive(pid):
            time.sleep(0.05)
        self.assertFalse(process_alive(pid))
        self.assertEqual(self.srv.stop(), 0, self.log_tail())


def process_alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


if __name__ == "__main__":
    unittest.main()

"""The application start and resume end to end in headless Chromium: the
real server, the start service vestsd with its users file and program list,
and the demo application vxdemo. The page asks for a login, vestsd starts
vxdemo, which connects and reaches DLG v2; a network loss is resumed with
the session id while vxdemo keeps running; a browser that stays away past
ReconnectTimeout ends the session and vxdemo; a wrong password brings the
form back with the start service's text beside it, and the right one sent
from that form starts the demo in a fresh session."""

import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vxtest  # noqa: E402
from test_http import free_port  # noqa: E402

VESTSD = os.environ.get("VESTSD", "")
VXDEMO = os.environ.get("VXDEMO", "")
CHROMIUM = "/usr/bin/chromium"
BROWSER_TESTS = os.path.join(vxtest.SOURCE_DIR, "tests", "browser")
DRIVER = os.path.join(BROWSER_TESTS, "app_start.mjs")
HTDOCS = os.path.join(vxtest.SOURCE_DIR, "share", "korvan2", "htdocs")
NODE = shutil.which("node") or "/usr/bin/node"

MIME = "html text/html\ncss text/css\njs text/javascript\nico image/x-icon\ntxt text/plain\n"
TOKEN = "vestiline.korvan.20020"
START_FAILED = "Failed to start application."
LOGIN_INCORRECT = "Login incorrect."
LOST = "The connection to the server was lost."
OFFLINE = "This device is offline. The session resumes when the network is back."

USER, PASSWORD, GROUP = "carol", "c4rol-Pw!9 x", "desk"
APP_ID = "desk"
WAIT = 20  # seconds for any one thing to happen


def require():
    missing = []
    for name, path in (("VESTSD", VESTSD), ("VXDEMO", VXDEMO)):
        if not path or not os.access(path, os.X_OK):
            missing.append("%s (the %s program)" % (name, name.lower()))
    if not os.access(CHROMIUM, os.X_OK):
        missing.append(CHROMIUM + " (Debian package chromium)")
    if not os.path.isdir(os.path.join(BROWSER_TESTS, "node_modules", "playwright-core")):
        missing.append("tests/browser/node_modules (npm ci --prefix tests/browser)")
    if missing:
        reason = "the start in the browser needs " + ", ".join(missing)
        print("SKIP: " + reason, file=sys.stderr)
        raise unittest.SkipTest(reason)


def yescrypt(password):
    """A crypt(3) hash of the password as vestsd's users file holds it."""
    p = subprocess.run(["mkpasswd", "-m", "yescrypt", "--stdin"], input=password.encode(), stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=30, check=True)
    return p.stdout.decode().strip()


def process_alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


class Program(vxtest.Server):
    """Another program than the server, run the same way: standard error
    (and here standard output too) collected in a file."""

    def __init__(self, argv, env, cwd=None):
        fd, self.errpath = tempfile.mkstemp(prefix="vx-stderr-")
        self.errfile = os.fdopen(fd, "wb")
        self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=self.errfile,
                                     stderr=self.errfile)


class Driver:
    """The page driver (app_start.mjs) in the background. It reports each
    step as a JSON line on standard output and, where the test has to look
    at the server first, waits for a command line on standard input."""

    def __init__(self, url, mode, login, password, extra=(), driver=DRIVER):
        cmd = [NODE, driver, "--url", url, "--mode", mode, "--login", login, "--password", password,
               "--timeout", str(WAIT * 1000), *extra]
        fd, self.errpath = tempfile.mkstemp(prefix="vx-driver-")
        self.errfile = os.fdopen(fd, "wb")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errfile)
        self.lines = queue.Queue()
        self.events = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.decode("utf-8", "replace"))
        self.lines.put(None)

    def stderr(self):
        with open(self.errpath, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def next(self, timeout):
        """The next event: a dict, or None when the driver has ended or
        said nothing within timeout seconds."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                return None
            if line is None:
                self.lines.put(None)
                return None
            line = line.strip()
            if not line.startswith("{"):
                continue
            event = json.loads(line)
            self.events.append(event)
            return event

    def send(self, command):
        self.proc.stdin.write((command + "\n").encode())
        self.proc.stdin.flush()

    def stop(self):
        """Ends the driver: closing its input ends its waits for a command;
        SIGTERM makes it close Chromium before it goes."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        for sig in (None, signal.SIGTERM, signal.SIGKILL):
            if sig and self.proc.poll() is None:
                self.proc.send_signal(sig)
            try:
                self.proc.wait(WAIT)
                return
            except subprocess.TimeoutExpired:
                pass

    def close(self):
        self.stop()
        self.proc.stdout.close()
        self.errfile.close()
        os.unlink(self.errpath)


class Stack:
    """vestsd on a port of its choice with one user and vxdemo as its only
    program, and the server with one application started through it; by
    default vxdemo runs with --idle and shows no dialog."""

    def __init__(self, reconnect_timeout, demo_args="--idle", program=None):
        self.box = vxtest.Sandbox()
        self.sd = self.srv = None
        self.demo_pids = []
        self.program = program or VXDEMO
        try:
            self._start(reconnect_timeout, demo_args)
        except BaseException:
            self.close()
            raise

    def _start(self, reconnect_timeout, demo_args):
        box = self.box
        shutil.copytree(HTDOCS, os.path.join(box.home, "htdocs"))
        box.write("vestwebd2.mime", MIME)

        path = box.write("vestsd.users", "%s:%s:users,%s\n" % (USER, yescrypt(PASSWORD), GROUP))
        os.chmod(path, 0o600)
        cfg = box.write("vestsd.cfg", """
            [Service]
            Listen = 127.0.0.1:0
            UsersFile = vestsd.users
            LogFile = console
            LogFlags = *2
            [Programs]
            Program = %s
            """ % self.program)
        self.sd = Program([VESTSD, "-c", cfg], box.env, cwd=box.root)
        m = self.sd_wait(r"listening on 127\.0\.0\.1:(\d+)")
        if not m:
            raise AssertionError("vestsd did not start:\n" + self.sd.stderr())
        sd_port = int(m.group(1))

        box.write("vestwebd2.app", """
            [default]
            Allow = 127.0.0.1
            Server = 127.0.0.1:%d
            ShowStartErrors = 1
            [%s]
            Title = Demo desk
            Command = %s %s
            StartDir = %s
            GroupList = %s
            """ % (sd_port, APP_ID, self.program, demo_args, box.root, GROUP))
        os.chmod(os.path.join(box.etc, "vestwebd2.app"), 0o600)
        self.port = free_port()
        cfg = box.config(server="LogFile = console\nLogFlags = *2W3\nServiceHTTP = %d/4\n" % self.port,
                         limits="WorkerThreads = 2\nReconnectTimeout = %d\n" % reconnect_timeout)
        self.srv = vxtest.Server(["-c", cfg, "-H", box.home, "-T", box.tmp], box.env)
        if not self.srv.wait_for("Server active"):
            raise AssertionError("the server did not start:\n" + self.srv.stderr())

    @property
    def url(self):
        return "http://127.0.0.1:%d/%s" % (self.port, APP_ID)

    def sd_log(self):
        return self.sd.stderr()

    def sd_wait(self, pattern, timeout=WAIT):
        return wait_match(self.sd_log, pattern, timeout)

    def srv_wait(self, pattern, timeout=WAIT):
        return wait_match(self.srv.stderr, pattern, timeout)

    def logs(self):
        return "--- server log\n%s\n--- vestsd log\n%s" % (self.srv.stderr()[-5000:], self.sd_log()[-3000:])

    def close(self):
        # The server goes first: its end closes the applications'
        # connections and with them vxdemo; then vestsd; then any vxdemo
        # still running.
        if self.srv:
            self.srv.stop()
            self.srv.close()
        if self.sd:
            self.sd.stop()
            for m in re.finditer(r"started '[^']*' \(pid (\d+)\)", self.sd.stderr()):
                self.demo_pids.append(int(m.group(1)))
            for pid in self.demo_pids:
                if process_alive(pid):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
            self.sd.close()
        self.box.cleanup()


def wait_match(read, pattern, timeout):
    deadline = time.monotonic() + timeout
    while True:
        m = re.search(pattern, read())
        if m or time.monotonic() > deadline:
            return m
        time.sleep(0.05)


class PageCase(unittest.TestCase):
    reconnect_timeout = 30
    demo_args = "--idle"
    program = None  # the application vestsd starts: vxdemo unless named

    def setUp(self):
        vxtest.require_binary()
        require()
        self.stack = Stack(self.reconnect_timeout, self.demo_args, self.program)
        self.addCleanup(self.stack.close)

    def drive(self, mode, password=PASSWORD, extra=()):
        d = Driver(self.stack.url, mode, USER, password, extra)
        self.addCleanup(d.close)
        return d

    def expect(self, d, name):
        """The driver's next event, which must be name."""
        ev = d.next(3 * WAIT)
        if ev is None or ev["event"] != name:
            d.stop()
            self.fail("page driver: expected %r, got %s\n%s\n%s" % (name, json.dumps(ev), d.stderr()[-6000:],
                                                                    self.stack.logs()))
        return ev

    def finish(self, d):
        """Lets the driver end; its summary."""
        d.send("end")
        done = self.expect(d, "done")
        self.assertEqual(d.proc.wait(WAIT), 0, d.stderr())
        return done

    def started_demo(self):
        """After the page's START: the session's serial in the server log and
        the pid of vxdemo, which has reached DLG v2."""
        s = self.stack
        m = s.srv_wait(r"\[(\d+)\] DLG \S+ protocol: DLGv2")
        self.assertIsNotNone(m, s.logs())
        self.assertIsNotNone(s.sd_wait(r"connected, driver KRV2"), s.logs())
        p = s.sd_wait(r"user '%s' started '%s' \(pid (\d+)\)" % (USER, re.escape(s.program)))
        self.assertIsNotNone(p, s.logs())
        pid = int(p.group(1))
        s.demo_pids.append(pid)
        self.assertTrue(process_alive(pid))
        return int(m.group(1)), pid

    def start_demo(self, d):
        """Logs in from the page; once vxdemo runs, the page must still be
        connected without a login form. The form event, the session id, the
        session's serial in the server log and vxdemo's pid."""
        form = self.expect(d, "form")
        self.assertEqual([r["record"] for r in form["records"]], ["SESSION NEW", "LOGIN REQUEST"])
        started = self.expect(d, "started")
        sid = started["sessionId"]
        self.assertRegex(sid, r"^[0-9A-Za-z]{8}$")
        self.assertEqual(sid, form["records"][0]["sessionId"])
        serial, pid = self.started_demo()
        self.assertIsNotNone(self.stack.srv_wait(r"\[%d\] WS connection from \S+ starting session '%s'"
                                                 % (serial, APP_ID)), self.stack.logs())
        d.send("offline")
        running = self.expect(d, "running")
        self.assertEqual(running["state"], "connected")
        self.assertFalse(running["stateShown"])
        self.assertEqual(running["loginForm"], 0)
        self.assertEqual(running["states"], ["connecting", "connected"])
        self.assertEqual(running["errorTexts"], [])
        return form, sid, serial, pid

    def assert_countdown(self, reconnecting):
        self.assertEqual(reconnecting["state"], "reconnecting")
        self.assertTrue(reconnecting["shown"])
        # The browser went offline: the page says so at once, without
        # waiting for the WebSocket to fail.
        self.assertEqual(reconnecting["message"], OFFLINE)
        m = re.fullmatch(r"Giving up in (\d+) seconds?\.", reconnecting["countdown"])
        self.assertIsNotNone(m, reconnecting["countdown"])
        self.assertTrue(1 <= int(m.group(1)) <= self.reconnect_timeout, reconnecting["countdown"])


class StartAndResume(PageCase):
    def test_login_starts_the_demo_and_a_network_loss_is_resumed(self):
        s = self.stack
        d = self.drive("resume")
        _, sid, serial, pid = self.start_demo(d)

        reconnecting = self.expect(d, "reconnecting")
        self.assert_countdown(reconnecting)
        # The server lost the WebSocket and keeps the session for its browser.
        self.assertIsNotNone(s.srv_wait(r"\[%d\] WS \S+ closed" % serial), s.logs())
        self.assertTrue(process_alive(pid))

        d.send("online")
        resumed = self.expect(d, "resumed")
        self.assertIsNotNone(s.srv_wait(r"\[%d\] WS connection from \S+ resuming session '%s'" % (serial, APP_ID)),
                             s.logs())
        self.assertEqual(resumed["protocols"][0], TOKEN)
        self.assertEqual(resumed["protocols"][-1], "%s.%s" % (TOKEN, sid))
        self.assertEqual(set(resumed["protocols"][1:]), {"%s.%s" % (TOKEN, sid)}, "every retry names the session")
        self.assertEqual([(r["record"], r["sessionId"]) for r in resumed["sessionStarts"]],
                         [("SESSION NEW", sid), ("SESSION RESUMED", sid)])
        self.assertEqual(resumed["state"], "connected")
        self.assertFalse(resumed["stateShown"])
        self.assertEqual(resumed["loginForm"], 0)
        # vxdemo runs on: started once, connected once, still there.
        self.assertEqual(len(re.findall(r"started '[^']*' \(pid \d+\)", s.sd_log())), 1, s.sd_log())
        self.assertEqual(s.sd_log().count("connected, driver"), 1, s.sd_log())
        self.assertNotIn("the server closed the connection", s.sd_log())
        self.assertTrue(process_alive(pid))
        self.assertNotIn("closing session", s.srv.stderr())

        done = self.finish(d)
        self.assertTrue(all(h["status"] in (101, None) for h in done["handshakes"]), done["handshakes"])
        self.assertEqual(done["handshakes"][-1]["status"], 101)
        self.assertNotIn(PASSWORD, s.srv.stderr() + s.sd_log())


class StayAway(PageCase):
    reconnect_timeout = 3

    def test_browser_that_stays_away_ends_the_session_and_the_demo(self):
        s = self.stack
        d = self.drive("abandon")
        form, _, serial, pid = self.start_demo(d)
        self.assertEqual(form["records"][0]["reconnectTimeout"], 3)

        self.assert_countdown(self.expect(d, "reconnecting"))
        ended = self.expect(d, "ended")
        self.assertEqual(ended["message"], LOST)
        # Offered once the page has found the server answering again.
        self.assertEqual(ended["action"], "Start again")
        self.assertEqual(ended["detail"], "The server is available again.")
        self.assertTrue(ended["modal"])
        self.assertIsNotNone(s.srv_wait(r"\[%d\] browser did not come back, closing session" % serial), s.logs())
        self.assertIsNotNone(s.sd_wait(r"the server closed the connection"), s.logs())
        deadline = time.monotonic() + WAIT
        while process_alive(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(process_alive(pid), "vxdemo (pid %d) still runs\n%s" % (pid, s.logs()))

        done = self.finish(d)
        # The countdown ran down, from ReconnectTimeout at most, and the page
        # never got back to its session.
        counts = [int(re.search(r"\d+", v["countdown"]).group()) for v in done["views"] if v["countdown"]]
        self.assertTrue(counts and counts[0] <= 3, done["views"])
        self.assertEqual(counts, sorted(counts, reverse=True), done["views"])
        # The countdown is shown every second but announced once here (its
        # thresholds, 60, 30, 10 and 5 seconds, lie above 3).
        said = [t for t in done["announced"] if "left." in t]
        self.assertEqual(len(said), 1, done["announced"])
        self.assertIn(OFFLINE, said[0])
        self.assertEqual(done["views"][-1]["state"], "ended")
        self.assertEqual(sum(1 for w in done["sockets"] for r in w["records"] if r["record"] == "SESSION RESUMED"), 0)


class WrongPassword(PageCase):
    """A wrong password: vestsd refuses the login, the server passes its
    text on (ShowStartErrors) and ends the session; the page shows the text
    beside the form, and the form sent again starts a fresh session."""

    def test_wrong_password_keeps_the_form_and_the_next_try_starts(self):
        s = self.stack
        d = self.drive("wrong", password="not-" + PASSWORD, extra=("--retry-password", PASSWORD))
        self.expect(d, "form")
        refused = self.expect(d, "refused")
        self.assertIsNotNone(s.sd_wait(r"login refused for user '%s': wrong password" % USER), s.logs())
        self.assertNotIn("started '", s.sd_log())
        self.assertEqual(refused["errorTexts"], [LOGIN_INCORRECT, START_FAILED])
        # The reason is the server's texts, never a close code; the form
        # keeps the login, not the password, and no ended state covers it.
        self.assertEqual(refused["reason"], "%s %s" % (LOGIN_INCORRECT, START_FAILED))
        self.assertNotRegex(refused["text"], r"\b10\d\d\b|code")
        self.assertEqual((refused["forms"], refused["login"], refused["password"]), (1, USER, ""))
        self.assertTrue(refused["passwordFocused"])
        self.assertEqual(refused["noteRole"], "alert")
        self.assertTrue(refused["formDescribedBy"])
        self.assertEqual((refused["state"], refused["stateShown"]), ("ended", False))

        started = self.expect(d, "started")
        self.assertEqual(started["state"], "connected")
        self.assertGreaterEqual(started["newSockets"], 1)
        serial, _ = self.started_demo()
        self.assertIsNotNone(s.srv_wait(r"\[%d\] WS connection from \S+ starting session '%s'" % (serial, APP_ID)),
                             s.logs())
        done = self.finish(d)
        starts = [r for w in done["sockets"] for r in w["records"] if r["record"] == "SESSION NEW"]
        self.assertEqual(len(starts), 2)
        self.assertNotEqual(starts[0]["sessionId"], starts[1]["sessionId"])
        self.assertTrue(any(LOGIN_INCORRECT in t for t in done["texts"]), done["texts"])
        self.assertNotIn(PASSWORD, s.srv.stderr() + s.sd_log())


class RememberedLogin(PageCase):
    """A login remembered at the user's wish starts the next session without
    the form; the page offers to forget it, and signing in without Remember
    makes the server drop it."""

    def kill_all(self):
        s = self.stack
        rows = json.loads(subprocess.run(["curl", "-s", "http://127.0.0.1:%d/status/api/sessions" % s.port],
                                         capture_output=True, timeout=30, check=True).stdout)
        ids = ",".join(r["id"] for r in rows)
        subprocess.run(["curl", "-s", "-o", "/dev/null", "http://127.0.0.1:%d/status/api/sessions?kill=%s"
                        % (s.port, ids)], timeout=30, check=True)
        return rows

    def test_remembered_login_can_be_forgotten(self):
        s = self.stack
        d = self.drive("remember")
        self.expect(d, "form")
        self.expect(d, "started")
        self.started_demo()
        self.assertEqual(len(self.kill_all()), 1)
        d.send("terminated")
        remembered = self.expect(d, "remembered")
        self.assertEqual(remembered["message"], "An administrator ended this session.")
        self.assertEqual(remembered["buttons"], ["Start again", "Forget my login"])
        # Only a flag is kept in the page, never the password.
        self.assertEqual(remembered["flag"], [["vx-korvan.remembered.%s" % APP_ID, "1"]])
        self.assertEqual(remembered["form"], 0)
        self.assertIsNotNone(s.sd_wait(r"(?s)started '[^']*' \(pid \d+\).*started '[^']*' \(pid \d+\)"), s.logs())
        self.kill_all()
        d.send("terminated")
        forgot = self.expect(d, "forgot")
        self.assertEqual(forgot["buttons"], ["Start again", "Forget my login"])
        self.assertFalse(forgot["save"])
        self.assertEqual(forgot["flagAfter"], 0)
        self.assertIn("forgotten", forgot["note"])
        done = self.finish(d)
        self.assertEqual(done["views"][-1]["state"], "connected")
        self.assertNotIn(PASSWORD, s.srv.stderr() + s.sd_log())
        for w in done["sockets"]:
            for r in w["records"]:
                self.assertNotIn(PASSWORD, json.dumps(r))


if __name__ == "__main__":
    unittest.main()

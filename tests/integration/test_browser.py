"""The web client in headless Chromium against the real server: the
application page connects, asks for a login or starts at once with known
credentials, sends START, and shows the start failure and the end of the
session; a WebSocket cut without a closing handshake is resumed with the
session id."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vxtest  # noqa: E402
from test_http import free_port  # noqa: E402

CHROMIUM = "/usr/bin/chromium"
BROWSER_TESTS = os.path.join(vxtest.SOURCE_DIR, "tests", "browser")
DRIVER = os.path.join(BROWSER_TESTS, "app_page.mjs")
HTDOCS = os.path.join(vxtest.SOURCE_DIR, "share", "korvan2", "htdocs")
NODE = shutil.which("node") or "/usr/bin/node"

MIME = "html text/html\ncss text/css\njs text/javascript\nico image/x-icon\ntxt text/plain\n"

# Nothing listens on the start service's port, so every start fails.
APP = """
[default]
Allow = 127.0.0.1
Server = 127.0.0.1:{sd_port}
ShowStartErrors = 1
[ask]
Title = Ask desk
Command = /bin/true
[known]
Command = /bin/true
Login = alice
Password = {password}
"""

START_FAILED = "Failed to start application."


def require_browser():
    missing = []
    if not os.access(CHROMIUM, os.X_OK):
        missing.append(CHROMIUM + " (Debian package chromium)")
    if not os.path.isdir(os.path.join(BROWSER_TESTS, "node_modules", "playwright-core")):
        missing.append("tests/browser/node_modules (npm ci --prefix tests/browser)")
    if not os.access(NODE, os.X_OK):
        missing.append("node")
    if missing:
        reason = "browser test needs " + ", ".join(missing) + "; scripts/deps installs them"
        print("SKIP: " + reason, file=sys.stderr)
        raise unittest.SkipTest(reason)


class BrowserCase(unittest.TestCase):
    password = "pw-Zq7!x"

    def setUp(self):
        vxtest.require_binary()
        require_browser()
        self.box = vxtest.Sandbox()
        self.addCleanup(self.box.cleanup)
        shutil.copytree(HTDOCS, os.path.join(self.box.home, "htdocs"))
        self.port = free_port()
        self.box.write("vestwebd2.mime", MIME)
        self.box.write("vestwebd2.app", APP.format(sd_port=free_port(), password=self.password))
        os.chmod(os.path.join(self.box.etc, "vestwebd2.app"), 0o600)
        cfg = self.box.config(server="LogFile = console\nLogFlags = *2W3\nServiceHTTP = %d/4\n" % self.port,
                              limits="WorkerThreads = 2\nMessageTimeout = 20\n")
        self.srv = vxtest.Server(["-c", cfg, "-H", self.box.home, "-T", self.box.tmp], self.box.env)
        self.addCleanup(self.srv.close)
        self.assertTrue(self.srv.wait_for("Server active"), self.srv.stderr())

    def drive(self, path, *args):
        """Runs the page driver; its summary of what the page did."""
        cmd = [NODE, DRIVER, "--url", "http://127.0.0.1:%d%s" % (self.port, path), "--timeout", "20000"] + list(args)
        try:
            p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=180)
        except subprocess.TimeoutExpired as e:
            self.fail("page driver did not end: %s\nserver log:\n%s" % (e, self.srv.stderr()[-4000:]))
        out, err = p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")
        if p.returncode != 0:
            self.fail("page driver failed (exit %d):\n%s\nserver log:\n%s" % (p.returncode, err, self.srv.stderr()[-4000:]))
        return json.loads(out.strip().splitlines()[-1])

    def assert_ended_with_start_failure(self, seen, form=False):
        self.assertEqual(seen["received"][0], "SESSION NEW")
        self.assertIn("ERROR TEXT", seen["received"])
        self.assertEqual(seen["ended"]["message"], START_FAILED)
        if form:
            # The form comes back with the login and the reason beside it.
            self.assertEqual(seen["ended"]["formLeft"], 1)
            self.assertFalse(seen["ended"]["dialogShown"])
        else:
            # A modal dialog that holds the focus offers to start again.
            self.assertEqual(seen["ended"]["action"], "Start again")
            self.assertTrue(seen["ended"]["modal"])
            self.assertTrue(seen["ended"]["focusInside"])
            self.assertEqual(seen["ended"]["formLeft"], 0)
        self.assertEqual(seen["sent"].count(1), 1, "one START")
        # START announces the UI classes the page renders.
        classes = seen["start"]["classes"]
        self.assertEqual(classes[0], "Dialog")
        self.assertEqual(sorted(classes), sorted([
            "Dialog", "PushButton", "CheckBox", "RadioButton", "StaticText", "Separator", "Image", "ProgressBar",
            "ComboBox", "PopText", "EditText", "HtmlView"]))
        self.assertNotIn(self.password, self.srv.stderr(), "no password in the log")


class StartFromThePage(BrowserCase):
    def test_login_form_then_start_failure(self):
        login = "j\u00fcrgen"
        seen = self.drive("/ask?alpha=1&beta=%C3%BC&alpha=2", "--mode", "login", "--login", login,
                          "--password", self.password, "--expect-error", START_FAILED)
        self.assertEqual(seen["received"][:2], ["SESSION NEW", "LOGIN REQUEST"])
        self.assertEqual(seen["loginForm"]["prefilled"], "")
        # Save-login hint 0: the checkbox shows, unticked.
        self.assertEqual([seen["loginForm"]["saveShown"], seen["loginForm"]["saveChecked"]], [True, False])
        self.assertEqual(seen["loginForm"]["focused"], "login")
        # Sent empty: each field names its error, the first one has the
        # focus, and nothing went out.
        self.assertEqual(seen["loginForm"]["empty"], {
            "login": {"invalid": "true", "error": "Enter your login."},
            "password": {"invalid": "true", "error": "Enter your password."},
            "focused": "login", "sent": 0})
        self.assertEqual(seen["ended"]["login"], login)
        self.assertEqual(seen["start"]["login"], login)
        self.assertEqual(seen["start"]["passwordLength"], len(self.password))
        self.assertEqual(seen["start"]["args"], [["alpha", "1"], ["beta", "\u00fc"], ["alpha", "2"]])
        self.assertEqual(seen["title"], "Ask desk")
        self.assert_ended_with_start_failure(seen, form=True)

    def test_known_credentials_start_at_once(self):
        seen = self.drive("/known", "--mode", "auto", "--expect-error", START_FAILED)
        self.assertNotIn("LOGIN REQUEST", seen["received"])
        self.assertFalse(seen["sawLoginForm"])
        self.assertEqual([seen["start"]["login"], seen["start"]["passwordLength"]], ["", 0])
        self.assertEqual(seen["start"]["args"], [])
        self.assert_ended_with_start_failure(seen)


class LostConnection(BrowserCase):
    def test_cut_websocket_is_resumed_with_the_session_id(self):
        seen = self.drive("/ask", "--mode", "resume")
        first = seen["sessionIds"][0]
        self.assertEqual(seen["protocols"][:2], ["vestiline.korvan.20020", "vestiline.korvan.20020." + first])
        self.assertRegex(seen["countdown"], r"^Giving up in \d+ seconds?\.$")
        self.assertLessEqual(int(re.search(r"\d+", seen["countdown"]).group()), 60, "ReconnectTimeout 60")
        if seen["resumed"]:
            # The server still held the session: it goes on, asking for the login again.
            self.assertEqual(seen["state"], "connected")
        else:
            # A session whose application has not started ends with its WebSocket;
            # the server's fresh session is closed by the page with 1000.
            self.assertEqual(seen["state"], "ended")
            self.assertEqual(seen["message"], "The session could not be resumed: it has ended on the server.")
            self.assertTrue(self.srv.wait_for("received CLOSE (1000)"), self.srv.stderr()[-4000:])


class PageStates(BrowserCase):
    """A server that shut down and came back, and a session ended through
    the status API, as the page shows them (page_states.mjs)."""

    def next_event(self, d, name):
        line = d.stdout.readline().decode("utf-8", "replace")
        self.assertTrue(line, "page driver ended before %r:\n%s" % (name, self.driver_err()))
        ev = json.loads(line)
        if ev["event"] != name:
            self.fail("expected %r, got %s\n%s\nserver log:\n%s" % (name, line, self.driver_err(),
                                                                     self.srv.stderr()[-4000:]))
        return ev

    def driver_err(self):
        self.err.seek(0)
        return self.err.read().decode("utf-8", "replace")[-6000:]

    def restart_server(self):
        # The stopped one is closed by its cleanup.
        cfg = os.path.join(self.box.etc, "vestwebd2.cfg")
        self.srv = vxtest.Server(["-c", cfg, "-H", self.box.home, "-T", self.box.tmp], self.box.env)
        self.addCleanup(self.srv.close)
        self.assertTrue(self.srv.wait_for("Server active"), self.srv.stderr())

    def test_server_stop_and_start_then_termination(self):
        self.err = tempfile.TemporaryFile()
        self.addCleanup(self.err.close)
        d = subprocess.Popen([NODE, os.path.join(BROWSER_TESTS, "page_states.mjs"), "--url",
                              "http://127.0.0.1:%d/ask" % self.port, "--timeout", "20000"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err)
        self.addCleanup(lambda: (d.stdin.close(), d.wait(60), d.stdout.close()))
        send = lambda cmd: (d.stdin.write(cmd.encode() + b"\n"), d.stdin.flush())  # noqa: E731

        # Every control of the form has a name.
        form = self.next_event(d, "form")["snapshot"]
        for line in ('textbox "Login"', 'textbox "Password"', 'checkbox "Remember my login"', 'button "Sign in"'):
            self.assertIn(line, form)

        self.assertEqual(self.srv.stop(), 0)
        send("stopped")
        away = self.next_event(d, "away")
        # A shutdown (CLOSE 1001), told apart from a takeover; nothing to
        # click while nobody answers; a modal dialog that keeps the focus.
        self.assertEqual(away["message"], "The server shut down.")
        self.assertEqual(away["detail"], "Checking in the background whether it is back\u2026")
        self.assertIsNone(away["action"])
        self.assertTrue(away["modal"])
        self.assertTrue(away["focusHeld"])
        self.assertIn("vx-korvan-ended", away["rootClass"])
        self.assertNotRegex(away["text"], r"\b1001\b|code")

        self.restart_server()
        send("started")
        back = self.next_event(d, "back")
        self.assertEqual((back["message"], back["detail"], back["action"]),
                         ("The server shut down.", "The server is available again.", "Start again"))
        self.assertTrue(back["focusInside"])
        self.assertIn('button "Start again"', back["snapshot"])
        self.assertEqual(self.next_event(d, "again")["state"], "connected")

        # The status API ends the session; its page says who did.
        rows = json.loads(subprocess.run(["curl", "-s", "http://127.0.0.1:%d/status/api/sessions" % self.port],
                                         capture_output=True, timeout=30, check=True).stdout)
        self.assertEqual(len(rows), 1)
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                              "http://127.0.0.1:%d/status/api/sessions?kill=%s" % (self.port, rows[0]["id"])],
                             capture_output=True, timeout=30, check=True).stdout
        self.assertEqual(out, b"200")
        send("terminated")
        ended = self.next_event(d, "terminated")
        self.assertEqual(ended["message"], "An administrator ended this session.")
        self.assertEqual(ended["action"], "Start again")
        self.assertTrue(ended["modal"])
        self.assertRegex(self.srv.stderr(), r"HTTP 127\.0\.0\.1:\d+ terminating session %s on request" % rows[0]["id"])
        self.next_event(d, "done")
        self.assertEqual(d.wait(60), 0, self.driver_err())


if __name__ == "__main__":
    unittest.main()

"""The status page in headless Chromium against the real server, which holds
sessions opened with a raw WebSocket client: the statistics and the list,
a user agent with markup shown as text, filtering, sorting, a failed
refresh, and terminating a session through the page's own confirmation
(its WebSocket gets CLOSE 1000). The page also finds the API under a
configured Status pattern. Each session's link to its browser is shown in
words: connected, reconnecting with the time left (a session of the demo
application whose browser was cut off), ended."""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import vxtest  # noqa: E402
from test_browser import BROWSER_TESTS, HTDOCS, MIME, NODE, require_browser  # noqa: E402
from test_http import free_port  # noqa: E402
from test_status import WsSession, poll  # noqa: E402
from test_app_e2e import VXDEMO, Program  # noqa: E402
from test_ws import OP_BINARY, frame, start_message  # noqa: E402

DRIVER = os.path.join(BROWSER_TESTS, "status_page.mjs")

APP = """
[default]
Allow = 127.0.0.1
[demo]
Command = /bin/true
[sales]
Command = /bin/true
"""

# Markup that would show as bold text and run a script if it were taken as
# HTML.
MARKUP_AGENT = 'Mozilla/5.0 <b>x</b> <img src=x onerror="window.vxInjected=true"> &amp; end'


class PageCase(unittest.TestCase):
    uri_text = ""
    app_text = APP
    limits = "WorkerThreads = 3\nLoginTimeout = 600\nMessageTimeout = 20\n"

    def setUp(self):
        vxtest.require_binary()
        require_browser()
        self.box = vxtest.Sandbox()
        self.addCleanup(self.box.cleanup)
        shutil.copytree(HTDOCS, os.path.join(self.box.home, "htdocs"))
        self.port = free_port()
        self.dlg_port = free_port()
        self.box.write("vestwebd2.mime", MIME)
        self.box.write("vestwebd2.app", self.app_text.replace("{dlg}", str(self.dlg_port)))
        os.chmod(os.path.join(self.box.etc, "vestwebd2.app"), 0o600)
        self.box.write("vestwebd2.uri", self.uri_text)
        cfg = self.box.config(server="LogFile = console\nLogFlags = *2\nServiceHTTP = %d/4\n" % self.port,
                              limits=self.limits)
        self.srv = vxtest.Server(["-c", cfg, "-H", self.box.home, "-T", self.box.tmp], self.box.env)
        self.addCleanup(self.srv.close)
        self.assertTrue(self.srv.wait_for("Server active"), self.srv.stderr())

    def api(self, path):
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.port, path), timeout=10) as r:
            return json.loads(r.read())

    def open_listed(self, pairs, api="/status/api/sessions"):
        """Opens sessions for (app, agent) pairs and waits until the list
        holds them all: the sessions with their serials."""
        opened = []
        for app, agent in pairs:
            s = WsSession(self.port, app, agent)
            self.addCleanup(s.close)
            self.assertEqual(s.status, 101, self.srv.stderr()[-2000:])
            opened.append(s)
        rows = poll(lambda: (lambda r: r if len(r) == len(opened) else None)(self.api(api)),
                    "the sessions in the list")
        by_peer = {r["peer_ws"]: int(r["id"]) for r in rows}
        for s in opened:
            s.serial = by_peer[s.peer]
        return opened

    def drive(self, *args):
        """Runs the page driver; its summary of what the page did."""
        cmd = [NODE, DRIVER, "--timeout", "20000"] + list(args)
        try:
            p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=240)
        except subprocess.TimeoutExpired as e:
            self.fail("page driver did not end: %s\nserver log:\n%s" % (e, self.srv.stderr()[-4000:]))
        out, err = p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")
        if p.returncode != 0:
            self.fail("page driver failed (exit %d):\n%s\nserver log:\n%s" % (p.returncode, err, self.srv.stderr()[-4000:]))
        return json.loads(out.strip().splitlines()[-1])

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)


class BuiltInStatusPage(PageCase):

    def test_list_filter_sort_and_terminate(self):
        a, b, c = self.open_listed([("demo", b"Plain/1.0"), ("demo", MARKUP_AGENT.encode()),
                                    ("sales", b"Other/2.0")])
        seen = self.drive("--url", self.url("/status"), "--sessions", "3", "--markup", MARKUP_AGENT,
                          "--filter-app", "sales", "--kill", str(b.serial))
        serials = [str(s.serial) for s in (a, b, c)]

        stats = seen["stats"]
        self.assertEqual(list(stats), ["server_version", "server_addr", "server_time", "num_clients",
                                       "num_sessions", "conn_per_sec"])
        self.assertEqual(stats["num_sessions"]["value"], "3")
        self.assertEqual(stats["num_sessions"]["extras"], ["max. 3"])
        self.assertEqual(stats["num_clients"]["value"], "3")  # no cookies: a user agent each
        self.assertEqual(stats["server_addr"]["value"], "127.0.0.1:%d" % self.port)
        self.assertRegex(stats["server_version"]["value"], r"^Vestiline KORVAN2 ")
        # The server's local time with its offset from UTC (from the answer's
        # Date header); the page's own times with the browser's zone.
        self.assertRegex(stats["server_time"]["value"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC([+-]\d\d:\d\d)?$")
        # The page calls the user agents browsers; the answer keeps its label.
        self.assertEqual(stats["num_clients"]["label"], "Browsers")
        self.assertRegex(stats["conn_per_sec"]["extras"][0], r"^max\. \d+$")
        self.assertRegex(seen["updated"], r"^Updated at \d\d:\d\d:\d\d \S+\. Refreshes every \d+ seconds\.$")

        # The list in ID order, each row as the server has it.
        rows = seen["rows"]
        self.assertEqual([r["id"] for r in rows], serials)
        self.assertEqual([r["app"] for r in rows], ["demo", "demo", "sales"])
        self.assertEqual([r["peer_ws"] for r in rows], [s.peer for s in (a, b, c)])
        # User agents short: product and version.
        self.assertEqual([r["user_agent"] for r in rows], ["Plain 1.0", "Mozilla 5.0", "Other 2.0"])
        for r in rows:
            self.assertRegex(r["connected"], r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC([+-]\d\d:\d\d)?)?$")
        self.assertEqual(seen["initialSort"], {"id": "ascending"})

        # Markup in a user agent is text: escaped in the cell, nothing ran.
        m = seen["markup"]
        self.assertEqual(m["childElements"], 0)
        self.assertEqual(m["shown"], "Mozilla 5.0")
        self.assertEqual(m["foreign"], 0)
        self.assertIs(m["injected"], False)
        self.assertIs(m["injectedAtEnd"], False)

        self.assertEqual(seen["filter"]["rows"], [str(c.serial)])
        self.assertEqual(seen["filter"]["count"], "1 session matching the filters")
        self.assertIn("app=sales", seen["filter"]["lastQuery"])
        self.assertEqual(seen["filter"]["focusAfterClear"], "vx-status-filter-app")

        self.assertEqual(seen["sortById"]["rows"], serials[::-1])
        self.assertEqual(seen["sortById"]["sort"], {"id": "descending"})
        self.assertEqual(seen["sortById"]["lastQuery"], "?order=id:d")
        self.assertEqual([r["app"] for r in seen["sortByApp"]["rows"]], ["demo", "demo", "sales"])
        self.assertEqual(seen["sortByApp"]["sort"], {"app": "ascending"})
        self.assertEqual(seen["sortByApp"]["lastQuery"], "?order=app:a")

        f = seen["failure"]
        self.assertEqual(f["role"], "alert")
        self.assertRegex(f["text"], r"^Refresh failed at \d\d:\d\d:\d\d: .*\(HTTP 500\)\. The data shown is from "
                                    r"\d\d:\d\d:\d\d\.")
        self.assertIn("could not be reached", f["unreachable"])
        self.assertEqual(f["rowsKept"], 3)
        self.assertEqual([f["stale"], f["staleAfter"]], ["true", "false"])
        self.assertRegex(f["recovered"], r"^Updated at ")

        self.assertEqual(seen["pause"]["paused"]["pressed"], "true")
        self.assertIn("paused", seen["pause"]["paused"]["text"])
        self.assertEqual(seen["pause"]["resumed"]["pressed"], "false")
        self.assertNotIn("paused", seen["pause"]["resumed"]["text"])

        k = seen["kill"]
        self.assertIn("session %d" % b.serial, k["asked"]["text"])
        self.assertIn(MARKUP_AGENT, k["asked"]["details"])
        self.assertEqual(k["asked"]["focused"], "Cancel")
        # Escape cancels: no request, the row stays, focus goes back.
        self.assertEqual(k["cancelled"]["killRequests"], 0)
        self.assertEqual(k["cancelled"]["rowKept"], 1)
        self.assertEqual(k["cancelled"]["focused"], "Terminate session %d" % b.serial)
        # Confirmed: kill first, the page's own origin, the row gone.
        self.assertEqual(k["done"]["request"]["query"], "?kill=%d&order=app:a" % b.serial)
        self.assertEqual(k["done"]["request"]["status"], 200)
        self.assertEqual(k["done"]["request"]["site"], "same-origin")
        self.assertEqual(sorted(k["done"]["rows"]), sorted([str(a.serial), str(c.serial)]))
        self.assertEqual(sorted(k["done"]["rowsLater"]), sorted([str(a.serial), str(c.serial)]))
        self.assertEqual(k["done"]["notice"], "Session %d was terminated." % b.serial)
        self.assertEqual(seen["browserDialogs"], 0)
        self.assertEqual(seen["problems"], [])
        self.assertEqual(seen["apiPaths"], ["/status/api/statistics", "/status/api/sessions",
                                            "/status/api/connections"])
        # None of these sessions has started its application: all connected.
        self.assertEqual([r["state"] for r in rows], ["connected"] * 3)

        # The sort order survives a reload through the address; at phone
        # size the Terminate button lies within the 390 pixels, no sideways
        # scrolling, the dialog fits; every control has a name.
        ph = seen["phone"]
        self.assertEqual(ph["address"], "?order=app:a")
        self.assertEqual(ph["sort"], {"app": "ascending"})
        self.assertGreaterEqual(ph["button"]["left"], 0)
        self.assertLessEqual(ph["button"]["right"], 390)
        self.assertGreaterEqual(ph["button"]["height"], 24)
        self.assertLessEqual(ph["scrollWidth"], 390)
        self.assertLessEqual(ph["dialog"]["right"], 390)
        for line in ph["snapshot"].splitlines():
            if re.match(r"\s*- (button|textbox|searchbox|checkbox|link|combobox)\b", line):
                self.assertRegex(line, r'- \w+ "[^"]+"', "a control without a name: " + line)
        self.assertIn('button "Terminate session', ph["snapshot"])

        # The terminated session's WebSocket was closed normally; the others
        # are still listed.
        self.assertEqual(b.close_code(), 1000)
        self.assertEqual(sorted(int(r["id"]) for r in self.api("/status/api/sessions")), sorted([a.serial, c.serial]))
        self.assertTrue(self.srv.wait_for("[%d] terminating session" % b.serial), self.srv.stderr()[-3000:])
        self.assertNotIn("[%d] terminating" % a.serial, self.srv.stderr())


class ConfiguredStatusPage(PageCase):
    """Under a Status pattern the page finds the API next to itself."""
    uri_text = "[/ops]\nHandler = Status\nAllow = 127.0.0.1\n[/desk/*]\nHandler = Status\nAllow = 127.0.0.1\n"

    def test_api_beside_the_page(self):
        s, = self.open_listed([("demo", b"Plain/1.0")], api="/ops/api/sessions")
        seen = self.drive("--mode", "load", "--sessions", "1", "--url", self.url("/ops"), "--url", self.url("/ops/"),
                          "--url", self.url("/desk/board"))
        ops, ops_slash, desk = seen["pages"]
        self.assertEqual(seen["problems"], [])
        for page in (ops, ops_slash):
            with self.subTest(url=page["url"]):
                self.assertEqual(page["rows"], [str(s.serial)])
                self.assertEqual([(r["path"], r["status"]) for r in page["requests"]],
                                 [("/ops/api/statistics", 200), ("/ops/api/sessions", 200),
                                  ("/ops/api/connections", 200)])
        # A star pattern serves the page for any last component and the API
        # beside it: the page looks there when its own path has none.
        self.assertEqual(desk["rows"], [str(s.serial)])
        self.assertEqual([(r["path"], r["status"]) for r in desk["requests"]],
                         [("/desk/board/api/statistics", 404), ("/desk/api/statistics", 200),
                          ("/desk/api/sessions", 200), ("/desk/api/connections", 200)])


# "reconnecting — 42 s left", "... 1 min 5 s left", "... 2 min left"
LEFT = r"^reconnecting \u2014 (\d+ min )?(\d+ s )?left$"


@unittest.skipUnless(VXDEMO and os.access(VXDEMO, os.X_OK), "VXDEMO does not name the demo program")
class ConnectionStates(PageCase):
    """A session of the demo application (at its DLG port) whose browser was
    cut off waits for it; another browser is connected."""
    app_text = APP + "[dp]\nDlgPort = {dlg}\nAllowDlg = 127.0.0.1\n"
    limits = "WorkerThreads = 3\nLoginTimeout = 600\nMessageTimeout = 20\nReconnectTimeout = 120\n"

    def test_connected_reconnecting_and_ended(self):
        app = "dp:%d" % self.dlg_port
        cut = WsSession(self.port, app, b"Cut/1.0")
        self.addCleanup(cut.close)
        self.assertEqual(cut.status, 101)
        cut.frame()  # the session start
        cut.sock.sendall(frame(OP_BINARY, start_message()))
        self.assertTrue(self.srv.wait_for("waiting for DLG connection on port %d" % self.dlg_port, 20))
        env = dict(self.box.env, VX_DLG_HOST="127.0.0.1", VX_DLG_PORT=str(self.dlg_port))
        env.pop("VX_DLG_FD", None)
        demo = Program([VXDEMO, "--idle"], env)
        self.addCleanup(demo.close)
        self.assertTrue(self.srv.wait_for("started session '%s'" % app, 20), self.srv.stderr()[-3000:])
        away = poll(lambda: [int(r["id"]) for r in self.api("/status/api/sessions") if r["app"] == app],
                    "the started session in the list")[0]
        here = WsSession(self.port, "demo", b"Plain/1.0")
        self.addCleanup(here.close)
        self.assertEqual(here.status, 101)
        connected = poll(lambda: [int(r["id"]) for r in self.api("/status/api/sessions") if r["app"] == "demo"],
                         "the other session in the list")[0]
        # Cut off without a CLOSE, as when the network drops.
        cut.sock.shutdown(socket.SHUT_RDWR)
        cut.close()
        poll(lambda: [c for c in self.api("/status/api/connections")
                      if c["id"] == str(away) and c["state"] == "reconnecting"], "the session reconnecting")

        shots = os.path.join(tempfile.gettempdir(), "vx-status-links")
        seen = self.drive("--mode", "links", "--url", self.url("/status"), "--sessions", "2",
                          "--connected", str(connected), "--away", str(away), "--screenshot", shots)
        self.assertEqual(seen["problems"], [])
        self.assertEqual(seen["header"], "Connection")
        wide = seen["wide"]
        c, a = wide["connected"], wide["away"]
        self.assertEqual((c["text"], c["kind"], c["title"]), ("connected", "connected", "The browser is connected."))
        self.assertRegex(a["text"], LEFT)
        self.assertRegex(a["title"], r"^The browser went away (\d+ min )?\d+ s ago; the session ends in "
                                     r"(\d+ min )?(\d+ s)? ?unless it comes back\.$")
        self.assertLessEqual(wide["leftBefore"], 120)
        self.assertLess(wide["leftLater"], wide["leftBefore"])
        # Text first: the mark is hidden from assistive technology, and the
        # colours only repeat what the words say.
        for link in (c, a):
            self.assertEqual(link["markHidden"], "true")
            self.assertEqual(link["label"], "Connection")
        self.assertNotEqual(c["background"], a["background"])
        self.assertIn("reconnecting \u2014", wide["snapshot"])
        self.assertIn("connected", wide["snapshot"])
        # At phone size each card names the value and it fits.
        ph = seen["phone"]
        self.assertRegex(ph["away"]["text"], LEFT)
        self.assertIn("Connection", ph["away"]["labelShown"])
        self.assertLessEqual(ph["away"]["right"], 390)
        self.assertLessEqual(ph["scrollWidth"], 390)
        self.assertEqual((seen["ended"]["text"], seen["ended"]["title"]), ("ended", "The session has ended."))
        self.assertIn("/status/api/connections", seen["apiPaths"])
        for suffix in ("-wide.png", "-phone.png"):
            self.assertGreater(os.path.getsize(shots + suffix), 0)

        # The server still holds both; the application ends with the server.
        links = {c["id"]: c["state"] for c in self.api("/status/api/connections")}
        self.assertEqual(links, {str(connected): "connected", str(away): "reconnecting"})
        self.assertEqual(self.srv.stop(), 0, self.srv.stderr()[-3000:])


if __name__ == "__main__":
    unittest.main()

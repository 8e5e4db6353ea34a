"""Each live session's link to its browser in the status API
(/status/api/connections) against the real server, with browsers played by
Python's websockets and the demo application at a session's DLG port: a
running session is connected; its browser cut off shows it reconnecting with
the time left going down; back in time it is connected again; cut off for
good it ends and leaves the list. The answer is read with curl and jq, and
the endpoint is refused and answered as the other status endpoints are."""

import asyncio
import json
import os
import re
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vxtest  # noqa: E402
from test_app_e2e import VXDEMO, Program  # noqa: E402
from test_http import free_port, recv_response  # noqa: E402
from test_status import WsSession, other_local_address  # noqa: E402
from test_ws import COOKIE, TOKEN, session_start, start_message, websockets  # noqa: E402

WAIT = 20
RECONNECT = 8  # ReconnectTimeout: long enough to watch it count down
KEYS = ["id", "state", "away", "left"]

APPS = """
[default]
Allow = 127.0.0.1
Allow = ::1
[demo]
Command = /bin/true
[dp]
DlgPort = {dlg}
AllowDlg = 127.0.0.1
"""


def wait_until(fn, what, timeout=WAIT):
    """fn() until it gives a true value, 50 ms apart, at most timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.05)


class LinkCase(unittest.TestCase):
    uri_text = ""
    server_items = ""

    def setUp(self):
        vxtest.require_binary()
        self.box = vxtest.Sandbox()
        self.addCleanup(self.box.cleanup)
        self.port = free_port()
        self.dlg_port = free_port()
        os.makedirs(os.path.join(self.box.home, "htdocs"))
        with open(os.path.join(self.box.home, "htdocs", "vx-korvan-status.html"), "w") as f:
            f.write("<p>status</p>")
        self.box.write("vestwebd2.app", APPS.format(dlg=self.dlg_port))
        os.chmod(os.path.join(self.box.etc, "vestwebd2.app"), 0o600)
        self.box.write("vestwebd2.uri", self.uri_text)
        items = "LogFile = console\nLogFlags = *2\nServiceHTTP = %d/46\n%s" % (self.port, self.server_items)
        limits = "WorkerThreads = 3\nLoginTimeout = 600\nReconnectTimeout = %d\n" % RECONNECT
        cfg = self.box.config(server=items, limits=limits)
        self.srv = vxtest.Server(["-c", cfg, "-H", self.box.home, "-T", self.box.tmp], self.box.env)
        self.addCleanup(self.srv.close)
        self.assertTrue(self.srv.wait_for("Server active"), self.srv.stderr())

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def raw(self, request, source=None, family=socket.AF_INET, host="127.0.0.1"):
        """Sends a request text; (status code, head, body). A HEAD answer is
        read to the end of the stream."""
        s = socket.socket(family, socket.SOCK_STREAM)
        try:
            if source:
                s.bind((source, 0))
            s.settimeout(10)
            s.connect((host, self.port))
            s.sendall(request.encode("latin-1"))
            if request.startswith("HEAD"):
                data = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                head, _, body = data.partition(b"\r\n\r\n")
                head = head.decode("latin-1")
            else:
                _, head, body = recv_response(s)
            return int(head.split(" ")[1]), head, body
        finally:
            s.close()

    def get(self, path, method="GET", headers=(), **kw):
        extra = "".join("%s: %s\r\n" % h for h in headers)
        return self.raw("%s %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n%s\r\n" % (method, path, extra), **kw)

    def curl(self, path):
        """The answer to GET path through curl: parsed JSON."""
        p = subprocess.run(["curl", "-s", "-f", self.url(path)], stdout=subprocess.PIPE, timeout=20)
        self.assertEqual(p.returncode, 0, self.srv.stderr()[-2000:])
        return json.loads(p.stdout)

    def links(self):
        """The connections answer by session id."""
        rows = self.curl("/status/api/connections")
        for r in rows:
            self.assertEqual(list(r), KEYS)
            self.assertTrue(all(isinstance(v, str) for v in r.values()), r)
        return {int(r["id"]): r for r in rows}

    def jq(self, path, expr):
        body = subprocess.run(["curl", "-s", "-f", self.url(path)], stdout=subprocess.PIPE, timeout=20,
                              check=True).stdout
        j = subprocess.run(["jq", "-c", expr], input=body, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
        self.assertEqual(j.returncode, 0, j.stderr.decode() + body.decode("latin-1"))
        return [json.loads(line) for line in j.stdout.decode().splitlines()]

    def session_of(self, app):
        """The serial of the listed session of app."""
        rows = wait_until(lambda: [r for r in self.curl("/status/api/sessions") if r["app"] == app],
                          "a session of %s in the list" % app)
        return int(rows[0]["id"])


@unittest.skipIf(websockets is None, "python3-websockets is not installed")
@unittest.skipUnless(VXDEMO and os.access(VXDEMO, os.X_OK), "VXDEMO does not name the demo program")
class BrowserLinks(LinkCase):

    def link(self, serial):
        return self.links().get(serial)

    def state_is(self, serial, state):
        link = self.link(serial)
        return link if link and link["state"] == state else None

    def test_connected_reconnecting_back_and_ended(self):
        app = "dp:%d" % self.dlg_port
        # A second browser whose session never starts: connected until its
        # socket goes, then gone.
        waiting = WsSession(self.port, "demo", b"waiting/1.0")
        self.addCleanup(waiting.close)
        self.assertEqual(waiting.status, 101)
        waiting_serial = self.session_of("demo")

        async def browser(subprotocol, cookie=None):
            headers = {"Cookie": "%s=%s" % (COOKIE, cookie)} if cookie else {}
            ws = await websockets.connect("ws://127.0.0.1:%d/%s" % (self.port, app), subprotocols=[subprotocol],
                                          extra_headers=headers, ping_interval=None, compression=None,
                                          open_timeout=WAIT, close_timeout=WAIT)
            return ws, session_start(await asyncio.wait_for(ws.recv(), WAIT))

        def cut(ws):
            # No CLOSE: the connection is just gone, as when a network drops.
            ws.transport.abort()

        async def go():
            ws, f = await browser(TOKEN)
            self.assertEqual(f["kind"], 1)
            self.assertEqual(f["reconnect"], RECONNECT)
            cookie = re.match(re.escape(COOKIE) + r"=([^;]*)", ws.response_headers["Set-Cookie"]).group(1)
            await ws.send(start_message())
            await asyncio.to_thread(self.srv.wait_for, "waiting for DLG connection on port %d" % self.dlg_port, WAIT)
            env = dict(self.box.env, VX_DLG_HOST="127.0.0.1", VX_DLG_PORT=str(self.dlg_port))
            env.pop("VX_DLG_FD", None)
            demo = Program([VXDEMO, "--idle"], env)
            self.addCleanup(demo.close)
            self.assertTrue(await asyncio.to_thread(self.srv.wait_for, "started session '%s'" % app, WAIT),
                            self.srv.stderr()[-3000:])
            serial = await asyncio.to_thread(self.session_of, app)

            # Running, with its browser there.
            links = await asyncio.to_thread(self.links)
            self.assertEqual(links[serial], {"id": str(serial), "state": "connected", "away": "", "left": ""})
            self.assertEqual(links[waiting_serial]["state"], "connected")
            self.assertEqual(sorted(links), sorted([serial, waiting_serial]))

            # Cut off: reconnecting, the time left going down while the time
            # away goes up, the two adding up to ReconnectTimeout.
            cut(ws)
            first = await asyncio.to_thread(wait_until, lambda: self.state_is(serial, "reconnecting"),
                                            "the session reconnecting")
            await asyncio.sleep(2.5)
            later = await asyncio.to_thread(self.state_is, serial, "reconnecting")
            self.assertIsNotNone(later, self.srv.stderr()[-3000:])
            for link in (first, later):
                self.assertEqual(int(link["away"]) + int(link["left"]), RECONNECT, link)
            self.assertLess(int(later["left"]), int(first["left"]))
            self.assertGreater(int(later["away"]), int(first["away"]))
            self.assertGreater(int(later["left"]), 0)
            # jq reads it as any tool would.
            seen = await asyncio.to_thread(self.jq, "/status/api/connections",
                                           '.[] | select(.state == "reconnecting") | [.id, (.left | tonumber)]')
            self.assertEqual([s[0] for s in seen], [str(serial)])
            self.assertLessEqual(seen[0][1], int(later["left"]))

            # The browser comes back in time: connected again.
            ws2, f2 = await browser("%s.%s" % (TOKEN, f["sid"]), cookie)
            self.assertEqual((f2["kind"], f2["sid"]), (2, f["sid"]))
            await asyncio.to_thread(wait_until, lambda: self.state_is(serial, "connected"), "the session connected")

            # Cut off for good: reconnecting, then ended and out of the list.
            cut(ws2)
            await asyncio.to_thread(wait_until, lambda: self.state_is(serial, "reconnecting"),
                                    "the session reconnecting again")
            await asyncio.to_thread(wait_until, lambda: serial not in self.links(), "the session gone",
                                    RECONNECT + WAIT)
            self.assertTrue(await asyncio.to_thread(self.srv.wait_for, "[%d] browser did not come back" % serial, 1),
                            self.srv.stderr()[-3000:])
            await asyncio.to_thread(wait_until, lambda: serial not in
                                    [int(r["id"]) for r in self.curl("/status/api/sessions")],
                                    "the session out of the session list")
            self.assertEqual(await asyncio.to_thread(demo.proc.wait, WAIT), 0, demo.stderr())

        asyncio.run(asyncio.wait_for(go(), 6 * WAIT))

        # The other browser was connected all along; without a started
        # application its session ends with its socket.
        self.assertEqual(self.link(waiting_serial)["state"], "connected")
        waiting.close()
        wait_until(lambda: waiting_serial not in self.links(), "the waiting session gone")
        self.assertEqual(self.links(), {})
        self.assertEqual(self.srv.stop(), 0, self.srv.stderr()[-3000:])


class Answers(LinkCase):

    def test_methods_queries_and_head(self):
        s = WsSession(self.port, "demo")
        self.addCleanup(s.close)
        serial = self.session_of("demo")
        code, head, body = self.get("/status/api/connections")
        self.assertEqual(code, 200)
        self.assertIn("Cache-Control: no-store", head)
        self.assertIn("Content-Type: application/json; charset=UTF-8", head)
        self.assertEqual(body.decode(), '[\n\t{\n\t\t"id" : "%d",\n\t\t"state" : "connected",\n\t\t"away" : "",'
                                        '\n\t\t"left" : ""\n\t}\n]\n' % serial)
        code, head, rest = self.get("/status/api/connections", method="HEAD")
        self.assertEqual(code, 200)
        self.assertIn("Content-Length: %d" % len(body), head)
        self.assertEqual(rest, b"")
        cases = [
            ("POST", "/status/api/connections", 405),
            ("DELETE", "/status/api/connections", 405),
            ("GET", "/status/api/connections?id=%d" % serial, 422),
            ("GET", "/status/api/connections?kill=%d" % serial, 422),
            ("GET", "/status/api/connections/", 200),
            ("GET", "/status/api/connectionsx", 404),
            ("GET", "/status/api/connections/x", 404),
        ]
        for method, path, expect in cases:
            with self.subTest(method=method, path=path):
                self.assertEqual(self.get(path, method=method)[0], expect)
        # Nothing of that terminated the session.
        self.assertEqual(self.links()[serial]["state"], "connected")
        # The other answers are as they were.
        self.assertEqual([r["id"] for r in self.curl("/status/api/sessions")], [str(serial)])
        s.close()
        wait_until(lambda: not self.links(), "an empty answer")
        self.assertEqual(self.get("/status/api/connections")[2], b"[\n]\n")
        self.assertEqual(self.srv.stop(), 0, self.srv.stderr()[-3000:])


class DefaultAccess(LinkCase):
    """Without a Status record only this machine is answered."""

    def test_loopback_only(self):
        v4 = other_local_address(socket.AF_INET)
        v6 = other_local_address(socket.AF_INET6)
        cases = [(socket.AF_INET, "127.0.0.1", None, 200), (socket.AF_INET6, "::1", None, 200)]
        if v4:
            cases.append((socket.AF_INET, "127.0.0.1", v4, 403))
        if v6:
            cases.append((socket.AF_INET6, "::1", v6, 403))
        for family, host, source, expect in cases:
            with self.subTest(source=source):
                self.assertEqual(self.get("/status/api/connections", family=family, host=host, source=source)[0],
                                 expect)
        if not v4 and not v6:
            self.skipTest("no local address other than loopback")


class ProxyAccess(LinkCase):
    """Behind a proxy the client it names must be local too."""
    server_items = "HttpProxyHeader = X-Forwarded-For\n"

    def test_client_named_by_the_proxy(self):
        for forwarded, expect in [(None, 200), ("127.0.0.1", 200), ("10.0.0.1", 403), ("[2001:db8::1]:4711", 403)]:
            headers = [("X-Forwarded-For", forwarded)] if forwarded else []
            with self.subTest(forwarded=forwarded):
                self.assertEqual(self.get("/status/api/connections", headers=headers)[0], expect)


class StatusRecords(LinkCase):
    """A Status record decides with its own rules."""
    uri_text = "[/status]\nHandler = Status\nDeny = 127.0.0.1\n[/open]\nHandler = Status\nAllow = All\n" \
               "[/members]\nHandler = Status\nGroupList = @auth\n"
    server_items = "HttpProxyHeader = X-Forwarded-For\n"

    def test_record_rules(self):
        cases = [
            ("/status/api/connections", [], 403),
            ("/open/api/connections", [], 200),
            ("/open/api/connections", [("X-Forwarded-For", "10.0.0.1")], 200),
            ("/members/api/connections", [], 403),
        ]
        for path, headers, expect in cases:
            with self.subTest(path=path, headers=headers):
                self.assertEqual(self.get(path, headers=headers)[0], expect)


if __name__ == "__main__":
    unittest.main()

"""Several servers behind HAProxy, and the proxy header they trust.

Two server instances behind HAProxy on loopback, run with the sample
configuration etc/haproxy/vestwebd.cfg: browsers (Python websockets, each
from its own loopback address) spread over both; a browser's second session
and its resume after a cut connection reach the instance of its first
session; a drained instance gets no new browser while its sessions go on;
stopping one instance ends only its sessions. The instances see each
browser's own address (log, status API, access rules) because HAProxy is the
peer they trust (HttpProxyTrusted); a forged header from any other peer is
ignored."""

import asyncio
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vxtest  # noqa: E402
from test_http import free_port  # noqa: E402
from test_app_start import PW8, AppCase  # noqa: E402
from test_dlgv2 import App, Request, vu  # noqa: E402
from test_ws import (  # noqa: E402
    COOKIE, OP_BINARY, TOKEN, Reader, WsClient, frame, session_start, start_message, websockets)

HAPROXY = shutil.which("haproxy") or next((p for p in ("/usr/sbin/haproxy",) if os.access(p, os.X_OK)), None)
SAMPLE = os.path.join(vxtest.SOURCE_DIR, "etc", "haproxy", "vestwebd.cfg")
WAIT = 15  # seconds any single wait may take

APP = """
[default]
Allow = {allow}
[demo]
Command = /bin/true
[dp]
DlgPort = {dlg_port}
AllowDlg = {allow}
DlgCompressionThreshold = 0
"""


def poll(fn, what, timeout=WAIT):
    """fn() until it gives a true value, for at most timeout seconds; what
    (a text, or a function giving one) names it when it does not come."""
    deadline = time.monotonic() + timeout
    while True:
        value = fn()
        if value or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    if not value:
        raise AssertionError("gave up waiting for " + (what() if callable(what) else what))
    return value


def http_get(port, path, source="127.0.0.1", headers=()):
    """One request on its own connection: (status, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT, source_address=(source, 0)) as s:
        extra = "".join("%s: %s\r\n" % h for h in headers)
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n%s\r\n" % (path, extra)).encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), body


class Instance:
    """One server with its own port and server file in a shared sandbox."""

    def __init__(self, box, name, items):
        self.name = name
        self.status_source = "127.0.0.1"  # where the status API is asked from
        self.port = free_port()
        server = "LogFile = console\nLogFlags = *2\nServiceHTTP = %d/4\n%s" % (self.port, items)
        cfg = box.config(server=server, limits="WorkerThreads = 2\nLoginTimeout = 600\nReconnectTimeout = 60\n",
                         name=name + ".cfg")
        self.srv = vxtest.Server(["-c", cfg, "-H", box.home, "-T", box.tmp], box.env)
        if not self.srv.wait_for("Server active"):
            raise AssertionError(self.srv.stderr())

    def sessions(self):
        """The rows of the status API, asked directly from the machine itself."""
        code, body = http_get(self.port, "/status/api/sessions", self.status_source)
        if code != 200:
            raise AssertionError("status API answered %d" % code)
        return json.loads(body or b"[]")

    def peers(self):
        return sorted(r["peer_ws"] for r in self.sessions())


class Browser:
    """A browser at its own loopback address: its cookie once the first
    session set it, and its open sessions (connection, session id)."""

    def __init__(self, source):
        self.source = source
        self.cookie = None
        self.sessions = []

    async def open(self, port, sid=None, path="/demo"):
        headers = [("Cookie", "%s=%s" % (COOKIE, self.cookie))] if self.cookie else []
        token = "%s.%s" % (TOKEN, sid) if sid else TOKEN
        ws = await asyncio.wait_for(
            websockets.connect("ws://127.0.0.1:%d%s" % (port, path), subprotocols=[token], extra_headers=headers,
                               local_addr=(self.source, 0), ping_interval=None, compression=None,
                               open_timeout=WAIT, close_timeout=5), WAIT)
        for value in ws.response_headers.get_all("Set-Cookie"):
            name, _, rest = value.partition("=")
            if name == COOKIE:
                self.cookie = rest.split(";")[0]
        f = session_start(await asyncio.wait_for(ws.recv(), WAIT))
        if not f["known"]:
            Reader(await asyncio.wait_for(ws.recv(), WAIT))  # LOGIN REQUEST
        return ws, f


@unittest.skipIf(websockets is None, "python3-websockets is not installed")
class ClusterCase(unittest.TestCase):
    allow = "127.0.0.0/8"
    instance_items = "HttpProxyHeader = X-Forwarded-For\nHttpProxyTrusted = 127.0.0.1\n"

    def setUp(self):
        vxtest.require_binary()
        if not HAPROXY:
            self.skipTest("haproxy is not installed")
        self.box = vxtest.Sandbox()
        self.addCleanup(self.box.cleanup)
        # An application that connects by itself: only the instance whose
        # session waits for it opens the port.
        self.dlg_port = free_port()
        self.box.write("vestwebd2.app", APP.format(allow=self.allow, dlg_port=self.dlg_port))
        os.chmod(os.path.join(self.box.etc, "vestwebd2.app"), 0o600)
        # The file HAProxy's health check asks for.
        os.makedirs(os.path.join(self.box.home, "htdocs"))
        self.box.write("vx-korvan-favicon.ico", "icon", os.path.join(self.box.home, "htdocs"))
        self.web = []
        for name in ("web1", "web2"):
            inst = Instance(self.box, name, self.instance_items)
            self.addCleanup(inst.srv.close)
            self.web.append(inst)
        self.front = free_port()
        self.admin = os.path.join(self.box.root, "haproxy.sock")
        env = dict(self.box.env, VX_FRONT="127.0.0.1:%d" % self.front, VX_ADMIN_SOCKET=self.admin,
                   VX_WEB1="127.0.0.1:%d" % self.web[0].port, VX_WEB2="127.0.0.1:%d" % self.web[1].port)
        fd, self.hlog = tempfile.mkstemp(prefix="vx-haproxy-", dir=self.box.root)
        with os.fdopen(fd, "wb") as out:
            self.haproxy = subprocess.Popen([HAPROXY, "-db", "-f", SAMPLE], env=env, stdin=subprocess.DEVNULL,
                                            stdout=out, stderr=subprocess.STDOUT)
        self.addCleanup(self.stop_haproxy)
        poll(lambda: self.servers_up() == {"web1", "web2"}, lambda: "both instances UP:\n" + self.haproxy_log())

    def stop_haproxy(self):
        if self.haproxy.poll() is None:
            self.haproxy.terminate()
            try:
                self.haproxy.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.haproxy.kill()
                self.haproxy.wait()

    def haproxy_log(self):
        with open(self.hlog, "rb") as f:
            return f.read().decode("utf-8", "replace")[-3000:]

    def runtime(self, command):
        """One command of HAProxy's runtime API: its answer."""
        if self.haproxy.poll() is not None:
            raise AssertionError("HAProxy ended:\n" + self.haproxy_log())
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(WAIT)
                s.connect(self.admin)
                s.sendall(command.encode() + b"\n")
                data = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        return data.decode()
                    data += chunk
        except (FileNotFoundError, ConnectionRefusedError):
            return ""

    def servers_up(self):
        up = set()
        for line in self.runtime("show stat").splitlines():
            cols = line.split(",")
            if len(cols) > 17 and cols[0] == "vestwebd" and cols[1] != "BACKEND" and cols[17] == "UP":
                up.add(cols[1])
        return up

    def holder(self, browser):
        """The index of the instance listing the browser's address, after
        waiting for the status thread; the other one must not list it."""
        def find():
            found = [i for i, w in enumerate(self.web) if browser.source in w.peers()]
            return found if len(found) == 1 else None
        return poll(find, "one instance listing " + browser.source)[0]

    def count_on(self, i, browser):
        return self.web[i].peers().count(browser.source)

    def run_async(self, coro):
        try:
            return asyncio.run(asyncio.wait_for(coro, 120))
        except Exception as e:
            logs = "".join("\n--- %s\n%s" % (w.name, w.srv.stderr()[-2500:]) for w in self.web)
            raise AssertionError("%r%s" % (e, logs)) from e


class Affinity(ClusterCase):
    def test_browsers_stay_with_their_instance(self):
        async def scenario():
            browsers = [Browser("127.0.0.%d" % (20 + i)) for i in range(4)]
            first = []
            for b in browsers:
                first.append(await b.open(self.front))
                self.assertTrue(b.cookie, "no session cookie")
            home = [self.holder(b) for b in browsers]
            # Least connections spreads the new browsers.
            self.assertEqual(sorted(set(home)), [0, 1], home)
            # Each instance sees the browser's own address, and logs it.
            for b, i in zip(browsers, home):
                self.assertIn("client address: %s" % b.source, self.web[i].srv.stderr())
                self.assertEqual(self.count_on(1 - i, b), 0)

            # The second session of each browser goes where its first is.
            second = [await b.open(self.front) for b in browsers]
            for b, i in zip(browsers, home):
                poll(lambda: self.count_on(i, b) == 2, "the second session of %s on web%d" % (b.source, i + 1))
                self.assertEqual(self.count_on(1 - i, b), 0)

            # A browser whose connection broke resumes its session on a new
            # one (before the server noticed, the old one is replaced): it
            # reaches the same instance, where the session keeps its id and
            # serial.
            for b, i, (ws, f) in zip(browsers, home, first):
                serials = {r["id"] for r in self.web[i].sessions() if r["peer_ws"] == b.source}
                ws2, f2 = await b.open(self.front, sid=f["sid"])
                self.assertEqual((f2["tag"], f2["sid"]), (f["tag"], f["sid"]))
                with self.assertRaises(websockets.ConnectionClosed):
                    await asyncio.wait_for(ws.recv(), WAIT)
                self.assertEqual(ws.close_code, 4001)  # taken over by the new connection
                self.assertEqual(
                    poll(lambda: {r["id"] for r in self.web[i].sessions() if r["peer_ws"] == b.source} or None,
                         "the sessions of " + b.source), serials)
                self.assertEqual(self.count_on(1 - i, b), 0)
                await ws2.ping()
            for ws, _ in second:
                await ws.close()

        self.run_async(scenario())
        for w in self.web:
            self.assertNotIn("ignored", w.srv.stderr())


class ResumeAfterCut(ClusterCase):
    def test_started_session_resumes_on_its_instance(self):
        """A session whose application runs loses its WebSocket without a
        CLOSE; the browser's resume through HAProxy reaches the instance
        that keeps the session waiting, and the application goes on."""
        async def scenario():
            b = Browser("127.0.0.40")
            path = "/dp:%d" % self.dlg_port
            ws, f = await b.open(self.front, path=path)
            await ws.send(start_message())
            app = await asyncio.to_thread(App, self.dlg_port, 0)
            self.addCleanup(app.sock.close)
            await asyncio.to_thread(app.handshake)
            i = await asyncio.to_thread(self.holder, b)
            serials = {r["id"] for r in self.web[i].sessions() if r["peer_ws"] == b.source}

            ws.transport.abort()  # the connection is cut: no CLOSE either way
            ws2, f2 = await b.open(self.front, sid=f["sid"], path=path)
            self.assertEqual((f2["kind"], f2["tag"], f2["sid"]), (2, f["tag"], f["sid"]))
            self.assertEqual(
                await asyncio.to_thread(
                    poll, lambda: {r["id"] for r in self.web[i].sessions() if r["peer_ws"] == b.source} or None,
                    "the session of " + b.source), serials)
            self.assertEqual(self.count_on(1 - i, b), 0)

            # The application's link to the session is the same as before.
            r = Request()
            r.call(vu(8) + b"\x01\x00")  # VERSION
            app.send(r)
            self.assertEqual((await asyncio.to_thread(app.response))[1:], (0, 1, b"\x08\x04"))
            await ws2.close()

        self.run_async(scenario())


class Drain(ClusterCase):
    def test_drained_instance_keeps_its_sessions_only(self):
        async def scenario():
            a, b = Browser("127.0.0.30"), Browser("127.0.0.31")
            wa, _ = await a.open(self.front)
            wb, _ = await b.open(self.front)
            ha, hb = self.holder(a), self.holder(b)
            self.assertNotEqual(ha, hb)
            drained = ha
            self.assertEqual(self.runtime("set server vestwebd/web%d state drain" % (drained + 1)).strip(), "")

            newcomers = [Browser("127.0.0.%d" % (40 + i)) for i in range(4)]
            for n in newcomers:
                await n.open(self.front)
                self.assertEqual(self.holder(n), 1 - drained)
            # The drained instance's browser still reaches it, for its
            # running session and for a new one.
            await wa.ping()
            await a.open(self.front)
            poll(lambda: self.count_on(drained, a) == 2, "the second session on the drained instance")
            self.assertEqual(self.count_on(1 - drained, a), 0)

            self.runtime("set server vestwebd/web%d state ready" % (drained + 1))
            await wb.ping()

        self.run_async(scenario())


class StopOne(ClusterCase):
    def test_stopping_an_instance_ends_only_its_sessions(self):
        async def scenario():
            browsers = [Browser("127.0.0.%d" % (50 + i)) for i in range(4)]
            conns = [(await b.open(self.front))[0] for b in browsers]
            home = [self.holder(b) for b in browsers]
            self.assertEqual(sorted(set(home)), [0, 1], home)
            stopped = home[0]
            self.web[stopped].srv.proc.send_signal(signal.SIGTERM)
            for ws, i in zip(conns, home):
                if i == stopped:
                    # The browser sees its connection end (the server's
                    # CLOSE 1001 comes through HAProxy).
                    with self.assertRaises(websockets.ConnectionClosed):
                        await asyncio.wait_for(ws.recv(), WAIT)
                    self.assertEqual(ws.close_code, 1001)
            self.assertEqual(self.web[stopped].srv.stop(), 0, self.web[stopped].srv.stderr()[-3000:])
            for ws, b, i in zip(conns, browsers, home):
                if i != stopped:
                    await ws.ping()
                    self.assertEqual(self.count_on(i, b), 1)

        self.run_async(scenario())


class AllowBehindTheBalancer(ClusterCase):
    """The application's Allow rule sees the browser's address, not the
    balancer's."""
    allow = "127.0.0.2"

    def test_allow_rule_admits_that_browser_only(self):
        async def scenario():
            ws, _ = await Browser("127.0.0.2").open(self.front)
            await ws.ping()
            for source in ("127.0.0.1", "127.0.0.3"):
                with self.assertRaises(websockets.InvalidStatusCode) as cm:
                    await Browser(source).open(self.front)
                self.assertEqual(cm.exception.status_code, 403)

        self.run_async(scenario())
        log = "".join(w.srv.stderr() for w in self.web)
        self.assertIn("app 'demo' access denied", log)


# ---------------------------------------------------------------- one server, no balancer

class ProxyTrust(unittest.TestCase):
    """Which peers may name the client (HttpProxyTrusted), straight to one
    server."""

    def start(self, items, allow="All"):
        vxtest.require_binary()
        self.box = vxtest.Sandbox()
        self.addCleanup(self.box.cleanup)
        self.box.write("vestwebd2.app", APP.format(allow=allow, dlg_port=free_port()))
        os.chmod(os.path.join(self.box.etc, "vestwebd2.app"), 0o600)
        self.web = Instance(self.box, "web", items)
        self.addCleanup(self.web.srv.close)

    def ws_status(self, source, forwarded):
        """A session handshake from source with the header; the status code
        (0 when the connection was closed without an answer). The
        connection stays open to the end of the test."""
        s = socket.create_connection(("127.0.0.1", self.web.port), timeout=WAIT, source_address=(source, 0))
        self.addCleanup(s.close)
        if True:
            s.sendall(("GET /demo HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Protocol: %s\r\nX-Forwarded-For: %s\r\n\r\n" % (TOKEN, forwarded)).encode())
            data = b""
            while b"\r\n\r\n" not in data:
                try:
                    chunk = s.recv(65536)
                except ConnectionResetError:
                    chunk = b""
                if not chunk:
                    return 0
                data += chunk
            code = int(data.split(b" ")[1])
            if code == 101:
                poll(lambda: any(r["peer_ws"].startswith(self.expect_peer) for r in self.web.sessions()),
                     "the session of " + self.expect_peer)
            return code

    def test_forged_header_from_an_untrusted_peer(self):
        self.start("HttpProxyHeader = X-Forwarded-For\nHttpProxyTrusted = 127.0.0.1\n")
        self.assertNotIn("trusted from every peer", self.web.srv.stderr())
        # From an untrusted peer the header is ignored, and logged once per
        # connection however many requests carry it.
        with socket.create_connection(("127.0.0.1", self.web.port), timeout=WAIT,
                                      source_address=("127.0.0.3", 0)) as s:
            for _ in range(3):
                s.sendall(b"GET /nothing-here HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 10.9.8.7\r\n\r\n")
                data = b""
                while b"\r\n\r\n" not in data:
                    data += s.recv(65536)
        self.expect_peer = "127.0.0.3:"
        self.assertEqual(self.ws_status("127.0.0.3", "10.9.8.7"), 101)
        log = self.web.srv.stderr()
        self.assertEqual(log.count('proxy header "X-Forwarded-For" from a peer not trusted (HttpProxyTrusted) '
                                   'ignored'), 2, log[-3000:])
        self.assertNotIn("10.9.8.7", log)
        # The trusted peer names the client.
        self.expect_peer = "10.9.8.7"
        self.assertEqual(self.ws_status("127.0.0.1", "10.9.8.7"), 101)
        peers = sorted(r["peer_ws"] for r in self.web.sessions())
        self.assertEqual(len(peers), 2)
        self.assertEqual(peers[0], "10.9.8.7")
        self.assertTrue(peers[1].startswith("127.0.0.3:"), peers)

    def test_listener_rules_see_the_named_client(self):
        self.start("HttpProxyHeader = X-Forwarded-For\nHttpProxyTrusted = 127.0.0.1\nAllowHTTP = 127.0.0.2\n")
        self.web.status_source = "127.0.0.2"
        self.expect_peer = "127.0.0.2"
        cases = [
            ("127.0.0.1", "127.0.0.2", 101),  # the balancer speaks for an allowed client
            ("127.0.0.1", "127.0.0.3", 403),  # ... and for one that is not
            ("127.0.0.2", "127.0.0.3", 101),  # an allowed peer's header counts for nothing
            ("127.0.0.3", "127.0.0.2", 0),    # a refused peer is closed at once
        ]
        for source, forwarded, expect in cases:
            with self.subTest(source=source, forwarded=forwarded):
                self.assertEqual(self.ws_status(source, forwarded), expect, self.web.srv.stderr()[-2000:])

    def test_unset_trusts_every_peer_and_says_so(self):
        self.start("HttpProxyHeader = X-Forwarded-For\n")
        self.assertIn('WARNING: the proxy header "X-Forwarded-For" (HttpProxyHeader) is trusted from every peer',
                      self.web.srv.stderr())
        self.expect_peer = "10.9.8.7"
        self.assertEqual(self.ws_status("127.0.0.3", "10.9.8.7"), 101)


class ProxyTokens(AppCase):
    """The client address the application is given ($remoteaddr) is the one
    a trusted proxy names, and never one an untrusted peer names."""
    apps = """
[default]
Allow = All
Server = 127.0.0.1:{sd}
[where]
Command = prog
Environment = ADDR=$remoteaddr
Environment = PORT=$remoteport
"""

    def prepare(self):
        config = self.box.config
        self.box.config = lambda server, **kw: config(
            server=server + "HttpProxyHeader = X-Forwarded-For\nHttpProxyTrusted = 127.0.0.1\n", **kw)

    def client(self, tls=False):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=5, source_address=(self.source, 0))
        c = WsClient(sock)
        self.addCleanup(c.close)
        return c

    def test_remoteaddr_token(self):
        cases = [
            ("127.0.0.1", "127.0.0.2", "ADDR=127.0.0.2", "PORT="),
            ("127.0.0.1", "[2001:db8::5]:5012", "ADDR=[2001:db8::5]", "PORT=5012"),
            ("127.0.0.3", "127.0.0.2", "ADDR=127.0.0.3", None),  # not trusted: the socket peer
        ]
        for source, forwarded, addr, port in cases:
            with self.subTest(source=source, forwarded=forwarded):
                self.source = source
                c, _ = self.open_session("/where", headers={"X-Forwarded-For": forwarded})
                c.send(frame(OP_BINARY, start_message(login=b"alice", password=PW8.encode())))
                p = self.svc.accept()
                f = self.login_and_start(p)
                f.str()
                f.str()
                f.strs()
                env = f.strs()
                self.assertIn(addr, env)
                if port is None:
                    port = "PORT=%d" % c.sock.getsockname()[1]
                self.assertIn(port, env)
                p.close()
                c.close()


if __name__ == "__main__":
    unittest.main()

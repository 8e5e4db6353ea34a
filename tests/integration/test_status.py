"""The status database and the status API against the real server: the
session list read with curl and jq, its filters and sort keys, terminating
sessions (their WebSockets get CLOSE 1000), refused queries and methods,
who may see the status, and the sqlite3 tool reading the database while the
server writes it."""

import base64
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vxtest  # noqa: E402
from test_http import free_port, recv_response  # noqa: E402

TOKEN = "vestiline.korvan.20020"
COLUMNS = ["id", "connected", "online", "idle", "app", "user_agent", "peer_ws", "peer_dlg", "login", "dialog"]
STATISTICS = ["server_version", "server_addr", "server_time", "num_clients", "num_sessions", "conn_per_sec"]
# Quotes, a backslash, DEL, UTF-8 and two bytes that are no UTF-8.
ODD_AGENT = b'Odd/1.0 "quoted" back\\slash \x7f caf\xc3\xa9 \xff\xfe end'

APP = """
[default]
Allow = 127.0.0.1
Allow = ::1
[demo]
Command = /bin/true
[sales]
Command = /bin/true
[salary]
Command = /bin/true
"""

OP_CLOSE = 8


def poll(fn, what, tries=200):
    """fn() until it gives a true value, at most tries times 50 ms apart."""
    for _ in range(tries):
        value = fn()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("gave up waiting for " + what)


def other_local_address(family):
    """A local address of this machine that is not a loopback address, or
    None."""
    probe = ("192.0.2.1", 9) if family == socket.AF_INET else ("2001:db8::1", 9)
    try:
        with socket.socket(family, socket.SOCK_DGRAM) as u:
            u.connect(probe)
            addr = u.getsockname()[0]
    except OSError:
        return None
    if addr.startswith("127.") or addr in ("::1", "0.0.0.0", "::"):
        return None
    return addr


class WsSession:
    """A browser session: the WebSocket handshake on a raw socket, then the
    frames the server sends."""

    def __init__(self, port, app, agent=b"wstest/1.0"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16))
        self.sock.sendall(b"GET /" + app.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: Upgrade\r\n"
                          b"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " % port
                          + key + b"\r\nSec-WebSocket-Protocol: " + TOKEN.encode() + b"\r\nUser-Agent: " + agent
                          + b"\r\n\r\n")
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("closed before the answer")
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        self.status = int(head.split(b" ")[1])
        self.peer = "%s:%d" % self.sock.getsockname()[:2]

    def _take(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("closed by the server")
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def frame(self):
        b0, b1 = self._take(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._take(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._take(8))[0]
        return b0 & 0x0F, self._take(n)

    def close_code(self):
        """Reads up to the server's CLOSE frame: its status code."""
        while True:
            op, payload = self.frame()
            if op == OP_CLOSE:
                return struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None

    def ending(self):
        """Reads up to the server's CLOSE frame: the binary messages before it
        and its status code."""
        messages = []
        while True:
            op, payload = self.frame()
            if op == OP_CLOSE:
                return messages, struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None
            if op == 2:
                messages.append(payload)

    def close(self):
        self.sock.close()


class StatusCase(unittest.TestCase):
    uri_text = ""
    server_items = ""

    def setUp(self):
        vxtest.require_binary()
        self.box = vxtest.Sandbox()
        self.addCleanup(self.box.cleanup)
        self.port = free_port()
        os.makedirs(os.path.join(self.box.home, "htdocs"))
        with open(os.path.join(self.box.home, "htdocs", "vx-korvan-status.html"), "w") as f:
            f.write("<p>status</p>")
        self.box.write("vestwebd2.app", APP)
        os.chmod(os.path.join(self.box.etc, "vestwebd2.app"), 0o600)
        self.box.write("vestwebd2.uri", self.uri_text)
        items = "LogFile = console\nLogFlags = *2M3\nServiceHTTP = %d/46\n%s" % (self.port, self.server_items)
        cfg = self.box.config(server=items, limits="WorkerThreads = 3\nLoginTimeout = 600\nHTTPKeepAlive = 15\n")
        self.srv = vxtest.Server(["-c", cfg, "-H", self.box.home, "-T", self.box.tmp], self.box.env)
        self.addCleanup(self.srv.close)
        self.assertTrue(self.srv.wait_for("Server active"), self.srv.stderr())
        self.db = os.path.join(self.box.tmp, "%d-status.db" % self.srv.pid)

    # ------------------------------------------------------------ clients

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def curl_json(self, path, *args):
        """The answer's body through curl, parsed by jq: (HTTP code, value)."""
        p = subprocess.run(["curl", "-s", "-w", "\n%{http_code}"] + list(args) + [self.url(path)],
                           stdout=subprocess.PIPE, timeout=20, check=True)
        body, _, code = p.stdout.rpartition(b"\n")
        if code != b"200":
            return int(code), None
        j = subprocess.run(["jq", "-c", "."], input=body, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
        self.assertEqual(j.returncode, 0, j.stderr.decode() + body.decode("latin-1"))
        return 200, json.loads(j.stdout)

    def jq(self, path, expr):
        """jq's compact output of expr over the answer to GET path."""
        body = subprocess.run(["curl", "-s", "-f", self.url(path)], stdout=subprocess.PIPE, timeout=20,
                              check=True).stdout
        j = subprocess.run(["jq", "-c", expr], input=body, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
        self.assertEqual(j.returncode, 0, j.stderr.decode() + body.decode("latin-1"))
        return json.loads(j.stdout)

    def raw(self, request, source=None, family=socket.AF_INET, host="127.0.0.1"):
        """Sends a request text; (status code, head, body). HEAD answers are
        read up to the end of the head and then to the end of the stream."""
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

    def sessions(self, query=""):
        code, rows = self.curl_json("/status/api/sessions" + ("?" + query if query else ""))
        self.assertEqual(code, 200, self.srv.stderr()[-2000:])
        return rows

    def ids(self, query=""):
        return [int(r["id"]) for r in self.sessions(query)]

    def open(self, app="demo", agent=b"wstest/1.0"):
        s = WsSession(self.port, app, agent)
        self.addCleanup(s.close)
        self.assertEqual(s.status, 101, self.srv.stderr()[-2000:])
        return s

    def open_listed(self, pairs):
        """Opens sessions for (app, agent) pairs and waits until all are
        listed: the sessions with their serials, in order."""
        before = set(self.ids())
        opened = [self.open(app, agent) for app, agent in pairs]
        rows = poll(lambda: (lambda r: r if len(r) == len(before) + len(opened) else None)(self.sessions()),
                    "the sessions in the list")
        by_peer = {r["peer_ws"]: int(r["id"]) for r in rows if int(r["id"]) not in before}
        for s in opened:
            s.serial = by_peer[s.peer]
        return opened

    def sqlite(self, sql, readonly=True):
        args = ["sqlite3", "-cmd", ".timeout 5000"] + (["-readonly"] if readonly else []) + [self.db, sql]
        p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        return p.stdout.decode().splitlines()

    def stop_ok(self):
        self.assertEqual(self.srv.stop(), 0, self.srv.stderr()[-3000:])


class SessionList(StatusCase):

    def test_list_read_by_curl_and_jq(self):
        self.assertEqual(self.sessions(), [])
        a, b, c = self.open_listed([("demo", b"Plain/1.0"), ("sales", ODD_AGENT), ("salary", b"x")])
        self.assertEqual(self.jq("/status/api/sessions", "map(keys_unsorted)"), [COLUMNS] * 3)
        self.assertEqual(self.jq("/status/api/sessions", "map(.app)"), ["demo", "sales", "salary"])
        self.assertEqual(self.jq("/status/api/sessions", "map(.id|tonumber)"), [a.serial, b.serial, c.serial])
        rows = {int(r["id"]): r for r in self.sessions()}
        # Whatever the stored text holds, the answer is JSON and gives it back;
        # the bytes that are no UTF-8 come back as the characters of their
        # numbers.
        self.assertEqual(rows[b.serial]["user_agent"], 'Odd/1.0 "quoted" back\\slash \x7f caf\u00e9 \u00ff\u00fe end')
        self.assertEqual(rows[a.serial]["peer_ws"], a.peer)
        for r in rows.values():
            self.assertTrue(all(isinstance(v, str) for v in r.values()))
            # No application has been reached: no times, no application address.
            self.assertEqual((r["connected"], r["online"], r["idle"], r["peer_dlg"], r["login"], r["dialog"]),
                             ("", "", "", "", "", ""))
        body = self.get("/status/api/sessions")[2]
        self.assertIn(b'\\u0022quoted\\u0022 back\\u005Cslash', body)
        self.assertTrue(body.startswith(b"[\n\t{\n\t\t\"id\" : \"") and body.endswith(b"\n\t}\n]\n"))

    def test_filters_and_sort_keys(self):
        a, b, c, d = self.open_listed([("demo", b"a"), ("sales", b"b"), ("salary", b"c"), ("sales", b"d")])
        # Times and logins as an application link would leave them: a day and
        # more ago, an hour ago, never, two days ago.
        self.sqlite("UPDATE session SET connected=strftime('%%s')-90000,last_active=strftime('%%s')-60,login='ann' "
                    "WHERE id=%d;UPDATE session SET connected=strftime('%%s')-3600,last_active=strftime('%%s')-36000,"
                    "peer_dlg='10.9.9.9:8001' WHERE id=%d;UPDATE session SET connected=strftime('%%s')-172800,"
                    "last_active=strftime('%%s')-2,login='bob' WHERE id=%d"
                    % (a.serial, b.serial, d.serial), readonly=False)
        cases = [
            ("app=sal%25", [b, c, d]),
            ("app=sal%25&order=idle:d,id", [b, d, c]),
            ("app=SALES", [b, d]),
            ("app=sa_es", [b, d]),
            ("id=%d" % c.serial, [c]),
            ("id=%d&app=demo" % c.serial, []),
            ("login=ann", [a]),
            ("login=%25", [a, d]),
            ("peer_dlg=10.9.%25", [b]),
            ("peer_ws=" + a.peer, [a]),
            ("peer_ws=127.0.0.1:%25", [a, b, c, d]),
            ("order=id:d", [d, c, b, a]),
            ("order=app:a,id:D", [a, c, d, b]),  # demo, salary, sales
            ("order=online", [c, b, a, d]),
            ("order=online:d", [d, a, b, c]),
            ("order=idle", [c, d, a, b]),
            ("order=idle:d", [b, a, d, c]),
            ("order=connected", [c, d, a, b]),
            ("order=connected:d", [b, a, d, c]),
            ("order=login:d%20id", [d, a, b, c]),
            ("order=user_agent&order=peer_dlg:d,id:a", [b, a, c, d]),
        ]
        for query, expect in cases:
            with self.subTest(query=query):
                self.assertEqual(self.ids(query), [s.serial for s in expect])
        rows = {int(r["id"]): r for r in self.sessions()}
        # Beyond 24 hours the hours go on counting.
        self.assertRegex(rows[d.serial]["online"], r"^4[78]:\d\d:\d\d$")
        self.assertRegex(rows[a.serial]["online"], r"^2[45]:\d\d:\d\d$")
        self.assertRegex(rows[b.serial]["idle"], r"^(09:59:5\d|10:00:0\d)$")
        self.assertRegex(rows[a.serial]["connected"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")

    def test_kill_one_then_several(self):
        a, b, c, d = self.open_listed([("demo", b"a"), ("demo", b"b"), ("sales", b"c"), ("sales", b"d")])
        rows = self.sessions("kill=%d" % b.serial)
        self.assertEqual([int(r["id"]) for r in rows], [a.serial, c.serial, d.serial])  # left out at once
        # The page learns who ended it: an ERROR TEXT, then CLOSE 1000.
        text = b"An administrator ended this session."
        messages, code = b.ending()
        self.assertEqual((messages[-1:], code), ([bytes([3, len(text)]) + text + b"\0"], 1000))
        poll(lambda: self.sqlite("SELECT count(*) FROM session WHERE id=%d" % b.serial) == ["0"], "the row's removal")

        rows = self.sessions("kill=%d,%%20%d,999999&order=id:d" % (a.serial, d.serial))
        self.assertEqual([int(r["id"]) for r in rows], [c.serial])
        self.assertEqual(a.close_code(), 1000)
        self.assertEqual(d.close_code(), 1000)
        poll(lambda: self.ids() == [c.serial], "the rows' removal")
        self.assertIn("[%d] terminating" % a.serial, self.srv.stderr())
        # Every session ended is logged with the address that asked; an
        # unknown one too.
        for serial in (a.serial, b.serial, d.serial):
            self.assertRegex(self.srv.stderr(), r"HTTP 127\.0\.0\.1:\d+ terminating session %d on request" % serial)
        self.assertRegex(self.srv.stderr(), r"HTTP 127\.0\.0\.1:\d+ cannot terminate session 999999: no such session")
        # The one left is still served; the others are counted out.
        poll(lambda: self.jq("/status/api/statistics", '.[] | select(.id=="num_sessions") | .value') == "1",
             "the count of sessions")
        self.assertEqual(self.ids(), [c.serial])

    def test_refused_queries_terminate_nothing(self):
        a, b = self.open_listed([("demo", b"a"), ("sales", b"b")])
        cases = [
            "kill=0",
            "kill=%d%%20%d" % (a.serial, b.serial),
            "kill=%d,0" % a.serial,
            "kill=%d,x" % a.serial,
            "kill=%d&bogus=1" % a.serial,
            "kill=%d&order=id:ad" % a.serial,
            "kill=%d&order=dialog" % a.serial,
            "kill=%d&order=peer_ws:X" % a.serial,
            "kill=%d&app=%s" % (a.serial, "x" * 257),
            "app=demo&kill=%d" % a.serial,
            "kill=%d&kill=%d" % (a.serial, b.serial),
            "Kill=%d" % a.serial,
            # More filters or sort keys than a query takes.
            "kill=%d&%s" % (a.serial, "&".join(["app=%25"] * 65)),
            "&".join(["id=1"] * 1500),
            "order=" + ",".join(["id"] * 2500),
            "order=" + ",".join(["idle:d"] * 33),
        ]
        for query in cases:
            with self.subTest(query=query[:60]):
                code, head, _ = self.get("/status/api/sessions?" + query)
                self.assertEqual(code, 422, head)
        code, head, _ = self.get("/status/api/sessions?kill=%d#frag" % a.serial)
        self.assertEqual(code, 422, head)
        # Refused across sites, answered to the status page itself. Older
        # browsers send no Sec-Fetch-Site, but an Origin or a Referer.
        here = "127.0.0.1:%d" % self.port
        foreign = [
            [("Sec-Fetch-Site", "cross-site")],
            [("Sec-Fetch-Site", "same-site")],
            [("Sec-Fetch-Site", "Same-Origin")],
            [("Origin", "http://evil.example")],
            [("Origin", "http://127.0.0.1:%d" % (self.port + 1))],
            [("Origin", "null")],
            [("Referer", "http://evil.example/page.html")],
            [("Referer", "http://evil.example/http://%s/status" % here)],
            [("Origin", "http://" + here), ("Referer", "http://evil.example/")],
        ]
        for headers in foreign:
            with self.subTest(headers=headers):
                code, head, _ = self.raw("GET /status/api/sessions?kill=%d HTTP/1.1\r\nHost: %s\r\n"
                                         "Connection: close\r\n%s\r\n"
                                         % (a.serial, here, "".join("%s: %s\r\n" % h for h in headers)))
                self.assertEqual(code, 403, head)
        self.assertIn("kill refused to a page of another site", self.srv.stderr())
        # A HEAD request answers as GET would, but terminates nothing.
        code, head, body = self.get("/status/api/sessions?kill=%d" % a.serial, method="HEAD")
        self.assertEqual(code, 200)
        self.assertEqual(body, b"")
        self.assertEqual(self.ids(), [a.serial, b.serial])
        self.assertNotIn("terminating", self.srv.stderr())
        # The requests themselves were sound: they terminate now.
        self.assertEqual(self.get("/status/api/sessions?kill=%d" % a.serial,
                                  headers=[("Sec-Fetch-Site", "same-origin")])[0], 200)
        self.assertEqual(a.close_code(), 1000)
        self.assertEqual(self.get("/status/api/sessions?kill=%d" % b.serial,
                                  headers=[("Sec-Fetch-Site", "none")])[0], 200)
        self.assertEqual(b.close_code(), 1000)
        # The status page of the same origin, named by Origin or Referer
        # alone, and a request with none of the headers (curl).
        poll(lambda: self.ids() == [], "the rows' removal")
        c, d, e = self.open_listed([("demo", b"c"), ("demo", b"d"), ("demo", b"e")])
        for s, headers in ((c, [("Origin", "http://" + here)]),
                           (d, [("Referer", "http://%s/status" % here)])):
            with self.subTest(headers=headers):
                code, head, _ = self.raw("GET /status/api/sessions?kill=%d HTTP/1.1\r\nHost: %s\r\n"
                                         "Connection: close\r\n%s\r\n"
                                         % (s.serial, here, "".join("%s: %s\r\n" % h for h in headers)))
                self.assertEqual(code, 200, head)
                self.assertEqual(s.close_code(), 1000)
        self.assertNotIn(e.serial, self.ids("kill=%d" % e.serial))
        self.assertEqual(e.close_code(), 1000)

    def test_injection_leaves_the_database_intact(self):
        a, b = self.open_listed([("demo", b"a"), ("sales", b"b")])
        for query in ["app=x'%20OR%20'1'='1", "app=%25'%3BDROP%20TABLE%20session%3B--", "id=1%20OR%201=1",
                      "login=')%20UNION%20SELECT%201,2,3,4,5,6,7,8,9,10--"]:
            with self.subTest(query=query):
                self.assertEqual(self.sessions(query), [])
        for query in ["order=id;DROP%20TABLE%20session", "order=id%20DESC", "order=(SELECT%201)",
                      "app%20LIKE%20'%25'%20OR%20id=1"]:
            with self.subTest(query=query):
                self.assertEqual(self.get("/status/api/sessions?" + query)[0], 422)
        self.assertEqual(self.ids(), [a.serial, b.serial])
        self.assertEqual(self.sqlite("SELECT count(*) FROM session"), ["2"])

    def test_statistics_head_and_methods(self):
        a, = self.open_listed([("demo", b"a")])
        stats = self.jq("/status/api/statistics", ".")
        self.assertEqual([s["id"] for s in stats], STATISTICS)
        by_id = {s["id"]: s for s in stats}
        self.assertRegex(by_id["server_version"]["value"], r"^Vestiline KORVAN2 \S+ / \S+ \(build [^)]+\) / \S+$")
        self.assertEqual(by_id["server_addr"]["value"], "127.0.0.1:%d" % self.port)
        self.assertRegex(by_id["server_time"]["value"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        self.assertEqual(by_id["num_sessions"]["value"], "1")
        self.assertEqual(by_id["num_clients"]["attr"][0]["id"], "max")
        self.assertIn(by_id["conn_per_sec"]["attr"][1]["label"], ("", "BLOCKED"))

        for path in ("/status/api/statistics", "/status/api/sessions", "/status/api/statistics/"):
            with self.subTest(path=path):
                code, head, body = self.get(path)
                self.assertEqual(code, 200)
                self.assertIn("Content-Type: application/json; charset=UTF-8\r\n", head + "\r\n")
                self.assertIn("Cache-Control: no-store\r\n", head + "\r\n")
                # The statistics change with the connection rate: a HEAD
                # answer is compared with the GET answer next to it.
                for _ in range(10):
                    hcode, hhead, hbody = self.get(path, method="HEAD")
                    if "Content-Length: %d\r\n" % len(body) in hhead + "\r\n":
                        break
                    body = self.get(path)[2]
                self.assertEqual(hcode, 200)
                self.assertEqual(hbody, b"")
                self.assertIn("Content-Length: %d\r\n" % len(body), hhead + "\r\n")
        cases = [
            ("POST", "/status/api/sessions", 405),
            ("PUT", "/status/api/statistics", 405),
            ("GET", "/status/api/other", 404),
            ("GET", "/status/api", 404),
            ("GET", "/status/api/sessions/x", 404),
            ("GET", "/status/other", 404),
            ("GET", "/status", 200),
        ]
        for method, path, expect in cases:
            with self.subTest(method=method, path=path):
                self.assertEqual(self.get(path, method=method)[0], expect)
        self.assertEqual(self.ids(), [a.serial])

    def test_sqlite3_reads_while_the_server_writes(self):
        self.assertTrue(os.path.isfile(self.db), os.listdir(self.box.tmp))
        self.assertEqual(self.sqlite("PRAGMA journal_mode"), ["wal"])
        opened = []
        for i in range(6):
            opened += self.open_listed([("demo", b"r%d" % i)])
            self.assertEqual(self.sqlite("SELECT id FROM session ORDER BY id"), [str(s.serial) for s in opened])
        self.sessions("kill=%d" % opened[0].serial)
        poll(lambda: self.sqlite("SELECT count(*) FROM session") == ["5"], "the row's removal")
        pid = self.srv.pid
        self.stop_ok()
        left = [f for f in os.listdir(self.box.tmp) if f.startswith("%d-" % pid)]
        self.assertEqual(left, [])

    def test_database_removed_while_running(self):
        a, = self.open_listed([("demo", b"a")])
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(self.db + suffix):
                os.unlink(self.db + suffix)
        self.assertEqual(self.get("/status/api/sessions")[0], 500)
        self.assertEqual(self.get("/status/api/sessions?kill=%d" % a.serial)[0], 500)
        self.assertEqual(self.get("/status/api/statistics")[0], 200)
        # Sessions go on without the database.
        self.open("sales")
        self.assertEqual(self.jq("/status/api/statistics", '.[] | select(.id=="num_sessions") | .value'), "2")
        self.assertIn("Failed to open status database '%s'" % self.db, self.srv.stderr())
        self.assertNotIn("terminating session", self.srv.stderr())
        self.stop_ok()


class EndedInstances(StatusCase):
    def second_server(self, name):
        cfg = self.box.config(server="LogFile = console\nLogFlags = *1\nServiceHTTP = %d/4\n" % free_port(),
                              name=name)
        srv = vxtest.Server(["-c", cfg, "-H", self.box.home, "-T", self.box.tmp], self.box.env)
        self.addCleanup(srv.close)
        self.assertTrue(srv.wait_for("Server active"), srv.stderr())
        return srv

    def test_databases_of_ended_instances_go_at_start(self):
        tmp = self.box.tmp
        # An instance that is killed leaves its database behind.
        killed = self.second_server("killed.cfg")
        self.assertIn("%d-status.db" % killed.pid, os.listdir(tmp))
        self.assertEqual(killed.stop(signal.SIGKILL), -signal.SIGKILL)
        # Files of a process that has ended, and of one that runs (this one).
        gone = subprocess.Popen(["true"])
        gone.wait()
        dead = ["%d-status.db" % gone.pid, "%d-status.db-wal" % gone.pid, "%d-status.db-shm" % gone.pid]
        alive = ["%d-status.db" % os.getpid(), "%d-status.db-wal" % os.getpid(), "%d-other" % gone.pid]
        for name in dead + alive:
            with open(os.path.join(tmp, name), "w") as f:
                f.write("x")
        running = sorted(f for f in os.listdir(tmp) if f.startswith("%d-" % self.srv.pid))
        self.assertIn("%d-status.db" % self.srv.pid, running)

        later = self.second_server("later.cfg")
        left = os.listdir(tmp)
        self.assertEqual([f for f in left if f.startswith("%d-status.db" % killed.pid)], [], left)
        for name in dead:
            self.assertNotIn(name, left)
        for name in alive + running:
            self.assertIn(name, left)
        self.assertIn("%d-status.db" % later.pid, left)
        self.assertIn("Removed '%s' of process %d, which has ended" % (os.path.join(tmp, dead[0]), gone.pid),
                      later.stderr())
        # The instance that ran all along still has its list.
        a, = self.open_listed([("demo", b"a")])
        self.assertEqual(self.ids(), [a.serial])
        self.assertEqual(later.stop(), 0, later.stderr()[-2000:])
        self.stop_ok()


class DefaultAccess(StatusCase):
    """Without a Status record only this machine may see the status."""

    def test_loopback_only(self):
        v4 = other_local_address(socket.AF_INET)
        v6 = other_local_address(socket.AF_INET6)
        cases = [
            (socket.AF_INET, "127.0.0.1", None, 200),
            (socket.AF_INET, "127.0.0.1", "127.0.0.2", 200),
            (socket.AF_INET6, "::1", None, 200),
        ]
        if v4:
            cases.append((socket.AF_INET, "127.0.0.1", v4, 403))
        if v6:
            cases.append((socket.AF_INET6, "::1", v6, 403))
        for family, host, source, expect in cases:
            for path in ("/status", "/status/api/statistics", "/status/api/sessions", "/status/x"):
                with self.subTest(source=source, path=path):
                    code = self.get(path, family=family, host=host, source=source)[0]
                    self.assertEqual(code, 404 if expect == 200 and path == "/status/x" else expect)
        if not v4 and not v6:
            self.skipTest("no local address other than loopback")


class ProxyAccess(StatusCase):
    """Behind a proxy the client it names decides too."""
    server_items = "HttpProxyHeader = X-Forwarded-For\n"

    def test_client_named_by_the_proxy(self):
        cases = [
            (None, 200),
            ("127.0.0.1", 200),
            ("[::1]:8080", 200),
            ("10.0.0.1", 403),
            ("192.0.2.7:4711, 127.0.0.1", 403),
            ("[2001:db8::1]:4711", 403),
            ("not-an-address", 200),  # no client address: the peer decides
        ]
        for forwarded, expect in cases:
            headers = [("X-Forwarded-For", forwarded)] if forwarded else []
            for path in ("/status", "/status/api/sessions"):
                with self.subTest(forwarded=forwarded, path=path):
                    self.assertEqual(self.get(path, headers=headers)[0], expect)


class ProxyAccessTrusted(StatusCase):
    """With HttpProxyTrusted only the listed proxy names the client; another
    peer's header counts for nothing, so it cannot lock a local operator out
    either."""
    server_items = "HttpProxyHeader = X-Forwarded-For\nHttpProxyTrusted = 127.0.0.2\n"

    def test_only_the_trusted_proxy_names_the_client(self):
        cases = [
            ("127.0.0.2", None, 200),
            ("127.0.0.2", "127.0.0.5", 200),
            ("127.0.0.2", "10.0.0.1", 403),
            ("127.0.0.1", "10.0.0.1", 200),  # not the proxy: its header is ignored
            ("127.0.0.1", None, 200),
        ]
        for source, forwarded, expect in cases:
            headers = [("X-Forwarded-For", forwarded)] if forwarded else []
            for path in ("/status", "/status/api/sessions"):
                with self.subTest(source=source, forwarded=forwarded, path=path):
                    self.assertEqual(self.get(path, headers=headers, source=source)[0], expect)


class StatusRecordDeny(StatusCase):
    """A Status record decides with its own rules, for any peer."""
    uri_text = "[/status]\nHandler = Status\nDeny = 127.0.0.1\n[/open]\nHandler = Status\nAllow = All\n" \
               "[/members]\nHandler = Status\nGroupList = @auth\n"
    server_items = "HttpProxyHeader = X-Forwarded-For\n"

    def test_record_rules(self):
        cases = [
            ("/status", [], 403),
            ("/status/api/sessions", [], 403),
            ("/status/api/statistics", [], 403),
            ("/open/api/sessions", [], 200),
            ("/open/api/statistics", [("X-Forwarded-For", "10.0.0.1")], 200),
            ("/open", [("X-Forwarded-For", "10.0.0.1")], 200),
            ("/open/api/other", [], 404),
            ("/members/api/sessions", [], 403),
            ("/members", [], 403),
        ]
        for path, headers, expect in cases:
            with self.subTest(path=path, headers=headers):
                self.assertEqual(self.get(path, headers=headers)[0], expect)
        s, = self.open_listed_via("/open/api/sessions")
        code, _, _ = self.get("/status/api/sessions?kill=%d" % s.serial)
        self.assertEqual(code, 403)
        self.assertEqual(self.get("/open/api/sessions?kill=%d" % s.serial)[0], 200)
        self.assertEqual(s.close_code(), 1000)

    def open_listed_via(self, path):
        s = self.open("demo")
        rows = poll(lambda: json.loads(self.get(path)[2] or b"[]"), "the session in the list")
        s.serial = int(rows[0]["id"])
        return [s]


if __name__ == "__main__":
    unittest.main()

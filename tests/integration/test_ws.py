"""The browser's WebSocket side against the real server: the upgrade
handshake and its refusals, the session-start messages, the cookie and the
user agent it names, framing (masks, lengths, fragments, control frames and
the close codes of every fault), the START command and its failures, the
login timer, resuming a session on a new connection, shutdown, and a
standard client library."""

import asyncio
import base64
import hashlib
import os
import re
import signal
import socket
import ssl
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vxtest  # noqa: E402
from test_http import closed_by_peer, free_port, make_cert, recv_response  # noqa: E402

try:
    import websockets
except ImportError:  # pragma: no cover - Debian's python3-websockets is expected
    websockets = None

TOKEN = "vestiline.korvan.20020"
COOKIE = "vestiline.korvan.session"
GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
START_FAILED = "Failed to start application."
PROTOCOL_FAILED = "Unexpected protocol failure, application closed."
PASSWORD = "pw-Qx81!secret"

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10

APP = """
[default]
Allow = 127.0.0.1
[demo]
Command = /bin/true
Title = Demo desk
ShowStartErrors = 1
[known]
Command = /bin/true
Login = alice
Password = {password}
ShowStartErrors = 1
[half]
Command = /bin/true
Login = bob
SaveLogin = 1
[closed]
Command = /bin/true
Deny = All
[quiet]
Command = /bin/true
ShowStartErrors = 0
[payroll]
DlgPort = 8001
Locale = de-CH
FontSizeFactor = 1.25
DefaultFontFace = Monospaced
DefaultFontSize = 13
BaseURL = /assets/
LogoIcon = logo.png
PopupPosition = Top box
WarnLeavingPage = 2
PluginURL = /p/one.js
PluginURL = /p/two.css
WindowFeatures.width = 800
WindowFeatures.opts = a=b
CssClass = dark, wide  narrow
"""


# ---------------------------------------------------------------- encodings

def vu(n):
    """Unsigned varint: 7-bit groups, least significant first."""
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def vb(data):
    """Byte string: length, then the bytes."""
    if isinstance(data, str):
        data = data.encode()
    return vu(len(data)) + data


def start_message(login=b"", password=b"", save=0, plugins=(), classes=(), args=(), count=None):
    """A browser message holding START; plugins are (name, flags, [(attr, type)]).
    count overrides the announced number of plug-in classes."""
    out = vu(1) + vb(login) + vb(password) + vu(save) + vu(len(plugins) if count is None else count)
    for name, flags, attrs in plugins:
        out += vb(name) + vu(flags) + vu(len(attrs))
        out += b"".join(vb(a) + vu(t) for a, t in attrs)
    out += b"".join(vb(c) for c in classes) + vu(0)
    out += b"".join(vb(n) + vb(v) for n, v in args) + vu(0)
    return out + vu(0)


class Reader:
    """Reads the fields of a server message."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def u(self):
        n = shift = 0
        while True:
            b = self.data[self.pos]
            self.pos += 1
            n |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return n

    def s(self):
        n = self.u()
        return (n >> 1) ^ -(n & 1)

    def str(self):
        n = self.u()
        text = self.data[self.pos:self.pos + n]
        assert len(text) == n, "string runs past the message"
        self.pos += n
        return text.decode("utf-8")

    def at_end(self):
        return self.pos == len(self.data)


def session_start(payload):
    """The fields of SESSION NEW or SESSION RESUMED as a dict."""
    r = Reader(payload)
    f = {"kind": r.u()}
    for name in ("tag", "sid", "app", "title", "locale", "font_factor", "font", "font_size", "logo"):
        f[name] = r.str()
    for name in ("popup", "warn", "reconnect", "known"):
        f[name] = r.u()
    n_urls, n_features = r.u(), r.u()
    f["plugin_urls"] = [r.str() for _ in range(n_urls)]
    f["window_features"] = [(r.str(), r.str()) for _ in range(n_features)]
    css = []
    while True:
        word = r.str()
        if not word:
            break
        css.append(word)
    f["css"] = css
    assert r.u() == 0, "message does not end after the class list"
    assert r.at_end(), "bytes after the end of the message"
    return f


def error_text(text):
    return vu(3) + vb(text) + vu(0)


def close_payload(code):
    return struct.pack(">H", code)


def mask_bytes(payload, key):
    n = len(payload)
    if not n:
        return b""
    stream = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(stream, "big")).to_bytes(n, "big")


def frame(opcode, payload=b"", fin=True, mask=True, rsv=0, length_form=None, length=None, key=None):
    """A browser frame. length_form forces the 2-, 4- or 10-byte length field;
    length announces another payload size than the bytes given; key is the
    mask key (random by default)."""
    n = len(payload) if length is None else length
    form = length_form or (2 if n <= 125 else 4 if n <= 0xFFFF else 10)
    b0 = (0x80 if fin else 0) | rsv | opcode
    mbit = 0x80 if mask else 0
    if form == 2:
        head = bytes([b0, mbit | n])
    elif form == 4:
        head = bytes([b0, mbit | 126]) + struct.pack(">H", n)
    else:
        head = bytes([b0, mbit | 127]) + struct.pack(">Q", n)
    if not mask:
        return head + payload
    key = os.urandom(4) if key is None else key
    return head + key + mask_bytes(payload, key)


def accept_of(key):
    return base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()


def new_key():
    return base64.b64encode(os.urandom(16)).decode()


def session_new_size(app_id, title, urls):
    """Payload size of SESSION NEW for an application that sets only a
    Command, a Title and PluginURL entries (the server's other defaults)."""
    return len(vu(1) + vb("T" * 8) + vb("S" * 8) + vb(app_id) + vb(title) + vb("") * 5 + vu(0x1C) + vu(1)
               + vu(60) + vu(0) + vu(len(urls)) + vu(0) + b"".join(vb(u) for u in urls) + vu(0) + vu(0))


def sized_app(app_id, size):
    """An application section whose SESSION NEW payload has exactly size
    bytes: (section text, title, urls)."""
    urls = []
    while session_new_size(app_id, "t", urls) + 210 <= size:
        urls.append("/p/%s%05d.js" % ("u" * 190, len(urls)))
    while True:
        room = size - session_new_size(app_id, "", urls) + 1  # bytes the title string may take
        lengths = [t for t in range(1, 1000) if len(vb("T" * t)) == room]
        if lengths:
            break
        urls.pop()
    title = "T" * lengths[0]
    assert session_new_size(app_id, title, urls) == size
    text = "[%s]\nCommand = /bin/true\nTitle = %s\n" % (app_id, title)
    text += "".join("PluginURL = %s\n" % u for u in urls)
    return text, title, urls


SIZED = [("s125", 125, 2), ("s126", 126, 4), ("s65535", 65535, 4), ("s65536", 65536, 10), ("s200000", 200000, 10)]
SIZED_APPS = {name: sized_app(name, size) for name, size, _ in SIZED}


# ---------------------------------------------------------------- client

class WsClient:
    """A tiny WebSocket client over a raw socket that shows every byte the
    server sends."""

    def __init__(self, sock, timeout=5):
        self.sock = sock
        self.sock.settimeout(timeout)
        self.buf = b""
        self.status = None
        self.head = ""
        self.headers = {}

    @staticmethod
    def request(port, path="/demo", token=TOKEN, headers=None, method="GET", key=None, extra=()):
        """Handshake request text; headers maps names to values, None drops one;
        extra adds (name, value) lines at the end."""
        h = {
            "Host": "127.0.0.1:%d" % port,
            "Connection": "Upgrade",
            "Upgrade": "websocket",
            "Sec-WebSocket-Version": "13",
            "Sec-WebSocket-Key": key or new_key(),
            "Sec-WebSocket-Protocol": token,
            "User-Agent": "wstest/1.0",
        }
        h.update(headers or {})
        lines = ["%s %s HTTP/1.1" % (method, path)] + ["%s: %s" % (k, v) for k, v in h.items() if v is not None]
        lines += ["%s: %s" % kv for kv in extra]
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    def handshake(self, request):
        """Sends the request and reads the answer's head; the status code."""
        self.sock.sendall(request)
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("closed before the answer")
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        self.head = head.decode("latin-1")
        lines = self.head.split("\r\n")
        self.status = int(lines[0].split(" ")[1])
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers.setdefault(name.strip().lower(), []).append(value.strip())
        return self.status

    def header(self, name):
        values = self.headers.get(name.lower(), [])
        return values[0] if len(values) == 1 else values or None

    def cookie(self):
        m = re.match(re.escape(COOKIE) + r"=([^;]*);", self.header("Set-Cookie") or "")
        return m and m.group(1)

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("closed by the server")
            self.buf += chunk

    def _take(self, n):
        self._fill(n)
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def recv_frame(self):
        """(opcode, payload) of the next server frame; server frames are
        unmasked and unfragmented."""
        b0, b1 = self._take(2)
        assert b0 & 0x80, "server frame without FIN"
        assert not b0 & 0x70, "server frame with RSV bits"
        assert not b1 & 0x80, "server frame is masked"
        n = b1 & 0x7F
        self.head_size = 2
        if n == 126:
            n = struct.unpack(">H", self._take(2))[0]
            self.head_size = 4
        elif n == 127:
            n = struct.unpack(">Q", self._take(8))[0]
            self.head_size = 10
        return b0 & 0x0F, self._take(n)

    def recv_message(self):
        op, payload = self.recv_frame()
        assert op == OP_BINARY, "expected a binary frame, got %d %r" % (op, payload)
        return payload

    def frames_to_end(self):
        """Every frame up to the end of the stream."""
        out = []
        while True:
            try:
                out.append(self.recv_frame())
            except (EOFError, ConnectionResetError):
                return out

    def close(self):
        self.sock.close()


class WsCase(unittest.TestCase):
    """Starts a server per test with the application file above."""

    log_flags = "*2W3"
    limits = "WorkerThreads = 3\n"
    tls = False
    extra_apps = ""

    def setUp(self):
        vxtest.require_binary()
        self.box = vxtest.Sandbox()
        self.addCleanup(self.box.cleanup)
        self.port = free_port()
        self.box.write("vestwebd2.app", APP.format(password=PASSWORD) + self.extra_apps)
        os.chmod(os.path.join(self.box.etc, "vestwebd2.app"), 0o600)
        items = "LogFile = console\nLogFlags = %s\nServiceHTTP = %d/4\n" % (self.log_flags, self.port)
        if self.tls:
            self.tls_port = free_port()
            crt, key = make_cert(self.box.etc)
            items += "ServiceHTTPS = %d/4\nTLSCertChainFile = %s\nTLSCertKeyFile = %s\n" % (self.tls_port, crt, key)
        cfg = self.box.config(server=items, limits=self.limits)
        self.srv = vxtest.Server(["-c", cfg, "-H", self.box.home, "-T", self.box.tmp], self.box.env)
        self.addCleanup(self.srv.close)
        self.assertTrue(self.srv.wait_for("Server active"), self.srv.stderr())

    def client(self, tls=False):
        sock = socket.create_connection(("127.0.0.1", self.tls_port if tls else self.port), timeout=5)
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            sock = ctx.wrap_socket(sock, server_hostname="localhost")
        c = WsClient(sock)
        self.addCleanup(c.close)
        return c

    def open(self, path="/demo", token=TOKEN, headers=None, tls=False, expect=101, extra=()):
        """A connection after its handshake (answered with expect)."""
        c = self.client(tls)
        port = self.tls_port if tls else self.port
        status = c.handshake(WsClient.request(port, path, token, headers, extra=extra))
        self.assertEqual(status, expect, c.head + "\n" + self.srv.stderr()[-2000:])
        return c

    def open_session(self, path="/demo", **kw):
        """A new session: the connection and its session-start fields; the
        LOGIN REQUEST that may follow is read too (its fields in f["login"])."""
        c = self.open(path, **kw)
        f = session_start(c.recv_message())
        if f["known"] == 0:
            r = Reader(c.recv_message())
            self.assertEqual(r.u(), 4)
            f["login"] = (r.str(), r.s())
            self.assertEqual(r.u(), 0)
            self.assertTrue(r.at_end())
        return c, f

    def open_when_free(self, path="/demo", headers=None, timeout=10):
        """A new session once the server lets one in again (a session that
        ended is counted out after its connection closed)."""
        deadline = time.monotonic() + timeout
        while True:
            c = self.client()
            status = c.handshake(WsClient.request(self.port, path, headers=headers))
            if status != 503 or time.monotonic() > deadline:
                break
            c.close()
            time.sleep(0.05)
        self.assertEqual(status, 101, self.srv.stderr()[-2000:])
        f = session_start(c.recv_message())
        if not f["known"]:
            c.recv_message()
        return c, f

    def assert_ping_answered(self, c, payload=b"alive"):
        c.send(frame(OP_PING, payload))
        self.assertEqual(c.recv_frame(), (OP_PONG, payload))

    def assert_ends_with(self, c, frames):
        """The server sends exactly these frames, then closes the stream."""
        self.assertEqual(c.frames_to_end(), frames, self.srv.stderr()[-3000:])

    def wait_log(self, text, timeout=10):
        self.assertTrue(self.srv.wait_for(text, timeout), "log lacks %r:\n%s" % (text, self.srv.stderr()[-3000:]))

    def log_count(self, pattern):
        return len(re.findall(pattern, self.srv.stderr()))

    def wait_log_count(self, pattern, n, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.log_count(pattern) < n:
            time.sleep(0.05)
        self.assertGreaterEqual(self.log_count(pattern), n, self.srv.stderr()[-3000:])

    def stop_ok(self):
        self.assertEqual(self.srv.stop(), 0, self.srv.stderr()[-3000:])


# ---------------------------------------------------------------- handshake

class Handshake(WsCase):
    def test_refusals(self):
        long_digits = "vestiline.korvan.%d" % (2 ** 32 + 20020)
        longer_digits = "vestiline.korvan.%d" % (2 ** 64 + 20020)
        other = "127.0.0.2:%d" % self.port
        cases = [
            # (what, method, path, header overrides, status, log text)
            ("POST", "POST", "/demo", {}, 405, None),
            ("HEAD", "HEAD", "/demo", {}, 405, None),
            ("PUT", "PUT", "/demo", {}, 405, None),
            ("upgrade to another protocol", "GET", "/demo", {"Upgrade": "h2c"}, 400, None),
            ("no Upgrade header", "GET", "/demo", {"Upgrade": None}, 400, None),
            ("no protocol header", "GET", "/demo", {"Sec-WebSocket-Protocol": None}, 422, None),
            ("no prefixed token", "GET", "/demo", {"Sec-WebSocket-Protocol": "chat, superchat"}, 422, None),
            ("protocol 20021", "GET", "/demo", {"Sec-WebSocket-Protocol": "vestiline.korvan.20021"}, 422,
             "bad protocol vestiline.korvan.20021"),
            ("7-character session id", "GET", "/demo", {"Sec-WebSocket-Protocol": TOKEN + ".ABCDEFG"}, 422,
             "bad protocol " + TOKEN + ".ABCDEFG"),
            ("9-character session id", "GET", "/demo", {"Sec-WebSocket-Protocol": TOKEN + ".ABCDEFGHI"}, 422,
             "bad protocol " + TOKEN + ".ABCDEFGHI"),
            ("empty session id", "GET", "/demo", {"Sec-WebSocket-Protocol": TOKEN + "."}, 422, "bad protocol"),
            ("no number", "GET", "/demo", {"Sec-WebSocket-Protocol": "vestiline.korvan.abc"}, 422,
             "bad protocol vestiline.korvan.abc"),
            ("letter after the number", "GET", "/demo", {"Sec-WebSocket-Protocol": TOKEN + "x"}, 422,
             "bad protocol " + TOKEN + "x"),
            ("number wrapping to 20020 in 32 bits", "GET", "/demo", {"Sec-WebSocket-Protocol": long_digits}, 422,
             "bad protocol " + long_digits),
            ("number wrapping to 20020 in 64 bits", "GET", "/demo", {"Sec-WebSocket-Protocol": longer_digits}, 422,
             "bad protocol " + longer_digits),
            ("no version", "GET", "/demo", {"Sec-WebSocket-Version": None}, 422, None),
            ("version 12", "GET", "/demo", {"Sec-WebSocket-Version": "12"}, 422, "bad version 12"),
            ("no key", "GET", "/demo", {"Sec-WebSocket-Key": None}, 422, None),
            ("short key", "GET", "/demo", {"Sec-WebSocket-Key": "abc"}, 422, None),
            ("key of 15 bytes", "GET", "/demo", {"Sec-WebSocket-Key": base64.b64encode(b"x" * 15).decode()}, 422,
             None),
            ("key of 17 bytes", "GET", "/demo", {"Sec-WebSocket-Key": base64.b64encode(b"x" * 17).decode()}, 422,
             None),
            ("key not Base64", "GET", "/demo", {"Sec-WebSocket-Key": "!" * 22 + "=="}, 422, None),
            ("query string", "GET", "/demo?x=1", {}, 422, None),
            ("no application id", "GET", "/", {}, 422, None),
            ("Origin of another host", "GET", "/demo", {"Origin": "http://" + other}, 403, None),
            ("Origin of another port", "GET", "/demo", {"Origin": "http://127.0.0.1:%d" % (self.port + 1)}, 403,
             None),
            ("Origin without port, Host with one", "GET", "/demo", {"Origin": "http://127.0.0.1"}, 403, None),
            ("opaque Origin", "GET", "/demo", {"Origin": "null"}, 403, None),
            ("Origin without Host", "GET", "/demo", {"Origin": "http://127.0.0.1:%d" % self.port, "Host": None},
             400, None),
            ("no Host and no Origin", "GET", "/demo", {"Host": None}, 400, None),
            ("application denied", "GET", "/closed", {}, 403, "app 'closed' access denied"),
            ("unknown application", "GET", "/nothing", {}, 404, "app 'nothing' does not exist"),
        ]
        for what, method, path, headers, status, log in cases:
            with self.subTest(what=what):
                c = self.client()
                self.assertEqual(c.handshake(WsClient.request(self.port, path, headers=headers, method=method)),
                                 status, c.head)
                self.assertIsNone(c.header("Sec-WebSocket-Accept"))
                self.assertIsNone(c.header("Set-Cookie"))
                self.assertIn("Connection: close", c.head)
                self.assertTrue(closed_by_peer(c.sock))
                if log:
                    self.wait_log(log)
        # None of them made a session.
        self.assertNotIn("starting session", self.srv.stderr())
        self.stop_ok()

    def test_accepted_token_and_origin_forms(self):
        cases = [
            ("token after unrelated ones", {"Sec-WebSocket-Protocol": "chat, other.1, " + TOKEN}, TOKEN),
            ("semicolon separator", {"Sec-WebSocket-Protocol": "chat;" + TOKEN}, TOKEN),
            ("prefix in other case", {"Sec-WebSocket-Protocol": "x, Vestiline.KORVAN.20020"},
             "Vestiline.KORVAN.20020"),
            ("first prefixed token wins", {"Sec-WebSocket-Protocol": TOKEN + ", vestiline.korvan.20021"}, TOKEN),
            ("Origin of the same host and port", {"Origin": "http://127.0.0.1:%d" % self.port}, TOKEN),
            ("Origin host in other case", {"Origin": "http://LOCALHOST:%d" % self.port,
                                           "Host": "localhost:%d" % self.port}, TOKEN),
            ("Connection with keep-alive too", {"Connection": "keep-alive, Upgrade", "Upgrade": "WebSocket"}, TOKEN),
        ]
        for what, headers, echoed in cases:
            with self.subTest(what=what):
                c = self.open(headers=headers)
                self.assertEqual(c.header("Sec-WebSocket-Protocol"), echoed)
                self.assertEqual(session_start(c.recv_message())["app"], "demo")
                c.close()
        self.stop_ok()

    def test_upgrade_after_keep_alive_request(self):
        c = self.client()
        c.send(b"GET /nothing.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(recv_response(c.sock)[0], "HTTP/1.1 404 Not Found")
        self.assertEqual(c.handshake(WsClient.request(self.port, "/demo")), 101)
        self.assertEqual(session_start(c.recv_message())["app"], "demo")
        c.recv_message()
        self.assert_ping_answered(c)
        c.send(frame(OP_BINARY, start_message()))
        self.assert_ends_with(c, [(OP_BINARY, error_text(START_FAILED)), (OP_CLOSE, close_payload(1002))])
        # The upgrade pipelined behind a request in the same packet.
        c = self.client()
        self.assertEqual(c.handshake(b"GET /nothing.txt HTTP/1.1\r\nHost: x\r\n\r\n" +
                                     WsClient.request(self.port, "/demo")), 404)
        length = int(c.header("Content-Length"))
        while len(c.buf) < length:
            c.buf += c.sock.recv(65536)
        c.buf = c.buf[length:]
        c.headers = {}
        self.assertEqual(c.handshake(b""), 101, c.head)
        self.assertEqual(session_start(c.recv_message())["app"], "demo")
        c.recv_message()
        self.assert_ping_answered(c)
        self.stop_ok()

    def test_switching_protocols_answer(self):
        key = new_key()
        c = self.client()
        self.assertEqual(c.handshake(WsClient.request(self.port, "/demo", key=key)), 101)
        self.assertEqual(c.head.split("\r\n")[0], "HTTP/1.1 101 Switching Protocols")
        self.assertEqual(c.header("Sec-WebSocket-Accept"), accept_of(key))
        self.assertEqual(c.header("Sec-WebSocket-Protocol"), TOKEN)
        self.assertEqual(c.header("Connection"), "Upgrade")
        self.assertEqual(c.header("Upgrade"), "websocket")
        self.assertEqual(c.header("Cache-Control"), "no-store")
        self.assertRegex(c.header("Date"), r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z]{2} \d{4} "
                                           r"\d\d:\d\d:\d\d GMT$")
        cookie = c.header("Set-Cookie")
        self.assertRegex(cookie, r"^vestiline\.korvan\.session=[A-Za-z0-9+/]{32}; SameSite=Strict; HttpOnly$")
        self.assertEqual(len(base64.b64decode(c.cookie())), 24)
        self.wait_log("WS connection from 127.0.0.1")
        self.assertRegex(self.srv.stderr(), r"\[\d+\] WS connection from 127\.0\.0\.1\S* starting session 'demo'")
        self.stop_ok()

    def test_session_start_fields(self):
        c, f = self.open_session("/demo")
        self.assertEqual(f["kind"], 1)
        self.assertRegex(f["tag"], r"^[0-9A-Za-z]{8}$")
        self.assertRegex(f["sid"], r"^[0-9A-Za-z]{8}$")
        self.assertEqual((f["app"], f["title"], f["locale"]), ("demo", "Demo desk", ""))
        self.assertEqual((f["popup"], f["warn"], f["reconnect"], f["known"]), (0x1C, 1, 60, 0))
        self.assertEqual((f["plugin_urls"], f["window_features"], f["css"]), ([], [], []))
        self.assertEqual(f["login"], ("", 0))

        _, f = self.open_session("/known")
        self.assertEqual((f["app"], f["title"], f["known"]), ("known", "known", 1))
        self.assertNotIn("login", f)

        _, f = self.open_session("/half")
        self.assertEqual((f["known"], f["login"]), (0, ("bob", 1)))

        # An application on a DLG port: its id keeps the port, its title not,
        # and the application brings its own credentials.
        _, f = self.open_session("/payroll:8001")
        self.assertEqual((f["app"], f["title"], f["known"]), ("payroll:8001", "payroll", 1))
        self.assertEqual((f["locale"], f["font_factor"], f["font"], f["font_size"]),
                         ("de-CH", "1.25", "monospace", "13"))
        self.assertEqual(f["logo"], "/assets/logo.png")
        self.assertEqual((f["popup"], f["warn"]), (0x11, 2))
        self.assertEqual(f["plugin_urls"], ["/p/one.js", "/p/two.css"])
        self.assertEqual(f["window_features"], [("width", "800"), ("opts", "a=b")])
        self.assertEqual(f["css"], ["dark", "wide", "narrow"])
        self.stop_ok()

    def test_cookie_reuses_the_user_agent(self):
        a, fa = self.open_session("/demo")
        cookie = a.cookie()
        same = [
            ("among other cookies", {"Cookie": "x=1; %s=%s; y=2" % (COOKIE, cookie)}, ()),
            ("in a second Cookie header", {"Cookie": "x=1"}, [("Cookie", "%s=%s" % (COOKIE, cookie))]),
        ]
        sids = {fa["sid"]}
        for what, headers, extra in same:
            with self.subTest(what=what):
                b, fb = self.open_session("/known", headers=headers, extra=extra)
                self.assertEqual(b.cookie(), cookie)
                self.assertEqual(fb["tag"], fa["tag"])
                self.assertNotIn(fb["sid"], sids)
                sids.add(fb["sid"])
        cases = [
            ("no cookie", None),
            ("not Base64", "%s=%s" % (COOKIE, "!" * 32)),
            ("18 bytes", "%s=%s" % (COOKIE, base64.b64encode(os.urandom(18)).decode())),
            ("unknown browser", "%s=%s" % (COOKIE, base64.b64encode(os.urandom(24)).decode())),
            ("other cookie name", "%sx=%s" % (COOKIE, cookie)),
        ]
        for what, header in cases:
            with self.subTest(what=what):
                c, f = self.open_session("/demo", headers={"Cookie": header})
                self.assertNotEqual(c.cookie(), cookie)
                self.assertNotEqual(f["tag"], fa["tag"])
        self.stop_ok()


class SessionStartLimits(WsCase):
    limits = "WorkerThreads = 2\nReconnectTimeout = 0\nLoginCacheMax = 0\n"

    def test_reconnect_timeout_and_login_cache_off(self):
        _, f = self.open_session("/demo")
        self.assertEqual((f["reconnect"], f["login"]), (0, ("", -1)))
        _, f = self.open_session("/half")
        self.assertEqual((f["reconnect"], f["login"]), (0, ("bob", -1)))
        self.stop_ok()


class ServerFrameSizes(WsCase):
    extra_apps = "".join(text for text, _, _ in SIZED_APPS.values())

    def test_header_forms_of_server_messages(self):
        for name, size, head in SIZED:
            with self.subTest(size=size):
                _, title, urls = SIZED_APPS[name]
                c = self.open("/" + name)
                op, payload = c.recv_frame()
                self.assertEqual((op, len(payload), c.head_size), (OP_BINARY, size, head))
                f = session_start(payload)
                self.assertEqual((f["app"], f["title"], f["plugin_urls"]), (name, title, urls))
                self.assertEqual(Reader(c.recv_message()).u(), 4)
                c.close()
        self.stop_ok()


class Tls(WsCase):
    tls = True

    def test_frames_over_tls(self):
        c, _ = self.open_session("/demo", tls=True)
        # Each PING in a record of its own, written at once: the server must
        # read every record, not only the first of a readiness event.
        for i in range(50):
            c.send(frame(OP_PING, b"%d" % i))
        for i in range(50):
            self.assertEqual(c.recv_frame(), (OP_PONG, b"%d" % i))
        # A long fragmented message spans many records.
        msg = start_message(login=b"L" * 100000, password=b"P" * 100000)
        pieces = [msg[i:i + 20000] for i in range(0, len(msg), 20000)]
        data = b""
        for i, piece in enumerate(pieces):
            last = i == len(pieces) - 1
            data += frame(OP_BINARY if i == 0 else OP_CONT, piece, fin=last)
            if not last:
                data += frame(OP_PING, b"p%d" % i)
        c.send(data)
        pongs = [(OP_PONG, b"p%d" % i) for i in range(len(pieces) - 1)]
        self.assert_ends_with(c, pongs + [(OP_BINARY, error_text(START_FAILED)), (OP_CLOSE, close_payload(1002))])
        self.stop_ok()

    def test_message_in_single_bytes_over_tls(self):
        c, _ = self.open_session("/demo", tls=True)
        msg = start_message(login=b"tls-bytes")
        data = frame(OP_BINARY, msg[:6], fin=False) + frame(OP_PING, b"in") + frame(OP_CONT, msg[6:])
        for i in range(len(data)):
            c.send(data[i:i + 1])
            time.sleep(0.002)
        self.assert_ends_with(c, [(OP_PONG, b"in"), (OP_BINARY, error_text(START_FAILED)),
                                  (OP_CLOSE, close_payload(1002))])
        self.stop_ok()

    def test_cookie_is_secure_over_tls(self):
        c, f = self.open_session("/demo", tls=True)
        self.assertRegex(c.header("Set-Cookie"),
                         r"^vestiline\.korvan\.session=[A-Za-z0-9+/]{32}; SameSite=Strict; HttpOnly; Secure$")
        self.assertEqual(f["app"], "demo")
        self.assert_ping_answered(c)
        self.wait_log("WSS connection from 127.0.0.1")
        plain = self.open()
        self.assertNotIn("Secure", plain.header("Set-Cookie"))
        c.send(frame(OP_BINARY, start_message()))
        self.assert_ends_with(c, [(OP_BINARY, error_text(START_FAILED)), (OP_CLOSE, close_payload(1002))])
        self.stop_ok()


class MaxClients(WsCase):
    limits = "WorkerThreads = 2\nMaxClients = 1\n"

    def test_second_browser_is_refused(self):
        # Refused handshakes leave no browser counted.
        for path, status in (("/nothing", 404), ("/closed", 403), ("/nothing", 404)):
            self.open(path, expect=status)
        a, _ = self.open_session("/demo")
        cookie = {"Cookie": "%s=%s" % (COOKIE, a.cookie())}
        refused = self.open("/demo", expect=503)
        self.assertEqual(refused.head.split("\r\n")[0], "HTTP/1.1 503 Service Unavailable")
        self.assertIn("Connection: close", refused.head)
        self.assertIsNone(refused.header("Set-Cookie"))
        self.assertTrue(closed_by_peer(refused.sock))
        self.wait_log("max. clients exceeded")
        # The same browser may open more sessions; a refusal counted nobody in.
        b, _ = self.open_session("/known", headers=cookie)
        self.open("/known", expect=503)
        # Once the browser's sessions are gone, another browser is let in.
        for c in (a, b):
            c.send(frame(OP_CLOSE, close_payload(1001)))
            self.assert_ends_with(c, [(OP_CLOSE, close_payload(1001))])
        c, _ = self.open_when_free("/demo")
        self.assertNotEqual(c.cookie(), a.cookie())
        self.stop_ok()


class MaxSessions(WsCase):
    limits = "WorkerThreads = 2\nMaxSessions = 1\n"

    def test_second_session_is_refused_even_from_the_same_browser(self):
        for path, status in (("/nothing", 404), ("/closed", 403)):
            self.open(path, expect=status)
        a, _ = self.open_session("/demo")
        self.open("/demo", headers={"Cookie": "%s=%s" % (COOKIE, a.cookie())}, expect=503)
        self.open("/known", expect=503)
        self.wait_log("max. sessions exceeded")
        a.send(frame(OP_CLOSE, close_payload(1001)))
        a.frames_to_end()
        # Every way a session ends counts it out again.
        endings = [
            ("start failure", frame(OP_BINARY, start_message())),
            ("protocol failure", frame(OP_BINARY, vu(5) + vu(0))),
            ("text frame", frame(OP_TEXT, b"t")),
            ("unmasked frame", frame(OP_BINARY, vu(0), mask=False)),
            ("CLOSE 1000", frame(OP_CLOSE, close_payload(1000))),
            ("connection dropped", b""),
        ]
        for what, data in endings:
            with self.subTest(what=what):
                c, _ = self.open_when_free("/known")
                if data:
                    c.send(data)
                    c.frames_to_end()
                c.close()
        self.open_when_free("/known")
        self.stop_ok()


# ---------------------------------------------------------------- framing

class Framing(WsCase):
    def test_unmasked_frame_is_dropped_without_close(self):
        c, _ = self.open_session()
        c.send(frame(OP_BINARY, vu(0), mask=False))
        frames = c.frames_to_end()
        self.wait_log("invalid message encoding")
        self.assertEqual(frames, [])
        self.stop_ok()

    def test_frame_faults_and_their_close_codes(self):
        start = start_message()
        cases = [("text", frame(OP_TEXT, b"hello"), 1003)]
        cases += [("opcode %d" % op, frame(op, b"x" if op < 8 else b""), 1003)
                  for op in (3, 4, 5, 6, 7, 11, 12, 13, 14, 15)]
        cases += [
            ("RSV1", frame(OP_BINARY, vu(0), rsv=0x40), 1002),
            ("RSV2", frame(OP_BINARY, vu(0), rsv=0x20), 1002),
            ("RSV3", frame(OP_BINARY, vu(0), rsv=0x10), 1002),
            ("RSV on a PING", frame(OP_PING, b"p", rsv=0x40), 1002),
            ("fragmented PING", frame(OP_PING, b"p", fin=False), 1002),
            ("fragmented PONG", frame(OP_PONG, b"p", fin=False), 1002),
            ("fragmented CLOSE", frame(OP_CLOSE, close_payload(1000), fin=False), 1002),
            ("126-byte PING", frame(OP_PING, b"p" * 126), 1002),
            ("126-byte PONG", frame(OP_PONG, b"p" * 126), 1002),
            ("126-byte CLOSE", frame(OP_CLOSE, close_payload(1000) + b"r" * 124), 1002),
            ("CLOSE with one byte", frame(OP_CLOSE, b"\x03"), 1002),
            ("continuation without a message", frame(OP_CONT, start), 1002),
            ("binary frame inside a message", frame(OP_BINARY, start[:3], fin=False) + frame(OP_BINARY, start), 1002),
            ("length of 2^31", frame(OP_BINARY, b"", length_form=10, length=2 ** 31), 1009),
            ("length of 2^63", frame(OP_BINARY, b"", length_form=10, length=2 ** 63), 1009),
            ("length of 2^31 - 1 above the limit", frame(OP_BINARY, b"", length_form=10, length=2 ** 31 - 1), 1009),
        ]
        for what, data, code in cases:
            with self.subTest(what=what):
                c, _ = self.open_session()
                c.send(data)
                self.assert_ends_with(c, [(OP_CLOSE, close_payload(code))])
        self.stop_ok()

    def test_length_forms_from_the_browser(self):
        c, _ = self.open_session()
        # A message ends at its 0 code; the bytes behind it are not read.
        for size in (125, 126, 65535, 65536, 1 << 20):
            with self.subTest(size=size):
                c.send(frame(OP_BINARY, vu(0) + b"\x09" * (size - 1)))
                self.assert_ping_answered(c, b"%d" % size)
        # Lengths in a longer field than needed are taken as well.
        for form in (4, 10):
            with self.subTest(form=form):
                c.send(frame(OP_BINARY, vu(0), length_form=form) + frame(OP_PING, b"f%d" % form, length_form=form))
                self.assertEqual(c.recv_frame(), (OP_PONG, b"f%d" % form))
        self.stop_ok()

    def test_long_message_in_fragments_with_pings_between(self):
        # Frame headers, mask keys or PING bytes that slipped into the joined
        # message, or joined bytes that went missing, would break the login
        # (no NUL allowed) or the fields behind it: a protocol failure instead
        # of the start failure.
        msg = start_message(login=b"L" * 150000, password=b"P" * 150000, plugins=[(b"Gauge", 1, [(b"v", 2)])])
        sizes = [3001, 70000, 1, 0, 125, 126, 65536]
        pieces, at = [], 0
        while at < len(msg):
            n = sizes[len(pieces) % len(sizes)]
            pieces.append(msg[at:at + n])
            at += n
        data = b""
        for i, piece in enumerate(pieces):
            last = i == len(pieces) - 1
            data += frame(OP_BINARY if i == 0 else OP_CONT, piece, fin=last)
            if not last:
                data += frame(OP_PING, b"%d" % i)
        c, _ = self.open_session()
        c.send(data)
        pongs = [(OP_PONG, b"%d" % i) for i in range(len(pieces) - 1)]
        self.assert_ends_with(c, pongs + [(OP_BINARY, error_text(START_FAILED)), (OP_CLOSE, close_payload(1002))])
        self.stop_ok()

    def test_nothing_after_close_is_read(self):
        c, _ = self.open_session()
        c.send(frame(OP_CLOSE, close_payload(1000)) + frame(OP_PING, b"late") + frame(OP_BINARY, start_message()))
        self.assert_ends_with(c, [(OP_CLOSE, close_payload(1000))])
        self.stop_ok()

    def test_control_frame_limits_are_inclusive(self):
        c, _ = self.open_session()
        for payload in (b"", b"a", bytes(range(125))):
            with self.subTest(size=len(payload)):
                self.assert_ping_answered(c, payload)
        # A PONG and a CLOSE of 125 bytes are taken as well.
        c.send(frame(OP_PONG, b"u" * 125))
        self.assert_ping_answered(c)
        self.wait_log("received PONG")
        c.send(frame(OP_CLOSE, close_payload(1000) + b"r" * 123))
        self.assert_ends_with(c, [(OP_CLOSE, close_payload(1000) + b"r" * 123)])
        self.stop_ok()

    def test_ping_between_fragments_is_answered_at_once(self):
        msg = start_message(login=b"fragmented")
        c, _ = self.open_session()
        c.send(frame(OP_BINARY, msg[:4], fin=False) + frame(OP_PING, b"one"))
        self.assertEqual(c.recv_frame(), (OP_PONG, b"one"))
        c.send(frame(OP_CONT, msg[4:9], fin=False) + frame(OP_PING, b"two"))
        self.assertEqual(c.recv_frame(), (OP_PONG, b"two"))
        c.send(frame(OP_CONT, b"", fin=False) + frame(OP_CONT, msg[9:]))
        self.assert_ends_with(c, [(OP_BINARY, error_text(START_FAILED)), (OP_CLOSE, close_payload(1002))])
        self.wait_log("fragmented@127.0.0.1")
        self.stop_ok()

    def test_two_and_a_half_frames_in_one_write(self):
        c, _ = self.open_session()
        third = frame(OP_PING, b"third")
        c.send(frame(OP_PING, b"first") + frame(OP_PING, b"second") + third[:4])
        self.assertEqual(c.recv_frame(), (OP_PONG, b"first"))
        self.assertEqual(c.recv_frame(), (OP_PONG, b"second"))
        time.sleep(0.2)
        c.send(third[4:])
        self.assertEqual(c.recv_frame(), (OP_PONG, b"third"))
        # An empty message and a message end followed by spare bytes are taken
        # in the same write as a PING.
        c.send(frame(OP_BINARY, vu(0)) + frame(OP_BINARY, vu(0) + b"\x07\x07\x07") + frame(OP_PING, b"fourth"))
        self.assertEqual(c.recv_frame(), (OP_PONG, b"fourth"))
        self.stop_ok()

    def test_message_in_single_bytes(self):
        msg = start_message(login=b"L" * 200)
        cases = [
            ("2-byte length", frame(OP_BINARY, start_message()), []),
            ("4-byte length", frame(OP_BINARY, msg), []),
            ("10-byte length", frame(OP_BINARY, start_message(), length_form=10), []),
            ("fragments, a PING and a PONG", frame(OP_BINARY, msg[:100], fin=False) + frame(OP_PING, b"in")
             + frame(OP_PONG, b"unasked") + frame(OP_CONT, msg[100:]), [(OP_PONG, b"in")]),
        ]
        for what, data, first in cases:
            with self.subTest(what=what):
                c, _ = self.open_session()
                for i in range(len(data)):
                    c.send(data[i:i + 1])
                    time.sleep(0.002)
                self.assert_ends_with(c, first + [(OP_BINARY, error_text(START_FAILED)),
                                                  (OP_CLOSE, close_payload(1002))])
        self.stop_ok()

    def test_close_codes_from_the_browser(self):
        cases = [
            ("1000", close_payload(1000), "received CLOSE (1000)"),
            ("1000 with reason", close_payload(1000) + b"bye", "received CLOSE (1000)"),
            ("no status", b"", "received CLOSE (0)"),
            ("1001", close_payload(1001), "received CLOSE (1001)"),
            ("1000 inside a fragmented message", close_payload(1000), "received CLOSE (1000)"),
        ]
        for what, payload, log in cases:
            with self.subTest(what=what):
                closing = self.log_count(r"closing session 'demo'")
                c, _ = self.open_session()
                if "fragmented" in what:
                    c.send(frame(OP_BINARY, vu(1), fin=False))
                c.send(frame(OP_CLOSE, payload))
                self.assert_ends_with(c, [(OP_CLOSE, payload)])
                self.wait_log(log)
                # The application never started, so the session ends either way.
                self.wait_log_count(r"closing session 'demo'", closing + 1)
        self.stop_ok()


class MessageLimit(WsCase):
    limits = "WorkerThreads = 2\nMaxMessageSize = 4096\n"

    def test_message_above_the_limit(self):
        cases = [
            ("one frame, length only", frame(OP_BINARY, b"", length=4097)[:2 + 2 + 4]),
            ("one frame, some bytes", frame(OP_BINARY, b"\x00" * 4097)[:1000]),
            ("fragments", frame(OP_BINARY, b"\x00" * 3000, fin=False) + frame(OP_CONT, b"\x00" * 1097)[:8]),
            ("many small fragments", b"".join(frame(OP_BINARY if i == 0 else OP_CONT, b"\x00" * 100, fin=False)
                                             for i in range(41)) + frame(OP_CONT, b"\x00" * 97)[:8]),
        ]
        for what, data in cases:
            with self.subTest(what=what):
                c, _ = self.open_session()
                c.send(data)
                self.assert_ends_with(c, [(OP_CLOSE, close_payload(1009))])
        self.wait_log("payload size too large")
        self.stop_ok()

    def test_message_of_the_limit(self):
        c, _ = self.open_session()
        c.send(frame(OP_BINARY, vu(0) + b"\x01" * 4095))
        self.assert_ping_answered(c)
        c.send(frame(OP_BINARY, b"\x00" * 2000, fin=False) + frame(OP_PING, b"mid")
               + frame(OP_CONT, b"\x00" * 2096))
        self.assertEqual(c.recv_frame(), (OP_PONG, b"mid"))
        self.assert_ping_answered(c)
        # A START of exactly the limit is decoded whole.
        login = b""
        while len(start_message(login=login)) < 4096:
            login += b"x"
        msg = start_message(login=login)
        self.assertEqual(len(msg), 4096)
        c.send(frame(OP_BINARY, msg))
        self.assert_ends_with(c, [(OP_BINARY, error_text(START_FAILED)), (OP_CLOSE, close_payload(1002))])
        self.stop_ok()


# ---------------------------------------------------------------- browser commands

class BrowserCommands(WsCase):
    def test_start_fails_to_start_the_application(self):
        c, f = self.open_session()
        c.send(frame(OP_BINARY, start_message(login=b"carol", password=b"pw", save=1, args=[(b"a", b"1")])))
        self.assert_ends_with(c, [(OP_BINARY, error_text(START_FAILED)), (OP_CLOSE, close_payload(1002))])
        self.wait_log("carol@127.0.0.1")
        self.assertRegex(self.srv.stderr(), r"\[\d+\] carol@127\.0\.0\.1\S* starting session 'demo'")
        self.wait_log("closing session 'demo'")
        self.assertNotIn("protocol failed", self.srv.stderr())
        self.stop_ok()

    def test_start_errors_shown_only_when_the_application_wants_them(self):
        cases = [
            ("NUL in login", "/demo", start_message(login=b"a\x00b"), PROTOCOL_FAILED),
            ("NUL in password", "/demo", start_message(password=b"p\x00w"), PROTOCOL_FAILED),
            ("truncated START", "/demo", vu(1) + vb(b"abc"), PROTOCOL_FAILED),
            ("start failure", "/demo", start_message(), START_FAILED),
            ("start failure, known credentials", "/known", start_message(), START_FAILED),
            ("NUL in login, no start errors", "/quiet", start_message(login=b"a\x00b"), None),
            ("start failure, no start errors", "/quiet", start_message(), None),
        ]
        for what, path, msg, text in cases:
            with self.subTest(what=what):
                c, _ = self.open_session(path)
                c.send(frame(OP_BINARY, msg))
                frames = [(OP_BINARY, error_text(text))] if text else []
                self.assert_ends_with(c, frames + [(OP_CLOSE, close_payload(1002))])
        self.wait_log("login contains a NUL byte")
        self.wait_log("password contains a NUL byte")
        self.stop_ok()

    def test_commands_before_start(self):
        for code in range(2, 10):
            with self.subTest(code=code):
                c, _ = self.open_session()
                c.send(frame(OP_BINARY, vu(code) + vu(1) + vu(0)))
                self.assert_ends_with(c, [(OP_BINARY, error_text(PROTOCOL_FAILED)), (OP_CLOSE, close_payload(1002))])
                self.wait_log("protocol sequence error: %d" % code)
        for code in (10, 200, 2 ** 32 - 1):
            with self.subTest(code=code):
                c, _ = self.open_session()
                c.send(frame(OP_BINARY, vu(code) + vu(0)))
                self.assert_ends_with(c, [(OP_BINARY, error_text(PROTOCOL_FAILED)), (OP_CLOSE, close_payload(1002))])
                self.wait_log("unknown command: %d" % code)
        self.stop_ok()

    def test_plugin_classes(self):
        long_name = b"org.example.widgets." + b"W" * 65515
        self.assertEqual(len(long_name), 65535)
        attrs = [(b"attribute%05d" % i, i % 7) for i in range(3000)]
        plugins = [(long_name, 0x1FFFF, attrs), (b"Chart" * 200, 3, attrs[:10]), (b"E", 0, [])]
        c, _ = self.open_session()
        c.send(frame(OP_BINARY, start_message(plugins=plugins, classes=[b"Dialog", b"Button", b"Nope"])))
        self.assert_ends_with(c, [(OP_BINARY, error_text(START_FAILED)), (OP_CLOSE, close_payload(1002))])
        self.assertNotIn("BUG:", self.srv.stderr())

        cases = [
            ("too many classes", start_message(count=65510), "BUG: invalid number of DLG classes (65510)"),
            ("name too long", start_message(plugins=[(b"n" * 65536, 0, [])]),
             "BUG: plugin class 0 invalid name length (65536)"),
            ("too many attributes", start_message(plugins=[(b"ok", 0, []), (b"Big", 0, [(b"a", 0)] * 65536)]),
             "BUG: plugin class 1 'Big' invalid number of attributes (65536)"),
            ("class name with a line break", start_message(plugins=[(b"Evil\nS0: forged", 0, [(b"a", 0)] * 65536)]),
             "BUG: plugin class 0 'Evil\\x0aS0: forged' invalid number of attributes (65536)"),
            ("class list truncated", start_message(plugins=[(b"A", 0, attrs[:2])])[:12], None),
        ]
        for what, msg, log in cases:
            with self.subTest(what=what):
                c, _ = self.open_session()
                c.send(frame(OP_BINARY, msg))
                self.assert_ends_with(c, [(OP_BINARY, error_text(START_FAILED)), (OP_CLOSE, close_payload(1002))])
                if log:
                    self.wait_log(log)
        self.assertNotIn("\nS0: forged", self.srv.stderr())
        self.stop_ok()

    def test_limit_of_plugin_classes(self):
        # 65509 classes give the ids up to 65534; every one of them is minimal.
        msg = vu(1) + vb(b"") + vb(b"") + vu(0) + vu(65509) + b"\x01E\x00\x00" * 65509 + vu(0) + vu(0) + vu(0)
        c, _ = self.open_session()
        c.send(frame(OP_BINARY, msg))
        self.assert_ends_with(c, [(OP_BINARY, error_text(START_FAILED)), (OP_CLOSE, close_payload(1002))])
        self.assertNotIn("BUG:", self.srv.stderr())
        self.stop_ok()


class SecretsStayOutOfTheLog(WsCase):
    log_flags = "*3"

    def test_password_is_never_logged(self):
        secret = b"Zq9-xK4w-Pv7j-Rm2t"
        cases = [
            ("/demo", start_message(login=b"dave", password=secret)),
            ("/demo", start_message(login=b"dave", password=secret + b"\x00tail")),
            ("/demo", start_message(login=b"dave\x00", password=secret)),
            ("/known", start_message(password=secret)),
        ]
        for path, msg in cases:
            with self.subTest(path=path, msg=msg[:8]):
                c, _ = self.open_session(path)
                # A zero mask key puts the secret on the wire as it is.
                c.send(frame(OP_BINARY, msg, key=b"\0\0\0\0"))
                c.frames_to_end()
        self.wait_log_count(r"closing session", len(cases))
        self.stop_ok()
        log = self.srv.stderr()
        self.assertNotIn(PASSWORD, log)
        # Not even a piece of it, as a dump of received bytes would show one.
        text = secret.decode()
        for i in range(len(text) - 5):
            self.assertNotIn(text[i:i + 6], log)
        self.assertNotIn(" ".join("%02x" % b for b in secret[:6]), log)


# ---------------------------------------------------------------- timers

class Timers(WsCase):
    limits = "WorkerThreads = 2\nLoginTimeout = 1\nMessageTimeout = 1\n"

    def test_silent_sessions_are_closed(self):
        cases = [
            ("login never sent", "/demo", b""),
            ("known credentials, nothing sent", "/known", b""),
            ("half a frame", "/known", frame(OP_BINARY, start_message())[:5]),
            ("half a fragmented message", "/demo", frame(OP_BINARY, vu(1), fin=False) + frame(OP_PING, b"x")),
        ]
        for what, path, data in cases:
            with self.subTest(what=what):
                closing = self.log_count(r"closing session")
                c, _ = self.open_session(path)
                c.send(data)
                c.sock.settimeout(15)
                frames = c.frames_to_end()
                self.assertEqual([f for f in frames if f[0] != OP_PONG], [(OP_CLOSE, close_payload(1000))])
                self.wait_log_count(r"closing session", closing + 1)
        self.assertIn("timed out", self.srv.stderr())
        self.stop_ok()

    def test_messages_before_start_keep_the_login_timer(self):
        # Only START ends the wait for the login; an empty message does not.
        c, _ = self.open_session("/demo")
        c.send(frame(OP_BINARY, vu(0)))
        c.sock.settimeout(15)
        self.assertEqual(c.frames_to_end(), [(OP_CLOSE, close_payload(1000))])
        self.wait_log("closing session 'demo'")
        self.stop_ok()


# ---------------------------------------------------------------- resume

class Resume(WsCase):
    def resume(self, cookie, sid, path="/demo", expect=101):
        return self.open(path, token="%s.%s" % (TOKEN, sid), headers={"Cookie": "%s=%s" % (COOKIE, cookie)},
                         expect=expect)

    def test_resume_before_start(self):
        a, fa = self.open_session()
        b = self.resume(a.cookie(), fa["sid"])
        self.assertEqual(b.header("Sec-WebSocket-Protocol"), "%s.%s" % (TOKEN, fa["sid"]))
        self.assertEqual(b.cookie(), a.cookie())
        fb = session_start(b.recv_message())
        self.assertEqual((fb["kind"], fb["sid"], fb["tag"], fb["known"]), (1, fa["sid"], fa["tag"], 0))
        self.assertEqual(Reader(b.recv_message()).u(), 4)  # LOGIN REQUEST again
        # 4001: taken over, told apart from a shutdown's 1001.
        self.assert_ends_with(a, [(OP_CLOSE, close_payload(4001))])
        self.wait_log("resuming session 'demo'")
        self.assertNotIn("closing session", self.srv.stderr())
        # The resumed connection carries the session on.
        self.assert_ping_answered(b)
        b.send(frame(OP_BINARY, start_message()))
        self.assert_ends_with(b, [(OP_BINARY, error_text(START_FAILED)), (OP_CLOSE, close_payload(1002))])
        self.stop_ok()

    def test_resume_twice(self):
        a, fa = self.open_session()
        b = self.resume(a.cookie(), fa["sid"])
        self.assertEqual(session_start(b.recv_message())["sid"], fa["sid"])
        c = self.resume(a.cookie(), fa["sid"])
        self.assertEqual(session_start(c.recv_message())["sid"], fa["sid"])
        self.assert_ends_with(a, [(OP_CLOSE, close_payload(4001))])
        b.recv_message()  # LOGIN REQUEST
        self.assert_ends_with(b, [(OP_CLOSE, close_payload(4001))])
        c.recv_message()
        self.assert_ping_answered(c)
        self.stop_ok()

    def test_resume_racing_the_end_of_the_session(self):
        # The session ends (START fails, or the browser says it goes away)
        # while a resume for it comes in: the resume is attached, answered
        # 503 because the session went first, or finds no session and starts
        # a new one. Whichever wins, the server keeps its books straight.
        for i in range(40):
            with self.subTest(round=i):
                a, fa = self.open_session()
                b = self.client()
                request = WsClient.request(self.port, "/demo", "%s.%s" % (TOKEN, fa["sid"]),
                                           {"Cookie": "%s=%s" % (COOKIE, a.cookie())})
                end = frame(OP_BINARY, start_message()) if i % 2 else frame(OP_CLOSE, close_payload(1001))
                a.send(end)
                status = b.handshake(request)
                self.assertIn(status, (101, 503))
                if status == 101:
                    f = session_start(b.recv_message())
                    if f["sid"] == fa["sid"]:
                        self.assertEqual(f["tag"], fa["tag"])
                    b.recv_message()
                    self.assert_ping_answered(b)
                else:
                    self.assertTrue(closed_by_peer(b.sock))
                a.close()
                b.close()
        self.stop_ok()

    def test_resume_that_names_no_session_starts_a_new_one(self):
        a, fa = self.open_session()
        cookie = a.cookie()
        cases = [
            ("unknown session id", "/demo", {"Cookie": "%s=%s" % (COOKIE, cookie)}, "ZZZZZZZZ", True),
            ("other application", "/quiet", {"Cookie": "%s=%s" % (COOKIE, cookie)}, fa["sid"], True),
            ("no cookie", "/demo", {}, fa["sid"], False),
            ("unknown cookie", "/demo", {"Cookie": "%s=%s" % (COOKIE, base64.b64encode(os.urandom(24)).decode())},
             fa["sid"], False),
        ]
        for what, path, headers, sid, same_browser in cases:
            with self.subTest(what=what):
                c = self.open(path, token="%s.%s" % (TOKEN, sid), headers=headers)
                f = session_start(c.recv_message())
                self.assertEqual(f["kind"], 1)
                self.assertNotEqual(f["sid"], fa["sid"])
                self.assertEqual(f["tag"] == fa["tag"], same_browser)
                self.assertEqual(c.cookie() == cookie, same_browser)
        # The first session kept its connection all along.
        self.assert_ping_answered(a)
        self.stop_ok()


# ---------------------------------------------------------------- shutdown

class Shutdown(WsCase):
    def test_sigterm_closes_sessions_with_1001(self):
        a, _ = self.open_session()
        b, _ = self.open_session("/known")
        self.assert_ping_answered(a)
        self.srv.proc.send_signal(signal.SIGTERM)
        self.assert_ends_with(a, [(OP_CLOSE, close_payload(1001))])
        self.assert_ends_with(b, [(OP_CLOSE, close_payload(1001))])
        self.assertEqual(self.srv.stop(), 0, self.srv.stderr()[-3000:])
        self.assertIn("shutting down session 'demo'", self.srv.stderr())


# ---------------------------------------------------------------- a standard client

@unittest.skipIf(websockets is None, "python3-websockets is not installed")
class StandardClient(WsCase):
    def uri(self, path="/demo"):
        return "ws://127.0.0.1:%d%s" % (self.port, path)

    def connect(self, path="/demo"):
        return websockets.connect(self.uri(path), subprotocols=[TOKEN], ping_interval=None, compression=None,
                                  open_timeout=5, close_timeout=5, max_size=None)

    def run_async(self, coro):
        return asyncio.run(asyncio.wait_for(coro, 30))

    def test_session_ping_and_fragmented_start(self):
        async def go():
            async with self.connect() as ws:
                self.assertEqual(ws.subprotocol, TOKEN)
                self.assertRegex(ws.response_headers["Set-Cookie"],
                                 r"^vestiline\.korvan\.session=[A-Za-z0-9+/]{32}; SameSite=Strict; HttpOnly$")
                f = session_start(await ws.recv())
                self.assertEqual((f["app"], f["known"]), ("demo", 0))
                self.assertEqual(Reader(await ws.recv()).u(), 4)
                await asyncio.wait_for(await ws.ping(b"lib"), 5)
                msg = start_message(login=b"erin", password=b"pw", plugins=[(b"Gauge", 1, [(b"value", 2)])])

                async def pieces():
                    for i in range(0, len(msg), 5):
                        yield msg[i:i + 5]

                await ws.send(pieces())
                self.assertEqual(await ws.recv(), error_text(START_FAILED))
                with self.assertRaises(websockets.ConnectionClosed):
                    await ws.recv()
                return ws.close_code

        self.assertEqual(self.run_async(go()), 1002)
        self.wait_log("erin@127.0.0.1")
        self.stop_ok()

    def test_close_codes_seen_by_the_client(self):
        async def go(path, payload):
            async with self.connect(path) as ws:
                await ws.recv()
                await ws.send(payload)
                with self.assertRaises(websockets.ConnectionClosed):
                    while True:
                        await ws.recv()
                return ws.close_code

        cases = [
            ("start failure", "/known", start_message(), 1002),
            ("text message", "/known", "hello", 1003),
            ("command before start", "/quiet", vu(6) + vu(1) + vu(0), 1002),
        ]
        for what, path, payload, code in cases:
            with self.subTest(what=what):
                self.assertEqual(self.run_async(go(path, payload)), code)
        self.stop_ok()

    def test_client_close_is_echoed(self):
        async def go():
            async with self.connect() as ws:
                await ws.recv()
                await ws.close(1000, "done")
                return ws.close_code, ws.close_reason

        self.assertEqual(self.run_async(go()), (1000, "done"))
        self.wait_log("closing session 'demo'")
        self.stop_ok()


if __name__ == "__main__":
    unittest.main()

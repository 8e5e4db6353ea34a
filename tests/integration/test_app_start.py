"""Starting applications against scripted peers: a start service and a
dialog application written here, speaking the wire formats byte by byte.
Covers the startup message, the password encipherment, the login with and
without group lists, the start request, every refusal of the start service,
malformed replies, TLS to the start service, the DLG greeting, DLG v1 on the
start-service connection and on a session's DLG port, resuming a started
session, its end when the browser stays away, and the login cache."""

import asyncio
import os
import re
import signal
import socket
import ssl
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vxtest  # noqa: E402
from test_http import free_port, make_cert  # noqa: E402
from test_ws import (  # noqa: E402
    COOKIE, OP_BINARY, OP_CLOSE, PROTOCOL_FAILED, START_FAILED, TOKEN, Reader, WsCase, close_payload, error_text, frame,
    session_start, start_message, vb, vu, websockets)

try:
    from Cryptodome.Cipher import DES, DES3
except ImportError:  # pragma: no cover - Debian's python3-pycryptodome is expected
    DES = DES3 = None

ACCESS_DENIED = "Access denied."
STARTUP = b"VX.VESTD" + struct.pack(">HH", 5, 1234) + b"\x00\x0bWIN32/Ix86\x00" + b"\x00\x0aISO8859/1\x00"
DLG_GREETING = b"VX.DLG\x01\x00"
REQ_TLS, REQ_LOGIN, REQ_LOGIN_GROUPS, REQ_START = 2, 10, 12, 23
DLG_SET, DLG_GET, DLG_SET_DONE = 6, 7, 12
V1_PROPS = "driver=KRV2;printer=0;charset=hp-roman8;bulk=0;zip=500;"
V2_PROPS = "driver=KRV2;printer=0;charset=utf-8;bulk=1;zip=500;"
# A DLG v2 request with sequence 5 where 1 is due: it fails, and the session
# ends with it.
BAD_V2 = b"\x02\x00\x05"
BAD_V2_LOG = "failed to decode request: unexpected sequence 5, expected: 1"
PW8 = "Tr0ub4d!"          # exactly one block of password bytes
PW_LONG = "correct horse battery"
WAIT = 15                 # seconds any single wait may take


# ---------------------------------------------------------------- the password encipherment

# The default key pair of the public-domain d3des package.
D3DES_KEY = bytes.fromhex("0123456789abcdef" "fedcba9876543210")


def d3des_string_to_key(text):
    """The package's string-to-key routine over a C string."""
    text = text.split(b"\0")[0]
    block = bytearray(D3DES_KEY[:8])
    ede = DES3.new(D3DES_KEY, DES3.MODE_ECB)
    first = True
    while text or first:
        for i, ch in enumerate(text[:8]):
            block[i] ^= ch & 0x7F
        text = text[8:]
        block = bytearray(ede.encrypt(bytes(block)))
        first = False
    return bytes(block)


def enciphered(challenge, password):
    """What the LOGIN request carries for a password under a challenge."""
    if isinstance(password, str):
        password = password.encode()
    full = len(password) // 8 * 8
    rest = password[full:]
    last = (rest + bytes(8))[:7] + bytes([8 - len(rest)])
    return DES.new(d3des_string_to_key(challenge), DES.MODE_ECB).encrypt(password[:full] + last).hex()


# ---------------------------------------------------------------- start-service wire format

def u16(n):
    return struct.pack(">H", n)


def u32(n):
    return struct.pack(">I", n)


def sd_str(text):
    if isinstance(text, str):
        text = text.encode()
    return u16(len(text) + 1) + text + b"\0"


def sd_msg(payload):
    return u32(len(payload)) + payload


class Fields:
    """Reads the fields of a start-service message."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def u16(self):
        v = struct.unpack(">H", self.data[self.pos:self.pos + 2])[0]
        self.pos += 2
        return v

    def str(self):
        n = self.u16()
        text = self.data[self.pos:self.pos + n]
        assert len(text) == n and n >= 1 and text[-1] == 0, "malformed string at %d" % (self.pos - 2)
        self.pos += n
        return text[:-1].decode("latin-1")

    def strs(self):
        return [self.str() for _ in range(self.u16())]

    def at_end(self):
        return self.pos == len(self.data)


# ---------------------------------------------------------------- DLG v1 wire format

def v1_msg(call, fields=(), strings=(), status=0, size=None, second=None):
    """A DLG v1 message; a field given as a str is a reference to that string,
    which is put into the string area."""
    area = b""
    refs = []
    for f in fields:
        if isinstance(f, (str, bytes)):
            s = f.encode() if isinstance(f, str) else f
            refs.append(1 + len(area))
            area += s + b"\0"
        else:
            refs.append(f)
    fixed = u32(status) + u32(call) + b"".join(u32(r) for r in refs)
    body = fixed + bytes(92 - 8 - len(fixed)) + area + b"".join(strings)
    total = 8 + len(body)
    return u32(total if size is None else size) + u32(total - 4 if second is None else second) + body


def v1_get(name=".driver_properties"):
    return v1_msg(DLG_GET, [name])


def v1_set(value, name=".driver_properties", vtype=2):
    return v1_msg(DLG_SET, [name, vtype, value])


def v1_get_answer(props):
    total = 92 + len(props) + 1
    return (u32(total) + u32(total - 4) + u32(0) + u32(DLG_GET) + u32(0) + u32(2) + u32(1) + bytes(92 - 28)
            + props.encode() + b"\0")


V1_SET_ANSWER = u32(20) + u32(16) + u32(0) + u32(DLG_SET_DONE) + u32(0)


# ---------------------------------------------------------------- the scripted peers

class Peer:
    """One end of a connection with the server: the start service's accepted
    connection, or an application's connection to a DLG port."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(WAIT)
        self.buf = b""

    def recv_exact(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("closed by the server")
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def recv_msg(self):
        return self.recv_exact(struct.unpack(">I", self.recv_exact(4))[0])

    def send(self, data):
        self.sock.sendall(data)

    def send_msg(self, payload):
        self.send(sd_msg(payload))

    def recv_request(self):
        f = Fields(self.recv_msg())
        return f.u16(), f

    def closed(self, timeout=WAIT):
        """True once the server closed the connection (anything it sends on
        the way is dropped)."""
        self.sock.settimeout(timeout)
        try:
            while True:
                if not self.sock.recv(65536):
                    return True
        except (ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False
        except ssl.SSLError:
            return True

    def still_open(self, wait=0.3):
        """True when the server neither sends nor closes for wait seconds."""
        self.sock.settimeout(wait)
        try:
            self.sock.recv(1)
        except socket.timeout:
            return True
        except OSError:
            pass
        return False

    # The start service's side.
    def expect_startup(self, case):
        case.assertEqual(self.recv_msg(), STARTUP)

    def greet(self, challenge=b"4f2a81c0"):
        self.send_msg(u16(0) + sd_str(challenge))

    def ok(self, rest=b""):
        self.send_msg(u16(0) + rest)

    def refuse(self, text, status=1):
        self.send_msg(u16(status) + sd_str(text))

    # The application's side.
    def dlg_greeting(self, case):
        self.send_msg(DLG_GREETING)
        case.assertEqual(self.recv_msg(), DLG_GREETING)

    def v1(self, data, n):
        self.send(data)
        return self.recv_exact(n)

    def v1_handshake(self, case, set_value=V2_PROPS, get_props=V1_PROPS):
        case.assertEqual(self.v1(v1_get(), 92 + len(get_props) + 1), v1_get_answer(get_props))
        case.assertEqual(self.v1(v1_set(set_value), 20), V1_SET_ANSWER)

    def close(self):
        self.sock.close()


class ScriptedService:
    """A listening socket that stands for the start service; the test drives
    each accepted connection itself."""

    def __init__(self, host="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.peers = []

    def accept(self, timeout=WAIT):
        self.sock.settimeout(timeout)
        conn, _ = self.sock.accept()
        p = Peer(conn)
        self.peers.append(p)
        return p

    def close(self):
        for p in self.peers:
            p.close()
        self.sock.close()


def nothing_sent(c, wait=0.3):
    """True when the server sends the browser nothing for wait seconds."""
    if c.buf:
        return False
    c.sock.settimeout(wait)
    try:
        data = c.sock.recv(1)
    except socket.timeout:
        return True
    finally:
        c.sock.settimeout(WAIT)
    c.buf += data
    return False


def make_named_cert(directory, name, cn, san):
    """A self-signed certificate and key for other names than make_cert's."""
    key = os.path.join(directory, name + ".key")
    crt = os.path.join(directory, name + ".pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt,
                    "-days", "2", "-subj", "/CN=" + cn, "-addext", "subjectAltName=" + san],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    return crt, key


# ---------------------------------------------------------------- the server

@unittest.skipIf(DES is None, "python3-pycryptodome is not installed")
class AppCase(WsCase):
    """A server per test whose application file is built at run time (apps
    is formatted with the ports and paths of the test)."""

    log_flags = "*2W3"
    limits = "WorkerThreads = 3\n"
    apps = ""

    def setUp(self):
        vxtest.require_binary()
        self.box = vxtest.Sandbox()
        self.addCleanup(self.box.cleanup)
        self.port = free_port()
        self.svc = ScriptedService()
        self.addCleanup(self.svc.close)
        self.params = {"sd": self.svc.port}
        self.prepare()
        self.box.write("vestwebd2.app", self.apps.format(**self.params))
        os.chmod(os.path.join(self.box.etc, "vestwebd2.app"), 0o600)
        items = "LogFile = console\nLogFlags = %s\nServiceHTTP = %d/4\n" % (self.log_flags, self.port)
        cfg = self.box.config(server=items, limits=self.limits)
        self.srv = vxtest.Server(["-c", cfg, "-H", self.box.home, "-T", self.box.tmp], self.box.env)
        self.addCleanup(self.srv.close)
        self.assertTrue(self.srv.wait_for("Server active"), self.srv.stderr())

    def connect(self, port, source="127.0.0.1", timeout=WAIT):
        """An application's connection to a session's DLG port from source.
        The port opens once the session's drain starts the application,
        a moment after the log says the session waits for it: connect
        retries while it is refused."""
        deadline = time.monotonic() + timeout
        while True:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.settimeout(WAIT)
            s.bind((source, 0))
            try:
                s.connect(("127.0.0.1", port))
                break
            except ConnectionRefusedError:
                s.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        p = Peer(s)
        self.addCleanup(p.close)
        return p

    def prepare(self):
        """Adds parameters for the application file before it is written."""

    def log(self):
        return self.srv.stderr()

    def start(self, path, login=b"", password=b"", save=0, args=()):
        """A new session of path that has sent START: (browser, session-start
        fields)."""
        c, f = self.open_session(path)
        c.send(frame(OP_BINARY, start_message(login=login, password=password, save=save, args=args)))
        return c, f

    def login_and_start(self, peer, challenge=b"c8d1", groups=None):
        """The start service's side up to the START request: its fields."""
        peer.expect_startup(self)
        peer.greet(challenge)
        code, f = peer.recv_request()
        self.assertEqual(code, REQ_LOGIN if groups is None else REQ_LOGIN_GROUPS)
        f.str()
        f.str()
        peer.ok(b"" if groups is None else u16(len(groups)) + b"".join(sd_str(g) for g in groups))
        code, f = peer.recv_request()
        self.assertEqual(code, REQ_START)
        return f

    def launch(self, path="/plain", login=b"alice", password=PW8.encode(), v1=True):
        """A session whose application was started through the scripted start
        service and, with v1, speaks DLG v2: (browser, fields, application)."""
        c, f = self.start(path, login, password)
        p = self.svc.accept()
        self.login_and_start(p)
        p.dlg_greeting(self)
        if v1:
            p.v1_handshake(self)
        return c, f, p

    def cut(self, c):
        """Drops the browser's connection without a CLOSE and waits until the
        server has noticed."""
        local = c.sock.getsockname()[1]
        c.sock.shutdown(socket.SHUT_RDWR)
        c.close()
        self.wait_log("WS 127.0.0.1:%d closed" % local)

    def assert_browser_gets(self, c, texts, close_code):
        """The browser gets these error texts, a CLOSE with close_code and the
        end of the stream."""
        frames = [(OP_BINARY, error_text(t)) for t in texts] + [(OP_CLOSE, close_payload(close_code))]
        self.assert_ends_with(c, frames)

    def assert_ended(self, c, before):
        """The browser's connection ends with CLOSE 1000 and the session with
        it (before: the count of closing lines until then)."""
        self.assertEqual([f for f in c.frames_to_end() if f[0] == OP_CLOSE], [(OP_CLOSE, close_payload(1000))],
                         self.log()[-3000:])
        self.wait_log_count(r"closing session", before + 1)


# ---------------------------------------------------------------- the start service

COMMON_APPS = """
[default]
Allow = 127.0.0.1
Server = 127.0.0.1:{sd}
Environment = TZ=UTC
Environment = KEEP=1
[plain]
Command = /opt/vx/bin/ledger
[creds]
Command = /opt/vx/bin/ledger
Login = carol
Password = {pw_long}
[fields]
Command = /opt/vx/bin/ledger "two words" it\\"s -x
StartDir = /srv/ledger
Environment = LANG=C
Environment = TZ=Europe/Zurich
ArgEnvAccept = city, zip
ArgEnvPrefix = URL_
[replace]
Command = prog
Environment = LANG=C
ArgEnvAccept = LANG
[groups]
Command = prog
GroupList = staff, adm*
[quiet]
Command = prog
ShowStartErrors = 0
[nosd]
Command = prog
Server = 127.0.0.1:{closed}
[driver]
Command = prog
Driver = XT9
DlgCompressionThreshold = 0
"""


class CommonAppsCase(AppCase):
    apps = COMMON_APPS

    def prepare(self):
        self.params.update(pw_long=PW_LONG, closed=free_port())


class StartService(CommonAppsCase):
    def test_startup_login_and_start_requests(self):
        # (path, browser login, browser password, start arguments, LOGIN
        # login and password, START directory, command words, environment)
        cases = [
            ("/plain", "alice", PW8, (), "alice", PW8, "", ["/opt/vx/bin/ledger"], ["TZ=UTC", "KEEP=1"]),
            ("/creds", "", "", (), "carol", PW_LONG, "", ["/opt/vx/bin/ledger"], ["TZ=UTC", "KEEP=1"]),
            ("/creds", "dave", "x", (), "dave", "x", "", ["/opt/vx/bin/ledger"], ["TZ=UTC", "KEEP=1"]),
            ("/fields", "alice", PW8, [(b"city", b"Bern"), (b"other", b"no"), (b"zip", b"3000")], "alice", PW8,
             "/srv/ledger", ["/opt/vx/bin/ledger", "two words", "it\"s", "-x"],
             ["KEEP=1", "LANG=C", "TZ=Europe/Zurich", "URL_city=Bern", "URL_zip=3000"]),
            ("/replace", "alice", PW8, [(b"LANG", b"de_CH.UTF-8")], "alice", PW8, "", ["prog"],
             ["TZ=UTC", "KEEP=1", "LANG=de_CH.UTF-8"]),
        ]
        for path, login, password, args, sd_login, sd_password, start_dir, words, env in cases:
            with self.subTest(path=path, login=login):
                c, _ = self.start(path, login.encode(), password.encode(), args=args)
                p = self.svc.accept()
                p.expect_startup(self)
                challenge = b"Ch4ll-" + os.urandom(4).hex().encode()
                p.greet(challenge)
                code, f = p.recv_request()
                self.assertEqual(code, REQ_LOGIN)
                self.assertEqual((f.str(), f.str()), (sd_login, enciphered(challenge, sd_password)))
                self.assertTrue(f.at_end())
                p.ok()
                code, f = p.recv_request()
                self.assertEqual(code, REQ_START)
                self.assertEqual((f.str(), f.str(), f.strs(), f.strs()), (start_dir, "", words, env))
                self.assertTrue(f.at_end())
                p.dlg_greeting(self)
                self.wait_log("user '%s' logged in" % sd_login)
                p.close()
                c.close()
        # The greeting's log line may come a moment after the login's.
        self.wait_log_count(r"protocol: DLG\b", len(cases))
        self.assertEqual(self.log_count(r"protocol: DLG\b"), len(cases))
        self.stop_ok()

    def test_login_with_a_line_break_stays_on_its_log_line(self):
        # The browser's login name reaches the log lines of the session and
        # of the start-service login; it must not begin a line of its own.
        login = b"mallory\nS0: forged line \x1b[2J\\"
        c, _ = self.start("/plain", login, PW8.encode())
        p = self.svc.accept()
        self.login_and_start(p)
        p.dlg_greeting(self)
        shown = "mallory\\x0aS0: forged line \\x1b[2J\\x5c"
        self.wait_log("user '%s' logged in" % shown)
        self.wait_log("%s@127.0.0.1" % shown)
        log = self.log()
        self.assertNotIn("\nS0: forged", log)
        self.assertNotIn("\x1b", log)
        p.close()
        c.close()
        self.stop_ok()

    def test_password_encipherment(self):
        # The challenge and the password as the start service and the browser
        # give them; 8 bytes of password take two cipher blocks.
        cases = [
            (b"4f2a81c0", PW8.encode(), 32),
            (b"", PW8.encode(), 32),
            (b"x", b"a", 16),
            (b"0123456789abcdefghij", b"seven77", 16),
            (b"0123456789abcdefghij", b"nine99999", 32),
            (b"\xe9t\xe9\xff\x80", "pässwörd-ÄÖÜ".encode(), 48),
            (b"abc\0ignored", b"abcdefgh" * 3, 64),
            (b"z" * 400, b"q" * 100, 16 * 13),
        ]
        for challenge, password, digits in cases:
            with self.subTest(challenge=challenge[:20], password=password[:20]):
                c, _ = self.start("/plain", b"erin", password)
                p = self.svc.accept()
                p.expect_startup(self)
                p.greet(challenge)
                code, f = p.recv_request()
                self.assertEqual((code, f.str()), (REQ_LOGIN, "erin"))
                sent = f.str()
                self.assertRegex(sent, r"^[0-9a-f]{%d}$" % digits)
                self.assertEqual(sent, enciphered(challenge, password))
                p.refuse("Login incorrect.")
                self.assert_browser_gets(c, ["Login incorrect.", START_FAILED], 1000)
        self.stop_ok()

    def test_group_list(self):
        # (groups the start service reports, admitted)
        cases = [
            (["users", "staff"], True),
            (["admins"], True),
            (["adm"], True),
            (["users", "wheel"], False),
            ([], False),
            (["Staff"], False),
            (["staff2"], False),
        ]
        for groups, admitted in cases:
            with self.subTest(groups=groups):
                closing = self.log_count(r"closing session")
                c, _ = self.start("/groups", b"gina", PW8.encode())
                p = self.svc.accept()
                p.expect_startup(self)
                p.greet(b"grp")
                code, f = p.recv_request()
                self.assertEqual((code, f.str(), f.str()), (REQ_LOGIN_GROUPS, "gina", enciphered(b"grp", PW8)))
                p.ok(u16(len(groups)) + b"".join(sd_str(g) for g in groups))
                if admitted:
                    code, f = p.recv_request()
                    self.assertEqual((code, f.str(), f.str(), f.strs()), (REQ_START, "", "", ["prog"]))
                    p.dlg_greeting(self)
                    p.v1_handshake(self)
                    self.wait_log_count(r"protocol: DLGv2", 1)
                    c.close()
                    p.close()
                    self.wait_log_count(r"closing session", closing + 1)
                else:
                    self.assert_browser_gets(c, [ACCESS_DENIED, START_FAILED], 1000)
                    self.assertTrue(p.closed())
                    self.wait_log("user 'gina' access denied, not a 'groups' group list member")
        self.stop_ok()

    def test_refusals_in_every_state(self):
        # The start service's error text reaches the browser as it is, then
        # the start failure; an application that shows no start errors gets
        # neither. (where, path, status, text)
        cases = [
            ("greeting", "/plain", 1, "Service unavailable: too many clients"),
            ("login", "/plain", 2, "Login incorrect."),
            ("login", "/quiet", 2, "Login incorrect."),
            ("group list", "/groups", 7, "No group information"),
            ("start", "/plain", 23, "Program '/opt/vx/bin/ledger' is not allowed"),
            ("start", "/quiet", 23, "Program is not allowed"),
            ("start", "/groups", 9, "Program exited: 127"),
            ("greeting", "/plain", 0xFFFF, "Zürich \u00e9t\u00e9"),
        ]
        for where, path, status, text in cases:
            with self.subTest(where=where, path=path):
                c, _ = self.start(path, b"hank", PW8.encode())
                p = self.svc.accept()
                p.expect_startup(self)
                encoded = text.encode("latin-1")
                if where == "greeting":
                    p.send_msg(u16(status) + sd_str(encoded))
                else:
                    p.greet()
                    code, _ = p.recv_request()
                    self.assertEqual(code, REQ_LOGIN_GROUPS if path == "/groups" else REQ_LOGIN)
                    if where in ("login", "group list"):
                        p.send_msg(u16(status) + sd_str(encoded))
                    else:
                        p.ok(u16(1) + sd_str("staff") if code == REQ_LOGIN_GROUPS else b"")
                        code, _ = p.recv_request()
                        self.assertEqual(code, REQ_START)
                        p.send_msg(u16(status) + sd_str(encoded))
                shown = path != "/quiet"
                expected = [(OP_BINARY, vu(3) + vb(encoded) + vu(0)), (OP_BINARY, error_text(START_FAILED))]
                self.assert_ends_with(c, (expected if shown else []) + [(OP_CLOSE, close_payload(1000))])
                self.assertTrue(p.closed())
                self.wait_log("%s from 127.0.0.1" % text if text.isascii() else " from 127.0.0.1")
        self.stop_ok()

    def test_malformed_replies(self):
        # (what, state at which the reply comes, the raw bytes sent, log text)
        bad = [
            ("greeting of 513 bytes", "greeting", u32(513) + u16(0) + sd_str(b"c" * 508),
             "failed to decode response: maximum startup message size exceeded (513)"),
            ("greeting length above the limit, nothing behind", "greeting", u32(0x7FFFFFFF),
             "maximum startup message size exceeded (2147483647)"),
            ("bytes behind the greeting", "greeting", sd_msg(u16(0) + sd_str(b"c")) + b"\0\0",
             "failed to decode response: invalid message size 8, expected: 6"),
            ("empty message with the greeting behind it", "greeting", sd_msg(b"") + sd_msg(u16(0) + sd_str(b"c")),
             "failed to decode response: invalid message size 10, expected: 0"),
            ("status cut short", "greeting", sd_msg(b"\0"), "failed to decode UINT16 at message offset 4"),
            ("challenge missing", "greeting", sd_msg(u16(0)), "failed to decode STRING at message offset 6"),
            ("challenge longer than the message", "greeting", sd_msg(u16(0) + u16(9) + b"abc\0"),
             "failed to decode STRING at message offset 6"),
            ("challenge without its NUL", "greeting", sd_msg(u16(0) + u16(4) + b"abcd"),
             "failed to decode STRING at message offset 6"),
            ("string of length 0", "greeting", sd_msg(u16(0) + u16(0)), "failed to decode STRING"),
            ("error text cut short", "greeting", sd_msg(u16(3) + u16(20) + b"oops\0"),
             "failed to decode STRING at message offset 6"),
            ("login reply above 8192 bytes", "login", sd_msg(u16(0) + bytes(9000)),
             "maximum message size exceeded"),
            ("group count without names", "groups", sd_msg(u16(0) + u16(2) + sd_str("staff")),
             "failed to decode STRING at message offset 16"),
            ("status 0 where the DLG greeting is expected", "dlg", sd_msg(u16(0)), None),
            ("DLG greeting of 513 bytes", "dlg", sd_msg(DLG_GREETING + bytes(505)),
             "maximum startup message size exceeded (513)"),
            ("DLG greeting of the wrong version", "dlg", sd_msg(b"VX.DLG\x02\x00"), None),
        ]
        for what, state, data, text in bad:
            with self.subTest(what=what):
                c, _ = self.start("/groups" if state == "groups" else "/plain", b"ivan", PW8.encode())
                p = self.svc.accept()
                p.expect_startup(self)
                if state != "greeting":
                    p.greet()
                    p.recv_request()
                    if state == "dlg":
                        p.ok()
                        self.assertEqual(p.recv_request()[0], REQ_START)
                p.send(data)
                self.assert_browser_gets(c, [START_FAILED], 1000)
                self.assertTrue(p.closed())
                if text:
                    self.wait_log(text)
                if state == "dlg":
                    self.assertNotIn("protocol: DLG", self.log())
        self.stop_ok()

    def test_boundaries_that_are_accepted(self):
        # A greeting of exactly 512 bytes, empty messages (ignored) and a
        # message that arrives one byte at a time.
        c, _ = self.start("/plain", b"judy", PW8.encode())
        p = self.svc.accept()
        p.expect_startup(self)
        challenge = b"k" * 507
        # An empty message is passed over (it has to come on its own: bytes
        # behind a message are a fault).
        p.send(sd_msg(b""))
        time.sleep(0.3)
        p.send(sd_msg(u16(0) + sd_str(challenge)))
        code, f = p.recv_request()
        self.assertEqual((code, f.str(), f.str()), (REQ_LOGIN, "judy", enciphered(challenge, PW8)))
        for b in sd_msg(u16(0)):
            p.send(bytes([b]))
            time.sleep(0.01)
        self.assertEqual(p.recv_request()[0], REQ_START)
        p.dlg_greeting(self)
        p.v1_handshake(self)
        self.wait_log("protocol: DLGv2")
        self.assertTrue(p.still_open())
        p.close()
        self.assert_ended(c, 0)
        self.stop_ok()

    def test_dlg_greeting_then_dlg_v1_on_the_same_connection(self):
        for path, get_props, set_props in [("/plain", V1_PROPS, V2_PROPS),
                                           ("/driver", "driver=XT9;printer=0;charset=hp-roman8;bulk=0;zip=0;",
                                            "driver=XT9;printer=0;charset=utf-8;bulk=1;zip=0;")]:
            with self.subTest(path=path):
                c, f = self.start(path, b"kim", PW8.encode())
                p = self.svc.accept()
                self.login_and_start(p)
                p.dlg_greeting(self)
                self.wait_log("protocol: DLG")
                p.v1_handshake(self, set_props, get_props)
                self.wait_log_count(r"protocol: DLGv2", 1 if path == "/plain" else 2)
                # The browser's connection has no timer once the application
                # runs, and the session goes on.
                self.assert_ping_answered(c)
                self.assertTrue(p.still_open())
                # A malformed DLG v2 request ends the session.
                closing = self.log_count(r"closing session")
                p.send(BAD_V2)
                self.assertTrue(p.closed())
                self.assert_ended(c, closing)
                self.wait_log(BAD_V2_LOG)
        self.stop_ok()

    def test_missing_or_refused_credentials(self):
        # (what, path, login, password, start service's answer to LOGIN or
        # None when no LOGIN may come, texts for the browser)
        cases = [
            ("no credentials at all", "/plain", b"", b"", None, [START_FAILED]),
            ("login without password", "/plain", b"luke", b"", None, [START_FAILED]),
            ("password without login", "/plain", b"", b"pw", None, [START_FAILED]),
            ("wrong password", "/plain", b"luke", b"wrong", "Login incorrect.", ["Login incorrect.", START_FAILED]),
        ]
        for what, path, login, password, answer, texts in cases:
            with self.subTest(what=what):
                c, _ = self.start(path, login, password)
                p = self.svc.accept()
                p.expect_startup(self)
                p.greet()
                if answer is None:
                    self.assertTrue(p.closed())
                else:
                    code, f = p.recv_request()
                    self.assertEqual((code, f.str(), f.str()), (REQ_LOGIN, login.decode(),
                                                                 enciphered(b"4f2a81c0", password)))
                    p.refuse(answer)
                self.assert_browser_gets(c, texts, 1000)
        self.assertNotIn("logged in", self.log())
        self.stop_ok()

    def test_concurrent_starts_keep_to_their_connections(self):
        # Several sessions start at once; the start service answers them in
        # another order, each with a text that names its user.
        users = ["user%d" % i for i in range(6)]
        browsers = {}
        for u in users:
            browsers[u], _ = self.start("/plain", u.encode(), PW8.encode())
        peers = {}
        for _ in users:
            p = self.svc.accept()
            p.expect_startup(self)
            p.greet(b"many")
            code, f = p.recv_request()
            self.assertEqual(code, REQ_LOGIN)
            peers[f.str()] = p
        self.assertEqual(sorted(peers), users)
        for u in reversed(users):
            if u == "user3":
                p = peers[u]
                p.ok()
                self.assertEqual(p.recv_request()[0], REQ_START)
                p.dlg_greeting(self)
                p.v1_handshake(self)
            else:
                peers[u].refuse("No access for %s." % u)
        for u in users:
            with self.subTest(user=u):
                if u == "user3":
                    self.assert_ping_answered(browsers[u])
                    self.assertTrue(peers[u].still_open())
                else:
                    self.assert_browser_gets(browsers[u], ["No access for %s." % u, START_FAILED], 1000)
        self.wait_log_count(r"closing session", len(users) - 1)
        self.stop_ok()

    def test_start_service_not_reachable(self):
        c, _ = self.start("/nosd", b"mia", PW8.encode())
        self.assert_browser_gets(c, [START_FAILED], 1002)
        self.wait_log("vestsd '127.0.0.1:%d' connection failed" % self.params["closed"])
        self.wait_log("closing session 'nosd'")
        self.stop_ok()

    def test_start_service_closes_early(self):
        # The start service hangs up without a word. (state, whether the
        # application was awaited then, which the log tells)
        for state, awaited in (("greeting", False), ("login", False), ("start", True), ("dlg", True)):
            with self.subTest(state=state):
                lost = self.log_count(r"failed to start application")
                c, _ = self.start("/plain", b"ned", PW8.encode())
                p = self.svc.accept()
                p.expect_startup(self)
                if state != "greeting":
                    p.greet()
                    p.recv_request()
                if state in ("start", "dlg"):
                    p.ok()
                    p.recv_request()
                if state == "dlg":
                    p.send(u32(8) + DLG_GREETING[:3])
                p.close()
                self.assert_browser_gets(c, [START_FAILED], 1000)
                self.assertEqual(self.log_count(r"failed to start application"), lost + awaited)
        self.stop_ok()


class StartTexts(CommonAppsCase):
    """LogFlags *3 logs everything the server does, dumps included."""

    log_flags = "*3"

    def test_plain_notice_once_and_no_secret_in_the_log(self):
        secrets = []
        for path, login, password in [("/plain", b"olga", b"Xv9-qLm2-Wz4k"), ("/creds", b"", b""),
                                      ("/plain", b"olga", b"Pq7-Rs3t-Uv5w")]:
            with self.subTest(path=path):
                c, _ = self.start(path, login, password)
                p = self.svc.accept()
                p.expect_startup(self)
                challenge = os.urandom(6).hex().encode()
                p.greet(challenge)
                code, f = p.recv_request()
                f.str()
                secrets.append(f.str())
                secrets.append(password.decode() or PW_LONG)
                p.ok()
                p.recv_request()
                p.dlg_greeting(self)
                p.v1_handshake(self)
                c.close()
                p.close()
        self.wait_log_count(r"closing session", 3)
        self.stop_ok()
        log = self.log()
        self.assertEqual(self.log_count(r"NOTE: the start service of '[a-z]+' is used without TLS"), 1, log[-3000:])
        for secret in secrets:
            self.assertNotIn(secret, log)
            for i in range(0, len(secret) - 7):
                self.assertNotIn(secret[i:i + 8], log)
        # Not the LOGIN message in a dump either (its code and the login).
        self.assertNotIn("00 0a 00 05 6f 6c 67 61", log)
        # While the other messages to the start service are dumped.
        self.assertIn("56 58 2e 56 45 53 54 44", log)


class StartWhileTheBrowserActs(CommonAppsCase):
    """The browser does things while the start service is still answering."""

    limits = "WorkerThreads = 3\nReconnectTimeout = 30\n"

    def conversation_to(self, p, state):
        """Drives the start service's side to a state: "startup" (the
        startup message read), "login" (LOGIN read) or "start" (START read)."""
        p.expect_startup(self)
        if state == "startup":
            return
        p.greet()
        self.assertEqual(p.recv_request()[0], REQ_LOGIN)
        if state == "login":
            return
        p.ok()
        self.assertEqual(p.recv_request()[0], REQ_START)

    def test_browser_leaves_before_the_application_is_there(self):
        # A session whose application has not started ends with its browser,
        # however the browser goes; the start service's connection goes too.
        for state in ("startup", "login", "start"):
            for how in ("cut", "CLOSE 1000", "CLOSE 1001"):
                with self.subTest(state=state, how=how):
                    closing = self.log_count(r"closing session")
                    c, _ = self.start("/plain", b"uma", PW8.encode())
                    p = self.svc.accept()
                    self.conversation_to(p, state)
                    if how == "cut":
                        c.sock.shutdown(socket.SHUT_RDWR)
                        c.close()
                    else:
                        c.send(frame(OP_CLOSE, close_payload(1000 if how == "CLOSE 1000" else 1001)))
                    self.assertTrue(p.closed())
                    self.wait_log_count(r"closing session", closing + 1)
        self.assertNotIn("protocol: DLG", self.log())
        self.stop_ok()

    def test_browser_talks_while_the_application_starts(self):
        c, _ = self.start("/plain", b"vera", PW8.encode())
        p = self.svc.accept()
        self.conversation_to(p, "login")
        # The browser's connection is served meanwhile.
        self.assert_ping_answered(c)
        p.ok()
        self.assertEqual(p.recv_request()[0], REQ_START)
        self.assert_ping_answered(c)
        # A second START is a protocol fault: the session ends, and the start
        # service's connection with it.
        c.send(frame(OP_BINARY, start_message(login=b"vera", password=b"x")))
        self.assert_ends_with(c, [(OP_BINARY, error_text(PROTOCOL_FAILED)), (OP_CLOSE, close_payload(1002))])
        self.assertTrue(p.closed())
        self.wait_log("protocol sequence error: START")
        self.stop_ok()

    def resume(self, cookie, sid):
        return self.open("/plain", token="%s.%s" % (TOKEN, sid), headers={"Cookie": "%s=%s" % (COOKIE, cookie)})

    def test_resume_while_the_application_starts(self):
        # (outcome of the start) the outcome reaches the new connection
        for outcome in ("started", "refused"):
            with self.subTest(outcome=outcome):
                a, fa = self.start("/plain", b"wes", PW8.encode())
                p = self.svc.accept()
                self.conversation_to(p, "login")
                b = self.resume(a.cookie(), fa["sid"])
                fb = session_start(b.recv_message())
                # The same session, its credentials known (START gave them).
                self.assertEqual((fb["sid"], fb["tag"], fb["known"]), (fa["sid"], fa["tag"], 1))
                self.assertTrue(nothing_sent(b))
                self.assert_ends_with(a, [(OP_CLOSE, close_payload(4001))])
                if outcome == "refused":
                    p.refuse("Login incorrect.")
                    self.assert_browser_gets(b, ["Login incorrect.", START_FAILED], 1000)
                else:
                    p.ok()
                    self.assertEqual(p.recv_request()[0], REQ_START)
                    p.dlg_greeting(self)
                    p.v1_handshake(self)
                    self.wait_log("protocol: DLGv2")
                    self.assert_ping_answered(b)
                    closing = self.log_count(r"closing session")
                    p.close()
                    self.assert_ended(b, closing)
        self.stop_ok()


class SilentPeers(CommonAppsCase):
    """Every wait for the start service or the application is bounded by
    MessageTimeout."""

    limits = "WorkerThreads = 3\nMessageTimeout = 1\nLoginTimeout = 30\n"

    def test_silence_in_every_state(self):
        for state in ("greeting", "login", "groups", "dlg greeting", "dlg v1 get", "dlg v1 set", "half a message"):
            with self.subTest(state=state):
                closing = self.log_count(r"closing session")
                c, _ = self.start("/groups" if state == "groups" else "/plain", b"xena", PW8.encode())
                p = self.svc.accept()
                p.expect_startup(self)
                if state == "half a message":
                    p.send(sd_msg(u16(0) + sd_str("chal"))[:7])
                elif state != "greeting":
                    p.greet()
                    p.recv_request()
                    if state.startswith("dlg"):
                        p.ok()
                        self.assertEqual(p.recv_request()[0], REQ_START)
                    if state.startswith("dlg v1"):
                        p.dlg_greeting(self)
                    if state == "dlg v1 set":
                        p.send(v1_get())
                        p.recv_exact(len(v1_get_answer(V1_PROPS)))
                self.assertTrue(p.closed())
                self.assertEqual([f for f in c.frames_to_end() if f[0] == OP_CLOSE],
                                 [(OP_CLOSE, close_payload(1000))])
                self.wait_log_count(r"closing session", closing + 1)
        self.assertIn("timed out", self.log())
        self.stop_ok()


class StartRequestLimits(AppCase):
    """Strings and counts of the start request must fit its 16-bit fields."""

    limits = "WorkerThreads = 3\nMaxMessageSize = 1000000\n"

    def prepare(self):
        env = lambda n: "".join("Environment = E%05d=1\n" % i for i in range(n))  # noqa: E731
        self.apps = ("[default]\nAllow = 127.0.0.1\nServer = 127.0.0.1:{sd}\n"
                     "[args]\nCommand = prog\nArgEnvAccept = big\n"
                     "[env65535]\nCommand = prog\n" + env(65535)
                     + "[env65536]\nCommand = prog\n" + env(65536))

    def test_sizes_at_the_limits(self):
        # (what, path, start arguments, START request expected)
        cases = [
            ("entry of 65534 bytes", "/args", [(b"big", b"v" * 65530)], True),
            ("entry of 65535 bytes", "/args", [(b"big", b"v" * 65531)], False),
            ("65535 entries", "/env65535", [], True),
            ("65536 entries", "/env65536", [], False),
        ]
        for what, path, args, fits in cases:
            with self.subTest(what=what):
                c, _ = self.start(path, b"yuri", PW8.encode(), args=args)
                p = self.svc.accept()
                p.expect_startup(self)
                p.greet()
                self.assertEqual(p.recv_request()[0], REQ_LOGIN)
                p.ok()
                if fits:
                    code, f = p.recv_request()
                    self.assertEqual((code, f.str(), f.str(), f.strs()), (REQ_START, "", "", ["prog"]))
                    env = f.strs()
                    if args:
                        self.assertEqual(env, ["big=" + "v" * 65530])
                    else:
                        self.assertEqual((len(env), env[0], env[-1]), (65535, "E00000=1", "E65534=1"))
                    p.close()
                    self.assert_browser_gets(c, [START_FAILED], 1000)
                else:
                    self.assertTrue(p.closed())
                    self.assert_browser_gets(c, [START_FAILED], 1000)
        self.stop_ok()


# ---------------------------------------------------------------- TLS to the start service

class StartServiceTls(AppCase):
    apps = """
[default]
Allow = 127.0.0.1
Command = prog
TLS = 1
[noverify]
Command = prog
Server = 127.0.0.1:{sd}
TLSVerify = 0
[byname]
Command = prog
Server = localhost:{sd}
TLSCAFile = {crt}
[byaddress]
Command = prog
Server = 127.0.0.1:{sd}
TLSCAFile = {crt}
[othername]
Command = prog
Server = localhost:{sd}
TLSCAFile = {other_crt}
[untrusted]
Command = prog
Server = localhost:{sd}
TLSCAFile = {other_crt}
[systemstore]
Command = prog
Server = localhost:{sd}
[groups]
Command = prog
Server = localhost:{sd}
TLSCAFile = {crt}
GroupList = staff
"""

    def prepare(self):
        self.crt, self.key = make_cert(self.box.etc)
        self.other_crt, self.other_key = make_named_cert(self.box.etc, "other", "other.example",
                                                         "DNS:other.example")
        self.params.update(crt=self.crt, other_crt=self.other_crt)

    def tls_peer(self, p, crt, key):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(crt, key)
        p.sock = ctx.wrap_socket(p.sock, server_side=True, do_handshake_on_connect=False)
        p.sock.settimeout(WAIT)
        try:
            p.sock.do_handshake()
        except (ssl.SSLError, OSError):
            return False
        return True

    def upgrade(self, path, which):
        """A start over TLS with the service showing its own or the other
        certificate: (browser, service's peer, whether the handshake passed)."""
        c, _ = self.start(path, b"pete", PW8.encode())
        p = self.svc.accept()
        p.expect_startup(self)
        p.greet(b"tls-chal")
        code, f = p.recv_request()
        self.assertEqual((code, f.at_end()), (REQ_TLS, True))
        p.ok()
        crt, key = (self.crt, self.key) if which == "own" else (self.other_crt, self.other_key)
        return c, p, self.tls_peer(p, crt, key)

    def test_tls_upgrade(self):
        for path in ("/noverify", "/byname", "/byaddress", "/groups"):
            with self.subTest(path=path):
                c, p, handshake = self.upgrade(path, "own")
                self.assertTrue(handshake)
                code, f = p.recv_request()
                self.assertEqual(code, REQ_LOGIN_GROUPS if path == "/groups" else REQ_LOGIN)
                self.assertEqual((f.str(), f.str()), ("pete", enciphered(b"tls-chal", PW8)))
                p.ok(u16(1) + sd_str("staff") if path == "/groups" else b"")
                self.assertEqual(p.recv_request()[0], REQ_START)
                p.dlg_greeting(self)
                p.v1_handshake(self)
                self.wait_log_count(r"protocol: DLGv2", 1)
                self.assert_ping_answered(c)
                closing = self.log_count(r"closing session")
                p.send(b"\0")
                self.assert_ended(c, closing)
        self.assertEqual(self.log_count(r"using TLS"), 4)
        self.wait_log("WARNING: the certificate of '127.0.0.1:%d' is not verified" % self.svc.port)
        self.assertNotIn("used without TLS", self.log())
        self.stop_ok()

    def test_certificate_and_name_are_verified(self):
        # (path, certificate the service shows)
        cases = [("/othername", "other"), ("/untrusted", "own"), ("/systemstore", "own")]
        for path, which in cases:
            with self.subTest(path=path):
                c, p, handshake = self.upgrade(path, which)
                if handshake:
                    p.close()
                    c.close()
                    self.fail("the certificate of %s was accepted" % path)
                self.assert_browser_gets(c, [START_FAILED], 1000)
                self.wait_log("TLS handshake with 'localhost:%d' failed" % self.svc.port)
        # Only the application that asks for no checks is warned about.
        for path in ("/byname", "/noverify"):
            c, p, handshake = self.upgrade(path, "own")
            self.assertTrue(handshake)
            p.close()
            c.frames_to_end()
        self.assertEqual(self.log_count(r"WARNING: the certificate of"), 1, self.log()[-3000:])
        self.stop_ok()


# ---------------------------------------------------------------- DLG v1

def pieces(data, n):
    return tuple(data[i:i + n] for i in range(0, len(data), n))


def v1_cases():
    """(what, messages the application sends after the DLG greeting (a tuple
    is one message in pieces), the answers to the first of them, log text or
    None when the session goes on)"""
    get_answer = v1_get_answer(V1_PROPS)
    return [
        ("get and set in pieces", [pieces(v1_get(), 1), pieces(v1_set(V2_PROPS), 7)],
         [get_answer, V1_SET_ANSWER], None),
        ("set in capitals with blanks", [v1_get(), v1_set("DRIVER=KRV2; PRINTER=0; CHARSET=UTF-8; BULK=1; ZIP=500;")],
         [get_answer, V1_SET_ANSWER], None),
        ("set with tabs and line ends", [v1_get(), v1_set(" driver = KRV2;\tprinter=0;\r\ncharset=utf-8;bulk=1;"
                                                          "zip=500; ")], [get_answer, V1_SET_ANSWER], None),
        ("set that stops early", [v1_get(), v1_set("driver=KRV2;printer=0;charset=utf-8;bulk=1;")], [get_answer],
         "failed to decode DLG SET '.driver_properties' value: 'driver=KRV2;printer=0;charset=utf-8;bulk=1;'"),
        ("set with more behind", [v1_get(), v1_set(V2_PROPS + "x=1;")], [get_answer],
         "failed to decode DLG SET '.driver_properties' value"),
        ("set of the v1 form", [v1_get(), v1_set(V1_PROPS)], [get_answer], "failed to decode DLG SET"),
        ("set of an empty value", [v1_get(), v1_set("")], [get_answer], "failed to decode DLG SET"),
        ("set of another type", [v1_get(), v1_set(V2_PROPS, vtype=1)], [get_answer],
         "unexpected DLG SET type 1, expected: 2"),
        ("set of another attribute", [v1_get(), v1_set(V2_PROPS, name=".driver")], [get_answer],
         "unexpected DLG SET '.driver', expected: '.driver_properties'"),
        ("get of another attribute", [v1_get(".driver_propertiesX")], [],
         "unexpected DLG GET '.driver_propertiesX', expected: '.driver_properties'"),
        ("get in capitals", [v1_get(".DRIVER_PROPERTIES")], [], "unexpected DLG GET '.DRIVER_PROPERTIES'"),
        ("set first", [v1_set(V2_PROPS)], [], "unexpected request 6, expected: 7"),
        ("get twice", [v1_get(), v1_get()], [get_answer], "unexpected request 7, expected: 6"),
        ("status not 0", [v1_msg(DLG_GET, [".driver_properties"], status=5)], [], "client error: 5"),
        ("negative status", [v1_msg(DLG_GET, [".driver_properties"], status=0xFFFFFFFF)], [], "client error: -1"),
        ("second size field wrong", [v1_msg(DLG_GET, [".driver_properties"], second=7)], [],
         "failed to decode request: invalid request size 7, expected: "),
        ("size field smaller than the message", [v1_msg(DLG_GET, [".driver_properties"], size=100)], [],
         "failed to decode request: invalid message size"),
        ("two messages in one write", [v1_get() + v1_set(V2_PROPS)], [], "invalid message size"),
        ("size above 4096", [v1_msg(DLG_GET, [".driver_properties"], strings=[b"p" * 4100])], [],
         "invalid message size"),
        ("size field above 4096", [u32(5000) + u32(4996)], [], "invalid message size 5000"),
        ("message of 8 bytes", [u32(8) + u32(4)], [], "failed to decode UINT32 at message offset 8"),
        ("message of 16 bytes", [u32(16) + u32(12) + u32(0) + u32(7)], [],
         "failed to decode STRING at message offset 16"),
        ("string reference 0", [v1_msg(DLG_GET, [0])], [], "invalid STRING index 0 at offset 16, min: 92"),
        ("string reference past the end", [v1_msg(DLG_GET, [9], strings=[b"ab\0"])], [],
         "invalid STRING index 9 at offset 16, min: 92, max: 95"),
        ("string without its NUL", [v1_msg(DLG_GET, [1], strings=[b".driver_properties"])], [],
         "STRING not terminated at offset 16, index: 1"),
    ]


class DlgV1(AppCase):
    limits = "WorkerThreads = 3\nDlgConnectTimeout = 30\n"
    apps = """
[default]
Allow = 127.0.0.1
[plain]
Command = prog
Server = 127.0.0.1:{sd}
[dp]
DlgPort = {dlg}
AllowDlg = 127.0.0.1
"""

    def prepare(self):
        self.dlg_port = free_port()
        self.params["dlg"] = self.dlg_port

    def connect_dlg(self, timeout=WAIT):
        """The application's connection to the session's DLG port."""
        return self.connect(self.dlg_port, timeout=timeout)

    def application(self, route):
        """A started session's browser and application after the DLG greeting."""
        if route == "start service":
            c, _ = self.start("/plain", b"quinn", PW8.encode())
            p = self.svc.accept()
            self.login_and_start(p)
        else:
            c, _ = self.start("/dp:%d" % self.dlg_port)
            self.wait_log_count(r"waiting for DLG connection on port %d" % self.dlg_port,
                                self.log_count(r"closing session 'dp") + 1)
            p = self.connect_dlg()
        p.dlg_greeting(self)
        return c, p

    def test_driver_properties_exchange(self):
        for route in ("start service", "dlg port"):
            for what, sent, answers, text in v1_cases():
                with self.subTest(route=route, what=what):
                    closing = self.log_count(r"closing session")
                    v2 = self.log_count(r"protocol: DLGv2")
                    c, p = self.application(route)
                    # Each message waits for the answer to the one before.
                    for i, data in enumerate(sent):
                        for piece in (data if isinstance(data, tuple) else (data,)):
                            p.send(piece)
                            time.sleep(0.005 if isinstance(data, tuple) else 0)
                        if i < len(answers):
                            self.assertEqual(p.recv_exact(len(answers[i])), answers[i])
                    if text is None:
                        self.wait_log_count(r"protocol: DLGv2", v2 + 1)
                        self.assertTrue(p.still_open())
                        self.assert_ping_answered(c)
                        # A malformed DLG v2 request ends the session.
                        p.send(BAD_V2)
                        self.assertTrue(p.closed())
                        self.assert_ended(c, closing)
                        self.wait_log(BAD_V2_LOG)
                    else:
                        self.assertTrue(p.closed(), "still open after %s" % what)
                        self.assert_ended(c, closing)
                        self.wait_log(text)
                        self.assertEqual(self.log_count(r"protocol: DLGv2"), v2)
        self.stop_ok()


# ---------------------------------------------------------------- DLG port

class DlgPort(AppCase):
    log_flags = "*2W3S3"
    limits = "WorkerThreads = 3\nDlgConnectTimeout = 3\nCloseTimeout = 1\nMessageTimeout = 3\n"
    apps = """
[dp]
DlgPort = {dp}
AllowDlg = 127.0.0.1
[dpdeny]
DlgPort = {dpdeny}
AllowDlg = All
DenyDlg = 127.0.0.2
[dphttp]
DlgPort = {dphttp}
Allow = 127.0.0.1
[dpopen]
DlgPort = {dpopen}
[dprange]
DlgPort = {dprange}-{dprange_end}
AllowDlg = 127.0.0.0/8
"""

    def prepare(self):
        for name in ("dp", "dpdeny", "dphttp", "dpopen", "dprange"):
            self.params[name] = free_port()
        self.params["dprange_end"] = self.params["dprange"]

    def start_dp(self, name):
        """A session of the application name that has sent START (its port
        may take a moment longer to listen: connect retries)."""
        port = self.params[name]
        waiting = "'%s:%d' waiting for DLG connection on port %d" % (name, port, port)
        before = self.log_count(re.escape(waiting))
        c, f = self.start("/%s:%d" % (name, port))
        self.assertEqual((f["app"], f["known"]), ("%s:%d" % (name, port), 1))
        self.wait_log_count(re.escape(waiting), before + 1)
        return c, port

    def test_application_connects_and_the_port_closes(self):
        for name in ("dp", "dphttp", "dprange"):
            with self.subTest(app=name):
                c, port = self.start_dp(name)
                p = self.connect(port)
                p.dlg_greeting(self)
                self.wait_log("started session '%s:%d'" % (name, port))
                p.v1_handshake(self)
                self.wait_log_count(r"protocol: DLGv2", 1 if name == "dp" else 2 if name == "dphttp" else 3)
                # The listener went with the first connection.
                try:
                    second = self.connect(port, timeout=0)
                except (ConnectionRefusedError, ConnectionResetError):
                    pass
                else:
                    self.assertTrue(second.closed())
                self.assertTrue(p.still_open())
                self.assert_ping_answered(c)
                closing = self.log_count(r"closing session")
                c.send(frame(OP_CLOSE, close_payload(1001)))
                self.assertTrue(p.closed())
                self.wait_log_count(r"closing session", closing + 1)
        self.assertNotIn("WARNING: DLG port", self.log())
        self.stop_ok()

    def test_second_connection_before_the_greeting(self):
        # Two programs race to the port: the first is the application, the
        # second finds no listener.
        c, port = self.start_dp("dp")
        p = self.connect(port)
        self.wait_log_count(r"DLG connection from \S+ accepted", 1)
        try:
            second = self.connect(port, timeout=0)
        except (ConnectionRefusedError, ConnectionResetError):
            pass
        else:
            self.assertTrue(second.closed())
        p.dlg_greeting(self)
        p.v1_handshake(self)
        self.wait_log("protocol: DLGv2")
        self.stop_ok()

    def test_denied_application(self):
        # (app, source address of the application)
        cases = [("dp", "127.0.0.2"), ("dpdeny", "127.0.0.2"), ("dphttp", "127.0.0.3")]
        for name, source in cases:
            with self.subTest(app=name, source=source):
                closing = self.log_count(r"closing session")
                c, port = self.start_dp(name)
                p = self.connect(port, source)
                self.assertTrue(p.closed())
                self.assertTrue(self.srv.wait_for("access denied"))
                self.assertRegex(self.log(), r"DLG connection from (%s|\[::ffff:%s\]):\d+ access denied"
                                 % (re.escape(source), re.escape(source)))
                # Nobody else may take the session's place.
                try:
                    again = self.connect(port, timeout=0)
                except (ConnectionRefusedError, ConnectionResetError):
                    pass
                else:
                    self.assertTrue(again.closed())
                # The browser waited DlgConnectTimeout for its application.
                c.sock.settimeout(WAIT)
                self.assertEqual([f for f in c.frames_to_end() if f[0] == OP_CLOSE],
                                 [(OP_CLOSE, close_payload(1000))])
                self.wait_log_count(r"closing session", closing + 1)
        self.assertNotIn("protocol: DLG", self.log())
        self.stop_ok()

    def test_warning_for_a_port_without_rules(self):
        c, port = self.start_dp("dpopen")
        self.wait_log("WARNING: DLG port %d of 'dpopen:%d'" % (port, port))
        p = self.connect(port, "127.0.0.5")
        p.dlg_greeting(self)
        p.v1_handshake(self)
        self.wait_log("protocol: DLGv2")
        # The browser leaves for good: the application's connection is closed
        # after CloseTimeout.
        c.send(frame(OP_CLOSE, close_payload(1001)))
        self.assertTrue(p.closed())
        # Applications with rules are not warned about.
        for name in ("dp", "dpdeny", "dphttp"):
            c, _ = self.start_dp(name)
            c.close()
        self.wait_log_count(r"closing session", 4)
        self.assertEqual(self.log_count(r"WARNING: DLG port"), 1)
        self.stop_ok()

    def test_first_message_is_not_the_greeting(self):
        # (what, bytes sent, texts for the browser)
        cases = [
            ("start-service reply", sd_msg(u16(0)), [START_FAILED]),
            ("error reply", sd_msg(u16(1) + sd_str("no")), ["no", START_FAILED]),
            ("text", sd_msg(b"HELLO WORLD"), [START_FAILED]),
            ("greeting of another version", sd_msg(b"VX.DLG\x01\x01"), [START_FAILED]),
            ("greeting cut short", sd_msg(b"VX.DLG\x01"), [START_FAILED]),
            ("DLG v1 GET in a message", sd_msg(v1_get()), [START_FAILED]),
            ("513 bytes", sd_msg(DLG_GREETING + bytes(505)), [START_FAILED]),
            # The greeting is one message on its own; the application waits
            # for its answer before DLG v1.
            ("greeting with a GET behind it", sd_msg(DLG_GREETING) + v1_get(), [START_FAILED]),
            # The greeting never completes: DlgConnectTimeout ends the wait.
            ("DLG v1 GET", v1_get(), []),
        ]
        for what, data, texts in cases:
            with self.subTest(what=what):
                c, port = self.start_dp("dp")
                p = self.connect(port)
                p.send(data)
                self.assertTrue(p.closed())
                self.assert_browser_gets(c, texts, 1000)
        self.assertNotIn("protocol: DLG", self.log())
        self.stop_ok()

    def refused(self, port):
        """True once nothing listens on the port any more."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
            except ConnectionRefusedError:
                return True
            s.close()
            time.sleep(0.05)
        return False

    def test_port_closes_with_the_session(self):
        # The session ends before any application came: its port goes with it.
        for how in ("cut", "CLOSE 1000", "CLOSE 1001", "DlgConnectTimeout"):
            with self.subTest(how=how):
                closing = self.log_count(r"closing session")
                c, port = self.start_dp("dp")
                if how == "cut":
                    c.sock.shutdown(socket.SHUT_RDWR)
                    c.close()
                elif how != "DlgConnectTimeout":
                    c.send(frame(OP_CLOSE, close_payload(int(how[-4:]))))
                else:
                    self.assert_ended(c, closing)
                self.wait_log_count(r"closing session", closing + 1)
                self.assertTrue(self.refused(port))
        self.stop_ok()

    def test_application_racing_the_end_of_the_session(self):
        # The application connects just when the browser leaves: the session
        # takes the connection or ends first; either way nothing stays behind.
        # (A greeting that comes in time starts the application, which then
        # lives until MessageTimeout: see BrowserLeavesForGood.)
        port = self.params["dp"]
        for i in range(150):
            closing = self.log_count(r"closing session")
            try:
                c, _ = self.start_dp("dp")
                if i % 3 == 0:
                    p = self.connect(port)
                    c.send(frame(OP_CLOSE, close_payload(1001)))
                else:
                    # The browser's goodbye first, the application right
                    # behind it (or too late: nothing listens any more).
                    c.send(frame(OP_CLOSE, close_payload(1001)))
                    try:
                        p = self.connect(port, timeout=0)
                    except (ConnectionRefusedError, ConnectionResetError):
                        # Nothing listens any more, or the listener closed
                        # with the connection still in its queue.
                        p = None
                if p and i % 3 == 2:
                    try:
                        p.send(sd_msg(DLG_GREETING))
                    except (ConnectionResetError, BrokenPipeError):
                        pass  # the server closed it first
                if p:
                    self.assertTrue(p.closed(), "round %d: still open\n%s" % (i, self.log()[-3000:]))
                self.wait_log_count(r"closing session", closing + 1)
            except (OSError, EOFError) as e:
                code = self.srv.stop()
                self.fail("round %d: %r; the server's exit code: %r\n%s" % (i, e, code, self.log()[-1500:]))
            if p:
                p.close()
            c.close()
        self.assertTrue(self.refused(port))
        self.stop_ok()

    def test_port_in_use(self):
        port = self.params["dp"]
        taken = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        self.addCleanup(taken.close)
        taken.bind(("::", port))
        taken.listen(1)
        c, _ = self.start("/dp:%d" % port)
        self.assert_browser_gets(c, [START_FAILED], 1002)
        self.wait_log("Failed to setup DLG:%d listen socket" % port)
        self.wait_log("closing session 'dp:%d'" % port)
        taken.close()
        # Once free the port serves the next session.
        c, _ = self.start_dp("dp")
        p = self.connect(port)
        p.dlg_greeting(self)
        self.stop_ok()


class DlgPortTimers(AppCase):
    """The browser's connection waits DlgConnectTimeout for the application,
    and has no timer once the application is there."""

    limits = "WorkerThreads = 3\nDlgConnectTimeout = 2\nMessageTimeout = 30\n"
    apps = """
[dp]
DlgPort = {dlg}
AllowDlg = 127.0.0.1
"""

    def prepare(self):
        self.params["dlg"] = free_port()

    def test_no_timer_after_the_greeting(self):
        port = self.params["dlg"]
        c, _ = self.start("/dp:%d" % port)
        self.wait_log("waiting for DLG connection on port %d" % port)
        p = self.connect(port)
        p.dlg_greeting(self)
        p.v1_handshake(self)
        # Longer than DlgConnectTimeout, and the browser is still served.
        time.sleep(3)
        self.assert_ping_answered(c)
        self.assertTrue(p.still_open())
        self.assertNotIn("timed out", self.log())
        self.stop_ok()


class Shutdown(AppCase):
    apps = """
[default]
Allow = 127.0.0.1
Server = 127.0.0.1:{sd}
[plain]
Command = prog
[dp]
DlgPort = {dlg}
AllowDlg = 127.0.0.1
"""

    def prepare(self):
        self.params["dlg"] = free_port()

    def test_stop_with_sessions_in_every_stage(self):
        port = self.params["dlg"]
        # One session waits for its login, one runs DLG v2, one waits at its
        # DLG port, one's application is between greeting and DLG v1.
        a, _ = self.start("/plain", b"zoe", PW8.encode())
        pa = self.svc.accept()
        pa.expect_startup(self)
        pa.greet()
        pa.recv_request()
        b, _, pb = self.launch()
        c, _ = self.start("/dp:%d" % port)
        self.wait_log("waiting for DLG connection on port %d" % port)
        d, _, pd = self.launch(v1=False)
        self.srv.proc.send_signal(signal.SIGTERM)
        for browser in (a, b, c, d):
            self.assertEqual([f for f in browser.frames_to_end() if f[0] == OP_CLOSE],
                             [(OP_CLOSE, close_payload(1001))])
        for peer in (pa, pb, pd):
            self.assertTrue(peer.closed())
        self.assertEqual(self.srv.stop(), 0, self.log()[-3000:])
        self.assertEqual(self.log_count(r"shutting down session"), 4)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=WAIT).close()


# ---------------------------------------------------------------- resume after the start

RESUME_APPS = """
[default]
Allow = 127.0.0.1
Server = 127.0.0.1:{sd}
[plain]
Command = prog
[dp]
DlgPort = {dlg}
AllowDlg = 127.0.0.1
"""


class ResumeAfterStart(AppCase):
    limits = "WorkerThreads = 3\nReconnectTimeout = 30\n"
    apps = RESUME_APPS

    def prepare(self):
        self.params["dlg"] = free_port()

    def resume(self, cookie, sid, path="/plain"):
        c = self.open(path, token="%s.%s" % (TOKEN, sid), headers={"Cookie": "%s=%s" % (COOKIE, cookie)})
        return c, session_start(c.recv_message())

    def test_cut_connection_then_resume(self):
        a, fa, p = self.launch()
        self.assertEqual(fa["reconnect"], 30)
        cookie = a.cookie()
        self.cut(a)
        self.assertTrue(p.still_open())
        b, fb = self.resume(cookie, fa["sid"])
        self.assertEqual(b.cookie(), cookie)
        # The session is the same; it has started, so it is a resumed one
        # with its credentials known and no login request.
        self.assertEqual((fb["kind"], fb["sid"], fb["tag"], fb["app"], fb["known"]),
                         (2, fa["sid"], fa["tag"], "plain", 1))
        self.wait_log("resuming session 'plain'")
        self.assert_ping_answered(b)
        self.assertTrue(p.still_open())
        self.assertNotIn("closing session", self.log())
        # Cut again, and again resumed; then the application ends the session.
        b.close()
        c, fc = self.resume(cookie, fa["sid"])
        self.assertEqual((fc["kind"], fc["sid"]), (2, fa["sid"]))
        self.assert_ping_answered(c)
        p.send(BAD_V2)
        self.assert_ended(c, 0)
        self.stop_ok()

    def test_resume_replaces_a_live_connection(self):
        a, fa, p = self.launch()
        b, fb = self.resume(a.cookie(), fa["sid"])
        self.assertEqual((fb["kind"], fb["sid"]), (2, fa["sid"]))
        # 4001, not the 1001 of a shutdown: the page knows it was taken over.
        self.assert_ends_with(a, [(OP_CLOSE, close_payload(4001))])
        self.assert_ping_answered(b)
        self.assertTrue(p.still_open())
        self.stop_ok()

    def test_resume_of_a_dlg_port_session(self):
        port = self.params["dlg"]
        a, fa = self.start("/dp:%d" % port)
        self.wait_log("waiting for DLG connection")
        p = self.connect(port)
        p.dlg_greeting(self)
        p.v1_handshake(self)
        self.wait_log("protocol: DLGv2")
        cookie = a.cookie()
        a.close()
        b, fb = self.resume(cookie, fa["sid"], "/dp:%d" % port)
        self.assertEqual((fb["kind"], fb["sid"], fb["known"]), (2, fa["sid"], 1))
        self.assert_ping_answered(b)
        self.assertTrue(p.still_open())
        self.stop_ok()

    @unittest.skipIf(websockets is None, "python3-websockets is not installed")
    def test_resume_with_a_standard_client(self):
        a, fa, p = self.launch()
        cookie = a.cookie()
        self.cut(a)

        async def go():
            async with websockets.connect("ws://127.0.0.1:%d/plain" % self.port,
                                          subprotocols=["%s.%s" % (TOKEN, fa["sid"])],
                                          extra_headers={"Cookie": "%s=%s" % (COOKIE, cookie)},
                                          ping_interval=None, compression=None, open_timeout=WAIT,
                                          close_timeout=WAIT) as ws:
                self.assertEqual(ws.subprotocol, "%s.%s" % (TOKEN, fa["sid"]))
                f = session_start(await ws.recv())
                await asyncio.wait_for(await ws.ping(b"again"), WAIT)
                # The application ends; the server closes the browser's side.
                p.send(BAD_V2)
                with self.assertRaises(websockets.ConnectionClosed):
                    await ws.recv()
                return f, ws.close_code

        f, code = asyncio.run(asyncio.wait_for(go(), 3 * WAIT))
        self.assertEqual((f["kind"], f["sid"], f["tag"], code), (2, fa["sid"], fa["tag"], 1000))
        self.assertTrue(p.closed())
        self.stop_ok()


class BrowserLeavesForGood(AppCase):
    """CLOSE 1001 from the browser ends a started session: its application's
    connection is given CloseTimeout to go, then closed."""

    limits = "WorkerThreads = 3\nCloseTimeout = 2\nMessageTimeout = 60\n"
    apps = RESUME_APPS

    def prepare(self):
        self.params["dlg"] = free_port()

    def leave(self, c):
        local = c.sock.getsockname()[1]
        c.send(frame(OP_CLOSE, close_payload(1001)))
        self.wait_log("WS 127.0.0.1:%d closed" % local)

    def test_silent_application_is_closed(self):
        for v1 in (True, False):
            with self.subTest(dlg_v2=v1):
                closing = self.log_count(r"closing session")
                c, _, p = self.launch(v1=v1)
                self.leave(c)
                self.assertTrue(p.closed())
                self.wait_log_count(r"closing session", closing + 1)
        self.stop_ok()

    def test_talking_application_is_closed_too(self):
        c, _, p = self.launch(v1=False)
        self.leave(c)
        p.send(v1_get())
        p.recv_exact(len(v1_get_answer(V1_PROPS)))
        p.send(v1_set(V2_PROPS))
        p.recv_exact(len(V1_SET_ANSWER))
        # CloseTimeout is 2 seconds; MessageTimeout would be 60.
        self.assertTrue(p.closed(8))
        self.wait_log("closing session 'plain'")
        self.stop_ok()


class AbandonedSession(AppCase):
    limits = "WorkerThreads = 3\nReconnectTimeout = 2\n"
    apps = RESUME_APPS

    def prepare(self):
        self.params["dlg"] = free_port()

    def test_session_ends_when_the_browser_stays_away(self):
        a, fa, p = self.launch()
        self.assertEqual(fa["reconnect"], 2)
        cookie = a.cookie()
        a.close()
        # The server closes the application's connection after the wait.
        self.assertTrue(p.closed())
        self.wait_log("closing session 'plain'")
        # The session is gone: naming it starts a new one.
        c = self.open("/plain", token="%s.%s" % (TOKEN, fa["sid"]), headers={"Cookie": "%s=%s" % (COOKIE, cookie)})
        f = session_start(c.recv_message())
        self.assertEqual(f["kind"], 1)
        self.assertNotEqual(f["sid"], fa["sid"])
        self.stop_ok()

    def test_browser_back_in_time(self):
        a, fa, p = self.launch()
        cookie = a.cookie()
        self.cut(a)
        b = self.open("/plain", token="%s.%s" % (TOKEN, fa["sid"]), headers={"Cookie": "%s=%s" % (COOKIE, cookie)})
        fb = session_start(b.recv_message())
        self.assertEqual((fb["kind"], fb["sid"]), (2, fa["sid"]))
        # The wait has stopped: the session outlives the reconnect timeout.
        self.assertTrue(p.still_open(3.5))
        self.assert_ping_answered(b)
        self.assertNotIn("closing session", self.log())
        self.stop_ok()


class NoReconnect(AppCase):
    limits = "WorkerThreads = 3\nReconnectTimeout = 0\n"
    apps = RESUME_APPS

    def prepare(self):
        self.params["dlg"] = free_port()

    def test_session_ends_at_once(self):
        for how in ("socket closed", "CLOSE 1000"):
            with self.subTest(how=how):
                closing = self.log_count(r"closing session")
                a, fa, p = self.launch()
                self.assertEqual(fa["reconnect"], 0)
                if how == "socket closed":
                    a.close()
                else:
                    a.send(frame(OP_CLOSE, close_payload(1000)))
                self.assertTrue(p.closed())
                self.wait_log_count(r"closing session", closing + 1)
        self.stop_ok()


# ---------------------------------------------------------------- the login cache

class LoginCache(AppCase):
    limits = "WorkerThreads = 3\nLoginCacheMax = 2\n"
    apps = """
[default]
Allow = 127.0.0.1
Server = 127.0.0.1:{sd}
SaveLogin = 1
[ledger]
Command = prog
[ledger2]
Command = prog2
[elsewhere]
Command = prog
Server = localhost:{sd}
[fixed]
Command = prog
Login = rita
[other]
Command = prog
Server = 127.0.0.1:{sd2}
"""

    def prepare(self):
        self.svc2 = ScriptedService()
        self.addCleanup(self.svc2.close)
        self.params["sd2"] = self.svc2.port

    def start_with(self, c, login, password, save=1, svc=None):
        c.send(frame(OP_BINARY, start_message(login=login, password=password, save=save)))
        p = (svc or self.svc).accept()
        p.expect_startup(self)
        p.greet(b"lc")
        code, f = p.recv_request()
        self.assertEqual(code, REQ_LOGIN)
        return p, (f.str(), f.str())

    def finish(self, p):
        p.ok()
        self.assertEqual(p.recv_request()[0], REQ_START)
        p.dlg_greeting(self)
        p.v1_handshake(self)

    def test_second_session_of_the_browser_knows_the_login(self):
        a, fa = self.open_session("/ledger")
        self.assertEqual(fa["known"], 0)
        p, sent = self.start_with(a, b"rita", b"s3cret-R")
        self.assertEqual(sent, ("rita", enciphered(b"lc", "s3cret-R")))
        self.finish(p)
        cookie = {"Cookie": "%s=%s" % (COOKIE, a.cookie())}
        # (path, same browser, credentials known)
        cases = [
            ("/ledger", True, 1),
            ("/ledger2", True, 1),     # another application of the same start service
            ("/elsewhere", True, 0),   # another start service name
            ("/fixed", True, 1),       # its Login is the remembered one
            ("/ledger", False, 0),     # another browser
        ]
        for path, same, known in cases:
            with self.subTest(path=path, same_browser=same):
                c = self.open(path, headers=cookie if same else None)
                f = session_start(c.recv_message())
                self.assertEqual((f["known"], f["tag"] == fa["tag"]), (known, same))
                if known:
                    # No LOGIN REQUEST; START without credentials logs in with
                    # the remembered ones.
                    self.assertTrue(nothing_sent(c))
                    q, sent = self.start_with(c, b"", b"")
                    self.assertEqual(sent, ("rita", enciphered(b"lc", "s3cret-R")))
                    self.finish(q)
                else:
                    self.assertEqual(Reader(c.recv_message()).u(), 4)
                c.close()
        self.stop_ok()

    def test_what_is_not_remembered(self):
        # (what, login, password, save flag, the start succeeds)
        cases = [
            ("save flag 0", b"sam", b"pw-sam-1", 0, True),
            ("start refused", b"sam", b"pw-sam-2", 1, False),
        ]
        for what, login, password, save, succeeds in cases:
            with self.subTest(what=what):
                a, _ = self.open_session("/ledger")
                p, _ = self.start_with(a, login, password, save)
                if succeeds:
                    self.finish(p)
                else:
                    p.refuse("Login incorrect.")
                    a.frames_to_end()
                b = self.open("/ledger", headers={"Cookie": "%s=%s" % (COOKIE, a.cookie())})
                f = session_start(b.recv_message())
                self.assertEqual(f["known"], 0)
                self.assertEqual(Reader(b.recv_message()).u(), 4)
        self.stop_ok()

    def test_new_password_replaces_the_remembered_one(self):
        a, _ = self.open_session("/ledger")
        p, _ = self.start_with(a, b"tom", b"pw-tom-1")
        self.finish(p)
        cookie = {"Cookie": "%s=%s" % (COOKIE, a.cookie())}
        b = self.open("/ledger", headers=cookie)
        self.assertEqual(session_start(b.recv_message())["known"], 1)
        # A new password given by the browser replaces the remembered one.
        q, sent = self.start_with(b, b"tom", b"pw-tom-2")
        self.assertEqual(sent, ("tom", enciphered(b"lc", "pw-tom-2")))
        self.finish(q)
        c = self.open("/ledger", headers=cookie)
        self.assertEqual(session_start(c.recv_message())["known"], 1)
        r, sent = self.start_with(c, b"", b"")
        self.assertEqual(sent, ("tom", enciphered(b"lc", "pw-tom-2")))
        self.finish(r)
        self.stop_ok()


    def test_oldest_login_goes_first(self):
        # Three start services (by their Server text), two remembered logins.
        a, _ = self.open_session("/ledger")
        cookie = {"Cookie": "%s=%s" % (COOKIE, a.cookie())}
        for path, login, svc in [("/ledger", b"una", self.svc), ("/elsewhere", b"una", self.svc),
                                 ("/other", b"una", self.svc2)]:
            c = a if path == "/ledger" else self.open(path, headers=cookie)
            if c is not a:
                self.assertEqual(session_start(c.recv_message())["known"], 0)
                self.assertEqual(Reader(c.recv_message()).u(), 4)
            p, _ = self.start_with(c, login, b"pw-" + path[1:].encode(), svc=svc)
            self.finish(p)
        for path, known in [("/ledger", 0), ("/elsewhere", 1), ("/other", 1)]:
            with self.subTest(path=path):
                c = self.open(path, headers=cookie)
                self.assertEqual(session_start(c.recv_message())["known"], known)
        self.stop_ok()

    def test_start_without_saving_forgets_the_login(self):
        a, _ = self.open_session("/ledger")
        cookie = {"Cookie": "%s=%s" % (COOKIE, a.cookie())}
        p, _ = self.start_with(a, b"vic", b"pw-vic-1")
        self.finish(p)
        b = self.open("/ledger2", headers=cookie)
        self.assertEqual(session_start(b.recv_message())["known"], 1)
        # Credentials given again, but not to be saved: the start service's
        # remembered login is dropped.
        q, sent = self.start_with(b, b"vic", b"pw-vic-2", save=0)
        self.assertEqual(sent, ("vic", enciphered(b"lc", "pw-vic-2")))
        self.finish(q)
        c = self.open("/ledger", headers=cookie)
        self.assertEqual(session_start(c.recv_message())["known"], 0)
        self.stop_ok()


if __name__ == "__main__":
    unittest.main()

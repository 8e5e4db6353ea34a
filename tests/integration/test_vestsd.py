"""vestsd, the start service, run for real with a private configuration and
users file, and driven by a scripted client that speaks the wire format the
web dialog server speaks: the startup message and the challenge, TLS, the
logins, the program start with the inherited connection, every refusal,
bad lengths and the log."""

import json
import os
import pwd
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import textwrap
import time
import unittest

VESTSD = os.environ.get("VESTSD", "")
DES_TOOL = os.environ.get("VX_DES_TOOL", "")
SOURCE_DIR = os.environ.get("VX_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
PYTHON = "/usr/bin/python3"

# Test users and their crypt(3) hashes (made with mkpasswd from Debian's whois).
PASSWORDS = {"alice": "correct horse", "bob": "12345678", "erin": "sha pass", "umlaut": "\u00fcmlaut\u20ac"}
USERS = """\
# test users
alice:$y$j9T$wP6Q4S00GudYnzBIYkisI1$HFkKx9Yk4hrLZEudEQX8jaIEvXaU0k3GG900wJhe.Q1:staff, dev
bob:$y$j9T$26.kuzNQZhcKUKOgUUmSO1$gTcWoysWx.sIzzSPtyNJig7XBNnPw.14.VDLoMbkIv4
erin:$6$4o.si5/acCeeMzY5$ha6oRf9C.GeuOyBZuS9YYHCQPOK7TO.osmx3B8yJrnYQIiRJsYytdYseEZl8FihRYir4aZnW/MaOX7KYMI4vK0:ops
umlaut:$y$j9T$hPd/T72u6Lh6ha3K5U3B5.$1idop56TMMmFfjdvAEelAFNAT1ZeAFzYjJeI6USBLJ8:
locked:!$y$j9T$wP6Q4S00GudYnzBIYkisI1$HFkKx9Yk4hrLZEudEQX8jaIEvXaU0k3GG900wJhe.Q1:staff
alice:$y$j9T$26.kuzNQZhcKUKOgUUmSO1$gTcWoysWx.sIzzSPtyNJig7XBNnPw.14.VDLoMbkIv4:second
"""
# A user with more groups than one reply of 8192 bytes can carry (password
# as bob's).
MANY_GROUPS = ["g%03d" % i for i in range(1500)]
USERS += "many:$y$j9T$26.kuzNQZhcKUKOgUUmSO1$gTcWoysWx.sIzzSPtyNJig7XBNnPw.14.VDLoMbkIv4:%s\n" % ",".join(MANY_GROUPS)
PASSWORDS["many"] = PASSWORDS["bob"]

# The started program: reports what it got (argument vector, environment,
# working directory, open descriptors) over the descriptor named by
# VX_DLG_FD, after the DLG greeting and the server's answer to it.
APP = r'''
import json, os, struct, sys

fd = int(os.environ["VX_DLG_FD"])

def send(payload):
    data = struct.pack(">I", len(payload)) + payload
    while data:
        data = data[os.write(fd, data):]

def recv_exact(n):
    data = b""
    while len(data) < n:
        chunk = os.read(fd, n - len(data))
        if not chunk:
            sys.exit(3)
        data += chunk
    return data

send(b"VX.DLG\x01\x00")
answer = recv_exact(struct.unpack(">I", recv_exact(4))[0])
with open("/proc/self/environ", "rb") as f:
    env = [e.decode("utf-8", "replace") for e in f.read().split(b"\0") if e]
with open("/proc/self/cmdline", "rb") as f:
    argv = [a.decode("utf-8", "replace") for a in f.read().split(b"\0")[:-1]]
fds = []
for n in range(0, 1024):
    try:
        os.fstat(n)
        fds.append(n)
    except OSError:
        pass
report = {"argv": argv, "env": env, "cwd": os.getcwd(), "fds": fds, "answer": answer.hex(),
          "stdin": os.readlink("/proc/self/fd/0"), "pid": os.getpid()}
send(json.dumps(report).encode())
'''

TLS_REQ, LOGIN, LOGIN_GROUPS, START = 2, 10, 12, 23
DLG_GREETING = b"VX.DLG\x01\x00"


def require():
    if not VESTSD or not os.access(VESTSD, os.X_OK):
        raise unittest.SkipTest("VESTSD does not name the vestsd program")
    if not DES_TOOL or not os.access(DES_TOOL, os.X_OK):
        raise unittest.SkipTest("VX_DES_TOOL does not name the des_tool program")


def encipher(challenge, password):
    """The enciphered password, as the server computes it (same source)."""
    line = "e %s %s\n" % (challenge.encode().hex() or "-", password.encode().hex() or "-")
    out = subprocess.run([DES_TOOL], input=line, capture_output=True, text=True, timeout=30, check=True)
    return out.stdout.strip()


# ---------------------------------------------------------------- wire format

def u16(v):
    return struct.pack(">H", v)


def string(s):
    b = s.encode() if isinstance(s, str) else s
    return u16(len(b) + 1) + b + b"\0"


def message(payload):
    return struct.pack(">I", len(payload)) + payload


def startup_payload(platform="WIN32/Ix86", charset="ISO8859/1", magic=b"VX.VESTD"):
    return magic + u16(5) + u16(1234) + string(platform) + string(charset)


def start_payload(start_dir, command, env):
    p = u16(START) + string(start_dir) + string("") + u16(len(command))
    for w in command:
        p += string(w)
    p += u16(len(env))
    for e in env:
        p += string(e)
    return p


class Reply:
    """A parsed reply: status, then the error text, or the fields of a
    successful reply (challenge or groups)."""

    def __init__(self, payload, groups=False, challenge=False):
        self.raw = payload
        self.status = struct.unpack(">H", payload[:2])[0]
        self.text = None
        self.challenge = None
        self.groups = None
        off = 2
        if self.status != 0:
            self.text, off = read_string(payload, off)
        elif challenge:
            self.challenge, off = read_string(payload, off)
        elif groups:
            n = struct.unpack(">H", payload[off:off + 2])[0]
            off += 2
            self.groups = []
            for _ in range(n):
                g, off = read_string(payload, off)
                self.groups.append(g)
        if off != len(payload):
            raise AssertionError("reply has %d bytes after its fields: %r" % (len(payload) - off, payload))


def read_string(b, off):
    n = struct.unpack(">H", b[off:off + 2])[0]
    if n == 0 or b[off + 2 + n - 1] != 0:
        raise AssertionError("bad string in reply %r" % b)
    return b[off + 2:off + 2 + n - 1].decode(), off + 2 + n


class Client:
    """One connection to vestsd, plain or (after tls()) over TLS."""

    def __init__(self, port, timeout=20):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.challenge = None

    def close(self):
        self.sock.close()

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, payload):
        self.sock.sendall(message(payload))

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def recv(self):
        head = self.recv_exact(4)
        if head is None:
            return None
        n = struct.unpack(">I", head)[0]
        return self.recv_exact(n) if n else b""

    def reply(self, **kw):
        payload = self.recv()
        if payload is None:
            raise AssertionError("connection closed instead of a reply")
        return Reply(payload, **kw)

    def closed(self):
        """True when the service closed the connection (nothing more comes)."""
        try:
            return self.sock.recv(1) == b""
        except (ConnectionResetError, ssl.SSLError):
            return True

    def greet(self, **kw):
        self.send(startup_payload(**kw))
        r = self.reply(challenge=True)
        self.challenge = r.challenge
        return r

    def login(self, user, password, groups=False, enciphered=None):
        code = LOGIN_GROUPS if groups else LOGIN
        enc = enciphered if enciphered is not None else encipher(self.challenge, password)
        self.send(u16(code) + string(user) + string(enc))
        return self.reply(groups=groups)

    def tls(self, cafile):
        self.send(u16(TLS_REQ))
        r = self.reply()
        if r.status != 0:
            return r
        ctx = ssl.create_default_context(cafile=cafile)
        self.sock = ctx.wrap_socket(self.sock, server_hostname="localhost")
        return r


# ---------------------------------------------------------------- the service

def make_cert(directory):
    key = os.path.join(directory, "vestsd.key")
    crt = os.path.join(directory, "vestsd.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt,
                    "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return crt, key


class Service:
    """vestsd in the background with a configuration in a private directory;
    its log (standard error) is collected in a file."""

    def __init__(self, root, service_items="", programs=None, users=USERS, config_text=None):
        self.root = root
        if programs is None:
            programs = [PYTHON]
        self.users_path = os.path.join(root, "vestsd.users")
        with open(self.users_path, "w") as f:
            f.write(users)
        os.chmod(self.users_path, 0o600)
        self.cfg = os.path.join(root, "vestsd.cfg")
        with open(self.cfg, "w") as f:
            if config_text is not None:
                f.write(config_text)
            else:
                f.write("[Service]\nListen = 127.0.0.1:0\nLogFile = console\nLogFlags = *3\n")
                f.write(textwrap.dedent(service_items))
                f.write("\n[Programs]\n")
                for p in programs:
                    f.write("Program = %s\n" % p)
        fd, self.errpath = tempfile.mkstemp(prefix="vestsd-log-", dir=root)
        self.errfile = os.fdopen(fd, "wb")
        self.proc = subprocess.Popen([VESTSD, "-c", self.cfg], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.errfile, cwd=root)
        self.port = None

    def log(self):
        with open(self.errpath, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, pattern, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            m = re.search(pattern, self.log())
            if m:
                return m
            if self.proc.poll() is not None:
                return re.search(pattern, self.log())
            time.sleep(0.05)
        return None

    def started(self):
        m = self.wait_for(r"listening on 127\.0\.0\.1:(\d+)")
        if m:
            self.port = int(m.group(1))
        return m is not None

    def client(self):
        return Client(self.port)

    def stop(self, sig=signal.SIGTERM, timeout=20):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def close(self):
        """Ends the service; fails when a sanitizer reported anything."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.errfile.close()
        log = self.log()
        for mark in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer"):
            if mark in log:
                raise AssertionError("sanitizer report in the vestsd log:\n" + log)


class VestsdTest(unittest.TestCase):
    service_items = ""
    tls = False

    @classmethod
    def setUpClass(cls):
        require()
        cls.root = tempfile.mkdtemp(prefix="vestsd-it-")
        cls.app = os.path.join(cls.root, "app.py")
        with open(cls.app, "w") as f:
            f.write(APP)
        cls.workdir = os.path.join(cls.root, "work dir")
        os.mkdir(cls.workdir)
        items = cls.service_items
        if cls.tls:
            cls.cert, key = make_cert(cls.root)
            items += "TLSCertChainFile = vestsd.pem\nTLSCertKeyFile = vestsd.key\n"
        # Listed, but missing or no program.
        cls.missing_program = os.path.join(cls.root, "missing-program")
        cls.svc = Service(cls.root, items, programs=[PYTHON, cls.missing_program, cls.app])
        if not cls.svc.started():
            log = cls.svc.log()
            cls.svc.close()
            raise AssertionError("vestsd did not start:\n" + log)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.svc.stop()
            cls.svc.close()
        finally:
            shutil.rmtree(cls.root, ignore_errors=True)

    def client(self):
        c = self.svc.client()
        self.addCleanup(c.close)
        return c

    def logged_in(self, user="alice", tls=False):
        c = self.client()
        self.assertEqual(c.greet().status, 0)
        if tls:
            self.assertEqual(c.tls(self.cert).status, 0)
        self.assertEqual(c.login(user, PASSWORDS[user]).status, 0)
        return c

    def assertRefused(self, c, reply, status, text):
        self.assertEqual((reply.status, reply.text), (status, text))
        self.assertTrue(c.closed(), "connection still open after a refusal")

    def run_app(self, c, command_tail=(), env=("LC_ALL=C.UTF-8", "A=1", "B=two words", "EMPTY="), start_dir=None):
        """STARTs the test program and plays the server's part of the DLG
        greeting; the program's report."""
        start_dir = self.workdir if start_dir is None else start_dir
        c.send(start_payload(start_dir, [PYTHON, self.app] + list(command_tail), list(env)))
        greeting = c.recv()
        self.assertEqual(greeting, DLG_GREETING)
        c.send(DLG_GREETING)
        report = c.recv()
        self.assertIsNotNone(report, self.svc.log())
        return json.loads(report)


class Conversation(VestsdTest):
    def test_greeting_gives_a_fresh_challenge(self):
        seen = set()
        for _ in range(3):
            c = self.client()
            r = c.greet()
            self.assertEqual(r.status, 0)
            self.assertRegex(r.challenge, r"^[A-Za-z0-9]{16}$")
            seen.add(r.challenge)
        self.assertEqual(len(seen), 3)

    def test_startup_message_size_limit(self):
        # Fields of 8 + 2 + 2 + 12 bytes and a platform string of n characters
        # (n + 3 bytes): 485 characters make exactly 512 bytes.
        c = self.client()
        payload = startup_payload(platform="P" * 485)
        self.assertEqual(len(payload), 512)
        self.assertEqual(c.greet(platform="P" * 485).status, 0)
        c = self.client()
        payload = startup_payload(platform="P" * 486)
        self.assertEqual(len(payload), 513)
        c.send(payload)
        self.assertRefused(c, c.reply(), 1, "Startup message too long.")

    def test_bad_startup_messages(self):
        good = startup_payload()
        cases = [
            ("bad magic", startup_payload(magic=b"VX.VESTE"), "Protocol mismatch."),
            ("magic in lower case", startup_payload(magic=b"vx.vestd"), "Protocol mismatch."),
            ("shorter than the magic", b"VX.VE", "Protocol mismatch."),
            ("empty", b"", "Protocol mismatch."),
            ("no fields after the magic", b"VX.VESTD", "Malformed message."),
            ("string length past the end", good[:-1], "Malformed message."),
            ("string without its zero byte", good[:-1] + b"X", "Malformed message."),
            ("string length 0", good[:12] + u16(0) + string("ISO8859/1"), "Malformed message."),
            ("zero byte inside a string", good[:12] + u16(4) + b"A\0B\0" + string("ISO8859/1"),
             "Malformed message."),
            ("bytes after the fields", good + b"\0", "Malformed message."),
        ]
        for what, payload, text in cases:
            with self.subTest(what):
                c = self.client()
                c.send(payload)
                self.assertRefused(c, c.reply(), 1, text)

    def test_bad_requests(self):
        cases = [
            ("empty request", b"", "Malformed message."),
            ("one byte", b"\0", "Malformed message."),
            ("unknown request", u16(99), "Unknown request."),
            ("greeting again", startup_payload(), "Unknown request."),
            ("login without password", u16(LOGIN) + string("alice"), "Malformed message."),
            ("login with bytes after", u16(LOGIN) + string("alice") + string("00") + b"x", "Malformed message."),
            ("TLS with a field", u16(TLS_REQ) + u16(0), "Malformed message."),
            ("start with fewer commands than counted",
             u16(START) + string("") + string("") + u16(2) + string(PYTHON) + u16(0), "Malformed message."),
            ("start without environment count", u16(START) + string("") + string("") + u16(1) + string(PYTHON),
             "Malformed message."),
        ]
        for what, payload, text in cases:
            with self.subTest(what):
                c = self.client()
                c.greet()
                c.send(payload)
                self.assertRefused(c, c.reply(), 1, text)

    def test_message_length_limit(self):
        # The length is refused before any payload is read.
        c = self.client()
        c.greet()
        c.send_raw(struct.pack(">I", 65537))
        self.assertRefused(c, c.reply(), 1, "Message too long.")
        c = self.client()
        c.greet()
        c.send_raw(struct.pack(">I", 0xFFFFFFFF))
        self.assertRefused(c, c.reply(), 1, "Message too long.")

    def test_largest_message_is_read(self):
        # 65536 bytes: a start request of that size is read whole and judged
        # (here: refused before login).
        c = self.client()
        c.greet()
        head = u16(START) + string("") + string("") + u16(1)
        tail = u16(0)
        filler = 65536 - len(head) - len(tail) - 3
        payload = head + string("/" + "x" * (filler - 1)) + tail
        self.assertEqual(len(payload), 65536)
        c.send(payload)
        self.assertRefused(c, c.reply(), 4, "Not logged in.")

    def test_message_cut_short_gets_no_reply(self):
        c = self.client()
        c.greet()
        c.send_raw(struct.pack(">I", 100) + b"\0\x0a")
        c.sock.shutdown(socket.SHUT_WR)
        self.assertTrue(c.closed())

    def test_logins(self):
        cases = [
            # user, password sent, groups request, status, error text, groups answered
            ("alice", "correct horse", False, 0, None, None),
            ("alice", "correct horse", True, 0, None, ["staff", "dev"]),
            ("bob", "12345678", True, 0, None, []),          # 8 characters: two cipher blocks
            ("erin", "sha pass", True, 0, None, ["ops"]),    # a SHA-512 crypt hash
            ("umlaut", PASSWORDS["umlaut"], True, 0, None, []),
            ("alice", "correct horsE", False, 3, "Login incorrect.", None),
            ("alice", "", False, 3, "Login incorrect.", None),
            ("alice", "12345678", False, 3, "Login incorrect.", None),  # the later alice line does not count
            ("bob", "1234567", True, 3, "Login incorrect.", None),
            ("mallory", "correct horse", False, 3, "Login incorrect.", None),
            ("locked", "correct horse", False, 3, "Login incorrect.", None),
            ("", "correct horse", False, 3, "Login incorrect.", None),
            ("alice:x", "correct horse", False, 3, "Login incorrect.", None),
            ("# test users", "", False, 3, "Login incorrect.", None),
        ]
        for user, password, groups, status, text, group_list in cases:
            with self.subTest(user=user, password=password, groups=groups):
                c = self.client()
                c.greet()
                r = c.login(user, password, groups=groups)
                self.assertEqual((r.status, r.text, r.groups), (status, text, group_list))
                if status:
                    self.assertTrue(c.closed())

    def test_group_list_fits_the_servers_receive_buffer(self):
        c = self.client()
        c.greet()
        c.send(u16(LOGIN_GROUPS) + string("many") + string(encipher(c.challenge, PASSWORDS["many"])))
        payload = c.recv()
        self.assertLessEqual(4 + len(payload), 8192)
        r = Reply(payload, groups=True)
        self.assertEqual(r.status, 0)
        self.assertEqual(r.groups, MANY_GROUPS[:len(r.groups)])
        # As many as fit: length, status, count, then 3 bytes besides each name.
        size, fit = 8, 0
        while size + len(MANY_GROUPS[fit]) + 3 <= 8192:
            size += len(MANY_GROUPS[fit]) + 3
            fit += 1
        self.assertEqual(len(r.groups), fit)
        self.assertIsNotNone(self.svc.wait_for(r"group list of user 'many' cut to %d groups" % len(r.groups)))

    def test_malformed_enciphered_passwords(self):
        c0 = self.client()
        c0.greet()
        good = encipher(c0.challenge, "correct horse")
        cases = [
            ("empty", ""),
            ("not whole blocks", good[:-1]),
            ("no hexadecimal digit", good[:-1] + "x"),
            ("another challenge's cipher text", good),
        ]
        for what, enc in cases:
            with self.subTest(what):
                c = self.client()
                c.greet()
                r = c.login("alice", None, enciphered=enc)
                self.assertRefused(c, r, 3, "Login incorrect.")

    def test_password_enciphered_with_upper_case_digits(self):
        c = self.client()
        c.greet()
        r = c.login("alice", None, enciphered=encipher(c.challenge, "correct horse").upper())
        self.assertEqual(r.status, 0)

    def test_second_login_is_refused(self):
        c = self.logged_in()
        self.assertRefused(c, c.login("bob", "12345678"), 1, "Already logged in.")

    def test_start_before_login(self):
        c = self.client()
        c.greet()
        c.send(start_payload(self.workdir, [PYTHON, self.app], []))
        self.assertRefused(c, c.reply(), 4, "Not logged in.")

    def test_start_after_failed_login_is_impossible(self):
        c = self.client()
        c.greet()
        self.assertEqual(c.login("alice", "wrong").status, 3)
        self.assertTrue(c.closed())

    def test_start_refusals(self):
        cases = [
            ("program not listed", ["/bin/sh", "-c", "id"], [], 5, "Program not allowed."),
            ("listed name in another spelling", ["/usr/bin//python3", self.app], [], 5, "Program not allowed."),
            ("relative program", ["python3", self.app], [], 5, "Program not allowed."),
            ("no program", [], [], 5, "No program given."),
            ("environment entry without =", [PYTHON, self.app], ["A=1", "NOVALUE"], 1,
             "Malformed environment entry."),
            ("environment entry without name", [PYTHON, self.app], ["=1"], 1, "Malformed environment entry."),
            ("reserved environment name", [PYTHON, self.app], ["VX_DLG_FD=0"], 1,
             "Environment name VX_DLG_FD is reserved."),
        ]
        for what, command, env, status, text in cases:
            with self.subTest(what):
                c = self.logged_in()
                c.send(start_payload(self.workdir, command, env))
                self.assertRefused(c, c.reply(), status, text)

    def test_start_failures(self):
        missing = os.path.join(self.root, "missing")
        cases = [
            ("start directory missing", missing, [PYTHON, self.app],
             "Unable to change to the start directory: No such file or directory."),
            ("start directory is a file", self.app, [PYTHON, self.app],
             "Unable to change to the start directory: Not a directory."),
            ("program missing", self.workdir, [self.missing_program], "Unable to start the program: No such file or directory."),
            ("program not executable", self.workdir, [self.app], "Unable to start the program: Permission denied."),
        ]
        for what, start_dir, command, text in cases:
            with self.subTest(what):
                c = self.logged_in()
                c.send(start_payload(start_dir, command, []))
                self.assertRefused(c, c.reply(), 6, text)

    def test_start(self):
        c = self.logged_in()
        report = self.run_app(c, command_tail=["word one", "", "x"])
        self.assertEqual(report["argv"], [PYTHON, self.app, "word one", "", "x"])
        self.assertEqual(report["env"], ["LC_ALL=C.UTF-8", "A=1", "B=two words", "EMPTY=", "VX_DLG_FD=3"])
        self.assertEqual(report["cwd"], self.workdir)
        self.assertEqual(report["fds"], [0, 1, 2, 3])
        self.assertEqual(report["stdin"], "/dev/null")
        self.assertEqual(report["answer"], DLG_GREETING.hex())
        self.assertIsNotNone(self.svc.wait_for(r"user 'alice' started '%s' \(pid %d\)" % (re.escape(PYTHON),
                                                                                         report["pid"])))

    def test_start_in_home_directory(self):
        c = self.logged_in("bob")
        report = self.run_app(c, start_dir="")
        try:
            home = pwd.getpwuid(os.getuid()).pw_dir or "/"
        except KeyError:
            home = "/"
        self.assertEqual(os.path.realpath(report["cwd"]), os.path.realpath(home))

    def test_many_clients_at_once(self):
        clients = [self.logged_in("bob") for _ in range(6)]
        reports = [self.run_app(c) for c in clients]
        self.assertEqual(len({r["pid"] for r in reports}), 6)

    def test_tls_is_refused_without_certificate(self):
        c = self.client()
        c.greet()
        self.assertRefused(c, c.tls(None), 2, "TLS is not available.")

    def test_log(self):
        c = self.client()
        c.greet()
        c.login("alice", "correct horse")
        c = self.client()
        c.greet()
        c.login("alice", "not the password")
        c = self.client()
        c.greet()
        c.login("mallory", "guess")
        c = self.logged_in()
        c.send(start_payload(self.workdir, ["/bin/sh"], []))
        c.reply()
        self.assertTrue(c.closed())
        log = self.svc.log()
        for pattern in [r"user 'alice' logged in", r"login refused for user 'alice': wrong password",
                        r"login refused for user 'mallory': unknown user",
                        r"start refused for user 'alice': program '/bin/sh' is not listed"]:
            self.assertRegex(log, pattern)
        for secret in list(PASSWORDS.values()) + ["not the password", "guess"]:
            self.assertNotIn(secret, log)


class TlsConversation(VestsdTest):
    tls = True

    def test_tls_login_with_groups(self):
        c = self.client()
        c.greet()
        self.assertEqual(c.tls(self.cert).status, 0)
        r = c.login("alice", "correct horse", groups=True)
        self.assertEqual((r.status, r.groups), (0, ["staff", "dev"]))

    def test_tls_refusals_travel_over_tls(self):
        c = self.client()
        c.greet()
        c.tls(self.cert)
        self.assertRefused(c, c.login("alice", "wrong", groups=True), 3, "Login incorrect.")

    def test_tls_start_is_relayed(self):
        c = self.logged_in(tls=True)
        report = self.run_app(c)
        self.assertEqual(report["env"], ["LC_ALL=C.UTF-8", "A=1", "B=two words", "EMPTY=", "VX_DLG_FD=3"])
        self.assertEqual(report["answer"], DLG_GREETING.hex())
        self.assertEqual(report["fds"], [0, 1, 2, 3])
        # The program's end closes the relayed connection.
        self.assertTrue(c.closed())

    def test_tls_twice_is_refused(self):
        c = self.client()
        c.greet()
        c.tls(self.cert)
        c.send(u16(TLS_REQ))
        self.assertRefused(c, c.reply(), 1, "Unexpected request.")

    def test_tls_after_login_is_refused(self):
        c = self.logged_in()
        c.send(u16(TLS_REQ))
        self.assertRefused(c, c.reply(), 1, "Unexpected request.")

    def test_plain_clients_still_served(self):
        c = self.logged_in("bob")
        self.assertEqual(self.run_app(c)["answer"], DLG_GREETING.hex())


class Limits(VestsdTest):
    service_items = "MessageTimeout = 1\nMaxClients = 1\n"

    def test_idle_client_is_dropped_and_slot_freed(self):
        # An idle client is closed after MessageTimeout; until then the single
        # slot is taken and a second client is closed at once.
        idle = self.client()
        self.assertIsNotNone(self.svc.wait_for(r"\[127\.0\.0\.1:\d+\] connected"))
        other = self.client()
        self.assertTrue(other.closed())
        self.assertTrue(idle.closed())
        self.assertIsNotNone(self.svc.wait_for(r"timed out waiting for the client"))
        for _ in range(200):  # the slot is free once the service has reaped the process
            c = self.client()
            try:
                c.send(startup_payload())
                payload = c.recv()
            except (ConnectionResetError, BrokenPipeError):
                payload = None
            c.close()
            if payload is not None:
                self.assertEqual(Reply(payload, challenge=True).status, 0)
                break
            time.sleep(0.05)
        else:
            self.fail("no client served after the idle one was dropped")


class Lifecycle(unittest.TestCase):
    def setUp(self):
        require()
        self.root = tempfile.mkdtemp(prefix="vestsd-it-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def service(self, items="", programs=None):
        svc = Service(self.root, items, programs=programs)
        self.addCleanup(svc.close)
        return svc

    def test_sigterm_stops_cleanly(self):
        svc = self.service()
        self.assertTrue(svc.started(), svc.log())
        c = svc.client()
        c.greet()  # a conversation in progress
        self.assertEqual(svc.stop(), 0)
        self.assertIn("vestsd stopped", svc.log())
        self.assertTrue(c.closed())
        c.close()

    def test_bad_configurations(self):
        cases = [
            ("relative program", "", ["bin/app"], "Program must be an absolute path"),
            ("bad Listen", "Listen = [::1\n", None, "Bad value specified for Listen"),
            ("IPv6 without brackets", "Listen = ::1:7950\n", None, "Bad value specified for Listen"),
            ("zero timeout", "MessageTimeout = 0\n", None, "Bad value specified for MessageTimeout"),
            ("bad MaxClients", "MaxClients = many\n", None, "Bad value specified for MaxClients"),
            ("missing certificate", "TLSCertChainFile = nowhere.pem\n", None, "TLS initialization failed"),
            ("key without certificate", "TLSCertKeyFile = vestsd.key\n", None, "TLSCertKeyFile given without"),
        ]
        for what, items, programs, text in cases:
            with self.subTest(what):
                svc = self.service(items, programs)
                self.assertEqual(svc.proc.wait(20), 1)
                self.assertIn(text, svc.log())

    def test_sample_configuration_and_demo_user(self):
        # The committed samples, on a port of their own: the demo user logs
        # in with the password "demo".
        etc = os.path.join(SOURCE_DIR, "etc")
        with open(os.path.join(etc, "vestsd.users")) as f:
            users = f.read()
        for line in users.splitlines():
            if line and not line.startswith("#"):
                self.assertRegex(line.split(":")[1], r"^\$y\$", "users file holds no yescrypt hash")
        with open(os.path.join(etc, "vestsd.cfg")) as f:
            sample = f.read()
        self.assertRegex(sample, r"(?m)^Listen = 7950$")
        sample = re.sub(r"(?m)^Listen = .*$", "Listen = 127.0.0.1:0", sample)
        svc = Service(self.root, users=users, config_text=sample)
        self.addCleanup(svc.close)
        self.assertTrue(svc.started(), svc.log())
        c = svc.client()
        self.addCleanup(c.close)
        c.greet()
        r = c.login("demo", "demo", groups=True)
        self.assertEqual((r.status, r.groups), (0, ["users", "demo"]))
        self.assertEqual(svc.stop(), 0)


if __name__ == "__main__":
    unittest.main()

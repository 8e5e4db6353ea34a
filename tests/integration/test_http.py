"""HTTP and HTTPS against the real server: listeners, TLS on separate and
shared ports, request answers, keep-alive, timeouts, access rules, the rate
limit, descriptor exhaustion and stopping with a stalled client."""

import os
import random
import resource
import select
import signal
import socket
import ssl
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vxtest  # noqa: E402


def _ephemeral_floor():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


_PORTS = random.SystemRandom()


def free_port():
    """A loopback port that is free now and that no outgoing connection can
    take before the server binds it.

    Ports handed out by bind(0) come from the ephemeral range, the same range
    the kernel draws on for the local end of every outgoing connection; with
    the suite running in parallel, a port chosen that way was at times taken
    by some client socket before the server (or a session's DLG port) could
    listen on it. Below that range only another test's choice can collide,
    and a random draw makes that rare."""
    floor = _ephemeral_floor()
    if floor > 12000:
        for _ in range(100):
            port = _PORTS.randrange(10000, floor)
            with socket.socket() as s:
                try:
                    s.bind(("127.0.0.1", port))
                except OSError:
                    continue
                return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_cert(directory):
    key = os.path.join(directory, "server.key")
    crt = os.path.join(directory, "server.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt,
                    "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return crt, key


def recv_response(sock, timeout=5):
    """One response (head and Content-Length body) from sock: (status line,
    head text, body), or None when the peer closed first."""
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    text = head.decode("latin-1")
    return text.split("\r\n")[0], text, rest[:length]


class ResponseReader:
    """Responses from sock in order, several of which may come in one
    packet: next() gives (status line, head text, body), or None when the
    peer closed first. A HEAD answer's Content-Length announces no body."""

    def __init__(self, sock, timeout=5):
        self.sock = sock
        self.sock.settimeout(timeout)
        self.buf = b""

    def fill(self):
        chunk = self.sock.recv(65536)
        self.buf += chunk
        return bool(chunk)

    def next(self, head_request=False):
        while b"\r\n\r\n" not in self.buf:
            if not self.fill():
                return None
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length" and not head_request:
                length = int(value)
        while len(self.buf) < length and self.fill():
            pass
        body, self.buf = self.buf[:length], self.buf[length:]
        text = head.decode("latin-1")
        return text.split("\r\n")[0], text, body


def closed_by_peer(sock, timeout=5):
    sock.settimeout(timeout)
    try:
        while True:
            chunk = sock.recv(4096)
            if not chunk:
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


class ServerCase(unittest.TestCase):
    """Starts a server per test with the given [Server] and [Limits] items."""

    server_items = ""
    limit_items = "WorkerThreads = 3\n"
    tls = False

    def setUp(self):
        vxtest.require_binary()
        self.box = vxtest.Sandbox()
        self.addCleanup(self.box.cleanup)
        self.port = free_port()
        self.tls_port = free_port()
        items = self.server_items.format(port=self.port, tls_port=self.tls_port)
        if self.tls:
            crt, key = make_cert(self.box.etc)
            items += "TLSCertChainFile = %s\nTLSCertKeyFile = %s\n" % (crt, key)
        self.srv = self.start(items, self.limit_items)

    def start(self, items, limits, preexec=None):
        cfg = self.box.config(server="LogFile = console\nLogFlags = *2\n" + items, limits=limits)
        srv = vxtest.Server(["-c", cfg, "-H", self.box.home, "-T", self.box.tmp], self.box.env, preexec_fn=preexec)
        self.addCleanup(srv.close)
        self.assertTrue(srv.wait_for("Vestiline KORVAN Server active"), srv.stderr())
        return srv

    def connect(self, port=None, family=socket.AF_INET, host="127.0.0.1"):
        s = socket.socket(family, socket.SOCK_STREAM)
        s.connect((host, port or self.port))
        self.addCleanup(s.close)
        return s

    def tls_connect(self, port):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="localhost")
        self.addCleanup(s.close)
        return s

    def curl(self, *args):
        p = subprocess.run(["curl", "-s", "-k", "-o", "/dev/null", "-w", "%{http_code}"] + list(args),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
        return p.stdout.decode()

    def stop_ok(self):
        self.assertEqual(self.srv.stop(), 0, self.srv.stderr()[-3000:])

    def assert_both_families(self):
        """IPv4 and IPv6 clients are both served, then the server stops in order."""
        for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            with self.subTest(host=host):
                s = self.connect(family=family, host=host)
                s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
                self.assertEqual(recv_response(s)[0], "HTTP/1.1 404 Not Found")
        self.stop_ok()


class HttpAnswers(ServerCase):
    server_items = "ServiceHTTP = {port}/4\n"
    limit_items = "WorkerThreads = 3\nHTTPKeepAlive = 15\n"

    def test_answer_table(self):
        big = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + "a" * 9000 + "\r\n\r\n"
        # A head may take up to 8192 bytes; 8192 bytes without its end are too many.
        exact = "GET / HTTP/1.1\r\nHost: a\r\nX: " + "a" * (8192 - len("GET / HTTP/1.1\r\nHost: a\r\nX: ") - 4) + "\r\n\r\n"
        assert len(exact) == 8192
        unfinished = exact[:-2] + "Y:"
        assert len(unfinished) == 8192
        h = "Host: a\r\n"
        cases = [
            ("GET /x HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found", True),
            ("HEAD /x HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found", True),
            ("POST /x HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", False),
            ("get /x HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 405 Method Not Allowed", False),
            ("GETX /x HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 405 Method Not Allowed", False),
            # Malformed heads are the client's fault: 400.
            ("GET /x\r\n\r\n", "HTTP/1.1 400 Bad Request", False),
            ("GET /x HTTP/1.1\r\nBad\tHeader: 1\r\n\r\n", "HTTP/1.1 400 Bad Request", False),
            ("GET /x HTTP/1.1\r\n" + h + "X: a\r\n folded\r\n\r\n", "HTTP/1.1 400 Bad Request", False),
            ("GET /x HTTP/1.1\r\n" + h + "X: a\r\n\tfolded\r\n\r\n", "HTTP/1.1 400 Bad Request", False),
            ("GET /x HTTP/1.1\r\n Host: a\r\n\r\n", "HTTP/1.1 400 Bad Request", False),
            ("GET /x HTTP/1.1\r\n" + h + "X: a\rb\r\n\r\n", "HTTP/1.1 400 Bad Request", False),
            ("GET /x HTTP/1.1\rHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request", False),
            ("GET /x HTTP/1.1\r\n" + h + "X: a\0b\r\n\r\n", "HTTP/1.1 400 Bad Request", False),
            ("GET /x\0 HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 400 Bad Request", False),
            ("GET /x HTTP/1.1\r\n" + h + "No colon here\r\n\r\n", "HTTP/1.1 400 Bad Request", False),
            ("GET /x HTTP/1.10\r\n" + h + "\r\n", "HTTP/1.1 400 Bad Request", False),
            # Versions: 1.0 and 1.1 are served, others are not.
            ("GET /x HTTP/1.0\r\n\r\n", "HTTP/1.1 404 Not Found", False),
            ("GET /x HTTP/1.0\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found", False),
            ("GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.1 404 Not Found", True),
            ("HEAD /x HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "HTTP/1.1 404 Not Found", True),
            ("GET /x HTTP/2.0\r\n" + h + "\r\n", "HTTP/1.1 505 HTTP Version Not Supported", False),
            ("GET /x HTTP/1.2\r\n" + h + "\r\n", "HTTP/1.1 505 HTTP Version Not Supported", False),
            ("GET /x HTTP/0.9\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported", False),
            ("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported", False),
            # HTTP/1.1 needs exactly one Host.
            ("GET /x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", False),
            ("GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request", False),
            ("GET /x HTTP/1.0\r\nHost: a\r\nhost: a\r\n\r\n", "HTTP/1.1 400 Bad Request", False),
            ("GET /x/../y HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 422 Unprocessable Entity", False),
            ("GET /x/%2e%2e/y HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 422 Unprocessable Entity", False),
            ("GET /.well HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 404 Not Found", True),
            ("GET /x HTTP/1.1\r\n" + h + "Content-Length: 5\r\n\r\n", "HTTP/1.1 400 Bad Request", False),
            ("GET /x HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 400 Bad Request",
             False),
            ("GET /x HTTP/1.1\r\n" + h + "Connection: Upgrade\r\n\r\n", "HTTP/1.1 400 Bad Request", False),
            (big, "HTTP/1.1 431 Request Header Fields Too Large", False),
            (unfinished, "HTTP/1.1 431 Request Header Fields Too Large", False),
            (exact, "HTTP/1.1 404 Not Found", True),
        ]
        for request, status, keep in cases:
            with self.subTest(request=request[:40]):
                s = self.connect()
                s.sendall(request.encode())
                resp = recv_response(s)
                self.assertIsNotNone(resp)
                self.assertEqual(resp[0], status)
                self.assertIn("Cache-Control: no-store", resp[1])
                self.assertRegex(resp[1], r"Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z][a-z] \d{4} "
                                          r"\d\d:\d\d:\d\d GMT")
                if keep:
                    self.assertIn("Connection: keep-alive\r\nKeep-alive: timeout=15", resp[1])
                else:
                    self.assertIn("Connection: close", resp[1])
                    self.assertTrue(closed_by_peer(s))
                if request.startswith("HEAD"):
                    self.assertEqual(resp[2], b"")
                    self.assertIn("Content-Length: 0", resp[1])
        self.stop_ok()

    def test_curl_sees_404_and_405(self):
        url = "http://127.0.0.1:%d/nothing" % self.port
        self.assertEqual(self.curl(url), "404")
        self.assertEqual(self.curl("-I", url), "404")
        self.assertEqual(self.curl("-X", "PUT", url), "405")
        self.assertEqual(self.curl("--http1.0", url), "404")
        self.assertEqual(self.curl("--http1.0", "-H", "Host:", url), "404")
        self.stop_ok()

    def test_keep_alive_serves_many_requests_on_one_connection(self):
        s = self.connect()
        for i in range(20):
            s.sendall(b"GET /n%d HTTP/1.1\r\nHost: a\r\n\r\n" % i)
            self.assertEqual(recv_response(s)[0], "HTTP/1.1 404 Not Found")
        s.sendall(b"GET /last HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        resp = recv_response(s)
        self.assertIn("Connection: close", resp[1])
        self.assertTrue(closed_by_peer(s))
        self.stop_ok()

    def test_pipelined_requests_are_answered_in_order(self):
        def get(path, method="GET", extra=""):
            return ("%s %s HTTP/1.1\r\nHost: a\r\n%s\r\n" % (method, path, extra)).encode()

        status_page = get("/status/api/statistics")
        cases = [
            ("two", [get("/a"), get("/b")]),
            ("three", [get("/a"), get("/b"), get("/c")]),
            ("HEAD then GET", [get("/status/api/statistics", "HEAD"), status_page]),
            ("GET then HEAD then GET", [status_page, get("/status/api/statistics", "HEAD"), get("/d")]),
            ("many", [get("/n%d" % i) for i in range(40)]),
        ]
        for what, requests in cases:
            with self.subTest(what=what):
                s = self.connect()
                s.sendall(b"".join(requests))
                rd = ResponseReader(s)
                for request in requests:
                    head = request.startswith(b"HEAD")
                    resp = rd.next(head)
                    self.assertIsNotNone(resp, request)
                    path = request.split(b" ")[1].decode()
                    if path == "/status/api/statistics":
                        self.assertEqual(resp[0], "HTTP/1.1 200 OK")
                        self.assertRegex(resp[1], r"Content-Length: [1-9]")
                        if not head:
                            self.assertTrue(resp[2].startswith(b"[\n"), resp[2][:40])
                    else:
                        self.assertEqual(resp[0], "HTTP/1.1 404 Not Found")
                    self.assertIn("Connection: keep-alive", resp[1])
                # Nothing more is sent, and the connection stays for more.
                self.assertEqual(rd.buf, b"")
                s.settimeout(0.3)
                with self.assertRaises(socket.timeout):
                    s.recv(1)
                s.sendall(get("/after"))
                self.assertEqual(ResponseReader(s).next()[0], "HTTP/1.1 404 Not Found")

        # A pipelined request after one that closes is not answered; one cut
        # in the middle is completed by the next packet.
        s = self.connect()
        s.sendall(get("/a", extra="Connection: close\r\n") + get("/b"))
        self.assertIn("Connection: close", recv_response(s)[1])
        self.assertTrue(closed_by_peer(s))
        s = self.connect()
        rd = ResponseReader(s)
        whole = get("/a") + get("/b")
        s.sendall(whole[:len(get("/a")) + 10])
        self.assertEqual(rd.next()[0], "HTTP/1.1 404 Not Found")
        time.sleep(0.1)
        s.sendall(whole[len(get("/a")) + 10:])
        self.assertEqual(rd.next()[0], "HTTP/1.1 404 Not Found")
        # A malformed second request ends the connection after the first answer.
        s = self.connect()
        rd = ResponseReader(s)
        s.sendall(get("/a") + b"GET /b HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n")
        self.assertEqual(rd.next()[0], "HTTP/1.1 404 Not Found")
        self.assertEqual(rd.next()[0], "HTTP/1.1 400 Bad Request")
        self.assertIsNone(rd.next())
        self.stop_ok()

    def test_request_in_pieces(self):
        s = self.connect()
        for part in (b"GET /pi", b"eces HTTP/1.1\r\nHo", b"st: a\r\n", b"\r\n"):
            s.sendall(part)
            time.sleep(0.05)
        self.assertEqual(recv_response(s)[0], "HTTP/1.1 404 Not Found")
        self.stop_ok()

    def test_ipv4_only_listener(self):
        with self.assertRaises(OSError):
            s = socket.socket(socket.AF_INET6)
            self.addCleanup(s.close)
            s.settimeout(2)
            s.connect(("::1", self.port))
        self.stop_ok()


class Timeouts(ServerCase):
    server_items = "ServiceHTTP = {port}/4\n"
    limit_items = "WorkerThreads = 2\nHTTPKeepAlive = 2\nMessageTimeout = 2\n"

    def test_idle_keep_alive_connection_closes(self):
        s = self.connect()
        s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
        self.assertIn("Keep-alive: timeout=2", recv_response(s)[1])
        t0 = time.monotonic()
        self.assertTrue(closed_by_peer(s, timeout=10))
        self.assertLess(time.monotonic() - t0, 6)
        self.stop_ok()

    def test_activity_restarts_the_keep_alive_time(self):
        s = self.connect()
        for _ in range(4):
            s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
            self.assertEqual(recv_response(s)[0], "HTTP/1.1 404 Not Found")
            time.sleep(1.2)
        self.stop_ok()

    def test_slow_head_times_out(self):
        s = self.connect()
        s.sendall(b"GET / HT")
        t0 = time.monotonic()
        self.assertTrue(closed_by_peer(s, timeout=10))
        self.assertLess(time.monotonic() - t0, 6)
        self.assertTrue(self.srv.wait_for("timed out"))
        self.stop_ok()


class Families(ServerCase):
    server_items = "ServiceHTTP = {port}\n"

    def test_both_families_without_suffix(self):
        self.assert_both_families()

    def test_port_in_use_fails_the_start(self):
        cfg = self.box.config(server="LogFile = console\nServiceHTTP = %d/4\n" % self.port, name="second.cfg")
        rc, err, _ = vxtest.run(["-c", cfg, "-H", self.box.home, "-T", self.box.tmp], self.box.env)
        self.assertEqual(rc, 1)
        self.assertIn("Failed to setup HTTP listen socket", err)
        self.stop_ok()


class BothFamiliesBySuffix(ServerCase):
    server_items = "ServiceHTTP = {port}/46\n"

    def test_ipv4_and_ipv6_sockets(self):
        self.assert_both_families()


class DualStack(ServerCase):
    server_items = "ServiceHTTP = {port}/6\n"

    def test_ipv6_dual_stack_accepts_ipv4(self):
        self.assert_both_families()


class TlsSeparatePorts(ServerCase):
    server_items = "ServiceHTTP = {port}/4\nServiceHTTPS = {tls_port}/4\n"
    tls = True

    def test_plain_and_tls(self):
        self.assertEqual(self.curl("http://127.0.0.1:%d/x" % self.port), "404")
        self.assertEqual(self.curl("https://127.0.0.1:%d/x" % self.tls_port), "404")
        s = self.tls_connect(self.tls_port)
        for _ in range(3):
            s.sendall(b"GET /k HTTP/1.1\r\nHost: a\r\n\r\n")
            self.assertEqual(recv_response(s)[0], "HTTP/1.1 404 Not Found")
        self.stop_ok()

    def test_openssl_s_client(self):
        p = subprocess.Popen(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.tls_port, "-quiet"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        p.stdin.write(b"GET /s HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        p.stdin.flush()
        out = b""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and b"404: Not Found" not in out:
            r, _, _ = select.select([p.stdout], [], [], 0.5)
            if r:
                chunk = os.read(p.stdout.fileno(), 4096)
                if not chunk:
                    break
                out += chunk
        p.kill()
        p.wait()
        p.stdin.close()
        p.stdout.close()
        self.assertIn(b"HTTP/1.1 404 Not Found", out)
        self.stop_ok()

    def test_tls_1_1_is_refused(self):
        p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.tls_port, "-tls1_1"],
                           input=b"", stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
        self.assertNotEqual(p.returncode, 0)
        self.stop_ok()

    def test_plain_request_on_tls_port_is_dropped(self):
        s = self.connect(port=self.tls_port)
        s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
        self.assertTrue(closed_by_peer(s))
        self.stop_ok()


class TlsSharedPort(ServerCase):
    server_items = "ServiceHTTP = {port}/4\nServiceHTTPS = {port}/4\n"
    tls = True

    def test_tls_and_plain_on_one_port(self):
        self.assertEqual(self.curl("http://127.0.0.1:%d/x" % self.port), "404")
        self.assertEqual(self.curl("https://127.0.0.1:%d/x" % self.port), "404")
        s = self.tls_connect(self.port)
        s.sendall(b"GET /k HTTP/1.1\r\nHost: a\r\n\r\n")
        self.assertEqual(recv_response(s)[0], "HTTP/1.1 404 Not Found")
        p = self.connect()
        p.sendall(b"GET /p HTTP/1.1\r\nHost: a\r\n\r\n")
        self.assertEqual(recv_response(p)[0], "HTTP/1.1 404 Not Found")
        self.stop_ok()

    def test_shared_port_needs_tls_configuration(self):
        cfg = self.box.config(server="LogFile = console\nServiceHTTP = %d\nServiceHTTPS = %d\n" % ((free_port(),) * 2),
                              name="notls.cfg")
        rc, err, _ = vxtest.run(["-c", cfg, "-H", self.box.home, "-T", self.box.tmp], self.box.env)
        self.assertEqual(rc, 1)
        self.assertIn("Unable to create HTTPS listen socket: TLS is not configured", err)
        self.stop_ok()


class Access(ServerCase):
    server_items = "ServiceHTTP = {port}\nDenyHTTP = 127.0.0.1\nAllowHTTP = ::1\n"

    def test_denied_peer_is_closed_and_allowed_peer_served(self):
        s = self.connect()
        s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
        self.assertTrue(closed_by_peer(s))
        self.assertTrue(self.srv.wait_for("access denied"))
        s6 = self.connect(family=socket.AF_INET6, host="::1")
        s6.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
        self.assertEqual(recv_response(s6)[0], "HTTP/1.1 404 Not Found")
        self.stop_ok()


class RateLimit(ServerCase):
    server_items = "ServiceHTTP = {port}/4\n"
    limit_items = "WorkerThreads = 2\nRateBlock = 50\nRateResume = 20\n"

    def test_flood_blocks_then_resumes(self):
        socks = []
        deadline = time.monotonic() + 5
        while len(socks) < 150 and time.monotonic() < deadline:
            try:
                socks.append(socket.create_connection(("127.0.0.1", self.port), timeout=2))
            except OSError:
                break
        self.assertTrue(self.srv.wait_for("Rate limit exceeded (", timeout=5), self.srv.stderr()[-2000:])
        self.assertRegex(self.srv.stderr(), r"Rate limit exceeded \(\d+ connections per second\) - blocking")
        for s in socks:
            s.close()
        self.assertTrue(self.srv.wait_for("Rate below limit (", timeout=10))
        self.assertRegex(self.srv.stderr(), r"Rate below limit \(\d+ connections per second\) - resuming")
        s = self.connect()
        s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
        self.assertEqual(recv_response(s)[0], "HTTP/1.1 404 Not Found")
        self.stop_ok()


class DescriptorExhaustion(ServerCase):
    server_items = "ServiceHTTP = {port}/4\n"
    limit_items = "WorkerThreads = 2\nRateBlock = 0\n"

    def setUp(self):
        vxtest.require_binary()
        self.box = vxtest.Sandbox()
        self.addCleanup(self.box.cleanup)
        self.port = free_port()

        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

        self.srv = self.start(self.server_items.format(port=self.port), self.limit_items, preexec=low_limit)

    def test_spare_socket_sheds_connections_and_server_lives_on(self):
        socks = []
        for _ in range(120):
            try:
                s = socket.create_connection(("127.0.0.1", self.port), timeout=2)
                socks.append(s)
            except OSError:
                break
        self.assertTrue(self.srv.wait_for("accept failed [24]", timeout=10), self.srv.stderr()[-2000:])
        for s in socks:
            s.close()
        time.sleep(1.5)
        ok = False
        for _ in range(20):
            try:
                s = self.connect()
                s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
                resp = recv_response(s)
                if resp and resp[0] == "HTTP/1.1 404 Not Found":
                    ok = True
                    break
            except OSError:
                pass
            time.sleep(0.5)
        self.assertTrue(ok, self.srv.stderr()[-2000:])
        self.stop_ok()


if __name__ == "__main__":
    unittest.main()

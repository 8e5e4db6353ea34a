"""Peers that do not read what the server sends them: browsers fetching a large
file and WebSocket clients sending PINGs without reading the PONGs, as many of
them as the server has workers. The server answers other clients meanwhile;
a slow reader that reads at last gets every byte in order; one that never
reads is ended by its timer; a WebSocket whose unread output grows beyond the
limit is closed."""

import hashlib
import os
import socket
import ssl
import struct
import sys
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(__file__))
import vxtest  # noqa: E402
from test_http import free_port, make_cert, recv_response  # noqa: E402
from test_ws import OP_PING, OP_PONG, WsClient, frame  # noqa: E402

WORKERS = 2
# Sanitizer builds run the floods several times slower: the timer that ends
# a peer that stopped reading must not end the steady readers meanwhile.
MESSAGE_TIMEOUT = 20 if os.environ.get("VX_SANITIZE") else 5
BIG = 20 << 20
RCVBUF = 8192
ANSWER_BOUND = 2.0     # a functional bound for the unrelated request, seconds

APP = """
[default]
Allow = 127.0.0.1
[demo]
Command = /bin/true
"""


def tcp_wmem_max():
    try:
        with open("/proc/sys/net/ipv4/tcp_wmem") as f:
            return int(f.read().split()[2])
    except (OSError, ValueError, IndexError):
        return 4 << 20


# PINGs of 124 bytes whose PONGs (126 bytes each) are more than the sockets'
# buffers on both sides hold (the server's send buffer grows up to the
# system's tcp_wmem limit): the server has to keep some of them itself.
PINGS = (tcp_wmem_max() + (2 << 20)) // 126


class SlowReaderCase(unittest.TestCase):
    tls = False
    max_message = 16 << 20

    def setUp(self):
        vxtest.require_binary()
        if PINGS > 200000:
            self.skipTest("socket buffers too large for a bounded flood")
        self.box = vxtest.Sandbox()
        self.addCleanup(self.box.cleanup)
        self.port = free_port()
        www = os.path.join(self.box.root, "www")
        os.makedirs(www)
        # Every megabyte differs, so that a piece sent twice or out of order
        # shows in the checksum.
        base = os.urandom(1 << 20)
        data = b"".join(bytes([i]) + base[1:] for i in range(BIG >> 20))
        self.big_sha = hashlib.sha256(data).hexdigest()
        with open(os.path.join(www, "big.bin"), "wb") as f:
            f.write(data)
        with open(os.path.join(www, "small.txt"), "w") as f:
            f.write("small\n")
        self.box.write("vestwebd2.mime", "bin application/octet-stream\ntxt text/plain\n")
        self.box.write("vestwebd2.uri", "[/data]\nPath = %s\n" % www)
        self.box.write("vestwebd2.app", APP)
        os.chmod(os.path.join(self.box.etc, "vestwebd2.app"), 0o600)
        items = "LogFile = console\nLogFlags = *2\nServiceHTTP = %d/4\n" % self.port
        if self.tls:
            self.tls_port = free_port()
            crt, key = make_cert(self.box.etc)
            items += "ServiceHTTPS = %d/4\nTLSCertChainFile = %s\nTLSCertKeyFile = %s\n" % (self.tls_port, crt, key)
        limits = "WorkerThreads = %d\nMessageTimeout = %d\nMaxMessageSize = %d\n" % (
            WORKERS, MESSAGE_TIMEOUT, self.max_message)
        cfg = self.box.config(server=items, limits=limits)
        self.srv = vxtest.Server(["-c", cfg, "-H", self.box.home, "-T", self.box.tmp], self.box.env)
        self.addCleanup(self.srv.close)
        self.assertTrue(self.srv.wait_for("Server active"), self.srv.stderr())

    # ------------------------------------------------------------ clients

    def connect(self, tls, rcvbuf=RCVBUF):
        """A socket with a small receive buffer (set before the connection, so
        that the window stays small)."""
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.settimeout(30)
        s.connect(("127.0.0.1", self.tls_port if tls else self.port))
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            s = ctx.wrap_socket(s, server_hostname="localhost")
        self.addCleanup(s.close)
        return s

    def slow_get(self, tls):
        s = self.connect(tls)
        s.sendall(b"GET /data/big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        return s

    def pinger(self, tls, pings=PINGS):
        """A WebSocket session that sends PINGs and reads none of the PONGs;
        the PINGs' payloads in order."""
        s = self.connect(tls)
        c = WsClient(s, timeout=30)
        port = self.tls_port if tls else self.port
        self.assertEqual(c.handshake(WsClient.request(port, "/demo")), 101, self.srv.stderr()[-2000:])
        c.recv_message()  # session start
        c.recv_message()  # login request
        payloads = [struct.pack(">I", i) * 31 for i in range(pings)]
        batch = 200
        for i in range(0, pings, batch):
            # A server that stops reading while it cannot send makes this
            # time out.
            c.send(b"".join(frame(OP_PING, p) for p in payloads[i:i + batch]))
        return c, payloads

    def quick_answer(self):
        """An unrelated request on a new connection: seconds to its answer."""
        t0 = time.monotonic()
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        try:
            s.sendall(b"GET /data/small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            st, _, body = recv_response(s, timeout=10)
        finally:
            s.close()
        self.assertEqual((st, body), ("HTTP/1.1 200 OK", b"small\n"))
        return time.monotonic() - t0

    def read_response(self, s, limit, pace=None):
        """The head and up to limit body bytes, hashing as it reads: (head,
        body length, sha256, closed before limit). With pace, 256 KB every
        0.1 s until pace is set."""
        self.read_sock = s
        s.settimeout(30)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                return None, 0, None, True
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        h = hashlib.sha256()
        n = burst = 0
        while True:
            take = rest[:limit - n]
            h.update(take)
            n += len(take)
            if n >= limit:
                return head.decode("latin-1"), n, h.hexdigest(), False
            try:
                if pace is not None and not pace.is_set() and burst >= 1 << 18:
                    time.sleep(0.1)
                    burst = 0
                rest = s.recv(1 << 20)
                burst += len(rest)
            except (ConnectionResetError, ssl.SSLError, socket.timeout):
                rest = b""
            if not rest:
                return head.decode("latin-1"), n, h.hexdigest(), True

    def pongs_to(self, c, count, pace=None):
        """The payloads of up to count PONGs, fewer when the stream ends;
        with pace, 1000 every 0.1 s until pace is set."""
        out = []
        try:
            while len(out) < count:
                if pace is not None and not pace.is_set() and len(out) % 1000 == 0:
                    time.sleep(0.1)
                op, payload = c.recv_frame()
                self.assertEqual(op, OP_PONG)
                out.append(payload)
        except (EOFError, ConnectionResetError, ssl.SSLError, socket.timeout):
            pass
        return out

    def timed_out(self, socks):
        """The sockets among socks whose server side was ended by its timer."""
        lines = [line for line in self.srv.stderr().splitlines() if line.endswith(" timed out")]
        return [s for s in socks if any(" 127.0.0.1:%d " % s.getsockname()[1] in line for line in lines)]

    # ------------------------------------------------------------ the case

    def steady(self, read, *args):
        """Reads on a thread: slowly until self.fast is set (yet fast enough
        that the server can hand the socket more within MessageTimeout: it
        is woken when a third of the socket's send buffer, which grows to
        megabytes, is free), then at full speed; the future of read's
        result."""
        def run():
            return read(*args, pace=self.fast)
        return self.pool.submit(run)

    def run_case(self, tls):
        self.fast = threading.Event()
        self.pool = ThreadPoolExecutor(2)
        self.addCleanup(self.pool.shutdown, wait=False)
        self.addCleanup(self.fast.set)
        # One reader of each kind reads slowly but steadily; as many of each
        # kind as there are workers never read.
        c, payloads = self.pinger(tls)
        pongs = self.steady(self.pongs_to, c, len(payloads))
        reading = self.steady(self.read_response, self.slow_get(tls), BIG)
        stalled = [self.slow_get(tls) for _ in range(WORKERS)] + [self.pinger(tls)[0] for _ in range(WORKERS)]
        stalled_socks = stalled[:WORKERS] + [p.sock for p in stalled[WORKERS:]]
        time.sleep(0.5)  # the server has filled every socket it can
        for _ in range(3):
            self.assertLess(self.quick_answer(), ANSWER_BOUND, self.srv.stderr()[-3000:])
        self.fast.set()

        # The steady readers get everything, in order, and their connections
        # go on as before.
        head, n, sha, closed = reading.result(timeout=240)
        self.assertIn("200 OK", head)
        self.assertIn("Content-Length: %d\r\n" % BIG, head + "\r\n")
        self.assertEqual((n, sha, closed), (BIG, self.big_sha, False))
        s = self.read_sock
        s.sendall(b"GET /data/small.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        st, _, body = recv_response(s, timeout=30)
        self.assertEqual((st, body), ("HTTP/1.1 200 OK", b"small\n"))
        got = pongs.result(timeout=240)
        self.assertEqual(len(got), len(payloads))
        self.assertTrue(got == payloads, "PONGs out of order")
        c.send(frame(OP_PING, b"again"))
        self.assertEqual(c.recv_frame(), (OP_PONG, b"again"))

        # The others never read: their timers end them once nothing could be
        # sent for MessageTimeout.
        deadline = time.monotonic() + MESSAGE_TIMEOUT + 30
        while len(self.timed_out(stalled_socks)) < len(stalled) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(len(self.timed_out(stalled_socks)), len(stalled), self.srv.stderr()[-3000:])
        for s in stalled[:WORKERS]:
            head, n, _, closed = self.read_response(s, BIG)
            self.assertTrue(closed)
            self.assertLess(n, BIG)
        for s in stalled[WORKERS:]:
            got = self.pongs_to(s, len(payloads))
            self.assertLess(len(got), len(payloads))
            self.assertEqual(got, payloads[:len(got)])
        self.assertLess(self.quick_answer(), ANSWER_BOUND)
        self.assertEqual(self.srv.stop(), 0, self.srv.stderr()[-3000:])


class PlainSlowReaders(SlowReaderCase):
    def test_slow_readers_hold_no_worker(self):
        self.run_case(tls=False)


class TlsSlowReaders(SlowReaderCase):
    tls = True

    def test_slow_readers_hold_no_worker(self):
        self.run_case(tls=True)


class UnreadOutputLimit(SlowReaderCase):
    """A browser that never reads cannot make the server hold its output
    without bound: with MaxMessageSize 1024 the limit is 1 MiB and 1 KiB."""
    max_message = 1024

    def test_websocket_closed_above_the_limit(self):
        # Enough PONGs to fill the socket buffers on both sides (the client's
        # send buffer holds PINGs too) and the limit.
        pings = (2 * tcp_wmem_max() + (3 << 20)) // 127
        if pings > 300000:
            self.skipTest("socket buffers too large for a bounded flood")
        s = self.connect(False)
        c = WsClient(s, timeout=30)
        self.assertEqual(c.handshake(WsClient.request(self.port, "/demo")), 101)
        c.recv_message()
        c.recv_message()
        ping = frame(OP_PING, b"p" * 125)
        try:
            for _ in range(0, pings, 200):
                c.send(ping * 200)
        except (ConnectionResetError, BrokenPipeError):
            pass  # closed while the PINGs still came
        self.assertTrue(self.srv.wait_for("limit exceeded", timeout=60), self.srv.stderr()[-3000:])
        self.assertLess(len(self.pongs_to(c, pings)), pings)
        self.assertLess(self.quick_answer(), ANSWER_BOUND)
        self.assertEqual(self.srv.stop(), 0, self.srv.stderr()[-3000:])


if __name__ == "__main__":
    unittest.main()

"""Hostile browsers against the real server, over raw sockets: a flood of
control frames, START messages built to cost memory, control frames and
empty messages that would keep a silent session alive, many resumes of one
session at once, CLOSE frames with codes that may not be sent, and framing
faults on a session whose application runs. Every row is bounded in time and
in traffic; where memory is the point, the server's resident size
(/proc/<pid>/status VmRSS) is watched while the row runs."""

import os
import re
import select
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_app_start import V1_PROPS, V1_SET_ANSWER, V2_PROPS, Peer, v1_get, v1_get_answer, v1_set  # noqa: E402
from test_http import free_port  # noqa: E402
from test_ws import (  # noqa: E402
    COOKIE, OP_BINARY, OP_CLOSE, OP_CONT, OP_PING, OP_PONG, OP_TEXT, PROTOCOL_FAILED, START_FAILED, TOKEN, WsCase,
    WsClient,
    close_payload, error_text, frame, session_start, start_message, vu)

MB = 1 << 20
WAIT = 15
# Sanitizer builds keep freed memory back (quarantine, shadow): the flows run
# there too, the bounds on the resident size only in plain builds.
SANITIZED = bool(os.environ.get("VX_SANITIZE"))


def rss(pid):
    """Resident size of a process in bytes."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for %d" % pid)


class RssWatch:
    """Samples the resident size of a process in the background, from
    construction to growth()."""

    def __init__(self, pid, interval=0.02):
        self.pid = pid
        self.interval = interval
        self.base = self.top = rss(pid)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.is_set():
            try:
                self.top = max(self.top, rss(self.pid))
            except (OSError, AssertionError):
                return
            self.done.wait(self.interval)

    def growth(self):
        """The highest resident size seen above the first, in bytes."""
        self.done.set()
        self.thread.join()
        return self.top - self.base


class HostileCase(WsCase):
    """The applications of the WebSocket tests and a DLG-port application
    [dp] on a port chosen at run time (opened as /dp:<port>)."""

    log_flags = "*2"

    def setUp(self):
        self.dlg_port = free_port()
        self.dp = "/dp:%d" % self.dlg_port
        self.extra_apps = "[dp]\nDlgPort = %d\nAllowDlg = 127.0.0.1\n" % self.dlg_port
        super().setUp()

    def connect_dlg(self):
        """The application's connection to the session's DLG port, once the
        session listens."""
        deadline = time.monotonic() + WAIT
        while True:
            try:
                s = socket.create_connection(("127.0.0.1", self.dlg_port), timeout=WAIT)
                break
            except ConnectionRefusedError:
                self.assertLess(time.monotonic(), deadline, "the DLG port never opened")
                time.sleep(0.05)
        p = Peer(s)
        self.addCleanup(p.close)
        return p

    def started_session(self, v1=True):
        """A session of [dp] whose application has connected and, with v1,
        spoken DLG v1: (browser, session-start fields, application)."""
        waiting = self.log_count(r"waiting for DLG connection on port %d" % self.dlg_port)
        c, f = self.open_session(self.dp)
        c.send(frame(OP_BINARY, start_message()))
        self.wait_log_count(r"waiting for DLG connection on port %d" % self.dlg_port, waiting + 1)
        p = self.connect_dlg()
        p.dlg_greeting(self)
        if v1:
            p.v1_handshake(self)
        return c, f, p

    def resume(self, cookie, sid, path):
        c = self.open(path, token="%s.%s" % (TOKEN, sid), headers={"Cookie": "%s=%s" % (COOKIE, cookie)})
        return c, session_start(c.recv_message())

    def alive(self):
        self.assertIsNone(self.srv.proc.poll(), self.srv.stderr()[-3000:])


def talk_until_closed(clients, every=0.25, limit=10.0):
    """Sends each client's keep-alive bytes every `every` seconds until the
    server closes its stream or `limit` seconds have passed. clients maps a
    WsClient to its bytes; returns a map of WsClient to the seconds until its
    end (None while still open). What the server sent stays in c.buf."""
    start = time.monotonic()
    ended = {c: None for c in clients}
    next_send = start
    while time.monotonic() - start < limit and any(v is None for v in ended.values()):
        now = time.monotonic()
        if now >= next_send:
            for c, data in clients.items():
                if ended[c] is None:
                    try:
                        c.sock.sendall(data)
                    except OSError:
                        pass  # the end shows on the reading side
            next_send = now + every
        open_socks = [c.sock for c in clients if ended[c] is None]
        readable, _, _ = select.select(open_socks, [], [], max(0.0, min(0.05, next_send - time.monotonic())))
        for c in clients:
            if ended[c] is None and c.sock in readable:
                try:
                    chunk = c.sock.recv(65536)
                except OSError:
                    chunk = b""
                if chunk:
                    c.buf += chunk
                else:
                    ended[c] = time.monotonic() - start
    return ended


# ---------------------------------------------------------------- floods

class PongFlood(HostileCase):
    """A browser that never logs in and sends empty PONG frames as fast as it
    can: its buffered input stays bounded and a single worker still serves
    the other browsers."""

    limits = "WorkerThreads = 1\n"
    seconds = 3.0     # the flood runs at least this long ...
    most_seconds = 15.0  # ... and at most this long
    most = 2048 * MB  # bytes the flood sends at most

    def flood(self, sock, stop):
        pong = frame(OP_PONG, b"")
        chunk = pong * (MB // len(pong))
        view = memoryview(chunk)
        sock.setblocking(False)
        off = self.sent = 0
        deadline = time.monotonic() + self.most_seconds
        while not stop.is_set() and time.monotonic() < deadline and self.sent < self.most:
            _, writable, _ = select.select([], [sock], [], 0.2)
            if not writable:
                continue
            try:
                n = sock.send(view[off:])
            except BlockingIOError:
                continue
            except OSError:
                return
            self.sent += n
            off = (off + n) % len(chunk)

    def test_pong_flood_keeps_the_buffer_bounded_and_lets_others_run(self):
        flooder, _ = self.open_session()
        other, _ = self.open_session()
        watch = RssWatch(self.srv.pid)
        stop = threading.Event()
        t = threading.Thread(target=self.flood, args=(flooder.sock, stop), daemon=True)
        began = time.monotonic()
        t.start()
        try:
            # While the flood runs, the other browser's PINGs are answered.
            latencies = []
            while len(latencies) < 5 or time.monotonic() - began < self.seconds:
                time.sleep(0.2)
                sent = time.monotonic()
                self.assert_ping_answered(other, b"probe%d" % len(latencies))
                latencies.append(time.monotonic() - sent)
                self.assertTrue(t.is_alive(), "the flood ended before the probes")
        finally:
            stop.set()
            t.join(WAIT)
        growth = watch.growth()
        self.assertGreater(self.sent, 2 * MB, "the flood did not get going")
        note = "%d MB sent, resident size +%d MB, PING latencies %s" % (
            self.sent // MB, growth // MB, ["%.2f" % x for x in latencies])
        # A worker held by the flood answers only once the flood is over
        # (most_seconds); a loaded machine may still delay a PING by seconds.
        self.assertLess(max(latencies), self.most_seconds * 2 / 3, note)
        if not SANITIZED:
            self.assertLess(growth, 50 * MB, "resident size grew by %d MB during %d MB of PONG frames"
                            % (growth // MB, self.sent // MB))
        # Every PONG is read; then the flooder is served like any browser.
        flooder.sock.setblocking(True)
        flooder.sock.settimeout(60)
        self.assert_ping_answered(flooder, b"after")
        self.alive()
        self.stop_ok()


class TlsRecordsBeyondTheBuffer(HostileCase):
    """Over TLS, bytes the TLS layer has already taken off the socket bring no
    readiness of their own: a pass whose buffer is full goes on with them."""

    tls = True
    limits = "WorkerThreads = 2\nMaxMessageSize = 4096\n"

    def test_frames_behind_a_full_buffer_in_one_record(self):
        c, _ = self.open_session(tls=True)
        data = b""
        for i in range(3):
            body = vu(0) + b"\x05" * 4095
            data += frame(OP_BINARY, body[:2000], fin=False) + frame(OP_PING, b"a%d" % i)
            data += frame(OP_CONT, body[2000:]) + frame(OP_PING, b"b%d" % i)
        self.assertLess(len(data), 16384)  # one TLS record
        c.send(data)
        for i in range(3):
            self.assertEqual(c.recv_frame(), (OP_PONG, b"a%d" % i))
            self.assertEqual(c.recv_frame(), (OP_PONG, b"b%d" % i))
        self.assert_ping_answered(c)
        self.stop_ok()


# ---------------------------------------------------------------- START bombs

def bomb(classes, attrs=65535):
    """START with `classes` plug-in classes of `attrs` attributes each, every
    attribute as small as a valid one can be (a 1-byte name, flags 0)."""
    one = vu(1) + b"C" + vu(0) + vu(attrs) + b"\x01a\x00" * attrs
    msg = vu(1) + vu(0) + vu(0) + vu(0) + vu(classes) + one * classes
    return msg + vu(0) + vu(0) + vu(0)


class StartBomb(HostileCase):
    """START decoding costs a small multiple of the bytes received, even where
    no limit on the attributes stops it."""

    limits = "WorkerThreads = 4\nMaxPluginAttributes = 2147483647\n"

    def test_memory_per_session_is_bounded(self):
        msg = bomb(20)
        sessions = [self.open_session()[0] for _ in range(4)]
        watch = RssWatch(self.srv.pid)
        for c in sessions:
            c.send(frame(OP_BINARY, msg))
        for c in sessions:
            c.sock.settimeout(120)
            self.assert_ends_with(c, [(OP_BINARY, error_text(START_FAILED)), (OP_CLOSE, close_payload(1002))])
        growth = watch.growth()
        received = len(msg) * len(sessions)
        if not SANITIZED:
            self.assertLess(growth, 6 * received, "resident size grew by %d MB for %d MB of START"
                            % (growth // MB, received // MB))
        self.assertNotIn("plug-in attributes", self.srv.stderr())
        self.alive()
        self.stop_ok()


class PluginAttributeCap(HostileCase):
    """MaxPluginAttributes (4096 by default) counts the attributes of all
    classes of a session; a START above it fails before the attributes are
    read."""

    def test_cap_refuses_as_a_start_failure(self):
        attrs = [(b"a%d" % i, 0) for i in range(4097)]
        cap_line = "more than 4096 plug-in attributes (MaxPluginAttributes)"
        cases = [
            ("exactly the cap", [(b"One", 0, attrs[:4000]), (b"Two", 0, attrs[:96])], False),
            ("one more in the second class", [(b"One", 0, attrs[:4000]), (b"Two", 0, attrs[:97])], True),
            ("one class over", [(b"One", 0, attrs)], True),
            ("a bomb of 15 MB", None, True),
        ]
        for what, plugins, refused in cases:
            with self.subTest(what=what):
                before = self.log_count(re.escape(cap_line))
                msg = bomb(80) if plugins is None else start_message(plugins=plugins)
                c, _ = self.open_session()
                c.sock.settimeout(60)
                c.send(frame(OP_BINARY, msg))
                self.assert_ends_with(c, [(OP_BINARY, error_text(START_FAILED)), (OP_CLOSE, close_payload(1002))])
                self.assertEqual(self.log_count(re.escape(cap_line)) - before, 1 if refused else 0,
                                 self.srv.stderr()[-2000:])
        self.stop_ok()

    def test_empty_names_are_malformed(self):
        cases = [
            ("empty class name", [(b"", 0, [])], "BUG: plugin class 0 invalid name length (0)"),
            ("empty attribute name", [(b"Chart", 0, [(b"x", 0), (b"", 0)])],
             "BUG: plugin class 0 'Chart' attribute 1 without a name"),
        ]
        for what, plugins, line in cases:
            with self.subTest(what=what):
                c, _ = self.open_session()
                c.send(frame(OP_BINARY, start_message(plugins=plugins)))
                self.assert_ends_with(c, [(OP_BINARY, error_text(START_FAILED)), (OP_CLOSE, close_payload(1002))])
                self.wait_log(line)
        self.stop_ok()


# ---------------------------------------------------------------- timers

class TimersRunToTheirEvent(HostileCase):
    """The login, DLG-connect and message timers run until what they wait for
    happens, whatever control frames or empty messages arrive meanwhile."""

    limits = ("WorkerThreads = 2\nLoginTimeout = 2\nMessageTimeout = 2\nDlgConnectTimeout = 2\n"
              "MaxClients = 5\n")

    def test_keep_alive_frames_do_not_stop_the_timers(self):
        ping, pong, empty = frame(OP_PING, b"k"), frame(OP_PONG, b"k"), frame(OP_BINARY, vu(0))
        rows = [
            ("PING before the login", "/demo", b"", ping),
            ("PONG before the login", "/demo", b"", pong),
            ("empty message before the login", "/demo", b"", empty),
            ("PINGs inside a message before the login", "/demo", frame(OP_BINARY, vu(1), fin=False), ping),
            ("known credentials, PINGs before START", "/known", b"", ping),
        ]
        clients = {}
        for what, path, first, keep in rows:
            c, _ = self.open_session(path)
            if first:
                c.send(first)
            clients[c] = keep
        ended = talk_until_closed(clients, limit=10.0)
        for (what, _, _, _), c in zip(rows, clients):
            with self.subTest(what=what):
                self.assertIsNotNone(ended[c], "still open after 10 s")
                self.assertLess(ended[c], 5.0)
                frames = [f for f in c.frames_to_end() if f[0] != OP_PONG]
                self.assertEqual(frames, [(OP_CLOSE, close_payload(1000))])
        self.wait_log_count(r"closing session", len(rows))
        self.stop_ok()

    def test_dlg_connect_timer_after_start(self):
        c, _ = self.open_session(self.dp)
        c.send(frame(OP_BINARY, start_message()))
        self.wait_log("waiting for DLG connection on port %d" % self.dlg_port)
        ended = talk_until_closed({c: frame(OP_PING, b"k") + frame(OP_BINARY, vu(0))}, limit=10.0)
        self.assertIsNotNone(ended[c], "still open after 10 s")
        self.assertLess(ended[c], 5.0)
        self.wait_log("closing session 'dp:%d'" % self.dlg_port)
        self.stop_ok()

    def test_pinging_browsers_do_not_lock_out_new_ones(self):
        # MaxClients browsers that only ever PING are gone after LoginTimeout,
        # and the next browser gets in.
        clients = {self.open_session()[0]: frame(OP_PING, b"k") for _ in range(5)}
        late = self.client()
        self.assertEqual(late.handshake(WsClient.request(self.port)), 503)
        ended = talk_until_closed(clients, limit=10.0)
        self.assertTrue(all(t is not None and t < 5.0 for t in ended.values()), ended)
        self.open_when_free()
        self.stop_ok()


# ---------------------------------------------------------------- resumes

class ConcurrentResumes(HostileCase):
    """Many resumes of one session at once: each replaced resume request is
    let go of without holding the new connection (lock order), and the books
    stay straight."""

    log_flags = "*1"
    limits = "WorkerThreads = 4\n"

    def test_thirty_parallel_resumes(self):
        for round_ in range(4):
            with self.subTest(round=round_):
                a, fa = self.open_session()
                request = WsClient.request(self.port, "/demo", "%s.%s" % (TOKEN, fa["sid"]),
                                           {"Cookie": "%s=%s" % (COOKIE, a.cookie())})
                socks = [self.client() for _ in range(30)]
                gate = threading.Barrier(len(socks))
                status = [None] * len(socks)

                def go(i):
                    gate.wait(WAIT)
                    try:
                        status[i] = socks[i].handshake(request)
                    except (OSError, EOFError) as e:
                        status[i] = repr(e)

                threads = [threading.Thread(target=go, args=(i,), daemon=True) for i in range(len(socks))]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(2 * WAIT)
                self.alive()
                self.assertTrue(all(s in (101, 503) for s in status), status)
                self.assertIn(101, status)
                # The connections that won at some time are replaced with
                # CLOSE 4001, but for the last one, which carries the session.
                winners = [c for c, s in zip(socks, status) if s == 101]
                carrying = []
                for c in winners:
                    self.assertEqual(session_start(c.recv_message())["sid"], fa["sid"])
                    c.recv_message()  # LOGIN REQUEST
                    c.sock.settimeout(0.5)
                    try:
                        c.sock.sendall(frame(OP_PING, b"who"))
                        op, payload = c.recv_frame()
                    except (OSError, EOFError):
                        continue
                    if op == OP_PONG:
                        carrying.append(c)
                    else:
                        self.assertEqual((op, payload), (OP_CLOSE, close_payload(4001)))
                self.assertLessEqual(len(carrying), 1)
                for c in socks:
                    c.close()
                a.close()
        self.alive()
        self.assertNotIn("lock order", self.srv.stderr())
        self.stop_ok()


# ---------------------------------------------------------------- CLOSE

class CloseCodes(HostileCase):
    """A CLOSE is echoed only with a code that may be sent on the wire and a
    UTF-8 reason; any other is answered with 1002."""

    def test_close_codes_table(self):
        code = close_payload
        rows = [
            ("no code", b"", b""),
            ("1000", code(1000), code(1000)),
            ("1000 with a UTF-8 reason", code(1000) + "gr\u00fc\u00df".encode(), code(1000) + "gr\u00fc\u00df".encode()),
            ("1003", code(1003), code(1003)),
            ("1007", code(1007), code(1007)),
            ("1014", code(1014), code(1014)),
            ("3000", code(3000), code(3000)),
            ("4999", code(4999), code(4999)),
            ("0", code(0), code(1002)),
            ("999", code(999), code(1002)),
            ("1004", code(1004), code(1002)),
            ("1005", code(1005), code(1002)),
            ("1006", code(1006), code(1002)),
            ("1015", code(1015), code(1002)),
            ("1016", code(1016), code(1002)),
            ("2999", code(2999), code(1002)),
            ("5000", code(5000), code(1002)),
            ("65535", code(65535), code(1002)),
            ("1000, reason not UTF-8", code(1000) + b"\xc3\x28", code(1002)),
            ("1000, reason a surrogate", code(1000) + b"\xed\xa0\x80", code(1002)),
        ]
        for what, sent, answer in rows:
            with self.subTest(what=what):
                closing = self.log_count(r"closing session 'demo'")
                c, _ = self.open_session()
                c.send(frame(OP_CLOSE, sent))
                self.assert_ends_with(c, [(OP_CLOSE, answer)])
                # The application never started: the session ends either way.
                self.wait_log_count(r"closing session 'demo'", closing + 1)
        self.wait_log("received invalid CLOSE (1005)")
        self.stop_ok()


# ---------------------------------------------------------------- started sessions

class FaultsOnAStartedSession(HostileCase):
    """A framing fault on the WebSocket of a session whose application runs
    closes that WebSocket with its code; the session waits for the browser
    to resume it. A fault in a message's content still ends the session."""

    limits = "WorkerThreads = 3\nReconnectTimeout = 30\nMessageTimeout = 4\nCloseTimeout = 1\n"

    def test_framing_faults_leave_the_session_resumable(self):
        start = start_message()
        rows = [
            ("RSV1", frame(OP_BINARY, vu(0), rsv=0x40), 1002),
            ("fragmented PING", frame(OP_PING, b"p", fin=False), 1002),
            ("126-byte PING", frame(OP_PING, b"p" * 126), 1002),
            ("CLOSE with one byte", frame(OP_CLOSE, b"\x03"), 1002),
            ("continuation without a message", frame(OP_CONT, vu(0)), 1002),
            ("binary frame inside a message", frame(OP_BINARY, start[:3], fin=False) + frame(OP_BINARY, start),
             1002),
            ("CLOSE 1005", frame(OP_CLOSE, close_payload(1005)), 1002),
            ("CLOSE with a reason not UTF-8", frame(OP_CLOSE, close_payload(1000) + b"\xff"), 1002),
            ("text frame", frame(OP_TEXT, b"hi"), 1003),
            ("CLOSE 1000", frame(OP_CLOSE, close_payload(1000)), 1000),
        ]
        for what, data, code in rows:
            with self.subTest(what=what):
                closing = self.log_count(r"closing session")
                c, f, p = self.started_session()
                cookie = c.cookie()
                c.send(data)
                self.assert_ends_with(c, [(OP_CLOSE, close_payload(code))])
                self.assertTrue(p.still_open())
                b, fb = self.resume(cookie, f["sid"], self.dp)
                self.assertEqual((fb["kind"], fb["sid"], fb["known"]), (2, f["sid"], 1))
                self.assert_ping_answered(b)
                self.assertEqual(self.log_count(r"closing session"), closing)
                # The application ends the session.
                p.close()
                self.assertEqual([x for x in b.frames_to_end() if x[0] == OP_CLOSE], [(OP_CLOSE, close_payload(1000))])
                self.wait_log_count(r"closing session", closing + 1)
        self.stop_ok()

    def test_content_faults_still_end_the_session(self):
        rows = [
            ("unknown command", vu(10) + vu(0)),
            ("START again", start_message()),
            ("truncated command", vu(3)),
        ]
        for what, msg in rows:
            with self.subTest(what=what):
                closing = self.log_count(r"closing session")
                c, _, p = self.started_session()
                c.send(frame(OP_BINARY, msg))
                self.assert_ends_with(c, [(OP_BINARY, error_text(PROTOCOL_FAILED)), (OP_CLOSE, close_payload(1002))])
                self.assertTrue(p.closed())
                self.wait_log_count(r"closing session", closing + 1)
        self.stop_ok()

    # The application's DLG v1 connection waits MessageTimeout for each of
    # its messages too: the two messages of its handshake are spaced so that
    # it outlives the browser's timer.

    def test_message_timer_runs_through_pings(self):
        # A message that has begun must be complete within MessageTimeout,
        # PINGs or not; the browser may then resume.
        c, f, p = self.started_session(v1=False)
        cookie = c.cookie()
        self.assertEqual(p.v1(v1_get(), 92 + len(V1_PROPS) + 1), v1_get_answer(V1_PROPS))
        c.send(frame(OP_BINARY, vu(0) + b"\x01" * 10, fin=False))
        keep = frame(OP_PING, b"k")
        ended = talk_until_closed({c: keep}, limit=2.0)
        self.assertIsNone(ended[c])
        self.assertEqual(p.v1(v1_set(V2_PROPS), 20), V1_SET_ANSWER)
        ended = talk_until_closed({c: keep}, limit=8.0)
        self.assertIsNotNone(ended[c], "still open 10 s after the message began")
        self.assertLess(ended[c], 4.0)
        self.assertEqual([x for x in c.frames_to_end() if x[0] != OP_PONG], [], self.srv.stderr()[-3000:])
        b, fb = self.resume(cookie, f["sid"], self.dp)
        self.assertEqual((fb["kind"], fb["sid"]), (2, f["sid"]))
        self.assert_ping_answered(b)
        self.assertTrue(p.still_open())
        self.stop_ok()

    def test_complete_message_stops_the_message_timer(self):
        c, _, p = self.started_session(v1=False)
        self.assertEqual(p.v1(v1_get(), 92 + len(V1_PROPS) + 1), v1_get_answer(V1_PROPS))
        begun = time.monotonic()
        c.send(frame(OP_BINARY, vu(0) + b"\x01" * 10, fin=False))
        time.sleep(1)
        c.send(frame(OP_CONT, b"\x02" * 10))
        time.sleep(1)
        self.assertEqual(p.v1(v1_set(V2_PROPS), 20), V1_SET_ANSWER)
        # Past the time the message timer would have ended the connection.
        time.sleep(max(0.0, begun + 5.5 - time.monotonic()))
        self.assert_ping_answered(c)
        self.assertTrue(p.still_open())
        self.stop_ok()


if __name__ == "__main__":
    unittest.main()

"""DLG v2 end to end: the real server, an application on a DlgPort written
here byte by byte (greeting, DLG v1 driver properties, then DLG v2 requests),
and Python's websockets as the browser. A dialog with a child is created and
drawn; the browser's SYNCED completes the DRAW; a compressed request gets a
compressed answer; an application waits in a DO for longer than
MessageTimeout, and a session that closes meanwhile answers the DO with the
configured quit rule."""

import asyncio
import os
import socket
import struct
import sys
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(__file__))
import vxtest  # noqa: E402
from test_http import free_port  # noqa: E402
from test_ws import TOKEN, Reader, session_start, start_message, vu, websockets  # noqa: E402
from test_ws import vb as bstr  # noqa: E402

WAIT = 20
# Short enough for the DO test to outwait it, long enough that a loaded
# machine finishes every message of the other tests within it.
MESSAGE_TIMEOUT = 4
DLG_GREETING = b"VX.DLG\x01\x00"


# ---------------------------------------------------------------- encodings, written here

def vs(n):
    return vu(((n << 1) ^ (n >> 31)) & 0xFFFFFFFF)


def dstr(text):
    b = text.encode() if isinstance(text, str) else text
    return vu(len(b) + 1) + b + b"\0"


def u32(n):
    return struct.pack(">I", n)


def v1_msg(call, refs_and_ints, strings):
    """A DLG v1 request: fields (ints, or an index into strings), then the
    string area."""
    area = b""
    fields = b""
    offsets = []
    for s in strings:
        offsets.append(1 + len(area))
        area += s.encode() + b"\0"
    for f in refs_and_ints:
        fields += u32(offsets[f[1]] if isinstance(f, tuple) else f)
    fixed = u32(0) + u32(call) + fields
    body = fixed + bytes(92 - 8 - len(fixed)) + area
    return u32(8 + len(body)) + u32(4 + len(body)) + body


class Request:
    """A DLG v2 request: object and attribute tables and calls."""

    def __init__(self):
        self.objs, self.attrs, self.calls = [], [], []

    def obj(self, name, parent=0):
        self.objs.append((name.encode(), parent))
        return len(self.objs)

    def attr(self, name):
        self.attrs.append(name.encode())
        return len(self.attrs)

    def call(self, data):
        self.calls.append(data)
        return self

    def body(self, seq):
        t1 = vu(len(self.objs)) + b"".join(bstr(n) + vu(p) for n, p in self.objs)
        t2 = vu(len(self.attrs)) + b"".join(bstr(a) for a in self.attrs)
        t3 = vu(len(self.calls)) + b"".join(self.calls)
        return vu(seq) + vu(1) + vu(len(t1)) + t1 + vu(2) + vu(len(t2)) + t2 + vu(3) + vu(len(t3)) + t3 + vu(0)


class App:
    """The application's end of the DLG connection."""

    def __init__(self, port, zip_threshold):
        deadline = time.monotonic() + WAIT
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
                break
            except ConnectionRefusedError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.buf = b""
        self.seq = 0
        self.zip = zip_threshold

    def recv_exact(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("closed by the server")
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def handshake(self):
        self.sock.sendall(u32(len(DLG_GREETING)) + DLG_GREETING)
        n = struct.unpack(">I", self.recv_exact(4))[0]
        assert self.recv_exact(n) == DLG_GREETING
        v1 = "driver=KRV2;printer=0;charset=hp-roman8;bulk=0;zip=%d;" % self.zip
        v2 = "driver=KRV2;printer=0;charset=utf-8;bulk=1;zip=%d;" % self.zip
        self.sock.sendall(v1_msg(7, [(0, 0)], [".driver_properties"]))
        self.recv_exact(92 + len(v1) + 1)
        self.sock.sendall(v1_msg(6, [(0, 0), 2, (0, 1)], [".driver_properties", v2]))
        assert self.recv_exact(20) == u32(20) + u32(16) + u32(0) + u32(12) + u32(0)

    def send(self, req, compress=False):
        self.seq += 1
        body = req.body(self.seq)
        if compress:
            z = zlib.compress(body)
            msg = vu(len(body)) + z
        else:
            msg = vu(0) + body
        self.sock.sendall(vu(len(msg)) + msg)

    def response(self):
        """(announced size, status, results count, result bytes)."""
        b = b""
        while True:
            b += self.recv_exact(1)
            if not b[-1] & 0x80:
                break
        n = Reader(b).u()
        msg = self.recv_exact(n)
        c = Reader(msg)
        u = c.u()
        body = zlib.decompress(msg[c.pos:]) if u else msg[c.pos:]
        if u:
            assert len(body) == u
        r = Reader(body)
        self.seq = r.u()
        status = r.s()
        assert r.u() == 1
        size = r.u()
        start = r.pos
        count = r.u()
        results = body[r.pos:start + size]
        assert body[start + size:] == b"\0"
        return u, status, count, results

    def close(self):
        self.sock.close()


def ends_with_record(message, code, seq, dialog_id):
    return message.endswith(vu(code) + vu(seq) + vu(dialog_id) + b"\0")


@unittest.skipIf(websockets is None, "python3-websockets is not installed")
class DlgV2EndToEnd(unittest.TestCase):
    apps = """
[default]
Allow = 127.0.0.1
[dp]
DlgPort = {dp}
AllowDlg = 127.0.0.1
DlgCompressionThreshold = 200
[dpq]
DlgPort = {dpq}
AllowDlg = 127.0.0.1
DlgCompressionThreshold = 0
DlgQuitRule = 42
DlgQuitTimeout = 5
"""

    def setUp(self):
        vxtest.require_binary()
        self.box = vxtest.Sandbox()
        self.addCleanup(self.box.cleanup)
        self.port = free_port()
        self.ports = {"dp": free_port(), "dpq": free_port()}
        self.box.write("vestwebd2.app", self.apps.format(**self.ports))
        os.chmod(os.path.join(self.box.etc, "vestwebd2.app"), 0o600)
        items = "LogFile = console\nLogFlags = *2D3\nServiceHTTP = %d/4\n" % self.port
        limits = "WorkerThreads = 3\nReconnectTimeout = 1\nCloseTimeout = 1\nMessageTimeout = %d\n" % MESSAGE_TIMEOUT
        cfg = self.box.config(server=items, limits=limits)
        self.srv = vxtest.Server(["-c", cfg, "-H", self.box.home, "-T", self.box.tmp], self.box.env)
        self.addCleanup(self.srv.close)
        self.assertTrue(self.srv.wait_for("Server active"), self.srv.stderr())

    def log(self):
        return self.srv.stderr()[-4000:]

    def run_browser(self, coro):
        try:
            return asyncio.run(asyncio.wait_for(coro, 3 * WAIT))
        except Exception as e:
            raise AssertionError("%r\n--- server log\n%s" % (e, self.log())) from e

    async def open_browser(self, name):
        port = self.ports[name]
        ws = await websockets.connect("ws://127.0.0.1:%d/%s:%d" % (self.port, name, port), subprotocols=[TOKEN],
                                      ping_interval=None, compression=None, open_timeout=WAIT, close_timeout=WAIT)
        f = session_start(await ws.recv())
        self.assertEqual(f["known"], 1)
        await ws.send(start_message(classes=[b"Dialog", b"PushButton"]))
        return ws

    def test_draw_completed_by_synced_and_compression_both_ways(self):
        async def go():
            ws = await self.open_browser("dp")
            app = App(self.ports["dp"], 200)
            self.addCleanup(app.close)
            app.handshake()

            # A dialog with a child, drawn: the answer waits for the browser.
            r = Request()
            main = r.obj("main")
            ok = r.obj("ok", main)
            r.call(vu(4) + vu(main) + dstr("Dialog")).call(vu(4) + vu(ok) + dstr("PushButton"))
            r.call(vu(9) + vu(main))
            app.send(r)
            msg = await asyncio.wait_for(ws.recv(), WAIT)
            # System 1, Application 2, main 3: the first sequence of the session.
            self.assertTrue(ends_with_record(msg, 12, 1, 3), msg.hex())
            app.sock.settimeout(0.3)
            with self.assertRaises(socket.timeout):
                app.recv_exact(1)
            app.sock.settimeout(WAIT)
            await ws.send(vu(3) + vu(1) + vu(0))  # SYNCED 1
            self.assertEqual(app.response(), (0, 0, 3, b"\x0c\x00" * 3))

            # A compressed request whose answer is above the threshold.
            text = "x" * 300
            r = Request()
            main = r.obj("main")
            t = r.attr("class")
            r.call(vu(17) + dstr(text))
            for _ in range(110):
                r.call(vu(16) + vs(1))
            r.call(vu(7) + vu(main) + vu(t))
            app.send(r, compress=True)
            u, status, count, results = app.response()
            self.assertEqual((status, count), (0, 112))
            self.assertEqual(results, b"\x0c\x00" + b"\x10\x02" * 110 + b"\x07\x00\x02" + dstr("Dialog"))
            self.assertGreater(u, 200)
            r = Request()
            r.call(vu(7) + vu(0) + vu(r.attr("driver_properties")))
            app.send(r, compress=True)
            u, status, count, results = app.response()
            self.assertEqual((status, count), (0, 1))
            self.assertEqual(results, b"\x07\x00\x02" + dstr("driver=KRV2;printer=0;charset=utf-8;bulk=1;zip=200;"))
            self.assertEqual(u, 0)  # 64 bytes: below the threshold
            await ws.close()

        self.run_browser(go())
        self.assertIn("protocol: DLGv2", self.log())
        self.assertEqual(self.srv.stop(), 0, self.log())
        self.assertNotIn("Sanitizer", self.srv.stderr())

    @unittest.skipUnless(os.access(os.environ.get("VXDEMO", ""), os.X_OK), "VXDEMO does not name the demo program")
    def test_library_demo_draws_and_runs_its_dialog(self):
        """vxdemo, written with the library, on the session's DLG port: its
        batch draws a dialog with two children, the browser's SYNCED completes
        the DRAW, its DO shows the dialog with the focus on the push button,
        and the end of the session ends the program."""
        async def go():
            port = self.ports["dp"]
            ws = await websockets.connect("ws://127.0.0.1:%d/dp:%d" % (self.port, port), subprotocols=[TOKEN],
                                          ping_interval=None, compression=None, open_timeout=WAIT,
                                          close_timeout=WAIT)
            session_start(await ws.recv())
            # Browser class numbers: Dialog 1, PushButton 2, StaticText 3.
            await ws.send(start_message(classes=[b"Dialog", b"PushButton", b"StaticText"]))
            demo = await asyncio.create_subprocess_exec(
                os.environ["VXDEMO"], "--dlg-host", "127.0.0.1", "--dlg-port", str(port),
                stderr=asyncio.subprocess.PIPE)
            self.addCleanup(lambda: demo.returncode is None and demo.kill())

            # The common items of an object with default settings: font
            # (no face, size 0, plain), raster, geometry (xauto and yauto 1,
            # all 0), border, tab-on-enter clear.
            common = bytes.fromhex("05000000" "0603" "07020000020000" "0901" "0c00")

            def body(cls, cssid, items=b"", children=b""):
                return vu(cls) + bstr(cssid) + items + common + children + b"\0"

            # System 1, Application 2: demo 3, demo.text 4, demo.ok 5. The
            # first draw brings the application state first: layout dialog
            # (105), busy notification (106) and type-ahead (107) as
            # configured (both on by default). Then the dialog header (record
            # 6: no font) and the tree. The Dialog's own items come first, in
            # its order: resize policy (30), raster (6), geometry (31: 48 by 7
            # characters), margins (37: all four), keys (33: Enter 1, F1 -1,
            # F2 2, the others 0), title (45) and the background image (38,
            # an SVG card, centred); its common items follow, the help text
            # last.
            state = vu(5) + vu(105) + vu(4) + vu(106) + vu(1) + vu(107) + vu(1) + vu(0)
            header = vu(6) + vu(3) + bstr(b"") + vu(0) + vu(0)
            keys = vu(33) + vu(13) + vs(1) + vs(-1) + vs(2) + vs(0) * 10
            dialog_items = (vu(30) + vu(0) + vu(6) + vu(3) + vu(31) + vs(0) + vs(0) + vs(48) + vs(7)
                            + vu(37) + vu(15) + keys + vu(45) + bstr(b"vxdemo") + vu(38))
            # The StaticText's text (45); the PushButton's layout (46: no
            # icon), rule (10), text (45), icon (50) and pressed icon (51).
            text_items = vu(45) + bstr(b"Hello from vxdemo.")
            ok_items = vu(46) + vu(0) + vu(10) + vs(1) + vu(45) + bstr(b"OK") + vu(50) + bstr(b"") + vu(51) + bstr(b"")
            children = b"\x01" + body(3, b"vx-i4", text_items) + b"\x01" + body(2, b"vx-i5", ok_items)
            msg = await asyncio.wait_for(ws.recv(), WAIT)
            opening = state + header + vu(7) + vu(3) + bstr(b"") + vu(1) + bstr(b"vx-i3") + dialog_items
            self.assertTrue(msg.startswith(opening), msg.hex())
            rd = Reader(msg)
            rd.pos = len(opening)
            self.assertTrue(rd.str().startswith("data:image/svg+xml,"), msg.hex())
            help_text = b"Enter or OK asks whether to close the demo; F2 renames the dialog."
            dialog_common = bytes.fromhex("05000000" "0901" "0c00")
            self.assertEqual(msg[rd.pos:], vu(2) + dialog_common + vu(23) + bstr(help_text) + children + b"\0"
                             + vu(12) + vu(1) + vu(3) + b"\0")
            await ws.send(vu(3) + vu(1) + vu(0))  # SYNCED 1
            # The DO record is the message's last.
            msg = await asyncio.wait_for(ws.recv(), WAIT)
            self.assertTrue(msg.endswith(vu(13) + vu(2) + vu(3) + bstr(b"vx-i5") + b"\0"), msg.hex())
            await ws.close()
            err = (await asyncio.wait_for(demo.stderr.read(), 3 * WAIT)).decode()
            self.assertEqual(await demo.wait(), 0, err)
            return err

        err = self.run_browser(go())
        self.assertIn("connected, driver KRV2", err)
        self.assertIn("the server closed the connection", err)
        self.assertEqual(self.srv.stop(), 0, self.log())
        self.assertNotIn("Sanitizer", self.srv.stderr())

    def test_session_closing_answers_a_waiting_do_with_the_quit_rule(self):
        async def go():
            ws = await self.open_browser("dpq")
            app = App(self.ports["dpq"], 0)
            self.addCleanup(app.close)
            app.handshake()
            r = Request()
            main = r.obj("main")
            r.call(vu(4) + vu(main) + dstr("Dialog")).call(vu(10) + vu(main))
            app.send(r)
            msg = await asyncio.wait_for(ws.recv(), WAIT)
            self.assertIn(vu(13) + vu(1) + vu(3), msg)  # DO, sequence 1, dialog 3
            # A user may take longer than MessageTimeout: the application
            # waits in its DO under DlgIdleTimeout.
            await asyncio.sleep(MESSAGE_TIMEOUT + 1.5)
            self.assertNotIn("timed out", self.srv.stderr())
            # The browser leaves; ReconnectTimeout later the session closes,
            # and the application's DO gets the quit rule.
            await ws.close()
            self.assertEqual(app.response(), (0, 0, 2, b"\x0c\x00" + b"\x0a\x00" + vs(42) + dstr("main") + b"\0\0\0"))
            # The application has DlgQuitTimeout to end; it ends now.
            app.close()

        self.run_browser(go())
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and "closing session" not in self.srv.stderr():
            time.sleep(0.05)
        self.assertIn("closing session", self.log())
        self.assertEqual(self.srv.stop(), 0, self.log())


if __name__ == "__main__":
    unittest.main()

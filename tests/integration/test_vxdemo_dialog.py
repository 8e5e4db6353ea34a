"""vxdemo against a DLG server played by this test on a loopback port: the
handshake, then the one request that builds and draws its dialog, DO until
the push button's rule comes back, the popup that asks whether to close
(keep working runs the dialog again, close ends it), F2's new title, and
CLOSE ALL. Calls answered with a status other than 0 are reported and do
not stop the demo; a DO that fails leaves it waiting until the server
closes the connection. The test decodes and writes DLG v2 itself."""
import os
import socket
import struct
import subprocess
import unittest
import zlib

VXDEMO = os.environ.get("VXDEMO", "")
WAIT = 20


def uvar(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def svar(n):
    return uvar(((n << 1) ^ (n >> 31)) & 0xFFFFFFFF)


def dlgstr(s):
    b = s.encode()
    return uvar(len(b) + 1) + b + b"\0"


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def u(self):
        v = shift = 0
        while True:
            b = self.data[self.pos]
            self.pos += 1
            v |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return v

    def s(self):
        u = self.u()
        return ~(u >> 1) if u & 1 else u >> 1

    def raw(self, n):
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def dlgstr(self):
        b = self.raw(self.u())
        assert b.endswith(b"\0"), b
        return b[:-1].decode()


def v1(call, fields, strings=b""):
    fixed = bytearray(92)
    total = 92 + len(strings)
    struct.pack_into(">IIII", fixed, 0, total, total - 4, 0, call)
    for i, f in enumerate(fields):
        struct.pack_into(">I", fixed, 16 + 4 * i, f)
    return bytes(fixed) + strings


class Server:
    """The server's side of one DLG connection."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(WAIT)
        self.seq = 0

    def read_n(self, n):
        out = b""
        while len(out) < n:
            b = self.sock.recv(n - len(out))
            if not b:
                break
            out += b
        return out

    def handshake(self):
        greeting = struct.pack(">I", 8) + b"VX.DLG\x01\x00"
        assert self.read_n(12) == greeting
        self.sock.sendall(greeting)
        assert self.read_n(111)[92:] == b".driver_properties\0"
        self.sock.sendall(v1(7, [0, 2, 1], b"driver=KRV2;printer=0;charset=x;bulk=0;zip=0;\0"))
        value = b"driver=KRV2;printer=0;charset=utf-8;bulk=1;zip=0;\0"
        assert self.read_n(92 + 19 + len(value))[92:] == b".driver_properties\0" + value
        self.sock.sendall(struct.pack(">IIIII", 20, 16, 0, 12, 0))

    def request(self):
        """The next request: (objects, attributes, calls) with calls as
        (code, fields...) and references resolved to paths and names."""
        r = Reader(self.read_n(1))
        while r.data[-1] & 0x80:
            r.data += self.read_n(1)
        frame = self.read_n(r.u())
        f = Reader(frame)
        size = f.u()
        body = frame[f.pos:]
        if size:
            body = zlib.decompress(body)
            assert len(body) == size
        b = Reader(body)
        self.seq += 1
        assert b.u() == self.seq
        objects, attrs, calls = [], [], []
        while b.pos < len(body):
            tag, n = b.u(), b.u()
            end = b.pos + n
            count = b.u()
            for _ in range(count):
                if tag == 1:
                    name = b.raw(b.u()).decode()
                    parent = b.u()
                    objects.append(name if parent == 0 else objects[parent - 1] + "." + name)
                elif tag == 2:
                    attrs.append(b.raw(b.u()).decode())
                else:
                    code = b.u()
                    if code == 4:
                        calls.append(("CREATE", objects[b.u() - 1], b.dlgstr()))
                    elif code == 6:
                        o, a, t = b.u(), b.u(), b.u()
                        v = b.s() if t == 1 else b.dlgstr()
                        calls.append(("SET", objects[o - 1], attrs[a - 1], v))
                    elif code in (9, 10):
                        calls.append(({9: "DRAW", 10: "DO"}[code], objects[b.u() - 1]))
                    elif code == 13:
                        first, second = b.s(), b.s()
                        title, text = b.dlgstr(), b.dlgstr()
                        third = b.s()
                        buttons = [b.dlgstr() for _ in range(b.s())]
                        calls.append(("POPUP", first, second, title, text, third, buttons))
                    elif code == 16:
                        calls.append(("ASYNC", b.s()))
                    elif code == 2:
                        calls.append(("CLOSE ALL",))
                    else:
                        raise AssertionError("call %d" % code)
            assert b.pos == end
        return calls

    def respond(self, results):
        self.seq += 1
        inner = uvar(len(results)) + b"".join(results)
        body = uvar(self.seq) + svar(0) + uvar(1) + uvar(len(inner)) + inner + uvar(0)
        self.sock.sendall(uvar(len(body) + 1) + b"\0" + body)


def status(n):
    return uvar(12) + svar(n)


def do_result(rule, path):
    return uvar(10) + svar(0) + svar(rule) + dlgstr(path) + b"\0\0\0"


CARD = ("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='220' height='120' "
        "viewBox='0 0 220 120'%3E%3Crect x='10' y='14' width='200' height='92' rx='10' fill='%23e8eef5'/%3E"
        "%3Ccircle cx='52' cy='60' r='22' fill='%231f5f99' opacity='.85'/%3E"
        "%3Crect x='88' y='42' width='100' height='10' rx='5' fill='%239bb5cf'/%3E"
        "%3Crect x='88' y='60' width='78' height='10' rx='5' fill='%23c9d6e4'/%3E"
        "%3Crect x='88' y='78' width='56' height='10' rx='5' fill='%23c9d6e4'/%3E%3C/svg%3E")

BUILD = [("ASYNC", 1),
         ("CREATE", "demo", "Dialog"),
         ("CREATE", "demo.text", "StaticText"),
         ("CREATE", "demo.ok", "PushButton"),
         ("SET", "demo", "title", "vxdemo"),
         ("SET", "demo.text", "text", "Hello from vxdemo."),
         ("SET", "demo.ok", "text", "OK"),
         ("SET", "demo.ok", "rule", 1),
         ("SET", "demo", "cr", 1),
         ("SET", "demo", "f2", 2),
         ("SET", "demo", "w", 48),
         ("SET", "demo", "h", 7),
         ("SET", "demo", "margin", 1),
         ("SET", "demo", "bgimage", CARD),
         ("SET", "demo", "bgfill", "center"),
         ("SET", "demo", "help", "Enter or OK asks whether to close the demo; F2 renames the dialog."),
         ("DRAW", "demo")]
CALLS = len(BUILD)
CLOSE_QUESTION = ("POPUP", 4, 1, "Close vxdemo?",
                  "The demo has done what it came for. Close it now, or keep working with the dialog?",
                  2, ["Close", "Keep working"])


def popup_result(button):
    return uvar(13) + svar(0) + svar(button)


@unittest.skipUnless(VXDEMO and os.access(VXDEMO, os.X_OK), "VXDEMO does not name the demo program")
class DemoDialog(unittest.TestCase):
    def run_demo(self, script):
        lsock = socket.socket()
        lsock.bind(("127.0.0.1", 0))
        lsock.listen(1)
        lsock.settimeout(WAIT)
        env = dict(os.environ, VX_DLG_HOST="127.0.0.1", VX_DLG_PORT=str(lsock.getsockname()[1]))
        env.pop("VX_DLG_FD", None)
        proc = subprocess.Popen([VXDEMO], env=env, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        try:
            conn, _ = lsock.accept()
            with conn:
                s = Server(conn)
                s.handshake()
                script(s)
            rc = proc.wait(WAIT)
            return rc, proc.stderr.read().decode()
        finally:
            lsock.close()
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stderr.close()

    def test_do_until_the_push_button_and_the_close_question(self):
        def script(s):
            self.assertEqual(s.request(), BUILD)
            # The title is refused (8), the rest answered 0.
            s.respond([uvar(16) + svar(1)] + [status(0)] * 3 + [status(8)] + [status(0)] * (CALLS - 5))
            self.assertEqual(s.request(), [("DO", "demo.ok")])
            s.respond([do_result(7, "demo.text")])
            self.assertEqual(s.request(), [("DO", "demo.ok")])
            # F2: a new title, then the dialog again.
            s.respond([do_result(2, "demo")])
            self.assertEqual(s.request(), [("SET", "demo", "title", "vxdemo, round 2")])
            s.respond([status(0)])
            self.assertEqual(s.request(), [("DO", "demo.ok")])
            # Enter or the push button: the question; keep working runs the
            # dialog again.
            s.respond([do_result(1, "demo")])
            self.assertEqual(s.request(), [CLOSE_QUESTION])
            s.respond([popup_result(2)])
            self.assertEqual(s.request(), [("DO", "demo.ok")])
            s.respond([do_result(1, "demo.ok")])
            self.assertEqual(s.request(), [CLOSE_QUESTION])
            s.respond([popup_result(1)])
            self.assertEqual(s.request(), [("CLOSE ALL",)])
            s.respond([status(0)])
            self.assertEqual(s.read_n(1), b"")   # the demo ends

        rc, err = self.run_demo(script)
        self.assertEqual(rc, 0, err)
        self.assertIn("connected, driver KRV2, zip 0", err)
        self.assertIn("SET (call 5): status 8", err)
        self.assertIn("rule 7 from 'demo.text'", err)
        self.assertIn("popup button 2", err)
        self.assertIn("OK pressed", err)

    def test_a_popup_the_server_answers_without_the_user_closes(self):
        """A popup answered with a status (the session is closing) counts as
        the answer to close."""
        def script(s):
            self.assertEqual(s.request(), BUILD)
            s.respond([uvar(16) + svar(1)] + [status(0)] * (CALLS - 1))
            self.assertEqual(s.request(), [("DO", "demo.ok")])
            s.respond([do_result(1, "demo.ok")])
            self.assertEqual(s.request(), [CLOSE_QUESTION])
            s.respond([uvar(13) + svar(1) + svar(0)])
            self.assertEqual(s.request(), [("CLOSE ALL",)])
            s.respond([status(0)])

        rc, err = self.run_demo(script)
        self.assertEqual(rc, 0, err)
        self.assertIn("POPUP: status 1", err)

    def test_a_batch_cut_short_and_a_do_refused_wait_for_the_end(self):
        def script(s):
            self.assertEqual(s.request(), BUILD)
            # The server stopped after the first CREATE (11) and the DRAW
            # has no result: the demo does not run the dialog.
            s.respond([uvar(16) + svar(1), status(11)])
            s.sock.settimeout(0.3)
            with self.assertRaises(socket.timeout):
                s.sock.recv(1)

        rc, err = self.run_demo(script)
        self.assertEqual(rc, 0, err)
        self.assertIn("CREATE (call 2): status 11", err)
        self.assertIn("%d calls skipped" % (CALLS - 2), err)
        self.assertIn("waiting for the end of the session", err)
        self.assertIn("the server closed the connection", err)

        def refused(s):
            self.assertEqual(s.request(), BUILD)
            s.respond([uvar(16) + svar(1)] + [status(0)] * (CALLS - 1))
            self.assertEqual(s.request(), [("DO", "demo.ok")])
            s.respond([status(11)])

        rc, err = self.run_demo(refused)
        self.assertEqual(rc, 0, err)
        self.assertIn("DO: status 11", err)
        self.assertIn("the server closed the connection", err)

    def test_server_that_closes_instead_of_answering(self):
        def script(s):
            s.request()

        rc, err = self.run_demo(script)
        self.assertEqual(rc, 0, err)
        self.assertIn("the server closed the connection", err)

    def test_short_error_form_fails_the_demo(self):
        def script(s):
            s.request()
            s.seq += 1
            body = uvar(s.seq) + svar(1) + b"\x01\x01\x00\x00"
            s.sock.sendall(uvar(len(body) + 1) + b"\0" + body)

        rc, err = self.run_demo(script)
        self.assertEqual(rc, 1, err)
        self.assertIn("status 1", err)


if __name__ == "__main__":
    unittest.main()

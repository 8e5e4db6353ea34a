"""Static content against the real server: the web client's files, configured
files and directories, user directories, validators, the application page,
path safety, reloads and a client that stops reading."""

import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vxtest  # noqa: E402
from test_http import closed_by_peer, free_port, make_cert, recv_response  # noqa: E402

MIME = "html text/html\ncss text/css\njs text/javascript\ntxt text/plain\nico image/x-icon\nbin application/x-test\n"

APP = """
[default]
Allow = 127.0.0.1
[sales]
Title = <html>Sales <b>desk</b>
Command = /bin/true
[other]
Command = /bin/true
Deny = All
"""


class StaticCase(unittest.TestCase):
    uri_text = ""
    limits = "WorkerThreads = 3\nMessageTimeout = 10\n"
    tls = False

    def setUp(self):
        vxtest.require_binary()
        self.box = vxtest.Sandbox()
        self.addCleanup(self.box.cleanup)
        self.port = free_port()
        self.www = os.path.join(self.box.root, "www")
        self.users = os.path.join(self.box.root, "home")
        os.makedirs(os.path.join(self.www, "sub"))
        os.makedirs(os.path.join(self.users, "bob", "public"))
        os.makedirs(os.path.join(self.box.home, "htdocs"))
        self.write(os.path.join(self.www, "a.txt"), "alpha\n")
        self.write(os.path.join(self.www, "sub", "index.html"), "<p>sub</p>")
        self.write(os.path.join(self.users, "bob", "public", "a.html"), "<p>bob</p>")
        self.write(os.path.join(self.box.home, "htdocs", "vx-korvan-main.js"), "console.log(1);\n")
        self.write(os.path.join(self.box.home, "htdocs", "vx-korvan-app.html"),
                   "<title>$((TITLE))</title><body data-app=\"$((APP))\">$((APP))</body>\n")
        self.write(os.path.join(self.box.home, "htdocs", "vx-korvan-status.html"), "<p>status</p>")
        self.write(os.path.join(self.box.home, "htdocs", "vx-korvan-favicon.ico"), "ICON")
        self.box.write("vestwebd2.mime", MIME)
        self.box.write("vestwebd2.app", APP)
        os.chmod(os.path.join(self.box.etc, "vestwebd2.app"), 0o600)
        self.box.write("vestwebd2.uri", self.uri_text.format(www=self.www, users=self.users))
        items = "LogFile = console\nLogFlags = *2\nServiceHTTP = %d/4\n" % self.port
        if self.tls:
            self.tls_port = free_port()
            crt, key = make_cert(self.box.etc)
            items += "ServiceHTTPS = %d/4\nTLSCertChainFile = %s\nTLSCertKeyFile = %s\n" % (self.tls_port, crt, key)
        cfg = self.box.config(server=items, limits=self.limits)
        self.srv = vxtest.Server(["-c", cfg, "-H", self.box.home, "-T", self.box.tmp], self.box.env)
        self.addCleanup(self.srv.close)
        self.assertTrue(self.srv.wait_for("Server active"), self.srv.stderr())

    @staticmethod
    def write(path, text, mode="w"):
        # Whole files appear at once, so the server never reads half of one.
        tmp = path + ".new"
        with open(tmp, mode) as f:
            f.write(text)
        os.replace(tmp, path)

    def get(self, path, method="GET", headers=()):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        try:
            extra = "".join("%s: %s\r\n" % h for h in headers)
            s.sendall(("%s %s HTTP/1.1\r\nHost: x\r\n%s\r\n" % (method, path, extra)).encode("latin-1"))
            if method == "HEAD":
                s.settimeout(10)
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                head = data.split(b"\r\n\r\n")[0].decode("latin-1")
                return head.split("\r\n")[0], head, data.split(b"\r\n\r\n", 1)[1]
            return recv_response(s)
        finally:
            s.close()

    def status(self, path, **kw):
        return self.get(path, **kw)[0].split(" ", 2)[1]

    def stop_ok(self):
        self.assertEqual(self.srv.stop(), 0, self.srv.stderr()[-3000:])


class WebClientFiles(StaticCase):
    uri_text = "[/data]\nPath = {www}\nIndex = index.html\nCacheMax = 0\nHttpHeader = X-Test: yes\n"

    def test_early_file_validators_and_304(self):
        st, head, body = self.get("/x/y/vx-korvan-main.js")
        self.assertEqual(st, "HTTP/1.1 200 OK")
        self.assertEqual(body, b"console.log(1);\n")
        self.assertIn("Cache-Control: private, max-age=60, must-revalidate\r\n", head)
        self.assertIn("Content-Type: text/javascript\r\n", head)
        self.assertRegex(head, r"Last-Modified: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|"
                               r"Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT")
        etag = re.search(r"ETag: (\"[0-9a-f]+-[0-9a-f]+\")", head).group(1)
        st, head304, body = self.get("/vx-korvan-main.js", headers=[("If-None-Match", etag)])
        self.assertEqual(st, "HTTP/1.1 304 Not Modified")
        self.assertNotIn("Content-Length", head304)
        self.assertEqual(body, b"")
        st, head_h, body = self.get("/vx-korvan-main.js", method="HEAD")
        self.assertEqual(st, "HTTP/1.1 200 OK")
        self.assertRegex(head_h, r"Content-Length: 16(\r\n|$)")
        self.assertEqual(body, b"")
        self.assertEqual(self.status("/vx-korvan-main.js", headers=[("If-None-Match", etag[:-2] + '"')]), "200")
        self.stop_ok()

    def test_late_list_and_favicon(self):
        st, head, body = self.get("/favicon.ico")
        self.assertEqual(st, "HTTP/1.1 200 OK")
        self.assertEqual(body, b"ICON")
        self.assertIn("max-age=86400", head)
        self.stop_ok()

    def test_no_store_ignores_validation_and_headers_are_added(self):
        st, head, body = self.get("/data/a.txt")
        self.assertEqual(st, "HTTP/1.1 200 OK")
        self.assertEqual(body, b"alpha\n")
        self.assertIn("Cache-Control: no-store\r\n", head)
        self.assertIn("X-Test: yes\r\n", head)
        self.assertIn("Content-Type: text/plain\r\n", head)
        etag = re.search(r"ETag: (\S+)", head).group(1)
        self.assertEqual(self.status("/data/a.txt", headers=[("If-None-Match", etag)]), "200")
        self.assertEqual(self.get("/data/sub/")[2], b"<p>sub</p>")
        self.assertEqual(self.get("/data/sub")[2], b"<p>sub</p>")
        self.stop_ok()

    def test_application_page(self):
        st, head, body = self.get("/sales")
        self.assertEqual(st, "HTTP/1.1 200 OK")
        self.assertEqual(body, b'<title>Sales desk</title><body data-app="sales">sales</body>\n')
        self.assertEqual(int(re.search(r"Content-Length: (\d+)", head).group(1)), len(body))
        self.assertIn("max-age=3600", head)
        self.assertEqual(self.status("/nosuch"), "404")
        self.assertEqual(self.status("/status"), "200")
        self.stop_ok()

    def test_unknown_token_fails(self):
        self.write(os.path.join(self.box.home, "htdocs", "vx-korvan-app.html"), "<p>$((app))</p>")
        self.assertEqual(self.status("/sales"), "500")
        self.assertTrue(self.srv.wait_for("token substitution failed"))
        self.stop_ok()

    def test_changed_file_is_served_fresh(self):
        path = os.path.join(self.www, "a.txt")
        for text in ("first\n", "secnd\n", "third version\n"):  # same size, then another
            with open(path, "w") as f:  # rewritten in place: same inode
                f.write(text)
            for _ in range(6):  # every worker sees the new content
                self.assertEqual(self.get("/data/a.txt")[2], text.encode())
        os.unlink(path)
        os.mkfifo(path)
        self.assertEqual(self.status("/data/a.txt"), "403")
        self.stop_ok()

    def test_removed_file_is_not_found(self):
        self.assertEqual(self.status("/data/a.txt"), "200")
        os.unlink(os.path.join(self.www, "a.txt"))
        self.assertEqual(self.status("/data/a.txt"), "404")
        self.stop_ok()


CSP = ("Content-Security-Policy: default-src 'self'; script-src 'self'; object-src 'none'; base-uri 'self'; "
       "frame-ancestors 'self'; form-action 'self'; img-src 'self' data: blob: https:")
CLIENT_HEADERS = {
    "content-security-policy": CSP.split(": ", 1)[1],
    "x-content-type-options": "nosniff",
    "referrer-policy": "same-origin",
}


def header_lines(head):
    """The header lines of a response head as (lower-case name, value)."""
    return [(n.strip().lower(), v.strip()) for n, _, v in (l.partition(":") for l in head.split("\r\n")[1:] if l)]


def headers_of(case, path, **kw):
    st, head, _ = case.get(path, **kw)
    return st, header_lines(head)


class SecurityHeaders(StaticCase):
    """The web client's files and pages carry its security headers once
    each; other configured files are left as configured."""
    uri_text = "[/data]\nPath = {www}\nHttpHeader = X-Test: yes\n"

    def test_every_page_and_file_of_the_client(self):
        etag = re.search(r'ETag: (\S+)', self.get("/vx-korvan-main.js")[1]).group(1)
        cases = [
            ("/sales", {}, "200"),                       # the application page
            ("/status", {}, "200"),                      # the status page
            ("/status", {"method": "HEAD"}, "200"),
            ("/x/vx-korvan-main.js", {}, "200"),         # early list
            ("/vx-korvan-main.js", {"headers": [("If-None-Match", etag)]}, "304"),
            ("/favicon.ico", {}, "200"),                 # late list
        ]
        for path, kw, code in cases:
            with self.subTest(path=path, **{k: str(v) for k, v in kw.items()}):
                st, lines = headers_of(self, path, **kw)
                self.assertEqual(st.split(" ")[1], code)
                for name, value in CLIENT_HEADERS.items():
                    self.assertEqual([v for n, v in lines if n == name], [value], name)
        # A configured file is sent as configured.
        st, lines = headers_of(self, "/data/a.txt")
        self.assertEqual(st, "HTTP/1.1 200 OK")
        self.assertIn(("x-test", "yes"), lines)
        self.assertFalse([n for n, _ in lines if n in CLIENT_HEADERS], lines)
        self.stop_ok()


class SecurityHeaderLines(StaticCase):
    """Header lines of handler records replace the client's headers by
    name (in any case, blanks before the colon), or add to them."""
    uri_text = ("[/desk]\nHandler = App\nHttpHeader = content-security-policy : frame-ancestors 'none'\n"
                "HttpHeader = X-Extra: 1\n"
                "[/ops]\nHandler = Status\nHttpHeader = Referrer-Policy: no-referrer\n")

    def test_uri_file_header_lines_replace_or_add(self):
        st, lines = headers_of(self, "/desk/sales")
        self.assertEqual(st, "HTTP/1.1 200 OK")
        self.assertEqual([v for n, v in lines if n == "content-security-policy"], ["frame-ancestors 'none'"])
        self.assertEqual([v for n, v in lines if n == "x-content-type-options"], ["nosniff"])
        self.assertEqual([v for n, v in lines if n == "referrer-policy"], ["same-origin"])
        self.assertIn(("x-extra", "1"), lines)
        st, lines = headers_of(self, "/ops")
        self.assertEqual(st, "HTTP/1.1 200 OK")
        self.assertEqual([v for n, v in lines if n == "referrer-policy"], ["no-referrer"])
        self.assertEqual([v for n, v in lines if n == "content-security-policy"],
                         [CLIENT_HEADERS["content-security-policy"]])
        self.stop_ok()


class SampleLandingPage(StaticCase):
    """The sample configuration's URI file serves its landing page at "/"
    from the directory www beside it (the server runs in etc/, as
    scripts/run starts it), with the headers it names; the applications,
    the status page and the web client's files are still reached."""

    def setUp(self):
        super().setUp()
        self.srv.stop()  # its files are closed by the cleanup
        sample = os.path.join(vxtest.SOURCE_DIR, "etc")
        with open(os.path.join(sample, "vestwebd2.uri")) as f:
            self.box.write("vestwebd2.uri", f.read())
        shutil.copytree(os.path.join(sample, "www"), os.path.join(self.box.etc, "www"))
        cfg = self.box.config(server="LogFile = console\nLogFlags = *2\nServiceHTTP = %d/4\n" % self.port,
                              limits=self.limits)
        self.srv = vxtest.Server(["-c", cfg, "-H", self.box.home, "-T", self.box.tmp], self.box.env, cwd=self.box.etc)
        self.addCleanup(self.srv.close)
        self.assertTrue(self.srv.wait_for("Server active"), self.srv.stderr())

    def test_landing_page_links_the_demo_and_the_status_page(self):
        st, head, body = self.get("/")
        self.assertEqual(st, "HTTP/1.1 200 OK")
        self.assertIn("Content-Type: text/html", head)
        self.assertIn(b'href="/demo"', body)
        self.assertIn(b'href="/status"', body)
        lines = header_lines(head)
        self.assertIn(("x-content-type-options", "nosniff"), lines)
        self.assertIn(("referrer-policy", "same-origin"), lines)
        csp = [v for n, v in lines if n == "content-security-policy"]
        self.assertEqual(len(csp), 1)
        for part in ("script-src 'self'", "object-src 'none'", "frame-ancestors 'self'"):
            self.assertIn(part, csp[0])
        self.assertEqual(self.status("/site.css"), "200")
        self.assertEqual(self.status("/sales"), "200")
        self.assertEqual(self.status("/status"), "200")
        self.assertEqual(self.status("/x/vx-korvan-main.js"), "200")
        self.assertEqual(self.status("/nosuch"), "404")
        self.stop_ok()


class PathSafety(StaticCase):
    uri_text = "[/data]\nPath = {www}\nIndex = index.html\n[/plain]\nPath = {www}\n[/~*]\nPath = {users}/*/public\n"

    def test_answers(self):
        os.mkfifo(os.path.join(self.www, "fifo"))
        os.symlink("/etc/passwd", os.path.join(self.users, "bob", "public", "out"))
        os.symlink(os.path.join(self.users, "bob", "public", "a.html"),
                   os.path.join(self.users, "bob", "public", "in.html"))
        cases = [
            ("/data/a.txt", "200"),
            ("/x/../y", "422"),
            ("/data/%2e%2e/etc/passwd", "422"),
            ("/data/..%2fetc/passwd", "422"),
            ("/data/%2fetc%2fpasswd", "404"),
            ("//etc/passwd", "404"),
            ("/data//a.txt", "200"),
            ("/data/a%00.txt", "422"),
            ("/data/a%0a.txt", "422"),
            ("/data/fifo", "403"),
            ("/data/a.txt/x", "404"),
            ("/plain", "403"),
            ("/plain/", "403"),
            ("/~bob/a.html", "200"),
            ("/~bob/in.html", "200"),
            ("/~bob/out", "403"),
            ("/~bob", "404"),
            ("/~..", "404"),
            ("/~../etc/passwd", "404"),
            ("/~.bob/a.html", "404"),
            ("/~b%20b/a.html", "404"),
            ("/~nobody/a.html", "404"),
        ]
        for path, code in cases:
            with self.subTest(path=path):
                self.assertEqual(self.status(path), code)
        self.assertEqual(self.get("/~bob/a.html")[2], b"<p>bob</p>")
        self.stop_ok()


class Access(StaticCase):
    uri_text = ("[/data]\nPath = {www}\n[/data/private]\nDeny = 127.0.0.1\n[/auth]\nPath = {www}\n"
                "GroupList = staff, @auth\n[/apps/*]\nHandler = App\n")

    def test_rules_from_several_records(self):
        self.assertEqual(self.status("/data/a.txt"), "200")
        self.assertEqual(self.status("/data/private/a.txt"), "403")
        self.assertEqual(self.status("/auth/a.txt"), "403")
        # A cookie that names no logged-in browser is no login.
        for cookie in ("vestiline.korvan.session=" + "A" * 32, "vestiline.korvan.session=junk", "other=1"):
            self.assertEqual(self.status("/auth/a.txt", headers=[("Cookie", cookie)]), "403")
        self.assertEqual(self.status("/apps/sales"), "200")
        self.assertEqual(self.status("/apps/other"), "403")
        self.assertEqual(self.status("/apps/none"), "404")
        self.assertEqual(self.status("/sales"), "404")  # an App record replaces the built-in page
        self.stop_ok()


class Reload(StaticCase):
    uri_text = "[/data]\nPath = {www}\n"
    limits = "WorkerThreads = 4\nRateBlock = 0\n"  # the load below may pass the default limit

    def test_uri_and_app_files_reload_while_serving(self):
        stop = threading.Event()
        errors = []

        def load():
            while not stop.is_set():
                try:
                    code = self.status("/data/a.txt")
                    if code not in ("200", "404"):
                        errors.append(code)
                except OSError as e:
                    errors.append(str(e))

        threads = [threading.Thread(target=load) for _ in range(4)]
        for t in threads:
            t.start()
        try:
            uri = os.path.join(self.box.etc, "vestwebd2.uri")
            app = os.path.join(self.box.etc, "vestwebd2.app")
            for i in range(10):
                self.write(uri, "[/data%d]\nPath = %s\n" % (i, self.www))
                self.write(app, APP + "[new%d]\nCommand = /bin/true\n" % i)
                time.sleep(0.15)
                self.assertEqual(self.status("/data%d/a.txt" % i), "200")
                self.assertEqual(self.status("/new%d" % i), "200")
            # A broken file keeps the list that works.
            self.write(uri, "[/broken]\nCacheMax = 5x\n")
            time.sleep(0.1)
            self.assertEqual(self.status("/data9/a.txt"), "200")
            self.assertTrue(self.srv.wait_for("NOTE: Failed to update URI config."))
        finally:
            stop.set()
            for t in threads:
                t.join()
        self.assertEqual(errors, [])
        self.stop_ok()


class LargeFiles(StaticCase):
    uri_text = "[/data]\nPath = {www}\n"
    tls = True

    def test_content_over_plain_and_tls(self):
        sizes = [8191, 8192, 8193, 10240 + 8192, 1 << 20]
        for n in sizes:
            data = os.urandom(n)
            name = "f%d.bin" % n
            with open(os.path.join(self.www, name), "wb") as f:
                f.write(data)
            for scheme, port in (("http", self.port), ("https", self.tls_port)):
                with self.subTest(size=n, scheme=scheme):
                    p = subprocess.run(["curl", "-s", "-k", "%s://127.0.0.1:%d/data/%s" % (scheme, port, name)],
                                       stdout=subprocess.PIPE, timeout=30)
                    self.assertEqual(p.returncode, 0)
                    self.assertEqual(len(p.stdout), n)
                    self.assertTrue(p.stdout == data)
        # Several on one keep-alive connection.
        p = subprocess.run(["curl", "-s", "-k"] + ["http://127.0.0.1:%d/data/f%d.bin" % (self.port, n) for n in sizes],
                           stdout=subprocess.PIPE, timeout=30)
        self.assertEqual(len(p.stdout), sum(sizes))
        self.stop_ok()


class ShrinkingFile(StaticCase):
    uri_text = "[/data]\nPath = {www}\n"

    def test_file_cut_while_sent_closes_the_connection(self):
        path = os.path.join(self.www, "big.bin")
        with open(path, "wb") as f:
            f.write(b"x" * (64 << 20))
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        s.connect(("127.0.0.1", self.port))
        self.addCleanup(s.close)
        s.sendall(b"GET /data/big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        s.settimeout(10)
        data = b""
        while len(data) < (1 << 20):
            data += s.recv(65536)
        head, _, body = data.partition(b"\r\n\r\n")
        self.assertIn(b"Content-Length: %d" % (64 << 20), head)
        os.truncate(path, 8 << 20)
        got = len(body)
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            got += len(chunk)
        # Exactly what the file still had, then the end: never bytes beyond it.
        self.assertEqual(got, 8 << 20)
        self.assertTrue(self.srv.wait_for("short read"))
        self.stop_ok()


class StalledReader(StaticCase):
    uri_text = "[/data]\nPath = {www}\n"
    limits = "WorkerThreads = 2\nMessageTimeout = 60\n"

    def test_sigterm_ends_the_process_while_a_send_is_blocked(self):
        with open(os.path.join(self.www, "big.bin"), "wb") as f:
            f.write(os.urandom(64 * 1024 * 1024))
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", self.port))
        self.addCleanup(s.close)
        s.sendall(b"GET /data/big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        time.sleep(1.5)  # the server fills the socket and waits to send more
        t0 = time.monotonic()
        self.assertEqual(self.srv.stop(timeout=20), 0, self.srv.stderr()[-2000:])
        self.assertLess(time.monotonic() - t0, 10)


if __name__ == "__main__":
    unittest.main()

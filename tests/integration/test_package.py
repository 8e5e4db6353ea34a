"""The Debian package (scripts/package): its control fields and file list as
dpkg-deb shows them, and its tree unpacked into a scratch root with the
server started from it on the sample configuration.

The package is named by VX_PACKAGE_DEB (.ci/run builds it and sets it);
without it the tests are skipped."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import vxtest  # noqa: E402
from test_http import free_port  # noqa: E402

DEB = os.environ.get("VX_PACKAGE_DEB", "")


def read(path):
    with open(path) as f:
        return f.read()


def dpkg_deb(*args):
    return subprocess.run(["dpkg-deb"] + list(args), check=True, stdout=subprocess.PIPE,
                          timeout=60).stdout.decode()


@unittest.skipUnless(DEB and os.path.exists(DEB), "VX_PACKAGE_DEB does not name a package")
class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="vx-pkg-")
        dpkg_deb("-x", DEB, cls.root)
        cls.control = os.path.join(cls.root, "DEBIAN")
        dpkg_deb("-e", DEB, cls.control)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def field(self, name):
        return dpkg_deb("-f", DEB, name).strip()

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "vestwebd")
        arch = subprocess.run(["dpkg", "--print-architecture"], stdout=subprocess.PIPE).stdout.decode().strip()
        self.assertEqual(self.field("Architecture"), arch)
        depends = [d.strip().split(" ")[0] for d in self.field("Depends").split(",")]
        for lib in ("zlib1g", "libsqlite3-0", "libc6", "libcrypt1", "adduser"):
            self.assertIn(lib, depends)
        # OpenSSL is loaded at run time: recommended, not required.
        self.assertNotIn("libssl3", depends)
        self.assertEqual(self.field("Recommends"), "libssl3")
        for script in ("postinst", "prerm", "postrm"):
            self.assertTrue(os.access(os.path.join(self.control, script), os.X_OK), script)

    def test_file_list(self):
        listing = {}
        for line in dpkg_deb("-c", DEB).splitlines():
            parts = line.split()
            listing[parts[5]] = parts[0]
        for path in ("./usr/bin/vestwebd64", "./usr/bin/vestsd"):
            self.assertEqual(listing.get(path), "-rwxr-xr-x", path)
        for path in ("./usr/share/vestiline/korvan2/htdocs/vx-korvan-app.html",
                     "./usr/share/vestiline/korvan2/htdocs/vx-korvan-session.js",
                     "./etc/vestiline/vestwebd2.cfg", "./etc/vestiline/vestwebd2.uri",
                     "./etc/vestiline/vestwebd2.mime", "./etc/vestiline/vestsd.cfg",
                     "./etc/vestiline/www/index.html", "./etc/vestiline/8.3/directories",
                     "./usr/lib/systemd/system/vestwebd.service", "./usr/lib/systemd/system/vestsd.service"):
            self.assertEqual(listing.get(path), "-rw-r--r--", path)
        # Secrets may live here: owner and group only (the group is set at install).
        for path in ("./etc/vestiline/vestwebd2.app", "./etc/vestiline/vestsd.users"):
            self.assertEqual(listing.get(path), "-rw-r-----", path)
        # The SDK and the demo are not part of it.
        self.assertFalse([p for p in listing if "/include/" in p or "vxdemo" in p or "vxdlg" in p])
        conffiles = read(os.path.join(self.control, "conffiles")).split()
        for path in ("/etc/vestiline/vestwebd2.cfg", "/etc/vestiline/vestwebd2.app",
                     "/etc/vestiline/vestsd.users", "/etc/vestiline/8.3/directories"):
            self.assertIn(path, conffiles)
        for c in conffiles:
            self.assertIn("." + c, listing)

    def test_installation_files(self):
        dirs = read(os.path.join(self.root, "etc/vestiline/8.3/directories"))
        self.assertIn("BaseDirectory = /usr\n", dirs)
        self.assertIn("etc = /etc/vestiline\n", dirs)
        self.assertIn("share = /usr/share/vestiline\n", dirs)
        users = read(os.path.join(self.root, "etc/vestiline/vestsd.users"))
        self.assertNotRegex(users, r"(?m)^demo:")
        unit = read(os.path.join(self.root, "usr/lib/systemd/system/vestwebd.service"))
        self.assertIn('\nExecStart="/usr/bin/vestwebd64" "-service:vestwebd" "-c" "/etc/vestiline/vestwebd2.cfg"\n',
                      unit)
        self.assertIn("\nType=notify\n", unit)
        self.assertIn("\nWorkingDirectory=/etc/vestiline\n", unit)
        self.assertIn("\nUser=vestiline\n", unit)
        sd = read(os.path.join(self.root, "usr/lib/systemd/system/vestsd.service"))
        self.assertIn("\nExecStart=/usr/bin/vestsd -c /etc/vestiline/vestsd.cfg -l syslog\n", sd)
        self.assertIn("\nUser=vestsd\n", sd)

    def test_server_runs_from_the_tree(self):
        etc = os.path.join(self.root, "etc/vestiline")
        port = free_port()
        sample = read(os.path.join(etc, "vestwebd2.cfg"))
        cfg_text, n = re.subn(r"(?m)^ServiceHTTP = .*$", f"ServiceHTTP = {port}/4", sample)
        self.assertEqual(n, 1)
        cfg = os.path.join(etc, "test.cfg")
        with open(cfg, "w") as f:
            f.write(cfg_text)
        tmp = tempfile.mkdtemp(prefix="vx-pkg-tmp-")
        self.addCleanup(shutil.rmtree, tmp, True)
        os.chmod(os.path.join(etc, "vestwebd2.app"), 0o600)
        env = {k: v for k, v in os.environ.items() if not k.startswith("KORVAN2_")}
        # Where the unit runs it: in the configuration's directory.
        vxtest.BINARY = os.path.join(self.root, "usr/bin/vestwebd64")
        srv = vxtest.Server(["-c", cfg, "-H", os.path.join(self.root, "usr/share/vestiline/korvan2"), "-T", tmp],
                            env, cwd=etc)
        self.addCleanup(srv.close)
        self.assertTrue(srv.wait_for("Vestiline KORVAN Server active"), srv.stderr())
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=10) as r:
            self.assertEqual(r.status, 200)
            self.assertIn(b"<html", r.read().lower())
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/vx-korvan-session.js", timeout=10) as r:
            self.assertEqual(r.status, 200)
        self.assertEqual(srv.stop(), 0)


if __name__ == "__main__":
    unittest.main()

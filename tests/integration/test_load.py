"""A bounded keep-alive load with wrk: the server stays up, answers, and gives
back every connection and descriptor once the clients are gone."""

import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vxtest  # noqa: E402
from test_http import free_port  # noqa: E402


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def fd_list(pid):
    d = "/proc/%d/fd" % pid
    out = []
    for n in sorted(os.listdir(d), key=int):
        try:
            out.append("%s -> %s" % (n, os.readlink(os.path.join(d, n))))
        except OSError:
            pass
    return "\n".join(out)


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


class KeepAliveLoad(unittest.TestCase):
    def setUp(self):
        vxtest.require_binary()
        if not shutil.which("wrk"):
            self.skipTest("wrk is not installed")
        self.box = vxtest.Sandbox()
        self.addCleanup(self.box.cleanup)
        self.port = free_port()
        cfg = self.box.config(server="LogFile = console\nLogFlags = S2\nServiceHTTP = %d/4\n" % self.port,
                              limits="WorkerThreads = 4\nHTTPKeepAlive = 2\nRateBlock = 0\n")
        self.srv = vxtest.Server(["-c", cfg, "-H", self.box.home, "-T", self.box.tmp], self.box.env)
        self.addCleanup(self.srv.close)
        self.assertTrue(self.srv.wait_for("Server active"), self.srv.stderr())

    def wrk(self, connections, seconds):
        p = subprocess.run(["wrk", "-t2", "-c%d" % connections, "-d%ds" % seconds, "--timeout", "5s",
                            "http://127.0.0.1:%d/load" % self.port],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=seconds + 60)
        return p.stdout.decode()

    def settle(self, pid, baseline, seconds=15):
        if os.environ.get("VX_SANITIZE"):
            # A loaded machine running a sanitizer build may take longer to
            # see every client's end; a connection of a client that vanished
            # halfway through a request ends at MessageTimeout at the latest.
            seconds = 45
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and open_fds(pid) > baseline:
            time.sleep(0.2)
        return open_fds(pid)

    def test_load_leaves_nothing_behind(self):
        pid = self.srv.pid
        # The Status task opens its database after "Server active"; the
        # baseline counts it (a slow sanitizer build may open it later).
        deadline = time.monotonic() + 15
        while "-status.db" not in fd_list(pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        baseline = open_fds(pid)
        baseline_fds = fd_list(pid)
        # A short warm-up run, then the measured run: memory must not keep
        # growing with the number of connections served.
        out = self.wrk(300, 5)
        self.assertRegex(out, r"Non-2xx or 3xx responses: \d+")
        self.assertLessEqual(self.settle(pid, baseline), baseline,
                             "now:\n%s\nat start:\n%s" % (fd_list(pid), baseline_fds))
        rss_after_warmup = rss_kb(pid)
        out = self.wrk(300, 20)
        requests = int(re.search(r"(\d+) requests in", out).group(1))
        self.assertGreater(requests, 1000, out)
        self.assertNotRegex(out, r"Socket errors: connect [1-9]", out)
        self.assertLessEqual(self.settle(pid, baseline), baseline,
                             "now:\n%s\nat start:\n%s" % (fd_list(pid), baseline_fds))
        if not os.environ.get("VX_SANITIZE"):  # sanitizers hold freed memory back
            self.assertLess(rss_kb(pid), rss_after_warmup + 20 * 1024)
        # Every connection of both runs is freed by the reaper within seconds.
        deadline = time.monotonic() + 10
        while True:
            freed = len(re.findall(r"S2: \[0\] HTTP 127\.0\.0\.1:\d+ closed", self.srv.stderr()))
            if freed >= 600 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertGreaterEqual(freed, 600)
        self.assertEqual(self.srv.stop(), 0)


if __name__ == "__main__":
    unittest.main()

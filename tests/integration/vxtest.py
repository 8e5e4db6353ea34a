"""Helpers for tests that run the real server program."""

import os
import shutil
import signal
import subprocess
import tempfile
import textwrap
import time
import unittest

BINARY = os.environ.get("VESTWEBD", "")
SOURCE_DIR = os.environ.get("VX_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(__file__))))


def require_binary():
    if not BINARY or not os.access(BINARY, os.X_OK):
        raise unittest.SkipTest("VESTWEBD does not name the server program")


class Sandbox:
    """A private directory with a configuration, a home, a temporary directory
    and an installation-directories file, and an environment that uses them."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vx-it-")
        self.etc = os.path.join(self.root, "etc")
        self.share = os.path.join(self.root, "share")
        self.home = os.path.join(self.share, "korvan2")
        self.tmp = os.path.join(self.root, "tmp")
        for d in (self.etc, self.home, self.tmp):
            os.makedirs(d)
        os.chmod(self.tmp, 0o700)
        xdg = os.path.join(self.root, "xdg")
        os.makedirs(os.path.join(xdg, "vestiline", "8.3"))
        with open(os.path.join(xdg, "vestiline", "8.3", "directories"), "w") as f:
            f.write(f"[Directories]\nBaseDirectory = {self.root}\n")
        # The files every configuration needs besides the server file.
        self.write("vestwebd2.mime", "html text/html\ncss text/css\njs text/javascript\ntxt text/plain\n")
        self.write("vestwebd2.uri", "")
        self.write("vestwebd2.app", "")
        os.chmod(os.path.join(self.etc, "vestwebd2.app"), 0o600)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("KORVAN2_")}
        self.env["XDG_CONFIG_HOME"] = xdg
        self.env["TMPDIR"] = self.tmp
        self.env.pop("HOME", None)
        self.env["HOME"] = self.root

    def write(self, name, text, directory=None):
        path = os.path.join(directory or self.etc, name)
        with open(path, "w") as f:
            f.write(textwrap.dedent(text))
        return path

    def config(self, server="LogFile = console\nLogFlags = S1\n", limits="WorkerThreads = 2\n", name="vestwebd2.cfg"):
        return self.write(name, f"[Server]\n{textwrap.dedent(server)}\n[Limits]\n{textwrap.dedent(limits)}\n")

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


def run(args, env, timeout=20, **kw):
    """Runs the program to its end: (exit code, standard error text)."""
    p = subprocess.run([BINARY] + list(args), env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=timeout, **kw)
    return p.returncode, p.stderr.decode("utf-8", "replace"), p.stdout.decode("utf-8", "replace")


class Server:
    """The program running in the background, its standard error collected in
    a file."""

    def __init__(self, args, env, cwd=None, preexec_fn=None):
        fd, self.errpath = tempfile.mkstemp(prefix="vx-stderr-")
        self.errfile = os.fdopen(fd, "wb")
        self.proc = subprocess.Popen([BINARY] + list(args), env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.errfile, preexec_fn=preexec_fn)

    @property
    def pid(self):
        return self.proc.pid

    def stderr(self):
        with open(self.errpath, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, text, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.stderr():
                return True
            if self.proc.poll() is not None:
                return text in self.stderr()
            time.sleep(0.05)
        return False

    def stop(self, sig=signal.SIGTERM, timeout=15):
        """Sends sig and waits: the exit code, or None when it did not end."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.errfile.close()
        os.unlink(self.errpath)

"""The demo's dialog end to end in headless Chromium: the real server, the
start service vestsd and vxdemo, which draws its dialog "vxdemo" and runs
it. F2 ends the DO with its rule and vxdemo renames the dialog; Enter asks
in a popup whether to close; "Keep working" runs the dialog again. The
network goes away in the middle of that DO: after the resume the page shows
the same dialog running, and one F2 reaches vxdemo as exactly one answer
(one more rule line, the next round's title). Enter and "Close" end the
demo, vxdemo exits and the page says that the session has ended.

What vxdemo does is read from its standard error, which vestsd passes on to
its own log: one "rule N from '...'" line per DO answer it received, one
"popup button N" line per popup answer."""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import test_browser_start as bs  # noqa: E402

DRIVER = os.path.join(bs.BROWSER_TESTS, "dialog_e2e.mjs")
SCREENSHOTS = os.path.join(os.environ.get("VX_BUILD_DIR") or "/tmp", "screenshots", "vxdemo")
ENDED = "The session has ended."
F2_RULE, ENTER_RULE = 2, 1
KEEP, CLOSE = 2, 1
DLG_DO, POPUP_BOX = 4, 5  # the command codes of the page's answers


class DemoDialog(bs.PageCase):
    demo_args = ""

    def answers(self):
        """The rules of the DO answers vxdemo received, in order, and the
        popup buttons it was given."""
        log = self.stack.sd_log()
        rules = [int(m.group(1)) for m in re.finditer(r"rule (\d+) from 'demo[.\w]*'", log)]
        buttons = [int(b) for b in re.findall(r"popup button (\d+)", log)]
        return rules, buttons

    def wait_answers(self, rules, buttons):
        """Waits until vxdemo has received exactly these answers."""
        deadline = time.monotonic() + bs.WAIT
        while self.answers() != (rules, buttons) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.answers(), (rules, buttons), self.stack.logs())

    def assert_running(self, ev, title):
        self.assertEqual((ev["role"], ev["name"]), ("dialog", title), ev)
        self.assertEqual(ev["title"], title)
        # The key bar offers the dialog's two keys with rules.
        self.assertEqual(sorted(k.split()[0] for k in ev["keys"]), ["Enter", "F2"], ev)
        self.assertEqual((ev["windows"], ev["doing"], ev["popups"]), (1, 1, 0), ev)
        self.assertEqual(ev["state"], "connected")

    def test_dialog_keys_popup_resume_and_close(self):
        s = self.stack
        d = self.drive("dialog", extra=("--screenshots", SCREENSHOTS))
        self.assert_running(self.expect(d, "dialog"), "vxdemo")
        serial, pid = self.started_demo()
        self.wait_answers([], [])

        d.send("f2")
        self.assert_running(self.expect(d, "renamed"), "vxdemo, round 2")
        self.wait_answers([F2_RULE], [])

        d.send("enter")
        popup = self.expect(d, "popup")
        self.assertEqual(popup["buttons"], ["Close", "Keep working"])
        self.assertTrue(popup["modal"])
        self.assertEqual(popup["focused"], "Close")
        self.assertEqual(popup["doing"], 0)
        self.wait_answers([F2_RULE, ENTER_RULE], [])

        d.send("keep")
        self.assert_running(self.expect(d, "kept"), "vxdemo, round 2")
        self.wait_answers([F2_RULE, ENTER_RULE], [KEEP])

        # The network goes away while the DO runs: the server keeps the
        # session and vxdemo waits in its DO.
        d.send("offline")
        offline = self.expect(d, "offline")
        self.assertEqual(offline["dialogsKept"], 1)
        self.assertIsNotNone(s.srv_wait(r"\[%d\] WS \S+ closed" % serial), s.logs())
        self.assertTrue(bs.process_alive(pid))

        d.send("online")
        resumed = self.expect(d, "resumed")
        self.assert_running(resumed, "vxdemo, round 2")
        self.assertEqual([r["record"] for r in resumed["sessionStarts"]], ["SESSION NEW", "SESSION RESUMED"])
        self.assertIsNotNone(s.srv_wait(r"\[%d\] WS connection from \S+ resuming session '%s'"
                                        % (serial, bs.APP_ID)), s.logs())
        # Nothing reached vxdemo through the loss and the resume.
        self.wait_answers([F2_RULE, ENTER_RULE], [KEEP])

        # One F2 after the resume is one answer: round 3, not more.
        d.send("f2")
        self.assert_running(self.expect(d, "renamed"), "vxdemo, round 3")
        self.wait_answers([F2_RULE, ENTER_RULE, F2_RULE], [KEEP])

        d.send("close")
        ended = self.expect(d, "ended")
        self.assertEqual(ended["message"], ENDED)
        self.assertEqual(ended["buttons"], ["Start again"])
        self.assertEqual((ended["windows"], ended["popups"]), (0, 0), ended)
        self.wait_answers([F2_RULE, ENTER_RULE, F2_RULE, ENTER_RULE],
                          [KEEP, CLOSE])
        self.assertIsNotNone(s.sd_wait(r"OK pressed, closing the dialog"), s.logs())
        deadline = time.monotonic() + bs.WAIT
        while bs.process_alive(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(bs.process_alive(pid), "vxdemo (pid %d) still runs\n%s" % (pid, s.logs()))
        log = s.sd_log()
        # Every DO, popup, renaming and the closing were answered with
        # status 0.
        self.assertIsNone(re.search(r"(?:DO|POPUP|SET title|CLOSE ALL): status|calls skipped"
                                    r"|waiting for the end of the session|the server closed the connection", log), log)

        done = self.finish(d)
        self.assertEqual(len(done["sessionStarts"]), 2, done["sessionStarts"])
        # The page sent each answer once: two DO answers and one popup
        # answer before the loss, two DO answers and one popup answer
        # after it, and nothing else of the kind.
        # (The WebSockets between them were refused while offline.)
        r = done["resumedSocket"]
        self.assertGreater(r, 1, done)
        self.assertEqual([(ws, code) for ws, code in done["sent"] if code in (DLG_DO, POPUP_BOX)],
                         [(1, DLG_DO), (1, DLG_DO), (1, POPUP_BOX), (r, DLG_DO), (r, DLG_DO), (r, POPUP_BOX)],
                         done["sent"])
        # vxdemo ran once, in one connection.
        self.assertEqual(len(re.findall(r"started '[^']*' \(pid \d+\)", log)), 1, log)
        self.assertEqual(log.count("connected, driver"), 1, log)
        self.assertNotIn(bs.PASSWORD, s.srv.stderr() + log)

    def drive(self, mode, password=bs.PASSWORD, extra=()):
        d = bs.Driver(self.stack.url, mode, bs.USER, password, extra, driver=DRIVER)
        self.addCleanup(d.close)
        return d


if __name__ == "__main__":
    unittest.main()

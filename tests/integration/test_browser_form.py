"""The demo form end to end in headless Chromium: the real server, the start
service vestsd and vxform, which shows the dialog "Customer record". Every
control has a role and a name, Tab visits them in the model's order, and a
user with the keyboard alone fills the form in: what was typed, chosen and
clicked reaches vxform in its DO result and in the GETs after it (vxform
reports them on its standard error, which vestsd passes on to its log), and
vxform's popup shows it. Cancel ends the application and the session.

The screenshots (1280x800 and 390x844) are left in the build directory."""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import test_browser_start as bs  # noqa: E402

DRIVER = os.path.join(bs.BROWSER_TESTS, "form_e2e.mjs")
SCREENSHOTS = os.path.join(os.environ.get("VX_BUILD_DIR") or "/tmp", "screenshots", "vxform")
VXFORM = os.environ.get("VXFORM", "")
OK_RULE, CANCEL_RULE = 1, 2

# The controls in Tab order from the name field, as one-line accessibility
# snapshots: labels name the fields beside them.
TAB_ORDER = [
    '- textbox "E-mail"',
    '- combobox "Country"',
    '- textbox "Note"',
    '- checkbox "Send the newsletter"',
    '- radio "Private" [checked]',
    '- button "OK"',
    '- button "Cancel"',
]


@unittest.skipUnless(VXFORM and os.access(VXFORM, os.X_OK), "VXFORM does not name the demo form")
class DemoForm(bs.PageCase):
    demo_args = ""
    program = VXFORM

    def drive(self, mode="form", password=bs.PASSWORD, extra=()):
        d = bs.Driver(self.stack.url, mode, bs.USER, password, extra, driver=DRIVER)
        self.addCleanup(d.close)
        return d

    def wait_log(self, pattern):
        m = self.stack.sd_wait(pattern)
        self.assertIsNotNone(m, self.stack.logs())
        return m

    def test_fill_in_by_keyboard(self):
        s = self.stack
        d = self.drive(extra=("--screenshots", SCREENSHOTS))
        form = self.expect(d, "form")
        serial, pid = self.started_demo()
        self.assertEqual(form["focused"], '- textbox "Name"', form)
        self.assertEqual(form["back"], '- textbox "Name"', form)
        # Tab goes through every control once, in order, and wraps inside
        # the dialog.
        order = [line.rstrip(":") for line in form["order"]]
        self.assertEqual(order[:len(TAB_ORDER)], TAB_ORDER, order)
        # Then the dialog's key bar (Enter is bound to OK's rule) and back
        # to the first field.
        rest = order[len(TAB_ORDER):]
        self.assertIn('- textbox "Name"', rest, order)
        self.assertIn('- button "Enter"', rest[:rest.index('- textbox "Name"')], order)
        snap = form["snapshot"]
        for line in ('textbox "Name"', 'textbox "E-mail"', 'combobox "Country"', 'textbox "Note"',
                     'checkbox "Send the newsletter"', 'radio "Private" [checked]', 'radio "Business"',
                     'progressbar "Complete"', 'separator', 'button "OK"', 'button "Cancel"'):
            self.assertIn(line, snap)

        d.send("fill")
        popup = self.expect(d, "popup")
        self.assertEqual(popup["onOk"], '- button "OK"', popup)
        # The DO ended with OK's rule; vxform read every field back.
        self.wait_log(r"rule %d from 'form\.ok'" % OK_RULE)
        self.wait_log(r"kind Business")
        log = s.sd_log()
        self.assertIn("name 'Ada Lovelace'", log)
        self.assertIn("email 'ada@example.org'", log)
        self.assertIn("country 'Belgium'", log)
        self.assertIn("note 'Prefers letters.\nCall after 10 \U0001F600.'", log)
        self.assertIn("newsletter 1", log)
        for text in ("Name: Ada Lovelace", "E-mail: ada@example.org", "Country: Belgium", "Customer: Business",
                     "Newsletter: yes", "Call after 10 \U0001F600."):
            self.assertIn(text, popup["text"])

        d.send("ok")
        again = self.expect(d, "again")
        # Four of four fields filled in; the bar's text describes it.
        self.assertEqual((again["progress"], again["description"]), ("100%", "100% of the record"), again)
        self.assertEqual(again["focused"], '- button "OK"', again)

        d.send("cancel")
        self.expect(d, "ended")
        self.wait_log(r"rule %d from 'form\.cancel'" % CANCEL_RULE)
        self.wait_log(r"cancelled, closing the form")
        deadline = time.monotonic() + bs.WAIT
        while bs.process_alive(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(bs.process_alive(pid), "vxform (pid %d) still runs\n%s" % (pid, s.logs()))
        self.assertIsNone(re.search(r"(?:DO|POPUP|GET \w+|SET value|CLOSE ALL|\(call \d+\)): status|calls skipped", s.sd_log()),
                          s.sd_log())
        d.send("end")
        self.expect(d, "done")
        self.assertIsNotNone(s.srv_wait(r"\[%d\] " % serial), s.logs())


if __name__ == "__main__":
    unittest.main()

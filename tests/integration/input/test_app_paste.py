"""The paste through the real binary: when the main window itself has the keyboard focus, the
text lands in the page's focused field. Also checks that the protection commands answer."""
import os
import shutil
import tempfile
import time
import unittest

from Xlib import X

from webdriver import OFFLINE, App, WebDriverError
from x11 import Desktop

BINARY = os.environ["KESTRO_BINARY"]
MAIN_TITLE = "Veskan Translator"


class AppPaste(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="kestro-input-")
        cls.app = App(BINARY, cls.home, OFFLINE)
        cls.app.start()
        cls.desktop = Desktop()

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()
        cls.app.stop()
        shutil.rmtree(cls.home, ignore_errors=True)

    def main_page(self, deadline=20):
        """The main window's page, wherever its router has taken it since /index.html."""
        s = self.app.session
        end = time.monotonic() + deadline
        while True:
            handles = s.handles()
            if len(handles) == 2:
                for handle in handles:
                    s.switch_to(handle)
                    try:
                        if not s.url().split("?")[0].endswith("/subtitle.html"):
                            return s
                    except WebDriverError:  # the page is between two documents
                        pass
            if time.monotonic() > end:
                raise AssertionError("the main window's page did not appear")
            time.sleep(0.1)

    def focus_field(self):
        # Xvfb has no window manager: give the main window the keyboard focus as one would.
        window = self.desktop.window_named(MAIN_TITLE)
        window.set_input_focus(X.RevertToParent, X.CurrentTime)
        self.desktop.display.sync()
        s = self.main_page()
        s.execute("let f = document.getElementById('paste-probe');"
                  "if (!f) { f = document.createElement('textarea'); f.id = 'paste-probe';"
                  "  document.body.prepend(f); }"
                  "f.value = ''; f.focus(); return true;")
        s.wait_for("return document.hasFocus() && document.activeElement.id === 'paste-probe';")
        return s

    def test_the_text_reaches_the_pages_focused_field(self):
        for text in ["hello", " a ", "line\nbreak", "\U0001F600 above U+FFFF"]:
            s = self.focus_field()
            self.assertEqual(s.invoke("paste_text_to_focused_input", {"text": text}), ["ok", None])
            self.assertEqual(s.wait_for("const v = document.getElementById('paste-probe').value;"
                                        "return v.length > 0 && v;"), text)

    def test_a_blank_text_is_rejected(self):
        s = self.focus_field()
        self.assertEqual(s.invoke("paste_text_to_focused_input", {"text": "   "}), ["error", "Text is empty"])
        self.assertEqual(s.invoke("paste_text_to_focused_input", {}),
                         ["error", "invalid args `text` for command `paste_text_to_focused_input`: "
                                   "command paste_text_to_focused_input missing required key text"])
        self.assertEqual(s.execute("return document.getElementById('paste-probe').value;"), "")

    def test_the_protection_commands_are_in_the_table(self):
        s = self.main_page()
        # A value that cannot be ours is refused before the keyring is asked.
        self.assertEqual(s.invoke("unprotect_text", {"text": "not protected"}),
                         ["error", "Unprotect text failed: the text is not a protected value"])
        self.assertEqual(s.invoke("protect_text", {}),
                         ["error", "invalid args `text` for command `protect_text`: "
                                   "command protect_text missing required key text"])


if __name__ == "__main__":
    unittest.main()

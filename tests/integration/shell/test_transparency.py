"""The subtitle window over the desktop under a compositor, read from the X server: its
half-transparent panel lets the desktop through however often it is redrawn, and shows the bare
desktop again where the panel goes transparent."""
import os
import shutil
import subprocess
import tempfile
import unittest

import stand_ins
from screenshot import grab
from webdriver import OFFLINE, App
from x11 import Desktop

BINARY = os.environ["KESTRO_BINARY"]
SUBTITLE_TITLE = "悬浮字幕"
ORIGIN = (240, 250)
# A point of the panel's own background: left of the bubbles, below the header, clear of the
# rounded corners.
PANEL_POINT = (12, 150)
# The panel's background before the first hover and while the pointer is over it.
PANEL_ALPHA = 0.4


class Transparency(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()
        cls.compositor = subprocess.Popen(["xcompmgr"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
        cls.home = tempfile.mkdtemp(prefix="kestro-transparency-")
        cls.app = App(BINARY, cls.home, OFFLINE)
        cls.app.start()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.compositor.terminate()
        cls.compositor.wait(10)
        cls.desktop.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    def pixel(self, x, y):
        _, _, rgb = grab(self.desktop.display, ORIGIN[0] + x, ORIGIN[1] + y, 1, 1)
        return tuple(rgb)

    def test_the_desktop_shows_through_the_panel_after_every_redraw(self):
        s = self.app.window("/index.html")
        self.assertEqual(s.invoke("plugin:window|set_position",
                                  {"label": "subtitle", "value": {"Logical": {"x": ORIGIN[0], "y": ORIGIN[1]}}})[0], "ok")
        self.assertEqual(s.invoke("plugin:window|show", {"label": "subtitle"}), ["ok", None])
        window = self.desktop.window_named(SUBTITLE_TITLE)
        stand_ins.wait_until(lambda: self.desktop.is_mapped(window), "the subtitle window mapped", 30)
        sub = self.app.window("/subtitle.html")
        sub.wait_for("return !!document.querySelector('.subtitle-panel');", deadline=30)

        # The rounded corner is transparent throughout: what shows there is the desktop.
        desktop = stand_ins.wait_until(lambda: self.pixel(1, 1) if max(self.pixel(1, 1)) > 40 else None,
                                       "the compositor's desktop in the window's corner", 30)
        panel = tuple(round(c * (1 - PANEL_ALPHA)) for c in desktop)
        steps = [
            # event, what the panel's background point must show afterwards
            (None, panel),
            # Every hover and its end redraws the whole panel through a fade of many frames.
            ("mouseenter", panel),
            ("mouseleave", desktop),
            ("mouseenter", panel),
            ("mouseleave", desktop),
        ]
        for event, expected in steps:
            with self.subTest(event=event):
                if event:
                    sub.execute(f"document.querySelector('.subtitle-panel').dispatchEvent(new MouseEvent('{event}'))")
                near = lambda: all(abs(a - b) <= 12 for a, b in zip(self.pixel(*PANEL_POINT), expected))
                try:
                    stand_ins.wait_until(near, f"the panel after {event} showing {expected}", 15)
                except stand_ins.StandInError:
                    self.fail(f"after {event} the panel shows {self.pixel(*PANEL_POINT)}, not about {expected}")


if __name__ == "__main__":
    unittest.main()

"""The subtitle window and the pointer in the real web view, read from the X server: where the
window shows nothing a click reaches the window below it, a bubble takes the click and its text
can be selected and copied, and the choice of what the bubbles show survives a restart."""
import os
import shutil
import tempfile
import time
import unittest

from Xlib import X, XK, display
from Xlib.ext import shape, xtest

import stand_ins
import ui
from webdriver import OFFLINE, App
from x11 import Desktop

BINARY = os.environ["KESTRO_BINARY"]
SUBTITLE_TITLE = "悬浮字幕"
ORIGIN = (200, 300)
SIZE = (800, 300)
# Below the two bubbles, left of the mic bubble, above the footer: nothing is drawn there.
EMPTY_POINT = (400, 200)

RELAY = """
const k = window.__KESTRO_INTERNALS__;
const sends = arguments[0].map(([id, message, translatedText, sourceType]) => k.invoke('plugin:event|emit',
  {event: 'subtitle_message', payload: {message: {id, message, translatedText, source: 'zh', target: 'en',
   isFinish: true, time: 1, createdAt: 1, updatedAt: 1}, sourceType}}));
Promise.all(sends).then(() => done(true));
"""
MESSAGES = [["a", "你好，今天开会吗？", "Hello, is there a meeting today?", "system"],
            ["b", "是的，三点钟。", "Yes, at three o'clock.", "mic"]]

PREPARE = """
const k = window.__KESTRO_INTERNALS__;
(async () => { for (const event of arguments[0]) await k.invoke('plugin:event|emit', {event, payload: {}}); })()
  .then(() => done(true));
"""

# The client rectangle of the first element matching arguments[0].
RECT = """
const r = document.querySelector(arguments[0]).getBoundingClientRect();
return [r.left, r.top, r.right, r.bottom];
"""

# Resolves after `arguments[0]` frames of the page.
FRAMES = """
let left = arguments[0];
const step = () => (--left > 0 ? requestAnimationFrame(step) : done(true));
requestAnimationFrame(step);
"""


class Below:
    """A window of the test's own under the subtitle window, on a connection of its own, that
    reports the button presses it gets."""

    def __init__(self):
        self.display = display.Display()
        root = self.display.screen().root
        self.window = root.create_window(ORIGIN[0], ORIGIN[1], SIZE[0], SIZE[1], 0, X.CopyFromParent,
                                         override_redirect=True, event_mask=X.ButtonPressMask)
        self.window.map()
        self.display.sync()

    def presses(self):
        self.display.sync()
        found = []
        while self.display.pending_events():
            event = self.display.next_event()
            if event.type == X.ButtonPress:
                found.append((event.event_x, event.event_y))
        return found

    def close(self):
        self.window.destroy()
        self.display.close()


class SubtitlePointer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="kestro-pointer-")
        cls.desktop = Desktop()
        cls.app = App(BINARY, cls.home, OFFLINE)
        cls.app.start()
        cls.below = Below()

    @classmethod
    def tearDownClass(cls):
        cls.below.close()
        cls.app.stop()
        cls.desktop.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    # The pointer, as the user moves and presses it: XTest events, like a real device's.
    def move(self, x, y):
        xtest.fake_input(self.desktop.display, X.MotionNotify, x=x, y=y)
        self.desktop.display.sync()

    def button(self, kind):
        xtest.fake_input(self.desktop.display, kind, 1)
        self.desktop.display.sync()

    def click_at(self, x, y):
        self.move(x, y)
        self.button(X.ButtonPress)
        self.button(X.ButtonRelease)

    def key_combination(self, *names):
        codes = [self.desktop.display.keysym_to_keycode(XK.string_to_keysym(name)) for name in names]
        for code in codes:
            xtest.fake_input(self.desktop.display, X.KeyPress, code)
        for code in reversed(codes):
            xtest.fake_input(self.desktop.display, X.KeyRelease, code)
        self.desktop.display.sync()

    def input_shape(self, window):
        return [(r.x, r.y, r.width, r.height) for r in window.shape_get_rectangles(shape.SK.Input).rectangles]

    def screen_center(self, sub, css):
        left, top, right, bottom = sub.execute(RECT, css)
        return ORIGIN[0] + round((left + right) / 2), ORIGIN[1] + round((top + bottom) / 2)

    def show_with_bubbles(self):
        """The subtitle window shown over the test's window with two bubbles, pointed at once and
        left again, as after the user's first look at it: transparent around its bubbles."""
        self.move(5, 5)
        main = self.app.window("/index.html")
        main.wait_for("return !!document.querySelector('.main-page');", deadline=30)
        self.assertEqual(main.invoke("plugin:window|set_position",
                                     {"label": "subtitle", "value": {"Logical": {"x": ORIGIN[0], "y": ORIGIN[1]}}})[0],
                         "ok")
        # Emptied and reset for showing, as a new sign-in and the main window's show do.
        main.execute_async(PREPARE, ["login_success", "subtitle_prepare_show"])
        main.invoke("plugin:window|show", {"label": "subtitle"})
        window = self.desktop.window_named(SUBTITLE_TITLE)
        stand_ins.wait_until(lambda: self.desktop.is_mapped(window), "the subtitle window mapped", 30)
        main.execute_async(RELAY, MESSAGES)
        sub = self.app.window("/subtitle.html")
        sub.wait_for("return document.querySelectorAll('.subtitle-list .bubble').length === 2 && "
                     "!document.querySelector('.subtitle-panel.has-hovered');", deadline=30)
        # Freshly shown, the dark panel covers the window and takes the pointer everywhere.
        stand_ins.wait_until(lambda: self.input_shape(window) == [(0, 0, *SIZE)], "the whole window in the shape", 30)
        for event in ("mouseenter", "mouseleave"):
            sub.execute(f"document.querySelector('.subtitle-panel').dispatchEvent(new MouseEvent('{event}'))")
        stand_ins.wait_until(lambda: len(self.input_shape(window)) >= 3, "the bubbles' shape", 30)
        return window, sub

    def test_clicks_go_through_where_nothing_is_drawn_and_not_through_a_bubble(self):
        window, sub = self.show_with_bubbles()
        shape_now = self.input_shape(window)
        self.assertIn((0, 0, SIZE[0], 8), shape_now, "the top edge takes the pointer")
        bubble = sub.execute(RECT, ".bubble.theirs")
        self.assertTrue(any(x <= bubble[0] + 1 and y <= bubble[1] + 1 and x + w >= bubble[2] - 1 and y + h >= bubble[3] - 1
                            for x, y, w, h in shape_now), f"{shape_now} leaves out the bubble at {bubble}")
        self.assertFalse(any(x <= EMPTY_POINT[0] < x + w and y <= EMPTY_POINT[1] < y + h for x, y, w, h in shape_now),
                         f"{shape_now} takes the empty point {EMPTY_POINT}")
        self.below.presses()

        self.click_at(ORIGIN[0] + EMPTY_POINT[0], ORIGIN[1] + EMPTY_POINT[1])
        presses = stand_ins.wait_until(self.below.presses, "the press on the window below", 15)
        self.assertEqual(presses, [EMPTY_POINT])
        self.assertFalse(sub.execute("return !!document.querySelector('.subtitle-panel.hovering');"))

        # On a bubble the subtitle window takes the press; pointed at, its panel takes the whole window.
        sub.execute("window.__presses = 0; document.addEventListener('mousedown', () => window.__presses++);")
        self.click_at(*self.screen_center(sub, ".bubble.mine"))
        sub.wait_for("return window.__presses === 1;")
        stand_ins.wait_until(lambda: self.input_shape(window) == [(0, 0, *SIZE)], "the whole window while pointed at")
        self.assertEqual(self.below.presses(), [])

        # Away from the window and back in at its top edge: the header shows again.
        self.move(5, 5)
        stand_ins.wait_until(lambda: len(self.input_shape(window)) >= 3, "the bubbles' shape again")
        self.move(ORIGIN[0] + EMPTY_POINT[0], ORIGIN[1] + 2)
        sub.wait_for("return !!document.querySelector('.subtitle-panel.hovering') && "
                     "getComputedStyle(document.querySelector('.subtitle-header')).pointerEvents === 'auto';")
        self.move(5, 5)
        sub.wait_for("return !document.querySelector('.subtitle-panel.hovering');")

    def shape_changes(self):
        """How many times the window's input shape was set since the last call (the X server
        reports every setting, changed or not)."""
        self.desktop.display.sync()
        count = 0
        while self.desktop.display.pending_events():
            event = self.desktop.display.next_event()
            if event.type == self.desktop.display.extension_event.ShapeNotify and event.shape_kind == shape.SK.Input:
                count += 1
        return count

    def test_an_unchanged_window_sends_no_shape(self):
        window, sub = self.show_with_bubbles()
        window.shape_select_input(1)
        self.shape_changes()
        # The same results again, as a running translation repeats them, and a hundred frames.
        self.app.window("/index.html").execute_async(RELAY, MESSAGES)
        sub = self.app.window("/subtitle.html")
        sub.execute_async(FRAMES, 100)
        self.assertEqual(self.shape_changes(), 0)
        # A new bubble is a new shape.
        self.app.window("/index.html").execute_async(RELAY, [["c", "好的", "OK", "system"]])
        stand_ins.wait_until(lambda: len(self.input_shape(window)) >= 4, "the third bubble in the shape")
        self.assertGreaterEqual(self.shape_changes(), 1)
        window.shape_select_input(0)
        self.desktop.display.sync()

    def test_the_bubble_text_is_selected_with_the_mouse_and_copied(self):
        window, sub = self.show_with_bubbles()
        left, top, right, bottom = sub.execute(RECT, ".bubble.theirs .translation")
        bubble_right = sub.execute(RECT, ".bubble.theirs")[2]
        y = ORIGIN[1] + round((top + bottom) / 2)
        self.move(ORIGIN[0] + int(left) + 1, y)
        self.button(X.ButtonPress)
        self.move(ORIGIN[0] + int(bubble_right) - 3, y)
        self.button(X.ButtonRelease)
        text = MESSAGES[0][2]
        sub.wait_for("return getSelection().toString() === arguments[0];", text)

        # Xvfb has no window manager: the window gets the keyboard focus as one would give it.
        window.set_input_focus(X.RevertToParent, X.CurrentTime)
        self.desktop.display.sync()
        sub.wait_for("return document.hasFocus();")
        self.key_combination("Control_L", "c")
        stand_ins.wait_until(lambda: self.clipboard() == text, f"{text!r} on the clipboard", 15)

    def clipboard(self):
        """The CLIPBOARD selection's text, asked of its owner as a pasting application asks."""
        d = display.Display()
        try:
            window = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
            target = d.intern_atom("KESTRO_PROBE")
            window.convert_selection(d.intern_atom("CLIPBOARD"), d.intern_atom("UTF8_STRING"), target, X.CurrentTime)
            d.flush()
            end = time.monotonic() + 5
            while time.monotonic() < end:
                while d.pending_events():
                    event = d.next_event()
                    if event.type == X.SelectionNotify:
                        if event.property == X.NONE:
                            return None
                        value = window.get_full_property(target, X.AnyPropertyType)
                        return value.value.decode() if value else None
                time.sleep(0.02)
            return None
        finally:
            d.close()

    def test_what_the_bubbles_show_survives_a_restart(self):
        _, sub = self.show_with_bubbles()
        ui.hover(sub, ".bubble.mine")
        ui.click(sub, ".control.display")
        sub.wait_for("return !!document.querySelector('.subtitle-list.show-translation');")

        self.app.stop()
        self.app.start()
        _, sub = self.show_with_bubbles()
        self.assertTrue(sub.execute("return !!document.querySelector('.subtitle-list.show-translation');"))
        self.assertEqual(sub.execute("return [...document.querySelectorAll('.bubble .line')]"
                                     ".map((l) => getComputedStyle(l).display);"), ["none", "block", "none", "block"])
        # Back to both lines for whatever runs next.
        ui.hover(sub, ".bubble.mine")
        ui.click(sub, ".control.display")
        ui.click(sub, ".control.display")
        sub.wait_for("return !!document.querySelector('.subtitle-list.show-both');")


if __name__ == "__main__":
    unittest.main()

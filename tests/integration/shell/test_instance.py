"""One application per profile, with the real binary on a private X server: a second launch on
the profile of a running one brings that one's main window to the front (shown, above the other
windows, with the keyboard focus) and exits with 0 without a window of its own; a launch on
another profile runs beside it; what a crashed run left in the profile does not block the next.
The X server has no window manager, so the window's state is read from the server itself.
"""
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

from Xlib import X

import stand_ins
from webdriver import OFFLINE, App, free_port
from x11 import Desktop

BINARY = os.environ["KESTRO_BINARY"]
MAIN_TITLE = "Veskan Translator"
SUBTITLE_TITLE = "悬浮字幕"
DEADLINE = 60


def launch_again(app, command=None):
    """Runs the binary (or `command`) once more on `app`'s profile, as App does but without a
    driver; returns its exit code and output."""
    env = dict(os.environ, HOME=app.home, XDG_DATA_HOME=os.path.join(app.home, ".local/share"),
               XDG_CACHE_HOME=os.path.join(app.home, ".cache"),
               XDG_CONFIG_HOME=os.path.join(app.home, ".config"), NO_AT_BRIDGE="1", **OFFLINE)
    result = subprocess.run(command or [BINARY], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=DEADLINE)
    return result.returncode, (result.stdout + result.stderr).decode(errors="replace")


class SingleInstance(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)

    def start(self, home=None):
        if home is None:
            home = tempfile.mkdtemp(prefix="kestro-instance-")
            self.addCleanup(shutil.rmtree, home, True)
        app = App(BINARY, home, OFFLINE)
        self.addCleanup(app.stop)
        app.start()
        app.window("/index.html")
        return app

    def stacking(self):
        return [w.id for w in self.desktop.root.query_tree().children]

    def focused(self, window):
        focus = self.desktop.display.get_input_focus().focus
        return not isinstance(focus, int) and focus.id == window.id

    def test_a_second_launch_brings_the_running_main_window_to_the_front(self):
        app = self.start()
        s = app.session
        main = self.desktop.window_named(MAIN_TITLE)
        subtitle = self.desktop.window_named(SUBTITLE_TITLE)

        def hidden():
            self.assertEqual(s.invoke("plugin:window|hide", {"label": "main"}), ["ok", None])
            stand_ins.wait_until(lambda: not self.desktop.is_mapped(main), "the main window hidden", DEADLINE)

        def behind_another_with_the_focus_elsewhere():
            self.desktop.display.set_input_focus(subtitle, X.RevertToParent, X.CurrentTime)
            self.desktop.display.sync()

        self.assertEqual(s.invoke("plugin:window|show", {"label": "subtitle"}), ["ok", None])
        stand_ins.wait_until(lambda: self.desktop.is_mapped(subtitle), "the subtitle window shown", DEADLINE)
        for where in (hidden, behind_another_with_the_focus_elsewhere):
            with self.subTest(main_window=where.__name__):
                subtitle.raise_window()
                self.desktop.display.sync()
                where()
                self.assertFalse(self.focused(main))

                code, output = launch_again(app)
                self.assertEqual(code, 0, output)
                self.assertEqual(len(self.desktop.windows_named(MAIN_TITLE)), 1, "a second main window")
                # The first answers once its window is in front.
                self.assertTrue(self.desktop.is_mapped(main))
                stack = self.stacking()
                self.assertGreater(stack.index(main.id), stack.index(subtitle.id), "the main window is not on top")
                self.assertTrue(self.focused(main), "the main window has no keyboard focus")
        self.assertEqual(s.invoke("greet", {"name": "first"})[0], "ok")

    def test_a_second_local_run_hands_over_while_the_first_holds_its_stand_ins(self):
        # As `scripts/run` starts it: the first run's stand-in service holds its port.
        app = self.start()
        service = stand_ins.StandInService(free_port())
        self.addCleanup(service.stop)
        code, output = launch_again(app, ["/usr/bin/python3", stand_ins.__file__, BINARY, "--port", str(service.port)])
        self.assertEqual(code, 0, output)
        self.assertEqual(len(self.desktop.windows_named(MAIN_TITLE)), 1, "a second main window")
        self.assertIsNone(service.process.poll())

    def test_a_launch_on_another_profile_runs_beside(self):
        self.start()
        other = self.start()
        self.assertEqual(len(self.desktop.windows_named(MAIN_TITLE)), 2)
        self.assertIsNone(other.process.poll())

    def test_what_a_crashed_run_left_in_the_profile_does_not_block_the_next(self):
        home = tempfile.mkdtemp(prefix="kestro-instance-")
        self.addCleanup(shutil.rmtree, home, True)
        folder = os.path.join(home, ".local/share/com.kestro.translator/instance")
        os.makedirs(folder, mode=0o700)
        # The lock file without its lock, and a socket nobody listens on any more.
        open(os.path.join(folder, "lock"), "w").close()
        with socket.socket(socket.AF_UNIX) as stale:
            stale.bind(os.path.join(folder, "socket"))
            stale.listen()
        app = self.start(home)
        self.assertEqual(len(self.desktop.windows_named(MAIN_TITLE)), 1)
        code, output = launch_again(app)
        self.assertEqual(code, 0, output)
        self.assertEqual(len(self.desktop.windows_named(MAIN_TITLE)), 1)


if __name__ == "__main__":
    unittest.main()

"""The paste into a native Wayland application on a real compositor and portal: mutter
(headless, with XWayland), PipeWire, xdg-desktop-portal and its GNOME backend. The application's
own input port is driven by paste_driver, an X11 client as the application is; the target is a
GTK entry on the Wayland backend, where XTest cannot reach. Exits with 77 (skipped) and says why
when the desktop cannot run on this machine. Run it under dbus-run-session."""
import os
import subprocess
import sys
import unittest

from wayland_desktop import Lines, Unavailable, WaylandDesktop, start_wayland_entry

DRIVER = os.environ["KESTRO_PASTE_DRIVER"]
SKIP_CODE = 77
desktop = None  # pylint: disable=invalid-name


class WaylandPaste(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.entry = start_wayland_entry(desktop.env)
        cls.entry_lines = Lines(cls.entry.stdout)
        cls.entry_lines.until(lambda line: line == "active", "the Wayland entry to have the focus")
        cls.driver = subprocess.Popen([DRIVER], env=desktop.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=None, text=True)
        cls.driver_lines = Lines(cls.driver.stdout)
        cls.driver_lines.until(lambda line: line == "ready", "the driver")

    @classmethod
    def tearDownClass(cls):
        for child in (cls.driver, cls.entry):
            if child.stdin:
                child.stdin.close()
            child.terminate()
            child.wait(timeout=10)

    def paste(self, text):
        self.driver.stdin.write("paste " + text.encode().hex() + "\n")
        self.driver.stdin.flush()

    def answer(self):
        return self.driver_lines.until(lambda line: line.startswith(("pasted", "failed")), "the paste's answer")

    def entry_text(self, text):
        return self.entry_lines.until(lambda line: line == "text " + text.encode().hex(), f"{text!r} in the entry")

    def test_1_a_declined_permission_is_reported_and_nothing_arrives(self):
        self.paste("declined")
        # The permission dialog is up and the driver's main loop goes on meanwhile.
        self.driver.stdin.write("ping\n")
        self.driver.stdin.flush()
        self.assertEqual(self.driver_lines.until(lambda line: line in ("pong", "pasted") or line.startswith("failed"),
                                                 "the answer to ping"), "pong")
        desktop.answer_permission(grant=False)
        self.assertEqual(self.answer(), "failed Paste not delivered: Asking for remote control: "
                                        "the user declined remote control of the keyboard")

    def test_2_a_granted_permission_pastes_into_the_wayland_entry_and_is_kept(self):
        text = "Veskan 你好 ü"
        self.paste(text)
        desktop.answer_permission(grant=True)
        self.assertEqual(self.answer(), "pasted")
        self.entry_text(text)
        # The session is kept: no second question.
        self.paste(" again")
        self.assertEqual(self.answer(), "pasted")
        self.entry_text(text + " again")


def main():
    global desktop  # pylint: disable=global-statement
    desktop = WaylandDesktop()
    try:
        version = desktop.start()
    except Unavailable as error:
        print(f"SKIPPED: the Wayland desktop cannot run on this machine: {error}", file=sys.stderr, flush=True)
        desktop.stop()
        sys.exit(SKIP_CODE)
    print(f"mutter and the RemoteDesktop portal (version {version}) are running", file=sys.stderr, flush=True)
    try:
        result = unittest.main(exit=False, verbosity=2).result
    finally:
        desktop.stop()
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()

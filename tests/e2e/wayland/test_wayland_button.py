"""The companion button as a translator's key on a Wayland desktop: the stand-in build runs
through the headless mutter's XWayland, translating against every stand-in, while a native
Wayland GTK entry has the keyboard focus, out of reach of XTest. A short press of the device's
button goes through the desktop's remote-desktop portal; its permission dialog is answered as a
user would. Declined, the main window says the text is on the clipboard and nothing arrives;
granted, the translation of what the user said last arrives in the entry.

One application serves both tests, in order: the portal asks again after a decline, since no
session was started. Exits with 77 (skipped) and says why when the desktop cannot run on this
machine. Run it under dbus-run-session."""
import os
import sys
import unittest

import stand_ins
import ui
from entry_child import EntryChild
from translating import TranslatingTest
from wayland_desktop import Unavailable, WaylandDesktop, start_wayland_entry

SKIP_CODE = 77
ON_CLIPBOARD = "The text is on the clipboard: press Ctrl+V to paste it."
# What the application and the rig take from the desktop: its displays (the Wayland one is a
# socket in its runtime folder) and the session type that sends a paste to the portal.
DESKTOP_ENV = ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "XDG_CURRENT_DESKTOP",
               "XDG_SESSION_TYPE")
desktop = None  # pylint: disable=invalid-name


class WaylandEntry(EntryChild):
    """The native Wayland entry; it also says "active" and "inactive" as it gains and loses the
    keyboard focus."""

    def __init__(self, env):
        super().__init__(start_wayland_entry(env))

    def active(self):
        states = [line for line in self.snapshot() if line in ("active", "inactive")]
        return bool(states) and states[-1] == "active"


class WaylandButton(TranslatingTest):
    SERVICE_LOG = "wayland-button-service.log"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.said = None
        cls.entry = None

    def short_press(self):
        stand_ins.wait_until(self.entry.active, "the Wayland entry to have the focus", 30)
        stand_ins.wait_until(lambda: self.rig.bluez.notify_clients(), "the button listener's subscription", 20)
        self.assertTrue(self.rig.bluez.press_buttons([stand_ins.BUTTON_PRESSED, stand_ins.BUTTON_RELEASED]))

    def test_1_a_declined_permission_leaves_the_text_on_the_clipboard_and_says_so(self):
        WaylandButton.said = [b for b in self.rig.burst() if b[1] == "mine"][-1][4]
        # The entry comes last, so that it has the focus whatever the windows shown before took.
        WaylandButton.entry = WaylandEntry(desktop.env)
        self.addClassCleanup(self.entry.stop)
        self.short_press()
        # The application waits for the answer before its pages run on: nothing is asked of it
        # until the dialog is answered.
        desktop.answer_permission(grant=False)
        main = self.rig.main()
        ui.wait_for_toast(main, ON_CLIPBOARD, since=self.seen)
        self.assertEqual(self.new_toasts(), [ON_CLIPBOARD])
        self.assertEqual(self.entry.text(), "")

    def test_2_a_granted_permission_pastes_the_last_translation_into_the_wayland_entry(self):
        self.assertTrue(self.entry and self.said, "the first test did not get as far as the entry")
        self.short_press()
        desktop.answer_permission(grant=True)
        stand_ins.wait_until(lambda: self.entry.text() == self.said, f"{self.said!r} in the Wayland entry", 30)
        # The portal's session is kept for the rest of the run: the next press asks nothing.
        self.short_press()
        stand_ins.wait_until(lambda: self.entry.text() == self.said * 2, "the second paste in the entry", 30)
        self.assertEqual(self.new_toasts(), [])


def main():
    global desktop  # pylint: disable=global-statement
    # The portal asks the bus for the secret service as it starts, which would start a keyring
    # of the bus's own that no one unlocks: the rig's keyring comes first.
    WaylandButton.KEYRING = stand_ins.Keyring()
    desktop = WaylandDesktop()
    try:
        try:
            version = desktop.start()
        except Unavailable as error:
            print(f"SKIPPED: the Wayland desktop cannot run on this machine: {error}", file=sys.stderr, flush=True)
            sys.exit(SKIP_CODE)
        print(f"mutter and the RemoteDesktop portal (version {version}) are running", file=sys.stderr, flush=True)
        os.environ.update({name: desktop.env[name] for name in DESKTOP_ENV})
        result = unittest.main(exit=False, verbosity=2).result
    finally:
        desktop.stop()
        WaylandButton.KEYRING.stop()
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()

"""The web process dies under a running translation (it is killed by its PID): the pages come back
and agree with the native side. Capture stops with the page that forwarded it, the subtitle
window goes, the reloaded main page tells the user that translation stopped, the device page
shows the companion device as still linked, and Start translates again instead of asking for the
device.

Runs the build whose service hosts are the stand-in service, with a private sound server, the
BlueZ mock with the companion device on a private system bus, a keyring and the stand-in service;
nothing leaves 127.0.0.1.
"""
import os
import signal
import tempfile
import unittest

import process_tree
import stand_ins
import ui
from translating import CAPTURING, IDLE, SUBTITLE_TITLE, english_signed_in_and_linked, main_page
from webdriver import App, WebDriverError
from x11 import Desktop

BINARY = os.environ["KESTRO_E2E_BINARY"]
PORT = int(os.environ["KESTRO_STAND_IN_PORT"])
INTERRUPTED = "The window was reloaded after an error and translation stopped. Press Start Translation to translate again."


def web_processes(pid):
    found = []
    for child in process_tree.tree(pid)[1:]:
        try:
            with open(f"/proc/{child}/comm") as f:
                if f.read().strip().startswith("WebKitWebProces"):
                    found.append(child)
        except OSError:
            pass
    return found


class PageCrash(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Class clean-ups run also when a later server fails to start.
        cls.pulse = cls.serve(stand_ins.PulseAudio())
        cls.keyring = cls.serve(stand_ins.Keyring())
        cls.service = cls.serve(stand_ins.StandInService(PORT))
        cls.bluez = cls.serve(stand_ins.BluezMock())
        cls.desktop = Desktop()
        cls.addClassCleanup(cls.desktop.close)

    @classmethod
    def serve(cls, server):
        cls.addClassCleanup(server.stop)
        return server

    def setUp(self):
        home = tempfile.mkdtemp(prefix="kestro-crash-")
        env = {"PULSE_SERVER": self.pulse.address, "LANG": "C.UTF-8", "NO_AT_BRIDGE": "1", **self.bluez.env}
        self.app = App(BINARY, home, env)
        self.addCleanup(self.app.stop)
        self.app.start()

    def main(self, deadline=30):
        return main_page(self.app, deadline)

    def capture_status(self):
        ok, status = self.app.window("/index.html").invoke("get_capture_status")
        self.assertEqual(ok, "ok", status)
        return status

    def subtitle_mapped(self):
        return self.desktop.is_mapped(self.desktop.window_named(SUBTITLE_TITLE))

    def translating_with_the_device(self):
        s = english_signed_in_and_linked(self.app)
        ui.click(s, ".start-button")
        ui.wait_for_text(s, ".running-box", "Translating...")
        stand_ins.wait_until(self.subtitle_mapped, "the subtitle window shown", 20)
        stand_ins.wait_until(lambda: self.capture_status() == CAPTURING, "capture running", 20)

    def kill_web_process(self):
        before = web_processes(self.app.process.pid)
        self.assertEqual(len(before), 1, "both windows share one web process")
        os.kill(before[0], signal.SIGKILL)
        stand_ins.wait_until(lambda: web_processes(self.app.process.pid) not in ([], before),
                             "a new web process", 30)
        # The driver ends its session with the crash; the application takes a new one.
        self.app.session.delete()
        self.app.session = stand_ins.wait_until(self.new_session, "a new WebDriver session", 30)

    def new_session(self):
        try:
            return self.app.driver.new_session()
        except WebDriverError:
            return None

    def test_the_reloaded_pages_match_the_native_state(self):
        self.translating_with_the_device()
        self.kill_web_process()

        s = self.main(deadline=60)
        # Told in the language the user chose, once.
        ui.wait_for_toast(s, INTERRUPTED)
        stand_ins.wait_until(lambda: self.capture_status() == IDLE, "capture stopped", 20)
        stand_ins.wait_until(lambda: not self.subtitle_mapped(), "the subtitle window hidden", 20)
        self.assertIsNone(self.app.process.poll())
        ui.wait_for_text(s, ".device-card .status", "Connected")

        # The device page lists the device as connected; its action is the disconnect.
        ui.click(s, ".device-card")
        ui.wait_for_text(s, ".device-item .device-name", "Veskan-01")
        ui.wait_for_text(s, ".bt-actions .action", "Disconnect")
        self.assertTrue(ui.exists(s, ".device-item .check"))
        ui.click(s, "button.back")

        # Start translates at once: the device is known, nothing asks for it.
        ui.click(s, ".start-button")
        ui.wait_for_text(s, ".running-box", "Translating...")
        self.assertNotIn("Please connect the Bluetooth device first", ui.toasts(s))
        stand_ins.wait_until(lambda: self.capture_status() == CAPTURING, "capture running again", 20)
        stand_ins.wait_until(self.subtitle_mapped, "the subtitle window shown again", 20)
        self.assertEqual(ui.toasts(s).count(INTERRUPTED), 1)

    def test_a_page_that_was_not_translating_says_nothing(self):
        s = self.main()
        s.execute("localStorage.setItem('app-language', 'en-US'); location.reload(); return true;")
        self.main()
        self.kill_web_process()
        s = self.main(deadline=60)
        ui.wait_for_text(s, ".start-button", "Start Translation")
        self.assertNotIn(INTERRUPTED, ui.toasts(s))

if __name__ == "__main__":
    unittest.main()

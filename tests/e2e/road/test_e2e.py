"""The whole application as a user meets it: the real binary, built with its service hosts on
the stand-in service, on a private X server and session bus, with a private PulseAudio server,
the BlueZ mock with the companion device on a private system bus, gnome-keyring for the stored
token and the stand-in translation service. One road, in order: start, sign-in, the device,
translation, its interruptions, the device lost, sign-out and close. Each step leaves a
screenshot in KESTRO_E2E_ARTIFACTS.

A step whose part of the application or of its fixtures is missing fails with the name of that
part: a road that cannot be walked whole is no passing road. A step after a failed one is skipped,
since the road goes through it, and the run fails with the step that blocked it.
"""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from Xlib import X

import stand_ins
import translating
import ui
from entry_child import EntryChild
from screenshot import ScreenshotError, save_window
from translating import BURST_MS, FRAME_SLACK_MS, MIC_TONE, SYSTEM_TONE, tone
from webdriver import App, WebDriverError
from x11 import Desktop

BINARY = os.environ["KESTRO_E2E_BINARY"]
PORT = int(os.environ["KESTRO_STAND_IN_PORT"])
ARTIFACTS = os.environ["KESTRO_E2E_ARTIFACTS"]
FOCUSED_ENTRY = os.environ.get("KESTRO_FOCUSED_ENTRY", "")

MAIN_TITLE = "Veskan Translator"
SUBTITLE_TITLE = "悬浮字幕"
PHONE, PASSWORD = "13800138000", "veskan-test"
LOW_CREDIT_PHONE = "13500135000"
TEST_SENTENCE = "Veskan bluetooth button paste test."
CONFIG = "/api/v1/config/baseUrl"
# How late the service's configuration comes to the restarted application: later than its main
# page takes to mount, as on a loaded machine, and within what the page gives a configuration
# endpoint before it takes the built-in configuration.
CONFIG_LATE_MS = 2500
# A press held at least this long pauses or resumes translation (the pages' LONG_PRESS_MS); the
# road holds the button a little longer, counted from the moment the page has seen the press.
LONG_PRESS_S = 0.6 + 0.15

# Records the companion button's events as the main page receives them.
BUTTON_PROBE = """
if (window.__buttonSeen) return done(true);
window.__buttonSeen = [];
const k = window.__KESTRO_INTERNALS__;
const handler = k.registerCallback((m) => window.__buttonSeen.push(m.payload.button_value));
k.invoke('plugin:event|listen', {event: 'bluetooth://button-event', target: {kind: 'Any'}, handler})
  .then(() => done(true));
"""


class FocusedEntry(EntryChild):
    """The test's own X client with a focused text entry (tests/integration/input)."""

    def __init__(self):
        super().__init__(subprocess.Popen([FOCUSED_ENTRY], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          stderr=subprocess.DEVNULL, text=True, bufsize=1))
        stand_ins.wait_until(lambda: "ready" in self.snapshot(), "the focused entry", 20)

    def command(self, line, answer):
        """Sends a command and waits for its answer line."""
        seen = len(self.snapshot())
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        stand_ins.wait_until(lambda: answer in self.snapshot()[seen:], f"the entry's answer to {line}", 20)


class Road(unittest.TestCase):
    """The main road and the device road, one step after the other."""

    blocked = None  # why the remaining steps cannot run

    @classmethod
    def setUpClass(cls):
        os.makedirs(ARTIFACTS, exist_ok=True)
        cls.home = tempfile.mkdtemp(prefix="kestro-e2e-")
        cls.servers = []
        try:
            cls.pulse = cls.serve(stand_ins.PulseAudio())
            cls.keyring = cls.serve(stand_ins.Keyring())
            cls.service = cls.serve(stand_ins.StandInService(PORT, log=os.path.join(ARTIFACTS, "service.log")))
            cls.bluez = cls.serve(stand_ins.BluezMock()) if stand_ins.bluez_mock_available() else None
            cls.mic = cls.serve(stand_ins.TonePlayer(cls.pulse.address, "mic_feed"))
            cls.speakers = cls.serve(stand_ins.TonePlayer(cls.pulse.address, "speakers"))
        except Exception:
            cls.tearDownClass()
            raise
        cls.env = {"PULSE_SERVER": cls.pulse.address, "LANG": "C.UTF-8", "NO_AT_BRIDGE": "1"}
        if cls.bluez:
            cls.env.update(cls.bluez.env)
        cls.desktop = Desktop()
        cls.app = None
        cls.entry = None
        cls.shot = 0

    @classmethod
    def serve(cls, server):
        cls.servers.append(server)
        return server

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "entry", None):
            cls.entry.stop()
        if getattr(cls, "app", None):
            cls.app.stop()
        if getattr(cls, "desktop", None):
            cls.desktop.close()
        for server in reversed(cls.servers):
            server.stop()
        shutil.rmtree(cls.home, ignore_errors=True)

    # ---- helpers ----

    def setUp(self):
        if Road.blocked:
            self.skipTest(Road.blocked)

    def run(self, result=None):
        outcome = super().run(result)
        if result is not None and not Road.blocked:
            mine = [entry for kind in (result.failures, result.errors, result.skipped) for entry in kind
                    if entry[0] is self]
            if mine:
                Road.blocked = f"an earlier step did not pass: {self.id().rsplit('.', 1)[-1]}"
        return outcome

    def need(self, condition, missing):
        if not condition:
            self.fail(f"missing from this build or its fixtures: {missing}")

    def start_app(self):
        Road.app = App(BINARY, self.home, self.env)
        Road.app.start()
        s = self.app.window("/index.html")
        s.wait_for("return location.pathname === '/main' && document.title === '主页 - 翻译';")
        ui.watch_toasts(s)
        return s

    def main(self):
        s = self.app.window("/index.html")
        ui.watch_toasts(s)
        return s

    def subtitle(self):
        s = self.app.window("/subtitle.html")
        ui.watch_bubbles(s)
        return s

    def screenshot(self, name, window="/index.html"):
        Road.shot += 1
        title = SUBTITLE_TITLE if window == "/subtitle.html" else MAIN_TITLE
        try:
            x_window = self.desktop.window_named(title)
            if self.desktop.is_mapped(x_window):
                # The page's latest change on the screen first: two frames, or a second at most.
                self.app.window(window).execute_async(
                    "setTimeout(done, 1000);"
                    "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 50)));")
            save_window(self.desktop, x_window, os.path.join(ARTIFACTS, f"{Road.shot:02d}-{name}.png"))
        except (ScreenshotError, WebDriverError):
            pass  # a hidden window has nothing to show; the step's own checks say what matters

    def has_command(self, command, args=None):
        answer = self.main().invoke(command, args or {})
        return not (answer[0] == "error" and answer[1] == f"Command {command} not found")

    def subtitle_mapped(self):
        return self.desktop.is_mapped(self.desktop.window_named(SUBTITLE_TITLE))

    def capture_status(self):
        ok, status = self.main().invoke("get_capture_status")
        self.assertEqual(ok, "ok", status)
        return status

    def sign_in(self, phone, password=PASSWORD):
        s = self.main()
        ui.type_into(s, "#login-account", phone)
        ui.type_into(s, "#login-password", password)
        ui.click(s, ".login-submit")
        return s

    def open_settings(self, s):
        ui.click(s, 'button[aria-label="设置"]')
        ui.find(s, ".settings")

    def sign_out(self):
        s = self.main()
        self.open_settings(s)
        ui.click(s, ".settings-list li:nth-child(2) .settings-item")
        ui.wait_for_text(s, ".settings-title", "Log Out")
        ui.click(s, ".settings-button.primary")
        ui.find(s, ".login-mask")
        return s

    def burst(self):
        """A tone burst on each channel; every state drawn for the two bubbles they made."""
        return translating.burst(self.main(), self.subtitle(), self.mic, self.speakers)

    def assert_pair(self, states, mine_spoken, mine_translated):
        """The final state of each bubble of a burst names its channel's tone and the whole
        burst, in the spoken language and in the translation; the system audio runs reversed."""
        drawn = "; the bubbles drew " + repr(states)
        for kind, known, spoken, translated in (("mine", MIC_TONE, mine_spoken, mine_translated),
                                                ("theirs", SYSTEM_TONE, mine_translated, mine_spoken)):
            final = [b for b in states if b[1] == kind][-1]
            frequency, length = tone(final[3], spoken)
            self.assertEqual(frequency, known, f"{kind}{drawn}")
            self.assertLessEqual(abs(length - BURST_MS), FRAME_SLACK_MS, f"{kind}{drawn}")
            self.assertEqual(tone(final[4], translated), (frequency, length), f"{kind}{drawn}")

    def wait_for_capture_stopped(self):
        stand_ins.wait_until(lambda: self.capture_status() == {"mic_capturing": False, "system_capturing": False},
                             "capture stopped", 30)

    # ---- the road ----

    def test_1_start(self):
        s = self.start_app()
        self.assertEqual(s.execute("return location.pathname;"), "/main")
        self.assertEqual(s.execute("return document.title;"), "主页 - 翻译")
        self.assertEqual(s.invoke("plugin:window|is_visible", {"label": "subtitle"}), ["ok", False])
        self.assertFalse(self.subtitle_mapped())
        self.assertTrue(self.desktop.is_mapped(self.desktop.window_named(MAIN_TITLE)))
        self.need(ui.exists(s, ".start-button"), "front end II (the main page)")
        # The interface language the user picks in the settings; the rest of the road reads
        # its English texts.
        self.open_settings(s)
        ui.click(s, ".settings-list li:nth-child(1) .settings-item")
        ui.click(s, '.settings-item[data-locale="en-US"]')
        ui.wait_for_text(s, ".start-button", "Start Translation")
        self.assertEqual(s.execute("return localStorage.getItem('app-language');"), "en-US")
        self.screenshot("start")

    def test_2_sign_in(self):
        s = self.main()
        self.need(self.has_command("proxy_request", {"request": {}}), "the HTTP proxy (proxy_request)")
        ui.click(s, ".start-button")
        ui.find(s, ".login-mask")
        self.screenshot("sign-in-modal")

        self.sign_in(PHONE, "wrong-password")
        ui.wait_for_toast(s, "Incorrect phone number or password")
        self.assertTrue(ui.exists(s, ".login-mask"))
        self.screenshot("sign-in-refused")

        self.sign_in(PHONE)
        s.wait_for("return !document.querySelector('.login-mask');")
        stored = s.execute("return localStorage.getItem('authToken');")
        self.assertTrue(stored)
        self.assertNotIn("test-10001", stored, "the stored token is the clear token")
        self.screenshot("signed-in")

        # The session survives a restart: close the window as the user does, start again. (The
        # device page opened meanwhile; a scan that failed leaves its dialog over the window.)
        # The service's configuration comes late this time: the window does not wait for it, and
        # the translation later on this road goes where it says all the same.
        if ui.exists(s, ".fail-dialog"):
            ui.click(s, ".fail-dialog .bt-dialog-confirm")
            s.wait_for("return !document.querySelector('.fail-dialog');")
        ui.click_to_close(s, 'button[aria-label="关闭"]')
        self.assertEqual(self.app.wait(), 0)
        self.app.stop()
        self.service.http_fault(CONFIG, "late", CONFIG_LATE_MS)
        try:
            s = self.start_app()
        finally:
            # A configuration request already made is still answered late.
            self.service.http_fault(CONFIG, "none")
        self.open_settings(s)
        ui.wait_for_text(s, ".settings-list", "Log Out")
        ui.click(s, 'button[aria-label="关闭设置"]')
        self.assertEqual(s.execute("return localStorage.getItem('authToken');"), stored)
        self.screenshot("restarted-signed-in")

    def test_3_device(self):
        s = self.main()
        self.need(self.has_command("scan_devices"), "the Bluetooth device link (scan_devices)")
        ok, radio = s.invoke("scan_devices")
        self.need(ok == "ok" or "not available in this build" not in radio, f"the BlueZ backend ({radio})")
        self.need(self.bluez is not None, "the BlueZ mock fixture (tests/fixtures/bluez)")
        ui.click(s, ".start-button")  # signed in, no device: the device page opens
        ui.wait_for_toast(s, "Please connect the Bluetooth device first")
        ui.wait_for_text(s, ".device-item .device-name", "Veskan-01", deadline=30)
        self.screenshot("device-found")
        ui.click(s, ".device-item")
        ui.wait_for_text(s, ".bt-actions .action", "Connect")
        ui.click(s, ".bt-actions .action")
        ui.wait_for_text(s, ".bt-actions .action", "Disconnect", deadline=40)
        self.assertTrue(ui.exists(s, ".device-item .check"))
        self.assertEqual(self.bluez.pairing_log(), [("RequestPinCode", "0")])
        self.screenshot("device-connected")

        # A button release pastes the test sentence into whichever client has the focus.
        self.need(FOCUSED_ENTRY, "the focused X client of the paste tests (focused_entry)")
        Road.entry = FocusedEntry()
        stand_ins.wait_until(lambda: self.bluez.notify_clients(), "the button listener's subscription", 20)
        self.assertTrue(self.bluez.press_button(stand_ins.BUTTON_PRESSED))
        self.assertTrue(self.bluez.press_button(stand_ins.BUTTON_RELEASED))
        stand_ins.wait_until(lambda: TEST_SENTENCE in self.entry.texts(), "the pasted sentence", 20)
        self.assertEqual(self.entry.texts().count(TEST_SENTENCE), 1)
        self.entry.stop()
        Road.entry = None

        ui.click(s, "button.back")
        ui.wait_for_text(s, ".device-card .status", "Connected")
        ui.wait_for_text(s, ".device-card .battery", "87%")
        self.screenshot("device-card")

    def test_4_translation(self):
        s = self.main()
        self.need(self.has_command("get_audio_devices"), "audio capture (get_audio_devices)")
        ok, devices = s.invoke("get_audio_devices")
        self.need(ok == "ok" and "Test Microphone" in devices["microphones"], "the PulseAudio audio layer")
        ui.click(s, ".start-button")
        ui.wait_for_text(s, ".running-box", "Translating...")
        stand_ins.wait_until(self.subtitle_mapped, "the subtitle window shown", 30)
        geometry = self.desktop.geometry(self.desktop.window_named(SUBTITLE_TITLE))
        self.assertEqual((geometry["x"], geometry["y"]), ((1280 - 800) // 2, (800 - 300) // 2))
        self.assertEqual(self.capture_status(), {"mic_capturing": True, "system_capturing": True})

        states = self.burst()
        mine = [b for b in states if b[1] == "mine"]
        theirs = [b for b in states if b[1] == "theirs"]
        drawn = "; the bubbles drew " + repr(states)
        self.assertTrue(all(b[2] == "right" for b in mine) and all(b[2] == "left" for b in theirs), drawn)
        # Interim first (the service speaks after 200 ms of tone), then the final result; the
        # microphone is spoken Chinese translated to English, the system audio the other way.
        self.assertEqual(tone(mine[0][3], "zh"), (MIC_TONE, 200), drawn)
        self.assertEqual(tone(mine[0][4], "en"), (MIC_TONE, 200), drawn)
        self.assertEqual(tone(theirs[0][3], "en"), (SYSTEM_TONE, 200), drawn)
        self.assertEqual(tone(theirs[0][4], "zh"), (SYSTEM_TONE, 200), drawn)
        self.assert_pair(states, "zh", "en")
        Road.said = [b for b in states if b[1] == "mine"][-1][4]
        self.screenshot("translating", "/subtitle.html")
        self.screenshot("translating-main")

    def press(self, hold=0.0):
        """Presses the device's button and lets it go once the main page has seen the press and
        `hold` seconds have passed."""
        self.press_buttons([stand_ins.BUTTON_PRESSED])
        if hold:
            # Every value sent so far, this press included, has reached the page.
            self.main().wait_for("return window.__buttonSeen.length >= arguments[0];", Road.button_values)
            time.sleep(hold)  # the hold itself
        self.press_buttons([stand_ins.BUTTON_RELEASED])

    def press_buttons(self, values):
        self.assertTrue(self.bluez.press_buttons(values))
        Road.button_values += len(values)

    def test_4b_button_during_translation(self):
        # Without a visit to the device page: a short press pastes the translation of what the
        # user said last into the focused application, a long one pauses and resumes.
        s = self.main()
        self.need(FOCUSED_ENTRY, "the focused X client of the paste tests (focused_entry)")
        s.execute_async(BUTTON_PROBE)
        Road.button_values = 0
        Road.entry = FocusedEntry()
        self.press()
        stand_ins.wait_until(lambda: self.entry.text() == self.said, f"{self.said!r} pasted", 20)

        # Two presses in quick succession: the second comes while the first one's paste is under
        # way and is dropped. The long press after the paste has arrived is taken, and so ends
        # after any paste of theirs.
        self.entry.command("clear", "text")
        self.press_buttons([stand_ins.BUTTON_PRESSED, stand_ins.BUTTON_RELEASED] * 2)
        stand_ins.wait_until(lambda: self.entry.text() == self.said, f"{self.said!r} pasted again", 20)
        self.press(LONG_PRESS_S)
        ui.wait_for_text(self.main(), ".running-box", "Translation paused...")
        self.entry.command("sync", "synced")
        self.assertEqual(self.entry.text(), self.said)
        self.entry.stop()
        Road.entry = None
        self.subtitle().wait_for("return !!document.querySelector('.play-button.resume');")
        self.wait_for_capture_stopped()
        self.screenshot("button-paused", "/subtitle.html")

        self.press(LONG_PRESS_S)
        ui.wait_for_text(self.main(), ".running-box", "Translating...")
        self.subtitle().wait_for("return !!document.querySelector('.play-button.pause');")
        stand_ins.wait_until(lambda: self.capture_status() == {"mic_capturing": True, "system_capturing": True},
                             "capture running again", 30)

    def test_5_interruptions(self):
        sub = self.subtitle()
        # Pause from the subtitle window; the main window follows.
        ui.hover(sub, ".subtitle-header")
        ui.click(sub, ".play-button.pause")
        main = self.main()
        ui.wait_for_text(main, ".running-box", "Translation paused...")
        self.wait_for_capture_stopped()
        self.screenshot("paused", "/subtitle.html")
        sub = self.subtitle()
        ui.hover(sub, ".subtitle-header")
        ui.click(sub, ".play-button.resume")
        main = self.main()
        ui.wait_for_text(main, ".running-box", "Translating...")
        self.assert_pair(self.burst(), "zh", "en")

        # Swapping the languages rebuilds both channels for the new pair: the microphone now
        # speaks English, translated to Chinese, the system audio the other way. The burst
        # follows the new pair at once; what the rebuilt channels hold until they connect counts.
        ui.click(self.main(), ".language-card .swap")
        self.subtitle().wait_for("const p = document.querySelector('.subtitle-footer .pair');"
                                 "return p && p.textContent.trim().startsWith('English');")
        self.assert_pair(self.burst(), "en", "zh")
        self.screenshot("swapped", "/subtitle.html")
        # And back; translated both ways again, both channels are connected.
        ui.click(self.main(), ".language-card .swap")
        self.subtitle().wait_for("const p = document.querySelector('.subtitle-footer .pair');"
                                 "return p && p.textContent.trim().startsWith('Chinese');")
        self.assert_pair(self.burst(), "zh", "en")

        # The service drops the transport of both channels: the toast, then translation goes on.
        # The burst begins while the channels wait to reconnect; what they hold is sent then.
        main = self.main()
        shown = len(ui.toasts(main))
        self.assertEqual(self.service.drop_transport(), 2)
        ui.wait_for_toast(main, "Network error, attempting to reconnect...", since=shown)
        self.screenshot("reconnecting")
        self.assert_pair(self.burst(), "zh", "en")

        # An account whose credit runs out: translation stops with its toast.
        self.sign_out()
        stand_ins.wait_until(lambda: not self.subtitle_mapped(), "the subtitle window hidden", 30)
        main = self.sign_in(LOW_CREDIT_PHONE)
        main.wait_for("return !document.querySelector('.login-mask');")
        ui.click(main, ".start-button")
        ui.wait_for_text(main, ".running-box", "Translating...")
        for _ in range(3):  # one second of credit: the bursts spend it
            self.mic.burst(MIC_TONE, 500)
            if "Out of credit. Translation stopped." in ui.toasts(main):
                break
        ui.wait_for_toast(main, "Out of credit. Translation stopped.")
        ui.wait_for_text(main, ".start-button", "Start Translation")
        self.assertTrue(self.subtitle_mapped(), "the subtitle window stays shown")
        self.wait_for_capture_stopped()
        self.screenshot("out-of-credit")

        # Back to the account with credit, translating for the next step.
        self.sign_out()
        main = self.sign_in(PHONE)
        main.wait_for("return !document.querySelector('.login-mask');")
        ui.click(main, ".start-button")
        ui.wait_for_text(main, ".running-box", "Translating...")
        stand_ins.wait_until(self.subtitle_mapped, "the subtitle window shown", 30)

    def test_6_device_lost(self):
        self.bluez.drop_link()
        main = self.main()
        ui.wait_for_toast(main, "Device disconnected. Please reconnect.", deadline=30)
        stand_ins.wait_until(lambda: not self.subtitle_mapped(), "the subtitle window hidden", 30)
        ui.find(main, ".bluetooth-main")
        self.wait_for_capture_stopped()
        self.screenshot("device-lost")

    def test_7_sign_out_and_close(self):
        # The device comes back; connect it again and translate, then sign out.
        self.bluez.restore_link()
        main = self.main()
        if ui.exists(main, ".lost-dialog"):
            ui.click(main, ".lost-dialog .bt-dialog-confirm")
        ui.click(main, ".bt-actions .refresh")
        ui.wait_for_text(main, ".device-item .device-name", "Veskan-01", deadline=30)
        ui.click(main, ".device-item")
        ui.click(main, ".bt-actions .action")
        ui.wait_for_text(main, ".bt-actions .action", "Disconnect", deadline=40)
        ui.click(main, "button.back")
        ui.click(main, ".start-button")
        ui.wait_for_text(main, ".running-box", "Translating...")
        stand_ins.wait_until(self.subtitle_mapped, "the subtitle window shown", 30)
        pair = main.execute("return [localStorage.getItem('sourceLang'), localStorage.getItem('targetLang')];")

        self.sign_out()
        main = self.main()
        stand_ins.wait_until(lambda: not self.subtitle_mapped(), "the subtitle window hidden", 30)
        self.wait_for_capture_stopped()
        kept = main.execute("return Object.keys(localStorage).sort();")
        self.assertNotIn("authToken", kept)
        self.assertNotIn("userInfo", kept)
        self.assertEqual(main.execute("return localStorage.getItem('app-language');"), "en-US")
        self.assertEqual(main.execute("return [localStorage.getItem('sourceLang'), localStorage.getItem('targetLang')];"),
                         pair)
        self.screenshot("signed-out")

        ui.click(main, 'button[aria-label="关闭登录弹窗"]')
        main.wait_for("return !document.querySelector('.login-mask');")
        ui.click_to_close(main, 'button[aria-label="关闭"]')
        self.assertEqual(self.app.wait(), 0)


if __name__ == "__main__":
    unittest.main()

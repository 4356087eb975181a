"""A translating application as the end-to-end tests and benchmarks need it: the user's account
and companion device, the tone bursts that make one bubble a channel, and `Rig`, the stand-in
build running against every stand-in, signed in, the device linked, the interface in English.

Run with Debian's own python3 under tests/support/gui-run (a private X server and session bus).
"""
import os
import re
import shutil
import tempfile
import unittest

import stand_ins
import ui
from webdriver import App, WebDriverError
from x11 import Desktop

SUBTITLE_TITLE = "悬浮字幕"
PHONE, PASSWORD = "13800138000", "veskan-test"
MIC_TONE, SYSTEM_TONE = 1000, 440
CALL_APPLICATION = "callapp"
BURST_MS = 700
FRAME_SLACK_MS = 10
IDLE = {"mic_capturing": False, "system_capturing": False}
CAPTURING = {"mic_capturing": True, "system_capturing": True}

# The notices of faults, as the interface shows them in English.
RECONNECTING = "Network error, attempting to reconnect..."
MIC_LOST = "The microphone stopped delivering sound. Restarting it..."
SYSTEM_LOST = "System audio capture stopped. Restarting it..."
NO_MICROPHONE = "No microphone device found"
SESSION_REFUSED = "The service no longer accepts your sign-in. Translation stopped, please sign in again."
SOUND_SERVER_SLOW = "The sound server is not answering. Still trying..."

PHRASES = {"zh": r"^(\d+) 赫兹音调，(\d+) 毫秒$", "en": r"^Tone of (\d+) Hz, (\d+) ms$"}


def tone(text, language):
    """(tone, length in ms) that the stand-in service named in `text`, the tone being whichever
    of the two played is nearer the frequency it heard (it counts zero crossings)."""
    match = re.match(PHRASES[language], text)
    if not match:
        raise AssertionError(f"{text!r} is no tone phrase in {language}")
    frequency, length = int(match[1]), int(match[2])
    return min((MIC_TONE, SYSTEM_TONE), key=lambda known: abs(frequency - known)), length


def _length(state):
    """The length in ms a bubble's state names (the service's phrase ends with it), or None."""
    match = re.search(r"(\d+) (ms|毫秒)$", state[3])
    return int(match[1]) if match else None


def whole(state):
    """Whether a bubble's state is the final result of a whole burst."""
    length = _length(state)
    return length is not None and abs(length - BURST_MS) <= FRAME_SLACK_MS


def burst(main, sub, mic, speakers, deadline=60, meanwhile=None):
    """A tone into the microphone and another into the speakers, at once, once the audio of both
    reaches the main page (`main`, a session on it); waits until the subtitle window (`sub`, its
    bubbles watched) shows the final result of each (its whole length) and returns every state
    drawn for the bubbles they made, in drawing order. Each channel heard one burst, so it made
    one bubble. `meanwhile(onset)`, when given, is called once both bursts are on their way, with
    the wall-clock time (time.time()) at which the later of them begins to play."""
    ui.wait_for_audio(main, deadline)
    count = ui.bubbles_made(sub)
    played = [mic.burst(MIC_TONE, BURST_MS, wait=False), speakers.burst(SYSTEM_TONE, BURST_MS, wait=False)]
    if meanwhile:
        stand_ins.wait_until(lambda: all(result for _, result in played), "the bursts on their way", deadline)
        onsets = [result[0] for _, result in played]
        for onset in onsets:
            if isinstance(onset, Exception):
                raise onset
        meanwhile(max(onsets))
    for done, result in played:
        if not done.wait(60):
            raise AssertionError("the tone player did not play its burst")
        if isinstance(result[0], Exception):
            raise result[0]
    # Interim results name multiples of 200 ms of tone; only the final one names the whole
    # burst, give or take the 10 ms frame at either end.
    try:
        sub.wait_for(
            "const [count, length, slack] = arguments;"
            "const bubbles = [...document.querySelectorAll('.bubble')].filter((b) => window.__bubbleNumber(b) >= count);"
            "const whole = (b) => { const m = /(\\d+) (ms|毫秒)$/.exec(b.querySelector('.original').textContent);"
            "                       return m && Math.abs(Number(m[1]) - length) <= slack; };"
            "return ['mine', 'theirs'].every((kind) =>"
            "  bubbles.some((b) => b.classList.contains(kind) && whole(b)));",
            count, BURST_MS, FRAME_SLACK_MS, deadline=deadline)
    except WebDriverError as error:
        drawn = [b for b in ui.bubbles(sub) if b[5] >= count]
        raise AssertionError(f"{error}; the bubbles drew: {drawn}") from None
    states = [b for b in ui.bubbles(sub) if b[5] >= count]
    kinds = {b[5]: b[1] for b in states}
    if sorted(kinds.values()) != ["mine", "theirs"]:
        raise AssertionError(f"one bubble a channel; the bubbles drew: {states}")
    return states


def sign_in(s, phone=PHONE, password=PASSWORD):
    ui.type_into(s, "#login-account", phone)
    ui.type_into(s, "#login-password", password)
    ui.click(s, ".login-submit")
    s.wait_for("return !document.querySelector('.login-mask');")


def link_device(s, name="Veskan-01"):
    """On the device page: connects the companion device and goes back to the main page."""
    ui.wait_for_text(s, ".device-item .device-name", name, deadline=30)
    ui.click(s, ".device-item")
    ui.wait_for_text(s, ".bt-actions .action", "Connect")
    ui.click(s, ".bt-actions .action")
    ui.wait_for_text(s, ".bt-actions .action", "Disconnect", deadline=40)
    ui.click(s, "button.back")


def main_page(app, deadline=30):
    """A session on the main page once it is ready, its toasts watched."""
    s = app.window("/index.html")
    s.wait_for("return location.pathname === '/main' && !!document.querySelector('.start-button, .running-box');",
               deadline=deadline)
    ui.watch_toasts(s)
    return s


def english_signed_in_and_linked(app):
    """From a first start: the interface in English, the user signed in, the device linked."""
    s = main_page(app)
    s.execute("localStorage.setItem('app-language', 'en-US'); location.reload(); return true;")
    s = main_page(app)
    ui.click(s, ".start-button")
    sign_in(s)
    link_device(s)
    return s


def artifact_path(name):
    """Where a suite keeps the file `name` for a look after the run: in the folder that
    KESTRO_E2E_ARTIFACTS names, or nowhere (None) when it names none."""
    folder = os.environ.get("KESTRO_E2E_ARTIFACTS")
    if not folder:
        return None
    os.makedirs(folder, exist_ok=True)
    return os.path.join(folder, name)


class Rig:
    """The stand-in build translating against every stand-in: a private sound server with tone
    players on the microphone's feed and the speakers, a keyring, the stand-in service on `port`,
    the BlueZ mock with the companion device, and the application in a home of its own. `stop()`
    ends everything it started, also after a start that failed half-way. A `keyring` already on
    the session bus is used instead of one of its own, and left running."""

    def __init__(self, binary, port, service_log=None, keyring=None):
        self.binary = binary
        self.servers = []
        self.app = None
        self.desktop = None
        self.mic = self.speakers = None
        self.home = tempfile.mkdtemp(prefix="kestro-rig-")
        try:
            self.pulse = self._serve(stand_ins.PulseAudio())
            self.keyring = keyring or self._serve(stand_ins.Keyring())
            self.service = self._serve(stand_ins.StandInService(port, log=service_log))
            self.bluez = self._serve(stand_ins.BluezMock())
            self.start_players()
            self.desktop = Desktop()
            env = {"PULSE_SERVER": self.pulse.address, "LANG": "C.UTF-8", "NO_AT_BRIDGE": "1", **self.bluez.env}
            self.app = App(binary, self.home, env)
            self.app.start()
            english_signed_in_and_linked(self.app)
        except BaseException:
            self.stop()
            raise

    def _serve(self, server):
        self.servers.append(server)
        return server

    def start_players(self):
        """Tone players on the sound server running now (after a restart, the old ones are dead)."""
        self.stop_players()
        self.mic = stand_ins.TonePlayer(self.pulse.address, "mic_feed")
        # The other party's call, as an application of its own that the page can choose alone.
        self.speakers = stand_ins.TonePlayer(self.pulse.address, "speakers", application=CALL_APPLICATION)

    def stop_players(self):
        for player in (self.mic, self.speakers):
            if player:
                player.stop()
        self.mic = self.speakers = None

    def main(self):
        return main_page(self.app)

    def subtitle(self):
        s = self.app.window("/subtitle.html")
        ui.watch_bubbles(s)
        return s

    def capture_status(self):
        ok, status = self.app.window("/index.html").invoke("get_capture_status")
        if ok != "ok":
            raise AssertionError(f"get_capture_status: {status}")
        return status

    def subtitle_mapped(self):
        return self.desktop.is_mapped(self.desktop.window_named(SUBTITLE_TITLE))

    def translating(self):
        """Translating both channels, whatever the last user left: signs in again when asked,
        starts when stopped. Returns the main page's session."""
        s = self.main()
        if ui.exists(s, ".login-mask"):
            sign_in(s)
        if ui.exists(s, ".start-button"):
            ui.click(s, ".start-button")
        ui.wait_for_text(s, ".running-box", "Translating...", deadline=30)
        stand_ins.wait_until(self.subtitle_mapped, "the subtitle window shown", 30)
        stand_ins.wait_until(lambda: self.capture_status() == CAPTURING, "capture running", 30)
        return s

    def burst(self, deadline=60, meanwhile=None):
        return burst(self.main(), self.subtitle(), self.mic, self.speakers, deadline, meanwhile)

    def stop(self):
        if self.app:
            self.app.stop()
        if self.desktop:
            self.desktop.close()
        self.stop_players()
        for server in reversed(self.servers):
            server.stop()
        shutil.rmtree(self.home, ignore_errors=True)


class TranslatingTest(unittest.TestCase):
    """Tests on one `Rig` for the whole class (the build that KESTRO_E2E_BINARY names, the
    stand-in service on KESTRO_STAND_IN_PORT), each begun translating with no notice showing:
    `self.main` is the main page, `self.seen` the number of notices it had shown by then."""

    SERVICE_LOG = None  # a name for the stand-in service's log among the artifacts

    KEYRING = None  # a keyring already on the session bus, for the rig to use

    @classmethod
    def setUpClass(cls):
        log = artifact_path(cls.SERVICE_LOG) if cls.SERVICE_LOG else None
        cls.rig = Rig(os.environ["KESTRO_E2E_BINARY"], int(os.environ["KESTRO_STAND_IN_PORT"]), service_log=log,
                      keyring=cls.KEYRING)
        cls.addClassCleanup(cls.rig.stop)

    def setUp(self):
        self.main = self.rig.translating()
        ui.wait_until_no_toast(self.main)
        self.seen = len(ui.toasts(self.main))

    def new_toasts(self):
        """The notices shown since the test began."""
        return ui.toasts(self.rig.main())[self.seen:]

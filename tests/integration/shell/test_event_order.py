"""Everything the native side sends one page, events and the answers of its calls, reaches the page
in the order it was posted: a page's own emits against their answers while the page lags, the
capture's last audio against the answer of its stop (a private PulseAudio), and the disconnect
event against the answer of `disconnect_device` (the BlueZ mock on a private system bus)."""
import os
import shutil
import tempfile
import unittest

import stand_ins
from webdriver import OFFLINE, App

BINARY = os.environ["KESTRO_BINARY"]

# `window.__order` logs what reaches the page, in arrival order; `__listen(event)` adds a listener
# that logs ["event", name, payload].
LOG = """
window.__order = [];
const k = window.__KESTRO_INTERNALS__;
window.__listen = (event) => k.invoke('plugin:event|listen', {event, target: {kind: 'Any'},
  handler: k.registerCallback(m => window.__order.push(['event', m.event, m.payload]))});
window.__call = (name, command, args) => k.invoke(command, args).then(
  v => window.__order.push(['answer', name, v]), e => window.__order.push(['error', name, e]));
"""


class EventOrder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pulse = cls.serve(stand_ins.PulseAudio())
        cls.bluez = cls.serve(stand_ins.BluezMock())
        cls.home = tempfile.mkdtemp(prefix="kestro-order-")
        cls.addClassCleanup(shutil.rmtree, cls.home, True)
        env = {**OFFLINE, "PULSE_SERVER": cls.pulse.address, **cls.bluez.env}
        cls.app = cls.serve(App(BINARY, cls.home, env))
        cls.app.start()

    @classmethod
    def serve(cls, server):
        cls.addClassCleanup(server.stop)
        return server

    def page(self):
        s = self.app.window("/index.html")
        s.execute(LOG + "return true;")
        return s

    def settled_log(self, s):
        """The log once everything posted so far has arrived: an answer comes after all of it."""
        s.execute_async("window.__KESTRO_INTERNALS__.invoke('greet', {name: 'end'}).then(() => done(true));")
        return s.execute("return window.__order;")

    def test_a_lagging_pages_emits_and_their_answers_alternate(self):
        s = self.page()
        # Each event keeps the page busy for a while, so that the later emits and answers pile up
        # in the shell while a batch runs.
        s.execute_async(
            "const k = window.__KESTRO_INTERNALS__;"
            "k.invoke('plugin:event|listen', {event: 'order_probe', target: {kind: 'Any'}, handler:"
            "  k.registerCallback(m => { window.__order.push('event ' + m.payload.n);"
            "    const end = performance.now() + 3; while (performance.now() < end) {} })}).then(() => {"
            "  for (let n = 0; n < 100; n++)"
            "    k.invoke('plugin:event|emit', {event: 'order_probe', payload: {n}})"
            "      .then(() => window.__order.push('answer ' + n));"
            "  done(true);"
            "});")
        got = s.wait_for("return window.__order.length === 200 && window.__order;", deadline=60)
        expected = [f"{kind} {n}" for n in range(100) for kind in ("event", "answer")]
        self.assertEqual(got, expected)

    def test_no_audio_of_a_stopped_channel_follows_the_answer_of_its_stop(self):
        s = self.page()
        s.execute_async("window.__listen('audio_pcm_base64').then(() => done(true));")
        for round_ in range(6):
            with self.subTest(round=round_):
                self.assertEqual(s.invoke("start_audio_capture", {"channel": "mic"})[0], "ok")
                stand_ins.wait_until(
                    lambda: s.execute("return window.__order.filter(e => e[1] === 'audio_pcm_base64').length > 3;"),
                    "the microphone's audio", 30)
                s.execute("window.__call('stop', 'stop_audio_capture', {channel: 'mic'}); return true;")
                stand_ins.wait_until(lambda: s.execute("return window.__order.some(e => e[0] === 'answer');"),
                                     "the stop's answer", 30)
                log = self.settled_log(s)
                answer = next(i for i, entry in enumerate(log) if entry[0] == "answer")
                self.assertEqual(log[answer], ["answer", "stop", "mic 音频采集已停止"])
                late = [entry for entry in log[answer + 1:] if entry[0] == "event"]
                self.assertEqual(late, [], "audio of the stopped channel after the stop's answer")
                s.execute("window.__order = []; return true;")

    def test_the_disconnect_event_comes_before_the_answer_of_disconnect_device(self):
        s = self.page()
        s.execute_async("window.__listen('bluetooth://disconnect').then(() => done(true));")
        for round_ in range(3):
            with self.subTest(round=round_):
                # Unpaired by the last round's disconnect, the device is found again by a scan.
                ok, devices = s.invoke("scan_devices")
                self.assertEqual(ok, "ok", devices)
                device = next(d for d in devices if d["name"] == "Veskan-01")
                ok, record = s.invoke("connect_device", {"device_id": device["id"]})
                self.assertEqual(ok, "ok", record)
                s.execute("window.__order = [];"
                          "window.__call('disconnect', 'disconnect_device', {device_id: arguments[0]});"
                          "return true;", device["id"])
                stand_ins.wait_until(lambda: s.execute("return window.__order.some(e => e[0] !== 'event');"),
                                     "the disconnect's answer", 30)
                self.assertEqual(self.settled_log(s), [["event", "bluetooth://disconnect", None],
                                                       ["answer", "disconnect", None]])


if __name__ == "__main__":
    unittest.main()

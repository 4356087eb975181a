"""What a translating user meets when the parts around the application fail: the stand-in
service breaks or closes its connections, its real-time host refuses, hangs and comes back, it
forgets the sessions; the sound server dies and a new one starts on its address, or it stalls
while translation starts or runs; the microphone goes and a new one comes. Each time the user is told, in English (the language chosen), the
running label says what runs, and a tone burst gives its bubbles again once the part is back, or
translation stops and says why. And what is no fault is not told as one: the desktop stops the
application for a while and continues it, the default devices change while someone speaks, the
speakers recorded are unplugged while others are the default.

One application serves all the tests, one after the other: each begins by translating both
channels again, whatever the one before left. The stand-in build against a private sound server,
the BlueZ mock, a keyring and the stand-in service; nothing leaves 127.0.0.1.
"""
import os
import signal
import time
import unittest

import process_tree
import stand_ins
import ui
from translating import (BURST_MS, CAPTURING, IDLE, MIC_LOST, NO_MICROPHONE, RECONNECTING, SESSION_REFUSED,
                         SOUND_SERVER_SLOW, SYSTEM_LOST, SYSTEM_TONE, TranslatingTest, whole)

TRANSLATING = "Translating..."


class Faults(TranslatingTest):
    SERVICE_LOG = "faults-service.log"

    def wait_for_new_toast(self, text, deadline=30):
        stand_ins.wait_until(lambda: text in self.new_toasts(), f"the toast {text!r}", deadline)

    def assert_running_label(self, text=TRANSLATING):
        self.assertIn(text, ui.text_of(self.rig.main(), ".running-box"))

    def test_the_service_breaks_or_closes_the_connections(self):
        for how, fault in (("reset", self.rig.service.reset_transport), ("clean close", self.rig.service.drop_transport)):
            with self.subTest(how):
                ui.wait_until_no_toast(self.rig.main())
                self.seen = len(ui.toasts(self.rig.main()))
                self.assertEqual(fault(), 2)
                self.wait_for_new_toast(RECONNECTING)
                self.assert_running_label()
                self.rig.burst()

    def test_the_realtime_host_refuses_then_hangs_then_comes_back(self):
        service = self.rig.service
        self.addCleanup(service.realtime, "up")
        service.realtime("refuse")
        self.assertEqual(service.reset_transport(), 2)
        self.wait_for_new_toast(RECONNECTING)
        self.assert_running_label()

        # An attempt the host never answers is reported too: translation does not just sit there.
        service.realtime("hang")
        self.seen = len(ui.toasts(self.rig.main()))
        self.wait_for_new_toast(RECONNECTING)
        self.assert_running_label()
        # Capture goes on meanwhile; its most recent audio waits for the connection.
        self.assertEqual(self.rig.capture_status(), CAPTURING)

        service.realtime("up")
        self.rig.burst()

    def test_the_service_forgets_the_session(self):
        self.assertGreaterEqual(self.rig.service.forget_sessions(), 1)
        self.rig.service.reset_transport()
        s = self.rig.main()
        ui.wait_for_text(s, ".start-button", "Start Translation", deadline=30)
        ui.find(s, ".login-mask")
        self.wait_for_new_toast(SESSION_REFUSED)
        stand_ins.wait_until(lambda: self.rig.capture_status() == IDLE, "capture stopped", 30)
        # The broken connection is reported as such; once refused, nothing tries again.
        after = self.new_toasts()
        self.assertNotIn(RECONNECTING, after[after.index(SESSION_REFUSED):])

        # Signing in again translates again, and the refusal is not asked about a second time.
        self.rig.translating()
        self.rig.burst()
        self.assertEqual(self.new_toasts().count(SESSION_REFUSED), 1)
        self.assertFalse(ui.exists(self.rig.main(), ".login-mask"))

    def test_the_sound_server_dies_and_a_new_one_starts(self):
        self.rig.stop_players()
        self.rig.pulse.kill()
        self.wait_for_new_toast(MIC_LOST)
        self.wait_for_new_toast(SYSTEM_LOST)
        self.assert_running_label()

        self.rig.pulse.restart()
        self.rig.start_players()
        stand_ins.wait_until(lambda: self.rig.capture_status() == CAPTURING, "capture running again", 30)
        self.rig.burst()
        self.assert_running_label()

    def test_the_sound_server_stalls_while_translation_starts(self):
        sub = self.rig.subtitle()
        ui.hover(sub, ".subtitle-header")
        ui.click(sub, ".play-button.pause")
        ui.wait_for_text(self.rig.main(), ".running-box", "Translation paused...")
        stand_ins.wait_until(lambda: self.rig.capture_status() == IDLE, "capture stopped", 30)

        pulse = self.rig.pulse
        pulse.stall()
        self.addCleanup(pulse.resume)
        sub = self.rig.subtitle()
        ui.hover(sub, ".subtitle-header")
        ui.click(sub, ".play-button.resume")
        self.wait_for_new_toast(SOUND_SERVER_SLOW)
        # The window goes on answering meanwhile.
        self.assertIn("Translating...", ui.text_of(self.rig.main(), ".running-box"))

        # The server answers again: translation runs (or, had its start given up meanwhile, the
        # user starts it again).
        pulse.resume()
        self.rig.translating()
        self.rig.burst()

    def test_the_sound_server_stalls_while_translating(self):
        pulse = self.rig.pulse
        pulse.stall()
        self.addCleanup(pulse.resume)
        # The streams do not end, they go quiet: that is told all the same.
        self.wait_for_new_toast(SOUND_SERVER_SLOW)
        self.assert_running_label()

        pulse.resume()
        self.rig.burst()
        self.assert_running_label()

    def test_the_microphone_goes_and_a_new_one_comes(self):
        pulse = self.rig.pulse
        pulse.unload_microphone()
        self.wait_for_new_toast(MIC_LOST)
        # While no microphone is there, the retries say so.
        self.wait_for_new_toast(NO_MICROPHONE)
        self.assert_running_label()

        pulse.load_microphone("new_mic")
        self.rig.burst()
        self.assert_running_label()

    def test_the_desktop_stops_the_application_and_continues_it(self):
        # As a suspend or a stalled session does: every process of the application at once, while
        # the sound server runs on.
        pids = process_tree.tree(self.rig.app.process.pid)
        for pid in pids:
            os.kill(pid, signal.SIGSTOP)
        try:
            time.sleep(10)  # the length of the stop, not a wait for anything
        finally:
            for pid in pids:
                os.kill(pid, signal.SIGCONT)
        self.rig.burst()
        self.assertNotIn(SOUND_SERVER_SLOW, self.new_toasts())
        self.assert_running_label()

    def devices_restored(self, *loaded):
        """Brings back the speakers and the defaults as they are now once the test ends, and
        unloads the devices `loaded` ((kind, name) pairs) then."""
        pulse = self.rig.pulse
        sink, source = pulse.pactl("get-default-sink").strip(), pulse.pactl("get-default-source").strip()

        def restore():
            if sink not in pulse.pactl("list", "short", "sinks").split():
                pulse.load_speakers(sink, "Test Speakers")
            pulse.pactl("set-default-sink", sink)
            pulse.pactl("set-default-source", source)
            for kind, name in loaded:
                (pulse.unload_speakers if kind == "speakers" else pulse.unload_microphone)(name)

        self.addCleanup(restore)

    def test_the_default_devices_change_while_someone_speaks(self):
        pulse = self.rig.pulse
        self.devices_restored(("speakers", "headset"), ("microphone", "headset_mic"))
        pulse.load_speakers("headset")
        pulse.load_microphone("headset_mic", make_default=False)
        speakers, microphone = pulse.pactl("get-default-sink").strip(), pulse.pactl("get-default-source").strip()
        # What plays on the default sink moves with it, the speakers' bursts too: each burst goes on
        # on the new device from the middle on, and the microphones both hear the microphone's feed.
        for sink, source in (("headset", "headset_mic"), (speakers, microphone), ("headset", "headset_mic"),
                             (speakers, microphone)):
            with self.subTest(sink=sink, source=source):
                def switch(onset):
                    time.sleep(max(0.0, onset + BURST_MS / 2000 - time.time()))
                    pulse.pactl("set-default-sink", sink)
                    pulse.pactl("set-default-source", source)

                # One whole bubble a channel: the burst heard across the change without a gap.
                self.rig.burst(meanwhile=switch)
        self.assertEqual(self.new_toasts(), [])

    def test_the_recorded_speakers_go_while_others_are_the_default(self):
        pulse = self.rig.pulse
        self.devices_restored(("speakers", "headset"))
        pulse.load_speakers("headset")
        ui.wait_for_audio(self.rig.main())
        sub = self.rig.subtitle()
        count = ui.bubbles_made(sub)
        # A headset becomes the default and the speakers are unplugged a moment later, as the
        # desktop does it when a headset takes over; the speakers' player is on the headset now.
        pulse.pactl("set-default-sink", "headset")
        pulse.unload_speakers("speakers")
        self.rig.speakers.burst(SYSTEM_TONE, BURST_MS)
        # Capture is on the new default at once, so the burst is heard whole; or the user is told.
        heard = lambda: [b for b in ui.bubbles(sub) if b[5] >= count and b[1] == "theirs"]
        try:
            stand_ins.wait_until(lambda: any(whole(b) for b in heard()), "the burst heard whole", 30)
        except stand_ins.StandInError:
            if SYSTEM_LOST not in self.new_toasts():
                raise AssertionError(f"neither heard nor told; the bubbles drew: {heard()}") from None
        self.rig.burst()
        self.assertNotIn(SOUND_SERVER_SLOW, self.new_toasts())
        self.assert_running_label()


if __name__ == "__main__":
    unittest.main()

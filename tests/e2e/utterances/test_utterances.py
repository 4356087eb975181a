"""What a translating user sees at the edges of an utterance: a pause while someone speaks, a
language change in the middle of a sentence, and a service that numbers each connection's
results from "1" again after a reconnect or a resume. Nothing shown is overwritten or lost: the
bubble under way gets its final result, in the pair it began in, and a new utterance gets a new
bubble.

One application serves all the tests, one after the other: each begins by translating both
channels again. The stand-in build against a private sound server, the BlueZ mock, a keyring and
the stand-in service; nothing leaves 127.0.0.1.
"""
import unittest

import stand_ins
import ui
from translating import BURST_MS, CALL_APPLICATION, MIC_TONE, RECONNECTING, SYSTEM_TONE, TranslatingTest, tone

# Long enough for the pause or the change to land while the tone sounds.
LONG_MS = 4000

# Chooses what the other party's channel records as the user does, in the main page's select:
# the application named `arguments[0]`, or all system audio for null; false while it is not
# offered yet.
CHOOSE_SOURCE = """
const [name] = arguments;
const select = document.querySelector('#audio-source');
const option = [...(select?.options ?? [])].find((o) => (name === null ? o.index === 0 : o.value === name));
if (!option) return false;
select.value = option.value;
select.dispatchEvent(new Event('change'));
return true;
"""

# Every record of the subtitle page, in its order: [channel, id, message, translation, final].
RECORDS = """
const store = document.querySelector('#app')._vnode.component.exposed.store;
return store.timeline.map((key) => store.dataMap.get(key))
  .map((r) => [r.channel, r.id, r.message, r.translatedText, r.isFinish]);
"""

# The language pair each channel speaks and translates with the user's pair zh → en, and swapped.
PAIRS = {"mic": ("zh", "en"), "system": ("en", "zh")}
SWAPPED = {"mic": ("en", "zh"), "system": ("zh", "en")}
TONES = {"mic": MIC_TONE, "system": SYSTEM_TONE}


class Utterances(TranslatingTest):
    SERVICE_LOG = "utterances-service.log"

    def records(self):
        return self.rig.subtitle().execute(RECORDS)

    def new_records(self, since):
        return self.records()[since:]

    def play_long(self):
        """A long tone into the microphone and another into the speakers, once the audio of both
        reaches the main page; returns a function that waits until both have played."""
        ui.wait_for_audio(self.rig.main())
        played = [self.rig.mic.burst(MIC_TONE, LONG_MS, wait=False),
                  self.rig.speakers.burst(SYSTEM_TONE, LONG_MS, wait=False)]

        def wait():
            for done, _ in played:
                if not done.wait(60):
                    raise AssertionError("the tone player did not play its burst")
        self.addCleanup(wait)
        return wait

    def wait_for_interims(self, since):
        """Waits until each channel has a new bubble that is not final yet; returns them by
        channel."""
        def under_way():
            records = self.new_records(since)
            found = {r[0]: r for r in records if not r[4]}
            return found if set(found) == {"mic", "system"} else None
        return stand_ins.wait_until(under_way, "a bubble under way on both channels", 30)

    def assert_names(self, record, pair, at_most_ms=LONG_MS):
        """The record names its channel's tone in `pair` (spoken, translated), both texts the same
        length of it."""
        channel, _, message, translation, _ = record
        spoken, translated = pair
        heard = tone(message, spoken)
        self.assertEqual(heard[0], TONES[channel], record)
        self.assertEqual(tone(translation, translated), heard, record)
        self.assertLess(heard[1], at_most_ms, record)

    def pause(self):
        sub = self.rig.subtitle()
        ui.hover(sub, ".subtitle-header")
        ui.click(sub, ".play-button.pause")
        ui.wait_for_text(self.rig.main(), ".running-box", "Translation paused...")

    def resume(self):
        sub = self.rig.subtitle()
        ui.hover(sub, ".subtitle-header")
        ui.click(sub, ".play-button.resume")
        ui.wait_for_text(self.rig.main(), ".running-box", "Translating...")

    def swap(self, to):
        ui.click(self.rig.main(), ".language-card .swap")
        self.rig.subtitle().wait_for("const p = document.querySelector('.subtitle-footer .pair');"
                                     "return p && p.textContent.trim().startsWith(arguments[0]);", to)

    def test_a_pause_while_someone_speaks_gives_the_bubble_its_final_result(self):
        since = len(self.records())
        played = self.play_long()
        under_way = self.wait_for_interims(since)
        self.pause()
        self.addCleanup(self.resume)

        def finished():
            records = [r for r in self.new_records(since) if r[1] == under_way[r[0]][1]]
            return records if len(records) == 2 and all(r[4] for r in records) else None
        try:
            records = stand_ins.wait_until(finished, "the bubbles under way final", 30)
        except stand_ins.StandInError as error:
            raise AssertionError(f"{error}; the records: {self.new_records(since)}") from None
        for record in records:
            self.assert_names(record, PAIRS[record[0]])
        played()
        # Nothing else came of the tone: one bubble a channel.
        self.assertEqual(sorted(r[0] for r in self.new_records(since)), ["mic", "system"])

    def test_a_language_change_while_someone_speaks_finishes_the_sentence_in_its_pair(self):
        service = self.rig.service
        since = len(self.records())
        played = self.play_long()
        under_way = self.wait_for_interims(since)
        self.swap("English")
        self.addCleanup(self.swap, "Chinese")
        played()

        # The bubble under way is finished by its own connection, in the pair it began in; the
        # rest of the tone makes a bubble of the new pair.
        def settled():
            records = self.new_records(since)
            return records if len(records) == 4 and all(r[4] for r in records) else None
        try:
            records = stand_ins.wait_until(settled, "two final bubbles a channel", 30)
        except stand_ins.StandInError as error:
            raise AssertionError(f"{error}; the records: {self.new_records(since)}") from None
        for channel in ("mic", "system"):
            before, after = [r for r in records if r[0] == channel]
            self.assertEqual(before[1], under_way[channel][1])
            self.assert_names(before, PAIRS[channel])
            self.assert_names(after, SWAPPED[channel])
            # The connection stopped at the change was sent audio in its own pair only; the new
            # one started in the new pair and was sent nothing else.
            old, new = service.connections(channel)[-2:]
            self.assertEqual((old["start"], old["pairs"], old["audioAfterStop"]), (">".join(PAIRS[channel]), [">".join(PAIRS[channel])], 0), old)
            self.assertEqual((new["start"], new["pairs"]), (">".join(SWAPPED[channel]), [">".join(SWAPPED[channel])]), new)

        # Between utterances the new pair holds as before.
        for state in self.rig.burst():
            channel = "mic" if state[1] == "mine" else "system"
            self.assertEqual(tone(state[3], SWAPPED[channel][0])[0], TONES[channel], state)

    def test_ids_used_again_after_a_reconnect_or_a_resume_make_new_bubbles(self):
        service = self.rig.service
        self.addCleanup(service.result_ids, "unique")
        service.result_ids("per-connection")

        def reconnect():
            # A notice that is showing is not shown again.
            ui.wait_until_no_toast(self.rig.main())
            main = self.rig.main()
            shown = len(ui.toasts(main))
            self.assertEqual(service.drop_transport(), 2)
            ui.wait_for_toast(main, RECONNECTING, since=shown)

        def pause_and_resume():
            self.pause()
            self.resume()

        # Each new connection numbers from "1": each burst after one is utterance "1" again.
        reconnect()
        self.rig.burst()
        for how in (reconnect, pause_and_resume):
            with self.subTest(how.__name__):
                before = self.records()
                how()
                self.rig.burst()
                after = self.records()
                self.assertEqual(after[:len(before)], before)
                made = after[len(before):]
                self.assertEqual(sorted(r[0] for r in made), ["mic", "system"], made)
                self.assertEqual({r[1] for r in made}, {"1"}, made)
                self.assertTrue(all(r[4] for r in made), made)
                # The bubbles of the utterance "1" before it are still there as they were.
                self.assertEqual(len([r for r in after if r[1] == "1"]), len([r for r in before if r[1] == "1"]) + 2)

    def test_the_other_party_can_be_one_application_and_nothing_else_it_plays_is_heard(self):
        music = stand_ins.TonePlayer(self.rig.pulse.address, "speakers", application="music")
        try:
            self.main.wait_for(CHOOSE_SOURCE, CALL_APPLICATION)
            sub = self.rig.subtitle()
            before = ui.bubbles_made(sub)
            # Music in the background while the call is silent, then the call and the user at once.
            music.burst(SYSTEM_TONE, BURST_MS)
            states = self.rig.burst()
            theirs = {b[5] for b in ui.bubbles(sub) if b[5] >= before and b[1] == "theirs"}
            self.assertEqual(len(theirs), 1, f"only the call makes a bubble; the bubbles drew {ui.bubbles(sub)}")
            self.assertEqual(tone([b for b in states if b[1] == "theirs"][-1][3], "en")[0], SYSTEM_TONE)
        finally:
            # The driver is on the subtitle window now: back to the main page.
            self.rig.main().wait_for(CHOOSE_SOURCE, None)
            music.stop()


if __name__ == "__main__":
    unittest.main()

"""What a translating user sees when the service's results misbehave: the two channels' ids
collide or there are none, one result is megabytes long, one ends in half a surrogate pair,
thousands of results come in a second; and what the subtitle window's wave shows while nothing is heard. Every bubble is there, in order
and bounded, and the main page goes on forwarding audio meanwhile.

One application serves all the tests, one after the other: each begins by translating both
channels again. The stand-in build against a private sound server, the BlueZ mock, a keyring and
the stand-in service; nothing leaves 127.0.0.1.
"""
import unittest

import stand_ins
import ui
from translating import RECONNECTING, SOUND_SERVER_SLOW, TranslatingTest


# What a bubble's line shows at most, and what the page cuts a longer one with.
LINE_LIMIT = 4000
ELLIPSIS = "…"

# Every record of the subtitle page, in its order: [channel, message, translation, final].
RECORDS = """
const store = document.querySelector('#app')._vnode.component.exposed.store;
return store.timeline.map((key) => store.dataMap.get(key))
  .filter((r) => r.message.startsWith(arguments[0]))
  .map((r) => [r.channel, r.message, r.translatedText, r.isFinish]);
"""

# The drawn lines of the bubbles whose text begins with `arguments[0]`: [length, last character].
DRAWN_LINES = """
return [...document.querySelectorAll('.subtitle-list .bubble .line')]
  .filter((line) => line.closest('.bubble').querySelector('.original').textContent.startsWith(arguments[0]))
  .map((line) => [line.textContent.length, line.textContent.slice(-1)]);
"""

# The wave's state: [whether it rests, the animation its first bar runs].
WAVE = """
const wave = document.querySelector('.wave');
return wave && [wave.classList.contains('resting'), getComputedStyle(wave.querySelector('.wave-bar')).animationName];
"""


class Results(TranslatingTest):
    SERVICE_LOG = "results-service.log"

    def fault_notices(self):
        """The notices of a lost connection or of capture that went quiet since the test began:
        a page held up by a result shows them though nothing failed."""
        return [text for text in self.new_toasts() if text in (RECONNECTING, SOUND_SERVER_SLOW)]

    def records(self, prefix):
        return self.rig.subtitle().execute(RECORDS, prefix)

    def test_ids_that_collide_between_the_channels_or_are_missing(self):
        service = self.rig.service
        self.addCleanup(service.result_ids, "unique")
        # Each burst gives both channels the same id, or none; each channel keeps its own bubble.
        for mode in ("per-connection", "none"):
            with self.subTest(mode):
                service.result_ids(mode)
                self.rig.burst()
                self.rig.burst()

    def test_a_huge_result_is_cut_and_holds_nothing_up(self):
        sub = self.rig.subtitle()
        self.assertEqual(self.rig.service.huge_result(5 << 20), 2)
        stand_ins.wait_until(lambda: len(self.records("huge result")) == 2, "both huge results drawn", 60)
        records = self.records("huge result")
        self.assertEqual(sorted(channel for channel, *_ in records), ["mic", "system"])
        for _, message, translation, final in records:
            self.assertTrue(final)
            for text in (message, translation):
                self.assertLessEqual(len(text), LINE_LIMIT)
                self.assertTrue(text.endswith(ELLIPSIS))
        # The newest is drawn; the other may be far enough above the visible part that the list
        # has taken its bubble out.
        drawn = sub.execute(DRAWN_LINES, "huge result")
        self.assertIn(len(drawn), (2, 4))
        for length, last in drawn:
            self.assertLessEqual(length, LINE_LIMIT)
            self.assertEqual(last, ELLIPSIS)

        # Audio went on being forwarded: bubbles come as before, and nothing was said to fail.
        self.rig.burst()
        self.assertEqual(self.fault_notices(), [])

    def test_a_result_cut_between_the_halves_of_a_pair_costs_no_other_result(self):
        # Six finals at once, relayed together; the fourth's text and translation end in a lone
        # high surrogate, which the subtitle window shows as U+FFFD.
        count, cut = 6, 4
        self.assertEqual(self.rig.service.lone_surrogate_results(count), 2)
        stand_ins.wait_until(lambda: len(self.records("lone ")) == 2 * count, "every result of the frame drawn", 60)
        expected = [f"lone {k}" + (" \ufffd" if k == cut else "") for k in range(1, count + 1)]
        records = self.records("lone ")
        for channel in ("mic", "system"):
            mine = [record for record in records if record[0] == channel]
            self.assertEqual([message for _, message, _, _ in mine], expected, channel)
            self.assertTrue(all(final and translation.endswith(message) for _, message, translation, final in mine),
                            channel)
        drawn = self.rig.subtitle().execute(
            "return [...document.querySelectorAll('.subtitle-list .bubble .original')].map((l) => l.textContent);")
        self.assertIn(f"lone {cut} \ufffd", drawn)
        self.rig.burst()

    def test_a_flood_of_results_gives_every_bubble_in_order(self):
        count, steps = 10_000, 4
        utterances = count // steps
        self.assertEqual(self.rig.service.flood(count, 1000), 2)

        def all_final():
            records = self.records("flood ")
            return len(records) == 2 * utterances and all(final for *_, final in records)
        stand_ins.wait_until(all_final, "every flooded utterance final in the subtitles", 120)

        records = self.records("flood ")
        # Each channel's translation is its translation language's code and the text.
        for channel in ("mic", "system"):
            mine = [record for record in records if record[0] == channel]
            self.assertEqual([message for _, message, _, _ in mine],
                             [f"flood {n}" for n in range(1, utterances + 1)], channel)
            self.assertTrue(all(translation.endswith(message) for _, message, translation, _ in mine), channel)
        # The list follows: the newest bubble is drawn.
        last = self.rig.subtitle().execute(
            "return [...document.querySelectorAll('.subtitle-list .bubble .original')].map((l) => l.textContent);")
        self.assertIn(f"flood {utterances}", last)
        self.rig.burst()

    def test_the_wave_rests_while_nothing_is_heard(self):
        pulse = self.rig.pulse
        sub = self.rig.subtitle()
        ui.hover(sub, ".subtitle-header")
        resting, animation = sub.wait_for(WAVE)
        self.assertFalse(resting)
        self.assertNotEqual(animation, "none")

        pulse.stall()
        self.addCleanup(pulse.resume)
        ui.wait_for_toast(self.rig.main(), SOUND_SERVER_SLOW, deadline=30, since=self.seen)
        sub = self.rig.subtitle()
        ui.hover(sub, ".subtitle-header")
        self.assertEqual(sub.wait_for("const w = (() => {" + WAVE + "})(); return w && w[0] && w;", deadline=30),
                         [True, "none"])

        pulse.resume()
        sub.wait_for("const w = (() => {" + WAVE + "})(); return w && !w[0] && w[1] !== 'none';", deadline=30)
        self.rig.burst()


if __name__ == "__main__":
    unittest.main()

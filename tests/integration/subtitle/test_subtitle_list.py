"""The subtitle window's list in the real web view: it keeps every record but draws only the
bubbles near its visible part, and scrolling back draws the older ones again where they were."""
import os
import tempfile
import time
import unittest

import ui
from webdriver import OFFLINE, App

BINARY = os.environ["KESTRO_BINARY"]
COUNT = 300

# Relays utterances as the main page does: an interim state, then the final one.
RELAY = """
const [first, count] = arguments;
const k = window.__KESTRO_INTERNALS__;
const sends = [];
for (let n = first; n < first + count; n++) {
  const record = {id: `u${n}`, message: `utterance ${n}`, source: n % 7 ? 'en' : 'ar', target: 'de', isFinish: false,
                  time: n, createdAt: n, updatedAt: n, translatedText: ''};
  sends.push(k.invoke('plugin:event|emit', {event: 'subtitle_message', payload: {message: {...record},
                                                                                 sourceType: n % 2 ? 'system' : 'mic'}}));
  record.message += n % 3 ? ', and a longer sentence that wraps onto a second line in the bubble' : '';
  record.translatedText = `Äußerung ${n}`;
  record.isFinish = true;
  sends.push(k.invoke('plugin:event|emit', {event: 'subtitle_message', payload: {message: record,
                                                                                 sourceType: n % 2 ? 'system' : 'mic'}}));
}
Promise.all(sends).then(() => done(true));
"""

# The drawn bubbles: [utterance number, text, top relative to the list's content] in order.
DRAWN = """
const list = document.querySelector('.subtitle-list');
const origin = list.getBoundingClientRect().top - list.scrollTop;
return [...list.querySelectorAll('.bubble')].map((b) => [
  Number(b.querySelector('.original').textContent.split(' ')[1].replace(',', '')),
  b.querySelector('.original').textContent, b.querySelector('.translation').textContent,
  b.querySelector('.original').getAttribute('dir'), b.getBoundingClientRect().top - origin]);
"""

RECORDS = "document.querySelector('#app')._vnode.component.exposed.store.timeline.length"

# Whether the list is at its end with the end of the newest bubble, the one translated as
# `arguments[0]`, in its visible part (at 28 px a bubble can be taller than that part).
NEWEST_IN_VIEW = """
const list = document.querySelector('.subtitle-list');
const bubbles = list.querySelectorAll('.bubble');
const newest = bubbles[bubbles.length - 1];
if (!newest || newest.querySelector('.translation').textContent !== arguments[0]) return false;
const box = list.getBoundingClientRect();
const bubble = newest.getBoundingClientRect();
return bubble.bottom <= box.bottom + 0.5 && bubble.bottom > box.top
  && list.scrollTop + list.clientHeight >= list.scrollHeight - 1;
"""


class SubtitleList(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = App(BINARY, tempfile.mkdtemp(prefix="kestro-subtitle-"), OFFLINE)
        cls.session = cls.app.start()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def relay(self, first, count):
        main = self.app.window("/index.html")
        main.execute_async(RELAY, first, count)
        sub = self.app.window("/subtitle.html")
        sub.wait_for(f"return {RECORDS} >= arguments[0] && "
                     "[...document.querySelectorAll('.subtitle-list .translation')].pop()?.textContent === arguments[1];",
                     first + count, f"Äußerung {first + count - 1}", deadline=60)
        return sub

    def wait_for_scroll(self, sub, top):
        """Scrolls the list to `top` (None: the end) and returns the drawn bubbles once two frames
        in a row leave them as they are."""
        sub.execute("const l = document.querySelector('.subtitle-list');"
                    "l.scrollTop = arguments[0] === null ? l.scrollHeight : arguments[0];", top)
        previous = None
        end = time.monotonic() + 30
        while time.monotonic() < end:
            now = sub.execute_async("requestAnimationFrame(() => requestAnimationFrame(() => done((() => {"
                                    + DRAWN + "})())));")
            if now == previous:
                return now
            previous = now
        self.fail("the drawn bubbles kept changing")

    def test_keeps_every_record_draws_few_and_draws_the_old_ones_again_in_place(self):
        main = self.app.window("/index.html")
        main.wait_for("return !!document.querySelector('.main-page');", deadline=30)
        main.invoke("plugin:window|show", {"label": "subtitle"})
        sub = self.relay(0, COUNT)
        self.assertEqual(sub.execute(f"return {RECORDS};"), COUNT)

        at_end = self.wait_for_scroll(sub, None)
        numbers = [n for n, *_ in at_end]
        self.assertLess(len(at_end), COUNT // 3, "bubbles far above the visible part are still drawn")
        self.assertEqual(numbers, list(range(COUNT - len(at_end), COUNT)))
        height_trimmed = sub.execute("return document.querySelector('.subtitle-list').scrollHeight;")

        # A record whose bubble is not drawn changes; its bubble shows the change once drawn again.
        main = self.app.window("/index.html")
        main.execute_async("window.__KESTRO_INTERNALS__.invoke('plugin:event|emit', {event: 'subtitle_message',"
                           " payload: {message: {id: 'u0', message: 'utterance 0 changed', source: 'en', target: 'de',"
                           " translatedText: 'geändert'}, sourceType: 'mic'}}).then(done);")
        sub = self.app.window("/subtitle.html")

        # Scrolling up step by step draws every older bubble again, each at the place it had.
        seen = {n: top for n, _, _, _, top in at_end}
        scroll = sub.execute("return document.querySelector('.subtitle-list').scrollTop;")
        while True:
            scroll = max(0, scroll - 250)
            drawn = self.wait_for_scroll(sub, scroll)
            for n, _, _, _, top in drawn:
                if n in seen:
                    self.assertAlmostEqual(top, seen[n], delta=1, msg=f"bubble {n} moved")
                seen[n] = top
            if scroll == 0:
                break
        self.assertEqual(sorted(seen), list(range(COUNT)))
        first = drawn[0]
        self.assertEqual(first[:4], [0, "utterance 0 changed", "geändert", "ltr"])
        self.assertAlmostEqual(first[4], 16, delta=1)  # the list's padding, no gap of the spacer above it
        self.assertEqual([d[3] for d in drawn if d[0] == 7], ["rtl"])
        height_drawn = sub.execute("return document.querySelector('.subtitle-list').scrollHeight;")
        self.assertAlmostEqual(height_drawn, height_trimmed, delta=2)

        # Back at the end the old bubbles go again and new ones follow.
        again = self.wait_for_scroll(sub, None)
        self.assertLess(len(again), COUNT // 3)
        sub = self.relay(COUNT, 20)
        self.assertEqual(self.wait_for_scroll(sub, None)[-1][:3],
                         [COUNT + 19, f"utterance {COUNT + 19}, and a longer sentence that wraps onto a second line "
                                      "in the bubble", f"Äußerung {COUNT + 19}"])

    def test_the_newest_bubble_stays_in_view_when_sizes_change(self):
        main = self.app.window("/index.html")
        main.wait_for("return !!document.querySelector('.main-page');", deadline=30)
        main.invoke("plugin:window|show", {"label": "subtitle"})
        self.addCleanup(self.clear)
        self.clear()
        sub = self.relay(0, 30)
        newest = "Äußerung 29"
        sub.wait_for(NEWEST_IN_VIEW, newest, deadline=30)

        ui.hover(sub, ".subtitle-header")
        for _ in range(6):
            ui.click(sub, ".font-larger")
        self.assertEqual(sub.execute("return document.querySelector('.subtitle-list').style.fontSize;"), "28px")
        sub.wait_for(NEWEST_IN_VIEW, newest, deadline=30)

        # Pinned, the footer goes and the list grows; unpinned, it comes back over the list's end.
        ui.click(sub, ".pin")
        sub.wait_for("return !!document.querySelector('.pin.active');")
        ui.click(sub, ".pin")
        sub.wait_for("return !document.querySelector('.pin.active') && "
                     "getComputedStyle(document.querySelector('.subtitle-footer')).display !== 'none';")
        sub.wait_for(NEWEST_IN_VIEW, newest, deadline=30)

        height = sub.execute("return document.querySelector('.subtitle-list').clientHeight;")
        main = self.app.window("/index.html")
        self.assertEqual(main.invoke("plugin:window|set_size",
                                     {"label": "subtitle", "value": {"Logical": {"width": 760, "height": 260}}})[0], "ok")
        sub = self.app.window("/subtitle.html")
        sub.wait_for("return document.querySelector('.subtitle-list').clientHeight < arguments[0];", height)
        sub.wait_for(NEWEST_IN_VIEW, newest, deadline=30)

    def clear(self):
        """Empties the subtitle page's list, as a new sign-in does."""
        main = self.app.window("/index.html")
        main.execute_async("window.__KESTRO_INTERNALS__.invoke('plugin:event|emit', {event: 'login_success'}).then(done);")
        self.app.window("/subtitle.html").wait_for(f"return {RECORDS} === 0;")


if __name__ == "__main__":
    unittest.main()

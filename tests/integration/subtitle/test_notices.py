"""The main window's notices in the real web view: a notice that comes while an older one fades
out takes the top of the column and is drawn over the one going, and a notice that fades out
keeps its size and its place meanwhile."""
import os
import tempfile
import unittest

from webdriver import OFFLINE, App

BINARY = os.environ["KESTRO_BINARY"]

# Shows a notice, and another one as soon as the first begins to go; answers, two frames later,
# where the newest one stands and what is drawn at its middle. Hit testing follows the drawing
# order once the notices take the pointer, which they otherwise let through.
NEWEST_WHILE_ONE_GOES = """
document.head.insertAdjacentHTML('beforeend', '<style>.toast-host, .toast { pointer-events: auto !important; }</style>');
const toastWith = (text) => [...document.querySelectorAll('.toast')].find((t) => t.textContent.trim() === text);
const drawn = (text) => new Promise((resolve) => {
  const look = () => (toastWith(text) ? resolve(toastWith(text)) : requestAnimationFrame(look));
  look();
});
window.showToast('A notice that goes');
drawn('A notice that goes').then((going) => {
  const watch = new MutationObserver(() => {
    if (!going.classList.contains('toast-leave-active')) return;
    watch.disconnect();
    window.showToast('The newest notice');
    drawn('The newest notice').then((newest) => requestAnimationFrame(() => requestAnimationFrame(() => {
      // Its place in the column, whatever its transition moves it by meanwhile.
      const atTop = newest.offsetParent === document.querySelector('.toast-host') && newest.offsetTop < 1;
      const box = newest.getBoundingClientRect();
      const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      done({going: going.isConnected, newestAtTop: atTop, drawnOnTop: newest.contains(hit)});
    })));
  });
  watch.observe(going, {attributes: true, attributeFilter: ['class']});
});
"""

# Shows the notices `arguments[0]` one after the other and watches the first: answers its box
# once it stands, and every frame's box while it fades out. The box is the one laid out, without
# what the fade's own slide moves it by.
FIRST_WHILE_IT_GOES = """
const texts = arguments[0];
const toastWith = (text) => [...document.querySelectorAll('.toast')].find((t) => t.textContent.trim() === text);
const laidOut = (toast) => {
  const box = toast.getBoundingClientRect();
  const slide = new DOMMatrix(getComputedStyle(toast).transform);
  return {left: box.left - slide.m41, top: box.top - slide.m42, width: box.width, height: box.height};
};
const standing = () => texts.every((text) => {
  const toast = toastWith(text);
  return toast && !toast.className.includes('toast-enter');
});
texts.forEach((text) => window.showToast(text));
const wait = () => {
  if (!standing()) return requestAnimationFrame(wait);
  const first = toastWith(texts[0]);
  const before = laidOut(first);
  const during = [];
  const watch = () => {
    if (!first.isConnected) return done({before, during});
    if (first.classList.contains('toast-leave-active')) during.push(laidOut(first));
    requestAnimationFrame(watch);
  };
  watch();
};
wait();
"""

LONG_NOTICE = ("The translation service turned the connection down. Translation stopped, please start it "
               "again, and a little more so that the notice wraps onto a second line.")


class Notices(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = App(BINARY, tempfile.mkdtemp(prefix="kestro-notices-"), OFFLINE)
        cls.app.start()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def test_the_newest_notice_takes_the_top_and_is_drawn_over_the_one_going(self):
        main = self.app.window("/index.html")
        main.wait_for("return typeof window.showToast === 'function' && !!document.querySelector('.main-page');",
                      deadline=30)
        self.assertEqual(main.execute_async(NEWEST_WHILE_ONE_GOES),
                         {"going": True, "newestAtTop": True, "drawnOnTop": True})

    def test_a_notice_keeps_its_size_and_its_place_while_it_fades_out(self):
        main = self.app.window("/index.html")
        main.wait_for("return typeof window.showToast === 'function' && !!document.querySelector('.main-page');",
                      deadline=30)
        for case, texts in (("alone", ["Please enter your account number and password"]),
                            ("wider than the one that stays", [LONG_NOTICE, "Translating..."]),
                            ("narrower than the one that stays", ["Translating...", LONG_NOTICE])):
            with self.subTest(case):
                main.wait_for("return !document.querySelector('.toast');", deadline=10)
                seen = main.execute_async(FIRST_WHILE_IT_GOES, texts)
                before, during = seen["before"], seen["during"]
                self.assertGreater(len(during), 0, "no frame of the fade was drawn")
                for box in during:
                    for side in ("left", "top", "width", "height"):
                        self.assertAlmostEqual(box[side], before[side], delta=0.5, msg=f"{side}: {before} -> {box}")


if __name__ == "__main__":
    unittest.main()

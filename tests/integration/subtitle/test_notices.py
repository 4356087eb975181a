"""The main window's notices in the real web view: a notice that comes while an older one fades
out takes the top of the column and is drawn over the one going."""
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


if __name__ == "__main__":
    unittest.main()

"""The language choice's dialog in the real web view: while the user types into its search, its
list grows shorter and longer, and the dialog stays where it opened."""
import json
import os
import tempfile
import unittest

import ui
from webdriver import OFFLINE, App

BINARY = os.environ["KESTRO_BINARY"]
BACKSPACE = "\ue003"

# A cached list as the service's would leave it: more languages than the dialog shows at once.
NAMES = ["Arabic", "Bulgarian", "Catalan", "Czech", "Danish", "Dutch", "English", "Estonian", "Finnish", "French",
         "German", "Greek", "Hebrew", "Hindi", "Hungarian", "Indonesian", "Italian", "Japanese", "Korean",
         "Latvian", "Lithuanian", "Malay", "Norwegian", "Polish", "Portuguese", "Romanian", "Russian", "Slovak",
         "Slovenian", "Spanish", "Swedish", "Thai", "Turkish", "Ukrainian", "Vietnamese"]
ENTRIES = [{"key": f"l{n}", "name": name, "nativeName": name, "model": ["default"]} for n, name in enumerate(NAMES)]
LANGUAGES = json.dumps({"source": ENTRIES, "target": ENTRIES})

# The dialog's panel as it is laid out, once no transition moves or scales it.
PANEL = """() => {
const overlay = document.querySelector('.dialog-overlay');
const panel = document.querySelector('.dialog-panel');
if (!overlay || !panel || overlay.className.includes('dialog-enter') || getComputedStyle(panel).transform !== 'none') {
  return null;
}
const box = panel.getBoundingClientRect();
return {top: box.top, bottom: box.bottom, entries: document.querySelectorAll('.language-dialog .entry').length};
}"""

# Opens the source language dialog through the card's exposed opening.
OPEN_SOURCE_DIALOG = """
const card = (vnode) => {
  if (!vnode) return null;
  if (vnode.component) {
    const exposed = vnode.component.exposed;
    return exposed && exposed.openSelector ? exposed : card(vnode.component.subTree);
  }
  if (vnode.suspense) return card(vnode.suspense.activeBranch);
  for (const child of Array.isArray(vnode.children) ? vnode.children : []) {
    const found = card(child);
    if (found) return found;
  }
  return null;
};
const found = card(document.querySelector('#app')._vnode);
if (!found) return false;
found.openSelector('source');
return true;
"""


class LanguageDialog(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = App(BINARY, tempfile.mkdtemp(prefix="kestro-pages-"), OFFLINE)
        cls.app.start()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def panel(self, s, entries):
        """The panel's box once the list shows `entries` entries and two frames in a row draw it
        in the same place."""
        return s.execute_async("""
            const probe = """ + PANEL + """;
            const entries = arguments[0];
            let last = null;
            const look = () => {
              const now = probe();
              if (now && now.entries === entries && last && now.top === last.top && now.bottom === last.bottom) {
                return done(now);
              }
              last = now;
              requestAnimationFrame(look);
            };
            look();
        """, entries)

    def test_the_dialog_keeps_its_top_while_its_list_shrinks_and_grows(self):
        s = self.app.window("/index.html")
        s.wait_for("return !!document.querySelector('.language-card .selector.source');", deadline=30)
        s.execute("sessionStorage.setItem('languageStorage', arguments[0]); return true;", LANGUAGES)
        # The page opens the dialog only for a signed-in user with the device connected; the
        # card's own opening is the same.
        self.assertTrue(s.execute(OPEN_SOURCE_DIALOG))
        opened = self.panel(s, len(NAMES))
        for search, entries in (("an", sum("an" in n.lower() for n in NAMES)), ("swe", 1), ("qqq", 0),
                                ("", len(NAMES))):
            with self.subTest(search=search):
                if search:
                    ui.type_into(s, ".language-dialog .search", search)
                else:
                    # Back to no search, key by key, as a user deletes it.
                    ui.on_element(s, ".language-dialog .search", lambda element: s._call(
                        "POST", f"/element/{element}/value", {"text": BACKSPACE * 3}))
                box = self.panel(s, entries)
                self.assertAlmostEqual(box["top"], opened["top"], delta=0.5, msg=f"{opened} -> {box}")


if __name__ == "__main__":
    unittest.main()

"""Saving the subtitle window's conversation in the real web view and the desktop's real save
dialog: the header's control and Ctrl+S open the dialog in the documents folder with a dated
name, and "Save first…" closes the window only once the file is written."""
import datetime
import os
import subprocess
import tempfile
import unittest

import stand_ins
import ui
from webdriver import OFFLINE, App
from x11 import Desktop

BINARY = os.environ["KESTRO_BINARY"]

RELAY = """
const k = window.__KESTRO_INTERNALS__;
const records = [
  [{id: 'a', message: '你好，世界', translatedText: 'Hello, world', source: 'zh', target: 'en', isFinish: true}, 'mic'],
  [{id: 'b', message: 'Er sagte "ja"', translatedText: 'He said "yes"', source: 'de', target: 'en', isFinish: false},
   'system'],
];
Promise.all(records.map(([message, sourceType]) =>
  k.invoke('plugin:event|emit', {event: 'subtitle_message', payload: {message, sourceType}}))).then(() => done(true));
"""

PAGE = "document.querySelector('#app')._vnode.component.exposed"
RECORDS = f"{PAGE}.store.timeline.length"


class SaveConversation(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        home = tempfile.mkdtemp(prefix="kestro-save-")
        # The desktop's own name for the documents folder, which the dialog opens.
        cls.documents = os.path.join(home, "Dokumente")
        os.makedirs(cls.documents)
        os.makedirs(os.path.join(home, ".config"))
        with open(os.path.join(home, ".config", "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOCUMENTS_DIR="$HOME/Dokumente"\n')
        cls.app = App(BINARY, home, OFFLINE)
        cls.app.start()
        cls.desktop = Desktop()

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()
        cls.app.stop()

    def setUp(self):
        for name in os.listdir(self.documents):
            os.remove(os.path.join(self.documents, name))
        main = self.app.window("/index.html")
        main.wait_for("return !!document.querySelector('.main-page');", deadline=30)
        main.invoke("plugin:window|show", {"label": "subtitle"})
        main.execute_async("window.__KESTRO_INTERNALS__.invoke('plugin:event|emit', {event: 'login_success'}).then(done);")
        main.execute_async(RELAY)
        self.sub = self.app.window("/subtitle.html")
        self.sub.wait_for(f"return {RECORDS} === 2;", deadline=30)
        # A confirmation that an earlier test left open would take the clicks.
        self.addCleanup(self.sub.execute, "document.querySelector('.dialog-buttons .cancel')?.click();")

    def save_dialog(self):
        dialogs = stand_ins.wait_until(self.desktop.dialogs, "the save dialog", 60)
        self.assertEqual(len(dialogs), 1)
        return dialogs[0]

    def accept(self, dialog):
        """Presses Return in the dialog, whose name field has the focus: it saves under the name
        it suggests, in the folder it opened."""
        subprocess.run(["xdotool", "windowfocus", "--sync", str(dialog.id)], check=True, stdin=subprocess.DEVNULL)
        subprocess.run(["xdotool", "key", "Return"], check=True, stdin=subprocess.DEVNULL)
        stand_ins.wait_until(lambda: not self.desktop.dialogs(), "the save dialog gone", 30)

    def cancel(self, dialog):
        self.desktop.request_close(dialog)
        stand_ins.wait_until(lambda: not self.desktop.dialogs(), "the save dialog gone", 30)

    def saved_file(self, before, extension="txt"):
        """The one file in the documents folder once the page has it written, checked to bear the
        suggested name of a minute between `before` and now."""
        self.wait_idle()
        names = os.listdir(self.documents)
        self.assertEqual(len(names), 1, names)
        minutes = {f"Veskan {t:%Y-%m-%d %H-%M}.{extension}" for t in (before, datetime.datetime.now())}
        self.assertIn(names[0], minutes)
        with open(os.path.join(self.documents, names[0]), encoding="utf-8") as f:
            return f.read()

    def wait_idle(self):
        self.sub.wait_for(f"return {PAGE}.saving.value === false;")

    def test_the_header_control_saves_under_a_dated_name_in_the_documents_folder(self):
        before = datetime.datetime.now()
        ui.hover(self.sub, ".subtitle-header")
        ui.click(self.sub, ".control.save")
        self.accept(self.save_dialog())
        self.assertRegex(self.saved_file(before),
                         r"^\d{4}-\d\d-\d\d\n\n\d\d:\d\d:\d\d \S+: 你好，世界\nHello, world\n\n"
                         r"\d\d:\d\d:\d\d \S+ \(\S+\): Er sagte \"ja\"\nHe said \"yes\"\n$")

    def test_the_file_type_picked_in_the_dialog_changes_the_name_and_the_format(self):
        before = datetime.datetime.now()
        ui.hover(self.sub, ".subtitle-header")
        ui.click(self.sub, ".control.save")
        dialog = self.save_dialog()
        # The type list sits at the dialog's bottom right, left of its edge and above the buttons.
        box = self.desktop.geometry(dialog)
        popups = self.desktop.popups
        shown = len(popups())
        subprocess.run(["xdotool", "mousemove", str(box["x"] + box["width"] - 60), str(box["y"] + box["height"] - 70),
                        "click", "1"], check=True, stdin=subprocess.DEVNULL)
        stand_ins.wait_until(lambda: len(popups()) > shown, "the list of file types", 30)
        # The second type: SubRip.
        subprocess.run(["xdotool", "key", "Down", "Return"], check=True, stdin=subprocess.DEVNULL)
        stand_ins.wait_until(lambda: len(popups()) == shown, "the list of file types closed", 30)
        self.accept(dialog)
        self.assertRegex(self.saved_file(before, "srt"),
                         r"^1\n00:00:00,000 --> \d\d:\d\d:\d\d,\d{3}\n\S+: 你好，世界\nHello, world\n\n2\n")

    def test_ctrl_s_opens_the_dialog_and_a_cancel_writes_and_says_nothing(self):
        ui.hover(self.sub, ".subtitle-header")
        self.sub._call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": "\ue009"}, {"type": "keyDown", "value": "s"},
            {"type": "keyUp", "value": "s"}, {"type": "keyUp", "value": "\ue009"}]}]})
        self.cancel(self.save_dialog())
        self.wait_idle()
        # No error message came up in the dialog's place, and nothing was written.
        self.assertEqual(self.desktop.dialogs(), [])
        self.assertEqual(os.listdir(self.documents), [])
        self.assertEqual(self.sub.execute(f"return {RECORDS};"), 2)

    def test_save_first_closes_the_window_only_once_the_file_is_written(self):
        before = datetime.datetime.now()
        ui.hover(self.sub, ".subtitle-header")
        ui.click(self.sub, ".control.close")
        ui.click(self.sub, ".dialog-buttons .save-first")
        self.cancel(self.save_dialog())
        self.wait_idle()
        # Cancelled: not saved, so nothing closes and the confirmation waits for another choice.
        self.assertEqual(self.sub.execute(f"return {RECORDS};"), 2)
        self.assertTrue(ui.exists(self.sub, ".dialog-buttons .save-first"))

        ui.click(self.sub, ".dialog-buttons .save-first")
        self.accept(self.save_dialog())
        self.assertIn("你好，世界", self.saved_file(before))
        self.sub.wait_for(f"return {RECORDS} === 0;", deadline=30)
        main = self.app.window("/index.html")
        stand_ins.wait_until(lambda: main.invoke("plugin:window|is_visible", {"label": "subtitle"}) == ["ok", False],
                             "the subtitle window hidden", 30)


if __name__ == "__main__":
    unittest.main()

"""The stand-in keyring of a local run (`scripts/run` on a session without a Secret Service)
keeps its data between runs: what the real binary protected in one run, with the keyring's key,
it reads back in the next, with a new keyring daemon over the same folder, as a desktop's keyring
outlives the application. The folder is the user's alone.

Runs under tests/support/gui-run (the binary's X server and the session bus) with Debian's own
python3; every process it starts is stopped by it.
"""
import os
import shutil
import stat
import tempfile
import unittest

import stand_ins
from webdriver import OFFLINE, App

BINARY = os.environ["KESTRO_BINARY"]
TOKEN = '{"token":"bearer-token-of-the-session"}'


class StandInKeyring(unittest.TestCase):
    def setUp(self):
        root = tempfile.mkdtemp(prefix="kestro-stand-in-keyring-")
        self.addCleanup(shutil.rmtree, root, True)
        self.home = os.path.join(root, "home")
        # As App runs the binary.
        self.folder = stand_ins.stand_in_keyring_folder(
            {"HOME": self.home, "XDG_DATA_HOME": os.path.join(self.home, ".local/share")})

    def in_a_run(self, command, text):
        """Starts a keyring over the kept folder and the application, calls `command` from the
        main page, and stops both again."""
        with stand_ins.Keyring(kept_in=self.folder):
            app = App(BINARY, self.home, OFFLINE)
            try:
                app.start()
                return app.window("/index.html").invoke(command, {"text": text})
            finally:
                app.stop()

    def test_the_next_run_finds_the_key_of_the_last(self):
        ok, protected = self.in_a_run("protect_text", TOKEN)
        self.assertEqual(ok, "ok", protected)
        self.assertEqual(self.in_a_run("unprotect_text", protected), ["ok", TOKEN])

        self.assertTrue(self.folder.startswith(os.path.join(self.home, ".local/share/com.kestro.translator/")))
        self.assertEqual(stat.S_IMODE(os.stat(self.folder).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.folder, "password")).st_mode), 0o600)


if __name__ == "__main__":
    unittest.main()

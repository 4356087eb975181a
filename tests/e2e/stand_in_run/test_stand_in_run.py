"""The local run that scripts/run starts where the real services are missing: the stand-in build
with the stand-in service and whatever else this desktop lacks (here: the sound server, the
keyring and, without BlueZ on the system bus, the companion device), all of them ended with the
application. The service speaks the interface's language, and a user who signed in, closed the
window and starts the run again is still signed in, the restarted service accepting the session of
the one before it.

Runs under tests/support/gui-run with Debian's own python3; the run is started as scripts/run
starts it, in a private home, and every process of it ends with it.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

import stand_ins
import ui
from webdriver import App, Session, free_port

BINARY = os.environ["KESTRO_E2E_BINARY"]
PORT = int(os.environ["KESTRO_STAND_IN_PORT"])
STAND_INS = os.path.abspath(stand_ins.__file__)
PHONE, PASSWORD = "13800138000", "veskan-test"


class StandInRun(App):
    """`python3 tests/support/stand_ins.py BINARY --port PORT`, as scripts/run ends, in place of
    the binary alone, with a WebDriver session on the application it starts."""

    def start(self):
        self.inspector = f"127.0.0.1:{free_port()}"
        config = os.path.join(self.home, ".config")
        # This home has no sound server: the run starts its own, and none is started for a probe.
        os.makedirs(os.path.join(config, "pulse"), exist_ok=True)
        with open(os.path.join(config, "pulse", "client.conf"), "w", encoding="utf-8") as out:
            out.write("autospawn = no\n")
        runtime = os.path.join(self.home, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env = {name: value for name, value in os.environ.items() if name != "PULSE_SERVER"}
        env.update(HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, ".local/share"),
                   XDG_CACHE_HOME=os.path.join(self.home, ".cache"), XDG_CONFIG_HOME=config,
                   XDG_RUNTIME_DIR=runtime, WEBKIT_INSPECTOR_SERVER=self.inspector, LANG="C.UTF-8",
                   NO_AT_BRIDGE="1")
        self.output = open(self.output_path, "ab")
        self.process = subprocess.Popen(["/usr/bin/python3", STAND_INS, BINARY, "--port", str(PORT)], env=env,
                                        stdin=subprocess.DEVNULL, stdout=self.output, stderr=subprocess.STDOUT)
        driver, session_id = self._attach()
        self.session = Session(driver, session_id, renew=self._renew)
        return self.session

    def output_text(self):
        self.output.flush()
        with open(self.output_path, "rb") as f:
            return f.read().decode(errors="replace")


class RestartedRun(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="kestro-stand-in-run-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.run_ = StandInRun(BINARY, self.home)
        self.addCleanup(self.run_.stop)

    def main_page(self):
        self.run_.start()
        s = self.run_.window("/index.html")
        s.wait_for("return location.pathname === '/main' && !!document.querySelector('.start-button, .running-box');",
                   deadline=60)
        return s

    def close(self, s):
        """Closes the window as the user does; the run ends with the application."""
        if ui.exists(s, ".fail-dialog"):
            ui.click(s, ".fail-dialog .bt-dialog-confirm")
            s.wait_for("return !document.querySelector('.fail-dialog');")
        ui.click_to_close(s, 'button[aria-label="关闭"]')
        self.assertEqual(self.run_.wait(60), 0, self.run_.output_text()[-3000:])
        self.run_.stop()

    def test_a_restarted_run_is_still_signed_in(self):
        s = self.main_page()
        # The interface in English; the page that was there before the reload may have been too.
        s.execute("window.__beforeReload = true; localStorage.setItem('app-language', 'en-US'); location.reload();"
                  "return true;")
        s.wait_for("return !window.__beforeReload && !!document.querySelector('.start-button') && "
                   "document.querySelector('.start-button').textContent.includes('Start Translation');", deadline=60)
        ui.watch_toasts(s)
        ui.click(s, ".start-button")
        ui.find(s, ".login-mask #login-account")
        ui.type_into(s, "#login-account", PHONE)
        # The service tells a wrong password in the interface's language.
        ui.type_into(s, "#login-password", "wrong-password")
        ui.click(s, ".login-submit")
        ui.wait_for_toast(s, "Incorrect phone number or password", deadline=60)
        ui.type_into(s, "#login-password", PASSWORD)
        s.wait_for("return document.querySelector('.login-submit').textContent.trim() === 'Login';")
        ui.click(s, ".login-submit")
        s.wait_for("return !document.querySelector('.login-mask') && !!localStorage.getItem('authToken');", deadline=60)
        stored = s.execute("return localStorage.getItem('authToken');")
        # The session check of the next start writes the service's profile over this one.
        s.execute("const info = JSON.parse(localStorage.getItem('userInfo'));"
                  "localStorage.setItem('userInfo', JSON.stringify({...info, nickname: 'before the restart'}));"
                  "return true;")
        self.close(s)
        self.assertTrue(os.path.isdir(stand_ins.stand_in_service_folder(
            {"HOME": self.home, "XDG_DATA_HOME": os.path.join(self.home, ".local/share")})))

        s = self.main_page()
        confirmed = s.wait_for("const info = JSON.parse(localStorage.getItem('userInfo') || 'null');"
                               "return !localStorage.getItem('authToken') ? 'signed out'"
                               "  : info && info.nickname === 'Ana' && 'confirmed';", deadline=60)
        self.assertEqual(confirmed, "confirmed")
        self.assertEqual(s.execute("return localStorage.getItem('authToken');"), stored)
        ui.click(s, 'button[aria-label="设置"]')
        ui.wait_for_text(s, ".settings-list", "Log Out")
        self.assertFalse(ui.exists(s, ".login-mask"))
        ui.click(s, 'button[aria-label="关闭设置"]')
        s.wait_for("return !document.querySelector('.settings-list');")

        # The terminal tells the configuration the pages use, not "[object Object]".
        output = self.run_.output_text()
        self.assertIn(f'"apiUrl":"http://127.0.0.1:{PORT}/api/v1"', output)
        self.assertNotIn("[object Object] serverConfig", output)
        self.close(s)


if __name__ == "__main__":
    unittest.main()

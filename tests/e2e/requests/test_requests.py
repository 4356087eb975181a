"""What a user meets when the service's HTTP interface misbehaves: its configuration endpoint,
its sign-in or its session check never answers, answers late or answers with something that is
not its reply. The window is drawn and usable meanwhile, the user is told what failed, and all
works again once the service does.

One home serves all the tests: the interface in English, the stand-in build against a private
sound server, a keyring and the stand-in service; nothing leaves 127.0.0.1. The application is
started anew where the fault is one of its start-up.
"""
import os
import shutil
import tempfile
import unittest

import stand_ins
import ui
from translating import artifact_path
from webdriver import App

BINARY = os.environ["KESTRO_E2E_BINARY"]
PORT = int(os.environ["KESTRO_STAND_IN_PORT"])

PHONE, PASSWORD = "13800138000", "veskan-test"
CONFIG, SIGN_IN, SESSION_CHECK = "/api/v1/config/baseUrl", "/api/v1/auth/login", "/api/v1/auth/me"
NO_NETWORK = "No network. Check connection and try again."
LOGIN_FAILED = "Login failed. Please try again."
# Longer than any request of the pages may take: to them it is a request that never ends.
LATE_MS = 60_000
# What the pages may spend on their own limits before the user sees the outcome (both
# configuration endpoints and a sign-in in turn), with room for a loaded machine.
OUTCOME_DEADLINE = 90


class Requests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="kestro-requests-")
        cls.servers = []
        cls.app = None
        try:
            cls.pulse = cls._serve(stand_ins.PulseAudio())
            cls.keyring = cls._serve(stand_ins.Keyring())
            cls.service = cls._serve(stand_ins.StandInService(PORT, log=artifact_path("requests-service.log")))
            env = {"PULSE_SERVER": cls.pulse.address, "LANG": "C.UTF-8", "NO_AT_BRIDGE": "1"}
            cls.app = App(BINARY, cls.home, env)
            cls.app.start()
            s = cls.main_page()
            s.execute("localStorage.setItem('app-language', 'en-US'); location.reload(); return true;")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def _serve(cls, server):
        cls.servers.append(server)
        return server

    @classmethod
    def tearDownClass(cls):
        if cls.app:
            cls.app.stop()
        for server in reversed(cls.servers):
            server.stop()
        shutil.rmtree(cls.home, ignore_errors=True)

    def setUp(self):
        for route in (CONFIG, SIGN_IN, SESSION_CHECK):
            self.addCleanup(self.service.http_fault, route, "none")

    @classmethod
    def main_page(cls):
        """The main page once it is drawn, its toasts watched."""
        s = cls.app.window("/index.html")
        s.wait_for("return location.pathname === '/main' && !!document.querySelector('.start-button, .running-box');",
                   deadline=60)
        ui.watch_toasts(s)
        return s

    def restart(self, signed_in=False):
        """The application started anew on the same home; without `signed_in` the stored
        session is gone first."""
        if not signed_in:
            s = self.app.window("/index.html")
            s.execute("localStorage.removeItem('userInfo'); localStorage.removeItem('authToken'); return true;")
        self.app.stop()
        self.app.start()
        return self.main_page()

    def open_sign_in(self, s):
        if not ui.exists(s, ".login-mask"):
            ui.click(s, ".start-button")
        ui.find(s, ".login-mask #login-account")
        ui.type_into(s, "#login-account", PHONE)
        ui.type_into(s, "#login-password", PASSWORD)

    def sign_in(self, s):
        self.open_sign_in(s)
        ui.click(s, ".login-submit")
        s.wait_for("return !document.querySelector('.login-mask');", deadline=OUTCOME_DEADLINE)

    def test_start_up_with_a_configuration_endpoint_that_fails(self):
        # Each time the window is drawn at once and signing in works: the built-in fallback
        # reaches the service when the configuration does not.
        for mode in ("hang", "late", "html", "not-json", "data-text", "server-error"):
            with self.subTest(mode):
                self.service.http_fault(CONFIG, mode, LATE_MS if mode == "late" else None)
                s = self.restart()
                self.sign_in(s)
                self.assertTrue(s.execute("return !!localStorage.getItem('authToken');"))
        self.service.http_fault(CONFIG, "none")
        self.sign_in(self.restart())

    def test_a_sign_in_that_fails_is_told_and_the_next_one_works(self):
        s = self.restart()
        for mode, told in (("hang", NO_NETWORK), ("late", NO_NETWORK), ("html", LOGIN_FAILED),
                           ("not-json", LOGIN_FAILED), ("data-text", LOGIN_FAILED)):
            with self.subTest(mode):
                self.service.http_fault(SIGN_IN, mode, LATE_MS if mode == "late" else None)
                # A notice that is showing is not shown again: the last case's must have gone.
                ui.wait_until_no_toast(s)
                seen = len(ui.toasts(s))
                self.open_sign_in(s)
                ui.click(s, ".login-submit")
                ui.wait_for_toast(s, told, deadline=OUTCOME_DEADLINE, since=seen)
                # The button is back for another try, the form still open.
                s.wait_for("return document.querySelector('.login-submit').textContent.trim() === 'Login';")
                self.assertTrue(ui.exists(s, ".login-mask"))
        self.service.http_fault(SIGN_IN, "none")
        ui.click(s, ".login-submit")
        s.wait_for("return !document.querySelector('.login-mask');", deadline=OUTCOME_DEADLINE)

    def test_start_up_with_a_session_check_that_never_answers(self):
        self.sign_in(self.restart())
        for mode in ("hang", "late"):
            with self.subTest(mode):
                self.service.http_fault(SESSION_CHECK, mode, LATE_MS if mode == "late" else None)
                s = self.restart(signed_in=True)
                # Drawn and answering while the check is on its way: the settings open and close.
                ui.click(s, 'button[aria-label="设置"]')
                ui.find(s, ".settings-list")
                ui.click(s, ".settings-close")
                s.wait_for("return !document.querySelector('.settings-list');")

                # The service answers again: the next start confirms the session, or the user
                # signs in again where the failed check ended it.
                self.service.http_fault(SESSION_CHECK, "none")
                s = self.restart(signed_in=True)
                if not s.execute("return !!localStorage.getItem('authToken');"):
                    self.sign_in(s)
                self.assertFalse(ui.exists(s, ".login-mask"))
                self.assertTrue(s.execute("return !!localStorage.getItem('authToken');"))


if __name__ == "__main__":
    unittest.main()

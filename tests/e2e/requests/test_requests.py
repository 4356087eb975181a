"""What a user meets when the service's HTTP interface misbehaves: its configuration endpoint,
its sign-in or its session check never answers, answers late or answers with something that is
not its reply, or with 64 MiB; a session check of one user is refused only after another has
signed in. The window is drawn and usable meanwhile, the user is told what failed, the user of
now stays signed in, and all works again once the service does.

One home serves all the tests: the interface in English, the stand-in build against a private
sound server, a keyring and the stand-in service; nothing leaves 127.0.0.1. The application is
started anew where the fault is one of its start-up.
"""
import os
import shutil
import tempfile
import time
import unittest

import stand_ins
import ui
from translating import artifact_path
from webdriver import App

BINARY = os.environ["KESTRO_E2E_BINARY"]
PORT = int(os.environ["KESTRO_STAND_IN_PORT"])

PHONE, PASSWORD = "13800138000", "veskan-test"
# Another user the service signs in.
OTHER_PHONE, OTHER_NAME = "13500135000", "Low credit"
CONFIG, SIGN_IN, SESSION_CHECK = "/api/v1/config/baseUrl", "/api/v1/auth/login", "/api/v1/auth/me"
NO_NETWORK = "No network. Check connection and try again."
# The two notices of a refused session: the service's message and the page's own.
SESSION_NOTICES = ("登录已过期，请重新登录", "Please try logging in again")
# A session notice shows a second after its reply; this is well past it.
NOTICE_WINDOW = 3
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

    def open_sign_in(self, s, phone=PHONE):
        if not ui.exists(s, ".login-mask"):
            ui.click(s, ".start-button")
        ui.find(s, ".login-mask #login-account")
        ui.type_into(s, "#login-account", phone)
        ui.type_into(s, "#login-password", PASSWORD)

    def sign_in(self, s, phone=PHONE):
        self.open_sign_in(s, phone)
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

    def test_a_late_refusal_of_an_earlier_users_session_leaves_the_user_of_now_signed_in(self):
        s = self.restart()
        self.sign_in(s)
        # A's session check has to be answered within its own time limit, after B has signed in;
        # on a machine too slow for that its client gives up first, and the case is tried again.
        for _ in range(3):
            # The start-up checks A's stored session; B signs in while the check is on its way.
            self.service.http_fault(SESSION_CHECK, "hang")
            s = self.restart(signed_in=True)
            stand_ins.wait_until(lambda: self.service.held(SESSION_CHECK) == 1, "A's session check held", 20)
            self.assertEqual(s.execute_async(SWITCH_USER, OTHER_PHONE, PASSWORD), True)
            self.service.http_fault(SESSION_CHECK, "none")
            stored = s.execute(STORED_SESSION)
            self.assertEqual(stored[0]["nickname"], OTHER_NAME)
            seen = len(ui.toasts(s))
            if self.service.answer_held(SESSION_CHECK, 401) == 1:
                break
            # Too late: B signs out and A signs in for the next try.
            s.execute_async(SWITCH_USER, PHONE, PASSWORD)
        else:
            self.fail("A's session check was never answered before its client gave up")

        # Nothing changes, in the store, in storage or on the screen, then or later.
        time.sleep(NOTICE_WINDOW)
        self.assertEqual(s.execute(STORED_SESSION), stored)
        self.assertFalse(ui.exists(s, ".login-mask"))
        self.assertEqual([t for t in ui.toasts(s)[seen:] if t in SESSION_NOTICES], [])

        # And after a restart B is still signed in: the start-up's check confirms B's session.
        s = self.restart(signed_in=True)
        s.wait_for("return !!localStorage.getItem('authToken');")
        self.assertEqual(s.execute(STORED_SESSION)[0]["nickname"], OTHER_NAME)
        self.assertFalse(ui.exists(s, ".login-mask"))
        self.assertEqual(self.service.held(), 0)

    def test_a_huge_answer_to_the_sign_in_is_refused_as_it_starts(self):
        s = self.restart()
        self.service.http_fault(SIGN_IN, "huge-error")
        ui.wait_until_no_toast(s)
        seen = len(ui.toasts(s))
        self.open_sign_in(s)
        ui.click(s, ".login-submit")
        # Told as an answer that did not arrive whole, not with its 64 MiB message.
        s.wait_for("return (window.__toasts || []).length > arguments[0];", seen, deadline=OUTCOME_DEADLINE)
        self.assertEqual([text[:100] for text in ui.toasts(s)[seen:]], [NO_NETWORK])
        s.wait_for("return document.querySelector('.login-submit').textContent.trim() === 'Login';")
        self.assertTrue(ui.exists(s, ".login-mask"))
        self.assertFalse(s.execute("return !!localStorage.getItem('authToken');"))
        self.service.http_fault(SIGN_IN, "none")
        ui.click(s, ".login-submit")
        s.wait_for("return !document.querySelector('.login-mask');", deadline=OUTCOME_DEADLINE)


# The stored profile, session and device id as they are: [userInfo, authToken, fingerprintId].
STORED_SESSION = """return [JSON.parse(localStorage.getItem('userInfo')), localStorage.getItem('authToken'),
                            localStorage.getItem('fingerprintId')];"""

# Signs the user of now out through the settings and signs in `arguments[0]` with the password
# `arguments[1]` in the sign-in that opens, within one script so that it takes as little time as a
# user's clicks allow; done(true) once the new session is stored.
SWITCH_USER = """
const [phone, password] = arguments;
const until = async (find, what) => {
  for (const end = Date.now() + 20000; Date.now() < end;) {
    const found = find();
    if (found) return found;
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  throw new Error('timed out waiting for ' + what);
};
const type = (element, text) => {
  element.value = text;
  element.dispatchEvent(new Event('input', { bubbles: true }));
};
(async () => {
  (await until(() => document.querySelector('button[aria-label="设置"]'), 'the settings button')).click();
  (await until(() => document.querySelector('.settings-list li:nth-child(2) .settings-item'), 'log out')).click();
  (await until(() => document.querySelector('.settings-button.primary'), 'the confirmation')).click();
  type(await until(() => document.querySelector('.login-mask #login-account'), 'the sign-in'), phone);
  type(document.querySelector('.login-mask #login-password'), password);
  document.querySelector('.login-mask .login-submit').click();
  await until(() => !document.querySelector('.login-mask') && localStorage.getItem('authToken'), 'the new session');
  done(true);
})().catch((error) => done(String(error)));
"""


if __name__ == "__main__":
    unittest.main()

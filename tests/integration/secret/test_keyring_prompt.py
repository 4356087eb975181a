"""The real binary while the keyring asks the user for its password.

The keyring daemon goes away after the session token was protected; the next unprotect makes the
session bus start it again (D-Bus activation, as on a desktop), now with the login keyring locked,
and the daemon shows its unlock prompt (gcr's prompter, activated the same way) on the test's X
server. While the prompt is up the window must go on answering; once the prompt is answered the
pending call completes.

Everything runs on a private session bus of this test, whose only activatable services are the
keyring daemon and the prompter, with a private home; the test stops every process it started.
Run under tests/support/gui-run with Debian's own python3 (it has the dbus module).
"""
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

import dbus

import stand_ins
from webdriver import OFFLINE, App
from x11 import Desktop

BINARY = os.environ["KESTRO_BINARY"]
PASSWORD = "kestro-prompt-password"
TOKEN = '{"token":"bearer-token-of-the-session"}'
SECRETS = "org.freedesktop.secrets"
PROMPTER = "org.gnome.keyring.SystemPrompter"
PROMPT_TITLE = "Unlock Login Keyring"
DEADLINE = 60


def wait_until(predicate, what, deadline=DEADLINE):
    return stand_ins.wait_until(predicate, what, deadline, 0.05)


def process_gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1].startswith("Z")  # ended, not yet reaped
    except OSError:
        return True


class PrivateSessionBus:
    """A dbus-daemon of this test with the keyring daemon and the prompter activatable, both
    started with a private home and the test's display."""

    def __init__(self, root):
        self.root = root
        home = os.path.join(root, "keyring-home")
        run = os.path.join(root, "run")
        services = os.path.join(root, "services")
        for path in (home, run, services):
            os.makedirs(path, mode=0o700)
        self.env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                        XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                        XDG_RUNTIME_DIR=run, LC_ALL="C.UTF-8", LANGUAGE="C", NO_AT_BRIDGE="1")
        for name, command in ((SECRETS, "/usr/bin/gnome-keyring-daemon --start --foreground --components=secrets"),
                              (PROMPTER, "/usr/libexec/gcr-prompter")):
            with open(os.path.join(services, name + ".service"), "w") as f:
                f.write(f"[D-BUS Service]\nName={name}\nExec={command}\n")
        config = os.path.join(root, "bus.conf")
        with open(config, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    f"<busconfig><type>session</type><listen>unix:dir={run}</listen><auth>EXTERNAL</auth>"
                    f"<servicedir>{services}</servicedir>"
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                    '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n')
        self.daemon = subprocess.Popen(["dbus-daemon", "--nofork", f"--config-file={config}", "--print-address=1"],
                                       env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL)
        self.address = self.daemon.stdout.readline().decode().strip()
        if not self.address:
            self.daemon.wait()
            raise AssertionError("dbus-daemon gave no address")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.address
        self.bus = dbus.bus.BusConnection(self.address)
        self.driver = dbus.Interface(self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                                     "org.freedesktop.DBus")
        self.activated = set()

    def has_owner(self, name):
        return bool(self.driver.NameHasOwner(name))

    def owner_pid(self, name):
        return int(self.driver.GetConnectionUnixProcessID(name))

    def note_activated(self, name):
        """Remembers the process that owns `name` so that stop() ends it."""
        if self.has_owner(name):
            self.activated.add(self.owner_pid(name))

    def stop(self):
        for name in (SECRETS, PROMPTER):
            try:
                self.note_activated(name)
            except dbus.DBusException:
                pass
        for pid in self.activated:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        # The bus reaps the services it started, so it stays up until they are gone.
        for pid in self.activated:
            wait_until(lambda: process_gone(pid), f"process {pid} to end", 20)
        self.bus.close()
        self.daemon.terminate()
        self.daemon.wait(20)


class KeyringPrompt(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="kestro-keyring-prompt-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.bus = PrivateSessionBus(self.root)
        self.addCleanup(self.bus.stop)

        # The login keyring, created and unlocked by a daemon of the test's own.
        self.first_keyring = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"], env=self.bus.env,
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop_first_keyring)
        self.first_keyring.stdin.write(PASSWORD.encode())
        self.first_keyring.stdin.close()
        wait_until(lambda: self.bus.has_owner(SECRETS), "the keyring on the bus")

        self.app = App(BINARY, os.path.join(self.root, "app-home"),
                       env=dict(OFFLINE, DBUS_SESSION_BUS_ADDRESS=self.bus.address, NO_AT_BRIDGE="1"))
        self.addCleanup(self.app.stop)
        self.app.start()
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)

    def stop_first_keyring(self):
        if self.first_keyring.poll() is None:
            self.first_keyring.terminate()
            self.first_keyring.wait(20)

    def prompt(self):
        windows = self.desktop.windows_named(PROMPT_TITLE)
        return windows[0] if windows else None

    def start_unprotect(self, session, value):
        """Calls unprotect_text without waiting; read its answer with answer()."""
        session.execute("window.__unprotected = null;"
                        "window.__KESTRO_INTERNALS__.invoke('unprotect_text', {text: arguments[0]})"
                        "  .then(v => { window.__unprotected = ['ok', v]; },"
                        "        e => { window.__unprotected = ['error', e]; });"
                        "return true;", value)

    def answer(self, session):
        return session.execute("return window.__unprotected;")

    def answer_prompt(self, window, password):
        subprocess.run(["xdotool", "windowfocus", "--sync", str(window.id)], check=True, stdin=subprocess.DEVNULL)
        subprocess.run(["xdotool", "type", "--delay", "20", password], check=True, stdin=subprocess.DEVNULL)
        subprocess.run(["xdotool", "key", "Return"], check=True, stdin=subprocess.DEVNULL)

    def dismiss_prompt(self, window):
        subprocess.run(["xdotool", "windowfocus", "--sync", str(window.id)], check=True, stdin=subprocess.DEVNULL)
        subprocess.run(["xdotool", "key", "Escape"], check=True, stdin=subprocess.DEVNULL)

    def dismissed(self):
        window = self.prompt()
        if window is None:
            return True
        try:
            self.dismiss_prompt(window)
        except subprocess.CalledProcessError:
            pass  # it went meanwhile
        return False

    def wait_for_prompt(self, session, value):
        """Starts an unprotect and waits for the keyring's prompt that it brings up."""
        self.start_unprotect(session, value)
        window = wait_until(self.prompt, "the keyring's unlock prompt")
        self.bus.note_activated(SECRETS)
        self.bus.note_activated(PROMPTER)
        return window

    def test_the_window_answers_while_the_keyring_prompts_and_the_call_ends_with_the_users_answer(self):
        s = self.app.window("/index.html")
        protected = s.invoke("protect_text", {"text": TOKEN})
        self.assertEqual(protected[0], "ok", protected)
        value = protected[1]

        # The daemon goes away; the bus starts it again on the next request, with the login
        # keyring locked.
        self.stop_first_keyring()
        wait_until(lambda: not self.bus.has_owner(SECRETS), "the keyring to leave the bus")

        window = self.wait_for_prompt(s, value)
        # The window loop answers other commands while the prompt waits for the user.
        self.assertEqual(s.invoke("greet", {"name": "prompt"}), ["ok", "Hello, prompt! You've just invoked a command!"])
        self.assertIsNotNone(self.prompt(), "the prompt is still up")
        self.assertIsNone(self.answer(s), "the unprotect waits for the prompt")

        # Dismissed, the prompt ends the call with the keyring's refusal.
        self.dismiss_prompt(window)
        self.assertEqual(wait_until(lambda: self.answer(s), "the unprotect's answer"),
                         ["error", "Unprotect text failed: the keyring cannot be used: the default keyring is locked"])
        wait_until(lambda: self.prompt() is None, "the prompt to close")

        # Asked again, and answered this time.
        window = self.wait_for_prompt(s, value)
        self.assertEqual(s.invoke("greet", {"name": "again"}), ["ok", "Hello, again! You've just invoked a command!"])
        self.assertIsNone(self.answer(s))
        self.answer_prompt(window, PASSWORD)
        self.assertEqual(wait_until(lambda: self.answer(s), "the unprotect's answer"), ["ok", TOKEN])
        wait_until(lambda: self.prompt() is None, "the prompt to close")

        # The keyring stays unlocked: the next call needs no prompt.
        self.assertEqual(s.invoke("unprotect_text", {"text": value}), ["ok", TOKEN])

    def test_a_prompt_dismissed_at_start_up_keeps_the_session_and_tells_the_user(self):
        s = self.app.window("/index.html")
        protected = s.invoke("protect_text", {"text": "bearer-token-of-the-session"})
        self.assertEqual(protected[0], "ok", protected)
        session = '{"token":"%s"}' % protected[1]
        s.execute("localStorage.setItem('app-language', 'en-US');"
                  "localStorage.setItem('userInfo', '{\"nickname\":\"Ana\"}');"
                  "localStorage.setItem('authToken', arguments[0]); return true;", session)
        self.stop_first_keyring()
        wait_until(lambda: not self.bus.has_owner(SECRETS), "the keyring to leave the bus")

        # The pages start again: opening the stored session brings up the prompt; the user
        # dismisses it.
        s.execute("location.reload(); return true;")
        wait_until(self.prompt, "the keyring's unlock prompt")
        self.bus.note_activated(SECRETS)
        self.bus.note_activated(PROMPTER)
        # A prompt only just mapped may not take keys yet: Escape until it has gone.
        stand_ins.wait_until(self.dismissed, "the prompt dismissed", DEADLINE, 0.5)

        s = self.app.window("/index.html")
        s.wait_for("return !!document.querySelector('.start-button');", deadline=DEADLINE)
        s.wait_for("return [...document.querySelectorAll('.toast')].some((t) => t.textContent.includes(arguments[0]));",
                   "The keyring is locked, so you are signed out for now.", deadline=DEADLINE)
        # Signed out for this run; the stored session waits for a run that can open it.
        self.assertEqual(s.execute("return localStorage.getItem('authToken');"), session)
        self.assertEqual(s.execute("return localStorage.getItem('userInfo');"), '{"nickname":"Ana"}')


if __name__ == "__main__":
    unittest.main()

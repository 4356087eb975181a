"""The harness's answer to a WebDriver session lost while the application runs on, against the
real binary and WebKitWebDriver: the driver reaches the application's inspector server through a
loopback relay, and cutting the relay's connections makes the driver delete the session, as it
does when it loses the application under load."""
import contextlib
import io
import os
import shutil
import signal
import socket
import tempfile
import threading
import unittest

import stand_ins
import ui
from webdriver import OFFLINE, SESSION_LOST, App, WebDriverError

BINARY = os.environ["KESTRO_BINARY"]


class Relay:
    """Forwards loopback connections to `target` ("host:port") until `cut()` closes them."""

    def __init__(self, target):
        host, port = target.rsplit(":", 1)
        self._target = (host, int(port))
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.address = f"127.0.0.1:{self._listener.getsockname()[1]}"
        self._open = []
        self._lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(self._target)
            except OSError:  # the application's server is not up yet: refused, as without us
                client.close()
                continue
            with self._lock:
                self._open += [client, upstream]
            for source, sink in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pump, args=(source, sink), daemon=True).start()

    @staticmethod
    def _pump(source, sink):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass
        with contextlib.suppress(OSError):
            sink.shutdown(socket.SHUT_RDWR)

    def cut(self):
        with self._lock:
            connections, self._open = self._open, []
        for connection in connections:
            with contextlib.suppress(OSError):
                connection.shutdown(socket.SHUT_RDWR)
            connection.close()

    def close(self):
        self._listener.close()
        self.cut()


class RelayedApp(App):
    relay = None

    def driver_target(self):
        if self.relay is None:
            # The relay accepts at once; a driver must not find it before the server it relays
            # to is up, as it would not find the server itself.
            stand_ins.wait_until(lambda: self._inspector_up(), "the application's inspector server", 60)
            self.relay = Relay(self.inspector)
        return self.relay.address

    def _inspector_up(self):
        if self.process.poll() is not None:
            raise AssertionError("the application ended at start-up")
        host, port = self.inspector.rsplit(":", 1)
        try:
            socket.create_connection((host, int(port)), timeout=5).close()
            return True
        except OSError:
            return False


class SessionLoss(unittest.TestCase):
    def setUp(self):
        self.start_app()

    def start_app(self):
        home = tempfile.mkdtemp(prefix="kestro-session-")
        self.addCleanup(shutil.rmtree, home, True)
        self.app = RelayedApp(BINARY, home, OFFLINE)
        self.addCleanup(self.app.stop)
        self.session = self.app.start()
        self.addCleanup(self.app.relay.close)

    def test_a_lost_session_is_renewed_once_on_the_same_window_and_logged(self):
        s = self.app.window("/subtitle.html")
        self.app.relay.cut()
        log = io.StringIO()
        with contextlib.redirect_stderr(log):
            self.assertEqual(s.execute("return location.pathname;"), "/subtitle.html")
        self.assertEqual(s.renewals, 1)
        self.assertIn("session deleted because of page crash or hang", log.getvalue())

        # An element found on the lost session is found again on the new one.
        s = self.app.window("/index.html")
        s.execute("const f = document.createElement('input'); f.id = 'probe'; document.body.prepend(f); return 1;")
        cuts = []

        def type_after_a_loss(element):
            if not cuts:
                cuts.append(self.app.relay.cut())
            s._call("POST", f"/element/{element}/value", {"text": "still here"})
        with contextlib.redirect_stderr(io.StringIO()):
            ui.on_element(s, "#probe", type_after_a_loss)
        self.assertEqual(s.renewals, 2)
        self.assertEqual(s.execute("return document.getElementById('probe').value;"), "still here")

    def test_a_session_lost_with_the_application_or_its_pages_is_not_renewed(self):
        def end_the_application():
            self.app.process.terminate()
            self.app.process.wait(30)

        def kill_the_web_process():
            for pid in self.app.web_processes():
                os.kill(pid, signal.SIGKILL)
        cases = [(end_the_application, "the application has ended"),
                 (kill_the_web_process, "the pages' web process has ended")]
        for end, reason in cases:
            with self.subTest(reason=reason):
                if self.app.process.poll() is not None:
                    self.start_app()
                s = self.app.window("/index.html")
                end()

                def loss():
                    # The first command after a crash may fail otherwise ("Could not parse
                    # script result"); the next ones find the session gone.
                    try:
                        s.execute("return 1;")
                    except WebDriverError as error:
                        return error if error.code == SESSION_LOST else None
                    return None
                with contextlib.redirect_stderr(io.StringIO()):
                    error = stand_ins.wait_until(loss, "the session's loss", 30)
                self.assertIn(reason, str(error))
                self.assertEqual(s.renewals, 0)

if __name__ == "__main__":
    unittest.main()

"""The real binary on a private X server: bridge, admission, events between windows, window
settings, shutdown and persisted local storage."""
import http.server
import os
import shutil
import signal
import tempfile
import threading
import unittest

import Xlib.error

import stand_ins
from webdriver import OFFLINE, App, WebDriverError
from x11 import Desktop

BINARY = os.environ["KESTRO_BINARY"]
MAIN_TITLE = "Veskan Translator"
SUBTITLE_TITLE = "悬浮字幕"


def fire_and_forget(session, command, args):
    """Sends a command that ends the page (or the process) without waiting for its answer."""
    try:
        session.execute("setTimeout(() => window.__KESTRO_INTERNALS__.invoke(arguments[0], arguments[1])"
                        "  .catch(() => {}), 50); return true;", command, args)
    except WebDriverError:
        pass


class HeldResponses:
    """A loopback HTTP server that holds every request until `release()`, then answers them all."""

    def __init__(self):
        self.lock = threading.Condition()
        self.held = 0
        self.released = False
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with outer.lock:
                    outer.held += 1
                    outer.lock.notify_all()
                    outer.lock.wait_for(lambda: outer.released, timeout=60)
                    outer.held -= 1
                body = b'{"code": 200}'
                try:
                    self.send_response(200)
                    self.send_header("content-type", "application/json")
                    self.send_header("content-length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                except OSError:
                    pass  # the application has gone meanwhile

            def log_message(self, *_):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def waiting(self):
        with self.lock:
            return self.held

    def hold(self):
        with self.lock:
            self.released = False

    def release(self):
        with self.lock:
            self.released = True
            self.lock.notify_all()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.release()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)


class RunningApp(unittest.TestCase):
    """One application for the tests that do not end it."""

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="kestro-shell-")
        cls.app = App(BINARY, cls.home, OFFLINE)
        cls.session = cls.app.start()
        cls.desktop = Desktop()

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()
        cls.app.stop()
        shutil.rmtree(cls.home, ignore_errors=True)

    def test_greet_and_unknown_names(self):
        for page in ("/index.html", "/subtitle.html"):
            s = self.app.window(page)
            self.assertEqual(s.invoke("greet", {"name": "Ada"}), ["ok", "Hello, Ada! You've just invoked a command!"])
            self.assertEqual(s.invoke("greet", {"name": ""}), ["ok", "Hello, ! You've just invoked a command!"])
            self.assertEqual(s.invoke("GREET", {"name": "Ada"}), ["error", "Command GREET not found"])
            self.assertEqual(s.invoke("greet ", {"name": "Ada"}), ["error", "Command greet  not found"])
            self.assertEqual(s.invoke("greet", {}),
                             ["error", "invalid args `name` for command `greet`: command greet missing required key name"])
            self.assertEqual(s.invoke("greet", {"name": 5}),
                             ["error", "invalid args `name` for command `greet`: invalid type: integer `5`, expected a string"])

    def test_bytes_payload_is_refused_with_its_text(self):
        s = self.app.window("/index.html")
        result = s.execute_async("window.__KESTRO_INTERNALS__.invoke('greet', new Uint8Array([1, 2]))"
                                 ".then(v => done(['ok', v]), e => done(['error', e]));")
        self.assertEqual(result, ["error", "invalid args `name` for command `greet`: command greet expected a value "
                                           "for key name but the IPC call used a bytes payload"])

    def test_admission_in_both_windows(self):
        for page in ("/index.html", "/subtitle.html"):
            s = self.app.window(page)
            self.assertEqual(s.invoke("plugin:window|create", {}),
                             ["error", "Command plugin:window|create not allowed by ACL"])
            self.assertEqual(s.invoke("plugin:shell|open", {"path": "https://example.invalid"}),
                             ["error", "plugin shell not found"])
            self.assertEqual(s.invoke("plugin:app|version"), ["ok", "1.0.3"])
            self.assertEqual(s.invoke("plugin:app|name"), ["ok", "Veskan Translator"])
            self.assertEqual(s.invoke("plugin:window|set_always_on_top", {"label": "subtitle", "value": False}),
                             ["ok", None])

    def test_alert_returns_at_once_and_confirm_is_a_promise(self):
        s = self.app.window("/index.html")
        kinds = s.execute("const a = window.alert('hello'); const c = window.confirm('sure?');"
                          "c.catch(() => {}); return [a === undefined, c instanceof Promise];")
        self.assertEqual(kinds, [True, True])

    def test_events_reach_every_listening_window_in_order(self):
        sub = self.app.window("/subtitle.html")
        sub.execute_async(
            "window.__probe = [];"
            "const k = window.__KESTRO_INTERNALS__;"
            "const handler = k.registerCallback(m => window.__probe.push([m.event, m.payload]));"
            "k.invoke('plugin:event|listen', {event: 'probe_event', target: {kind: 'Any'}, handler}).then(done);")
        main = self.app.window("/index.html")
        main.execute_async(
            "window.__own = [];"
            "const k = window.__KESTRO_INTERNALS__;"
            "const handler = k.registerCallback(m => window.__own.push(m.payload.n));"
            "k.invoke('plugin:event|listen', {event: 'probe_event', target: {kind: 'Any'}, handler}).then(done);")
        main.execute_async(
            "const k = window.__KESTRO_INTERNALS__;"
            "Promise.all(Array.from({length: 50}, (_, n) =>"
            "  k.invoke('plugin:event|emit', {event: 'probe_event', payload: {n, text: 'ü\"\\u2028'}}))).then(done);")
        self.assertEqual(main.wait_for("return window.__own.length === 50 && window.__own;"), list(range(50)))
        sub = self.app.window("/subtitle.html")
        received = sub.wait_for("return window.__probe.length === 50 && window.__probe;")
        self.assertEqual([p["n"] for _, p in received], list(range(50)))
        self.assertEqual(received[0], ["probe_event", {"n": 0, "text": 'ü"\u2028'}])
        self.assertEqual(sub.invoke("plugin:event|emit", {"event": "bad name", "payload": None})[0], "error")

    def test_a_page_that_lags_gets_every_audio_chunk_in_order_and_the_newest_bars(self):
        # The page sends itself 50 chunks and 50 level-bar events per channel and is then busy for
        # a second, so that the deliveries pile up in the shell meanwhile.
        main = self.app.window("/index.html")
        main.execute_async(
            "const k = window.__KESTRO_INTERNALS__; const lag = window.__lag = {pcm: [], bars: []};"
            "const listen = (event, list) => k.invoke('plugin:event|listen', {event, target: {kind: 'Any'},"
            "  handler: k.registerCallback(m => list.push([m.payload.channel, m.payload.n]))});"
            "Promise.all([listen('audio_pcm_base64', lag.pcm), listen('audio_waveform', lag.bars)]).then(() => {"
            "  for (let n = 0; n < 50; n++) for (const channel of ['mic', 'system']) {"
            "    k.invoke('plugin:event|emit', {event: 'audio_waveform', payload: {channel, n}});"
            "    k.invoke('plugin:event|emit', {event: 'audio_pcm_base64', payload: {channel, n}});"
            "  }"
            "  const end = Date.now() + 1000; while (Date.now() < end) {}"
            "  done(true);"
            "});")
        pcm = main.wait_for("return window.__lag.pcm.length === 100 && window.__lag.pcm;", deadline=60)
        for channel in ("mic", "system"):
            self.assertEqual([n for c, n in pcm if c == channel], list(range(50)))
            bars = main.wait_for("return window.__lag.bars.filter(b => b[0] === arguments[0]).map(b => b[1])"
                                 "  .filter((n, i, all) => n === 49 && i === all.length - 1).length === 1 &&"
                                 "  window.__lag.bars.filter(b => b[0] === arguments[0]).map(b => b[1]);", channel)
            self.assertEqual(bars, sorted(bars))
            self.assertLess(len(bars), 50, "bars that waited for the busy page were not replaced by newer ones")

    def test_subtitle_window_is_created_hidden_borderless_and_off_the_taskbar(self):
        s = self.app.window("/index.html")
        self.assertEqual(s.invoke("plugin:window|is_visible", {"label": "subtitle"}), ["ok", False])
        subtitle = self.desktop.window_named(SUBTITLE_TITLE)
        self.assertFalse(self.desktop.is_mapped(subtitle))
        self.assertEqual(s.invoke("plugin:window|show", {"label": "subtitle"}), ["ok", None])
        stand_ins.wait_until(lambda: self.desktop.is_mapped(subtitle), "the subtitle window mapped", 30)
        self.assertIn("_NET_WM_STATE_SKIP_TASKBAR", self.desktop.atoms(subtitle, "_NET_WM_STATE"))
        self.assertIn("_NET_WM_STATE_SKIP_PAGER", self.desktop.atoms(subtitle, "_NET_WM_STATE"))
        # Motif hints: flags bit 1 = decorations given, and no decorations.
        hints = self.desktop.cardinals(subtitle, "_MOTIF_WM_HINTS")
        self.assertTrue(hints[0] & 2 and hints[2] == 0, hints)
        self.assertEqual(s.invoke("plugin:window|outer_size", {"label": "subtitle"}),
                         ["ok", {"width": 800, "height": 300}])
        self.assertEqual(s.invoke("plugin:window|hide", {"label": "subtitle"}), ["ok", None])
        self.assertEqual(s.invoke("plugin:window|is_visible", {"label": "subtitle"}), ["ok", False])

    def test_main_window_has_no_decorations_and_its_minimum_size(self):
        main = self.desktop.window_named(MAIN_TITLE)
        hints = self.desktop.cardinals(main, "_MOTIF_WM_HINTS")
        self.assertTrue(hints[0] & 2 and hints[2] == 0, hints)
        normal_hints = main.get_wm_normal_hints()
        self.assertEqual((normal_hints.min_width, normal_hints.min_height), (1000, 700))
        s = self.app.window("/index.html")
        self.assertEqual(s.invoke("plugin:window|outer_size", {"label": "main"}), ["ok", {"width": 1000, "height": 700}])

    def test_position_and_monitor(self):
        s = self.app.window("/index.html")
        ok, monitor = s.invoke("plugin:window|primary_monitor", {"label": "main"})
        self.assertEqual(ok, "ok")
        self.assertEqual(monitor["workArea"]["size"], {"width": 1280, "height": 800})
        self.assertEqual(s.invoke("plugin:window|scale_factor", {"label": "subtitle"}), ["ok", 1])
        self.assertEqual(s.invoke("plugin:window|set_position", {"label": "subtitle", "value": {"Logical": {"x": 240, "y": 250}}}),
                         ["ok", None])
        self.assertEqual(s.invoke("plugin:window|set_position", {"label": "subtitle", "value": {"x": 1}})[0], "error")

    def test_assets_and_fallbacks(self):
        s = self.app.window("/index.html")
        result = s.execute_async(
            "Promise.all(['/subtitle', '/main', '/favicon.ico', '/'].map(p => fetch(p).then(r =>"
            "  r.text().then(t => [p, r.headers.get('content-type'), r.headers.get('access-control-allow-origin'),"
            "                     t.includes('<title>Veskan翻译助手</title>'), t.includes('<title>悬浮字幕</title>')]))))"
            ".then(done);")
        self.assertEqual(result, [
            ["/subtitle", "text/html", "kestro://localhost", False, True],
            ["/main", "text/html", "kestro://localhost", True, False],
            ["/favicon.ico", "text/html", "kestro://localhost", True, False],
            ["/", "text/html", "kestro://localhost", True, False],
        ])


class Shutdown(unittest.TestCase):
    def home(self, prefix="kestro-shutdown-"):
        home = tempfile.mkdtemp(prefix=prefix)
        self.addCleanup(shutil.rmtree, home, True)
        return home

    def start(self, home=None):
        app = App(BINARY, home or self.home(), OFFLINE)
        app.start()
        self.addCleanup(app.stop)
        return app

    def test_closing_main_exits_with_zero_whatever_the_subtitle_window_does(self):
        for subtitle_shown in (False, True):
            with self.subTest(subtitle_shown=subtitle_shown):
                app = self.start()
                s = app.window("/index.html")
                if subtitle_shown:
                    self.assertEqual(s.invoke("plugin:window|show", {"label": "subtitle"}), ["ok", None])
                fire_and_forget(s, "plugin:window|close", {"label": "main"})
                self.assertEqual(app.wait(), 0)

    def test_the_desktop_close_request_exits_with_zero(self):
        app = self.start()
        app.window("/index.html")
        desktop = Desktop()
        try:
            desktop.request_close(desktop.window_named(MAIN_TITLE))
        finally:
            desktop.close()
        self.assertEqual(app.wait(), 0)

    def test_closing_or_hiding_the_subtitle_window_keeps_the_process(self):
        app = self.start()
        s = app.window("/index.html")
        self.assertEqual(s.invoke("plugin:window|hide", {"label": "subtitle"}), ["ok", None])
        self.assertEqual(s.invoke("plugin:window|close", {"label": "subtitle"}), ["ok", None])
        self.assertEqual(s.invoke("greet", {"name": "still here"})[0], "ok")
        self.assertIsNone(app.process.poll())

    def test_quit_signals_close_as_the_main_window_does(self):
        # A desktop logout sends SIGTERM, Ctrl+C in a terminal SIGINT: the application closes,
        # exits with 0, and a setting written just before is there after a restart.
        for number, language in ((signal.SIGTERM, "fr-FR"), (signal.SIGINT, "de-DE")):
            with self.subTest(signal=signal.Signals(number).name):
                home = self.home("kestro-signal-")
                app = self.start(home)
                s = app.window("/index.html")
                s.execute("localStorage.setItem('app-language', arguments[0]); return true;", language)
                app.process.send_signal(number)
                self.assertEqual(app.wait(), 0)
                app.stop()
                again = self.start(home)
                self.assertEqual(again.window("/index.html").execute("return localStorage.getItem('app-language');"),
                                 language)
                again.stop()

    def test_answers_still_on_their_way_at_exit_leave_the_exit_clean(self):
        # Requests that a loopback server holds until the main window has been closed: their
        # answers come back on worker threads while the application is shutting down.
        with HeldResponses() as server:
            for round_ in range(3):
                with self.subTest(round=round_):
                    server.hold()
                    app = self.start()
                    s = app.window("/index.html")
                    s.execute("for (let n = 0; n < 20; n++) window.__KESTRO_INTERNALS__.invoke('proxy_request',"
                              "  {request: {url: arguments[0] + '/' + n, method: 'GET'}}).catch(() => {});"
                              "return true;", server.url)
                    stand_ins.wait_until(lambda: server.waiting() >= 20, "the requests held", 20)
                    fire_and_forget(s, "plugin:window|close", {"label": "main"})
                    stand_ins.wait_until(lambda: app.process.poll() is not None or not self.main_mapped(),
                                         "the main window closing", 20)
                    server.release()
                    self.assertEqual(app.wait(), 0)
                    app.stop()

    def main_mapped(self):
        desktop = Desktop()
        try:
            windows = desktop.windows_named(MAIN_TITLE)
            return bool(windows) and desktop.is_mapped(windows[0])
        except Xlib.error.XError:
            return False  # the window went while it was being looked at
        finally:
            desktop.close()

    def test_local_storage_survives_a_restart(self):
        home = self.home("kestro-storage-")
        app = self.start(home)
        s = app.window("/index.html")
        s.execute("localStorage.setItem('app-language', 'fr-FR'); return true;")
        fire_and_forget(s, "plugin:window|close", {"label": "main"})
        self.assertEqual(app.wait(), 0)
        app.stop()

        again = self.start(home)
        s = again.window("/index.html")
        self.assertEqual(s.execute("return localStorage.getItem('app-language');"), "fr-FR")
        self.assertTrue(os.path.isdir(os.path.join(home, ".local/share/com.kestro.translator")))


if __name__ == "__main__":
    unittest.main()

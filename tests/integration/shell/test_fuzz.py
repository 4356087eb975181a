"""Everything a page can send, sent to the real binary: every command of the application and every
command of the shell, each with arguments of the wrong type, missing keys, arguments that are no
object at all, megabyte strings, 100,000 levels of nesting and unpaired surrogates. The process
must stay up, answer every call once, and refuse bad arguments with the command table's argument
errors.

The calls go through the page's own message channel as raw text, as a page that bypasses the
bridge script would send them. Nothing leaves 127.0.0.1: proxy requests go to a loopback server
of this test, the application gets no system bus (so no radio and no device to pair), a private
sound server and a private keyring.
"""
import http.server
import json
import os
import tempfile
import threading
import unittest

import stand_ins
from test_shell import OFFLINE
from webdriver import App, WebDriverError
from x11 import Desktop

BINARY = os.environ["KESTRO_BINARY"]

# Markers in the message texts; the page replaces them (the values are too large, or cannot be
# written in JSON at all, to travel through WebDriver).
BIG = "@@BIG@@"            # one mebibyte of "x"
LEAD = "@@LEAD@@"          # a lead surrogate with nothing after it, as the escape \ud800
TRAIL = "@@TRAIL@@"        # a trail surrogate on its own, as a\udc00b
RAW_LEAD = "@@RAWLEAD@@"   # a lead surrogate as a raw code unit of the message text
DEEP = '"@@DEEP@@"'        # 100,000 nested arrays, in place of the whole value

EXPAND = """
const channel = window.webkit.messageHandlers.kestro;
// The shell's answer, which comes as the reply's error message.
const answerOf = (posted) => posted.then(() => null, (error) => String(error.message));
const big = 'x'.repeat(1 << 20);
const deep = '['.repeat(100000) + ']'.repeat(100000);
const rawLead = String.fromCharCode(0xD800);
const expand = (text) => text.split('"@@DEEP@@"').join(deep).split('@@BIG@@').join(big)
  .split('@@LEAD@@').join('\\\\ud800').split('@@TRAIL@@').join('a\\\\udc00b').split('@@RAWLEAD@@').join(rawLead);
"""

# Sends each message in turn and collects the answers ("1" + JSON or "0" + error text), cut short;
# null for a call that was not answered within a minute.
SEND_ALL = EXPAND + """
const texts = arguments[0];
const unanswered = {};
(async () => {
  const answers = [];
  for (const text of texts) {
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(() => resolve(unanswered), 60000); });
    const reply = await Promise.race([answerOf(channel.postMessage(expand(text))), late]);
    clearTimeout(timer);
    answers.push(reply === unanswered ? null : String(reply).slice(0, 400));
  }
  done(answers);
})().catch((error) => done(String(error)));
"""

WRONG = {
    "text": [5, -3, 1.5, None, True, [], {}],
    "bool": [5, "yes", None, [], {}],
    "u32": [-1, 1.5, "7", None, True, [], {}, 2 ** 32],
    "pair": [5, "x", None, [], {}, {"Logical": 5}, {"Logical": {"x": 1}}, {"Physical": {"y": 2}},
             {"Logical": {"x": "a", "y": 1}}, {"Elsewhere": {"x": 1, "y": 2}}],
    "filters": [5, "x", [5], [{"name": 5, "extensions": []}], [{"name": "a"}],
                [{"name": "a", "extensions": [5]}]],
    "target": [5, None, [], {}, {"kind": 5}, {"kind": "WebviewWindow"}, {"kind": "WebviewWindow", "label": 5},
               {"kind": "Nowhere", "label": "main"}],
    # An input shape: null (the whole window) or at most 512 [x, y, width, height] of numbers.
    "rects": [5, "x", {}, True, [5], [[1, 2, 3]], [[1, 2, 3, "4"]], [[0, 0, -1, 5]], [[0, 0, 1, 1]] * 513],
}
WRONG["size"] = WRONG["pair"] + [{"Logical": {"width": 1}}, {"Physical": {"width": None, "height": 2}}]
# Odd values that are still of the right kind: a megabyte, lone surrogates as JSON.stringify writes
# them (read as U+FFFD), and a raw lone surrogate, which no JSON reader accepts.
ODD_TEXT = [("big", BIG), ("lead", LEAD), ("trail", TRAIL), ("raw_lead", RAW_LEAD)]
ODD_TEXT_EXPECT = {"big": "no_arg_error", "lead": "read", "trail": "read", "raw_lead": "malformed"}
NOT_OBJECTS = [5, "text", [1, 2], None, True]


class Key:
    def __init__(self, name, kind, valid=None, required=True, error_key=None):
        self.name, self.kind, self.valid, self.required = name, kind, valid, required
        self.error_key = error_key or name  # the key an argument error names


def text(name, valid="fuzz"):
    return Key(name, "text", valid)


def label():
    return Key("label", "text", "subtitle", required=False)


def app_commands(url):
    request = {"url": url, "method": "GET"}
    return {
        "greet": [text("name", "Ada")],
        "scan_devices": [],
        "proxy_request": [Key("request", "request", request)],
        "connect_device": [text("device_id")],
        "disconnect_device": [text("device_id")],
        "get_audio_devices": [],
        "stop_audio_capture": [text("channel")],
        "get_capture_status": [],
        "is_button_listening": [],
        "start_audio_capture": [text("channel")],
        "stop_button_listener": [],
        "start_button_listener": [text("device_id")],
        "paste_text_to_focused_input": [text("text")],
        "protect_text": [text("text")],
        "unprotect_text": [text("text")],
        "get_connected_device": [],
        # A path the save dialog did not return: every valid call is refused before anything is
        # written.
        "save_text_file": [text("path", "/nonexistent/fuzz.txt"), text("text"),
                           Key("part", "u32", 0, required=False), Key("more", "bool", False, required=False)],
    }


SHELL_COMMANDS = {
    "plugin:event|listen": [text("event", "fuzz_event"), Key("handler", "u32", 4000000000)],
    "plugin:event|unlisten": [text("event", "fuzz_event"), Key("eventId", "u32", 4000000000)],
    "plugin:event|emit": [text("event", "fuzz_event"), Key("payload", "any", 1, required=False)],
    "plugin:event|emit_to": [text("event", "fuzz_event"),
                             Key("target", "target", {"kind": "WebviewWindow", "label": "subtitle"}),
                             Key("payload", "any", 1, required=False)],
    "plugin:window|set_position": [label(), Key("value", "pair", {"Logical": {"x": 10, "y": 20}})],
    "plugin:window|set_size": [label(), Key("value", "size", {"Logical": {"width": 800, "height": 300}})],
    "plugin:window|set_always_on_top": [label(), Key("value", "bool", False)],
    "plugin:window|set_ignore_cursor_events": [label(), Key("value", "bool", False)],
    "plugin:window|set_input_shape": [label(), Key("rects", "rects", [[0, 0, 10, 10]])],
    # Without a title and a message, and with a message of the wrong type, no dialog opens; the
    # dialogs that do open are the next test's.
    "plugin:dialog|message": [Key("title", "text", None, required=False), Key("message", "text", None)],
    "plugin:dialog|save": [Key("title", "text", required=False), Key("defaultPath", "text", None, required=False),
                           Key("filters", "filters", None, required=False)],
}
# Every other window command takes the target window's label and nothing else.
LABEL_ONLY = [label()]
# A call that names no window acts on the caller's own, the main window: closing it would end the
# application, as it should.
ACTS_ON_CALLER_WHEN_UNNAMED_SKIPPED = {"plugin:window|close"}


def message(command, args=None, raw_args=None, bytes_payload=False):
    if bytes_payload:
        return json.dumps({"cmd": command, "bytes": [1, 2, 3]})
    body = json.dumps(args, ensure_ascii=False) if raw_args is None else raw_args
    return '{"cmd": %s, "args": %s}' % (json.dumps(command), body)


def replace_value(args, key, marker_text):
    """The message's args with `key` set to `marker_text` verbatim (a marker or a JSON literal)."""
    placeholder = "@@SLOT@@"
    body = json.dumps(dict(args, **{key: placeholder}), ensure_ascii=False)
    return body.replace(json.dumps(placeholder), marker_text)


class Case:
    def __init__(self, command, what, text, expect, key=None):
        self.command, self.what, self.text, self.expect, self.key = command, what, text, expect, key

    def check(self, test, answer):
        where = f"{self.command} with {self.what}"
        test.assertIsNotNone(answer, f"{where}: no answer")
        test.assertNotEqual(answer, "0the command ended without an answer", where)
        name = self.command.split("|")[-1]
        if self.expect == "arg":
            test.assertTrue(answer.startswith(f"0invalid args `{self.key}` for command `{name}`: "),
                            f"{where}: {answer[:200]!r}")
        elif self.expect == "missing":
            test.assertEqual(
                answer, f"0invalid args `{self.key}` for command `{name}`: command {name} missing required key {self.key}",
                where)
        elif self.expect == "bytes":
            test.assertEqual(answer, f"0invalid args `{self.key}` for command `{name}`: command {name} expected a value "
                                     f"for key {self.key} but the IPC call used a bytes payload", where)
        elif self.expect == "malformed":
            test.assertTrue(answer.startswith("0malformed page message: "), f"{where}: {answer[:200]!r}")
        elif self.expect == "read":
            # Read as a message: what the command then makes of the text is its own affair.
            test.assertFalse(answer.startswith("0malformed page message: "), f"{where}: {answer[:200]!r}")
        elif self.expect == "deep":
            test.assertEqual(answer, "0page message refused: its arguments are nested deeper than 128 levels", where)
        elif self.expect == "no_arg_error":
            spoiled = f"0invalid args `{self.key}`" if self.key else "0invalid args `"
            test.assertFalse(answer.startswith(spoiled), f"{where}: {answer[:200]!r}")
        else:
            raise AssertionError(self.expect)


def cases_for(command, keys, app_command):
    """The fuzz table of one command: each argument key spoiled on its own, the others valid."""
    name = command.split("|")[-1]
    valid = {k.name: k.valid for k in keys if k.valid is not None}
    required = [k for k in keys if k.required]
    out = []
    skip_unnamed = command in ACTS_ON_CALLER_WHEN_UNNAMED_SKIPPED
    if not skip_unnamed:
        for value in NOT_OBJECTS:
            expect = "missing" if required else "no_arg_error"
            out.append(Case(command, f"arguments {value!r}", message(command, value), expect,
                            required[0].name if required else None))
        if app_command and required:
            out.append(Case(command, "a bytes payload", message(command, bytes_payload=True), "bytes", required[0].name))
        for key in required:
            out.append(Case(command, f"no {key.name}", message(command, {k: v for k, v in valid.items()
                                                                          if k != key.name}), "missing", key.name))
    for key in keys:
        # null stands for a key left out where the key may be left out.
        wrong = [v for v in WRONG.get(key.kind, []) if key.required or v is not None]
        for value in wrong:
            out.append(Case(command, f"{key.name} = {value!r}", message(command, dict(valid, **{key.name: value})),
                            "arg", key.error_key))
        if key.kind == "text":
            for what, marker in ODD_TEXT:
                expect = ODD_TEXT_EXPECT[what]
                out.append(Case(command, f"{key.name} {what}", message(command, dict(valid, **{key.name: marker})),
                                expect, key.name))
        out.append(Case(command, f"{key.name} 100,000 levels deep",
                        message(command, raw_args=replace_value(valid, key.name, DEEP)), "deep", key.name))
    # Whatever the command, the message is read before anything else looks at it.
    out.append(Case(command, "an extra key 100,000 levels deep",
                    message(command, raw_args=replace_value(valid, "fuzz", DEEP)), "deep"))
    # (A lone surrogate's escape in an extra key would make a valid call, which for some commands
    # closes a window: the keys' own cases read it.)
    out.append(Case(command, "an extra key with a raw lone surrogate", message(command, dict(valid, fuzz=RAW_LEAD)),
                    "malformed"))
    if command == "plugin:event|emit":
        for what, marker in ODD_TEXT:
            expect = ODD_TEXT_EXPECT[what]
            out.append(Case(command, f"a payload string {what}",
                            message(command, dict(valid, payload={"text": marker})), expect))
    return out


def request_cases(url):
    """proxy_request's one argument, spoiled inside: its errors name the key "request"."""
    base = {"url": url, "method": "GET"}
    wrong = [5, "x", None, [], {}, {"url": 5}, dict(base, method=5), dict(base, headers=5), dict(base, headers={"a": 5}),
             dict(base, query_params=5), dict(base, query_params={"q": [1]})]
    out = [Case("proxy_request", f"request = {value!r}", message("proxy_request", {"request": value}), "arg", "request")
           for value in wrong]
    odd_inside = [("url", url + "/" + BIG), ("method", BIG), ("headers", {"x-fuzz": BIG}), ("query_params", {"q": BIG}),
                  ("body", {"text": BIG})]
    for key, value in odd_inside:
        out.append(Case("proxy_request", f"request.{key} a megabyte", message("proxy_request", {"request": dict(base, **{key: value})}),
                        "no_arg_error", "request"))
    # A lone surrogate as JSON.stringify writes it reads as U+FFFD; as a raw code unit it is no text.
    for key, value, expect in [("url", url + "/" + LEAD, "read"), ("headers", {"x-fuzz": TRAIL}, "read"),
                               ("body", {"t": LEAD}, "read"), ("body", {"t": RAW_LEAD}, "malformed")]:
        out.append(Case("proxy_request", f"request.{key} with a lone surrogate ({expect})",
                        message("proxy_request", {"request": dict(base, **{key: value})}), expect, "request"))
    out.append(Case("proxy_request", "request.body 100,000 levels deep",
                    message("proxy_request", raw_args='{"request": %s}' % replace_value(base, "body", DEEP)), "deep"))
    return out


class LoopbackServer:
    """Answers every request with a small JSON object, on 127.0.0.1."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self):
                length = int(self.headers.get("content-length") or 0)
                if length:
                    self.rfile.read(length)
                body = b'{"code": 200}'
                self.send_response(200)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = answer

            def log_message(self, *_):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)


def granted_shell_commands():
    """Every shell command the pages may call, from the application's own grant table."""
    source = os.path.join(os.path.dirname(__file__), "..", "..", "..", "src", "shell", "permissions.cpp")
    with open(source, encoding="utf-8") as f:
        import re
        return sorted(set(re.findall(r'"(plugin:[a-z_]+\|[a-z_]+)"', f.read())))


class Fuzz(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Class clean-ups run also when a later part fails to start.
        cls.http = cls.serve(LoopbackServer())
        cls.pulse = cls.serve(stand_ins.PulseAudio())
        cls.keyring = cls.serve(stand_ins.Keyring())
        home = tempfile.mkdtemp(prefix="kestro-fuzz-")
        no_bus = os.path.join(home, "no-system-bus")
        cls.app = cls.serve(App(BINARY, home, dict(OFFLINE, PULSE_SERVER=cls.pulse.address, NO_AT_BRIDGE="1",
                                                   DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={no_bus}")))
        cls.app.start()
        cls.app.session._call("POST", "/timeouts", {"script": 600000})

    @classmethod
    def serve(cls, server):
        cls.addClassCleanup(server.stop)
        return server

    def send(self, cases):
        try:
            s = self.app.window("/index.html")
            answers = s.execute_async(SEND_ALL, [c.text for c in cases], timeout=900)
        except (WebDriverError, OSError) as error:
            status = self.app.process.poll()
            if status is None:
                raise
            self.fail(f"the application ended with status {status} within: "
                      + "; ".join(f"{c.command} with {c.what}" for c in cases) + f" ({error})")
        self.assertEqual(len(answers), len(cases), answers)
        return answers

    def assert_still_up(self):
        self.assertIsNone(self.app.process.poll(), "the application ended")
        s = self.app.window("/index.html")
        self.assertEqual(s.invoke("greet", {"name": "Ada"}), ["ok", "Hello, Ada! You've just invoked a command!"])

    def run_table(self, cases):
        for start in range(0, len(cases), 40):
            batch = cases[start:start + 40]
            answers = self.send(batch)
            for case, answer in zip(batch, answers):
                with self.subTest(command=case.command, case=case.what):
                    case.check(self, answer)
        self.assert_still_up()
        self.app.output.flush()
        with open(self.app.output_path, "rb") as f:
            output = f.read().decode(errors="replace")
        for where in ("page message:", "main-thread task:", "dialog response:", "asset request:"):
            self.assertNotIn(where, output, "an exception reached the main loop")

    def test_dialogs_with_odd_contents_answer_once_closed(self):
        s = self.app.window("/index.html")
        desktop = Desktop()
        self.addCleanup(desktop.close)
        cases = [
            ("plugin:dialog|message", {"message": BIG}),
            ("plugin:dialog|message", {"message": "fuzz", "title": BIG, "kind": BIG}),
            ("plugin:dialog|save", {}),
            ("plugin:dialog|save", [1, 2]),
            ("plugin:dialog|save", {"title": BIG, "defaultPath": BIG}),
            ("plugin:dialog|save", {"defaultPath": "/nonexistent/" + BIG, "filters": [{"name": BIG, "extensions": [BIG]}]}),
        ]
        for command, args in cases:
            with self.subTest(command=command, args=str(args)[:80]):
                s.execute(EXPAND + "window.__dialogAnswer = answerOf(channel.postMessage(expand(arguments[0])));"
                          "return true;", message(command, args))
                dialogs = stand_ins.wait_until(lambda: desktop.dialogs(), "the dialog shown", 60)
                self.assertEqual(len(dialogs), 1)
                desktop.request_close(dialogs[0])
                answer = s.execute_async("window.__dialogAnswer.then(done);", timeout=90)
                self.assertEqual(answer, "1null")
                stand_ins.wait_until(lambda: not desktop.dialogs(), "the dialog gone", 30)
        self.assert_still_up()

    def test_application_commands(self):
        cases = []
        for command, keys in app_commands(self.http.url).items():
            cases += cases_for(command, keys, True)
            if command == "proxy_request":
                cases += request_cases(self.http.url)
        self.run_table(cases)

    def test_shell_commands(self):
        cases = []
        granted = granted_shell_commands()
        for command in granted + ["plugin:dialog|confirm", "plugin:window|create"]:
            keys = SHELL_COMMANDS.get(command, LABEL_ONLY if command.startswith("plugin:window|") else [])
            if command not in granted:
                keys = []  # refused before its arguments are looked at
            # A dialog that is meant to open waits for the user; those are the next test's.
            cases += [c for c in cases_for(command, keys, False)
                      if not (command.startswith("plugin:dialog|") and c.expect in ("no_arg_error", "read"))]
        self.run_table(cases)
        # Whatever the table did to the windows, the main one is shown again for later tests.
        self.app.window("/index.html").invoke("plugin:window|show", {"label": "main"})


if __name__ == "__main__":
    unittest.main()

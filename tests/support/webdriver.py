"""A small WebDriver client for driving the application's windows through WebKitWebDriver.

The test launches the binary with the inspector server set in its environment (the binary reads
no arguments and allows automation then); the driver attaches to that server.

On a loaded machine WebKitWebDriver can lose its connection to the application and delete the
session ("session deleted because of page crash or hang") while the application runs on. `App`
then starts a new session on the same application, returns to the window the old one was on and
sends the failed command once more; the loss is logged on standard error. A second loss in that
retry, a loss once the application has ended, or one with the pages' web process gone (a crash,
not a lost connection) fails the command as before.
"""
import json
import os
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

from process_tree import tree


# For an application built with the real service hosts: the pages ask those hosts for their
# configuration at start; with this environment every request the application makes goes to a
# proxy on a loopback port where nothing listens, so none leaves 127.0.0.1 (not even a name
# lookup). Loopback addresses are reached directly.
OFFLINE = {name: "http://127.0.0.1:9" for name in ("http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy")}
OFFLINE["no_proxy"] = "127.0.0.1,localhost"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(Exception):
    """A command the driver refused; `code` is WebDriver's error code ("invalid session id", ...)
    when it gave one."""

    def __init__(self, value, code=None):
        super().__init__(value)
        self.code = code


SESSION_LOST = "invalid session id"


class Session:
    """One WebDriver session. With `renew` (a function giving a new (driver, session id) on the
    same application, or raising why it cannot), a command that finds the session lost is sent
    once more on a new one."""

    def __init__(self, driver, session_id, renew=None):
        self.driver = driver
        self.id = session_id
        self.renewals = 0  # how many times the session was renewed; element ids die with a session
        self._renew = renew
        self._renewing = False
        self._page = None  # what window_with_url last looked for

    def _call(self, method, path, body=None, timeout=60, renew=True):
        """One command; `renew` False for one that may end the application, whose session then
        goes with it."""
        try:
            return self.driver.request(method, f"/session/{self.id}{path}", body, timeout)
        except WebDriverError as error:
            loss = None if not renew or self._renew is None or self._renewing else self._loss(error)
            if loss is None:
                raise
            self._recover(loss)
            # A command that failed with a bare "unknown error" may have run before the session
            # went; a click or a pointer action sent again could undo what it did (a second click
            # on Start stops the translation), so only those the driver never ran go out again.
            if loss is not error and (path.endswith("/click") or path == "/actions"):
                raise WebDriverError(f"the session was lost during {path} ({error}); it may have run, "
                                     "so it is not sent again", error.code) from error
        return self.driver.request(method, f"/session/{self.id}{path}", body, timeout)

    def _loss(self, error):
        """The driver's word that the session is gone, when `error` comes from that."""
        if error.code == SESSION_LOST:
            return error
        # A command sent while the driver is still noticing the lost connection fails with an
        # "unknown error" that says nothing; the next one finds the session gone.
        if error.code != "unknown error" or (isinstance(error.args[0], dict) and error.args[0].get("message")):
            return None
        try:
            self.driver.request("GET", f"/session/{self.id}/window/handles", timeout=30)
        except WebDriverError as probe:
            return probe if probe.code == SESSION_LOST else None
        except OSError:
            pass
        return None

    def _recover(self, error):
        print(f"webdriver: the session was lost ({error}); trying a new one, to send the command once more",
              file=sys.stderr, flush=True)
        self._renewing = True
        try:
            self.driver, self.id = self._renew()
            self.renewals += 1
            if self._page:
                self.window_with_url(self._page)
        except Exception as failure:
            raise WebDriverError(f"the session was lost ({error}) and could not be renewed: {failure}",
                                 SESSION_LOST) from failure
        finally:
            self._renewing = False

    def handles(self):
        return self._call("GET", "/window/handles")

    def switch_to(self, handle):
        self._call("POST", "/window", {"handle": handle})

    def window_with_url(self, suffix, deadline=20):
        """Switches to the window whose page URL ends with `suffix` and returns its handle. The
        main window's router changes its path, so "/index.html" stands for whichever
        application page is not the subtitle page."""
        self._page = suffix
        end = time.monotonic() + deadline
        while True:
            for handle in self.handles():
                self.switch_to(handle)
                try:
                    url = self.url().split("?")[0].split("#")[0]
                except WebDriverError:
                    continue
                if url.endswith(suffix):
                    return handle
                if (suffix == "/index.html" and url.startswith("kestro://localhost/")
                        and not url.endswith("/subtitle.html")):
                    return handle
            if time.monotonic() > end:
                raise WebDriverError(f"no window shows {suffix}")
            time.sleep(0.1)

    def url(self):
        return self._call("GET", "/url")

    def execute(self, script, *args):
        return self._call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=60):
        """Runs `script` with `done` as its last argument; returns what `done` received."""
        wrapped = "const done = arguments[arguments.length - 1];" + script
        return self._call("POST", "/execute/async", {"script": wrapped, "args": list(args)}, timeout)

    def invoke(self, command, args=None):
        """Calls a command from the current page: returns ["ok", value] or ["error", reason]."""
        return self.execute_async(
            "window.__KESTRO_INTERNALS__.invoke(arguments[0], arguments[1])"
            ".then(v => done(['ok', v]), e => done(['error', e]));",
            command, args if args is not None else {})

    def wait_for(self, script, *args, deadline=20):
        end = time.monotonic() + deadline
        while True:
            value = self.execute(script, *args)
            if value:
                return value
            if time.monotonic() > end:
                raise WebDriverError(f"timed out waiting for: {script}")
            time.sleep(0.05)

    def delete(self):
        try:
            self.driver.request("DELETE", f"/session/{self.id}", timeout=10)
        except (WebDriverError, OSError):
            pass


class Driver:
    """Runs WebKitWebDriver on a free loopback port for the lifetime of the object. With
    `target` ("127.0.0.1:port") it drives an application that is already running with its
    inspector server on that address instead of launching one itself."""

    def __init__(self, target=None):
        self.port = free_port()
        command = ["WebKitWebDriver", f"--port={self.port}", "--replace-on-new-session"]
        if target:
            command.append(f"--target={target}")
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        end = time.monotonic() + 20
        while True:
            try:
                self.request("GET", "/status", timeout=2)
                break
            except (OSError, WebDriverError):
                if time.monotonic() > end:
                    self.close()
                    raise WebDriverError("WebKitWebDriver did not start")
                time.sleep(0.1)

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as response:
                payload = json.loads(response.read() or b"null")
        except urllib.error.HTTPError as error:
            payload = json.loads(error.read() or b"null")
            value = payload.get("value", payload) if isinstance(payload, dict) else payload
            raise WebDriverError(value, value.get("error") if isinstance(value, dict) else None) from None
        return payload.get("value") if isinstance(payload, dict) else payload

    def new_session_id(self, capabilities=None, timeout=60):
        return self.request("POST", "/session", {"capabilities": {"alwaysMatch": capabilities or {}}},
                            timeout)["sessionId"]

    def new_session(self, capabilities=None):
        return Session(self, self.new_session_id(capabilities))

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()


class App:
    """The application binary as a child of the test, with a private home and data folders, and
    a WebDriver session on it. `stop()` ends both; `wait()` gives the exit code."""

    def __init__(self, binary, home, env=None):
        self.binary = os.path.abspath(binary)
        self.home = home
        os.makedirs(home, exist_ok=True)
        self.extra_env = env or {}
        self.process = None
        self.driver = None
        self.session = None
        self._web_processes = set()
        self.output_path = os.path.join(home, "app-output.log")

    def start(self):
        self.inspector = f"127.0.0.1:{free_port()}"
        env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, ".local/share"),
                   XDG_CACHE_HOME=os.path.join(self.home, ".cache"),
                   XDG_CONFIG_HOME=os.path.join(self.home, ".config"), WEBKIT_INSPECTOR_SERVER=self.inspector)
        env.update(self.extra_env)
        self.output = open(self.output_path, "ab")
        self.process = subprocess.Popen([self.binary], env=env, stdin=subprocess.DEVNULL, stdout=self.output,
                                        stderr=subprocess.STDOUT)
        driver, session_id = self._attach()
        self.session = Session(driver, session_id, renew=self._renew)
        return self.session

    def driver_target(self):
        """The address the driver attaches to: the application's inspector server."""
        return self.inspector

    def _attach(self):
        """A driver and a new session on the running application; retries while the application
        is still coming up."""
        end = time.monotonic() + 120
        while True:
            try:
                self.driver = Driver(target=self.driver_target())
                session_id = self.driver.new_session_id(timeout=30)
                self._web_processes = self.web_processes()
                return self.driver, session_id
            except (WebDriverError, OSError) as error:
                # On a loaded machine the driver can take the request for a session and never
                # answer it (seen once in many runs under load); a new
                # driver then attaches at once.
                if isinstance(error, OSError):
                    print(f"webdriver: no answer to the request for a session ({error}); trying a new driver",
                          file=sys.stderr, flush=True)
                if self.driver:
                    self.driver.close()
                    self.driver = None
                if self.process.poll() is not None or time.monotonic() > end:
                    raise
                time.sleep(0.2)

    def web_processes(self):
        """The ids of the application's web processes (the pages' renderers)."""
        found = set()
        for pid in tree(self.process.pid)[1:]:
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().startswith("WebKitWebProces"):
                        found.add(pid)
            except OSError:
                pass
        return found

    def output_tail(self, size=3000):
        """The end of what the application wrote to its stdout and stderr."""
        self.output.flush()
        with open(self.output_path, "rb") as f:
            return f.read()[-size:].decode(errors="replace")

    def _renew(self):
        if self.process.poll() is not None:
            # Its last words say why: a fault report of a sanitizer build among them, for one.
            raise WebDriverError(f"the application has ended with {self.process.returncode}; its output ends:\n"
                                 f"{self.output_tail()}")
        if not self._web_processes <= self.web_processes():
            raise WebDriverError("the pages' web process has ended")
        if self.driver:
            self.driver.close()
            self.driver = None
        return self._attach()

    def window(self, page):
        """Switches the session to the window showing `page` ("/index.html", "/subtitle.html")."""
        self.session.window_with_url(page)
        return self.session

    def wait(self, timeout=20):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the application did not exit within {timeout} s; its output ends:\n"
                                 f"{self.output_tail()}")

    def stop(self):
        if self.session:
            self.session.delete()
            self.session = None
        if self.driver:
            self.driver.close()
            self.driver = None
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process:
            self.output.close()

"""SIGTERM and SIGINT close the real binary with status 0 whenever they come: while its libraries
are being loaded, through its start-up, while its pages load and once they have loaded. Each
launch has a private home; every application is ended by the test.

The first moment is the loading of its libraries, the first thing a started process does. A
signal sent before the process has run at all (on a loaded machine a new process can wait some
milliseconds for the processor) ends it before any of its code could act, and is not sent here.
"""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import stand_ins
from process_tree import tree
from webdriver import OFFLINE
from x11 import Desktop

BINARY = os.environ["KESTRO_BINARY"]
MAIN_TITLE = "Veskan Translator"
# Ample on a loaded machine: a clean close takes a fraction of it.
EXIT_DEADLINE = 60


SHARED_LIBRARY = re.compile(r"/lib[\w+.-]*\.so")


def loading_its_libraries(process):
    """A shared library is mapped: the dynamic loader has begun (it maps itself first)."""
    try:
        with open(f"/proc/{process.pid}/maps") as f:
            return SHARED_LIBRARY.search(f.read()) is not None
    except OSError:
        return False


def web_process_started(process):
    for pid in tree(process.pid)[1:]:
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().startswith("WebKitWebProces"):
                    return True
        except OSError:
            pass
    return False


def main_window_mapped(_):
    desktop = Desktop()
    try:
        return any(desktop.is_mapped(w) for w in desktop.windows_named(MAIN_TITLE))
    except Exception:  # the window went while it was being looked at
        return False
    finally:
        desktop.close()


# When the signal goes: while the libraries load and a few moments after they began (a pause in
# seconds), once the pages' web process has started, and once the main window is on the screen.
MOMENTS = [("while the libraries load", 0), ("2 ms later", 0.002), ("20 ms later", 0.02),
           ("100 ms later", 0.1), ("400 ms later", 0.4), ("1.5 s later", 1.5),
           ("when the web process has started", web_process_started),
           ("when the main window is mapped", main_window_mapped)]


class QuitSignals(unittest.TestCase):
    def launch(self):
        home = tempfile.mkdtemp(prefix="kestro-quit-")
        self.addCleanup(shutil.rmtree, home, True)
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local/share"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   NO_AT_BRIDGE="1", **OFFLINE)
        log = open(os.path.join(home, "output.log"), "w+b")
        self.addCleanup(log.close)
        process = subprocess.Popen([BINARY], env=env, stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=subprocess.STDOUT)
        self.addCleanup(self.end, process)
        return process, log

    @staticmethod
    def end(process):
        if process.poll() is None:
            process.kill()
            process.wait()

    def test_a_quit_signal_closes_with_zero_at_every_moment_of_start_up(self):
        for number in (signal.SIGTERM, signal.SIGINT):
            for name, moment in MOMENTS:
                with self.subTest(signal=signal.Signals(number).name, moment=name):
                    process, log = self.launch()
                    first, interval = (moment, 0.02) if callable(moment) else (loading_its_libraries, 0.0005)
                    stand_ins.wait_until(lambda: process.poll() is not None or first(process), name, 120, interval)
                    if not callable(moment):
                        time.sleep(moment)  # the moment itself, not a wait for something
                    process.send_signal(number)
                    try:
                        code = process.wait(EXIT_DEADLINE)
                    except subprocess.TimeoutExpired:
                        code = "still running"
                    log.seek(0)
                    self.assertEqual(code, 0, log.read()[-2000:].decode(errors="replace"))


if __name__ == "__main__":
    unittest.main()

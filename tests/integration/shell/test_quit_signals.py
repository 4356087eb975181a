"""SIGTERM and SIGINT close the real binary with status 0 whenever they come: from the moment it
has been started, through its start-up, while its pages load and once they have loaded. Each
launch has a private home; every application is ended by the test.
"""
import os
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


# When the signal goes: right after the launch, after a few moments of start-up (a pause in
# seconds), once the pages' web process has started, and once the main window is on the screen.
MOMENTS = [("at once", 0), ("after 2 ms", 0.002), ("after 20 ms", 0.02), ("after 100 ms", 0.1),
           ("after 400 ms", 0.4), ("after 1.5 s", 1.5),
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
                    if callable(moment):
                        stand_ins.wait_until(lambda: process.poll() is not None or moment(process), name, 120)
                    elif moment:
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

"""Time from the paste call to the text in the target entry, through the application's own input
port (tests/integration/input/paste_driver):

    tests/support/gui-run /usr/bin/python3 bench/paste/bench_paste.py build x11
        Xvfb, an X11 GTK entry with the focus: CLIPBOARD + XTest
    dbus-run-session -- /usr/bin/python3 bench/paste/bench_paste.py build portal
        headless mutter, a native Wayland GTK entry: X11 CLIPBOARD (mutter bridges it) + the
        RemoteDesktop portal; the first paste also waits for the permission dialog, which the
        benchmark answers from the keyboard at once

Each figure includes the 80 ms the paste waits between placing the text and sending the keys.
Prints figures; asserts nothing."""
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../tests/support"))
from wayland_desktop import Lines, WaylandDesktop, start_wayland_entry  # noqa: E402

PASTES = 20


def figures(name, samples):
    ms = sorted(s * 1000 for s in samples)
    print(f"{name}: n={len(ms)} median {statistics.median(ms):.1f} ms, min {ms[0]:.1f} ms, max {ms[-1]:.1f} ms")


def start_driver(build, env):
    driver = subprocess.Popen([os.path.join(build, "tests/integration/input/paste_driver")],
                              env=dict(env, NO_AT_BRIDGE="1"), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    lines = Lines(driver.stdout)
    lines.until(lambda line: line == "ready", "the driver")
    return driver, lines


def paste(driver, driver_lines, entry_lines, text, expected):
    start = time.monotonic()
    driver.stdin.write("paste " + text.encode().hex() + "\n")
    driver.stdin.flush()
    entry_lines.until(lambda line: line == "text " + expected.encode().hex(), f"{expected!r} in the entry")
    elapsed = time.monotonic() - start
    answer = driver_lines.until(lambda line: line.startswith(("pasted", "failed")), "the answer")
    if answer != "pasted":
        raise RuntimeError(answer)
    return elapsed


def x11(build):
    entry = subprocess.Popen([os.path.join(build, "tests/integration/input/focused_entry")], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    entry_lines = Lines(entry.stdout)
    entry_lines.until(lambda line: line == "ready", "the X11 entry")
    driver, driver_lines = start_driver(build, os.environ)
    samples = []
    try:
        for i in range(PASTES):
            entry.stdin.write("clear\n")
            entry.stdin.flush()
            text = f"Veskan 你好 ü {i}"
            samples.append(paste(driver, driver_lines, entry_lines, text, text))
    finally:
        for child in (driver, entry):
            child.stdin.close()
            child.terminate()
            child.wait()
    figures("X11 path (CLIPBOARD + XTest), paste call to text in entry", samples)


def portal(build):
    desktop = WaylandDesktop()
    try:
        desktop.start()
        entry = start_wayland_entry(desktop.env)
        entry_lines = Lines(entry.stdout)
        entry_lines.until(lambda line: line == "active", "the Wayland entry")
        driver, driver_lines = start_driver(build, desktop.env)
        try:
            start = time.monotonic()
            text = "Veskan 你好 ü"
            driver.stdin.write("paste " + text.encode().hex() + "\n")
            driver.stdin.flush()
            desktop.answer_permission(grant=True)
            entry_lines.until(lambda line: line == "text " + text.encode().hex(), "the first text")
            first = time.monotonic() - start
            driver_lines.until(lambda line: line == "pasted", "the first answer")
            samples = []
            for i in range(PASTES):
                piece = f" {i}"
                text += piece
                samples.append(paste(driver, driver_lines, entry_lines, piece, text))
        finally:
            for child in (driver, entry):
                if child.stdin:
                    child.stdin.close()
                child.terminate()
                child.wait()
    finally:
        desktop.stop()
    print(f"portal path, first paste with the session's set-up and the dialog answered by script: "
          f"{first * 1000:.1f} ms")
    figures("portal path (session kept), paste call to text in entry", samples)


def main():
    build, mode = sys.argv[1], sys.argv[2]
    {"x11": x11, "portal": portal}[mode](os.path.abspath(build))


if __name__ == "__main__":
    main()

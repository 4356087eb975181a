"""A headless GNOME-style Wayland desktop for tests and benchmarks: PipeWire and WirePlumber,
mutter as the Wayland compositor with XWayland, and the desktop portal with its GNOME backend,
all on the session bus of the caller (run under dbus-run-session). Run with Debian's python3.

The portal's permission dialog is answered as a user would: mutter's own remote-desktop
interface types into the dialog, and the accessibility tree says whether it has the answer."""
import glob
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

import dbus

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402  pylint: disable=wrong-import-position

PROGRAMS = {
    "mutter": "/usr/bin/mutter",
    "Xwayland": "/usr/bin/Xwayland",
    "pipewire": "/usr/bin/pipewire",
    "wireplumber": "/usr/bin/wireplumber",
    "xdg-desktop-portal": "/usr/libexec/xdg-desktop-portal",
    "xdg-desktop-portal-gnome": "/usr/libexec/xdg-desktop-portal-gnome",
}
START_TIMEOUT_S = 30
MUTTER_RD = "org.gnome.Mutter.RemoteDesktop"
KEY_TAB, KEY_SPACE, KEY_ESCAPE, KEY_SHIFT = 0xFF09, 0x20, 0xFF1B, 0xFFE1


class Unavailable(Exception):
    """A part of the desktop cannot run on this machine."""


def missing_programs():
    return [name for name, path in PROGRAMS.items() if not os.access(path, os.X_OK)]


def wait_for(predicate, what, timeout=START_TIMEOUT_S):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise Unavailable(f"timed out waiting for {what}")


class WaylandDesktop:
    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="kestro-wayland-")
        self.runtime = os.path.join(self.folder, "runtime")
        os.mkdir(self.runtime, 0o700)
        os.mkdir(os.path.join(self.folder, "home"))
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, HOME=os.path.join(self.folder, "home"),
                        XDG_CURRENT_DESKTOP="GNOME", XDG_SESSION_TYPE="wayland")
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"):
            self.env.pop(name, None)
        self.children = []
        self.mutter_log = os.path.join(self.folder, "mutter.log")
        self._keyboard = None

    def _spawn(self, command, log_name, env=None):
        log = open(os.path.join(self.folder, log_name), "wb")  # pylint: disable=consider-using-with
        child = subprocess.Popen(command, env=env or self.env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        self.children.append(child)
        return child

    def start(self):
        if missing := missing_programs():
            raise Unavailable("not installed: " + ", ".join(missing))
        self._spawn([PROGRAMS["pipewire"]], "pipewire.log")
        wait_for(lambda: os.path.exists(os.path.join(self.runtime, "pipewire-0")), "the PipeWire socket")
        self._spawn([PROGRAMS["wireplumber"]], "wireplumber.log")
        mutter = self._spawn([PROGRAMS["mutter"], "--wayland", "--headless", "--virtual-monitor", "1280x800"],
                             "mutter.log")

        def displays():
            if mutter.poll() is not None:
                raise Unavailable(f"mutter ended at start-up ({mutter.returncode}): {self.log_tail('mutter.log')}")
            text = open(self.mutter_log, encoding="utf-8", errors="replace").read()
            x11 = re.search(r"Using public X11 display (:\d+)", text)
            wayland = re.search(r"Using Wayland display name '([^']+)'", text)
            if x11 and wayland and os.path.exists(os.path.join(self.runtime, wayland.group(1))):
                return x11.group(1), wayland.group(1)
            return None

        display, wayland = wait_for(displays, "mutter's displays")
        # XWayland admits the clients that show mutter's cookie.
        cookie = wait_for(lambda: glob.glob(os.path.join(self.runtime, ".mutter-Xwaylandauth.*")),
                          "mutter's XWayland cookie")
        self.env.update(DISPLAY=display, WAYLAND_DISPLAY=wayland, XAUTHORITY=cookie[0])
        # The portals are started by the bus on demand, with the bus's environment.
        subprocess.run(["dbus-update-activation-environment", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR",
                        "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "HOME"],
                       env=self.env, check=True, stdin=subprocess.DEVNULL, capture_output=True)
        bus = dbus.SessionBus()
        wait_for(lambda: bus.name_has_owner(MUTTER_RD), "mutter's remote desktop on the bus")
        # Headless, mutter has no keyboard and gives no window the focus until one exists.
        self.tap(KEY_SHIFT)
        portal = bus.get_object("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop")
        try:
            version = portal.Get("org.freedesktop.portal.RemoteDesktop", "version",
                                 dbus_interface=dbus.PROPERTIES_IFACE, timeout=START_TIMEOUT_S)
        except dbus.exceptions.DBusException as error:
            raise Unavailable(f"the RemoteDesktop portal does not answer: {error}") from error
        return int(version)

    def log_tail(self, name, lines=10):
        path = os.path.join(self.folder, name)
        if not os.path.exists(path):
            return ""
        return "\n".join(open(path, encoding="utf-8", errors="replace").read().splitlines()[-lines:])

    def keyboard(self):
        """A keyboard of mutter's own remote-desktop interface, for answering the dialog."""
        if self._keyboard is None:
            bus = dbus.SessionBus()
            manager = bus.get_object(MUTTER_RD, "/org/gnome/Mutter/RemoteDesktop")
            path = manager.CreateSession(dbus_interface=MUTTER_RD)
            session = bus.get_object(MUTTER_RD, path)
            session.Start(dbus_interface=MUTTER_RD + ".Session")
            self._keyboard = session
        return self._keyboard

    def tap(self, keysym):
        for down in (True, False):
            self.keyboard().NotifyKeyboardKeysym(dbus.UInt32(keysym), down, dbus_interface=MUTTER_RD + ".Session")
            time.sleep(0.05)

    @staticmethod
    def _find(node, role, label=None):
        try:
            if node.get_role_name() == role and (label is None or label in (node.get_name() or "")):
                return node
            for i in range(node.get_child_count()):
                found = WaylandDesktop._find(node.get_child_at_index(i), role, label)
                if found:
                    return found
        except gi.repository.GLib.Error:
            return None
        return None

    def _dialog(self):
        for i in range(Atspi.get_desktop(0).get_child_count()):
            app = Atspi.get_desktop(0).get_child_at_index(i)
            if app and app.get_name() == "xdg-desktop-portal-gnome":
                return self._find(app, "push button", "Share") and app
        return None

    @staticmethod
    def _states(node):
        return {state.value_nick for state in node.get_state_set().get_states()}

    def answer_permission(self, grant, timeout=START_TIMEOUT_S):
        """Waits for the portal's remote-desktop dialog and answers it from the keyboard."""
        dialog = wait_for(self._dialog, "the portal's permission dialog", timeout)
        # The first key of a new remote-desktop keyboard can be lost; Shift changes nothing.
        self.tap(KEY_SHIFT)
        if not grant:
            self.tap(KEY_ESCAPE)
            return
        check = self._find(dialog, "check box")
        share = self._find(dialog, "push button", "Share")
        # The focus starts before the "Allow remote interaction" switch; Share can be pressed
        # only once it is on, and it comes after Cancel.
        self.tap(KEY_TAB)
        if "checked" not in self._states(check):
            self.tap(KEY_SPACE)
        wait_for(lambda: "sensitive" in self._states(share), "the Share button to become active", 5)
        self.tap(KEY_TAB)
        self.tap(KEY_TAB)
        self.tap(KEY_SPACE)

    def stop(self):
        for child in reversed(self.children):
            if child.poll() is None:
                child.terminate()
        for child in reversed(self.children):
            try:
                child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


WAYLAND_ENTRY = r'''
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
window = Gtk.Window(title="wayland entry")
entry = Gtk.Entry()
window.add(entry)
entry.connect("changed", lambda *_: print("text " + entry.get_text().encode().hex(), flush=True))
window.connect("notify::is-active", lambda *_: print("active" if window.is_active() else "inactive", flush=True))
window.show_all()
window.present()
Gtk.main()
'''


class Lines:
    """The lines a child writes, read with a deadline."""

    def __init__(self, stream):
        self.stream = stream
        self.buffer = ""

    def until(self, predicate, what, timeout=START_TIMEOUT_S):
        """Reads lines until one satisfies `predicate`, and returns it."""
        deadline = time.monotonic() + timeout
        seen = []
        while True:
            while "\n" in self.buffer:
                line, self.buffer = self.buffer.split("\n", 1)
                if predicate(line):
                    return line
                seen.append(line)
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.stream], [], [], left)[0]:
                raise AssertionError(f"timed out waiting for {what}; read instead: {seen[-5:]}")
            chunk = os.read(self.stream.fileno(), 4096).decode()
            if not chunk:
                raise AssertionError(f"the stream ended before {what}")
            self.buffer += chunk


def start_wayland_entry(env):
    """A native Wayland GTK window with one text entry; it prints "active" when it has the focus
    and "text <hex>" whenever the entry changes."""
    return subprocess.Popen([sys.executable, "-c", WAYLAND_ENTRY], env=dict(env, GDK_BACKEND="wayland"),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=None, text=True)

"""What the tests read from and send to the X server directly, as a window manager would."""
import os
import socket

from Xlib import X, Xatom, display, error, protocol
from Xlib.support import connect, unix_connect

SOCKET_DIR = "/tmp/.X11-unix"


def local_socket(number, directory=SOCKET_DIR):
    """A stream connected to the local X server of display `number` the way the application's
    libxcb reaches it: its abstract socket first, which belongs to this network namespace as the
    server the application talks to does, and the socket file only when there is no abstract one.
    The file is in a directory every namespace on the machine shares, so another run's server of
    the same number may be the one behind it."""
    path = os.path.join(directory, f"X{number}")
    last = None
    for address in ("\0" + path, path):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
        try:
            s.connect(address)
            return s
        except OSError as failure:
            s.close()
            last = failure
    raise last


def _get_socket(dname, protocol_name, host, dno):
    if protocol_name == "tcp" or (host and host != "unix"):
        return _library_get_socket(dname, protocol_name, host, dno)
    try:
        return local_socket(dno)
    except OSError as failure:
        raise error.DisplayConnectionError(dname, str(failure)) from failure


# python-xlib tries the socket file first; every connection of the tests goes the other way round.
_library_get_socket = unix_connect.get_socket
connect.get_socket = _get_socket


def open_display(name=None):
    """A connection to the X server of $DISPLAY (or `name`) as the application reaches it."""
    return display.Display(name)


class Desktop:
    def __init__(self):
        self.display = open_display()
        self.root = self.display.screen().root

    def close(self):
        self.display.close()

    def _name(self, window):
        try:
            name = window.get_full_property(self.display.intern_atom("_NET_WM_NAME"),
                                            self.display.intern_atom("UTF8_STRING"))
            if name:
                return name.value.decode() if isinstance(name.value, bytes) else name.value
            return window.get_wm_name()
        except Exception:
            return None

    def windows_named(self, title):
        """Top-level client windows whose title is `title`."""
        found = []
        window_type = self.display.intern_atom("_NET_WM_WINDOW_TYPE")
        for window in self.root.query_tree().children:
            # GDK's hidden client-leader window carries the application's name too; real
            # toplevels are the ones with a window type.
            if self._name(window) == title and window.get_full_property(window_type, X.AnyPropertyType):
                found.append(window)
        return found

    def window_named(self, title):
        windows = self.windows_named(title)
        if len(windows) != 1:
            raise AssertionError(f"expected one window titled {title!r}, found {len(windows)}")
        return windows[0]

    def atoms(self, window, prop):
        value = window.get_full_property(self.display.intern_atom(prop), X.AnyPropertyType)
        if not value:
            return []
        return [self.display.get_atom_name(a) for a in value.value]

    def cardinals(self, window, prop):
        value = window.get_full_property(self.display.intern_atom(prop), X.AnyPropertyType)
        return list(value.value) if value else []

    def _shown(self, test):
        """The mapped top-level windows for which `test(window)` holds."""
        found = []
        for window in self.root.query_tree().children:
            try:
                if self.is_mapped(window) and test(window):
                    found.append(window)
            except (error.BadWindow, error.BadDrawable):
                pass  # gone since the tree was read, as a closing dialog or menu is
        return found

    def dialogs(self):
        """The shown windows of the dialog type (message, save and keyring dialogs)."""
        kind = self.display.intern_atom("_NET_WM_WINDOW_TYPE")
        dialog = self.display.intern_atom("_NET_WM_WINDOW_TYPE_DIALOG")
        return self._shown(lambda w: (value := w.get_full_property(kind, 0)) and dialog in value.value)

    def popups(self):
        """The shown windows that no window manager would place: menus, lists and tooltips."""
        return self._shown(lambda w: w.get_attributes().override_redirect)

    def is_mapped(self, window):
        return window.get_attributes().map_state == X.IsViewable

    def geometry(self, window):
        g = window.get_geometry()
        origin = window.translate_coords(self.root, 0, 0)
        return {"x": -origin.x, "y": -origin.y, "width": g.width, "height": g.height}

    def request_close(self, window):
        """Sends WM_DELETE_WINDOW, as a window manager's close button does, and waits until the
        X server has taken the request: a flushed request can still be lost when the connection
        is closed right after (under load, most of them are)."""
        protocols = self.display.intern_atom("WM_PROTOCOLS")
        delete = self.display.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                             data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(event, event_mask=X.NoEventMask)
        self.display.sync()

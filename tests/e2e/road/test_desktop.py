"""The tests' window-manager side against the real X server: a close request sent from a
connection that is closed right after it still reaches the window's client."""
import threading
import unittest

from Xlib import X, display

import stand_ins
from x11 import Desktop

REQUESTS = 50


class CloseRequests(unittest.TestCase):
    def test_every_close_request_reaches_the_window(self):
        client = display.Display()
        self.addCleanup(client.close)
        window = client.screen().root.create_window(0, 0, 10, 10, 0, client.screen().root_depth)
        client.sync()
        delete = client.intern_atom("WM_DELETE_WINDOW")
        received = []

        def receive():
            while len(received) < REQUESTS:
                event = client.next_event()
                if event.type == X.ClientMessage and event.data[1][0] == delete:
                    received.append(event)
        threading.Thread(target=receive, daemon=True).start()

        # A test sends one request a connection, as the close tests do.
        for _ in range(REQUESTS):
            desktop = Desktop()
            desktop.request_close(desktop.display.create_resource_object("window", window.id))
            desktop.close()
        stand_ins.wait_until(lambda: len(received) == REQUESTS, f"{REQUESTS} close requests received", 30)


if __name__ == "__main__":
    unittest.main()

"""The tests' window-manager side against the real X server: a close request sent from a
connection that is closed right after it still reaches the window's client; and the tests reach
the X server of their own network namespace, as the application does."""
import os
import socket
import tempfile
import threading
import unittest

from Xlib import X

import stand_ins
from x11 import SOCKET_DIR, Desktop, local_socket, open_display

REQUESTS = 50


class CloseRequests(unittest.TestCase):
    def test_every_close_request_reaches_the_window(self):
        client = open_display()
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


class ServerSocket(unittest.TestCase):
    """Which of an X server's two sockets a test connects to, with listeners standing in for a
    server of this namespace (the abstract socket) and one of another (the file)."""

    def listen(self, address):
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(server.close)
        server.bind(address)
        server.listen(1)
        server.settimeout(0)
        return server

    def test_the_abstract_socket_comes_first_and_the_file_serves_without_one(self):
        for listening, chosen in ((("abstract", "file"), "abstract"), (("file",), "file")):
            with self.subTest(listening=listening):
                directory = tempfile.mkdtemp(prefix="kestro-x11-")
                self.addCleanup(os.rmdir, directory)
                path = os.path.join(directory, "X7")
                servers = {}
                if "abstract" in listening:
                    servers["abstract"] = self.listen("\0" + path)
                if "file" in listening:
                    servers["file"] = self.listen(path)
                    self.addCleanup(os.unlink, path)
                client = local_socket(7, directory)
                self.addCleanup(client.close)
                accepted = []
                for name, server in servers.items():
                    try:
                        server.accept()[0].close()
                        accepted.append(name)
                    except BlockingIOError:
                        pass
                self.assertEqual(accepted, [chosen])

    def test_the_desktop_talks_to_the_server_of_this_namespace(self):
        desktop = Desktop()
        self.addCleanup(desktop.close)
        number = os.environ["DISPLAY"].split(":")[1].split(".")[0]
        peer = desktop.display.display.socket.getpeername()
        self.assertEqual(peer, f"\0{SOCKET_DIR}/X{number}".encode())

    def test_no_server_is_an_error(self):
        with tempfile.TemporaryDirectory(prefix="kestro-x11-") as directory:
            with self.assertRaises(OSError):
                local_socket(7, directory).close()


if __name__ == "__main__":
    unittest.main()

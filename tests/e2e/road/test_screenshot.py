"""Screenshots from the real X server: the pixels of the screen where a window is, in the right
colours and place, and a clear refusal for a window that is not shown."""
import os
import shutil
import struct
import tempfile
import unittest
import zlib

from Xlib import X

import stand_ins
from screenshot import ScreenshotError, save_window
from x11 import Desktop


def read_png(path):
    """(width, height, rows of RGB bytes) of a PNG as screenshot.png writes it."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    offset, chunks = 8, {}
    while offset < len(data):
        length, kind = struct.unpack(">I4s", data[offset:offset + 8])
        body = data[offset + 8:offset + 8 + length]
        crc, = struct.unpack(">I", data[offset + 8 + length:offset + 12 + length])
        assert crc == zlib.crc32(kind + body) & 0xFFFFFFFF, kind
        chunks[kind] = chunks.get(kind, b"") + body
        offset += 12 + length
    width, height, depth, colour = struct.unpack(">IIBB", chunks[b"IHDR"][:10])
    assert (depth, colour) == (8, 2)
    raw = zlib.decompress(chunks[b"IDAT"])
    stride = width * 3 + 1
    rows = [raw[r * stride + 1:(r + 1) * stride] for r in range(height)]
    assert all(raw[r * stride] == 0 for r in range(height))
    return width, height, rows


def pixel(rows, x, y):
    return tuple(rows[y][x * 3:x * 3 + 3])


class Screenshots(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # One connection for the class: the X server starts afresh when its last client leaves.
        cls.desktop = Desktop()
        cls.root = cls.desktop.root
        cls.root.change_attributes(background_pixel=0x000000)
        cls.root.clear_area(0, 0, 0, 0)

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kestro-shot-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def window(self, x, y, width, height, colour):
        window = self.root.create_window(x, y, width, height, 0, X.CopyFromParent,
                                         background_pixel=colour, override_redirect=True)
        self.addCleanup(window.destroy)
        return window

    def shown(self, window):
        window.map()
        self.desktop.display.sync()
        stand_ins.wait_until(lambda: self.desktop.is_mapped(window), "the window is mapped", 10)

    def test_the_window_is_taken_with_its_surroundings_in_its_colours(self):
        cases = [
            # name, geometry, margin, expected size, (point, colour) checks
            ("inside the screen", (100, 80, 40, 30), 5, (50, 40),
             [((5, 5), (0x12, 0x34, 0x56)), ((44, 34), (0x12, 0x34, 0x56)), ((4, 5), (0, 0, 0)),
              ((45, 35), (0, 0, 0))]),
            ("clipped at the top left corner", (0, 0, 20, 10), 8, (28, 18),
             [((0, 0), (0x12, 0x34, 0x56)), ((19, 9), (0x12, 0x34, 0x56)), ((20, 9), (0, 0, 0))]),
        ]
        for name, (x, y, width, height), margin, size, checks in cases:
            with self.subTest(name):
                window = self.window(x, y, width, height, 0x123456)
                self.shown(window)
                path = os.path.join(self.folder, "shot.png")

                def drawn():
                    save_window(self.desktop, window, path, margin=margin)
                    return pixel(read_png(path)[2], *checks[0][0]) == checks[0][1]
                stand_ins.wait_until(drawn, "the window is drawn", 10)
                got_width, got_height, rows = read_png(path)
                self.assertEqual((got_width, got_height), size)
                for point, colour in checks:
                    self.assertEqual(pixel(rows, *point), colour, point)
                window.unmap()
                self.desktop.display.sync()

    def test_a_window_not_shown_is_refused(self):
        window = self.window(10, 10, 20, 20, 0xFFFFFF)
        self.desktop.display.sync()
        with self.assertRaises(ScreenshotError):
            save_window(self.desktop, window, os.path.join(self.folder, "hidden.png"))
        self.assertFalse(os.path.exists(os.path.join(self.folder, "hidden.png")))


if __name__ == "__main__":
    unittest.main()

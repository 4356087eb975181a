"""The real binary on a private X server: proxy_request's answer as the page receives it, for a body
of some MiB, twice, and a small one after it: the reply's buffer is handed through the shell rather
than copied, and must arrive whole."""
import os
import tempfile
import unittest

from body_server import BodyServer
from webdriver import OFFLINE, App

BINARY = os.environ["KESTRO_BINARY"]

# Quotes, backslashes, line ends and text outside ASCII: everything the answer's JSON escapes or
# the page's string has to carry in more than one byte.
PIECE = 'line "one" \\ caf\u00e9 \u4e2d\u6587 \U0001F600\n\t'
LARGE = (PIECE * (8 * 1024 * 1024 // len(PIECE.encode())))
SMALL = PIECE

# What the page keeps of the answer: the status, the text's length in UTF-16 units and a hash over
# every unit.
FETCH = """
window.__KESTRO_INTERNALS__.invoke('proxy_request', {request: {url: arguments[0], method: 'GET'}})
  .then(r => {
    const t = r.text;
    let h = 0;
    for (let i = 0; i < t.length; i++) h = (Math.imul(h, 31) + t.charCodeAt(i)) | 0;
    done(['ok', r.status, t.length, h]);
  }, e => done(['error', String(e)]));
"""


def units(text):
    data = text.encode("utf-16-le")
    return [int.from_bytes(data[i:i + 2], "little") for i in range(0, len(data), 2)]


def page_hash(text):
    h = 0
    for u in units(text):
        h = (h * 31 + u) & 0xFFFFFFFF
    return h - (1 << 32) if h >= 1 << 31 else h


class PageAnswer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = BodyServer({"/large": (LARGE.encode(), "text/plain; charset=utf-8"),
                                 "/small": (SMALL.encode(), "text/plain; charset=utf-8")})
        cls.app = App(BINARY, tempfile.mkdtemp(prefix="kestro-proxy-"), OFFLINE)
        try:
            cls.app.start()
        except Exception:
            cls.server.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.server.stop()

    def test_large_and_small_answers_arrive_whole(self):
        s = self.app.window("/index.html")
        expected = {text: ["ok", 200, len(units(text)), page_hash(text)] for text in (LARGE, SMALL)}
        for path, text in (("/large", LARGE), ("/large", LARGE), ("/small", SMALL)):
            with self.subTest(path=path):
                self.assertEqual(s.execute_async(FETCH, self.server.url + path, timeout=120), expected[text])


if __name__ == "__main__":
    unittest.main()

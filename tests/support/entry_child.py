"""A child process with a text entry that reports on its standard output, one line an event:
"text <hex>" whenever the entry changes (its UTF-8 in hex), and whatever else that child says.
Its lines are collected as they come, so that a test can look at them at any moment."""
import threading


class EntryChild:
    def __init__(self, process):
        self.process = process
        self.lines = []
        self._lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            with self._lock:
                self.lines.append(line.strip())

    def snapshot(self):
        with self._lock:
            return list(self.lines)

    def texts(self):
        # An emptied entry says "text " with nothing after it, which the line's strip leaves as "text".
        return [bytes.fromhex(line[5:]).decode() for line in self.snapshot() if line == "text" or line.startswith("text ")]

    def text(self):
        texts = self.texts()
        return texts[-1] if texts else ""

    def stop(self):
        if self.process.poll() is None:
            if self.process.stdin:
                self.process.stdin.close()
            self.process.terminate()
            self.process.wait(10)
        self.process.stdout.close()

"""The road's tone player against a real PulseAudio server: a burst reaches the sink whole even
when the player is not scheduled while it plays, as on a loaded machine. The sink's monitor is
recorded by a separate client; the player runs in a child process that is stopped mid-burst."""
import array
import os
import signal
import subprocess
import sys
import threading
import unittest

import stand_ins

RATE = stand_ins.TonePlayer.RATE
WINDOW = RATE // 100  # 10 ms
LOUD_RMS = 1000
BURST_MS = 700
STALL_MS = 300

PLAYER = """
import sys
import stand_ins
player = stand_ins.TonePlayer(sys.argv[1], sys.argv[2])
print("ready", flush=True)
for line in sys.stdin:
    frequency, milliseconds = map(int, line.split())
    player.burst(frequency, milliseconds)
    print("played", flush=True)
player.stop()
"""


class Recording:
    """The monitor of `sink`, as 16-bit mono samples at the player's rate."""

    def __init__(self, server, sink):
        self.process = subprocess.Popen(
            ["parec", f"--server={server}", f"--device={sink}.monitor", "--format=s16le", f"--rate={RATE}",
             "--channels=1", "--raw", "--latency-msec=20"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self._data = bytearray()
        self._windows = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while chunk := self.process.stdout.read1(65536):
            with self._lock:
                self._data += chunk
                whole = len(self._data) // (2 * WINDOW) * 2 * WINDOW
                samples = array.array("h", bytes(self._data[:whole]))
                del self._data[:whole]
                self._windows += [sum(s * s for s in samples[i:i + WINDOW]) / WINDOW >= LOUD_RMS ** 2
                                  for i in range(0, len(samples), WINDOW)]

    def windows(self):
        """Whether each whole 10 ms window recorded so far is loud."""
        with self._lock:
            return list(self._windows)

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        self._reader.join(10)
        self.process.stdout.close()


class TonePlayerUnderStall(unittest.TestCase):
    def setUp(self):
        self.pulse = stand_ins.PulseAudio()
        self.addCleanup(self.pulse.stop)
        self.recording = Recording(self.pulse.address, "mic_feed")
        self.addCleanup(self.recording.stop)
        env = dict(os.environ, PYTHONPATH=os.path.dirname(stand_ins.__file__))
        self.player = subprocess.Popen([sys.executable, "-c", PLAYER, self.pulse.address, "mic_feed"], env=env,
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop_player)
        self.assertEqual(self.player.stdout.readline().strip(), "ready")
        # A null sink's monitor may take a while to deliver its first data.
        stand_ins.wait_until(lambda: len(self.recording.windows()) > 10, "the monitor's first data", 30)

    def stop_player(self):
        if self.player.poll() is None:
            os.kill(self.player.pid, signal.SIGCONT)
            self.player.stdin.close()
            try:
                self.player.wait(30)
            except subprocess.TimeoutExpired:
                self.player.kill()
                self.player.wait()
        self.player.stdout.close()

    def test_a_burst_plays_whole_while_the_player_is_stopped(self):
        self.player.stdin.write(f"1000 {BURST_MS}\n")
        self.player.stdin.flush()
        onset = stand_ins.wait_until(lambda: next((i + 1 for i, loud in enumerate(self.recording.windows())
                                                   if loud), None), "the burst's first loud window", 30) - 1
        os.kill(self.player.pid, signal.SIGSTOP)
        try:
            stand_ins.wait_until(lambda: len(self.recording.windows()) > onset + STALL_MS // 10,
                                 f"{STALL_MS} ms recorded with the player stopped", 30)
        finally:
            os.kill(self.player.pid, signal.SIGCONT)
        self.assertEqual(self.player.stdout.readline().strip(), "played")
        def quiet_after_the_burst():
            windows = self.recording.windows()
            last = max(i for i, loud in enumerate(windows) if loud)
            return len(windows) - last > 10 and windows
        windows = stand_ins.wait_until(quiet_after_the_burst, "100 ms of quiet recorded after the burst", 30)
        loud = [i for i, is_loud in enumerate(windows) if is_loud]
        gaps = [i for i in range(loud[0], loud[-1]) if not windows[i]]
        self.assertFalse(gaps, f"{len(gaps)} quiet windows of 10 ms inside the burst, from window {gaps[:1]}")
        # 70 windows of tone; a window at either end that holds only a little of it may or may not
        # reach the threshold.
        self.assertLessEqual(abs(len(loud) - BURST_MS // 10), 1, f"{len(loud)} loud windows")


if __name__ == "__main__":
    unittest.main()

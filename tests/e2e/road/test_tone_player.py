"""The road's sound server and tone player against a real PulseAudio server: a recording of any
of its devices, made the way the application captures (16 kHz, 20 ms fragments), gets its first
data as soon as a device's would; each burst reaches the sink whole, even when the player is not
scheduled while it plays (as on a loaded machine), and the recording of the sink's monitor hears
all of it. The player runs in a child process that the test stops in the middle of each burst."""
import array
import os
import time
import signal
import subprocess
import sys
import threading
import unittest

import stand_ins

RATE = 16000
LOUD = 3000  # a 1 kHz tone at half scale is louder than this but for a sample or two a cycle
BURST_MS = 700
STALL_MS = 300
BURSTS = 3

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
    """The monitor of `sink` (or the source `device`), as 16-bit mono samples."""

    def __init__(self, server, sink=None, device=None):
        self.process = subprocess.Popen(
            ["parec", f"--server={server}", f"--device={device or sink + '.monitor'}", "--format=s16le", f"--rate={RATE}",
             "--channels=1", "--raw", "--latency-msec=20"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self._data = bytearray()
        self.first_at = None
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while chunk := self.process.stdout.read1(65536):
            if self.first_at is None:
                self.first_at = time.monotonic()
            with self._lock:
                self._data += chunk

    def first_data_after(self, started):
        """Seconds from `started` (time.monotonic()) until the first data came."""
        stand_ins.wait_until(lambda: self.first_at, "the recording's first data", 30, 0.001)
        return self.first_at - started

    def samples(self):
        with self._lock:
            return array.array("h", bytes(self._data[:len(self._data) // 2 * 2]))

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        self._reader.join(10)
        self.process.stdout.close()


def loud_runs(samples, start=0):
    """[first, last] sample of each stretch of tone from `start`, stretches being apart by more
    than 5 ms of quiet."""
    runs = []
    for i in range(start, len(samples)):
        if abs(samples[i]) > LOUD:
            if runs and i - runs[-1][1] <= RATE // 200:
                runs[-1][1] = i
            else:
                runs.append([i, i])
    return runs


class QuickDevices(unittest.TestCase):
    # A device answers in tens of milliseconds; a null sink left to itself answers a new recording
    # of its monitor only once the block it rendered before has passed, 1 to 2 s later. The bound
    # leaves a loaded machine room to start parec and connect it.
    FIRST_DATA_S = 0.5

    def test_a_new_recording_of_every_device_gets_its_first_data_at_once(self):
        pulse = stand_ins.PulseAudio()
        self.addCleanup(pulse.stop)
        pulse.load_speakers("headset")
        # Right after the server and the new sink started, which is when a null sink's first block
        # is at its longest; then again on the same devices, once a recording has come and gone.
        for round_ in ("first", "again"):
            for device in ("test_mic", "speakers.monitor", "mic_feed.monitor", "headset.monitor"):
                with self.subTest(round_, device=device):
                    started = time.monotonic()
                    recording = Recording(pulse.address, device=device)
                    try:
                        self.assertLess(recording.first_data_after(started), self.FIRST_DATA_S)
                    finally:
                        recording.stop()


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
        stand_ins.wait_until(lambda: len(self.recording.samples()) > RATE // 10, "the monitor's first data", 30)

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

    def test_each_burst_plays_whole_while_the_player_is_stopped(self):
        lengths = []
        for _ in range(BURSTS):
            start = len(self.recording.samples())
            self.player.stdin.write(f"1000 {BURST_MS}\n")
            self.player.stdin.flush()
            onset = stand_ins.wait_until(lambda: loud_runs(self.recording.samples(), start), "the burst's tone",
                                         30)[0][0]
            os.kill(self.player.pid, signal.SIGSTOP)
            try:
                stand_ins.wait_until(lambda: len(self.recording.samples()) > onset + STALL_MS * RATE // 1000,
                                     f"{STALL_MS} ms recorded with the player stopped", 30)
            finally:
                os.kill(self.player.pid, signal.SIGCONT)
            self.assertEqual(self.player.stdout.readline().strip(), "played")
            # Done once 100 ms of quiet follow the last of the tone.
            runs = stand_ins.wait_until(
                lambda: (runs := loud_runs(samples := self.recording.samples(), start))
                and len(samples) - runs[-1][1] > RATE // 10 and runs, "quiet after the burst", 30)
            lengths.append([round((last - first + 1) * 1000 / RATE) for first, last in runs])
        # One stretch each, all of the burst but for a sample or two at its ends.
        self.assertEqual(lengths, [[BURST_MS]] * BURSTS)


if __name__ == "__main__":
    unittest.main()

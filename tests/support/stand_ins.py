"""Local stand-ins for what the application talks to on a desktop, each started in a private
folder and stopped by `stop()` (or by leaving its `with` block):

- `PulseAudio`: a private sound server with a microphone fed by the null sink "mic_feed" and the
  speakers as the null sink "speakers", each kept running so that it answers a new recording at
  once, as a device does; `TonePlayer` plays tone bursts into either sink.
- `Keyring`: gnome-keyring-daemon with an unlocked login keyring on the current session bus,
  in a private folder or kept in a folder of its own between runs.
- `StandInService`: the stand-in translation service (tools/service) on a given loopback port,
  its sessions kept in a folder of its own between runs when asked.
- `BluezMock`: a private system bus with the BlueZ mock and one companion device
  (tests/fixtures/bluez).

Used by the end-to-end tests, the whole-application benchmark and `scripts/run`. Run with Debian's
own python3 (it has the dbus and dbusmock modules).
"""
import ctypes
import ctypes.util
import fcntl
import json
import math
import os
import secrets
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import urllib.parse
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BLUEZ_MOCK = os.path.join(ROOT, "tests", "fixtures", "bluez", "bluez_mock.py")
SERVICE_CLI = os.path.join(ROOT, "tools", "service", "src", "cli.js")


class StandInError(Exception):
    pass


def wait_until(predicate, what, deadline=20.0, interval=0.02):
    end = time.monotonic() + deadline
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise StandInError(f"timed out waiting for {what}")
        time.sleep(interval)


def _stop_process(process, grace=5.0):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class _Stoppable:
    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


# ---- PulseAudio ----

PULSE_SCRIPT = """\
load-module module-native-protocol-unix socket={socket} auth-anonymous=1
load-module module-null-sink sink_name=mic_feed rate=48000 channels=2 sink_properties='device.description="Microphone Feed"'
load-module module-remap-source source_name=test_mic master=mic_feed.monitor rate=48000 channels=1 channel_map=mono source_properties='device.description="Test Microphone"'
load-module module-null-sink sink_name=speakers rate=48000 channels=2 sink_properties='device.description="Test Speakers"'
set-default-sink speakers
set-default-source test_mic
"""


class PulseAudio(_Stoppable):
    """A private PulseAudio server. `address` is what PULSE_SERVER takes."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kestro-pulse-")
        home = os.path.join(self.dir, "home")
        runtime = os.path.join(self.dir, "runtime")
        os.makedirs(os.path.join(home, ".config", "pulse"))
        os.makedirs(runtime, mode=0o700)
        # Every device at 48 kHz: the application thins its capture out by a whole-number step
        # towards 16 kHz, which is exact only from a multiple of it (from 44.1 kHz a tone would
        # reach the service 9 % high).
        with open(os.path.join(home, ".config", "pulse", "daemon.conf"), "w", encoding="utf-8") as out:
            out.write("default-sample-rate = 48000\nalternate-sample-rate = 48000\n")
        self.socket = os.path.join(self.dir, "native")
        self.address = "unix:" + self.socket
        config = os.path.join(self.dir, "default.pa")
        with open(config, "w", encoding="utf-8") as out:
            out.write(PULSE_SCRIPT.format(socket=self.socket))
        self._command = ["pulseaudio", "-n", "-F", config, "--daemonize=no", "--exit-idle-time=-1",
                         "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--log-target=stderr",
                         "--log-level=error"]
        self._env = {"HOME": home, "XDG_RUNTIME_DIR": runtime, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        self.process = None
        self._keeper = None
        self.restart()

    def restart(self):
        """Starts the server (again, after `kill()`) on the same socket, with the same devices."""
        self.process = subprocess.Popen(self._command, env=self._env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_until(self._up, "the PulseAudio server", 15)
            self._stop_keeper()
            self._keeper = _SinkKeeper(self.address)
            for sink in ("mic_feed", "speakers"):
                self._keep_running(sink)
        except StandInError:
            self.stop()
            raise

    def _keep_running(self, sink):
        """A null sink renders ahead by as much as the streams on it allow, up to seconds when none
        asks for less, and its monitor hands a new recording its first data only after the block
        rendered when it opened (1 to 2 s later). A device answers in tens of milliseconds: a
        silent stream that asks for a low latency keeps the sink's blocks short, and a suspend and
        resume makes the sink start on them at once instead of after the long block it began with."""
        self._keeper.keep(sink)
        self.pactl("suspend-sink", sink, "1")
        self.pactl("suspend-sink", sink, "0")

    def _stop_keeper(self):
        if self._keeper:
            self._keeper.stop()
            self._keeper = None

    def kill(self):
        """Ends the server as a crash does (SIGKILL): its clients' streams die with it. The socket
        file stays behind, as after a crash."""
        self.process.kill()
        self.process.wait()

    def stall(self):
        """Stops the server without ending it (SIGSTOP): it answers nothing until `resume()`."""
        self.process.send_signal(signal.SIGSTOP)

    def resume(self):
        self.process.send_signal(signal.SIGCONT)

    def pactl(self, *args):
        result = subprocess.run(["pactl", "-s", self.address, *args], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=30)
        if result.returncode != 0:
            raise StandInError(f"pactl {' '.join(args)}: {result.stderr.strip()}")
        return result.stdout

    def unload_microphone(self, name=None):
        """Unloads the module of the microphone `name` (by default the default source), as
        unplugging a headset does: its recording streams die."""
        name = name or self.pactl("get-default-source").strip()
        for line in self.pactl("list", "short", "modules").splitlines():
            index, module, arguments = (line.split("\t") + ["", ""])[:3]
            if module == "module-remap-source" and f"source_name={name} " in arguments + " ":
                self.pactl("unload-module", index)
                return
        raise StandInError(f"no module of the microphone {name}")

    def load_microphone(self, name, make_default=True):
        """Loads a new microphone `name` fed by "mic_feed", as plugging one in does, and makes it
        the default source unless told otherwise."""
        self.pactl("load-module", "module-remap-source", f"source_name={name}", "master=mic_feed.monitor",
                   "rate=48000", "channels=1", "channel_map=mono",
                   f"source_properties=device.description={name}")
        if make_default:
            self.pactl("set-default-source", name)

    def load_speakers(self, name, description=None):
        """Loads new speakers `name` (a null sink kept running as the first ones are), as plugging
        in a headset does; the default stays where it is."""
        self.pactl("load-module", "module-null-sink", f"sink_name={name}", "rate=48000", "channels=2",
                   f"sink_properties='device.description=\"{description or name}\"'")
        self._keep_running(name)

    def unload_speakers(self, name):
        """Unloads the module of the speakers `name`, as unplugging them does: the streams
        recording their monitor die, and the server picks another default when they were it."""
        for line in self.pactl("list", "short", "modules").splitlines():
            index, module, arguments = (line.split("\t") + ["", ""])[:3]
            if module == "module-null-sink" and f"sink_name={name} " in arguments + " ":
                self.pactl("unload-module", index)
                return
        raise StandInError(f"no module of the speakers {name}")

    def _up(self):
        if self.process.poll() is not None:
            raise StandInError("the PulseAudio server ended at start-up")
        with socket.socket(socket.AF_UNIX) as s:
            try:
                s.connect(self.socket)
                return True
            except OSError:
                return False

    def stop(self):
        if self.process.poll() is None:
            self.resume()
        self._stop_keeper()
        _stop_process(self.process)
        shutil.rmtree(self.dir, ignore_errors=True)


class _PaSampleSpec(ctypes.Structure):
    _fields_ = [("format", ctypes.c_int), ("rate", ctypes.c_uint32), ("channels", ctypes.c_uint8)]


class _PaBufferAttr(ctypes.Structure):
    _fields_ = [("maxlength", ctypes.c_uint32), ("tlength", ctypes.c_uint32), ("prebuf", ctypes.c_uint32),
                ("minreq", ctypes.c_uint32), ("fragsize", ctypes.c_uint32)]


_PA_SAMPLE_S16LE = 3
_PA_STREAM_PLAYBACK = 1
_simple = None


def _libpulse_simple():
    global _simple
    if _simple is None:
        lib = ctypes.CDLL(ctypes.util.find_library("pulse-simple") or "libpulse-simple.so.0")
        lib.pa_simple_new.restype = ctypes.c_void_p
        lib.pa_simple_new.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p,
                                      ctypes.POINTER(_PaSampleSpec), ctypes.c_void_p, ctypes.POINTER(_PaBufferAttr),
                                      ctypes.POINTER(ctypes.c_int)]
        lib.pa_simple_write.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_int)]
        lib.pa_simple_get_latency.restype = ctypes.c_uint64
        lib.pa_simple_get_latency.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
        lib.pa_simple_drain.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
        lib.pa_simple_free.argtypes = [ctypes.c_void_p]
        _simple = lib
    return _simple


_PA_CONTEXT_READY = 4
_PA_STREAM_READY = 2
_PA_STREAM_DONT_MOVE = 0x0200
_PA_STREAM_ADJUST_LATENCY = 0x2000
_pulse = None


def _libpulse():
    global _pulse
    if _pulse is None:
        lib = ctypes.CDLL(ctypes.util.find_library("pulse") or "libpulse.so.0")
        pointer = ctypes.c_void_p
        for name, result, arguments in (
                ("pa_threaded_mainloop_new", pointer, []),
                ("pa_threaded_mainloop_start", ctypes.c_int, [pointer]),
                ("pa_threaded_mainloop_stop", None, [pointer]),
                ("pa_threaded_mainloop_free", None, [pointer]),
                ("pa_threaded_mainloop_lock", None, [pointer]),
                ("pa_threaded_mainloop_unlock", None, [pointer]),
                ("pa_threaded_mainloop_get_api", pointer, [pointer]),
                ("pa_context_new", pointer, [pointer, ctypes.c_char_p]),
                ("pa_context_connect", ctypes.c_int, [pointer, ctypes.c_char_p, ctypes.c_int, pointer]),
                ("pa_context_get_state", ctypes.c_int, [pointer]),
                ("pa_context_disconnect", None, [pointer]),
                ("pa_context_unref", None, [pointer]),
                ("pa_stream_new", pointer, [pointer, ctypes.c_char_p, ctypes.POINTER(_PaSampleSpec), pointer]),
                ("pa_stream_connect_playback", ctypes.c_int,
                 [pointer, ctypes.c_char_p, ctypes.POINTER(_PaBufferAttr), ctypes.c_int, pointer, pointer]),
                ("pa_stream_get_state", ctypes.c_int, [pointer]),
                ("pa_stream_disconnect", ctypes.c_int, [pointer]),
                ("pa_stream_unref", None, [pointer])):
            function = getattr(lib, name)
            function.restype = result
            function.argtypes = arguments
        _pulse = lib
    return _pulse


class _SinkKeeper:
    """One connection to the server with a silent playback stream on each sink it keeps running.
    The streams are never written to: an empty stream that has started still holds the sink to
    the latency it asks for. They may not move, so that each stays on its sink when the server
    moves what plays on the default to a new default."""

    LATENCY_MS = 40

    def __init__(self, server):
        lib = _libpulse()
        self._streams = []
        self._loop = lib.pa_threaded_mainloop_new()
        self._context = lib.pa_context_new(lib.pa_threaded_mainloop_get_api(self._loop), b"kestro sink keeper")
        lib.pa_context_connect(self._context, server.encode(), 0, None)
        lib.pa_threaded_mainloop_start(self._loop)
        try:
            self._wait(lambda: lib.pa_context_get_state(self._context), _PA_CONTEXT_READY, "the sink keeper's connection")
        except StandInError:
            self.stop()
            raise

    def _wait(self, state, ready, what):
        lib = _libpulse()

        def settled():
            lib.pa_threaded_mainloop_lock(self._loop)
            try:
                value = state()
            finally:
                lib.pa_threaded_mainloop_unlock(self._loop)
            if value > ready:  # failed or terminated
                raise StandInError(f"{what} failed")
            return value == ready

        wait_until(settled, what, 15, 0.005)

    def keep(self, sink):
        lib = _libpulse()
        rate = 48000
        spec = _PaSampleSpec(_PA_SAMPLE_S16LE, rate, 1)
        # Started at once (no prebuffering) and left empty.
        attr = _PaBufferAttr(0xFFFFFFFF, rate * 2 * self.LATENCY_MS // 1000, 0, 0xFFFFFFFF, 0xFFFFFFFF)
        lib.pa_threaded_mainloop_lock(self._loop)
        try:
            stream = lib.pa_stream_new(self._context, b"keeps the sink running", ctypes.byref(spec), None)
            if not stream:
                raise StandInError(f"cannot keep {sink} running")
            self._streams.append(stream)
            lib.pa_stream_connect_playback(stream, sink.encode(), ctypes.byref(attr),
                                           _PA_STREAM_ADJUST_LATENCY | _PA_STREAM_DONT_MOVE, None, None)
        finally:
            lib.pa_threaded_mainloop_unlock(self._loop)
        self._wait(lambda: lib.pa_stream_get_state(stream), _PA_STREAM_READY, f"the stream keeping {sink} running")

    def stop(self):
        lib = _libpulse()
        lib.pa_threaded_mainloop_lock(self._loop)
        for stream in self._streams:
            lib.pa_stream_disconnect(stream)
            lib.pa_stream_unref(stream)
        self._streams = []
        lib.pa_context_disconnect(self._context)
        lib.pa_context_unref(self._context)
        lib.pa_threaded_mainloop_unlock(self._loop)
        lib.pa_threaded_mainloop_stop(self._loop)
        lib.pa_threaded_mainloop_free(self._loop)


class TonePlayer(_Stoppable):
    """Plays into a sink without a break, silence and, when asked, tone bursts, from a thread of
    its own. The stream's buffer holds seconds; the thread keeps a little silence queued ahead
    and hands each burst to the sound server whole, in one write behind it, so once a burst is
    queued nothing the player does or fails to do (a loaded machine not scheduling it) can open
    a gap in it. The one stream stays up from start to stop: a new playback stream on a sink
    makes the server rewind it, and a low-latency recording of the sink's monitor loses some
    milliseconds of what the new stream plays first.
    `burst()` returns the wall-clock time (time.time()) at which the burst's first sample
    reaches the sink, from the moment it was written and the stream's latency then."""

    RATE = 48000
    CHUNK = RATE // 100  # 10 ms
    BUFFER_S = 8
    AHEAD_S = 0.15  # of silence kept queued
    # Leads each burst: after a stall long enough to empty the queue, the stream starts again
    # with a rewind that may eat into what comes first.
    LEAD_S = 0.1

    def __init__(self, server, sink, application="kestro test"):
        lib = _libpulse_simple()
        spec = _PaSampleSpec(_PA_SAMPLE_S16LE, self.RATE, 1)
        size = self.BUFFER_S * self.RATE * 2
        # maxlength = tlength: a burst never waits for room; a start threshold of one chunk: after
        # an underrun the stream goes on with the next write.
        attr = _PaBufferAttr(size, size, self.CHUNK * 2, 0xFFFFFFFF, 0xFFFFFFFF)
        error = ctypes.c_int(0)
        # The name is the application the server files the stream under.
        self._stream = lib.pa_simple_new(server.encode(), application.encode(), _PA_STREAM_PLAYBACK, sink.encode(),
                                         b"tone", ctypes.byref(spec), None, ctypes.byref(attr), ctypes.byref(error))
        if not self._stream:
            raise StandInError(f"cannot play into {sink} (error {error.value})")
        self._queue = []  # (samples, event, result list)
        self._wake = threading.Condition()
        self._stopping = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        lib = _libpulse_simple()
        error = ctypes.c_int(0)
        silence = bytes(self.CHUNK * 2)
        lead = bytes(int(self.LEAD_S * self.RATE) * 2)
        pending = []  # bursts written, not yet played: (end time, event)
        while True:
            with self._wake:
                if self._stopping:
                    return
                burst = self._queue.pop(0) if self._queue else None
            latency = lib.pa_simple_get_latency(self._stream, ctypes.byref(error)) / 1e6
            now = time.time()
            while pending and pending[0][0] <= now:
                pending.pop(0)[1].set()
            if burst:
                samples, done, result = burst
                data = lead + samples
                if lib.pa_simple_write(self._stream, data, len(data), ctypes.byref(error)) < 0:
                    result.append(StandInError(f"cannot write the tone (error {error.value})"))
                    done.set()
                    return
                # The latency is the time until the last sample written plays.
                latency = lib.pa_simple_get_latency(self._stream, ctypes.byref(error)) / 1e6
                end = time.time() + latency
                result.append(end - len(samples) / 2 / self.RATE)
                pending.append((end, done))
            elif latency < self.AHEAD_S:
                if lib.pa_simple_write(self._stream, silence, len(silence), ctypes.byref(error)) < 0:
                    return
            else:
                with self._wake:
                    self._wake.wait(0.01)

    def burst(self, frequency, milliseconds, amplitude=0.5, wait=True, deadline=30):
        """Queues a burst. With `wait`, returns its onset once it has played; without, returns
        (an event set when it has played, a list that then holds its onset or the error)."""
        count = self.RATE * milliseconds // 1000
        peak = int(32767 * amplitude)
        samples = struct.pack(f"<{count}h", *(int(peak * math.sin(2 * math.pi * frequency * n / self.RATE))
                                             for n in range(count)))
        done = threading.Event()
        result = []
        with self._wake:
            self._queue.append((samples, done, result))
            self._wake.notify()
        if not wait:
            return done, result
        if not done.wait(milliseconds / 1000 + deadline):
            raise StandInError("the tone was not played")
        if isinstance(result[0], StandInError):
            raise result[0]
        return result[0]

    def stop(self):
        with self._wake:
            self._stopping = True
            self._wake.notify()
        self._thread.join(30)
        if self._stream:
            _libpulse_simple().pa_simple_free(self._stream)
            self._stream = None


# ---- Secret Service ----

def _kept_password(folder):
    """The password of the keyrings kept in `folder`, made on the first run. Folder and file are
    the user's alone: a keyring that unlocks without asking is as private as the files that
    unlock it."""
    os.makedirs(folder, mode=0o700, exist_ok=True)
    os.chmod(folder, 0o700)
    path = os.path.join(folder, "password")
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    except FileExistsError:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
        with os.fdopen(fd, encoding="ascii") as f:
            return f.read().strip()
    password = secrets.token_urlsafe(32)
    with os.fdopen(fd, "w", encoding="ascii") as f:
        f.write(password)
    return password


def profile_folder(env):
    """The application's profile folder for the environment `env`, found as GLib finds it:
    $XDG_DATA_HOME, or ~/.local/share, then the application's identifier."""
    data_home = env.get("XDG_DATA_HOME") or os.path.join(env.get("HOME") or os.path.expanduser("~"),
                                                         ".local", "share")
    return os.path.join(data_home, "com.kestro.translator")


def stand_in_keyring_folder(env):
    """Where the stand-in keyring of a local run keeps its data: in the application's profile
    folder, beside the storage whose session it protects."""
    return os.path.join(profile_folder(env), "stand-in-keyring")


class Keyring(_Stoppable):
    """gnome-keyring-daemon's secrets component on the session bus of DBUS_SESSION_BUS_ADDRESS,
    with its login keyring created and unlocked in a private home. With `kept_in`, the keyrings
    live in that folder instead and outlast the daemon, for the next one there to unlock with the
    password kept beside them."""

    NAME = "org.freedesktop.secrets"

    def __init__(self, password="kestro-test", kept_in=None):
        if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            raise StandInError("no session bus: run under dbus-run-session")
        self.dir = tempfile.mkdtemp(prefix="kestro-keyring-")
        runtime = os.path.join(self.dir, "runtime")
        os.makedirs(runtime, mode=0o700)
        if kept_in:
            password = _kept_password(kept_in)
        # The daemon keeps its keyrings in $XDG_DATA_HOME/keyrings.
        env = dict(os.environ, HOME=self.dir, XDG_DATA_HOME=kept_in or os.path.join(self.dir, "data"),
                   XDG_RUNTIME_DIR=runtime)
        self.process = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"], env=env,
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.process.stdin.write(password.encode())
        self.process.stdin.close()
        try:
            wait_until(self._on_bus, "the keyring on the session bus", 20, 0.05)
        except StandInError:
            self.stop()
            raise

    def _on_bus(self):
        if self.process.poll() is not None:
            raise StandInError("gnome-keyring-daemon ended at start-up")
        result = subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
             "--method", "org.freedesktop.DBus.NameHasOwner", self.NAME],
            stdin=subprocess.DEVNULL, capture_output=True, text=True)
        return "true" in result.stdout

    def stop(self):
        _stop_process(self.process)
        shutil.rmtree(self.dir, ignore_errors=True)


# ---- the stand-in translation service ----

def port_is_free(port):
    with socket.socket() as s:
        # As the service binds: connections of an earlier run still in TIME_WAIT do not count.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def stand_in_service_folder(env):
    """Where the stand-in service of a local run keeps the sessions it gave out: in the
    application's profile folder, beside the stand-in keyring that keeps the session's key."""
    return os.path.join(profile_folder(env), "stand-in-service")


class StandInService(_Stoppable):
    """tools/service on 127.0.0.1:`port`; the build's service hosts must name the same port. With
    `kept_in`, the sessions it gives out are kept in that folder and still valid for the next
    service there, as a real service's are after a restart."""

    def __init__(self, port, log=None, kept_in=None):
        if not port_is_free(port):
            raise StandInError(f"127.0.0.1:{port} is already in use; the stand-in service needs it "
                               "(is another run of the application with its stand-ins still going?)")
        self.port = port
        self.url = f"http://127.0.0.1:{port}"
        command = ["node", SERVICE_CLI, "--port", str(port)]
        if kept_in:
            command += ["--data", kept_in]
        if log is None:
            command.append("--quiet")
        self._log = open(log, "ab") if log else None
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=self._log or subprocess.DEVNULL)
        ready, _, _ = select.select([self.process.stdout], [], [], 20)
        line = self.process.stdout.readline().decode() if ready else ""
        if "listening on" not in line:
            self.stop()
            raise StandInError(f"the stand-in service did not start: {line.strip()!r}")
        # Keep reading its output so that a full pipe never blocks it.
        self._reader = threading.Thread(target=self._drain, daemon=True)
        self._reader.start()

    def _drain(self):
        for line in self.process.stdout:
            if self._log:
                self._log.write(line)
                self._log.flush()

    def post(self, path):
        request = urllib.request.Request(self.url + path, data=b"", method="POST")
        with urllib.request.urlopen(request, timeout=10) as response:
            return json.loads(response.read())

    def drop_transport(self, channel=None):
        return self.post("/__control/drop-transport" + (f"?channel={channel}" if channel else ""))["data"]["dropped"]

    def reset_transport(self, channel=None):
        """Breaks the translate connections as a network failure does ("transport error")."""
        return self.post("/__control/reset-transport" + (f"?channel={channel}" if channel else ""))["data"]["dropped"]

    def realtime(self, mode):
        """How the real-time endpoint treats new connections: "up", "refuse" or "hang"."""
        return self.post(f"/__control/realtime?mode={mode}")["data"]["mode"]

    def http_fault(self, path, mode, delay_ms=None):
        """How the route `path` of the HTTP interface answers from now on: "none" (as usual),
        "hang", "late" (after `delay_ms`), "html", "not-json", "data-text", "server-error", "huge"
        or "huge-error" (tools/service/README.md)."""
        query = urllib.parse.urlencode({"path": path, "mode": mode, **({"delay": delay_ms} if delay_ms else {})})
        return self.post(f"/__control/http-fault?{query}")["data"]["mode"]

    def forget_sessions(self):
        return self.post("/__control/forget-sessions")["data"]["forgotten"]

    def reset_credit(self):
        self.post("/__control/reset-credit")

    def result_ids(self, mode):
        """How utterances are numbered: "unique", "per-connection" (from 1 on each connection, so
        that the two channels' ids collide) or "none"."""
        return self.post(f"/__control/result-ids?mode={mode}")["data"]["mode"]

    def huge_result(self, chars, channel=None):
        """One final result of `chars` characters to the translate connections; how many got it."""
        return self.post(f"/__control/huge-result?chars={chars}" + (f"&channel={channel}" if channel else ""))["data"]["sent"]

    def flood(self, count, ms, channel=None):
        """`count` results over `ms` to the translate connections, utterances "flood 1", "flood 2",
        ... of four results each; returns once all are sent, with how many connections got them."""
        query = f"count={count}&ms={ms}" + (f"&channel={channel}" if channel else "")
        return self.post(f"/__control/flood?{query}")["data"]["sent"]

    def held(self, path=None):
        """How many requests a "hang" or "late" holds now (on the route `path` when given)."""
        return self.post("/__control/held" + (f"?{urllib.parse.urlencode({'path': path})}" if path else ""))["data"]["held"]

    def answer_held(self, path, code):
        """Answers the requests held on the route `path` now with the envelope of `code`; how many
        were answered (none when their clients had given up)."""
        query = urllib.parse.urlencode({"path": path, "code": code})
        return self.post(f"/__control/answer-held?{query}")["data"]["answered"]

    def lone_surrogate_results(self, count, channel=None):
        """`count` final results at once, "lone 1" ... "lone N", the middle one's text ending in a
        lone high surrogate; how many connections got them."""
        query = f"count={count}" + (f"&channel={channel}" if channel else "")
        return self.post(f"/__control/lone-surrogate-results?{query}")["data"]["sent"]

    def stop_final(self, delay_ms):
        """How long after "stop" the final result of an utterance under way is sent."""
        return self.post(f"/__control/stop-final?delay={delay_ms}")["data"]["delay"]

    def connections(self, channel=None):
        """The translate connections, oldest first: {number, channel, open, start, pairs, stops,
        audioAfterStop}, each pair as "zh>en" (tools/service/README.md)."""
        url = self.url + "/__control/connections" + (f"?channel={channel}" if channel else "")
        with urllib.request.urlopen(url, timeout=10) as response:
            return json.loads(response.read())["data"]

    def stop(self):
        _stop_process(self.process)
        if self._log:
            self._log.close()
            self._log = None


# ---- the companion device ----

BUTTON_V2 = "00009100-0000-1000-8000-00805f9b34fb"
BUTTON_PRESSED, BUTTON_RELEASED = 1, 2


def bluez_mock_available():
    return os.path.exists(BLUEZ_MOCK)


class BluezMock(_Stoppable):
    """A private system bus with the BlueZ mock, adapter hci0 and one companion device.
    `env` holds DBUS_SYSTEM_BUS_ADDRESS for the application."""

    def __init__(self, address="C0:FF:EE:00:00:01", name="Veskan-01", options=None):
        if not bluez_mock_available():
            raise StandInError(f"the BlueZ mock fixture is missing ({BLUEZ_MOCK})")
        self.device_address = address
        self.name = name
        self.device_path = "/org/bluez/hci0/dev_" + address.replace(":", "_")
        command = ["/usr/bin/python3", BLUEZ_MOCK, "--adapter", "hci0", "--companion", address, "--name", name,
                   "--companion-options", json.dumps(options or {"pairing": "pin", "pin": "0"})]
        # The mock runs until its standard input closes: it ends with us however we end.
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        ready, _, _ = select.select([self.process.stdout], [], [], 30)
        line = self.process.stdout.readline().decode().strip() if ready else ""
        if not line.startswith("DBUS_SYSTEM_BUS_ADDRESS="):
            self.stop()
            raise StandInError(f"the BlueZ mock did not start: {line!r}")
        self.bus_address = line.split("=", 1)[1]
        self.env = {"DBUS_SYSTEM_BUS_ADDRESS": self.bus_address}
        self._bus = None

    def _mock(self):
        import dbus  # Debian's python3-dbus
        if self._bus is None:
            self._bus = dbus.bus.BusConnection(self.bus_address)
        return dbus.Interface(self._bus.get_object("org.bluez", "/"), "org.bluez.Mock")

    def press_button(self, value):
        import dbus
        return bool(self._mock().SendNotification(dbus.ObjectPath(self.device_path), BUTTON_V2,
                                                  dbus.ByteArray(bytes([value]))))

    def press_buttons(self, values):
        """Notifies the button's values at once, in order."""
        import dbus
        return bool(self._mock().SendNotifications(dbus.ObjectPath(self.device_path), BUTTON_V2,
                                                   [dbus.ByteArray(bytes([value])) for value in values]))

    def drop_link(self):
        import dbus
        self._mock().DropLink(dbus.ObjectPath(self.device_path))

    def restore_link(self):
        import dbus
        self._mock().RestoreLink(dbus.ObjectPath(self.device_path))

    def pairing_log(self):
        import dbus
        return [(str(m), str(a)) for m, a in self._mock().GetPairingLog(dbus.ObjectPath(self.device_path))]

    def notify_clients(self):
        import dbus
        return [str(s) for s in self._mock().GetNotifyClients(dbus.ObjectPath(self.device_path), BUTTON_V2)]

    def stop(self):
        if self._bus is not None:
            self._bus.close()
            self._bus = None
        if self.process.stdin and not self.process.stdin.closed:
            self.process.stdin.close()
        _stop_process(self.process, 10)


# ---- a local run ----

def _bus_has(bus, name):
    result = subprocess.run(
        ["gdbus", "call", f"--{bus}", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
         "--method", "org.freedesktop.DBus.NameHasOwner", name],
        stdin=subprocess.DEVNULL, capture_output=True, text=True)
    return result.returncode == 0 and "true" in result.stdout


def _profile_in_use(env):
    """Whether an application runs on the profile of `env`: it holds the lock in the profile."""
    try:
        fd = os.open(os.path.join(profile_folder(env), "instance", "lock"), os.O_RDONLY | os.O_NOFOLLOW)
    except OSError:
        return False
    try:
        # Shared, and let go at once: it conflicts only with the running application's lock.
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def _sound_server_runs():
    return subprocess.run(["pactl", "info"], stdin=subprocess.DEVNULL, capture_output=True).returncode == 0


def run_locally(binary, port):
    """Runs the stand-in build of the application with the stand-ins this desktop lacks: always
    the stand-in service; the companion device when no Bluetooth service is on the system bus;
    a sound server when none runs; a keyring when the session has no Secret Service. Stops them
    all when the application ends; returns its exit code. Where the application already runs on
    the profile, its stand-ins are up: only the binary is started, to bring its window to the
    front."""
    import signal
    started = []
    env = dict(os.environ)
    if _profile_in_use(env):
        # The binary itself brings the running one's window to the front; its stand-ins are up.
        return subprocess.call([binary], env=env, stdin=subprocess.DEVNULL)
    try:
        # Kept between runs, as a real service keeps its sessions: the stored sign-in stays valid.
        started.append(StandInService(port, kept_in=stand_in_service_folder(env)))
        print(f"stand-in service on http://127.0.0.1:{port}: sign in with 13800138000 (or ana@example.test) "
              "and the password veskan-test", flush=True)
        if not _bus_has("system", "org.bluez"):
            mock = BluezMock()
            started.append(mock)
            env.update(mock.env)
            print("simulated companion device Veskan-01 on a private system bus (PIN 0)", flush=True)
        if not _sound_server_runs():
            pulse = PulseAudio()
            started.append(pulse)
            env["PULSE_SERVER"] = pulse.address
            print(f"private sound server {pulse.address}: play into its sinks \"mic_feed\" (microphone) and "
                  "\"speakers\" (system audio), for example with paplay -s " + pulse.address, flush=True)
        if env.get("DBUS_SESSION_BUS_ADDRESS") and not _bus_has("session", Keyring.NAME):
            # Kept between runs, as a desktop's keyring is: the stored session's key lives there.
            folder = stand_in_keyring_folder(env)
            started.append(Keyring(kept_in=folder))
            print(f"keyring for the stored session: gnome-keyring-daemon on the session bus, kept in {folder}",
                  flush=True)
        app = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL)
        signal.signal(signal.SIGTERM, lambda *_: app.terminate())
        while True:
            try:
                code = app.wait()
                return 128 - code if code < 0 else code
            except KeyboardInterrupt:
                app.terminate()
    finally:
        for server in reversed(started):
            server.stop()


if __name__ == "__main__":
    import argparse
    import sys
    parser = argparse.ArgumentParser(description="Runs the stand-in build with local stand-ins.")
    parser.add_argument("binary")
    parser.add_argument("--port", type=int, required=True)
    arguments = parser.parse_args()
    try:
        sys.exit(run_locally(arguments.binary, arguments.port))
    except StandInError as error:
        print(f"run: {error}", file=sys.stderr)
        sys.exit(1)

"""The whole application's figures against the local stand-ins (the stand-in build):
cold start to the main page drawn, the delay from a tone's onset in PulseAudio to its first
interim and its final bubble in the subtitle window (split where the pages can see it), CPU use
and PSS of the application's process tree while both channels translate. Prints figures and
asserts none.

    tests/support/gui-run /usr/bin/python3 bench/e2e/bench_app.py build [bursts]
"""
import os
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path[:0] = [os.path.join(ROOT, "tests", "support"), os.path.join(ROOT, "tests", "e2e", "road")]

import hashlib  # noqa: E402
import subprocess  # noqa: E402

from Xlib import X, display  # noqa: E402

import stand_ins  # noqa: E402
from process_tree import pss_kib, tree  # noqa: E402
import ui  # noqa: E402
from webdriver import App  # noqa: E402

BURST_MS, GAP_MS, INTERIM_AFTER_MS = 600, 700, 200

# Times (ms since the epoch) at which the main page saw a loud PCM chunk of the microphone, sent
# a frame on a translate socket, and received an "stt" result.
PAGE_PROBE = """
if (!window.__bench) {
  const bench = window.__bench = {loud: [], sent: [], results: []};
  const k = window.__KESTRO_INTERNALS__;
  const handler = k.registerCallback((m) => {
    if (m.payload.channel !== 'mic') return;
    const bytes = atob(m.payload.data);
    let energy = 0;
    for (let i = 0; i + 1 < bytes.length; i += 2) {
      let s = bytes.charCodeAt(i) | (bytes.charCodeAt(i + 1) << 8);
      if (s > 32767) s -= 65536;
      energy += s * s;
    }
    if (Math.sqrt(energy / (bytes.length / 2)) >= 1000) bench.loud.push(Date.now());
  });
  k.invoke('plugin:event|listen', {event: 'audio_pcm_base64', target: {kind: 'Any'}, handler});
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) { bench.sent.push(Date.now()); return send.call(this, data); };
  const setter = Object.getOwnPropertyDescriptor(WebSocket.prototype, 'onmessage').set;
  Object.defineProperty(WebSocket.prototype, 'onmessage', {configurable: true, set(fn) {
    setter.call(this, (event) => {
      if (typeof event.data === 'string' && event.data.includes('"stt"')) {
        const m = event.data.match(/"reason":"(\\w+)"/);
        bench.results.push([Date.now(), m ? m[1] : '']);
      }
      return fn.call(this, event);
    });
  }});
}
return true;
"""


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def show(name, values, unit="ms"):
    if not values:
        print(f"{name:58s} no samples")
        return
    print(f"{name:58s} median {statistics.median(values):8.1f} {unit}   p95 {percentile(values, 95):8.1f} {unit}"
          f"   n={len(values)}")


def cpu_seconds(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / os.sysconf("SC_CLK_TCK")


def cold_start(binary, env):
    """Milliseconds from spawning the application (without WebDriver, which holds the page until
    its session starts) to the first frame of its main window that equals the settled frame."""
    home = tempfile.mkdtemp(prefix="kestro-bench-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local/share"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_CONFIG_HOME=os.path.join(home, ".config"), **env)
    screen = display.Display()
    spawned = time.monotonic()
    app = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    frames = []  # (ms after spawn, hash) of every change
    try:
        end = spawned + 20
        window = None
        while time.monotonic() < end:
            if window is None:
                for w in screen.screen().root.query_tree().children:
                    if w.get_wm_name() == "Veskan Translator" and w.get_attributes().map_state == X.IsViewable:
                        window = w
            if window is not None:
                g = window.get_geometry()
                try:
                    digest = hashlib.sha1(window.get_image(0, 0, g.width, g.height, X.ZPixmap, 0xFFFFFFFF).data).digest()
                except Exception:
                    digest = None
                now = (time.monotonic() - spawned) * 1000
                if digest and (not frames or frames[-1][1] != digest):
                    frames.append((now, digest))
                if frames and now - frames[-1][0] > 3000:
                    break
            time.sleep(0.01)
    finally:
        app.terminate()
        app.wait(10)
        screen.close()
    if not frames:
        return None
    settled = frames[-1][1]
    return next(t for t, d in frames if d == settled)


def cpu_by_name(pids):
    out = {}
    for p in pids:
        try:
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        out[name] = out.get(name, 0) + cpu_seconds([p])
    return out


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    bursts = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    cache = open(os.path.join(build, "CMakeCache.txt")).read()
    value = lambda key: next(l.split("=", 1)[1] for l in cache.splitlines() if l.startswith(key + ":"))
    binary = os.path.join(value("KESTRO_STAND_IN_BUILD"), "veskan-translator")
    port = int(value("KESTRO_STAND_IN_PORT"))
    with stand_ins.PulseAudio() as pulse, stand_ins.Keyring(), stand_ins.StandInService(port), \
            stand_ins.BluezMock() as bluez, stand_ins.TonePlayer(pulse.address, "mic_feed") as mic, \
            stand_ins.TonePlayer(pulse.address, "speakers") as speakers:
        env = dict(bluez.env, PULSE_SERVER=pulse.address, LANG="C.UTF-8", NO_AT_BRIDGE="1")

        starts = [s for s in (cold_start(binary, env) for _ in range(5)) if s is not None]

        app = App(binary, tempfile.mkdtemp(prefix="kestro-bench-"), env)
        app.start()
        try:
            s = app.window("/index.html")
            ui.click(s, ".start-button")
            ui.type_into(s, "#login-account", "13800138000")
            ui.type_into(s, "#login-password", "veskan-test")
            ui.click(s, ".login-submit")
            ui.wait_for_text(s, ".device-item .device-name", "Veskan-01", deadline=30)
            ui.click(s, ".device-item")
            ui.click(s, ".bt-actions .action")
            s.wait_for("return !!document.querySelector('.device-item .check');", deadline=40)
            ui.click(s, "button.back")
            s.execute(PAGE_PROBE)
            ui.click(s, ".start-button")
            s.wait_for("return !!document.querySelector('.running-box');")
            sub = app.window("/subtitle.html")
            ui.watch_bubbles(sub)
            time.sleep(1)  # both channels joined and streaming

            pids = tree(app.process.pid)
            by_name_before = cpu_by_name(pids)
            cpu_before, wall_before = cpu_seconds(pids), time.monotonic()
            onsets = []
            for _ in range(bursts):
                speakers.burst(440, BURST_MS, wait=False)
                onsets.append(mic.burst(1000, BURST_MS))
                time.sleep(GAP_MS / 1000)
            time.sleep(1)
            pids = tree(app.process.pid)
            wall = time.monotonic() - wall_before
            cpu = (cpu_seconds(pids) - cpu_before) / wall * 100
            by_name = {n: (c - by_name_before.get(n, 0)) / wall * 100 for n, c in cpu_by_name(pids).items()}
            pss = pss_kib(pids) / 1024

            drawn = [b for b in ui.bubbles(sub) if b[1] == "mine"]
            s = app.window("/index.html")
            bench = s.execute("return window.__bench;")
        finally:
            app.stop()

    # Per burst: the first loud chunk, the first interim and the final result the page received,
    # and the first and last bubble state drawn, each the first after the onset.
    first = lambda times, after, before: next((t for t in times if after <= t < before), None)
    capture, interim, final, socket, relay_interim = [], [], [], [], []
    results = bench["results"]
    for i, onset in enumerate(onsets):
        start_ms = onset * 1000
        end_ms = onsets[i + 1] * 1000 if i + 1 < len(onsets) else float("inf")
        loud = first(bench["loud"], start_ms - 50, end_ms)
        first_result = next((t for t, r in results if start_ms <= t < end_ms and r == "recognizing"), None)
        last_result = next((t for t, r in results if start_ms <= t < end_ms and r == "recognized"), None)
        states = [b[0] for b in drawn if start_ms <= b[0] < end_ms]
        if loud:
            capture.append(loud - start_ms)
        if states:
            interim.append(states[0] - start_ms - INTERIM_AFTER_MS)
            final.append(states[-1] - start_ms - BURST_MS)
        if first_result:
            sent = [t for t in bench["sent"] if t <= first_result]
            if sent:
                socket.append(first_result - sent[-1])
            if states:
                relay_interim.append(states[0] - first_result)

    print(f"Whole application against the stand-ins, {bursts} bursts of {BURST_MS} ms (1 kHz microphone, "
          "440 Hz speakers)")
    show("cold start: spawn to the main window's settled first frame", starts)
    show("onset to the first loud PCM event in the page (capture,", capture)
    print("    native processing and bridge together; not separable from outside the process)")
    show("last frame sent to its interim result (socket + service)", socket)
    show("interim result received to its bubble drawn (relay)", relay_interim)
    show("onset to the interim bubble, minus the 200 ms of tone the", interim)
    print("    stand-in waits for before its first interim")
    show("onset to the final bubble, minus the burst's length", final)
    print(f"{'CPU of the process tree while translating both channels':58s} {cpu:8.1f} % of one core")
    for name, share in sorted(by_name.items(), key=lambda item: -item[1]):
        print(f"    {name:54s} {share:8.1f} %")
    print(f"{'PSS of the process tree, both windows open, translating':58s} {pss:8.1f} MB")


if __name__ == "__main__":
    main()

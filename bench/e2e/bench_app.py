"""The whole application's figures against the local stand-ins (the stand-in build), side by side
with the bare two-window WebKitGTK app (bench/shell/bare_webview) measured in the same run:

- start: cold start (spawn to the main window's settled frame, without WebDriver) and launch to
  both pages loaded (through WebDriver), each the median of several launches, interleaved with
  the bare app's; for a first launch (a new home) and for later ones (a home used before);
- idle: PSS of the process tree once the main window has settled;
- latency: a tone's onset in PulseAudio to its first interim and its final bubble in the subtitle
  window, split where the pages can see it (first bursts only: the probes cost CPU themselves);
- soak: both channels translating the e2e road's tone bursts for the given number of minutes:
  RSS and PSS per process every minute, the bubbles kept, CPU of the process tree after the
  first minute, the main process's RSS growth after the first minute and the web process's growth
  per bubble kept.

Prints figures and asserts none.

    tests/support/gui-run /usr/bin/python3 bench/e2e/bench_app.py build [soak-minutes] [--binary PATH]
        [--application NAME]

With --application the other party is one application alone: the speakers' tones come from a
player named NAME, chosen in the main page, and another application plays beside it; run it with
and without to compare the one-application channel with all system audio.

The load of the machine is printed with the start-up figures: they are wall-clock times.
"""
import argparse
import contextlib
import hashlib
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path[:0] = [os.path.join(ROOT, "tests", "support"), os.path.join(ROOT, "tests", "e2e", "road")]

from Xlib import X  # noqa: E402

import stand_ins  # noqa: E402
from process_tree import pss_kib, rss_kib, tree  # noqa: E402
import ui  # noqa: E402
from webdriver import App  # noqa: E402
from x11 import open_display  # noqa: E402

BURST_MS, GAP_MS, INTERIM_AFTER_MS = 600, 700, 200
LATENCY_BURSTS = 20
LOW_SAMPLE_S = 2.0  # how often the soak reads RSS between its minutes, for each minute's low point
STARTS = 5

# Times (ms since the epoch) at which the main page saw a loud PCM chunk of the microphone, sent
# a frame on a translate socket, and received an "stt" result. `window.__bench.stop()` takes the
# probe out again, so that the soak measures the application alone.
PAGE_PROBE = """
if (!window.__bench) {
  const bench = window.__bench = {loud: [], sent: [], results: [], events: {mic: 0, system: 0}, on: true};
  const k = window.__KESTRO_INTERNALS__;
  const handler = k.registerCallback((m) => {
    if (m.payload.channel in bench.events) bench.events[m.payload.channel]++;
    if (!bench.on || m.payload.channel !== 'mic') return;
    const bytes = atob(m.payload.data);
    let energy = 0;
    for (let i = 0; i + 1 < bytes.length; i += 2) {
      let s = bytes.charCodeAt(i) | (bytes.charCodeAt(i + 1) << 8);
      if (s > 32767) s -= 65536;
      energy += s * s;
    }
    if (Math.sqrt(energy / (bytes.length / 2)) >= 1000) bench.loud.push(Date.now());
  });
  let eventId = null;
  k.invoke('plugin:event|listen', {event: 'audio_pcm_base64', target: {kind: 'Any'}, handler})
    .then((id) => { eventId = id; });
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) { if (bench.on) bench.sent.push(Date.now()); return send.call(this, data); };
  const setter = Object.getOwnPropertyDescriptor(WebSocket.prototype, 'onmessage').set;
  Object.defineProperty(WebSocket.prototype, 'onmessage', {configurable: true, set(fn) {
    setter.call(this, (event) => {
      if (bench.on && typeof event.data === 'string' && event.data.includes('"stt"')) {
        const m = event.data.match(/"reason":"(\\w+)"/);
        bench.results.push([Date.now(), m ? m[1] : '']);
      }
      return fn.call(this, event);
    });
  }});
  bench.stop = () => {
    bench.on = false;
    k.unregisterCallback(handler);
    if (eventId !== null) k.invoke('plugin:event|unlisten', {event: 'audio_pcm_base64', eventId});
  };
}
return true;
"""

# When each microphone bubble of the subtitle window first showed a text and when it last changed:
# [time of first state, time of last state] per bubble, in order.
BUBBLE_PROBE = """
if (!window.__bubbleTimes) {
  const times = window.__bubbleTimes = [];
  const seen = new WeakMap();
  const take = (records = []) => {
    // The list reuses the bubbles it takes out: one that comes back is a new bubble.
    for (const record of records) for (const node of record.removedNodes) seen.delete(node);
    document.querySelectorAll('.subtitle-list .bubble.mine').forEach((b) => {
      const key = b.textContent;
      const entry = seen.get(b);
      if (!entry) { const t = [Date.now(), Date.now(), key]; seen.set(b, t); times.push(t); return; }
      if (entry[2] !== key) { entry[1] = Date.now(); entry[2] = key; }
    });
  };
  const observer = new MutationObserver(take);
  observer.observe(document.body, {childList: true, subtree: true, characterData: true});
  window.__stopBubbleTimes = () => observer.disconnect();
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


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return None


def by_process(pids, root):
    """{label: pid} for the application's own process and each of its children, labelled by name."""
    out = {}
    for p in pids:
        name = "main" if p == root else process_name(p)
        if name is None:
            continue
        label, n = name, 2
        while label in out:
            label, n = f"{name}#{n}", n + 1
        out[label] = p
    return out


def cpu_by_name(pids, root):
    return {label: cpu_seconds([p]) for label, p in by_process(pids, root).items()}


def private_env(env, home=None):
    home = home or tempfile.mkdtemp(prefix="kestro-bench-")
    return dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local/share"),
                XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_CONFIG_HOME=os.path.join(home, ".config"), **env)


def window_of(screen, pid):
    """The viewable top-level window of process `pid` (its _NET_WM_PID), or None."""
    atom = screen.intern_atom("_NET_WM_PID")
    for w in screen.screen().root.query_tree().children:
        try:
            prop = w.get_full_property(atom, X.AnyPropertyType)
            if prop and prop.value[0] == pid and w.get_attributes().map_state == X.IsViewable:
                return w
        except Exception:
            continue
    return None


def cold_start(binary, env, home=None):
    """Milliseconds from spawning `binary` (without WebDriver, which holds the page until its
    session starts) to the first frame of its main window that equals the settled frame, and the
    PSS of its process tree (MiB) once settled. With `home`, in that home (what earlier launches
    left there stays); else in a new one."""
    screen = open_display()
    spawned = time.monotonic()
    app = subprocess.Popen([binary], env=private_env(env, home), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    frames = []  # (ms after spawn, hash) of every change
    pss = None
    try:
        end = spawned + 30
        window = None
        while time.monotonic() < end:
            if window is None:
                window = window_of(screen, app.pid)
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
                    pss = pss_kib(tree(app.pid)) / 1024
                    break
            time.sleep(0.01)
    finally:
        app.terminate()
        app.wait(10)
        screen.close()
    if not frames:
        return None, pss
    settled = frames[-1][1]
    return next(t for t, d in frames if d == settled), pss


def launch_to_loaded(binary, env, home=None):
    """Milliseconds from launching `binary` through WebDriver until both windows' pages are loaded."""
    app = App(binary, home or tempfile.mkdtemp(prefix="kestro-bench-"), env)
    started = time.monotonic()
    session = app.start()
    try:
        for page in ("/index.html", "/subtitle.html"):
            app.window(page)
            session.wait_for("return document.readyState === 'complete';", deadline=60)
        return (time.monotonic() - started) * 1000
    finally:
        app.stop()


START_KINDS = ("first", "later")


def start_figures(subjects, env):
    """Interleaved launches of every subject, so that all see the same machine: each round a
    first launch (a new home, as after installing) and a later one (in a home that earlier
    launches have used, as every day after: what the pages keep from the first run is there)."""
    homes = {name: tempfile.mkdtemp(prefix="kestro-bench-") for name in subjects}
    for name, binary in subjects.items():
        cold_start(binary, env, homes[name])
    figures = {name: {f"{key}_{kind}": [] for key in ("cold", "loaded", "idle_pss") for kind in START_KINDS}
               for name in subjects}
    for _ in range(STARTS):
        for name, binary in subjects.items():
            for kind in START_KINDS:
                home = homes[name] if kind == "later" else None
                cold, pss = cold_start(binary, env, home)
                if cold is not None:
                    figures[name][f"cold_{kind}"].append(cold)
                if pss is not None:
                    figures[name][f"idle_pss_{kind}"].append(pss)
                figures[name][f"loaded_{kind}"].append(launch_to_loaded(binary, env, home))
    return {name: {key: statistics.median(v) if v else float("nan") for key, v in f.items()}
            for name, f in figures.items()}


class Bursts:
    """Plays the road's tone bursts on both channels, one after the other, until stopped:
    440 Hz into the speakers and 1 kHz into the microphone at once. `onsets` holds the
    microphone bursts' onsets (time.time())."""

    def __init__(self, mic, speakers):
        self.mic, self.speakers = mic, speakers
        self.onsets = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def _run(self):
        while not self._stop.is_set():
            self.speakers.burst(440, BURST_MS, wait=False)
            self.onsets.append(self.mic.burst(1000, BURST_MS))
            self._stop.wait(GAP_MS / 1000)

    def wait_for(self, count):
        stand_ins.wait_until(lambda: len(self.onsets) >= count, f"{count} bursts", deadline=count * 10)

    def stop(self):
        self._stop.set()
        self._thread.join(10)


# Chooses the application `arguments[0]` as the other party in the main page's select; false
# while the page does not offer it yet.
CHOOSE_APPLICATION = """
const select = document.querySelector('#audio-source');
if (![...(select?.options ?? [])].some((o) => o.value === arguments[0])) return false;
select.value = arguments[0];
select.dispatchEvent(new Event('change'));
return true;
"""


def sign_in_and_start(app, application=None):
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
    if application:
        s.wait_for(CHOOSE_APPLICATION, application, deadline=30)
    s.execute(PAGE_PROBE)
    ui.click(s, ".start-button")
    s.wait_for("return !!document.querySelector('.running-box');")
    sub = app.window("/subtitle.html")
    sub.execute(BUBBLE_PROBE)
    # The pointer rests outside both windows, as it does while the user is in the call's own
    # application: over the subtitle window its header shows and its wave moves.
    screen = open_display()
    screen.screen().root.warp_pointer(screen.screen().width_in_pixels - 1, screen.screen().height_in_pixels - 1)
    screen.sync()
    screen.close()
    # Both channels streaming: the page has had audio of each and sent some of it on. (The probe's
    # own listener counts the events: a second listener would stay for the soak and cost CPU.)
    app.window("/index.html").wait_for("const b = window.__bench; return b.events.mic >= 2 && b.events.system >= 2 && b.sent.length >= 4;",
               deadline=60)


def latency_figures(onsets, bench, bubble_times):
    """Per burst: the first loud chunk, the first interim and the final result the page received,
    and the first and last state drawn of the bubble that the burst started."""
    first = lambda times, after, before: next((t for t in times if after <= t < before), None)
    capture, interim, final, socket, relay_interim = [], [], [], [], []
    results = bench["results"]
    for i, onset in enumerate(onsets):
        start_ms = onset * 1000
        end_ms = onsets[i + 1] * 1000 if i + 1 < len(onsets) else float("inf")
        loud = first(bench["loud"], start_ms - 50, end_ms)
        first_result = next((t for t, r in results if start_ms <= t < end_ms and r == "recognizing"), None)
        drawn = next((b for b in bubble_times if start_ms <= b[0] < end_ms), None)
        if loud:
            capture.append(loud - start_ms)
        if drawn:
            interim.append(drawn[0] - start_ms - INTERIM_AFTER_MS)
            final.append(drawn[1] - start_ms - BURST_MS)
        if first_result:
            sent = [t for t in bench["sent"] if t <= first_result]
            if sent:
                socket.append(first_result - sent[-1])
            if drawn:
                relay_interim.append(drawn[0] - first_result)
    return capture, socket, relay_interim, interim, final


def memory_sample(root):
    procs = by_process(tree(root), root)
    return {label: (rss_kib(p), pss_kib([p])) for label, p in procs.items()}


def soak(binary, env, pulse, minutes, application=None):
    """Translates both channels for `minutes` after the latency bursts; returns the figures.
    With `application`, the speakers' tones come from a player of that name, which the page
    chooses as the other party alone, while a second application ("music") plays beside it."""
    with stand_ins.TonePlayer(pulse.address, "mic_feed") as mic, \
            stand_ins.TonePlayer(pulse.address, "speakers", application=application or "kestro test") as speakers, \
            contextlib.ExitStack() as others:
        if application:
            others.enter_context(stand_ins.TonePlayer(pulse.address, "speakers", application="music"))
        app = App(binary, tempfile.mkdtemp(prefix="kestro-bench-"), env)
        app.start()
        bursts = None
        try:
            sign_in_and_start(app, application)
            bursts = Bursts(mic, speakers).start()
            bursts.wait_for(LATENCY_BURSTS)
            main = app.window("/index.html")
            bench = main.execute("const b = window.__bench; b.stop(); return b;")
            sub = app.window("/subtitle.html")
            bubble_times = sub.execute("window.__stopBubbleTimes(); return window.__bubbleTimes;")
            latency = latency_figures(bursts.onsets[:LATENCY_BURSTS], bench, bubble_times)
            sub.execute("window.__bubbleTimes.length = 0; return true;")

            root = app.process.pid
            samples = []  # (minute, bubbles, {label: (rss, pss)}, cpu by label, time, {label: lowest rss})
            # The subtitle page's records: its list draws only the bubbles near the visible part.
            count_bubbles = ("const c = document.querySelector('#app'); const s = c._vnode?.component?.exposed?.store;"
                             "return s ? s.timeline.length : document.querySelectorAll('.subtitle-list .bubble').length;")
            started = time.monotonic()
            for minute in range(0, int(minutes) + 1):
                wake = started + minute * 60
                # The pages' script heaps grow between collections by more than a minute of
                # bubbles takes: what they keep shows at the lowest point of each minute.
                lows = {}
                while time.monotonic() < wake:
                    for label, p in by_process(tree(root), root).items():
                        if rss := rss_kib(p):  # 0: the process is gone
                            lows[label] = min(lows.get(label, rss), rss)
                    time.sleep(max(0.0, min(LOW_SAMPLE_S, wake - time.monotonic())))
                samples.append((minute, sub.execute(count_bubbles), memory_sample(root),
                                cpu_by_name(tree(root), root), time.monotonic(), lows))
            pss_translating = pss_kib(tree(root)) / 1024
            bursts_played = len(bursts.onsets)
        finally:
            if bursts:
                bursts.stop()
            app.stop()
    return {"latency": latency, "samples": samples, "pss_translating": pss_translating, "bursts": bursts_played}


def print_soak(result, bare_idle_pss):
    samples = result["samples"]
    labels = sorted({label for _, _, memory, _, _, _ in samples for label in memory},
                    key=lambda l: (l != "main", l))
    print()
    print("Soak: RSS / PSS per process (MiB) and the bubbles kept, every minute; for the web processes")
    print("also the lowest RSS read over the minute before (every 2 s)")
    web = [l for l in labels if l.startswith("WebKitWebProces")]
    header = (f"{'minute':>6} {'bubbles':>8} " + " ".join(f"{label[:22]:>23}" for label in labels) + " "
              + " ".join(f"{(label[:17] + ' low'):>22}" for label in web))
    print(header)
    for minute, bubbles, memory, _, _, lows in samples:
        cells = " ".join(f"{memory[l][0] / 1024:10.1f} /{memory[l][1] / 1024:10.1f}" if l in memory else f"{'-':>23}"
                         for l in labels)
        low_cells = " ".join(f"{lows[l] / 1024:22.1f}" if l in lows else f"{'-':>22}" for l in web)
        print(f"{minute:6d} {bubbles:8d} {cells} {low_cells}")

    if len(samples) >= 2:
        first, last = samples[1 if len(samples) >= 3 else 0], samples[-1]  # after the first minute
        wall = last[4] - first[4]
        print()
        since = "after the first minute" if len(samples) >= 3 else "over the soak"
        print(f"{since + ', over':58s} {wall / 60:8.1f} min, {result['bursts']} bursts in all")
        total = sum(last[3].values()) - sum(first[3].get(l, 0) for l in last[3])
        print(f"{'CPU of the process tree while translating both channels':58s} {total / wall * 100:8.1f} % of one core")
        for label in sorted(last[3], key=lambda l: -(last[3][l] - first[3].get(l, 0))):
            print(f"    {label:54s} {(last[3][label] - first[3].get(label, 0)) / wall * 100:8.1f} %")
        growth = (last[2]["main"][0] - first[2]["main"][0]) / 1024
        print(f"{'main process RSS growth':58s} {growth:8.1f} MiB")
        bubbles = last[1] - first[1]
        for label in web:
            if label in first[2] and label in last[2]:
                grown = last[2][label][0] - first[2][label][0]
                per = f"{grown / bubbles:8.1f} KiB per bubble" if bubbles > 0 else "no new bubbles"
                print(f"{label + ' RSS growth':58s} {grown / 1024:8.1f} MiB, {per} ({bubbles} bubbles)")
            # Each low point falls somewhere in its minute: it is set against the bubbles halfway.
            ends = [i for i in range(2, len(samples)) if label in samples[i][5]]
            if len(ends) >= 2:
                a, z = ends[0], ends[-1]
                kept = (samples[z][1] + samples[z - 1][1] - samples[a][1] - samples[a - 1][1]) / 2
                grown = samples[z][5][label] - samples[a][5][label]
                per = f"{grown / kept:8.1f} KiB per bubble" if kept > 0 else "no new bubbles"
                print(f"{'    between the lows of minutes ' + f'{a} and {z}':58s} {grown / 1024:8.1f} MiB, {per}")
    ratio = f"   {result['pss_translating'] / bare_idle_pss:5.2f} x the bare app at idle" if bare_idle_pss else ""
    print(f"{'PSS of the process tree while translating':58s} {result['pss_translating']:8.1f} MiB{ratio}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("minutes", nargs="?", type=float, default=2, help="length of the soak in minutes")
    parser.add_argument("--binary", help="the stand-in build's binary (default: the one the build names)")
    parser.add_argument("--no-starts", action="store_true", help="leave out the start-up and idle figures")
    parser.add_argument("--application", metavar="NAME",
                        help="the other party is the one application NAME (its player plays the speakers' tones, "
                             "another application plays beside it) instead of all system audio")
    args = parser.parse_args()
    cache = open(os.path.join(args.build, "CMakeCache.txt")).read()
    value = lambda key: next(l.split("=", 1)[1] for l in cache.splitlines() if l.startswith(key + ":"))
    binary = args.binary or os.path.join(value("KESTRO_STAND_IN_BUILD"), "veskan-translator")
    bare = os.path.join(args.build, "bench", "shell", "bare_webview")
    port = int(value("KESTRO_STAND_IN_PORT"))
    with stand_ins.PulseAudio() as pulse, stand_ins.Keyring(), stand_ins.StandInService(port), \
            stand_ins.BluezMock() as bluez:
        env = dict(bluez.env, PULSE_SERVER=pulse.address, LANG="C.UTF-8", NO_AT_BRIDGE="1")
        # A first launch pays for starting the session's accessibility bus; it is not counted.
        load = os.getloadavg()
        starts = None
        if not args.no_starts:
            launch_to_loaded(bare, env)
            starts = start_figures({"app": binary, "bare": bare}, env)
        result = soak(binary, env, pulse, args.minutes, args.application)

    print(f"Whole application against the stand-ins; load average at start {load[0]:.1f} on {os.cpu_count()} cores")
    print("The other party: " + (f"the application {args.application!r} alone" if args.application else "all system audio"))
    if starts:
        ours, ref = starts["app"], starts["bare"]
        print(f"{'figure (median of ' + str(STARTS) + ' launches)':58s} {'app':>9} {'bare':>9} {'ratio':>6}")
        for kind in START_KINDS:
            print(f"{kind} launch" + (" (a new home)" if kind == "first" else " (the home of earlier launches)"))
            for key, label in [("cold", "  cold start: spawn to the main window's settled frame (ms)"),
                               ("loaded", "  launch to both pages loaded, through WebDriver (ms)"),
                               ("idle_pss", "  PSS of the process tree at idle (MiB)")]:
                a, b = ours[f"{key}_{kind}"], ref[f"{key}_{kind}"]
                print(f"{label:58s} {a:9.1f} {b:9.1f} {a / b:6.2f}")

    capture, socket, relay_interim, interim, final = result["latency"]
    print()
    print(f"Latency over the first {LATENCY_BURSTS} bursts of {BURST_MS} ms (1 kHz microphone, 440 Hz speakers)")
    show("onset to the first loud PCM event in the page (capture,", capture)
    print("    native processing and bridge together; not separable from outside the process)")
    show("last frame sent to its interim result (socket + service)", socket)
    show("interim result received to its bubble drawn (relay)", relay_interim)
    show("onset to the interim bubble, minus the 200 ms of tone the", interim)
    print("    stand-in waits for before its first interim")
    show("onset to the final bubble, minus the burst's length", final)
    print_soak(result, starts["bare"]["idle_pss_later"] if starts else None)


if __name__ == "__main__":
    main()

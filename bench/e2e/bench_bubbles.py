"""Memory per subtitle bubble, without audio: the main page relays results to the shown subtitle
window as it does while translating (three interim states and a final one per utterance, the two
channels in turn), and each process's RSS is read after every step. The first step also grows
the pages' collected heaps to their working size, so the figure per bubble kept is the growth
over the later steps. A faster look at what each bubble kept costs than the soak of
bench_app.py; prints figures and asserts none.

    tests/support/gui-run /usr/bin/python3 bench/e2e/bench_bubbles.py build [bubbles per step] [--binary PATH]

Runs the stand-in build against the stand-in service (nothing leaves the machine).
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path[:0] = [os.path.join(ROOT, "tests", "support")]

import stand_ins  # noqa: E402
from process_tree import rss_kib, tree  # noqa: E402
from webdriver import App  # noqa: E402

STEPS = 4
BATCH = 50

# The subtitle page's records: the list draws only the bubbles near its visible part.
RECORDS = "document.querySelector('#app')._vnode.component.exposed.store.timeline.length"

# Relays `count` utterances starting at `first` as the translation controller does, one state per
# task, and resolves once all have been sent.
RELAY = """
const [first, count] = arguments;
const k = window.__KESTRO_INTERNALS__;
const words = ['Good morning everyone', 'shall we start', 'with the quarterly numbers', 'sales grew by twelve percent'];
const tasks = [];
for (let n = first; n < first + count; n++) {
  const channel = n % 2 ? 'system' : 'mic';
  const record = {id: `bench-${n}`, message: '', source: 'en', target: 'de', isFinish: false, time: n, createdAt: n,
                  updatedAt: n, translatedText: ''};
  for (let state = 1; state <= 4; state++) {
    record.message = words.slice(0, state).join(', ') + ` (${n})`;
    record.translatedText = 'Guten Morgen zusammen, ' + record.message.length + ` (${n})`;
    record.isFinish = state === 4;
    tasks.push(k.invoke('plugin:event|emit', {event: 'subtitle_message', payload: {message: {...record},
                                                                                   sourceType: channel}}));
  }
}
Promise.all(tasks).then(() => done(true), (e) => done(String(e)));
"""


def processes(root):
    out = {}
    for p in tree(root):
        try:
            with open(f"/proc/{p}/comm") as f:
                name = "main" if p == root else f.read().strip()
        except OSError:
            continue
        out.setdefault(name, p)
    return out


def relay(app, first, count):
    main = app.window("/index.html")
    for start in range(first, first + count, BATCH):
        n = min(BATCH, first + count - start)
        main.execute_async(RELAY, start, n, timeout=120)
    sub = app.window("/subtitle.html")
    sub.wait_for(f"return {RECORDS} >= arguments[0];", first + count, deadline=120)


def settle(pid):
    """RSS once it has stopped changing for a few seconds (the page's collector runs late)."""
    readings = []
    end = time.monotonic() + 30
    while time.monotonic() < end:
        readings.append(rss_kib(pid))
        if len(readings) >= 6 and max(readings[-6:]) - min(readings[-6:]) < 256:
            break
        time.sleep(0.5)
    return statistics.median(readings[-6:])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("bubbles", nargs="?", type=int, default=2000, help="bubbles per step")
    parser.add_argument("--binary", help="the stand-in build's binary (default: the one the build names)")
    args = parser.parse_args()
    bubbles = args.bubbles
    cache = open(os.path.join(args.build, "CMakeCache.txt")).read()
    value = lambda key: next(l.split("=", 1)[1] for l in cache.splitlines() if l.startswith(key + ":"))
    binary = args.binary or os.path.join(value("KESTRO_STAND_IN_BUILD"), "veskan-translator")
    port = int(value("KESTRO_STAND_IN_PORT"))
    with stand_ins.StandInService(port):
        app = App(binary, tempfile.mkdtemp(prefix="kestro-bench-"), {"LANG": "C.UTF-8", "NO_AT_BRIDGE": "1"})
        app.start()
        try:
            main_page = app.window("/index.html")
            main_page.wait_for("return !!document.querySelector('.main-page');", deadline=30)
            main_page.invoke("plugin:window|show", {"label": "subtitle"})
            sub = app.window("/subtitle.html")
            sub.wait_for("return document.readyState === 'complete';")
            procs = processes(app.process.pid)
            readings, took = [], []
            for step in range(STEPS):
                started = time.monotonic()
                relay(app, step * bubbles, bubbles)
                took.append(time.monotonic() - started)
                readings.append({name: settle(p) for name, p in procs.items()})
            sub = app.window("/subtitle.html")
            kept = sub.execute(f"return {RECORDS};")
            drawn = sub.execute("return document.querySelectorAll('.subtitle-list .bubble').length;")
        finally:
            app.stop()
    print(f"{STEPS} steps of {bubbles} bubbles, four states each ({kept} kept, {drawn} drawn at the end)")
    print(f"{'step':>4} {'relayed in':>10} " + " ".join(f"{name[:15]:>16}" for name in readings[0]))
    for step, (reading, seconds) in enumerate(zip(readings, took)):
        print(f"{step + 1:4d} {seconds:9.1f}s " + " ".join(f"{reading[n] / 1024:12.1f} MiB" for n in reading))
    kept_later = bubbles * (STEPS - 1)
    for name in readings[0]:
        grown = readings[-1][name] - readings[0][name]
        print(f"    {name:28s} {grown / kept_later:8.2f} KiB per bubble kept after the first step")


if __name__ == "__main__":
    main()

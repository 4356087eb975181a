"""Figures of the shell beside a bare WebKitGTK reference: command round trip, event delivery,
launch until both pages are loaded, and the memory of the whole process tree.

    tests/support/gui-run /usr/bin/python3 bench/shell/bench_shell.py build

Prints figures; asserts nothing."""
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../tests/support"))
from webdriver import App  # noqa: E402

ROUND_TRIPS = 1000
# The pages' clock has a resolution of a millisecond, so calls are timed in batches.
BATCH = 10
RUNS = 3

OURS = {
    "page": "/index.html",
    "other": "/subtitle.html",
    "round_trip": "const k = window.__KESTRO_INTERNALS__; const t = [];"
                  "for (let i = 0; i < N; i += B) { const s = performance.now(); for (let j = 0; j < B; j++) {"
                  "  await k.invoke('greet', {name: 'Ada'}); } t.push((performance.now() - s) / B); }",
    "events": "const k = window.__KESTRO_INTERNALS__; const t = []; let resolve;"
              "const handler = k.registerCallback(() => resolve());"
              "await k.invoke('plugin:event|listen', {event: 'bench_event', target: {kind: 'Any'}, handler});"
              "for (let i = 0; i < N; i += B) { const s = performance.now(); for (let j = 0; j < B; j++) {"
              "  await new Promise(r => { resolve = r; k.invoke('plugin:event|emit', {event: 'bench_event', payload: {i}}); });"
              "  } t.push((performance.now() - s) / B); }",
}
BARE = {
    "page": "/index.html",
    "other": "/subtitle.html",
    "round_trip": "const t = [];"
                  "for (let i = 0; i < N; i += B) { const s = performance.now(); for (let j = 0; j < B; j++) {"
                  "  JSON.parse((await window.__bare.echo(JSON.stringify({cmd: 'greet', args: {name: 'Ada'}}))));"
                  "  } t.push((performance.now() - s) / B); }",
    "events": "const t = []; let resolve; window.__bare.listeners.push(() => resolve());"
              "for (let i = 0; i < N; i += B) { const s = performance.now(); for (let j = 0; j < B; j++) {"
              "  await new Promise(r => { resolve = r; window.__bare.echo('emit:' + JSON.stringify({i})); });"
              "  } t.push((performance.now() - s) / B); }",
}


def tree_pss_kib(pid):
    """PSS of a process and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            children.setdefault(parent, []).append(int(entry))
        except OSError:
            pass
    total, stack = 0, [pid]
    while stack:
        p = stack.pop()
        stack.extend(children.get(p, []))
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def measure(binary, spec):
    app = App(binary, tempfile.mkdtemp(prefix="kestro-bench-"))
    started = time.monotonic()
    session = app.start()
    try:
        for page in (spec["page"], spec["other"]):
            app.window(page)
            session.wait_for("return document.readyState === 'complete';")
        loaded = time.monotonic() - started
        app.window(spec["page"])
        figures = {"loaded_ms": loaded * 1000}
        for name in ("round_trip", "events"):
            samples = session.execute_async(
                f"(async () => {{ const N = {ROUND_TRIPS}, B = {BATCH}; {spec[name]} return t; }})().then(done);", timeout=120)
            samples.sort()
            figures[f"{name}_median_ms"] = statistics.median(samples)
            figures[f"{name}_p99_ms"] = samples[max(0, int(len(samples) * 0.99) - 1)]
        time.sleep(1)  # let the page settle before the memory is read
        figures["pss_mib"] = tree_pss_kib(app.process.pid) / 1024
        return figures
    finally:
        app.stop()


def median_figures(runs):
    return {key: statistics.median(run[key] for run in runs) for key in runs[0]}


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    subjects = [(os.path.join(build, "veskan-translator"), OURS), (os.path.join(build, "bench/shell/bare_webview"), BARE)]
    # A first launch pays for starting the session's accessibility bus; it is not counted.
    measure(*subjects[0])
    runs = {binary: [] for binary, _ in subjects}
    for _ in range(RUNS):  # interleaved, so that both see the same machine
        for binary, spec in subjects:
            runs[binary].append(measure(binary, spec))
    ours, bare = (median_figures(runs[binary]) for binary, _ in subjects)
    print(f"{'figure':28} {'shell':>10} {'bare':>10} {'ratio':>7}")
    for key, label in [("round_trip_median_ms", "round trip median (ms)"), ("round_trip_p99_ms", "round trip p99 of batches"),
                       ("events_median_ms", "event delivery median (ms)"), ("events_p99_ms", "event delivery p99 of batches"),
                       ("loaded_ms", "launch to both loaded (ms)"), ("pss_mib", "process tree PSS (MiB)")]:
        print(f"{label:28} {ours[key]:10.3f} {bare[key]:10.3f} {ours[key] / bare[key]:7.2f}")


if __name__ == "__main__":
    main()

"""Memory of the application's own process (the one that runs the native side, not WebKit's
children) while the main page fetches a large body through proxy_request from a loopback server:
the resident set before, its peak during the call, right after the page has its answer, and after
a few seconds of rest. Each round is one call; a figure that climbs from round to round is memory
that is not given back when the call is over. Prints figures and asserts none.

    tests/support/gui-run /usr/bin/python3 bench/proxy/bench_large_response.py build [MiB] [rounds]
"""
import os
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path[:0] = [os.path.join(ROOT, "tests", "support"), os.path.join(ROOT, "tests", "integration", "proxy")]

from body_server import BodyServer  # noqa: E402
import stand_ins  # noqa: E402
from webdriver import App  # noqa: E402

REST_SECONDS = 5

# Resolves with what the page kept of the answer: its status and the length of its text, so that
# the 50 MB text itself is garbage in the page as soon as the call is over.
FETCH = """
window.__KESTRO_INTERNALS__.invoke('proxy_request', {request: {url: arguments[0], method: 'GET'}})
  .then(r => done(['ok', r.status, r.text === null ? -1 : r.text.length, r.body === null ? 0 : 1]),
        e => done(['error', String(e)]));
"""


def bodies(size):
    """/text (text/plain) and /json (a JSON array of texts) of about `size` bytes each."""
    line = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_.~+/=" * 14
    text = (line * (size // len(line) + 1))[:size]
    chunk = b'"' + line[:1000] + b'",'
    count = max(1, size // len(chunk))
    json_body = b"[" + chunk * (count - 1) + chunk[:-1] + b"]"
    return {"/text": (text, "text/plain; charset=utf-8"), "/json": (json_body, "application/json"),
            "/small": (b"ok", "text/plain")}


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak(pid):
    """Makes VmHWM start again from the current resident set (Linux 4.0 and later)."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    cache = open(os.path.join(build, "CMakeCache.txt")).read()
    value = lambda key: next(l.split("=", 1)[1] for l in cache.splitlines() if l.startswith(key + ":"))
    binary = os.path.join(value("KESTRO_STAND_IN_BUILD"), "veskan-translator")
    port = int(value("KESTRO_STAND_IN_PORT"))

    server = BodyServer(bodies(mib * 1024 * 1024))
    try:
        with stand_ins.StandInService(port):
            app = App(binary, tempfile.mkdtemp(prefix="kestro-bench-"), {"LANG": "C.UTF-8", "NO_AT_BRIDGE": "1"})
            app.start()
            try:
                page = app.window("/index.html")
                pid = app.process.pid
                warm = page.execute_async(FETCH, server.url + "/small")
                if warm[0] != "ok":
                    raise SystemExit(f"the warm-up call failed: {warm}")
                print(f"{mib} MiB body; resident set of the application's process in MiB")
                print(f"{'round':14s} {'before':>8s} {'peak':>8s} {'answered':>9s} {'rested':>8s}   answer")
                for kind in ("text", "json"):
                    for n in range(1, rounds + 1):
                        before = status_kib(pid, "VmRSS")
                        reset_peak(pid)
                        answer = page.execute_async(FETCH, f"{server.url}/{kind}", timeout=600)
                        peak = status_kib(pid, "VmHWM")
                        answered = status_kib(pid, "VmRSS")
                        time.sleep(REST_SECONDS)  # what the allocators give back on their own
                        rested = status_kib(pid, "VmRSS")
                        figures = " ".join(f"{v / 1024:8.0f}" for v in (before, peak)) + \
                            f" {answered / 1024:9.0f} {rested / 1024:8.0f}"
                        print(f"{kind + ' ' + str(n):14s} {figures}   {answer}", flush=True)
            finally:
                app.stop()
    finally:
        server.stop()


if __name__ == "__main__":
    main()

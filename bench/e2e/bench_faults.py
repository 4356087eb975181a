"""How soon a translating user hears of a fault, and how soon translation is back once the part
that failed is: for each fault of the end-to-end fault suite (tests/e2e/faults), the time from
the fault to the first toast that tells of it, and from the part's return (the service answering
again, the new sound server up, the stalled one going on, the new microphone loaded) to the
moment both channels have drawn a bubble again. Tone bursts play on both channels from the return on, one after the other, so the
second figure includes the 200 ms of tone the service needs for its first result and the 0.1 s
of silence that leads each burst.

A fault whose connection is only broken returns at once: its second figure runs from the fault.
A forgotten session does not come back by itself: translation stops and asks for the sign-in,
so only its notice is timed.

Prints figures and asserts none.

    tests/support/gui-run /usr/bin/python3 bench/e2e/bench_faults.py build [runs] [--binary PATH]

The stand-in build against the stand-in service and local stand-ins (nothing leaves the machine).
"""
import argparse
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path[:0] = [os.path.join(ROOT, "tests", "support")]

import stand_ins  # noqa: E402
import ui  # noqa: E402
import translating  # noqa: E402
from translating import (BURST_MS, MIC_LOST, MIC_TONE, RECONNECTING, SESSION_REFUSED,  # noqa: E402
                         SOUND_SERVER_SLOW, SYSTEM_LOST, SYSTEM_TONE, Rig)
DEADLINE = 60


def notice(rig, seen, texts, after):
    """The time of the first toast since the `seen` first ones that is one of `texts`."""
    def found():
        for at, text in ui.timed_toasts(rig.main())[seen:]:
            if text in texts and at >= after - 0.05:
                return at
        return None
    return stand_ins.wait_until(found, f"a toast of {texts}", DEADLINE)


def count_toasts(rig, text, seen):
    return [t for _, t in ui.timed_toasts(rig.main())[seen:]].count(text)


def resumed(rig, since):
    """Plays tone bursts on both channels until each has drawn a bubble after `since`; returns
    the time at which the later of the two drew its first. Returns once every burst played has
    drawn its final result, so that nothing of it is left for what follows."""
    sub = rig.subtitle()
    drawn_before = len(ui.bubbles(sub))
    end = time.monotonic() + DEADLINE
    first = {}
    playing = []
    next_pair = 0
    while len(first) < 2:
        if time.monotonic() > end:
            raise stand_ins.StandInError("translation did not come back")
        # One pair at a time, and never faster than they play: a player's "played" may come
        # early on a stream just opened, and bursts queued ahead would run on into what follows.
        if all(done.is_set() for done, _ in playing) and time.monotonic() >= next_pair:
            playing = [rig.mic.burst(MIC_TONE, BURST_MS, wait=False),
                       rig.speakers.burst(SYSTEM_TONE, BURST_MS, wait=False)]
            next_pair = time.monotonic() + BURST_MS / 1000 + rig.mic.LEAD_S
        for at, kind, *_ in ui.bubbles(sub)[drawn_before:]:
            if at / 1000 >= since:
                first.setdefault(kind, at / 1000)
        time.sleep(0.02)
    for done, _ in playing:
        done.wait(DEADLINE)
    # A burst begun before translation was back is heard in part: the last one is heard whole.
    stand_ins.wait_until(lambda: all(any(b[1] == kind and translating.whole(b) for b in ui.bubbles(sub)[drawn_before:])
                                     for kind in ("mine", "theirs")), "the last bursts' final results", DEADLINE)
    return max(first.values())


def connections_broken(fault):
    def run(rig):
        seen = len(ui.toasts(rig.main()))
        at = time.time()
        fault(rig)
        told = notice(rig, seen, [RECONNECTING], at)
        return at, told, at
    return run


def realtime_down(mode):
    def run(rig):
        seen = len(ui.toasts(rig.main()))
        at = time.time()
        rig.service.realtime(mode)
        rig.service.reset_transport()
        told = notice(rig, seen, [RECONNECTING], at)
        # Down for as long as a further attempt takes to be reported.
        stand_ins.wait_until(lambda: count_toasts(rig, RECONNECTING, seen) >= 4, "a further attempt reported",
                             DEADLINE)
        back = time.time()
        rig.service.realtime("up")
        return at, told, back
    return run


def session_forgotten(rig):
    seen = len(ui.toasts(rig.main()))
    at = time.time()
    rig.service.forget_sessions()
    rig.service.reset_transport()
    told = notice(rig, seen, [SESSION_REFUSED], at)
    return at, told, None


def sound_server_killed(rig):
    seen = len(ui.toasts(rig.main()))
    rig.stop_players()
    at = time.time()
    rig.pulse.kill()
    told = notice(rig, seen, [MIC_LOST, SYSTEM_LOST], at)
    rig.pulse.restart()
    back = time.time()
    rig.start_players()
    return at, told, back


def sound_server_stalls_at_start(rig):
    """Paused from the subtitle window, the server stopped (SIGSTOP), resumed: the capture start
    waits on it. The fault counts from the resume."""
    sub = rig.subtitle()
    ui.hover(sub, ".subtitle-header")
    ui.click(sub, ".play-button.pause")
    stand_ins.wait_until(lambda: rig.capture_status() == translating.IDLE, "capture stopped", DEADLINE)
    rig.pulse.stall()
    try:
        seen = len(ui.toasts(rig.main()))
        sub = rig.subtitle()
        ui.hover(sub, ".subtitle-header")
        at = time.time()
        ui.click(sub, ".play-button.resume")
        told = notice(rig, seen, [SOUND_SERVER_SLOW], at)
    finally:
        rig.pulse.resume()
    back = time.time()
    return at, told, back


def sound_server_stalls_while_translating(rig):
    seen = len(ui.toasts(rig.main()))
    at = time.time()
    rig.pulse.stall()
    try:
        told = notice(rig, seen, [SOUND_SERVER_SLOW], at)
    finally:
        rig.pulse.resume()
    back = time.time()
    return at, told, back


def microphone_unplugged(rig):
    seen = len(ui.toasts(rig.main()))
    at = time.time()
    rig.pulse.unload_microphone()
    told = notice(rig, seen, [MIC_LOST], at)
    rig.unplugged = getattr(rig, "unplugged", 0) + 1
    rig.pulse.load_microphone(f"bench_mic_{rig.unplugged}")
    back = time.time()
    return at, told, back


FAULTS = [
    ("connections reset", connections_broken(lambda rig: rig.service.reset_transport())),
    ("connections closed", connections_broken(lambda rig: rig.service.drop_transport())),
    ("real-time host refuses", realtime_down("refuse")),
    ("real-time host hangs", realtime_down("hang")),
    ("session forgotten", session_forgotten),
    ("sound server killed", sound_server_killed),
    ("sound server stalls, start", sound_server_stalls_at_start),
    ("sound server stalls, runs", sound_server_stalls_while_translating),
    ("microphone unplugged", microphone_unplugged),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("runs", nargs="?", type=int, default=3, help="runs of each fault")
    parser.add_argument("--binary", help="the stand-in build's binary (default: the one the build names)")
    parser.add_argument("--service-log", help="where the stand-in service writes what it does")
    args = parser.parse_args()
    cache = open(os.path.join(args.build, "CMakeCache.txt")).read()
    value = lambda key: next(l.split("=", 1)[1] for l in cache.splitlines() if l.startswith(key + ":"))
    binary = args.binary or os.path.join(value("KESTRO_STAND_IN_BUILD"), "veskan-translator")
    port = int(value("KESTRO_STAND_IN_PORT"))

    figures = {name: ([], []) for name, _ in FAULTS}
    rig = Rig(binary, port, service_log=args.service_log)
    try:
        for _ in range(args.runs):
            for name, run in FAULTS:
                rig.translating()
                resumed(rig, time.time())  # translating for certain before the fault
                at, told, back = run(rig)
                figures[name][0].append(told - at)
                if back is not None:
                    figures[name][1].append(resumed(rig, back) - back)
    finally:
        rig.stop()

    print(f"{args.runs} runs of each fault; seconds, median (max); the issue asks for at most 2 s and 5 s")
    print(f"{'fault':28s} {'fault to notice':>18s} {'return to bubbles':>20s}")
    fmt = lambda values: f"{statistics.median(values):6.2f} ({max(values):5.2f})" if values else f"{'-':>14s}"
    for name, (notices, returns) in figures.items():
        print(f"{name:28s} {fmt(notices):>18s} {fmt(returns):>20s}")
    print(f"load average: {os.getloadavg()[0]:.1f} with {len(os.sched_getaffinity(0))} cores to run on")


if __name__ == "__main__":
    main()

"""Saving a long conversation from the subtitle window: 10,000 utterances (both channels, in two
languages) are put into the window's store, then saved through the header's control and the
desktop's real save dialog, once for each file type. For each it prints how long the save took
from the dialog's answer to the file being complete, the file's size, and the longest stall
meanwhile of the page's frames and of a round trip through the native main loop (a cheap
command sent again as soon as it answers). Prints figures and asserts none.

    tests/support/gui-run /usr/bin/python3 bench/e2e/bench_save.py build [utterances] [--binary PATH]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path[:0] = [os.path.join(ROOT, "tests", "support")]

import stand_ins  # noqa: E402
import ui  # noqa: E402
from webdriver import OFFLINE, App  # noqa: E402
from x11 import Desktop  # noqa: E402

PAGE = "document.querySelector('#app')._vnode.component.exposed"

FILL = f"""
const [count] = arguments;
const store = {PAGE}.store;
const zh = '我们先看一下第三季度的销售数字，然后讨论明年的计划';
const en = 'Let us first look at the third quarter sales figures, then discuss next year\\'s plan';
let n = 0;
const step = () => {{
  for (const end = Math.min(count, n + 500); n < end; n++) {{
    const mic = n % 2 === 0;
    store.put({{id: `u${{n}}`, message: (mic ? zh : en) + ` ${{n}}`, translatedText: (mic ? en : zh) + ` ${{n}}`,
               source: mic ? 'zh' : 'en', target: mic ? 'en' : 'zh', isFinish: n < count - 1}}, mic ? 'mic' : 'system');
  }}
  if (n < count) setTimeout(step, 0); else done(store.timeline.length);
}};
step();
"""

# Starts the probes: the longest gap between two frames of the page, and the longest round trip
# of a command through the shell's main loop, from now until `window.__stalls.stop()`.
PROBE = """
const stalls = window.__stalls = {frame: 0, trip: 0, on: true};
let last = performance.now();
const frame = (now) => { stalls.frame = Math.max(stalls.frame, now - last); last = now; if (stalls.on) requestAnimationFrame(frame); };
requestAnimationFrame(frame);
const trip = () => {
  const start = performance.now();
  window.__KESTRO_INTERNALS__.invoke('plugin:app|version', {}).then(() => {
    stalls.trip = Math.max(stalls.trip, performance.now() - start);
    if (stalls.on) setTimeout(trip, 5);
  });
};
trip();
stalls.stop = () => { stalls.on = false; return {frame: stalls.frame, trip: stalls.trip}; };
return true;
"""


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, stdin=subprocess.DEVNULL)


def save_as(sub, desktop, folder, extension):
    ui.hover(sub, ".subtitle-header")
    ui.click(sub, ".control.save")
    dialog = stand_ins.wait_until(desktop.dialogs, "the save dialog", 60)[0]
    xdotool("windowfocus", "--sync", str(dialog.id))
    # The suggested name with the extension of the type wanted.
    xdotool("key", "ctrl+a")
    name = f"conversation.{extension}"
    xdotool("type", "--delay", "5", name)
    sub.execute(PROBE)
    start = time.monotonic()
    xdotool("key", "Return")
    sub.wait_for(f"return {PAGE}.saving.value === false;", deadline=120)
    took = time.monotonic() - start
    stalls = sub.execute("return window.__stalls.stop();")
    size = os.path.getsize(os.path.join(folder, name))
    print(f"{extension}: {took * 1000:.0f} ms from Return to the file written, {size / 1e6:.2f} MB; "
          f"longest frame gap {stalls['frame']:.0f} ms, longest main-loop round trip {stalls['trip']:.0f} ms",
          flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("utterances", nargs="?", type=int, default=10000)
    parser.add_argument("--binary")
    args = parser.parse_args()
    binary = args.binary or os.path.join(args.build, "veskan-translator")
    home = tempfile.mkdtemp(prefix="kestro-bench-save-")
    folder = os.path.join(home, "Documents")
    os.makedirs(folder)
    os.makedirs(os.path.join(home, ".config"))
    with open(os.path.join(home, ".config", "user-dirs.dirs"), "w") as f:
        f.write('XDG_DOCUMENTS_DIR="$HOME/Documents"\n')
    app = App(binary, home, OFFLINE)
    desktop = None
    try:
        app.start()
        desktop = Desktop()
        main_page = app.window("/index.html")
        main_page.wait_for("return !!document.querySelector('.main-page');", deadline=60)
        main_page.invoke("plugin:window|show", {"label": "subtitle"})
        sub = app.window("/subtitle.html")
        sub.wait_for(f"return !!{PAGE};", deadline=30)
        print(f"{sub.execute_async(FILL, args.utterances, timeout=300)} utterances in the window", flush=True)
        for extension in ("txt", "srt", "csv"):
            save_as(sub, desktop, folder, extension)
    finally:
        if desktop:
            desktop.close()
        app.stop()


if __name__ == "__main__":
    main()

"""What a user does with the application's pages, through WebDriver's element commands: find,
click, type, hover. Also the probes the tests read the pages with."""
import time

from webdriver import WebDriverError

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def find(session, css, deadline=20):
    """The element matching `css` once it exists and is shown."""
    end = time.monotonic() + deadline
    last = None
    while True:
        try:
            found = session._call("POST", "/element", {"using": "css selector", "value": css})
            element = found[ELEMENT]
            if session._call("GET", f"/element/{element}/displayed"):
                return element
        except WebDriverError as error:
            last = error
        if time.monotonic() > end:
            raise WebDriverError(f"no visible element {css!r} ({last})")
        time.sleep(0.05)


def on_element(session, css, act):
    """`act(element)` on the element matching `css`. Element ids die with their session: when the
    session was renewed meanwhile, the element is found again and `act` runs once more."""
    renewals = session.renewals
    element = find(session, css)
    try:
        return act(element)
    except WebDriverError:
        if session.renewals == renewals:
            raise
    return act(find(session, css))


def click(session, css, deadline=20):
    """Clicks `css` as the pointer would; retries while a transition still covers it."""
    end = time.monotonic() + deadline
    while True:
        element = find(session, css, max(1, end - time.monotonic()))
        try:
            session._call("POST", f"/element/{element}/click", {})
            return
        except WebDriverError:
            if time.monotonic() > end:
                raise
            time.sleep(0.1)


def click_to_close(session, css):
    """Clicks a control that ends the page with the process: the click's answer may never
    come, so its error says nothing."""
    element = find(session, css)
    try:
        session._call("POST", f"/element/{element}/click", {}, timeout=10, renew=False)
    except WebDriverError as error:
        if "intercepted" in str(error):
            raise
    except OSError:
        pass


def type_into(session, css, text):
    def type_text(element):
        session._call("POST", f"/element/{element}/clear", {})
        session._call("POST", f"/element/{element}/value", {"text": text})
    on_element(session, css, type_text)


def hover(session, css):
    """Moves the pointer over `css` (the subtitle window shows its controls only then)."""
    on_element(session, css, lambda element: session._call("POST", "/actions", {"actions": [{
        "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
        "actions": [{"type": "pointerMove", "duration": 0, "origin": {ELEMENT: element}, "x": 0, "y": 0}]}]}))


def text_of(session, css):
    return session.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent.trim() : null;",
                           css)


def exists(session, css):
    return session.execute("return !!document.querySelector(arguments[0]);", css)


def wait_for_text(session, css, expected, deadline=20):
    """Waits until `css` shows a text containing `expected`; returns the whole text."""
    return session.wait_for("const e = document.querySelector(arguments[0]);"
                            "return e && e.textContent.includes(arguments[1]) && e.textContent.trim();",
                            css, expected, deadline=deadline)


# Every toast the main window shows, recorded as it appears, so that one that has already gone
# (toasts live three seconds) is not missed; with the time it appeared (ms since the epoch).
TOAST_PROBE = """
if (!window.__toasts) {
  window.__toasts = [];
  window.__toastTimes = [];
  const seen = new WeakSet();
  const take = () => document.querySelectorAll('.toast').forEach((t) => {
    if (!seen.has(t)) {
      seen.add(t);
      window.__toasts.push(t.textContent.trim());
      window.__toastTimes.push(Date.now());
    }
  });
  new MutationObserver(take).observe(document.body, {childList: true, subtree: true});
  take();
}
return true;
"""


def watch_toasts(session):
    session.execute(TOAST_PROBE)


def wait_for_toast(session, text, deadline=20, since=0):
    """Waits for a toast with `text`; with `since` (a length of `toasts` taken earlier), only
    toasts shown after that count."""
    return session.wait_for("return (window.__toasts || []).slice(arguments[1]).includes(arguments[0]);",
                            text, since, deadline=deadline)


def toasts(session):
    return session.execute("return window.__toasts || [];")


def wait_until_no_toast(session, deadline=20):
    """Waits until no toast shows. A notice that is showing is not shown again, so a test that
    waits for a new toast of a text must begin with none of it showing."""
    session.wait_for("return !document.querySelector('.toast');", deadline=deadline)


def timed_toasts(session):
    """[(time in s since the epoch, text)] of every toast recorded."""
    return [(at / 1000, text) for at, text in
            session.execute("return (window.__toasts || []).map((t, i) => [window.__toastTimes[i], t]);")]


# Every state of every bubble in the subtitle window, in the order the page drew them:
# [time (ms since the epoch), "mine" or "theirs", side ("left" or "right"), original text,
# translation, the bubble's number]. Bubbles are numbered in the order they appear, so a bubble
# drawn later has a higher number even after the list took older ones out of the page (it keeps
# only those near its visible part). The list reuses the elements it took out: one that comes back
# is a bubble of its own and gets a new number. The list only grows while the window lives.
BUBBLE_PROBE = """
if (!window.__bubbles) {
  window.__bubbles = [];
  const numbers = new WeakMap();
  window.__bubbleCount = 0;
  window.__bubbleNumber = (b) => {
    if (!numbers.has(b)) numbers.set(b, window.__bubbleCount++);
    return numbers.get(b);
  };
  const last = new WeakMap();
  const take = (records = []) => {
    for (const record of records) {
      for (const node of record.removedNodes) {
        numbers.delete(node);
        last.delete(node);
      }
    }
    const list = document.querySelector('.subtitle-list');
    if (!list) return;
    const box = list.getBoundingClientRect();
    list.querySelectorAll('.bubble').forEach((b) => {
      const number = window.__bubbleNumber(b);
      const original = b.querySelector('.original')?.textContent ?? '';
      const translation = b.querySelector('.translation')?.textContent ?? '';
      const key = original + '\\u0000' + translation;
      if (last.get(b) === key) return;
      last.set(b, key);
      const r = b.getBoundingClientRect();
      const side = Math.abs(r.right - box.right) < Math.abs(r.left - box.left) ? 'right' : 'left';
      window.__bubbles.push([Date.now(), b.classList.contains('mine') ? 'mine' : 'theirs', side, original,
                             translation, number]);
    });
  };
  new MutationObserver(take).observe(document.body, {childList: true, subtree: true, characterData: true});
  take();
}
return true;
"""


def bubbles_made(session):
    """How many bubbles the subtitle window has made so far: those made from now on have numbers
    from this one up."""
    return session.execute("document.querySelectorAll('.bubble').forEach(window.__bubbleNumber);"
                           "return window.__bubbleCount;")


def watch_bubbles(session):
    session.execute(BUBBLE_PROBE)


def bubbles(session):
    return session.execute("return window.__bubbles || [];")


# How many "audio_pcm_base64" events of each channel the page has received since the probe was
# set up: capture can begin delivering a while after its stream opened (a device that starts
# slowly, or a null sink that nothing keeps running, takes seconds), and a tone played before that
# is heard in part or not at all.
AUDIO_PROBE = """
const done = arguments[arguments.length - 1];
if (window.__audio) return done(true);
window.__audio = {mic: 0, system: 0};
const k = window.__KESTRO_INTERNALS__;
const handler = k.registerCallback((m) => {
  const channel = m.payload && m.payload.channel;
  if (channel in window.__audio) window.__audio[channel]++;
});
k.invoke('plugin:event|listen', {event: 'audio_pcm_base64', target: {kind: 'Any'}, handler}).then(() => done(true));
"""


def wait_for_audio(session, deadline=60):
    """Waits until the page receives the audio of both channels, two events each from now."""
    session._call("POST", "/execute/async", {"script": AUDIO_PROBE, "args": []})
    before = session.execute("return window.__audio;")
    session.wait_for("const [mic, system] = arguments;"
                     "return window.__audio.mic >= mic + 2 && window.__audio.system >= system + 2;",
                     before["mic"], before["system"], deadline=deadline)


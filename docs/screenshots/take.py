#!/usr/bin/python3
"""Takes the README's screenshots of both windows in the real application under Xvfb.

    tests/support/gui-run /usr/bin/python3 docs/screenshots/take.py BINARY SERVICE_PORT

BINARY must have been built with the stand-in service on SERVICE_PORT as its configuration
endpoint (-DKESTRO_CONFIG_ENDPOINTS=http://127.0.0.1:PORT/api/v1/config/baseUrl); the stand-in
service must be running there. A compositor (xcompmgr) is started so that the subtitle window's
transparency shows. Writes main-window.png and subtitle-window.png next to this script.
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
from screenshot import save_window  # noqa: E402
from webdriver import App  # noqa: E402
from x11 import Desktop  # noqa: E402

PINIA = "document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s"

SUBTITLES = [
    ("system", {"id": "s1", "message": "Good morning everyone, shall we start with the quarterly numbers?",
                "translatedText": "Guten Morgen zusammen, fangen wir mit den Quartalszahlen an?", "source": "en",
                "target": "de"}),
    ("mic", {"id": "m1", "message": "Gerne, der Umsatz ist in diesem Quartal um zwölf Prozent gestiegen.",
             "translatedText": "Sure, sales grew by twelve percent this quarter.", "source": "de", "target": "en"}),
    ("system", {"id": "s2", "message": "That is great news. What drove the growth?",
                "translatedText": "Das sind gute Nachrichten. Was hat das Wachstum angetrieben?", "source": "en",
                "target": "de"}),
    ("mic", {"id": "m2", "message": "Vor allem Kunden in den neuen Märkten",
             "translatedText": "Mainly customers in the new markets", "source": "de", "target": "en"}),
]


def sign_in(port):
    body = json.dumps({"phone": "13800138000", "password": "veskan-test", "app": "veskan"}).encode()
    request = urllib.request.Request(f"http://127.0.0.1:{port}/api/v1/auth/login", data=body, method="POST",
                                     headers={"content-type": "application/json", "x-os-type": "pc"})
    with urllib.request.urlopen(request, timeout=10) as response:
        return json.loads(response.read())["data"]


def main():
    binary, port = sys.argv[1], int(sys.argv[2])
    home = tempfile.mkdtemp(prefix="kestro-shots-")
    compositor = subprocess.Popen(["xcompmgr"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
    app = App(binary, home)
    desktop = Desktop()
    try:
        session = app.start()
        app.window("/index.html")
        session.wait_for("return !!document.querySelector('.main-page .start-button')", deadline=30)
        record = sign_in(port)
        # The session is set in memory only: storing it would ask the keyring, which has no one to
        # answer its prompt here.
        session.execute(
            f"const s = {PINIA}; const user = s.get('userInfo'); const r = arguments[0];"
            "user.userInfo = {...user.userInfo, nickname: r.nickname, id: String(r.id), acc: r.acc};"
            "user.auth = {token: r.token};", record)
        session.execute(
            f"const s = {PINIA}; const bt = s.get('bluetooth'); const audio = s.get('audio');"
            "const device = {id: 'addr:C0FFEE00A1B2', name: 'Veskan-A1B2', address: 'C0:FF:EE:00:A1:B2',"
            " rssi: -48, connected: true, battery: 86};"
            "bt.setDevices([device]); bt.setConnected(true, device);"
            "audio.systemDevices = [{id: 'system_0', name: 'Speakers'}];"
            "audio.micDevices = [{id: 'mic_0', name: 'Microphone'}];"
            "audio.isMicTesting = true;"
            "audio.micWaveform = Array.from({length: 64}, (_, i) => 0.15 + 0.55 * Math.abs(Math.sin(i / 4.2)) * (0.6 + 0.4 * Math.cos(i / 9)));")
        # Toasts of the start-up (no sound server here) last 3 s.
        time.sleep(3.5)
        save_window(desktop, desktop.window_named("Veskan Translator"), os.path.join(HERE, "main-window.png"))
        session.execute(f"{PINIA}.get('audio').isMicTesting = false")

        # The subtitle window alone on the compositor's plain desktop, so that its transparency shows.
        session.invoke("plugin:window|hide", {"label": "main"})
        session.invoke("plugin:window|set_position", {"label": "subtitle", "value": {"Logical": {"x": 240, "y": 250}}})
        session.invoke("plugin:event|emit", {"event": "app_locale_change", "payload": {"locale": "en-US"}})
        session.invoke("plugin:window|show", {"label": "subtitle"})
        session.invoke("plugin:event|emit", {"event": "language_change", "payload": {
            "sourceLang": "de", "targetLang": "en", "sourceLangLabel": "German", "targetLangLabel": "English"}})
        for channel, message in SUBTITLES:
            session.invoke("plugin:event|emit", {"event": "subtitle_message",
                                                 "payload": {"message": message, "sourceType": channel}})
        app.window("/subtitle.html")
        session.wait_for("return document.querySelectorAll('.bubble').length === 4")
        session.execute("document.querySelector('.subtitle-panel').dispatchEvent(new MouseEvent('mouseenter'))")
        time.sleep(1.0)  # the smooth scroll and the 0.3 s fades
        time.sleep(2)  # the compositor catches up with the last frames
        # A strip of desktop around the window shows its rounded, transparent corners.
        save_window(desktop, desktop.window_named("悬浮字幕"), os.path.join(HERE, "subtitle-window.png"), margin=24)
    finally:
        app.stop()
        if app.process and app.process.poll() is None:
            app.process.terminate()
            app.process.wait(10)
        desktop.close()
        compositor.terminate()
        compositor.wait(5)


if __name__ == "__main__":
    main()

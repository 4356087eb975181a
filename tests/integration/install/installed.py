"""What an installed Veskan Translator consists of, and how a test sees that one runs: the files
of the install layout, its desktop entry, and the installed program's main window on the private
X server, compared with what the desktop entry promises the desktop."""
import configparser
import os
import shutil
import struct
import tempfile

import stand_ins
from webdriver import OFFLINE, App
from x11 import Desktop

APP_ID = "com.kestro.translator"
PROGRAM = "veskan-translator"
VERSION = os.environ["KESTRO_VERSION"]
MAIN_TITLE = "Veskan Translator"
ICON_SIZES = (32, 128, 256)
DEADLINE = 120

# Paths below the prefix, with the mode each has; nothing else is installed.
FILES = {
    f"bin/{PROGRAM}": 0o755,
    f"libexec/{PROGRAM}/{PROGRAM}": 0o755,
    f"share/applications/{APP_ID}.desktop": 0o644,
    f"share/metainfo/{APP_ID}.metainfo.xml": 0o644,
    **{f"share/icons/hicolor/{n}x{n}/apps/{APP_ID}.png": 0o644 for n in ICON_SIZES},
}


def files_below(root):
    """Every file below `root` (relative path → mode), directories left out."""
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, root)] = os.lstat(path).st_mode & 0o7777
    return found


def desktop_entry(path):
    parser = configparser.ConfigParser(interpolation=None, strict=True)
    parser.optionxform = str  # keys are case-sensitive
    with open(path, encoding="utf-8") as f:
        parser.read_file(f)
    return parser["Desktop Entry"]


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError(f"{path} is not a PNG image")
    return struct.unpack(">II", head[16:24])


def check_running(test, binary, entry):
    """Starts `binary` on a private profile and checks its main window as the desktop sees it:
    mapped, with the WM_CLASS the entry's StartupWMClass names, the entry's name as its icon
    name and an icon of its own; the program and its sign-in page report the project version."""
    desktop = Desktop()
    test.addCleanup(desktop.close)
    home = tempfile.mkdtemp(prefix="kestro-installed-")
    test.addCleanup(shutil.rmtree, home, True)
    app = App(binary, home, OFFLINE)
    test.addCleanup(app.stop)
    app.start()
    session = app.window("/index.html")

    main = stand_ins.wait_until(lambda: desktop.windows_named(MAIN_TITLE), "the main window", DEADLINE)[0]
    stand_ins.wait_until(lambda: desktop.is_mapped(main), "the main window mapped", DEADLINE)
    test.assertEqual(main.get_wm_class(), (PROGRAM, entry["StartupWMClass"]))
    icon_name = main.get_full_property(desktop.display.intern_atom("_NET_WM_ICON_NAME"),
                                       desktop.display.intern_atom("UTF8_STRING"))
    test.assertEqual(icon_name.value.decode(), entry["Name"])
    test.assertEqual(desktop.cardinals(main, "_NET_WM_ICON")[:2], [32, 32])

    test.assertEqual(session.invoke("plugin:app|version"), ["ok", VERSION])
    # Signed out, the main page shows; the sign-in page is a route of its own.
    session.wait_for("const app = document.querySelector('#app').__vue_app__;"
                     "return app && (app.config.globalProperties.$router.push('/login'), true)", deadline=DEADLINE)
    shown = session.wait_for("const v = document.querySelector('.login-version'); return v && v.textContent",
                             deadline=DEADLINE)
    test.assertEqual(shown.strip(), f"Desktop Version {VERSION}")
    return app

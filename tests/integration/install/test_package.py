"""The Debian package: scripts/package makes it from the build as it is; its files, owners, modes
and control fields are right and lintian finds no error in it; installed with dpkg, the program
runs from /usr as the desktop entry says, and removed, the package leaves nothing behind."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import installed
from installed import APP_ID, FILES, PROGRAM, VERSION

SOURCE = os.environ["KESTRO_SOURCE_DIR"]
BUILD = os.environ["KESTRO_BUILD_DIR"]
NAME = "kestro-translator"
DOC = f"usr/share/doc/{NAME}"
PACKAGE_FILES = {
    **{f"usr/{path}": mode for path, mode in FILES.items()},
    f"{DOC}/copyright": 0o644,
    f"{DOC}/changelog.gz": 0o644,
    f"usr/share/lintian/overrides/{NAME}": 0o644,
}
MODES = {"r": 4, "w": 2, "x": 1, "-": 0}


def mode_of(text):
    """'-rwxr-xr-x' → 0o755."""
    value = 0
    for i in range(3):
        value = value * 8 + sum(MODES[c] for c in text[1 + 3 * i:4 + 3 * i])
    return value


def is_installed(name):
    result = subprocess.run(["dpkg-query", "-W", "-f=${Status}", name], capture_output=True, text=True)
    return result.returncode == 0 and "ok installed" in result.stdout


def dpkg(*args):
    """Runs dpkg; waits while another program holds dpkg's lock (an apt run, say)."""
    end = time.monotonic() + 300
    while True:
        result = subprocess.run(["dpkg", *args], capture_output=True, text=True, stdin=subprocess.DEVNULL)
        if result.returncode == 0:
            return result.stdout
        if "lock" not in result.stderr or time.monotonic() > end:
            raise AssertionError(f"dpkg {' '.join(args)} failed: {result.stdout}{result.stderr}")
        time.sleep(1)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.output = tempfile.mkdtemp(prefix="kestro-package-")
        began = time.monotonic()
        result = subprocess.run(["bash", os.path.join(SOURCE, "scripts/package"), "--no-build", "--build-dir", BUILD,
                                 "--output", cls.output], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                timeout=300)
        if result.returncode != 0:
            shutil.rmtree(cls.output, True)
            raise AssertionError(f"scripts/package failed: {result.stdout}{result.stderr}")
        cls.deb = result.stdout.strip()
        print(f"the package took {time.monotonic() - began:.1f} s to make; {os.path.getsize(cls.deb)} bytes",
              file=sys.stderr)
        cls.arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                                  check=True).stdout.strip()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.output, True)

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], capture_output=True, text=True,
                              check=True).stdout.strip()

    def test_it_is_named_after_the_package_version_and_architecture(self):
        self.assertEqual(os.path.dirname(self.deb), self.output)
        self.assertEqual(os.path.basename(self.deb), f"{NAME}_{VERSION}_{self.arch}.deb")

    def test_it_holds_the_install_layout_under_usr_owned_by_root(self):
        listing = subprocess.run(["dpkg-deb", "--contents", self.deb], capture_output=True, text=True,
                                 check=True).stdout.splitlines()
        files, folders = {}, set()
        for line in listing:
            permissions, owner, _, _, _, path = line.split(maxsplit=5)
            self.assertEqual(owner, "root/root", line)
            path = path.removeprefix("./")
            if permissions.startswith("d"):
                self.assertEqual(permissions, "drwxr-xr-x", line)
                folders.add(path)
            else:
                self.assertTrue(permissions.startswith("-"), line)
                files[path] = mode_of(permissions)
        self.assertEqual(files, PACKAGE_FILES)
        self.assertIn(f"usr/libexec/{PROGRAM}/", folders)

    def test_its_control_fields(self):
        self.assertEqual([self.field(f) for f in ("Package", "Version", "Architecture")], [NAME, VERSION, self.arch])
        self.assertRegex(self.field("Maintainer"), r"^[^<>]+ <[^<>@\s]+@[^<>\s]+>$")
        self.assertTrue(self.field("Description").startswith("Real-time speech translation"))
        self.assertGreater(int(self.field("Installed-Size")), 0)
        # Computed from the libraries the application links.
        depends = {re.sub(r"\s*\(.*\)", "", d).strip() for d in self.field("Depends").split(",")}
        self.assertLessEqual({"libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libpulse0", "libsecret-1-0", "libcurl4",
                              "libsoxr0", "libxtst6"}, depends)
        # What it talks to at run time without linking it.
        recommends = {r.strip() for r in self.field("Recommends").split(",")}
        self.assertLessEqual({"bluez", "gnome-keyring", "pulseaudio | pipewire-pulse", "xdg-desktop-portal"}, recommends)

    def test_lintian_finds_no_error(self):
        result = subprocess.run(["lintian", "--allow-root", self.deb], capture_output=True, text=True,
                                stdin=subprocess.DEVNULL, timeout=300)
        print(f"lintian:\n{result.stdout}", file=sys.stderr)
        self.assertEqual([line for line in result.stdout.splitlines() if line.startswith("E:")], [])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_installed_it_runs_and_removed_it_leaves_nothing(self):
        if os.geteuid() != 0:
            self.skipTest("installing the package needs root")
        if is_installed(NAME):
            self.skipTest(f"{NAME} is installed on this machine; the test leaves that one alone")
        self.addCleanup(dpkg, "--purge", NAME)
        dpkg("--install", self.deb)
        listed = dpkg("--listfiles", NAME).splitlines()
        for path in PACKAGE_FILES:
            self.assertIn(f"/{path}", listed)

        app = installed.check_running(self, f"/usr/bin/{PROGRAM}",
                                      installed.desktop_entry(f"/usr/share/applications/{APP_ID}.desktop"))
        app.stop()

        dpkg("--purge", NAME)
        self.assertFalse(is_installed(NAME))
        ours = [f"/{path}" for path in PACKAGE_FILES] + [f"/usr/libexec/{PROGRAM}", f"/{DOC}"]
        self.assertEqual([path for path in ours if os.path.lexists(path)], [])


if __name__ == "__main__":
    unittest.main()

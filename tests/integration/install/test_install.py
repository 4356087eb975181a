"""The install rules: `cmake --install` into a scratch DESTDIR lays out exactly the product (the
launcher, the application proper, the desktop entry, the AppStream data and the icons), the
desktop data passes the desktop's own validators, and the installed program, started from where
it was put rather than from its prefix, runs and shows its main window as the entry says."""
import os
import shutil
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

import installed
from installed import APP_ID, FILES, ICON_SIZES, PROGRAM, VERSION

BUILD = os.environ["KESTRO_BUILD_DIR"]
# Not /usr: the tree is started from the scratch folder, so it must not depend on its prefix.
PREFIX = "/opt/veskan"


class InstalledTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.destdir = tempfile.mkdtemp(prefix="kestro-install-")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", PREFIX], check=True, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, DESTDIR=cls.destdir))
        cls.prefix = cls.destdir + PREFIX
        cls.entry_path = os.path.join(cls.prefix, f"share/applications/{APP_ID}.desktop")
        cls.metainfo_path = os.path.join(cls.prefix, f"share/metainfo/{APP_ID}.metainfo.xml")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.destdir, True)

    def test_only_the_product_is_installed_with_its_modes(self):
        self.assertEqual(installed.files_below(self.destdir),
                         {os.path.join(PREFIX.lstrip("/"), path): mode for path, mode in FILES.items()})

    def test_the_desktop_entry_is_valid_and_names_the_program(self):
        result = subprocess.run(["desktop-file-validate", self.entry_path], capture_output=True, text=True)
        # Hints too: every line it prints is something to put right.
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))
        entry = installed.desktop_entry(self.entry_path)
        self.assertEqual(
            {key: entry.get(key) for key in ("Type", "Name", "Comment[zh_CN]", "Exec", "Icon", "Terminal")},
            {"Type": "Application", "Name": "Veskan Translator", "Comment[zh_CN]": "Veskan 实时翻译悬浮字幕桌面应用",
             "Exec": PROGRAM, "Icon": APP_ID, "Terminal": "false"})
        self.assertTrue(entry.get("Comment"))
        self.assertTrue(os.access(os.path.join(self.prefix, "bin", entry["Exec"]), os.X_OK))

    def test_the_appstream_data_is_valid_and_describes_this_release(self):
        result = subprocess.run(["appstreamcli", "validate", "--no-net", "--pedantic", "--explain", self.metainfo_path],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        component = ET.parse(self.metainfo_path).getroot()
        self.assertEqual(component.get("type"), "desktop-application")
        self.assertEqual(component.findtext("id"), APP_ID)
        self.assertEqual(component.findtext("name"), "Veskan Translator")
        self.assertEqual(component.find("launchable[@type='desktop-id']").text, f"{APP_ID}.desktop")
        self.assertEqual(component.findtext("provides/binary"), PROGRAM)
        self.assertEqual([r.get("version") for r in component.iter("release")], [VERSION])
        self.assertIsNotNone(component.find("content_rating"))

    def test_the_icon_the_entry_names_is_there_in_every_size(self):
        icon = installed.desktop_entry(self.entry_path)["Icon"]
        for n in ICON_SIZES:
            with self.subTest(size=n):
                path = os.path.join(self.prefix, f"share/icons/hicolor/{n}x{n}/apps/{icon}.png")
                self.assertEqual(installed.png_size(path), (n, n))

    def test_the_installed_program_shows_its_main_window_as_the_entry_says(self):
        installed.check_running(self, os.path.join(self.prefix, "bin", PROGRAM),
                                installed.desktop_entry(self.entry_path))


class Launcher(unittest.TestCase):
    """The launcher finds the application relative to its own place, in the build folder's layout
    and in the installed one, wherever either is."""

    APPLICATION = "#!/bin/sh\necho \"started $(realpath \"$0\") $*\"\n"

    def layout(self, files):
        """A folder with the launcher and stand-ins for the application at the given places."""
        root = tempfile.mkdtemp(prefix="kestro-launcher-")
        self.addCleanup(shutil.rmtree, root, True)
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            if text is None:
                shutil.copy(os.path.join(BUILD, PROGRAM), os.path.join(root, path))
            else:
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
                os.chmod(os.path.join(root, path), 0o755)
        return root

    def run_launcher(self, path):
        return subprocess.run([path, "--an-argument"], capture_output=True, text=True, timeout=60)

    def test_where_it_starts_the_application(self):
        build = {PROGRAM: None, f"libexec/{PROGRAM}": self.APPLICATION}
        tree = {f"bin/{PROGRAM}": None, f"libexec/{PROGRAM}/{PROGRAM}": self.APPLICATION}
        cases = [
            ("the build folder", build, PROGRAM, f"libexec/{PROGRAM}"),
            ("an installed tree", tree, f"bin/{PROGRAM}", f"libexec/{PROGRAM}/{PROGRAM}"),
            ("both, the build folder's first",
             {f"bin/{PROGRAM}": None, f"bin/libexec/{PROGRAM}": self.APPLICATION,
              f"libexec/{PROGRAM}/{PROGRAM}": self.APPLICATION},
             f"bin/{PROGRAM}", f"bin/libexec/{PROGRAM}"),
        ]
        for name, files, launcher, application in cases:
            with self.subTest(name):
                root = self.layout(files)
                result = self.run_launcher(os.path.join(root, launcher))
                self.assertEqual((result.returncode, result.stdout),
                                 (0, f"started {os.path.realpath(os.path.join(root, application))} --an-argument\n"),
                                 result.stderr)

    def test_started_through_a_link_it_looks_beside_what_the_link_names(self):
        root = self.layout({f"bin/{PROGRAM}": None, f"libexec/{PROGRAM}/{PROGRAM}": self.APPLICATION})
        os.symlink(os.path.join(root, "bin", PROGRAM), os.path.join(root, "link"))
        result = self.run_launcher(os.path.join(root, "link"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"libexec/{PROGRAM}/{PROGRAM} --an-argument", result.stdout)

    def test_without_a_startable_application_it_says_why(self):
        root = self.layout({f"bin/{PROGRAM}": None})
        result = self.run_launcher(os.path.join(root, "bin", PROGRAM))
        self.assertEqual(result.returncode, 127)
        self.assertIn(f"cannot find the application in {os.path.realpath(root)}/bin/", result.stderr)

        application = os.path.join(root, f"libexec/{PROGRAM}/{PROGRAM}")
        os.makedirs(os.path.dirname(application))
        with open(application, "w") as f:
            f.write(self.APPLICATION)
        os.chmod(application, 0o644)  # with no execute bit at all, not even root may run it
        result = self.run_launcher(os.path.join(root, "bin", PROGRAM))
        self.assertEqual(result.returncode, 127)
        self.assertIn(f"cannot start {os.path.realpath(root)}/bin/../libexec/{PROGRAM}/{PROGRAM}: Permission denied",
                      result.stderr)


if __name__ == "__main__":
    unittest.main()

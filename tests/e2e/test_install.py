"""`cmake --install` lays the game table out like a desktop program."""

import os
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("VARDIS_BUILD", "build")


class Install(unittest.TestCase):
    def test_programs_desktop_entry_and_icon_are_installed(self):
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True,
                           capture_output=True, timeout=60)
            for path in ("bin/vardis", "bin/vardis-relay"):
                self.assertTrue(os.access(os.path.join(prefix, path), os.X_OK), path)
            entry = os.path.join(prefix, "share/applications/vardis.desktop")
            check = subprocess.run(["desktop-file-validate", entry], capture_output=True,
                                   text=True, timeout=30)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
            self.assertEqual(check.stdout.strip(), "", check.stdout)
            icon = os.path.join(prefix, "share/icons/hicolor/32x32/apps/vardis.xpm")
            with open(icon) as xpm:
                self.assertIn('"32 32 5 1"', xpm.read())


if __name__ == "__main__":
    unittest.main()

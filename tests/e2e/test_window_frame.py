"""The game window's outer size and place under a real window manager, and without one."""

import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import CLIENT_BUTTON, TableTestCase, wait_until  # noqa: E402

OUTER = (208, 107, 800, 600)


def client_geometry(x, window):
    """(left, top, width, height) of the window's client area on the screen."""
    info = x.tool("xwininfo", "-id", str(window))
    value = {key: int(number) for key, number in
             re.findall(r"(Absolute upper-left X|Absolute upper-left Y|Width|Height):\s+(-?\d+)",
                        info)}
    return (value["Absolute upper-left X"], value["Absolute upper-left Y"], value["Width"],
            value["Height"])


def frame_extents(x, window):
    """(left, right, top, bottom) that the window manager put around the window, or None."""
    found = re.search(r"=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+)",
                      x.tool("xprop", "-id", str(window), "_NET_FRAME_EXTENTS", check=False))
    return tuple(int(n) for n in found.groups()) if found else None


def outer_geometry(x, window):
    left, top, width, height = client_geometry(x, window)
    extents = frame_extents(x, window) or (0, 0, 0, 0)
    return (left - extents[0], top - extents[2], width + extents[0] + extents[1],
            height + extents[2] + extents[3])


@unittest.skipUnless(shutil.which("openbox"), "needs openbox, the window manager it runs under")
class UnderAWindowManager(TableTestCase):
    def setUp(self):
        super().setUp()
        # Without a session manager to talk to: otherwise a second start may quit at once.
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.x.env(),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        managed = wait_until(lambda: "window id" in self.x.tool(
            "xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check=False), timeout=10)
        self.assertTrue(managed, "openbox did not take the screen")

    def tearDown(self):
        self.wm.terminate()
        try:
            self.wm.wait(10)
        except subprocess.TimeoutExpired:
            self.wm.kill()
        super().tearDown()

    def framed(self, table):
        self.assertTrue(wait_until(lambda: frame_extents(self.x, table.window), timeout=10),
                        "the window manager framed nothing")
        wait_until(lambda: outer_geometry(self.x, table.window) == OUTER, timeout=5)

    def test_outer_size_with_title_bar_and_frame_is_800_by_600_at_its_place(self):
        table = self.start_table()
        self.framed(table)
        extents = frame_extents(self.x, table.window)
        self.assertNotEqual(extents, (0, 0, 0, 0))
        self.assertEqual(outer_geometry(self.x, table.window), OUTER)
        left, right, top, bottom = extents
        self.assertEqual(client_geometry(self.x, table.window)[2:],
                         (800 - left - right, 600 - top - bottom))

    def test_a_size_the_user_gives_the_window_later_is_kept(self):
        table = self.start_table()
        self.framed(table)
        self.x.tool("xdotool", "windowsize", "--sync", str(table.window), "700", "500")
        self.x.tool("xdotool", "windowmove", "--sync", str(table.window), "50", "60")
        # The window has handled all of that once it answers "Client" with its prompt.
        table.click(CLIENT_BUTTON)
        self.assertIsNotNone(table.wait_dialog("IP Address"))
        self.assertEqual(client_geometry(self.x, table.window)[2:], (700, 500))


class WithoutAWindowManager(TableTestCase):
    def test_client_area_is_800_by_600_at_its_place(self):
        table = self.start_table()
        # Nothing frames it: activation comes from the test, and the size stays as laid out.
        table.click(CLIENT_BUTTON)
        self.assertIsNotNone(table.wait_dialog("IP Address"))
        self.assertIsNone(frame_extents(self.x, table.window))
        self.assertEqual(client_geometry(self.x, table.window), OUTER)


if __name__ == "__main__":
    unittest.main()

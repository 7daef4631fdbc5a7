"""The game table as a screen reader sees it: names and roles in the AT-SPI tree, a relayed
chat line announced as inserted text and readable in the log, and the lines and the caption a
player does not look for shown as notifications."""

import json
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import SERVER_BUTTON, TableTestCase, wait_until  # noqa: E402

# The window's table of flood announcements: up to this many lines a second are told one by
# one, the rest of that second as a count.
LINES_PER_SECOND = 3

READER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "atspi_reader.py")
# Debian's python3 carries the AT-SPI bindings; the one running the tests may not.
SYSTEM_PYTHON = "/usr/bin/python3"

# Every named node of the window, depth first, with its role.
NAMED = [
    ("Vardis", "frame"),
    ("Game table", "panel"),
    ("Chat", "panel"),
    ("Chat input", "text"),
    ("Chat log", "text"),
    ("Server", "push button"),
    ("Client", "push button"),
    ("Player 1 area", "panel"),
    ("Player 2 area", "panel"),
    ("Player 3 area", "panel"),
    ("Player 4 area", "panel"),
    ("Board area 1", "panel"),
    ("Board area 2", "panel"),
    # The caption shown comes first in the name: what a user sees is what they can say.
    ("サイコロとか, dice area", "label"),
]


def walk(node):
    yield node
    for child in node["children"]:
        yield from walk(child)


class SessionBus:
    """A private D-Bus session; the accessibility bus starts on it when first asked for."""

    def __init__(self, env, address=None):
        # Its own process group, so that the buses it starts end with it. The test's runtime
        # folder is where the accessibility bus puts its socket, which a shared one would let
        # another run's bus take over. An address on a path reaches programs in other network
        # namespaces; the default one is abstract, kept inside this one.
        args = ["dbus-daemon", "--session", "--nofork", "--print-address=1"]
        if address:
            args.append(f"--address={address}")
        self.process = subprocess.Popen(
            args, env=env,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        self.address = self.process.stdout.readline().strip()
        if not self.address:
            self.stop()
            raise RuntimeError("dbus-daemon did not start")

    def stop(self):
        try:
            os.killpg(self.process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.process.wait(10)
        self.process.stdout.close()


@unittest.skipUnless(os.access(SYSTEM_PYTHON, os.X_OK), "no system python3 with AT-SPI")
class Accessibility(TableTestCase):
    def setUp(self):
        super().setUp()
        self.bus = SessionBus(self.x.env())
        self.addCleanup(self.bus.stop)
        self.env = dict(self.x.env(), DBUS_SESSION_BUS_ADDRESS=self.bus.address)
        self.table = None

    def start(self):
        self.table = self.start_table(extra_env={
            "DBUS_SESSION_BUS_ADDRESS": self.bus.address,
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
        })

    def read(self, *args, timeout=60):
        result = subprocess.run([SYSTEM_PYTHON, READER, *args], env=self.env,
                                capture_output=True, text=True, timeout=timeout)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return json.loads(result.stdout)

    def listen(self, *args):
        listener = subprocess.Popen([SYSTEM_PYTHON, READER, *args], env=self.env,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        def end():
            if listener.poll() is None:
                listener.kill()
            listener.communicate()
        self.addCleanup(end)
        self.assertEqual(json.loads(listener.stdout.readline()), {"ready": True})
        return listener

    def heard(self, listener):
        out, err = listener.communicate(timeout=90)
        self.assertEqual(listener.returncode, 0, out + err)
        return json.loads(out)

    def tree(self):
        return self.read("tree", str(self.table.process.pid))

    def test_every_control_and_area_has_a_name_and_role(self):
        self.start()
        nodes = list(walk(self.tree()))
        named = [(node["name"], node["role"]) for node in nodes[1:] if node["name"]]
        self.assertEqual(named, NAMED)
        # What has no name only holds others: layout fillers and the log's scroll bars.
        unnamed = {node["role"] for node in nodes[1:] if not node["name"]}
        self.assertLessEqual(unnamed, {"filler", "scroll bar"})

    def test_relayed_line_is_announced_and_readable_in_the_log(self):
        self.start()
        line = "読めますか, can you read this?"
        listener = subprocess.Popen(
            [SYSTEM_PYTHON, READER, "insert", str(self.table.process.pid), "Chat log", line,
             "30"],
            env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertEqual(json.loads(listener.stdout.readline()), {"ready": True})
            self.table.click(SERVER_BUTTON)
            self.assertTrue(wait_until(lambda: self.table.caption() == "Vardis - Server"))
            self.table.say(line)
            out, err = listener.communicate(timeout=60)
        finally:
            if listener.poll() is None:
                listener.kill()
                listener.communicate()
        # Typing (here: pasting) the line into the input is announced too; the log's own
        # insertion is the relayed line coming back.
        events = json.loads(out)["events"]
        announced = [e for e in events if e["source"] == "Chat log" and line in e["text"]]
        self.assertTrue(announced, out + err)
        self.assertEqual(announced[0]["role"], "text")

        log = next(node for node in walk(self.tree()) if node["name"] == "Chat log")
        self.assertEqual(log["text"].split("\n")[6], line)

    def test_lines_and_the_role_are_announced_once_each(self):
        own = "自分の行, my own line"
        theirs = "相手の行, a peer's line"
        # Listening before the window starts: it learns of the listener as it starts, rather
        # than some time after the listener is told it is registered.
        listener = self.listen("shown", "0", theirs, "60")
        self.start()
        self.table.click(SERVER_BUTTON)
        self.assertTrue(wait_until(lambda: self.table.caption() == "Vardis - Server"))
        peer = self.peer()
        self.table.say(own)
        self.assertTrue(peer.wait_for(len(own.encode("shift_jis"))))
        peer.send(theirs.encode("shift_jis"))
        result = self.heard(listener)
        notifications = [e["name"] for e in result["shown"] if e["role"] == "notification"]
        self.assertEqual(notifications, ["Vardis - Server", own, theirs], result)
        # Told, not focused: the player goes on typing where they were.
        self.assertEqual(result["focus"], "Chat input")

    def test_a_flood_is_told_as_a_count(self):
        lines = [f"line {i}" for i in range(100)]
        # The caption is told too, as one more.
        listener = self.listen("told", "0", str(len(lines) + 1), "60")
        self.start()
        self.table.click(SERVER_BUTTON)
        self.assertTrue(wait_until(lambda: self.table.caption() == "Vardis - Server"))
        peer = self.peer()
        peer.send("\n".join(lines).encode())
        result = self.heard(listener)
        told = [e["name"] for e in result["shown"] if e["role"] == "notification"]
        self.assertEqual(told[:1], ["Vardis - Server"], told)
        told = told[1:]
        # However the lines came in chunks and seconds, each is told once, alone or in a count,
        # and most go in counts.
        one_by_one = [name for name in told if name.startswith("line ")]
        counts = [int(name.split()[0]) for name in told if name.endswith(" new lines")]
        self.assertEqual(len(one_by_one) + len(counts), len(told), told)
        self.assertEqual(len(one_by_one) + sum(counts), len(lines), told)
        self.assertEqual(one_by_one[:LINES_PER_SECOND], lines[:LINES_PER_SECOND], told)
        self.assertLess(len(told), 20, told)


if __name__ == "__main__":
    unittest.main()

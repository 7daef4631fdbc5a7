"""The chat as a blind player hears it: Orca itself beside the window, speaking through
speech-dispatcher into a null sound device, and what it says read from its debug output."""

import os
import pty
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import tty
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import TableTestCase, wait_until  # noqa: E402
from test_accessibility import SessionBus  # noqa: E402

SPEECH_CONFIG = """AudioOutputMethod "alsa"
DefaultModule espeak-ng
AddModule "espeak-ng" "sd_espeak-ng" "espeak-ng.conf"
"""
# Orca's line: the utterance in quotes, then the voice it used.
UTTERANCE = re.compile(r"SPEECH OUTPUT: '(.*?)'(?: voice=\w+)?(?=[{\[]|$)")
ASOUNDRC = "pcm.!default { type null }\n"


def missing_programs():
    return [p for p in ("orca", "speech-dispatcher", "unshare") if shutil.which(p) is None]


class Orca:
    """Orca in a PID namespace of its own, since it refuses to start beside another Orca of the
    same user, with a private home and runtime folder. Its debug output goes to a terminal,
    where Python writes line by line, and is read all the time."""

    def __init__(self, env):
        self.home = tempfile.mkdtemp(prefix="vardis-orca-")
        runtime = os.path.join(self.home, "runtime")
        os.mkdir(runtime, 0o700)
        os.makedirs(os.path.join(self.home, ".config", "speech-dispatcher"))
        with open(os.path.join(self.home, ".config", "speech-dispatcher", "speechd.conf"),
                  "w") as file:
            file.write(SPEECH_CONFIG)
        with open(os.path.join(self.home, ".asoundrc"), "w") as file:
            file.write(ASOUNDRC)
        self.env = dict(env, HOME=self.home, XDG_RUNTIME_DIR=runtime,
                        XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                        XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
                        XDG_CACHE_HOME=os.path.join(self.home, ".cache"))
        self.master, slave = pty.openpty()
        tty.setraw(slave)
        self.lines = []
        self.lock = threading.Lock()
        prefix = [] if os.geteuid() == 0 else ["--user", "--map-root-user"]
        self.process = subprocess.Popen(
            ["unshare", *prefix, "--pid", "--fork", "--mount-proc", "--kill-child",
             "orca", "--debug-file", os.ttyname(slave)],
            env=self.env, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
        os.close(slave)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        pending = b""
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                break
            if not chunk:
                break
            pending += chunk
            *whole, pending = pending.split(b"\n")
            with self.lock:
                self.lines.extend(line.decode("utf-8", "replace").rstrip("\r") for line in whole)

    def spoken(self):
        """What Orca said so far, one utterance a line."""
        with self.lock:
            lines = list(self.lines)
        return [m.group(1) for m in map(UTTERANCE.search, lines) if m]

    def log(self, limit=200):
        with self.lock:
            return "\n".join(self.lines[-limit:])

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(20)
        self.reader.join(20)
        os.close(self.master)
        shutil.rmtree(self.home, ignore_errors=True)


@unittest.skipIf(missing_programs(), f"needs {', '.join(missing_programs())}")
class ScreenReader(TableTestCase):
    def setUp(self):
        super().setUp()
        self.bus = SessionBus(self.x.env())
        self.addCleanup(self.bus.stop)
        self.table = self.start_table(extra_env={
            "DBUS_SESSION_BUS_ADDRESS": self.bus.address,
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
        })
        self.orca = Orca(dict(self.x.env(), DBUS_SESSION_BUS_ADDRESS=self.bus.address))
        self.addCleanup(self.orca.stop)
        # Orca is ready once it has spoken: it greets, then follows the focus.
        if not wait_until(lambda: self.orca.spoken() or self.orca.process.poll() is not None,
                          timeout=60) or self.orca.process.poll() is not None:
            self.skipTest(f"Orca did not start: {self.orca.log(40)}")

    def hears(self, text, timeout=60):
        return wait_until(lambda: any(text in said for said in self.orca.spoken()),
                          timeout=timeout)

    def assertHears(self, text, timeout=60):
        self.assertTrue(self.hears(text, timeout),
                        f"Orca never said {text!r}; it said:\n" + "\n".join(self.orca.spoken()))

    def test_orca_speaks_the_role_own_and_peer_lines_and_a_flood_count(self):
        # From the keyboard, as a blind player goes: the window is focused once, a draft is
        # typed, Tab and Space press "Server", Shift+Tab comes back to the draft, selected.
        self.table.focus()
        self.assertHears("Chat input")
        own = "hello"
        self.table.paste(own)
        self.table.key("Tab")
        self.assertHears("Server push button")
        self.table.key("space")
        self.assertHears("Vardis - Server")
        peer = self.peer()
        self.assertTrue(wait_until(self.table.joined))
        self.table.key("shift+Tab")
        self.assertHears(f"{own} selected")
        self.table.key("Return")
        self.assertTrue(peer.wait_for(len(own)))
        self.assertHears(f"notification {own}")
        theirs = "こんにちは、相手です"
        peer.send(theirs.encode("shift_jis"))
        self.assertHears(f"notification {theirs}")
        peer.send("\n".join(f"flood {i}" for i in range(100)).encode())
        self.assertHears(" new lines")
        said = self.orca.spoken()
        print("\nOrca said:\n" + "\n".join(said), file=sys.stderr)
        # The caption and each line once, and the flood mostly as counts rather than a
        # hundred utterances.
        self.assertEqual(sum("Vardis - Server" in s for s in said), 1, said)
        self.assertEqual(said.count(f"notification {own}."), 1, said)
        self.assertEqual(said.count(f"notification {theirs}."), 1, said)
        self.assertLess(sum("flood " in s for s in said), 20, said)

if __name__ == "__main__":
    unittest.main()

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
import time
import tty
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import hostlist  # noqa: E402
import lan  # noqa: E402
import mdns  # noqa: E402
from harness import Helper, TableTestCase, wait_until  # noqa: E402
from hostlist import PROMPT  # noqa: E402
from test_accessibility import SessionBus  # noqa: E402

RELAY = os.environ.get("VARDIS_RELAY", "vardis-relay")
# "N new lines": what the window says of the lines of a second it did not tell one by one.
COUNT = re.compile(r"(\d+) new lines")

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

    def line_count(self):
        with self.lock:
            return len(self.lines)

    def events_received(self, since, *objects):
        """How many object events Orca received since its line since about an object that
        reads as one of objects ("text | Chat log", "scroll bar | ")."""
        with self.lock:
            lines = self.lines[since:]
        return sum(1 for line in lines if "EVENT MANAGER: object:" in line and " for [" in line
                   and any(f"[{o}]" in line.split(" in [")[0] for o in objects))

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


def lines_told(said, prefix):
    """How many of the lines starting with prefix were spoken, one by one or in counts."""
    alone = sum(1 for s in said if s.startswith(f"notification {prefix}"))
    counted = sum(int(m.group(1)) for m in map(COUNT.search, said) if m)
    return alone + counted


def staying(relay):
    """The peers vardis-relay logged as joined and not as left, "address port N" each."""
    joined = re.findall(r"(\S+ port \d+) joined", relay.log())
    left = set(re.findall(r"(\S+ port \d+) left", relay.log()))
    return [peer for peer in joined if peer not in left]


class OrcaTestCase(TableTestCase):
    """Orca beside the tables, on a session bus it shares with them."""

    def start_orca(self, env):
        self.orca = Orca(env)
        self.addCleanup(self.orca.stop)
        self.addCleanup(lambda: self.failed() and print(
            "\n--- Orca, newest last ---\n" + self.orca.log(300)))
        # Orca is ready once it has spoken: it greets, then follows the focus.
        if not wait_until(lambda: self.orca.spoken() or self.orca.process.poll() is not None,
                          timeout=60) or self.orca.process.poll() is not None:
            self.skipTest(f"Orca did not start: {self.orca.log(40)}")

    def mark(self):
        """Where what Orca says from now on begins."""
        return len(self.orca.spoken())

    def hears(self, text, timeout=60, since=0):
        return wait_until(lambda: any(text in said for said in self.orca.spoken()[since:]),
                          timeout=timeout)

    def assertHears(self, text, timeout=60, since=0):
        if self.hears(text, timeout, since):
            return
        said = self.orca.spoken()
        self.fail(f"Orca never said {text!r}; it said:\n" + "\n".join(said[since:]) +
                  "\n(before that:\n" + "\n".join(said[max(0, since - 20):since]) + ")")

    def start_table_under_orca(self):
        """A table and Orca on a session bus of their own."""
        self.bus = SessionBus(self.x.env())
        self.addCleanup(self.bus.stop)
        table = self.start_table(extra_env={
            "DBUS_SESSION_BUS_ADDRESS": self.bus.address,
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
        })
        self.start_orca(dict(self.x.env(), DBUS_SESSION_BUS_ADDRESS=self.bus.address))
        return table

    def show_said(self, title, since=0):
        print(f"\n{title}, Orca said:\n" + "\n".join(self.orca.spoken()[since:]),
              file=sys.stderr)


@unittest.skipIf(missing_programs(), f"needs {', '.join(missing_programs())}")
class ScreenReader(OrcaTestCase):
    def setUp(self):
        super().setUp()
        self.table = self.start_table_under_orca()

    def host(self):
        """A table hosting by keyboard, with a peer joined to it."""
        self.table.focus()
        self.assertHears("Chat input")
        self.table.key("Tab")
        self.assertHears("Server push button")
        self.table.key("space")
        self.assertHears("Vardis - Server")
        peer = self.peer()
        self.assertTrue(wait_until(self.table.joined))
        return peer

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
        self.show_said("Role, lines and a flood in one chunk")
        # The caption and each line once, and the flood mostly as counts rather than a
        # hundred utterances.
        self.assertEqual(sum("Vardis - Server" in s for s in said), 1, said)
        self.assertEqual(said.count(f"notification {own}."), 1, said)
        self.assertEqual(said.count(f"notification {theirs}."), 1, said)
        self.assertLess(sum("flood " in s for s in said), 20, said)

    def burst(self, count):
        """count lines from a peer in one second, each its own send, with a line break so that
        lines a read takes together still count one by one: told as their first lines and
        counts, each line once."""
        peer = self.host()
        since = self.mark()
        since_line = self.orca.line_count()
        prefix = f"burst{count} "
        started = time.monotonic()
        for i in range(count):
            peer.send(f"{prefix}{i}\n".encode())
            pause = started + (i + 1) / count - time.monotonic()
            if pause > 0:
                time.sleep(pause)
        sent_in = time.monotonic() - started
        self.assertTrue(wait_until(
            lambda: lines_told(self.orca.spoken()[since:], prefix) >= count,
            timeout=60), "\n".join(self.orca.spoken()[since:]))
        said = self.orca.spoken()[since:]
        self.show_said(f"{count} lines sent in {sent_in:.2f} s", since)
        print(f"events about the chat log Orca received: "
              f"{self.orca.events_received(since_line, 'text | Chat log', 'scroll bar | ')}",
              file=sys.stderr)
        self.assertIn(f"notification {prefix}0.", said)
        self.assertTrue(any(COUNT.search(s) for s in said), said)
        self.assertEqual(lines_told(said, prefix), count, said)
        self.assertNotIn("due to flood", self.orca.log(1000000))

    def test_100_lines_in_one_second_are_spoken_as_their_first_lines_and_a_count(self):
        self.burst(100)

    def test_1000_lines_in_one_second_are_spoken_as_their_first_lines_and_a_count(self):
        self.burst(1000)


@unittest.skipIf(missing_programs(), f"needs {', '.join(missing_programs())}")
class JoiningTable(OrcaTestCase):
    """A player's table and vardis-relay as the host, on the test's own network."""

    def setUp(self):
        super().setUp()
        self.player = self.start_table_under_orca()

    def start_relay(self):
        relay = Helper("vardis-relay", [RELAY, "--listen", "127.0.0.1", "--no-announce"],
                       stdin=subprocess.DEVNULL)
        self.addCleanup(relay.release)
        self.addCleanup(relay.stop)
        self.assertTrue(wait_until(lambda: "listening on" in relay.log()
                                   or relay.process.poll() is not None, timeout=20)
                        and relay.process.poll() is None, relay.log())
        return relay

    def press_client(self, from_input=True):
        """Space on "Client", first reached with Tab from the chat input; the prompt's field is
        heard."""
        since = self.mark()
        if from_input:
            self.player.key("Tab", "Tab")
            self.assertHears("Client push button", since=since)
        self.player.key("space")
        self.assertTrue(self.player.wait_dialog(PROMPT))
        self.assertHears("IP Address", since=since)

    def test_a_join_a_failure_and_a_host_that_leaves_are_heard(self):
        self.player.focus()
        self.assertHears("Chat input")

        # Nobody listens: the dialog is read as it opens.
        self.press_client()
        since = self.mark()
        self.player.key("Return")
        self.assertHears("Socket Error: 10061, Try again.", since=since)
        self.assertNotIn("Joined", " ".join(self.orca.spoken()[since:]))
        self.player.key("Return")
        self.assertTrue(wait_until(lambda: not self.player.dialogs("エラー")))

        # The focus is back on "Client".
        relay = self.start_relay()
        self.press_client(from_input=False)
        since = self.mark()
        self.player.key("Return")
        self.assertHears("Joined 127.0.0.1.", since=since)
        self.assertTrue(wait_until(self.player.joined))
        # Without a window manager nobody gives the window the focus back from the prompt.
        since = self.mark()
        self.player.focus()
        self.assertHears("Client push button", since=since)

        # The host leaves: the table is told at once.
        since = self.mark()
        left = time.monotonic()
        relay.process.send_signal(signal.SIGTERM)
        self.assertHears("The host closed the chat.", since=since)
        told_after = time.monotonic() - left
        print(f"\nthe host's close told after {told_after:.2f} s", file=sys.stderr)
        self.assertLess(told_after, 2.0)
        self.assertTrue(wait_until(lambda: not self.player.joined()))

        # A line sent now brings the dialog, and stays.
        line = "still there?"
        since = self.mark()
        self.player.key("Tab")
        self.assertHears("Chat input", since=since)
        self.player.paste(line)
        since = self.mark()
        self.player.key("Return")
        self.assertHears("Socket Error: 10057, Try again.", since=since)
        self.assertEqual(self.player.dismiss("エラー"), "Socket Error: 10057, Try again.")
        self.assertEqual(self.player.input_text(), line)
        self.assertEqual(self.player.dialogs("エラー"), [])
        self.show_said("A failure, a join and the host leaving")


@unittest.skipIf(missing_programs(), f"needs {', '.join(missing_programs())}")
class HostList(OrcaTestCase):
    """The prompt's list of relay hosts on simulated hosts (mdns.py), heard with Orca."""

    def setUp(self):
        reason = hostlist.unavailable()
        if reason:
            self.skipTest(reason)
        self.lan = lan.Lan(3)
        self.addCleanup(self.lan.remove)
        self.responders = mdns.start_responders(self.lan, 3)
        self.addCleanup(lambda: [responder.stop() for responder in self.responders])
        super().setUp()
        self.session = hostlist.Session(self.x)
        self.addCleanup(self.session.stop)
        self.player = self.start_table(netns=self.lan.hosts[2],
                                       extra_env=self.session.table_env(self.responders[2]))
        self.start_orca(self.session.env)

    def relay(self, index):
        relay = self.responders[index].start("vardis-relay", RELAY)
        self.addCleanup(relay.release)
        self.addCleanup(relay.stop)
        self.assertTrue(wait_until(lambda: "announced on the LAN" in relay.log()
                                   or relay.process.poll() is not None, timeout=20)
                        and relay.process.poll() is None, relay.log())
        return relay

    def open_prompt(self, rows):
        """"Client" by keyboard, once the prompt lists rows."""
        self.player.focus()
        since = self.mark()
        self.player.key("Tab", "Tab")
        self.assertHears("Client push button", since=since)
        since = self.mark()
        self.player.key("space")
        self.assertTrue(self.player.wait_dialog(PROMPT))
        # The field, named, holding the first host found.
        self.assertHears(f"IP Address text", since=since)
        self.assertHears(f"{self.lan.address(0)} selected", since=since)
        watcher = self.session.watch(self.player, rows, 10)
        self.addCleanup(watcher.stop)
        self.assertTrue(watcher.result()["done"])

    def test_rows_are_heard_with_down_and_up_and_enter_joins_the_one_heard(self):
        first, second = self.relay(0), self.relay(1)
        rows = [hostlist.row(self.lan, 0), hostlist.row(self.lan, 1)]
        self.open_prompt(rows)
        since = self.mark()
        self.player.key("Tab")
        self.assertHears(f"{rows[0]}", since=since)
        since = self.mark()
        self.player.key("Down")
        self.assertHears(f"{rows[1]}", since=since)
        since = self.mark()
        self.player.key("Up")
        self.assertHears(f"{rows[0]}", since=since)
        self.player.key("Down")
        since = self.mark()
        self.player.key("Return")
        self.assertHears(f"Joined {self.lan.address(1)}.", since=since)
        # The prompt asks each host as it opens, a connection that leaves at once: the join is
        # the one that stays.
        self.assertTrue(wait_until(lambda: staying(second), timeout=10), second.log())
        self.assertTrue(wait_until(lambda: not staying(first), timeout=10), first.log())
        self.show_said("Two hosts listed")

    def test_with_one_host_found_enter_in_the_untouched_prompt_joins_it(self):
        relay = self.relay(0)
        self.open_prompt([hostlist.row(self.lan, 0)])
        since = self.mark()
        self.player.key("Return")
        self.assertHears(f"Joined {self.lan.address(0)}.", since=since)
        self.assertTrue(wait_until(lambda: staying(relay), timeout=10), relay.log())
        self.show_said("One host listed")


if __name__ == "__main__":
    unittest.main()

"""End-to-end tests of the real game table under Xvfb, driven as a person drives it."""

import os
import random
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import (CLIENT_BUTTON, SERVER_BUTTON, Table, TableTestCase, Xvfb,  # noqa: E402
                     port_free, wait_until)

PROGRAM = os.environ.get("VARDIS", "vardis")
PORT = 10000
FRESH = ["", "", " ", "", "", ""]


def chat_lines(table):
    """The lines that arrived below the six pre-filled ones (the caret's empty line dropped)."""
    lines = table.log_lines()
    if lines is None:
        return None
    if lines and lines[-1] == "":
        lines = lines[:-1]
    return lines[len(FRESH):]


class RawPeer:
    def __init__(self, port=PORT):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.setblocking(False)
        self.received = b""

    def send(self, data):
        self.sock.setblocking(True)
        self.sock.sendall(data)
        self.sock.setblocking(False)

    def drain(self):
        while True:
            try:
                chunk = self.sock.recv(1 << 20)
            except BlockingIOError:
                return self.received
            if not chunk:
                return self.received
            self.received += chunk

    def wait_for(self, size, timeout=20):
        return wait_until(lambda: len(self.drain()) >= size, timeout=timeout)

    def reset(self):
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
        self.sock.close()

    def close(self):
        self.sock.close()


@unittest.skipUnless(port_free(PORT), f"port {PORT}, the game's fixed port, is taken here")
class GameTableSession(unittest.TestCase):
    """A relay host and three players on this machine."""

    @classmethod
    def setUpClass(cls):
        cls.x = Xvfb()
        cls.tables = []

    @classmethod
    def tearDownClass(cls):
        for table in cls.tables:
            table.kill()
        cls.x.stop()

    def start_table(self):
        table = Table(self.x, PROGRAM)
        self.tables.append(table)
        return table

    def test_four_players_chat_and_everything_survives_bad_peers(self):
        host = self.start_table()
        self.assertEqual(host.caption(), "Vardis")
        host.click(SERVER_BUTTON)
        self.assertTrue(wait_until(lambda: host.caption() == "Vardis - Server"))

        players = []
        for _ in range(3):
            player = self.start_table()
            player.click(CLIENT_BUTTON)
            player.answer_prompt()  # the default, 127.0.0.1
            self.assertTrue(wait_until(lambda: player.caption() == "Vardis - Client"))
            players.append(player)
        everyone = [host] + players

        said = []
        for speaker, line in zip(everyone + [players[0]],
                                 ["hello from the host", "こんにちは", "<b>not bold</b> & co",
                                  "ready?", "  spaced  "]):
            time.sleep(0.3)  # each its own chunk
            speaker.say(line)
            said.append(line)
            for table in everyone:
                self.assertTrue(wait_until(lambda: chat_lines(table) == said, timeout=10),
                                f"{chat_lines(table)} != {said}")

        # Bad peers: a reset, a flood of random bytes, a peer that stops reading while 10 MB
        # flow between two others.
        RawPeer().reset()
        flood = RawPeer()
        noise = random.Random(7)
        for _ in range(20):
            flood.send(bytes(noise.randrange(256) for _ in range(4096)))
        flood.send(b"x" * 200_000)
        # Echoed back whole: the relay has passed all of it on.
        self.assertTrue(flood.wait_for(20 * 4096 + 200_000))
        stalled = RawPeer()
        stalled.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sender, reader = RawPeer(), RawPeer()
        time.sleep(0.5)
        payload = b"".join(b"%08d" % i + b"r" * 55 + b"\n" for i in range(160_000))
        # As fast as it goes: the windows show every line of it too, and the relay holds the
        # sender back to the pace of the slowest window rather than cut that window off.
        sent = 0
        deadline = time.monotonic() + 120
        while sent < len(payload) and time.monotonic() < deadline:
            try:
                sent += sender.sock.send(payload[sent:sent + (1 << 16)])
            except BlockingIOError:
                time.sleep(0.001)
            for peer in (reader, sender, flood):
                peer.drain()
        self.assertEqual(sent, len(payload))
        self.assertTrue(reader.wait_for(len(payload), timeout=60))
        self.assertEqual(reader.drain(), payload)

        # The host's application error box reports the reset and the stalled peer.
        self.assertTrue(host.wait_dialog("vardis"))
        boxes = set()
        while host.dialogs("vardis"):
            boxes.update(host.dialogs("vardis"))
            host.dismiss("vardis")
        self.assertEqual(len(boxes), 2, "a box for the reset peer and one for the stalled one")
        for table in everyone:
            self.assertIsNone(table.process.poll(), "a table died")
            self.assertTrue(table.answers(timeout=1.0), "a table does not answer within 1 s")
            self.assertLess(table.resident_kib(), 600_000)

        # Chat still works for everyone after all of that.
        for peer in (flood, stalled, sender, reader):
            peer.close()
        # The windows may still be showing the last of the 10 MB: wait until each answers.
        # Peers closed with unread bytes reset their streams: the host reports those too.
        time.sleep(1)
        while host.dialogs("vardis"):
            host.dismiss("vardis")
        for table in everyone:
            self.assertTrue(wait_until(lambda: table.answers(timeout=1.0), timeout=30))
            table.clear_log()
        time.sleep(0.5)
        players[1].say("still here")
        for table in everyone:
            self.assertTrue(wait_until(lambda: table.log_lines() == ["still here", ""],
                                       timeout=30), repr((table.log_lines() or [])[:5]))

        # The relay host closes: players see nothing, and "Client" asks again.
        self.assertEqual(host.close(), 0)
        time.sleep(1)
        for player in players:
            self.assertFalse(player.dialogs("エラー"))
            player.click(CLIENT_BUTTON)
            self.assertTrue(player.wait_dialog("IP Address"))
            player.key("Escape")
            # Nothing listens now: the attempt to 127.0.0.1 fails with the error dialog.
            self.assertTrue(player.dismiss("エラー"))
            self.assertEqual(player.close(), 0)


@unittest.skipUnless(port_free(PORT), f"port {PORT}, the game's fixed port, is taken here")
class GameTableFailures(TableTestCase):
    def test_nobody_listening_shows_the_error_dialog_and_client_works_again(self):
        table = self.start_table()
        table.click(CLIENT_BUTTON)
        table.answer_prompt("127.0.0.1")
        self.assertTrue(table.dismiss("エラー"))
        self.assertEqual(table.caption(), "Vardis - Client")
        table.click(CLIENT_BUTTON)
        self.assertTrue(table.wait_dialog("IP Address"))
        table.key("Escape")
        self.assertTrue(table.dismiss("エラー"))
        self.assertEqual(table.close(), 0)

    def test_second_relay_host_on_this_machine_gets_the_error_box(self):
        first = self.start_table()
        first.click(SERVER_BUTTON)
        self.assertTrue(wait_until(lambda: first.caption() == "Vardis - Server"))
        second = self.start_table()
        second.click(SERVER_BUTTON)
        self.assertTrue(second.dismiss("vardis"))
        self.assertEqual(second.caption(), "Vardis")
        self.assertEqual(first.close(), 0)
        second.click(SERVER_BUTTON)
        self.assertTrue(wait_until(lambda: second.caption() == "Vardis - Server"))
        self.assertEqual(second.close(), 0)

    def test_closing_an_idle_table_exits_with_zero(self):
        table = self.start_table()
        self.assertEqual(table.close(), 0)


if __name__ == "__main__":
    unittest.main()

"""End-to-end tests of the real game table under Xvfb, driven as a person drives it."""

import os
import random
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import CLIENT_BUTTON, SERVER_BUTTON, TableTestCase, wait_until  # noqa: E402

RESET_BOX = "非同期ソケットエラー 10054."
STALLED_BOX_END = "(10055) [API 'send']."
REFUSED_DIALOG = "Socket Error: 10061, Try again."


class GameTableSession(TableTestCase):
    """A relay host and three players on this machine."""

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
        self.assertTrue(wait_until(lambda: host.relay_connections() == 4))

        # Each line is seen everywhere before the next is typed: each is its own chunk.
        said = []
        for speaker, line in zip(everyone + [players[0]],
                                 ["hello from the host", "こんにちは", "<b>not bold</b> & co",
                                  "ready?", "  spaced  "]):
            speaker.say(line)
            said.append(line)
            for table in everyone:
                self.assertTrue(wait_until(lambda: table.chat_lines() == said, timeout=10),
                                f"{table.chat_lines()} != {said}")

        # Bad peers: a reset, a flood of random bytes, a peer that stops reading while 10 MB
        # flow between two others. Every peer but the stalled one is read all the time.
        self.peer(pumped=False).reset()
        self.assertEqual(host.dismiss("vardis"), RESET_BOX)
        flood = self.peer()
        noise = random.Random(7)
        flooded = b"".join(bytes(noise.randrange(256) for _ in range(4096)) for _ in range(20))
        flooded += b"x" * 200_000
        flood.send(flooded)
        # Echoed back whole: the relay has passed all of it on.
        self.assertTrue(flood.wait_for(len(flooded)))
        stalled = self.peer(pumped=False, receive_buffer=4096)
        sender, reader = self.peer(), self.peer()
        self.assertTrue(wait_until(lambda: host.relay_connections() == 8))
        payload = b"".join(b"%08d" % i + b"r" * 55 + b"\n" for i in range(160_000))
        # As fast as it goes: the windows show every line of it too, each at its own pace, and
        # the relay keeps for each what it has not taken yet rather than cut that window off.
        sender.send(payload)
        self.assertTrue(reader.wait_for(len(payload), timeout=120))
        self.assertTrue(sender.wait_for(len(payload), timeout=60))
        self.assertTrue(flood.wait_for(len(flooded) + len(payload), timeout=60))
        self.assertEqual(reader.received(), payload)
        self.assertEqual(sender.received(), payload)
        self.assertEqual(flood.received(), flooded + payload)

        # Only the stalled peer was cut off, and the host's box says why.
        box = host.dismiss("vardis", timeout=30)
        self.assertIsNotNone(box, "no box for the stalled peer")
        self.assertTrue(box.endswith(STALLED_BOX_END), box)
        self.assertTrue(stalled.read_to_end(timeout=30), "the stalled peer's stream goes on")
        self.assertTrue(payload.startswith(stalled.received()))
        self.assertLess(len(stalled.received()), len(payload))
        for peer in (flood, sender, reader):
            self.assertTrue(peer.finish(), "the relay did not close a finished stream")
        self.assertTrue(wait_until(lambda: host.relay_connections() == 4),
                        f"{host.tcp_sockets()}, {len(host.dialogs('vardis'))} boxes open")

        for table in everyone:
            self.assertIsNone(table.process.poll(), "a table died")
            self.assertLess(table.resident_kib(), 600_000)
        # The windows may still be showing the last of the 10 MB: wait until each answers.
        # A box left open on any table would keep it from answering.
        for table in everyone:
            self.assertTrue(wait_until(lambda: table.answers(timeout=1.0), timeout=60),
                            "a table does not answer within 1 s")
            table.clear_log()
        self.assertEqual(host.dialogs("vardis"), [])

        # Chat still works for everyone after all of that. What is still on its way of the
        # 10 MB comes before the new line: the line is last, once.
        players[1].say("still here")
        for table in everyone:
            self.assertTrue(wait_until(lambda: (table.log_lines() or [])[-2:]
                                       == ["still here", ""], timeout=60),
                            repr((table.log_lines() or [])[-5:]))
            self.assertEqual(table.log_lines().count("still here"), 1)

        # The relay host closes: players see nothing, and "Client" asks again.
        self.assertEqual(host.close(), 0)
        for player in players:
            self.assertTrue(wait_until(lambda: not player.joined(), timeout=10))
            self.assertTrue(player.answers(timeout=1.0), "a box opened on a player")
            self.assertEqual(player.dialogs("エラー"), [])
            player.click(CLIENT_BUTTON)
            self.assertTrue(player.wait_dialog("IP Address"))
            player.key("Escape")
            # Nothing listens now: the attempt to 127.0.0.1 fails with the error dialog.
            self.assertEqual(player.dismiss("エラー"), REFUSED_DIALOG)
            self.assertEqual(player.close(), 0)


class GameTableFailures(TableTestCase):
    def test_nobody_listening_shows_the_error_dialog_and_client_works_again(self):
        table = self.start_table()
        table.click(CLIENT_BUTTON)
        table.answer_prompt("127.0.0.1")
        self.assertEqual(table.dismiss("エラー"), REFUSED_DIALOG)
        self.assertEqual(table.caption(), "Vardis - Client")
        table.click(CLIENT_BUTTON)
        self.assertTrue(table.wait_dialog("IP Address"))
        table.key("Escape")
        self.assertEqual(table.dismiss("エラー"), REFUSED_DIALOG)
        self.assertEqual(table.close(), 0)

    def test_second_relay_host_on_this_machine_gets_the_error_box(self):
        first = self.start_table()
        first.click(SERVER_BUTTON)
        self.assertTrue(wait_until(lambda: first.caption() == "Vardis - Server"))
        second = self.start_table()
        second.click(SERVER_BUTTON)
        box = second.dismiss("vardis")
        self.assertIsNotNone(box)
        self.assertTrue(box.startswith("Windows ソケットエラー： "), box)
        self.assertTrue(box.endswith(" (10048) [API 'bind']."), box)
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

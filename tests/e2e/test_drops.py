"""Hosts of a simulated LAN that drop off the network without a word: a short drop loses
nothing and shows nothing, a long one is noticed on both sides in bounded time."""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import lan  # noqa: E402
from harness import (CHAT_INPUT, CLIENT_BUTTON, PORT, SERVER_BUTTON,  # noqa: E402
                     TCP_ESTABLISHED, Helper, TableTestCase, wait_until)

RELAY = os.environ.get("VARDIS_RELAY", "vardis-relay")
ERROR_TITLE = "エラー"
TIMED_OUT = "Socket Error: 10060, Try again."


def tokens(text):
    """The lines of a log or stream, each written as "<sender><number>;"."""
    return re.findall(r"[a-z]\d+;", text)


@unittest.skipUnless(lan.available(), "needs root for network namespaces: LAN hosts not tested")
class DropsOnTheLan(TableTestCase):
    """vardis-relay on the first host, players on the others."""

    def setUp(self):
        # Made first and so removed last, once the tables on it have ended.
        self.lan = lan.Lan(5)
        self.addCleanup(self.lan.remove)
        super().setUp()
        self.relay = Helper("vardis-relay", ["ip", "netns", "exec", self.lan.hosts[0], RELAY])
        self.addCleanup(self.relay.release)
        self.joins = 0
        if not wait_until(lambda: "listening on" in self.relay.log(), timeout=20):
            self.fail(f"vardis-relay did not listen: {self.relay.log()}")

    def relay_says(self, text, timeout=10):
        return wait_until(lambda: text in self.relay.log(None), timeout=timeout)

    def counted_join(self):
        """Waits until the relay has told one more join."""
        self.joins += 1
        self.assertTrue(wait_until(lambda: self.relay.log(None).count(" joined, ") >= self.joins),
                        self.relay.log())

    def join_table(self, index):
        table = self.start_table(netns=self.lan.hosts[index])
        table.click(CLIENT_BUTTON)
        table.answer_prompt(self.lan.address(0))
        self.counted_join()
        return table

    def join_peer(self, index):
        with self.lan.inside(index):
            peer = self.peer(address=self.lan.address(0))
        self.counted_join()
        return peer

    def client_port(self, table):
        ports = [s[0] for s in table.tcp_sockets(TCP_ESTABLISHED) if s[1] == PORT]
        self.assertEqual(len(ports), 1)
        return ports[0]

    def unacknowledged(self, table):
        """Bytes the table's client handed to its system that the host has not acknowledged."""
        return sum(s[3] for s in table.tcp_sockets(TCP_ESTABLISHED) if s[1] == PORT)

    def log_tokens(self, table):
        lines = table.chat_lines()
        return None if lines is None else tokens("".join(lines))

    def assert_no_error_dialog(self, *tables):
        for table in tables:
            self.assertEqual(table.dialogs(ERROR_TITLE), [])

    def test_a_five_second_drop_shows_nothing_and_loses_nothing(self):
        cut, other = self.join_table(1), self.join_table(2)
        peer = self.join_peer(3)
        cut.say("a1;")
        said = ["a1;"]
        self.assertTrue(wait_until(lambda: self.log_tokens(other) == said))

        self.lan.cut(1)
        started = time.monotonic()
        # One after the other: a table's line leaves when its loop takes the key, which may
        # be after the peer's.
        other.say("b1;")
        self.assertTrue(wait_until(lambda: self.log_tokens(other) == said + ["b1;"]))
        peer.send(b"c1;")
        self.assertTrue(wait_until(lambda: self.log_tokens(other) == said + ["b1;", "c1;"]))
        cut.say("a2;")
        # The line waits unacknowledged: the drop has caught it.
        self.assertTrue(wait_until(lambda: self.unacknowledged(cut) > 0))
        # Five seconds, or what the lines took on a loaded machine: still a short drop.
        self.assertLess(time.monotonic() - started, 12)
        time.sleep(max(0.0, 5 - (time.monotonic() - started)))
        self.lan.heal()

        said += ["b1;", "c1;", "a2;"]
        for table in (cut, other):
            self.assertTrue(wait_until(lambda: self.log_tokens(table) == said, timeout=30),
                            f"{self.log_tokens(table)} != {said}")
        self.assertTrue(peer.wait_for(len("".join(said)), timeout=30))
        self.assertEqual(tokens(peer.received().decode()), said)
        self.assert_no_error_dialog(cut, other)
        self.assertNotIn("timed out", self.relay.log(None))
        self.assertNotIn(" left,", self.relay.log(None))

    def test_a_minute_long_drop_is_told_on_both_sides_and_the_line_goes_back(self):
        cut, other = self.join_table(1), self.join_table(2)
        port = self.client_port(cut)
        self.lan.cut(1)
        cut.say("a1;")
        started = time.monotonic()
        other.say("b1;")

        # Within 30 s of the pending line, with its text back in the input.
        self.assertTrue(cut.wait_dialog(ERROR_TITLE, timeout=35))
        shown = time.monotonic() - started
        self.assertEqual(cut.dismiss(ERROR_TITLE), TIMED_OUT)
        self.assertLess(shown, 30)
        self.assertEqual(cut.input_text(), "a1;")
        self.assertTrue(self.relay_says(
            f"{self.lan.address(1)} port {port} timed out (error 10060)", timeout=35),
            self.relay.log())
        let_go = time.monotonic() - started
        self.assertTrue(self.relay_says("left, 1 connection"), self.relay.log())
        self.assert_no_error_dialog(other)
        print(f"\nwith traffic: dialog after {shown:.1f} s, relay after {let_go:.1f} s",
              file=sys.stderr)

        # The network comes back after a minute: "Client" joins again and Enter sends the line.
        time.sleep(max(0.0, 60 - (time.monotonic() - started)))
        self.lan.heal()
        self.assertEqual(cut.caption(), "Vardis - Client")
        cut.click(CLIENT_BUTTON)
        cut.answer_prompt(self.lan.address(0))
        self.counted_join()
        cut.click(CHAT_INPUT)
        cut.key("Return")
        self.assertTrue(wait_until(lambda: self.log_tokens(cut) == ["a1;"], timeout=10),
                        self.log_tokens(cut))
        self.assertTrue(wait_until(lambda: self.log_tokens(other) == ["b1;", "a1;"]),
                        self.log_tokens(other))
        self.assert_no_error_dialog(cut, other)

    def test_an_idle_client_and_its_window_host_notice_each_other_vanish(self):
        host = self.start_table(netns=self.lan.hosts[2])
        host.click(SERVER_BUTTON)
        self.assertTrue(wait_until(lambda: host.listening()))
        idle = self.start_table(netns=self.lan.hosts[1])
        idle.click(CLIENT_BUTTON)
        idle.answer_prompt(self.lan.address(2))
        self.assertTrue(wait_until(lambda: host.relay_connections() == 2))
        self.lan.cut(2)
        started = time.monotonic()
        self.assertTrue(idle.wait_dialog(ERROR_TITLE, timeout=95))
        shown = time.monotonic() - started
        self.assertEqual(idle.dismiss(ERROR_TITLE), TIMED_OUT)
        self.assertLess(shown, 90)
        # The host, idle too, lets the player go, and says so in one box.
        self.assertTrue(host.wait_dialog("vardis", timeout=90))
        let_go = time.monotonic() - started
        self.assertTrue(wait_until(lambda: host.relay_connections() == 1))
        boxes = host.dialogs("vardis")
        self.assertEqual(len(boxes), 1)
        self.assertIn("10060", host.box_text(boxes[0]))
        print(f"\nidle: dialog after {shown:.1f} s, host's box after {let_go:.1f} s",
              file=sys.stderr)

    def test_four_players_through_a_lossy_link_lose_no_line(self):
        lossy = self.join_table(1)
        peers = {name: self.join_peer(index) for name, index in (("b", 2), ("c", 3), ("d", 4))}
        self.lan.lose(1, 20)
        for number in range(50):
            for name, peer in peers.items():
                peer.send(f"{name}{number};".encode())
            lossy.say(f"a{number};")

        def complete(said):
            return said is not None and len(said) >= 200

        self.assertTrue(wait_until(lambda: complete(self.log_tokens(lossy)), timeout=120))
        relayed = self.log_tokens(lossy)
        for peer in peers.values():
            self.assertTrue(peer.wait_for(sum(len(t) for t in relayed), timeout=60))
            self.assertEqual(tokens(peer.received().decode()), relayed)
        self.assertEqual(len(relayed), 200)
        for name in "abcd":
            own = [t for t in relayed if t.startswith(name)]
            self.assertEqual(own, [f"{name}{number};" for number in range(50)])
        self.assert_no_error_dialog(lossy)
        self.assertNotIn("timed out", self.relay.log(None))


if __name__ == "__main__":
    unittest.main()

"""The real program on simulated LAN hosts and under load: many joins, few descriptors."""

import os
import resource
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import lan  # noqa: E402
from harness import (CLIENT_BUTTON, SERVER_BUTTON, Helper, TableTestCase,  # noqa: E402
                     wait_until)

RELAY = os.environ.get("VARDIS_RELAY", "vardis-relay")


@unittest.skipUnless(lan.available(), "needs root for network namespaces: LAN hosts not tested")
class FourHostsOnALan(TableTestCase):
    def setUp(self):
        # Made first and so removed last, once the tables on it have ended.
        self.lan = lan.Lan(4)
        self.addCleanup(self.lan.remove)
        super().setUp()

    def test_players_type_the_hosts_address_and_chat(self):
        host = self.start_table(netns=self.lan.hosts[0])
        host.click(SERVER_BUTTON)
        self.assertTrue(wait_until(lambda: host.caption() == "Vardis - Server"))
        players = []
        for index in (1, 2, 3):
            player = self.start_table(netns=self.lan.hosts[index])
            player.click(CLIENT_BUTTON)
            player.answer_prompt(self.lan.address(0))
            players.append(player)
        everyone = [host] + players
        said = []
        for speaker, line in zip(everyone, ["ようこそ", "one", "two", "three"]):
            speaker.say(line)
            said.append(line)
            for table in everyone:
                self.assertTrue(wait_until(lambda: table.chat_lines() == said, timeout=10),
                                f"{table.chat_lines()} != {said}")
        self.assertEqual(host.close(), 0)
        for player in players:
            self.assertEqual(player.close(), 0)

    def test_unreachable_address_shows_the_error_dialog(self):
        table = self.start_table(netns=self.lan.hosts[1])
        table.click(CLIENT_BUTTON)
        table.answer_prompt(self.lan.unused_address())
        text = table.dismiss("エラー", timeout=30)
        self.assertIsNotNone(text)
        self.assertRegex(text, r"^Socket Error: 100(60|65), Try again\.$")
        self.assertEqual(table.close(), 0)

    def test_relay_waits_for_an_address_that_comes_up_after_it_started(self):
        # As a unit with a --listen drop-in at boot, before the network has its address.
        late = f"{lan.SUBNET}.100"
        relay = Helper("vardis-relay", ["ip", "netns", "exec", self.lan.hosts[0], RELAY,
                                        "--listen", late])
        self.addCleanup(relay.release)
        waiting = (f"cannot listen on {late} port 10000: cannot assign requested address "
                   f"(10049); trying again every 1 s")
        self.assertTrue(wait_until(lambda: waiting in relay.log(), timeout=20), relay.log())
        self.assertIsNone(relay.process.poll())

        self.lan.add_address(0, late)
        self.assertTrue(wait_until(lambda: f"listening on {late} port 10000" in relay.log(),
                                   timeout=20), relay.log())
        table = self.start_table(netns=self.lan.hosts[1])
        table.click(CLIENT_BUTTON)
        table.answer_prompt(late)
        self.assertTrue(wait_until(lambda: " joined, 1 connection" in relay.log()), relay.log())
        with self.lan.inside(2):
            peer = self.peer(address=late)
        self.assertTrue(wait_until(lambda: " joined, 2 connections" in relay.log()), relay.log())
        table.say("遅れて来た")
        said = "遅れて来た".encode("shift_jis")
        self.assertTrue(peer.wait_for(len(said), timeout=10))
        self.assertEqual(peer.received(), said)
        peer.send(b"welcome")
        self.assertTrue(wait_until(lambda: table.chat_lines() == ["遅れて来た", "welcome"]),
                        table.chat_lines())
        relay.stop()
        self.assertEqual(relay.process.returncode, 0, relay.log())
        self.assertEqual(table.close(), 0)


def raise_descriptor_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, needed), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0] >= needed


def received(peer, size, timeout=30):
    """What the peer received, once size bytes came, the stream ended, or timeout passed."""
    peer.wait_for(size, timeout=timeout)
    return peer.received()


class LoadOnTheRelayHost(TableTestCase):
    def test_a_thousand_joins_all_get_every_line(self):
        if not raise_descriptor_limit(1200):
            self.skipTest("cannot open 1,000 connections in this process")
        host = self.start_table()
        host.click(SERVER_BUTTON)
        self.assertTrue(wait_until(lambda: host.caption() == "Vardis - Server"))
        peers, taken = self.join_in_batches(host, 1000)
        try:
            self.assertEqual(taken, 1000, f"the host took {taken} of 1,000 joins")
            peers[0].send(b"to everyone")
            for peer in peers:
                self.assertEqual(received(peer, 11), b"to everyone")
            self.assertTrue(wait_until(lambda: host.chat_lines() == ["to everyone"]))
            self.assertTrue(host.answers(timeout=1.0))
            self.assertLess(host.resident_kib(), 400_000)
        finally:
            for peer in peers:
                peer.close()
        self.assertEqual(host.close(), 0)

    def test_host_out_of_descriptors_keeps_chatting_and_accepts_later(self):
        host = self.start_table(preexec=lambda: resource.setrlimit(
            resource.RLIMIT_NOFILE, (64, 64)))
        host.click(SERVER_BUTTON)
        self.assertTrue(wait_until(lambda: host.caption() == "Vardis - Server"))
        base = host.open_descriptors()
        peers, taken = self.join_in_batches(host, 80, timeout=2)
        try:
            self.assertLess(taken, 80)
            # One box says so, not one per attempt.
            box = host.dismiss("vardis")
            self.assertIsNotNone(box)
            self.assertTrue(box.endswith("[API 'accept']."), box)
            # Idle while it waits: measured over more than one of its accept retries (one a
            # second), after which no second box is open.
            cpu = host.cpu_seconds()
            time.sleep(1.5)
            self.assertLess(host.cpu_seconds() - cpu, 0.5, "the host spins")
            self.assertTrue(host.answers(timeout=1.0), "a second box opened")
            self.assertEqual(host.dialogs("vardis"), [])
            # Descriptors come free: every waiting join gets in, and chat reaches it.
            for peer in peers[:60]:
                peer.close()
            rest = peers[60:]
            self.assertTrue(wait_until(lambda: host.open_descriptors() >= base + len(rest),
                                       timeout=60), f"{host.open_descriptors()} descriptors")
            host.say("late hello")
            for peer in rest:
                self.assertEqual(received(peer, 10), b"late hello")
        finally:
            for peer in peers:
                peer.close()
        self.assertEqual(host.close(), 0)

    def join_in_batches(self, host, count, timeout=10):
        """Joins five at a time: the host's queue of joins not yet taken holds five, and a join
        counts as made for the peer before the host took it off that queue. Stops when the
        host no longer takes them; returns the peers and how many the host took."""
        base = host.open_descriptors()
        peers = []
        while len(peers) < count:
            peers += self.peers_at_once(min(5, count - len(peers)), timeout=timeout)
            if not wait_until(lambda: host.open_descriptors() >= base + len(peers),
                              timeout=timeout, interval=0.002):
                break
        return peers, min(host.open_descriptors() - base, len(peers))


if __name__ == "__main__":
    unittest.main()

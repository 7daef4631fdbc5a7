"""Hosts of a simulated LAN with IPv6 only, with IPv4 and IPv6, and with IPv6 switched off: a
window and vardis-relay host, tables join by literal address (a scoped link-local one too) and
by name, every line reaches every table, an IPv4-only peer (ncat -4) chats through a relay that
listens on both families, and the relay's log names an IPv6 peer as one writes it."""

import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import lan  # noqa: E402
import test_discovery  # noqa: E402
from harness import (CLIENT_BUTTON, PORT, SERVER_BUTTON, Helper, TableTestCase,  # noqa: E402
                     wait_until)

RELAY = os.environ.get("VARDIS_RELAY", "vardis-relay")


class Families:
    """The cases every kind of LAN runs; a subclass names the kind."""

    families = None

    def setUp(self):
        # Made first and so removed last, once the tables on it have ended.
        self.lan = lan.Lan(4, self.families)
        self.addCleanup(self.lan.remove)
        self.helpers = []
        self.addCleanup(self._end_helpers)
        super().setUp()

    def _end_helpers(self):
        failed = self.failed()
        for helper in self.helpers:
            helper.stop()
            if failed:
                print(f"\n--- {helper.name} ---\n{helper.log()}")
            helper.release()

    def on_host(self, index, name, *args, **options):
        helper = Helper(name, ["ip", "netns", "exec", self.lan.hosts[index]] + list(args),
                        **options)
        self.helpers.append(helper)
        return helper

    def ways_to_join(self, index):
        """How the other hosts name host index: its addresses as typed, and a name, which the
        tables started from here on resolve."""
        if self.families == lan.IPV6:
            literals = [self.lan.address6(index), self.lan.link_local(index)]
            addresses = [self.lan.address6(index)]
        elif self.families == lan.BOTH:
            literals = [f"[{self.lan.address6(index)}]", self.lan.link_local(index)]
            # A dead address first: the name still joins, on the next one it tries.
            addresses = [self.lan.unused_address(), self.lan.address6(index)]
        else:
            literals = [self.lan.address(index), self.lan.address(index)]
            addresses = [self.lan.address(index)]
        return literals + [self.lan.name(index, addresses)]

    def assert_everyone_reads(self, everyone, lines):
        said = []
        for speaker, line in zip(everyone, lines):
            speaker.say(line)
            said.append(line)
            for table in everyone:
                self.assertTrue(wait_until(lambda: table.chat_lines() == said, timeout=15),
                                f"{table.chat_lines()} != {said}")

    def test_a_window_hosts_and_tables_join_by_address_and_by_name(self):
        host = self.start_table(netns=self.lan.hosts[0])
        host.click(SERVER_BUTTON)
        self.assertTrue(wait_until(lambda: host.caption() == "Vardis - Server"))
        players = []
        for index, typed in zip((1, 2, 3), self.ways_to_join(0)):
            player = self.start_table(netns=self.lan.hosts[index])
            player.click(CLIENT_BUTTON)
            player.answer_prompt(typed)
            players.append(player)
            self.assertTrue(wait_until(lambda: host.relay_connections() == index + 1,
                                       timeout=15), f"{typed} did not join")
        self.assert_everyone_reads([host] + players, ["ようこそ", "one", "two", "three"])
        for table in [host] + players:
            self.assertEqual(table.close(), 0)

    def test_vardis_relay_hosts_an_ipv4_peer_and_names_its_peers_readably(self):
        relay = self.on_host(0, "vardis-relay", RELAY)
        self.assertTrue(wait_until(lambda: "listening on" in relay.log(), timeout=20),
                        relay.log())
        self.assertIn("listening on [::] port 10000", relay.log())
        # Named before the table starts: its hosts file is put in place as it starts.
        name = self.ways_to_join(0)[-1]
        player = self.start_table(netns=self.lan.hosts[1])
        player.click(CLIENT_BUTTON)
        player.answer_prompt(name)
        self.assertTrue(wait_until(lambda: player.joined(), timeout=15), relay.log())

        if self.families == lan.IPV6:
            with self.lan.inside(2):
                peer = self.peer(address=self.lan.address6(0))
            own = f"[{self.lan.address6(2)}] port "
        else:
            # Nothing but IPv4 on its side: it sees a relay like any other.
            peer = self.on_host(2, "ncat", "ncat", "-4", self.lan.address(0), str(PORT),
                                stdin=subprocess.PIPE)
            own = f"{self.lan.address(2)} port "
        self.assertTrue(wait_until(lambda: own in relay.log(), timeout=15), relay.log())
        self.assertRegex(relay.log(), re.escape(own) + r"\d+ joined, 2 connections")

        player.say("hello from the table")
        if self.families == lan.IPV6:
            self.assertTrue(wait_until(lambda: b"hello from the table" in peer.received(),
                                       timeout=15))
            peer.send("and from a peer".encode())
        else:
            self.assertTrue(wait_until(lambda: "hello from the table" in peer.log(),
                                       timeout=15))
            peer.process.stdin.write(b"and from a peer")
            peer.process.stdin.flush()
        self.assertTrue(wait_until(
            lambda: player.chat_lines() == ["hello from the table", "and from a peer"],
            timeout=15), player.chat_lines())
        self.assertEqual(player.close(), 0)
        self.assertNotIn("::ffff:", relay.log())


@unittest.skipUnless(lan.available(), "needs root for network namespaces: LAN hosts not tested")
class HostsWithIpv6Only(Families, TableTestCase):
    families = lan.IPV6


@unittest.skipUnless(lan.available(), "needs root for network namespaces: LAN hosts not tested")
class HostsWithBothFamilies(Families, TableTestCase):
    families = lan.BOTH


@unittest.skipUnless(lan.available(), "needs root for network namespaces: LAN hosts not tested")
class HostsWithIpv6SwitchedOff(Families, TableTestCase):
    families = lan.IPV6_OFF

    def test_an_ipv6_address_is_a_family_the_machine_lacks(self):
        table = self.start_table(netns=self.lan.hosts[1])
        table.click(CLIENT_BUTTON)
        table.answer_prompt("fd00:231::1")
        self.assertEqual(table.dismiss("エラー", timeout=15), "Socket Error: 10047, Try again.")
        self.assertEqual(table.close(), 0)


class HostListOnALinkLocalLan(test_discovery.SimulatedHosts):
    """The discovery cases again, on a LAN of IPv6 link-local addresses alone: each host is
    listed as "name (fe80::...%eth0)" and joined from its row."""

    families = lan.LINK_LOCAL


class HostListOnADualStackLan(test_discovery.SimulatedHosts):
    """The discovery cases again, on a LAN of both families, where every host is announced
    over both: one row each, with its IPv4 address."""

    families = lan.BOTH


if __name__ == "__main__":
    unittest.main()

"""Relay hosts found on the LAN: simulated hosts, each with its own mDNS responder, where a table
pressing "Server" and vardis-relay show up in another table's "IP Address" prompt, read over
AT-SPI as a screen reader reads it, and Enter on a row joins that host."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import mdns  # noqa: E402
from harness import SERVER_BUTTON, wait_until  # noqa: E402
from hostlist import HOSTS_LIST, PROMPT, SERVICE_TYPE  # noqa: E402
from simulatedhosts import SimulatedHostsCase  # noqa: E402


class SimulatedHosts(SimulatedHostsCase):
    """Tables and relays finding each other on a LAN that behaves."""

    def test_hosts_find_each_other(self):
        """The set-up itself: a service one host's responder publishes is found on another,
        and is gone there once withdrawn."""
        published = self.responders[0].start(
            "avahi-publish", "avahi-publish", "-s", "probe", "_vardisprobe._tcp", "9")
        try:
            wanted = [("probe", self.lan.address(0), 9)]
            self.assertTrue(wait_until(
                lambda: self.responders[1].browse("_vardisprobe._tcp") == wanted, timeout=20),
                published.log())
        finally:
            published.stop()
            published.release()
        self.assertTrue(wait_until(
            lambda: self.responders[1].browse("_vardisprobe._tcp") == [], timeout=20))

    def test_a_hosting_table_is_listed_and_enter_on_it_joins(self):
        host, player = self.table(0), self.table(1)
        host.click(SERVER_BUTTON)
        self.assertTrue(wait_until(lambda: host.caption() == "Vardis - Server"))
        prompt = self.open_prompt(player)
        self.assert_lists(player, [self.row(0)], 5)

        player.focus(prompt)
        player.key("Tab")
        self.assertTrue(wait_until(
            lambda: self.assert_lists(player, [self.row(0)], 0)["focus"] == HOSTS_LIST,
            timeout=10), "Tab did not reach the list")
        player.key("Return")
        self.assertTrue(wait_until(lambda: not player.dialogs(PROMPT), timeout=10))
        self.assertTrue(wait_until(lambda: player.caption() == "Vardis - Client"))
        self.assertTrue(wait_until(lambda: host.relay_connections() == 2), "no join")

        line = "見つけた, found you"
        player.say(line)
        for table in (host, player):
            self.assertTrue(wait_until(lambda: table.chat_lines() == [line], timeout=10),
                            table.chat_lines())

    def test_a_host_that_closes_leaves_the_open_prompt(self):
        host, player = self.table(0), self.table(1)
        host.click(SERVER_BUTTON)
        self.assertTrue(wait_until(lambda: host.caption() == "Vardis - Server"))
        self.open_prompt(player)
        self.assert_lists(player, [self.row(0)], 5)
        watcher = self.watch(player, [], 10)
        self.assertEqual(host.close(), 0)
        result = watcher.result()
        self.assertTrue(result["done"], result)
        self.assertTrue(player.dialogs(PROMPT), "the prompt closed")

    def test_relays_are_listed_unless_told_not_to_announce(self):
        player = self.table(1)
        self.open_prompt(player)
        # Nothing found: the list is not shown.
        self.assert_lists(player, [], 5)

        quiet = self.relay(3, "--no-announce")
        announcing = self.relay(2)
        self.assertTrue(wait_until(
            lambda: f"announced on the LAN as '{mdns.host_name(2)}'" in announcing.log(),
            timeout=20), announcing.log())
        self.assert_lists(player, [self.row(2)], 5)
        # The quiet relay's own responder, which would hold its service at once, has none.
        names = [name for name, _, _ in self.responders[3].browse(SERVICE_TYPE)]
        self.assertEqual(names, [mdns.host_name(2)])
        self.assertNotIn("announced", quiet.log())

    def test_a_host_on_another_port_is_not_listed(self):
        """A table joins port 10000 of the address it is given: a relay on another port does
        not announce itself, and another's announcement of such a port is not listed."""
        player = self.table(0)
        other_port = self.relay(2, "--port", "10001")
        published = self.responders[3].start(
            "avahi-publish", "avahi-publish", "-s", "elsewhere", SERVICE_TYPE, "10001")
        self.addCleanup(published.release)
        self.addCleanup(published.stop)
        self.relay(1)
        self.assertTrue(wait_until(
            lambda: ("elsewhere", self.lan.address(3), 10001)
            in self.responders[0].browse(SERVICE_TYPE), timeout=20), published.log())
        self.open_prompt(player)
        self.assert_lists(player, [self.row(1)], 5)
        self.assertIn("not announced on the LAN: the tables join port 10000 only",
                      other_port.log())


if __name__ == "__main__":
    unittest.main()

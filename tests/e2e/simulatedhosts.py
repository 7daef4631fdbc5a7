"""The fixture of the discovery suites: simulated hosts on one LAN, each with its own mDNS
responder, the tables and relays on them, and a reader of the tables' host list over AT-SPI."""

import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import hostlist  # noqa: E402
import lan  # noqa: E402
import mdns  # noqa: E402
from harness import CLIENT_BUTTON, TableTestCase, wait_until  # noqa: E402
from hostlist import PROMPT  # noqa: E402

RELAY = os.environ.get("VARDIS_RELAY", "vardis-relay")
HOSTS = 4


class SimulatedHostsCase(TableTestCase):
    """HOSTS hosts on one LAN, each with its responder; the tables are read over AT-SPI."""

    families = lan.IPV4

    def setUp(self):
        reason = hostlist.unavailable()
        if reason:
            self.skipTest(reason)
        # Made first and so ended last, once the tables and relays on them have ended.
        self.lan = lan.Lan(HOSTS, self.families)
        self.addCleanup(self.lan.remove)
        self.responders = mdns.start_responders(self.lan, HOSTS)
        self.relays = []
        self.addCleanup(self._end_hosts)
        super().setUp()
        self.session = hostlist.Session(self.x)
        self.addCleanup(self.session.stop)

    def _end_hosts(self):
        failed = self.failed()
        for relay in self.relays:
            relay.stop()
            if failed:
                print(f"\n--- {relay.name} ---\n{relay.log()}")
            relay.release()
        for responder in self.responders:
            if failed:
                print("\n" + responder.log())
            responder.stop()

    def row(self, index):
        return hostlist.row(self.lan, index)

    def table(self, index):
        return self.start_table(netns=self.lan.hosts[index],
                                extra_env=self.session.table_env(self.responders[index]))

    def relay(self, index, *options):
        relay = self.responders[index].start("vardis-relay", RELAY, *options)
        self.relays.append(relay)
        self.assertTrue(wait_until(lambda: "listening on" in relay.log()
                                   or relay.process.poll() is not None, timeout=20)
                        and relay.process.poll() is None, relay.log())
        return relay

    def open_prompt(self, table):
        table.click(CLIENT_BUTTON)
        prompt = table.wait_dialog(PROMPT)
        self.assertIsNotNone(prompt, "no host prompt")
        return prompt

    def watch(self, table, rows, seconds):
        watcher = self.session.watch(table, rows, seconds)
        self.addCleanup(watcher.stop)
        return watcher

    def assert_lists(self, table, rows, seconds):
        """The table's open prompt lists exactly rows ([]: the list hidden) within seconds;
        returns what the reader saw."""
        result = self.watch(table, rows, seconds).result()
        self.assertTrue(result["done"], result)
        return result

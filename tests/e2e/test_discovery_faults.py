"""Relay hosts found on a messy or hostile LAN: simulated hosts, each with its own mDNS
responder, and one that sends raw multicast DNS of its own. The real host is listed among a
thousand announcements, a responder stopped at start, or started only after the table and the
relay, is followed once it runs, and so is a system bus that goes away and comes back; a clash
over the relay's host name is followed to the responder's new name, a resolver the responder
made only after its call had timed out is freed, and a host gone without a goodbye leaves the
prompt when it opens."""

import os
import re
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import rawmdns  # noqa: E402
from harness import CLIENT_BUTTON, SERVER_BUTTON, Helper, wait_until  # noqa: E402
from hostlist import PROMPT, SERVICE_TYPE  # noqa: E402
from simulatedhosts import SimulatedHostsCase  # noqa: E402

HOSTILE = 3
FLOOD = 1000
# The finder's bound on its calls to the responder at once.
CALLS_IN_FLIGHT = 16


class HostileLan(SimulatedHostsCase):

    def hostile(self):
        """Host HOSTILE without its responder, sending raw multicast DNS instead."""
        self.responders[HOSTILE].stop()
        with self.lan.inside(HOSTILE):
            raw = rawmdns.RawResponder(self.lan.address(HOSTILE))
        self.addCleanup(raw.stop)
        return raw

    def flood(self, count):
        """count services of the hostile host announced, flood-0000 on."""
        raw = self.hostile()
        address = rawmdns.a_record("flood.local", self.lan.address(HOSTILE))
        records, by_name = [address], {"flood.local": [address], f"{SERVICE_TYPE}.local": []}
        for index in range(count):
            instance = f"flood-{index:04}"
            pointer, *own = rawmdns.service_records(instance, SERVICE_TYPE, "flood.local", 10000)
            records += [pointer] + own
            by_name[f"{SERVICE_TYPE}.local"].append(pointer)
            by_name[f"{instance}.{SERVICE_TYPE}.local"] = own
        # Twice, as responders announce: a loaded receiver's kernel drops part of a burst,
        # and what it dropped both times its responder asks for, as it does of any responder.
        raw.answer(by_name)
        raw.send(records, paced=True)
        raw.send(records, paced=True)

    def watch_for_row(self, table, row, seconds, least=0):
        watcher = self.session.watch_for_row(table, row, seconds, least)
        self.addCleanup(watcher.stop)
        return watcher.result()

    def test_the_real_host_is_listed_among_a_thousand_announcements(self):
        player = self.table(0)
        self.open_prompt(player)
        self.flood(FLOOD)
        # The others come first: every one of them listed before the real host starts.
        result = self.watch_for_row(player, "", 60, least=FLOOD)
        self.assertTrue(result["done"], result["changes"][-5:])

        started = time.monotonic()
        self.relay(2)
        result = self.watch_for_row(player, self.row(2), 10)
        self.assertTrue(result["done"], result["changes"][-5:])
        print(f"\nthe real host listed {result['changes'][-1]['at'] - started:.2f} s after it "
              f"started, among {result['changes'][-1]['rows'] - 1} others")

    def test_a_responder_stopped_at_start_is_followed_once_it_runs(self):
        # The responders of the player and of the relay's host hold still for 13 s.
        stopped = [self.responders[index].daemon.process.pid for index in (0, 2)]
        for pid in stopped:
            os.kill(pid, signal.SIGSTOP)
        since = time.monotonic()
        try:
            relay = self.relay(2)
            player = self.table(0)
            self.open_prompt(player)
            self.assertTrue(wait_until(lambda: "cannot announce on the LAN" in relay.log(),
                                       timeout=30), relay.log())
            time.sleep(max(0.0, 13 - (time.monotonic() - since)))
        finally:
            for pid in stopped:
                os.kill(pid, signal.SIGCONT)
        self.assert_lists(player, [self.row(2)], 20)
        self.assertTrue(wait_until(lambda: "announced on the LAN as 'hostc'" in relay.log(),
                                   timeout=10), relay.log())
        self.assertEqual(relay.log().count("cannot announce on the LAN"), 1, relay.log())

    def test_responders_started_after_the_table_and_the_relay_are_followed(self):
        for index in (0, 2):
            self.responders[index].stop_daemon()
        relay = self.relay(2)
        player = self.table(0)
        self.open_prompt(player)
        self.assertTrue(wait_until(lambda: "cannot announce on the LAN" in relay.log(),
                                   timeout=30), relay.log())
        self.restart((0, 2), bus=False)
        self.assert_lists(player, [self.row(2)], 30)
        self.assertTrue(wait_until(lambda: "announced on the LAN as 'hostc'" in relay.log(),
                                   timeout=10), relay.log())

    def test_system_buses_that_go_away_and_come_back_are_followed(self):
        relay = self.relay(2)
        player = self.table(0)
        self.open_prompt(player)
        self.assert_lists(player, [self.row(2)], 10)
        for index in (0, 2):
            self.responders[index].stop_bus()
        self.assert_lists(player, [], 20)
        self.assertTrue(wait_until(lambda: "cannot announce on the LAN" in relay.log(),
                                   timeout=30), relay.log())
        self.restart((0, 2), bus=True)
        self.assert_lists(player, [self.row(2)], 30)
        self.assertTrue(wait_until(lambda: relay.log().count("announced on the LAN as 'hostc'")
                                   == 2, timeout=10), relay.log())

    def test_resolvers_made_after_their_calls_timed_out_are_freed(self):
        rows = 40
        player = self.table(0)
        responder = self.responders[0]
        monitor = Helper("dbus-monitor", ["dbus-monitor", "--address", responder.bus_address],
                         stdin=subprocess.DEVNULL)
        self.addCleanup(monitor.release)
        self.assertTrue(wait_until(lambda: "NameAcquired" in monitor.log(None)), monitor.log())
        prompt = self.open_prompt(player)
        self.flood(rows)
        result = self.watch_for_row(player, "", 30, least=rows)
        self.assertTrue(result["done"], result["changes"][-5:])
        player.focus(prompt)
        player.key("Escape")
        self.assertIsNotNone(player.dismiss("エラー", timeout=20))

        # Opened again, the prompt resolves every row afresh, while the responder holds still
        # past the calls' time (one call more than those in flight is made once they have
        # timed out): it makes those resolvers once it runs again.
        made = monitor.log(None).count("member=ServiceResolverNew")
        os.kill(responder.daemon.process.pid, signal.SIGSTOP)
        try:
            self.open_prompt(player)
            self.assertTrue(wait_until(
                lambda: monitor.log(None).count("member=ServiceResolverNew")
                >= made + CALLS_IN_FLIGHT + 1, timeout=60), monitor.log())
        finally:
            os.kill(responder.daemon.process.pid, signal.SIGCONT)

        def unfreed():
            found, freed = set(), set()
            for line in monitor.log(None).splitlines():
                path = re.search(r"path=(/Client\d+/ServiceResolver\d+);", line)
                if path and "member=Found" in line:
                    found.add(path.group(1))
                elif path and "member=Free" in line:
                    freed.add(path.group(1))
            return found - freed

        # Every row answered at first, then the late resolvers, then every row again.
        answers = rows + CALLS_IN_FLIGHT + rows
        self.assertTrue(wait_until(lambda: monitor.log(None).count("member=Found") >= answers,
                                   timeout=60), monitor.log())
        self.assertTrue(wait_until(lambda: not unfreed(), timeout=10), sorted(unfreed()))

    def restart(self, hosts, bus):
        """The responders of hosts started again, their buses first when bus."""
        for index in hosts:
            if bus:
                self.responders[index].start_bus()
            self.responders[index].start_daemon()
        for index in hosts:
            self.responders[index].wait_ready()

    def test_a_clash_over_the_relays_host_name_is_followed(self):
        relay = self.relay(2)
        player = self.table(0)
        self.open_prompt(player)
        self.assert_lists(player, [self.row(2)], 10)
        # Another machine claims the relay's host name, and keeps claiming it.
        raw = self.hostile()
        claim = [rawmdns.a_record("hostc.local", self.lan.address(HOSTILE))]
        raw.defend(["hostc.local"], claim)
        raw.send(claim)
        self.assertTrue(wait_until(lambda: "announced on the LAN as 'hostc-2'" in relay.log(),
                                   timeout=30), relay.log())
        self.assert_lists(player, [f"hostc-2 ({self.lan.address(2)})"], 20)

    def test_a_clash_over_the_relays_service_name_is_followed(self):
        # Another machine holds the service name the relay would take, defends it, and takes
        # connections on the relay's port, so that its row stays when asked again.
        raw = self.hostile()
        with self.lan.inside(HOSTILE):
            squatter = socket.create_server(("", 10000))
        self.addCleanup(squatter.close)
        claim = ([rawmdns.a_record("squatter.local", self.lan.address(HOSTILE))]
                 + rawmdns.service_records("hostc", SERVICE_TYPE, "squatter.local", 10000))
        raw.defend(["hostc._vardis._tcp.local"], claim)
        raw.send(claim)
        player = self.table(0)
        self.open_prompt(player)
        relay = self.relay(2)
        self.assertTrue(wait_until(lambda: "announced on the LAN as 'hostc #2'" in relay.log(),
                                   timeout=30), relay.log())
        self.assert_lists(player, [f"hostc ({self.lan.address(HOSTILE)})",
                                   f"hostc #2 ({self.lan.address(2)})"], 20)

    def test_a_host_gone_without_a_goodbye_leaves_the_prompt_when_it_opens(self):
        host, player = self.table(2), self.table(0)
        host.click(SERVER_BUTTON)
        self.assertTrue(wait_until(lambda: host.caption() == "Vardis - Server"))
        prompt = self.open_prompt(player)
        self.assert_lists(player, [self.row(2)], 10)
        # Cancelled, the prompt joins the player's own machine, where nobody listens.
        player.focus(prompt)
        player.key("Escape")
        self.assertIsNotNone(player.dismiss("エラー", timeout=20))

        # Gone without a goodbye: the player's responder still holds its records. Its own
        # resolver, asked for either family, answers with whichever address it looks up first.
        self.lan.cut(2)
        held = self.responders[0].browse(SERVICE_TYPE)
        self.assertTrue({("hostc", self.lan.address(2), 10000),
                         ("hostc", self.lan.link_local(2), 10000)} & set(held), held)
        watcher = self.watch(player, [], 15)
        opened = time.monotonic()
        self.open_prompt(player)
        result = watcher.result()
        self.assertTrue(result["done"], result)
        shown = [change["rows"] for change in result["changes"] if change["rows"]]
        self.assertEqual(shown[0], [self.row(2)], result)
        gone = result["changes"][-1]["at"] - opened
        print(f"\nthe vanished host's row left {gone:.2f} s after the prompt opened")
        # Its address typed all the same: the error dialog says why, 10065 once the player's
        # machine has given up finding it, or 10060 once the join has waited 27 s. Left to the
        # system, a try sent to a neighbour entry confirmed just before the cut would fail only
        # after more than a minute.
        player.answer_prompt(self.lan.address(2))
        text = player.dismiss("エラー", timeout=60)
        self.assertRegex(text or "", r"^Socket Error: 100(60|65), Try again\.$")

if __name__ == "__main__":
    unittest.main()

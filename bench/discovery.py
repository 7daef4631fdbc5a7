#!/usr/bin/env python3
"""How soon a relay host shows up in another table's "IP Address" prompt, and leaves it: real
tables under Xvfb on simulated hosts (network namespaces on a bridge, each host with its own
avahi-daemon on a private system bus), the prompt's list read over AT-SPI every 10 ms.

Each round, with host B's prompt open: the time from pressing "Server" on host A to A's row
in B's list; then, B's prompt opened again while A hosts, from pressing "Client" on B to the
row; then from A's close request to the row gone. Prints a table and writes the figures to
--out (bench/results/discovery.json). Needs root.

    python3 bench/discovery.py --build build [--rounds 10] [--out bench/results]
"""

import argparse
import json
import os
import statistics
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import hostlist  # noqa: E402
import lan  # noqa: E402
import mdns  # noqa: E402
from harness import (CLIENT_BUTTON, SERVER_BUTTON, Table, Xvfb,  # noqa: E402
                     enter_private_network, wait_until)
from hostlist import PROMPT  # noqa: E402

HOST, PLAYER = 0, 1
NOBODY_LISTENS = "Socket Error: 10061, Try again."


class World:
    """Two simulated hosts with their responders, one X server, a session bus to read from."""

    def __init__(self, build):
        self.program = os.path.join(build, "src", "app", "vardis")
        self.lan = lan.Lan(2)
        self.responders, self.x, self.session = [], None, None
        try:
            self.responders = mdns.start_responders(self.lan, 2)
            enter_private_network()
            self.x = Xvfb()
            self.session = hostlist.Session(self.x)
        except BaseException:
            self.stop()
            raise
        self.row = hostlist.row(self.lan, HOST)

    def table(self, index):
        return Table(self.x, self.program, netns=self.lan.hosts[index],
                     extra_env=self.session.table_env(self.responders[index]))

    def seen(self, table, rows, act):
        """Seconds from act() to table's list showing rows, act starting once a reader
        watches the list."""
        watcher = self.session.watch(table, rows, 30)
        try:
            started = time.monotonic()
            act()
            result = watcher.result()
        finally:
            watcher.stop()
        at = hostlist.first_seen(result, rows)
        if at is None:
            raise RuntimeError(f"the list did not show {rows}: {result}")
        return at - started

    def stop(self):
        if self.session:
            self.session.stop()
        if self.x:
            self.x.stop()
        for responder in self.responders:
            responder.stop()
        self.lan.remove()


def open_prompt(table):
    table.click(CLIENT_BUTTON)
    if table.wait_dialog(PROMPT) is None:
        raise RuntimeError("no host prompt")


def cancel_prompt(table):
    """Cancels the prompt, which joins 127.0.0.1, where nobody listens on this host."""
    table.focus(table.wait_dialog(PROMPT))
    table.key("Escape")
    text = table.dismiss("エラー", timeout=30)
    if text != NOBODY_LISTENS:
        raise RuntimeError(f"cancelling the prompt showed {text!r}")


def one_round(world, player):
    host = world.table(HOST)
    try:
        open_prompt(player)
        appeared = world.seen(player, [world.row], lambda: host.click(SERVER_BUTTON))
        cancel_prompt(player)
        already = world.seen(player, [world.row], lambda: open_prompt(player))
        closed = []
        gone = world.seen(player, [], lambda: closed.append(host.close()))
        if closed != [0]:
            raise RuntimeError(f"the host's table ended with {closed}")
        cancel_prompt(player)
    finally:
        host.kill()
        host.helper.release()
    return {"server_to_row_s": round(appeared, 3), "client_to_row_s": round(already, 3),
            "close_to_gone_s": round(gone, 3)}


def summary(values):
    return {"median": round(statistics.median(values), 3), "min": round(min(values), 3),
            "max": round(max(values), 3)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--out", default=os.path.join(HERE, "results"))
    args = parser.parse_args()
    reason = hostlist.unavailable()
    if reason:
        print(f"skipped: {reason}", file=sys.stderr)
        return 1
    try:
        world = World(args.build)
    except unittest.SkipTest as why:
        print(f"skipped: {why}", file=sys.stderr)
        return 1
    rounds = []
    try:
        player = Table(world.x, world.program, netns=world.lan.hosts[PLAYER],
                       extra_env=world.session.table_env(world.responders[PLAYER]))
        try:
            for number in range(args.rounds):
                rounds.append(one_round(world, player))
                print(f"round {number + 1}/{args.rounds}: " + ", ".join(
                    f"{key} {value:.3f}" for key, value in rounds[-1].items()),
                    file=sys.stderr, flush=True)
        finally:
            player.kill()
            player.helper.release()
    finally:
        world.stop()

    figures = {key: summary([r[key] for r in rounds]) for key in rounds[0]}
    what = {"server_to_row_s": '"Server" on A to A\'s row in B\'s open prompt',
            "client_to_row_s": '"Client" on B, A already hosting, to A\'s row',
            "close_to_gone_s": "A's close request to the row gone from B's open prompt"}
    print(f"| {args.rounds} rounds | median s | min s | max s |\n|---|---|---|---|")
    for key, value in figures.items():
        print(f"| {what[key]} | {value['median']:.2f} | {value['min']:.2f} | "
              f"{value['max']:.2f} |")
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "discovery.json"), "w") as out:
        json.dump({"rounds": len(rounds), "cores": os.cpu_count(),
                   "load_average": round(os.getloadavg()[0], 1), "figures": figures,
                   "each": rounds}, out, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())

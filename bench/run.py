#!/usr/bin/env python3
"""Runs the benchmarks and prints one table: the relay against ncat's broker and against a
minimal epoll relay (the ceiling of this machine) on the same load in the same run (interleaved
A B C A B C A B C, median of three; nine runs each for the paced and chatting loads), the goals
those figures are read against, then the chat log, start-up and idle figures of the window.
Beside the table, in --out, it writes one picture per load (latency by N of the relays side by
side), one of deliveries/s by N, the table itself and the raw figures. Progress goes to standard
error.

    python3 bench/run.py --build build [--quick] [--out bench/results] [--before PROGRAM]
                         [--only GROUP,...]

--before adds an earlier vardis-relay build as a fourth relay, for a before/after in one run.
--only runs some groups of loads (see GROUPS) and, unless --out says otherwise, writes into
BUILD/bench-only, so that a part never replaces the whole run's results.
"""

import argparse
import contextlib
import dataclasses
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import select
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from harness import (SERVER_BUTTON, Table, Xvfb, cpu_seconds, enter_private_network,  # noqa: E402
                     resident_kib, wait_until)
import lan  # noqa: E402
import lanlinks  # noqa: E402

OURS, NCAT, CEILING, BEFORE = "vardis-relay", "ncat --broker", "epoll ceiling", "vardis before"
REPETITIONS = 3
# Where run_load puts a run's latency samples until the load's runs are taken together.
LATENCIES = "latencies_ns"
# A paced or chatting run's p50 moves by a third from one run to the next on these machines,
# more than the 1.25x its goal allows: the latency loads take more runs for their median.
LATENCY_REPETITIONS = 9
# The bad links of the LAN loads: a busy Wi-Fi, a link across town.
LOSS_PERCENT = 20
DELAY_MS, JITTER_MS = 100, 20


GROUPS = {
    "flood": "one sender as fast as the relay takes, 40 B and 4096 B records, by N",
    "chatty": "everyone says 5 lines a second, by N",
    "paced": "one sender, 200 lines a second, by N",
    "stalled": "one reader of 4 stopped, during 4 KiB records at 200/s and during a flood",
    "slowreader": "a 1 MB/s flood with one reader taking 10 KB/s among 16 fast ones",
    "lossy": "a chat of four players across a link with 20% loss, and across one with "
             "100 +- 20 ms delay (simulated hosts, needs root)",
    "idle": "the relay's CPU with 16 quiet connections",
    "storm": "4 players chat while peers join, send half a line and reset as fast as one "
             "thread can for 5 s, the relay stopped for 0.5 s 2 s into it",
    "members": "10,000 members: memory per member, and one line to all of them",
    "window": "everything measured through real windows",
}


@dataclasses.dataclass
class Load:
    """A row of the relay table: what loadgen does, and where."""
    group: str
    scenario: str
    record: int
    clients: int
    label: str = ""  # the table's name for the load; scenario and record size when empty
    args: tuple = ()  # further loadgen options
    seconds: float = 0  # sending time; 0: the bench's own
    # A drained run: senders hand over all they hold and the run waits at most this long for
    # it to arrive, so that a relay that holds the room is measured, not cut short.
    drain: float = 0
    link: str = ""  # "loss" or "delay": players on simulated hosts, across that link from the relay
    tag: str = ""  # tells apart the pictures of labelled loads of one group

    def title(self):
        return self.label or f"{self.scenario} {self.record} B"

    def picture(self):
        if not self.label:
            return f"latency-{self.scenario}-{self.record}.png"
        return (f"latency-{self.group}{'-' + self.tag if self.tag else ''}"
                f"{'-' + self.link if self.link else ''}.png")


def repetitions(load):
    # The LAN loads' p50 is set by their bad link, not by the machine's moods.
    return (LATENCY_REPETITIONS if load.scenario in ("paced", "chatty") and not load.link
            else REPETITIONS)


def port_free(port):
    with socket.socket() as probe:
        try:
            probe.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def press_server(table):
    """Presses "Server" and returns once the window listens."""
    table.click(SERVER_BUTTON)
    if not wait_until(table.listening, timeout=10):
        raise RuntimeError("the window host did not start listening")


def start_window_host(build, x):
    """A window that pressed "Server", once it is listening."""
    table = Table(x, os.path.join(build, "src", "app", "vardis"))
    try:
        press_server(table)
    except RuntimeError:
        table.kill()
        raise
    return table


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Relay:
    def __init__(self, name, command, port, address="127.0.0.1", netns=None):
        self.name = name
        self.port = port
        self.address = address
        self.netns = netns
        if netns:
            # The program replaces `ip netns exec`, so the pid is the relay's.
            command = ["ip", "netns", "exec", netns] + command
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with lanlinks.inside(netns) if netns else contextlib.nullcontext():
                    socket.create_connection((address, port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        time.sleep(0.3)

    def established(self):
        """Connections the relay's host has taken to the relay's port."""
        command = ["ss", "-Htn", "state", "established", f"( sport = :{self.port} )"]
        if self.netns:
            command = ["ip", "netns", "exec", self.netns] + command
        output = subprocess.run(command, capture_output=True, text=True, timeout=20).stdout
        return len(output.splitlines())

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()


def relay_commands(build, before, address=None):
    """Name and command line (given a port) of every relay on this machine; with an address,
    of those that can listen on it."""
    ours = os.path.join(build, "src", "relay", "vardis-relay")
    listen = ["--listen", address] if address else []
    # Every load comes from 127.0.0.1: the relay's limit per address is off.
    commands = {OURS: lambda port: [ours, "--port", str(port), "--max-per-address", "0"] + listen}
    ncat = shutil.which("ncat")
    if ncat:
        commands[NCAT] = lambda port: [ncat, "--broker", "--listen", address or "127.0.0.1",
                                       str(port), "--max-conns", "1000"]
    ceiling = os.path.join(build, "bench", "epollrelay")
    if os.path.exists(ceiling) and not address:  # it listens on loopback only
        commands[CEILING] = lambda port: [ceiling, "--port", str(port)]
    if before:
        commands[BEFORE] = lambda port: [before, "--port", str(port)] + listen
    return commands


def relay_cpu_seconds(pid):
    """CPU time of the relay's threads to the nanosecond. The process's own figure counts whole
    clock ticks of 10 ms, which at four connections is several microseconds a delivery."""
    if not os.path.exists(f"/proc/{pid}/schedstat"):
        return cpu_seconds(pid)  # a kernel without scheduler statistics
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as stat:
                total += int(stat.read().split()[0])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return total / 1e9


def run_load(loadgen, relay, load, seconds, world=None):
    """One run of loadgen against relay; world is the simulated LAN of a load across a link."""
    seconds = load.seconds or seconds
    command = [loadgen, "--port", str(relay.port), "--clients", str(load.clients), "--record",
               str(load.record), "--scenario", load.scenario, "--seconds", str(seconds)]
    command += list(load.args) + (["--drain", str(load.drain)] if load.drain else [])
    latencies = None
    if pools_latencies(load):
        handle, latencies = tempfile.mkstemp(prefix="loadgen-latencies-")
        os.close(handle)
        command += ["--latencies", latencies]
    cpu = relay_cpu_seconds(relay.process.pid)
    rss = resident_kib(relay.process.pid)
    round_trips = []
    if world:
        command += ["--host", relay.address, "--netns", ",".join(world.hosts[1:]), "--wait-go", "1"]
        output, round_trips = run_across_link(command, relay, load, world,
                                              timeout=seconds + load.drain + 90)
    else:
        output = subprocess.run(command, capture_output=True, text=True,
                                timeout=seconds + load.drain + 60).stdout
    figures = dict(item.split("=") for item in output.split())
    figures = {key: float(value) for key, value in figures.items()}
    if round_trips:
        figures["round_trip_p50_ms"] = statistics.median(round_trips) * 1e3
        figures["round_trip_max_ms"] = max(round_trips) * 1e3
    figures["cpu_us_per_delivery"] = (
        (relay_cpu_seconds(relay.process.pid) - cpu) * 1e6 / max(figures["deliveries"], 1))
    figures["rss_growth_kib"] = resident_kib(relay.process.pid) - rss
    if latencies:
        with open(latencies) as samples:
            figures[LATENCIES] = [int(line) for line in samples]
        os.unlink(latencies)
    return figures


def pools_latencies(load):
    # A paced run's p99 at N=4 rests on a handful of lines, which one busy moment of the
    # machine moves by milliseconds: its goals are read from every run's deliveries together.
    return load.group == "paced"


def pool_latencies(runs):
    """Takes each run's latency samples off it and gives every run the p50 and p99 of all of
    them together, picked as loadgen picks its own."""
    pooled = sorted(latency for run in runs for latency in run.pop(LATENCIES, []))
    for fraction, key in ((0.50, "pooled_p50_us"), (0.99, "pooled_p99_us")):
        value = pooled[min(len(pooled) - 1, int(fraction * len(pooled)))] / 1e3 if pooled else 0
        for run in runs:
            run[key] = value


def run_across_link(command, relay, load, world, timeout):
    """Runs loadgen with its players on the LAN's hosts. It starts once the relay's host has
    taken every join; a lossy link loses packets from then on until the run ends, since a join
    across it can wait half a minute for a handshake and the player misses lines meanwhile,
    which is not what this load measures. While it runs the link's round trip is measured every
    half second, since a busy machine makes it longer than wirefilter's delay."""
    deadline = time.monotonic() + timeout
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    probe = lanlinks.RoundTrip(world, 0, 1)
    try:
        ready, _, _ = select.select([process.stderr], [], [], 120)
        if not ready or process.stderr.readline().strip() != "joined":
            raise RuntimeError(f"{relay.name}: the players did not join")
        if not wait_until(lambda: relay.established() >= load.clients, timeout=30):
            print(f"{relay.name}: {relay.established()} of {load.clients} joins taken",
                  file=sys.stderr, flush=True)
        if load.link == "loss":
            world.lose(0, LOSS_PERCENT)
        process.stdin.write("go\n")
        process.stdin.flush()
        while True:
            try:
                process.wait(timeout=0.5)
                break
            except subprocess.TimeoutExpired:
                if time.monotonic() > deadline:
                    raise
                probe.measure(timeout=2)
        return process.stdout.read(), probe.samples
    finally:
        if load.link == "loss":
            with contextlib.suppress(RuntimeError):
                world.mend(0)
        probe.close()
        if process.poll() is None:
            process.kill()
        process.wait()
        for stream in (process.stdin, process.stdout, process.stderr):
            stream.close()


class Progress:
    """Which load, N, repetition and relay runs, and about how long is left, on one line."""

    def __init__(self, runs, estimate):
        self.runs = runs
        self.estimate = estimate  # seconds a run of (scenario, clients) is expected to take
        self.done = 0
        self.spent = 0.0
        self.expected_spent = 0.0
        self.left = sum(estimate(run) for run in runs)

    def start(self, run, text):
        scale = self.spent / self.expected_spent if self.expected_spent else 1.0
        left = self.left * scale
        print(f"[{self.done + 1:3}/{len(self.runs)}] {text:<48} about {int(left // 60)}m"
              f"{int(left % 60):02}s left", file=sys.stderr, flush=True)
        self.started = time.monotonic()

    def finish(self, run):
        self.done += 1
        self.spent += time.monotonic() - self.started
        self.expected_spent += self.estimate(run)
        self.left -= self.estimate(run)


def relay_loads(quick, groups):
    sizes = [4, 16, 64] if quick else [4, 16, 64, 256]
    loads = []
    for clients in sizes:
        loads.append(Load("flood", "flood", 40, clients))
        loads.append(Load("flood", "flood", 4096, clients))
        loads.append(Load("chatty", "chatty", 40, clients))
        loads.append(Load("paced", "paced", 40, clients))
    # One reader of four stops: what the others see is the whole figure. Drained, so that a
    # relay that holds the room for the stopped one is measured, not cut short.
    loads.append(Load("stalled", "stalled", 4096, 4, "4096 B at 200/s, 1 of 4 readers stopped",
                      ("--rate", str(4096 * 200)), drain=15, tag="paced"))
    loads.append(Load("stalled", "stalled", 4096, 4, "flood 4096 B, 1 of 4 readers stopped",
                      drain=15, tag="flood"))
    # A sender at the 1 MB/s of a file pasted into the chat, not as fast as the relay takes:
    # then what the fast readers wait for is the slow reader, not the flood's own queue. The
    # readers sleep in their waits (their figures are in hundreds of milliseconds), so that a
    # run held back for its whole bound keeps no cores busy. 10 s of sending and 30 s of drain
    # keep a run under a minute whatever the relay does with the slow reader.
    loads.append(Load("slowreader", "flood", 4096, 17,
                      "flood 4096 B at 1 MB/s, 1 reader at 10 KB/s",
                      ("--rate", "1000000", "--slow-reader", "10000", "--spin", "0"),
                      seconds=5 if quick else 10, drain=15 if quick else 30))
    # Everyone is across the bad link from the relay, so every line crosses it twice.
    for link, label in (("loss", f"chat 40 B, {LOSS_PERCENT}% loss on the relay's link"),
                        ("delay", f"chat 40 B, {DELAY_MS} +- {JITTER_MS} ms on the relay's link")):
        loads.append(Load("lossy", "chatty", 40, 4, label, ("--spin", "0", "--nodelay", "1"),
                          seconds=10 if quick else 20, drain=30, link=link))
    return [load for load in loads if load.group in groups]


def lan_unavailable():
    """Why the loads across a bad link cannot run here, or None. Their tools are installed
    as `make fuzz` installs its own, by scripts/setup.sh."""
    if not lan.available():
        return "needs root for network namespaces"
    if lanlinks.missing_tools():
        print("installing the LAN loads' tools: scripts/setup.sh bench", file=sys.stderr,
              flush=True)
        subprocess.run(["bash", os.path.join(HERE, "..", "scripts", "setup.sh"), "bench"])
    missing = lanlinks.missing_tools()
    return f"needs {', '.join(missing)} (scripts/setup.sh bench)" if missing else None


@contextlib.contextmanager
def world_of(load):
    """None for a load on loopback; the simulated LAN with its bad link for the others: the
    relay's host first, then one host for each player."""
    if not load.link:
        yield None
        return
    world = lanlinks.BadLan(1 + load.clients)
    try:
        if load.link == "delay":
            world.delay(0, DELAY_MS, JITTER_MS)
        yield world
    finally:
        world.remove()


def relay_table(build, quick, before, groups, skipped):
    loadgen = os.path.join(build, "bench", "loadgen")
    seconds = 1.5 if quick else 3
    loads = relay_loads(quick, groups)
    if any(load.link for load in loads):
        why = lan_unavailable()
        if why:
            skipped.append(f"loads across a bad link skipped: {why}")
            loads = [load for load in loads if not load.link]

    def commands_for(load, world):
        return relay_commands(build, before, world.address(0) if world else None)

    # The relays that can listen on a LAN host's address are the same for every address.
    names = {load.title(): list(relay_commands(build, before, "0.0.0.0" if load.link else None))
             for load in loads}
    runs = [(load, repetition, name) for load in loads
            for repetition in range(repetitions(load))
            for name in names[load.title()]]

    # A run: the joins (2 ms each), the load, the quiet second that ends it (three with a
    # stalled reader), start-up; a drained run waits a third of its bound on average.
    def estimate(run):
        load = run[0]
        return ((load.seconds or seconds) + (3.6 if load.scenario == "stalled" else 1.6)
                + load.clients * 0.002 + load.drain / 3)

    progress = Progress(runs, estimate)
    rows = []
    for load in loads:
        results = {name: [] for name in names[load.title()]}
        # Fresh relays for each load, started side by side, measured A B C A B C A B C.
        with world_of(load) as world:
            relays = []
            try:
                for name, command in commands_for(load, world).items():
                    port = free_port()
                    if world:
                        relays.append(Relay(name, command(port), port, world.address(0),
                                            world.hosts[0]))
                    else:
                        relays.append(Relay(name, command(port), port))
                for repetition in range(repetitions(load)):
                    for relay in relays:
                        run = (load, repetition, relay.name)
                        progress.start(run, f"{load.title()}  N={load.clients}  rep "
                                       f"{repetition + 1}/{repetitions(load)}  {relay.name}")
                        results[relay.name].append(
                            run_load(loadgen, relay, load, seconds, world))
                        progress.finish(run)
            finally:
                for relay in relays:
                    relay.stop()
        if pools_latencies(load):
            for runs in results.values():
                pool_latencies(runs)
        rows.append((load, results))
    return rows


def idle_relay_cpu(build, clients=16, seconds=5):
    """CPU the relay takes while connections are open and nobody says anything."""
    port = free_port()
    relay = Relay(OURS, relay_commands(build, None)[OURS](port), port)
    try:
        peers = [socket.create_connection(("127.0.0.1", port)) for _ in range(clients)]
        time.sleep(1)
        cpu = relay_cpu_seconds(relay.process.pid)
        time.sleep(seconds)
        idle = relay_cpu_seconds(relay.process.pid) - cpu
        for peer in peers:
            peer.close()
        return idle
    finally:
        relay.stop()


# The storm: 1 s of chat, 5 s of storm beside it, 3 s more of chat; the relay is stopped for
# half a second 2 s into the storm, which leaves thousands of joins that already failed waiting.
STORM_ARGS = ["--clients", "4", "--record", "40", "--scenario", "chatty", "--seconds", "9",
              "--spin", "0", "--storm", "5", "--storm-at", "1", "--pause-at", "2",
              "--pause-for", "0.5"]


def storm_run(loadgen, name, command, term_in_storm):
    """One storm against a fresh relay; with term_in_storm it is told to stop 3 s into the
    storm, otherwise once the run is over, and how long it takes to end is measured."""
    port = free_port()
    relay = Relay(name, command(port), port)
    try:
        args = STORM_ARGS + ["--relay-pid", str(relay.process.pid)]
        # A drained run: a line the collapsed relay never delivers is late, and its wait counts.
        args += ["--term-at", "3"] if term_in_storm else ["--drain", "30"]
        output = subprocess.run([loadgen, "--port", str(port)] + args, capture_output=True,
                                text=True, timeout=120).stdout
        figures = {key: float(value) for key, value in
                   (item.split("=") for item in output.split())}
        if not term_in_storm:
            started = time.monotonic()
            relay.process.send_signal(signal.SIGTERM)
            try:
                relay.process.wait(60)
                figures["term_exit_ms"] = (time.monotonic() - started) * 1e3
            except subprocess.TimeoutExpired:
                figures["term_exit_ms"] = float("inf")
        else:
            relay.process.wait(60)
        return figures
    finally:
        if relay.process.poll() is None:
            relay.process.kill()
            relay.process.wait()


def storm_figures(build):
    """Three storms against each of vardis-relay and the ceiling, interleaved, and three more
    with the stop told in the middle of the storm."""
    loadgen = os.path.join(build, "bench", "loadgen")
    commands = {name: command for name, command in relay_commands(build, None).items()
                if name in (OURS, CEILING)}
    runs = {name: {"after": [], "during": []} for name in commands}
    for repetition in range(REPETITIONS):
        for term_in_storm in (False, True):
            for name, command in commands.items():
                print(f"storm rep {repetition + 1}/{REPETITIONS} {name}"
                      f"{', stopped in the storm' if term_in_storm else ''}",
                      file=sys.stderr, flush=True)
                runs[name]["during" if term_in_storm else "after"].append(
                    storm_run(loadgen, name, command, term_in_storm))
    return runs


def storm_text(runs):
    """Every run's figures, then whether vardis-relay met the goals in every run."""
    lines = ["| relay | run | resets/s | chat's longest silence s | descriptors before / peak / "
             "1 s after | RSS peak / 1 s after MiB | CPU 1-2 s after | idle again after ms "
             "| exit on SIGTERM after / in the storm ms |",
             "|---|---|---|---|---|---|---|---|---|"]
    for name, kinds in runs.items():
        for index, (run, stopped) in enumerate(zip(kinds["after"], kinds["during"])):
            settled = run["settled_ms"]
            lines.append(
                f"| {name} | {index + 1} | {run['storm_rate']:,.0f} "
                f"| {run['longest_gap_us'] / 1e6:.2f} "
                f"| {run['fds_before']:.0f} / {run['fds_peak']:.0f} / {run['fds_after_1s']:.0f} "
                f"| {run['rss_peak_kib'] / 1024:.1f} / {run['rss_after_1s_kib'] / 1024:.1f} "
                f"| {run['cpu_after'] * 100:.1f} % | {'never' if settled < 0 else f'{settled:.0f}'} "
                f"| {run['term_exit_ms']:.0f} / {stopped['term_exit_ms']:.0f} |")
    ours = runs.get(OURS)
    if not ours:
        return "\n".join(lines)

    def held(check):
        return sum(1 for run in ours["after"] if check(run))

    count = len(ours["after"])
    goals = [
        ("chat's longest silence at most 2 s", held(lambda r: r["longest_gap_us"] <= 2e6)),
        ("idle again (CPU and descriptors) within 1 s of the storm's end",
         held(lambda r: 0 <= r["settled_ms"] <= 1000 and r["fds_after_1s"] <= r["fds_before"])),
        ("RSS at peak at most 64 MB", held(lambda r: r["rss_peak_kib"] * 1024 <= 64e6)),
        ("exits within 2 s of SIGTERM after the storm", held(lambda r: r["term_exit_ms"] <= 2000)),
        ("exits within 2 s of SIGTERM in the storm",
         sum(1 for run in ours["during"] if 0 <= run["term_exit_ms"] <= 2000)),
        ("no line lost or garbled", held(lambda r: r["lost"] + r["late"] + r["garbled"] == 0)),
    ]
    lines += ["", "| goal for vardis-relay | runs that met it |", "|---|---|"]
    lines += [f"| {goal} | {met} of {count}{'' if met == count else ' **no**'} |"
              for goal, met in goals]
    return "\n".join(lines)


def member_run(relay, members):
    """Memory per member once members have joined, and how long one line takes to reach each of
    them, in seconds sorted; the relay is fresh."""
    import selectors
    rss = resident_kib(relay.process.pid)
    peers = []
    try:
        for _ in range(members):
            peers.append(socket.create_connection(("127.0.0.1", relay.port)))
        wait_until(lambda: relay.established() >= members, timeout=60, interval=0.5)
        time.sleep(1)  # the relay's log of the joins, and whatever it does after them
        per_member = (resident_kib(relay.process.pid) - rss) * 1024 / members
        line = b"one line to all of them\n"
        picker = selectors.EpollSelector()
        for peer in peers:
            peer.setblocking(False)
            picker.register(peer, selectors.EVENT_READ)
        started = time.monotonic()
        peers[0].sendall(line)
        arrived, waiting = [], {peer: len(line) for peer in peers}
        while waiting and time.monotonic() - started < 60:
            for key, _ in picker.select(timeout=1):
                peer = key.fileobj
                waiting[peer] -= len(peer.recv(65536))
                if waiting[peer] <= 0:
                    arrived.append(time.monotonic() - started)
                    picker.unregister(peer)
                    del waiting[peer]
        picker.close()
        return per_member, sorted(arrived)
    finally:
        for peer in peers:
            peer.close()


def member_figures(build, members=10000):
    """Each relay that takes that many, fresh, three times interleaved: memory per member and
    the line's p50 and last arrival."""
    commands = {name: command for name, command in relay_commands(build, None).items()
                if name != NCAT}  # ncat takes at most --max-conns 1000
    runs = {name: [] for name in commands}
    for repetition in range(REPETITIONS):
        for name, command in commands.items():
            print(f"members N={members} rep {repetition + 1}/{REPETITIONS} {name}",
                  file=sys.stderr, flush=True)
            port = free_port()
            relay = Relay(name, command(port), port)
            try:
                per_member, arrived = member_run(relay, members)
            finally:
                relay.stop()
            runs[name].append({"bytes_per_member": per_member, "reached": len(arrived),
                               "p50_ms": statistics.median(arrived) * 1e3 if arrived else 0,
                               "last_ms": arrived[-1] * 1e3 if arrived else 0})
    return members, runs


def print_members(say, members, runs):
    say(f"| relay | members reached | memory per member, B | one line to all: p50 ms | last ms |")
    say("|---|---|---|---|---|")
    for name, results in runs.items():
        say(f"| {name} | {min(r['reached'] for r in results):,} of {members:,} "
            f"| {median(results, 'bytes_per_member'):,.0f} | {median(results, 'p50_ms'):,.1f} "
            f"| {median(results, 'last_ms'):,.1f} |")


def median(runs, key):
    return statistics.median(run[key] for run in runs) if runs else float("nan")


def ratio(value, base):
    return value / base if base and base == base and base > 0 else float("nan")


def ratio_text(value, base):
    share = ratio(value, base)
    return "-" if share != share else f"{share:.2f}"


def events_text(runs):
    """What happened besides the figures: the slow reader cut, records still on their way when
    a drained run's bound ran out, the bad link's round trip while the load ran."""
    events = []
    if "slow_cut" in runs[0]:
        cut = [run["slow_cut_s"] for run in runs if run["slow_cut"]]
        if cut:
            events.append(f"slow reader cut in {len(cut)} of {len(runs)} runs, "
                          f"{statistics.median(cut):.1f} s after the start")
        else:
            events.append("slow reader never cut")
    late = [run.get("late", 0) for run in runs]
    if max(late) > 0:
        events.append(f"up to {max(late):,.0f} records still on their way at the bound "
                      f"({sum(1 for n in late if n)} of {len(runs)} runs)")
    if "round_trip_p50_ms" in runs[0]:
        events.append(f"link round trip {median(runs, 'round_trip_p50_ms'):.1f} ms "
                      f"(max {max(run['round_trip_max_ms'] for run in runs):.0f})")
    return "; ".join(events)


def relay_table_text(rows):
    lines = ["| load | N | relay | deliveries/s | vs ncat | vs ceiling | CPU us/delivery "
             "| p50 ms | p99 ms | max ms | longest gap ms | lost | garbled | RSS growth KiB "
             "| events |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for load, results in rows:
        ncat_rate = median(results.get(NCAT, []), "rate")
        ceiling_rate = median(results.get(CEILING, []), "rate")
        for name, runs in results.items():
            if not runs:
                continue
            rate = median(runs, "rate")
            lines.append(
                f"| {load.title()} | {load.clients} | {name} | {rate:,.0f} "
                f"| {ratio_text(rate, ncat_rate)} | {ratio_text(rate, ceiling_rate)} "
                f"| {median(runs, 'cpu_us_per_delivery'):.3f} "
                f"| {median(runs, 'p50_us') / 1e3:.3f} | {median(runs, 'p99_us') / 1e3:.3f} "
                f"| {median(runs, 'max_us') / 1e3:.1f} "
                f"| {median(runs, 'longest_gap_us') / 1e3:.1f} "
                f"| {max(r['lost'] for r in runs):.0f} | {max(r['garbled'] for r in runs):.0f} "
                f"| {max(r['rss_growth_kib'] for r in runs):.0f} | {events_text(runs)} |")
    return "\n".join(lines)


def goals_text(rows, idle_cpu):
    """Each goal with the figures it is read from and whether this run meets it."""
    lines = ["| goal | figures | met |", "|---|---|---|"]

    def mark(ok):
        return "yes" if ok else "**no**"

    for load, results in rows:
        scenario, clients = load.scenario, load.clients
        ours, ceiling = (results.get(name, []) for name in (OURS, CEILING))
        if load.link or not ours:
            continue
        if load.group in ("slowreader", "stalled") and ceiling:
            # What one bad reader costs the others: their p99 and their longest wait.
            p99, c99 = median(ours, "p99_us"), median(ceiling, "p99_us")
            gap = median(ours, "longest_gap_us")
            lines.append(f"| {load.title()}: the others' p99 within 2x the ceiling "
                         f"| {p99 / 1e3:,.1f} ms against {c99 / 1e3:,.1f} ({ratio_text(p99, c99)}x) "
                         f"| {mark(p99 <= 2 * c99)} |")
            lines.append(f"| {load.title()}: the others' longest gap at most 250 ms "
                         f"| {gap / 1e3:,.1f} ms | {mark(gap <= 250e3)} |")
            reordered = sum(run["out_of_order"] for run in ours)
            lines.append(f"| {load.title()}: nothing reordered for the others "
                         f"| {reordered:.0f} | {mark(reordered == 0)} |")
        if scenario == "paced" and ceiling:
            pooled = "pooled_p50_us" in ours[0] and "pooled_p50_us" in ceiling[0]
            p50_key, p99_key = ("pooled_p50_us", "pooled_p99_us") if pooled else ("p50_us",
                                                                                  "p99_us")
            p50, p99 = median(ours, p50_key), median(ours, p99_key)
            c50, c99 = median(ceiling, p50_key), median(ceiling, p99_key)
            over = f" (every run's deliveries together, {len(ours)} runs)" if pooled else ""
            lines.append(f"| 200 lines/s, N={clients}: p50 within 1.1x and p99 within 1.5x the "
                         f"ceiling{over} | {p50:,.0f} / {p99:,.0f} us against {c50:,.0f} / "
                         f"{c99:,.0f} ({ratio_text(p50, c50)}x / {ratio_text(p99, c99)}x) "
                         f"| {mark(p50 <= 1.1 * c50 and p99 <= 1.5 * c99)} |")
        if scenario == "flood" and load.record == 4096 and not load.label and ceiling:
            rate, crate = median(ours, "rate"), median(ceiling, "rate")
            lines.append(f"| flood 4096 B, N={clients}: at least 0.95x the ceiling's deliveries/s "
                         f"| {rate:,.0f} against {crate:,.0f} ({ratio_text(rate, crate)}x) "
                         f"| {mark(rate >= 0.95 * crate)} |")
        if scenario == "chatty" and clients == 256:
            p50 = median(ours, "p50_us")
            lines.append(f"| everyone 5 lines/s, N=256: p50 at most 2 ms | {p50 / 1e3:.2f} ms "
                         f"| {mark(p50 <= 2000)} |")
    # A record still on its way when a drained run's bound ran out never reached its reader.
    lost = sum(max((r["lost"] + r.get("late", 0) + r["garbled"] for r in results.get(OURS, [])),
                   default=0) for _, results in rows)
    lines.append(f"| no record lost or garbled | {lost:.0f} | {mark(lost == 0)} |")
    if idle_cpu is not None:
        lines.append(f"| idle CPU 0 (16 connections, 5 s) | {idle_cpu * 1000:.0f} ms "
                     f"| {mark(idle_cpu < 0.005)} |")
    return "\n".join(lines)


def write_pictures(rows, out):
    """One picture per load: p50, p99 and max by N for each relay; one of deliveries/s by N."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "pictures skipped: python3-matplotlib is not installed"
    colours = {OURS: "#1f77b4", NCAT: "#ff7f0e", CEILING: "#2ca02c", BEFORE: "#7f7f7f"}
    if not rows:
        return "pictures: none, no relay load ran"
    by_load = {}
    for load, results in rows:
        by_load.setdefault(load.picture(), (load, []))[1].append((load.clients, results))
    titles = {"flood": "one sender floods", "chatty": "everyone says 5 lines/s",
              "paced": "one sender, 200 lines/s", "stalled": "flood with one stalled reader"}
    written = []
    for picture, (load, cells) in by_load.items():
        names = [name for name in (OURS, NCAT, CEILING, BEFORE) if cells[0][1].get(name)]
        figure, axes = plt.subplots(figsize=(8, 4.5))
        width = 0.8 / len(names)
        for index, name in enumerate(names):
            xs = [position + (index - (len(names) - 1) / 2) * width
                  for position in range(len(cells))]
            p50 = [median(results[name], "p50_us") / 1e3 for _, results in cells]
            p99 = [median(results[name], "p99_us") / 1e3 for _, results in cells]
            top = [median(results[name], "max_us") / 1e3 for _, results in cells]
            axes.bar(xs, p99, width * 0.9, color=colours[name], alpha=0.35)
            axes.bar(xs, p50, width * 0.9, color=colours[name], label=name)
            axes.scatter(xs, top, marker="_", s=200, color=colours[name])
            if load.drain:
                # What was never delivered has no latency: the gap shows a held room.
                gap = [median(results[name], "longest_gap_us") / 1e3 for _, results in cells]
                axes.scatter(xs, gap, marker="x", s=80, color=colours[name])
        axes.set_yscale("log")
        axes.set_xticks(range(len(cells)), [f"N={clients}" for clients, _ in cells])
        axes.set_ylabel("ms (bar p50, light bar p99, dash max, x longest gap)" if load.drain
                        else "latency, ms (bar p50, light bar p99, dash max)")
        axes.set_title(load.label or f"{titles.get(load.scenario, load.scenario)}, "
                       f"{load.record} B records")
        axes.grid(axis="y", which="both", alpha=0.3)
        axes.legend()
        figure.tight_layout()
        path = os.path.join(out, picture)
        figure.savefig(path, dpi=90)
        plt.close(figure)
        written.append(path)

    loads = [key for key in by_load if len(by_load[key][1]) > 1]
    if not loads:
        return "pictures: " + ", ".join(os.path.relpath(path) for path in written)
    figure, grid = plt.subplots(1, len(loads), figsize=(4 * len(loads), 4), squeeze=False)
    for axes, key in zip(grid[0], loads):
        load, cells = by_load[key]
        for name in (OURS, NCAT, CEILING, BEFORE):
            if cells[0][1].get(name):
                axes.plot([clients for clients, _ in cells],
                          [median(results[name], "rate") for _, results in cells],
                          marker="o", color=colours[name], label=name)
        axes.set_xscale("log", base=2)
        axes.set_yscale("log")
        axes.set_xticks([clients for clients, _ in cells], [str(c) for c, _ in cells])
        axes.set_xlabel("N clients")
        axes.set_title(f"{titles.get(load.scenario, load.scenario)}, {load.record} B",
                       fontsize=10)
        axes.grid(which="both", alpha=0.3)
    grid[0][0].set_ylabel("deliveries/s")
    grid[0][0].legend()
    figure.tight_layout()
    path = os.path.join(out, "deliveries.png")
    figure.savefig(path, dpi=90)
    plt.close(figure)
    written.append(path)
    return "pictures: " + ", ".join(os.path.relpath(path) for path in written)


def chat_log_figures(build):
    program = os.path.join(build, "bench", "bench_chatlog")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    output = subprocess.run([program], capture_output=True, text=True, env=env,
                            timeout=600).stdout.splitlines()
    figures = []
    for index, line in enumerate(output):
        if line.startswith("RESULT"):
            # A case's row is named by its data tag; a case without rows, by its own words.
            tag = line.split('"')
            name = tag[1] if len(tag) > 2 else " ".join(
                re.findall(r"[A-Z]?[a-z]+", re.search(r"::(\w+)\(", line).group(1))).lower()
            figures.append((name, output[index + 1].strip().split(" msecs")[0]))
    return figures


def window_latency(build):
    program = os.path.join(build, "bench", "bench_windowlatency")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    output = subprocess.run([program], capture_output=True, text=True, env=env,
                            timeout=120).stdout.split()
    return dict(item.split("=") for item in output if "=" in item)


def long_text_run(build, mib, line):
    program = os.path.join(build, "bench", "bench_longtext")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    output = subprocess.run([program, "--mib", str(mib), "--line", str(line)],
                            capture_output=True, text=True, env=env, timeout=1200).stdout
    for text in output.splitlines():
        if text.startswith("line="):
            return {key: float(value) for key, value in
                    (item.split("=") for item in text.split())}
    return None


def long_text_figures(build, mib):
    """A raw peer's own echo through a window hosting the relay: text without line breaks
    beside the same amount in 1 KiB lines, a fresh window each, A B A B A B, median of each."""
    runs = {0: [], 1024: []}
    for _ in range(3):
        for line in (1024, 0):
            figures = long_text_run(build, mib, line)
            if figures:
                runs[line].append(figures)
    return runs


def print_long_text(say, runs, mib):
    lines = median(runs[1024], "mib_per_s")
    say(f"| text ({mib} MiB) | MiB/s | against 1 KiB lines | longest stall ms | whole |")
    say("|---|---|---|---|---|")
    for line, name in ((1024, "1 KiB lines"), (0, "no line breaks")):
        if not runs[line]:
            say(f"| {name} | failed | | | |")
            continue
        rate = median(runs[line], "mib_per_s")
        say(f"| {name} | {rate:.2f} | {rate / lines:.2f} "
            f"| {max(r['longest_gap_ms'] for r in runs[line]):.0f} "
            f"| {min(r['whole'] for r in runs[line]):.0f} |")


def print_log_memory(say, build, mib):
    """Resident memory of a window after a peer sent mib MiB of long lines through it."""
    say(f"| {mib} MiB sent in | log characters | RSS MiB | MiB/s | longest stall ms |")
    say("|---|---|---|---|---|")
    for line, name in ((65536, "64 KiB lines"), (0, "no line breaks")):
        figures = long_text_run(build, mib, line)
        if not figures:
            say(f"| {name} | failed | | | |")
            continue
        say(f"| {name} | {figures['log_chars']:,.0f} | {figures['rss_mib']:.1f} "
            f"| {figures['mib_per_s']:.2f} | {figures['longest_gap_ms']:.0f} |")


def window_host_figures(build, seconds):
    """The same loads once against the relay host of a real window (its own log reads every
    line too). Needs Xvfb and the fixed port 10000."""
    if not shutil.which("Xvfb") or not port_free(10000):
        return None
    x = Xvfb()
    try:
        table = start_window_host(build, x)
        host = Relay.__new__(Relay)
        host.name, host.port, host.process = "window host", 10000, table.process
        loadgen = os.path.join(build, "bench", "loadgen")
        rows = [(load, {"window host": [run_load(loadgen, host, load, seconds)]})
                for load in [Load("window", "flood", 40, 16), Load("window", "paced", 40, 16),
                             Load("window", "chatty", 40, 64)]]
        table.close()
        return rows
    finally:
        x.stop()


def host_window_line(build, mib):
    """A window hosting the relay while one peer sends it mib MiB without a line break, three
    fresh windows: how long it takes to answer a screen reader, and its memory."""
    result = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "hostwindow.py"),
                             "--build", build, "--mib", str(mib), "--runs", "3"],
                            capture_output=True, text=True, timeout=3600)
    runs = [dict(item.split("=") for item in line.split()) for line in result.stdout.splitlines()
            if line.startswith("mib=")]
    if not runs:
        return [f"skipped: {(result.stdout + result.stderr).strip()[-300:]}"]
    lines = ["| run | seconds | answers | p50 ms | p99 ms | max ms | RSS before / peak / after MiB |",
             "|---|---|---|---|---|---|---|"]
    for index, run in enumerate(runs):
        lines.append(f"| {index + 1} | {run['seconds']} | {run['answers']} | {run['p50_ms']} "
                     f"| {run['p99_ms']} | {run['max_ms']} | {run['rss_before_mib']} / "
                     f"{run['rss_peak_mib']} / {run['rss_after_mib']} |")
    met = sum(1 for run in runs if float(run["p99_ms"]) <= 100)
    lines.append(f"\nGoal: p99 at most 100 ms in every run: {met} of {len(runs)}"
                 f"{'' if met == len(runs) else ' **no**'}")
    return lines


def window_figures(build):
    """Start-up to the first frame, memory after start, CPU over 10 idle seconds with four
    connections open. Needs Xvfb and the fixed port 10000."""
    if not shutil.which("Xvfb") or not port_free(10000):
        return None
    x = Xvfb()
    try:
        started = time.monotonic()
        table = Table(x, os.path.join(build, "src", "app", "vardis"))
        startup = time.monotonic() - started
        rss = table.resident_kib()
        press_server(table)
        peers = [socket.create_connection(("127.0.0.1", 10000)) for _ in range(3)]
        wait_until(lambda: table.relay_connections() == 3, timeout=10)
        cpu = table.cpu_seconds()
        time.sleep(10)
        idle = table.cpu_seconds() - cpu
        for peer in peers:
            peer.close()
        table.close()
        return startup, rss, idle
    finally:
        x.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--out", help="where the table, pictures and raw figures go (default "
                        "bench/results, or BUILD/bench-only with --only)")
    parser.add_argument("--before", help="an earlier vardis-relay, run as a fourth relay")
    parser.add_argument("--relay-only", action="store_true",
                        help="only the relay loads and goals, not the window's figures")
    choices = "; ".join(f"{name} ({what})" for name, what in GROUPS.items())
    parser.add_argument("--only", help="comma-separated groups of loads to run, of: " +
                        choices.replace("%", "%%"))
    args = parser.parse_args()
    groups = set(GROUPS)
    if args.only:
        groups = {name.strip() for name in args.only.split(",") if name.strip()}
        unknown = groups - set(GROUPS)
        if unknown:
            parser.error(f"no such group: {', '.join(sorted(unknown))}; "
                         f"groups: {', '.join(GROUPS)}")
    if args.relay_only:
        groups.discard("window")
    # No relay or window under measure finds the system bus, so none announces itself.
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(
        os.path.abspath(args.build), "no-system-bus")
    if not args.out:
        args.out = (os.path.join(args.build, "bench-only") if args.only
                    else os.path.join(HERE, "results"))
    # Every load runs on loopback; a network of its own keeps port 10000 and the machine's
    # other relays out of the figures.
    try:
        enter_private_network()
    except unittest.SkipTest as why:
        print(f"running in the machine's own network: {why}", file=sys.stderr)
    os.makedirs(args.out, exist_ok=True)
    report = []

    def say(text=""):
        print(text, flush=True)
        report.append(text)

    skipped = []
    rows = relay_table(args.build, args.quick, args.before, groups, skipped)
    idle = idle_relay_cpu(args.build) if "idle" in groups else None
    if rows or idle is not None or skipped:
        say("## Relay fan-out against ncat --broker and the epoll ceiling "
            "(same machine, same run, A B C A B C A B C, median of three; of nine for the paced "
            "and chatty loads)\n")
        say(relay_table_text(rows))
        for reason in skipped:
            say(f"\n{reason}")
        say("\n## Goals\n")
        say(goals_text(rows, idle))
        with open(os.path.join(args.out, "relay.json"), "w") as raw:
            json.dump([{"scenario": load.scenario, "record": load.record,
                        "clients": load.clients, "load": load.title(), "results": results}
                       for load, results in rows], raw, indent=1)
        say("\n" + write_pictures(rows, args.out))
    if "storm" in groups:
        say("\n## A storm of peers that join, send half a line and reset, beside four players "
            "(the relay stopped for 0.5 s in it; fresh relays, A B A B A B)\n")
        say(storm_text(storm_figures(args.build)))
    if "members" in groups:
        members, runs = member_figures(args.build)
        say("\n## Members: 10,000 joined, one line to all (median of three)\n")
        print_members(say, members, runs)
        ours = runs.get(OURS)
        if ours:
            per_member = median(ours, "bytes_per_member")
            say(f"\n| memory per member at most 1,000 B | {per_member:,.0f} B "
                f"| {'yes' if per_member <= 1000 else '**no**'} |")
        with open(os.path.join(args.out, "members.json"), "w") as raw:
            json.dump(runs, raw, indent=1)
    if "window" in groups:
        window_sections(args, say)
    with open(os.path.join(args.out, "bench.md"), "w") as table:
        table.write("\n".join(report) + "\n")


def window_sections(args, say):
    say("\n## The same loads once against a real window hosting the relay\n")
    print("window host loads...", file=sys.stderr, flush=True)
    rows = window_host_figures(args.build, 1.5 if args.quick else 3)
    if rows is None:
        say("skipped: needs Xvfb and port 10000 free")
    else:
        say(relay_table_text(rows))
    say("\n## Long text through a window hosting the relay (a peer reading its own echo)\n")
    print("long text...", file=sys.stderr, flush=True)
    mib = 4 if args.quick else 12
    print_long_text(say, long_text_figures(args.build, mib), mib)
    line_mib = 32 if args.quick else 200
    say(f"\n## A window hosting the relay while a peer sends {line_mib} MiB in one line, as a screen "
        "reader sees it (an AT-SPI question every 20 ms, three fresh windows)\n")
    print("host window and a long line...", file=sys.stderr, flush=True)
    for line in host_window_line(args.build, line_mib):
        say(line)
    say("\n## The chat log's memory after long lines (bounded at 16 M characters)\n")
    print("chat log memory...", file=sys.stderr, flush=True)
    print_log_memory(say, args.build, 32 if args.quick else 256)
    say("\n## Chat log: one chunk decoded, appended and scrolled\n")
    print("chat log...", file=sys.stderr, flush=True)
    say("| log | ms each |\n|---|---|")
    for name, value in chat_log_figures(args.build):
        say(f"| {name} | {value} |")
    say("\n## Line latency through windows: Enter to another window's log, 200 lines/s\n")
    print("window latency...", file=sys.stderr, flush=True)
    say("| run | lines | shown | p50 ms | p99 ms |\n|---|---|---|---|---|")
    for run in range(REPETITIONS):
        latency = window_latency(args.build)
        say(f"| {run + 1} | {latency.get('lines')} | {latency.get('shown')} "
            f"| {latency.get('p50_ms')} | {latency.get('p99_ms')} |")
    say("\n## Window\n")
    print("window start-up and idle...", file=sys.stderr, flush=True)
    figures = window_figures(args.build)
    if figures is None:
        say("skipped: needs Xvfb and port 10000 free")
    else:
        startup, rss, idle = figures
        say("| start-up to the window shown | RSS after start | CPU in 10 idle s, 4 connections |")
        say("|---|---|---|")
        say(f"| {startup * 1000:.0f} ms | {rss / 1024:.1f} MiB | {idle * 1000:.0f} ms |")


if __name__ == "__main__":
    main()

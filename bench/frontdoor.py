#!/usr/bin/env python3
"""The relay's front door under a flood of joins from one address: two chatters (bench/loadgen,
chatty, 5 lines a second each, from 127.0.0.1) while 127.0.0.9 opens 5,000 connections as fast
as it can and holds them, against vardis-relay with its limit per address (the default), with
the limit off, and without the flood. Measured A B C A B C A B C, the median of three shown,
since these machines move by 2x from one minute to the next.

    python3 bench/frontdoor.py --build build [--rounds 3] [--seconds 10]

Writes bench/results/frontdoor.json and prints a table; the goal is the chatters' p99 under
the flood within 2x of their p99 without it."""

import argparse
import json
import os
import re
import resource
import select
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

FLOOD = 5000
FLOOD_SOURCE = "127.0.0.9"
CASES = [
    ("no flood", [], False),
    ("flood, limit per address (default)", [], True),
    ("flood, --max-per-address 0", ["--max-per-address", "0"], True),
]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Relay:
    def __init__(self, program, options):
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [program, "--listen", "127.0.0.1", "--port", "0", "--no-announce"] + options,
            stderr=self.log, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            found = re.search(rb"listening on \S+ port (\d+)", self.text())
            if found:
                self.port = int(found.group(1))
                return
            time.sleep(0.05)
        self.stop()
        raise RuntimeError(f"the relay did not start: {self.text()!r}")

    def text(self):
        fd = self.log.fileno()
        return os.pread(fd, os.fstat(fd).st_size, 0)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def flood(port, held, done):
    """FLOOD connections from FLOOD_SOURCE, started as fast as the system takes them and held
    until done is set; refused ones are reset by the relay and kept closed."""
    started = time.monotonic()
    for _ in range(FLOOD):
        sock = socket.socket()
        sock.setblocking(False)
        sock.bind((FLOOD_SOURCE, 0))
        sock.connect_ex(("127.0.0.1", port))
        held.append(sock)
    held.append(time.monotonic() - started)
    done.wait()


def run_case(loadgen, program, options, with_flood, seconds):
    relay = Relay(program, options)
    held, done = [], threading.Event()
    try:
        process = subprocess.Popen(
            [loadgen, "--port", str(relay.port), "--clients", "2", "--record", "40",
             "--scenario", "chatty", "--seconds", str(seconds), "--wait-go", "1",
             "--nodelay", "1"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([process.stderr], [], [], 60)
        if not ready or process.stderr.readline().strip() != "joined":
            raise RuntimeError("the chatters did not join")
        flooder = threading.Thread(target=flood, args=(relay.port, held, done))
        cpu = cpu_seconds(relay.process.pid)
        if with_flood:
            flooder.start()
        process.stdin.write("go\n")
        process.stdin.flush()
        output, _ = process.communicate(timeout=seconds + 120)
        figures = {key: float(value)
                   for key, value in (item.split("=") for item in output.split())}
        figures["relay_cpu_s"] = cpu_seconds(relay.process.pid) - cpu
        done.set()
        if with_flood:
            flooder.join()
            figures["flood_s"] = held.pop()
        figures["refusal_lines"] = len(re.findall(rb"refused \d+ connections? from",
                                                  relay.text()))
        return figures
    finally:
        done.set()
        for sock in held:
            if isinstance(sock, socket.socket):
                sock.close()
        relay.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=10)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < FLOOD + 200:
        sys.exit(f"needs {FLOOD + 200} descriptors, the hard limit is {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    program = os.path.join(args.build, "src", "relay", "vardis-relay")
    loadgen = os.path.join(args.build, "bench", "loadgen")
    runs = {name: [] for name, _, _ in CASES}
    for round_number in range(args.rounds):
        for name, options, with_flood in CASES:
            print(f"round {round_number + 1}: {name}", file=sys.stderr)
            runs[name].append(run_case(loadgen, program, options, with_flood, args.seconds))
    results = {}
    for name, figures in runs.items():
        results[name] = {key: statistics.median(run[key] for run in figures)
                         for key in figures[0]}
        results[name]["runs"] = figures
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results")
    with open(os.path.join(folder, "frontdoor.json"), "w") as out:
        json.dump(results, out, indent=1)
    print(f"| two chatters, 5 lines/s each | p50 ms | p99 ms | max ms | lost | relay CPU s "
          f"| refusal lines |")
    print("|---|---|---|---|---|---|---|")
    for name, figures in results.items():
        print(f"| {name} | {figures['p50_us'] / 1e3:.2f} | {figures['p99_us'] / 1e3:.2f} "
              f"| {figures['max_us'] / 1e3:.2f} | {figures['lost']:.0f} "
              f"| {figures['relay_cpu_s']:.2f} | {figures['refusal_lines']:.0f} |")
    base = results["no flood"]["p99_us"]
    limited = results["flood, limit per address (default)"]["p99_us"]
    print(f"\np99 under the flood with the limit: {limited / base:.2f}x the p99 without it "
          f"(goal: within 2x)")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Runs the benchmarks and prints one table: the relay against ncat's broker on the same load
in the same run (interleaved A B A B A B), the chat log, start-up and idle figures of the window.

    python3 bench/run.py --build build [--quick]
"""

import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from harness import SERVER_BUTTON, Table, Xvfb, cpu_seconds, port_free, resident_kib  # noqa: E402


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Relay:
    def __init__(self, name, command, port):
        self.name = name
        self.port = port
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        time.sleep(0.3)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()


def run_load(loadgen, relay, clients, record, scenario, seconds):
    cpu = cpu_seconds(relay.process.pid)
    rss = resident_kib(relay.process.pid)
    output = subprocess.run(
        [loadgen, "--port", str(relay.port), "--clients", str(clients), "--record", str(record),
         "--scenario", scenario, "--seconds", str(seconds)],
        capture_output=True, text=True, timeout=seconds + 60).stdout
    figures = dict(item.split("=") for item in output.split())
    figures = {key: float(value) for key, value in figures.items()}
    figures["cpu_us_per_delivery"] = (
        (cpu_seconds(relay.process.pid) - cpu) * 1e6 / max(figures["deliveries"], 1))
    figures["rss_growth_kib"] = resident_kib(relay.process.pid) - rss
    return figures


def relay_table(build, quick):
    loadgen = os.path.join(build, "bench", "loadgen")
    relay_program = os.path.join(build, "src", "relay", "vardis-relay")
    ncat = shutil.which("ncat")
    seconds = 1.5 if quick else 3
    sizes = [4, 16, 64] if quick else [4, 16, 64, 256]
    loads = []
    for clients in sizes:
        loads.append(("flood", 40, clients))
        loads.append(("flood", 4096, clients))
        loads.append(("chatty", 40, clients))
        loads.append(("paced", 40, clients))
    loads.append(("stalled", 40, 16))

    rows = []
    for scenario, record, clients in loads:
        results = {"vardis-relay": [], "ncat --broker": []}
        # Fresh relays for each load, started side by side, measured A B A B A B; the table
        # gives the median of three.
        ours = Relay("vardis-relay", [relay_program, "--port", str(port := free_port())], port)
        theirs = None
        if ncat:
            broker_port = free_port()
            theirs = Relay("ncat --broker", [ncat, "--broker", "--listen", "127.0.0.1",
                                             str(broker_port), "--max-conns", "1000"],
                           broker_port)
        try:
            for _ in range(3):
                for relay in (ours, theirs):
                    if relay:
                        results[relay.name].append(
                            run_load(loadgen, relay, clients, record, scenario, seconds))
        finally:
            ours.stop()
            if theirs:
                theirs.stop()
        rows.append((scenario, record, clients, results))
    return rows


def median(runs, key):
    return statistics.median(run[key] for run in runs) if runs else float("nan")


def print_relay_table(rows):
    print("| load | N | relay | deliveries/s | ratio | CPU us/delivery | p50 ms | p99 ms "
          "| lost | garbled | RSS growth KiB |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for scenario, record, clients, results in rows:
        theirs = results.get("ncat --broker", [])
        base = median(theirs, "rate") if theirs else float("nan")
        for name, runs in results.items():
            if not runs:
                continue
            rate = median(runs, "rate")
            ratio = rate / base if base and base == base and base > 0 else float("nan")
            print(f"| {scenario} {record} B | {clients} | {name} | {rate:,.0f} | {ratio:.2f} "
                  f"| {median(runs, 'cpu_us_per_delivery'):.3f} "
                  f"| {median(runs, 'p50_us') / 1e3:.2f} | {median(runs, 'p99_us') / 1e3:.2f} "
                  f"| {max(r['lost'] for r in runs):.0f} | {max(r['garbled'] for r in runs):.0f} "
                  f"| {max(r['rss_growth_kib'] for r in runs):.0f} |")


def chat_log_figures(build):
    program = os.path.join(build, "bench", "bench_chatlog")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    output = subprocess.run([program], capture_output=True, text=True, env=env,
                            timeout=600).stdout.splitlines()
    figures = []
    for index, line in enumerate(output):
        if line.startswith("RESULT"):
            figures.append((line.split('"')[1], output[index + 1].strip().split(" msecs")[0]))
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


def print_long_text(runs, mib):
    lines = median(runs[1024], "mib_per_s")
    print(f"| text ({mib} MiB) | MiB/s | against 1 KiB lines | longest stall ms | whole |")
    print("|---|---|---|---|---|")
    for line, name in ((1024, "1 KiB lines"), (0, "no line breaks")):
        if not runs[line]:
            print(f"| {name} | failed | | | |")
            continue
        rate = median(runs[line], "mib_per_s")
        print(f"| {name} | {rate:.2f} | {rate / lines:.2f} "
              f"| {max(r['longest_gap_ms'] for r in runs[line]):.0f} "
              f"| {min(r['whole'] for r in runs[line]):.0f} |")


def print_log_memory(build, mib):
    """Resident memory of a window after a peer sent mib MiB of long lines through it."""
    print(f"| {mib} MiB sent in | log characters | RSS MiB | MiB/s | longest stall ms |")
    print("|---|---|---|---|---|")
    for line, name in ((65536, "64 KiB lines"), (0, "no line breaks")):
        figures = long_text_run(build, mib, line)
        if not figures:
            print(f"| {name} | failed | | | |")
            continue
        print(f"| {name} | {figures['log_chars']:,.0f} | {figures['rss_mib']:.1f} "
              f"| {figures['mib_per_s']:.2f} | {figures['longest_gap_ms']:.0f} |")


def window_host_figures(build, seconds):
    """The same loads once against the relay host of a real window (its own log reads every
    line too). Needs Xvfb and the fixed port 10000."""
    if not shutil.which("Xvfb") or not port_free(10000):
        return None
    x = Xvfb()
    try:
        table = Table(x, os.path.join(build, "src", "app", "vardis"))
        table.click(SERVER_BUTTON)
        time.sleep(1)
        host = Relay.__new__(Relay)
        host.name, host.port, host.process = "window host", 10000, table.process
        loadgen = os.path.join(build, "bench", "loadgen")
        rows = [(scenario, record, clients,
                 {"window host": [run_load(loadgen, host, clients, record, scenario, seconds)]})
                for scenario, record, clients in
                [("flood", 40, 16), ("paced", 40, 16), ("chatty", 40, 64)]]
        table.close()
        return rows
    finally:
        x.stop()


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
        table.click(SERVER_BUTTON)
        time.sleep(1)
        peers = [socket.create_connection(("127.0.0.1", 10000)) for _ in range(3)]
        time.sleep(1)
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
    args = parser.parse_args()

    print("## Relay fan-out against ncat --broker "
          "(same machine, same run, A B A B A B, median of three)\n")
    print_relay_table(relay_table(args.build, args.quick))
    print("\n## The same loads once against a real window hosting the relay\n")
    rows = window_host_figures(args.build, 1.5 if args.quick else 3)
    if rows is None:
        print("skipped: needs Xvfb and port 10000 free")
    else:
        print_relay_table(rows)
    print("\n## Long text through a window hosting the relay (a peer reading its own echo)\n")
    mib = 4 if args.quick else 12
    print_long_text(long_text_figures(args.build, mib), mib)
    print("\n## The chat log's memory after long lines (bounded at 16 M characters)\n")
    print_log_memory(args.build, 32 if args.quick else 256)
    print("\n## Chat log: one chunk decoded, appended and scrolled\n")
    print("| log | ms per chunk |\n|---|---|")
    for name, value in chat_log_figures(args.build):
        print(f"| {name} | {value} |")
    print("\n## Line latency through windows: Enter to another window's log, 200 lines/s\n")
    latency = window_latency(args.build)
    print("| lines | shown | p50 ms | p99 ms |\n|---|---|---|---|")
    print(f"| {latency.get('lines')} | {latency.get('shown')} | {latency.get('p50_ms')} "
          f"| {latency.get('p99_ms')} |")
    print("\n## Window\n")
    figures = window_figures(args.build)
    if figures is None:
        print("skipped: needs Xvfb and port 10000 free")
    else:
        startup, rss, idle = figures
        print("| start-up to the window shown | RSS after start | CPU in 10 idle s, 4 connections |")
        print("|---|---|---|")
        print(f"| {startup * 1000:.0f} ms | {rss / 1024:.1f} MiB | {idle * 1000:.0f} ms |")


if __name__ == "__main__":
    main()

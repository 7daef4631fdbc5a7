#!/usr/bin/python3
"""A window that pressed "Server" while one raw peer sends it a long text, as a screen reader
sees it: how long the window takes to answer an AT-SPI question (asked every 20 ms, on the
window's own loop) while the text arrives, and its resident memory before, at peak and after.
The peer reads its own echo, so the relay never holds it back. Runs under Debian's python3,
which has the AT-SPI bindings, as root (a network of its own keeps port 10000 free).

    /usr/bin/python3 bench/hostwindow.py --build build [--mib 200] [--line 0] [--runs 3]

--line BYTES ends every BYTES bytes with a line break; 0, the default, sends one line.
Prints one line of key=value figures per run."""

import argparse
import os
import socket
import statistics
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from harness import (PORT, SERVER_BUTTON, Table, Xvfb, enter_private_network,  # noqa: E402
                     resident_kib, wait_until)
from test_accessibility import SessionBus  # noqa: E402


def probe(pid, seconds):
    """Asks the window for its chat input's character count every 20 ms, printing how long
    each answer took in milliseconds, until seconds have passed or stdin closes."""
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi, GLib
    # An answer is waited for however long it takes: the wait is what is measured.
    Atspi.set_timeout(120000, 120000)
    deadline = time.monotonic() + 30
    target = None
    while target is None and time.monotonic() < deadline:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            try:
                if app is not None and app.get_process_id() == pid and app.get_child_count():
                    target = find(app, "Chat input")
            except GLib.Error:
                continue
        time.sleep(0.1)
    if target is None:
        print("no window", flush=True)
        return 1
    # As a screen reader does: told of every text inserted, which makes the window send it.
    inserted = []
    listener = Atspi.EventListener.new(lambda event: inserted.append(len(event.any_data or "")))
    listener.register("object:text-changed:insert")
    print("ready", flush=True)
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        started = time.monotonic()
        try:
            Atspi.Text.get_character_count(target)
        except GLib.Error:
            print("error", flush=True)
            continue
        print(f"{(time.monotonic() - started) * 1e3:.2f}", flush=True)
        while context.iteration(False):
            pass
        time.sleep(max(0.0, 0.02 - (time.monotonic() - started)))
    return 0


def find(node, name, depth=0):
    if node.get_name() == name:
        return node
    if depth > 30:
        return None
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        found = find(child, name, depth + 1) if child is not None else None
        if found is not None:
            return found
    return None


def text_at(offset, size, line):
    pattern = bytes(range(ord("a"), ord("z") + 1))
    start = offset % 26
    data = (pattern[start:] + pattern * (size // 26 + 2))[:size]
    if line <= 0:
        return data
    data = bytearray(data)
    for at in range(line - 1 - offset % line, size, line):
        data[at] = ord("\n")
    return bytes(data)


def one_run(build, mib, line, bound):
    x = Xvfb()
    bus = SessionBus(x.env())
    table = None
    try:
        table = Table(x, os.path.join(build, "src", "app", "vardis"), extra_env={
            "DBUS_SESSION_BUS_ADDRESS": bus.address, "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"})
        table.click(SERVER_BUTTON)
        if not wait_until(table.listening, timeout=10):
            raise RuntimeError("the window did not start listening")
        env = dict(x.env(), DBUS_SESSION_BUS_ADDRESS=bus.address)
        prober = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--probe",
                                   str(table.process.pid), "--seconds", str(bound + 30)],
                                  env=env, stdout=subprocess.PIPE, text=True)
        if prober.stdout.readline().strip() != "ready":
            raise RuntimeError("the window is not on the accessibility bus")
        answers = []
        reader = threading.Thread(target=lambda: answers.extend(
            float(value) for value in prober.stdout if value.strip() not in ("error", "")))
        reader.start()
        time.sleep(1)
        before = table.resident_kib()
        peak = before
        total = mib * 1024 * 1024
        peer = socket.create_connection(("127.0.0.1", PORT))
        peer.setblocking(False)
        sent = echoed = 0
        started = time.monotonic()
        last_sample = 0.0
        while echoed < total and time.monotonic() - started < bound:
            if sent < total:
                try:
                    sent += peer.send(text_at(sent, min(1 << 20, total - sent), line))
                except BlockingIOError:
                    pass
            try:
                while True:
                    got = peer.recv(1 << 20)
                    if not got:
                        raise RuntimeError("the window closed the peer's connection")
                    echoed += len(got)
            except BlockingIOError:
                pass
            if time.monotonic() - last_sample > 0.1:
                last_sample = time.monotonic()
                peak = max(peak, table.resident_kib())
            time.sleep(0.001)
        seconds = time.monotonic() - started
        count_during = len(answers)
        during = list(answers[:count_during])
        time.sleep(2)
        after = table.resident_kib()
        peer.close()
        prober.terminate()
        prober.wait(10)
        reader.join(10)
        during.sort()

        def at(fraction):
            return during[min(len(during) - 1, int(fraction * len(during)))] if during else -1

        return (f"mib={mib} line={line} seconds={seconds:.1f} echoed_mib={echoed / 2**20:.1f} "
                f"answers={len(during)} p50_ms={at(0.5):.1f} p99_ms={at(0.99):.1f} "
                f"max_ms={(during[-1] if during else -1):.1f} rss_before_mib={before / 1024:.1f} "
                f"rss_peak_mib={peak / 1024:.1f} rss_after_mib={after / 1024:.1f}")
    finally:
        if table:
            table.kill()
        bus.stop()
        x.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--mib", type=int, default=200)
    parser.add_argument("--line", type=int, default=0)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--bound", type=float, default=600, help="seconds a run may take")
    parser.add_argument("--probe", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--seconds", type=float, default=60, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.probe:
        return probe(args.probe, args.seconds)
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(
        os.path.abspath(args.build), "no-system-bus")
    try:
        enter_private_network()
    except unittest.SkipTest as why:
        print(f"skipped: {why}", flush=True)
        return 0
    for _ in range(args.runs):
        print(one_run(args.build, args.mib, args.line, args.bound), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

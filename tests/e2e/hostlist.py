"""The relay hosts a table's "IP Address" prompt lists, read over AT-SPI as a screen reader
reads them, for tables on simulated hosts (mdns.py): a private session bus on a path every host
reaches, the environment a table needs to be read, and a reader watching the list."""

import json
import os
import subprocess

import mdns
from test_accessibility import READER, SYSTEM_PYTHON, SessionBus

PROMPT = "IP Address"
HOSTS_LIST = "Relay hosts found"
SERVICE_TYPE = "_vardis._tcp"


def unavailable():
    """Why tables on simulated hosts cannot be read here, or None when they can."""
    reason = mdns.unavailable()
    if reason is None and not os.access(SYSTEM_PYTHON, os.X_OK):
        reason = "no system python3 with AT-SPI: the prompt's list cannot be read"
    return reason


def row(network, index):
    """The prompt's row for the relay host on host index."""
    return f"{mdns.host_name(index)} ({network.address(index)})"


class Session:
    """A private session bus for the tables of one X server. The default address is abstract,
    which only the bus's own network namespace reaches; this one is a path."""

    def __init__(self, x):
        self.bus = SessionBus(x.env(), f"unix:path={x.runtime_dir}/bus")
        self.env = dict(x.env(), DBUS_SESSION_BUS_ADDRESS=self.bus.address)

    def table_env(self, responder):
        """What a table on responder's host is started with, to be read and to find hosts."""
        return responder.env({"DBUS_SESSION_BUS_ADDRESS": self.bus.address,
                              "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"})

    def watch(self, table, rows, seconds):
        """A reader watching table's list until it shows rows ([]: the list hidden), returned
        once it has read the list a first time."""
        return Watcher(self.env, table.process.pid, rows, seconds)

    def watch_for_row(self, table, row, seconds, least=0):
        """A reader watching table's list until one of its rows is row ("": any), among any
        others, and it has least rows at least."""
        return Watcher(self.env, table.process.pid, row, seconds, mode="includes",
                       extra=[str(least)])

    def stop(self):
        self.bus.stop()


class Watcher:
    def __init__(self, env, pid, rows, seconds, mode="rows", extra=()):
        wanted = json.dumps(rows) if mode == "rows" else rows
        self.process = subprocess.Popen(
            [SYSTEM_PYTHON, READER, mode, str(pid), HOSTS_LIST, wanted, str(seconds)]
            + list(extra),
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready = self.process.stdout.readline()
        if ready.strip() != json.dumps({"ready": True}):
            out, err = self.finish()
            raise RuntimeError(f"the AT-SPI reader did not start: {ready}{out}{err}")

    def finish(self, timeout=120):
        try:
            out, err = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, err = self.process.communicate()
        return out, err

    def result(self, timeout=120):
        """What the reader saw: its changes, each with its time on the monotonic clock, whether
        the rows came, and what had the focus at the end."""
        out, err = self.finish(timeout)
        if self.process.returncode != 0:
            raise RuntimeError(f"the AT-SPI reader failed: {out}{err}")
        return json.loads(out)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.finish()


def first_seen(result, rows):
    """When the reader first saw rows ([]: the list hidden), or None."""
    wanted = rows or "hidden"
    return next((change["at"] for change in result["changes"] if change["rows"] == wanted),
                None)

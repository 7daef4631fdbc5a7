"""Simulated hosts (tests/e2e/lan.py) with a bad link: packet loss made with nft inside a host's
namespace, delay and jitter with vde_switch and wirefilter, since this kernel has no netem.
Needs root, nft, vde_switch and wirefilter; everything is removed again afterwards."""

import contextlib
import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import lan
from harness import wait_until

TOOLS = ("nft", "vde_switch", "wirefilter")
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def missing_tools():
    return [tool for tool in TOOLS if not shutil.which(tool)]


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns")


@contextlib.contextmanager
def inside(netns):
    """Sockets made in the block belong to the network namespace netns, and stay there."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    other = os.open(f"/run/netns/{netns}", os.O_RDONLY)
    try:
        _setns(other)
        try:
            yield
        finally:
            _setns(own)
    finally:
        os.close(other)
        os.close(own)


def _run(command, input=None):
    done = subprocess.run(command, input=input, capture_output=True, text=True, timeout=20)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)}: {done.stderr.strip()}")
    return done.stdout


class BadLan(lan.Lan):
    """Hosts on one bridge whose own addresses are known to each other in advance: ARP would
    cross the bad link too, and a lost or delayed answer would be counted as the relay's."""

    def __init__(self, hosts):
        self.filters = []
        self.work = tempfile.mkdtemp(prefix="vardis-lan-")
        super().__init__(hosts)
        try:
            self._static_neighbours()
        except BaseException:
            self.remove()
            raise

    def _static_neighbours(self):
        macs = [json.loads(_run(["ip", "-n", host, "-j", "link", "show", "eth0"]))[0]["address"]
                for host in self.hosts]
        for index, host in enumerate(self.hosts):
            for other, mac in enumerate(macs):
                if other != index:
                    _run(["ip", "-n", host, "neigh", "replace", self.address(other), "lladdr",
                          mac, "dev", "eth0", "nud", "permanent"])

    def lose(self, index, percent):
        """Drops percent of the packets that cross host index's link, either way. The netdev
        hooks sit at the device, so the host's own TCP sees a lost packet, not a refused one."""
        rules = f"""
table netdev badlink {{
    chain in {{
        type filter hook ingress device "eth0" priority 0;
        numgen random mod 100 < {percent} drop;
    }}
    chain out {{
        type filter hook egress device "eth0" priority 0;
        numgen random mod 100 < {percent} drop;
    }}
}}
"""
        _run(["ip", "netns", "exec", self.hosts[index], "nft", "-f", "-"], input=rules)

    def mend(self, index):
        """Host index's link loses nothing again."""
        _run(["ip", "netns", "exec", self.hosts[index], "nft", "delete", "table", "netdev",
              "badlink"])

    def delay(self, index, ms, jitter_ms):
        """Delays both directions of host index's link by ms, give or take jitter_ms: the host's
        port leaves the network's bridge for a bridge of its own with tap A, a hub on A passes
        its frames through wirefilter to tap B, and B is on the network's bridge."""
        number = index + 1
        port, near, far, bridge = f"port{number}", f"tapa{number}", f"tapb{number}", f"link{number}"
        ns = self.bridge_ns

        def ip(*args):
            _run(["ip", "-n", ns] + list(args))

        ip("tuntap", "add", "dev", near, "mode", "tap")
        ip("tuntap", "add", "dev", far, "mode", "tap")
        ip("link", "add", bridge, "type", "bridge")
        ip("link", "set", port, "nomaster")
        ip("link", "set", port, "master", bridge)
        ip("link", "set", near, "master", bridge)
        ip("link", "set", far, "master", "br0")
        for device in (bridge, near, far):
            ip("link", "set", device, "up")
        hub = os.path.join(self.work, f"hub{number}")
        pidfile = os.path.join(self.work, f"hub{number}.pid")
        with open(os.path.join(self.work, f"hub{number}.log"), "w") as log:
            subprocess.run(["ip", "netns", "exec", ns, "vde_switch", "--daemon", "--hub", "--tap",
                            near, "--sock", hub, "--pidfile", pidfile],
                           stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True,
                           timeout=20)
        # The daemon writes its pid once it is in the background; remove() ends it from there.
        if not wait_until(lambda: os.path.exists(pidfile) and os.path.getsize(pidfile) > 0):
            raise RuntimeError("vde_switch did not start")
        # wirefilter ends when its standard input does: a pipe kept open for the link's life.
        log = open(os.path.join(self.work, f"filter{number}.log"), "w")
        wirefilter = subprocess.Popen(
            ["ip", "netns", "exec", ns, "wirefilter", "-v", f"{hub}:tap://{far}", "-d",
             f"{ms}+{jitter_ms}"], stdin=subprocess.PIPE, stdout=log, stderr=log,
            start_new_session=True)
        log.close()
        self.filters.append(wirefilter)
        # The link is up once a handshake crosses it.
        probe = RoundTrip(self, index, (index + 1) % len(self.hosts))
        try:
            if not wait_until(lambda: probe.measure(timeout=1) or probe.samples, timeout=20):
                raise RuntimeError(f"no packet crosses the delayed link of {self.hosts[index]}")
        finally:
            probe.close()

    def remove(self):
        for wirefilter in getattr(self, "filters", []):
            wirefilter.kill()
            wirefilter.wait()
        self.filters = []
        work = getattr(self, "work", None)
        for name in os.listdir(work) if work else []:
            if name.endswith(".pid"):
                with open(os.path.join(work, name)) as pid, \
                        contextlib.suppress(ValueError, ProcessLookupError):
                    os.kill(int(pid.read()), signal.SIGTERM)
        super().remove()
        if getattr(self, "work", None):
            shutil.rmtree(self.work, ignore_errors=True)


class RoundTrip:
    """The round trip between two hosts, as long as a TCP handshake takes: a listener on one
    host, connects from the other, one every interval while a load runs."""

    def __init__(self, lan, server, client):
        self.client_ns = lan.hosts[client]
        with inside(lan.hosts[server]):
            self.listener = socket.create_server((lan.address(server), 0), backlog=64)
        self.address = self.listener.getsockname()
        self.listener.setblocking(False)
        self.samples = []

    def measure(self, timeout=5):
        with inside(self.client_ns):
            probe = socket.socket()
        probe.settimeout(timeout)
        started = time.monotonic()
        try:
            probe.connect(self.address)
            self.samples.append(time.monotonic() - started)
        except OSError:
            pass  # a probe lost more than its timeout: the load's own figures tell
        finally:
            probe.close()
        with contextlib.suppress(BlockingIOError):
            while True:
                self.listener.accept()[0].close()

    def close(self):
        self.listener.close()

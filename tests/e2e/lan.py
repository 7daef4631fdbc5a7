"""Simulated hosts of a LAN: network namespaces joined to one bridge by veth pairs, with private
addresses that exist only inside them. Needs root; everything is removed again afterwards."""

import contextlib
import ctypes
import os
import subprocess

PREFIX = f"vardis{os.getpid() % 100000}"
SUBNET = "10.231.0"
CLONE_NEWNET = 0x40000000
FAULT_TABLE = "vardis_fault"


def _ip(*args, netns=None, check=True):
    command = ["ip"] + (["-n", netns] if netns else []) + list(args)
    return subprocess.run(command, check=check, capture_output=True, timeout=20)


def available():
    if os.geteuid() != 0:
        return False
    probe = f"{PREFIX}probe"
    if _ip("netns", "add", probe, check=False).returncode != 0:
        return False
    _ip("netns", "del", probe, check=False)
    return True


class Lan:
    def __init__(self, hosts):
        self.bridge_ns = f"{PREFIX}br"
        self.hosts = []
        try:
            self._build(hosts)
        except BaseException:
            self.remove()
            raise

    def _build(self, hosts):
        _ip("netns", "add", self.bridge_ns)
        _ip("link", "add", "br0", "type", "bridge", netns=self.bridge_ns)
        _ip("link", "set", "br0", "up", netns=self.bridge_ns)
        for index in range(1, hosts + 1):
            name = f"{PREFIX}h{index}"
            _ip("netns", "add", name)
            self.hosts.append(name)
            _ip("link", "add", "eth0", "netns", name, "type", "veth", "peer", "name",
                f"port{index}", "netns", self.bridge_ns)
            _ip("link", "set", f"port{index}", "master", "br0", netns=self.bridge_ns)
            _ip("link", "set", f"port{index}", "up", netns=self.bridge_ns)
            _ip("addr", "add", f"{SUBNET}.{index}/24", "dev", "eth0", netns=name)
            _ip("link", "set", "eth0", "up", netns=name)
            _ip("link", "set", "lo", "up", netns=name)

    def address(self, index):
        return f"{SUBNET}.{index + 1}"

    def unused_address(self):
        return f"{SUBNET}.200"

    def add_address(self, index, address):
        """Host index gets a second address on its link, as when its network comes up late."""
        _ip("addr", "add", f"{address}/24", "dev", "eth0", netns=self.hosts[index])

    @contextlib.contextmanager
    def inside(self, index):
        """Sockets made in this block belong to host index: this thread enters its network
        namespace for the block, and the sockets keep it afterwards."""
        libc = ctypes.CDLL(None, use_errno=True)
        with open("/proc/thread-self/ns/net") as own, \
                open(f"/run/netns/{self.hosts[index]}") as host:
            if libc.setns(host.fileno(), CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            try:
                yield
            finally:
                if libc.setns(own.fileno(), CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back")

    def cut(self, index):
        """Every packet to and from host index is lost on the switch, as with a pulled cable:
        neither end is told. Dropped in the switch, not in the host, whose own output hook
        would tell its TCP that the send failed."""
        self._fault(index, f'iifname "port{index + 1}" drop\n'
                           f'oifname "port{index + 1}" drop')

    def lose(self, index, percent):
        """Of the packets host index sends, percent in a hundred are lost on the switch."""
        self._fault(index, f'iifname "port{index + 1}" numgen random mod 100 < {percent} drop')

    def heal(self):
        subprocess.run(["ip", "netns", "exec", self.bridge_ns, "nft", "delete", "table",
                        "bridge", FAULT_TABLE], check=True, capture_output=True, timeout=20)

    def _fault(self, index, rules):
        ruleset = (f"table bridge {FAULT_TABLE} {{\n"
                   f"  chain forward {{\n"
                   f"    type filter hook forward priority 0; policy accept;\n"
                   f"    {rules}\n"
                   f"  }}\n"
                   f"}}\n")
        subprocess.run(["ip", "netns", "exec", self.bridge_ns, "nft", "-f", "-"], check=True,
                       capture_output=True, timeout=20, input=ruleset.encode())

    def remove(self):
        for name in self.hosts + [self.bridge_ns]:
            _ip("netns", "del", name, check=False)

"""Simulated hosts of a LAN: network namespaces joined to one bridge by veth pairs, with private
addresses that exist only inside them. Needs root; everything is removed again afterwards."""

import os
import subprocess

PREFIX = f"vardis{os.getpid() % 100000}"
SUBNET = "10.231.0"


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

    def remove(self):
        for name in self.hosts + [self.bridge_ns]:
            _ip("netns", "del", name, check=False)

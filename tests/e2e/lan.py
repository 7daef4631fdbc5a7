"""Simulated hosts of a LAN: network namespaces joined to one bridge by veth pairs, with private
addresses that exist only inside them. Needs root; everything is removed again afterwards."""

import contextlib
import ctypes
import os
import shutil
import subprocess

PREFIX = f"vardis{os.getpid() % 100000}"
SUBNET = "10.231.0"
SUBNET6 = "fd00:231::"
# What addresses the hosts have: IPv4 only (IPv6 as a fresh machine has it: link-local only),
# both, IPv6 only, or IPv4 with IPv6 switched off.
IPV4, BOTH, IPV6, IPV6_OFF = "ipv4", "both", "ipv6", "ipv6 off"
# IPv6 with link-local addresses alone, as on a LAN without a router.
LINK_LOCAL = "link-local"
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


def _sysctl(netns, *settings):
    subprocess.run(["ip", "netns", "exec", netns, "sysctl", "-q", "-w"] + list(settings),
                   check=True, capture_output=True, timeout=20)


class Lan:
    def __init__(self, hosts, families=IPV4):
        self.bridge_ns = f"{PREFIX}br"
        self.families = families
        self.hosts = []
        self.names = {}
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
            if self.families == IPV6_OFF:
                _sysctl(name, "net.ipv6.conf.all.disable_ipv6=1",
                        "net.ipv6.conf.default.disable_ipv6=1")
            else:
                # Addresses usable at once, the link-local ones included: nothing else is on
                # this LAN to clash with them.
                _sysctl(name, "net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0")
            _ip("link", "add", "eth0", "netns", name, "type", "veth", "peer", "name",
                f"port{index}", "netns", self.bridge_ns)
            _ip("link", "set", f"port{index}", "master", "br0", netns=self.bridge_ns)
            _ip("link", "set", f"port{index}", "up", netns=self.bridge_ns)
            if self.has_ipv4():
                _ip("addr", "add", f"{SUBNET}.{index}/24", "dev", "eth0", netns=name)
            if self.families in (BOTH, IPV6):
                _ip("addr", "add", f"{SUBNET6}{index}/64", "dev", "eth0", "nodad", netns=name)
            _ip("link", "set", "eth0", "up", netns=name)
            _ip("link", "set", "lo", "up", netns=name)

    def has_ipv4(self):
        return self.families not in (IPV6, LINK_LOCAL)

    def has_ipv6(self):
        return self.families in (BOTH, IPV6, LINK_LOCAL)

    def mdns_protocol(self):
        """The protocol over which the hosts' responders see each other, as avahi-browse
        names it."""
        return "IPv4" if self.has_ipv4() else "IPv6"

    def address(self, index):
        """Host index's address: IPv4 where it has one."""
        if self.has_ipv4():
            return f"{SUBNET}.{index + 1}"
        return self.address6(index) if self.families == IPV6 else self.link_local(index)

    def address6(self, index):
        return f"{SUBNET6}{index + 1}"

    def link_local(self, index):
        """Host index's link-local IPv6 address, as another host of the LAN joins it."""
        shown = _ip("-6", "-o", "addr", "show", "dev", "eth0", "scope", "link",
                    netns=self.hosts[index]).stdout.decode()
        return shown.split()[3].split("/")[0] + "%eth0"

    def name(self, index, addresses):
        """A host name for host index that every host resolves to addresses, in their order,
        from a hosts file of its own (`ip netns exec` puts /etc/netns/NS/hosts in place)."""
        name = f"host{index + 1}.lan"
        self.names[name] = addresses
        text = "127.0.0.1 localhost\n" + "".join(
            f"{address} {known}\n" for known, listed in self.names.items() for address in listed)
        for host in self.hosts:
            folder = f"/etc/netns/{host}"
            os.makedirs(folder, exist_ok=True)
            with open(f"{folder}/hosts", "w") as hosts:
                hosts.write(text)
        return name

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
            shutil.rmtree(f"/etc/netns/{name}", ignore_errors=True)

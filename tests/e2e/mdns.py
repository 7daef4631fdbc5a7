"""An mDNS responder for each simulated host of a lan.Lan: a system bus of the test's own and an
avahi-daemon on it, inside the host's network namespace with a private /run, where the daemon
keeps its pid file and socket at a fixed place. The programs of a host reach its responder
through DBUS_SYSTEM_BUS_ADDRESS; nothing reaches the machine's own bus or network."""

import os
import shutil
import subprocess
import tempfile

import lan
from harness import Helper, wait_until

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

AVAHI_CONFIG = """[server]
host-name={host_name}
use-ipv4={ipv4}
use-ipv6={ipv6}
allow-interfaces=eth0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
"""

# The daemon's pid file and socket live here; a private mount keeps each host's apart.
AVAHI_RUN = "/run/avahi-daemon" if os.path.isdir("/run/avahi-daemon") else "/run"


def unavailable():
    """Why this machine cannot give simulated hosts a responder each, or None when it can."""
    if not lan.available():
        return "needs root for network namespaces: simulated hosts not tested"
    for program in ("avahi-daemon", "avahi-browse", "avahi-publish", "dbus-daemon", "unshare"):
        if shutil.which(program) is None:
            return f"needs {program} (scripts/setup.sh installs it): simulated hosts not tested"
    return None


def host_name(index):
    """The name host index's responder gives its machine: hosta, hostb, ..."""
    return "host" + chr(ord("a") + index)


def start_responders(network, count, timeout=30):
    """A responder on each of the first count hosts, returned once every one is ready; they
    start side by side, since each takes a second or so to claim its name."""
    responders = []
    try:
        for index in range(count):
            responders.append(Responder(network, index))
        for responder in responders:
            responder.wait_ready(timeout)
    except BaseException:
        for responder in responders:
            responder.stop()
        raise
    return responders


class Responder:
    """The system bus and avahi-daemon of host index; ready once the daemon has claimed its host
    name on the LAN."""

    def __init__(self, network, index, timeout=30):
        """Starts the bus and the daemon; wait_ready() waits for the daemon."""
        self.lan = network
        self.index = index
        self.netns = network.hosts[index]
        self.host_name = host_name(index)
        self.folder = tempfile.mkdtemp(prefix=f"vardis-mdns-{self.host_name}-")
        self.bus_address = f"unix:path={self.folder}/system_bus_socket"
        self.bus = None
        self.daemon = None
        try:
            self._start(timeout)
        except BaseException:
            self.stop()
            raise

    def _start(self, timeout):
        self.start_bus(timeout)
        self.start_daemon()

    def start_bus(self, timeout=30):
        """The host's system bus, at its one address, returned once it listens."""
        bus_config = os.path.join(self.folder, "bus.conf")
        with open(bus_config, "w") as file:
            file.write(BUS_CONFIG.format(socket=f"{self.folder}/system_bus_socket"))
        self.bus = Helper("dbus-daemon", ["dbus-daemon", "--nofork", "--print-address=1",
                                          f"--config-file={bus_config}"],
                          stdin=subprocess.DEVNULL)
        # The address is printed once the bus listens.
        if not wait_until(lambda: self.bus_address in self.bus.log()
                          or self.bus.process.poll() is not None, timeout=timeout) \
                or self.bus.process.poll() is not None:
            raise RuntimeError(f"{self.host_name}: dbus-daemon did not start: {self.bus.log()}")

    def start_daemon(self):
        """The host's avahi-daemon, on its bus; wait_ready() waits for it."""
        avahi_config = os.path.join(self.folder, "avahi-daemon.conf")
        with open(avahi_config, "w") as file:
            file.write(AVAHI_CONFIG.format(host_name=self.host_name,
                                           ipv4="yes" if self.lan.has_ipv4() else "no",
                                           ipv6="yes" if self.lan.has_ipv6() else "no"))
        # ip netns exec, unshare and sh each replace themselves: the pid is the daemon's.
        self.daemon = Helper(
            "avahi-daemon",
            ["ip", "netns", "exec", self.netns, "unshare", "-m", "--propagation", "private",
             "sh", "-c", f'mount -t tmpfs tmpfs {AVAHI_RUN} && exec "$@"', "sh",
             "avahi-daemon", "-f", avahi_config, "--no-drop-root", "--no-chroot",
             "--no-rlimits", "--no-proc-title"],
            env=self.env(dict(os.environ)), stdin=subprocess.DEVNULL)

    def wait_ready(self, timeout=30):
        """Waits until the daemon has claimed its host name on the LAN."""
        started = f"Host name is {self.host_name}.local."
        if not wait_until(lambda: started in self.daemon.log()
                          or self.daemon.process.poll() is not None, timeout=timeout) \
                or self.daemon.process.poll() is not None:
            raise RuntimeError(f"{self.host_name}: avahi-daemon did not start: "
                               f"{self.daemon.log()}")

    def env(self, base=None):
        """base (or an empty set) with this host's system bus."""
        env = {} if base is None else dict(base)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = self.bus_address
        return env

    def command(self, *args):
        """args run on this host, as a list for subprocess with env()."""
        return ["ip", "netns", "exec", self.netns] + list(args)

    def start(self, name, *args):
        """A program of this host, kept as a Helper that the caller stops."""
        return Helper(name, self.command(*args), env=self.env(os.environ),
                      stdin=subprocess.DEVNULL)

    def browse(self, service_type, timeout=20):
        """What this host's responder resolves of service_type now, as (name, address, port),
        the host's own services included. The address is of either family, the first the
        responder finds of a host that has both (on an IPv4 LAN, its link-local IPv6 one too)."""
        result = subprocess.run(self.command("avahi-browse", "-rpt", service_type),
                                env=self.env(os.environ), capture_output=True, text=True,
                                timeout=timeout)
        found = set()
        for line in result.stdout.splitlines():
            fields = line.split(";")
            # =;interface;protocol;name;type;domain;host;address;port;txt
            if fields[0] == "=" and len(fields) >= 9 and fields[2] == self.lan.mdns_protocol():
                # A link-local address as one joins it: with its interface.
                zone = f"%{fields[1]}" if fields[7].startswith("fe80:") else ""
                found.add((fields[3], fields[7] + zone, int(fields[8])))
        return sorted(found)

    def log(self):
        return "\n".join(f"--- {helper.name} ({self.host_name}) ---\n{helper.log()}"
                         for helper in (self.bus, self.daemon) if helper is not None)

    def stop_daemon(self):
        """Ends the daemon, which says goodbye on the LAN and leaves the bus."""
        self._end("daemon")

    def stop_bus(self):
        """Ends the bus under the daemon, and then the daemon."""
        self._end("bus")
        self._end("daemon")

    def _end(self, which):
        helper = getattr(self, which)
        if helper is not None:
            helper.stop()
            helper.release()
        setattr(self, which, None)

    def stop(self):
        # The daemon first: it leaves the bus, and says goodbye on the LAN, while both are up.
        self.stop_daemon()
        self._end("bus")
        shutil.rmtree(self.folder, ignore_errors=True)

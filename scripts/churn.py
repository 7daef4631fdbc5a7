#!/usr/bin/env python3
"""Connection churn against vardis-relay on loopback.

A few steady peers join first and stay: they read everything and send records, each in its
own range of high bytes (0x80 + 16 k ...), so each one's stream can be picked out of what every
steady peer receives and compared byte for byte. Around them, up to --max-peers churning peers
join, send random bytes (0x00 to 0x7f) in random sizes, stop reading, reset and close, for
--minutes. The relay's resident memory and open descriptors are sampled every second; after the
churn both must come back to their idle level, and no steady peer may miss a byte.

Exits 0 when all of that holds. The relay listens on an ephemeral port; only loopback is used.
"""

import argparse
import collections
import errno
import os
import random
import re
import resource
import selectors
import socket
import struct
import subprocess
import sys
import tempfile
import time

STEADY_SENDERS = 8
CHURN_ALPHABET = bytes(range(0x80))
# Back at idle: descriptors exactly, resident memory within this much of the idle level.
RSS_SLACK_KB = 4096
SETTLE_SECONDS = 60


def relay_sample(pid):
    rss = 0
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


def raise_descriptor_limit():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Peer:
    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setblocking(False)
        self.sock.connect_ex(("127.0.0.1", port))
        self.outbox = bytearray()
        self.reading = True
        self.received = 0

    def flush(self):
        if not self.outbox:
            return True
        try:
            sent = self.sock.send(self.outbox)
        except BlockingIOError:
            return True
        except OSError:
            return False
        del self.outbox[:sent]
        return True

    def read(self):
        """Returns the bytes read, or None once the relay has ended the connection."""
        chunks = []
        while True:
            try:
                data = self.sock.recv(1 << 18)
            except BlockingIOError:
                break
            except OSError as error:
                self.ended_by = errno.errorcode.get(error.errno, str(error.errno))
                return None
            if not data:
                self.ended_by = "end of stream"
                return None
            chunks.append(data)
            self.received += len(data)
        return b"".join(chunks)

    def reset(self):
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def close(self):
        self.sock.close()


class SteadyPeer(Peer):
    def __init__(self, port, index):
        super().__init__(port)
        self.index = index
        self.low = 0x80 + 16 * index
        self.alphabet = bytes(range(self.low, self.low + 16))
        self.sent = bytearray()
        # What this peer received of each steady sender, picked out by byte range.
        self.of_sender = [bytearray() for _ in range(STEADY_SENDERS)]
        keep = [range(0x80 + 16 * k, 0x90 + 16 * k) for k in range(STEADY_SENDERS)]
        self.drop = [bytes(b for b in range(0x80, 0x100) if b not in kept) for kept in keep]

    def record(self, rng):
        record = bytes(rng.choice(self.alphabet) for _ in range(rng.randint(1, 200)))
        self.sent += record
        self.outbox += record

    def take(self, data):
        high = data.translate(None, CHURN_ALPHABET)
        if high:
            for k in range(STEADY_SENDERS):
                self.of_sender[k] += high.translate(None, self.drop[k])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--relay", default="build/src/relay/vardis-relay")
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--max-peers", type=int, default=500)
    parser.add_argument("--seed", type=int, default=16)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    raise_descriptor_limit()
    # The relay logs its start, every join and leave and every failed peer on stderr; a file
    # takes it all without ever blocking.
    errors = tempfile.TemporaryFile()
    # Listening on every interface, it must not tell the LAN: no announcement, and no bus.
    no_bus = os.path.join(os.path.dirname(os.path.abspath(args.relay)), "no-system-bus")
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + no_bus)
    # Every churning peer comes from 127.0.0.1: the limit per address is off.
    relay = subprocess.Popen([args.relay, "--port", "0", "--no-announce", "--max-per-address", "0"],
                             stdout=subprocess.DEVNULL, stderr=errors,
                             preexec_fn=raise_descriptor_limit, env=env)
    failures = []
    try:
        port = listening_port(errors, relay)
        if port is None:
            errors.seek(0)
            print("churn: the relay did not start:", errors.read().decode(errors="replace"),
                  file=sys.stderr)
            return 1
        run(args, rng, relay, port, failures)
    finally:
        relay.terminate()
        try:
            relay.wait(10)
        except subprocess.TimeoutExpired:
            relay.kill()
            relay.wait()
            failures.append("the relay did not end on SIGTERM")
    if relay.returncode not in (0, None) and not failures:
        failures.append(f"the relay exited with {relay.returncode}")
    errors.seek(0)
    # "vardis-relay: ADDRESS port P REASON (error N)", counted by reason and code.
    reported = collections.Counter(
        match.group(1).decode(errors="replace")
        for match in re.finditer(rb"^vardis-relay: \S+ port \d+ (.+ \(error \d+\))$",
                                 errors.read(), re.MULTILINE))
    print("churn: the relay reported:",
          ", ".join(f"{kind} x{count}" for kind, count in reported.most_common()) or "nothing")
    for failure in failures:
        print("churn: FAILED:", failure)
    return 1 if failures else 0


def listening_port(log, relay, seconds=10):
    """The port from the relay's first line, "listening on ADDRESS port N"; None if it ended or
    said something else."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and relay.poll() is None:
        log.seek(0)
        first = log.readline().decode(errors="replace")
        if first.endswith("\n"):
            found = re.match(r"vardis-relay: listening on \S+ port (\d+)$", first.strip())
            return int(found.group(1)) if found else None
        time.sleep(0.05)
    return None


def wait_until(condition, seconds, step):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        step()
    return condition()


def run(args, rng, relay, port, failures):
    bare_rss, bare_fds = relay_sample(relay.pid)
    steady = [SteadyPeer(port, k) for k in range(STEADY_SENDERS)]
    selector = selectors.DefaultSelector()
    churners = {}
    ended = collections.Counter()
    stats = dict(joins=0, resets=0, closes=0, stalls=0, cut=0, sent=0)

    def pump(timeout=0.01):
        for peer in steady + list(churners.values()):
            if not peer.flush() and peer in steady:
                failures.append(f"steady peer {peer.index} could not send")
        for key, _ in selector.select(timeout):
            peer = key.data
            data = peer.read()
            if data is None:
                selector.unregister(peer.sock)
                if peer in steady:
                    failures.append(f"the relay ended steady peer {peer.index}'s connection")
                    steady.remove(peer)
                else:
                    churners.pop(peer.sock.fileno(), None)
                    peer.close()
                    stats["cut"] += 1
                    ended[peer.ended_by] += 1
            elif peer in steady:
                peer.take(data)

    for peer in steady:
        selector.register(peer.sock, selectors.EVENT_READ, peer)
    wait_until(lambda: relay_sample(relay.pid)[1] >= bare_fds + len(steady), 10, pump)
    for _ in range(300):  # three seconds of idle with the steady peers joined
        pump()
    idle_rss, idle_fds = relay_sample(relay.pid)
    print(f"churn: idle: {idle_rss} kB resident, {idle_fds} descriptors "
          f"({bare_fds} before the steady peers joined)")

    peak_rss, peak_fds, peak_peers = idle_rss, idle_fds, 0
    end = time.monotonic() + args.minutes * 60
    next_sample = time.monotonic() + 1
    started = time.monotonic()
    while time.monotonic() < end and not failures:
        # Each pass: a few joins, a few sends, now and then one of the other actions.
        for _ in range(rng.randint(0, 6)):
            if len(churners) < args.max_peers:
                peer = Peer(port)
                churners[peer.sock.fileno()] = peer
                selector.register(peer.sock, selectors.EVENT_READ, peer)
                stats["joins"] += 1
        peers = list(churners.values())
        for peer in rng.sample(peers, min(len(peers), rng.randint(0, 2))):
            size = rng.choice((1, 2, 7, 64, 64, 512, 512, 1400, 4096))
            peer.outbox += bytes(rng.choices(CHURN_ALPHABET, k=rng.randint(1, size)))
            stats["sent"] += size
        for peer in rng.sample(peers, min(len(peers), rng.randint(0, 4))):
            action = rng.random()
            if action < 0.3 and peer.reading:
                peer.reading = False
                selector.unregister(peer.sock)
                stats["stalls"] += 1
            elif action < 0.65:
                if peer.reading:
                    selector.unregister(peer.sock)
                churners.pop(peer.sock.fileno(), None)
                peer.reset()
                stats["resets"] += 1
            else:
                if peer.reading:
                    selector.unregister(peer.sock)
                churners.pop(peer.sock.fileno(), None)
                peer.close()
                stats["closes"] += 1
        if rng.random() < 0.2:
            rng.choice(steady).record(rng)
        pump()
        now = time.monotonic()
        if now >= next_sample:
            next_sample += 1
            rss, fds = relay_sample(relay.pid)
            peak_rss, peak_fds = max(peak_rss, rss), max(peak_fds, fds)
            peak_peers = max(peak_peers, len(churners))
            print(f"churn: {now - started:6.0f} s  {len(churners):3d} peers  {rss:7d} kB  "
                  f"{fds:4d} descriptors", flush=True)

    # The churn ends: every churning peer goes, half reset and half closed.
    for peer in list(churners.values()):
        if peer.reading:
            selector.unregister(peer.sock)
        if rng.random() < 0.5:
            peer.reset()
        else:
            peer.close()
    churners.clear()
    print(f"churn: {stats['joins']} joins, {stats['resets']} resets, {stats['closes']} closes, "
          f"{stats['stalls']} stopped reading, {stats['cut']} reading ones ended by the relay, "
          f"about {stats['sent']} bytes sent by churning peers; peak {peak_peers} peers, "
          f"{peak_rss} kB, {peak_fds} descriptors")
    if ended:
        print("churn: how the relay ended reading peers:", dict(ended))

    def caught_up():
        return all(bytes(peer.of_sender[k]) == bytes(sender.sent)
                   for peer in steady for k, sender in enumerate(steady))

    def back_at_idle():
        rss, fds = relay_sample(relay.pid)
        return fds == idle_fds and rss <= idle_rss + RSS_SLACK_KB

    if not wait_until(lambda: caught_up() and back_at_idle(), SETTLE_SECONDS, pump):
        if not caught_up():
            failures.append("a steady peer is missing bytes of a steady sender")
        rss, fds = relay_sample(relay.pid)
        if fds != idle_fds:
            failures.append(f"descriptors stay at {fds}, idle was {idle_fds}")
        if rss > idle_rss + RSS_SLACK_KB:
            failures.append(f"resident memory stays at {rss} kB, idle was {idle_rss} kB")
    rss, fds = relay_sample(relay.pid)
    checked = sum(len(sender.sent) for sender in steady)
    print(f"churn: after: {rss} kB resident, {fds} descriptors; "
          f"{checked} bytes from the steady senders reached all {len(steady)} steady peers intact"
          if not failures else f"churn: after: {rss} kB resident, {fds} descriptors")

    for peer in steady:
        selector.unregister(peer.sock)
        peer.close()
    if not wait_until(lambda: relay_sample(relay.pid)[1] == bare_fds, 10, lambda: time.sleep(0.05)):
        failures.append("descriptors of the steady peers stay open after they left")


if __name__ == "__main__":
    sys.exit(main())

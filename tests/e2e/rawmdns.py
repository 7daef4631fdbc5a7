"""A hostile host's multicast DNS, sent raw from a socket in its network namespace, as any
machine on a LAN may: a flood of announced services, or a claim on another host's name that it
keeps defending. No responder runs on that host; nothing here is validated by anyone."""

import select
import socket
import struct
import threading
import time

MDNS = ("224.0.0.251", 5353)
TYPE_A, TYPE_PTR, TYPE_TXT, TYPE_SRV = 1, 12, 16, 33
CLASS_IN, CACHE_FLUSH = 1, 0x8000
# Payload per packet, well under the Ethernet MTU.
PACKET_BUDGET = 1200


def _name(text):
    out = b""
    for label in text.rstrip(".").split("."):
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def _record(name, rtype, rdata, unique, ttl=120):
    rclass = CLASS_IN | (CACHE_FLUSH if unique else 0)
    return _name(name) + struct.pack("!HHIH", rtype, rclass, ttl, len(rdata)) + rdata


def a_record(host, address):
    return _record(host, TYPE_A, socket.inet_aton(address), unique=True)


def service_records(instance, service_type, host, port):
    """PTR, SRV and an empty TXT for instance.service_type.local on host.local port."""
    full = f"{instance}.{service_type}.local"
    return [_record(f"{service_type}.local", TYPE_PTR, _name(full), unique=False, ttl=4500),
            _record(full, TYPE_SRV, struct.pack("!HHH", 0, 0, port) + _name(host), unique=True),
            _record(full, TYPE_TXT, b"\0", unique=True, ttl=4500)]


def _packets(records):
    """records in as few responses as fit the budget each."""
    packets, batch, size = [], [], 0
    for record in records:
        if batch and size + len(record) > PACKET_BUDGET:
            packets.append(batch)
            batch, size = [], 0
        batch.append(record)
        size += len(record)
    if batch:
        packets.append(batch)
    return [struct.pack("!HHHHHH", 0, 0x8400, 0, len(batch), 0, 0) + b"".join(batch)
            for batch in packets]


def _read_name(packet, offset):
    """The name at offset, compression pointers followed, and the offset past it."""
    labels, end = [], None
    for _ in range(128):
        length = packet[offset]
        if length & 0xC0 == 0xC0:
            if end is None:
                end = offset + 2
            offset = (length & 0x3F) << 8 | packet[offset + 1]
            continue
        if length == 0:
            return ".".join(labels), offset + 1 if end is None else end
        labels.append(packet[offset + 1:offset + 1 + length].decode(errors="replace"))
        offset += 1 + length
    raise ValueError("a name that loops")


def _record_at(packet, offset):
    """The record at offset as (name, type, what a pointer names or None, ttl), and the offset
    past it."""
    name, offset = _read_name(packet, offset)
    rtype, _, ttl, length = struct.unpack_from("!HHIH", packet, offset)
    offset += 10
    target = _read_name(packet, offset)[0].lower() if rtype == TYPE_PTR else None
    return (name.lower(), rtype, target, ttl), offset + length


def read_query(packet):
    """The names a query asks for, in lower case, and the records it says it knows (its
    known answers, as _record_at gives them); as much as could be read."""
    asked, known = [], []
    try:
        questions, answers = struct.unpack_from("!HH", packet, 4)
        offset = 12
        for _ in range(questions):
            name, offset = _read_name(packet, offset)
            offset += 4
            asked.append(name.lower())
        for _ in range(answers):
            record, offset = _record_at(packet, offset)
            known.append(record)
    except (IndexError, ValueError, struct.error):
        pass
    return asked, known


class RawResponder:
    """A socket on port 5353 of the host whose network namespace is entered (lan.inside) when
    it is made; send() puts records on the LAN, defend() answers every query naming one of
    the names given with their records, answer() each question as a responder does, until
    stop()."""

    def __init__(self, own_address):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("", 5353))
        membership = socket.inet_aton(MDNS[0]) + socket.inet_aton(own_address)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
        # The host has no route for multicast: the interface is named instead.
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF,
                             socket.inet_aton(own_address))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
        self._stop = threading.Event()
        self._thread = None
        self.queries_answered = 0

    def send(self, records, paced=False):
        """records in responses; paced, a few at a time, so that a receiver's socket buffer
        holds them all (a burst of a hundred is partly dropped by the kernel, not by anyone
        under test)."""
        for index, packet in enumerate(_packets(records)):
            self.sock.sendto(packet, MDNS)
            if paced and index % 5 == 4:
                time.sleep(0.02)

    def defend(self, names, records):
        """Answers, from a thread, every query that asks for one of names."""
        wanted = [_name(name).lower() for name in names]

        def respond(packet):
            if any(name in packet.lower() for name in wanted):
                self.send(records)
                self.queries_answered += 1

        self._serve(respond)

    def answer(self, records_by_name):
        """Answers, from a thread, each question for a name of records_by_name with that
        name's records, as a responder does: paced, a name at most once a second, and
        without the records the query says it knows with half their time to live left or more.
        What a receiver missed of an unasked burst it gets when it asks."""
        known = {}
        for name, records in records_by_name.items():
            known[name.rstrip(".").lower()] = [(_record_at(record, 0)[0], record)
                                               for record in records]
        answered_at = {}

        def respond(packet):
            asked, held = read_query(packet)
            held = {(name, rtype, target): ttl for name, rtype, target, ttl in held}
            for name in asked:
                now = time.monotonic()
                if name not in known or now - answered_at.get(name, -1.0) < 1.0:
                    continue
                missing = [record for (owner, rtype, target, ttl), record in known[name]
                           if held.get((owner, rtype, target), 0) < ttl / 2]
                if missing:
                    answered_at[name] = now
                    self.send(missing, paced=True)
                    self.queries_answered += 1

        self._serve(respond)

    def _serve(self, respond):
        """respond(packet) for every query that comes, from a thread, until stop()."""

        def serve():
            while not self._stop.is_set():
                ready, _, _ = select.select([self.sock], [], [], 0.1)
                if not ready:
                    continue
                packet, _ = self.sock.recvfrom(9000)
                if len(packet) >= 12 and not packet[2] & 0x80:
                    respond(packet)

        self._thread = threading.Thread(target=serve, daemon=True)
        self._thread.start()

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join(timeout=5)
        self.sock.close()

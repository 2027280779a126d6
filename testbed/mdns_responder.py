"""A multicast-DNS responder for tests: answers A queries for one name with one address.

Runs inside a host namespace of testbed/network.py (it joins 224.0.0.251 on the
interface that has --interface):
  mdns_responder.py --name olvio-servidor.local --answer 192.168.77.3 --interface 192.168.77.5
      [--answer-name TEXT] [--cache-flush] [--compress none|pointer|suffix] [--aaaa-first]
      [--no-question] [--delay S] [--ignore-first K] [--flood N] [--flood-only]
      [--decoy 192.0.2.66] [--reply auto|unicast|multicast]
      [--log FILE] [--ready-file FILE] [--lifetime 900]

A query matches when one of its questions is type A (or ANY) for --name, letters
compared without case. The answer goes back to the sender's address and port when
that port is not 5353 (a one-shot querier, as on an ephemeral port), otherwise to
the group. It is a response (flags 0x8400) with the query's identifier, the
question repeated (unless --no-question) and the A record owned by --answer-name
(default: --name as given), class IN with the cache-flush bit if asked; the owner
name written in full, as one pointer to an earlier copy (pointer), or as its first
label followed by a pointer (suffix); --aaaa-first puts an AAAA record for the same
owner before the A.

--flood N sends N malformed datagrams before the answer (cycling through FLOOD_KINDS),
--flood-only sends them instead of it. Each carries an A record for the name with
the --decoy address, so a reader that takes anything from them takes the decoy.

Log (JSON lines): {"event": "query", "time", "from": "IP:PORT", "to": destination
address, "hex": the datagram's bytes, "questions": [{"name", "type", "class"}] or
"error"} for every datagram received, and {"event": "answer", "time", "to", "kind":
"good" or a flood kind, "hex"} for every datagram sent. The ready file
({"pid", "port", "interface"}) appears once the socket is bound and joined.
SIGTERM stops it; so does --lifetime.

In-process: MdnsResponder(name, answer, interface, ...).start(), .records(), .stop();
create it inside the namespace (RestaurantNetwork.call_in).
"""
import argparse
import ipaddress
import json
import os
import signal
import socket
import struct
import sys
import threading
import time

GROUP = "224.0.0.251"
PORT = 5353
MAX_LABELS = 63          # labels and pointers in one name, as a reader must bound them
AAAA_ADDRESS = ipaddress.IPv6Address("2001:db8::5").packed
TTL = 120
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)

FLOOD_KINDS = (
    "short-header",      # 11 bytes of an answer
    "not-response",      # a full answer with the response bit clear
    "other-name",        # a good answer for another name
    "question-loop",     # the question's name is a pointer to itself
    "owner-loop",        # the record's owner name is a pointer to itself
    "pointer-past-end",  # the owner name points beyond the datagram
    "label-past-end",    # a label longer than what is left
    "truncated-fixed",   # the record ends inside its 10-byte fixed part
    "truncated-data",    # type A, length 4, two data bytes present
    "64-labels",         # the owner name: a pointer into a chain of pointers ending at the
                         # question's labels, 64 labels and pointers in all
)


class Unreadable(ValueError):
    pass


def encode_labels(name):
    out = b""
    for label in name.split("."):
        raw = label.encode("utf-8")
        if not 0 < len(raw) < 64:
            raise ValueError(f"bad label in {name!r}")
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def read_name(data, offset):
    """(name, offset after it) by RFC 1035 with every read bounded by the datagram."""
    labels, hops, end = [], 0, None
    while True:
        if offset >= len(data):
            raise Unreadable("past the end")
        length = data[offset]
        if length == 0:
            return ".".join(labels), (offset + 1 if end is None else end)
        hops += 1
        if hops > MAX_LABELS:
            raise Unreadable("too many labels and pointers")
        if length >= 0xC0:
            if offset + 1 >= len(data):
                raise Unreadable("pointer past the end")
            if end is None:
                end = offset + 2
            offset = ((length & 0x3F) << 8) | data[offset + 1]
            continue
        if offset + 1 + length > len(data):
            raise Unreadable("label past the end")
        labels.append(data[offset + 1:offset + 1 + length].decode("utf-8", "replace"))
        offset += 1 + length


def answer_address(data, name):
    """The A address a strict reader takes from a response for name, or None."""
    if len(data) < 12 or not data[2] & 0x80:
        return None
    qd, an, ns, ar = struct.unpack_from(">4H", data, 4)
    offset = 12
    try:
        for _ in range(qd):
            offset = read_name(data, offset)[1] + 4
        for _ in range(an + ns + ar):
            owner, offset = read_name(data, offset)
            if offset + 10 > len(data):
                return None
            rtype, _, _, rdlength = struct.unpack_from(">HHIH", data, offset)
            offset += 10
            if rtype == 1 and rdlength == 4 and owner.lower() == name.lower():
                if offset + 4 > len(data):
                    return None
                return socket.inet_ntoa(data[offset:offset + 4])
            offset += rdlength
    except Unreadable:
        return None
    return None


def parse_questions(data):
    if len(data) < 12:
        raise Unreadable("shorter than a header")
    qd = struct.unpack_from(">H", data, 4)[0]
    offset, questions = 12, []
    for _ in range(qd):
        start = offset
        qname, offset = read_name(data, offset)
        if offset + 4 > len(data):
            raise Unreadable("question past the end")
        qtype, qclass = struct.unpack_from(">HH", data, offset)
        questions.append({"name": qname, "type": qtype, "class": qclass,
                          "raw": data[start:offset + 4]})
        offset += 4
    return questions


class _Writer:
    """A DNS message being built, with the offsets of the names already in it."""

    def __init__(self, ident, flags=0x8400):
        self.ident, self.flags = ident, flags
        self.body = bytearray(12)
        self.counts = [0, 0, 0, 0]
        self.names = {}  # exact name text -> offset of a copy of it

    def _remember(self, name, offset):
        labels = name.split(".")
        for i in range(len(labels)):
            suffix = ".".join(labels[i:])
            self.names.setdefault(suffix, offset)
            offset += 1 + len(labels[i].encode("utf-8"))

    def name(self, name, compress="none"):
        rest = name.partition(".")[2]
        if compress == "pointer" and name in self.names:
            self.body += struct.pack(">H", 0xC000 | self.names[name])
        elif compress == "suffix" and rest in self.names:
            first = name.split(".")[0].encode("utf-8")
            self.body += bytes([len(first)]) + first + struct.pack(">H", 0xC000 | self.names[rest])
        else:
            self._remember(name, len(self.body))
            self.body += encode_labels(name)

    def question(self, raw, name):
        self._remember(name, len(self.body))
        self.body += raw
        self.counts[0] += 1

    def record(self, owner, rtype, rclass, data, compress="none"):
        self.name(owner, compress)
        self.body += struct.pack(">HHIH", rtype, rclass, TTL, len(data)) + data
        self.counts[1] += 1

    def bytes(self):
        struct.pack_into(">6H", self.body, 0, self.ident, self.flags, *self.counts)
        return bytes(self.body)


def flood_datagram(kind, ident, name, decoy, question):
    """One malformed (or not-for-us) datagram of the given kind; question is (raw, name)."""
    a_record = struct.pack(">HHIH", 1, 1, TTL, 4) + socket.inet_aton(decoy)
    header = lambda qd, an, flags=0x8400: struct.pack(">6H", ident, flags, qd, an, 0, 0)  # noqa: E731
    full = encode_labels(name)
    if kind == "short-header":
        return (header(0, 1) + full + a_record)[:11]
    if kind == "not-response":
        return header(0, 1, flags=0x0400) + full + a_record
    if kind == "other-name":
        return header(0, 1) + encode_labels("outro-" + name) + a_record
    if kind == "question-loop":
        return header(1, 1) + b"\xc0\x0c" + b"\0\1\0\1" + full + a_record
    if kind == "owner-loop":
        return header(0, 1) + b"\xc0\x0c" + a_record
    if kind == "pointer-past-end":
        body = header(0, 1) + b"\xc0\xff" + a_record
        return body + full  # the pointer aims at 0x0ff, beyond these bytes
    if kind == "label-past-end":
        return header(0, 1) + bytes([len(a_record) + 20]) + a_record
    if kind == "truncated-fixed":
        return header(0, 1) + full + a_record[:6]
    if kind == "truncated-data":
        return header(0, 1) + full + a_record[:12]
    if kind == "64-labels":
        # The question holds the name's labels; a TXT record's data holds a chain of
        # pointers ending at them; the A owner points at the chain's last link.
        raw, qname = question
        links = MAX_LABELS - (qname.count(".") + 1)  # + the owner pointer: one too many
        chain_at = 12 + len(raw) + 2 + 10
        chain = b"".join(struct.pack(">H", 0xC000 | (12 if i == 0 else chain_at + 2 * (i - 1)))
                         for i in range(links))
        txt = b"\xc0\x0c" + struct.pack(">HHIH", 16, 1, TTL, len(chain)) + chain
        owner = struct.pack(">H", 0xC000 | (chain_at + 2 * (links - 1)))
        return header(1, 2) + raw + txt + owner + a_record
    raise ValueError(f"unknown flood kind {kind!r}")


class MdnsResponder:
    def __init__(self, name, answer, interface, answer_name=None, cache_flush=False,
                 compress="none", aaaa_first=False, question=True, delay=0.0, ignore_first=0,
                 flood=0, flood_only=False, decoy="192.0.2.66", reply="auto", log_path=None,
                 lifetime=900.0):
        if compress not in ("none", "pointer", "suffix"):
            raise ValueError(f"unknown compression {compress!r}")
        if reply not in ("auto", "unicast", "multicast"):
            raise ValueError(f"unknown reply mode {reply!r}")
        encode_labels(name)
        self.name, self.answer, self.interface = name, socket.inet_aton(answer), interface
        self.answer_name = answer_name or name
        self.cache_flush, self.compress, self.aaaa_first = cache_flush, compress, aaaa_first
        self.question, self.delay, self.ignore_first = question, delay, ignore_first
        self.flood, self.flood_only, self.decoy, self.reply = flood, flood_only, decoy, reply
        self._log_path, self._log_file = log_path, None
        self._lifetime = lifetime
        self._records = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._matched = 0
        self._sock = None
        self._thread = None

    def start(self):
        if self._log_path:
            # Unbuffered: each record goes out in one write(2), so a reader never sees
            # the first half of a long line followed by the start of the next one.
            self._log_file = open(self._log_path, "ab", buffering=0)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", PORT))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     socket.inet_aton(GROUP) + socket.inet_aton(self.interface))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(self.interface))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
        s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        s.settimeout(0.25)
        self._sock = s
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()
        return self

    def _log(self, record):
        record = {"time": round(time.time(), 6), **record}
        with self._lock:
            self._records.append(record)
            if self._log_file:
                self._log_file.write((json.dumps(record) + "\n").encode())

    def records(self, event=None):
        with self._lock:
            return [r for r in self._records if event is None or r["event"] == event]

    def _loop(self):
        deadline = time.monotonic() + self._lifetime
        while not self._stop.is_set() and time.monotonic() < deadline:
            try:
                data, ancillary, _, peer = self._sock.recvmsg(9000, socket.CMSG_SPACE(12))
            except socket.timeout:
                continue
            except OSError:
                break
            to = None
            for level, kind, value in ancillary:
                if level == socket.IPPROTO_IP and kind == IP_PKTINFO and len(value) >= 12:
                    to = socket.inet_ntoa(value[8:12])  # the header's destination address
            record = {"event": "query", "from": f"{peer[0]}:{peer[1]}", "to": to, "hex": data.hex()}
            try:
                questions = parse_questions(data)
                record["questions"] = [{k: q[k] for k in ("name", "type", "class")} for q in questions]
            except Unreadable as e:
                record["error"] = str(e)
                questions = []
            self._log(record)
            if data[2:3] and data[2] & 0x80:
                continue  # someone else's response
            wanted = [q for q in questions
                      if q["name"].lower() == self.name.lower() and q["type"] in (1, 255)]
            if not wanted:
                continue
            self._matched += 1
            if self._matched <= self.ignore_first:
                continue
            ident = struct.unpack_from(">H", data, 0)[0]
            replies = self._replies(ident, wanted[0])
            target = self._target(peer)
            if self.delay:
                timer = threading.Timer(self.delay, self._send, (replies, target))
                timer.daemon = True
                timer.start()
            else:
                self._send(replies, target)

    def _target(self, peer):
        if self.reply == "unicast" or (self.reply == "auto" and peer[1] != PORT):
            return peer
        return (GROUP, PORT)

    def _replies(self, ident, question):
        asked = (question["raw"], question["name"])
        out = [(kind, flood_datagram(kind, ident, self.name, self.decoy, asked))
               for kind in (FLOOD_KINDS[i % len(FLOOD_KINDS)] for i in range(self.flood))]
        if not self.flood_only:
            w = _Writer(ident)
            if self.question:
                w.question(question["raw"], question["name"])
            rclass = 0x8001 if self.cache_flush else 1
            if self.aaaa_first:
                w.record(self.answer_name, 28, rclass, AAAA_ADDRESS, self.compress)
            w.record(self.answer_name, 1, rclass, self.answer, self.compress)
            out.append(("good", w.bytes()))
        return out

    def _send(self, replies, target):
        if self._stop.is_set():
            return
        for kind, datagram in replies:
            try:
                self._sock.sendto(datagram, target)
            except OSError as e:
                self._log({"event": "send_failed", "to": f"{target[0]}:{target[1]}", "kind": kind,
                           "error": str(e)})
                continue
            self._log({"event": "answer", "to": f"{target[0]}:{target[1]}", "kind": kind,
                       "hex": datagram.hex()})

    def wait(self, timeout):
        self._thread.join(timeout)

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join(timeout=2)
        if self._sock:
            self._sock.close()
        with self._lock:
            if self._log_file:
                self._log_file.close()
                self._log_file = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main(argv=None):
    p = argparse.ArgumentParser(description="Multicast-DNS responder for tests.")
    p.add_argument("--name", required=True, help="the name to answer for (letter case ignored)")
    p.add_argument("--answer", required=True, help="the IPv4 address in the A record")
    p.add_argument("--interface", required=True, help="IPv4 address of the interface to listen on")
    p.add_argument("--answer-name", help="owner name written in the answer (default: --name)")
    p.add_argument("--cache-flush", action="store_true", help="set the class's top bit")
    p.add_argument("--compress", choices=("none", "pointer", "suffix"), default="none")
    p.add_argument("--aaaa-first", action="store_true", help="an AAAA record before the A")
    p.add_argument("--no-question", action="store_true", help="answer without the question section")
    p.add_argument("--delay", type=float, default=0.0, help="seconds before answering")
    p.add_argument("--ignore-first", type=int, default=0, help="matching queries to leave unanswered")
    p.add_argument("--flood", type=int, default=0, help="malformed datagrams sent before the answer")
    p.add_argument("--flood-only", action="store_true", help="send only the malformed datagrams")
    p.add_argument("--decoy", default="192.0.2.66", help="the address the malformed datagrams carry")
    p.add_argument("--reply", choices=("auto", "unicast", "multicast"), default="auto")
    p.add_argument("--log", help="append JSON lines of queries and answers here")
    p.add_argument("--ready-file", help="written once listening")
    p.add_argument("--lifetime", type=float, default=900.0)
    args = p.parse_args(argv)
    try:
        responder = MdnsResponder(
            args.name, args.answer, args.interface, answer_name=args.answer_name,
            cache_flush=args.cache_flush, compress=args.compress, aaaa_first=args.aaaa_first,
            question=not args.no_question, delay=args.delay, ignore_first=args.ignore_first,
            flood=args.flood, flood_only=args.flood_only, decoy=args.decoy, reply=args.reply,
            log_path=args.log, lifetime=args.lifetime).start()
    except (OSError, ValueError) as e:
        print(f"mdns_responder: {e}", file=sys.stderr)
        return 1
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump({"pid": os.getpid(), "port": PORT, "interface": args.interface}, f)
        os.replace(tmp, args.ready_file)
    deadline = time.monotonic() + args.lifetime
    while not stop.is_set() and time.monotonic() < deadline:
        stop.wait(0.25)
    responder.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())

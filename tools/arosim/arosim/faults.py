"""Faults injected on the next N packets that match a rule.

A rule is a dict: {"kind": ..., "count": N (default 1), "match": {...}, and
the kind's parameters}; "after": K lets the first K matching packets pass
untouched. "match" may name "command", "service" (the id byte),
"device" and "conn"; an empty match takes every packet. Rules are tried in
the order they were added; the first live one that matches is used up by one.

Each kind is a function that turns the reply the command would give into what
is actually sent: a list of (delay in ms, bytes) to send, or the DROP marker.
New kinds register in KINDS.
"""

from . import codec

DROP = object()
KINDS = {}


def kind(name):
    def register(fn):
        KINDS[name] = fn
        return fn
    return register


class FaultError(ValueError):
    pass


class Rule:
    def __init__(self, spec):
        if not isinstance(spec, dict):
            raise FaultError("a fault is an object")
        self.kind = spec.get("kind")
        if self.kind not in KINDS:
            raise FaultError("unknown fault kind: %r" % (self.kind,))
        self.count = int(spec.get("count", 1))
        if self.count < 1:
            raise FaultError("count must be at least 1")
        self.match = dict(spec.get("match") or {})
        for key in self.match:
            if key not in ("command", "service", "device", "conn"):
                raise FaultError("unknown match key: %s" % key)
        self.after = int(spec.get("after", 0))
        if self.after < 0:
            raise FaultError("after must be 0 or more")
        self.params = {k: v for k, v in spec.items() if k not in ("kind", "count", "match", "after")}
        self.used = 0

    def matches(self, header, device, conn_id):
        m = self.match
        if "command" in m and header.command != int(m["command"]):
            return False
        if "service" in m and (header.service & 0xFF) != int(m["service"]):
            return False
        if "device" in m and device != int(m["device"]):
            return False
        if "conn" in m and conn_id != int(m["conn"]):
            return False
        return True

    def describe(self):
        return {"kind": self.kind, "left": self.count - self.used, "after": self.after, "match": self.match,
                **self.params}


class FaultTable:
    def __init__(self):
        self.rules = []

    def add(self, spec):
        rule = Rule(spec)
        self.rules.append(rule)
        return rule

    def clear(self):
        self.rules = []

    def take(self, header, device, conn_id):
        """The rule to apply to this packet, used up by one, or None."""
        for rule in self.rules:
            if rule.matches(header, device, conn_id):
                if rule.after > 0:
                    # Matching packets before the rule's turn pass untouched.
                    rule.after -= 1
                    return None
                rule.used += 1
                if rule.used >= rule.count:
                    self.rules.remove(rule)
                return rule
        return None

    def describe(self):
        return [r.describe() for r in self.rules]


def apply(rule, request_header, reply):
    """What to send for a reply under a rule: a list of (delay ms, bytes), or DROP."""
    return KINDS[rule.kind](rule.params, request_header, reply)


@kind("silence")
def _silence(params, header, reply):
    return []


@kind("delay")
def _delay(params, header, reply):
    ms = int(params.get("ms", 1000))
    return [(ms, reply)] if reply is not None else []


@kind("stale")
def _stale(params, header, reply):
    """k replies with a sequence other than the request's, then the right one."""
    k = int(params.get("k", 1))
    if reply is None:
        reply = codec.build_packet(header.command, header.sequence, bytes(8))
    out = []
    for i in range(k):
        wrong = (header.sequence + 0x100 + i) & 0xFFFF
        out.append((0, codec.with_sequence(reply, wrong)))
    out.append((0, reply))
    return out


@kind("error")
def _error(params, header, reply):
    code = int(params.get("code", codec.ERROR_UNKNOWN_COMMAND))
    size = int(params.get("size", 12))
    return [(0, codec.error_reply(header, code, size))]


@kind("runt")
def _runt(params, header, reply):
    size = int(params.get("size", 4))
    base = reply if reply is not None else codec.build_packet(header.command, header.sequence)
    return [(0, base[:max(1, min(size, codec.MIN_PACKET - 1))])]


@kind("length")
def _length(params, header, reply):
    """The reply with another declared length ("declare"), and optionally cut
    or zero-padded to "size" bytes sent."""
    base = reply if reply is not None else codec.build_packet(header.command, header.sequence, bytes(8))
    packet = codec.with_length(base, int(params["declare"]) if "declare" in params else len(base) + 16)
    if "size" in params:
        size = int(params["size"])
        packet = packet[:size] if size <= len(packet) else packet + bytes(size - len(packet))
    return [(0, packet)]


@kind("drop")
def _drop(params, header, reply):
    return DROP

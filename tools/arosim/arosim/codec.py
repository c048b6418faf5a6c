"""Packet forms of the host channel, as the controller side builds and reads them.

Every packet starts with an 8-byte little-endian header: length (header
included), sequence, command and service word. Replies carry the sequence of
their request. Layouts here follow controllerlib/PROTOCOL.md.
"""

import datetime
import struct

HEADER = struct.Struct("<HHHH")
HEADER_SIZE = HEADER.size
MIN_PACKET = 8
MAX_PACKET = 4096

ERROR_COMMAND = 0xFFFF
ERROR_UNKNOWN_COMMAND = 0xFFFF0001
ERROR_ACCESS_DENIED = 0xFFFF0004

CMD_STATUS = 0x0002
CMD_PING = 0x0FFF
CMD_ECHO = 0x7E01  # test-only, see PROTOCOL.md

STATUS_REPLY_SIZE = 100
DEFAULT_PATH_TEMPLATE = "/vmfs/devices/char/vmkdriver/kivaro-d0ccb%d"


class Header:
    __slots__ = ("length", "sequence", "command", "service")

    def __init__(self, length, sequence, command, service=0):
        self.length = length
        self.sequence = sequence
        self.command = command
        self.service = service

    def pack(self):
        return HEADER.pack(self.length & 0xFFFF, self.sequence & 0xFFFF, self.command & 0xFFFF,
                           self.service & 0xFFFF)

    def __repr__(self):
        return "Header(length=%d, sequence=0x%04X, command=0x%04X, service=0x%04X)" % (
            self.length, self.sequence, self.command, self.service)


def parse_header(packet):
    """The header of a packet, or None when fewer than 8 bytes arrived."""
    if len(packet) < HEADER_SIZE:
        return None
    return Header(*HEADER.unpack_from(packet, 0))


def with_sequence(packet, sequence):
    """The same packet with another sequence number."""
    return packet[:2] + struct.pack("<H", sequence & 0xFFFF) + packet[4:]


def with_length(packet, length):
    """The same bytes with another declared length."""
    return struct.pack("<H", length & 0xFFFF) + packet[2:]


def build_packet(command, sequence, payload=b"", service=0):
    length = HEADER_SIZE + len(payload)
    return Header(length, sequence, command, service).pack() + bytes(payload)


def result_reply(request_header, status, body=b""):
    """A command's reply: its header, the u32 controller status at offset 8,
    then the command's own fields."""
    return build_packet(request_header.command, request_header.sequence, struct.pack("<I", status & 0xFFFFFFFF) + body,
                        request_header.service)


def error_reply(request_header, code=ERROR_UNKNOWN_COMMAND, size=12):
    """An error reply (command 0xFFFF) to a request; code at offset 8.

    A size below 12 cuts the code short (a 10-byte reply holds two of its
    bytes), as some controllers send."""
    body = struct.pack("<I", code & 0xFFFFFFFF)
    packet = build_packet(ERROR_COMMAND, request_header.sequence, body, request_header.service)
    packet = packet[:size] if size < len(packet) else packet + bytes(size - len(packet))
    return with_length(packet, len(packet))


def encode_date(year, month, day):
    """The firmware date word: day in bits 1..5, month in 6..9, years since 1990 in 10..15."""
    if not (1990 <= year <= 2053 and 1 <= month <= 12 and 1 <= day <= 31):
        raise ValueError("date out of range: %04d-%02d-%02d" % (year, month, day))
    return (day << 1) | (month << 6) | ((year - 1990) << 10)


def decode_date(word):
    return 1990 + (word >> 10), (word >> 6) & 0x0F, (word >> 1) & 0x1F


def controller_type_for(generation):
    """The type byte that makes a reader derive this generation."""
    if generation <= 1:
        return 3
    if generation == 2:
        return 4
    if generation == 3:
        return 5
    return 6


class StatusFields:
    """What the status query reports (see PROTOCOL.md for the layout)."""

    FIELDS = ("generation", "type", "major", "minor", "build", "date", "security")

    def __init__(self):
        self.generation = 5
        self.type = None  # derived from the generation when not set
        self.major = 2
        self.minor = 78
        self.build = 1
        self.date = encode_date(2023, 4, 15)
        self.security = 3

    def update(self, values):
        """Takes the known fields of a dict; "date" may be "YYYY-MM-DD" or a word."""
        for key, value in values.items():
            if key not in self.FIELDS:
                raise ValueError("unknown status field: %s" % key)
            if key == "date" and isinstance(value, str):
                d = datetime.date.fromisoformat(value)
                value = encode_date(d.year, d.month, d.day)
            if value is not None and not isinstance(value, int):
                raise ValueError("status field %s takes a number" % key)
            setattr(self, key, value)

    def as_dict(self):
        return {k: getattr(self, k) for k in self.FIELDS}

    def type_byte(self):
        return self.type if self.type is not None else controller_type_for(self.generation)


def status_reply(request_header, fields):
    """The 100-byte reply to the status query."""
    body = bytearray(STATUS_REPLY_SIZE)
    HEADER.pack_into(body, 0, STATUS_REPLY_SIZE, request_header.sequence, request_header.command,
                     request_header.service)
    struct.pack_into("<I", body, 8, 0)  # controller status: success
    body[16] = fields.minor & 0xFF
    body[17] = fields.major & 0xFF
    struct.pack_into("<HH", body, 18, fields.build & 0xFFFF, fields.date & 0xFFFF)
    body[68] = fields.type_byte() & 0xFF
    body[71] = fields.generation & 0xFF
    body[72] = fields.security & 0xFF
    return bytes(body)


def echo_reply(request, request_header):
    """The echo command's reply: its header, then the request's bytes from
    offset 10 on, cut or zero-padded to the length asked for at offset 8
    (0: as long as the request)."""
    wanted = struct.unpack_from("<H", request, 8)[0] if len(request) >= 10 else 0
    if wanted == 0:
        wanted = len(request)
    wanted = max(MIN_PACKET, min(MAX_PACKET, wanted))
    body = bytearray(wanted)
    HEADER.pack_into(body, 0, wanted, request_header.sequence, request_header.command, request_header.service)
    tail = request[10:10 + wanted - 10] if wanted > 10 else b""
    body[10:10 + len(tail)] = tail
    return bytes(body)

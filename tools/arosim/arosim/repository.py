"""The component repository download (0x0129), the connection check GetTulkInfo
(0x0124) and the pass string (0x0050)."""

import os
import struct

from . import codec, commands

REPOSITORY_COMMAND = 0x0129
TULK_INFO_COMMAND = 0x0124
PASS_STRING_COMMAND = 0x0050

PIECE = 2048
NO_SUCH_FILE = 1
BAD_REQUEST = 2


def cstr(raw):
    end = raw.find(b"\0")
    return (raw if end < 0 else raw[:end]).decode("latin-1")


class Repository:
    def __init__(self):
        self.directory = None
        self.pass_string = "aro-pass"
        # The file whose transfer is open, or None.
        self.open_transfer = None
        self.cancels = 0

    def reset(self):
        self.__init__()

    def _path(self, name):
        # Names are plain file names inside the served directory.
        if not self.directory or not name or "/" in name or name in (".", ".."):
            return None
        return os.path.join(self.directory, name)

    def handle(self, packet):
        """Returns (body after the status word, status, journal fields)."""
        sub = struct.unpack_from("<I", packet, 8)[0]
        offset = struct.unpack_from("<I", packet, 16)[0]
        name = cstr(packet[24:152])
        info = {"sub": sub, "offset": offset, "name": name}
        if sub != 7:
            return b"", BAD_REQUEST, info
        if name == "":
            info["cancel"] = True
            self.open_transfer = None
            self.cancels += 1
            return struct.pack("<III", 0, 0, 0) + b"\0" * 16, 0, info
        path = self._path(name)
        if path is None or not os.path.isfile(path):
            return b"", NO_SUCH_FILE, info
        self.open_transfer = name
        with open(path, "rb") as f:
            f.seek(offset)
            piece = f.read(PIECE)
        info["count"] = len(piece)
        # 12..23 unused, 24 count, 28..39 unused, 40 data.
        body = b"\0" * 12 + struct.pack("<I", len(piece)) + b"\0" * 12 + piece
        return body, 0, info

    def handle_tulk_info(self, packet):
        # 24 bytes: header, status 0 and twelve zero bytes.
        return b"\0" * 12, 0, {}

    def handle_pass_string(self, packet):
        sub = struct.unpack_from("<I", packet, 8)[0] if len(packet) >= 12 else None
        info = {"sub": sub}
        if sub != 4:
            return b"", BAD_REQUEST, info
        # A text of 123 characters or more fills the field without a NUL.
        raw = self.pass_string.encode("latin-1")[:123]
        text = raw + b"\0" * (123 - len(raw))
        # The text starts at 66: 54 bytes after the status word.
        return b"\0" * 54 + text, 0, info


@commands.command(REPOSITORY_COMMAND)
def repository_command(sim, conn, request, header):
    body, status, info = sim.repository.handle(request)
    sim.journal.write("repository", conn=conn.id, seq=header.sequence, status=status, **info)
    return codec.result_reply(header, status, body)


@commands.command(TULK_INFO_COMMAND)
def tulk_info_command(sim, conn, request, header):
    body, status, _ = sim.repository.handle_tulk_info(request)
    return codec.result_reply(header, status, body)


@commands.command(PASS_STRING_COMMAND)
def pass_string_command(sim, conn, request, header):
    body, status, info = sim.repository.handle_pass_string(request)
    sim.journal.write("pass_string", conn=conn.id, seq=header.sequence, status=status, **info)
    return codec.result_reply(header, status, body)

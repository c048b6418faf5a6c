"""The "patch" fault: the reply a command would give with some bytes changed.

Parameters: "at" (offset, negative counts from the end), then "u32" (a
little-endian word) or "hex" (raw bytes) written there; "size" cuts or
zero-pads the reply to that many bytes and declares that length. Used for the
store faults: a status word, a byte count, a missing terminator.
"""

import struct

from . import codec, faults


@faults.kind("patch")
def _patch(params, header, reply):
    if reply is None:
        return []
    packet = bytearray(reply)
    if "size" in params:
        size = max(codec.MIN_PACKET, int(params["size"]))
        packet = packet[:size] if size <= len(packet) else packet + bytes(size - len(packet))
        struct.pack_into("<H", packet, 0, len(packet))
    if "at" in params:
        at = int(params["at"])
        if at < 0:
            at += len(packet)
        raw = struct.pack("<I", int(params["u32"]) & 0xFFFFFFFF) if "u32" in params else bytes.fromhex(params["hex"])
        packet[at:at + len(raw)] = raw
    return [(0, bytes(packet))]

"""The controller's BLOB store: command 0x011C operations 1 to 6 and the older
listing 0x0108, over an in-memory store of namespaces "volatile" and "tmp".

Status values are the ones in controllerlib/PROTOCOL.md.
"""

import struct

from . import codec, commands

BLOB_COMMAND = 0x011C
LISTING_COMMAND = 0x0108

OK = 0
MORE_FOLLOW = 1
FAILED = 100
BUSY = 101
BAD_REQUEST = 201
UNKNOWN_NAMESPACE = 202
NO_SUCH_KEY = 203
KEY_EXISTS = 204
FINALIZED = 205
ETAG_MISMATCH = 212

MAX_PIECE = 3820
METADATA_BYTES = 368
NAMESPACES = ("volatile", "tmp")
DEFAULT_PAGE_SIZE = 32
# Room for the names text in a 4096-byte listing reply after its 44-byte head.
NAMES_ROOM = 4096 - 44 - 1

# Operations served outside the store: op -> fn(sim, conn, request, header)
# answering (reply body after the status word, status, journal fields).
OPERATIONS = {}

OPS = {1: "Create", 2: "Write", 3: "GetInfo", 4: "Read", 5: "Delete", 6: "Finalize", 7: "Redfish"}


def cstr(raw):
    """Text of a NUL-terminated field (latin-1, so every byte survives)."""
    end = raw.find(b"\0")
    return (raw if end < 0 else raw[:end]).decode("latin-1")


def field_text(raw):
    """Text of an optional ETag field; None when absent (empty or 0xFF filler)."""
    if raw[:1] in (b"\0", b"\xff"):
        return None
    return cstr(raw)


class BlobObject:
    def __init__(self, metadata):
        self.data = bytearray()
        self.metadata = bytearray(metadata)
        self.finalized = False

    @property
    def etag(self):
        return cstr(bytes(self.metadata[100:164]))

    @etag.setter
    def etag(self, value):
        raw = value.encode("latin-1")[:63]
        self.metadata[100:164] = raw + b"\0" * (64 - len(raw))


class BlobStore:
    def __init__(self):
        self.namespaces = {name: {} for name in NAMESPACES}
        self.page_size = DEFAULT_PAGE_SIZE
        # Extra names a listing shows before the stored keys, per namespace
        # (names the store itself could not hold, such as an empty one).
        self.listed = {}
        # Keys whose every write fails (status FAILED) until cleared.
        self.failing_writes = {}  # key -> writes left to fail (None: all)

    # ---- control ----

    def reset(self):
        self.__init__()

    def put(self, namespace, key, data, etag="00000000"):
        obj = BlobObject(default_metadata())
        obj.data = bytearray(data)
        obj.etag = etag
        self.namespaces.setdefault(namespace, {})[key] = obj

    def get(self, namespace, key):
        obj = self.namespaces.get(namespace, {}).get(key)
        return None if obj is None else bytes(obj.data)

    def dump(self, namespace):
        """Every object of a namespace: key -> (data, etag)."""
        return {key: (bytes(obj.data), obj.etag) for key, obj in sorted(self.namespaces.get(namespace, {}).items())}

    def names(self, namespace):
        return list(self.listed.get(namespace, [])) + sorted(self.namespaces.get(namespace, {}))

    # ---- command 0x011C ----

    def handle_blob(self, packet):
        """Answers one BLOB request; returns (reply body after the status word, status, journal fields)."""
        op = packet[8]
        namespace = cstr(packet[12:28])
        key = cstr(packet[28:60])
        info = {"op": op, "operation": OPS.get(op, "unknown"), "namespace": namespace, "key": key}
        store = self.namespaces.get(namespace)
        if op not in (1, 2, 3, 4, 5, 6):
            return b"", BAD_REQUEST, info
        if store is None:
            return b"", UNKNOWN_NAMESPACE, info
        obj = store.get(key)
        if op == 1:
            info["ifNoneMatch"] = field_text(packet[428:492])
            info["contentType"] = cstr(packet[64:128])
            if obj is not None:
                return b"", KEY_EXISTS, info
            store[key] = BlobObject(packet[60:60 + METADATA_BYTES])
            return b"", OK, info
        if obj is None:
            return b"", NO_SUCH_KEY, info
        if op == 2:
            if key in self.failing_writes:
                left = self.failing_writes[key]
                if left is not None:
                    if left <= 1:
                        del self.failing_writes[key]
                    else:
                        self.failing_writes[key] = left - 1
                info["fault"] = "write"
                return b"", FAILED, info
            if_match = field_text(packet[60:124])
            offset, length = struct.unpack_from("<II", packet, 124)
            new_etag = field_text(packet[132:196])
            info.update(ifMatch=if_match, offset=offset, length=length, newEtag=new_etag,
                        newEtagFiller=packet[132:195] == b"\xff" * 63)
            if if_match is not None and if_match != obj.etag:
                return b"", ETAG_MISMATCH, info
            if obj.finalized:
                return b"", FINALIZED, info
            if length > MAX_PIECE or 196 + length > len(packet):
                return b"", BAD_REQUEST, info
            data = packet[196:196 + length]
            if offset > len(obj.data):
                obj.data.extend(b"\0" * (offset - len(obj.data)))
            obj.data[offset:offset + length] = data
            if new_etag is not None:
                obj.etag = new_etag
            return b"", OK, info
        if op == 3:
            info["length"] = len(obj.data)
            return struct.pack("<I", len(obj.data)) + bytes(obj.metadata), OK, info
        if op == 4:
            offset, wanted = struct.unpack_from("<II", packet, 60)
            if_match = field_text(packet[68:132])
            info.update(offset=offset, wanted=wanted, ifMatch=if_match)
            if if_match is not None and if_match != obj.etag:
                return b"", ETAG_MISMATCH, info
            if wanted > MAX_PIECE:
                return b"", BAD_REQUEST, info
            piece = bytes(obj.data[offset:offset + wanted])
            info["count"] = len(piece)
            return struct.pack("<I", len(piece)) + piece, OK, info
        if_match = field_text(packet[60:124])
        info["ifMatch"] = if_match
        if if_match is not None and if_match != obj.etag:
            return b"", ETAG_MISMATCH, info
        if op == 5:
            del store[key]
        else:
            obj.finalized = True
        return b"", OK, info

    # ---- command 0x0108 ----

    def handle_listing(self, packet):
        """Answers one page of the older listing; returns (body after the status word, status, journal fields)."""
        namespace = cstr(packet[16:28])
        index = struct.unpack_from("<I", packet, 32)[0]
        info = {"namespace": namespace, "index": index, "op": packet[8], "sub": packet[10]}
        if namespace not in self.namespaces:
            return b"", UNKNOWN_NAMESPACE, info
        names = self.names(namespace)[index:]
        page, size = [], 0
        for name in names[:self.page_size]:
            raw = name.encode("latin-1") + b"/"
            if size + len(raw) > NAMES_ROOM:
                break
            page.append(raw)
            size += len(raw)
        text = b"".join(page)
        status = MORE_FOLLOW if len(page) < len(names) else OK
        info.update(count=len(page), status=status)
        body = struct.pack("<I", 0) * 7 + struct.pack("<I", len(page)) + text + b"\0"
        return body, status, info


def default_metadata():
    block = bytearray(METADATA_BYTES)
    block[0] = 2
    for offset, width, text in ((4, 64, b"application/json"), (68, 32, b"identity"),
                                (100, 64, b"00000000"), (164, 64, b"dodediver"), (228, 140, b"none")):
        block[offset:offset + len(text)] = text
    return bytes(block)


@commands.command(BLOB_COMMAND)
def blob_command(sim, conn, request, header):
    served = OPERATIONS.get(request[8]) if len(request) > 8 else None
    if served is not None:
        body, status, info = served(sim, conn, request, header)
    else:
        body, status, info = sim.blobs.handle_blob(request)
        obj = sim.blobs.namespaces.get(info["namespace"], {}).get(info["key"])
        if obj is not None:
            info["size"] = len(obj.data)
        if status == OK and info["op"] in (1, 5):
            sim.journal.write("blob-change", change="created" if info["op"] == 1 else "deleted", by="client",
                              namespace=info["namespace"], key=info["key"])
    sim.journal.write("blob", conn=conn.id, seq=header.sequence, status=status, **info)
    return codec.result_reply(header, status, body)


@commands.command(LISTING_COMMAND)
def listing_command(sim, conn, request, header):
    body, status, info = sim.blobs.handle_listing(request)
    sim.journal.write("listing", conn=conn.id, seq=header.sequence, **info)
    return codec.result_reply(header, status, body)

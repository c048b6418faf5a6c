"""The controller's health log on service 0x11: classes, feeders, code and field
descriptions, filters, records, and the log's own file store.

Every request is 1008 bytes; every reply is 592 bytes with the result at 8.
Results and handle numbering are the ones in controllerlib/PROTOCOL.md.
"""

import struct

from . import codec, commands

SERVICE = 0x11
REQUEST_BYTES = 1008
REPLY_BYTES = 592

OK = 0
BAD_REQUEST = 1
NO_SUCH_CLASS = 2
NOT_FOUND = 3
TOO_MANY = 4
INVALID_HANDLE = 5
NO_CODE = 6

FIRST_FEEDER_HANDLE = 0x1001
FIRST_FILE_HANDLE = 0x2001
FIRST_DIR_HANDLE = 0x3001
MAX_CLASSES = 255
MAX_FILE_IO = 512

LOG_FUNCTIONS = {1: "RegisterFeeder", 2: "UnregisterFeeder", 3: "SetFeederCode", 4: "Describe",
                 5: "SetFilter", 6: "LogData", 7: "LogDataArray", 8: "LogDataInstanceField",
                 9: "LogDataInstance", 11: "LogDataStatic", 13: "AllocateClass"}
FILE_FUNCTIONS = {1: "OpenFile", 2: "CloseFile", 3: "ReadFile", 4: "WriteFile", 5: "SeekFile",
                  6: "DeleteFile", 7: "OpenDir", 8: "ReadDir", 9: "CloseDir", 10: "ChangeDir",
                  11: "GetFileSize", 12: "RewindDir"}
DESCRIBE_KINDS = {1: "class", 2: "code", 3: "field"}


def cstr(raw):
    end = raw.find(b"\0")
    return (raw if end < 0 else raw[:end]).decode("latin-1")


def u32(packet, offset):
    return struct.unpack_from("<I", packet, offset)[0]


def i32(packet, offset):
    return struct.unpack_from("<i", packet, offset)[0]


def decode_descriptor(block):
    """The fields of one 96-byte descriptor, as the audit log lays them out."""
    return {"kind": block[0], "class": block[1], "code": block[2], "index": block[3],
            "severity": block[4] & 0x0F, "type": block[4] >> 4, "size": block[5],
            "b6": block[6], "b7": block[7], "name": cstr(block[8:95]), "hex": block[:8].hex()}


def decode_record(data):
    """Readable texts of a record: the NUL-separated pieces after an optional
    installation prefix (0x00 and a chunk flag byte)."""
    out = {"hex": data.hex()}
    body = data
    if len(data) >= 2 and data[0] == 0 and data[1] in (1, 2, 3):
        out["chunk"] = data[1]
        body = data[2:]
    out["texts"] = [piece.decode("utf-8", "replace") for piece in body.split(b"\0")[:-1]]
    return out


class Feeder:
    def __init__(self, name, class_number, flags, record_size, count):
        self.name = name
        self.class_number = class_number
        self.flags = flags
        self.record_size = record_size
        self.count = count
        self.code = None
        self.codes = {}
        self.fields = {}
        self.filters = {}


class HealthLog:
    def __init__(self):
        self.classes = {}          # name -> number
        self.feeders = {}          # handle -> Feeder
        self.records = []          # dicts, in arrival order
        self.next_feeder = FIRST_FEEDER_HANDLE
        self.files = {"/": None}   # path -> bytearray, or None for a directory
        self.open_files = {}       # handle -> [path, position]
        self.open_dirs = {}        # handle -> [path, index]
        self.next_file = FIRST_FILE_HANDLE
        self.next_dir = FIRST_DIR_HANDLE
        self.cwd = "/"

    def reset(self):
        self.__init__()

    def forget_feeders(self):
        """Drops every feeder, as a controller restart would; classes stay."""
        self.feeders.clear()

    # ---- dispatch ----

    def handle(self, packet):
        """Returns (reply bytes after the 8-byte header, journal fields)."""
        reply = bytearray(REPLY_BYTES - 8)
        group, function = u32(packet, 8), u32(packet, 12)
        info = {"group": group, "function": function}
        if len(packet) < REQUEST_BYTES:
            info["error"] = "short request"
            result = BAD_REQUEST
        elif group == 2:
            info["name"] = LOG_FUNCTIONS.get(function, "unknown")
            result = self._log(function, packet, reply, info)
        elif group == 1:
            info["name"] = FILE_FUNCTIONS.get(function, "unknown")
            result = self._file(function, packet, reply, info)
        else:
            result = BAD_REQUEST
        info["result"] = result
        struct.pack_into("<i", reply, 0, result)
        return bytes(reply), info

    # ---- log group ----

    def _log(self, function, packet, reply, info):
        if function == 13:
            name = cstr(packet[20:52])
            info["className"] = name
            if name not in self.classes:
                if len(self.classes) >= MAX_CLASSES:
                    return -1
                self.classes[name] = len(self.classes) + 1
            info["classNumber"] = self.classes[name]
            return self.classes[name]
        if function == 1:
            name = cstr(packet[16:48])
            class_number, flags, size, count = i32(packet, 48), u32(packet, 52), i32(packet, 56), i32(packet, 60)
            info.update(feeder=name, classNumber=class_number, flags=flags, recordSize=size, count=count)
            if class_number not in self.classes.values():
                return NO_SUCH_CLASS
            if size <= 0:
                return BAD_REQUEST
            handle = self.next_feeder
            self.next_feeder += 1
            self.feeders[handle] = Feeder(name, class_number, flags, size, count)
            struct.pack_into("<I", reply, 4, handle)
            info["handle"] = handle
            return OK
        handle = u32(packet, 16)
        info["handle"] = handle
        feeder = self.feeders.get(handle)
        if feeder is None:
            return INVALID_HANDLE
        if function == 2:
            del self.feeders[handle]
            return OK
        if function == 3:
            info.update(second=u32(packet, 20), code=u32(packet, 28))
            feeder.code = u32(packet, 28)
            return OK
        if function == 4:
            kind, size = u32(packet, 20), i32(packet, 24)
            info.update(kind=DESCRIBE_KINDS.get(kind, kind), size=size)
            if size <= 0 or size % 96 or 28 + size > REQUEST_BYTES:
                return BAD_REQUEST
            blocks = [decode_descriptor(packet[28 + i:28 + i + 96]) for i in range(0, size, 96)]
            info["descriptors"] = blocks
            for block in blocks:
                if kind == 2:
                    feeder.codes[block["code"]] = block
                elif kind == 3:
                    feeder.fields[(block["code"], block["index"])] = block
            return OK
        if function == 5:
            kind, count = u32(packet, 20), i32(packet, 24)
            if count < 0 or 28 + 4 * count > REQUEST_BYTES:
                return BAD_REQUEST
            values = list(struct.unpack_from("<%dI" % count, packet, 28))
            info.update(filterType=kind, values=values)
            feeder.filters[kind] = values
            return OK
        if function in (6, 7, 8, 9, 11):
            size, instance, field = u32(packet, 20), i32(packet, 24), i32(packet, 28)
            info.update(size=size, instance=instance, field=field)
            if size > REQUEST_BYTES - 32:
                return BAD_REQUEST
            data = bytes(packet[32:32 + size])
            record = {"feeder": feeder.name, "handle": handle, "class": feeder.class_number,
                      "code": feeder.code, "function": function, "instance": instance, "field": field}
            record.update(decode_record(data))
            info["record"] = record
            self.records.append(record)
            return OK
        return BAD_REQUEST

    # ---- file group ----

    def _resolve(self, name):
        path = name if name.startswith("/") else self.cwd.rstrip("/") + "/" + name
        parts = [p for p in path.split("/") if p not in ("", ".")]
        return "/" + "/".join(parts)

    def _children(self, directory):
        prefix = directory.rstrip("/") + "/"
        return sorted(p[len(prefix):] for p in self.files
                      if p != directory and p.startswith(prefix) and "/" not in p[len(prefix):])

    def _file(self, function, packet, reply, info):
        if function == 1:
            name, mode = cstr(packet[24:56]), cstr(packet[60:68])
            path = self._resolve(name)
            info.update(file=path, mode=mode)
            parent = path.rsplit("/", 1)[0] or "/"
            if self.files.get(parent, b"") is not None:
                return NOT_FOUND
            if mode.startswith("r"):
                if not isinstance(self.files.get(path), bytearray):
                    return NOT_FOUND
            elif mode.startswith("w") or path not in self.files:
                if self.files.get(path, b"") is None:
                    return BAD_REQUEST
                self.files[path] = bytearray()
            handle = self.next_file
            self.next_file += 1
            position = len(self.files[path]) if mode.startswith("a") else 0
            self.open_files[handle] = [path, position]
            struct.pack_into("<i", reply, 12, handle)
            info["handle"] = handle
            return OK
        if function in (6, 11):
            path = self._resolve(cstr(packet[24:56]))
            info["file"] = path
            data = self.files.get(path)
            if not isinstance(data, bytearray):
                return NOT_FOUND
            if function == 6:
                del self.files[path]
            else:
                struct.pack_into("<I", reply, 60, len(data))
            return OK
        if function in (7, 10):
            name = cstr(packet[16:56])
            path = self._resolve(name)
            info["dir"] = path
            if path not in self.files or self.files[path] is not None:
                struct.pack_into("<i", reply, 72, -1)
                return NOT_FOUND
            if function == 10:
                self.cwd = path
                return OK
            handle = self.next_dir
            self.next_dir += 1
            self.open_dirs[handle] = [path, 0]
            struct.pack_into("<i", reply, 72, handle)
            info["handle"] = handle
            return OK
        if function in (8, 9, 12):
            handle = u32(packet, 80)
            info["handle"] = handle
            entry = self.open_dirs.get(handle)
            if entry is None:
                return INVALID_HANDLE
            if function == 9:
                del self.open_dirs[handle]
            elif function == 12:
                entry[1] = 0
            else:
                names = self._children(entry[0])
                if entry[1] < len(names):
                    name = names[entry[1]]
                    entry[1] += 1
                    full = entry[0].rstrip("/") + "/" + name
                    data = self.files[full]
                    raw = name.encode("latin-1")[:64]
                    is_dir = data is None
                    struct.pack_into("<III", reply, 76, 1, 0 if is_dir else len(data),
                                     (len(raw) << 24) | (1 if is_dir else 0))
                    reply[88:88 + len(raw)] = raw
                    info["entry"] = name
            return OK
        handle = u32(packet, 20)
        info["handle"] = handle
        entry = self.open_files.get(handle)
        if entry is None:
            return INVALID_HANDLE
        path, position = entry
        data = self.files[path]
        if function == 2:
            del self.open_files[handle]
            return OK
        if function == 3:
            length = u32(packet, 68)
            info["length"] = length
            if length > MAX_FILE_IO:
                return BAD_REQUEST
            piece = bytes(data[position:position + length])
            entry[1] += len(piece)
            count = len(piece)
            struct.pack_into("<I", reply, 8, count)
            reply[72:72 + len(piece)] = piece
            info["count"] = count
            return OK
        if function == 4:
            length = u32(packet, 68)
            info["length"] = length
            if length > MAX_FILE_IO:
                return BAD_REQUEST
            data[position:position + length] = packet[80:80 + length]
            entry[1] += length
            struct.pack_into("<I", reply, 8, length)
            return OK
        if function == 5:
            offset, origin = i32(packet, 72), u32(packet, 76)
            info.update(offset=offset, origin=origin)
            base = {0: 0, 1: position, 2: len(data)}.get(origin)
            if base is None or base + offset < 0:
                struct.pack_into("<i", reply, 0, -1)
                return -1
            entry[1] = base + offset
            return entry[1]
        return BAD_REQUEST


@commands.command(0, service=SERVICE)
def healthlog_request(sim, conn, request, header):
    body, info = sim.healthlog.handle(request)
    sim.journal.write("healthlog", conn=conn.id, seq=header.sequence, **info)
    return codec.build_packet(0, header.sequence, body, header.service)

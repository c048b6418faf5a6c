"""Codec tests of the BLOB store, the repository and the health log."""

import os
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from arosim import blobstore, healthlog, repository  # noqa: E402


def blob_request(op, namespace, key, fields=b""):
    packet = bytearray(4016)
    struct.pack_into("<HHHH", packet, 0, 4016, 1, 0x011C, 0)
    packet[8] = op
    packet[12:12 + len(namespace)] = namespace.encode()
    packet[28:28 + len(key)] = key.encode()
    packet[60:60 + len(fields)] = fields
    return bytes(packet)


def write_fields(offset, data, if_match=b"", new_etag=None):
    fields = bytearray(136 + len(data))
    fields[0:len(if_match)] = if_match
    struct.pack_into("<II", fields, 64, offset, len(data))
    if new_etag is None:
        fields[72:135] = b"\xff" * 63
    else:
        fields[72:72 + len(new_etag)] = new_etag
    fields[136:] = data
    return bytes(fields)


class BlobStoreTest(unittest.TestCase):
    def setUp(self):
        self.store = blobstore.BlobStore()

    def run_op(self, op, key, fields=b"", namespace="volatile"):
        return self.store.handle_blob(blob_request(op, namespace, key, fields))

    def test_create_write_read_delete(self):
        self.assertEqual(self.run_op(1, "k", blobstore.default_metadata())[1], 0)
        self.assertEqual(self.run_op(1, "k", blobstore.default_metadata())[1], blobstore.KEY_EXISTS)
        _, status, info = self.run_op(2, "k", write_fields(3820, b"xyz"))
        self.assertEqual(status, 0)
        self.assertTrue(info["newEtagFiller"])
        body, status, _ = self.run_op(3, "k")
        self.assertEqual(struct.unpack_from("<I", body)[0], 3823)
        self.assertEqual(body[4 + 4:4 + 20].rstrip(b"\0"), b"application/json")
        body, status, info = self.run_op(4, "k", struct.pack("<II", 3818, 10))
        self.assertEqual(body[4:], b"\0\0xyz")
        self.assertEqual(self.run_op(5, "k")[1], 0)
        self.assertEqual(self.run_op(3, "k")[1], blobstore.NO_SUCH_KEY)

    def test_statuses(self):
        self.assertEqual(self.run_op(3, "k", namespace="other")[1], blobstore.UNKNOWN_NAMESPACE)
        self.store.put("tmp", "k", b"abc", etag="E1")
        self.assertEqual(self.run_op(2, "k", write_fields(0, b"x", if_match=b"E2"), "tmp")[1],
                         blobstore.ETAG_MISMATCH)
        self.assertEqual(self.run_op(2, "k", write_fields(0, b"x", if_match=b"E1", new_etag=b"E3"), "tmp")[1], 0)
        self.assertEqual(self.store.namespaces["tmp"]["k"].etag, "E3")
        self.assertEqual(self.run_op(4, "k", struct.pack("<II", 0, 3821), "tmp")[1], blobstore.BAD_REQUEST)

    def test_write_fault_by_key_and_dump(self):
        self.store.put("tmp", "A", b"")
        self.store.put("tmp", "B", b"")
        self.store.failing_writes["A"] = None
        for _ in range(3):  # every write fails until cleared
            _, status, info = self.run_op(2, "A", write_fields(0, b"x"), "tmp")
            self.assertEqual((status, info["fault"]), (blobstore.FAILED, "write"))
        self.assertEqual(self.run_op(2, "B", write_fields(0, b"yz"), "tmp")[1], 0)
        self.store.failing_writes.pop("A")
        self.assertEqual(self.run_op(2, "A", write_fields(0, b"x"), "tmp")[1], 0)
        self.assertEqual(self.store.dump("tmp"), {"A": (b"x", "00000000"), "B": (b"yz", "00000000")})
        self.assertEqual(self.store.dump("volatile"), {})

    def test_write_fault_for_a_count_of_writes(self):
        self.store.put("tmp", "A", b"")
        self.store.failing_writes["A"] = 2
        statuses = [self.run_op(2, "A", write_fields(0, b"x"), "tmp")[1] for _ in range(3)]
        self.assertEqual(statuses, [blobstore.FAILED, blobstore.FAILED, 0])
        self.assertNotIn("A", self.store.failing_writes)

    def test_listing_pages(self):
        self.store.page_size = 2
        self.store.listed["tmp"] = ["a", "b", "", "c"]
        packet = bytearray(80)
        packet[16:19] = b"tmp"
        body, status, info = self.store.handle_listing(bytes(packet))
        self.assertEqual((status, info["count"]), (1, 2))
        self.assertEqual(body[32:].split(b"\0")[0], b"a/b/")
        struct.pack_into("<I", packet, 32, 2)
        body, status, info = self.store.handle_listing(bytes(packet))
        self.assertEqual((status, body[32:]), (0, b"/c/\0"))


class RepositoryTest(unittest.TestCase):
    def test_pieces_and_cancel(self):
        repo = repository.Repository()
        with tempfile.TemporaryDirectory() as directory:
            with open(os.path.join(directory, "f.bin"), "wb") as f:
                f.write(bytes(range(256)) * 9)
            repo.directory = directory
            packet = bytearray(152)
            struct.pack_into("<I", packet, 8, 7)
            packet[24:29] = b"f.bin"
            struct.pack_into("<I", packet, 16, 2048)
            body, status, info = repo.handle(bytes(packet))
            self.assertEqual((status, info["count"]), (0, 256))
            self.assertEqual(body[28:], bytes(range(256)))
            packet[24:29] = b"\0" * 5
            self.assertTrue(repo.handle(bytes(packet))[2]["cancel"])
            packet[24:33] = b"../passwd"
            self.assertEqual(repo.handle(bytes(packet))[1], repository.NO_SUCH_FILE)


def hl_request(group, function, fields):
    packet = bytearray(1008)
    struct.pack_into("<HHHHII", packet, 0, 1008, 1, 0, 0x11, group, function)
    for offset, value in fields:
        if isinstance(value, bytes):
            packet[offset:offset + len(value)] = value
        else:
            struct.pack_into("<I", packet, offset, value & 0xFFFFFFFF)
    return bytes(packet)


class HealthLogTest(unittest.TestCase):
    def setUp(self):
        self.log = healthlog.HealthLog()

    def call(self, group, function, *fields):
        reply, info = self.log.handle(hl_request(group, function, fields))
        return reply, info

    def test_feeder_life(self):
        reply, info = self.call(2, 13, (20, b"VEK"))
        self.assertEqual(info["result"], 1)
        reply, info = self.call(2, 1, (16, b"VEK"), (48, 1), (52, 0x2000000), (56, 976))
        handle = struct.unpack_from("<I", reply, 4)[0]
        self.assertEqual((info["result"], handle), (0, healthlog.FIRST_FEEDER_HANDLE))
        descriptor = bytes([0x84, 1, 2, 0, 3, 0, 1, 0]) + b"VEK Information Logs".ljust(88, b"\0")
        _, info = self.call(2, 4, (16, handle), (20, 2), (24, 96), (28, descriptor))
        self.assertEqual(info["descriptors"][0]["name"], "VEK Information Logs")
        self.call(2, 3, (16, handle), (20, 2), (28, 2))
        _, info = self.call(2, 6, (16, handle), (20, 6), (32, b"g\0t\0\0\0"))
        self.assertEqual(info["record"]["code"], 2)
        self.assertEqual(info["record"]["texts"][:2], ["g", "t"])
        self.log.forget_feeders()
        _, info = self.call(2, 6, (16, handle), (20, 1), (32, b"x"))
        self.assertEqual(info["result"], healthlog.INVALID_HANDLE)

    def test_files(self):
        reply, info = self.call(1, 1, (24, b"/a.txt"), (60, b"w"))
        handle = struct.unpack_from("<i", reply, 12)[0]
        self.call(1, 4, (20, handle), (68, 3), (80, b"abc"))
        self.call(1, 5, (20, handle), (72, 1), (76, 0))
        reply, info = self.call(1, 3, (20, handle), (68, 10))
        self.assertEqual(reply[72:72 + struct.unpack_from("<I", reply, 8)[0]], b"bc")
        reply, info = self.call(1, 11, (24, b"a.txt"))
        self.assertEqual(struct.unpack_from("<I", reply, 60)[0], 3)
        reply, info = self.call(1, 7, (16, b"/"))
        directory = struct.unpack_from("<i", reply, 72)[0]
        reply, info = self.call(1, 8, (80, directory))
        self.assertEqual(info["entry"], "a.txt")
        reply, info = self.call(1, 8, (80, directory))
        self.assertEqual(struct.unpack_from("<I", reply, 76)[0], 0)


if __name__ == "__main__":
    unittest.main()

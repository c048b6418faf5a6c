"""Packet forms of the simulator, checked byte for byte."""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from arosim import codec, commands, faults  # noqa: E402


class FakeSim:
    def __init__(self):
        self.status = codec.StatusFields()


class HeaderTest(unittest.TestCase):
    def test_round_trip_and_runts(self):
        packet = bytes.fromhex("1000eeffff0f0000") + bytes(8)
        h = codec.parse_header(packet)
        self.assertEqual((h.length, h.sequence, h.command, h.service), (16, 0xFFEE, 0x0FFF, 0))
        self.assertEqual(h.pack(), packet[:8])
        self.assertIsNone(codec.parse_header(packet[:7]))

    def test_sequence_and_length_rewrites_touch_only_their_field(self):
        packet = codec.build_packet(0x1234, 7, b"abcd")
        self.assertEqual(codec.with_sequence(packet, 9)[2:4], b"\x09\x00")
        self.assertEqual(codec.with_sequence(packet, 9)[4:], packet[4:])
        self.assertEqual(codec.with_length(packet, 3)[:2], b"\x03\x00")
        self.assertEqual(codec.with_length(packet, 3)[2:], packet[2:])


class ReplyTest(unittest.TestCase):
    def setUp(self):
        self.sim = FakeSim()

    def reply(self, request):
        return commands.dispatch(self.sim, None, request, codec.parse_header(request))

    def test_ping_returns_the_request(self):
        request = bytes.fromhex("1000eeffff0f0000") + bytes(8)
        self.assertEqual(self.reply(request), request)

    def test_unknown_command_gets_a_12_byte_error(self):
        reply = self.reply(codec.build_packet(0x0123, 0x4567, bytes(4), service=0x11))
        self.assertEqual(reply.hex(), "0c006745ffff1100" + "0100ffff")

    def test_short_error_reply_keeps_its_real_length(self):
        h = codec.Header(8, 5, 0x0002)
        self.assertEqual(codec.error_reply(h, 0xFFFF0004, 10).hex(), "0a000500ffff0000" + "0400")

    def test_status_reply_layout(self):
        self.sim.status.update({"generation": 5, "major": 2, "minor": 78, "build": 0x0102,
                                "date": "2023-04-15", "security": 6})
        reply = self.reply(codec.build_packet(codec.CMD_STATUS, 0xFF01, b""))
        self.assertEqual(len(reply), 100)
        self.assertEqual(reply[:8].hex(), "640001ff02000000")
        self.assertEqual(struct.unpack_from("<I", reply, 8)[0], 0)
        self.assertEqual((reply[16], reply[17]), (78, 2))
        build, date = struct.unpack_from("<HH", reply, 18)
        self.assertEqual(build, 0x0102)
        self.assertEqual(codec.decode_date(date), (2023, 4, 15))
        self.assertEqual((reply[68], reply[71], reply[72]), (6, 5, 6))

    def test_controller_type_by_generation(self):
        cases = {1: 3, 2: 4, 3: 5, 4: 6, 5: 6, 7: 6}
        for generation, type_byte in cases.items():
            self.assertEqual(codec.controller_type_for(generation), type_byte, generation)
        self.sim.status.update({"generation": 4, "type": 9})
        reply = self.reply(codec.build_packet(codec.CMD_STATUS, 1, b""))
        self.assertEqual((reply[68], reply[71]), (9, 4))

    def test_status_fields_refuse_unknown_names_and_bad_dates(self):
        with self.assertRaises(ValueError):
            self.sim.status.update({"colour": 1})
        with self.assertRaises(ValueError):
            self.sim.status.update({"date": "1989-01-01"})
        with self.assertRaises(ValueError):
            self.sim.status.update({"major": "two"})

    def test_echo_pads_or_cuts_to_the_asked_length(self):
        request = codec.build_packet(codec.CMD_ECHO, 3, struct.pack("<H", 4096) + b"xyz")
        reply = self.reply(request)
        self.assertEqual(len(reply), 4096)
        self.assertEqual(reply[:8], codec.Header(4096, 3, codec.CMD_ECHO).pack())
        self.assertEqual(reply[10:13], b"xyz")
        self.assertEqual(reply[13:], bytes(4096 - 13))
        same = self.reply(codec.build_packet(codec.CMD_ECHO, 4, bytes(2) + b"abcdef"))
        self.assertEqual(len(same), 16)
        self.assertEqual(same[10:], b"abcdef")


class FaultTest(unittest.TestCase):
    def test_rules_match_and_run_out(self):
        table = faults.FaultTable()
        table.add({"kind": "silence", "count": 2, "match": {"command": 0x0FFF}})
        ping = codec.Header(16, 1, 0x0FFF)
        status = codec.Header(8, 1, 0x0002)
        self.assertIsNone(table.take(status, 0, 1))
        self.assertEqual(table.take(ping, 0, 1).kind, "silence")
        self.assertEqual(table.take(ping, 0, 1).kind, "silence")
        self.assertIsNone(table.take(ping, 0, 1))

    def test_bad_rules_are_refused(self):
        table = faults.FaultTable()
        for spec in ({"kind": "nonsense"}, {"kind": "drop", "count": 0}, {"kind": "drop", "match": {"x": 1}}, 3):
            with self.assertRaises(faults.FaultError):
                table.add(spec)

    def test_kinds_shape_what_is_sent(self):
        h = codec.Header(16, 0x0010, 0x0FFF)
        reply = codec.build_packet(0x0FFF, 0x0010, bytes(8))

        def plan(spec):
            return faults.apply(faults.Rule(spec), h, reply)

        stale = plan({"kind": "stale", "k": 2})
        self.assertEqual([codec.parse_header(p).sequence for _, p in stale], [0x0110, 0x0111, 0x0010])
        self.assertEqual(plan({"kind": "silence"}), [])
        self.assertEqual(plan({"kind": "delay", "ms": 250}), [(250, reply)])
        self.assertEqual(len(plan({"kind": "runt", "size": 5})[0][1]), 5)
        self.assertEqual(plan({"kind": "error", "code": 0xFFFF0004})[0][1][8:12], b"\x04\x00\xff\xff")
        declared = plan({"kind": "length", "declare": 40})[0][1]
        self.assertEqual((codec.parse_header(declared).length, len(declared)), (40, 16))
        self.assertIs(plan({"kind": "drop"}), faults.DROP)


if __name__ == "__main__":
    unittest.main()

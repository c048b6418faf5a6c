"""The simulator's loop over real sockets in a scratch directory."""

import json
import os
import socket
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from arosim import codec  # noqa: E402
from arosim.server import Simulator  # noqa: E402


class ServerTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        base = self.dir.name
        self.journal_path = os.path.join(base, "journal.jsonl")
        self.sim = Simulator(2, os.path.join(base, "dev", "kivaro-d0ccb%d"), os.path.join(base, "control"),
                             self.journal_path)
        ready = threading.Event()
        self.thread = threading.Thread(target=self.sim.serve, kwargs={"ready": ready.set}, daemon=True)
        self.thread.start()
        self.assertTrue(ready.wait(5))
        self.control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.control.settimeout(5)
        self.control.connect(os.path.join(base, "control"))
        self.reader = self.control.makefile("rb")

    def tearDown(self):
        self.ask({"action": "shutdown"})
        self.thread.join(5)
        self.reader.close()
        self.control.close()
        self.dir.cleanup()

    def ask(self, request):
        self.control.sendall(json.dumps(request).encode() + b"\n")
        return json.loads(self.reader.readline())

    def connect(self, n=0):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        s.settimeout(5)
        s.connect(self.sim.device_path(n))
        return s

    def journal(self):
        self.assertTrue(self.ask({"action": "flush"})["ok"])
        with open(self.journal_path) as f:
            return [json.loads(line) for line in f]

    def test_ping_and_journal_keep_exact_bytes(self):
        s = self.connect(1)
        ping = bytes.fromhex("1000eeffff0f0000") + bytes(8)
        s.send(ping)
        self.assertEqual(s.recv(4096), ping)
        packets = [r for r in self.journal() if r["event"] == "packet"]
        self.assertEqual([(p["dir"], p["device"], p["hex"]) for p in packets],
                         [("in", 1, ping.hex()), ("out", 1, ping.hex())])
        s.close()

    def test_faults_apply_to_the_next_matching_packets(self):
        s = self.connect()
        self.assertTrue(self.ask({"action": "fault", "kind": "stale", "k": 2, "match": {"command": 0x0FFF}})["ok"])
        ping = codec.build_packet(0x0FFF, 0x0042, bytes(8))
        s.send(ping)
        sequences = [codec.parse_header(s.recv(4096)).sequence for _ in range(3)]
        self.assertEqual(sequences, [0x0142, 0x0143, 0x0042])
        s.send(ping)
        self.assertEqual(s.recv(4096), ping)  # used up
        self.assertTrue(self.ask({"action": "fault", "kind": "drop"})["ok"])
        s.send(ping)
        self.assertEqual(s.recv(4096), b"")  # closed by the simulator
        s.close()

    def test_refused_pings_get_the_error_reply_and_other_commands_pass(self):
        s = self.connect()
        self.assertTrue(self.ask({"action": "refuse_ping", "count": 2})["ok"])
        ping = codec.build_packet(0x0FFF, 0x0042, bytes(8))
        status = codec.build_packet(codec.CMD_STATUS, 0x0043, bytes(8))
        s.send(status)
        self.assertEqual(codec.parse_header(s.recv(4096)).command, codec.CMD_STATUS)
        for _ in range(2):
            s.send(ping)
            self.assertEqual(codec.parse_header(s.recv(4096)).command, codec.ERROR_COMMAND)
        s.send(ping)
        self.assertEqual(s.recv(4096), ping)
        s.close()

    def test_control_refuses_bad_requests(self):
        self.assertFalse(self.ask({"action": "nonsense"})["ok"])
        self.assertFalse(self.ask({"action": "fault", "kind": "explode"})["ok"])
        self.assertFalse(self.ask({"action": "set", "colour": 1})["ok"])
        self.control.sendall(b"not json\n")
        self.assertFalse(json.loads(self.reader.readline())["ok"])
        self.assertTrue(self.ask({"action": "set", "generation": 4})["ok"])
        self.assertEqual(self.ask({"action": "get"})["status"]["generation"], 4)

    def test_closed_sockets_refuse_and_reopen(self):
        self.assertTrue(self.ask({"action": "close_sockets"})["ok"])
        self.assertFalse(os.path.exists(self.sim.device_path(0)))
        with self.assertRaises(OSError):
            self.connect()
        self.assertTrue(self.ask({"action": "open_sockets"})["ok"])
        self.connect().close()


if __name__ == "__main__":
    unittest.main()

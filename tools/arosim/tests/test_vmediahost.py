"""The host's side of the virtual media: what an insert and an eject leave in
the kernel's tables, sysfs and the media directory (all under a scratch
directory here; the automounter needs the test namespace and is covered by
the agent's tests)."""

import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from arosim import control, managers, rest, vmediahost  # noqa: E402
from test_rest import FakeSim, call  # noqa: E402


class VmediaHostTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        root = self.dir.name
        self.saved = (vmediahost.CDROM_INFO, vmediahost.SYS_BLOCK)
        vmediahost.CDROM_INFO = os.path.join(root, "proc", "cdrom", "info")
        vmediahost.SYS_BLOCK = os.path.join(root, "sys", "block")
        self.media = os.path.join(root, "media")
        self.sim = FakeSim()
        status, headers, _ = call(self.sim, "POST", rest.SESSIONS,
                                  body=json.dumps({"UserName": "admin", "Password": "secret"}).encode())
        self.assertEqual(status, 201)
        self.token = [("X-Auth-Token", dict(headers)["X-Auth-Token"])]
        self.journal = []
        self.sim.journal.write = lambda event, **fields: self.journal.append(dict(fields, event=event))

    def tearDown(self):
        vmediahost.CDROM_INFO, vmediahost.SYS_BLOCK = self.saved
        self.dir.cleanup()

    def act(self, **fields):
        return control.handle(self.sim, dict(fields, action="vmedia_host"))

    def patch(self, number, image):
        status, _, _ = call(self.sim, "PATCH", managers.device_path(number), self.token,
                            json.dumps({"Image": image}).encode())
        self.assertEqual(status, 200)

    def table(self):
        if not os.path.exists(vmediahost.CDROM_INFO):
            return None
        with open(vmediahost.CDROM_INFO) as f:
            for line in f:
                if line.startswith("drive name:"):
                    return line.split(":", 1)[1].split()
        return []

    def read(self, *parts):
        with open(os.path.join(*parts)) as f:
            return f.read()

    def test_dvd_insert_and_eject(self):
        answer = self.act(images={"https://h/b.iso": "/tmp/b.iso"}, media_dir=self.media,
                          present=["sr2"], devices=[{"name": "sr1", "vendor": "HL", "model": "DVDRAM"},
                                                    {"name": "sr0", "vendor": "Aro", "model": "Virtual DVD-ROM",
                                                     "holds_image": True}])
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(self.table(), ["sr2"])
        self.patch(2, "https://h/b.iso")
        self.assertEqual(self.table(), ["sr1", "sr0", "sr2"])
        self.assertEqual(self.read(vmediahost.SYS_BLOCK, "sr0", "device", "vendor"), "Aro\n")
        self.assertEqual(self.read(vmediahost.SYS_BLOCK, "sr0", "device", "model"), "Virtual DVD-ROM\n")
        self.assertEqual(self.read(self.media, "sr0"), "/tmp/b.iso\n")
        self.assertFalse(os.path.exists(os.path.join(self.media, "sr1")))
        inserts = [e for e in self.journal if e["event"] == "vmedia-host"]
        self.assertEqual(inserts[-1], {"event": "vmedia-host", "change": "insert", "devices": ["sr1", "sr0"],
                                       "image": "https://h/b.iso", "automount": None})
        self.patch(2, None)
        self.assertEqual(self.table(), ["sr2"])
        self.assertFalse(os.path.exists(os.path.join(vmediahost.SYS_BLOCK, "sr0")))
        self.assertFalse(os.path.exists(os.path.join(self.media, "sr0")))
        self.assertEqual([e for e in self.journal if e["event"] == "vmedia-host"][-1]["change"], "eject")

    def test_floppy_without_automount_shows_nowhere_and_unknown_host_changes_nothing(self):
        self.patch(2, "https://h/b.iso")  # no vmedia_host yet
        self.assertIsNone(self.table())
        self.act(media_dir=self.media)
        self.patch(1, "https://h/f.img")
        self.assertIsNone(self.table())
        self.assertEqual(os.listdir(self.media), [])

    def test_refused_devices(self):
        for bad in ([{"name": "../x"}], [{"vendor": "Aro"}], [7]):
            answer = self.act(devices=bad)
            self.assertFalse(answer["ok"], bad)


if __name__ == "__main__":
    unittest.main()

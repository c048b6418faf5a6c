"""Manager resources of the REST engine: virtual media, clock, certificate
settings and the OEM manager list, and their control action."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from arosim import control, managers, rest  # noqa: E402
from test_rest import FakeSim, call  # noqa: E402


class ManagersTest(unittest.TestCase):
    def setUp(self):
        self.sim = FakeSim()
        status, headers, _ = call(self.sim, "POST", rest.SESSIONS,
                                  body=json.dumps({"UserName": "admin", "Password": "secret"}).encode())
        self.assertEqual(status, 201)
        self.token = [("X-Auth-Token", dict(headers)["X-Auth-Token"])]

    def get(self, path):
        status, _, body = call(self.sim, "GET", path, self.token)
        return status, json.loads(body) if body else None

    def patch(self, path, doc):
        status, _, body = call(self.sim, "PATCH", path, self.token, json.dumps(doc).encode())
        return status, json.loads(body) if body else None

    def act(self, **fields):
        return control.ACTIONS["managers"](self.sim, dict(fields, action="managers"))

    def test_walk_and_media_types(self):
        self.assertEqual(self.get(managers.MANAGERS)[1]["Members"], [{"@odata.id": managers.MANAGER}])
        self.assertEqual(self.get(managers.MANAGER)[1]["VirtualMedia"], {"@odata.id": managers.MEDIA})
        self.assertEqual(len(self.get(managers.MEDIA)[1]["Members"]), 2)
        self.assertEqual(self.get(managers.device_path(1))[1]["MediaTypes"], ["Floppy", "USBStick"])
        self.assertEqual(self.get(managers.device_path(2))[1]["MediaTypes"], ["CD", "DVD"])
        self.act(media_types={"2": ["dvd"]}, members_object=True, failing_devices=[1])
        self.assertEqual(self.get(managers.device_path(2))[1]["MediaTypes"], ["dvd"])
        self.assertEqual(self.get(managers.MANAGERS)[1]["Members"], {"@odata.id": managers.MANAGER})
        self.assertEqual(self.get(managers.device_path(1))[0], 500)

    def test_insert_eject_and_maximum_connections(self):
        path = managers.device_path(2)
        status, doc = self.patch(path, {"Image": "https://192.0.2.10/b.iso",
                                        "Oem": {"Brel": {"BootOnNextServerReset": False}}})
        self.assertEqual(status, 200)
        self.assertTrue(doc["Inserted"])
        self.assertEqual(doc["Image"], "https://192.0.2.10/b.iso")
        self.assertEqual(doc["Oem"], {"Brel": {"BootOnNextServerReset": False}})
        status, doc = self.patch(path, {"Image": None})
        self.assertEqual((status, doc["Inserted"], doc["Image"]), (200, False, None))
        self.assertIn("Oem", doc)
        self.act(max_connections=True)
        status, doc = self.patch(path, {"Image": "https://192.0.2.10/b.iso"})
        self.assertEqual(status, 400)
        self.assertIn(managers.MAX_CONNECTIONS, json.dumps(doc))
        self.act(max_connections=False)
        self.assertEqual(self.patch(path, {"Image": "x"})[0], 200)

    def test_clock_certificates_and_external_managers(self):
        self.act(datetime="2027-01-02T03:04:05+09:00", certificate_login=True, strict_cac=True,
                 external_managers=["Other", "Kordo Manager"])
        self.assertEqual(self.get(managers.DATETIME)[1]["DateTime"], "2027-01-02T03:04:05+09:00")
        self.assertEqual({k: v for k, v in self.get(managers.CERTIFICATES)[1].items() if k != "@odata.id"},
                         {"CertificateLoginEnabled": True, "StrictCACModeEnabled": True})
        root = self.get(managers.ROOT)[1]
        self.assertEqual([m["ExternalManager"] for m in root["Oem"]["Brel"]["Manager"]], ["Other", "Kordo Manager"])
        self.act(external_managers=None)
        self.assertNotIn("Oem", self.get(managers.ROOT)[1])
        # A fresh engine starts from the seeded state again.
        self.sim.rest = rest.RestEngine(self.sim)
        self.assertEqual(self.get(managers.ROOT)[0], 200)


if __name__ == "__main__":
    unittest.main()

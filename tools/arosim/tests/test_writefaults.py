"""Refused writes of one path."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from arosim import control, namespaces, writefaults  # noqa: E402,F401
from test_namespaces import FakeSim, call  # noqa: E402

BASELINE = "/redfish/v1/systems/1/kivserversettings/firmwaredriverbaselinesettings/"


def seeded():
    sim = FakeSim()
    answer = control.handle(sim, {"action": "namespaces_seed", "server_settings": True,
                                  "baseline": {"InstallState": {"State": "Idle"}}})
    assert answer["ok"], answer
    return sim


class WriteFaultTest(unittest.TestCase):
    def test_counted_faults_then_writes_go_through(self):
        sim = seeded()
        self.assertTrue(control.handle(sim, {"action": "write_fault", "path": BASELINE.upper(), "count": 2,
                                             "status": 503})["ok"])
        self.assertEqual(call(sim, "GET", BASELINE)[0], 200)
        self.assertEqual(call(sim, "PUT", BASELINE, {"A": 1})[0], 503)
        self.assertEqual(call(sim, "PATCH", BASELINE.rstrip("/"), {"A": 1})[0], 503)
        self.assertEqual(call(sim, "PATCH", BASELINE, {"A": 2})[0], 200)
        self.assertEqual(call(sim, "GET", BASELINE)[2]["A"], 2)

    def test_for_ever_and_other_paths_untouched(self):
        sim = seeded()
        control.handle(sim, {"action": "write_fault", "path": BASELINE, "count": 0})
        other = "/redfish/v1/systems/1/kivserversettings/tasksettings/"
        self.assertEqual(call(sim, "PATCH", other, {"TaskSettings": []})[0], 200)
        for _ in range(4):
            self.assertEqual(call(sim, "PATCH", BASELINE, {"A": 1})[0], 500)
        self.assertNotIn("A", call(sim, "GET", BASELINE)[2])

    def test_refused_requests(self):
        sim = seeded()
        for bad in ({"action": "write_fault", "path": "relative"},
                    {"action": "write_fault", "path": BASELINE, "status": 200}):
            self.assertFalse(control.handle(sim, bad)["ok"], bad)


if __name__ == "__main__":
    unittest.main()

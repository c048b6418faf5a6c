"""The product's baseline settings set by control, the product's scripted
write between a GET and the next write, If-Match on namespace writes, and the
failing clock; on the REST engine without sockets."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from arosim import control, managers, productsettings  # noqa: E402,F401
from test_namespaces import FakeSim, call  # noqa: E402

BASELINE = productsettings.BASELINE


def act(sim, name, **fields):
    fields["action"] = name
    return control.ACTIONS[name](sim, fields)


def call_with(sim, method, path, doc, headers):
    import json
    from arosim import rest
    status, _, _ = sim.rest.handle(rest.RestRequest(
        "channel", method, path, [("X-Auth-Token", sim.token)] + headers, json.dumps(doc).encode(), conn=1))
    return status


class BaselineSettingsTest(unittest.TestCase):
    def test_control_sets_and_removes_members(self):
        sim = FakeSim()
        out = act(sim, "baseline_settings", InstallState={"State": "Pending"}, ForceInstall=True,
                  InstallType="FirmwareOnly")
        status, headers, doc = call(sim, "GET", BASELINE)
        self.assertEqual(status, 200)
        self.assertEqual(doc["InstallState"], {"State": "Pending"})
        self.assertEqual(headers["ETag"], out["etag"])
        act(sim, "baseline_settings", ForceInstall=None)
        self.assertNotIn("ForceInstall", call(sim, "GET", BASELINE)[2])
        with self.assertRaises(ValueError):
            act(sim, "baseline_settings", Name="x")

    def test_if_match_table(self):
        sim = FakeSim()
        tag = act(sim, "baseline_settings", InstallType="FirmwareOnly")["etag"]
        bare = tag.replace("W/", "").strip('"')
        cases = [([("If-Match", '"wrong"')], 412), ([("If-Match", tag)], 200)]
        for headers, want in cases:
            with self.subTest(headers=headers):
                self.assertEqual(call_with(sim, "PATCH", BASELINE, {"Name": "n"}, headers), want)
        tag = call(sim, "GET", BASELINE)[1]["ETag"]
        bare = tag.replace("W/", "").strip('"')
        self.assertEqual(call_with(sim, "PUT", BASELINE, {"Name": "n"}, [("If-Match", '"%s"' % bare)]), 200)
        self.assertEqual(call_with(sim, "PUT", BASELINE, {"Name": "n"}, [("If-Match", "*")]), 200)
        self.assertEqual(call_with(sim, "PUT", BASELINE, {"Name": "n"}, []), 200)

    def test_product_write_lands_between_get_and_next_write(self):
        sim = FakeSim()
        act(sim, "baseline_settings", InstallState={"State": "Staged", "AdditionalMessageIDs": ["a"]})
        act(sim, "product_write", doc={"InstallState": {"State": "Pending"}})
        # A write before any GET is not the moment.
        tag = call(sim, "GET", BASELINE)[1]["ETag"]
        self.assertEqual(call(sim, "GET", BASELINE)[2]["InstallState"]["State"], "Staged")
        self.assertEqual(call_with(sim, "PUT", BASELINE, {"InstallState": {"State": "Staged"}},
                                   [("If-Match", tag)]), 412)
        status, headers, doc = call(sim, "GET", BASELINE)
        self.assertEqual(doc["InstallState"]["State"], "Pending")
        self.assertEqual(call_with(sim, "PUT", BASELINE, dict(doc), [("If-Match", headers["ETag"])]), 200)


class DateTimeTest(unittest.TestCase):
    def test_next_reads_fail_then_the_clock_answers(self):
        sim = FakeSim()
        act(sim, "datetime_fail", count=2)
        self.assertEqual(call(sim, "GET", managers.DATETIME)[0], 204)
        self.assertEqual(call(sim, "GET", managers.DATETIME)[0], 204)
        status, _, doc = call(sim, "GET", managers.DATETIME)
        self.assertEqual(status, 200)
        self.assertIn("DateTime", doc)
        act(sim, "datetime_fail", count=1, status=500)
        self.assertEqual(call(sim, "GET", managers.DATETIME)[0], 500)
        with self.assertRaises(ValueError):
            act(sim, "datetime_fail", count=-1)


if __name__ == "__main__":
    unittest.main()

"""Providers, the namespaces they own and the seeded layouts, on the REST
engine without sockets."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from arosim import blobstore, codec, control, namespaces, rest  # noqa: E402
from arosim.journal import Journal  # noqa: E402

AGENT_PROVIDER = {"Name": "VEK-PROVIDER", "Resources": [{"href": "/redfish/v1/systems/1/kivvek/", "Type": "VEK.v3_0_0"}]}


class FakeSim:
    def __init__(self):
        self.journal = Journal(None)
        self.status = codec.StatusFields()
        self.status.security = 3
        self.blobs = blobstore.BlobStore()
        self.rest = rest.RestEngine(self)
        self.connections = {}
        status, headers, _ = self.rest.handle(rest.RestRequest(
            "channel", "POST", rest.SESSIONS, [], json.dumps({"UserName": "", "Password": ""}).encode(), conn=1))
        assert status == 201, status
        self.token = dict(headers)["X-Auth-Token"]


def call(sim, method, path, doc=None, raw=None):
    body = raw if raw is not None else (json.dumps(doc).encode() if doc is not None else b"")
    status, headers, reply = sim.rest.handle(
        rest.RestRequest("channel", method, path, [("X-Auth-Token", sim.token)], body, conn=1))
    headers = dict(headers)
    try:
        parsed = json.loads(reply) if reply else None
    except ValueError:
        parsed = None
    return status, headers, parsed


class ProvidersTest(unittest.TestCase):
    def test_post_list_and_delete_with_owned_namespaces(self):
        sim = FakeSim()
        self.assertEqual(call(sim, "GET", "/redfish/v1/Providers/")[2]["Members"], [])
        status, headers, doc = call(sim, "POST", "/redfish/v1/Providers/", AGENT_PROVIDER)
        self.assertEqual(status, 201)
        self.assertEqual(headers["Location"], "/redfish/v1/Providers/1/")
        self.assertEqual(doc["@odata.id"], "/redfish/v1/Providers/1/")
        self.assertEqual(call(sim, "GET", "/redfish/v1/providers")[2]["Members"],
                         [{"@odata.id": "/redfish/v1/Providers/1/"}])
        self.assertEqual(call(sim, "PUT", "/redfish/v1/systems/1/kivvek/settings/", {"RequestStatus": "Idle"})[0], 201)
        self.assertEqual(call(sim, "DELETE", "/redfish/v1/Providers/1/")[0], 204)
        self.assertEqual(call(sim, "GET", "/redfish/v1/systems/1/kivvek/settings/")[0], 404)
        self.assertEqual(call(sim, "GET", "/redfish/v1/Providers/")[2]["Members"], [])
        self.assertEqual(call(sim, "DELETE", "/redfish/v1/Providers/1/")[0], 404)

    def test_unclaimed_write_missing_read_merge_and_etags(self):
        sim = FakeSim()
        status, _, doc = call(sim, "PUT", "/redfish/v1/systems/1/kivvek/", {"Mode": "autostage"})
        self.assertEqual(status, 404)
        self.assertEqual(doc["error"]["@Message.ExtendedInfo"][0]["MessageId"], namespaces.NOT_FOUND)
        call(sim, "POST", "/redfish/v1/Providers/", AGENT_PROVIDER)
        self.assertEqual(call(sim, "GET", "/redfish/v1/systems/1/kivvek/")[0], 404)
        self.assertEqual(call(sim, "PATCH", "/redfish/v1/systems/1/kivvek/", {"Mode": "x"})[0], 404)
        _, h1, _ = call(sim, "PUT", "/redfish/v1/systems/1/kivvek/", {"Mode": "autostage", "Polling": 5})
        status, h2, doc = call(sim, "PATCH", "/Redfish/v1/Systems/1/KIVVEK", {"Mode": "ondemand"})
        self.assertEqual(status, 200)
        self.assertEqual((doc["Mode"], doc["Polling"]), ("ondemand", 5))
        status, h3, doc = call(sim, "GET", "/redfish/v1/systems/1/kivvek")
        self.assertEqual(doc["Mode"], "ondemand")
        self.assertNotEqual(h1["ETag"], h2["ETag"])
        self.assertEqual(h2["ETag"], h3["ETag"])
        self.assertRegex(h3["ETag"], r'\AW/"[0-9A-F]{8}"\Z')
        # The document keeps the path it was first written under.
        self.assertEqual(doc["@odata.id"], "/redfish/v1/systems/1/kivvek/")
        self.assertEqual(call(sim, "PUT", "/redfish/v1/systems/1/kivvek/", raw=b"not json")[0], 400)

    def test_documents_placed_by_control_are_found_and_writable(self):
        sim = FakeSim()
        self.assertTrue(control.handle(sim, {"action": "rest_put", "path": "/redfish/v1/Systems/1/KivVek/",
                                             "doc": {"Name": "vek"}})["ok"])
        self.assertEqual(call(sim, "PATCH", "/redfish/v1/systems/1/kivvek/", {"Mode": "x"})[0], 200)
        got = control.handle(sim, {"action": "rest_get", "path": "/redfish/v1/Systems/1/KivVek/"})
        self.assertEqual(got["doc"]["Mode"], "x")
        self.assertEqual(call(sim, "DELETE", "/redfish/v1/systems/1/kivvek")[0], 204)
        self.assertEqual(call(sim, "PUT", "/redfish/v1/systems/1/kivvek/", {"Mode": "x"})[0], 404)

    def test_journal_keeps_paths_as_sent(self):
        sim = FakeSim()
        seen = []
        sim.journal.write = lambda event, **fields: seen.append(fields.get("path"))  # noqa: E731
        call(sim, "GET", "/Redfish/V1/Providers")
        self.assertEqual(seen, ["/Redfish/V1/Providers"])

    def test_unauthorised_and_faults_apply_here_too(self):
        sim = FakeSim()
        status, _, _ = sim.rest.handle(rest.RestRequest("channel", "GET", "/redfish/v1/Providers/",
                                                        [("X-Auth-Token", "0" * 32)], b"", conn=2))
        self.assertEqual(status, 401)
        sim.rest.add_fault({"kind": "status", "status": 500, "match": {"method": "GET"}})
        self.assertEqual(call(sim, "GET", "/redfish/v1/Providers/")[0], 500)
        self.assertEqual(call(sim, "GET", "/redfish/v1/Providers/")[0], 200)

    def test_a_fault_path_with_a_query_meets_that_query_alone(self):
        sim = FakeSim()
        control.handle(sim, {"action": "namespaces_seed", "task_queue": [{"Name": "one", "State": "Pending"}]})
        queue = "/redfish/v1/UpdateService/UpdateTaskQueue/"
        sim.rest.add_fault({"kind": "status", "status": 500, "count": 2,
                            "match": {"method": "GET", "path": queue + "?$expand=."}})
        self.assertEqual(call(sim, "GET", queue)[0], 200)
        self.assertEqual(call(sim, "GET", queue + "?$expand=.")[0], 500)
        self.assertEqual(call(sim, "GET", queue + "?$top=1")[0], 200)
        self.assertEqual(call(sim, "GET", queue + "?$expand=.")[0], 500)
        self.assertEqual(call(sim, "GET", queue + "?$expand=.")[0], 200)
        # A plain path meets the read with any query.
        sim.rest.add_fault({"kind": "status", "status": 500, "match": {"method": "GET", "path": queue}})
        self.assertEqual(call(sim, "GET", queue + "?$expand=.")[0], 500)


class SeedTest(unittest.TestCase):
    def test_server_settings_and_task_queue(self):
        sim = FakeSim()
        answer = control.handle(sim, {"action": "namespaces_seed", "server_settings": True,
                                      "tasksettings": {"TaskSettings": [{"Properties": {}}]},
                                      "task_queue": [{"Name": "one", "State": "Pending"}, {"Name": "two"}]})
        self.assertTrue(answer["ok"], answer)
        providers = call(sim, "GET", "/redfish/v1/Providers/")[2]["Members"]
        provider = call(sim, "GET", providers[0]["@odata.id"])[2]
        self.assertEqual(provider["Resources"], [{"href": "/redfish/v1/systems/1/kivserversettings/"}])
        self.assertEqual(call(sim, "GET", "/redfish/v1/systems/1/kivserversettings/tasksettings/")[2]["TaskSettings"],
                         [{"Properties": {}}])
        # A product that has asked for nothing yet: no baseline named, its
        # install state uninitialised.
        baseline = call(sim, "GET", "/redfish/v1/systems/1/kivserversettings/firmwaredriverbaselinesettings/")[2]
        self.assertEqual(baseline["BaselineUri"], "")
        self.assertEqual(baseline["InstallState"], {"State": "Uninitialized"})
        self.assertEqual(call(sim, "PATCH", "/redfish/v1/systems/1/KivServerSettings/firmwaredriverbaselinesettings",
                              {"Type": "x"})[0], 200)
        plain = call(sim, "GET", "/redfish/v1/updateService/updatetaskqueue/")[2]
        self.assertEqual(plain["Members"][0], {"@odata.id": "/redfish/v1/updateService/updatetaskqueue/1/"})
        expanded = call(sim, "GET", "/redfish/v1/updateService/updatetaskqueue/?$expand=.")[2]
        self.assertEqual([m["Name"] for m in expanded["Members"]], ["one", "two"])
        self.assertFalse(control.handle(sim, {"action": "namespaces_seed", "layout": "x"})["ok"])
        self.assertFalse(control.handle(sim, {"action": "namespaces_seed", "task_queue": [1]})["ok"])

    def test_legacy_layout(self):
        sim = FakeSim()
        self.assertTrue(control.handle(sim, {"action": "namespaces_seed", "layout": "legacy",
                                             "server_settings": True})["ok"])
        status, headers, _ = call(sim, "POST", "/rest/v1/Providers",
                                  {"Resources": [{"href": "/rest/v1/systems/1/kivvek", "Type": "VEK.3.0.0"}]})
        self.assertEqual((status, headers["Location"]), (201, "/rest/v1/Providers/2"))
        listing = call(sim, "GET", "/rest/v1/Providers")[2]
        self.assertEqual(listing["links"]["Member"], [{"href": "/rest/v1/Providers/1"}, {"href": "/rest/v1/Providers/2"}])
        self.assertNotIn("Members", listing)
        self.assertEqual(call(sim, "PUT", "/rest/v1/systems/1/kivvek/settings", {"RequestStatus": "Idle"})[0], 201)
        self.assertEqual(call(sim, "GET", "/rest/v1/systems/1/kivserversettings/tasksettings")[0], 200)
        # The Redfish collection is a collection of its own.
        self.assertEqual(call(sim, "GET", "/redfish/v1/Providers/")[2]["Members"], [])


if __name__ == "__main__":
    unittest.main()


class TaskItemChangeTest(unittest.TestCase):
    ITEM = "/redfish/v1/updateService/updatetaskqueue/1/"

    def test_changes_apply_after_their_gets_in_order(self):
        sim = FakeSim()
        control.handle(sim, {"action": "namespaces_seed", "task_queue": [{"State": "InProgress", "Name": "one"}]})
        self.assertTrue(control.handle(sim, {"action": "task_item_change", "index": 1, "after": 2,
                                             "doc": {"State": "Complete"}})["ok"])
        self.assertTrue(control.handle(sim, {"action": "task_item_change", "path": self.ITEM.upper(),
                                             "delete": True})["ok"])
        self.assertTrue(control.handle(sim, {"action": "task_item_change", "index": 1,
                                             "doc": {"State": "Pending"}})["ok"])
        states = []
        for _ in range(7):
            status, _, doc = call(sim, "GET", self.ITEM)
            states.append(doc["State"] if status == 200 else status)
        # Each change counts its GETs from the one before it applied.
        self.assertEqual(states, ["InProgress", "InProgress", "Complete", "Complete", 404, 404, "Pending"])
        # The merge keeps the other members; the queue keeps listing the item.
        self.assertEqual(call(sim, "GET", self.ITEM)[2].get("Name"), None)
        members = call(sim, "GET", "/redfish/v1/updateService/updatetaskqueue/")[2]["Members"]
        self.assertEqual(members, [{"@odata.id": self.ITEM}])

    def test_bad_requests_are_refused(self):
        sim = FakeSim()
        for bad in ({"index": 0, "doc": {}}, {"index": 1}, {"path": "/redfish/v1/Other/1/", "doc": {}},
                    {"index": 1, "after": 0, "doc": {}}):
            self.assertFalse(control.handle(sim, dict(bad, action="task_item_change"))["ok"], bad)

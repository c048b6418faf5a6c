"""The component repository on the REST engine without sockets: the stored
documents and their collection, the expanded read, components that are not
available yet, and the download directory."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from arosim import componentrepository, control, repository  # noqa: E402,F401
from test_namespaces import FakeSim, call  # noqa: E402

BASE = "/redfish/v1/UpdateService/ComponentRepository/"


class RepoSim(FakeSim):
    def __init__(self):
        super().__init__()
        self.repository = repository.Repository()


class ComponentRepositoryTest(unittest.TestCase):
    def seed(self, sim, **fields):
        answer = control.handle(sim, dict(action="component_repository", **fields))
        self.assertTrue(answer["ok"], answer)
        return answer

    def test_documents_collection_and_expanded_read(self):
        sim = RepoSim()
        answer = self.seed(sim, components=[{"Filename": "a.zip", "Version": "1"}, {"Filename": "b.zip"}],
                           directory="/srv/components")
        self.assertEqual(answer["components"], [BASE + "1/", BASE + "2/"])
        self.assertEqual(sim.repository.directory, "/srv/components")
        status, _, doc = call(sim, "GET", "/redfish/v1/updateservice/componentrepository/1")
        self.assertEqual(status, 200)
        self.assertEqual(doc, {"Filename": "a.zip", "Version": "1", "@odata.id": BASE + "1/"})
        _, _, collection = call(sim, "GET", BASE)
        self.assertEqual(collection["Members"], [{"@odata.id": BASE + "1/"}, {"@odata.id": BASE + "2/"}])
        self.assertEqual(collection["Members@odata.count"], 2)
        for query in ("?$expand=.", "?%24expand=."):
            _, _, expanded = call(sim, "GET", BASE.lower() + query)
            self.assertEqual([m["Filename"] for m in expanded["Members"]], ["a.zip", "b.zip"])
        # A new list replaces the old one whole.
        self.seed(sim, components=[{"Filename": "c.zip"}])
        self.assertEqual(call(sim, "GET", BASE + "2/")[0], 404)
        self.assertEqual(call(sim, "GET", BASE)[2]["Members@odata.count"], 1)
        self.assertEqual(call(sim, "PATCH", BASE + "1/", {"Version": "2"})[0], 405)

    def test_unavailable_component_answers_its_status_k_times(self):
        sim = RepoSim()
        events = []
        sim.journal.write = lambda event, **fields: events.append(dict(fields, event=event))  # noqa: E731
        self.seed(sim, components=[{"Filename": "a.zip"}])
        self.seed(sim, unavailable={BASE + "1": 2})
        self.seed(sim, unavailable={BASE.upper() + "9/": 1}, status=500)
        self.assertEqual([call(sim, "GET", BASE + "1/")[0] for _ in range(3)], [503, 503, 200])
        self.assertEqual(call(sim, "GET", BASE.upper() + "9")[0], 500)
        self.assertEqual(call(sim, "GET", BASE + "9/")[0], 404)
        faults = [r for r in events if r["event"] == "fault"]
        self.assertEqual([(f["kind"], f["status"]) for f in faults],
                         [("component", 503), ("component", 503), ("component", 500)])

    def test_refuses_bad_fields(self):
        sim = RepoSim()
        for fields in ({"components": [1]}, {"components": {}}, {"unavailable": {"x": 1}},
                       {"unavailable": {BASE + "1/": -1}}, {"unavailable": {}, "status": 200},
                       {"directory": 5}):
            self.assertFalse(control.handle(sim, dict(action="component_repository", **fields))["ok"], fields)


if __name__ == "__main__":
    unittest.main()

"""Scripted REST replies, gzip bodies and forgotten sessions on the engine."""

import gzip
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from arosim import blobstore, codec, control, rest, restscript  # noqa: E402,F401
from arosim.journal import Journal  # noqa: E402


class FakeSim:
    def __init__(self):
        self.journal = Journal(None)
        self.status = codec.StatusFields()
        self.blobs = blobstore.BlobStore()
        self.rest = rest.RestEngine(self)
        self.connections = {}


def call(sim, method, path, headers=(), body=b""):
    return sim.rest.handle(rest.RestRequest("channel", method, path, list(headers), body, conn=1))


def token(sim):
    status, headers, _ = call(sim, "POST", rest.SESSIONS, body=b'{"UserName":"","Password":""}')
    return dict(headers)["X-Auth-Token"]


class RestScriptTest(unittest.TestCase):
    def test_scripts_answer_k_matching_requests_then_the_engine_does(self):
        sim = FakeSim()
        t = token(sim)
        answer = control.handle(sim, {"action": "rest_script", "method": "get", "path": "/redfish/v1/x/",
                                      "status": 200, "body": "[]", "count": 2,
                                      "headers": [["etag", 'W/"x1"']]})
        self.assertTrue(answer["ok"], answer)
        for _ in range(2):
            status, headers, body = call(sim, "GET", "/redfish/v1/x", [["X-Auth-Token", t]])
            self.assertEqual((status, body), (200, b"[]"))
            self.assertIn(["etag", 'W/"x1"'], headers)
        self.assertEqual(call(sim, "GET", "/redfish/v1/x/", [["X-Auth-Token", t]])[0], 404)
        self.assertFalse(control.handle(sim, {"action": "rest_script", "method": "GET", "path": "/", "status": 5})["ok"])

    def test_gzip_put_stores_the_decoded_document_and_bad_bytes_are_400(self):
        sim = FakeSim()
        t = token(sim)
        raw = gzip.compress(b'{"Name":"z"}')
        headers = [["X-Auth-Token", t], ["Content-Encoding", "gzip"], ["Content-Type", "application/json"]]
        self.assertIn(call(sim, "PUT", "/redfish/v1/y/", headers, raw)[0], (200, 201))
        self.assertEqual(sim.rest.tree.get("/redfish/v1/y/").doc["Name"], "z")
        self.assertEqual(call(sim, "PUT", "/redfish/v1/y/", headers, b"not gzip")[0], 400)

    def test_forgotten_sessions_need_a_new_log_in(self):
        sim = FakeSim()
        t = token(sim)
        sim.rest.tree.put("/redfish/v1/z/", {"a": 1})
        self.assertEqual(call(sim, "GET", "/redfish/v1/z/", [["X-Auth-Token", t]])[0], 200)
        self.assertEqual(control.handle(sim, {"action": "forget_sessions"})["sessions"], 1)
        self.assertEqual(call(sim, "GET", "/redfish/v1/z/", [["X-Auth-Token", t]])[0], 401)


if __name__ == "__main__":
    unittest.main()

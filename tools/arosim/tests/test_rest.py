"""The REST engine and its channel road, without sockets."""

import json
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from arosim import blobstore, codec, rest, restchannel  # noqa: E402
from arosim.journal import Journal  # noqa: E402


class FakeSim:
    def __init__(self, security=3):
        self.journal = Journal(None)
        self.status = codec.StatusFields()
        self.status.security = security
        self.blobs = blobstore.BlobStore()
        self.rest = rest.RestEngine(self)
        self.connections = {}


class Conn:
    id = 1


class ChannelLogin:
    def __init__(self, token):
        self.token = token


def call(sim, method, path, headers=(), body=b"", road="channel", conn=1):
    return sim.rest.handle(rest.RestRequest(road, method, path, headers, body, conn=conn))


class EngineTest(unittest.TestCase):
    def login(self, sim, user="admin", password="secret"):
        status, headers, body = call(sim, "POST", rest.SESSIONS,
                                     body=json.dumps({"UserName": user, "Password": password}).encode())
        return status, dict(headers)

    def test_empty_credentials_pass_only_in_production(self):
        for security, expected in ((3, 201), (4, 401), (6, 401)):
            sim = FakeSim(security)
            self.assertEqual(self.login(sim, "", "")[0], expected, security)
            self.assertEqual(self.login(sim, "admin", "wrong")[0], 401)
            self.assertEqual(self.login(sim)[0], 201)

    def test_token_and_location_forms(self):
        sim = FakeSim()
        status, headers = self.login(sim)
        self.assertRegex(headers["X-Auth-Token"], r"\A[0-9a-f]{32}\Z")
        self.assertRegex(headers["Location"], r"\A/redfish/v1/SessionService/Sessions/admin[0-9a-f]{8}/\Z")
        sim.rest.location = "absolute"
        _, headers = self.login(sim)
        self.assertTrue(headers["Location"].startswith("https://127.0.0.1/redfish/v1/SessionService/Sessions/"))

    def test_channel_token_counts_only_on_its_channel_while_it_lasts(self):
        sim = FakeSim(4)
        conn = Conn()
        conn.security = ChannelLogin(b"t" * 32)
        sim.connections[7] = conn
        token = [("X-Auth-Token", "t" * 32)]
        self.assertEqual(call(sim, "GET", "/redfish/v1/SessionService/", token, conn=7)[0], 200)
        self.assertEqual(call(sim, "GET", "/redfish/v1/SessionService/", token, conn=8)[0], 401)
        self.assertEqual(call(sim, "GET", "/redfish/v1/SessionService/", token, road="https", conn=7)[0], 401)
        conn.security.token = bytes(32)
        self.assertEqual(call(sim, "GET", "/redfish/v1/SessionService/", token, conn=7)[0], 401)

    def test_merge_patch(self):
        self.assertEqual(rest.merge({"a": 1, "b": {"c": 2, "d": 3}}, {"a": None, "b": {"c": None, "e": 4}}),
                         {"b": {"d": 3, "e": 4}})

    def test_request_text(self):
        method, target, headers, body = rest.parse_request_text(
            b"PUT /a?x=1 HTTP/1.1\r\nContent-Length: 2\r\nA:  b\r\n\r\n{}tail")
        self.assertEqual((method, target, headers, body), ("PUT", "/a?x=1", [("Content-Length", "2"), ("A", "b")],
                                                           b"{}"))
        for bad in (b"GET /a HTTP/1.0\r\n\r\n", b"GET /a HTTP/1.1\r\nNoColon\r\n\r\n", b"GET /a HTTP/1.1\r\n",
                    b"GET /a HTTP/1.1\r\nContent-Length: 9\r\n\r\nab"):
            with self.assertRaises(ValueError):
                rest.parse_request_text(bad)


def op7(form, response_key, text=b"", request_key=b""):
    packet = bytearray(4016)
    struct.pack_into("<HHHH", packet, 0, 4016, 1, 0x011C, 0)
    packet[8] = 7
    struct.pack_into("<I", packet, 12, form)
    packet[16:24] = b"volatile"
    packet[32:32 + len(response_key)] = response_key
    if form == 0:
        struct.pack_into("<I", packet, 64, len(text))
        packet[68:68 + len(text)] = text
    else:
        packet[68:76] = b"volatile"
        packet[84:84 + len(request_key)] = request_key
    return bytes(packet)


class ChannelRoadTest(unittest.TestCase):
    GET = b"GET /redfish/v1/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"

    def test_inline_both_ways(self):
        sim = FakeSim()
        body, status, info = restchannel.redfish_operation(sim, Conn(), op7(0, b"R" * 31, self.GET), None)
        self.assertEqual(status, 0)
        form, length = struct.unpack_from("<II", body, 0)
        self.assertEqual(form, 0)
        self.assertTrue(body[8:8 + length].startswith(b"HTTP/1.1 200 OK\r\n"))
        self.assertEqual(sim.blobs.names("volatile"), [])

    def test_request_blob_and_reply_blob(self):
        sim = FakeSim()
        sim.blobs.put("volatile", "Q" * 31, self.GET)
        sim.rest.reply_form = "blob"
        body, status, info = restchannel.redfish_operation(sim, Conn(), op7(1, b"R" * 31, request_key=b"Q" * 31),
                                                           None)
        self.assertEqual(status, 0)
        self.assertEqual(struct.unpack_from("<I", body, 0)[0], 1)
        self.assertTrue(sim.blobs.get("volatile", "R" * 31).startswith(b"HTTP/1.1 200 OK\r\n"))

    def test_refused_requests(self):
        sim = FakeSim()
        cases = [(op7(0, b"R" * 31, b""), blobstore.BAD_REQUEST),
                 (op7(2, b"R" * 31, self.GET), blobstore.BAD_REQUEST),
                 (op7(1, b"R" * 31, request_key=b"MISSING"), blobstore.NO_SUCH_KEY)]
        too_long = bytearray(op7(0, b"R" * 31, self.GET))
        struct.pack_into("<I", too_long, 64, 3821)
        cases.append((bytes(too_long), blobstore.BAD_REQUEST))
        for packet, expected in cases:
            self.assertEqual(restchannel.redfish_operation(sim, Conn(), packet, None)[1], expected)

    def test_malformed_text_is_an_http_400(self):
        sim = FakeSim()
        body, status, _ = restchannel.redfish_operation(sim, Conn(), op7(0, b"R" * 31, b"garbage"), None)
        self.assertEqual(status, 0)
        self.assertTrue(body[8:].startswith(b"HTTP/1.1 400 "))


if __name__ == "__main__":
    unittest.main()

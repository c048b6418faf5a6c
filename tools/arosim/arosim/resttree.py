"""The static part of the simulated REST tree: documents by path.

The tree starts with the service root; the "http_static" control action adds
or replaces documents (tests and benchmarks serve fixed bodies that way).
Paths are matched exactly, the trailing "/" included.
"""

import json

SERVICE_ROOT = {
    "@odata.context": "/redfish/v1/$metadata#ServiceRoot.ServiceRoot",
    "@odata.id": "/redfish/v1/",
    "@odata.type": "#ServiceRoot.v1_5_0.ServiceRoot",
    "Id": "RootService",
    "Name": "Aro RESTful Root Service",
    "RedfishVersion": "1.6.0",
    "Systems": {"@odata.id": "/redfish/v1/Systems/"},
    "Managers": {"@odata.id": "/redfish/v1/Managers/"},
    "SessionService": {"@odata.id": "/redfish/v1/SessionService/"},
    "UpdateService": {"@odata.id": "/redfish/v1/UpdateService/"},
}


def _json(doc):
    return ("application/json", json.dumps(doc, separators=(",", ":")).encode())


def initial_tree():
    return {"/redfish/v1/": _json(SERVICE_ROOT), "/redfish/v1": _json(SERVICE_ROOT)}


def lookup(sim, path):
    return sim.rest_static.get(path)


def put(sim, path, body, content_type="application/json"):
    if not path.startswith("/"):
        raise ValueError("a path starts with /")
    data = body.encode("latin-1") if isinstance(body, str) else json.dumps(body, separators=(",", ":")).encode()
    sim.rest_static[path] = (content_type, data)
    return len(data)


def error_body(message_id, message):
    return json.dumps({"error": {"code": "Base.1.0.GeneralError", "message": message,
                                 "@Message.ExtendedInfo": [{"MessageId": message_id}]}},
                      separators=(",", ":")).encode()

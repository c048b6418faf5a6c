"""REST over the host channel: operation 7 of the BLOB command.

The request text comes inline (form 0: u32 length at 64, the text at 68, at
most 3820 bytes) or in a request BLOB (form 1: namespace at 68, key at 84).
The reply's HTTP text goes inline when it is at most 3820 bytes (form 0 at
12, length at 16, text at 20), else into a response BLOB under the namespace
and key the request names at 16 and 32 (form 1). Layout and limits:
controllerlib/PROTOCOL.md.
"""

import struct

from . import blobstore, rest
from .blobstore import BAD_REQUEST, NO_SUCH_KEY, OK, UNKNOWN_NAMESPACE, cstr
from .control import action

OP_REDFISH = 7
INLINE_MAX = 3820
FORM_INLINE = 0
FORM_BLOB = 1


def engine(sim):
    if getattr(sim, "rest", None) is None:
        sim.rest = rest.RestEngine(sim)
    return sim.rest


def _bad_text(message):
    return rest.reply_text(*rest.error(400, "Base.1.0.MalformedRequest", message))


def redfish_operation(sim, conn, packet, header):
    form = struct.unpack_from("<I", packet, 12)[0] if len(packet) >= 16 else None
    response_ns = cstr(packet[16:32])
    response_key = cstr(packet[32:64])
    info = {"op": OP_REDFISH, "operation": "Redfish", "form": form, "namespace": response_ns, "key": response_key}
    store = sim.blobs.namespaces
    if len(packet) < 68 or form not in (FORM_INLINE, FORM_BLOB):
        return b"", BAD_REQUEST, info
    if form == FORM_INLINE:
        length = struct.unpack_from("<I", packet, 64)[0]
        info["length"] = length
        if length == 0 or length > INLINE_MAX or 68 + length > len(packet):
            return b"", BAD_REQUEST, info
        text = bytes(packet[68:68 + length])
    else:
        request_ns = cstr(packet[68:84])
        request_key = cstr(packet[84:116])
        info.update(requestNamespace=request_ns, requestKey=request_key)
        if request_ns not in store:
            return b"", UNKNOWN_NAMESPACE, info
        obj = store[request_ns].get(request_key)
        if obj is None:
            return b"", NO_SUCH_KEY, info
        text = bytes(obj.data)
        info["length"] = len(text)
    if response_ns not in store:
        return b"", UNKNOWN_NAMESPACE, info
    if not response_key:
        return b"", BAD_REQUEST, info

    eng = engine(sim)
    try:
        method, target, headers, body = rest.parse_request_text(text)
    except ValueError as e:
        sim.journal.write("rest-malformed", road="channel", conn=conn.id, error=str(e),
                          text=text[:4096].decode("latin-1"))
        reply = _bad_text(str(e))
    else:
        request = rest.RestRequest("channel", method, target, headers, body, conn=conn.id,
                                   form="inline" if form == FORM_INLINE else "blob")
        reply = rest.reply_text(*eng.handle(request))

    as_blob = eng.reply_form == "blob" or (eng.reply_form == "auto" and len(reply) > INLINE_MAX)
    info["replyLength"] = len(reply)
    if not as_blob:
        info["replyForm"] = "inline"
        return struct.pack("<II", FORM_INLINE, len(reply)) + reply, OK, info
    info["replyForm"] = "blob"
    sim.blobs.put(response_ns, response_key, reply)
    sim.journal.write("blob-change", change="created", by="rest", namespace=response_ns, key=response_key,
                      size=len(reply))
    return struct.pack("<II", FORM_BLOB, len(reply)), OK, info


blobstore.OPERATIONS[OP_REDFISH] = redfish_operation


@action("rest")
def _rest(sim, request):
    """Settings of the REST engine: location, reply_form, users; answers its state."""
    eng = engine(sim)
    if "location" in request:
        if request["location"] not in ("relative", "absolute"):
            raise ValueError("location is relative or absolute")
        eng.location = request["location"]
    if "reply_form" in request:
        if request["reply_form"] not in ("auto", "inline", "blob"):
            raise ValueError("reply_form is auto, inline or blob")
        eng.reply_form = request["reply_form"]
    if "users" in request:
        users = request["users"]
        if not isinstance(users, dict) or not all(isinstance(v, str) for v in users.values()):
            raise ValueError("users maps names to passwords")
        eng.users = dict(users)
    changed = {k: request[k] for k in ("location", "reply_form") if k in request}
    if changed or "users" in request:
        sim.journal.write("control", action="rest", users="users" in request, **changed)
    return eng.describe()


@action("rest_fault")
def _rest_fault(sim, request):
    spec = {k: v for k, v in request.items() if k != "action"}
    engine(sim).add_fault(spec)
    sim.journal.write("control", action="rest_fault", kind=spec.get("kind"), count=spec.get("count", 1))
    return {}


@action("rest_put")
def _rest_put(sim, request):
    path = request["path"]
    if not isinstance(path, str) or not path.startswith("/"):
        raise ValueError("a path starts with /")
    doc = request.get("doc", {})
    if not isinstance(doc, dict):
        raise ValueError("doc is a JSON object")
    res, _ = engine(sim).tree.put(path, doc)
    return {"etag": res.etag}


@action("rest_get")
def _rest_get(sim, request):
    res = engine(sim).tree.get(request["path"])
    return {"exists": False} if res is None else {"exists": True, "doc": res.doc, "etag": res.etag}


@action("rest_clear")
def _rest_clear(sim, request):
    sim.rest = rest.RestEngine(sim)
    return {}

"""Control actions of the HTTPS side (see README: HTTPS)."""

from . import resttree
from .control import action


def _server(sim):
    if sim.https is None:
        raise ValueError("HTTPS is off (start with --https)")
    return sim.https


@action("https")
def _https(sim, request):
    server = _server(sim)
    if "certificate" in request or "client_cert" in request:
        server.configure(request.get("certificate"), request.get("client_cert"))
        sim.journal.write("control", action="https", certificate=server.certificate,
                          client_cert=server.client_cert)
    return server.describe()


@action("http_reply")
def _http_reply(sim, request):
    spec = {k: v for k, v in request.items() if k != "action"}
    _server(sim).add_rule(spec)
    sim.journal.write("control", action="http_reply", match=spec.get("match"), count=spec.get("count", 1))
    return {}


@action("http_fault")
def _http_fault(sim, request):
    _server(sim).add_fault(request.get("kind"), request.get("count", 1))
    sim.journal.write("control", action="http_fault", kind=request.get("kind"))
    return {}


@action("http_clear")
def _http_clear(sim, request):
    _server(sim).clear()
    return {}


@action("http_drop")
def _http_drop(sim, request):
    return {"dropped": _server(sim).drop_connections()}


@action("http_static")
def _http_static(sim, request):
    n = resttree.put(sim, request["path"], request.get("body", ""), request.get("content_type", "application/json"))
    return {"size": n}

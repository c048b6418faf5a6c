"""Control actions: one JSON object a line in, one a line out.

A request is {"action": NAME, ...}; the answer is {"ok": true, ...} or
{"ok": false, "error": TEXT}. Each action is a function registered with
@action(NAME) that takes the simulator and the request and answers a dict of
extra fields (or raises ValueError for a refused request).
"""

from . import codec
from .faults import FaultError

ACTIONS = {}


def action(name):
    def register(fn):
        ACTIONS[name] = fn
        return fn
    return register


def handle(sim, request):
    if not isinstance(request, dict):
        return {"ok": False, "error": "a request is a JSON object"}
    name = request.get("action")
    fn = ACTIONS.get(name)
    if fn is None:
        return {"ok": False, "error": "unknown action: %r" % (name,)}
    try:
        result = fn(sim, request) or {}
    except (ValueError, TypeError, KeyError, FaultError) as e:
        return {"ok": False, "error": str(e)}
    answer = {"ok": True}
    answer.update(result)
    return answer


@action("ping")
def _ping(sim, request):
    return {"pid": sim.pid}


@action("get")
def _get(sim, request):
    return {"status": sim.status.as_dict(), "devices": sim.device_paths(), "listening": sim.listening(),
            "faults": sim.faults.describe(), "connections": sim.connection_list(),
            "security": sim.security.describe()}


@action("set")
def _set(sim, request):
    fields = request.get("status", {k: v for k, v in request.items() if k != "action"})
    sim.status.update(fields)
    sim.journal.write("control", action="set", status=sim.status.as_dict())
    return {"status": sim.status.as_dict()}


@action("close_sockets")
def _close_sockets(sim, request):
    sim.close_listeners()
    if request.get("drop", False):
        sim.drop_connections()
    sim.journal.write("control", action="close_sockets")
    return {}


@action("open_sockets")
def _open_sockets(sim, request):
    sim.open_listeners()
    sim.journal.write("control", action="open_sockets")
    return {"devices": sim.device_paths()}


@action("drop_connections")
def _drop_connections(sim, request):
    n = sim.drop_connections(request.get("device"))
    return {"dropped": n}


@action("fault")
def _fault(sim, request):
    spec = {k: v for k, v in request.items() if k != "action"}
    rule = sim.faults.add(spec)
    sim.journal.write("control", action="fault", fault=rule.describe())
    return {"faults": sim.faults.describe()}


@action("security")
def _security(sim, request):
    """Controller security settings: certificate, users, token, pki; and
    "fault" (a kind of security.FAULT_KINDS) with "count"."""
    fields = {k: v for k, v in request.items() if k not in ("action", "fault", "count")}
    sim.security.update(fields)
    if "fault" in request:
        sim.security.add_fault(request["fault"], request.get("count", 1))
    described = sim.security.describe()
    sim.journal.write("control", action="security", security=described)
    return {"security": described}


@action("refuse_ping")
def _refuse_ping(sim, request):
    """The next `count` pings (default 1) get the command-failed error reply,
    so the sender sees a controller that does not answer its ping."""
    rule = sim.faults.add({"kind": "error", "count": int(request.get("count", 1)),
                           "match": {"command": codec.CMD_PING}})
    sim.journal.write("control", action="refuse_ping", fault=rule.describe())
    return {"faults": sim.faults.describe()}


@action("clear_faults")
def _clear_faults(sim, request):
    sim.faults.clear()
    sim.security.faults.clear()
    return {}


@action("journal")
def _journal(sim, request):
    on = bool(request.get("on", True))
    sim.set_journal(on)
    return {"journal": on}


@action("flush")
def _flush(sim, request):
    sim.journal.flush()
    return {"records": sim.journal.count}


@action("shutdown")
def _shutdown(sim, request):
    sim.stop()
    return {}

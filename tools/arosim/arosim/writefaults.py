"""Refused writes of one resource, on the REST engine (arosim/rest.py):
"write_fault" makes the next `count` writes (PUT, PATCH, POST, DELETE) of a
path answer `status` with an error body instead of being carried out. Reads
of the path are untouched, so a writer's read-back or a later read sees the
document as it was.

Paths match regardless of case and of a closing "/" (namespaces.canon). The
fault is taken before any other handling of the request (a hook).
"""

from . import namespaces, rest
from .control import action

WRITES = ("PUT", "PATCH", "POST", "DELETE")


def faults(sim):
    eng = sim.rest
    if getattr(eng, "write_faults", None) is None:
        eng.write_faults = []  # [canon path, status, message id, count left (-1: for ever)]
    return eng.write_faults


@rest.hook
def _refuse_write(sim, request):
    pending = getattr(sim.rest, "write_faults", None)
    if request.method not in WRITES or not pending:
        return None
    key = namespaces.canon(request.path)
    for fault in pending:
        if fault[0] == key:
            fault[3] -= 1
            sim.rest.write_faults = [f for f in pending if f[3] != 0]
            sim.journal.write("fault", kind="write", method=request.method, path=request.path, status=fault[1])
            return rest.error(fault[1], fault[2], "The write was refused.")
    return None


@action("write_fault")
def _write_fault(sim, request):
    """`path`, `status` (400..599, default 500), `message_id`, `count`
    (default 1, 0 for ever)."""
    path = request.get("path")
    if not isinstance(path, str) or not path.startswith("/"):
        raise ValueError("path is an absolute resource path")
    status = int(request.get("status", 500))
    if not 400 <= status <= 599:
        raise ValueError("status is 400..599")
    count = int(request.get("count", 1))
    faults(sim).append([namespaces.canon(path), status, request.get("message_id", "Base.1.0.InternalError"),
                        -1 if count == 0 else count])
    sim.journal.write("control", action="write_fault", path=path, status=status, count=count)
    return {"faults": len(faults(sim))}

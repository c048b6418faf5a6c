"""The management product's side of its baseline settings, and a failing
controller clock.

- "baseline_settings" sets members of the product's baseline-settings document
  ".../kivserversettings/firmwaredriverbaselinesettings/" (seeding the
  product's provider and documents when they are not there yet): InstallState,
  InstallSchedule, ForceInstall, InstallType, Downgrade, Rewrite,
  EnableAroQueuedUpdates; a null value removes the member. Each change gives
  the document a new ETag, as a write by the product would.
- "product_write" scripts a write by the product at the moment that tests the
  agent's ETag rules: once a GET of the document has been answered, the merge
  patch `doc` is applied just before the next PUT or PATCH of it, so that
  write carries a tag the document no longer has.
- "datetime_fail" makes the next `count` GETs of the manager's DateTime answer
  `status` (default 204, an empty reply) in place of the clock.

Writes of the documents under ".../kivserversettings/" and ".../kivvek/"
honour If-Match (namespaces.py): a tag other than the document's answers 412.
"""

from . import namespaces, rest
from .control import action
from .managers import DATETIME

BASELINE = "/redfish/v1/systems/1/kivserversettings/firmwaredriverbaselinesettings/"
SETTABLE = ("InstallState", "InstallSchedule", "ForceInstall", "InstallType", "Downgrade", "Rewrite",
            "EnableAroQueuedUpdates")


class ProductState:
    def __init__(self):
        self.writes = []        # pending product writes: {"doc": patch, "armed": bool}
        self.datetime_failures = 0
        self.datetime_status = 204


def state(sim):
    eng = sim.rest
    if not hasattr(eng, "product"):
        eng.product = ProductState()
    return eng.product


def _baseline(sim):
    ns = namespaces.store(sim)
    res = ns.get(BASELINE)
    if res is None:
        namespaces.seed_server_settings(ns, "redfish")
        res = ns.get(BASELINE)
    return ns, res


@rest.hook
def _watch(sim, request):
    st = state(sim)
    key = namespaces.canon(request.path)
    if request.method == "GET" and key == namespaces.canon(DATETIME) and st.datetime_failures > 0:
        st.datetime_failures -= 1
        sim.journal.write("fault", kind="datetime", status=st.datetime_status)
        if st.datetime_status == 204:
            return 204, [], b""
        return rest.error(st.datetime_status, "Base.1.0.InternalError", "The clock cannot be read.")
    if key != namespaces.canon(BASELINE) or not st.writes:
        return None
    if request.method == "GET":
        st.writes[0]["armed"] = True
    elif request.method in ("PUT", "PATCH") and st.writes[0]["armed"]:
        pending = st.writes.pop(0)
        ns, res = _baseline(sim)
        res, _ = ns.put(res.path, rest.merge(res.doc, pending["doc"]))
        sim.journal.write("product-write", path=res.path, etag=res.etag)
    return None


@action("baseline_settings")
def _set_baseline(sim, request):
    """Members of SETTABLE set on the baseline-settings document (null
    removes); answers the document and its etag."""
    unknown = [k for k in request if k != "action" and k not in SETTABLE]
    if unknown:
        raise ValueError("unknown members: %s" % ", ".join(sorted(unknown)))
    ns, res = _baseline(sim)
    patch = {k: v for k, v in request.items() if k != "action"}
    if patch:
        res, _ = ns.put(res.path, rest.merge(res.doc, patch))
    sim.journal.write("control", action="baseline_settings", fields=sorted(patch))
    return {"doc": res.doc, "etag": res.etag}


@action("product_write")
def _product_write(sim, request):
    """`doc` (a merge patch) written by the product between the agent's next
    GET of the baseline settings and its next write of them."""
    doc = request.get("doc")
    if not isinstance(doc, dict):
        raise ValueError("doc is a JSON object")
    _baseline(sim)
    st = state(sim)
    st.writes.append({"doc": doc, "armed": False})
    sim.journal.write("control", action="product_write")
    return {"pending": len(st.writes)}


@action("datetime_fail")
def _datetime_fail(sim, request):
    """The next `count` DateTime GETs answer `status` (default 204)."""
    count = request.get("count", 1)
    status = request.get("status", 204)
    if not isinstance(count, int) or count < 0 or not isinstance(status, int) or not 200 <= status <= 599:
        raise ValueError("count is a number >= 0 and status an HTTP status")
    st = state(sim)
    st.datetime_failures = count
    st.datetime_status = status
    sim.journal.write("control", action="datetime_fail", count=count, status=status)
    return {"count": count}

"""The controller's component repository on the REST engine (arosim/rest.py),
over both roads.

- "component_repository" (control) replaces the repository's documents: each
  of `components` is stored at ".../ComponentRepository/<n>/" (n from 1) with
  its "@odata.id"; the collection lists them under "Members" (objects holding
  "@odata.id") with "Members@odata.count". Its optional `directory` is also
  what the repository download (0x0129) serves. `unavailable` ({path: K},
  with `status`, default 503) makes the next K GETs of a component answer
  that status (journal event "fault", kind "component").
- GET of the collection with "?$expand=." answers the member documents in
  place of their references, as the task queue's does.
- The agent only reads here: every other method answers 405.

Paths match regardless of case and of a closing "/" (namespaces.canon).
Forms: controllerlib/PROTOCOL.md "Component repository".
"""

from . import namespaces, rest
from .control import action

COLLECTION = "/redfish/v1/UpdateService/ComponentRepository/"


class ComponentRepository:
    def __init__(self):
        self.paths = []        # member paths as stored, in order
        self.unavailable = {}  # canon path -> [GETs left, status]


def state(sim):
    eng = sim.rest
    if getattr(eng, "component_repository", None) is None:
        eng.component_repository = ComponentRepository()
    return eng.component_repository


def _handle(sim, request, match):
    if request.method != "GET":
        return rest.error(405, "Base.1.0.ActionNotSupported", "The method %s is not allowed." % request.method)
    ns = namespaces.store(sim)
    repo = state(sim)
    key = namespaces.canon(request.path)
    pending = repo.unavailable.get(key)
    if pending is not None:
        pending[0] -= 1
        if pending[0] <= 0:
            del repo.unavailable[key]
        sim.journal.write("fault", kind="component", path=request.path, status=pending[1])
        return rest.error(pending[1], "Base.1.0.ServiceTemporarilyUnavailable",
                          "The component is not available yet.")
    res = ns.get(request.path)
    if res is None:
        return namespaces.not_found(request.path)
    if key == namespaces.canon(COLLECTION) and request.query.replace("%24", "$") == "$expand=.":
        return rest.json_reply(200, namespaces.expanded(ns, res), res.etag)
    return rest.json_reply(200, res.doc, res.etag)


for _method in ("GET", "PUT", "PATCH", "POST", "DELETE"):
    rest.resource(_method, r"(?i)/redfish/v1/updateservice/componentrepository(/.*)?")(_handle)


@action("component_repository")
def _component_repository(sim, request):
    """`components` (a list of documents; replaces the repository),
    `directory` (what the repository download serves), `unavailable`
    ({path: K}) with `status` (default 503)."""
    ns = namespaces.store(sim)
    repo = state(sim)
    if "components" in request:
        components = request["components"]
        if not isinstance(components, list) or not all(isinstance(c, dict) for c in components):
            raise ValueError("components is a list of JSON objects")
        for path in repo.paths:
            ns.delete(path)
        repo.paths = []
        for i, doc in enumerate(components, 1):
            path = "%s%d/" % (COLLECTION, i)
            stored = dict(doc)
            stored["@odata.id"] = path
            ns.put(path, stored)
            repo.paths.append(path)
        ns.put(COLLECTION, {"@odata.id": COLLECTION, "Name": "Component Repository",
                            "Members": [{"@odata.id": p} for p in repo.paths],
                            "Members@odata.count": len(repo.paths)})
    if "directory" in request:
        directory = request["directory"]
        if directory is not None and not isinstance(directory, str):
            raise ValueError("directory is a path")
        sim.repository.directory = directory
    if "unavailable" in request:
        unavailable = request["unavailable"]
        status = request.get("status", 503)
        if not isinstance(status, int) or not 400 <= status <= 599:
            raise ValueError("status is 400..599")
        if not isinstance(unavailable, dict) or not all(
                isinstance(p, str) and p.startswith("/") and isinstance(k, int) and k >= 0
                for p, k in unavailable.items()):
            raise ValueError("unavailable maps component paths to counts")
        for path, count in unavailable.items():
            if count == 0:
                repo.unavailable.pop(namespaces.canon(path), None)
            else:
                repo.unavailable[namespaces.canon(path)] = [count, status]
    sim.journal.write("control", action="component_repository", components=len(repo.paths),
                      unavailable=sorted(repo.unavailable))
    return {"components": list(repo.paths)}

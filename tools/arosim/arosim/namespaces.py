"""Providers and the namespaces they own, on the REST engine (arosim/rest.py).

- The Providers collection: POST creates <collection>/<n>/ (201, Location);
  GET lists "Members" ("links"/"Member"/"href" in the legacy layout); DELETE
  of a provider removes it and everything under its "Resources" hrefs.
- The agent's namespaces under ".../kivvek/": a write that no provider's
  "Resources" href claims is 404 with an error body; GET is 404 until the
  first PUT; PATCH merges; each write gives a new ETag.
- Seeded by control ("namespaces_seed"): the management product's provider
  owning ".../kivserversettings/" with "firmwaredriverbaselinesettings/" and
  "tasksettings/", the update task queue ("?$expand=." expands "Members"), and
  the legacy layout under "/rest/v1/".

Paths match regardless of case and of a closing "/"; the journal keeps them
as sent. Documents live in the engine's one resource tree, under their
lower-case path. Constants shared with the library: controllerlib/PROTOCOL.md.
"""

import copy

from . import rest
from .control import action

NOT_FOUND = "Base.1.0.ResourceMissingAtURI"

LAYOUTS = {
    "redfish": {"root": "/redfish/v1", "providers": "/redfish/v1/Providers/", "slash": "/"},
    "legacy": {"root": "/rest/v1", "providers": "/rest/v1/Providers", "slash": ""},
}
AGENT_SEGMENT = "/systems/1/kivvek"
SETTINGS_SEGMENT = "/systems/1/kivserversettings"
TASK_QUEUE = "/redfish/v1/updateService/updatetaskqueue/"


def canon(path):
    """The identity of a path: lower case, no closing "/"."""
    return rest.key_of(path).lower()


def layout_of(path):
    key = canon(path)
    for name, lay in LAYOUTS.items():
        if key == lay["root"] or key.startswith(lay["root"] + "/"):
            return name
    return None


def under(key, prefix):
    return key == prefix or key.startswith(prefix + "/")


class Namespaces:
    """What the engine keeps for providers and their namespaces."""

    def __init__(self, engine):
        self.engine = engine
        self.next_provider = {"redfish": 1, "legacy": 1}
        self.providers = {"redfish": [], "legacy": []}  # provider paths as created

    # --- tree access regardless of case -----------------------------------
    def get(self, path):
        """The document at `path`, also one the control's rest_put placed
        under another case."""
        tree = self.engine.tree
        res = tree.get(canon(path))
        if res is not None:
            return res
        want = canon(path)
        return next((r for r in tree.items.values() if canon(r.path) == want), None)

    def put(self, path, doc):
        stored = dict(doc)
        old = self.get(path)
        if not rest.kept_as_written(path):
            stored.setdefault("@odata.id", old.doc.get("@odata.id", path) if old else path)
        return self.engine.tree.put(old.path if old else canon(path), stored)

    def delete(self, path):
        res = self.get(path)
        if res is None:
            return False
        return self.engine.tree.delete(res.path)

    def delete_under(self, prefix):
        prefix = canon(prefix)
        for res in list(self.engine.tree.items.values()):
            if under(canon(res.path), prefix):
                self.engine.tree.delete(res.path)

    # --- providers ----------------------------------------------------------
    def provider_docs(self, layout):
        out = []
        for p in self.providers[layout]:
            res = self.get(p)
            if res is not None:
                out.append(res)
        return out

    def claimed(self, path):
        """True when a provider's "Resources" href covers `path`."""
        key = canon(path)
        lay = layout_of(path)
        for res in self.provider_docs(lay):
            for entry in res.doc.get("Resources") or []:
                href = entry.get("href") if isinstance(entry, dict) else None
                if isinstance(href, str) and href and under(key, canon(href)):
                    return True
        return False

    def add_provider(self, layout, doc):
        lay = LAYOUTS[layout]
        n = self.next_provider[layout]
        self.next_provider[layout] += 1
        base = lay["providers"].rstrip("/")
        path = "%s/%d%s" % (base, n, lay["slash"])
        stored = dict(doc)
        stored["@odata.id"] = path
        stored.setdefault("Id", str(n))
        res, _ = self.put(path, stored)
        self.providers[layout].append(path)
        return res

    def remove_provider(self, path):
        layout = layout_of(path)
        res = self.get(path)
        if res is None:
            return False
        for entry in res.doc.get("Resources") or []:
            href = entry.get("href") if isinstance(entry, dict) else None
            if isinstance(href, str) and href:
                self.delete_under(href)
        self.delete(path)
        self.providers[layout] = [p for p in self.providers[layout] if canon(p) != canon(path)]
        return True

    def collection(self, layout):
        members = [res.doc["@odata.id"] for res in self.provider_docs(layout)]
        if layout == "legacy":
            return {"Name": "Providers", "Total": len(members),
                    "links": {"self": {"href": LAYOUTS[layout]["providers"]},
                              "Member": [{"href": m} for m in members]}}
        return {"@odata.id": LAYOUTS[layout]["providers"], "Name": "Providers",
                "Members": [{"@odata.id": m} for m in members], "Members@odata.count": len(members)}


def store(sim):
    eng = sim.rest
    if getattr(eng, "namespaces", None) is None:
        eng.namespaces = Namespaces(eng)
    return eng.namespaces


def not_found(path):
    return rest.error(404, NOT_FOUND, "The resource %s was not found." % path)


def opaque(tag):
    """The opaque part of an entity tag: without the weak mark and quotes."""
    tag = tag.strip()
    if tag.startswith("W/"):
        tag = tag[2:]
    return tag.strip('"')


def tag_matches(if_match, etag):
    """If-Match compared weakly (the controller's tags are weak ones); no
    header or "*" always matches."""
    if if_match is None or if_match.strip() == "*":
        return True
    return any(opaque(t) == opaque(etag or "") for t in if_match.split(","))


def _document_reply(request, res):
    if res is None:
        return not_found(request.path)
    return rest.json_reply(200, res.doc, res.etag)


def _write(ns, request):
    """PUT or PATCH of a namespace document: a provider must claim it, unless
    the document is already there (placed by the control's rest_put)."""
    res = ns.get(request.path)
    if res is None and not ns.claimed(request.path):
        return not_found(request.path)
    if res is not None and not tag_matches(request.header("If-Match"), res.etag):
        return rest.error(412, "Base.1.0.PreconditionFailed", "The ETag does not match.")
    doc = request.json()
    if doc is None:
        return rest.error(400, "Base.1.0.MalformedJSON", "The request body is not a JSON object.")
    if request.method == "PATCH":
        if res is None:
            return not_found(request.path)
        res, _ = ns.put(request.path, rest.merge(res.doc, doc))
        return rest.json_reply(200, res.doc, res.etag)
    res, created = ns.put(request.path, doc)
    return rest.json_reply(201 if created else 200, res.doc, res.etag)


def expanded(ns, res):
    """A collection's document with "?$expand=.": each member's document in
    place of its "@odata.id" link (a link to nothing stays as it is)."""
    doc = dict(res.doc)
    members = []
    for m in doc.get("Members") or []:
        item = ns.get(m.get("@odata.id", "")) if isinstance(m, dict) else None
        members.append(item.doc if item is not None else m)
    doc["Members"] = members
    return doc


def _handle(sim, request, match):
    ns = store(sim)
    key = canon(request.path)
    layout = layout_of(request.path)
    lay = LAYOUTS[layout]
    providers = canon(lay["providers"])
    method = request.method

    if key == providers:
        if method == "GET":
            return rest.json_reply(200, ns.collection(layout))
        if method == "POST":
            doc = request.json()
            if doc is None:
                return rest.error(400, "Base.1.0.MalformedJSON", "The request body is not a JSON object.")
            res = ns.add_provider(layout, doc)
            return rest.json_reply(201, res.doc, res.etag, headers=[["Location", res.doc["@odata.id"]]])
        return rest.error(405, "Base.1.0.ActionNotSupported", "The method %s is not allowed." % method)

    if under(key, providers):
        if method == "GET":
            return _document_reply(request, ns.get(request.path))
        if method == "DELETE":
            return (204, [], b"") if ns.remove_provider(request.path) else not_found(request.path)
        if method in ("PUT", "PATCH"):
            res = ns.get(request.path)
            if res is None:
                return not_found(request.path)
            doc = request.json()
            if doc is None:
                return rest.error(400, "Base.1.0.MalformedJSON", "The request body is not a JSON object.")
            res, _ = ns.put(request.path, doc if method == "PUT" else rest.merge(res.doc, doc))
            return rest.json_reply(200, res.doc, res.etag)
        return rest.error(405, "Base.1.0.ActionNotSupported", "The method %s is not allowed." % method)

    if method == "GET":
        if under(key, canon(TASK_QUEUE)):
            _apply_item_changes(sim, ns, key)
        res = ns.get(request.path)
        if res is not None and key == canon(TASK_QUEUE) and request.query.replace("%24", "$") == "$expand=.":
            return rest.json_reply(200, expanded(ns, res), res.etag)
        return _document_reply(request, res)
    if method in ("PUT", "PATCH"):
        return _write(ns, request)
    if method == "DELETE":
        return (204, [], b"") if ns.delete(request.path) else not_found(request.path)
    return rest.error(405, "Base.1.0.ActionNotSupported", "The method %s is not allowed." % method)


# The management product's documents are kept as the product wrote them: the
# agent refuses a member of its baseline settings that it does not know.
rest.keep_as_written(r"(?i)/(redfish|rest)/v1" + SETTINGS_SEGMENT + r"(/.*)?")

# Regions served here; everything else stays with the generic store. The
# legacy layout is all of "/rest/v1/" but its sessions.
_REGIONS = (
    r"/redfish/v1/providers(/.*)?",
    r"/redfish/v1/systems/1/(kivvek|kivserversettings)(/.*)?",
    r"/redfish/v1/updateservice/updatetaskqueue(/.*)?",
    r"/rest/v1/(?!sessions(/|\Z)).+",
)
for _method in ("GET", "PUT", "PATCH", "POST", "DELETE"):
    for _pattern in _REGIONS:
        rest.resource(_method, "(?i)" + _pattern)(_handle)


# --- seeding ------------------------------------------------------------------
# The baseline settings of a management product that has asked for nothing
# yet: every such document holds the baseline address (empty while none is
# named) and the product's install state.
IDLE_BASELINE = {"Name": "FirmwareDriverBaselineSettings", "BaselineUri": "",
                 "InstallState": {"State": "Uninitialized"}}


def seed_server_settings(ns, layout, baseline=None, tasksettings=None):
    root = LAYOUTS[layout]["root"]
    slash = LAYOUTS[layout]["slash"]
    base = root + SETTINGS_SEGMENT
    ns.add_provider(layout, {"Name": "Management product", "Resources": [{"href": base + slash}]})
    ns.put(base + slash, {"Name": "KivServerSettings"})
    ns.put(base + "/firmwaredriverbaselinesettings" + slash,
           baseline if baseline is not None else copy.deepcopy(IDLE_BASELINE))
    ns.put(base + "/tasksettings" + slash,
           tasksettings if tasksettings is not None else {"TaskSettings": []})


def seed_task_queue(ns, items):
    members = []
    for i, item in enumerate(items, 1):
        path = "%s%d/" % (TASK_QUEUE, i)
        doc = dict(item)
        doc["@odata.id"] = path
        ns.put(path, doc)
        members.append({"@odata.id": path})
    ns.put(TASK_QUEUE, {"@odata.id": TASK_QUEUE, "Name": "Update Task Queue", "Members": members,
                        "Members@odata.count": len(members)})


@action("namespaces_seed")
def _seed(sim, request):
    """Seeds what the management product and the controller own:
    "server_settings" (bool, with optional "baseline" and "tasksettings"
    documents), "task_queue" (a list of item documents), "layout"
    ("redfish", default, or "legacy")."""
    layout = request.get("layout", "redfish")
    if layout not in LAYOUTS:
        raise ValueError("layout is redfish or legacy")
    ns = store(sim)
    if request.get("server_settings"):
        for name in ("baseline", "tasksettings"):
            if name in request and not isinstance(request[name], dict):
                raise ValueError("%s is a JSON object" % name)
        seed_server_settings(ns, layout, request.get("baseline"), request.get("tasksettings"))
    if "task_queue" in request:
        items = request["task_queue"]
        if not isinstance(items, list) or not all(isinstance(i, dict) for i in items):
            raise ValueError("task_queue is a list of JSON objects")
        seed_task_queue(ns, items)
    sim.journal.write("control", action="namespaces_seed", layout=layout)
    return {"providers": list(ns.providers[layout])}


# --- queue items that change while the agent reads them ------------------------
def _item_changes(sim):
    if not hasattr(sim, "task_item_changes"):
        sim.task_item_changes = {}  # canonical item path -> [[gets left, change]]
    return sim.task_item_changes


def _apply_item_changes(sim, ns, key):
    """Counts this GET of the item: the first queued change applies before
    the answer once its GETs have been answered without it."""
    pending = _item_changes(sim).get(key)
    if not pending:
        return
    if pending[0][0] > 0:
        pending[0][0] -= 1
        return
    _, change = pending.pop(0)
    path = TASK_QUEUE + key.rsplit("/", 1)[-1] + "/"
    if change.get("delete"):
        ns.delete(path)
    else:
        res = ns.get(path)
        ns.put(path, rest.merge(dict(res.doc), change["doc"]) if res is not None else dict(change["doc"]))
    sim.journal.write("task-item", path=path, change=change)


@action("task_item_change")
def _task_item_change(sim, request):
    """Queues a change of one queue item: "path" (or a 1-based "index"),
    "after" (the item's GETs before it applies, default 1: the change answers
    that GET), and "doc" (merged) or "delete" true."""
    if "path" in request:
        path = request["path"]
        if not isinstance(path, str) or not under(canon(path), canon(TASK_QUEUE)):
            raise ValueError("path is a queue item's path")
    else:
        index = request.get("index")
        if not isinstance(index, int) or isinstance(index, bool) or index < 1:
            raise ValueError("index is a number from 1")
        path = "%s%d/" % (TASK_QUEUE, index)
    after = request.get("after", 1)
    if not isinstance(after, int) or isinstance(after, bool) or after < 1:
        raise ValueError("after is a number from 1")
    if request.get("delete") is True:
        change = {"delete": True}
    elif isinstance(request.get("doc"), dict):
        change = {"doc": request["doc"]}
    else:
        raise ValueError("doc (an object) or delete true")
    queued = _item_changes(sim).setdefault(canon(path), [])
    queued.append([after, change])
    sim.journal.write("control", action="task_item_change", path=path)
    return {"queued": len(queued)}


@action("namespaces")
def _describe(sim, request):
    ns = store(sim)
    return {"providers": {k: list(v) for k, v in ns.providers.items()}}


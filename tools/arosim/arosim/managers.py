"""The controller's manager resources in the REST engine: the Managers
collection with manager 1 and its two virtual-media devices, the manager's
clock, the certificate-authentication settings and the service root's OEM
manager list. Seeded into every new engine on its first request; the control
action "managers" changes them (README: REST resources).

Device PATCH: "Image" set inserts the image ("Inserted" true, "Oem" kept),
"Image" null ejects. With the maximum-connections switch on, every device
PATCH answers 400 with the controller's "Maximum number of connections are
already established" message.
"""

from . import rest, resttree
from .control import action

MANAGERS = "/redfish/v1/Managers/"
MANAGER = MANAGERS + "1/"
MEDIA = MANAGER + "VirtualMedia/"
DATETIME = MANAGER + "DateTime/"
CERTIFICATES = MANAGER + "SecurityService/CertificateAuthentication/"
ROOT = "/redfish/v1/"
DEVICE_PATTERN = r"/redfish/v1/Managers/1/VirtualMedia/([0-9]+)/?"
MAX_CONNECTIONS = "Maximum number of connections are already established"

# Called after a device PATCH that set "Image": fn(sim, device document, image
# or None). The host's view of the media (vmediahost.py) listens here.
IMAGE_LISTENERS = []


class ManagerState:
    def __init__(self):
        self.failing_devices = set()  # device ids whose GET answers 500
        self.max_connections = False


def state(sim):
    eng = sim.rest
    if not hasattr(eng, "managers"):
        eng.managers = ManagerState()
        seed(eng.tree)
    return eng.managers


def device_path(number):
    return MEDIA + str(number) + "/"


def seed(tree):
    tree.put(MANAGERS, {"Name": "Manager Collection", "Members": [{"@odata.id": MANAGER}],
                        "Members@odata.count": 1})
    tree.put(MANAGER, {"Id": "1", "Name": "Manager", "VirtualMedia": {"@odata.id": MEDIA},
                       "DateTime": {"@odata.id": DATETIME},
                       "SecurityService": {"@odata.id": MANAGER + "SecurityService/"}})
    tree.put(MEDIA, {"Name": "Virtual Media Services",
                     "Members": [{"@odata.id": device_path(1)}, {"@odata.id": device_path(2)}],
                     "Members@odata.count": 2})
    for number, types in ((1, ["Floppy", "USBStick"]), (2, ["CD", "DVD"])):
        tree.put(device_path(number), {"Id": str(number), "MediaTypes": types, "Image": None, "Inserted": False,
                                       "Oem": {"Brel": {"BootOnNextServerReset": False}}})
    tree.put(DATETIME, {"DateTime": "2026-12-26T12:00:00Z", "DateTimeLocalOffset": "+00:00"})
    tree.put(CERTIFICATES, {"CertificateLoginEnabled": False, "StrictCACModeEnabled": False})
    root = tree.get(ROOT)
    doc = dict(root.doc)
    doc["Oem"] = {"Brel": {"Manager": [{"ExternalManager": ""}]}}
    tree.put(ROOT, doc)


@rest.hook
def _seed(sim, request):
    state(sim)  # answers nothing: the other handlers see the seeded tree
    return None


@rest.resource("GET", DEVICE_PATTERN)
def _device_get(sim, request, match):
    if match.group(1) in state(sim).failing_devices:
        return rest.error(500, "Base.1.0.InternalError", "The virtual media device cannot be read.")
    return sim.rest._store(request)


@rest.resource("PATCH", DEVICE_PATTERN)
def _device_patch(sim, request, match):
    if state(sim).max_connections:
        return rest.error(400, "Brel.1.0.MaxVirtualMediaConnectionEstablished", MAX_CONNECTIONS)
    res = sim.rest.tree.get(request.path)
    patch = request.json()
    if res is None or patch is None:
        return sim.rest._store(request)
    doc = rest.merge(res.doc, patch)
    if "Image" in patch:
        doc["Image"] = patch["Image"]
        doc["Inserted"] = patch["Image"] is not None
    res, _ = sim.rest.tree.put(res.path, doc)
    if "Image" in patch:
        for listener in IMAGE_LISTENERS:
            listener(sim, res.doc, patch["Image"])
    return rest.json_reply(200, res.doc, res.etag)


def _set(tree, path, **members):
    res = tree.get(path)
    doc = dict(res.doc)
    doc.update(members)
    tree.put(path, doc)


@action("managers")
def _managers(sim, request):
    """media_types {"1": [...], ...}; failing_devices [ids]; members_object (bool:
    the Managers "Members" as one object); max_connections (bool); datetime;
    certificate_login, strict_cac (bool); external_managers [texts] or null
    (no "Oem" at the service root)."""
    st = state(sim)
    tree = sim.rest.tree
    for number, types in (request.get("media_types") or {}).items():
        _set(tree, device_path(number), MediaTypes=list(types))
    if "failing_devices" in request:
        st.failing_devices = {str(n) for n in request["failing_devices"]}
    if "members_object" in request:
        members = {"@odata.id": MANAGER} if request["members_object"] else [{"@odata.id": MANAGER}]
        _set(tree, MANAGERS, Members=members)
    if "max_connections" in request:
        st.max_connections = bool(request["max_connections"])
    if "datetime" in request:
        _set(tree, DATETIME, DateTime=str(request["datetime"]))
    if "certificate_login" in request:
        _set(tree, CERTIFICATES, CertificateLoginEnabled=bool(request["certificate_login"]))
    if "strict_cac" in request:
        _set(tree, CERTIFICATES, StrictCACModeEnabled=bool(request["strict_cac"]))
    if "external_managers" in request:
        root = dict(tree.get(ROOT).doc)
        if request["external_managers"] is None:
            root.pop("Oem", None)
        else:
            root["Oem"] = {"Brel": {"Manager": [{"ExternalManager": str(m)} for m in request["external_managers"]]}}
        tree.put(ROOT, root)
        # The static tree answers GETs of the service root first: keep it the same.
        for path in (ROOT, ROOT.rstrip("/")):
            if path in getattr(sim, "rest_static", {}):
                resttree.put(sim, path, root)
    sim.journal.write("control", action="managers", fields=sorted(k for k in request if k != "action"))
    return {"failing_devices": sorted(st.failing_devices), "max_connections": st.max_connections}

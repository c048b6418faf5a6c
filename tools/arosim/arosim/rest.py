"""The controller's REST engine: one resource tree and one request handler,
served over the host channel (BLOB operation 7, arosim/restchannel.py) and
over HTTPS. Transports turn their bytes into a RestRequest and send back the
(status, headers, body) it answers.

Handling order for one request (README: REST engine):
  1. hooks registered with @hook, in registration order: the first that
     answers a reply wins (scripted replies, faults, later namespaces and
     virtual media plug in here);
  2. the log-in resources (session POST, the certificate log-in page), which
     need no token;
  3. the token check (X-Auth-Token, or the channel's own session token);
  4. handlers registered with @resource(method, pattern) (regular expression
     over the path without its query);
  5. the generic JSON store: GET, PUT, PATCH (merge), POST (new member of a
     collection), DELETE, with ETags; 404 until created.

Constants shared with the library are in controllerlib/PROTOCOL.md.
"""

import json
import re
import secrets

from . import resttree

SESSIONS = "/redfish/v1/SessionService/Sessions/"
CERT_LOGIN = "/html/login_cert.html"
OPEN_PATHS = ("/redfish/v1/", "/redfish/v1")  # the service root needs no token

HOOKS = []      # fn(sim, request) -> reply tuple or None
RESOURCES = []  # (method, compiled pattern, fn(sim, request, match) -> reply tuple)


def hook(fn):
    HOOKS.append(fn)
    return fn


def resource(method, pattern):
    def register(fn):
        RESOURCES.append((method.upper(), re.compile(pattern + r"\Z"), fn))
        return fn
    return register


@hook
def static_documents(sim, request):
    """GET of a document of the static tree (control action "http_static"): its fixed body, on every road."""
    if request.method != "GET" or not hasattr(sim, "rest_static"):
        return None
    doc = resttree.lookup(sim, request.path)
    if doc is None:
        return None
    content_type, body = doc
    return 200, [["Content-Type", content_type], ["OData-Version", "4.0"]], body



# Paths (regular expressions over the lower-case key) whose documents are kept
# exactly as written, with no "@odata.id" added (the management product's).
AS_WRITTEN = []


def keep_as_written(pattern):
    AS_WRITTEN.append(re.compile(pattern))


def kept_as_written(path):
    return any(p.fullmatch(path.rstrip("/")) for p in AS_WRITTEN)

class RestRequest:
    """One request as every road hands it to the engine."""

    __slots__ = ("road", "form", "conn", "method", "path", "query", "headers", "body", "client_cert", "raw")

    def __init__(self, road, method, target, headers, body, conn=None, form=None, client_cert=None):
        self.raw = None             # the body as sent, when a hook decoded it
        self.road = road            # "channel" or "https"
        self.form = form            # channel: "inline" or "blob"
        self.conn = conn            # the connection id of that road
        self.method = method.upper()
        self.path, _, query = target.partition("?")
        self.query = query
        self.headers = list(headers)  # [(name, value)] in the order received
        self.body = body
        self.client_cert = client_cert  # HTTPS: the subject of a verified client certificate

    def header(self, name, default=None):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return default

    def json(self):
        """The body as a JSON object, or None."""
        try:
            doc = json.loads(self.body.decode("utf-8"))
        except (ValueError, UnicodeDecodeError):
            return None
        return doc if isinstance(doc, dict) else None


def dumps(doc):
    return json.dumps(doc, separators=(",", ":")).encode()


def error(status, message_id, message, headers=None):
    return status, [["Content-Type", "application/json"]] + (headers or []), resttree.error_body(message_id, message)


def json_reply(status, doc, etag=None, headers=None):
    out = [["Content-Type", "application/json"], ["OData-Version", "4.0"]]
    if etag:
        out.append(["ETag", etag])
    return status, out + (headers or []), dumps(doc)


def target_of(request, pattern):
    """The request's path, with its query when the pattern holds one: a fault
    on "/q/?$expand=." meets the expanded read alone, one on "/q/" both."""
    if "?" in pattern:
        return request.path + "?" + request.query
    return request.path


def key_of(path):
    """Resource identity: the path without a trailing '/' (the root stays "/")."""
    return path.rstrip("/") or "/"


def merge(target, patch):
    """JSON merge patch: objects merge member by member, null removes."""
    if not isinstance(patch, dict):
        return patch
    out = dict(target) if isinstance(target, dict) else {}
    for k, v in patch.items():
        if v is None:
            out.pop(k, None)
        else:
            out[k] = merge(out.get(k), v)
    return out


class Resource:
    __slots__ = ("path", "doc", "etag")

    def __init__(self, path, doc, etag):
        self.path = path
        self.doc = doc
        self.etag = etag


class ResourceTree:
    """JSON documents by path, each with its ETag (W/"<8 hex digits>", new on every change)."""

    def __init__(self):
        self.items = {}
        self.version = 0
        self.next_member = 1

    def _etag(self):
        self.version += 1
        return 'W/"%08X"' % self.version

    def get(self, path):
        return self.items.get(key_of(path))

    def put(self, path, doc):
        """Stores a document; answers (resource, created)."""
        k = key_of(path)
        created = k not in self.items
        stored = dict(doc)
        if not kept_as_written(k):
            stored.setdefault("@odata.id", path)
        res = Resource(path, stored, self._etag())
        self.items[k] = res
        return res, created

    def delete(self, path):
        return self.items.pop(key_of(path), None) is not None

    def add_member(self, collection, doc):
        base = collection if collection.endswith("/") else collection + "/"
        member_id = str(doc.get("Id") or self.next_member)
        self.next_member += 1
        path = base + member_id + "/"
        res, _ = self.put(path, doc)
        coll = self.get(collection)
        if coll is not None and isinstance(coll.doc.get("Members"), list):
            members = coll.doc["Members"] + [{"@odata.id": path}]
            updated = dict(coll.doc, Members=members)
            updated["Members@odata.count"] = len(members)
            self.put(coll.path, updated)
        return res

    def paths(self):
        return sorted(r.path for r in self.items.values())


class Session:
    __slots__ = ("id", "user", "token", "path", "road")

    def __init__(self, sid, user, token, path, road):
        self.id, self.user, self.token, self.path, self.road = sid, user, token, path, road


class RestEngine:
    def __init__(self, sim):
        self.sim = sim
        self.tree = ResourceTree()
        self.tree.put("/redfish/v1/", resttree.SERVICE_ROOT)
        self.tree.put("/redfish/v1/SessionService/", {"Id": "SessionService", "Sessions": {"@odata.id": SESSIONS}})
        self.tree.put(SESSIONS, {"Name": "Sessions", "Members": [], "Members@odata.count": 0})
        self.sessions = {}          # token -> Session
        self.users = {"admin": "secret"}
        self.location = "relative"  # or "absolute": Location of a new session
        self.reply_form = "auto"    # channel replies: "auto", "inline" or "blob"
        self.faults = []            # [spec, count left]
        self.next_session = 1

    # --- settings -------------------------------------------------------
    def describe(self):
        return {"location": self.location, "reply_form": self.reply_form, "users": sorted(self.users),
                "sessions": [{"id": s.id, "user": s.user, "path": s.path, "road": s.road}
                             for s in self.sessions.values()],
                "resources": self.tree.paths(),
                "faults": [dict(f[0], count=f[1]) for f in self.faults]}

    def add_fault(self, spec):
        kind = spec.get("kind")
        if kind not in ("redirect", "status"):
            raise ValueError("REST fault kinds: redirect, status")
        if kind == "redirect" and spec.get("location", "absolute") not in ("absolute", "relative"):
            raise ValueError("a redirect's location is absolute or relative")
        self.faults.append([dict(spec), int(spec.get("count", 1))])

    def _take_fault(self, request):
        for f in self.faults:
            spec, left = f
            match = spec.get("match") or {}
            if "method" in match and match["method"].upper() != request.method:
                continue
            if "path" in match and match["path"] != target_of(request, match["path"]):
                continue
            if "road" in match and match["road"] != request.road:
                continue
            f[1] -= 1
            self.faults = [x for x in self.faults if x[1] != 0]
            return spec
        return None

    def channel_token(self, conn_id):
        """The session token of a channel connection's security log-in, or None."""
        conn = getattr(self.sim, "connections", {}).get(conn_id)
        st = getattr(conn, "security", None)
        token = getattr(st, "token", None)
        if not token or token == bytes(len(token)):
            return None
        return token.decode("latin-1")

    def valid_user(self, user, password):
        """A REST user, or a user of channel security (one set of accounts on the controller)."""
        if self.users.get(user) == password:
            return True
        entry = getattr(getattr(self.sim, "security", None), "users", {}).get(user)
        return isinstance(entry, dict) and entry.get("password") == password

    # --- requests -------------------------------------------------------
    def handle(self, request):
        """(status, headers, body bytes) for one request; journaled."""
        reply = self._dispatch(request)
        status, headers, body = reply
        self.sim.journal.write("rest", road=request.road, form=request.form, conn=request.conn,
                               method=request.method, path=request.path + ("?" + request.query if request.query else ""),
                               headers=[list(h) for h in request.headers],
                               body=request.body.decode("latin-1"), status=status,
                               **({"raw": request.raw.hex()} if request.raw is not None else {}))
        return status, headers, body

    def _dispatch(self, request):
        for fn in HOOKS:
            reply = fn(self.sim, request)
            if reply is not None:
                return reply
        fault = self._take_fault(request)
        if fault is not None:
            return self._fault_reply(fault, request)
        if request.method == "POST" and key_of(request.path) == key_of(SESSIONS):
            return self._create_session(request)
        if request.path == CERT_LOGIN and request.method == "GET":
            return self._certificate_login(request)
        if not (request.method == "GET" and request.path in OPEN_PATHS) and not self._authorised(request):
            return error(401, "Base.1.0.NoValidSession", "No valid session for this request.")
        for method, pattern, fn in RESOURCES:
            m = pattern.match(request.path)
            if m and method == request.method:
                return fn(self.sim, request, m)
        return self._store(request)

    def _fault_reply(self, spec, request):
        if spec["kind"] == "status":
            status = int(spec.get("status", 500))
            return error(status, spec.get("message_id", "Base.1.0.InternalError"), spec.get("message", "Fault."))
        target = spec.get("to", request.path)
        if spec.get("location", "absolute") == "absolute":
            target = "https://%s%s" % (request.header("Host", "127.0.0.1"), target)
        return 308, [["Location", target], ["Content-Length", "0"]], b""

    def _authorised(self, request):
        token = request.header("X-Auth-Token")
        if not token:
            return False
        if token in self.sessions:
            return True
        # A secured channel's own session counts as a REST session on that channel.
        return request.road == "channel" and self.channel_token(request.conn) == token

    def _new_session(self, user, road):
        sid = "%s%08x" % (re.sub(r"[^a-z0-9]", "", user.lower()) or "session", self.next_session)
        self.next_session += 1
        token = secrets.token_hex(16)
        path = SESSIONS + sid + "/"
        self.sessions[token] = Session(sid, user, token, path, road)
        self.tree.add_member(SESSIONS, {"Id": sid, "UserName": user, "Name": "User Session"})
        return self.sessions[token]

    def _location(self, request, path):
        if self.location == "absolute":
            return "https://%s%s" % (request.header("Host", "127.0.0.1"), path)
        return path

    def _create_session(self, request):
        doc = request.json()
        if doc is None or not isinstance(doc.get("UserName"), str) or not isinstance(doc.get("Password"), str):
            return error(400, "Base.1.0.MalformedJSON", "The session request needs UserName and Password.")
        user, password = doc["UserName"], doc["Password"]
        if user == "" and password == "":
            # Only a production controller takes a session without credentials.
            if self.sim.status.security != 3:
                return error(401, "Base.1.0.NoValidSession", "Credentials are required.")
        elif not self.valid_user(user, password):
            return error(401, "Base.1.0.InvalidCredentials", "Invalid user name or password.")
        session = self._new_session(user, request.road)
        return json_reply(201, {"@odata.id": session.path, "Id": session.id, "UserName": user},
                          headers=[["X-Auth-Token", session.token],
                                   ["Location", self._location(request, session.path)]])

    def _certificate_login(self, request):
        if not request.client_cert:
            return error(401, "Base.1.0.NoValidSession", "A client certificate is required.")
        session = self._new_session("certificate", request.road)
        # The page names the session in upper case; the session itself is lower case.
        shown = SESSIONS + session.id.upper() + "/"
        body = b"<html><body>Logged in</body></html>"
        return 200, [["Content-Type", "text/html"], ["X-Auth-Token", session.token],
                     ["Location", self._location(request, shown)]], body

    def _store(self, request):
        tree = self.tree
        res = tree.get(request.path)
        if_match = request.header("If-Match")
        if request.method in ("PUT", "PATCH", "DELETE") and res is not None and if_match not in (None, "*") \
                and if_match != res.etag:
            return error(412, "Base.1.0.PreconditionFailed", "The ETag does not match.")
        if request.method == "GET":
            if res is None:
                return error(404, "Base.1.0.ResourceMissingAtURI", "The resource %s was not found." % request.path)
            return json_reply(200, res.doc, res.etag)
        if request.method == "DELETE":
            session = next((s for s in self.sessions.values() if key_of(s.path) == key_of(request.path)), None)
            if session is not None:
                del self.sessions[session.token]
            if res is None:
                return error(404, "Base.1.0.ResourceMissingAtURI", "The resource %s was not found." % request.path)
            tree.delete(request.path)
            self._drop_member(request.path)
            return 204, [], b""
        doc = request.json()
        if doc is None:
            return error(400, "Base.1.0.MalformedJSON", "The request body is not a JSON object.")
        if request.method == "PUT":
            res, created = tree.put(request.path, doc)
            return json_reply(201 if created else 200, res.doc, res.etag)
        if request.method == "PATCH":
            if res is None:
                return error(404, "Base.1.0.ResourceMissingAtURI", "The resource %s was not found." % request.path)
            res, _ = tree.put(res.path, merge(res.doc, doc))
            return json_reply(200, res.doc, res.etag)
        if request.method == "POST":
            member = tree.add_member(request.path, doc)
            return json_reply(201, member.doc, member.etag, headers=[["Location", member.path]])
        return error(405, "Base.1.0.ActionNotSupported", "The method %s is not allowed." % request.method)

    def _drop_member(self, path):
        parent = key_of(path).rsplit("/", 1)[0] + "/"
        coll = self.tree.get(parent)
        if coll is None or not isinstance(coll.doc.get("Members"), list):
            return
        members = [m for m in coll.doc["Members"] if key_of(m.get("@odata.id", "")) != key_of(path)]
        updated = dict(coll.doc, Members=members)
        updated["Members@odata.count"] = len(members)
        self.tree.put(coll.path, updated)


REASONS = {200: "OK", 201: "Created", 204: "No Content", 308: "Permanent Redirect", 400: "Bad Request",
           401: "Unauthorized", 403: "Forbidden", 404: "Not Found", 405: "Method Not Allowed",
           412: "Precondition Failed", 415: "Unsupported Media Type", 500: "Internal Server Error"}


def reply_text(status, headers, body):
    """The HTTP/1.1 text of a reply, with its Content-Length."""
    lines = ["HTTP/1.1 %d %s" % (status, REASONS.get(status, "Status"))]
    for name, value in headers:
        if name.lower() == "content-length":
            continue
        lines.append("%s: %s" % (name, value))
    lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def parse_request_text(data):
    """(method, target, headers, body) of an HTTP/1.1 request text; ValueError when malformed."""
    head, sep, rest = data.partition(b"\r\n\r\n")
    if not sep:
        raise ValueError("no end of the header block")
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3 or parts[2] != "HTTP/1.1":
        raise ValueError("bad request line %r" % lines[0][:200])
    headers = []
    for line in lines[1:]:
        name, colon, value = line.partition(":")
        if not colon or not name or name != name.strip():
            raise ValueError("bad header line %r" % line[:200])
        headers.append((name, value.strip()))
    length = next((v for n, v in headers if n.lower() == "content-length"), None)
    if length is not None:
        if not length.isdigit() or int(length) > len(rest):
            raise ValueError("Content-Length %r with %d bytes" % (length, len(rest)))
        rest = rest[:int(length)]
    return parts[0], parts[1], headers, rest

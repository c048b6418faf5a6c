"""Scripted REST replies, gzip-encoded PUT bodies and forgotten sessions.

Plugged into the one REST engine as hooks, so they act on the channel road
(BLOB operation 7) and on HTTPS alike:
  - "rest_script": the next `count` requests matching a method and a path get
    a set status, headers (in order, names as given) and body;
  - a request with "Content-Encoding: gzip" is decoded before the engine sees
    it (the journal keeps the raw bytes as `raw` in hex); a body that does not
    gunzip is answered 400;
  - "forget_sessions": every REST session and every channel session token is
    dropped, as a controller reset would.
"""

import gzip
import zlib

from . import rest
from .control import action


def _scripts(sim):
    if not hasattr(sim, "rest_scripts"):
        sim.rest_scripts = []
    return sim.rest_scripts


def _key(path):
    return rest.key_of(path)


def gzip_body(sim, request):
    if (request.header("Content-Encoding") or "").strip().lower() != "gzip":
        return None
    raw = bytes(request.body)
    try:
        decoded = gzip.decompress(raw)
    except (OSError, EOFError, zlib.error):
        request.raw = raw
        return rest.error(400, "Base.1.0.MalformedJSON", "The body does not decode as gzip.")
    request.raw = raw
    request.body = decoded
    return None


def scripted_reply(sim, request):
    scripts = _scripts(sim)
    for entry in scripts:
        if entry["method"] != request.method or _key(entry["path"]) != _key(request.path):
            continue
        entry["count"] -= 1
        sim.rest_scripts = [e for e in scripts if e["count"] > 0]
        body = entry["body"].encode("utf-8")
        headers = [list(h) for h in entry["headers"]]
        if body and not any(h[0].lower() == "content-type" for h in headers):
            headers.append(["Content-Type", "application/json"])
        return entry["status"], headers, body
    return None


# Ahead of every other hook: the body is decoded before anything reads it, and
# a script answers before any namespace or store does.
rest.HOOKS[0:0] = [gzip_body, scripted_reply]


@action("rest_script")
def _rest_script(sim, request):
    status = int(request.get("status", 200))
    if not 100 <= status <= 999:
        raise ValueError("a status is 100..999")
    headers = request.get("headers", [])
    if not all(isinstance(h, list) and len(h) == 2 and all(isinstance(x, str) for x in h) for h in headers):
        raise ValueError("headers are [name, value] pairs of texts")
    entry = {"method": str(request["method"]).upper(), "path": str(request["path"]), "status": status,
             "headers": headers, "body": str(request.get("body", "")), "count": int(request.get("count", 1))}
    if entry["count"] < 1:
        raise ValueError("count must be at least 1")
    _scripts(sim).append(entry)
    sim.journal.write("control", action="rest_script", script=dict(entry))
    return {"scripts": len(_scripts(sim))}


@action("forget_sessions")
def _forget_sessions(sim, request):
    forgotten = len(sim.rest.sessions)
    sim.rest.sessions.clear()
    tokens = 0
    for conn in getattr(sim, "connections", {}).values():
        st = getattr(conn, "security", None)
        if st is not None and getattr(st, "token", None) not in (None, bytes(32)):
            st.token = bytes(32)
            tokens += 1
    sim.journal.write("control", action="forget_sessions", sessions=forgotten, tokens=tokens)
    return {"sessions": forgotten, "tokens": tokens}

"""Control actions of the BLOB store, the repository and the health log."""

import base64

from .control import action


@action("blob_put")
def _blob_put(sim, request):
    """Stores an object: namespace, key, data (base64) or size (filled with a
    byte pattern), etag."""
    if "data" in request:
        data = base64.b64decode(request["data"])
    else:
        size = int(request.get("size", 0))
        data = bytes((i * 31 + 7) & 0xFF for i in range(size))
    sim.blobs.put(request["namespace"], request["key"], data, request.get("etag", "00000000"))
    return {"size": len(data)}


@action("blob_get")
def _blob_get(sim, request):
    data = sim.blobs.get(request["namespace"], request["key"])
    if data is None:
        return {"exists": False}
    return {"exists": True, "size": len(data), "data": base64.b64encode(data).decode("ascii")}


@action("blob_listing")
def _blob_listing(sim, request):
    """Page size of the older listing, and names a listing shows before the
    stored keys of a namespace."""
    if "page_size" in request:
        size = int(request["page_size"])
        if size < 1:
            raise ValueError("page_size must be at least 1")
        sim.blobs.page_size = size
    if "names" in request:
        sim.blobs.listed[request["namespace"]] = [str(n) for n in request["names"]]
    return {"page_size": sim.blobs.page_size}


@action("blob_dump")
def _blob_dump(sim, request):
    """Every object of a namespace (default "tmp"): key, size, etag, data (base64)."""
    namespace = request.get("namespace", "tmp")
    objects = [{"key": key, "size": len(data), "etag": etag, "data": base64.b64encode(data).decode("ascii")}
               for key, (data, etag) in sim.blobs.dump(namespace).items()]
    return {"namespace": namespace, "objects": objects}


@action("blob_write_fault")
def _blob_write_fault(sim, request):
    """Every write of `key` fails until `clear` (true) is sent for it, or only
    the next `count` writes of it; `clear` without a key clears all."""
    key = request.get("key")
    if request.get("clear"):
        if key is None:
            sim.blobs.failing_writes.clear()
        else:
            sim.blobs.failing_writes.pop(str(key), None)
    else:
        if key is None:
            raise ValueError("key is required")
        count = request.get("count")
        if count is not None and (not isinstance(count, int) or count < 1):
            raise ValueError("count must be a positive integer")
        sim.blobs.failing_writes[str(key)] = count
    sim.journal.write("control", action="blob_write_fault", key=key, clear=bool(request.get("clear")),
                      count=request.get("count"))
    return {"failing": sorted(sim.blobs.failing_writes)}


@action("blob_reset")
def _blob_reset(sim, request):
    sim.blobs.reset()
    return {}


@action("repository")
def _repository(sim, request):
    """The directory whose plain files the repository serves."""
    sim.repository.directory = request.get("directory")
    return {"directory": sim.repository.directory, "cancels": sim.repository.cancels}


@action("pass_string")
def _pass_string(sim, request):
    sim.repository.pass_string = str(request["text"])
    return {}


@action("healthlog")
def _healthlog(sim, request):
    """The health log's state: classes, feeders and the records so far."""
    log = sim.healthlog
    feeders = [{"handle": h, "name": f.name, "class": f.class_number, "flags": f.flags,
                "recordSize": f.record_size, "code": f.code} for h, f in sorted(log.feeders.items())]
    return {"classes": log.classes, "feeders": feeders, "records": log.records}


@action("healthlog_forget_feeders")
def _forget_feeders(sim, request):
    sim.healthlog.forget_feeders()
    sim.journal.write("control", action="healthlog_forget_feeders")
    return {}


@action("healthlog_file")
def _healthlog_file(sim, request):
    """Puts a file (path, data base64) or a directory (path, dir true) into the log's file store."""
    path = sim.healthlog._resolve(request["path"])
    if request.get("dir"):
        sim.healthlog.files[path] = None
    else:
        sim.healthlog.files[path] = bytearray(base64.b64decode(request.get("data", "")))
    return {"path": path}

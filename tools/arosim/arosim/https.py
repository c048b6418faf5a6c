"""The controller's HTTPS side: Redfish-style REST over TLS on 127.0.0.1.

One listener on a port the simulator picks (reported by the "https" control
action); one thread per connection, HTTP/1.1 keep-alive while the client asks
for it. Replies come from scripted rules first (control action "http_reply"),
then from routes registered with @route, then from the REST engine
(arosim/rest.py, which also serves the static tree). Every TLS
connection and every request goes into the journal.
"""

import http
import os
import re
import socket
import ssl
import threading

from . import rest

HEADER_BLOCK_MAX = 64 * 1024
BODY_MAX = 64 * 1024 * 1024

ROUTES = []  # (method, compiled pattern, handler)


def route(method, pattern):
    """Registers handler(sim, request, match) -> (status, headers, body bytes)."""
    def register(fn):
        ROUTES.append((method.upper(), re.compile(pattern + r"\Z"), fn))
        return fn
    return register


class Request:
    __slots__ = ("conn", "method", "path", "version", "headers", "body", "client_cert")

    def header(self, name, default=None):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return default


class ReplyRule:
    def __init__(self, spec):
        self.match = dict(spec.get("match") or {})
        self.count = int(spec.get("count", 1))
        self.spec = spec

    def matches(self, request):
        if "method" in self.match and self.match["method"].upper() != request.method.upper():
            return False
        if "path" in self.match and self.match["path"] != request.path:
            return False
        return True


CONNECTION_FAULTS = ("stall_handshake", "silence_after_handshake", "close_after_handshake")
CLIENT_CERT_MODES = {"none": ssl.CERT_NONE, "optional": ssl.CERT_OPTIONAL, "required": ssl.CERT_REQUIRED}


class HttpsServer:
    def __init__(self, sim, pki_dir, port=0, host="127.0.0.1"):
        if not pki_dir:
            raise ValueError("HTTPS needs --pki (the server certificate)")
        self.sim = sim
        self.pki = pki_dir
        self.host = host
        self.certificate = "server-localhost"
        self.client_cert = "none"
        self.rules = []
        self.conn_faults = []  # [kind, count left]
        self.lock = threading.Lock()
        self.next_conn = 1
        self.live = {}  # conn id -> raw socket
        self.context = self._context(self.certificate, self.client_cert)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.running = True
        self.thread = threading.Thread(target=self._accept_loop, name="https-accept", daemon=True)
        self.thread.start()
        sim.journal.write("https-listen", host=host, port=self.port)

    # --- settings -------------------------------------------------------
    def _context(self, certificate, client_cert):
        if client_cert not in CLIENT_CERT_MODES:
            raise ValueError("client_cert is one of %s" % ", ".join(sorted(CLIENT_CERT_MODES)))
        if not re.fullmatch(r"[A-Za-z0-9._-]+", certificate or ""):
            raise ValueError("certificate names a file pair of the PKI directory")
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(self.pki, certificate + ".pem"),
                            os.path.join(self.pki, certificate + ".key.pem"))
        ctx.verify_mode = CLIENT_CERT_MODES[client_cert]
        if client_cert != "none":
            ctx.load_verify_locations(os.path.join(self.pki, "ca.pem"))

        def sni(sslsock, name, context):
            sslsock.arosim_sni = name
        ctx.sni_callback = sni
        return ctx

    def configure(self, certificate=None, client_cert=None):
        certificate = certificate or self.certificate
        client_cert = client_cert or self.client_cert
        ctx = self._context(certificate, client_cert)
        with self.lock:
            self.context, self.certificate, self.client_cert = ctx, certificate, client_cert

    def describe(self):
        return {"host": self.host, "port": self.port, "certificate": self.certificate,
                "client_cert": self.client_cert, "rules": len(self.rules),
                "faults": [list(f) for f in self.conn_faults]}

    def add_rule(self, spec):
        rule = ReplyRule(spec)
        with self.lock:
            self.rules.append(rule)
        return rule

    def add_fault(self, kind, count=1):
        if kind not in CONNECTION_FAULTS:
            raise ValueError("connection faults: %s" % ", ".join(CONNECTION_FAULTS))
        with self.lock:
            self.conn_faults.append([kind, int(count)])

    def clear(self):
        with self.lock:
            self.rules = []
            self.conn_faults = []

    def drop_connections(self):
        with self.lock:
            victims = list(self.live.values())
        for raw in victims:
            try:
                raw.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        return len(victims)

    def _take_fault(self):
        with self.lock:
            for f in self.conn_faults:
                if f[1] != 0:
                    f[1] -= 1
                    kind = f[0]
                    self.conn_faults = [x for x in self.conn_faults if x[1] != 0]
                    return kind
        return None

    def _take_rule(self, request):
        with self.lock:
            for rule in self.rules:
                if rule.matches(request):
                    if rule.count > 0:
                        rule.count -= 1
                        if rule.count == 0:
                            self.rules.remove(rule)
                    return rule.spec
        return None

    # --- connections ----------------------------------------------------
    def close(self):
        self.running = False
        try:
            self.listener.close()
        except OSError:
            pass
        self.drop_connections()

    def _accept_loop(self):
        while self.running:
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                conn = self.next_conn
                self.next_conn += 1
                self.live[conn] = raw
            threading.Thread(target=self._serve, args=(raw, conn), name="https-%d" % conn, daemon=True).start()

    def _serve(self, raw, conn):
        try:
            self._connection(raw, conn)
        except (OSError, ssl.SSLError, ValueError) as e:
            self.sim.journal.write("https-error", conn=conn, error=str(e))
        finally:
            with self.lock:
                self.live.pop(conn, None)
            try:
                raw.close()
            except OSError:
                pass
            self.sim.journal.write("https-close", conn=conn)

    @staticmethod
    def _drain(sock):
        # Silence: read and drop whatever comes until the client goes.
        try:
            while sock.recv(65536):
                pass
        except OSError:
            pass

    def _connection(self, raw, conn):
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        fault = self._take_fault()
        if fault == "stall_handshake":
            self.sim.journal.write("fault", conn=conn, kind=fault)
            self._drain(raw)
            return
        with self.lock:
            ctx = self.context
        tls = ctx.wrap_socket(raw, server_side=True, do_handshake_on_connect=False)
        try:
            tls.do_handshake()
        except (ssl.SSLError, OSError) as e:
            self.sim.journal.write("tls-failed", conn=conn, error=str(e))
            return
        peer = tls.getpeercert()
        subject = None
        if peer:
            subject = ",".join("%s=%s" % item for rdn in peer.get("subject", ()) for item in rdn)
        self.sim.journal.write("tls", conn=conn, sni=getattr(tls, "arosim_sni", None), client_cert=subject,
                               version=tls.version())
        if fault == "silence_after_handshake":
            self.sim.journal.write("fault", conn=conn, kind=fault)
            self._drain(tls)
            return
        if fault == "close_after_handshake":
            self.sim.journal.write("fault", conn=conn, kind=fault)
            return
        reader = tls.makefile("rb", buffering=65536)
        try:
            while self.running:
                request = self._read_request(reader, conn)
                if request is None:
                    return
                request.client_cert = subject
                self.sim.journal.write("request", conn=conn, method=request.method, path=request.path,
                                       version=request.version, headers=[list(h) for h in request.headers],
                                       body=request.body.decode("latin-1"))
                if not self._answer(tls, request):
                    return
        finally:
            reader.close()
            try:
                tls.unwrap()
            except (ssl.SSLError, OSError, ValueError):
                pass

    def _read_request(self, reader, conn):
        block = 0
        line = reader.readline(HEADER_BLOCK_MAX + 1)
        if not line:
            return None
        block += len(line)
        parts = line.decode("latin-1").rstrip("\r\n").split(" ")
        if len(parts) != 3:
            raise ValueError("bad request line %r" % line[:200])
        request = Request()
        request.conn = conn
        request.method, request.path, request.version = parts
        request.headers = []
        while True:
            line = reader.readline(HEADER_BLOCK_MAX + 1)
            block += len(line)
            if not line or block > HEADER_BLOCK_MAX:
                raise ValueError("header block cut or too large")
            text = line.decode("latin-1").rstrip("\r\n")
            if not text:
                break
            name, sep, value = text.partition(":")
            if not sep:
                raise ValueError("header line without a colon: %r" % text[:200])
            request.headers.append((name.strip(), value.strip()))
        body = b""
        length = request.header("Content-Length")
        if length is not None:
            n = int(length)
            if n < 0 or n > BODY_MAX:
                raise ValueError("request body length %d" % n)
            body = reader.read(n)
            if len(body) != n:
                raise ValueError("request body cut")
        request.body = body
        return request

    # --- replies --------------------------------------------------------
    def _answer(self, tls, request):
        """Sends the reply; False when the connection is to end."""
        spec = self._take_rule(request)
        keep = request.version == "HTTP/1.1" and (request.header("Connection", "") or "").lower() != "close"
        if spec is None:
            status, headers, body = self._route(request)
            spec = {"status": status, "headers": headers, "body_bytes": body}
        if spec.get("silence"):
            self.sim.journal.write("fault", conn=request.conn, kind="silence")
            self._drain(tls)
            return False
        if spec.get("close"):
            self.sim.journal.write("fault", conn=request.conn, kind="close")
            return False
        if "raw" in spec:
            tls.sendall(spec["raw"].encode("latin-1"))
            then = spec.get("then", "close")
        else:
            tls.sendall(build_reply(spec, keep))
            connection = spec.get("connection", "Keep-Alive" if keep else "close")
            persistent = keep and connection is not None and connection.lower() == "keep-alive"
            then = spec.get("then", "keep" if persistent else "close")
        if then == "silence":
            self._drain(tls)
            return False
        if then == "cut":
            # The TCP connection ends without a TLS close_notify, as servers
            # that close their socket without unwrapping it do.
            self.sim.journal.write("fault", conn=request.conn, kind="cut")
            tls.shutdown(socket.SHUT_RDWR)
            return False
        return then == "keep"

    def _route(self, request):
        path = request.path.split("?", 1)[0]
        with self.sim.lock:
            for method, pattern, fn in ROUTES:
                m = pattern.match(path)
                if m and method == request.method.upper():
                    return fn(self.sim, request, m)
            # Everything else is the REST engine's, the one the host channel serves too.
            return self.sim.rest.handle(rest.RestRequest("https", request.method, request.path, request.headers,
                                                         request.body, conn=request.conn,
                                                         client_cert=request.client_cert))


def _status_line(spec):
    status = int(spec.get("status", 200))
    reason = spec.get("reason")
    if reason is None:
        try:
            reason = http.HTTPStatus(status).phrase
        except ValueError:
            reason = "Status"
    return "%s %d %s\r\n" % (spec.get("version", "HTTP/1.1"), status, reason)


def _body_of(spec):
    if "body_bytes" in spec:
        return spec["body_bytes"]
    if "body_size" in spec:
        n = int(spec["body_size"])
        pattern = b"0123456789abcdef" * 64
        return (pattern * (n // len(pattern) + 1))[:n]
    return spec.get("body", "").encode("latin-1")


def build_reply(spec, keep=True):
    """The bytes of one reply from its description (README: http_reply)."""
    out = [_status_line(spec).encode("latin-1")]
    body = _body_of(spec)
    chunks = spec.get("chunks")
    if chunks is None and "chunk_size" in spec:
        size = int(spec["chunk_size"])
        chunks = [body[i:i + size] for i in range(0, len(body), size)]
    headers = [list(h) for h in spec.get("headers", [])]
    names = {h[0].lower() for h in headers}
    if "content-type" not in names and (body or chunks):
        headers.insert(0, ["Content-Type", "application/json"])
    if chunks is not None:
        headers.append(["Transfer-Encoding", "chunked"])
    elif "length" in spec:
        if spec["length"] is not None:
            headers.append(["Content-Length", str(spec["length"])])
    elif not spec.get("no_length"):
        headers.append(["Content-Length", str(len(body))])
    connection = spec.get("connection", "Keep-Alive" if keep else "close")
    if connection is not None and "connection" not in names:
        headers.append(["Connection", connection])
    for name, value in headers:
        out.append(("%s: %s\r\n" % (name, value)).encode("latin-1"))
    for line in spec.get("header_lines", []):
        out.append((line + "\r\n").encode("latin-1"))
    out.append(b"\r\n")
    if chunks is None:
        out.append(body)
    else:
        for chunk in chunks:
            if isinstance(chunk, dict) and "line" in chunk:
                out.append((chunk["line"] + "\r\n").encode("latin-1"))
                continue
            if isinstance(chunk, dict):
                data, ext = chunk.get("data", "").encode("latin-1"), chunk.get("ext", "")
            else:
                data, ext = (chunk if isinstance(chunk, bytes) else chunk.encode("latin-1")), ""
            out.append(("%x%s\r\n" % (len(data), ext)).encode("latin-1") + data + b"\r\n")
        if spec.get("last_chunk", True):
            out.append(b"0\r\n\r\n")
    return b"".join(out)

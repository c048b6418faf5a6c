"""The simulator's event loop: device sockets, their connections, the control
socket and timers, all on one thread with selectors."""

import errno
import heapq
import json
import os
import selectors
import socket
import stat
import threading
import time

from . import codec, commands, control, faults, security
from . import blobstore, healthlog, patchfault, repository, storecontrol  # noqa: F401 (register handlers)
from . import namespaces, rest, restchannel  # noqa: F401 (register handlers)
from . import https, httpscontrol, resttree  # noqa: F401 (register handlers)
from . import managers  # noqa: F401 (register handlers)
from . import vmediahost  # noqa: F401 (register handlers)
from . import restscript  # noqa: F401 (register handlers)
from . import productsettings  # noqa: F401 (register handlers)
from . import writefaults  # noqa: F401 (register handlers)
from . import componentrepository  # noqa: F401 (register handlers)
from .journal import Journal

RECV_SIZE = 65536  # whole packets, also ones larger than the protocol allows


class Connection:
    __slots__ = ("id", "device", "sock", "security")

    def __init__(self, conn_id, device, sock):
        self.id = conn_id
        self.device = device
        self.sock = sock
        self.security = None  # security.ConnSecurity once the host asks for the certificate


class ControlClient:
    __slots__ = ("sock", "buffer")

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""


class Simulator:
    def __init__(self, devices=4, template=codec.DEFAULT_PATH_TEMPLATE, control_path=None, journal_path=None,
                 status=None, pki=None, https_port=None):
        if template.count("%d") != 1 or template.replace("%d", "").count("%"):
            raise ValueError("the path template needs exactly one %d")
        self.devices = devices
        self.template = template
        self.control_path = control_path
        self.journal_path = journal_path
        self.journal = Journal(journal_path)
        self.status = codec.StatusFields()
        if status:
            self.status.update(status)
        self.faults = faults.FaultTable()
        self.blobs = blobstore.BlobStore()
        self.healthlog = healthlog.HealthLog()
        self.repository = repository.Repository()
        self.security = security.Settings(pki)
        self.rest = rest.RestEngine(self)
        self.selector = selectors.DefaultSelector()
        self.listeners = {}  # device -> socket
        self.connections = {}  # id -> Connection
        self.control_sock = None
        self.timers = []  # (due, order, fn)
        self.timer_order = 0
        self.next_conn = 1
        self.running = False
        self.pid = os.getpid()
        # Held by the loop while it handles an event and by the HTTPS threads
        # while a route runs, so both may use the stores.
        self.lock = threading.RLock()
        self.pki = pki
        self.https_port = https_port  # None: no HTTPS; 0: a port of its choice
        self.https = None
        self.rest_static = resttree.initial_tree()

    # --- device sockets -------------------------------------------------
    def device_path(self, n):
        return self.template.replace("%d", str(n))

    def device_paths(self):
        return [self.device_path(n) for n in range(self.devices)]

    def listening(self):
        return sorted(self.listeners)

    def open_listeners(self):
        for n in range(self.devices):
            if n in self.listeners:
                continue
            path = self.device_path(n)
            os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
            self._remove_socket_file(path)
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            sock.bind(path)
            sock.listen(64)
            sock.setblocking(False)
            self.listeners[n] = sock
            self.selector.register(sock, selectors.EVENT_READ, ("listen", n))
            self.journal.write("listen", device=n, path=path)

    def close_listeners(self):
        for n, sock in sorted(self.listeners.items()):
            self.selector.unregister(sock)
            sock.close()
            self._remove_socket_file(self.device_path(n))
            self.journal.write("unlisten", device=n)
        self.listeners = {}

    @staticmethod
    def _remove_socket_file(path):
        try:
            if stat.S_ISSOCK(os.lstat(path).st_mode):
                os.unlink(path)
        except FileNotFoundError:
            pass

    def connection_list(self):
        return [{"conn": c.id, "device": c.device} for c in self.connections.values()]

    def drop_connections(self, device=None):
        victims = [c for c in self.connections.values() if device is None or c.device == int(device)]
        for c in victims:
            self.close_connection(c, "sim")
        return len(victims)

    def close_connection(self, conn, by):
        if conn.id not in self.connections:
            return
        del self.connections[conn.id]
        self.selector.unregister(conn.sock)
        conn.sock.close()
        self.journal.write("disconnect", conn=conn.id, device=conn.device, by=by)

    def set_journal(self, on):
        if on and self.journal.file is None and self.journal_path:
            self.journal = Journal(self.journal_path)
        elif not on:
            self.journal.close()

    # --- control socket -------------------------------------------------
    def open_control(self):
        if not self.control_path:
            return
        self._remove_socket_file(self.control_path)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.bind(self.control_path)
        os.chmod(self.control_path, 0o600)
        sock.listen(8)
        sock.setblocking(False)
        self.control_sock = sock
        self.selector.register(sock, selectors.EVENT_READ, ("control-listen", None))

    def _control_read(self, client):
        try:
            data = client.sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            self.selector.unregister(client.sock)
            client.sock.close()
            return
        client.buffer += data
        while b"\n" in client.buffer:
            line, client.buffer = client.buffer.split(b"\n", 1)
            if not line.strip():
                continue
            try:
                request = json.loads(line)
            except ValueError as e:
                answer = {"ok": False, "error": "not JSON: %s" % e}
            else:
                answer = control.handle(self, request)
            try:
                client.sock.setblocking(True)
                client.sock.sendall(json.dumps(answer).encode() + b"\n")
                client.sock.setblocking(False)
            except OSError:
                pass

    # --- packets --------------------------------------------------------
    def _accept(self, device):
        sock = self.listeners.get(device)
        if sock is None:
            return
        try:
            peer, _ = sock.accept()
        except (BlockingIOError, InterruptedError):
            return
        peer.settimeout(5.0)  # a client that never reads cannot stall the others for long
        conn = Connection(self.next_conn, device, peer)
        self.next_conn += 1
        self.connections[conn.id] = conn
        self.selector.register(peer, selectors.EVENT_READ, ("conn", conn))
        self.journal.write("connect", conn=conn.id, device=device)

    def _packet_in(self, conn):
        try:
            data = conn.sock.recv(RECV_SIZE, socket.MSG_DONTWAIT)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            self.close_connection(conn, "peer")
            return
        header = codec.parse_header(data)
        if header is None:
            self.journal.packet("in", conn, data)
            return  # a runt gets no answer
        request = security.inbound(self, conn, data, header)
        self.journal.packet("in", conn, data, **request.journal)
        if request.refusal is not None:
            reply = request.refusal
        else:
            reply = commands.dispatch(self, conn, request.packet, request.header)
        reply, sealed = security.outbound(self, conn, request, reply)
        rule = self.faults.take(header, conn.device, conn.id)
        if rule is None:
            if reply is not None:
                self.send(conn, reply, **sealed)
            return
        plan = faults.apply(rule, header, reply)
        if plan is faults.DROP:
            self.journal.write("fault", conn=conn.id, kind=rule.kind)
            self.close_connection(conn, "sim")
            return
        if not plan:
            self.journal.write("fault", conn=conn.id, kind=rule.kind)
        for delay, packet in plan:
            if delay > 0:
                self.call_later(delay / 1000.0, lambda c=conn, p=packet, k=rule.kind: self.send(c, p, fault=k))
            else:
                self.send(conn, packet, fault=rule.kind)

    def send(self, conn, packet, **fields):
        if conn.id not in self.connections:
            return
        try:
            conn.sock.send(packet)
        except OSError as e:
            self.journal.write("send-failed", conn=conn.id, error=errno.errorcode.get(e.errno, str(e.errno)))
            self.close_connection(conn, "peer")
            return
        self.journal.packet("out", conn, packet, **fields)

    # --- loop -----------------------------------------------------------
    def call_later(self, seconds, fn):
        self.timer_order += 1
        heapq.heappush(self.timers, (time.monotonic() + seconds, self.timer_order, fn))

    def stop(self):
        self.running = False

    def serve(self, ready=None):
        self.open_listeners()
        self.open_control()
        if self.https_port is not None:
            self.https = https.HttpsServer(self, self.pki, self.https_port)
        self.running = True
        if ready:
            ready()
        try:
            while self.running:
                self.journal.flush()
                timeout = None
                if self.timers:
                    timeout = max(0.0, self.timers[0][0] - time.monotonic())
                for key, _ in self.selector.select(timeout):
                    with self.lock:
                        self._event(key)
                    if not self.running:
                        break
                now = time.monotonic()
                while self.timers and self.timers[0][0] <= now:
                    _, _, fn = heapq.heappop(self.timers)
                    with self.lock:
                        fn()
        finally:
            self.shutdown()

    def _event(self, key):
        what, arg = key.data
        if what == "conn":
            self._packet_in(arg)
        elif what == "listen":
            self._accept(arg)
        elif what == "control-listen":
            try:
                client, _ = self.control_sock.accept()
            except (BlockingIOError, InterruptedError):
                return
            client.setblocking(False)
            self.selector.register(client, selectors.EVENT_READ, ("control", ControlClient(client)))
        elif what == "control":
            self._control_read(arg)

    def shutdown(self):
        if self.https is not None:
            self.https.close()
            self.https = None
        for conn in list(self.connections.values()):
            self.close_connection(conn, "sim")
        self.close_listeners()
        if self.control_sock is not None:
            self.selector.unregister(self.control_sock)
            self.control_sock.close()
            self._remove_socket_file(self.control_path)
            self.control_sock = None
        self.journal.flush()
        self.journal.close()

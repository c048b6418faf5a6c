"""Channel security as the controller plays it on generation 5 and later.

Per connection: the ephemeral P-384 key handed out with the certificate, the
agreed AES-256-GCM key, one IV per direction, the key-agreement hash and the
session token of a log-in. The constants and reply forms follow
controllerlib/PROTOCOL.md ("Channel security").

The server calls three functions around its command dispatch:
    inbound(sim, conn, data, header)  -> Inbound (what to dispatch, or a refusal)
    outbound(sim, conn, inbound, reply) -> the bytes to send
and the @command handlers below answer the security commands.
"""

import hashlib
import os
import struct

from cryptography import x509
from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import hashes, padding as sympadding, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa, utils
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from . import channelcrypto, codec, commands

CMD_GET_CERTIFICATE = 0x0140
CMD_KEY_AGREEMENT = 0x0141
CMD_LOGIN = 0x0078
CMD_LOGIN_WITH_CERT = 0x014A

SERVICE_PROTECTED = 0x0100
PLAIN_COMMANDS = (codec.CMD_STATUS, CMD_GET_CERTIFICATE, CMD_KEY_AGREEMENT, codec.CMD_PING)
# Commands a connection may send before it has logged in, in states 4 to 6.
BEFORE_LOGIN = (CMD_LOGIN, CMD_LOGIN_WITH_CERT)

CERTIFICATE_REPLY_SIZE = 3602
AGREEMENT_REQUEST_SIZE = 901
AGREEMENT_REPLY_SIZE = 28
LOGIN_REPLY_SIZE = 56
CERT_LOGIN_REPLY_SIZE = 44
STATUS_REFUSED = 0x00000001  # status word of a refused security command

# Controller certificates of the test PKI by the name control uses.
CERTIFICATES = {
    "ca": "controller",
    "default": "controller-default",
    "selfsigned": "controller-selfsigned",
    "ec": "controller-p384",
}

FAULT_KINDS = ("bad_tag", "skip_counter", "refuse_login", "ecdh_unsigned", "ecdh_badsig")


def is_protected(header):
    """The library's test: service id 0 and not one of the plain commands."""
    return (header.service & 0xFF) == 0 and (header.command & 0x7FFF) not in PLAIN_COMMANDS


class ConnSecurity:
    """What one connection has agreed so far."""

    def __init__(self):
        self.ecdh = None  # the key pair sent with the certificate
        self.key = None  # 32-byte GCM key once agreed
        self.recv_iv = None  # the host's send IV (12 bytes)
        self.send_iv = None  # ours
        self.hash = None  # SHA-384 of the key agreement
        self.token = bytes(32)  # zero: no session
        self.user = None


class Settings:
    """Controller-side security settings, changed by the "security" control action."""

    def __init__(self, pki=None):
        self.pki = pki
        self.certificate = "ca"
        self.users = {}  # name -> {"password": text, "privileges": bits}
        self.token = None  # fixed token text (32 hex characters) or None for random ones
        self.faults = {}  # kind -> count left
        self._cache = {}

    def update(self, fields):
        for key, value in fields.items():
            if key == "pki":
                self.pki = value
                self._cache = {}
            elif key == "certificate":
                if value not in CERTIFICATES:
                    raise ValueError("certificate is one of %s" % ", ".join(sorted(CERTIFICATES)))
                self.certificate = value
            elif key == "users":
                users = {}
                for name, entry in dict(value).items():
                    users[str(name)] = {"password": str(entry["password"]),
                                        "privileges": int(entry.get("privileges", 0x1FF))}
                self.users = users
            elif key == "token":
                if value is not None:
                    text = str(value)
                    if len(text) != 32 or any(c not in "0123456789abcdef" for c in text):
                        raise ValueError("a token is 32 lower-case hexadecimal characters")
                self.token = value
                self.token_raw = None
            elif key == "token_hex":
                # Any 32 bytes, also ones that are no header text (a controller gone wrong).
                raw = bytes.fromhex(str(value)) if value is not None else None
                if raw is not None and len(raw) != 32:
                    raise ValueError("token_hex holds 32 bytes")
                self.token_raw = raw
            else:
                raise ValueError("unknown security field: %s" % key)

    def add_fault(self, kind, count=1):
        if kind not in FAULT_KINDS:
            raise ValueError("unknown security fault: %r" % (kind,))
        self.faults[kind] = self.faults.get(kind, 0) + int(count)

    def take_fault(self, kind):
        left = self.faults.get(kind, 0)
        if left <= 0:
            return False
        if left == 1:
            del self.faults[kind]
        else:
            self.faults[kind] = left - 1
        return True

    def describe(self):
        return {"pki": self.pki, "certificate": self.certificate, "users": sorted(self.users),
                "token": self.token, "faults": dict(self.faults)}

    def _file(self, name):
        if not self.pki:
            raise ValueError("no test PKI given (--pki)")
        if name not in self._cache:
            with open(os.path.join(self.pki, name), "rb") as f:
                self._cache[name] = f.read()
        return self._cache[name]

    def controller_certificate(self):
        """(DER bytes, private key) of the chosen controller certificate."""
        base = CERTIFICATES[self.certificate]
        # Parsed once: loading a private key checks it, which takes long for RSA.
        if ("parsed", base) not in self._cache:
            cert = x509.load_pem_x509_certificate(self._file(base + ".pem"))
            key = serialization.load_pem_private_key(self._file(base + ".key.pem"), password=None)
            self._cache[("parsed", base)] = (cert.public_bytes(serialization.Encoding.DER), key)
        return self._cache[("parsed", base)]

    def ca_certificate(self):
        if ("parsed", "ca") not in self._cache:
            self._cache[("parsed", "ca")] = x509.load_pem_x509_certificate(self._file("ca.pem"))
        return self._cache[("parsed", "ca")]

    def new_token(self):
        if getattr(self, "token_raw", None):
            return self.token_raw
        if self.token:
            return self.token.encode("ascii")
        return os.urandom(16).hex().encode("ascii")


def conn_state(conn):
    if conn.security is None:
        conn.security = ConnSecurity()
    return conn.security


def secured_controller(sim):
    return sim.status.generation >= 5


def login_required(sim):
    return secured_controller(sim) and sim.status.security >= 4


class Inbound:
    """A request as the handlers see it: `packet` (opened when it came
    sealed), `sealed`, the `token` it carried, and `refusal` when it is not
    to be dispatched (the reply to send instead)."""

    __slots__ = ("packet", "header", "sealed", "token", "refusal", "journal")

    def __init__(self, packet, header):
        self.packet = packet
        self.header = header
        self.sealed = False
        self.token = None
        self.refusal = None
        self.journal = {}


def inbound(sim, conn, data, header):
    result = Inbound(data, header)
    st = conn.security
    if st is None or st.key is None or not (header.service & SERVICE_PROTECTED) or not is_protected(header):
        if login_required(sim) and is_protected(header):
            # States 4 to 6: a controller command sent plain is refused.
            result.refusal = codec.error_reply(header, codec.ERROR_ACCESS_DENIED)
        return result
    iv = st.recv_iv
    st.recv_iv = channelcrypto.make_iv(iv, struct.unpack_from("<I", iv, 8)[0] + 1)
    result.sealed = True
    try:
        packet, token = channelcrypto.open_request(st.key, iv, data)
    except (InvalidTag, ValueError):
        # Nothing can be sealed back to a request that does not open: a plain
        # access-denied error, which the host takes as a refusal.
        result.journal = {"sealed": True, "opened": None}
        result.sealed = False
        plain = codec.Header(header.length, header.sequence, header.command, header.service & ~SERVICE_PROTECTED)
        result.refusal = codec.error_reply(plain, codec.ERROR_ACCESS_DENIED)
        return result
    result.packet = packet
    result.header = codec.parse_header(packet)
    result.token = bytes(token)
    result.journal = {"sealed": True, "opened": packet.hex(), "token": result.token.hex()}
    command = result.header.command & 0x7FFF
    if result.token != bytes(32):
        if result.token != st.token:
            result.refusal = codec.error_reply(result.header, codec.ERROR_ACCESS_DENIED)
    elif login_required(sim) and command not in BEFORE_LOGIN:
        result.refusal = codec.error_reply(result.header, codec.ERROR_ACCESS_DENIED)
    return result


def outbound(sim, conn, request, reply):
    """The reply as sent: sealed when its request came sealed. Answers
    (bytes, journal fields)."""
    if reply is None or not request.sealed:
        return reply, {}
    st = conn.security
    counter = struct.unpack_from("<I", st.send_iv, 8)[0]
    if sim.security.take_fault("skip_counter"):
        counter += 1
    iv = channelcrypto.make_iv(st.send_iv, counter)
    st.send_iv = channelcrypto.make_iv(st.send_iv, counter + 1)
    sealed = bytearray(channelcrypto.seal_reply(st.key, iv, reply))
    fields = {"sealed": True, "opened": bytes(reply).hex()}
    if sim.security.take_fault("bad_tag"):
        sealed[-1] ^= 0x01
        fields["fault"] = "bad_tag"
    return bytes(sealed), fields


def _status_reply(header, size, status, fields=()):
    body = bytearray(size)
    codec.HEADER.pack_into(body, 0, size, header.sequence, header.command, header.service)
    struct.pack_into("<I", body, 8, status)
    for offset, data in fields:
        body[offset:offset + len(data)] = data
    return bytes(body)


def _unknown(header):
    return codec.error_reply(header, codec.ERROR_UNKNOWN_COMMAND)


@commands.command(CMD_GET_CERTIFICATE)
def get_certificate(sim, conn, request, header):
    if not secured_controller(sim):
        return _unknown(header)
    try:
        der, key = sim.security.controller_certificate()
    except (OSError, ValueError) as e:
        sim.journal.write("security", conn=conn.id, step="certificate", error=str(e))
        return _status_reply(header, CERTIFICATE_REPLY_SIZE, STATUS_REFUSED)
    st = conn_state(conn)
    st.ecdh = channelcrypto.EcdhKey()
    point = st.ecdh.public_point()
    if isinstance(key, rsa.RSAPrivateKey):
        signature = key.sign(point, padding.PKCS1v15(), hashes.SHA512())
    else:
        signature = key.sign(point, ec.ECDSA(hashes.SHA512()))
    if sim.security.take_fault("ecdh_unsigned"):
        signature = b""
    elif sim.security.take_fault("ecdh_badsig"):
        signature = bytes([signature[0] ^ 0x01]) + signature[1:]
    sim.journal.write("security", conn=conn.id, step="certificate", certificate=sim.security.certificate)
    return _status_reply(header, CERTIFICATE_REPLY_SIZE, 0, (
        (12, struct.pack("<H", len(der))), (14, der),
        (3086, struct.pack("<H", len(point))), (3088, point),
        (3344, struct.pack("<H", len(signature))), (3346, signature)))


def _rsa_session_key(sim, request):
    _, key = sim.security.controller_certificate()
    if not isinstance(key, rsa.RSAPrivateKey):
        raise ValueError("RSA key agreement with an EC certificate")
    block_length = struct.unpack_from("<H", request, 8)[0]
    wrapping = key.decrypt(bytes(request[10:10 + block_length]), padding.PKCS1v15())
    if len(wrapping) != 32:
        raise ValueError("wrapping key of %d bytes" % len(wrapping))
    iv = bytes(request[266:282])
    wrapped_length = struct.unpack_from("<H", request, 284)[0]
    if wrapped_length > 598 or wrapped_length % 16:
        raise ValueError("wrapped key of %d bytes" % wrapped_length)
    decryptor = Cipher(algorithms.AES(wrapping), modes.CBC(iv)).decryptor()
    padded = decryptor.update(bytes(request[286:286 + wrapped_length])) + decryptor.finalize()
    unpadder = sympadding.PKCS7(128).unpadder()
    session = unpadder.update(padded) + unpadder.finalize()
    if len(session) != 32:
        raise ValueError("session key of %d bytes" % len(session))
    return session


@commands.command(CMD_KEY_AGREEMENT)
def key_agreement(sim, conn, request, header):
    if not secured_controller(sim):
        return _unknown(header)
    st = conn_state(conn)
    if len(request) < AGREEMENT_REQUEST_SIZE:
        return codec.error_reply(header, codec.ERROR_ACCESS_DENIED)
    method = request[900]
    try:
        if method == 1:
            if st.ecdh is None:
                raise ValueError("ECDHE before the certificate")
            block_length = struct.unpack_from("<H", request, 8)[0]
            secret = st.ecdh.shared_secret(bytes(request[10:10 + block_length]))
            key = channelcrypto.channel_kdf(secret)
        elif method == 0:
            key = _rsa_session_key(sim, request)
        else:
            raise ValueError("unknown method %d" % method)
    except (ValueError, OSError) as e:
        sim.journal.write("security", conn=conn.id, step="agreement", method=method, error=str(e))
        return codec.error_reply(header, codec.ERROR_ACCESS_DENIED)
    st.key = key
    st.recv_iv = bytes(request[884:896])
    st.send_iv = os.urandom(12)
    st.token = bytes(32)
    st.user = None
    reply = _status_reply(header, AGREEMENT_REPLY_SIZE, 0, ((12, st.send_iv),))
    st.hash = hashlib.sha384(bytes(request[8:AGREEMENT_REQUEST_SIZE]) + reply[8:AGREEMENT_REPLY_SIZE]).digest()
    sim.journal.write("security", conn=conn.id, step="agreement", method="ECDHE" if method == 1 else "RSA")
    return reply


def _text(field):
    return bytes(field).split(b"\0", 1)[0].decode("utf-8", "replace")


@commands.command(CMD_LOGIN)
def login(sim, conn, request, header):
    st = conn_state(conn)
    if len(request) < 268:
        return _status_reply(header, LOGIN_REPLY_SIZE, STATUS_REFUSED)
    operation = struct.unpack_from("<I", request, 8)[0]
    if operation == 1:
        ended = st.token != bytes(32)
        st.token = bytes(32)
        sim.journal.write("security", conn=conn.id, step="end-session", ended=ended)
        return _status_reply(header, LOGIN_REPLY_SIZE, 0)
    user, password = _text(request[12:140]), _text(request[140:268])
    entry = sim.security.users.get(user)
    refused = sim.security.take_fault("refuse_login")
    if refused or entry is None or entry["password"] != password:
        sim.journal.write("security", conn=conn.id, step="login", user=user, ok=False)
        return _status_reply(header, LOGIN_REPLY_SIZE, STATUS_REFUSED)
    st.token = sim.security.new_token()
    st.user = user
    sim.journal.write("security", conn=conn.id, step="login", user=user, ok=True)
    return _status_reply(header, LOGIN_REPLY_SIZE, 0, (
        (20, struct.pack("<I", entry["privileges"] & 0xFFFFFFFF)), (24, st.token)))


def _verify_client(sim, st, certificate, signature):
    """The client certificate chains to the test CA and signed our hash."""
    ca = sim.security.ca_certificate()
    ca_key = ca.public_key()
    if certificate.issuer != ca.subject:
        raise InvalidSignature("issued by another CA")
    if isinstance(ca_key, rsa.RSAPublicKey):
        ca_key.verify(certificate.signature, certificate.tbs_certificate_bytes, padding.PKCS1v15(),
                      certificate.signature_hash_algorithm)
    else:
        ca_key.verify(certificate.signature, certificate.tbs_certificate_bytes,
                      ec.ECDSA(certificate.signature_hash_algorithm))
    key = certificate.public_key()
    prehashed = utils.Prehashed(hashes.SHA384())
    if isinstance(key, rsa.RSAPublicKey):
        key.verify(signature, st.hash, padding.PKCS1v15(), prehashed)
    else:
        key.verify(signature, st.hash, ec.ECDSA(prehashed))


@commands.command(CMD_LOGIN_WITH_CERT)
def login_with_cert(sim, conn, request, header):
    st = conn_state(conn)
    refused = sim.security.take_fault("refuse_login")
    reason = None
    subject = None
    try:
        if len(request) < 3600 or st.hash is None:
            raise ValueError("no key agreement")
        cert_length, signature_length = struct.unpack_from("<II", request, 16)
        if cert_length > 3064 or signature_length > 512:
            raise ValueError("lengths out of range")
        certificate = x509.load_der_x509_certificate(bytes(request[536:536 + cert_length]))
        subject = certificate.subject.rfc4514_string()
        _verify_client(sim, st, certificate, bytes(request[24:24 + signature_length]))
    except (ValueError, InvalidSignature, TypeError, OSError) as e:
        reason = str(e) or type(e).__name__
    if refused or reason is not None:
        sim.journal.write("security", conn=conn.id, step="login-cert", subject=subject, ok=False,
                          error=reason or "refused")
        return _status_reply(header, CERT_LOGIN_REPLY_SIZE, STATUS_REFUSED)
    st.token = sim.security.new_token()
    st.user = subject
    sim.journal.write("security", conn=conn.id, step="login-cert", subject=subject, ok=True)
    return _status_reply(header, CERT_LOGIN_REPLY_SIZE, 0, ((12, st.token),))

"""Host-channel security as the controller side does it: the P-384 key
agreement, the channel key derivation and AES-256-GCM sealing of packets.

Written from the channel protocol (controllerlib/PROTOCOL.md) with
python3-cryptography; the library's own implementation is tested against it.

Run as a script for the tests:
    python3 -m arosim.channelcrypto kdf SECRET_HEX
    python3 -m arosim.channelcrypto ecdh PEER_POINT_HEX
        -> three lines: own public point, shared secret, derived key (hex)
    python3 -m arosim.channelcrypto seal-request KEY IV PACKET TOKEN
    python3 -m arosim.channelcrypto open-request KEY IV SEALED
        -> two lines: plain packet, session token
    python3 -m arosim.channelcrypto seal-reply KEY IV PACKET
    python3 -m arosim.channelcrypto open-reply KEY IV SEALED
"""
import hashlib
import hmac
import struct
import sys

from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives import serialization

# Fixed texts of the channel KDF (ASCII, no terminator).
KDF_LABEL = b"ARO-PASK"
KDF_CONTEXT = b"session-key-v1"

HEADER_SIZE = 8
TAG_SIZE = 16
TOKEN_SIZE = 32
SERVICE_PROTECTED = 0x0100
MAX_PACKET = 4096


def channel_kdf(secret):
    """The 32-byte session key from an ECDH shared secret."""
    key = hashlib.sha384(secret).digest() + bytes(16)  # 64-byte HMAC key
    data = struct.pack("<I", 1) + KDF_LABEL + b"\x00" + KDF_CONTEXT + struct.pack("<I", 512)
    return hmac.new(key, data, hashlib.sha512).digest()[:32]


def make_iv(prefix, counter):
    """A 12-byte GCM IV: 8 fixed bytes and a little-endian packet counter."""
    return bytes(prefix[:8]) + struct.pack("<I", counter & 0xFFFFFFFF)


class EcdhKey:
    """An ephemeral P-384 key pair."""

    def __init__(self):
        self._key = ec.generate_private_key(ec.SECP384R1())

    def public_point(self):
        """The uncompressed point (97 bytes, first byte 0x04)."""
        return self._key.public_key().public_bytes(
            serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)

    def shared_secret(self, peer_point):
        """The 48-byte shared secret; ValueError for a point not on the curve."""
        peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP384R1(), bytes(peer_point))
        return self._key.exchange(ec.ECDH(), peer)


def _header(packet):
    length, sequence, command, service = struct.unpack_from("<HHHH", packet, 0)
    return length, sequence, command, service


def _with_header(packet, length, service):
    _, sequence, command, _ = _header(packet)
    return struct.pack("<HHHH", length, sequence, command, service)


def seal_request(key, iv, packet, token=bytes(TOKEN_SIZE)):
    """A host-to-controller packet as the host seals it: the header with the
    length grown by 48 and the protected bit, then the encrypted payload with
    the session token, then the tag."""
    length = _header(packet)[0] & 0x3FFF
    payload = bytes(packet[HEADER_SIZE:length]) + bytes(token)
    sealed = AESGCM(bytes(key)).encrypt(bytes(iv), payload, None)
    service = _header(packet)[3] | SERVICE_PROTECTED
    return _with_header(packet, length + TOKEN_SIZE + TAG_SIZE, service) + sealed


def open_request(key, iv, sealed):
    """The plain packet (length restored) and the session token of a sealed
    request; InvalidTag when it was altered."""
    length = _header(sealed)[0] & 0x3FFF
    plain = AESGCM(bytes(key)).decrypt(bytes(iv), bytes(sealed[HEADER_SIZE:length]), None)
    payload, token = plain[:-TOKEN_SIZE], plain[-TOKEN_SIZE:]
    header = _with_header(sealed, length - TOKEN_SIZE - TAG_SIZE, _header(sealed)[3])
    return header + payload, token


def seal_reply(key, iv, packet):
    """A controller-to-host reply: header with the length grown by 16 and the
    protected bit, the encrypted payload, the tag."""
    length = _header(packet)[0] & 0x3FFF
    sealed = AESGCM(bytes(key)).encrypt(bytes(iv), bytes(packet[HEADER_SIZE:length]), None)
    service = _header(packet)[3] | SERVICE_PROTECTED
    return _with_header(packet, length + TAG_SIZE, service) + sealed


def open_reply(key, iv, sealed):
    """The plain reply of a sealed one (length reduced by 16)."""
    length = _header(sealed)[0] & 0x3FFF
    plain = AESGCM(bytes(key)).decrypt(bytes(iv), bytes(sealed[HEADER_SIZE:length]), None)
    return _with_header(sealed, length - TAG_SIZE, _header(sealed)[3]) + plain


def _main(argv):
    h = bytes.fromhex
    command, args = argv[0], argv[1:]
    if command == "kdf":
        print(channel_kdf(h(args[0])).hex())
    elif command == "ecdh":
        own = EcdhKey()
        secret = own.shared_secret(h(args[0]))
        print(own.public_point().hex())
        print(secret.hex())
        print(channel_kdf(secret).hex())
    elif command == "seal-request":
        print(seal_request(h(args[0]), h(args[1]), h(args[2]), h(args[3])).hex())
    elif command == "open-request":
        packet, token = open_request(h(args[0]), h(args[1]), h(args[2]))
        print(packet.hex())
        print(token.hex())
    elif command == "seal-reply":
        print(seal_reply(h(args[0]), h(args[1]), h(args[2])).hex())
    elif command == "open-reply":
        print(open_reply(h(args[0]), h(args[1]), h(args[2])).hex())
    else:
        print("unknown command: " + command, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    try:
        sys.exit(_main(sys.argv[1:]))
    except (ValueError, IndexError) as e:
        print("error: %s" % e, file=sys.stderr)
        sys.exit(1)

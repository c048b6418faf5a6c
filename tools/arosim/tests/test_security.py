"""Channel security of the simulator, driven as a host would over a real socket,
with a small PKI made here (a CA, an RSA controller certificate, a client)."""

import datetime
import os
import socket
import struct
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, padding as sympadding, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import padding, rsa, utils  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402

from arosim import channelcrypto, codec  # noqa: E402
from arosim.server import Simulator  # noqa: E402


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _certificate(subject, key, issuer, issuer_key):
    now = datetime.datetime(2024, 1, 1)
    return (x509.CertificateBuilder().subject_name(_name(subject)).issuer_name(_name(issuer))
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=3650))
            .sign(issuer_key, hashes.SHA256()))


def _write_pki(directory):
    ca_key = rsa.generate_private_key(65537, 2048)
    ca = _certificate("Test CA", ca_key, "Test CA", ca_key)
    controller_key = rsa.generate_private_key(65537, 2048)
    client_key = rsa.generate_private_key(65537, 2048)
    pem = serialization.Encoding.PEM
    for name, cert, key in (("ca", ca, ca_key),
                            ("controller", _certificate("controller", controller_key, "Test CA", ca_key),
                             controller_key),
                            ("client", _certificate("client", client_key, "Test CA", ca_key), client_key)):
        with open(os.path.join(directory, name + ".pem"), "wb") as f:
            f.write(cert.public_bytes(pem))
        with open(os.path.join(directory, name + ".key.pem"), "wb") as f:
            f.write(key.private_bytes(pem, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    return controller_key.public_key(), client_key


class SecurityTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pki = tempfile.TemporaryDirectory()
        cls.controller_public, cls.client_key = _write_pki(cls.pki.name)

    @classmethod
    def tearDownClass(cls):
        cls.pki.cleanup()

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.sim = Simulator(1, os.path.join(self.dir.name, "kivaro-d0ccb%d"), status={"security": 4},
                             pki=self.pki.name)
        self.sim.security.update({"users": {"admin": {"password": "pw", "privileges": 0x21}},
                                  "token": "00112233445566778899aabbccddeeff"})
        ready = threading.Event()
        self.thread = threading.Thread(target=self.sim.serve, kwargs={"ready": ready.set}, daemon=True)
        self.thread.start()
        self.assertTrue(ready.wait(5))
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.sock.settimeout(5)
        self.sock.connect(self.sim.device_path(0))

    def tearDown(self):
        self.sim.stop()
        self.sock.close()  # wakes the loop, which then sees it is stopped
        self.thread.join(5)
        self.assertFalse(self.thread.is_alive())
        self.dir.cleanup()

    def exchange(self, packet):
        self.sock.send(packet)
        return self.sock.recv(8192)

    def agree_rsa(self):
        """GetCertificate and an RSA KeyAgreement; the session key, both IVs and the hash."""
        reply = self.exchange(codec.build_packet(0x0140, 0xFF03, struct.pack("<H", 1), 0x0100))
        self.assertEqual(len(reply), 3602)
        self.assertEqual(struct.unpack_from("<I", reply, 8)[0], 0)
        point_length = struct.unpack_from("<H", reply, 3086)[0]
        signature_length = struct.unpack_from("<H", reply, 3344)[0]
        self.controller_public.verify(reply[3346:3346 + signature_length], reply[3088:3088 + point_length],
                                      padding.PKCS1v15(), hashes.SHA512())
        session, wrapping, iv, send_iv = os.urandom(32), os.urandom(32), os.urandom(16), os.urandom(12)
        padder = sympadding.PKCS7(128).padder()
        encryptor = Cipher(algorithms.AES(wrapping), modes.CBC(iv)).encryptor()
        wrapped = encryptor.update(padder.update(session) + padder.finalize()) + encryptor.finalize()
        block = self.controller_public.encrypt(wrapping, padding.PKCS1v15())
        request = bytearray(901)
        codec.HEADER.pack_into(request, 0, 901, 0xFF04, 0x0141, 0x0100)
        struct.pack_into("<H", request, 8, len(block))
        request[10:10 + len(block)] = block
        request[266:282] = iv
        struct.pack_into("<H", request, 284, len(wrapped))
        request[286:286 + len(wrapped)] = wrapped
        request[884:896] = send_iv
        reply = self.exchange(bytes(request))
        self.assertEqual(len(reply), 28)
        self.assertEqual(len(wrapped), 48)
        digest = hashes.Hash(hashes.SHA384())
        digest.update(bytes(request[8:901]) + reply[8:28])
        return session, send_iv, reply[12:24], digest.finalize()

    @staticmethod
    def advance(iv):
        return channelcrypto.make_iv(iv, struct.unpack_from("<I", iv, 8)[0] + 1)

    def test_rsa_agreement_login_and_sealed_commands(self):
        key, send_iv, recv_iv, _ = self.agree_rsa()
        echo = codec.build_packet(codec.CMD_ECHO, 7, struct.pack("<H", 32) + bytes(30))
        # Plain and zero-token sealed commands are refused before a log-in.
        plain = self.exchange(echo)
        self.assertEqual(struct.unpack_from("<I", plain, 8)[0], codec.ERROR_ACCESS_DENIED)
        refused = self.exchange(channelcrypto.seal_request(key, send_iv, echo))
        send_iv = self.advance(send_iv)
        opened = channelcrypto.open_reply(key, recv_iv, refused)
        recv_iv = self.advance(recv_iv)
        self.assertEqual(struct.unpack_from("<I", opened, 8)[0], codec.ERROR_ACCESS_DENIED)

        login = bytearray(268)
        codec.HEADER.pack_into(login, 0, 268, 0xFF05, 0x0078, 0x0100)
        login[12:17] = b"admin"
        login[140:142] = b"pw"
        sealed = self.exchange(channelcrypto.seal_request(key, send_iv, bytes(login)))
        send_iv = self.advance(send_iv)
        self.assertEqual(struct.unpack_from("<H", sealed, 6)[0] & 0x0100, 0x0100)
        reply = channelcrypto.open_reply(key, recv_iv, sealed)
        recv_iv = self.advance(recv_iv)
        self.assertEqual(len(reply), 56)
        self.assertEqual(struct.unpack_from("<II", reply, 16)[1], 0x21)
        token = reply[24:56]
        self.assertEqual(token, b"00112233445566778899aabbccddeeff")

        back = self.exchange(channelcrypto.seal_request(key, send_iv, echo, token))
        send_iv = self.advance(send_iv)
        self.assertEqual(len(channelcrypto.open_reply(key, recv_iv, back)), 32)
        recv_iv = self.advance(recv_iv)

        # A bad tag on the next reply; the one after still opens.
        self.sim.security.add_fault("bad_tag")
        bad = self.exchange(channelcrypto.seal_request(key, send_iv, echo, token))
        send_iv = self.advance(send_iv)
        with self.assertRaises(Exception):
            channelcrypto.open_reply(key, recv_iv, bad)
        recv_iv = self.advance(recv_iv)
        good = self.exchange(channelcrypto.seal_request(key, send_iv, echo, token))
        self.assertEqual(len(channelcrypto.open_reply(key, recv_iv, good)), 32)

    def test_request_that_does_not_open_gets_a_plain_refusal(self):
        key, send_iv, _, _ = self.agree_rsa()
        echo = codec.build_packet(codec.CMD_ECHO, 7, struct.pack("<H", 32) + bytes(30))
        sealed = bytearray(channelcrypto.seal_request(key, send_iv, echo))
        sealed[-1] ^= 1
        reply = self.exchange(bytes(sealed))
        self.assertEqual(len(reply), 12)
        self.assertEqual(struct.unpack_from("<HHHHI", reply, 0)[3:], (0, codec.ERROR_ACCESS_DENIED))

    def test_certificate_login_checks_chain_and_signature(self):
        key, send_iv, recv_iv, digest = self.agree_rsa()
        with open(os.path.join(self.pki.name, "client.pem"), "rb") as f:
            der = x509.load_pem_x509_certificate(f.read()).public_bytes(serialization.Encoding.DER)
        for signed, ok in ((os.urandom(48), False), (digest, True)):
            signature = self.client_key.sign(signed, padding.PKCS1v15(), utils.Prehashed(hashes.SHA384()))
            request = bytearray(3600)
            codec.HEADER.pack_into(request, 0, 3600, 0xFF07, 0x014A, 0x0100)
            struct.pack_into("<II", request, 16, len(der), len(signature))
            request[24:24 + len(signature)] = signature
            request[536:536 + len(der)] = der
            sealed = self.exchange(channelcrypto.seal_request(key, send_iv, bytes(request)))
            send_iv = self.advance(send_iv)
            reply = channelcrypto.open_reply(key, recv_iv, sealed)
            recv_iv = self.advance(recv_iv)
            self.assertEqual(struct.unpack_from("<I", reply, 8)[0] == 0, ok)
            if ok:
                self.assertEqual(len(reply[12:44].decode("ascii")), 32)


if __name__ == "__main__":
    unittest.main()

"""Self-test of the test peers, on 127.0.0.1 only: /usr/bin/python3 testbed/test_peers.py

An independent TLS client (Python's ssl on OpenSSL) and the cryptography library
check that the certificates, the identity proofs and the odd answers are what
the manifest and the modes say they are.
"""
import brotli
import gzip
import hashlib
import http.client
import json
import pathlib
import secrets
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec

HERE = pathlib.Path(__file__).resolve().parent
import pki
import restaurant_server as rs

LOOPBACK = "127.0.0.1"

# What OpenSSL's own verification (purpose sslserver) says about each broken
# certificate. The organisation cases must all pass it: their only fault is the URN.
OPENSSL_VERDICT = {
    "expired": 10,                   # certificate has expired
    "expired-no-san": 10,
    "not-yet-valid": 9,              # certificate is not yet valid
    "eku-without-server-auth": 26,   # unsuitable certificate purpose
    "eku-any-only": 26,
    "foreign-ca": 20,                # unable to get local issuer certificate
    "intermediate-not-sent": 20,
    "intermediate-without-basic-constraints": 79,  # invalid CA certificate
    # OpenSSL also holds the anchor's pathlen 0 against the intermediate; the
    # client must not, since only the anchor's name and key count.
    "intermediate": 25,
}


def _wait_until(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    return predicate()


def signed(label, challenge):
    message = f"{label}\n{challenge}".encode("ascii")
    assert len(message) == 79
    return message


def pattern(length):
    return (bytes(range(256)) * (length // 256 + 1))[:length]


def prove(status, body, challenge, label=rs.DEFAULT_LABEL):
    """The client's identity check: (fingerprint, None) or (None, why it failed)."""
    if status >= 400:
        return None, "status"
    try:
        answer = json.loads(body)
    except ValueError:
        return None, "json"
    try:
        chave = bytes.fromhex(answer["chave"]) if " " not in answer["chave"] else None
        assinatura = bytes.fromhex(answer["assinatura"])
    except ValueError:
        return None, "hex"
    if chave is None:
        return None, "hex"
    if len(chave) != 91 or chave[26] != 0x04:
        return None, "key"
    point = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), chave[26:])
    try:
        point.verify(assinatura, signed(label, challenge), ec.ECDSA(hashes.SHA256()))
    except InvalidSignature:
        return None, "signature"
    return hashlib.sha256(chave).hexdigest(), None


class Peers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = pathlib.Path(cls.tmp.name)
        cls.manifest = pki.write_all(cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, rel):
        return str(self.dir / rel)

    def server(self, case="valid", **kw):
        entry = self.manifest["servers"][case]
        kw.setdefault("identity_key", self.path(self.manifest["identity_keys"]["main"]["key"]))
        srv = rs.RestaurantServer(cert=self.path(entry["cert"]), key=self.path(entry["key"]),
                                  chain=self.path(entry["chain"]) if entry["chain"] else None, **kw)
        srv.start()
        self.addCleanup(srv.stop)
        return srv

    def client_context(self, ca="ca.pem", tls_max=None):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False  # the server is reached by address, whatever its names
        context.load_verify_locations(self.path(ca))
        if tls_max:
            context.maximum_version = tls_max
        return context

    def connection(self, srv, **kw):
        conn = http.client.HTTPSConnection(LOOPBACK, srv.ports[0], timeout=10,
                                           context=self.client_context(**kw))
        self.addCleanup(conn.close)
        return conn

    def get(self, srv, target, method="GET", headers=None, body=None):
        conn = self.connection(srv)
        conn.request(method, target, body=body, headers=headers or {})
        response = conn.getresponse()
        return response, response.read()

    def raw_exchange(self, srv, request, port=None):
        """Sends raw request bytes and returns everything the server answers until it closes."""
        with socket.create_connection((LOOPBACK, port or srv.ports[0]), timeout=10) as plain:
            with self.client_context().wrap_socket(plain) as tls:
                tls.sendall(request)
                data = b""
                while len(data) < 1 << 20:
                    piece = tls.recv(65536)
                    if not piece:
                        break
                    data += piece
        return data

    def test_ca_has_the_deployment_shape(self):
        ca = x509.load_pem_x509_certificate((self.dir / "ca.pem").read_bytes())
        twin = x509.load_pem_x509_certificate((self.dir / "ca-expired.pem").read_bytes())
        self.assertEqual(ca.subject.rfc4514_string(), "CN=Olvio \u00b7 rede local,O=Olvio")
        self.assertEqual(ca.issuer, ca.subject)
        self.assertIsInstance(ca.public_key().curve, ec.SECP256R1)
        self.assertEqual(len(ca.serial_number.to_bytes(16, "big").lstrip(b"\0")), 16)
        self.assertEqual(ca.extensions.get_extension_for_class(x509.BasicConstraints).value,
                         x509.BasicConstraints(ca=True, path_length=0))
        usage = ca.extensions.get_extension_for_class(x509.KeyUsage)
        self.assertTrue(usage.critical)
        self.assertEqual((usage.value.digital_signature, usage.value.key_cert_sign,
                          usage.value.crl_sign, usage.value.key_encipherment), (True, True, True, False))
        ca.extensions.get_extension_for_class(x509.SubjectKeyIdentifier)
        intermediate = x509.load_pem_x509_certificate((self.dir / "intermediate-ca.pem").read_bytes())
        self.assertEqual(intermediate.extensions.get_extension_for_class(x509.BasicConstraints).value,
                         x509.BasicConstraints(ca=True, path_length=0))
        self.assertEqual(self.manifest["ca"]["der_hex"],
                         ca.public_bytes(serialization.Encoding.DER).hex())
        # The twin is the same anchor (name and key) in a certificate that has expired.
        self.assertEqual((twin.subject, _spki(twin)), (ca.subject, _spki(ca)))
        self.assertLess(twin.not_valid_after, ca.not_valid_before)

    def test_every_server_certificate_as_an_independent_client_sees_it(self):
        for name, entry in self.manifest["servers"].items():
            with self.subTest(name):
                srv = self.server(name)
                with socket.create_connection((LOOPBACK, srv.ports[0]), timeout=10) as plain:
                    expected = OPENSSL_VERDICT.get(name)
                    if expected is not None:
                        with self.assertRaises(ssl.SSLCertVerificationError) as caught:
                            self.client_context().wrap_socket(plain)
                        self.assertEqual(caught.exception.verify_code, expected)
                        self.assertEqual(entry["outcome"], pki.CERTIFICATE if name != "intermediate"
                                         else pki.ACCEPT)
                        continue
                    with self.client_context().wrap_socket(plain) as tls:
                        leaf = x509.load_der_x509_certificate(tls.getpeercert(binary_form=True))
                try:
                    san = leaf.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
                    uris = san.get_values_for_type(x509.UniformResourceIdentifier)
                except x509.ExtensionNotFound:
                    uris = []
                self.assertEqual(uris, entry["uris"])

    def test_server_sends_the_chain_it_is_given(self):
        unverified = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        unverified.check_hostname = False
        unverified.verify_mode = ssl.CERT_NONE
        for name, length in (("intermediate", 2), ("intermediate-not-sent", 1), ("valid", 1)):
            with self.subTest(name):
                srv = self.server(name)
                with socket.create_connection((LOOPBACK, srv.ports[0]), timeout=10) as plain:
                    with unverified.wrap_socket(plain) as tls:
                        # Python 3.11 has the sent chain only on the private object.
                        self.assertEqual(len(tls._sslobj.get_unverified_chain()), length)

    def test_tls_versions_and_the_handshake_log(self):
        for server_max, client_max, version in (("1.3", None, "TLSv1.3"),
                                                ("1.3", ssl.TLSVersion.TLSv1_2, "TLSv1.2"),
                                                ("1.2", None, "TLSv1.2")):
            with self.subTest(server=server_max, client=client_max):
                srv = self.server(tls_max=server_max)
                with socket.create_connection((LOOPBACK, srv.ports[0]), timeout=10) as plain:
                    with self.client_context(tls_max=client_max).wrap_socket(plain) as tls:
                        self.assertEqual(tls.version(), version)
                        tls.unwrap()  # handshake, close notification, nothing else: a probe
                record = _wait_until(lambda: srv.records("handshake"))[0]
                self.assertEqual((record["tls_version"], record["listener"]),
                                 (version, f"{LOOPBACK}:{srv.ports[0]}"))
        srv = self.server("valid")
        with socket.create_connection((LOOPBACK, srv.ports[0]), timeout=10) as plain:
            with self.assertRaises(ssl.SSLCertVerificationError):
                self.client_context(ca="foreign-ca.pem").wrap_socket(plain)
        self.assertIn("unknown ca", _wait_until(lambda: srv.records("handshake_failed"))[0]["error"])

    def test_handshake_faults_strike_after_the_client_hello(self):
        cases = (("reset", ConnectionResetError), ("truncated-record", ssl.SSLError), ("stall", TimeoutError))
        self.assertEqual(tuple(fault for fault, _ in cases) + ("trickle",), rs.HANDSHAKE_FAULTS)
        for fault, error in cases:
            with self.subTest(fault):
                srv = self.server(handshake_fault=fault)
                with socket.create_connection((LOOPBACK, srv.ports[0]), timeout=1) as plain:
                    with self.assertRaises(error):
                        self.client_context().wrap_socket(plain)
                record = _wait_until(lambda: srv.records("handshake_failed"))[0]
                self.assertEqual(record["error"], f"fault {fault}")
                self.assertGreater(record["hello_length"], 0)

    def test_trickle_sends_a_big_record_header_then_one_byte_at_a_time(self):
        srv = self.server(handshake_fault="trickle")
        with socket.create_connection((LOOPBACK, srv.ports[0]), timeout=5) as plain:
            plain.sendall(b"\x16\x03\x01\x00\x01\x01")  # any first flight will do
            header = b""
            while len(header) < 5:
                header += plain.recv(5 - len(header))
            self.assertEqual(header, b"\x16\x03\x03\x40\x00")
            arrivals = []
            for _ in range(3):
                self.assertEqual(len(plain.recv(16)), 1)
                arrivals.append(time.monotonic())
        gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
        self.assertTrue(all(gap > rs.TRICKLE_INTERVAL / 2 for gap in gaps), gaps)
        ended = _wait_until(lambda: srv.records("trickle_ended"), timeout=2 + 3 * rs.TRICKLE_INTERVAL)
        self.assertEqual(len(ended), 1)
        self.assertGreaterEqual(ended[0]["bytes"], 3)

    def test_identity_modes_prove_or_fail_for_their_own_reason(self):
        srv = self.server()
        main = self.manifest["identity_keys"]["main"]["fingerprint"]
        cases = [
            ("good", main, None),
            ("upper-hex", main, None),
            ("redirect", main, None),  # a status below 400 counts, the body proves the key
            ("other-key", srv.identity_fingerprint("other-key"), None),
            ("404", None, "status"),
            ("bad-json", None, "json"),
            ("odd-hex", None, "hex"),
            ("spaced-hex", None, "hex"),
            ("short-key", None, "key"),
            ("long-key", None, "key"),
            ("hybrid-point", None, "key"),
            ("bad-signature", None, "signature"),
        ]
        self.assertEqual(sorted(m for m, _, _ in cases), sorted(rs.IDENTITY_MODES))
        self.assertNotEqual(srv.identity_fingerprint("other-key"), main)
        main_spki = bytes.fromhex(self.manifest["identity_keys"]["main"]["spki_hex"])
        main_key = serialization.load_der_public_key(main_spki)
        damaged = {  # each undoes its mode's damage
            "short-key": lambda k: k + main_spki[-1:] if len(k) == 90 else None,
            "long-key": lambda k: k[:-1] if len(k) == 92 and k[-1] == 0 else None,
            "hybrid-point": lambda k: k[:26] + b"\x04" + k[27:] if k[26] in (6, 7) else None,
        }
        for mode, fingerprint, reason in cases:
            with self.subTest(mode):
                srv.identity_mode = mode
                challenge = secrets.token_hex(32)
                response, body = self.get(srv, f"/api/identidade?desafio={challenge}")
                self.assertEqual(prove(response.status, body, challenge), (fingerprint, reason))
                if mode == "odd-hex":  # the whole key and one digit more
                    self.assertEqual(json.loads(body)["chave"][:-1], main_spki.hex())
                if mode in damaged:
                    # Only the key's bytes are wrong; the signature is the real key's.
                    answer = json.loads(body)
                    self.assertEqual(damaged[mode](bytes.fromhex(answer["chave"])), main_spki)
                    main_key.verify(bytes.fromhex(answer["assinatura"]),
                                    signed(rs.DEFAULT_LABEL, challenge),
                                    ec.ECDSA(hashes.SHA256()))
        srv.identity_mode = "good"
        for target in ("/api/identidade", "/api/identidade?desafio=" + "A" * 64,
                       "/api/identidade?desafio=" + "a" * 63):
            with self.subTest(target):
                self.assertEqual(self.get(srv, target)[0].status, 400)

    def test_label_is_part_of_the_signed_message(self):
        srv = self.server(label="OUTRO-ROTULO-9")
        challenge = secrets.token_hex(32)
        response, body = self.get(srv, f"/api/identidade?desafio={challenge}")
        self.assertEqual(prove(response.status, body, challenge), (None, "signature"))
        self.assertEqual(prove(response.status, body, challenge, label="OUTRO-ROTULO-9")[1], None)

    def test_encoded_answers(self):
        srv = self.server()
        size = 3 * 1024 * 1024 + 17
        cases = [
            ("/enc/br", "br", lambda b: brotli.decompress(b) == rs.ENCODED_TEXT),
            ("/enc/br-spaced", " BR ", lambda b: brotli.decompress(b) == rs.ENCODED_TEXT),
            ("/enc/gzip", "gzip", lambda b: gzip.decompress(b) == rs.ENCODED_TEXT),
            (f"/enc/br?bytes={size}", "br", lambda b: brotli.decompress(b) == pattern(size)),
            ("/enc/br-truncated", "br", lambda b: not _brotli_completes(b)),
            ("/enc/br-garbage", "br", lambda b: not _brotli_completes(b)),
        ]
        for target, encoding, body_ok in cases:
            with self.subTest(target):
                head, body = _split(self.raw_exchange(
                    srv, f"GET {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode()))
                self.assertIn(f"\r\nContent-Encoding: {encoding}\r\n".encode(), head)
                self.assertTrue(body_ok(body))

    def test_web_answers(self):
        srv = self.server()
        big = 5 * 1024 * 1024 + 3
        cases = [
            ("/", 200, "text/html; charset=utf-8", lambda b: b'src="/app.js"' in b),
            ("/api/ping", 200, "text/plain; charset=utf-8", lambda b: b == b"pong"),
            ("/api/status/404", 404, "application/json; charset=utf-8",
             lambda b: json.loads(b) == {"status": 404}),
            ("/no-content-type", 200, None, lambda b: b == b"sem tipo"),
            ("/invalid-utf8", 200, "text/plain; charset=utf-8", lambda b: b == rs.INVALID_UTF8_BODY
             and b.decode("utf-8", "replace").count("\ufffd") >= 4),
            (f"/large?bytes={big}", 200, "application/octet-stream", lambda b: b == pattern(big)),
            ("/large?mib=2&chunked=1", 200, "application/octet-stream",
             lambda b: b == pattern(2 << 20)),
            ("/slow?chunks=3&gap=0.05&chunked=1", 200, "text/plain; charset=utf-8",
             lambda b: b == b"parte 0\nparte 1\nparte 2\n"),
        ]
        for target, status, content_type, body_ok in cases:
            with self.subTest(target):
                response, body = self.get(srv, target)
                self.assertEqual((response.status, response.getheader("Content-Type")),
                                 (status, content_type))
                self.assertTrue(body_ok(body))
        with self.assertRaises(http.client.IncompleteRead) as caught:
            self.get(srv, "/truncated?length=5000&sent=1000")
        self.assertEqual(len(caught.exception.partial), 1000)
        response, _ = self.get(srv, "/redirect?to=/api/ping")
        self.assertEqual((response.status, response.getheader("Location")), (302, "/api/ping"))

    def test_keep_alive_and_echo_keep_the_request_as_sent(self):
        srv = self.server()
        conn = self.connection(srv)
        for method, body in (("get", None), ("POST", "a \"b\" \\ ç\n"), ("PUT", "")):
            with self.subTest(method):
                conn.request(method, "/api/echo?x=1", body=None if body is None else body.encode(),
                             headers={"X-Um": "1", "x-dois": "2"})
                echo = json.loads(conn.getresponse().read())
                self.assertEqual((echo["method"], echo["target"], echo["body"]),
                                 (method, "/api/echo?x=1", body or ""))
                names = [n for n, _ in echo["headers"]]
                self.assertLess(names.index("X-Um"), names.index("x-dois"))
        self.assertEqual(len({r["connection"] for r in srv.records()}), 1)
        self.assertEqual([r["body_length"] for r in srv.records()], [0, len("a \"b\" \\ ç\n".encode()), 0])

    def test_cli_listens_twice_and_logs_the_query_byte_for_byte(self):
        entry = self.manifest["servers"]["valid"]
        log, ready = self.dir / "cli.log", self.dir / "cli.ready"
        proc = subprocess.Popen(
            [sys.executable, str(HERE / "restaurant_server.py"),
             "--listen", f"{LOOPBACK}:0", "--listen", f"{LOOPBACK}:0",
             "--cert", self.path(entry["cert"]), "--key", self.path(entry["key"]),
             "--identity-key", self.path(self.manifest["identity_keys"]["other"]["key"]),
             "--log", str(log), "--ready-file", str(ready), "--lifetime", "60"])
        try:
            self.assertTrue(_wait_until(ready.exists, timeout=10), "no ready file")
            info = json.loads(ready.read_text())
            self.assertEqual(info["identity"]["fingerprint"],
                             self.manifest["identity_keys"]["other"]["fingerprint"])
            self.assertEqual(len(set(info["ports"])), 2)
            target = b"/api/ping?desafio=%41%2f&x=a+b&vazio=&k=%E2%82%AC&cru=\xc3\xa7;~"
            answer = self.raw_exchange(None, b"GET " + target + b" HTTP/1.1\r\nHost: x\r\n"
                                       b"Connection: close\r\n\r\n", port=info["ports"][1])
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 "))
            records = _wait_until(lambda: [json.loads(line) for line in log.read_text().splitlines()
                                           if '"request"' in line])
            self.assertEqual(records[0]["target"].encode("latin-1"), target)
            self.assertEqual(records[0]["listener"], info["listen"][1])
            self.assertEqual(records[0]["headers"], [["Host", "x"], ["Connection", "close"]])
        finally:
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=10), 0)


def _spki(cert):
    return cert.public_key().public_bytes(serialization.Encoding.DER,
                                          serialization.PublicFormat.SubjectPublicKeyInfo)


def _split(response):
    head, _, body = response.partition(b"\r\n\r\n")
    return head + b"\r\n", body


def _brotli_completes(data):
    decoder = brotli.Decompressor()
    try:
        decoder.process(data)
    except brotli.error:
        return False
    return decoder.is_finished()


if __name__ == "__main__":
    unittest.main()

"""Authenticode signing of the Windows packages (cmake/windows-sign.cmake, the script
the package target runs), with a code-signing CA made for this run and a timestamp
server of its own on loopback (openssl ts behind a small HTTP server):

/usr/bin/python3 testbed/run_isolated.py --no-display /usr/bin/python3 tests/packaging/windows/signing_test.py \
    --sign-script cmake/windows-sign.cmake --exe package/Olvio/olvio-garcom.exe --msi olvio-garcom….msi

The files named are the build's unsigned packages: they are checked to be unsigned,
then copies of them are signed and verified with osslsigncode against the test CA.
"""
import argparse
import http.server
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from codesign import certificate

ARGS = None
PASSWORD = b"senha de teste"
TOOL_TIMEOUT = 120


def name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Olvio (teste)"),
                      x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


class Pki:
    """A CA, a code-signing certificate in a PKCS#12 file with its password file, and
    a timestamping certificate, all in `folder`."""

    def __init__(self, folder, label="CA de teste"):
        self.folder = folder
        ca_key = ec.generate_private_key(ec.SECP256R1())
        ca = certificate(name(label), ca_key, name(label), ca_key, ca=True)
        self.ca = folder / "ca.pem"
        self.ca.write_bytes(pem(ca))
        # RSA: what Windows' own code-signing certificates use.
        signer_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        signer = certificate(name("Olvio"), signer_key, name(label), ca_key, usage=ExtendedKeyUsageOID.CODE_SIGNING)
        self.pkcs12 = folder / "assinatura.p12"
        self.pkcs12.write_bytes(pkcs12.serialize_key_and_certificates(
            b"olvio", signer_key, signer, [ca], serialization.BestAvailableEncryption(PASSWORD)))
        self.password_file = folder / "senha.txt"
        self.password_file.write_bytes(PASSWORD + b"\n")
        tsa_key = ec.generate_private_key(ec.SECP256R1())
        tsa = certificate(name("Carimbo de tempo"), tsa_key, name(label), ca_key,
                          usage=ExtendedKeyUsageOID.TIME_STAMPING, critical_usage=True)
        self.tsa_cert = folder / "tsa.pem"
        self.tsa_cert.write_bytes(pem(tsa) + pem(ca))
        self.tsa_key = folder / "tsa.key"
        self.tsa_key.write_bytes(tsa_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                       serialization.NoEncryption()))


TIMESTAMPED = r"Timestamp time:|The signature is timestamped:"


class TimestampServer:
    """RFC 3161 over HTTP (RFC 3161 §3.4): each POSTed query answered by openssl ts."""

    def __init__(self, pki, folder):
        config = folder / "tsa.cnf"
        (folder / "tsa-serial").write_text("01\n")
        config.write_text(f"""[tsa]
default_tsa = tsa_config
[tsa_config]
serial = {folder / 'tsa-serial'}
signer_cert = {pki.tsa_cert}
signer_key = {pki.tsa_key}
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
""")
        requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                requests.append(self.headers.get("Content-Type"))
                with tempfile.TemporaryDirectory() as scratch:
                    query_file, reply_file = pathlib.Path(scratch, "q.tsq"), pathlib.Path(scratch, "r.tsr")
                    query_file.write_bytes(query)
                    made = subprocess.run(["openssl", "ts", "-reply", "-config", str(config), "-queryfile",
                                           str(query_file), "-out", str(reply_file)],
                                          capture_output=True, timeout=TOOL_TIMEOUT)
                    reply = reply_file.read_bytes() if made.returncode == 0 else b""
                self.send_response(200 if reply else 500)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.requests = requests
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def verify(path, ca, tsa_ca=None):
    args = ["osslsigncode", "verify", "-CAfile", str(ca)]
    if tsa_ca:
        args += ["-TSA-CAfile", str(tsa_ca)]
    return subprocess.run([*args, "-in", str(path)], capture_output=True, text=True, timeout=TOOL_TIMEOUT)


def signature_of(path):
    """The PKCS#7 signature a signed file carries, as DER."""
    out = pathlib.Path(f"{path}.p7")
    out.unlink(missing_ok=True)
    subprocess.run(["osslsigncode", "extract-signature", "-in", str(path), "-out", str(out)], capture_output=True,
                   check=True, timeout=TOOL_TIMEOUT)
    return out.read_bytes()


def sign(path, pki, timestamp_url=""):
    return subprocess.run(["cmake", f"-DOSSLSIGNCODE={shutil.which('osslsigncode')}", f"-DFILE={path}",
                           f"-DPKCS12={pki.pkcs12}", f"-DPASSWORD_FILE={pki.password_file}",
                           f"-DTIMESTAMP_URL={timestamp_url}", "-P", ARGS.sign_script],
                          capture_output=True, text=True, timeout=TOOL_TIMEOUT)


class Signing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = pathlib.Path(tempfile.mkdtemp(prefix="olvio-assinatura-"))
        cls.pki = Pki(cls.folder)
        (cls.folder / "outra").mkdir()
        cls.other = Pki(cls.folder / "outra", "Outra CA")
        cls.tsa = TimestampServer(cls.pki, cls.folder)

    @classmethod
    def tearDownClass(cls):
        cls.tsa.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def packages(self):
        """(the build's file, a fresh copy of it here) for the executable and the MSI."""
        pairs = []
        for original in (ARGS.exe, ARGS.msi):
            copy = self.folder / os.path.basename(original)
            shutil.copyfile(original, copy)
            pairs.append((original, copy))
        return pairs

    def test_the_builds_packages_are_unsigned_without_a_certificate(self):
        for original, _ in self.packages():
            with self.subTest(package=original):
                r = verify(original, self.pki.ca)
                self.assertNotEqual(r.returncode, 0, r.stdout)

    def test_signed_with_a_timestamp_verify_against_the_ca(self):
        for original, copy in self.packages():
            with self.subTest(package=original):
                r = sign(copy, self.pki, self.tsa.url)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertNotEqual(copy.read_bytes(), pathlib.Path(original).read_bytes())
                checked = verify(copy, self.pki.ca, self.pki.ca)
                self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
                self.assertIn("Signature verification: ok", checked.stdout)
                self.assertRegex(checked.stdout, r"(?i)message digest algorithm\s*:\s*SHA256")
                # The countersignature, from our server (osslsigncode 2.5 and 2.9 word it apart).
                self.assertRegex(checked.stdout, TIMESTAMPED)
                # The description Windows shows in its prompts (SpcSpOpusInfo's programName,
                # an IA5String: ASCII only).
                self.assertTrue(b"Olvio Garcom" in signature_of(copy), "no description")
                # Another CA does not vouch for it.
                self.assertNotEqual(verify(copy, self.other.ca).returncode, 0)
        self.assertEqual(self.tsa.requests, ["application/timestamp-query"] * 2)

    def test_without_a_timestamp_server_signed_all_the_same(self):
        for original, copy in self.packages():
            with self.subTest(package=original):
                r = sign(copy, self.pki)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                checked = verify(copy, self.pki.ca)
                self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
                self.assertNotRegex(checked.stdout, TIMESTAMPED)

    def test_a_wrong_password_fails_and_leaves_the_file_as_it_was(self):
        wrong = self.folder / "errada.txt"
        wrong.write_bytes(b"outra senha\n")
        pki = Pki.__new__(Pki)
        pki.pkcs12, pki.password_file = self.pki.pkcs12, wrong
        for original, copy in self.packages():
            with self.subTest(package=original):
                r = sign(copy, pki)
                self.assertNotEqual(r.returncode, 0)
                self.assertEqual(copy.read_bytes(), pathlib.Path(original).read_bytes())
                self.assertFalse(pathlib.Path(f"{copy}.signed").exists())


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--sign-script", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--msi", required=True)
    ARGS, rest = parser.parse_known_args()
    if not shutil.which("osslsigncode"):
        print("signing.py: osslsigncode missing (scripts/setup-windows-deps installs it)")
        sys.exit(1)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()

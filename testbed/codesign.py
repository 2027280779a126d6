"""Authenticode signatures for the Windows tests, made fresh at test time: throwaway
code-signing certificates (python3-cryptography) and osslsigncode to sign PE files
with them. Nothing is committed; every key is new on every run.

    signers = make_signers(folder)          # the certificate holders below (or holders=(...))
    sign(signers["loader"], "in.dll", "out.dll")
    trust_roots(prefix, trust_exe, trusted_roots(signers))   # in a Windows test's prefix

LOADER_SIGNER is the common name the test-network client accepts for its WebView2
loader (tests/windows.cmake passes it as OLVIO_LOADER_SIGNER). The holders:
  loader      LOADER_SIGNER under root "a"
  build       "Olvio Garçom" under root "a": what a signed client and its update carry
  build2      the same subject and issuer as build, another key, under root "a"
  rogue       the same subject and issuer names as build, under root "b", whose
              name is root "a"'s (a look-alike made by someone else)
  other       "Outro Editor" under root "c"
  microsoft   "Microsoft Corporation" under root "a": Microsoft's name, not its root
  untrusted   "Olvio Garçom" under root "d", which the tests never trust
"""
import dataclasses
import datetime
import os
import pathlib
import subprocess

import wine

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

OSSLSIGNCODE = "/usr/bin/osslsigncode"
LOADER_SIGNER = "Olvio Testes Carregador"
BUILD_SIGNER = "Olvio Gar\u00e7om"
SIGN_TIMEOUT = 60
TRUST_TIMEOUT = 120


def _name(cn, org="Olvio Testes"):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, org),
                      x509.NameAttribute(NameOID.COMMON_NAME, cn)])


@dataclasses.dataclass
class Signer:
    name: str
    cert: pathlib.Path   # PEM: the signer's certificate, then its root
    key: pathlib.Path    # PEM, unencrypted
    root: pathlib.Path   # DER of the root


def _key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def certificate(subject, key, issuer, issuer_key, *, ca=False, usage=ExtendedKeyUsageOID.CODE_SIGNING,
                critical_usage=False):
    """A certificate for `key`'s public half signed by issuer_key (both private keys): a
    root or CA when ca, else an end certificate for `usage` (an extended key usage)."""
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=30))
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
               .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False))
    if ca:
        builder = builder.add_extension(x509.KeyUsage(
            digital_signature=False, content_commitment=False, key_encipherment=False, data_encipherment=False,
            key_agreement=False, key_cert_sign=True, crl_sign=True, encipher_only=False, decipher_only=False),
            critical=True)
    else:
        builder = (builder.add_extension(x509.KeyUsage(
            digital_signature=True, content_commitment=False, key_encipherment=False, data_encipherment=False,
            key_agreement=False, key_cert_sign=False, crl_sign=False, encipher_only=False, decipher_only=False),
            critical=True)
            .add_extension(x509.ExtendedKeyUsage([usage]), critical=critical_usage)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
                           critical=False))
    return builder.sign(issuer_key, hashes.SHA256())


HOLDERS = {  # label: (common name, organisation, root)
    "loader": (LOADER_SIGNER, "Olvio Testes", "a"),
    "build": (BUILD_SIGNER, "Olvio", "a"),
    "build2": (BUILD_SIGNER, "Olvio", "a"),
    "rogue": (BUILD_SIGNER, "Olvio", "b"),
    "other": ("Outro Editor", "Outro", "c"),
    "microsoft": ("Microsoft Corporation", "Microsoft Corporation", "a"),
    "untrusted": (BUILD_SIGNER, "Olvio", "d"),
}


def make_signers(folder, holders=None):
    """The holders named (all of HOLDERS by default) and the roots they need: every
    key is an RSA key made now, so a caller needing one holder names it."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    holders = list(HOLDERS) if holders is None else list(holders)
    root_name = _name("Olvio Testes Raiz")
    root_names = {"a": root_name, "b": root_name, "c": _name("Outra Raiz", "Outro"),
                  "d": _name("Raiz Desconhecida", "Outro")}
    roots = {}
    for label in sorted({HOLDERS[h][2] for h in holders}):
        key = _key()
        cert = certificate(root_names[label], key, root_names[label], key, ca=True)
        der = folder / f"raiz-{label}.der"
        der.write_bytes(cert.public_bytes(serialization.Encoding.DER))
        roots[label] = (cert, key, der)

    def issue(label, cn, org, root_label):
        root, root_key, der = roots[root_label]
        key = _key()
        cert = certificate(_name(cn, org), key, root.subject, root_key)
        cert_path, key_path = folder / f"{label}.pem", folder / f"{label}.key"
        cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM) +
                              root.public_bytes(serialization.Encoding.PEM))
        key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()))
        os.chmod(key_path, 0o600)
        return Signer(label, cert_path, key_path, der)

    return {label: issue(label, *HOLDERS[label]) for label in holders}


def trusted_roots(signers):
    """The roots a test trusts in its Wine prefix: every one but "d"."""
    return sorted({s.root for s in signers.values() if s.name != "untrusted"})


def sign(signer, source, target):
    """Signs the PE file source into target (SHA-256, no timestamp: no network)."""
    target = pathlib.Path(target)
    target.unlink(missing_ok=True)
    subprocess.run([OSSLSIGNCODE, "sign", "-certs", str(signer.cert), "-key", str(signer.key), "-h", "sha256",
                    "-in", str(source), "-out", str(target)], check=True, timeout=SIGN_TIMEOUT,
                   stdout=subprocess.DEVNULL)


def unsigned_copy(source, target):
    """source without its signature (Microsoft's loader, to sign it anew)."""
    target = pathlib.Path(target)
    target.unlink(missing_ok=True)
    subprocess.run([OSSLSIGNCODE, "remove-signature", "-in", str(source), "-out", str(target)], check=True,
                   timeout=SIGN_TIMEOUT, stdout=subprocess.DEVNULL)


def trust_roots(prefix, trust_exe, roots, popen=None):
    """The DER files `roots` trusted in the Wine prefix by trust_exe: under wine.run in
    this namespace, or started by popen (a namespace's, for a test network)."""
    argv = [trust_exe, *(wine.windows_path(r) for r in roots)]
    if popen is None:
        ok = wine.run(prefix, argv, timeout=TRUST_TIMEOUT).returncode == 0
    else:
        trust = popen(wine.run_argv(prefix, argv), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ok = trust.wait(timeout=TRUST_TIMEOUT) == 0
    if not ok:
        raise RuntimeError(f"{trust_exe} could not trust the test roots in {prefix}")


def test_network_loader(standin, folder, prefix, trust_exe, popen=subprocess.Popen):
    """The stand-in WebView2Loader.dll signed as the test-network client accepts its
    loader (LOADER_SIGNER, under a root made here), into folder; that root trusted in
    prefix by trust_exe under Wine, started by popen (a namespace's, for a test
    network). Returns the signed DLL's path."""
    folder = pathlib.Path(folder)
    signers = make_signers(folder / "chaves", holders=("loader",))
    signed = folder / "WebView2Loader.dll"
    sign(signers["loader"], standin, signed)
    trust_roots(prefix, trust_exe, [signers["loader"].root], popen=popen)
    return signed

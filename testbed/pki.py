"""Test PKI for restaurant servers, made fresh at test time.

`pki.py OUT_DIR [--org ORG]` writes a CA of the deployment's shape, one server
certificate per trust case, two identity keys and `manifest.json` (see
write_all). Nothing here is ever committed: every key is new on every run.

Importable too: make_ca() and issue() build further certificates in memory.
"""
import argparse
import dataclasses
import datetime
import hashlib
import ipaddress
import json
import os
import pathlib
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

URN_PREFIX = "urn:olvio:org:"
DEFAULT_ORG = "cantina-central"
OTHER_ORG = "outra-organizacao"

CA_NAME = x509.Name([
    x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Olvio"),
    x509.NameAttribute(NameOID.COMMON_NAME, "Olvio \u00b7 rede local"),
])
INTERMEDIATE_NAME = x509.Name([
    x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Olvio"),
    x509.NameAttribute(NameOID.COMMON_NAME, "Olvio \u00b7 intermedi\u00e1ria de teste"),
])
SERVER_NAME = x509.Name([
    x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Olvio"),
    x509.NameAttribute(NameOID.COMMON_NAME, "olvio-servidor"),
])

# Names a valid certificate carries besides its URN. Nothing dials them: the
# client must accept a certificate whatever its DNS and IP names say.
UNRELATED_DNS = "olvio-servidor.invalid"
UNRELATED_IP = "203.0.113.254"

# Verifier outcomes, as the client reports them.
ACCEPT = "accept"
CERTIFICATE = "certificate"  # path validation failed: "certificado: {error}"
NO_ORG = "no-org"            # "certificado sem a organização"
OTHER = "other-org"          # "servidor de outra organização ({org})"

IDENTITY_SPKI_LENGTH = 91
IDENTITY_POINT_AT = 26

_DAY = datetime.timedelta(days=1)
_CA_USAGE = x509.KeyUsage(
    digital_signature=True, content_commitment=False, key_encipherment=False,
    data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
    encipher_only=False, decipher_only=False)


def _now():
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


def random_serial():
    """16 random bytes that encode as a positive DER INTEGER of exactly 16 bytes."""
    while True:
        raw = os.urandom(16)
        if 0x01 <= raw[0] <= 0x7F:
            return int.from_bytes(raw, "big")


@dataclasses.dataclass
class Issued:
    key: object
    cert: x509.Certificate
    chain: list  # certificates the server sends after its own, nearest issuer first

    def cert_pem(self):
        return self.cert.public_bytes(serialization.Encoding.PEM)

    def key_pem(self):
        return private_pem(self.key)

    def chain_pem(self):
        return b"".join(c.public_bytes(serialization.Encoding.PEM) for c in self.chain)


def private_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def _ski(key):
    return x509.SubjectKeyIdentifier.from_public_key(key.public_key())


def make_ca(name=CA_NAME, key=None, not_before=None, not_after=None):
    """A self-signed P-256 CA shaped like the shipped one (names, extensions, serial)."""
    key = key or ec.generate_private_key(ec.SECP256R1())
    now = _now()
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(random_serial())
        .not_valid_before(not_before or now - _DAY)
        .not_valid_after(not_after or now + 20 * 365 * _DAY)
        .add_extension(_CA_USAGE, critical=True)
        .add_extension(_ski(key), critical=False)
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .sign(key, hashes.SHA256())
    )
    return Issued(key, cert, [])


def make_intermediate(issuer, name=INTERMEDIATE_NAME, basic_constraints=True):
    """An intermediate CA; basic_constraints=False leaves that extension out, so only
    its keyUsage (keyCertSign) says that it may issue certificates."""
    key = ec.generate_private_key(ec.SECP256R1())
    now = _now()
    builder = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(issuer.cert.subject)
        .public_key(key.public_key())
        .serial_number(random_serial())
        .not_valid_before(now - _DAY)
        .not_valid_after(now + 5 * 365 * _DAY)
        .add_extension(_CA_USAGE, critical=True)
        .add_extension(_ski(key), critical=False)
        .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer.key.public_key()),
                       critical=False)
    )
    if basic_constraints:
        builder = builder.add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
    return Issued(key, builder.sign(issuer.key, hashes.SHA256()), [])


def issue(issuer, uris=(), dns=(UNRELATED_DNS,), ips=(UNRELATED_IP,), san=True,
          eku=(ExtendedKeyUsageOID.SERVER_AUTH,), not_before=None, not_after=None, key_type="p256"):
    """A server certificate signed by `issuer`.

    uris/dns/ips fill the Subject Alternative Name in the order DNS, IP, URI, so
    that a reader has to walk past names of other types; san=False leaves the
    extension out. eku=None leaves the extended key usage out.
    """
    if key_type == "p256":
        key = ec.generate_private_key(ec.SECP256R1())
        usage = dict(digital_signature=True, key_encipherment=False)
    elif key_type == "rsa2048":
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        usage = dict(digital_signature=True, key_encipherment=True)
    else:
        raise ValueError(f"unknown key type {key_type!r}")
    now = _now()
    builder = (
        x509.CertificateBuilder()
        .subject_name(SERVER_NAME)
        .issuer_name(issuer.cert.subject)
        .public_key(key.public_key())
        .serial_number(random_serial())
        .not_valid_before(not_before or now - datetime.timedelta(hours=1))
        .not_valid_after(not_after or now + 30 * _DAY)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.KeyUsage(
            content_commitment=False, data_encipherment=False, key_agreement=False,
            key_cert_sign=False, crl_sign=False, encipher_only=False, decipher_only=False,
            **usage), critical=True)
        .add_extension(_ski(key), critical=False)
        .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer.key.public_key()),
                       critical=False)
    )
    if san:
        names = ([x509.DNSName(d) for d in dns]
                 + [x509.IPAddress(ipaddress.ip_address(i)) for i in ips]
                 + [x509.UniformResourceIdentifier(u) for u in uris])
        builder = builder.add_extension(x509.SubjectAlternativeName(names), critical=False)
    if eku is not None:
        builder = builder.add_extension(x509.ExtendedKeyUsage(list(eku)), critical=False)
    cert = builder.sign(issuer.key, hashes.SHA256())
    chain = [issuer.cert] if issuer.cert.subject != issuer.cert.issuer else []
    return Issued(key, cert, chain)


def identity_key():
    """A P-256 identity key and its SubjectPublicKeyInfo DER (91 bytes, point at 26)."""
    key = ec.generate_private_key(ec.SECP256R1())
    spki = spki_der(key)
    assert len(spki) == IDENTITY_SPKI_LENGTH and spki[IDENTITY_POINT_AT] == 0x04
    return key, spki


def spki_der(key):
    return key.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)


def fingerprint(spki):
    return hashlib.sha256(spki).hexdigest()


def _cases(org):
    """(name, outcome with `org` configured, issue() arguments, issuer)."""
    urn = URN_PREFIX + org
    other = URN_PREFIX + OTHER_ORG
    now = _now()
    expired = dict(not_before=now - 60 * _DAY, not_after=now - _DAY)
    return [
        ("valid", ACCEPT, dict(uris=[urn]), "ca"),
        ("other-org", OTHER, dict(uris=[other]), "ca"),
        ("org-letter-case", OTHER, dict(uris=[URN_PREFIX + org.swapcase()]), "ca"),
        ("empty-org", OTHER, dict(uris=[URN_PREFIX]), "ca"),
        ("several-urns", ACCEPT, dict(uris=[urn, other]), "ca"),
        ("several-urns-other-first", OTHER, dict(uris=[other, urn]), "ca"),
        ("prefix-13-bytes", NO_ORG, dict(uris=[URN_PREFIX[:13]]), "ca"),
        ("prefix-upper-urn", NO_ORG, dict(uris=["URN:olvio:org:x"]), "ca"),
        ("prefix-upper-olvio", NO_ORG, dict(uris=["urn:Olvio:org:x"]), "ca"),
        ("near-misses-then-org", ACCEPT,
         dict(uris=[URN_PREFIX[:13], "URN:olvio:org:x", "urn:Olvio:org:x", urn]), "ca"),
        ("san-without-urn", NO_ORG, dict(uris=[]), "ca"),
        ("no-san", NO_ORG, dict(san=False), "ca"),
        ("expired", CERTIFICATE, dict(uris=[urn], **expired), "ca"),
        ("expired-no-san", CERTIFICATE, dict(san=False, **expired), "ca"),
        ("not-yet-valid", CERTIFICATE,
         dict(uris=[urn], not_before=now + _DAY, not_after=now + 60 * _DAY), "ca"),
        ("eku-without-server-auth", CERTIFICATE,
         dict(uris=[urn], eku=[ExtendedKeyUsageOID.CLIENT_AUTH]), "ca"),
        ("eku-any-only", CERTIFICATE,
         dict(uris=[urn], eku=[ExtendedKeyUsageOID.ANY_EXTENDED_KEY_USAGE]), "ca"),
        ("no-eku", ACCEPT, dict(uris=[urn], eku=None), "ca"),
        ("intermediate", ACCEPT, dict(uris=[urn]), "intermediate"),
        ("intermediate-not-sent", CERTIFICATE, dict(uris=[urn]), "intermediate-withheld"),
        ("intermediate-without-basic-constraints", CERTIFICATE, dict(uris=[urn]),
         "intermediate-without-basic-constraints"),
        ("foreign-ca", CERTIFICATE, dict(uris=[urn]), "foreign-ca"),
        ("rsa-2048", ACCEPT, dict(uris=[urn], key_type="rsa2048"), "ca"),
    ]


def _first_org(uris):
    for u in uris:
        raw = u.encode("ascii")
        if len(raw) >= 14 and raw[:14] == URN_PREFIX.encode():
            return raw[14:].decode("ascii")
    return None


def _message(outcome, cert_org):
    return {
        ACCEPT: None,
        CERTIFICATE: "certificado: ",
        NO_ORG: "certificado sem a organização",
        OTHER: f"servidor de outra organização ({cert_org})",
    }[outcome]


def _write(path, data, private=False):
    path.write_bytes(data)
    if private:
        path.chmod(0o600)


def write_all(out_dir, org=DEFAULT_ORG):
    """Writes every file into out_dir and returns the manifest (also manifest.json).

    Paths in the manifest are relative to out_dir. For each server:
      cert, key      leaf certificate and its key (PEM)
      chain          certificates to send after the leaf (PEM), or null
      org            organisation of the first "urn:olvio:org:" URI, or null
      uris           the URI names in the certificate, in order
      outcome        the verifier's verdict when `org` is configured as the
                     manifest's "org": accept | certificate | no-org | other-org
      first_contact  the verdict when no organisation is configured yet
                     (other-org becomes accept, learning the certificate's org)
      message        the rejection text for `outcome`: exact, or for
                     "certificate" the prefix "certificado: "; null on accept
    """
    if not org.isascii() or org.swapcase() == org or org == OTHER_ORG:
        raise ValueError("org must be ASCII, contain a letter and differ from the other organisation")
    out = pathlib.Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    ca = make_ca()
    # The same CA key and names in a certificate whose dates have passed: a
    # trust anchor's own validity must not matter.
    now = _now()
    ca_expired = make_ca(key=ca.key, not_before=now - 3 * 365 * _DAY, not_after=now - 365 * _DAY)
    foreign = make_ca()
    intermediate = make_intermediate(ca)
    # Same names as the real intermediate, no basicConstraints: not a CA.
    not_a_ca = make_intermediate(ca, basic_constraints=False)
    issuers = {"ca": ca, "intermediate": intermediate, "intermediate-withheld": intermediate,
               "intermediate-without-basic-constraints": not_a_ca, "foreign-ca": foreign}

    _write(out / "ca.pem", ca.cert_pem())
    _write(out / "ca-key.pem", ca.key_pem(), private=True)
    _write(out / "ca-expired.pem", ca_expired.cert_pem())
    _write(out / "foreign-ca.pem", foreign.cert_pem())
    _write(out / "intermediate-ca.pem", intermediate.cert_pem())

    manifest = {
        "format": 1,
        "org": org,
        "other_org": OTHER_ORG,
        "unrelated_names": {"dns": UNRELATED_DNS, "ip": UNRELATED_IP},
        "ca": {
            "cert": "ca.pem",
            "key": "ca-key.pem",
            "der_hex": ca.cert.public_bytes(serialization.Encoding.DER).hex(),
            "expired_twin": "ca-expired.pem",
        },
        "foreign_ca": {"cert": "foreign-ca.pem"},
        "intermediate_ca": {"cert": "intermediate-ca.pem"},
        "servers": {},
        "identity_keys": {},
    }
    for name, outcome, args, issuer_name in _cases(org):
        issued = issue(issuers[issuer_name], **args)
        if issuer_name == "intermediate-withheld":
            issued.chain = []
        entry = {"cert": f"server-{name}.pem", "key": f"server-{name}-key.pem", "chain": None}
        _write(out / entry["cert"], issued.cert_pem())
        _write(out / entry["key"], issued.key_pem(), private=True)
        if issued.chain:
            entry["chain"] = f"server-{name}-chain.pem"
            _write(out / entry["chain"], issued.chain_pem())
        uris = list(args.get("uris", []))
        cert_org = _first_org(uris)
        first = ACCEPT if outcome == OTHER else outcome
        entry.update(org=cert_org, uris=uris, outcome=outcome, first_contact=first,
                     message=_message(outcome, cert_org))
        manifest["servers"][name] = entry

    for name in ("main", "other"):
        key, spki = identity_key()
        entry = {"key": f"identity-{name}-key.pem", "spki": f"identity-{name}.spki.hex",
                 "spki_hex": spki.hex(), "fingerprint": fingerprint(spki)}
        _write(out / entry["key"], private_pem(key), private=True)
        _write(out / entry["spki"], (spki.hex() + "\n").encode())
        manifest["identity_keys"][name] = entry

    (out / "manifest.json").write_text(json.dumps(manifest, indent=2, ensure_ascii=False) + "\n",
                                       encoding="utf-8")
    return manifest


def main(argv=None):
    parser = argparse.ArgumentParser(description="Writes a fresh test PKI and manifest.json.")
    parser.add_argument("out_dir")
    parser.add_argument("--org", default=DEFAULT_ORG, help="organisation of the valid certificates")
    args = parser.parse_args(argv)
    try:
        write_all(args.out_dir, args.org)
    except ValueError as e:
        parser.error(str(e))
    return 0


if __name__ == "__main__":
    sys.exit(main())

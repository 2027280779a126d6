#!/usr/bin/python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/NAME/.

Run by hand when the seeds need to change; its output is kept in the repository.
Every key made here is thrown away once it has signed: seeds hold certificates,
public keys and signatures, never a private key. Files already in a folder
(regression cases among them) are left alone.
"""
import base64
import datetime
import hashlib
import json
import os
import struct
import sys

import brotli
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
LABEL = b"OLVIO-IDENT-V1\n"
CHALLENGE = b"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
MDNS_NAME = "olvio-servidor.local"


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(path, "wb") as out:
        out.write(data)


def name(common):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common)])


def certificate(subject, key, issuer_name, issuer_key, *, ca=False, uris=(), dns=(), eku=None):
    builder = (x509.CertificateBuilder()
               .subject_name(name(subject)).issuer_name(name(issuer_name))
               .public_key(key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(datetime.datetime(2020, 1, 1))
               .not_valid_after(datetime.datetime(2099, 1, 1))
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if uris or dns:
        names = [x509.UniformResourceIdentifier(u) for u in uris] + [x509.DNSName(d) for d in dns]
        builder = builder.add_extension(x509.SubjectAlternativeName(names), critical=False)
    if eku:
        builder = builder.add_extension(x509.ExtendedKeyUsage(eku), critical=False)
    algorithm = None if isinstance(issuer_key, ed25519.Ed25519PrivateKey) else hashes.SHA256()
    return builder.sign(issuer_key, algorithm).public_bytes(serialization.Encoding.DER)


def chain_input(flags, pinned, pieces):
    pinned = pinned.encode()
    out = bytes([flags, len(pinned)]) + pinned
    for der in pieces:
        out += struct.pack(">H", len(der)) + der
    return out


def verifier_seeds():
    issuer = ec.generate_private_key(ec.SECP256R1())
    leaf_key = ec.generate_private_key(ec.SECP256R1())
    org = ["urn:olvio:org:restaurante-1"]
    leaf = certificate("servidor", leaf_key, "Fuzz CA", issuer, uris=org)
    leaf_eku = certificate("servidor", leaf_key, "Fuzz CA", issuer, uris=["https://x"] + org,
                           eku=[ExtendedKeyUsageOID.SERVER_AUTH])
    leaf_client = certificate("servidor", leaf_key, "Fuzz CA", issuer, uris=org,
                              eku=[ExtendedKeyUsageOID.CLIENT_AUTH])
    no_org = certificate("servidor", leaf_key, "Fuzz CA", issuer, uris=["urn:olvio:orgx"])
    ed_leaf = certificate("servidor", ed25519.Ed25519PrivateKey.generate(), "Fuzz CA", issuer, uris=org)
    rsa_leaf = certificate("servidor", rsa.generate_private_key(65537, 2048), "Fuzz CA", issuer, uris=org)
    intermediate = certificate("intermediaria", ec.generate_private_key(ec.SECP256R1()), "Fuzz CA", issuer, ca=True)
    leaf_below = certificate("servidor", leaf_key, "intermediaria", issuer, uris=org)
    excluded_name = certificate("servidor", leaf_key, "Fuzz CA", issuer, uris=org, dns=["proibido.local"])
    allowed_name = certificate("servidor", leaf_key, "Fuzz CA", issuer, uris=org, dns=["servidor.local"])
    ca_as_leaf = certificate("servidor", leaf_key, "Fuzz CA", issuer, ca=True, uris=org)
    seeds = {
        "first_contact": chain_input(1, "", [leaf]),
        "same_org": chain_input(1 | 4, "restaurante-1", [leaf]),
        "other_org": chain_input(1 | 4, "restaurante-2", [leaf]),
        "server_auth": chain_input(1, "", [leaf_eku]),
        "client_auth_only": chain_input(1, "", [leaf_client]),
        "no_org": chain_input(1, "", [no_org]),
        "ed25519_leaf": chain_input(1, "", [ed_leaf]),
        "rsa_leaf": chain_input(1 | 4, "restaurante-1", [rsa_leaf]),
        "via_intermediate": chain_input(1 | 2, "", [leaf_below, intermediate]),
        "ca_as_leaf": chain_input(1, "", [ca_as_leaf]),
        "constrained_excluded": chain_input(1 | 8, "", [excluded_name]),
        "constrained_allowed": chain_input(1 | 8, "", [allowed_name]),
        "not_resigned": chain_input(0, "", [leaf, intermediate]),
        "garbage": chain_input(1, "", [b"\x30\x03\x02\x01\x00"]),
    }
    for seed, data in seeds.items():
        write("verifier", seed, data)
    return intermediate


def identity_seeds():
    key = ec.generate_private_key(ec.SECP256R1())
    spki = key.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    signature = key.sign(LABEL + CHALLENGE, ec.ECDSA(hashes.SHA256()))
    good = json.dumps({"chave": spki.hex(), "assinatura": signature.hex()})
    status = lambda code: struct.pack(">H", code)
    write("identity", "good", status(200) + good.encode())
    write("identity", "good_upper", status(200) + good.upper().replace('"CHAVE"', '"chave"')
          .replace('"ASSINATURA"', '"assinatura"').encode())
    write("identity", "redirect", status(302) + good.encode())
    write("identity", "error_status", status(500) + good.encode())
    write("identity", "wrong_challenge", status(200) + json.dumps(
        {"chave": spki.hex(), "assinatura": key.sign(LABEL + b"x", ec.ECDSA(hashes.SHA256())).hex()}).encode())
    write("identity", "odd_hex", status(200) + json.dumps({"chave": spki.hex()[1:], "assinatura": "0"}).encode())
    write("identity", "not_object", status(200) + b"[1,2]")


def mdns_answer(records, questions=(), flags=0x8400):
    def encoded(host):
        return b"".join(bytes([len(p)]) + p.encode() for p in host.split(".")) + b"\0"
    out = struct.pack(">HHHHHH", 0, flags, len(questions), len(records), 0, 0)
    for host in questions:
        out += encoded(host) + struct.pack(">HH", 1, 1)
    for owner, rtype, rdata in records:
        owner_bytes = owner if isinstance(owner, bytes) else encoded(owner)
        out += owner_bytes + struct.pack(">HHIH", rtype, 0x8001, 120, len(rdata)) + rdata
    return out


def mdns_seeds():
    write("mdns", "a_record", mdns_answer([(MDNS_NAME, 1, bytes([192, 168, 0, 10]))]))
    write("mdns", "with_question", mdns_answer([(MDNS_NAME.upper(), 1, bytes([10, 0, 0, 5]))], [MDNS_NAME]))
    # The answer's owner points back at the question's name (RFC 1035 §4.1.4).
    write("mdns", "compressed", mdns_answer([(b"\xc0\x0c", 1, bytes([10, 1, 2, 3]))], [MDNS_NAME]))
    write("mdns", "other_name_then_a", mdns_answer([("outro.local", 1, bytes([1, 2, 3, 4])),
                                                    ("x.local", 28, bytes(16)),
                                                    (MDNS_NAME, 1, bytes([172, 16, 0, 1]))]))
    write("mdns", "pointer_loop", mdns_answer([(b"\xc0\x0c", 1, bytes(4))]) + b"\xc0\x0c")
    write("mdns", "query_not_answer", mdns_answer([(MDNS_NAME, 1, bytes(4))], flags=0))


def text_seeds():
    for seed, text in {"empty": "", "one": "QQ==", "two": "QUI=", "three": "QUJD", "long": base64.b64encode(
            bytes(range(256))).decode(), "unpadded": "QQ", "loose_bits": "QR==", "space": "QU JD",
            "url_alphabet": "-_8="}.items():
        write("base64", seed, text)
    pem_body = base64.encodebytes(verifier_intermediate).decode()
    write("pem", "certificate", "-----BEGIN CERTIFICATE-----\n" + pem_body + "-----END CERTIFICATE-----\n")
    write("pem", "crlf", ("-----BEGIN CERTIFICATE-----\n" + pem_body + "-----END CERTIFICATE-----\n")
          .replace("\n", "\r\n"))
    write("pem", "bad_line", "-----BEGIN X-----\nQUJD\n QQ==\n-----END X-----\n")
    for seed, text in {"lower": "00ff7f80", "upper": "ABCDEF", "odd": "abc", "not_hex": "0g", "empty": ""}.items():
        write("hex", seed, text)
    ipc = {
        "ready": {"t": "ready"}, "manual": {"t": "manual", "ip": "192.168.0.10"},
        "http": {"t": "http", "id": 1, "method": "GET", "url": "/api/x", "headers": {"a": "b"}, "body": None},
        "notify": {"t": "notifyCall", "text": "Mesa 12 chamando ✋" * 20},
        "speak": {"t": "speak", "text": "Pedido pronto"},
        "save": {"t": "saveFile", "name": "conta mesa 3.pdf", "mime": "application/pdf",
                 "data": "data:application/pdf;base64,JVBERi0xLjQK"},
        "theme": {"t": "setTheme", "dark": True}, "unknown": {"t": "outra"}, "typed_wrong": {"t": 5},
    }
    for seed, message in ipc.items():
        write("ipc", seed, json.dumps(message, ensure_ascii=False))
    write("ipc", "deep", "[" * 200 + "]" * 200)
    for seed, text in {
        "full": json.dumps({"dark": True, "lastIp": "192.168.0.10", "org": "restaurante-1",
                            "servidorChave": hashlib.sha256(b"k").hexdigest()}),
        "wrong_types": '{"dark":"sim","lastIp":7,"org":null,"servidorChave":["a"]}',
        "trailing": '{"org":"a"} x', "escapes": '{"org":"\\u00e9\\ud83d\\ude00"}', "not_json": "olvio",
    }.items():
        write("config", seed, text)
    for seed, text in {"address": '{"ip":"192.168.0.10"}', "short_address": '{"ip":"1.2.3"}',
                       "leading_zero": '{"ip":"010.0.0.1"}', "number": '{"ip":5}', "array": "[]",
                       "broken": '{"ip":'}.items():
        write("cloud_answer", seed, text)
    for seed, text in {"page": "olvio://localhost/app.js?v=%2F#x", "bare": "olvio://localhost",
                       "query_only": "olvio://localhost?q=1", "opaque": "olvio:@192.168.77.99:8080/x",
                       "port": "olvio://localhost:8080/x", "user": "olvio://a@localhost/x",
                       "double_slash": "olvio://localhost//evil.invalid/x", "space": "olvio://localhost/a b"}.items():
        write("app_uri", seed, text)
    digest = hashlib.sha256(b"build").hexdigest().upper()
    for seed, text in {"newer": json.dumps({"linux": "1.0.12", "sha256": {"linux": digest}}),
                       "older": json.dumps({"linux": "1.0.9", "windows": "9.9"}),
                       "plus": json.dumps({"linux": "+1.0.+12"}), "huge_piece": json.dumps({"linux": "1.4294967296"}),
                       "bare_version": "2.0", "not_string": '{"linux":2}'}.items():
        write("version", seed, text)
    for seed, text in {"pdf": "data:application/pdf;base64,JVBERi0xLjQK", "no_comma": "QUJD",
                       "two_commas": "data:,QQ==,", "unpadded": "data:text/plain;base64,QQ"}.items():
        write("data_url", seed, text)
    for seed, text in {"plain": "conta.pdf", "forbidden": 'a\\b/c:d*e?f"g<h>i|j.txt', "dots": "..",
                       "spaces": "\u3000 relatório final.pdf\u2029", "controls": "a\x01\x7f\u0085b",
                       "only_space": " \t ", "invalid_utf8": b"\xff\xc3".decode("latin-1"),
                       "hidden": ".xsessionrc", "long": "\u00e9" * 150 + ".pdf"}.items():
        write("file_name", seed, text.encode("latin-1") if seed == "invalid_utf8" else text)


def response_seeds():
    text = "".join(f"mesa {i % 37}: pedido {i}\n" for i in range(400)).encode()
    packed = brotli.compress(text, quality=5)
    # Piece size byte, body limit byte, then the response as the agent receives it.
    small_pieces, large_limit = bytes([0, 255]), bytes([3, 255])
    seeds = {
        "plain": small_pieces + b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nolvio",
        "interim": small_pieces + b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nX-A: 1\r\n\r\nnada",
        "folded": small_pieces + b"HTTP/1.1 200 OK\r\nX-A: um\r\n\tdois\r\nsem dois-pontos\r\n\nfim",
        "over_limit": bytes([15, 0]) + b"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n" + text,
        "no_code": small_pieces + b"HTTP/1.1 2x0 OK\r\n\r\ncorpo",
        "brotli": large_limit + b"HTTP/1.1 200 OK\r\nContent-Encoding:  BR \r\n\r\n" + packed,
        "brotli_cut": bytes([0, 1]) + b"HTTP/1.1 200 OK\r\nContent-Encoding: br\r\n\r\n" + packed,
        "brotli_truncated": large_limit + b"HTTP/1.1 200 OK\r\nContent-Encoding: br\r\n\r\n" + packed[:len(packed) // 2],
        "brotli_trailing": large_limit + b"HTTP/1.1 200 OK\r\nContent-Encoding: br\r\n\r\n" + packed + b"x",
        "brotli_empty": large_limit + b"HTTP/1.1 204 No Content\r\nContent-Encoding: br\r\n\r\n",
    }
    for seed, data in seeds.items():
        write("response", seed, data)


verifier_intermediate = verifier_seeds()
identity_seeds()
mdns_seeds()
text_seeds()
response_seeds()
sys.exit(0)

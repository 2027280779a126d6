"""A stand-in for the vendor cloud on loopback: `cloud_server.py DIR [--name NAME] [--https-port N]`.

Makes a test root and a certificate for 127.0.0.1 (and for the DNS name NAME when
given, for a client that reaches the simulator by name) signed by it (DIR/ca.pem;
the keys exist only in DIR), then serves HTTPS and plain HTTP on 127.0.0.1, each on a
port of its own. When both listen it prints one line on standard output:
    {"https_port": N, "http_port": M}
It ends when its standard input closes (the test that started it is gone) or after
MAX_LIFETIME seconds.

What a path answers is read from DIR/routes.json at every request, so a test changes
the cloud by rewriting that file (write a temporary file and rename it over):
    {"/api/app/versoes": {"body": "{...}"},
     "/app/garcom/linux": {"file": "build", "pad_to": 67108864}}
Route fields, all optional:
    status        HTTP status (200)
    body          text of the body, UTF-8
    file          name of a file in DIR whose bytes are the body
    pad_to        body padded with "#" up to this many bytes, generated while sending
    location      a Location header (use with a 3xx status)
    drip_seconds  the body is sent in small pieces spread over this many seconds
    cut_after     Content-Length promises the whole body, the connection closes after this many bytes
A path without a route answers 404. Every request is appended to DIR/requests.log as
"https GET /path" or "http GET /path".
"""
import argparse
import datetime
import http.server
import ipaddress
import json
import os
import socket
import ssl
import sys
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

MAX_LIFETIME = 900
CHUNK = 1 << 16


def make_certificates(folder, name=None):
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Nuvem de teste")])
    ca = (
        x509.CertificateBuilder()
        .subject_name(ca_name)
        .issuer_name(ca_name)
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(hours=1))
        .not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True
        )
        .sign(ca_key, hashes.SHA256())
    )
    key = ec.generate_private_key(ec.SECP256R1())
    names = [x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]
    if name:
        names.append(x509.DNSName(name))
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
        .issuer_name(ca_name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(hours=1))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.SubjectAlternativeName(names), critical=False)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    with open(os.path.join(folder, "ca.pem"), "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    cert_path = os.path.join(folder, "server.pem")
    key_path = os.path.join(folder, "server.key")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_path, key_path


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "nuvem-teste"
    sys_version = ""
    timeout = 30

    def log_message(self, *args):
        pass

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(10)
            self.request.do_handshake()
        super().setup()

    def do_GET(self):
        folder = self.server.folder
        with self.server.log_lock, open(os.path.join(folder, "requests.log"), "a") as log:
            log.write(f"{self.server.scheme} GET {self.path}\n")
        try:
            with open(os.path.join(folder, "routes.json")) as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = {}
        route = routes.get(self.path)
        if route is None:
            self.answer(404, b"")
            return
        body = route.get("body", "").encode()
        if "file" in route:
            with open(os.path.join(folder, route["file"]), "rb") as f:
                body = f.read()
        total = max(len(body), route.get("pad_to", 0))
        self.answer(route.get("status", 200), body, total, route)

    def answer(self, status, body, total=None, route=None):
        route = route or {}
        total = len(body) if total is None else total
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(total))
        if "location" in route:
            self.send_header("Location", route["location"])
        self.end_headers()
        limit = min(total, route.get("cut_after", total))
        drip = route.get("drip_seconds", 0)
        pieces = 20 if drip else 0
        piece = max(1, -(-limit // pieces)) if pieces else CHUNK
        sent = 0
        try:
            while sent < limit:
                n = min(piece, limit - sent)
                chunk = body[sent:sent + n]
                chunk += b"#" * (n - len(chunk))
                self.wfile.write(chunk)
                self.wfile.flush()
                sent += n
                if drip:
                    time.sleep(drip / pieces)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, socket.timeout):
            self.close_connection = True
            return
        if limit < total:
            self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def __init__(self, scheme, folder, context=None, port=0):
        super().__init__(("127.0.0.1", port), Handler)
        self.scheme = scheme
        self.folder = folder
        self.context = context
        self.log_lock = LOG_LOCK

    def get_request(self):
        sock, address = self.socket.accept()
        if self.context:
            # The handshake runs in the request's thread, so a stuck client stalls only itself.
            sock = self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, address

    def handle_error(self, request, client_address):
        pass


LOG_LOCK = threading.Lock()


def end_when_stdin_closes():
    sys.stdin.buffer.read()
    os._exit(0)


def main():
    parser = argparse.ArgumentParser(description="Vendor cloud stand-in on 127.0.0.1.")
    parser.add_argument("folder", metavar="DIR")
    parser.add_argument("--name", help="a DNS name the certificate also carries")
    parser.add_argument("--https-port", type=int, default=0,
                        help="HTTPS port (default: a free one), for a client built with a fixed cloud address")
    args = parser.parse_args()
    folder = args.folder
    cert_path, key_path = make_certificates(folder, args.name)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_path, key_path)
    https = Server("https", folder, context, args.https_port)
    plain = Server("http", folder)
    for server in (https, plain):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Thread(target=end_when_stdin_closes, daemon=True).start()
    print(json.dumps({"https_port": https.server_address[1], "http_port": plain.server_address[1]}), flush=True)
    time.sleep(MAX_LIFETIME)
    os._exit(0)


if __name__ == "__main__":
    main()

"""A restaurant server for tests: HTTP/1.1 over TLS 1.2/1.3, one thread per connection.

It serves the identity challenge, a small web application and API, and answers
that are awkward on purpose (compressed, slow, cut short, not UTF-8, large).
Every handshake and request goes to a log of JSON lines that tests read.

CLI:
  restaurant_server.py --listen 127.0.0.1:8443 [--listen ...] --cert C --key K
      [--chain CHAIN] [--identity-key PEM] [--identity-mode good] [--label OLVIO-IDENT-V1]
      [--log FILE] [--ready-file FILE] [--lifetime 900] [--handshake-fault MODE]
Port 0 picks a free port; the ready file (JSON, written once every listener
accepts) names the ports. SIGTERM or SIGINT stops the server; so does the end of
its lifetime.

In-process: `with RestaurantServer(cert=..., key=...) as srv:` then srv.ports,
srv.records(), srv.identity_mode = "404", ...

Routes (any method; HEAD gets headers only):
  /api/identidade?desafio=HEX   identity proof, shaped by the identity mode
  /  /app.js  /style.css        the web application
  /NAME                         with --app-dir DIR: the file DIR/NAME (/ is DIR/index.html);
                                these take the place of the three above
  /api/ping                     "pong"
  /api/echo                     the request as JSON (method, target, headers, body)
  /api/status/N                 status N; ?header=Name:Value (repeatable), ?body=, ?type=
  /enc/br /enc/br-spaced /enc/gzip /enc/br-truncated /enc/br-garbage
                                ENCODED_TEXT compressed (?bytes=N: N pattern bytes instead)
  /no-content-type              a body without Content-Type
  /redirect?to=LOC&code=302     a redirect
  /slow?before=S&chunks=K&gap=S&chunked=1
                                waits S before the headers, K pieces S apart
  /truncated?length=N&sent=M    announces N bytes, sends M, closes the connection
                                (&reset=1: resets it instead)
  /tls-truncated?sent=M         the head, then a TLS record cut after M of its bytes, and the end
  /invalid-utf8                 INVALID_UTF8_BODY
  /large?mib=N | ?bytes=N [&chunked=1]
                                pattern bytes (byte i is i mod 256), streamed
Anything else: 404 with a JSON body.
"""
import argparse
import base64
import collections
import gzip
import hashlib
import http
import itertools
import json
import os
import pathlib
import re
import signal
import socket
import ssl
import sys
import tempfile
import threading
import time
import urllib.parse

import brotli
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec

DEFAULT_LABEL = "OLVIO-IDENT-V1"

IDENTITY_MODES = (
    "good",           # proof with the server's identity key
    "other-key",      # a valid proof, but with a second key of this server instance
    "upper-hex",      # good proof, "chave" and "assinatura" in uppercase hexadecimal
    "404",            # status 404, JSON error body
    "bad-json",       # status 200, body cut off inside the JSON text
    "odd-hex",        # "chave" with one extra hexadecimal digit (odd length)
    "spaced-hex",     # "chave" with spaces between the byte pairs
    "short-key",      # "chave" of 90 bytes (last byte dropped), signature good
    "long-key",       # "chave" of 92 bytes (a zero byte appended), signature good
    "hybrid-point",   # byte 26 is 0x06/0x07: the same point in hybrid form, signature good
    "bad-signature",  # the right key signs another challenge
    "redirect",       # status 302 with a Location to a missing path, and a good proof in the body
)

# Body of the /enc/ answers before compression.
ENCODED_TEXT = ("Cardápio do dia: feijoada, moqueca, pão de queijo. " * 40).encode("utf-8")
# Valid UTF-8 around a stray continuation byte, a lone 0xFF, a truncated
# three-byte sequence and an encoded surrogate.
INVALID_UTF8_BODY = b"inicio \x80 meio \xff fim \xe2\x82 x \xed\xa0\x80 ok"
# The application's background, so a screenshot shows whether it is on screen.
APP_BACKGROUND = "#0B6E4F"

APP_HTML = """<!doctype html>
<html lang="pt-BR">
<head>
<meta charset="utf-8">
<title>Olvio · servidor de teste</title>
<link rel="stylesheet" href="/style.css">
</head>
<body>
<h1 id="titulo">Servidor de teste</h1>
<p id="ping">aguardando</p>
<script src="/app.js"></script>
</body>
</html>
""".encode("utf-8")

APP_JS = """"use strict";
// Every bridge answer, by id, for tests that look into the page.
window.__olvioResults = {};
window.__olvioPolls = { tick: 0, background: 0 };
window.__olvioHttpDone = function (id, status, body, error) {
  window.__olvioResults[id] = { status: status, body: body, error: error };
  if (id === 1) {
    document.getElementById("ping").textContent = error === null ? body : "erro: " + error;
  }
};
window.__olvioPollTick = function () { window.__olvioPolls.tick += 1; };
window.__olvioBgPoll = function () { window.__olvioPolls.background += 1; };
document.body.dataset.app = "pronto";
if (window.OlvioAndroid) {
  window.OlvioAndroid.http(1, "GET", "/api/ping", "{}", null);
}
""".encode("utf-8")

APP_CSS = f"""html, body {{ margin: 0; height: 100%; }}
body {{ background: {APP_BACKGROUND}; color: #FFFFFF; font-family: sans-serif; }}
""".encode("utf-8")

APP_FILE_TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
                  ".css": "text/css; charset=utf-8", ".json": "application/json", ".png": "image/png",
                  ".svg": "image/svg+xml"}

MAX_LINE = 65536
MAX_HEADERS = 200
MAX_REQUEST_BODY = 128 * 1024 * 1024
MAX_REQUESTS_PER_CONNECTION = 10000
MAX_CONNECTIONS = 1024
MAX_DELAY = 120.0
MAX_LARGE_BYTES = 1024 * 1024 * 1024
HANDSHAKE_TIMEOUT = 10.0
IDLE_TIMEOUT = 60.0
LOGGED_BODY_BYTES = 1024 * 1024
BLOCK = bytes(range(256)) * 256  # 64 KiB of the pattern, aligned to 256

_TLS_VERSIONS = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}

# Broken handshakes, for every connection of a server started with one; each waits
# for the client's first flight before it strikes.
HANDSHAKE_FAULTS = (
    "reset",              # a TCP reset instead of an answer
    "truncated-record",   # a handshake record header for 16 KiB, 64 bytes of it, then the end
    "stall",              # no answer at all until the handshake timeout (or the stop)
    "trickle",            # a handshake record header for 16 KiB, then one byte of it every
                          # TRICKLE_INTERVAL: a reader bounded per read never times out
)
TRICKLE_INTERVAL = 0.3


def pattern(length):
    """The bytes of a pattern body: byte i is i mod 256."""
    whole, rest = divmod(length, len(BLOCK))
    return BLOCK * whole + BLOCK[:rest]


def signed_message(label, challenge):
    """What the identity key signs: the 15-byte label and the challenge text as received."""
    return label.encode("ascii") + b"\n" + challenge.encode("ascii")


def _spki(key):
    return key.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)


def load_identity_key(path):
    with open(path, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    if not isinstance(key, ec.EllipticCurvePrivateKey) or key.curve.name != "secp256r1":
        raise ValueError(f"{path}: not a P-256 private key")
    return key


class BadRequest(Exception):
    pass


class Request:
    def __init__(self, method, target, version, headers):
        self.method = method      # text, one character per byte (Latin-1)
        self.target = target      # path and query exactly as sent, Latin-1
        self.version = version
        self.headers = headers    # [[name, value]] in the order sent
        self.body = b""
        self.path, _, self.query = target.partition("?")

    def header(self, name):
        lower = name.lower()
        for n, v in self.headers:
            if n.lower() == lower:
                return v
        return None

    def params(self):
        return urllib.parse.parse_qs(self.query, keep_blank_values=True)

    def param(self, name, default=None):
        values = self.params().get(name)
        return values[0] if values else default

    def keep_alive(self):
        tokens = {t.strip().lower() for t in (self.header("Connection") or "").split(",")}
        if self.version == "HTTP/1.1":
            return "close" not in tokens
        return self.version == "HTTP/1.0" and "keep-alive" in tokens


def _read_line(rfile):
    line = rfile.readline(MAX_LINE + 1)
    if len(line) > MAX_LINE:
        raise BadRequest("line too long")
    return line


def read_request(rfile):
    """One request head from the stream, or None when the peer closed cleanly."""
    line = _read_line(rfile)
    if line in (b"\r\n", b"\n"):  # a stray empty line before a request is allowed
        line = _read_line(rfile)
    if not line:
        return None
    if not line.endswith(b"\n"):
        raise BadRequest("request line cut off")
    parts = line.rstrip(b"\r\n").split(b" ")
    if len(parts) != 3 or not parts[0] or not parts[1].startswith((b"/", b"*")):
        raise BadRequest("malformed request line")
    method, target, version = (p.decode("latin-1") for p in parts)
    headers = []
    for _ in range(MAX_HEADERS + 1):
        h = _read_line(rfile)
        if not h.endswith(b"\n"):
            raise BadRequest("header cut off")
        if h in (b"\r\n", b"\n"):
            return Request(method, target, version, headers)
        name, sep, value = h.rstrip(b"\r\n").partition(b":")
        if not sep or not name or name != name.strip():
            raise BadRequest("malformed header")
        headers.append([name.decode("latin-1"), value.strip(b" \t").decode("latin-1")])
    raise BadRequest("too many headers")


def read_body(rfile, req):
    encoding = (req.header("Transfer-Encoding") or "").lower()
    if "chunked" in encoding:
        parts, total = [], 0
        for _ in range(MAX_REQUEST_BODY):
            size_line = _read_line(rfile)
            try:
                size = int(size_line.split(b";")[0].strip(), 16)
            except ValueError:
                raise BadRequest("bad chunk size")
            if size == 0:
                for _ in range(MAX_HEADERS + 1):  # trailers
                    if _read_line(rfile) in (b"\r\n", b"\n", b""):
                        return b"".join(parts)
                raise BadRequest("too many trailers")
            total += size
            if total > MAX_REQUEST_BODY:
                raise BadRequest("body too large")
            chunk = rfile.read(size)
            if len(chunk) != size:
                raise BadRequest("chunk cut off")
            parts.append(chunk)
            rfile.readline(3)
        raise BadRequest("too many chunks")
    length = req.header("Content-Length")
    if length is None:
        return b""
    if not length.isdigit() or int(length) > MAX_REQUEST_BODY:
        raise BadRequest("bad Content-Length")
    body = rfile.read(int(length))
    if len(body) != int(length):
        raise BadRequest("body cut off")
    return body


class _Connection:
    """One accepted TLS connection and the helpers to answer on it."""

    def __init__(self, tls, head_only):
        self.tls = tls
        self.head_only = head_only

    @staticmethod
    def _head(status, headers):
        try:
            reason = http.HTTPStatus(status).phrase
        except ValueError:
            reason = "Status"
        lines = [f"HTTP/1.1 {status} {reason}"] + [f"{n}: {v}" for n, v in headers]
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    def send_head(self, status, headers):
        self.tls.sendall(self._head(status, headers))

    def write(self, data):
        if not self.head_only and data:
            self.tls.sendall(data)

    def respond(self, status, headers, body=b""):
        if status in (204, 304):
            body = b""
        else:
            headers = list(headers) + [("Content-Length", str(len(body)))]
        # One write, so a small answer travels in one segment.
        self.tls.sendall(self._head(status, headers) + (b"" if self.head_only else body))


class RestaurantServer:
    def __init__(self, cert, key, chain=None, identity_key=None, identity_mode="good",
                 label=DEFAULT_LABEL, listen=(("127.0.0.1", 0),), log_path=None,
                 tls_min="1.2", tls_max="1.3", handshake_delay=0.0, identity_delay=0.0,
                 lifetime=900.0, app_dir=None, handshake_fault=None):
        if len(label) != 14 or not all(" " <= c <= "~" for c in label):
            raise ValueError("the label is 14 printable ASCII characters")
        if identity_mode not in IDENTITY_MODES:
            raise ValueError(f"unknown identity mode {identity_mode!r}")
        self.label = label
        self.identity_mode = identity_mode      # read on every request: tests may switch it
        self.handshake_delay = handshake_delay  # before the TLS handshake starts
        if handshake_fault not in (None,) + HANDSHAKE_FAULTS:
            raise ValueError(f"unknown handshake fault {handshake_fault!r}")
        self.handshake_fault = handshake_fault
        self.identity_delay = identity_delay    # before the identity answer
        self._listen = [tuple(a) for a in listen]
        self._lifetime = lifetime
        self._app_dir = app_dir  # a web application of its own, read from disk at every request
        if isinstance(identity_key, (str, os.PathLike)):
            identity_key = load_identity_key(identity_key)
        self._identity_key = identity_key or ec.generate_private_key(ec.SECP256R1())
        self._other_key = ec.generate_private_key(ec.SECP256R1())
        self._context = self._tls_context(cert, key, chain, tls_min, tls_max)
        self._log_path = log_path
        self._log_file = None
        self._log_lock = threading.Lock()
        self._records = collections.deque(maxlen=100000)
        self._stop = threading.Event()
        self._sockets = []
        self._threads = []
        self._active = set()
        self._active_lock = threading.Lock()
        self._ids = itertools.count(1)
        self.addresses = []  # (host, port) actually bound, in --listen order

    @staticmethod
    def _tls_context(cert, key, chain, tls_min, tls_max):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = _TLS_VERSIONS[tls_min]
        context.maximum_version = _TLS_VERSIONS[tls_max]
        context.set_alpn_protocols(["http/1.1"])
        if chain is None:
            context.load_cert_chain(cert, key)
        else:
            # The ssl module sends what one file holds: the leaf, then its issuers.
            with tempfile.TemporaryDirectory() as tmp:
                full = os.path.join(tmp, "chain.pem")
                with open(full, "wb") as out:
                    for part in (cert, chain):
                        with open(part, "rb") as f:
                            out.write(f.read().rstrip(b"\n") + b"\n")
                context.load_cert_chain(full, key)
        return context

    # --- identity --------------------------------------------------------------

    def identity_spki(self, mode=None):
        """The key the server proves in `mode` (default: the current mode)."""
        mode = mode or self.identity_mode
        return _spki(self._other_key if mode == "other-key" else self._identity_key)

    def identity_fingerprint(self, mode=None):
        return hashlib.sha256(self.identity_spki(mode)).hexdigest()

    def _identity_answer(self, challenge):
        mode = self.identity_mode
        key = self._other_key if mode == "other-key" else self._identity_key
        spki = _spki(key)
        message = signed_message(self.label, challenge)
        if mode == "bad-signature":
            message = signed_message(self.label, challenge[::-1])
        chave = spki.hex()
        assinatura = key.sign(message, ec.ECDSA(hashes.SHA256())).hex()
        status, headers = 200, [("Content-Type", "application/json")]
        if mode == "upper-hex":
            chave, assinatura = chave.upper(), assinatura.upper()
        elif mode == "odd-hex":
            chave += "0"
        elif mode == "spaced-hex":
            chave = " ".join(chave[i:i + 2] for i in range(0, len(chave), 2))
        elif mode == "short-key":
            chave = spki[:-1].hex()
        elif mode == "long-key":
            chave = (spki + b"\x00").hex()
        elif mode == "hybrid-point":
            hybrid = bytearray(spki)
            hybrid[26] = 0x06 | (spki[-1] & 1)  # 0x06 for even y, 0x07 for odd
            chave = bytes(hybrid).hex()
        elif mode == "404":
            return 404, headers, json.dumps({"erro": "não encontrado"}).encode()
        elif mode == "redirect":
            status = 302
            headers.append(("Location", "/api/identidade-movida"))
        body = json.dumps({"chave": chave, "assinatura": assinatura,
                           "algoritmo": "ECDSA-P256-SHA256"}).encode()
        if mode == "bad-json":
            body = body[:len(body) // 2]
        return status, headers, body

    def _identity(self, conn, req):
        raw = None
        for item in req.query.split("&"):
            name, _, value = item.partition("=")
            if name == "desafio":
                raw = value
                break
        if raw is None or not re.fullmatch(r"[0-9a-f]{64}", raw):
            conn.respond(400, [("Content-Type", "application/json")],
                         json.dumps({"erro": "desafio inválido"}).encode())
            return True
        self._wait(self.identity_delay)
        conn.respond(*self._identity_answer(raw))
        return True

    # --- routes ----------------------------------------------------------------

    def _app_file(self, path):
        """The app folder's file for path: plain names at its top level only."""
        name = "index.html" if path == "/" else path[1:]
        if not self._app_dir or "/" in name or name.startswith("."):
            return None
        full = os.path.join(self._app_dir, name)
        return full if os.path.isfile(full) else None

    def _route(self, path):
        app_file = self._app_file(path)
        if app_file:
            kind = APP_FILE_TYPES.get(os.path.splitext(app_file)[1], "application/octet-stream")
            return lambda c, r: self._static(c, kind, pathlib.Path(app_file).read_bytes())
        fixed = {
            "/api/identidade": self._identity,
            "/": lambda c, r: self._static(c, "text/html; charset=utf-8", APP_HTML),
            "/app.js": lambda c, r: self._static(c, "text/javascript; charset=utf-8", APP_JS),
            "/style.css": lambda c, r: self._static(c, "text/css; charset=utf-8", APP_CSS),
            "/api/ping": lambda c, r: self._static(c, "text/plain; charset=utf-8", b"pong"),
            "/api/echo": self._echo,
            "/no-content-type": lambda c, r: c.respond(200, [], b"sem tipo") or True,
            "/redirect": self._redirect,
            "/slow": self._slow,
            "/truncated": self._truncated,
            "/tls-truncated": self._tls_truncated,
            "/invalid-utf8": lambda c, r: self._static(c, "text/plain; charset=utf-8",
                                                       INVALID_UTF8_BODY),
            "/large": self._large,
        }
        if path in fixed:
            return fixed[path]
        if path.startswith("/api/status/"):
            return self._status
        if path.startswith("/enc/"):
            return self._encoded
        return self._not_found

    @staticmethod
    def _static(conn, content_type, body):
        conn.respond(200, [("Content-Type", content_type)], body)
        return True

    @staticmethod
    def _not_found(conn, req):
        conn.respond(404, [("Content-Type", "application/json; charset=utf-8")],
                     json.dumps({"erro": "não encontrado", "caminho": req.path},
                                ensure_ascii=False).encode())
        return True

    @staticmethod
    def _echo(conn, req):
        body = json.dumps({
            "method": req.method,
            "target": req.target,
            "headers": req.headers,
            "body": req.body.decode("utf-8", "replace"),
            "body_base64": base64.b64encode(req.body).decode(),
            "body_length": len(req.body),
        }, ensure_ascii=False).encode()
        conn.respond(200, [("Content-Type", "application/json; charset=utf-8")], body)
        return True

    def _status(self, conn, req):
        code = req.path[len("/api/status/"):]
        if not code.isdigit() or not 200 <= int(code) <= 599:
            return self._not_found(conn, req)
        headers = [("Content-Type", req.param("type", "application/json; charset=utf-8"))]
        for h in req.params().get("header", []):
            name, _, value = h.partition(":")
            headers.append((name.strip(), value.strip()))
        body = req.param("body")
        body = json.dumps({"status": int(code)}).encode() if body is None else body.encode()
        conn.respond(int(code), headers, body)
        return True

    def _encoded(self, conn, req):
        kind = req.path[len("/enc/"):]
        size = req.param("bytes")
        text = ENCODED_TEXT if size is None else pattern(min(int(size), MAX_LARGE_BYTES))
        content_type = ("text/plain; charset=utf-8" if size is None
                        else "application/octet-stream")
        compressed = _brotli(text)
        answers = {
            "br": ("br", compressed),
            "br-spaced": (" BR ", compressed),
            "gzip": ("gzip", gzip.compress(text)),
            "br-truncated": ("br", compressed[:len(compressed) * 2 // 3]),
            "br-garbage": ("br", b"\xff\xfe not brotli \x00" * 16),
        }
        if kind not in answers:
            return self._not_found(conn, req)
        encoding, body = answers[kind]
        conn.respond(200, [("Content-Type", content_type), ("Content-Encoding", encoding)], body)
        return True

    @staticmethod
    def _redirect(conn, req):
        code = int(req.param("code", "302"))
        conn.respond(code, [("Location", req.param("to", "/api/ping")),
                            ("Content-Type", "text/plain; charset=utf-8")], b"redirecionado")
        return True

    def _slow(self, conn, req):
        before = float(req.param("before", "0"))
        gap = float(req.param("gap", "0"))
        chunks = max(1, min(int(req.param("chunks", "1")), 1000))
        chunked = req.param("chunked") == "1"
        pieces = [f"parte {i}\n".encode() for i in range(chunks)]
        if not self._wait(before):
            return False
        headers = [("Content-Type", "text/plain; charset=utf-8")]
        headers.append(("Transfer-Encoding", "chunked") if chunked
                       else ("Content-Length", str(sum(map(len, pieces)))))
        conn.send_head(200, headers)
        for i, piece in enumerate(pieces):
            if i and not self._wait(gap):
                return False
            conn.write(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
        if chunked:
            conn.write(b"0\r\n\r\n")
        return True

    @staticmethod
    def _truncated(conn, req):
        length = int(req.param("length", "1000"))
        sent = min(int(req.param("sent", "100")), max(length - 1, 0))
        conn.send_head(200, [("Content-Type", "text/plain; charset=utf-8"),
                             ("Content-Length", str(length))])
        conn.write(pattern(sent))
        if req.param("reset") == "1":
            _reset(conn.tls)
        return False  # the connection ends here, without a close notification

    @staticmethod
    def _tls_truncated(conn, req):
        sent = max(0, min(int(req.param("sent", "100")), 16383))
        conn.send_head(200, [("Content-Type", "text/plain; charset=utf-8"), ("Content-Length", "1000")])
        # Past the TLS layer: an application-data record announcing 16 KiB, cut short.
        socket.socket.sendall(conn.tls, b"\x17\x03\x03\x40\x00" + os.urandom(sent))
        return False

    def _large(self, conn, req):
        size = int(req.param("bytes") or int(req.param("mib", "1")) * 1024 * 1024)
        size = min(size, MAX_LARGE_BYTES)
        chunked = req.param("chunked") == "1"
        headers = [("Content-Type", "application/octet-stream")]
        headers.append(("Transfer-Encoding", "chunked") if chunked
                       else ("Content-Length", str(size)))
        conn.send_head(200, headers)
        left = size
        while left > 0 and not self._stop.is_set():
            block = BLOCK[:min(left, len(BLOCK))]
            conn.write(b"%x\r\n%s\r\n" % (len(block), block) if chunked else block)
            left -= len(block)
        if chunked:
            conn.write(b"0\r\n\r\n")
        return left == 0

    # --- connections -----------------------------------------------------------

    def _wait(self, seconds):
        """Sleeps up to MAX_DELAY; False when the server is stopping."""
        return not self._stop.wait(min(max(seconds, 0.0), MAX_DELAY))

    def _serve(self, raw, peer, local):
        conn_id = next(self._ids)
        base = {"connection": conn_id, "client": f"{peer[0]}:{peer[1]}",
                "listener": f"{local[0]}:{local[1]}"}
        tls = None
        try:
            raw.settimeout(HANDSHAKE_TIMEOUT)
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self.handshake_delay and not self._wait(self.handshake_delay):
                return
            if self.handshake_fault:
                self._break_handshake(raw, base)
                return
            tls = self._context.wrap_socket(raw, server_side=True, do_handshake_on_connect=False)
            with self._active_lock:
                self._active.add(tls)
            try:
                tls.do_handshake()
            except (ssl.SSLError, OSError) as e:
                self._log({"event": "handshake_failed", **base, "error": str(e)})
                return
            self._log({"event": "handshake", **base, "tls_version": tls.version(),
                       "cipher": tls.cipher()[0], "alpn": tls.selected_alpn_protocol()})
            tls.settimeout(IDLE_TIMEOUT)
            rfile = tls.makefile("rb", buffering=65536)
            for _ in range(MAX_REQUESTS_PER_CONNECTION):
                if self._stop.is_set() or not self._one_request(tls, rfile, base):
                    break
        except (OSError, ValueError):
            pass  # the peer went away or the server is stopping
        finally:
            with self._active_lock:
                self._active.discard(tls)
            for s in (tls, raw):
                try:
                    if s is not None:
                        s.close()
                except OSError:
                    pass

    def _break_handshake(self, raw, base):
        try:
            hello = raw.recv(16384)
        except OSError:
            hello = b""
        self._log({"event": "handshake_failed", **base, "error": f"fault {self.handshake_fault}",
                   "hello_length": len(hello)})
        if not hello:
            return
        if self.handshake_fault == "reset":
            _reset(raw)
        elif self.handshake_fault == "truncated-record":
            raw.sendall(b"\x16\x03\x03\x40\x00" + b"\x02" + os.urandom(63))
        elif self.handshake_fault == "trickle":
            self._trickle(raw, base)
        else:
            self._wait(HANDSHAKE_TIMEOUT)

    def _trickle(self, raw, base):
        """Never completes the record; ends when the client goes or the server stops."""
        started, sent = time.monotonic(), 0
        try:
            raw.sendall(b"\x16\x03\x03\x40\x00")
            while sent < 0x4000 - 1 and self._wait(TRICKLE_INTERVAL):
                raw.sendall(b"\x02" if sent == 0 else b"\x00")
                sent += 1
        except OSError:
            pass
        # Up to two intervals after the client closed: the first byte after it still leaves.
        self._log({"event": "trickle_ended", **base, "bytes": sent,
                   "seconds": round(time.monotonic() - started, 3)})

    def _one_request(self, tls, rfile, base):
        conn = _Connection(tls, head_only=False)
        try:
            req = read_request(rfile)
            if req is None:
                return False
            if (req.header("Expect") or "").lower() == "100-continue":
                tls.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            req.body = read_body(rfile, req)
        except BadRequest as e:
            conn.respond(400, [("Connection", "close")], str(e).encode())
            return False
        self._log({"event": "request", **base, "method": req.method, "target": req.target,
                   "version": req.version, "headers": req.headers, "body_length": len(req.body),
                   "body_base64": base64.b64encode(req.body[:LOGGED_BODY_BYTES]).decode()})
        conn.head_only = req.method == "HEAD"
        keep = req.keep_alive()
        try:
            handled = self._route(req.path)(_KeepAlive(conn, keep), req)
        except (ValueError, OverflowError):
            conn.respond(400, [("Connection", "close")], b"bad query")
            return False
        return bool(handled) and keep

    # --- lifecycle -------------------------------------------------------------

    def _log(self, record):
        record = {"time": round(time.time(), 6), **record}
        with self._log_lock:
            self._records.append(record)
            if self._log_file:
                self._log_file.write(json.dumps(record, ensure_ascii=False) + "\n")
                self._log_file.flush()

    def records(self, event="request"):
        """Log records of one event kind ("request", "handshake", "handshake_failed")."""
        with self._log_lock:
            return [r for r in self._records if event is None or r["event"] == event]

    def _accept_loop(self, sock, local, deadline):
        while not self._stop.is_set():
            if time.monotonic() > deadline:
                self._stop.set()
                break
            try:
                raw, peer = sock.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            with self._active_lock:
                busy = len(self._active) >= MAX_CONNECTIONS
            if busy:
                raw.close()
                continue
            t = threading.Thread(target=self._serve, args=(raw, peer, local), daemon=True)
            t.start()

    def start(self):
        if self._log_path:
            self._log_file = open(self._log_path, "a", encoding="utf-8")
        deadline = time.monotonic() + self._lifetime
        for host, port in self._listen:
            sock = socket.create_server((host, port), backlog=128)
            sock.settimeout(0.25)
            self._sockets.append(sock)
            self.addresses.append(sock.getsockname()[:2])
        for sock, local in zip(self._sockets, self.addresses):
            t = threading.Thread(target=self._accept_loop, args=(sock, local, deadline), daemon=True)
            t.start()
            self._threads.append(t)
        return self

    @property
    def ports(self):
        return [port for _, port in self.addresses]

    def wait(self, timeout):
        """Blocks until the server is asked to stop or its lifetime ends."""
        return self._stop.wait(timeout)

    def request_stop(self):
        self._stop.set()

    def stop(self):
        self._stop.set()
        for sock in self._sockets:
            try:
                sock.shutdown(socket.SHUT_RDWR)  # wakes accept() on Linux
            except OSError:
                pass
        for t in self._threads:
            t.join(timeout=2)
        for sock in self._sockets:
            sock.close()
        with self._active_lock:
            active = list(self._active)
        for tls in active:
            try:
                socket.socket.shutdown(tls, socket.SHUT_RDWR)  # wakes a blocked reader
            except OSError:
                pass
        with self._log_lock:
            if self._log_file:
                self._log_file.close()
                self._log_file = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def _reset(sock):
    """Closes with a TCP reset: no FIN, no close notification."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    sock.close()


class _KeepAlive:
    """Adds "Connection: close" to the answer of a request that ends its connection."""

    def __init__(self, conn, keep):
        self._conn = conn
        self._keep = keep
        self.tls = conn.tls

    def _extra(self, headers):
        return list(headers) if self._keep else list(headers) + [("Connection", "close")]

    def send_head(self, status, headers):
        self._conn.send_head(status, self._extra(headers))

    def respond(self, status, headers, body=b""):
        self._conn.respond(status, self._extra(headers), body)

    def write(self, data):
        self._conn.write(data)


_brotli_cache = {}
_brotli_lock = threading.Lock()


def _brotli(data):
    digest = hashlib.sha256(data).digest()
    with _brotli_lock:
        if digest not in _brotli_cache:
            if len(_brotli_cache) > 8:
                _brotli_cache.clear()
            _brotli_cache[digest] = brotli.compress(data, quality=5)
        return _brotli_cache[digest]


def _address(text):
    host, sep, port = text.rpartition(":")
    if not sep or not host or not port.isdigit() or int(port) > 65535:
        raise argparse.ArgumentTypeError(f"expected HOST:PORT, got {text!r}")
    return host, int(port)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Restaurant server for tests.")
    parser.add_argument("--listen", type=_address, action="append",
                        help="HOST:PORT to listen on (repeatable; port 0 picks one); "
                             "default 127.0.0.1:0")
    parser.add_argument("--cert", required=True, help="server certificate (PEM)")
    parser.add_argument("--key", required=True, help="its private key (PEM)")
    parser.add_argument("--chain", help="certificates sent after the server's own (PEM)")
    parser.add_argument("--identity-key", help="P-256 identity key (PEM); default: a fresh one")
    parser.add_argument("--identity-mode", choices=IDENTITY_MODES, default="good")
    parser.add_argument("--label", default=DEFAULT_LABEL,
                        help="the 14 characters before the line feed of the signed message")
    parser.add_argument("--identity-delay", type=float, default=0.0)
    parser.add_argument("--handshake-delay", type=float, default=0.0)
    parser.add_argument("--handshake-fault", choices=HANDSHAKE_FAULTS,
                        help="break every handshake this way (see HANDSHAKE_FAULTS)")
    parser.add_argument("--tls-min", choices=sorted(_TLS_VERSIONS), default="1.2")
    parser.add_argument("--tls-max", choices=sorted(_TLS_VERSIONS), default="1.3")
    parser.add_argument("--log", help="append JSON lines of handshakes and requests here")
    parser.add_argument("--ready-file", help="write the bound addresses here once listening")
    parser.add_argument("--app-dir", help="serve this folder's files as the web application")
    parser.add_argument("--lifetime", type=float, default=900.0,
                        help="seconds after which the server stops by itself")
    args = parser.parse_args(argv)
    try:
        server = RestaurantServer(
            cert=args.cert, key=args.key, chain=args.chain, identity_key=args.identity_key,
            identity_mode=args.identity_mode, label=args.label,
            listen=args.listen or [("127.0.0.1", 0)], log_path=args.log,
            tls_min=args.tls_min, tls_max=args.tls_max, handshake_delay=args.handshake_delay,
            identity_delay=args.identity_delay, lifetime=args.lifetime, app_dir=args.app_dir,
            handshake_fault=args.handshake_fault)
        server.start()
    except (OSError, ValueError, ssl.SSLError) as e:
        print(f"restaurant_server: {e}", file=sys.stderr)
        return 1
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: server.request_stop())
    if args.ready_file:
        ready = {
            "pid": os.getpid(),
            "listen": [f"{h}:{p}" for h, p in server.addresses],
            "ports": server.ports,
            "identity": {"mode": server.identity_mode, "spki_hex": server.identity_spki().hex(),
                         "fingerprint": server.identity_fingerprint()},
        }
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(ready, f)
        os.replace(tmp, args.ready_file)
    server.wait(args.lifetime + 1.0)  # a signal, or the accept loops at the end of the lifetime
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())

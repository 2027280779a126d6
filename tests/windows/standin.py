"""The test's end of the stand-in WebView2Loader.dll (tests/windows/webview2_standin):
it listens on 127.0.0.1 for the stand-in's connection, keeps every call the host
made, and raises events in the host (the protocol is at the top of loader.cpp).

    with StandIn(make_socket) as standin:       # make_socket: a listening socket where the host runs
        host = standin.start(popen, prefix, exe, env)   # the host under Wine, told the port
        standin.connected(timeout=60)
        standin.wait_call("CoreWebView2.Navigate", uri="https://…")
        standin.command("WebResourceRequested", uri="https://…")   # -> the host's answer

Every wait is bounded by its timeout.
"""
import base64
import json
import os
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTBED = os.path.join(HERE, "..", "..", "testbed")
sys.path.insert(0, TESTBED)
import wine  # noqa: E402

PYTHON = "/usr/bin/python3"


def loopback_listener():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    return s


class StandInError(AssertionError):
    pass


class StandIn:
    def __init__(self, make_listener=loopback_listener):
        """make_listener() returns a listening socket in the host's network namespace."""
        self.listener = make_listener()
        self.port = self.listener.getsockname()[1]
        self.records, self.replies, self.hello = [], {}, None
        self.closed = False
        self.cond = threading.Condition()
        self.conn = None
        self.next_id = 0
        self.host = None
        threading.Thread(target=self._serve, daemon=True).start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _serve(self):
        try:
            self.listener.settimeout(300)
            conn, _ = self.listener.accept()
        except OSError:
            return
        with self.cond:
            self.conn = conn
            self.cond.notify_all()
        buffer = b""
        while True:
            try:
                chunk = conn.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            buffer += chunk
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                message = json.loads(line)
                with self.cond:
                    if "hello" in message:
                        self.hello = message
                    elif "reply" in message:
                        self.replies[message["reply"]] = message
                    self.records.append(message)
                    self.cond.notify_all()
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def _wait(self, what, check, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                value = check()
                if value is not None:
                    return value
                left = deadline - time.monotonic()
                if left <= 0 or (self.closed and check() is None):
                    state = "the host's connection ended" if self.closed else f"timed out after {timeout} s"
                    raise StandInError(f"{state} waiting for {what}; last records: {self.tail()}")
                self.cond.wait(min(left, 0.5))

    def tail(self, n=8):
        return [json.dumps(r, ensure_ascii=False)[:300] for r in self.records[-n:]]

    # -- the host under Wine -------------------------------------------------------

    def start(self, popen, prefix, exe, args=(), env=None, timeout=240, output=None):
        """Starts exe under Wine in `prefix` through testbed/wine.py (which stops the
        prefix's server before and after), with `popen` (subprocess.Popen, or a
        network's client_popen), and returns the Popen of wine.py."""
        environment = {**os.environ, **(env or {}), "OLVIO_STANDIN_PORT": str(self.port)}
        argv = [PYTHON, os.path.join(TESTBED, "wine.py"), "run", "--prefix", prefix, "--timeout", str(timeout),
                "--", exe, *args]
        self.host = popen(argv, env=environment, stdout=output or subprocess.DEVNULL, stderr=subprocess.STDOUT)
        return self.host

    def connected(self, timeout=90):
        self._wait("the stand-in's connection", lambda: self.hello, timeout)
        return self.hello

    def close(self):
        try:
            self.listener.close()
        except OSError:
            pass
        if self.conn:
            try:
                self.conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.conn.close()

    # -- records ---------------------------------------------------------------------

    def calls(self, name=None, **args):
        """The recorded calls named `name` (all without it) whose args hold `args`."""
        with self.cond:
            return [r for r in self.records if "call" in r and (name is None or r["call"] == name)
                    and all(r["args"].get(k) == v for k, v in args.items())]

    def wait_call(self, name, timeout=30, after=0, match=None, **args):
        """The first call named `name` (from record index `after` on) whose args hold
        `args` and that `match(record)` accepts."""
        def find():
            for r in self.records[after:]:
                if r.get("call") == name and all(r["args"].get(k) == v for k, v in args.items()) \
                        and (match is None or match(r)):
                    return r
            return None
        return self._wait(f"a call {name} {args or ''}", find, timeout)

    def mark(self):
        """An index into the records, for waits on what comes after it."""
        with self.cond:
            return len(self.records)

    def since(self, mark, name=None):
        with self.cond:
            return [r for r in self.records[mark:] if "call" in r and (name is None or r["call"] == name)]

    def wait_auto(self, event, uri, timeout=30, after=0):
        """The report of an event the stand-in raised itself after a Navigate."""
        def find():
            for r in self.records[after:]:
                if r.get("auto") and r.get("event") == event and r.get("uri") == uri:
                    return r
            return None
        return self._wait(f"the stand-in's own {event} for {uri}", find, timeout)

    # -- commands --------------------------------------------------------------------

    def send(self, cmd, **fields):
        """Sends a command; returns its id without waiting."""
        self._wait("the stand-in's connection", lambda: self.conn, 60)
        with self.cond:
            self.next_id += 1
            ident = self.next_id
        self.conn.sendall((json.dumps({"id": ident, "cmd": cmd, **fields}) + "\n").encode())
        return ident

    def reply(self, ident, timeout=30):
        return self._wait(f"the reply to command {ident}", lambda: self.replies.get(ident), timeout)

    def command(self, cmd, timeout=30, **fields):
        """Sends a command and returns the stand-in's reply."""
        reply = self.reply(self.send(cmd, **fields), timeout)
        if "error" in reply:
            raise StandInError(f"{cmd}: {reply['error']}")
        return reply


def body(reply):
    """The body bytes of a WebResourceRequested reply (None without a stream)."""
    return None if reply.get("body_base64") is None else base64.b64decode(reply["body_base64"])


def header_values(reply, name):
    return [v for n, v in reply.get("headers", []) if n.lower() == name.lower()]

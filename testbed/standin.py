"""The test's end of the stand-in WebView2Loader.dll (testbed/webview2_standin):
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
import re
import socket
import subprocess
import threading
import time

import wine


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
        self.records, self.replies, self.hello, self.hellos = [], {}, None, []
        self.closed = False
        self.cond = threading.Condition()
        self.conn, self.conns = None, []
        self.next_id = 0
        self.host = None
        threading.Thread(target=self._serve, daemon=True).start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _serve(self):
        # One connection per host process: a host that starts another one (the
        # restart into an update) passes its environment, and so the port, on.
        while True:
            try:
                self.listener.settimeout(300)
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.cond:
                self.conn = conn
                self.conns.append(conn)
                self.closed = False
                self.cond.notify_all()
            self._read(conn, len(self.conns))
            with self.cond:
                self.closed = True
                self.cond.notify_all()

    def _read(self, conn, number):
        buffer = b""
        while True:
            try:
                chunk = conn.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                return
            buffer += chunk
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                message = json.loads(line)
                message["connection"] = number
                with self.cond:
                    if "hello" in message:
                        message["received"] = time.monotonic()
                        self.hello = message
                        self.hellos.append(message)
                    elif "reply" in message:
                        self.replies[message["reply"]] = message
                    self.records.append(message)
                    self.cond.notify_all()

    def _wait(self, what, check, timeout, across_connections=False):
        """check() under the lock until it is not None; an ended connection ends the
        wait too, unless the host is expected to come back in a new process."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                value = check()
                if value is not None:
                    return value
                left = deadline - time.monotonic()
                if left <= 0 or (self.closed and not across_connections):
                    state = "the host's connection ended" if self.closed else f"timed out after {timeout} s"
                    raise StandInError(f"{state} waiting for {what}; last records: {self.tail()}")
                self.cond.wait(min(left, 0.5))

    def tail(self, n=8):
        return [json.dumps(r, ensure_ascii=False)[:300] for r in self.records[-n:]]

    # -- the host under Wine -------------------------------------------------------

    def start(self, popen, prefix, exe, args=(), env=None, timeout=240, output=None, leave_server=False):
        """Starts exe under Wine in `prefix` through testbed/wine.py (which stops the
        prefix's server before, and after unless leave_server: then a process the
        host starts outlives it, and the caller stops the server), with `popen`
        (subprocess.Popen, or a network's client_popen), and returns the Popen of
        wine.py, which ends with the host's exit status."""
        environment = {**os.environ, **(env or {}), "OLVIO_STANDIN_PORT": str(self.port)}
        argv = wine.run_argv(prefix, [exe, *args], timeout=timeout, leave_server=leave_server)
        self.host = popen(argv, env=environment, stdout=output or subprocess.DEVNULL, stderr=subprocess.STDOUT)
        return self.host

    def connected(self, timeout=90, count=1):
        """The hello of the count-th host process to load the stand-in."""
        self._wait(f"the stand-in's connection number {count}",
                   lambda: self.hellos[count - 1] if len(self.hellos) >= count else None, timeout,
                   across_connections=True)
        return self.hellos[count - 1]

    def close(self):
        try:
            self.listener.close()
        except OSError:
            pass
        for conn in self.conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()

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


# -- the page ----------------------------------------------------------------------
# The stand-in runs no JavaScript: the test plays the page. It posts what the bridge
# script (assets/bridge.js) and the loading page would post, from the top document
# the stand-in shows, and reads what the client evaluates in it.

APP = "https://olvio.localhost/"
FIRST = APP + "__olvio/inicio"
# What the shell hands to the desktop's default handler, as the stand-in records it.
OPENERS = ("shell32.ShellExecuteW", "shell32.ShellExecuteExW")
# The client's poll while the window is in the background (not the page's doing).
BACKGROUND_POLL = "window.__olvioBgPoll&&window.__olvioBgPoll()"


def opened(s, mark=0):
    """What the client handed to the default handler since `mark`, in order."""
    return [r["args"]["file"] for r in s.since(mark) if r["call"] in OPENERS]


def scripts(s, mark=0):
    """The scripts the client evaluated since `mark`, without the background polls
    (the window may lose the focus at any time)."""
    return [r["args"]["script"] for r in s.since(mark, "CoreWebView2.ExecuteScript")
            if r["args"]["script"] != BACKGROUND_POLL]


def script_calls(script):
    """The client's callbacks into the page in one script, `window.F&&F(…)` joined by
    ";", as [(F, [arguments as Python values])], or None for any other script."""
    decoder, calls, at = json.JSONDecoder(), [], 0
    while True:
        match = CALLBACK.match(script, at)
        if not match or match.group(1) != match.group(2):
            return None
        at, args = match.end(), []
        while script[at:at + 1] != ")":
            try:
                value, at = decoder.raw_decode(script, at)
            except ValueError:
                return None
            args.append(value)
            if script[at:at + 1] == ",":
                at += 1
        calls.append((match.group(1), args))
        at += 1
        if at == len(script):
            return calls
        if script[at] != ";":
            return None
        at += 1


CALLBACK = re.compile(r"window\.(__olvio\w+)&&(__olvio\w+)\(")


def script_call(script, function):
    """The arguments of the first call of `function` in a script of callbacks."""
    return next((args for name, args in script_calls(script) or () if name == function), None)


class Page:
    """The top document as the test plays it, on the stand-in `s`."""

    def __init__(self, s):
        self.s = s
        self.uri = None

    def navigated(self, uri, timeout=60, after=0):
        """Waits for the client's Navigate to `uri` and the document's request that
        the stand-in raised for it, then ends that navigation as a browser would;
        returns the client's answer to the request."""
        self.s.wait_call("CoreWebView2.Navigate", uri=uri, timeout=timeout, after=after)
        answer = self.s.wait_auto("WebResourceRequested", uri, timeout=timeout, after=after)
        self.loaded(uri)
        return answer

    def loaded(self, uri):
        self.s.command("NavigationCompleted", uri=uri, success=True)
        self.uri = uri

    def post(self, message, source=None):
        """window.ipc.postMessage(JSON.stringify(message)) from the page."""
        text = message if isinstance(message, str) else json.dumps(message, ensure_ascii=False)
        return self.s.command("WebMessageReceived", source=source or self.uri, text=text)

    def resource(self, path, context="other", timeout=40):
        """A subresource of the app origin, as the page would load it."""
        return self.s.command("WebResourceRequested", uri=APP.rstrip("/") + path, context=context, timeout=timeout)

    def wait_script(self, function, after=0, timeout=30, match=None):
        """The arguments of the first call of the page's `function` the client ran
        since `after` (and that match(args) accepts)."""
        def check(r):
            args = script_call(r["args"]["script"], function)
            return args is not None and (match is None or match(args))
        record = self.s.wait_call("CoreWebView2.ExecuteScript", timeout=timeout, after=after, match=check)
        return script_call(record["args"]["script"], function)

    # The bridge's messages (assets/bridge.js) and the loading page's.
    def ready(self):
        return self.post({"t": "ready"})

    def http(self, ident, method, path, headers=None, body=None):
        return self.post({"t": "http", "id": ident, "method": method, "path": path, "headers": headers or {},
                          "body": body})

    def notify_call(self, text):
        return self.post({"t": "notifyCall", "text": text})

    def save_file(self, name, mime, data):
        """A blob download: the bytes as the FileReader's data URL."""
        url = f"data:{mime};base64," + base64.b64encode(data).decode()
        return self.post({"t": "saveFile", "name": name, "mime": mime, "data": url})

    def set_theme(self, dark):
        return self.post({"t": "setTheme", "dark": bool(dark)})

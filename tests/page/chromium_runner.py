#!/usr/bin/env python3
"""Runs the page tests (cases.js) in Debian's headless Chromium.

Serves harness.html and cases.js from --www, the configured loading page as
/inicio.html and the bridge script as /bridge.js from one local HTTP origin
(127.0.0.1, a free port), opens /harness.html?contact=... in headless
Chromium and waits, at most --timeout seconds, for the harness to POST its
report to /report. Prints the report; exits 0 when every case passed, 1 on
any failure or time-out, 77 (ctest SKIP_RETURN_CODE) when there is no
Chromium. Standard library only.
"""

import argparse
import http.server
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import urllib.parse

SKIP = 77


def find_chromium(explicit):
    if explicit:
        return explicit if os.access(explicit, os.X_OK) else None
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


class Site:
    """The files served, by path, and the report once it arrives."""

    def __init__(self, args):
        self.routes = {
            "/harness.html": (os.path.join(args.www, "harness.html"), "text/html; charset=utf-8"),
            "/cases.js": (os.path.join(args.www, "cases.js"), "text/javascript; charset=utf-8"),
            "/inicio.html": (args.page, "text/html; charset=utf-8"),
            "/bridge.js": (args.bridge, "text/javascript; charset=utf-8"),
        }
        self.report = None
        self.arrived = threading.Event()


def make_handler(site):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, fmt, *args):
            pass

        def send(self, status, body, content_type):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            path = urllib.parse.urlsplit(self.path).path
            route = site.routes.get(path)
            if route is None:
                self.send(404, b"not found\n", "text/plain")
                return
            try:
                with open(route[0], "rb") as f:
                    body = f.read()
            except OSError as error:
                self.send(500, str(error).encode(), "text/plain")
                return
            self.send(200, body, route[1])

        def do_POST(self):
            path = urllib.parse.urlsplit(self.path).path
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length)
            if path != "/report":
                self.send(404, b"not found\n", "text/plain")
                return
            site.report = body.decode("utf-8", "replace")
            site.arrived.set()
            self.send(204, b"", "text/plain")

    return Handler


def stop(process):
    """Ends the Chromium process group this script started."""
    if process.poll() is not None:
        return
    try:
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(timeout=5)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--www", required=True, help="folder holding harness.html and cases.js")
    parser.add_argument("--page", required=True, help="the configured loading page")
    parser.add_argument("--bridge", required=True, help="the bridge script (placeholder in place)")
    parser.add_argument("--contact", required=True, help="the support contact the page must show")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds to wait for the report")
    parser.add_argument("--chromium", help="Chromium executable (default: chromium from PATH)")
    args = parser.parse_args()

    chromium = find_chromium(args.chromium)
    if chromium is None:
        print("SKIP: chromium not found")
        return SKIP

    site = Site(args)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(site))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    url = "http://127.0.0.1:%d/harness.html?%s" % (
        port, urllib.parse.urlencode({"contact": args.contact}))

    with tempfile.TemporaryDirectory(prefix="olvio-page-chromium-") as profile:
        log_path = os.path.join(profile, "chromium.log")
        command = [
            chromium,
            "--headless",
            "--disable-gpu",
            "--no-first-run",
            "--no-default-browser-check",
            "--disable-extensions",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--disable-default-apps",
            "--mute-audio",
            "--window-size=1280,1024",
            "--enable-logging=stderr",
            "--log-level=0",
            "--user-data-dir=" + os.path.join(profile, "user-data"),
            "--disable-quic",
            url,
        ]
        # Chromium refuses to start as root with its sandbox; users never run as root.
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            command.insert(2, "--no-sandbox")
        env = dict(os.environ)
        env["HOME"] = profile
        with open(log_path, "wb") as log:
            process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT,
                                       stdin=subprocess.DEVNULL, env=env,
                                       start_new_session=True)
            try:
                arrived = site.arrived.wait(args.timeout)
            finally:
                stop(process)
                server.shutdown()
        with open(log_path, "rb") as log:
            chromium_log = log.read().decode("utf-8", "replace")

    print("page tests in %s" % chromium)
    if not arrived:
        print("not ok - no report from the harness within %g s" % args.timeout)
        print("--- chromium output (last lines) ---")
        print("\n".join(chromium_log.splitlines()[-40:]))
        return 1

    report = site.report
    sys.stdout.write(report)
    lines = report.splitlines()
    failed = [line for line in lines if line.startswith("not ok")]
    done = [line for line in lines if line.startswith("# done:")]
    if failed or not done or not done[-1].endswith(" 0 failed"):
        console = [line for line in chromium_log.splitlines() if "CONSOLE" in line]
        if console:
            print("--- console messages ---")
            print("\n".join(console[-40:]))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The Windows client's journeys under Wine, end to end: the test-network build in
the simulated restaurant network's client namespace, on an Xvfb display, with the
stand-in WebView2Loader.dll beside it (webview2_standin/), the tests' own WinRT
toast classes registered in the prefix (toast_standin/), the restaurant-server
simulator serving the demo application and the cloud simulator as its cloud. The
stand-in runs no JavaScript, so the test plays the page (standin.Page): it answers
nothing itself, posts what the loading page and the bridge script would post, and
reads what the client runs in the page.

/usr/bin/python3 tests/e2e/windows/journey_test.py --prefix WINEPREFIX --client TESTNET_CLIENT.exe
    --next-client NEXT.exe --next-version 1.0.12 --standin WebView2Loader.dll
    --toast olvio_toast_standin.dll --pki PKI_DIR --cloud-ca FILE
    --loading-page inicio.html --artifacts DIR [unittest arguments]

found: the loading page, discovery finding the server at .150, the server's pages
       through the proxy, the HTTP bridge, a blob download into the Wine user's
       Downloads folder, a call notification while unfocused (the toast through
       WinRT, the taskbar flash), the dark theme across a restart, and an update
       the cloud publishes that installs by the two renames, shows the banner, and
       whose "restart" comes up in the new build.
typed: nothing to find; the failure card's lines; an invalid and then a typed
       address that connects.
reconnect (class WindowsReconnect): the server at .150 stops: a bridge call gets
       status 0 and the lost banner comes within its bound; back at .150 it goes, and
       the page is left alone; a host with another key at .150 is never accepted; the
       server at .151 with the same key is found and the page reloads from it; a
       reload while the server is away gets the reconnecting page, and the window goes
       back to the address once the server answers.

Needs root (namespaces); exits 77 without it.
"""
import argparse
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import codesign
import network
import standin
import wine
from discovery_network import LAN, NOT_FOUND
from journey_servers import NOT_FOUND_LINES, JourneyServers
from standin import APP, FIRST
from waits import wait_for
from wine_user import POWERSHELL_APP_ID, PrefixUser

ARGS = None
SERVER = f"{LAN}.150"
TYPED = "198.51.100.7"  # behind the router: no stage looks there
EXE = "olvio-garcom.exe"
LIGHT, DARK = "FFF6F3EE", "FF161412"  # the background the environment is created under
DOWNLOAD_NAME = "relatorio-mesa-7.csv"
DOWNLOAD_BYTES = "mesa;item;valor\n7;Feijoada;59,90\n7;Guaraná;8,00\n".encode()
CALL_TEXT = "Mesa 7 chamou o garçom"
QUIET = 2.0  # how long a check waits for something that must not happen


def toast_xml(text):
    """The toast the client builds for `text` (no markup in these texts)."""
    return ('<toast><visual><binding template="ToastGeneric"><text>Olvio</text><text>' + text +
            '</text></binding></visual><audio silent="true"/></toast>')


def signed_standin(net):
    """The stand-in as the test-network client takes its loader: signed, its root
    trusted in the prefix (once; the prefix keeps it), in LOADER_DIR."""
    global SIGNED_STANDIN
    if SIGNED_STANDIN is None:
        SIGNED_STANDIN = codesign.test_network_loader(ARGS.standin, pathlib.Path(LOADER_DIR), ARGS.prefix, ARGS.trust,
                                                      popen=net.client_popen)
    return SIGNED_STANDIN


LOADER_DIR = SIGNED_STANDIN = None


def prefix_user(net, work):
    """What the journeys change in the shared prefix, and put back (PrefixUser); reg
    runs in the client namespace, the one wine.py takes."""
    def run(argv, **kwargs):
        return net.client_exec(wine.run_argv(ARGS.prefix, argv), **kwargs)
    return PrefixUser(ARGS.prefix, ARGS.toast, work, run=run)


class Journey:
    """The network, its servers, the display and the client's folder; clients
    started with the stand-in beside them."""

    def __init__(self):
        from xsession import XSession
        from attention_watch import Watcher

        self.work = pathlib.Path(tempfile.mkdtemp(prefix="olvio-jornada-"))
        self.net = network.RestaurantNetwork()
        self.x = self.standin = self.prefix = None
        self.net.start()
        try:
            self.servers = JourneyServers(self.net, ARGS.pki, self.work)
            self.manifest, self.app_dir = self.servers.manifest, self.servers.app_dir
            self.cloud = self.servers.start_cloud(ARGS.cloud_ca)
            self.prefix = prefix_user(self.net, self.work)
            # The client's own folder: an installed update replaces the file in it.
            self.bin = self.work / "bin"
            self.bin.mkdir()
            shutil.copy2(ARGS.client, self.bin / EXE)
            shutil.copy2(signed_standin(self.net), self.bin / "WebView2Loader.dll")
            self.x = XSession.for_namespaces()
            self.watcher = Watcher(self.x.x)
            self.other = self.x.decoy_window(1300, 0)
            self.standin = standin.StandIn(lambda: self.net.call_in(self.net.client_ns, standin.loopback_listener))
            stub_env, self.host_opened = wine.host_opener_stub(self.work / "host")
            self.env = {**stub_env, "DISPLAY": self.x.name,
                        "OLVIO_TEST_TOAST_LOG": wine.windows_path(self.prefix.toasts)}
            self.runs = 0
        except BaseException:
            self.close()
            raise

    def serve(self, host, identity="main", **options):
        return self.servers.serve(host, identity, **options)

    def start(self):
        """One client run, left running with its wineserver (a restart outlives the
        first process); returns the Popen of its wine.py, which ends with the first
        process's status."""
        self.runs += 1
        output = pathlib.Path(ARGS.artifacts) / f"cliente-{self.runs}.log"
        with open(output, "wb") as out:
            return self.standin.start(self.net.client_popen, ARGS.prefix, str(self.bin / EXE), env=self.env,
                                      output=out, leave_server=True)

    def focus(self, window_id):
        subprocess.run(["xdotool", "windowfocus", "--sync", str(window_id)], env=self.x.env(), check=True, timeout=20)

    def main_window(self):
        window = self.x.find_window("Olvio", timeout=30)
        assert window is not None, "no window titled Olvio"
        return window

    def attention_requests(self, window):
        time.sleep(0.5)  # Wine's requests, flushed already, reach the X server
        self.watcher.drain()
        return sum(1 for w in self.watcher.requests if w == window.id)

    def close_client(self, host=None):
        """Asks the window to close; the connection ends with the process."""
        self.x.request_close(self.main_window())
        wait_for("the client's end", lambda: self.standin.closed, 30)
        if host is not None:
            return host.wait(30)
        return None

    def close(self):
        wine.stop_server(ARGS.prefix)
        if self.standin:
            self.standin.close()
        if self.x:
            self.x.close()
        try:
            if self.prefix:
                self.prefix.close()
        finally:
            self.net.close()
            shutil.rmtree(self.work, ignore_errors=True)


class WindowsJourney(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        os.makedirs(ARGS.artifacts, exist_ok=True)

    def setUp(self):
        self.started = time.monotonic()

    def tearDown(self):
        print(f"{self.id()}: {time.monotonic() - self.started:.0f} s", file=sys.stderr)

    def answer_is(self, answer, status, body, content_type):
        self.assertEqual(answer.get("status"), status, answer.get("headers_text"))
        self.assertEqual(standin.body(answer), body)
        self.assertEqual(standin.header_values(answer, "Content-Type"), [content_type])
        self.assertTrue(answer["complete_ui"], "deferral completed off the UI thread")

    def loading_page(self, j, page, dark, after=0):
        """The first address, answered by the client, then "ready": the theme first."""
        answer = page.navigated(FIRST, after=after)
        self.answer_is(answer, 200, pathlib.Path(ARGS.loading_page).read_bytes(), "text/html; charset=utf-8")
        mark = j.standin.mark()
        page.ready()
        self.assertEqual(page.wait_script("__olvioTheme", after=mark), [dark])
        return mark

    def servers_page(self, j, page, server, address, after, seen):
        """Discovery accepts `address`; its page and resources come through the proxy,
        as the server's records after the first `seen` say too."""
        accepted = page.wait_script("__olvioStep", after=after, timeout=90,
                                    match=lambda args: args[0] == address)
        self.assertEqual(accepted, [address])
        answer = page.navigated(APP, timeout=40, after=after)
        self.answer_is(answer, 200, (j.app_dir / "index.html").read_bytes(), "text/html; charset=utf-8")
        for path, context, content_type in (("/app.js", "script", "text/javascript; charset=utf-8"),
                                            ("/style.css", "stylesheet", "text/css; charset=utf-8")):
            with self.subTest("a resource of the server's page through the proxy", path=path):
                self.answer_is(page.resource(path, context), 200, (j.app_dir / path.lstrip("/")).read_bytes(),
                               content_type)
        targets = [r["target"] for r in server.records("request")[seen:]]
        self.assertTrue(any(t.startswith("/api/identidade?desafio=") for t in targets), targets)
        for path in ("/", "/app.js", "/style.css"):
            self.assertIn(path, targets)

    def http_bridge(self, j, page, ident):
        mark = j.standin.mark()
        page.http(ident, "GET", "/api/ping")
        self.assertEqual(page.wait_script("__olvioHttpDone", after=mark), [ident, 200, "pong", None])

    def background_colour(self, j, count):
        """The default background the count-th process created its environment under."""
        created = j.standin.wait_call("loader.CreateCoreWebView2EnvironmentWithOptions", timeout=60,
                                      match=lambda r: r["connection"] == count)
        return created["args"]["variables"].get("WEBVIEW2_DEFAULT_BACKGROUND_COLOR", "").upper().removeprefix("0X")

    # -- found ------------------------------------------------------------------------

    def test_found(self):
        j = Journey()
        s = j.standin
        try:
            j.net.add_silent(f"{LAN}.3")  # stage 1 waits on it, so the loading page stays a moment
            server = j.serve(j.net.add_host(SERVER), identity_delay=0.5)
            original = (j.bin / EXE).read_bytes()
            seen = len(server.records("request"))
            first = j.start()
            s.connected()
            page = standin.Page(s)

            with self.subTest("1. the loading page, discovery finds the server at .150, its page through the proxy"):
                self.assertEqual(self.background_colour(j, 1), LIGHT)
                mark = self.loading_page(j, page, False)
                self.servers_page(j, page, server, SERVER, mark, seen)
                config = j.prefix.read_config()
                self.assertEqual(config, {"dark": False, "lastIp": SERVER, "org": j.manifest["org"],
                                          "servidorChave": j.manifest["identity_keys"]["main"]["fingerprint"]})
            window = j.main_window()

            with self.subTest("3. an http call is answered through __olvioHttpDone"):
                self.http_bridge(j, page, 7)

            with self.subTest("4. a blob download lands in the Wine user's Downloads folder"):
                page.save_file(DOWNLOAD_NAME, "text/csv", DOWNLOAD_BYTES)
                saved = j.prefix.downloads / DOWNLOAD_NAME
                wait_for("the saved file", lambda: saved.exists() and saved.read_bytes() == DOWNLOAD_BYTES, 15)
                self.assertEqual(os.listdir(j.prefix.downloads), [DOWNLOAD_NAME])
                shown = wait_for("the saved-file toast", j.prefix.toasts_shown, 15)
                where = j.prefix.downloads_path(DOWNLOAD_NAME)
                self.assertEqual([(t["app_id"], t["xml"]) for t in shown],
                                 [(POWERSHELL_APP_ID, toast_xml(f"Arquivo salvo em {where}"))])

            with self.subTest("5. a call notification only while unfocused: the toast through WinRT, the flash"):
                j.focus(window.id)
                mark = s.mark()
                before = len(j.prefix.toasts_shown())
                page.notify_call("Mesa 3 chamou o garçom")
                time.sleep(QUIET)
                self.assertEqual(len(j.prefix.toasts_shown()), before, "a toast while the window had the focus")
                self.assertEqual(j.attention_requests(window), 0)
                j.focus(j.other.id)
                # The client's own sign that it is in the background: its poll.
                s.wait_call("CoreWebView2.ExecuteScript", script=standin.BACKGROUND_POLL, after=mark, timeout=15)
                page.notify_call(CALL_TEXT)
                shown = wait_for("the call's toast", lambda: j.prefix.toasts_shown()[before:], 15)
                self.assertEqual([(t["app_id"], t["xml"]) for t in shown], [(POWERSHELL_APP_ID, toast_xml(CALL_TEXT))])
                wait_for("the taskbar flash", lambda: j.attention_requests(window) == 1, 10)
                time.sleep(QUIET)
                self.assertEqual(j.attention_requests(window), 1)
                self.assertEqual([t for t in j.prefix.toast_lines() if "call" in t], [])
                j.focus(window.id)

            with self.subTest("3. the theme message is remembered in cliente.json"):
                page.set_theme(True)
                wait_for("dark in cliente.json", lambda: (j.prefix.read_config() or {}).get("dark") is True, 10)
            self.assertEqual(j.close_client(first), 0)
            self.assertEqual(j.cloud.requests(), ["https GET /api/app/versoes"])

            # 6. The cloud publishes the next build; its download is slow, so it is
            # installed while the server page is on screen and the banner offers the restart.
            build = pathlib.Path(ARGS.next_client).read_bytes()
            (pathlib.Path(j.cloud.folder) / "build").write_bytes(build)
            j.cloud.set_routes({
                "/api/app/versoes": {"body": json.dumps({"windows": ARGS.next_version,
                                                         "sha256": {"windows": hashlib.sha256(build).hexdigest()}})},
                "/app/garcom/windows": {"file": "build", "drip_seconds": 15},
            })
            seen = len(server.records("request"))
            second = j.start()
            s.connected(count=2)
            page = standin.Page(s)
            with self.subTest("3. the dark theme across the restart: the background and the page's theme"):
                self.assertEqual(self.background_colour(j, 2), DARK)
                mark = self.loading_page(j, page, True, after=s.records.index(s.hellos[1]))
            with self.subTest("the second start finds the server again"):
                self.servers_page(j, page, server, SERVER, mark, seen)
            mark = s.mark()
            page.post({"t": "loaded"})
            with self.subTest("6. the update downloads, self-tests and installs; the banner offers the restart"):
                self.assertEqual(page.wait_script("__olvioUpdate", after=mark, timeout=120), [ARGS.next_version, True])
                self.assertEqual((j.bin / EXE).read_bytes(), build)
                self.assertEqual((j.bin / (EXE + ".old")).read_bytes(), original)
                self.assertEqual(sorted(os.listdir(j.bin)),
                                 sorted([EXE, EXE + ".old", EXE + ".lock", "WebView2Loader.dll"]))
                self.assertEqual(j.cloud.requests()[1:], ["https GET /api/app/versoes", "https GET /app/garcom/windows"])
                self.assertEqual(second.poll(), None, "the client restarted with the server page on screen")
            with self.subTest("a page loaded again gets the banner again"):
                mark = s.mark()
                page.post({"t": "loaded"})
                self.assertEqual(page.wait_script("__olvioUpdate", after=mark), [ARGS.next_version, True])

            with self.subTest("6. restart: the first process ends with 0, the new build comes up"):
                old_pid = s.hellos[1]["pid"]
                seen = len(server.records("request"))
                asked = time.monotonic()
                page.post({"t": "restart"})
                self.assertEqual(second.wait(30), 0)
                ended = time.monotonic()
                hello = s.connected(count=3, timeout=90)
                print(f"restart: the first process ended after {ended - asked:.1f} s, the new build loaded the "
                      f"webview after {hello['received'] - asked:.1f} s", file=sys.stderr)
                self.assertNotEqual(hello["pid"], old_pid)
                page = standin.Page(s)
                after = s.records.index(hello)
                self.assertEqual(self.background_colour(j, 3), DARK)
                mark = self.loading_page(j, page, True, after=after)
                self.servers_page(j, page, server, SERVER, mark, seen)
                self.http_bridge(j, page, 8)
                # The new build asks the cloud once and finds nothing newer than itself.
                wait_for("the new build's version query", lambda: len(j.cloud.requests()) == 4, 30)
                time.sleep(QUIET)
                self.assertEqual(j.cloud.requests()[3:], ["https GET /api/app/versoes"])
                self.assertEqual((j.bin / EXE).read_bytes(), build)
                # The new build's first update cycle removes the previous build, unless
                # the old process still ran from it at that moment (Windows deletes no
                # running program's file; here the two are some tenths of a second
                # apart): then it stays, untouched, until the next cycle.
                left = sorted(os.listdir(j.bin))
                self.assertIn(left, (sorted([EXE, EXE + ".lock", "WebView2Loader.dll"]),
                                     sorted([EXE, EXE + ".old", EXE + ".lock", "WebView2Loader.dll"])))
                if EXE + ".old" in left:
                    self.assertEqual((j.bin / (EXE + ".old")).read_bytes(), original)
                print(f"restart: {EXE}.old {'left' if EXE + '.old' in left else 'removed'} by the new build's "
                      "first cycle", file=sys.stderr)
            j.close_client()
            self.assertFalse(os.path.exists(j.host_opened), "Wine handed something to the host's opener")
            self.assertEqual([r for r in s.calls() if r["args"].get("error")], [])
        finally:
            j.close()

    # -- typed ------------------------------------------------------------------------

    def test_typed(self):
        j = Journey()
        s = j.standin
        try:
            server = j.serve(j.net.add_outside_host(TYPED))
            first = j.start()
            s.connected()
            page = standin.Page(s)
            mark = self.loading_page(j, page, False)
            with self.subTest("2. nothing to find: the failure card names every stage"):
                text, last_ip, version, pinned = page.wait_script("__olvioFail", after=mark, timeout=120)
                self.assertEqual(text, NOT_FOUND.format("\n".join(NOT_FOUND_LINES)))
                self.assertEqual((last_ip, version, pinned), (None, "1.0.11", False))
                self.assertEqual(server.records("request"), [], "the typed address was looked at before it was typed")
                self.assertIsNone(j.prefix.read_config(), "cliente.json written without a change")
            with self.subTest("2. an address that is not four numbers is refused"):
                mark = s.mark()
                page.post({"t": "manual", "ip": "198.51.100.07"})
                self.assertEqual(page.wait_script("__olvioFail", after=mark), ["IP inválido.", None, "1.0.11", False])
            with self.subTest("2. a typed address connects"):
                mark = s.mark()
                page.post({"t": "manual", "ip": TYPED})
                self.servers_page(j, page, server, TYPED, mark, 0)
                config = j.prefix.read_config()
                self.assertEqual((config["lastIp"], config["org"]), (TYPED, j.manifest["org"]))
                self.http_bridge(j, page, 1)
            self.assertNotIn(f"https GET /api/app/{j.manifest['org']}/servidor-local", j.cloud.requests())
            self.assertEqual(j.close_client(first), 0)
        finally:
            j.close()


# The watch's pace: a probe every 5 s, lost after three failures in a row, so the
# banner by 15 s plus a probe's limit (1.5 s) after the failed call; a background
# search once a minute while lost.
PROBE_EVERY = 5.0
LOST_BOUND = 3 * PROBE_EVERY + 1.5
DISCOVERY_EVERY = 60.0
SLACK = 3.0  # Wine, the stand-in's connection and the test's own reading


def identity_probes(server):
    return sum(1 for r in server.records("request") if r["target"].startswith("/api/identidade?desafio="))


class WindowsReconnect(WindowsJourney):
    """The server restarting and moving while its page is on screen, at the real pace
    (about 3 minutes, so a test of its own). The steps are WindowsJourney's; its
    journeys are not repeated here."""

    test_found = test_typed = None

    def bridge_fails(self, j, page, ident):
        mark = j.standin.mark()
        page.http(ident, "GET", "/api/ping")
        reply = page.wait_script("__olvioHttpDone", after=mark, timeout=40)
        self.assertEqual(reply[:3], [ident, 0, None], reply)
        self.assertTrue(reply[3], reply)

    def reload(self, j, page):
        """What the page does on location.reload(): a navigation to its own address."""
        self.assertFalse(j.standin.command("NavigationStarting", uri=APP, user_initiated=False)["cancel"])
        answer = page.resource("/", "document", timeout=60)
        page.loaded(APP)
        return answer

    def test_reconnect(self):
        j = Journey()
        s = j.standin
        try:
            home = j.net.add_host(SERVER)
            server = j.serve(home)
            first = j.start()
            s.connected()
            page = standin.Page(s)
            mark = self.loading_page(j, page, False)
            self.servers_page(j, page, server, SERVER, mark, 0)
            self.http_bridge(j, page, 1)

            with self.subTest("nothing is probed while every request is answered"):
                probes = identity_probes(server)
                for ident in (2, 3):
                    time.sleep(PROBE_EVERY)
                    self.http_bridge(j, page, ident)
                self.assertEqual(identity_probes(server), probes)

            with self.subTest("the server stops: status 0, then the banner within its bound"):
                server.stop()
                mark = s.mark()
                failed = time.monotonic()
                self.bridge_fails(j, page, 4)
                self.assertEqual(page.wait_script("__olvioConnection", after=mark, timeout=LOST_BOUND + SLACK + 10),
                                 [True])
                took = time.monotonic() - failed
                print(f"figure: windows failed call to banner {took:.1f} s (bound {LOST_BOUND:.1f} s)", file=sys.stderr)
                self.assertLessEqual(took, LOST_BOUND + SLACK)
                mark = s.mark()
                page.post({"t": "loaded"})
                self.assertEqual(page.wait_script("__olvioConnection", after=mark), [True], "a page loaded meanwhile")

            with self.subTest("back at .150: the banner goes, the page stays"):
                mark = s.mark()
                server = j.serve(home)
                self.assertEqual(page.wait_script("__olvioConnection", after=mark, timeout=PROBE_EVERY + SLACK + 30),
                                 [False])
                time.sleep(QUIET)
                self.assertEqual(s.since(mark, "CoreWebView2.Navigate"), [])
                self.assertFalse([t for t in standin.scripts(s, mark) if "__olvioReload" in t])
                self.http_bridge(j, page, 5)
                self.assertEqual(j.prefix.read_config()["lastIp"], SERVER)

            with self.subTest("another key at .150 is never accepted"):
                server.stop()
                mark = s.mark()
                self.bridge_fails(j, page, 6)
                page.wait_script("__olvioConnection", after=mark, timeout=LOST_BOUND + SLACK + 10)
                impostor = j.serve(home, identity="other")
                lost_at = time.monotonic()
                time.sleep(3 * PROBE_EVERY)
                self.assertGreaterEqual(identity_probes(impostor), 2)
                self.assertEqual([t for t in standin.scripts(s, mark) if "__olvioConnection(false)" in t], [])
                self.assertEqual(j.prefix.read_config()["lastIp"], SERVER)

            with self.subTest("the server at .151 with the same key: found, the page reloads from it"):
                impostor.stop()
                moved = j.serve(j.net.add_host(f"{LAN}.151"))
                appeared = time.monotonic()
                mark_moved = s.mark()
                page.wait_script("__olvioReload", after=mark, timeout=DISCOVERY_EVERY - (appeared - lost_at) + 60)
                print(f"figure: windows server at new address to reload {time.monotonic() - appeared:.1f} s",
                      file=sys.stderr)
                self.assertEqual(page.wait_script("__olvioConnection", after=mark, match=lambda a: a == [False]),
                                 [False])
                self.assertEqual(s.since(mark_moved, "CoreWebView2.Navigate"), [])
                self.assertEqual(j.prefix.read_config()["lastIp"], f"{LAN}.151")
                self.answer_is(self.reload(j, page), 200, (j.app_dir / "index.html").read_bytes(),
                               "text/html; charset=utf-8")
                self.assertIn("/", [r["target"] for r in moved.records("request")])
                self.http_bridge(j, page, 7)

            with self.subTest("a reload while the server is away: the reconnecting page, then the address again"):
                moved.stop()
                answer = self.reload(j, page)
                self.assertEqual(answer["status"], 502)
                self.assertEqual(standin.header_values(answer, "Content-Type"), ["text/html; charset=utf-8"])
                text = standin.body(answer).decode()
                self.assertIn("Servidor indisponível", text)
                self.assertIn("Tentando reconectar…", text)
                resource = page.resource("/app.js", "script")
                self.assertEqual(resource["status"], 502)
                self.assertNotIn(b"<html", standin.body(resource) or b"")
                mark = s.mark()
                moved = j.serve(j.net.hosts[-1])
                answer = page.navigated(APP, timeout=PROBE_EVERY + DISCOVERY_EVERY + 30, after=mark)
                self.answer_is(answer, 200, (j.app_dir / "index.html").read_bytes(), "text/html; charset=utf-8")
            self.assertEqual(j.close_client(first), 0)
        finally:
            j.close()


def main():
    global ARGS, LOADER_DIR
    parser = argparse.ArgumentParser()
    for option in ("--prefix", "--client", "--next-client", "--next-version", "--standin", "--trust", "--toast", "--pki",
                   "--cloud-ca", "--loading-page", "--artifacts"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    network.require_root()
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="olvio-carregador-") as LOADER_DIR:
        program = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False)
    print(f"Windows journeys: {time.monotonic() - started:.0f} s")
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()

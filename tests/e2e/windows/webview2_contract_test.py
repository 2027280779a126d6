"""The Windows client's use of the WebView2 API, against the stand-in loader
(webview2_standin/) under Wine: the test-network build of the client in the
simulated restaurant network's client namespace, on an Xvfb display, with the
stand-in as its WebView2Loader.dll. It checks what the client asks of WebView2 and
how it answers the events a browser would raise, not what a browser does.

/usr/bin/python3 tests/e2e/windows/webview2_contract_test.py --prefix WINEPREFIX --client TESTNET_CLIENT.exe
    --standin WebView2Loader.dll --pki PKI_DIR --loading-page inicio.html --bridge bridge.js
    --download-url URL --artifacts DIR

One client run goes the whole way (start, loading page, discovery, the server's
pages, the bridge, the navigation and new-window rules); each runtime failure
before the first page is a run of its own. Needs root (namespaces); exits 77
without it.
"""
import argparse
import http.client
import json
import os
import pathlib
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

import client_home
import codesign
import network
import standin
import wine
from discovery_network import LAN
from runtime_prompt import QUESTION

ARGS = None
SERVER = f"{LAN}.3"
APP, FIRST = standin.APP, standin.FIRST
IPC_SCRIPT = ("Object.defineProperty(window, 'ipc', { value: Object.freeze({ postMessage: s=> "
              "window.chrome.webview.postMessage(s) }) });")
READY = '{"t":"ready"}'
THEME = "window.__olvioTheme&&__olvioTheme(false)"
# The title and the accepted address in one script, the title in either quotes.
CONNECTING = ("window.__olvioTitle&&__olvioTitle(", "Conectando…",
              f';window.__olvioStep&&__olvioStep("{SERVER}")')
MESSAGE_BOX_CLASS = "#32770"
IDYES, IDNO = 6, 7
QUIET = 1.5  # how long a check waits for something that must not happen
ALL_SOURCES = 0xFFFFFFFF  # COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL
# Virtual keys (winuser.h).
VK = {"F5": 0x74, "F3": 0x72, "LEFT": 0x25, "BROWSER_BACK": 0xA6, "PLUS": 0xBB, "MINUS": 0xBD}
BROWSER_KEYS = [("F5", {"vk": VK["F5"]}), ("Ctrl+R", {"vk": ord("R"), "ctrl": True}),
                ("Ctrl+P", {"vk": ord("P"), "ctrl": True}), ("Ctrl+F", {"vk": ord("F"), "ctrl": True}),
                ("F3", {"vk": VK["F3"]}), ("Ctrl+plus", {"vk": VK["PLUS"], "ctrl": True}),
                ("Ctrl+minus", {"vk": VK["MINUS"], "ctrl": True}), ("Alt+Left", {"vk": VK["LEFT"], "alt": True}),
                ("Back", {"vk": VK["BROWSER_BACK"]}), ("Ctrl+Shift+I", {"vk": ord("I"), "ctrl": True, "shift": True})]
EDITING_KEYS = [("Ctrl+C", {"vk": ord("C"), "ctrl": True}), ("Ctrl+V", {"vk": ord("V"), "ctrl": True}),
                ("Ctrl+X", {"vk": ord("X"), "ctrl": True}), ("Ctrl+A", {"vk": ord("A"), "ctrl": True}),
                ("Ctrl+Z", {"vk": ord("Z"), "ctrl": True}), ("Left", {"vk": VK["LEFT"]}), ("a", {"vk": ord("A")})]
# The runtime's names of a text field's context menu with a selection, as it raises them.
MENU = ["back", "forward", "reload", "saveAs", "print", "cut", "copy", "paste", "pasteAsPlainText",
        "selectAll", "spellCheck", "inspectElement", "other"]
EDITING_MENU = ["cut", "copy", "paste", "pasteAsPlainText", "selectAll"]


OPENERS, BACKGROUND_POLL = standin.OPENERS, standin.BACKGROUND_POLL
opened, scripts = standin.opened, standin.scripts


def signed_standin(net, work):
    """The stand-in as the test-network client takes its loader: signed, its root
    trusted in the prefix (once; the prefix keeps it)."""
    global SIGNED_STANDIN
    if SIGNED_STANDIN is None:
        SIGNED_STANDIN = codesign.test_network_loader(ARGS.standin, pathlib.Path(work) / "carregador", ARGS.prefix,
                                                      ARGS.trust, popen=net.client_popen)
    return SIGNED_STANDIN


SIGNED_STANDIN = None


class Client:
    """The network, the display and one client run with the stand-in beside it."""

    def __init__(self, test, tag, fail=None, env=None, leave_server=False, config=None):
        from xsession import XSession

        self.tag = tag
        self.net = network.RestaurantNetwork()
        self.net.start()
        self.x = None
        self.standin = None
        self.leave_server = leave_server
        try:
            valid = test.manifest["servers"]["valid"]
            self.server = self.net.start_restaurant_server(
                self.net.add_host(SERVER), test.pki(valid["cert"]), test.pki(valid["key"]), ports=(443,),
                identity_key=test.pki(test.manifest["identity_keys"]["main"]["key"]))
            self.x = XSession.for_namespaces()
            self.folder = pathlib.Path(tempfile.mkdtemp(prefix=f"olvio-contract-{tag}-", dir=test.work))
            shutil.copy2(ARGS.client, self.folder / "olvio-garcom.exe")
            shutil.copy2(signed_standin(self.net, test.work), self.folder / "WebView2Loader.dll")
            reset_config(config)
            self.standin = standin.StandIn(lambda: self.net.call_in(self.net.client_ns, standin.loopback_listener))
            self.output = pathlib.Path(ARGS.artifacts) / f"contract-{tag}.log"
            # Should anything reach Wine's own openers, it starts nothing on the host.
            stub_env, host_opened = wine.host_opener_stub(self.folder / "host")
            self.host_opened = pathlib.Path(host_opened)
            env = {**stub_env, "DISPLAY": self.x.name, **({"OLVIO_STANDIN_FAIL": fail} if fail else {}), **(env or {})}
            with open(self.output, "wb") as out:
                self.host = self.standin.start(self.net.client_popen, ARGS.prefix, str(self.folder / "olvio-garcom.exe"),
                                               env=env, output=out, leave_server=leave_server)
            self.standin.connected()
        except BaseException:
            self.close()
            raise

    def fetch(self, path):
        """What the server itself answers for `path`: status, headers, body."""
        def get():
            context = ssl.create_default_context(cafile=os.path.join(ARGS.pki, "ca.pem"))
            context.check_hostname = False
            connection = http.client.HTTPSConnection(SERVER, 443, context=context, timeout=20)
            try:
                connection.request("GET", path)
                response = connection.getresponse()
                return response.status, response.getheaders(), response.read()
            finally:
                connection.close()
        return self.net.call_in(self.net.client_ns, get)

    def main_window(self):
        window = self.x.find_window("Olvio", timeout=30)
        assert window is not None, "no window titled Olvio"
        return window

    def wait_exit(self, timeout=30):
        try:
            return self.host.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def close(self):
        if self.leave_server or (self.standin and self.standin.host and self.standin.host.poll() is None):
            wine.stop_server(ARGS.prefix)
            self.wait_exit()
        if self.standin:
            self.standin.close()
        if self.x:
            self.x.close()
        self.net.close()


def reset_config(config=None):
    """No cliente.json in the prefix's roaming folder: every run is a first contact;
    or `config` (a dict) as the file."""
    settings = client_home.wine_settings(ARGS.prefix)
    settings.clear()
    if config is not None:
        settings.write_config(json.dumps(config, separators=(",", ":")))


class WebView2Contract(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.manifest = json.loads((pathlib.Path(ARGS.pki) / "manifest.json").read_text())
        cls.work = tempfile.mkdtemp(prefix="olvio-contract-")
        os.makedirs(ARGS.artifacts, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def pki(cls, name):
        return os.path.join(ARGS.pki, name)

    def check_answer(self, s, reply, status, headers, body):
        """One request answered as the host must: through one deferral, completed once
        on the UI thread, with exactly these headers."""
        self.assertEqual((reply.get("status"), reply.get("headers")), (status, headers), reply.get("headers_text"))
        self.assertEqual(standin.body(reply), body)
        self.assertTrue(reply["complete_ui"], "deferral completed off the UI thread")
        if reply.get("body_base64") is not None:
            self.assertEqual((reply["agile"], reply["read_ui"]), (True, False), "the stream is not agile")
        self.assertEqual(reply["complete_count"], 1 if reply["deferred"] else 0)
        completions = [r for r in s.calls("Deferral.Complete") if r.get("event") == reply["reply"]]
        self.assertEqual(len(completions), 1 if reply["deferred"] else 0, completions)

    def test_the_whole_way_from_start_to_the_servers_pages(self):
        c = Client(self, "journey")
        s = c.standin
        try:
            self.start_up(c, s)
            self.loading_page(c, s)
            self.messages_from_elsewhere_are_ignored(c, s)
            self.discovery_and_the_servers_page(c, s)
            self.resources_through_the_proxy(c, s)
            self.http_bridge(c, s)
            self.navigation_rule(c, s)
            self.new_window_rule(c, s)
            with self.subTest("every deferral completed exactly once"):
                counts = {}
                for r in s.calls("Deferral.Complete"):
                    counts[r["event"]] = counts.get(r["event"], 0) + 1
                self.assertTrue(counts)
                self.assertEqual({e: n for e, n in counts.items() if n != 1}, {})
            with self.subTest("every WebView2 object on the UI thread, no reference released twice"):
                off_ui = [r for r in s.calls() if not r["ui"] and r["call"] not in OPENERS]
                self.assertEqual(off_ui, [])
                self.assertEqual([r for r in s.calls() if r["args"].get("error")], [])
            with self.subTest("a renderer that ends after the first page shows no prompt"):
                failed = s.send("ProcessFailed", kind="render-exited")
                time.sleep(QUIET)
                boxes = [w for w in s.command("windows")["windows"] if w["class"] == MESSAGE_BOX_CLASS]
                self.assertEqual(boxes, [])
                self.assertEqual(s.reply(failed)["handlers"], 1)
            with self.subTest("nothing reached Wine's openers: the client opens through the shell only"):
                self.assertFalse(c.host_opened.exists() and c.host_opened.read_text(), "host openers ran")
            not_implemented = sorted({r["call"] for r in s.calls() if r.get("not_implemented")})
            print(f"calls the stand-in does not implement: {not_implemented}")
            with self.subTest("closing the window ends the client with 0"):
                c.x.request_close(c.main_window())
                self.assertEqual(c.wait_exit(30), 0)
        finally:
            c.x.screenshot(str(pathlib.Path(ARGS.artifacts) / "contract-journey.png"))
            c.close()

    def start_up(self, c, s):
        with self.subTest("environment: no folders of the client's own, the browser arguments, the background"):
            created = s.wait_call("loader.CreateCoreWebView2EnvironmentWithOptions", timeout=60)
            self.assertTrue(created["ui"])
            args = created["args"]
            self.assertEqual((args["browser_executable_folder"], args["user_data_folder"]), (None, None))
            self.assertIn("--autoplay-policy=no-user-gesture-required",
                          (args["options"] or {}).get("additional_browser_arguments") or "")
        with self.subTest("a current runtime gets the options and every handler by their 1.0 IIDs"):
            # The stand-in plays a runtime of the 1.0 SDK or later, which asks for the
            # interfaces by IIDs the host's older header does not have.
            self.assertEqual(args["options"].get("asked_as"), "1.0", args["options"])
            self.assertIs(args["options"].get("allow_single_sign_on"), False, args["options"])
            s.wait_call("CoreWebView2.Navigate")
            self.assertEqual(s.calls("host.QueryInterface"), [])
            colour = args["variables"].get("WEBVIEW2_DEFAULT_BACKGROUND_COLOR", "")
            self.assertIn(colour.upper().removeprefix("0X"), ("FFF6F3EE", "F6F3EE"), colour)
        with self.subTest("controller in the main window, sized to its client area"):
            controller = s.wait_call("Environment.CreateCoreWebView2Controller")
            self.assertEqual((controller["args"]["is_window"], controller["args"]["title"],
                              controller["args"]["top_level"]), (True, "Olvio", True))
            bounds = s.wait_call("Controller.put_Bounds")["args"]
            self.assertEqual([bounds["right"] - bounds["left"], bounds["bottom"] - bounds["top"]],
                             controller["args"]["client"])
            self.assertEqual(controller["args"]["client"], [1280, 820])  # 96 DPI under Wine
        with self.subTest("the background variable is gone once the environment exists: children do not inherit it"):
            self.assertNotIn("WEBVIEW2_DEFAULT_BACKGROUND_COLOR", controller["args"]["variables"])
        with self.subTest("the focused window hands the keyboard to the view"):
            self.assertEqual(s.wait_call("Controller.MoveFocus")["args"]["reason"], 0)  # programmatic
        with self.subTest("the filter for the app origin, all resource contexts and request sources"):
            filters = [r["args"] for r in s.calls("CoreWebView2.AddWebResourceRequestedFilterWithRequestSourceKinds")]
            self.assertEqual(filters, [{"uri": APP + "*", "context": 0, "kinds": ALL_SOURCES}])
            self.assertEqual(s.calls("CoreWebView2.AddWebResourceRequestedFilter"), [])
        with self.subTest("the page-message channel, then the bridge script, before the first address"):
            navigate = s.wait_call("CoreWebView2.Navigate")
            added = [r for r in s.calls("CoreWebView2.AddScriptToExecuteOnDocumentCreated")]
            self.assertTrue(added and all(s.records.index(r) < s.records.index(navigate) for r in added))
            text = "\n".join(r["args"]["script"] for r in added)
            bridge = pathlib.Path(ARGS.bridge).read_text(encoding="utf-8").replace("SPEAK", "false")
            self.assertIn(IPC_SCRIPT, text)
            self.assertIn(bridge, text)
            self.assertLess(text.index(IPC_SCRIPT), text.index(bridge))
            self.assertNotIn("SPEAK", text)

    def loading_page(self, c, s):
        with self.subTest("the first address is the loading page, answered by the client itself"):
            s.wait_call("CoreWebView2.Navigate", uri=FIRST)
            self.assertFalse(s.wait_auto("NavigationStarting", FIRST)["cancel"])
            page = s.wait_auto("WebResourceRequested", FIRST, timeout=30)
            self.check_answer(s, page, 200, [["Content-Type", "text/html; charset=utf-8"]],
                              pathlib.Path(ARGS.loading_page).read_bytes())
        s.command("NavigationCompleted", uri=FIRST, success=True)

    def messages_from_elsewhere_are_ignored(self, c, s):
        with self.subTest("a message from a foreign source, or from a page the window does not show, does nothing"):
            mark = s.mark()
            for source in ("https://example.com/", "https://olvio.localhost.example.com/", "http://olvio.localhost/",
                           "about:blank"):
                s.command("WebMessageReceived", source=source, text=READY)
            # The window shows a page outside the app origin; a message of the app's
            # origin cannot be the top document's.
            s.command("NavigationCompleted", uri="about:blank", success=True)
            s.command("WebMessageReceived", source=FIRST, text=READY)
            s.command("NavigationCompleted", uri=FIRST, success=True)
            # The page's own "ready": handled in order, so its theme comes first.
            s.command("WebMessageReceived", source=FIRST, text=READY)
            s.wait_call("CoreWebView2.ExecuteScript", after=mark, match=lambda r: r["args"]["script"] != BACKGROUND_POLL)
            self.assertEqual(scripts(s, mark)[0], THEME, scripts(s, mark))
            self.assertEqual(scripts(s, mark).count(THEME), 1)

    def discovery_and_the_servers_page(self, c, s):
        with self.subTest("ready starts discovery, the server at .3 is accepted, the window goes to the app origin"):
            connecting = s.wait_call("CoreWebView2.ExecuteScript", timeout=60, match=lambda r: r["args"]["script"]
                                     .startswith(CONNECTING[0]))["args"]["script"]
            self.assertTrue(CONNECTING[1] in connecting and connecting.endswith(CONNECTING[2]), connecting)
            s.wait_call("CoreWebView2.Navigate", uri=APP, timeout=30)
            self.assertFalse(s.wait_auto("NavigationStarting", APP)["cancel"])
            page = s.wait_auto("WebResourceRequested", APP, timeout=40)
            status, headers, body = c.fetch("/")
            content_type = dict((k.lower(), v) for k, v in headers)["content-type"]
            self.check_answer(s, page, status, [["Content-Type", content_type], ["Cache-Control", "no-store"]], body)
        s.command("NavigationCompleted", uri=APP, success=True)

    def resources_through_the_proxy(self, c, s):
        cases = [("/app.js", "script"), ("/style.css", "stylesheet"),
                 ("/api/status/404?body=nada&type=application/json", "fetch"),
                 ("/large?bytes=3000000", "image"), ("/no-content-type", "other")]
        for path, context in cases:
            with self.subTest("a resource answered from the server", path=path):
                reply = s.command("WebResourceRequested", uri=APP.rstrip("/") + path, context=context, timeout=40)
                status, headers, body = c.fetch(path)
                content_type = dict((k.lower(), v) for k, v in headers).get("content-type", "application/octet-stream")
                self.check_answer(s, reply, status, [["Content-Type", content_type], ["Cache-Control", "no-store"]],
                                  body)

        with self.subTest("a 64 MiB body through the host's own agile stream, read off the UI thread, byte for byte"):
            path = f"/large?bytes={64 << 20}"
            started = time.monotonic()
            reply = s.command("WebResourceRequested", uri=APP.rstrip("/") + path, context="media", digest=True,
                              timeout=120)
            took = time.monotonic() - started
            status, _, body = c.fetch(path)
            self.assertEqual((reply["status"], reply["body_length"], reply["body_crc32"]),
                             (status, len(body), zlib.crc32(body)))
            self.assertEqual((reply["agile"], reply["read_ui"]), (True, False))
            print(f"64 MiB resource: answered and read in {took:.1f} s")

    def http_bridge(self, c, s):
        with self.subTest("an http message is answered through __olvioHttpDone; a foreign one is not"):
            mark = s.mark()
            message = {"t": "http", "method": "GET", "path": "/api/ping", "headers": {}, "body": None}
            s.command("WebMessageReceived", source="https://example.com/", text=json.dumps({**message, "id": 8}))
            s.command("WebMessageReceived", source=APP, text=json.dumps({**message, "id": 7}))
            done = 'window.__olvioHttpDone&&__olvioHttpDone(7,200,"pong",null)'
            s.wait_call("CoreWebView2.ExecuteScript", script=done, after=mark, timeout=30)
            time.sleep(QUIET)
            self.assertEqual([t for t in scripts(s, mark) if "__olvioHttpDone" in t], [done])

    def navigation_rule(self, c, s):
        cases = [  # address, gesture, cancelled, opened
            ("file:///C:/windows/win.ini", True, True, False),
            ("smb://192.168.77.3/compartilhado", True, True, False),
            ("olvio-teste:abrir", True, True, False),
            ("https://example.com/sem-gesto", False, True, False),
            ("mailto:contato@example.com", True, True, True),
            ("https://example.com/cardapio", True, True, True),
            ("https://olvio.localhost/mesas", True, False, False),
            ("about:blank", False, False, False),
            ("data:text/html,oi", False, False, False),
        ]
        mark = s.mark()
        for uri, gesture, cancelled, _ in cases:
            with self.subTest("navigation", uri=uri, gesture=gesture):
                reply = s.command("NavigationStarting", uri=uri, user_initiated=gesture)
                self.assertEqual(reply["cancel"], cancelled)
        with self.subTest("navigations open only the allowed schemes, once, on a gesture"):
            expected = [uri for uri, _, _, opens in cases if opens]
            deadline = time.monotonic() + 10
            while opened(s, mark) != expected and time.monotonic() < deadline:
                time.sleep(0.1)
            time.sleep(QUIET)
            self.assertEqual(opened(s, mark), expected)

    def new_window_rule(self, c, s):
        cases = [("https://example.com/nova-janela", True, True), ("https://example.com/popup", False, False),
                 ("https://olvio.localhost/outra", True, True), ("file:///C:/x.exe", True, False)]
        mark = s.mark()
        for uri, gesture, _ in cases:
            with self.subTest("new window denied", uri=uri, gesture=gesture):
                reply = s.command("NewWindowRequested", uri=uri, user_initiated=gesture)
                self.assertEqual((reply["handled"], reply["new_window_set"]), (True, False))
        with self.subTest("a new-window request opens its address outside only on a gesture"):
            expected = [uri for uri, _, opens in cases if opens]
            deadline = time.monotonic() + 10
            while opened(s, mark) != expected and time.monotonic() < deadline:
                time.sleep(0.1)
            time.sleep(QUIET)
            self.assertEqual(opened(s, mark), expected)

    # -- the runtime's processes ------------------------------------------------------

    @staticmethod
    def boxes(s):
        return [w for w in s.command("windows")["windows"] if w["class"] == MESSAGE_BOX_CLASS and w["visible"]]

    def test_restart_into_a_user_data_folder_whose_browser_lingers(self):
        cases = [  # tag, how the first process ends
            ("restart", "the page's restart"),
            ("crash-and-reopen", "killed, closing nothing, its executable started again at once"),
        ]
        for tag, how in cases:
            with self.subTest(tag, how=how):
                self.restart_case(tag)

    def restart_case(self, tag):
        # The stand-in's browser is a process of its own that holds the user-data
        # folder for 2 s after its host closed the controller or ended.
        c = Client(self, tag, env={"OLVIO_STANDIN_LINGER_MS": "2000"}, leave_server=True)
        s = c.standin
        try:
            page = standin.Page(s)
            page.navigated(FIRST)
            s.wait_call("browser.start")
            if tag == "restart":
                page.post({"t": "restart"})
            else:
                s.command("relaunch")
            s.connected(count=2, timeout=60)
            second = lambda r: r["connection"] == 2  # noqa: E731
            s.wait_call("CoreWebView2.Navigate", uri=FIRST, match=second, timeout=60)
            created = [r["args"]["hresult"] for r in s.calls("loader.environment-completed") if second(r)]
            print(f"{tag}: the new process's environment attempts: {[hex(h) for h in created]}")
            in_use = 0x8007139F
            if tag == "restart":
                first = [r["call"] for r in s.records if r.get("connection") == 1 and "call" in r]
                self.assertIn("Controller.Close", first)
                self.assertIn("CoreWebView2.get_BrowserProcessId", first)
                # The first process waited for its browser: the folder was free.
                self.assertEqual(created, [0])
                self.assertEqual(c.wait_exit(30), 0)
            else:
                # One retry sequence: the folder held for a while, then free.
                self.assertTrue(len(created) >= 2 and created[-1] == 0 and set(created[:-1]) == {in_use}, created)
            time.sleep(QUIET)
            self.assertEqual(self.boxes(s), [])
        finally:
            c.x.screenshot(str(pathlib.Path(ARGS.artifacts) / f"contract-{tag}.png"))
            c.close()

    def test_process_failures_by_kind_before_and_after_the_first_page(self):
        c = Client(self, "process-failures")
        s = c.standin
        page = standin.Page(s)
        try:
            s.wait_call("CoreWebView2.Navigate", uri=FIRST, timeout=60)
            s.wait_auto("WebResourceRequested", FIRST)
            with self.subTest("before the first page every kind but the browser's and the renderer's is ignored"):
                mark = s.mark()
                for kind in ("gpu-exited", "utility-exited", "frame-render-exited", "render-unresponsive",
                             "sandbox-helper-exited", "unknown-exited", 42):
                    self.assertEqual(s.command("ProcessFailed", kind=kind)["handlers"], 1)
                time.sleep(QUIET)
                self.assertEqual([r["call"] for r in s.since(mark) if r["call"] in
                                  ("CoreWebView2.Reload", "CoreWebView2.Navigate", "Controller.Close")], [])
                self.assertEqual(self.boxes(s), [])
            with self.subTest("before the first page a renderer's end reloads it"):
                mark = s.mark()
                s.command("ProcessFailed", kind="render-exited")
                s.wait_call("CoreWebView2.Reload", after=mark)
                s.wait_auto("WebResourceRequested", FIRST, after=mark)
                self.assertEqual(self.boxes(s), [])
            page.loaded(FIRST)
            mark = s.mark()
            page.ready()
            page.navigated(APP, timeout=60, after=mark)
            with self.subTest("on the server page the loading page comes back only by the client's own doing"):
                for gesture in (True, False):
                    self.assertTrue(s.command("NavigationStarting", uri=FIRST, user_initiated=gesture)["cancel"])
                self.assertFalse(s.command("NavigationStarting", uri=APP + "mesas", user_initiated=True)["cancel"])
            with self.subTest("after the first page a renderer's end reloads the page"):
                mark = s.mark()
                s.command("ProcessFailed", kind="render-exited")
                self.assertEqual(s.wait_call("CoreWebView2.Reload", after=mark)["args"]["uri"], APP)
                s.wait_auto("WebResourceRequested", APP, after=mark)
                page.loaded(APP)
            with self.subTest("after the first page the GPU's and every other helper's end changes nothing"):
                mark = s.mark()
                for kind in ("gpu-exited", "utility-exited", "frame-render-exited", "render-unresponsive",
                             "sandbox-helper-exited", "ppapi-plugin-exited", "ppapi-broker-exited", "unknown-exited",
                             42):
                    s.command("ProcessFailed", kind=kind)
                time.sleep(QUIET)
                self.assertEqual([r["call"] for r in s.since(mark) if r["call"] in
                                  ("CoreWebView2.Reload", "CoreWebView2.Navigate", "Controller.Close")], [])
            with self.subTest("after the first page the browser's end makes a new view in the same window, same page"):
                mark = s.mark()
                s.command("ProcessFailed", kind="browser-exited")
                s.wait_call("loader.CreateCoreWebView2EnvironmentWithOptions", after=mark)
                controller = s.wait_call("Environment.CreateCoreWebView2Controller", after=mark)
                self.assertEqual((controller["args"]["title"], controller["args"]["top_level"]), ("Olvio", True))
                page.navigated(APP, after=mark)
                self.assertEqual([r for r in s.since(mark) if r.get("closed")], [])
                self.assertEqual(self.boxes(s), [])
            with self.subTest("the fourth end in a minute goes to the loading page, which searches again"):
                # Three so far: the renderer before the first page, the renderer and the browser after it.
                mark = s.mark()
                s.command("ProcessFailed", kind="render-exited")
                self.assertFalse(s.wait_auto("NavigationStarting", FIRST, after=mark)["cancel"])
                s.wait_auto("WebResourceRequested", FIRST, after=mark)
                self.assertEqual(s.since(mark, "CoreWebView2.Reload"), [])
                page.loaded(FIRST)
                page.ready()
                page.navigated(APP, timeout=60, after=mark)
            with self.subTest("a moved window tells the view, so that popups open under their controls"):
                mark = s.mark()
                subprocess.run(["xdotool", "windowmove", "--sync", str(c.main_window().id), "150", "120"],
                               env=c.x.env(), check=False, timeout=20)
                s.wait_call("Controller.NotifyParentWindowPositionChanged", after=mark, timeout=10)
            self.assertEqual([r for r in s.calls() if r["args"].get("error")], [])
        finally:
            c.x.screenshot(str(pathlib.Path(ARGS.artifacts) / "contract-process-failures.png"))
            c.close()

    # -- the gesture rule ---------------------------------------------------------------

    def test_the_pages_own_navigations_while_the_client_runs_a_script_open_nothing(self):
        # Each of the client's scripts runs 300 ms in the stand-in, and the runtime
        # reads the page's navigations in that time as the user's.
        c = Client(self, "gesture", env={"OLVIO_STANDIN_SCRIPT_MS": "300"})
        s = c.standin
        page = standin.Page(s)
        try:
            page.navigated(FIRST)
            mark = s.mark()
            rounds, during = 20, 0
            for n in range(rounds):
                # A bridge request the client answers at once (no server yet), then the
                # page's own navigation and new window while that answer's script runs.
                reply_mark = s.mark()
                page.http(100 + n, "GET", "/api/nada")
                s.wait_call("CoreWebView2.ExecuteScript", after=reply_mark, timeout=10,
                            match=lambda r: "__olvioHttpDone" in r["args"]["script"])
                s.command("NavigationStarting", uri=f"https://example.com/sem-gesto-{n}", user_initiated=False)
                s.command("NewWindowRequested", uri=f"https://example.com/popup-{n}", user_initiated=False)
                reads = [r for r in s.since(reply_mark) if r["call"].endswith(".get_IsUserInitiated")]
                during += sum(1 for r in reads if r["args"].get("during_script"))
            time.sleep(QUIET)
            leaked = opened(s, mark)
            print(f"gesture rule: {during} of {2 * rounds} page navigations read as the user's (a script of the "
                  f"client's running); opened outside: {len(leaked)}")
            self.assertGreater(during, 0, "the case never overlapped a script")
            self.assertEqual(leaked, [])
            with self.subTest("a real gesture with no script running still opens"):
                time.sleep(1.0)  # the last scripts complete
                mark = s.mark()
                s.command("NavigationStarting", uri="https://example.com/cardapio", user_initiated=True)
                deadline = time.monotonic() + 10
                while not opened(s, mark) and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertEqual(opened(s, mark), ["https://example.com/cardapio"])
        finally:
            c.close()

    # -- the first frames ---------------------------------------------------------------

    def test_a_dark_start_paints_the_window_dark_before_the_view_does(self):
        # The stand-in paints nothing: what shows is the window's own background.
        c = Client(self, "dark-start", config={"dark": True, "lastIp": None, "org": None, "servidorChave": None})
        s = c.standin
        try:
            created = s.wait_call("loader.CreateCoreWebView2EnvironmentWithOptions", timeout=60)
            self.assertEqual(created["args"]["variables"].get("WEBVIEW2_DEFAULT_BACKGROUND_COLOR"), "FF161412")
            c.main_window()
            shot = pathlib.Path(ARGS.artifacts) / "contract-dark-start.png"
            deadline, dark = time.monotonic() + 20, 0
            while time.monotonic() < deadline and dark < 1280 * 820 * 9 // 10:
                c.x.screenshot(str(shot))
                dark = c.x.colour_counts(str(shot)).get("#161412", 0)
                time.sleep(0.3)
            self.assertGreaterEqual(dark, 1280 * 820 * 9 // 10, f"dark pixels {dark}; see {shot}")
        finally:
            c.close()

    # -- a window that is an app ------------------------------------------------------

    def test_a_window_that_is_an_app_not_a_browser(self):
        cases = [  # tag, what the runtime offers (ICoreWebView2_N, ICoreWebView2SettingsN), the IIDs it asks by
            ("current-runtime", 22, 6, "1.0"),
            ("first-runtime", 1, 1, "1.0"),
            ("runtime-of-the-sdk-in-the-tree", 1, 1, "0.9"),
        ]
        for tag, webview_level, settings_level, api in cases:
            with self.subTest(tag):
                self.app_case(tag, webview_level, settings_level, api)

    def app_case(self, tag, webview_level, settings_level, api):
        c = Client(self, tag, env={"OLVIO_STANDIN_WEBVIEW_LEVEL": str(webview_level),
                                   "OLVIO_STANDIN_SETTINGS_LEVEL": str(settings_level),
                                   "OLVIO_STANDIN_API": api})
        s = c.standin
        try:
            standin.Page(s).navigated(FIRST)
            settings = {r["call"].removeprefix("Settings.put_"): r["args"]["value"] for r in s.calls()
                        if r["call"].startswith("Settings.put_")}
            expected = {"AreDevToolsEnabled": False, "IsStatusBarEnabled": False, "IsZoomControlEnabled": False,
                        "AreHostObjectsAllowed": False}
            if settings_level >= 3:
                expected["AreBrowserAcceleratorKeysEnabled"] = False
            if settings_level >= 4:
                expected.update(IsPasswordAutosaveEnabled=False, IsGeneralAutofillEnabled=False)
            if settings_level >= 5:
                expected["IsPinchZoomEnabled"] = False
            if settings_level >= 6:
                expected["IsSwipeNavigationEnabled"] = False
            if webview_level < 11:
                expected["AreDefaultContextMenusEnabled"] = False
            with self.subTest("the settings of an app's window, as far as the runtime has them"):
                self.assertEqual(settings, expected)

            with self.subTest("workers' requests reach the host where the runtime can raise them"):
                for source in ("document", "service-worker", "shared-worker"):
                    reply = s.command("WebResourceRequested", uri=APP + "sw.js", context="script", source=source)
                    if webview_level >= 22 or source == "document":
                        self.assertEqual(reply.get("status"), 503, reply)  # no server yet
                    else:
                        # The old filter: the request goes to the loopback address.
                        self.assertEqual((reply["filtered"], reply["goes_to"]), (False, "127.0.0.1:443"))
                old = s.calls("CoreWebView2.AddWebResourceRequestedFilter")
                new = s.calls("CoreWebView2.AddWebResourceRequestedFilterWithRequestSourceKinds")
                self.assertEqual((len(old), len(new)), (0, 1) if webview_level >= 22 else (1, 0))
            with self.subTest("browser keys do nothing, editing keys reach the page"):
                for name, key in BROWSER_KEYS:
                    reply = s.command("AcceleratorKeyPressed", **key)
                    self.assertFalse(reply["browser_keys_enabled"] and not reply["handled"], name)
                for name, key in EDITING_KEYS:
                    self.assertFalse(s.command("AcceleratorKeyPressed", **key)["handled"], name)
            with self.subTest("the context menu offers editing only"):
                shown = s.command("ContextMenuRequested", items=MENU)["shown"]
                self.assertEqual(shown, EDITING_MENU if webview_level >= 11 else [])
            with self.subTest("downloads never reach the runtime's flyout"):
                reply = s.command("DownloadStarting", uri=APP + "relatorio.pdf")
                if webview_level >= 4:
                    self.assertEqual((reply["cancel"], reply["handled"], reply["flyout"]), (True, True, False))
                else:
                    self.assertEqual(reply["handlers"], 0)  # a runtime this old has no such event
            with self.subTest("permissions are denied"):
                for kind in (1, 2, 3, 4, 6):  # microphone, camera, geolocation, notifications, clipboard
                    self.assertEqual(s.command("PermissionRequested", kind=kind)["state"], "deny", kind)
            with self.subTest("the options and every handler reach a runtime asking by either SDK's IIDs"):
                options = s.calls("loader.CreateCoreWebView2EnvironmentWithOptions")[0]["args"]["options"]
                self.assertEqual(options.get("asked_as"), api, options)
                self.assertIn("--autoplay-policy=no-user-gesture-required", options.get("additional_browser_arguments"))
                self.assertEqual(s.calls("host.QueryInterface"), [])
            self.assertEqual([r for r in s.calls() if r["args"].get("error")], [])
        finally:
            c.close()

    # -- the runtime prompt ---------------------------------------------------------

    def test_runtime_failures_before_the_first_page_show_the_prompt(self):
        cases = [  # tag, what fails, the answer
            ("process-failed", None, IDNO),
            ("environment", "environment", IDNO),
            ("environment-handler", "environment-handler", IDNO),
            ("environment-in-use", "environment-in-use", IDNO),  # every retry refused at once
            ("controller", "controller", IDYES),
        ]
        for tag, fail, answer in cases:
            with self.subTest(tag):
                self.prompt_case(tag, fail, answer)

    def prompt_case(self, tag, fail, answer):
        c = Client(self, tag, fail)
        s = c.standin
        try:
            if fail is None:
                s.wait_auto("WebResourceRequested", FIRST, timeout=60)
                s.send("ProcessFailed", kind="browser-exited")  # the host may never return from it
            box = self.wait_message_box(s)
            text = "".join(ch["text"] for ch in box["children"] if ch["class"].lower() == "static").replace("\r\n", "\n")
            self.assertTrue(text.startswith(QUESTION) and text.endswith(")"), text)
            error = text[len(QUESTION) + 1:-1]
            self.assertTrue(error.startswith("WebView2 error: "), error)
            self.assertEqual(box["text"], "Olvio")
            self.assertIsNotNone(self.x_dialog(c), "no X window of the prompt")
            c.x.screenshot(str(pathlib.Path(ARGS.artifacts) / f"contract-prompt-{tag}.png"))
            mark = s.mark()
            button = next(ch for ch in box["children"] if ch["class"].lower() == "button" and ch["id"] == answer)
            left, top, right, bottom = button["rect"]
            subprocess.run(["xdotool", "mousemove", "--sync", str((left + right) // 2), str((top + bottom) // 2),
                            "click", "1"], env=c.x.env(), check=True, timeout=20)
            self.assertEqual(c.wait_exit(30), 0)
            self.assertEqual(opened(s, mark), [ARGS.download_url] if answer == IDYES else [])
            self.assertFalse(c.host_opened.exists() and c.host_opened.read_text(), "host openers ran")
        finally:
            c.close()

    @staticmethod
    def wait_message_box(s, timeout=30):
        """The client's message box, as the stand-in reads it from the window."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            boxes = [w for w in s.command("windows")["windows"] if w["class"] == MESSAGE_BOX_CLASS and w["visible"]]
            if boxes:
                return boxes[0]
            time.sleep(0.3)
        raise AssertionError(f"no message box; last records: {s.tail()}")

    @staticmethod
    def x_dialog(c):
        """The X window of the prompt: titled Olvio, smaller than the main window."""
        from Xlib import X
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            found = []
            for w in c.x.x.screen().root.query_tree().children:
                try:
                    if w.get_wm_name() == "Olvio" and w.get_attributes().map_state == X.IsViewable:
                        g = w.get_geometry()
                        found.append((g.width * g.height, w))
                except Exception:
                    continue
            small = [w for area, w in found if area < 1280 * 820]
            if small:
                return small[0]
            time.sleep(0.2)
        return None


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("--prefix", "--client", "--standin", "--trust", "--pki", "--loading-page", "--bridge",
                   "--download-url", "--artifacts"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    network.require_root()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()

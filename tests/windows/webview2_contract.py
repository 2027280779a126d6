"""The Windows client's use of the WebView2 API, against the stand-in loader
(webview2_standin/) under Wine: the test-network build of the client in the
simulated restaurant network's client namespace, on an Xvfb display, with the
stand-in as its WebView2Loader.dll. It checks what the client asks of WebView2 and
how it answers the events a browser would raise, not what a browser does.

/usr/bin/python3 tests/windows/webview2_contract.py --prefix WINEPREFIX --client TESTNET_CLIENT.exe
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

HERE = pathlib.Path(__file__).resolve().parent
TESTBED = HERE.parent.parent / "testbed"
# This folder's platform.py would stand in for the standard module Xlib imports.
sys.path = [p for p in sys.path if pathlib.Path(p or ".").resolve() != HERE] + [str(HERE)]
sys.path.insert(0, str(TESTBED))
import codesign  # noqa: E402
import network  # noqa: E402
import standin  # noqa: E402
import wine  # noqa: E402

ARGS = None
LAN = "192.168.77"
SERVER = f"{LAN}.3"
APP, FIRST = standin.APP, standin.FIRST
IPC_SCRIPT = ("Object.defineProperty(window, 'ipc', { value: Object.freeze({ postMessage: s=> "
              "window.chrome.webview.postMessage(s) }) });")
READY = '{"t":"ready"}'
THEME = "window.__olvioTheme&&__olvioTheme(false)"
# The title and the accepted address in one script, the title in either quotes.
CONNECTING = ("window.__olvioTitle&&__olvioTitle(", "Conectando…",
              f';window.__olvioStep&&__olvioStep("{SERVER}")')
PROMPT = ("O Olvio precisa do Microsoft Edge WebView2, que não está instalado neste computador.\n\n"
          "Abrir a página da Microsoft para instalar?\n\n({})")
MESSAGE_BOX_CLASS = "#32770"
IDYES, IDNO = 6, 7
QUIET = 1.5  # how long a check waits for something that must not happen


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

    def __init__(self, test, tag, fail=None):
        from xsession import XSession

        self.tag = tag
        self.net = network.RestaurantNetwork()
        self.net.start()
        self.x = None
        self.standin = None
        try:
            valid = test.manifest["servers"]["valid"]
            self.server = self.net.start_restaurant_server(
                self.net.add_host(SERVER), test.pki(valid["cert"]), test.pki(valid["key"]), ports=(443,),
                identity_key=test.pki(test.manifest["identity_keys"]["main"]["key"]))
            self.x = XSession.for_namespaces()
            self.folder = pathlib.Path(tempfile.mkdtemp(prefix=f"olvio-contract-{tag}-", dir=test.work))
            shutil.copy2(ARGS.client, self.folder / "olvio-garcom.exe")
            shutil.copy2(signed_standin(self.net, test.work), self.folder / "WebView2Loader.dll")
            reset_config()
            self.standin = standin.StandIn(lambda: self.net.call_in(self.net.client_ns, standin.loopback_listener))
            self.output = pathlib.Path(ARGS.artifacts) / f"contract-{tag}.log"
            # Should anything reach Wine's own openers, it starts nothing on the host.
            stub_env, host_opened = wine.host_opener_stub(self.folder / "host")
            self.host_opened = pathlib.Path(host_opened)
            env = {**stub_env, "DISPLAY": self.x.name, **({"OLVIO_STANDIN_FAIL": fail} if fail else {})}
            with open(self.output, "wb") as out:
                self.host = self.standin.start(self.net.client_popen, ARGS.prefix, str(self.folder / "olvio-garcom.exe"),
                                               env=env, output=out)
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
        if self.standin and self.standin.host and self.standin.host.poll() is None:
            wine.stop_server(ARGS.prefix)
            self.wait_exit()
        if self.standin:
            self.standin.close()
        if self.x:
            self.x.close()
        self.net.close()


def reset_config():
    """No cliente.json in the prefix's roaming folder: every run is a first contact."""
    for home in (pathlib.Path(ARGS.prefix) / "drive_c" / "users").glob("*/AppData/Roaming"):
        shutil.rmtree(home / "Olvio", ignore_errors=True)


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
        with self.subTest("the focused window hands the keyboard to the view"):
            self.assertEqual(s.wait_call("Controller.MoveFocus")["args"]["reason"], 0)  # programmatic
        with self.subTest("the filter for the app origin, all resource contexts"):
            filters = [r["args"] for r in s.calls("CoreWebView2.AddWebResourceRequestedFilter")]
            self.assertEqual(filters, [{"uri": APP + "*", "context": 0}])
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

    # -- the runtime prompt ---------------------------------------------------------

    def test_runtime_failures_before_the_first_page_show_the_prompt(self):
        cases = [  # tag, what fails, the answer
            ("process-failed", None, IDNO),
            ("environment", "environment", IDNO),
            ("environment-handler", "environment-handler", IDNO),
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
            self.assertTrue(text.startswith(PROMPT.split("({})")[0]) and text.endswith(")"), text)
            error = text[len(PROMPT.split("({})")[0]) + 1:-1]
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

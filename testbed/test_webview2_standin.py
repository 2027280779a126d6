"""The stand-in WebView2Loader.dll itself, against a minimal host of the tests' own
(webview2_standin/driver.cpp) under Wine: what the stand-in reports and raises,
and that it sees a deferral completed twice or off the UI thread. The contract
test of the client (webview2_contract.py) relies on all of this.

/usr/bin/python3 testbed/run_isolated.py /usr/bin/python3 testbed/test_webview2_standin.py \
    --prefix WINEPREFIX --driver webview2_standin/driver.exe

The driver's folder holds the stand-in as its WebView2Loader.dll.
"""
import argparse
import subprocess
import sys
import time
import unittest

import standin
import wine

ARGS = None
START = "https://olvio.localhost/start"


def start_driver(*fault):
    s = standin.StandIn()
    s.start(subprocess.Popen, ARGS.prefix, ARGS.driver, args=fault, timeout=120)
    s.connected()
    return s


def stop(s):
    wine.stop_server(ARGS.prefix)
    s.host.wait(30)
    s.close()


class StandInWithDriver(unittest.TestCase):
    def test_what_the_host_calls_and_what_the_test_raises(self):
        s = start_driver()
        try:
            self.assertIn("ShellExecuteW", s.hello["shell_hooks"])
            created = s.wait_call("loader.CreateCoreWebView2EnvironmentWithOptions")
            self.assertTrue(created["ui"])
            self.assertEqual((created["args"]["user_data_folder"], created["args"]["options"]), (None, None))
            controller = s.wait_call("Environment.CreateCoreWebView2Controller")
            self.assertEqual((controller["args"]["is_window"], controller["args"]["title"]), (True, "Stand-in driver"))
            s.wait_call("CoreWebView2.AddScriptToExecuteOnDocumentCreated", script="window.driver = true;")

            # The host's Navigate: NavigationStarting, then the top document through its filter.
            starting = s.wait_auto("NavigationStarting", START)
            self.assertFalse(starting["cancel"])
            page = s.wait_auto("WebResourceRequested", START)
            self.assertEqual((page["status"], page["reason"], standin.body(page)), (200, "OK", b"hello " + START.encode()))
            self.assertEqual(page["headers"], [["Content-Type", "text/plain"], ["Cache-Control", "no-store"]])
            self.assertEqual((page["deferred"], page["complete_ui"], page["complete_count"]), (True, True, 1))
            self.assertEqual(page["stream_position"], 0)

            # A large body with every byte value comes through whole.
            large = s.command("WebResourceRequested", uri="https://olvio.localhost/large", context="fetch")
            self.assertEqual(standin.body(large), bytes(i % 256 for i in range(3 << 20)))
            # An address no filter covers never reaches the host.
            self.assertEqual(s.command("WebResourceRequested", uri="https://example.com/")["filtered"], False)

            mark = s.mark()
            self.assertEqual(s.command("WebMessageReceived", source=START, text="abc")["handlers"], 1)
            self.assertEqual(s.wait_call("CoreWebView2.ExecuteScript", after=mark)["args"]["script"], "echo(abc)")

            mark = s.mark()
            self.assertTrue(s.command("NavigationStarting", uri="file:///C:/x", user_initiated=True)["cancel"])
            self.assertFalse(s.command("NavigationStarting", uri="https://olvio.localhost/a")["cancel"])
            self.assertTrue(s.command("NavigationStarting", uri="https://example.com/", user_initiated=True)["cancel"])
            opened = s.wait_call("shell32.ShellExecuteW", after=mark)
            self.assertEqual((opened["args"]["file"], opened["ui"]), ("https://example.com/", True))
            self.assertEqual(len(s.since(mark, "shell32.ShellExecuteW")), 1)

            self.assertTrue(s.command("NewWindowRequested", uri="https://example.com/", user_initiated=True)["handled"])
            done = s.command("NavigationCompleted", uri=START)
            self.assertEqual(done["source"], START)

            windows = s.command("windows")["windows"]
            self.assertIn("Stand-in driver", [w["text"] for w in windows if w["visible"]])

            # ProcessFailed: the driver's message box, read through the stand-in.
            s.send("ProcessFailed", kind="render-exited")
            deadline = time.monotonic() + 30
            texts = []
            while time.monotonic() < deadline and "The browser process ended." not in texts:
                boxes = [w for w in s.command("windows")["windows"] if w["class"] == "#32770"]
                texts = [c["text"] for b in boxes for c in b["children"]]
                time.sleep(0.3)
            self.assertIn("The browser process ended.", texts)
        finally:
            stop(s)

    def test_a_deferral_completed_twice_is_counted(self):
        s = start_driver("--complete-twice")
        try:
            page = s.wait_auto("WebResourceRequested", START)
            self.assertEqual((page["complete_ui"], page["complete_count"]), (True, 2))
            counts = lambda: [r["count"] for r in s.calls("Deferral.Complete") if r["event"] == page["reply"]]
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and len(counts()) < 2:
                time.sleep(0.1)
            self.assertEqual(counts(), [1, 2])
        finally:
            stop(s)

    def test_a_deferral_completed_off_the_ui_thread_is_seen(self):
        s = start_driver("--complete-off-ui")
        try:
            page = s.wait_auto("WebResourceRequested", START)
            self.assertFalse(page["complete_ui"])
            self.assertEqual(standin.body(page), b"hello " + START.encode())
        finally:
            stop(s)


    def test_a_reference_released_once_too_often_is_reported(self):
        s = start_driver("--over-release")
        try:
            s.wait_auto("WebResourceRequested", START)
            errors = [(r["call"], r["args"]["error"]) for r in s.calls() if r["args"].get("error")]
            self.assertEqual(errors, [("CoreWebView2.Release", "released more often than referenced")])
        finally:
            stop(s)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--driver", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()

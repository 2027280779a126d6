"""The real client with the server's page on screen, under Xvfb in the simulated
restaurant network (the demo app on the server at .3): the key, the mouse button
and the app's history.back() that go back leave the server page in place, a killed web process brings the page
back, and the fourth kill within a minute goes to the loading page, which searches
for the server again. What happened is read from the server's request log.

/usr/bin/python3 tests/e2e/linux/web_process_test.py --client E2E_CLIENT --pki PKI_DIR --artifacts DIR

Needs root (namespaces); exits 77 without it.
"""
import argparse
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

import network
from client_home import SettingsHome
from discovery_network import LAN
from journey_servers import JourneyServers
from waits import wait_for

APP_BG = "#1D4E89"  # testbed/demo_app/style.css
PAGE_PIXELS = 100000
QUIET = 3.0  # how long a check waits for something that must not happen
IDENTITY = "/api/identidade"


def web_processes(root):
    """The WebKitWebProcess pids among root's descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = pathlib.Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(parent, []).append(int(entry))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        for child in children.get(pid, []):
            todo.append(child)
            try:
                if os.path.basename(os.readlink(f"/proc/{child}/exe")) == "WebKitWebProcess":
                    found.append(child)
            except OSError:
                pass
    return found


class Run:
    def __init__(self, args, work):
        from xsession import XSession

        self.args, self.work = args, pathlib.Path(work)
        self.artifacts = pathlib.Path(args.artifacts)
        self.artifacts.mkdir(parents=True, exist_ok=True)
        self.net = network.RestaurantNetwork()
        self.net.start()
        self.x = None
        self.popen = None
        try:
            self.servers = JourneyServers(self.net, args.pki, self.work)
            self.server = self.servers.serve(self.net.add_host(f"{LAN}.3"))
            self.x = XSession.for_namespaces()
            env = self.x.env({"PATH": "/usr/bin:/bin", **SettingsHome(self.work / "home").env(),
                              "LANG": "C.UTF-8", "NO_AT_BRIDGE": "1"})
            self.output = open(self.artifacts / "web-process-client.log", "wb")
            self.popen = self.net.client_popen([args.client], env=env, stdout=self.output, stderr=subprocess.STDOUT)
            self.window = self.x.find_window("Olvio", timeout=30)
            assert self.window is not None, "no window titled Olvio"
        except BaseException:
            self.close()
            raise

    def targets(self, mark=0):
        return [r["target"] for r in self.server.records("request")[mark:]]

    def mark(self):
        return len(self.server.records("request"))

    def app_on_screen(self, name):
        path = self.artifacts / f"web-process-{name}.png"
        self.x.screenshot(str(path))
        return self.x.colour_counts(str(path)).get(APP_BG, 0) > PAGE_PIXELS

    def wait_app(self, name, mark, timeout=60):
        """The app's document fetched again since mark, and the app on screen."""
        wait_for(f"the app's page ({name})", lambda: "/" in self.targets(mark) or None, timeout)
        wait_for(f"the app on screen ({name})", lambda: self.app_on_screen(name) or None, 30)

    def kill_web_process(self):
        pids = wait_for("the web process", lambda: web_processes(self.popen.pid) or None, 20)
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        wait_for("the web process to end", lambda: not set(pids) & set(web_processes(self.popen.pid)) or None, 20)

    def popups(self):
        """The mapped override-redirect windows (menus) on the screen."""
        from Xlib import X
        found = []
        for w in self.x.x.screen().root.query_tree().children:
            try:
                attributes = w.get_attributes()
            except Exception:
                continue
            if attributes.map_state == X.IsViewable and attributes.override_redirect:
                found.append(w.id)
        return found

    def xdotool(self, *argv):
        subprocess.run(["xdotool", *argv], env=self.x.env(), check=True, timeout=20)

    def close(self):
        if self.popen and self.popen.poll() is None:
            self.popen.kill()
            self.popen.wait()
        if self.x:
            self.x.close()
        self.net.close()


def main():
    parser = argparse.ArgumentParser()
    for option in ("--client", "--pki", "--artifacts"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    network.require_root()
    failures = []

    def check(what, condition, detail=""):
        print(f"{'ok' if condition else 'FAIL'}: {what} {detail}")
        if not condition:
            failures.append(what)

    with tempfile.TemporaryDirectory(prefix="olvio-web-process-") as work:
        run = Run(args, work)
        try:
            run.wait_app("first", 0)
            geometry = run.window.get_geometry()
            middle = (geometry.width // 2, geometry.height // 2)

            def history_back():
                run.servers.command(1, "voltar")
                wait_for("the app's history.back()", lambda: "/api/echo?relato=voltar" in run.targets(mark) or None, 20)

            for name, action in (("alt-left", lambda: run.xdotool("key", "--delay", "60", "alt+Left")),
                                 ("mouse-back", lambda: run.xdotool("mousemove", "--window", str(run.window.id),
                                                                    str(middle[0]), str(middle[1]), "click", "8")),
                                 ("history-back", history_back)):
                run.xdotool("windowfocus", "--sync", str(run.window.id))
                mark = run.mark()
                action()
                time.sleep(QUIET)
                reloaded = [t for t in run.targets(mark) if t == "/" or t.startswith(IDENTITY)]
                check(f"{name} leaves the server page in place", reloaded == [] and run.app_on_screen(name), reloaded)

            # A right click on the page's background: the engine's menu there holds only
            # browser actions (back, forward, reload), so no menu opens.
            before = run.popups()
            run.xdotool("mousemove", "--window", str(run.window.id), "40", str(geometry.height - 40), "click", "3")
            time.sleep(1.0)
            check("a right click on the page opens no menu of browser actions", run.popups() == before,
                  f"{len(before)} popups before, {len(run.popups())} after")
            run.xdotool("key", "Escape")

            for n in (1, 2, 3):
                mark = run.mark()
                run.kill_web_process()
                run.wait_app(f"kill-{n}", mark)
                targets = run.targets(mark)
                check(f"web process killed ({n}): the page comes back in place",
                      not any(t.startswith(IDENTITY) for t in targets), targets)

            mark = run.mark()
            run.kill_web_process()
            try:
                wait_for("a new search", lambda: any(t.startswith(IDENTITY) for t in run.targets(mark)) or None, 60)
                run.wait_app("kill-4", mark)
                check("the fourth kill in a minute goes to the loading page, which searches again", True)
            except AssertionError as e:
                check("the fourth kill in a minute goes to the loading page, which searches again", False, str(e))
            check("the client still runs", run.popen.poll() is None)
        finally:
            run.close()
    if failures:
        sys.exit(f"failed: {failures}")


if __name__ == "__main__":
    main()

"""The real client under Xvfb, in a network namespace with only loopback: the
loading page comes up, posts "ready" (which shows the failure card once the
search ends without a server), the window is not blank, and closing it ends the
process with status 0. The second start carries GTK's own command-line options,
which the client ignores like any other argument: the window keeps the class the
.desktop file matches and opens on the display of the environment."""
import argparse
import os
import subprocess
import sys
import time

import netns
from client_home import SettingsHome

ACCENT = "#C2410C"
WM_CLASS = ("olvio-garcom", "Olvio-garcom")  # StartupWMClass in assets/olvio-garcom.desktop
# Each would change the window or the start if GTK read the command line.
GTK_OPTIONS = ["--class=Intrusa", "--name=intrusa", "--display=:9999", "--gtk-module=olvio-nenhum",
               "--g-fatal-warnings", "--sync"]
LIGHT_BG = "#F6F3EE"
DARK_BG = "#161412"


def run_once(client, artifacts, dark, args=()):
    from xsession import XSession, end_client

    x = XSession()
    home = SettingsHome()
    config = home.config
    stored = None
    if dark:
        stored = home.write_config('{"dark":true,"lastIp":null,"org":"cantina","servidorChave":null}')
    proc = x.start_client([client, *args], **home.env())
    try:
        window = x.find_window("Olvio")
        assert window is not None, f"no window titled Olvio (arguments {list(args)}, exit {proc.poll()})"
        assert window.get_wm_class() == WM_CLASS, window.get_wm_class()
        geometry = window.get_geometry()
        assert (geometry.width, geometry.height) == (1280, 820), (geometry.width, geometry.height)

        # The failure card's full-width accent button appears only after the page's
        # "ready" reached the client and the search it started gave up.
        shot = os.path.join(artifacts, "client-window-dark.png" if dark else "client-window.png")
        deadline = time.monotonic() + 60
        counts = {}
        while time.monotonic() < deadline:
            x.screenshot(shot)
            counts = x.colour_counts(shot)
            if counts.get(ACCENT, 0) > 5000:
                break
            time.sleep(0.5)
        assert counts.get(ACCENT, 0) > 5000, f"failure card never shown; accent pixels {counts.get(ACCENT, 0)}"
        # The stored theme reaches the page through its "ready" message.
        background = DARK_BG if dark else LIGHT_BG
        assert counts.get(background, 0) > 100000, f"page background {background} missing"
        assert len(counts) > 20, "screenshot looks blank"

        x.request_close(window)
        status = proc.wait(timeout=15)
        assert status == 0, f"exit status {status}"
        # Nothing changed, so nothing was written.
        if dark:
            assert config.read_text() == stored
        else:
            assert not config.exists(), "cliente.json written without a change"
    finally:
        end_client(proc)
        x.close()
    print(f"client window ({'dark' if dark else 'light'}): ok")


def inside(client, artifacts):
    run_once(client, artifacts, dark=False)
    run_once(client, artifacts, dark=True, args=GTK_OPTIONS)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--inside", action="store_true")
    args = parser.parse_args()
    os.makedirs(args.artifacts, exist_ok=True)
    if args.inside:
        inside(args.client, args.artifacts)
        return
    netns.require_root()
    with netns.loopback_namespace() as ns:
        cmd = netns.in_namespace(ns, [sys.executable, os.path.abspath(__file__), "--inside",
                                      "--client", args.client, "--artifacts", args.artifacts])
        sys.exit(subprocess.run(cmd, timeout=120).returncode)


if __name__ == "__main__":
    main()

"""The runtime prompt for real: the client under Xvfb, in a loopback-only
namespace, with WebKit's web process killed while the client holds back its answer
to the first page (tests/e2e/linux/kill_web_process.c), so the death always comes before
the first page, however fast the machine. The warning dialog
titled "Olvio" appears; closing it (No) opens nothing, Yes opens the install page
with the default handler; either way the process ends with 0."""
import argparse
import os
import subprocess
import sys
import time

import netns
import read_back
from client_home import SettingsHome

RECORDER_TYPES = ["x-scheme-handler/http", "x-scheme-handler/https"]


def recorder_env(home):
    """A default handler of the test's own, in the settings home `home`, that appends
    each address to a file."""
    apps = home.home / "data" / "applications"
    apps.mkdir(parents=True)
    opened = home.home / "opened.txt"
    (apps / "olvio-recorder.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Recorder\n"
        f"Exec=/bin/sh -c 'echo \"$1\" >> {opened}' sh %u\nMimeType={';'.join(RECORDER_TYPES)};\n")
    (home.config_home / "mimeapps.list").write_text(
        "[Default Applications]\n" + "".join(f"{t}=olvio-recorder.desktop\n" for t in RECORDER_TYPES))
    return {**home.env(), "XDG_DATA_HOME": str(home.home / "data"), "XDG_DATA_DIRS": str(home.home / "data")}, opened


def find_dialog(x, timeout=30.0):
    from Xlib import X
    type_atom = x.x.intern_atom("_NET_WM_WINDOW_TYPE")
    dialog_atom = x.x.intern_atom("_NET_WM_WINDOW_TYPE_DIALOG")
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for w in x.x.screen().root.query_tree().children:
            try:
                kind = w.get_full_property(type_atom, X.AnyPropertyType)
                mapped = w.get_attributes().map_state == X.IsViewable
            except Exception:
                continue
            if mapped and kind and dialog_atom in kind.value and w.get_wm_name() == "Olvio":
                return w
        time.sleep(0.2)
    return None


def run_once(client, preload, artifacts, answer):
    from xsession import XSession, end_client

    x = XSession()
    extra, opened = recorder_env(SettingsHome(prefix="olvio-prompt-", config_dir="config"))
    proc = x.start_client([client], LD_PRELOAD=preload, **extra)
    try:
        dialog = find_dialog(x)
        assert dialog is not None, "no warning dialog titled Olvio"
        time.sleep(0.5)
        x.screenshot(os.path.join(artifacts, f"runtime-prompt-{answer}.png"))
        if answer == "yes":
            subprocess.run(["xdotool", "windowfocus", "--sync", str(dialog.id), "key", "alt+y"],
                           env=x.env(), check=True, timeout=20)
        else:
            x.request_close(dialog)
        status = proc.wait(timeout=20)
        assert status == 0, f"exit status {status}"
        deadline = time.monotonic() + 5
        while answer == "yes" and not opened.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        got = read_back.text(opened)
        expected = "https://olvio.com.br/garcom/linux/webkitgtk\n" if answer == "yes" else ""
        assert got == expected, f"opened {got!r}, expected {expected!r}"
    finally:
        end_client(proc)
        x.close()
    print(f"runtime prompt ({answer}): ok")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--preload", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--inside", action="store_true")
    args = parser.parse_args()
    os.makedirs(args.artifacts, exist_ok=True)
    if args.inside:
        run_once(args.client, args.preload, args.artifacts, "no")
        run_once(args.client, args.preload, args.artifacts, "yes")
        return
    netns.require_root()
    with netns.loopback_namespace() as ns:
        cmd = netns.in_namespace(ns, [sys.executable, os.path.abspath(__file__), "--inside", "--client", args.client,
                                      "--preload", args.preload, "--artifacts", args.artifacts])
        sys.exit(subprocess.run(cmd, timeout=150).returncode)


if __name__ == "__main__":
    main()

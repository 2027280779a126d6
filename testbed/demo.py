"""The client in a simulated restaurant network, for a person to try (scripts/demo).

/usr/bin/python3 testbed/demo.py --client E2E_CLIENT --pki PKI_DIR --home DIR
    [--screenshots DIR --seconds N]

Builds the network of network.py with the restaurant-server simulator at
192.168.77.3 serving testbed/demo_app, then starts the client (a build with the PKI's
CA, see tests/e2e/linux/CMakeLists.txt) in the client namespace. With --screenshots it
makes its own Xvfb, writes a screenshot there every 2 seconds for N seconds and then
closes the window; otherwise it uses the caller's display and waits until the window
is closed (at most an hour). The client's home, with cliente.json and Downloads, is
DIR, kept afterwards. Ctrl-C, SIGTERM or the end remove the network and its peers.
Needs root.
"""
import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
import network
from client_home import SettingsHome

SERVER = "192.168.77.3"
LIFETIME = 3600
SHOT_EVERY = 2.0
# What the client may take from the caller's session: its display and its bus.
PASSED = ("DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS")


def prepare_home(home):
    settings = SettingsHome(home)
    (home / "Downloads").mkdir(exist_ok=True)
    (settings.config_home / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
    return {"PATH": "/usr/bin:/bin", **settings.env(), "LANG": "C.UTF-8"}


def start_server(net, pki, app_dir):
    manifest = json.loads((pki / "manifest.json").read_text())
    valid = manifest["servers"]["valid"]
    server = net.start_restaurant_server(
        net.add_host(SERVER), str(pki / valid["cert"]), str(pki / valid["key"]),
        identity_key=str(pki / manifest["identity_keys"]["main"]["key"]), app_dir=str(app_dir),
        lifetime=LIFETIME)
    print(f"demo: restaurant server at {SERVER} (ports 443 and 8443), organisation {manifest['org']}")
    return server


def headless(net, client_argv, env, shots, seconds):
    from xsession import XSession

    shutil.rmtree(shots, ignore_errors=True)
    shots.mkdir(parents=True)
    x = XSession.for_namespaces()
    try:
        popen = net.client_popen(client_argv, env=x.env(env))
        window = x.find_window("Olvio", timeout=30)
        deadline = time.monotonic() + seconds
        n = 0
        while time.monotonic() < deadline and popen.poll() is None:
            n += 1
            x.screenshot(str(shots / f"demo-{n:03d}.png"))
            time.sleep(SHOT_EVERY)
        if window is not None and popen.poll() is None:
            x.request_close(window)
        try:
            status = popen.wait(timeout=15)
        except subprocess.TimeoutExpired:
            popen.kill()
            status = popen.wait()
        print(f"demo: {n} screenshots in {shots}; the client ended with status {status}")
        return status
    finally:
        x.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--pki", required=True, type=pathlib.Path)
    parser.add_argument("--home", required=True, type=pathlib.Path)
    parser.add_argument("--screenshots", type=pathlib.Path)
    parser.add_argument("--seconds", type=float, default=60)
    args = parser.parse_args()
    network.require_root()
    args.home = args.home.resolve()
    env = prepare_home(args.home)
    with network.RestaurantNetwork() as net:
        app_dir = pathlib.Path(net.workdir) / "app"
        shutil.copytree(HERE / "demo_app", app_dir)
        start_server(net, args.pki, app_dir)
        print(f"demo: the client's home (cliente.json, Downloads) is {args.home}")
        if args.screenshots:
            return headless(net, [args.client], env, args.screenshots, args.seconds)
        env.update({k: os.environ[k] for k in PASSED if k in os.environ})
        popen = net.client_popen([args.client], env=env)
        print("demo: close the window (or press Ctrl-C) to end")
        try:
            return popen.wait(timeout=LIFETIME)
        except subprocess.TimeoutExpired:
            print(f"demo: ending after {LIFETIME} s")
            return 0


if __name__ == "__main__":
    sys.exit(main())

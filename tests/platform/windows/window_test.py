"""The window tests under Wine, watched from X: runs olvio_windows_window_tests.exe
on this namespace's Xvfb display and counts the attention requests Wine's X11
driver sends for its window (a _NET_WM_STATE client message adding
_NET_WM_STATE_DEMANDS_ATTENTION, sent to the root window, as FlashWindowEx becomes
without a window manager) at each step the program names.

/usr/bin/python3 testbed/run_isolated.py --no-display /usr/bin/python3 tests/platform/windows/window_test.py \
    --prefix WINEPREFIX --exe olvio_windows_window_tests.exe [--dpi 144]

It starts an Xvfb display of its own, large enough for the window at 144 DPI.

--dpi runs the program with the prefix's display set to that many dots per inch
(HKCU\\Control Panel\\Desktop LogPixels) and only its size cases; the setting is
removed again afterwards.
"""
import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import wine
from attention_watch import Watcher
from xsession import XSession

STEPS = {"ativa": 0, "inativa": 1, "de-volta": 1}  # attention requests seen so far, after each step
STEP_TIMEOUT = 60.0
RUN_TIMEOUT = 240.0
DESKTOP_KEY = r"HKCU\Control Panel\Desktop"


def wait_for(path, proc, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists():
            return True
        if proc.poll() is not None:
            return False
        time.sleep(0.05)
    return False


def set_dpi(prefix, dpi, env):
    """NB: reg may be what starts Wine's desktop process, so it gets the program's
    display; the server is stopped after it all the same."""
    if dpi is None:
        args = ["reg", "delete", DESKTOP_KEY, "/v", "LogPixels", "/f"]
    else:
        args = ["reg", "add", DESKTOP_KEY, "/v", "LogPixels", "/t", "REG_DWORD", "/d", str(dpi), "/f"]
    # No pipes: Wine's helpers started by reg would hold them open.
    subprocess.run([wine.WINE, *args], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    wine.stop_server(prefix)


def count_steps(folder, proc, watcher, failures):
    for step, expected in STEPS.items():
        if not wait_for(folder / f"passo-{step}", proc, STEP_TIMEOUT):
            failures.append(f"the program never reached the step {step!r}")
            return
        time.sleep(0.5)  # Wine's requests, flushed before the step was named, reach the server
        watcher.drain()
        window = watcher.window_named("Olvio")
        seen = sum(1 for w in watcher.requests if w == window)
        print(f"step {step}: {seen} attention request(s) for window {window and hex(window)}")
        if window is None:
            failures.append(f"{step}: no mapped window titled Olvio")
        elif seen != expected:
            failures.append(f"{step}: {seen} attention requests so far, expected {expected}")
        (folder / f"contado-{step}").write_text("\n")


def run(args):
    wine.require_test_namespace()
    folder = pathlib.Path(tempfile.mkdtemp(prefix="olvio-janela-"))
    log_path = folder / "saida.txt"
    stub_env, host_opened = wine.host_opener_stub(folder / "host")
    env = wine.environment(args.prefix, {"OLVIO_TEST_X_DIR": wine.windows_path(folder),
                                         "OLVIO_TEST_ICO": wine.windows_path(args.ico), **stub_env})
    argv = [wine.WINE, args.exe, *args.gtest]
    env["OLVIO_TEST_DPI"] = str(args.dpi or 96)  # a fresh prefix's display: 96 DPI
    if args.dpi:
        del env["OLVIO_TEST_X_DIR"]
        argv.append("--gtest_filter=Window.*")
    failures = []
    status = None
    # Room for the window at 144 DPI (1920 by 1230 and its frame): Wine keeps a
    # window within the screen.
    session = XSession(width=2400, height=1500)
    env["DISPLAY"] = session.name
    try:
        watcher = Watcher(session.x)
        wine.stop_server(args.prefix)
        if args.dpi:
            set_dpi(args.prefix, args.dpi, env)
        with open(log_path, "wb") as log:
            proc = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT)
            try:
                if "OLVIO_TEST_X_DIR" in env and not args.gtest:
                    count_steps(folder, proc, watcher, failures)
                status = proc.wait(timeout=RUN_TIMEOUT)
            except subprocess.TimeoutExpired:
                status = "timeout"
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
    finally:
        if args.dpi:
            set_dpi(args.prefix, None, env)
        wine.stop_server(args.prefix)
        session.close()
    print(log_path.read_text(errors="replace"))
    if status != 0:
        failures.append(f"the test program ended with {status}")
    if os.path.exists(host_opened):
        failures.append("Wine handed something to the host's opener: " + pathlib.Path(host_opened).read_text())
    for failure in failures:
        print(f"FAIL: {failure}")
    if failures:
        print(f"kept {folder}")
        return 1
    shutil.rmtree(folder, ignore_errors=True)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--ico", required=True, help="the icon file built into the program")
    parser.add_argument("--dpi", type=int)
    parser.add_argument("gtest", nargs="*", help="arguments for the test program (then no X steps)")
    sys.exit(run(parser.parse_args()))


if __name__ == "__main__":
    main()

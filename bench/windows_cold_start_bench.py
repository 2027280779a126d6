"""The Windows build's cold start under Wine: from starting the executable to its
first turn of the event loop, and, on the way, to the moment it loads the webview
loader.

    windows_cold_start_bench.py WINDOWS_BUILD_DIR [--quick] [--starts N]

Run it in a namespace of its own with a display (bench/run-windows-cold-start-bench
uses testbed/run_isolated.py). The client is the test-network build, run with the
tests' stand-in WebView2Loader.dll beside it (Wine has no WebView2 runtime), signed
as that build accepts its loader (testbed/codesign.py), so the signature check is in
the time measured. The stand-in reports to this
program over 127.0.0.1: its connection is the loader being loaded (in
create_webview, before the loop), and the controller being asked for is the
environment's completion handler running, which the stand-in posts to the UI
thread: the loop's first turn. Every start is cold for Wine (its server is stopped
between starts) and warm for the disk cache (after one warm-up start).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testbed"))
import codesign  # noqa: E402
import standin  # noqa: E402
import wine  # noqa: E402
from bench_rows import bench_row, stats  # noqa: E402

START_LIMIT = 60  # seconds for one start to reach its first loop turn


def one_start(prefix, exe):
    with standin.StandIn() as s:
        started = time.monotonic()
        host = s.start(subprocess.Popen, prefix, exe, timeout=START_LIMIT + 30)
        try:
            s.connected(timeout=START_LIMIT)
            loaded = time.monotonic()
            s.wait_call("Environment.CreateCoreWebView2Controller", timeout=START_LIMIT)
            first_turn = time.monotonic()
        finally:
            wine.stop_server(prefix)
            host.wait(timeout=30)
    return (loaded - started) * 1000, (first_turn - started) * 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--starts", type=int, default=0)
    args = parser.parse_args()
    starts = min(max(args.starts, 1), 20) if args.starts else (3 if args.quick else 7)
    wine.require_test_namespace()
    client = os.path.join(args.build_dir, "testnet", "client", "olvio-garcom.exe")
    loader = os.path.join(args.build_dir, "testbed", "webview2_standin", "WebView2Loader.dll")
    trust = os.path.join(args.build_dir, "tests", "windows", "olvio_windows_trust_root.exe")
    for path in (client, loader, trust):
        if not os.path.isfile(path):
            raise SystemExit(f"windows_cold_start_bench: {path} is missing (build the windows preset)")

    work = tempfile.mkdtemp(prefix="olvio-windows-cold-start-")
    try:
        folder = os.path.join(work, "Olvio")
        os.makedirs(folder)
        exe = os.path.join(folder, "olvio-garcom.exe")
        shutil.copy2(client, exe)
        prefix = os.path.join(work, "prefix")
        wine.create_prefix(prefix)
        shutil.copy2(codesign.test_network_loader(loader, os.path.join(work, "carregador"), prefix, trust), folder)
        one_start(prefix, exe)  # warm-up: the files into the page cache, the prefix settled
        loads, turns = [], []
        for _ in range(starts):
            load_ms, turn_ms = one_start(prefix, exe)
            loads.append(load_ms)
            turns.append(turn_ms)
        print(f"start to the loader loaded: median {stats(loads)['median']:.0f} ms; "
              f"to the first loop turn: median {stats(turns)['median']:.0f} ms ({starts} starts)")
        bench_row("Windows build under Wine: cold start to the first event-loop turn", "ms", stats(turns),
                  None, None, None, "info", None)
        bench_row("Windows build under Wine: cold start to the webview loader loaded", "ms", stats(loads),
                  None, None, None, "info", None)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

"""The watch of the accepted server, timed in the real window: runs the journey
tests/e2e/linux/journey_test.py reconnect (the Linux client built for the simulated
restaurant network, under Xvfb, the restaurant-server simulator at .150 and then
.151) and turns the times it prints into BENCHROW lines beside their bounds.

    reconnect_bench.py BUILD_DIR [--quick] [--runs N]

One run takes about 150 s; --quick is one run (as is the default: the watch's pace
is real, 5 s probes and a search a minute). Needs root (the journey's namespaces).
"""
import argparse
import pathlib
import re
import subprocess
import sys
import tempfile

from bench_rows import bench_row, stats

ROOT = pathlib.Path(__file__).resolve().parent.parent
PYTHON = "/usr/bin/python3"
PROBE_EVERY, LOST_AFTER, PROBE_LIMIT, APP_CALL_EVERY, DISCOVERY_EVERY = 5.0, 3, 1.5, 1.0, 60.0
FIGURE = re.compile(r"^figure: (.+?) ([0-9.]+) (?:s|in)")


def run_journey(build):
    e2e = pathlib.Path(build) / "e2e"
    with tempfile.TemporaryDirectory(prefix="olvio-reconnect-bench-") as artifacts:
        done = subprocess.run([PYTHON, str(ROOT / "tests/e2e/linux/journey_test.py"), "reconnect",
                               "--client", str(e2e / "client/olvio-garcom"), "--pki", str(e2e / "pki"),
                               "--cloud-ca", str(e2e / "cloud-ca.pem"), "--artifacts", artifacts],
                              capture_output=True, text=True, timeout=420)
    sys.stdout.write(done.stdout)
    if done.returncode != 0:
        sys.stdout.write(done.stderr[-4000:])
        raise SystemExit(f"reconnect_bench: the journey ended with {done.returncode}")
    figures = {}
    for line in done.stdout.splitlines():
        m = FIGURE.match(line)
        if m:
            figures[m.group(1)] = float(m.group(2))
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--runs", type=int, default=1)
    args = parser.parse_args()
    runs = [run_journey(args.build) for _ in range(1 if args.quick else max(1, min(args.runs, 3)))]

    def values(name):
        return [r[name] for r in runs]

    lost_bound = LOST_AFTER * PROBE_EVERY + PROBE_LIMIT + APP_CALL_EVERY
    rows = [
        ("server stopped → lost banner", "s", values("server stopped to banner"), lost_bound,
         f"≤ {lost_bound:g} s (3 probes × 5 s + the 1.5 s probe limit, + the app's 1 s to its next call)"),
        ("server answering again → banner gone", "s", values("server back to banner gone"), None,
         "no bound: the next probe (5 s apart), or the background search running then"),
        ("server at its new address → page reloaded", "s", values("server at new address to page reloaded"),
         DISCOVERY_EVERY + 30, "≤ 90 s (the next search a minute after the last, and its run)"),
        ("probes while every request is answered (11 s)", "probes", values("probes while answered"), 0, "0"),
    ]
    for row, unit, measured, bound, goal in rows:
        ours = stats(measured)
        met = None if bound is None else ours["max"] <= bound
        bench_row(row, unit, ours, None, None, ours["median"] / bound if bound else None, goal, met)


if __name__ == "__main__":
    main()

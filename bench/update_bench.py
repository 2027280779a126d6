"""The update download plus SHA-256 of a 64 MiB build, against curl | sha256sum of
the same file from the same server.

    update_bench.py BUILD_DIR [--quick] [--reps N]

Run it in a loopback-only namespace (bench/run-update-bench). The server is
testbed/cloud_server.py on 127.0.0.1 with a fresh test root. Each figure is the
wall time of one whole process (ours: BUILD_DIR/bench/olvio_update_fetch; peer: curl
piping into sha256sum, both started together), from start to exit, so both pay for
a process start and a TLS handshake. Prints BENCHROW lines (bench/bench_row.hpp).
"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from bench_rows import bench_row, stats

HERE = os.path.dirname(os.path.abspath(__file__))
TESTBED = os.path.join(HERE, "..", "testbed")
BUILD_BYTES = 64 * 1024 * 1024
RUN_LIMIT = 120  # seconds for the whole run
STEP_LIMIT = 60  # seconds for any single process


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--reps", type=int, default=0)
    args = parser.parse_args()
    reps = min(max(args.reps, 1), 30) if args.reps else (3 if args.quick else 7)
    tool = os.path.join(args.build_dir, "bench", "olvio_update_fetch")
    for program in (tool, "/usr/bin/curl", "/usr/bin/sha256sum"):
        if not os.access(program, os.X_OK):
            raise SystemExit(f"update_bench: {program} is missing")
    deadline = time.monotonic() + RUN_LIMIT

    folder = tempfile.mkdtemp(prefix="olvio-update-bench-")
    cloud = None
    try:
        build = os.urandom(BUILD_BYTES)  # incompressible, like an executable's code
        digest = hashlib.sha256(build).hexdigest()
        with open(os.path.join(folder, "build"), "wb") as f:
            f.write(build)
        del build
        with open(os.path.join(folder, "routes.json"), "w") as f:
            json.dump({"/app/garcom/linux": {"file": "build"}}, f)
        cloud = subprocess.Popen([sys.executable, os.path.join(TESTBED, "cloud_server.py"), folder],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ports = json.loads(cloud.stdout.readline())
        url = f"https://127.0.0.1:{ports['https_port']}/app/garcom/linux"
        ca = os.path.join(folder, "ca.pem")

        def ours():
            start = time.monotonic()
            done = subprocess.run([tool, url, ca, digest], capture_output=True, text=True, timeout=STEP_LIMIT)
            wall = (time.monotonic() - start) * 1000
            if done.returncode != 0:
                raise SystemExit("update_bench: ours failed: " + done.stderr.strip())
            inner = json.loads(done.stdout)
            if inner["bytes"] != BUILD_BYTES:
                raise SystemExit(f"update_bench: ours read {inner['bytes']} bytes")
            return wall, inner

        def peer():
            start = time.monotonic()
            curl = subprocess.Popen(["/usr/bin/curl", "-sS", "--fail", "--noproxy", "*", "--cacert", ca, url],
                                    stdout=subprocess.PIPE)
            hasher = subprocess.run(["/usr/bin/sha256sum"], stdin=curl.stdout, capture_output=True, text=True,
                                    timeout=STEP_LIMIT)
            curl.stdout.close()
            curl_status = curl.wait(timeout=STEP_LIMIT)
            wall = (time.monotonic() - start) * 1000
            if curl_status != 0 or hasher.stdout.split()[0] != digest:
                raise SystemExit(f"update_bench: curl | sha256sum failed ({curl_status}, {hasher.stdout.strip()})")
            return wall

        def curl_alone():
            done = subprocess.run(["/usr/bin/curl", "-sS", "--fail", "--noproxy", "*", "--cacert", ca, url, "-o",
                                   "/dev/null", "-w", "%{time_total}"], capture_output=True, text=True, timeout=STEP_LIMIT)
            if done.returncode != 0:
                raise SystemExit("update_bench: curl failed: " + done.stderr.strip())
            return float(done.stdout) * 1000

        ours()  # warm: page cache, the server's first read of the file
        peer()
        ours_ms, peer_ms, download_ms, hash_ms, curl_ms = [], [], [], [], []
        for rep in range(reps):
            if time.monotonic() > deadline:
                print(f"update_bench: time limit, {rep} runs made", file=sys.stderr)
                break
            # Alternating order, so drift in the machine falls on both sides alike.
            if rep % 2:
                peer_ms.append(peer())
            wall, inner = ours()
            ours_ms.append(wall)
            download_ms.append(inner["download_ms"])
            hash_ms.append(inner["hash_ms"])
            if rep % 2 == 0:
                peer_ms.append(peer())
            curl_ms.append(curl_alone())
        o, p = stats(ours_ms), stats(peer_ms)
        d, h, c = stats(download_ms), stats(hash_ms), stats(curl_ms)
        mib = BUILD_BYTES / 1048576
        print(f"64 MiB build from cloud_server.py over loopback TLS, {len(ours_ms)} runs per side")
        print(f"  ours  (download, then SHA-256)  median {o['median']:.1f} ms  min {o['min']:.1f}  max {o['max']:.1f}")
        print(f"        of which download {d['median']:.1f} ms ({mib / d['median'] * 1000:.0f} MiB/s), "
              f"SHA-256 {h['median']:.1f} ms ({mib / h['median'] * 1000:.0f} MiB/s)")
        print(f"  peer  (curl | sha256sum)        median {p['median']:.1f} ms  min {p['min']:.1f}  max {p['max']:.1f}")
        print(f"  curl to /dev/null, its own time_total: median {c['median']:.1f} ms")
        ratio = o["median"] / p["median"]
        print(f"  ratio {ratio:.2f}x (goal <= 1.1x)")
        bench_row("Update: 64 MiB download + SHA-256", "ms", o, "curl | sha256sum", p, ratio, "<= 1.1x", ratio <= 1.1)
        bench_row("Update: the download alone, kept in memory", "ms", d, "curl -o /dev/null (time_total)", c,
                  d["median"] / c["median"], "info", None)
        bench_row("Update: the SHA-256 after the download", "ms", h, None, None, None, "info", None)
    finally:
        if cloud:
            cloud.stdin.close()
            try:
                cloud.wait(timeout=5)
            except subprocess.TimeoutExpired:
                cloud.kill()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

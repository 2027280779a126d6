"""The update download plus SHA-256 of a 64 MiB build, against curl | sha256sum of
the same file from the same server.

    update_bench.py BUILD_DIR [--quick] [--reps N] [--windows-build DIR]

Run it in a loopback-only namespace (bench/run-update-bench). The server is
testbed/cloud_server.py on 127.0.0.1 with a fresh test root. Each figure is the
wall time of one whole process (ours: BUILD_DIR/bench/olvio_update_fetch; peer: curl
piping into sha256sum, both started together), from start to exit, so both pay for
a process start and a TLS handshake. Prints BENCHROW lines (bench/bench_row.hpp).

With --windows-build, the Windows build's olvio_update_fetch.exe from DIR/bench runs
under Wine in a prefix made here, beside the Linux build's, alternating, against the
same server: both figures are the program's own (download and SHA-256, from before
the agent is made to the digest), since a Wine start costs seconds of its own.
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
sys.path.insert(0, TESTBED)
import peer_process  # noqa: E402
import wine  # noqa: E402
BUILD_BYTES = 64 * 1024 * 1024
RUN_LIMIT = 120  # seconds for the whole run
STEP_LIMIT = 60  # seconds for any single process
WINE_STEP_LIMIT = 150  # the download under Wine took 8 to 24 s here


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--reps", type=int, default=0)
    parser.add_argument("--windows-build", help="the Windows build folder: its figures under Wine instead")
    args = parser.parse_args()
    if args.windows_build:
        return windows_main(args)
    reps = min(max(args.reps, 1), 30) if args.reps else (3 if args.quick else 7)
    tool = os.path.join(args.build_dir, "bench", "olvio_update_fetch")
    for program in (tool, "/usr/bin/curl", "/usr/bin/sha256sum"):
        if not os.access(program, os.X_OK):
            raise SystemExit(f"update_bench: {program} is missing")
    deadline = time.monotonic() + RUN_LIMIT

    folder = tempfile.mkdtemp(prefix="olvio-update-bench-")
    cloud = None
    try:
        cloud, url, ca, digest = serve_build(folder, "linux")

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
        stop_cloud(cloud)
        shutil.rmtree(folder, ignore_errors=True)


def stop_cloud(cloud):
    if cloud:
        peer_process.stop_cloud(cloud)


def serve_build(folder, platform):
    """A 64 MiB build behind cloud_server.py in `folder`, at the download path of
    `platform`: (server, URL, CA file, digest)."""
    build = os.urandom(BUILD_BYTES)  # incompressible, like an executable's code
    digest = hashlib.sha256(build).hexdigest()
    with open(os.path.join(folder, "build"), "wb") as f:
        f.write(build)
    del build
    with open(os.path.join(folder, "routes.json"), "w") as f:
        json.dump({f"/app/garcom/{platform}": {"file": "build"}}, f)
    cloud = peer_process.start_cloud(folder)
    return (cloud.process, f"https://127.0.0.1:{cloud.ready['https_port']}/app/garcom/{platform}",
            os.path.join(folder, "ca.pem"), digest)


def windows_main(args):
    reps = min(max(args.reps, 1), 30) if args.reps else (3 if args.quick else 5)
    linux_tool = os.path.join(args.build_dir, "bench", "olvio_update_fetch")
    windows_tool = os.path.join(args.windows_build, "bench", "olvio_update_fetch.exe")
    for program in (linux_tool, windows_tool):
        if not os.path.isfile(program):
            raise SystemExit(f"update_bench: {program} is missing")
    deadline = time.monotonic() + RUN_LIMIT + wine.PREFIX_TIMEOUT
    folder = tempfile.mkdtemp(prefix="olvio-update-bench-")
    prefix = os.path.join(folder, "wine-prefix")
    cloud = None
    try:
        wine.create_prefix(prefix)
        cloud, url, ca, digest = serve_build(folder, "windows")

        def inner(done, side):
            if done.returncode != 0:
                raise SystemExit(f"update_bench: {side} failed: {done.stderr.strip()}")
            result = json.loads(done.stdout.strip().splitlines()[-1])
            if result["bytes"] != BUILD_BYTES:
                raise SystemExit(f"update_bench: {side} read {result['bytes']} bytes")
            return result

        def linux():
            return inner(subprocess.run([linux_tool, url, ca, digest], capture_output=True, text=True,
                                        timeout=STEP_LIMIT), "the Linux build")

        def windows():
            return inner(wine.run(prefix, [windows_tool, url, wine.windows_path(ca), digest], capture_output=True,
                                  text=True, timeout=WINE_STEP_LIMIT), "the Windows build")

        windows()  # warm: Wine's first start in the prefix, the page cache
        linux()
        sides = {"linux": [], "windows": []}
        for rep in range(reps):
            if time.monotonic() > deadline:
                print(f"update_bench: time limit, {rep} runs made", file=sys.stderr)
                break
            order = (("windows", windows), ("linux", linux)) if rep % 2 == 0 else (("linux", linux), ("windows", windows))
            for name, run in order:
                sides[name].append(run())
        figures = {}
        for name, results in sides.items():
            figures[name] = {key: stats([r[key] for r in results]) for key in ("total_ms", "download_ms", "hash_ms")}
        w, l = figures["windows"], figures["linux"]
        print(f"64 MiB build from cloud_server.py over loopback TLS, {len(sides['windows'])} runs per build, "
              f"timed inside each program")
        for name, f in (("Windows build under Wine", w), ("Linux build", l)):
            print(f"  {name:24}  median {f['total_ms']['median']:.1f} ms (download {f['download_ms']['median']:.1f}, "
                  f"SHA-256 {f['hash_ms']['median']:.1f})  min {f['total_ms']['min']:.1f}  max {f['total_ms']['max']:.1f}")
        peer = "the Linux build, same server (in-program time)"
        bench_row("Update, Windows build under Wine: 64 MiB download + SHA-256", "ms", w["total_ms"], peer,
                  l["total_ms"], w["total_ms"]["median"] / l["total_ms"]["median"], "info (Wine stands in for Windows)",
                  None)
        bench_row("Update, Windows build under Wine: the download alone", "ms", w["download_ms"], peer,
                  l["download_ms"], w["download_ms"]["median"] / l["download_ms"]["median"], "info", None)
        bench_row("Update, Windows build under Wine: the SHA-256", "ms", w["hash_ms"], peer, l["hash_ms"],
                  w["hash_ms"]["median"] / l["hash_ms"]["median"], "info", None)
    finally:
        stop_cloud(cloud)
        wine.remove_prefix(prefix)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

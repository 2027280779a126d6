"""Start to the loading page's "ready", and resident memory after 10 s idle: the
client against a bare WebKitGTK program (bench/bare_webview.cpp) showing a page of
the same size from a custom scheme.

    cold_start_bench.py BUILD_DIR [--quick] [--starts N] [--memory-runs N] [--attribute]

Run it in a loopback-only namespace under Xvfb (bench/run-cold-start-bench): the
client starts discovery as soon as its page says "ready". How the moment is seen,
alike for both: the client's configuration names 127.0.0.1 as the last server, so
its first act after "ready" is a probe connecting to 127.0.0.1:443; the bare
program connects there when its page posts "ready". The bench listens on
127.0.0.1:443 and times process start to that connection.

Each run starts with fresh data, cache and configuration folders (nothing of a
previous run is reused); the executables and libraries are in the page cache after
the warm-up, so this is a start from a warm disk cache. Memory is the sum of VmRSS
(and, as information, of Pss) over the process and every process below it (WebKit's
web and network processes), 10 s after "ready". Prints BENCHROW lines.

--attribute also runs the bare program a step closer to the client each time (the
client's way of carrying page messages through an isolated world, then its bridge
script, then its loading page itself), to show what each costs; no BENCHROW lines
for those.
"""
import argparse
import json
import os
import select
import signal
import socket
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from bench_rows import bench_row, stats

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
READY_LIMIT = 30  # seconds from start to "ready"
IDLE_SECONDS = 10
RUN_LIMIT = 240  # seconds for the whole benchmark


def children_of():
    """pid -> list of child pids, from /proc."""
    tree = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                line = f.read()
        except OSError:
            continue
        ppid = int(line[line.rfind(")") + 2:].split()[1])
        tree.setdefault(ppid, []).append(int(name))
    return tree


def descendants(pid):
    tree, out, todo = children_of(), [], [pid]
    while todo and len(out) < 1000:
        p = todo.pop()
        out.append(p)
        todo.extend(tree.get(p, []))
    return out


def kib(pid, path, field):
    try:
        with open(f"/proc/{pid}/{path}") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def memory(pid):
    """(RSS of the tree, Pss of the tree, RSS of the process itself, names), MiB."""
    pids = descendants(pid)
    names = []
    for p in pids:
        try:
            with open(f"/proc/{p}/comm") as f:
                names.append(f"{f.read().strip()} {kib(p, 'status', 'VmRSS') / 1024:.0f}")
        except OSError:
            pass
    rss = sum(kib(p, "status", "VmRSS") for p in pids) / 1024
    pss = sum(kib(p, "smaps_rollup", "Pss") for p in pids) / 1024
    return rss, pss, kib(pid, "status", "VmRSS") / 1024, names


def stop(process):
    pids = descendants(process.pid)
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        pass
    for p in pids:
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        pass


class Side:
    def __init__(self, name, argv, config=None):
        self.name, self.argv, self.config = name, argv, config
        self.ready_ms, self.rss, self.pss, self.own_rss = [], [], [], []
        self.processes = None


def run_once(side, listener, idle):
    home = tempfile.mkdtemp(prefix="olvio-cold-start-")
    env = dict(os.environ)
    for name in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"):
        path = os.path.join(home, name)
        os.makedirs(path, mode=0o700)
        env[name] = path
    env.update(HOME=home, NO_AT_BRIDGE="1", MESA_SHADER_CACHE_DISABLE="true")
    if side.config is not None:
        os.makedirs(os.path.join(env["XDG_CONFIG_HOME"], "Olvio"))
        with open(os.path.join(env["XDG_CONFIG_HOME"], "Olvio", "cliente.json"), "w") as f:
            json.dump(side.config, f)
    log = open(os.path.join(home, "output.log"), "w+")
    process = None
    try:
        start = time.monotonic()
        process = subprocess.Popen(side.argv, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                   start_new_session=True)
        ready, _, _ = select.select([listener], [], [], READY_LIMIT)
        if not ready:
            log.seek(0)
            raise SystemExit(f"cold_start_bench: {side.name}: no 'ready' within {READY_LIMIT} s\n{log.read()[-3000:]}")
        connection, _ = listener.accept()
        ms = (time.monotonic() - start) * 1000
        connection.close()
        result = {"ready_ms": ms}
        if idle:
            time.sleep(IDLE_SECONDS)
            if process.poll() is not None:
                log.seek(0)
                raise SystemExit(f"cold_start_bench: {side.name} ended while idle\n{log.read()[-3000:]}")
            result["rss"], result["pss"], result["own_rss"], side.processes = memory(process.pid)
        return result
    finally:
        if process:
            stop(process)
        log.close()
        shutil.rmtree(home, ignore_errors=True)
        # Whatever else the run connected (the client's probe to 8443 finds nothing).
        while select.select([listener], [], [], 0.2)[0]:
            listener.accept()[0].close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--starts", type=int, help="starts per side without the idle wait (default 8, --quick 2)")
    parser.add_argument("--memory-runs", type=int, help="starts per side with the 10-s idle (default 3, --quick 1)")
    parser.add_argument("--attribute", action="store_true", help="also the bare program closer to the client")
    args = parser.parse_args()
    client = os.path.join(args.build_dir, "olvio-garcom")
    bare = os.path.join(args.build_dir, "bench", "olvio_bare_webview")
    for program in (client, bare):
        if not os.access(program, os.X_OK):
            raise SystemExit(f"cold_start_bench: {program} is missing")
    if "DISPLAY" not in os.environ:
        raise SystemExit("cold_start_bench: no DISPLAY (run it through testbed/run_isolated.py)")
    # The loading page and the bridge script the client injects into it.
    page_bytes = sum(os.path.getsize(os.path.join(ROOT, "assets", name)) for name in ("inicio.html", "bridge.js"))
    memory_runs, start_runs = (1, 2) if args.quick else (3, 8)
    if args.memory_runs is not None:
        memory_runs = min(max(args.memory_runs, 1), 10)
    if args.starts is not None:
        start_runs = min(max(args.starts, 0), 40)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 443))
    listener.listen(16)
    deadline = time.monotonic() + RUN_LIMIT
    ours = Side("ours", [client], config={"lastIp": "127.0.0.1"})
    peer = Side("peer", [bare, str(page_bytes), "443"])
    sides = [ours, peer]
    if args.attribute:
        # The bridge script as the client injects it (main.cpp: SPEAK becomes true).
        with open(os.path.join(ROOT, "assets", "bridge.js")) as f:
            bridge = f.read().replace("SPEAK", "true")
        bridge_file = tempfile.NamedTemporaryFile("w", suffix=".js", delete=False)
        bridge_file.write(bridge)
        bridge_file.close()
        base = [bare, str(page_bytes), "443", "--world"]
        sides += [Side("bare + isolated-world messages", base),
                  Side("  + bridge script", [*base, "--script", bridge_file.name]),
                  Side("  + the loading page itself", [*base, "--script", bridge_file.name, "--page",
                                                       os.path.join(ROOT, "assets", "inicio.html")])]
    for side in sides:
        run_once(side, listener, idle=False)  # warm-up: page cache, font cache
    for rep in range(memory_runs + start_runs):
        if time.monotonic() > deadline:
            print(f"cold_start_bench: time limit after {rep} runs", file=sys.stderr)
            break
        # Alternating order, so drift in the machine falls on both sides alike.
        for side in (sides if rep % 2 == 0 else sides[::-1]):
            result = run_once(side, listener, idle=rep < memory_runs)
            side.ready_ms.append(result["ready_ms"])
            if "rss" in result:
                side.rss.append(result["rss"])
                side.pss.append(result["pss"])
                side.own_rss.append(result["own_rss"])
    listener.close()
    if args.attribute:
        os.unlink(bridge_file.name)

    print(f"page of {page_bytes} bytes; {len(ours.ready_ms)} starts per side, memory after {IDLE_SECONDS} s idle "
          f"in {len(ours.rss)} of them")
    for side in sides:
        print(f"  {side.name} starts, ms: {', '.join(f'{x:.0f}' for x in side.ready_ms)}")
    for side in sides:
        r = stats(side.ready_ms)
        print(f"  {side.name}: start to ready median {r['median']:.1f} ms (min {r['min']:.1f}, max {r['max']:.1f}); "
              f"RSS {statistics.median(side.rss):.1f} MiB over {', '.join(side.processes or [])} (MiB, last run); "
              f"Pss {statistics.median(side.pss):.1f} MiB; the process alone {statistics.median(side.own_rss):.1f} MiB")
    o, p = stats(ours.ready_ms), stats(peer.ready_ms)
    ratio = o["median"] / p["median"]
    bench_row("Cold start to the loading page's ready", "ms", o, "bare WebKitGTK window, custom scheme", p, ratio,
              "<= 1.1x", ratio <= 1.1)
    o, p = stats(ours.rss), stats(peer.rss)
    ratio = o["median"] / p["median"]
    bench_row("Resident memory after 10 s idle (RSS, all processes)", "MiB", o, "bare WebKitGTK window, custom scheme",
              p, ratio, "<= 1.1x", ratio <= 1.1)
    o, p = stats(ours.pss), stats(peer.pss)
    bench_row("Resident memory after 10 s idle (Pss, all processes)", "MiB", o, "bare WebKitGTK window, custom scheme",
              p, o["median"] / p["median"], "info", None)


if __name__ == "__main__":
    main()

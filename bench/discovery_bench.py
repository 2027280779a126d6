"""Discovery timings on the simulated restaurant network: every stage against the
time-outs that bound it, the stage-2 scan beside nmap on the same silent range, and
the page's "ready" to Navigate for three places of the server.

/usr/bin/python3 bench/discovery_bench.py BENCH [--quick] [--reps N] [--ready-reps N] [--wine]

BENCH is olvio_discovery_bench (bench/discovery_bench.cpp). Everything runs in the
namespaces of testbed/network.py: the benchmark and nmap only in its client
namespace. Needs root (exit 77 otherwise). Prints a table and one BENCHROW line per
figure (bench/README.md).

With --wine, BENCH is the Windows build: it runs under Wine in a prefix the run
makes (in the client namespace, so its wineserver's sockets are the client's) and
removes, with cliente.json in the prefix's roaming folder; the same figures against
the same bounds, without nmap. Each figure is timed inside the program, so Wine's
start is not in it.
"""
import argparse
import json
import math
import os
import pathlib
import re
import statistics
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "testbed"))
import client_home  # noqa: E402
import network  # noqa: E402
import pki  # noqa: E402
import wine  # noqa: E402

LAN = "192.168.77"
OWN = 10
CLOUD_NAME = "nuvem.olvio.teste"
RUN_LIMIT = 230.0      # the whole benchmark, seconds
WINE_RUN_LIMIT = 330.0  # the same under Wine, whose every start costs seconds
ONE_RUN_LIMIT = 60.0   # one driver or nmap process

SCAN_LIMIT = 0.4
SINGLE_LIMIT = 1.5
WORKERS = 64
PORTS = 2
CLOUD_LIMIT = 4.0
MDNS_QUERY = 4 * 1.0    # four queries, each followed by up to 1 s of listening
RESOLVE_DEADLINE = 5.0
GOAL = 1.05


def scan_bound(n):
    return math.ceil(n / WORKERS) * PORTS * SCAN_LIMIT


STAGE1_BOUND = PORTS * SINGLE_LIMIT          # one silent .3
STAGE2_SCAN_BOUND = scan_bound(154)          # 2.4 s
# Nothing answers the name and the system resolver fails at once here, so the name
# branch ends when the multicast query gives up, before its 5-s deadline.
STAGE2_BOUND = max(STAGE2_SCAN_BOUND, MDNS_QUERY)
STAGE3_SILENT_CLOUD_BOUND = CLOUD_LIMIT
STAGE3_SILENT_ADDRESS_BOUND = PORTS * SINGLE_LIMIT
STAGE4_BOUND = scan_bound(98)                # .1-.100 without .3 and the own .10: 1.6 s
SEARCH_BOUND = STAGE1_BOUND + STAGE2_BOUND + CLOUD_LIMIT + STAGE4_BOUND
# The server at .254 is the 154th of the stage-2 list: a worker reaches it after two
# full rounds of silent probes (1.6 s), the scan returns when the third round's
# workers have ended their silent probes (2.4 s), and the stage only when the name
# branch has ended (a branch already waiting keeps waiting): the multicast query's
# 4 s. Stage 1 spends 3 s on the silent .3 before.
UPPER_END_SCAN = scan_bound(154)
UPPER_END_BOUND = STAGE1_BOUND + max(UPPER_END_SCAN, MDNS_QUERY)

NMAP = ["nmap", "-sT", "-Pn", "-n", "-p443,8443", "--max-rtt-timeout", "400ms", "--max-retries", "0",
        "--max-parallelism", "64", "-oX", "-"]


class Bench:
    def __init__(self, driver, reps, ready_reps, under_wine=False):
        self.driver, self.reps, self.ready_reps = driver, reps, ready_reps
        self.started = time.monotonic()
        self.limit = WINE_RUN_LIMIT if under_wine else RUN_LIMIT
        self.tmp = tempfile.TemporaryDirectory(prefix="olvio-discovery-bench-")
        # Made in the first network's client namespace (wine.py refuses others).
        self.wine_prefix = os.path.join(self.tmp.name, "wine-prefix") if under_wine else None
        self.prefix_made = False
        self.pki_dir = pathlib.Path(self.tmp.name) / "pki"
        self.manifest = pki.write_all(str(self.pki_dir))
        self.org = self.manifest["org"]
        self.samples = {}   # row label -> list of seconds
        self.runs = 0

    def file(self, name):
        return str(self.pki_dir / name)

    def check_time(self):
        if time.monotonic() - self.started > self.limit:
            raise SystemExit(f"discovery_bench: over {self.limit:.0f} s, stopping")

    def wine_settings(self, net):
        if not self.prefix_made:
            done = net.client_exec([sys.executable, str(HERE.parent / "testbed" / "wine.py"), "create-prefix",
                                    self.wine_prefix], timeout=wine.PREFIX_TIMEOUT + 30, capture_output=True, text=True)
            if done.returncode != 0:
                raise SystemExit(f"discovery_bench: no Wine prefix: {done.stderr.strip()}")
            self.prefix_made = True
        try:
            return client_home.wine_settings(self.wine_prefix)
        except RuntimeError as e:
            raise SystemExit(f"discovery_bench: {e}") from None

    def drive(self, net, mode, config, cloud=None):
        """One driver process in the client namespace with a fresh cliente.json."""
        self.check_time()
        self.runs += 1
        path = wine.windows_path if self.wine_prefix else str
        if self.wine_prefix:
            home, env = self.wine_settings(net), dict(os.environ)
        else:
            home = client_home.SettingsHome(pathlib.Path(net.workdir) / f"config-{self.runs}", config_dir="")
            env = {**os.environ, **home.config_env()}
        home.write_config(config)
        argv = [path(self.driver), "--ca", path(self.file(self.manifest["ca"]["cert"])), "--mode", mode]
        if cloud:
            argv += ["--cloud-url", cloud.url, "--cloud-ca", path(cloud.ca_file)]
        timeout = ONE_RUN_LIMIT
        if self.wine_prefix:
            # wine.py stops the prefix's server before and after the run.
            argv = wine.run_argv(self.wine_prefix, argv, timeout=ONE_RUN_LIMIT)
            timeout += 2 * wine.SERVER_TIMEOUT
        done = net.client_exec(argv, timeout=timeout, capture_output=True, text=True, env=env)
        if done.returncode != 0:
            raise SystemExit(f"discovery_bench: {mode} exited {done.returncode}: {done.stderr.strip()}")
        result = json.loads(done.stdout.strip().splitlines()[-1])
        if "error" in result:
            raise SystemExit(f"discovery_bench: {mode}: {result['error']}")
        return result

    def add(self, label, seconds):
        self.samples.setdefault(label, []).append(seconds)

    @staticmethod
    def expect(what, got, wanted):
        if got != wanted:
            raise SystemExit(f"discovery_bench: {what}: got {got!r}, expected {wanted!r}")

    # --- the silent network: every stage's bound, and nmap -------------------------

    def stages(self):
        with network.RestaurantNetwork() as net:
            # Every LAN address but the own one and the router's answers ARP and drops the rest.
            net.add_silent(*(f"{LAN}.{h}" for h in range(2, 255) if h != OWN))
            cloud = net.start_cloud(CLOUD_NAME)
            route = f"/api/app/{self.org}/servidor-local"
            config = {"org": self.org}
            silent_cloud = {route: {"body": json.dumps({"ip": f"{LAN}.50"}), "drip_seconds": 20}}
            silent_address = {route: {"body": json.dumps({"ip": f"{LAN}.50"})}}
            for _ in range(self.reps):
                r = self.drive(net, "stage1", config)
                self.expect("stage 1 server", r["server"], None)
                self.add("stage 1: silent .3", r["ms"] / 1000)

                r = self.drive(net, "scan2", config)
                self.expect("stage-2 list", r["addresses"], 154)
                self.add("stage 2 scan alone", r["scan_ms"] / 1000)

                r = self.drive(net, "stage2", config)
                self.expect("stage 2 server", (r["server"], r["resolved"]), (None, None))
                self.add("stage 2: scan and name branch", r["ms"] / 1000)
                self.add("stage 2: its scan (154 silent)", r["scan_ms"] / 1000)
                self.add("stage 2: name branch, no answer", r["branch_ms"] / 1000)

                cloud.set_routes(silent_cloud)
                r = self.drive(net, "stage3", config, cloud)
                # The head arrives, the body does not within the limit: an answer
                # that could not be read.
                self.expect("stage 3 detail", r.get("detail", "")[:len("• Nuvem: resposta inválida")],
                            "• Nuvem: resposta inválida")
                self.add("stage 3: cloud does not answer", r["ms"] / 1000)

                cloud.set_routes(silent_address)
                r = self.drive(net, "stage3", config, cloud)
                self.expect("stage 3 detail", r.get("detail"), f"• Nuvem: {LAN}.50 não respondeu")
                self.add("stage 3: cloud names a silent address", r["ms"] / 1000)

                r = self.drive(net, "stage4", config)
                self.expect("stage-4 list", (r["addresses"], r["server"]), (98, None))
                self.add("stage 4: 98 silent", r["ms"] / 1000)

                cloud.set_routes(silent_cloud)
                r = self.drive(net, "search", config, cloud)
                self.expect("search outcome", "server" in r, False)
                self.add("all four stages, nothing answers", r["ms"] / 1000)

            for _ in range(0 if self.wine_prefix else self.reps):
                self.add("nmap", self.nmap(net, [f"{LAN}.101-254"]))
                # The same with its window held at 64 probes in flight.
                self.add("nmap, min parallelism 64", self.nmap(net, ["--min-parallelism", "64", f"{LAN}.101-254"]))

    def nmap(self, net, args):
        self.check_time()
        start = time.monotonic()
        done = net.client_exec([*NMAP, *args], timeout=ONE_RUN_LIMIT, capture_output=True, text=True)
        wall = time.monotonic() - start
        if done.returncode != 0:
            raise SystemExit(f"discovery_bench: nmap exited {done.returncode}: {done.stderr.strip()}")
        hosts = re.findall(r"<host ", done.stdout)
        opened = re.findall(r'state="open"', done.stdout)
        self.expect("nmap hosts scanned", len(hosts), 154)
        self.expect("nmap open ports", len(opened), 0)
        finished = re.search(r'<finished [^>]*elapsed="([0-9.]+)"', done.stdout)
        if len(args) == 1:
            self.add("nmap wall", wall)
        return float(finished.group(1)) if finished else wall

    # --- "ready" to Navigate -----------------------------------------------------

    def ready(self):
        valid = self.manifest["servers"]["valid"]
        key = self.file(self.manifest["identity_keys"]["main"]["key"])
        cases = [
            # (row, server address, its ports, the rest of the LAN silent)
            ("ready -> Navigate: server at .3", f"{LAN}.3", (443, 8443), False),
            ("ready -> Navigate: server at .3 on 8443 only", f"{LAN}.3", (8443,), False),
            ("ready -> Navigate: server at .254", f"{LAN}.254", (443, 8443), True),
        ]
        for label, address, ports, silent_rest in cases:
            with network.RestaurantNetwork() as net:
                net.start_restaurant_server(net.add_host(address), self.file(valid["cert"]), self.file(valid["key"]),
                                            ports=ports, identity_key=key)
                if silent_rest:
                    net.add_silent(*(f"{LAN}.{h}" for h in range(2, 255) if h not in (OWN, 254)))
                reps = self.reps if silent_rest else self.ready_reps
                for _ in range(reps):
                    # A first start each time: no organisation, no last address.
                    r = self.drive(net, "ready", None)
                    self.expect(label, r["server"], f"{address}:{ports[0]}")
                    self.add(label, r["ms"] / 1000)
                    if silent_rest:
                        # Where the time goes: the scan's find against the stage's end.
                        r = self.drive(net, "stage2", None)
                        self.expect("stage 2 with the server at .254", r["server"], f"{address}:{ports[0]}")
                        self.add("stage 2, server at .254: scan returns", r["scan_ms"] / 1000)
                        self.add("stage 2, server at .254: stage returns", r["ms"] / 1000)

    # --- report ------------------------------------------------------------------

    def rows(self):
        bounds = [
            ("stage 1: silent .3", STAGE1_BOUND, "2 ports x 1.5 s"),
            ("stage 2: scan and name branch", STAGE2_BOUND, "max(scan 2.4 s, multicast query 4 x 1 s)"),
            ("stage 2: its scan (154 silent)", STAGE2_SCAN_BOUND, "ceil(154/64) x 2 x 0.4 s"),
            ("stage 2: name branch, no answer", MDNS_QUERY, "multicast query 4 x 1 s; deadline 5 s"),
            ("stage 3: cloud does not answer", STAGE3_SILENT_CLOUD_BOUND, "cloud limit 4 s"),
            ("stage 3: cloud names a silent address", STAGE3_SILENT_ADDRESS_BOUND, "2 ports x 1.5 s"),
            ("stage 4: 98 silent", STAGE4_BOUND, "ceil(98/64) x 2 x 0.4 s"),
            ("all four stages, nothing answers", SEARCH_BOUND, "3 + 4 + 4 + 1.6 s"),
            ("ready -> Navigate: server at .254", UPPER_END_BOUND, "stage 1 3 s + name branch 4 s"),
            ("stage 2, server at .254: scan returns", UPPER_END_SCAN, "ceil(154/64) x 2 x 0.4 s"),
            ("stage 2, server at .254: stage returns", max(UPPER_END_SCAN, MDNS_QUERY), "name branch 4 s"),
        ]
        rows = []
        for label, bound, why in bounds:
            if label in self.samples:
                s = self.samples[label]
                med = statistics.median(s)
                rows.append(dict(row=label, unit="s", ours=med, ours_min=min(s), ours_max=max(s), peer_name=None,
                                 peer=None, peer_min=None, peer_max=None, ratio=med / bound,
                                 goal=f"<= {GOAL}x bound {bound:.2f} s ({why})", met=med / bound <= GOAL))
        nmap = "nmap -sT -Pn -n -p443,8443 --max-rtt-timeout 400ms --max-retries 0 --max-parallelism 64"
        for label, peer_label, peer_name in [
                ("stage 2 scan of 154 silent, beside nmap", "nmap", nmap + " (its elapsed)"),
                ("info: the same beside nmap --min-parallelism 64", "nmap, min parallelism 64",
                 nmap + " --min-parallelism 64 (its elapsed)")]:
            if peer_label in self.samples and "stage 2 scan alone" in self.samples:
                ours, peer = self.samples["stage 2 scan alone"], self.samples[peer_label]
                rows.append(dict(row=label, unit="s", ours=statistics.median(ours),
                                 ours_min=min(ours), ours_max=max(ours), peer_name=peer_name,
                                 peer=statistics.median(peer), peer_min=min(peer), peer_max=max(peer),
                                 ratio=statistics.median(ours) / statistics.median(peer),
                                 goal="ratio reported, no goal", met=None))
        for label in ("ready -> Navigate: server at .3", "ready -> Navigate: server at .3 on 8443 only"):
            if label in self.samples:
                s = [x * 1000 for x in self.samples[label]]
                rows.append(dict(row=label, unit="ms", ours=statistics.median(s), ours_min=min(s), ours_max=max(s),
                                 peer_name=None, peer=None, peer_min=None, peer_max=None, ratio=None,
                                 goal="reported, no time-out on the way", met=None))
        return rows

    def report(self):
        rows = self.rows()
        print(f"{'figure':46} {'unit':4} {'median':>9} {'min':>9} {'max':>9} {'peer':>9} {'ratio':>7}  goal")
        for r in rows:
            peer = f"{r['peer']:9.3f}" if r["peer"] is not None else f"{'-':>9}"
            ratio = f"{r['ratio']:6.3f}x" if r["ratio"] is not None else f"{'-':>7}"
            verdict = {True: "met", False: "MISSED", None: ""}[r["met"]]
            print(f"{r['row']:46} {r['unit']:4} {r['ours']:9.3f} {r['ours_min']:9.3f} {r['ours_max']:9.3f} "
                  f"{peer} {ratio}  {r['goal']} {verdict}")
        if "nmap wall" in self.samples:
            print(f"  nmap wall time per run (process included): "
                  f"{', '.join(f'{x:.3f}' for x in self.samples['nmap wall'])} s")
        print(f"  {self.runs} driver runs, {time.monotonic() - self.started:.0f} s in all")
        for r in rows:
            r = {k: round(v, 4) if isinstance(v, float) else v for k, v in r.items()}
            print("BENCHROW " + json.dumps(r, ensure_ascii=False))
        return rows


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("bench")
    p.add_argument("--quick", action="store_true", help="one run of each slow figure, three of the fast ones")
    p.add_argument("--reps", type=int, help="runs of each stage figure and of the .254 case (3)")
    p.add_argument("--ready-reps", type=int, help="runs of the fast ready cases (7; 3 with --wine)")
    p.add_argument("--wine", action="store_true", help="BENCH is the Windows build: run it under Wine")
    args = p.parse_args()
    network.require_root()
    # A run under Wine costs seconds more each: fewer of them.
    reps = args.reps or (1 if args.quick else 2 if args.wine else 3)
    ready_reps = args.ready_reps or (2 if args.quick else 3 if args.wine else 7)
    if reps < 1 or ready_reps < 1 or reps > 10 or ready_reps > 30:
        p.error("--reps 1..10, --ready-reps 1..30")
    bench = Bench(os.path.abspath(args.bench), reps, ready_reps, args.wine)
    try:
        bench.stages()
        bench.ready()
        bench.report()
    finally:
        if bench.wine_prefix:
            wine.remove_prefix(bench.wine_prefix)
        bench.tmp.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())

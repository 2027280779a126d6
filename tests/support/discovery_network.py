"""What the discovery runs in the simulated restaurant network share: the driver
run and its read-back (Run), the test PKI, the servers, the settings home, and the
bounds the stages keep. tests/discovery/discovery_integration.py and
tests/load/mdns_flood_test.py subclass DiscoveryNetworkCase after configure().
"""
import json
import os
import pathlib
import tempfile
import unittest

import client_home
import pki
import wine

DRIVER = None       # discovery_driver, started only in the network's client namespace
WINE_PREFIX = None  # the Windows build's prefix, or None for the Linux build
MDNS_NAME = "olvio-servidor.local"  # the build's default
LINUX_APP_ORIGIN = "olvio://localhost/"
WINDOWS_APP_ORIGIN = "https://olvio.localhost/"
CLOUD_NAME = "nuvem.olvio.teste"  # the test-network builds' cloud
LAN = "192.168.77"  # RestaurantNetwork's default network
OUTSIDE = "198.51.100.7"

STEP = "window.__olvioStep&&__olvioStep("
CONNECTING = 'window.__olvioTitle&&__olvioTitle("Conectando…");' + STEP
FAIL = "window.__olvioFail&&__olvioFail("
NOT_FOUND = ("Não foi possível encontrar o servidor:\n{}\n\nVerifique se o computador está na rede do "
             "restaurante e se o servidor está ligado, ou digite o IP dele abaixo.")
OTHER_SERVER = ": é outro servidor do Olvio, ignorado (este computador só entra no servidor da primeira conexão)"
STAGE2 = f"2 de 4 · Procurando acima do .100 e por {MDNS_NAME}"
STAGE4 = "4 de 4 · Procurando do .1 ao .100"
ASKING = "3 de 4 · Perguntando à nuvem o endereço do servidor…"


# What one address may cost: both ports' connect and handshake, then the identity request.
def address_bound(limit):
    return 4 * limit + 3.0


SINGLE_LIMIT, SCAN_LIMIT, RESOLVE_DEADLINE, SCAN_WORKERS = 1.5, 0.4, 5.0, 64


def scan_bound(count):
    return -(-count // SCAN_WORKERS) * address_bound(SCAN_LIMIT)


def automatic_bound(networks=1, stage2=154, stage4=98):
    """The longest an automatic run without the cloud may take, stage by stage."""
    name_branch = RESOLVE_DEADLINE + address_bound(SINGLE_LIMIT)
    return (networks * address_bound(SINGLE_LIMIT) + max(scan_bound(stage2), name_branch)
            + scan_bound(stage4))


class Run:
    """What one driver run posted, read back from its JSON lines."""

    def __init__(self, lines):
        self.kinds, self.steps = [], []
        self.connecting = self.navigate = self.fail = None
        for record in lines[:-1]:
            text = record.get("text", "")
            if record["event"] == "navigate":
                self.kinds.append("navigate")
                self.navigate = record["url"]
            elif text.startswith(CONNECTING):
                self.kinds.append("connecting")
                self.connecting = json.loads(text[len(CONNECTING):-1])
            elif text.startswith(STEP):
                self.kinds.append("step")
                self.steps.append(json.loads(text[len(STEP):-1]))
            elif text.startswith(FAIL):
                self.kinds.append("fail")
                self.fail = json.loads("[" + text[len(FAIL):-1] + "]")  # msg, lastIp, version, pinned
            else:
                raise AssertionError(f"unexpected event {record}")
        self.end = lines[-1]
        self.config = json.loads(self.end["config"]) if self.end["config"] is not None else None


APP_ORIGIN = LINUX_APP_ORIGIN  # the app origin of the build under test


def configure(driver, wine_prefix=None):
    """The driver every run starts; with wine_prefix, the Windows build under Wine there."""
    global DRIVER, WINE_PREFIX, APP_ORIGIN
    DRIVER = driver
    WINE_PREFIX = os.path.abspath(wine_prefix) if wine_prefix else None
    APP_ORIGIN = WINDOWS_APP_ORIGIN if wine_prefix else LINUX_APP_ORIGIN


class DiscoveryNetworkCase(unittest.TestCase):
    """The fixtures; the tests are in the scripts that subclass it."""

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory()
        cls.pki_dir = pathlib.Path(cls._tmp.name) / "pki"
        cls.manifest = pki.write_all(str(cls.pki_dir))
        cls.org = cls.manifest["org"]
        cls.main_fp = cls.manifest["identity_keys"]["main"]["fingerprint"]
        cls.other_fp = cls.manifest["identity_keys"]["other"]["fingerprint"]
        cls.runs = 0

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def file(self, name):
        return str(self.pki_dir / name)

    def serve(self, net, host, identity="main", **options):
        valid = self.manifest["servers"]["valid"]
        key = self.manifest["identity_keys"][identity]["key"]
        return net.start_restaurant_server(host, self.file(valid["cert"]), self.file(valid["key"]),
                                           identity_key=self.file(key), **options)

    def start_cloud(self, net, routes):
        cloud = net.start_cloud(CLOUD_NAME)
        cloud.set_routes(routes)
        return cloud

    def config_home(self, net, config):
        """A fresh folder for cliente.json holding `config` (none if None), and the
        environment that points the driver at it. The Windows build's is the
        prefix's roaming folder, emptied for each run."""
        type(self).runs += 1
        if WINE_PREFIX:
            home = client_home.wine_settings(WINE_PREFIX)
            env = {}
        else:
            home = client_home.SettingsHome(pathlib.Path(net.workdir) / f"config-{self.runs}", config_dir="")
            env = home.config_env()
        before = home.write_config(config)
        return before, {**os.environ, **env}

    @staticmethod
    def driver_path(path):
        return wine.windows_path(path) if WINE_PREFIX else path

    def run_driver(self, net, args, timeout, env):
        """The driver with `args` in the client namespace; the Windows build under Wine."""
        argv = [DRIVER, *args]
        if WINE_PREFIX:
            # Wine's start and the stops of the prefix's server around the run.
            argv = wine.run_argv(WINE_PREFIX, argv, timeout=timeout)
            timeout += 2 * wine.SERVER_TIMEOUT
        done = net.client_exec(argv, timeout=timeout, capture_output=True, text=True, env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done

    def discover(self, net, config=None, manual=None, cloud=None):
        """One driver run in the client namespace, with cliente.json holding `config`."""
        before, env = self.config_home(net, config)
        args = ["--ca", self.driver_path(self.file(self.manifest["ca"]["cert"]))]
        if manual:
            args += ["--manual", manual]
        if cloud:
            args += ["--cloud-url", cloud.url, "--cloud-ca", self.driver_path(cloud.ca_file)]
        done = self.run_driver(net, args, 90, env)
        run = Run([json.loads(line) for line in done.stdout.splitlines()])
        run.file_before = before
        self.assertFalse(run.end["discovery_running"])
        return run

    def trickle(self, net, host):
        """A host that takes connections on 443 and 8443 and never finishes a handshake record."""
        valid = self.manifest["servers"]["valid"]
        return net.start_restaurant_server(host, self.file(valid["cert"]), self.file(valid["key"]),
                                           handshake_fault="trickle")

    def discover_runs(self, net, count, config=None):
        """`count` runs one after the other through start_discovery; each Run has `timing`."""
        _, env = self.config_home(net, config)
        args = ["--ca", self.driver_path(self.file(self.manifest["ca"]["cert"])), "--runs", str(count)]
        done = self.run_driver(net, args, 130 * count, env)
        lines = [json.loads(line) for line in done.stdout.splitlines()]
        runs, events = [], []
        for record in lines[:-1]:
            if record["event"] != "run":
                events.append(record)
                continue
            self.assertIsNotNone(record["outcome_ms"], f"run {record['index']} showed no outcome in time")
            run = Run(events + lines[-1:])
            run.timing = record
            runs.append(run)
            events = []
        self.assertEqual(len(runs), count)
        return runs

    def assert_found(self, run, address, port=443):
        self.assertEqual(run.kinds[-2:], ["connecting", "navigate"])
        self.assertNotIn("fail", run.kinds)
        self.assertEqual(run.connecting, address)
        self.assertEqual(run.navigate, APP_ORIGIN)
        self.assertEqual(run.end["server"], f"{address}:{port}")
        self.assertTrue(run.end["connected"])
        self.assertEqual(run.config["lastIp"], address)

    def assert_not_found(self, run, lines):
        self.assertEqual(run.kinds[-1], "fail")
        self.assertEqual(run.kinds.count("fail"), 1)
        self.assertEqual(run.fail[0], NOT_FOUND.format("\n".join(lines)))
        self.assertIsNone(run.end["server"])
        self.assertFalse(run.end["connected"])

    def assert_stage_order(self, run):
        stages = [int(step[0]) for step in run.steps]
        self.assertEqual(stages, sorted(stages), run.steps)

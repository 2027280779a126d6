"""A simulated restaurant network made of network namespaces, removed again on exit.

Layout (every name starts with olvnet-PID-RAND-, so runs never collide):
  -sw  the switch: bridge br0 (the restaurant LAN) and br1 (the far side of the router)
  -cl  the client: eth0, eth1, ... one veth into br0 per network, in the order given;
       lo; a route 224.0.0.0/4 on eth0 so multicast leaves by the first network;
       a /32 route per outside host through the router; no default route
  -hN  one host per add_host(): eth0 into br0 with the given addresses
  -rt  the router (made by the first add_outside_host()): eth0 into br0, eth1 into br1
  -sN  a silent host: its addresses answer ARP, every TCP, UDP and ICMP packet is dropped

Nothing is created in the namespace this runs in: veths are made inside the switch with
their peer placed straight into the other namespace. /etc/netns/<client>/hosts (and a
resolv.conf naming 127.0.0.1) applies to what runs through `ip netns exec` in the client.

    with RestaurantNetwork(networks=["192.168.77.10/24", "10.20.30.10/24"]) as net:
        h = net.add_host("192.168.77.3")
        srv = net.start_restaurant_server(h, cert=..., key=..., identity_key=...)
        net.add_silent("192.168.77.20")
        net.client_exec(["/usr/bin/python3", "-c", "..."])

CLI:
  network.py run [--network CIDR]... [--host ADDR]... [--outside ADDR]... [--silent ADDR]...
                 [--hosts-entry NAME=ADDR]... [--plan PLAN.json] [--layout OUT.json]
                 [--timeout S] -- COMMAND [ARGS...]
      builds the network, runs COMMAND in the client namespace with OLVIO_TESTNET_LAYOUT
      naming the layout file, removes everything and exits with COMMAND's status.
  network.py cleanup
      removes what runs whose process no longer exists left behind (after SIGKILL).
The plan and layout formats are described in testbed/README.md.

Needs root; iproute2 only.
"""
import argparse
import atexit
import contextlib
import ctypes
import ipaddress
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import peer_process

PREFIX = "olvnet"
NETNS_RUN = "/run/netns"
ETC_NETNS = "/etc/netns"
DEFAULT_NETWORKS = ("192.168.77.10/24",)
LAYOUT_ENV = "OLVIO_TESTNET_LAYOUT"
CLONE_NEWNET = 0x40000000
_RUN_NAME = re.compile(rf"^({PREFIX}-(\d+)-[0-9a-f]{{6}})(-.*)?$")

_libc = ctypes.CDLL(None, use_errno=True)


class NetworkError(RuntimeError):
    pass


def require_root():
    if os.geteuid() != 0:
        raise SystemExit(77)  # ctest SKIP_RETURN_CODE: namespaces need root


def _run(cmd, input=None, check=True, timeout=20):
    r = subprocess.run(cmd, input=input, capture_output=True, text=True, timeout=timeout)
    if check and r.returncode != 0:
        raise NetworkError(f"{' '.join(cmd)}: {r.stderr.strip() or r.returncode}")
    return r


def _ip(ns, *args, check=True):
    return _run(["ip", "-n", ns, *args], check=check)


def _ip_batch(ns, lines):
    if lines:
        _run(["ip", "-n", ns, "-batch", "-"], input="\n".join(lines) + "\n")


def _sysctl(ns, settings):
    _run(["ip", "netns", "exec", ns, "sysctl", "-q", "-w", *(f"{k}={v}" for k, v in settings.items())])


def _alive(pid):
    """True while pid is a process that has not ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            return f.read().rpartition(")")[2].split()[0] not in ("Z", "X")
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def _netns_pids(ns):
    r = _run(["ip", "netns", "pids", ns], check=False)
    return [int(p) for p in r.stdout.split() if p.isdigit()]


def _kill_everything_in(ns):
    # Only processes inside this run's own namespaces: servers it started and their children.
    for _ in range(5):
        pids = [p for p in _netns_pids(ns) if p != os.getpid()]
        if not pids:
            return
        for pid in pids:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        time.sleep(0.05)


def _delete_namespace(ns):
    _kill_everything_in(ns)
    _run(["ip", "netns", "delete", ns], check=False)


def _remove_etc(client_ns):
    shutil.rmtree(os.path.join(ETC_NETNS, client_ns), ignore_errors=True)
    with contextlib.suppress(OSError):
        os.rmdir(ETC_NETNS)  # only when no other run has a folder there


def leftovers(run):
    """What of the run named `run` still exists: namespaces, /etc/netns and work folders."""
    found = []
    for folder in (NETNS_RUN, ETC_NETNS, tempfile.gettempdir()):
        with contextlib.suppress(FileNotFoundError):
            found += [os.path.join(folder, n) for n in os.listdir(folder) if n.startswith(run + "-")]
    return sorted(found)


def sweep_dead_runs():
    """Removes namespaces, /etc/netns folders and work folders of runs whose creating
    process is gone (it was killed before it could clean up)."""
    removed = []
    for folder in (NETNS_RUN, ETC_NETNS, tempfile.gettempdir()):
        try:
            names = os.listdir(folder)
        except FileNotFoundError:
            continue
        for name in names:
            m = _RUN_NAME.match(name)
            if not m or _alive(int(m.group(2))):
                continue
            if folder == NETNS_RUN:
                _delete_namespace(name)
            elif folder == ETC_NETNS:
                _remove_etc(name)
            else:
                shutil.rmtree(os.path.join(folder, name), ignore_errors=True)
            removed.append(os.path.join(folder, name))
    return removed


@contextlib.contextmanager
def entered(ns):
    """Moves the calling thread (only it) into namespace ns for the block."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(os.path.join(NETNS_RUN, ns), os.O_RDONLY)
    try:
        if _libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns {ns}")
        try:
            yield
        finally:
            if _libc.setns(own, CLONE_NEWNET) != 0:
                # A thread stuck in a test namespace must not go on as if it were home.
                os._exit(70)
    finally:
        os.close(target)
        os.close(own)


class Host:
    def __init__(self, ns, addresses, kind):
        self.ns, self.addresses, self.kind = ns, list(addresses), kind

    @property
    def address(self):
        return self.addresses[0]

    def __repr__(self):
        return f"Host({self.ns}, {self.addresses}, {self.kind})"


class Peer:
    """A test peer process inside a namespace, with its JSON-lines log."""

    def __init__(self, net, popen, log_path=None, ready=None, stderr_path=None):
        self.net, self.popen, self.log_path, self.ready = net, popen, log_path, ready or {}
        self.stderr_path = stderr_path

    @property
    def pid(self):
        return self.popen.pid

    def records(self, event=None):
        out = []
        with contextlib.suppress(FileNotFoundError), open(self.log_path, encoding="utf-8") as f:
            for line in f:
                # A line still being written ends the read: the file may grow while it is
                # read, and the next line read would be that line's tail.
                if not line.endswith("\n"):
                    break
                record = json.loads(line)
                if event is None or record.get("event") == event:
                    out.append(record)
        return out

    def stop(self):
        peer_process.stop(self.popen)


class Cloud(Peer):
    """cloud_server.py on the client's loopback, reached by a name from the hosts file."""

    def __init__(self, net, popen, name, folder, ports, stderr_path):
        super().__init__(net, popen, stderr_path=stderr_path)
        self.name, self.folder = name, folder
        self.https_port, self.http_port = ports["https_port"], ports["http_port"]
        self.url = f"https://{name}:{self.https_port}"
        self.ca_file = os.path.join(folder, "ca.pem")

    def set_routes(self, routes):
        tmp = os.path.join(self.folder, "routes.json.tmp")
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(routes, f)
        os.replace(tmp, os.path.join(self.folder, "routes.json"))

    def requests(self):
        with contextlib.suppress(FileNotFoundError), open(os.path.join(self.folder, "requests.log")) as f:
            return f.read().splitlines()
        return []

    def stop(self):
        with contextlib.suppress(OSError):
            self.popen.stdin.close()  # its way of being told to end
        super().stop()


_live = set()
_live_lock = threading.Lock()


def _close_all():
    with _live_lock:
        nets = list(_live)
    for net in nets:
        net.close()


atexit.register(_close_all)


def _exit_on_signal(signum, frame):
    raise SystemExit(128 + signum)


def _install_signal_handlers():
    if threading.current_thread() is not threading.main_thread():
        return
    for sig in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(sig) == signal.SIG_DFL:
            signal.signal(sig, _exit_on_signal)


@contextlib.contextmanager
def _signals_deferred():
    """Holds SIGINT/SIGTERM/SIGHUP back while tearing down, then lets them act."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    caught, saved = [], {}
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        saved[sig] = signal.getsignal(sig)
        if saved[sig] not in (signal.SIG_IGN, None):
            signal.signal(sig, lambda s, f: caught.append((s, f)))
    try:
        yield
    finally:
        for sig, handler in saved.items():
            if handler is not None:
                signal.signal(sig, handler)
        for sig, frame in caught[:1]:
            handler = saved[sig]
            if callable(handler):
                handler(sig, frame)
            elif handler == signal.SIG_DFL:
                raise SystemExit(128 + sig)


class RestaurantNetwork:
    def __init__(self, networks=DEFAULT_NETWORKS, router=None, hosts_entries=None, workdir=None):
        self.run = f"{PREFIX}-{os.getpid()}-{secrets.token_hex(3)}"
        self.switch_ns = f"{self.run}-sw"
        self.client_ns = f"{self.run}-cl"
        self.router_ns = f"{self.run}-rt"
        self.interfaces = [ipaddress.ip_interface(n) for n in networks]
        for iface in self.interfaces:
            if iface.version != 4:
                raise ValueError(f"{iface}: IPv4 only")
        self.client_addresses = [str(i.ip) for i in self.interfaces]
        if router is None and self.interfaces:
            router = str(self.interfaces[0].network.network_address + 1)
        self.router_address = router
        self.hosts = []
        self.silent = []
        self.outside = []
        self._hosts_entries = dict(hosts_entries or {})
        self._namespaces = []      # in creation order
        self._processes = []
        self._port_index = 0
        self._router_gateways = {}  # outside /24 -> the router's address in it
        self._own_workdir = workdir is None
        self.workdir = workdir
        self._closed = False
        self._close_lock = threading.Lock()
        self._started = False

    # --- building ----------------------------------------------------------------

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    def start(self):
        if self._started:
            return self
        self._started = True
        _install_signal_handlers()
        with _live_lock:
            _live.add(self)
        try:
            sweep_dead_runs()
            if self._own_workdir:
                self.workdir = tempfile.mkdtemp(prefix=self.run + "-")
            self._namespace(self.switch_ns, ipv6=False)
            _ip_batch(self.switch_ns, [
                "link set lo up",
                # Snooping off: mDNS must reach every port whatever IGMP state the bridge holds.
                "link add br0 type bridge stp_state 0 mcast_snooping 0",
                "link add br1 type bridge stp_state 0 mcast_snooping 0",
                "link set br0 up", "link set br1 up",
            ])
            self._namespace(self.client_ns, ipv6=True, extra={
                # Several adapters on one segment: each answers ARP only for its own address.
                "net.ipv4.conf.all.arp_ignore": 1, "net.ipv4.conf.all.arp_announce": 2})
            for i, iface in enumerate(self.interfaces):
                self._plug(self.client_ns, f"eth{i}", [iface])
            if self.interfaces:
                _ip(self.client_ns, "route", "add", "224.0.0.0/4", "dev", "eth0")
            self._write_etc()
        except BaseException:
            self.close()
            raise
        return self

    def _namespace(self, ns, ipv6, extra=None):
        _run(["ip", "netns", "add", ns])
        self._namespaces.append(ns)
        settings = dict(extra or {})
        if not ipv6:
            settings.update({"net.ipv6.conf.all.disable_ipv6": 1, "net.ipv6.conf.default.disable_ipv6": 1})
        if settings:
            _sysctl(ns, settings)
        _ip(ns, "link", "set", "lo", "up")

    def _plug(self, ns, ifname, interfaces, bridge="br0", up_lines=()):
        self._port_index += 1
        port = f"p{self._port_index}"
        _ip_batch(self.switch_ns, [
            f"link add {port} type veth peer name {ifname} netns {ns}",
            f"link set {port} master {bridge} up",
        ])
        _ip_batch(ns, [*(f"addr add {i} dev {ifname}" for i in interfaces),
                       f"link set {ifname} up", *up_lines])

    def _host_interfaces(self, addresses):
        out = []
        for a in addresses:
            ip = ipaddress.ip_address(a)
            prefix = next((i.network.prefixlen for i in self.interfaces if ip in i.network), 24)
            out.append(ipaddress.ip_interface(f"{ip}/{prefix}"))
        return out

    def _check_free(self, addresses):
        taken = set(self.client_addresses) | {self.router_address}
        for h in self.hosts + self.silent + self.outside:
            taken |= set(h.addresses)
        for a in addresses:
            if a in taken:
                raise ValueError(f"{a} is already on the network")

    def add_host(self, address, *more):
        """A host on the LAN (br0) owning address and more; returns the Host."""
        self._require_running()
        addresses = [address, *more]
        self._check_free(addresses)
        host = Host(f"{self.run}-h{len(self.hosts) + 1}", addresses, "host")
        self._namespace(host.ns, ipv6=False)
        self._plug(host.ns, "eth0", self._host_interfaces(addresses),
                   up_lines=["route add 224.0.0.0/4 dev eth0"])
        self.hosts.append(host)
        return host

    def add_silent(self, *addresses):
        """Addresses that exist (ARP answers) but whose host drops every IP packet it gets."""
        self._require_running()
        self._check_free(addresses)
        host = Host(f"{self.run}-s{len(self.silent) + 1}", addresses, "silent")
        self._namespace(host.ns, ipv6=False)
        # Blackhole rules ahead of the local table: the SYN is dropped on arrival, so the
        # prober times out instead of getting a reset. ARP lookups carry no IP protocol and
        # still reach the local table, so the addresses stay resolvable.
        self._plug(host.ns, "eth0", self._host_interfaces(addresses), up_lines=[
            *(f"rule add pref 10 iif eth0 ipproto {p} blackhole" for p in ("tcp", "udp", "icmp")),
            "rule add pref 100 table local",
            "rule del pref 0 table local",
        ])
        self.silent.append(host)
        return host

    def add_outside_host(self, address):
        """A host in no local network, one router hop away; the client gets a /32 route to it."""
        self._require_running()
        ip = ipaddress.ip_address(address)
        if any(ip in i.network for i in self.interfaces):
            raise ValueError(f"{address} is inside a local network")
        self._check_free([address])
        self._ensure_router()
        outside_net = ipaddress.ip_network(f"{ip}/24", strict=False)
        gateway = self._router_gateways.get(outside_net)
        if gateway is None:
            gateway = str(outside_net.network_address + (254 if ip == outside_net.network_address + 1 else 1))
            _ip(self.router_ns, "addr", "add", f"{gateway}/24", "dev", "eth1")
            self._router_gateways[outside_net] = gateway
        elif gateway == address:
            raise ValueError(f"{address} is the router's own address on that side")
        host = Host(f"{self.run}-o{len(self.outside) + 1}", [address], "outside")
        self._namespace(host.ns, ipv6=False)
        self._plug(host.ns, "eth0", [f"{ip}/24"], bridge="br1",
                   up_lines=[f"route add default via {gateway} dev eth0"])
        _ip(self.client_ns, "route", "add", f"{ip}/32", "via", self.router_address, "dev", "eth0")
        self.outside.append(host)
        return host

    def _ensure_router(self):
        if self.router_ns in self._namespaces:
            return
        if not self.interfaces:
            raise ValueError("an outside host needs a local network for the router")
        first = self.interfaces[0]
        if ipaddress.ip_address(self.router_address) not in first.network:
            raise ValueError(f"router {self.router_address} is not in {first.network}")
        self._namespace(self.router_ns, ipv6=False, extra={
            "net.ipv4.ip_forward": 1, "net.ipv4.conf.all.rp_filter": 0})
        self._plug(self.router_ns, "eth0", [f"{self.router_address}/{first.network.prefixlen}"])
        self._plug(self.router_ns, "eth1", [], bridge="br1")

    def add_hosts_entry(self, name, address):
        """Name -> address for programs started in the client namespace from now on."""
        self._hosts_entries[name] = address
        self._write_etc()

    def _write_etc(self):
        folder = os.path.join(ETC_NETNS, self.client_ns)
        hosts = "127.0.0.1\tlocalhost\n::1\tlocalhost\n" + "".join(
            f"{a}\t{n}\n" for n, a in self._hosts_entries.items())
        files = {"hosts": hosts,
                 # No name server: a lookup that the hosts file cannot answer fails at once.
                 "resolv.conf": "nameserver 127.0.0.1\n"}
        for attempt in range(5):  # another run may remove an empty /etc/netns meanwhile
            try:
                os.makedirs(folder, exist_ok=True)
                for name, text in files.items():
                    # Rewritten in place: a bind mount of a running `ip netns exec` keeps the inode.
                    with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
                        f.write(text)
                return
            except FileNotFoundError:
                if attempt == 4:
                    raise

    def _require_running(self):
        if not self._started or self._closed:
            raise NetworkError("the network is not running")

    # --- running things ----------------------------------------------------------

    @staticmethod
    def _ns(target):
        return target.ns if isinstance(target, Host) else target

    def command_in(self, target, argv):
        return ["ip", "netns", "exec", self._ns(target), *argv]

    def run_in(self, target, argv, **popen_kwargs):
        """Starts argv inside the namespace; it is stopped at teardown if still running."""
        self._require_running()
        popen_kwargs.setdefault("stdin", subprocess.DEVNULL)
        # Own session: a terminal's Ctrl-C reaches only us, and we stop the peers in order.
        popen_kwargs.setdefault("start_new_session", True)
        popen = subprocess.Popen(self.command_in(target, argv), **popen_kwargs)
        self._processes.append(popen)
        return popen

    def exec_in(self, target, argv, timeout=60, **run_kwargs):
        self._require_running()
        run_kwargs.setdefault("stdin", subprocess.DEVNULL)
        return subprocess.run(self.command_in(target, argv), timeout=timeout, **run_kwargs)

    def client_exec(self, argv, timeout=60, **run_kwargs):
        return self.exec_in(self.client_ns, argv, timeout=timeout, **run_kwargs)

    def client_popen(self, argv, **popen_kwargs):
        return self.run_in(self.client_ns, argv, **popen_kwargs)

    def call_in(self, target, fn, *args, timeout=60, **kwargs):
        """fn(*args, **kwargs) on a thread inside the namespace: sockets it makes live there."""
        self._require_running()
        ns = self._ns(target)
        box = {}

        def body():
            try:
                with entered(ns):
                    box["value"] = fn(*args, **kwargs)
            except BaseException as e:  # handed to the caller
                box["error"] = e

        t = threading.Thread(target=body, daemon=True)
        t.start()
        t.join(timeout)
        if t.is_alive():
            raise TimeoutError(f"call in {ns} still running after {timeout} s")
        if "error" in box:
            raise box["error"]
        return box["value"]

    def _file(self, name):
        return os.path.join(self.workdir, name)

    def _spawn_peer(self, host, script, args, tag):
        base = self._file(f"{tag}-{host.ns}-{len(self._processes)}")
        started = peer_process.start_listening(script, args, base,
                                               popen=lambda argv, **kw: self.run_in(host, argv, **kw),
                                               what=f"{script} in {host.ns}",
                                               error=NetworkError)
        return Peer(self, started.process, started.log, started.ready, started.stderr)

    @staticmethod
    def _flags(options):
        out = []
        for key, value in options.items():
            flag = "--" + key.replace("_", "-")
            if value is True:
                out.append(flag)
            elif value not in (None, False):
                out += [flag, str(value)]
        return out

    def start_restaurant_server(self, host, cert, key, ports=(443, 8443), **options):
        """restaurant_server.py listening on host's first address; options are its flags
        (identity_key, identity_mode, chain, label, identity_delay, handshake_delay, ...)."""
        listen = [a for p in ports for a in ("--listen", f"{host.address}:{p}")]
        return self._spawn_peer(host, "restaurant_server.py",
                                [*listen, "--cert", cert, "--key", key, *self._flags(options)], "server")

    def start_mdns_responder(self, host, name, answer, **options):
        """mdns_responder.py on host's first address; options are its flags
        (cache_flush, compress, aaaa_first, delay, flood, flood_only, answer_name, ...)."""
        return self._spawn_peer(host, "mdns_responder.py",
                                ["--name", name, "--answer", answer, "--interface", host.address,
                                 *self._flags(options)], "mdns")

    def start_cloud(self, name, folder=None, https_port=0):
        """cloud_server.py on the client namespace's loopback, with name -> 127.0.0.1
        (its HTTPS on https_port, or any free port)."""
        self._require_running()
        folder = folder or self._file("cloud")
        started = peer_process.start_cloud(folder, name, https_port,
                                           popen=lambda argv, **kw: self.run_in(self.client_ns, argv, **kw),
                                           stderr_path=self._file("cloud.stderr"),
                                           error=NetworkError)
        self.add_hosts_entry(name, "127.0.0.1")
        return Cloud(self, started.process, name, folder, started.ready, started.stderr)

    # --- teardown ----------------------------------------------------------------

    def close(self):
        """Stops every process, deletes every namespace and the /etc/netns folder. Idempotent."""
        with self._close_lock:
            if self._closed:
                return
            self._closed = True
            with _signals_deferred():
                for popen in reversed(self._processes):
                    with contextlib.suppress(Exception):
                        peer_process.stop(popen)
                # Switch last: until then every other namespace's veth still has its peer.
                for ns in [n for n in reversed(self._namespaces) if n != self.switch_ns] + \
                        [n for n in self._namespaces if n == self.switch_ns]:
                    with contextlib.suppress(Exception):
                        _delete_namespace(ns)
                with contextlib.suppress(Exception):
                    _remove_etc(self.client_ns)
                if self._own_workdir and self.workdir:
                    shutil.rmtree(self.workdir, ignore_errors=True)
                with _live_lock:
                    _live.discard(self)
                left = leftovers(self.run)
                if left:
                    print(f"network.py: could not remove {left}", file=sys.stderr)

    # --- description -------------------------------------------------------------

    def layout(self):
        def host(h):
            return {"ns": h.ns, "address": h.address, "addresses": h.addresses, "kind": h.kind}
        return {
            "run": self.run, "client_ns": self.client_ns, "switch_ns": self.switch_ns,
            "workdir": self.workdir, "client_addresses": self.client_addresses,
            "router": self.router_address if self.outside else None,
            "hosts": [host(h) for h in self.hosts + self.outside],
            "silent": [a for h in self.silent for a in h.addresses],
            "hosts_entries": dict(self._hosts_entries),
        }


# --- CLI -------------------------------------------------------------------------

def _apply_plan(net, plan, layout):
    by_address = {}
    for entry in plan.get("hosts", []):
        if entry.get("outside"):
            h = net.add_outside_host(entry["address"])
        else:
            h = net.add_host(entry["address"], *entry.get("also", []))
        by_address[h.address] = h
    if plan.get("silent"):
        net.add_silent(*plan["silent"])
    for name, address in plan.get("hosts_entries", {}).items():
        net.add_hosts_entry(name, address)
    layout.update(net.layout())
    entries = {e["address"]: e for e in layout["hosts"]}
    for entry in plan.get("hosts", []):
        h, entry = by_address[entry["address"]], entries[entry["address"]]
        if "server" in entry:
            server = dict(entry["server"])
            peer = net.start_restaurant_server(h, server.pop("cert"), server.pop("key"),
                                               ports=server.pop("ports", (443, 8443)), **server)
            entry["server"] = {"log": peer.log_path, "pid": peer.pid, **peer.ready}
        if "mdns" in entry:
            mdns = dict(entry["mdns"])
            peer = net.start_mdns_responder(h, mdns.pop("name"), mdns.pop("answer"), **mdns)
            entry["mdns"] = {"log": peer.log_path, "pid": peer.pid}
    if "cloud" in plan:
        cloud = net.start_cloud(plan["cloud"]["name"], plan["cloud"].get("dir"))
        layout["cloud"] = {"name": cloud.name, "url": cloud.url, "https_port": cloud.https_port,
                           "http_port": cloud.http_port, "dir": cloud.folder, "ca_file": cloud.ca_file}
    layout["hosts_entries"] = net.layout()["hosts_entries"]


def _cmd_run(args):
    plan = {}
    if args.plan:
        with open(args.plan, encoding="utf-8") as f:
            plan = json.load(f)
    networks = args.network or plan.get("networks") or list(DEFAULT_NETWORKS)
    plan.setdefault("hosts", [])
    plan["hosts"] += [{"address": a} for a in args.host]
    plan["hosts"] += [{"address": a, "outside": True} for a in args.outside]
    plan["silent"] = plan.get("silent", []) + args.silent
    plan.setdefault("hosts_entries", {})
    for entry in args.hosts_entry:
        name, _, address = entry.partition("=")
        plan["hosts_entries"][name] = address
    with RestaurantNetwork(networks=networks, router=plan.get("router")) as net:
        layout = {}
        _apply_plan(net, plan, layout)
        layout_path = args.layout or os.path.join(net.workdir, "layout.json")
        # Whole or absent: a caller may read it the moment it exists.
        with open(layout_path + ".tmp", "w", encoding="utf-8") as f:
            json.dump(layout, f, indent=2)
        os.replace(layout_path + ".tmp", layout_path)
        command = args.command[1:] if args.command[:1] == ["--"] else args.command
        if not command:
            raise SystemExit("network.py run: no command")
        popen = net.client_popen(command, stdin=None, start_new_session=False,
                                 env={**os.environ, LAYOUT_ENV: layout_path})
        try:
            return popen.wait(args.timeout)
        except subprocess.TimeoutExpired:
            print(f"network.py: {command[0]} still running after {args.timeout} s", file=sys.stderr)
            return 124


def main(argv=None):
    p = argparse.ArgumentParser(description="Simulated restaurant network in network namespaces.")
    sub = p.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("run", help="build the network, run a command in the client namespace, remove it")
    r.add_argument("--network", action="append", default=[], help="client CIDR, e.g. 192.168.77.10/24")
    r.add_argument("--host", action="append", default=[], help="a LAN host address (no service)")
    r.add_argument("--outside", action="append", default=[], help="a host behind the router")
    r.add_argument("--silent", action="append", default=[], help="an address that never answers")
    r.add_argument("--hosts-entry", action="append", default=[], help="NAME=ADDRESS in the client")
    r.add_argument("--plan", help="JSON plan with servers, responders and the cloud")
    r.add_argument("--layout", help="where to write the layout JSON")
    r.add_argument("--timeout", type=float, default=900.0)
    r.add_argument("command", nargs=argparse.REMAINDER)
    sub.add_parser("cleanup", help="remove what dead runs left behind")
    args = p.parse_args(argv)
    require_root()
    if args.cmd == "cleanup":
        for path in sweep_dead_runs():
            print(path)
        return 0
    try:
        return _cmd_run(args)
    except (NetworkError, ValueError) as e:
        print(f"network.py: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())

"""Self-test of the simulated restaurant network: /usr/bin/python3 testbed/test_network.py

Needs root (exit 77 otherwise). Everything is checked from inside the client
namespace, so each connection really crosses the bridge (and the router), and the
end of a run must leave no namespace, veth or /etc/netns entry behind.
"""
import http.client
import json
import os
import pathlib
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = pathlib.Path(__file__).resolve().parent
import mdns_responder as mdns
import network
import pki

PYTHON = "/usr/bin/python3"
NAME = "olvio-servidor.local"
CLOUD_NAME = "nuvem.olvio.teste"
CLIENT = "192.168.77.10"
SERVER = "192.168.77.3"
RESPONDER = "192.168.77.5"
OUTSIDE = "198.51.100.7"
SILENT = ("192.168.77.20", "192.168.78.20")
PROBE_LIMIT = 0.5


def root_links():
    out = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True, check=True).stdout
    return sorted(line.split(":")[1].strip() for line in out.splitlines())


def mdns_query(ident, name):
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split("."))
    return struct.pack(">6H", ident, 0, 1, 0, 0, 0) + labels + b"\0" + struct.pack(">HH", 1, 1)


def tcp_outcome(address, port, ca_file):
    """What a prober sees: ("tls", status, body), ("timeout", s), ("refused", s) or ("other", text)."""
    sock = socket.socket()
    sock.settimeout(PROBE_LIMIT)
    start = time.monotonic()
    try:
        sock.connect((address, port))
    except OSError as e:
        sock.close()
        kind = {socket.timeout: "timeout", ConnectionRefusedError: "refused"}.get(type(e))
        return (kind, time.monotonic() - start) if kind else ("other", str(e))
    context = ssl.create_default_context(cafile=ca_file)
    context.check_hostname = False  # the test certificates name no address; the chain is what counts
    conn = http.client.HTTPSConnection(address, port, context=context, timeout=5)
    sock.settimeout(5)
    conn.sock = context.wrap_socket(sock)
    conn.request("GET", "/api/ping")
    response = conn.getresponse()
    result = ("tls", response.status, response.read())
    conn.close()
    return result


def ask_mdns(query, want, deadline_s=3.0):
    """Sends query as the client does and collects datagrams until one answers `want`."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("0.0.0.0", 0))
    got = []
    try:
        sock.sendto(query, ("224.0.0.251", 5353))
        deadline = time.monotonic() + deadline_s
        while time.monotonic() < deadline:
            sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data, peer = sock.recvfrom(1500)
            except socket.timeout:
                break
            got.append((data, peer))
            if mdns.answer_address(data, want):
                break
        return sock.getsockname()[1], got
    finally:
        sock.close()


def records(data):
    """(type, class, owner bytes) of every record of a well-formed response."""
    qd, an, ns, ar = struct.unpack_from(">4H", data, 4)
    offset, out = 12, []
    for _ in range(qd):
        offset = mdns.read_name(data, offset)[1] + 4
    for _ in range(an + ns + ar):
        start = offset
        offset = mdns.read_name(data, offset)[1]
        rtype, rclass, _, length = struct.unpack_from(">HHIH", data, offset)
        out.append((rtype, rclass, data[start:offset]))
        offset += 10 + length
    return out


class RestaurantNetworkTest(unittest.TestCase):
    def test_services_across_the_network_and_nothing_left_after(self):
        links_before = root_links()
        with tempfile.TemporaryDirectory() as tmp:
            manifest = pki.write_all(tmp)
            ca = os.path.join(tmp, manifest["ca"]["cert"])
            valid = manifest["servers"]["valid"]
            cert, key = (os.path.join(tmp, valid[k]) for k in ("cert", "key"))
            identity = os.path.join(tmp, manifest["identity_keys"]["main"]["key"])

            with network.RestaurantNetwork(
                    networks=[f"{CLIENT}/24", "192.168.78.10/24", "10.20.30.10/24"]) as net:
                run, client_ns = net.run, net.client_ns
                server = net.start_restaurant_server(net.add_host(SERVER), cert, key, identity_key=identity)
                outside = net.start_restaurant_server(net.add_outside_host(OUTSIDE), cert, key,
                                                      ports=(8443,), identity_key=identity)
                net.add_silent(*SILENT)
                responder = net.start_mdns_responder(
                    net.add_host(RESPONDER), NAME, OUTSIDE, cache_flush=True, compress="suffix",
                    aaaa_first=True, flood=len(mdns.FLOOD_KINDS))
                cloud = net.start_cloud(CLOUD_NAME)
                cloud.set_routes({"/api/app/cantina-central/servidor-local":
                                  {"body": json.dumps({"ip": OUTSIDE})}})
                pids = [server.pid, outside.pid, responder.pid, cloud.pid]

                links = subprocess.run(["ip", "-n", client_ns, "-o", "link", "show"],
                                       capture_output=True, text=True, check=True).stdout
                self.assertEqual(sorted(l.split(":")[1].strip().split("@")[0] for l in links.splitlines()),
                                 ["eth0", "eth1", "eth2", "lo"])

                cases = [
                    ("server on 443", SERVER, 443, "tls", server),
                    ("server on 8443", SERVER, 8443, "tls", server),
                    ("outside host through the router", OUTSIDE, 8443, "tls", outside),
                    ("silent address", SILENT[0], 443, "timeout", None),
                    ("silent address, second network", SILENT[1], 8443, "timeout", None),
                    ("host without a listener", RESPONDER, 443, "refused", None),
                ]
                for label, address, port, expected, peer in cases:
                    with self.subTest(label):
                        outcome = net.call_in(client_ns, tcp_outcome, address, port, ca)
                        self.assertEqual(outcome[0], expected, outcome)
                        if expected == "tls":
                            self.assertEqual(outcome[1:], (200, b"pong"))
                            # The peer saw the client's own address: no NAT, a real crossing.
                            seen = [r["client"].rpartition(":")[0] for r in peer.records("request")
                                    if r["listener"] == f"{address}:{port}"]
                            self.assertEqual(seen[-1:], [CLIENT])
                        elif expected == "timeout":
                            self.assertLess(outcome[1], PROBE_LIMIT + 0.3)
                        else:
                            self.assertLess(outcome[1], 0.2)

                with self.subTest("multicast DNS"):
                    query = mdns_query(0x4F4C, "OLVIO-Servidor.LOCAL")
                    port, got = net.call_in(client_ns, ask_mdns, query, NAME)
                    received = [r for r in responder.records("query") if r["from"] == f"{CLIENT}:{port}"]
                    self.assertEqual([(r["hex"], r["to"]) for r in received], [(query.hex(), "224.0.0.251")])
                    self.assertEqual({peer for _, peer in got}, {(RESPONDER, 5353)})
                    *flood, (good, _) = got
                    self.assertEqual(len(flood), len(mdns.FLOOD_KINDS))
                    for (data, _), kind in zip(flood, mdns.FLOOD_KINDS):
                        self.assertIsNone(mdns.answer_address(data, NAME), kind)
                    self.assertEqual(mdns.answer_address(good, NAME), OUTSIDE)
                    self.assertEqual(good[:2], query[:2])
                    (aaaa, aaaa_class, _), (a, a_class, owner) = records(good)
                    self.assertEqual((aaaa, a, aaaa_class, a_class), (28, 1, 0x8001, 0x8001))
                    self.assertEqual(owner[:1 + owner[0]] + owner[1 + owner[0]:][:1],
                                     b"\x0eolvio-servidor\xc0")  # first label, then a pointer

                with self.subTest("cloud by name"):
                    script = (
                        "import json, socket, ssl, sys, time, urllib.request\n"
                        "name, port, ca = sys.argv[1], int(sys.argv[2]), sys.argv[3]\n"
                        "address = socket.getaddrinfo(name, port, socket.AF_INET)[0][4][0]\n"
                        "ctx = ssl.create_default_context(cafile=ca)\n"
                        "ctx.check_hostname = False\n"
                        "with urllib.request.urlopen(f'https://{name}:{port}/api/app/cantina-central/"
                        "servidor-local', context=ctx, timeout=4) as r:\n"
                        "    body = json.load(r)\n"
                        "start = time.monotonic()\n"
                        "try:\n"
                        f"    socket.getaddrinfo('{NAME}', 443)\n"
                        "    unknown = 'resolved'\n"
                        "except socket.gaierror:\n"
                        "    unknown = time.monotonic() - start\n"
                        "print(json.dumps([address, body, unknown]))\n")
                    argv = [PYTHON, "-c", script, CLOUD_NAME, str(cloud.https_port), cloud.ca_file]
                    r = net.client_exec(argv, capture_output=True, text=True, timeout=20)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    address, body, unknown = json.loads(r.stdout)
                    self.assertEqual((address, body), ("127.0.0.1", {"ip": OUTSIDE}))
                    self.assertIn("https GET /api/app/cantina-central/servidor-local", cloud.requests())
                    # A name outside the hosts file fails at once: no name server is reachable.
                    self.assertIsInstance(unknown, float)
                    self.assertLess(unknown, 1.0)

            self.assertEqual(network.leftovers(run), [])
            self.assertFalse(os.path.exists(os.path.join(network.ETC_NETNS, client_ns)))
            self.assertEqual(root_links(), links_before)
            self.assertEqual([p for p in pids if network._alive(p)], [])

    def test_a_killed_run_is_removed(self):
        # SIGTERM: the run removes itself. SIGKILL: nothing can run, so `cleanup` does it.
        for sig, cleans_itself in ((signal.SIGTERM, True), (signal.SIGKILL, False)):
            with self.subTest(signal.Signals(sig).name), tempfile.TemporaryDirectory() as tmp:
                layout_path = os.path.join(tmp, "layout.json")
                proc = subprocess.Popen(
                    [PYTHON, str(HERE / "network.py"), "run", "--host", SERVER, "--outside", OUTSIDE,
                     "--silent", SILENT[0], "--layout", layout_path, "--", "sleep", "60"],
                    stdin=subprocess.DEVNULL)
                try:
                    deadline = time.monotonic() + 10
                    while not os.path.exists(layout_path) and time.monotonic() < deadline:
                        if proc.poll() is not None:
                            break
                        time.sleep(0.02)
                    with open(layout_path, encoding="utf-8") as f:
                        layout = json.load(f)
                    # The layout is written before the command starts: wait for it.
                    sleeper = network._netns_pids(layout["client_ns"])
                    while len(sleeper) != 1 and time.monotonic() < deadline:
                        time.sleep(0.02)
                        sleeper = network._netns_pids(layout["client_ns"])
                    self.assertEqual(len(sleeper), 1)
                    proc.send_signal(sig)
                    proc.wait(10)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait(5)
                if cleans_itself:
                    self.assertEqual(proc.returncode, 128 + sig)
                else:
                    self.assertNotEqual(network.leftovers(layout["run"]), [])
                    subprocess.run([PYTHON, str(HERE / "network.py"), "cleanup"], check=True,
                                   stdout=subprocess.DEVNULL, timeout=30)
                self.assertEqual(network.leftovers(layout["run"]), [])
                deadline = time.monotonic() + 2
                while network._alive(sleeper[0]) and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertFalse(network._alive(sleeper[0]))


if __name__ == "__main__":
    network.require_root()
    unittest.main()

"""The Windows platform tests (olvio_windows_platform_tests.exe) under Wine, in the
namespace run_isolated.py made:

/usr/bin/python3 testbed/run_isolated.py --no-display /usr/bin/python3 tests/platform/windows/net_process_test.py \
    --prefix WINEPREFIX --exe olvio_windows_platform_tests.exe --helper process_helper.exe

Adds two interfaces to that namespace (one up, one left down) whose addresses the
program must list, a route for the multicast group, and a multicast-DNS responder on
the up one that answers every datagram with "resposta" from port 5353, and a TLS
server on loopback.
"""
import argparse
import pathlib
import socket
import ssl
import subprocess
import sys
import tempfile
import threading

import pki
import wine

UP_ADDRESSES = ("192.168.7.20", "10.1.2.3")
DOWN_ADDRESS = "192.168.9.5"
SILENT = "192.168.7.99"  # on the up network, where nothing answers
MDNS_GROUP, MDNS_PORT = "224.0.0.251", 5353


def ip(*args):
    subprocess.run(["ip", *args], check=True)


def add_interfaces():
    # Veth pairs with both ends here: the kernel has no dummy interfaces.
    ip("link", "add", "olvio0", "type", "veth", "peer", "name", "olvio0p")
    ip("addr", "add", f"{UP_ADDRESSES[0]}/24", "dev", "olvio0")
    ip("addr", "add", f"{UP_ADDRESSES[1]}/8", "dev", "olvio0")
    ip("link", "set", "olvio0", "up")
    ip("link", "set", "olvio0p", "up")
    ip("route", "add", "224.0.0.0/4", "dev", "olvio0")
    ip("link", "add", "olvio1", "type", "veth", "peer", "name", "olvio1p")
    ip("addr", "add", f"{DOWN_ADDRESS}/24", "dev", "olvio1")


def start_responder():
    responder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    responder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    responder.bind(("", MDNS_PORT))
    membership = socket.inet_aton(MDNS_GROUP) + socket.inet_aton(UP_ADDRESSES[0])
    responder.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    responder.settimeout(0.5)
    stop = threading.Event()

    def answer():
        while not stop.is_set():
            try:
                _, sender = responder.recvfrom(9000)
            except socket.timeout:
                continue
            except OSError:
                return
            responder.sendto(b"resposta", sender)

    thread = threading.Thread(target=answer, daemon=True)
    thread.start()
    return responder, stop, thread


def start_tls_server(tmp):
    """A TLS server on loopback (certificate from a CA made now) that writes "ola"
    after each handshake."""
    ca = pki.make_ca()
    issued = pki.issue(ca, dns=("localhost",), ips=("127.0.0.1",))
    cert, key = pathlib.Path(tmp) / "server.pem", pathlib.Path(tmp) / "server-key.pem"
    cert.write_bytes(issued.cert_pem())
    key.write_bytes(issued.key_pem())
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listening = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listening.bind(("127.0.0.1", 0))
    listening.listen(4)
    listening.settimeout(0.5)
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            try:
                connection, _ = listening.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            connection.settimeout(10)
            try:
                with context.wrap_socket(connection, server_side=True) as tls:
                    tls.sendall(b"ola")
            except (OSError, ssl.SSLError):
                pass

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    return listening, stop, thread


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--helper", required=True)
    parser.add_argument("gtest_args", nargs="*")
    args = parser.parse_args()
    wine.require_test_namespace()
    add_interfaces()
    responder, stop, thread = start_responder()
    try:
        with tempfile.TemporaryDirectory(prefix="olvio-windows-platform-") as tmp:
            tls, tls_stop, tls_thread = start_tls_server(tmp)
            env = {
                "OLVIO_TEST_TLS_PORT": str(tls.getsockname()[1]),
                "OLVIO_TEST_HELPER": wine.windows_path(args.helper),
                "OLVIO_TEST_DIR": wine.windows_path(tmp),
                "OLVIO_TEST_ADDRESSES": ",".join(("127.0.0.1", *UP_ADDRESSES, DOWN_ADDRESS)),
                "OLVIO_TEST_SILENT": SILENT,
            }
            try:
                return wine.run(args.prefix, [args.exe, *args.gtest_args], env=env).returncode
            finally:
                tls_stop.set()
                tls_thread.join(timeout=15)
                tls.close()
    finally:
        stop.set()
        thread.join(timeout=5)
        responder.close()


if __name__ == "__main__":
    sys.exit(main())

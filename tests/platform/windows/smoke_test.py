"""The Windows smoke test under Wine, with an HTTPS peer on loopback.

/usr/bin/python3 testbed/run_isolated.py /usr/bin/python3 tests/platform/windows/smoke_test.py \
    --prefix WINEPREFIX --exe olvio_windows_smoke_tests.exe --png assets/icon.png

Runs inside the namespace run_isolated.py made: the peer (restaurant_server.py, with a
certificate for 127.0.0.1 from a test CA made now) and the program share its loopback.
"""
import argparse
import pathlib
import struct
import sys
import tempfile

import pki
import restaurant_server
import wine


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise SystemExit(f"{path}: not a PNG")
    width, height = struct.unpack(">II", head[16:24])
    return f"{width}x{height}"


def write(path, data):
    path.write_bytes(data)
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--png", required=True)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="olvio-windows-smoke-") as tmp:
        tmp = pathlib.Path(tmp)
        ca = pki.make_ca()
        server = pki.issue(ca, dns=("localhost",), ips=("127.0.0.1",))
        foreign = pki.make_ca()  # same name, another key
        files = {
            "ca": write(tmp / "ca.pem", ca.cert_pem()),
            "foreign": write(tmp / "foreign-ca.pem", foreign.cert_pem()),
            "cert": write(tmp / "server.pem", server.cert_pem()),
            "key": write(tmp / "server-key.pem", server.key_pem()),
            "expected": write(tmp / "expected.txt", restaurant_server.ENCODED_TEXT),
        }
        with restaurant_server.RestaurantServer(cert=str(files["cert"]), key=str(files["key"]),
                                                log_path=str(tmp / "requests.jsonl")) as peer:
            env = {
                "OLVIO_SMOKE_URL": f"https://127.0.0.1:{peer.ports[0]}",
                "OLVIO_SMOKE_CA": wine.windows_path(files["ca"]),
                "OLVIO_SMOKE_FOREIGN_CA": wine.windows_path(files["foreign"]),
                "OLVIO_SMOKE_EXPECTED": wine.windows_path(files["expected"]),
                "OLVIO_SMOKE_PNG": wine.windows_path(args.png),
                "OLVIO_SMOKE_PNG_SIZE": png_size(args.png),
            }
            result = wine.run(args.prefix, [args.exe], env=env)
            targets = sorted(r["target"] for r in peer.records("request"))
            refused = peer.records("handshake_failed")
    if result.returncode != 0:
        return result.returncode
    # The HTTPS cases reached this peer: the program did not skip them, and the
    # foreign CA's refusal happened in a handshake with it.
    if targets != ["/enc/br", "/enc/gzip"] or not refused:
        print(f"smoke.py: the peer saw requests {targets} and {len(refused)} failed handshakes; "
              "expected /enc/br, /enc/gzip and one", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

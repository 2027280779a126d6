"""The Verifier and server-agent tests (olvio_windows_tls_tests.exe) under Wine, in the
namespace run_isolated.py made:

/usr/bin/python3 testbed/run_isolated.py --no-display /usr/bin/python3 tests/tls/tls_windows_test.py \
    --prefix WINEPREFIX --exe olvio_windows_tls_tests.exe

A Windows program cannot start the Linux test peers, so this makes the test PKI
(testbed/pki.py) and starts one restaurant server (testbed/restaurant_server.py, on
loopback) for each set of options the tests ask for, and names them to the program:
OLVIO_TEST_PKI and OLVIO_TEST_SIMULATORS (tests/support/restaurant_simulator_windows.hpp).
"""
import argparse
import json
import pathlib
import subprocess
import sys
import tempfile

import peer_process
import wine

TESTBED = pathlib.Path(__file__).resolve().parents[2] / "testbed"
PYTHON = peer_process.PYTHON
# (certificate, highest TLS version, seconds before the handshake)
SIMULATORS = (("valid", "1.3", 0.0), ("valid", "1.2", 0.0), ("valid", "1.3", 5.0))
START_TIMEOUT = 20.0
LIFETIME = 900  # the servers end by themselves should this driver die


def start_server(tmp, pki_dir, manifest, index, certificate, tls_max, delay):
    folder = tmp / f"servidor-{index}"
    folder.mkdir()
    case = manifest["servers"][certificate]
    started = peer_process.start_listening(
        "restaurant_server.py",
        ["--listen", "127.0.0.1:0", "--cert", str(pki_dir / case["cert"]), "--key", str(pki_dir / case["key"]),
         "--tls-max", tls_max, "--handshake-delay", str(delay), "--lifetime", str(LIFETIME)],
        str(folder / "servidor"), timeout=START_TIMEOUT)
    entry = {"certificate": certificate, "tls_max": tls_max, "handshake_delay": delay,
             "port": started.ready["ports"][0], "log": wine.windows_path(started.log)}
    return started.process, entry


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("gtest_args", nargs="*")
    args = parser.parse_args()
    wine.require_test_namespace()
    with tempfile.TemporaryDirectory(prefix="olvio-windows-tls-") as tmp:
        tmp = pathlib.Path(tmp)
        pki_dir = tmp / "pki"
        subprocess.run([PYTHON, str(TESTBED / "pki.py"), str(pki_dir)], check=True, timeout=120,
                       stdout=subprocess.DEVNULL)
        manifest = json.loads((pki_dir / "manifest.json").read_text())
        servers = []
        try:
            for index, options in enumerate(SIMULATORS):
                servers.append(start_server(tmp, pki_dir, manifest, index, *options))
            env = {"OLVIO_TEST_PKI": wine.windows_path(pki_dir),
                   "OLVIO_TEST_SIMULATORS": json.dumps([entry for _, entry in servers])}
            return wine.run(args.prefix, [args.exe, *args.gtest_args], env=env).returncode
        finally:
            for process, _ in servers:
                process.terminate()
            for process, _ in servers:
                peer_process.stop(process, grace=10)


if __name__ == "__main__":
    sys.exit(main())

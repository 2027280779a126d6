"""Windows test programs that talk to the vendor cloud, under Wine in the namespace
run_isolated.py made:

/usr/bin/python3 testbed/run_isolated.py --no-display /usr/bin/python3 tests/atualizacao/update_windows_test.py \
    --prefix WINEPREFIX --exe olvio_windows_update_tests.exe [--build update_build.exe]

A Windows program cannot start the Linux cloud simulator, so this starts
testbed/cloud_server.py on loopback with a fresh folder and names it to the program
(tests/support/cloud_simulator_windows.cpp): OLVIO_TEST_CLOUD_DIR, the folder as Wine
names it, where the program writes routes.json and the files the routes serve and
reads requests.log; OLVIO_TEST_CLOUD_PORTS, the line the simulator printed. With
--build, OLVIO_TEST_BUILD names the program the update tests publish copies of.
"""
import argparse
import sys
import tempfile

import peer_process
import wine

START_TIMEOUT = 20.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--build")
    parser.add_argument("gtest_args", nargs="*")
    args = parser.parse_args()
    wine.require_test_namespace()
    with tempfile.TemporaryDirectory(prefix="olvio-windows-nuvem-") as tmp:
        cloud = peer_process.start_cloud(tmp, timeout=START_TIMEOUT)
        try:
            env = {"OLVIO_TEST_CLOUD_DIR": wine.windows_path(tmp), "OLVIO_TEST_CLOUD_PORTS": cloud.line}
            if args.build:
                env["OLVIO_TEST_BUILD"] = wine.windows_path(args.build)
            return wine.run(args.prefix, [args.exe, *args.gtest_args], env=env).returncode
        finally:
            peer_process.stop_cloud(cloud.process)


if __name__ == "__main__":
    sys.exit(main())

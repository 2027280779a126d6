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
import pathlib
import select
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
TESTBED = HERE.parent.parent / "testbed"
import wine

PYTHON = "/usr/bin/python3"  # Debian's: the simulator needs its cryptography
START_TIMEOUT = 20.0


def start_cloud(folder):
    """The simulator and the line it printed once it listened; it ends when its
    standard input closes."""
    process = subprocess.Popen([PYTHON, str(TESTBED / "cloud_server.py"), str(folder)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    ready, _, _ = select.select([process.stdout], [], [], START_TIMEOUT)
    line = process.stdout.readline().decode(errors="replace").strip() if ready else ""
    if not line.startswith("{"):
        process.kill()
        process.wait(timeout=10)
        raise RuntimeError(f"cloud_server.py did not start: {line!r}")
    return process, line


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--build")
    parser.add_argument("gtest_args", nargs="*")
    args = parser.parse_args()
    wine.require_test_namespace()
    with tempfile.TemporaryDirectory(prefix="olvio-windows-nuvem-") as tmp:
        cloud, ports = start_cloud(tmp)
        try:
            env = {"OLVIO_TEST_CLOUD_DIR": wine.windows_path(tmp), "OLVIO_TEST_CLOUD_PORTS": ports}
            if args.build:
                env["OLVIO_TEST_BUILD"] = wine.windows_path(args.build)
            return wine.run(args.prefix, [args.exe, *args.gtest_args], env=env).returncode
        finally:
            cloud.stdin.close()
            try:
                cloud.wait(timeout=10)
            except subprocess.TimeoutExpired:
                cloud.kill()
                cloud.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())

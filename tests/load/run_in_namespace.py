"""Runs a command in a fresh network namespace with only loopback, without a display:
`run_in_namespace.py PROGRAM ARGS...`. Exits 77 (skip) without root."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testbed"))
import netns  # noqa: E402


def main():
    if len(sys.argv) < 2:
        raise SystemExit("usage: run_in_namespace.py PROGRAM [ARGS...]")
    netns.require_root()
    with netns.loopback_namespace(f"olvio-load-{os.getpid()}") as ns:
        sys.exit(subprocess.run(netns.in_namespace(ns, sys.argv[1:]), timeout=570).returncode)


if __name__ == "__main__":
    main()

"""Runs a command inside a fresh network namespace with only loopback, under its
own Xvfb display: `run_isolated.py PROGRAM ARGS...`. Exits 77 (skip) without root."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import netns  # noqa: E402


def main():
    if len(sys.argv) < 2:
        raise SystemExit("usage: run_isolated.py PROGRAM [ARGS...]")
    netns.require_root()
    with netns.loopback_namespace() as ns:
        cmd = netns.in_namespace(ns, ["xvfb-run", "-a", "-s", "-screen 0 1400x900x24 -nolisten tcp", *sys.argv[1:]])
        sys.exit(subprocess.run(cmd, timeout=300).returncode)


if __name__ == "__main__":
    main()

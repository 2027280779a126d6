"""Runs a command inside a fresh network namespace with only loopback, under its
own Xvfb display unless told otherwise:

    run_isolated.py [--no-display] [--timeout SECONDS] PROGRAM ARGS...

The command is killed after SECONDS (300 unless given). Exits with the command's
status, or 77 (skip) without root."""
import subprocess
import sys

import netns

USAGE = "usage: run_isolated.py [--no-display] [--timeout SECONDS] PROGRAM [ARGS...]"


def parse(argv):
    """Options come before PROGRAM; everything from PROGRAM on is the command's own."""
    display, timeout = True, 300.0
    while argv and argv[0].startswith("--"):
        option = argv.pop(0)
        if option == "--no-display":
            display = False
        elif option == "--timeout" and argv:
            try:
                timeout = float(argv.pop(0))
            except ValueError:
                raise SystemExit(USAGE)
        else:
            raise SystemExit(USAGE)
    if not argv:
        raise SystemExit(USAGE)
    return display, timeout, argv


def main():
    display, timeout, command = parse(sys.argv[1:])
    netns.require_root()
    with netns.loopback_namespace() as ns:
        if display:
            command = ["xvfb-run", "-a", "-s", "-screen 0 1400x900x24 -nolisten tcp", *command]
        sys.exit(subprocess.run(netns.in_namespace(ns, command), timeout=timeout).returncode)


if __name__ == "__main__":
    main()

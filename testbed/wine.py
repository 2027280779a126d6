"""Wine for tests of the Windows build: one fresh prefix per suite run, and Windows
programs run only inside a network namespace a test made.

Winsock sockets are made by the prefix's wineserver, not by the Windows program, so
they belong to the network namespace the wineserver was started in. Every run
therefore stops the prefix's server before and after: the server a run starts lives
in that run's namespace. Tests sharing a prefix must not overlap (ctest:
RESOURCE_LOCK wine_prefix). Stopping the server also ends Wine's helper processes
(services.exe and others), which inherit the first program's standard streams: a
pipe from a run reaches its end only once they are gone.

CLI (what runs Windows code needs a namespace around it, e.g. testbed/run_isolated.py):
  wine.py create-prefix DIR               a fresh prefix (wineboot -i), its server stopped
  wine.py run --prefix DIR [--timeout S] [--leave-server] -- PROGRAM.exe [ARGS...]
                                          (--leave-server: what the program started
                                          outlives it; the caller stops the server)
  wine.py remove-prefix DIR               stops the prefix's server, removes the prefix

In Python: `wine.run(prefix, [exe, ...], env={...}, capture_output=True)`; from
outside the namespace, the CLI's command line: `wine.run_argv(prefix, [exe, ...])`.

What Wine cannot open itself it hands to the host (winebrowser tries xdg-open, then
browsers by name): a test whose program may open something passes the environment
of `host_opener_stub` so that nothing on the host starts.
"""
import argparse
import contextlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
PREFIX_TIMEOUT = 180.0
RUN_TIMEOUT = 300.0
SERVER_TIMEOUT = 30.0
NETNS_RUN = "/run/netns"


class WineError(RuntimeError):
    pass


def require_test_namespace():
    """Refuses to go on outside a named network namespace (the ones tests make with
    `ip netns add`), such as the machine's own."""
    own = os.stat("/proc/self/ns/net")
    try:
        named = [os.stat(os.path.join(NETNS_RUN, n)) for n in os.listdir(NETNS_RUN)]
    except FileNotFoundError:
        named = []
    if not any((s.st_dev, s.st_ino) == (own.st_dev, own.st_ino) for s in named):
        raise WineError("Windows programs run only inside a test's network namespace "
                        "(testbed/run_isolated.py or testbed/network.py)")


def environment(prefix, extra=None):
    env = dict(os.environ)
    env.update({
        "WINEPREFIX": os.path.abspath(prefix),
        "WINELOADER": WINE,
        "WINEDEBUG": "-all",
        # No Mono or Gecko: wineboot would offer to download them.
        "WINEDLLOVERRIDES": "mscoree,mshtml=",
    })
    env.update(extra or {})
    return env


def windows_path(path):
    """The Windows name Wine gives a host path (drive Z: is /)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def host_opener_stub(folder):
    """Environment for Wine under which the host's openers are stand-ins: xdg-open
    (first on PATH) and $BROWSER append their arguments to folder/host-opened.txt
    and succeed, and the desktop's own handler lists are empty folders. Returns
    (environment additions, that file's path)."""
    folder = os.path.abspath(folder)
    bin_dir = os.path.join(folder, "bin")
    empty = os.path.join(folder, "xdg-vazio")
    os.makedirs(bin_dir, exist_ok=True)
    os.makedirs(empty, exist_ok=True)
    record = os.path.join(folder, "host-opened.txt")
    stub = os.path.join(bin_dir, "xdg-open")
    with open(stub, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{record}"\n')
    os.chmod(stub, 0o755)
    env = {"PATH": bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"), "BROWSER": stub,
           "XDG_DATA_HOME": empty, "XDG_DATA_DIRS": empty, "XDG_CONFIG_HOME": empty, "XDG_CONFIG_DIRS": empty}
    return env, record


def stop_server(prefix):
    """Ends the prefix's wineserver and every program it serves, and waits for it."""
    if not os.path.isdir(prefix):
        return
    env = environment(prefix)
    subprocess.run([WINESERVER, "-k"], env=env, capture_output=True, timeout=SERVER_TIMEOUT)
    subprocess.run([WINESERVER, "-w"], env=env, capture_output=True, timeout=SERVER_TIMEOUT)


def create_prefix(prefix):
    require_test_namespace()
    shutil.rmtree(prefix, ignore_errors=True)
    os.makedirs(os.path.dirname(os.path.abspath(prefix)), exist_ok=True)
    r = subprocess.run([WINE, "wineboot", "-i"], env=environment(prefix), capture_output=True,
                       text=True, timeout=PREFIX_TIMEOUT)
    # A program started while the prefix is still being written may print nothing.
    # wineboot's helpers would linger for seconds; ending them with the server
    # saves the same registry.
    stop_server(prefix)
    if r.returncode != 0 or not os.path.isfile(os.path.join(prefix, "system.reg")):
        raise WineError(f"wineboot -i {prefix}: exit {r.returncode}\n{r.stdout}{r.stderr}")


def _server_folder(prefix):
    """The wineserver's socket folder: Debian's Wine names a random folder in /tmp
    in the prefix's file "wineserver", and the server's folder in it after the
    prefix folder's device and inode."""
    try:
        with open(os.path.join(prefix, "wineserver"), encoding="ascii") as f:
            name = f.read().strip()
    except (FileNotFoundError, UnicodeDecodeError):
        return None, None
    if not re.fullmatch(r"wine-[A-Za-z0-9]{6}", name):
        return None, None
    st = os.stat(prefix)
    parent = os.path.join(tempfile.gettempdir(), name)
    return parent, os.path.join(parent, f"server-{st.st_dev:x}-{st.st_ino:x}")


def remove_prefix(prefix):
    stop_server(prefix)
    if os.path.isdir(prefix):
        parent, server = _server_folder(prefix)
        if server:
            shutil.rmtree(server, ignore_errors=True)
            with contextlib.suppress(OSError):
                os.rmdir(parent)  # only when no other prefix's server uses it
    shutil.rmtree(prefix, ignore_errors=True)


def run(prefix, argv, env=None, timeout=RUN_TIMEOUT, leave_server=False, **kwargs):
    """Runs a Windows program under Wine in this namespace; subprocess.run's result.
    With leave_server, the processes it started keep running after it ends."""
    require_test_namespace()
    if not os.path.isfile(os.path.join(prefix, "system.reg")):
        raise WineError(f"{prefix} is not a Wine prefix: create it first (create-prefix)")
    stop_server(prefix)  # one left by a run in another namespace would own the sockets
    try:
        return subprocess.run([WINE, *argv], env=environment(prefix, env), timeout=timeout, **kwargs)
    finally:
        if not leave_server:
            stop_server(prefix)


def run_argv(prefix, argv, timeout=None, leave_server=False):
    """The command line of `wine.py run` for argv, for a process started in a test
    namespace from outside it (timeout None: the CLI's default)."""
    return [sys.executable, os.path.abspath(__file__), "run", "--prefix", str(prefix),
            *(["--timeout", str(timeout)] if timeout is not None else []),
            *(["--leave-server"] if leave_server else []), "--", *map(str, argv)]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("create-prefix").add_argument("prefix")
    commands.add_parser("remove-prefix").add_argument("prefix")
    run_parser = commands.add_parser("run")
    run_parser.add_argument("--prefix", required=True)
    run_parser.add_argument("--timeout", type=float, default=RUN_TIMEOUT)
    run_parser.add_argument("--leave-server", action="store_true")
    run_parser.add_argument("program", nargs=argparse.REMAINDER)
    args = parser.parse_args(argv)
    try:
        if args.command == "create-prefix":
            create_prefix(args.prefix)
        elif args.command == "remove-prefix":
            remove_prefix(args.prefix)
        else:
            program = args.program[1:] if args.program[:1] == ["--"] else args.program
            if not program:
                parser.error("run: no program")
            return run(args.prefix, program, timeout=args.timeout, leave_server=args.leave_server).returncode
    except WineError as e:
        print(f"wine.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Starting a test peer of this folder and waiting until it listens, the one way
every driver does it.

restaurant_server.py and mdns_responder.py write a ready file (JSON) once every
listener is bound; cloud_server.py prints one JSON line instead and ends when its
standard input closes. `popen` is how the peer is started: subprocess.Popen on
loopback, or RestaurantNetwork.run_in bound to a namespace. A peer that ends, or is
not ready within the timeout, is stopped and `error` raised with what it wrote on
its standard error.
"""
import contextlib
import dataclasses
import json
import os
import select
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"  # Debian's: the peers need its cryptography and brotli
READY_TIMEOUT = 15.0
STOP_GRACE = 3.0


@dataclasses.dataclass
class Started:
    process: subprocess.Popen
    ready: dict          # the ready file's JSON, or the line cloud_server.py printed
    stderr: str          # the file its standard error went to
    log: str = None      # its JSON-lines log (the ready-file peers)
    line: str = None     # cloud_server.py's line as printed


def stop(popen, grace=STOP_GRACE):
    """Ends popen if it still runs (terminate, then kill) and closes its pipes."""
    if popen.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            popen.terminate()
        try:
            popen.wait(grace)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                popen.kill()
            with contextlib.suppress(subprocess.TimeoutExpired):
                popen.wait(grace)
    for stream in (popen.stdin, popen.stdout, popen.stderr):
        if stream:
            with contextlib.suppress(OSError):
                stream.close()


def stop_cloud(popen):
    """cloud_server.py's way of being told to end is its standard input closing."""
    with contextlib.suppress(OSError):
        popen.stdin.close()
    stop(popen)


def first_line(popen, timeout=READY_TIMEOUT):
    """The first line popen prints on its standard output (a pipe), or b"" when none
    comes within timeout."""
    ready, _, _ = select.select([popen.stdout], [], [], timeout)
    return popen.stdout.readline() if ready else b""


def _failed(popen, stderr_path, what, error):
    stop(popen)
    with open(stderr_path, encoding="utf-8", errors="replace") as f:
        raise error(f"{what} did not start: {f.read().strip()}")


def start_listening(script, args, base, popen=subprocess.Popen, what=None, timeout=READY_TIMEOUT,
                    error=RuntimeError):
    """`script` with `args` plus --log and --ready-file, its files named base + .jsonl,
    .ready.json and .stderr; returns once the ready file is there."""
    log, ready, err = base + ".jsonl", base + ".ready.json", base + ".stderr"
    with open(err, "w") as stderr:
        process = popen([PYTHON, os.path.join(HERE, script), *args, "--log", log, "--ready-file", ready],
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(ready):
            with open(ready, encoding="utf-8") as f:
                return Started(process, json.load(f), err, log=log)
        if process.poll() is not None:
            break
        time.sleep(0.02)
    _failed(process, err, what or script, error)


def start_cloud(folder, name=None, https_port=0, popen=subprocess.Popen, stderr_path=None,
                timeout=READY_TIMEOUT, error=RuntimeError):
    """cloud_server.py serving `folder` (made if missing), its certificate also for
    `name`, HTTPS on https_port (0: a free one); returns once it printed its ports.
    Its standard error goes to stderr_path (folder/stderr.txt unless named)."""
    os.makedirs(folder, exist_ok=True)
    err = stderr_path or os.path.join(folder, "stderr.txt")
    argv = [PYTHON, os.path.join(HERE, "cloud_server.py"), folder]
    if name:
        argv += ["--name", name]
    with open(err, "w") as stderr:
        process = popen([*argv, "--https-port", str(https_port)],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr)
    line = first_line(process, timeout).decode(errors="replace").strip()
    if not line.startswith("{"):
        _failed(process, err, "cloud_server.py", error)
    return Started(process, json.loads(line), err, line=line)

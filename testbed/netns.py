"""Network namespaces for tests: a namespace with only loopback, removed on exit.

Everything the client does in a test happens inside such a namespace, so no
scan, multicast query or connection can leave the machine.
"""
import contextlib
import os
import subprocess
import uuid


def require_root():
    if os.geteuid() != 0:
        raise SystemExit(77)  # ctest SKIP_RETURN_CODE: namespaces need root


@contextlib.contextmanager
def loopback_namespace(prefix="olvio-t"):
    name = f"{prefix}-{uuid.uuid4().hex[:8]}"
    subprocess.run(["ip", "netns", "add", name], check=True)
    try:
        subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True)
        yield name
    finally:
        subprocess.run(["ip", "netns", "delete", name], check=False)


def in_namespace(name, argv):
    return ["ip", "netns", "exec", name, *argv]

"""Bounded waits for the end-to-end tests."""
import time


def wait_for(what, check, timeout, step=0.2):
    """check() until it returns something true, at most `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(step)

"""Saves interrupted by SIGKILL, or made by several clients at once: cliente.json
and the update installer's renames.

/usr/bin/python3 tests/load/interrupt_test.py SAVE_LOOP KILL_AT_CALL_SO [--kills N]

SAVE_LOOP is the save_loop driver, KILL_AT_CALL_SO the preload that kills it at an
exact file operation. Two ways in: at every gap between the file operations of one
save (exactly, through the preload), and at random moments, thousands of times.
After each kill, cliente.json must be one whole document the client wrote, and the
executable's path must hold a program that answers --versao. The same holds at
every moment while several drivers save into one folder side by side, and each of
them must finish without a failed save. No network is used.
"""
import argparse
import json
import os
import pathlib
import random
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SAVE_LOOP = None
PRELOAD = None
KILLS = 3000
TIME_LIMIT = 240.0  # seconds for each random-kill case, whatever its count
CONFIG_KEYS = ["dark", "lastIp", "org", "servidorChave"]
VERSION = re.compile(r"1\.0\.\d+")


def whole_config(text):
    """None when text is exactly a document serialize_config writes; else what is wrong."""
    try:
        doc = json.loads(text)
    except ValueError as e:
        return f"not JSON ({e}): {text[:80]!r}…"
    if not isinstance(doc, dict) or sorted(doc) != CONFIG_KEYS:
        return f"not the four members: {text[:80]!r}"
    again = json.dumps(doc, ensure_ascii=False, sort_keys=True, separators=(",", ":"))
    return None if again == text else f"not as the client writes it: {text[:80]!r}"


def runnable(exe):
    """None when exe answers --versao with a version; else what is wrong."""
    if not os.path.exists(exe):
        return "no file at the executable's path"
    try:
        done = subprocess.run([exe, "--versao"], capture_output=True, text=True, timeout=10)
    except OSError as e:
        return f"cannot run: {e}"
    if done.returncode != 0 or not VERSION.fullmatch(done.stdout.strip()):
        return f"answered {done.returncode} {done.stdout!r}"
    return None


class Driver:
    def __init__(self, mode, path, count, env=None):
        self.popen = subprocess.Popen([SAVE_LOOP, mode, str(path), str(count)], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, env={**os.environ, **(env or {})})

    def wait_ready(self):
        ready, _, _ = select.select([self.popen.stdout], [], [], 10)
        return bool(ready) and self.popen.stdout.readline() == b"ready\n"

    def kill(self):
        self.popen.send_signal(signal.SIGKILL)
        return self.finish()

    def finish(self, timeout=30):
        try:
            _, err = self.popen.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.popen.kill()
            _, err = self.popen.communicate()
        return self.popen.returncode, err.decode(errors="replace")


class InterruptTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="olvio-interrupt-")
        self.dir = pathlib.Path(self._tmp.name)
        self.config = self.dir / "Olvio" / "cliente.json"
        self.exe = self.dir / "bin" / "olvio-garcom"
        self.exe.parent.mkdir()
        self.exe.write_text("#!/bin/sh\necho 1.0.0\n")
        self.exe.chmod(0o755)

    def tearDown(self):
        self._tmp.cleanup()

    def complete_run(self, mode, path, env=None):
        code, err = Driver(mode, path, 1, env).finish()
        self.assertEqual(code, 0, err)

    def calls_of_one_save(self, mode, path):
        log = self.dir / "calls.log"
        log.unlink(missing_ok=True)
        self.complete_run(mode, path, {"LD_PRELOAD": PRELOAD, "OLVIO_CALL_LOG": str(log)})
        return log.read_text().split()

    def check(self, mode, path):
        return whole_config(path.read_text(encoding="utf-8")) if mode == "config" else runnable(str(path))

    def kill_at_every_call(self, mode, path):
        self.complete_run(mode, path)  # a file in place to start from
        calls = self.calls_of_one_save(mode, path)
        self.assertTrue(calls)
        hits = 0
        for n in range(1, len(calls) + 1):
            for when in ("before", "after"):
                code, err = Driver(mode, path, 1, {"LD_PRELOAD": PRELOAD, "OLVIO_KILL_AT_CALL": str(n),
                                                   "OLVIO_KILL_WHEN": when}).finish()
                self.assertEqual(code, -signal.SIGKILL, f"{when} call {n} ({calls[n - 1]}): {err}")
                hits += 1
                self.assertIsNone(self.check(mode, path), f"killed {when} call {n} ({calls[n - 1]}) of {calls}")
        print(f"figure: {mode}: killed before and after each of {len(calls)} file operations "
              f"({' '.join(calls)}): {hits} kills, all survived", flush=True)

    def kill_at_random(self, mode, path, kills, max_delay):
        self.complete_run(mode, path)
        rng = random.Random(os.getpid())
        start = time.monotonic()
        done = ended_first = 0
        while done < kills and time.monotonic() - start < TIME_LIMIT:
            driver = Driver(mode, path, 1_000_000)
            self.assertTrue(driver.wait_ready(), "the driver did not start")
            time.sleep(rng.uniform(0, max_delay))
            code, err = driver.kill()
            if code != -signal.SIGKILL:
                ended_first += 1
                self.assertEqual(code, 0, err)
            done += 1
            problem = self.check(mode, path)
            self.assertIsNone(problem, f"after kill {done}")
        took = time.monotonic() - start
        self.assertEqual(done, kills, f"only {done} kills in {TIME_LIMIT:.0f} s")
        kept = "cliente.json whole" if mode == "config" else "a runnable program at the executable's path"
        print(f"figure: {mode}: {done} SIGKILLs at random moments (0-{max_delay * 1000:.0f} ms into the loop) "
              f"in {took:.1f} s, {kept} after every one", flush=True)

    def side_by_side(self, mode, path, drivers, count):
        """Several clients saving at once, each its own process, while the file is
        checked over and over; every driver must finish its count without a failure."""
        self.complete_run(mode, path)
        running = [Driver(mode, path, count) for _ in range(drivers)]
        for driver in running:
            self.assertTrue(driver.wait_ready(), "the driver did not start")
        start = time.monotonic()
        checks = 0
        problems = []
        while any(d.popen.poll() is None for d in running) and time.monotonic() - start < TIME_LIMIT:
            problem = self.check(mode, path)
            checks += 1
            if problem:
                problems.append(problem)
        results = [d.finish() for d in running]
        took = time.monotonic() - start
        for code, err in results:
            self.assertEqual(code, 0, err)
        self.assertEqual(problems[:3], [], f"{len(problems)} of {checks} checks")
        self.assertIsNone(self.check(mode, path))
        doing = "saving cliente.json" if mode == "config" else "installing updates"
        print(f"figure: {mode}: {drivers} clients {doing} {count} times each at once in {took:.1f} s, "
              f"{checks} checks of the file, all whole", flush=True)

    def test_config_saves_of_several_clients_at_once(self):
        self.side_by_side("config", self.config, 3, 1500)

    def test_updates_of_two_clients_of_one_executable_at_once(self):
        self.side_by_side("install", self.exe, 2, 150)

    def test_config_save_killed_between_its_file_operations(self):
        self.kill_at_every_call("config", self.config)

    def test_config_save_killed_at_random_moments(self):
        self.kill_at_random("config", self.config, KILLS, 0.02)

    def test_update_killed_between_its_file_operations(self):
        self.kill_at_every_call("install", self.exe)

    def test_update_killed_at_random_moments(self):
        self.kill_at_random("install", self.exe, max(KILLS // 2, 1), 0.03)


def main():
    global SAVE_LOOP, PRELOAD, KILLS
    parser = argparse.ArgumentParser()
    parser.add_argument("save_loop")
    parser.add_argument("preload")
    parser.add_argument("--kills", type=int, default=KILLS)
    args, rest = parser.parse_known_args()
    SAVE_LOOP, PRELOAD, KILLS = args.save_loop, os.path.abspath(args.preload), args.kills
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()

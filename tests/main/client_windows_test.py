"""The Windows client's "--versao" under Wine, on the handles its caller gives it:

/usr/bin/python3 testbed/run_isolated.py --no-display /usr/bin/python3 tests/main/client_windows_test.py \
    --prefix WINEPREFIX --exe olvio-garcom.exe

A GUI-subsystem program has no console: its output reaches only a caller that
redirects the standard streams, as the update's self-test does.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import unittest

import wine

ARGS = None
VERSION = b"1.0.11\n"  # a line feed only, no carriage return


def run(args, **kwargs):
    return wine.run(ARGS.prefix, [ARGS.exe, *args], timeout=120, **kwargs)


class Version(unittest.TestCase):
    def test_to_a_pipe(self):
        r = run(["--versao"], capture_output=True)
        self.assertEqual((r.returncode, r.stdout), (0, VERSION), r.stderr)

    def test_to_a_file(self):
        with tempfile.TemporaryFile() as out:
            r = run(["--versao"], stdout=out, stderr=subprocess.PIPE)
            out.seek(0)
            self.assertEqual((r.returncode, out.read()), (0, VERSION), r.stderr)

    def test_without_an_output_handle(self):
        # Wine hands a program whose Unix output is closed a handle that names
        # nothing: the text is lost, and that is no failure.
        r = run(["--versao"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                preexec_fn=lambda: os.close(1))
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_argument_found_by_the_windows_rules(self):
        for args in (["a b", "--versao"], ["x", "--versao", "y"], ["a\\", "--versao"]):
            with self.subTest(args=args):
                r = run(args, capture_output=True)
                self.assertEqual((r.returncode, r.stdout), (0, VERSION), r.stderr)

    def test_lookalike_is_not_the_query(self):
        # U+2010 HYPHEN: the ANSI code page's argv turns it into "-".
        r = run(["\u2010\u2010versao"], capture_output=True)
        self.assertNotEqual(r.stdout, VERSION)
        # Start-up went on: the window this build does not have yet is a fatal error.
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("janela".encode(), r.stderr)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--exe", required=True)
    ARGS, rest = parser.parse_known_args()
    wine.require_test_namespace()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()

"""The Windows build's executables: GUI subsystem, no DLL but Windows' own, and a GUI
program's output on the standard output handle it inherits, under Wine.

/usr/bin/python3 testbed/run_isolated.py /usr/bin/python3 tests/platform/windows/gui_check_test.py \
    --prefix WINEPREFIX --gui gui_check.exe --objdump x86_64-w64-mingw32-objdump EXE...

EXE... are checked for their imports (static links). Runs inside the namespace
run_isolated.py made, under its Xvfb display.
"""
import argparse
import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import unittest

import wine

ARGS = None
IMAGE_SUBSYSTEM_WINDOWS_GUI = 2
IMAGE_SUBSYSTEM_WINDOWS_CUI = 3
REPORT = b"subsystem=2 window=1\n"


def pe_subsystem(path):
    with open(path, "rb") as f:
        image = f.read(4096)
    if image[:2] != b"MZ":
        raise AssertionError(f"{path}: no MZ header")
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        raise AssertionError(f"{path}: no PE signature")
    optional = pe + 4 + 20
    magic = struct.unpack_from("<H", image, optional)[0]
    if magic != 0x20B:
        raise AssertionError(f"{path}: not a PE32+ (64-bit) image")
    return struct.unpack_from("<H", image, optional + 68)[0]


def imported_dlls(path):
    out = subprocess.run([ARGS.objdump, "-p", path], capture_output=True, text=True, check=True).stdout
    return sorted({line.split("DLL Name:", 1)[1].strip() for line in out.splitlines() if "DLL Name:" in line})


class Executables(unittest.TestCase):
    def test_gui_program_is_linked_for_the_gui_subsystem(self):
        self.assertEqual(pe_subsystem(ARGS.gui), IMAGE_SUBSYSTEM_WINDOWS_GUI)

    def test_test_programs_are_console_programs(self):
        for exe in ARGS.exes:
            with self.subTest(exe=os.path.basename(exe)):
                self.assertEqual(pe_subsystem(exe), IMAGE_SUBSYSTEM_WINDOWS_CUI)

    def test_only_windows_own_dlls_are_imported(self):
        # Wine's prefix has a stand-in for every DLL Windows itself ships and none of
        # mingw's runtime or the libraries': a static link imports nothing else.
        system32 = pathlib.Path(ARGS.prefix) / "drive_c" / "windows" / "system32"
        windows_dlls = {p.name.lower() for p in system32.iterdir()}
        self.assertIn("kernel32.dll", windows_dlls)
        for exe in [ARGS.gui, *ARGS.exes]:
            with self.subTest(exe=os.path.basename(exe)):
                dlls = imported_dlls(exe)
                self.assertIn("KERNEL32.dll", dlls)
                self.assertEqual([d for d in dlls if d.lower() not in windows_dlls], [])


class InheritedOutput(unittest.TestCase):
    def test_pipe(self):
        r = wine.run(ARGS.prefix, [ARGS.gui], capture_output=True)
        self.assertEqual((r.returncode, r.stdout), (0, REPORT), r.stderr)

    def test_file(self):
        with tempfile.TemporaryFile() as out:
            r = wine.run(ARGS.prefix, [ARGS.gui], stdout=out, stderr=subprocess.PIPE)
            out.seek(0)
            self.assertEqual((r.returncode, out.read()), (0, REPORT), r.stderr)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--gui", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("exes", nargs="*")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()

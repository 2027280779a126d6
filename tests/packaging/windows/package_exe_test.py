"""The executable the packages ship, as a second local user would read it: no path of
the build host in it (a rooted path without a drive is read from the root of the
current drive, where any user may create folders), OpenSSL's folders named with a
drive, and no DLL imported at start but KnownDLLs (Windows looks beside the
executable first for any other; the rest are delay-loaded, after main has narrowed
the search to System32).

/usr/bin/python3 tests/packaging/windows/package_exe_test.py --exe package/Olvio/olvio-garcom.exe \
    --objdump x86_64-w64-mingw32-objdump --host-path DIR...
"""
import argparse
import os
import re
import subprocess
import sys
import unittest

ARGS = None
# HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs on Windows 10 and 11.
KNOWN_DLLS = {
    "advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll", "coml2.dll", "difxapi.dll", "gdi32.dll",
    "gdiplus.dll", "imagehlp.dll", "imm32.dll", "kernel32.dll", "msctf.dll", "msvcrt.dll", "normaliz.dll",
    "nsi.dll", "ole32.dll", "oleaut32.dll", "psapi.dll", "rpcrt4.dll", "sechost.dll", "setupapi.dll",
    "shcore.dll", "shell32.dll", "shlwapi.dll", "user32.dll", "wldap32.dll", "ws2_32.dll",
}
# Unix folders a build host's paths start with.
ROOTED = re.compile(rb"/(?:var|usr|home|tmp|work|build|root|opt|srv|mnt|etc)/[\x21-\x7e]+")


class ShippedExecutable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(ARGS.exe, "rb") as f:
            cls.data = f.read()

    def test_no_path_of_the_build_host(self):
        for path in sorted({p for h in ARGS.host_path for p in (h, os.path.realpath(h))}):
            for encoding in ("utf-8", "utf-16-le"):
                with self.subTest(path=path, encoding=encoding):
                    self.assertNotIn(path.encode(encoding), self.data)
        wide = self.data.decode("utf-16-le", errors="ignore").encode("ascii", errors="ignore")
        for blob in (self.data, wide):
            found = sorted({m.group().decode() for m in ROOTED.finditer(blob)})
            self.assertEqual(found, [])

    def test_openssl_folders_have_a_drive(self):
        found = dict(re.findall(rb'(OPENSSLDIR|ENGINESDIR|MODULESDIR): "([^"\0]*)"', self.data))
        self.assertEqual(sorted(found), [b"ENGINESDIR", b"MODULESDIR", b"OPENSSLDIR"])
        for name, folder in found.items():
            with self.subTest(name=name.decode()):
                self.assertRegex(folder.decode(), r"^[A-Za-z]:[/\\]")

    def test_only_known_dlls_are_imported_at_start(self):
        out = subprocess.run([ARGS.objdump, "-p", ARGS.exe], capture_output=True, text=True, check=True).stdout
        imported = {line.split("DLL Name:", 1)[1].strip().lower() for line in out.splitlines() if "DLL Name:" in line}
        self.assertIn("kernel32.dll", imported)
        self.assertEqual(sorted(imported - KNOWN_DLLS), [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--host-path", nargs="+", required=True)
    ARGS, rest = parser.parse_known_args()
    sys.exit(0 if unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False).result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()

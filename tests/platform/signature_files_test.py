"""Signed files for signature_files_test.cpp, made at test time with osslsigncode
and testbed/codesign.py's holders, then the test program run on them:

    signatures.py --exe olvio_signature_tests --pe WebView2Loader.dll
    signatures.py --exe olvio_windows_signature_tests.exe --pe WebView2Loader.dll \
        --wine-prefix WINEPREFIX --trust trust_root.exe --helper process_helper.exe

PE is any Windows DLL (Microsoft's loader: its signature is removed first). Under
Wine (inside a test namespace: testbed/run_isolated.py) the roots but "d"'s are
trusted in the prefix first, and signed copies of the helper are made for the
install cases.
"""
import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import codesign

HOLDERS = ("build", "build2", "rogue", "other", "untrusted")


def make_files(folder, pe, helper):
    signers = codesign.make_signers(folder / "chaves")
    codesign.unsigned_copy(pe, folder / "unsigned.dll")
    (folder / "not-a-program.txt").write_text("MZ? no\n")
    for holder in HOLDERS:
        codesign.sign(signers[holder], folder / "unsigned.dll", folder / f"{holder}.dll")
    changed = bytearray((folder / "build.dll").read_bytes())
    changed[0x400] ^= 0xFF  # in the first section: covered by the signed digest
    (folder / "changed.dll").write_bytes(changed)
    if helper:
        shutil.copy2(helper, folder / "helper.exe")
        for holder in HOLDERS:
            codesign.sign(signers[holder], helper, folder / f"helper-{holder}.exe")
    return signers


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--pe", required=True)
    parser.add_argument("--wine-prefix")
    parser.add_argument("--trust")
    parser.add_argument("--helper")
    args, rest = parser.parse_known_args()
    with tempfile.TemporaryDirectory(prefix="olvio-assinados-") as tmp:
        folder = pathlib.Path(tmp)
        signers = make_files(folder, args.pe, args.helper)
        if not args.wine_prefix:
            env = {**os.environ, "OLVIO_TEST_SIGNED": str(folder)}
            return subprocess.run([args.exe, *rest], env=env, timeout=120).returncode
        import wine
        wine.require_test_namespace()
        codesign.trust_roots(args.wine_prefix, args.trust, codesign.trusted_roots(signers))
        env = {"OLVIO_TEST_SIGNED": wine.windows_path(folder)}
        return wine.run(args.wine_prefix, [args.exe, *rest], env=env, timeout=240).returncode


if __name__ == "__main__":
    sys.exit(main())

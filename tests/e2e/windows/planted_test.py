"""The client as a hostile page or a second local user would attack it, under Wine on
an Xvfb display of its own in a loopback-only namespace. Each case copies
olvio-garcom.exe into a folder of the prefix's Downloads (so the current drive is C:)
beside look-alikes of bcrypt.dll, crypt32.dll, iphlpapi.dll and wintrust.dll, plants
an openssl.cnf naming a module DLL in the folder OpenSSL's build names (OPENSSLDIR
from the executable; a rooted path without a drive is the current drive's root on
Windows, and a host path under Wine: see private_host_dir), and gives it one
WebView2Loader.dll. Every planted DLL records its loading
(NAME.carregada beside it): none may be loaded. The client reaches the runtime
prompt either way (Wine has no WebView2 runtime), whose error line says why the
loader was refused, or, for Microsoft's own loader, what the runtime said.

/usr/bin/python3 testbed/run_isolated.py --no-display /usr/bin/python3 tests/e2e/windows/planted_test.py \
    --prefix WINEPREFIX --exe olvio-garcom.exe --planted DIR --probe dialog_probe.exe \
    --trust trust_root.exe --loader .../x64/WebView2Loader.dll --artifacts DIR

Wine prefers its own bcrypt, crypt32, iphlpapi and wintrust to look-alikes beside
the program, so their markers stay absent before the fix too; package_check.py
checks that the executable imports them delay-loaded.

What Wine shows of WinVerifyTrust (Wine 8.0): a missing signature (0x800B0100) and a
changed image (0x80096010) as Windows does, but it accepts a chain that ends in an
untrusted root or stops short of one; the client reads the chain's own status for
those (0x800B0109 here). Microsoft's loader verifies, its chain ending in Microsoft
Root Certificate Authority 2010, which Wine's root store has.
"""
import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import client_home
import codesign
import wine
from runtime_prompt import QUESTION, parse_report
from xsession import XSession

ARGS = None
SESSION = None
SIGNERS = None
HOST_DIR = None
SYSTEM_LOOKALIKES = ["bcrypt.dll", "crypt32.dll", "iphlpapi.dll", "wintrust.dll"]
PROBE_SECONDS = "40"
EXIT_TIMEOUT = 30.0


def openssl_dirs(exe):
    data = pathlib.Path(exe).read_bytes()
    return {m.group(1).decode(): m.group(2).decode(errors="replace")
            for m in re.finditer(rb'(OPENSSLDIR|ENGINESDIR|MODULESDIR): "([^"\0]*)"', data)}


def on_drive_c(prefix, directory):
    """The host folder of a Windows folder seen from a current directory on C:
    (None for another drive)."""
    d = directory.replace("\\", "/")
    if re.match(r"^[A-Za-z]:/", d):
        if d[0].upper() != "C":
            return None
        rest = d[3:]
    elif d.startswith("/"):
        rest = d.lstrip("/")
    else:
        return None
    return pathlib.Path(prefix) / "drive_c" / rest


def windows_on_c(prefix, path):
    relative = pathlib.Path(path).relative_to(pathlib.Path(prefix).resolve() / "drive_c")
    return "C:\\" + str(relative).replace("/", "\\")


class Planted(unittest.TestCase):
    def setUp(self):
        prefix = pathlib.Path(ARGS.prefix).resolve()
        downloads = client_home.wine_user(prefix) / "Downloads"
        downloads.mkdir(parents=True, exist_ok=True)
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="olvio-", dir=downloads))
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        shutil.copy2(ARGS.exe, self.folder / "olvio-garcom.exe")
        self.markers = []
        for name in SYSTEM_LOOKALIKES:
            shutil.copy2(pathlib.Path(ARGS.planted) / name, self.folder / name)
            self.markers.append(self.folder / (name + ".carregada"))
        # The configuration where OpenSSL's build says, naming a module of the case's.
        openssl_dir = openssl_dirs(ARGS.exe).get("OPENSSLDIR", "")
        ssl_dir = on_drive_c(prefix, openssl_dir)
        self.assertIsNotNone(ssl_dir, f"OPENSSLDIR {openssl_dir!r} is not on drive C: nor rooted")
        (self.folder / "plantado").mkdir()
        shutil.copy2(pathlib.Path(ARGS.planted) / "modulo.dll", self.folder / "plantado" / "modulo.dll")
        self.markers.append(self.folder / "plantado" / "modulo.dll.carregada")
        module = windows_on_c(prefix, self.folder / "plantado" / "modulo.dll").replace("\\", "/")
        self.config = self.folder / "openssl.cnf"
        self.config.write_text(
            "openssl_conf = olvio_plantado\n[olvio_plantado]\nproviders = provedores\n"
            "[provedores]\nplantado = plantado_sect\ndefault = default_sect\n"
            f"[plantado_sect]\nmodule = {module}\nactivate = 1\n[default_sect]\nactivate = 1\n")
        self.plant_on_c(ssl_dir)
        if HOST_DIR is not None:
            shutil.copy2(self.config, HOST_DIR / "openssl.cnf")

    def plant_on_c(self, ssl_dir):
        if ssl_dir.exists():
            self.addCleanup((ssl_dir / "openssl.cnf").unlink, missing_ok=True)
        else:
            created = ssl_dir
            while not created.parent.exists():
                created = created.parent
            ssl_dir.mkdir(parents=True)
            self.addCleanup(shutil.rmtree, created, ignore_errors=True)
        shutil.copy2(self.config, ssl_dir / "openssl.cnf")

    def run_client(self, loader):
        """The prompt's error line (between the brackets), after a start with loader
        as WebView2Loader.dll."""
        shutil.copy2(loader, self.folder / "WebView2Loader.dll")
        self.markers.append(self.folder / "WebView2Loader.dll.carregada")
        report = self.folder / "caixa.txt"
        env = {"DISPLAY": SESSION.name}
        wine.stop_server(ARGS.prefix)
        exe = windows_on_c(ARGS.prefix, self.folder / "olvio-garcom.exe")
        client = subprocess.Popen([wine.WINE, exe], env=wine.environment(ARGS.prefix, env), cwd=self.folder,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            probe = subprocess.run([wine.WINE, ARGS.probe, "Olvio", wine.windows_path(report), PROBE_SECONDS],
                                   env=wine.environment(ARGS.prefix, env), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, timeout=120)
            self.assertEqual(probe.returncode, 0, "no runtime prompt")
            SESSION.screenshot(os.path.join(ARGS.artifacts, f"{self.id().split('.')[-1]}.png"))
            text = parse_report(report.read_text(encoding="utf-8")).get("text") or ""
        finally:
            client.kill()
            client.wait(timeout=EXIT_TIMEOUT)
            wine.stop_server(ARGS.prefix)
        self.assertTrue(text.startswith(QUESTION), text)
        error = text[len(QUESTION):]
        self.assertTrue(error.startswith("(WebView2 error: ") and error.endswith(")"), error)
        loaded = [str(m.relative_to(ARGS.prefix)) for m in self.markers if m.exists()]
        self.assertEqual(loaded, [], f"planted DLLs were loaded (error line {error!r})")
        return error[1:-1]

    def signed_lookalike(self, signer):
        target = self.folder / "assinado.dll"
        codesign.sign(SIGNERS[signer], pathlib.Path(ARGS.planted) / "WebView2Loader.dll", target)
        return target

    def test_an_unsigned_lookalike_loader_is_refused(self):
        error = self.run_client(pathlib.Path(ARGS.planted) / "WebView2Loader.dll")
        self.assertIn("WebView2Loader.dll: not signed (it must be signed by \"Microsoft Corporation\")", error)

    def test_a_loader_signed_by_someone_else_is_refused(self):
        error = self.run_client(self.signed_lookalike("other"))
        self.assertIn('signed by "Outro Editor", not by "Microsoft Corporation"', error)

    def test_a_loader_in_microsofts_name_under_another_root_is_refused(self):
        error = self.run_client(self.signed_lookalike("microsoft"))
        self.assertIn('signed by "Microsoft Corporation" under a root that is not Microsoft\'s', error)

    def test_a_loader_signed_under_an_untrusted_root_is_refused(self):
        error = self.run_client(self.signed_lookalike("untrusted"))
        self.assertIn("its signature does not hold: 0x800B0109", error)

    def test_microsofts_loader_changed_by_one_byte_is_refused(self):
        data = bytearray(pathlib.Path(ARGS.loader).read_bytes())
        data[0x1000] ^= 0xFF
        changed = self.folder / "alterado.dll"
        changed.write_bytes(data)
        error = self.run_client(changed)
        self.assertIn("its signature does not hold: 0x80096010", error)

    def test_microsofts_loader_is_taken(self):
        error = self.run_client(ARGS.loader)
        # Loaded and asked for a runtime, which Wine has none of.
        self.assertNotIn("WebView2Loader.dll", error)
        self.assertIn("0x80070002", error)


def private_host_dir(openssl_dir):
    """NB: Wine takes a rooted path for a path of the host (through Z:), where Windows
    takes the current drive's root. Such a folder gets the planted file too, on a
    fresh tmpfs over its deepest existing folder, in a mount namespace of this test's
    own (the test runs again inside it): nothing else sees it."""
    if not openssl_dir.startswith("/"):
        return None
    folder = pathlib.Path(openssl_dir)
    if os.environ.get("OLVIO_PLANTED_MOUNT") != str(folder):
        os.execvpe("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable, *sys.argv],
                   {**os.environ, "OLVIO_PLANTED_MOUNT": str(folder)})
    top = folder
    while not top.exists():
        top = top.parent
    if len(top.parts) < 4:
        sys.exit(f"would hide {top} for the whole test")
    subprocess.run(["mount", "-t", "tmpfs", "olvio-plantado", str(top)], check=True, timeout=30)
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def main():
    global ARGS, SESSION, SIGNERS, HOST_DIR
    parser = argparse.ArgumentParser()
    for option in ("--prefix", "--exe", "--planted", "--probe", "--trust", "--loader", "--artifacts"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    wine.require_test_namespace()
    HOST_DIR = private_host_dir(openssl_dirs(ARGS.exe).get("OPENSSLDIR", ""))
    os.makedirs(ARGS.artifacts, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="olvio-assinaturas-") as keys:
        SIGNERS = codesign.make_signers(keys)
        codesign.trust_roots(ARGS.prefix, ARGS.trust, codesign.trusted_roots(SIGNERS))
        SESSION = XSession()
        try:
            result = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2).result
        finally:
            SESSION.close()
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()

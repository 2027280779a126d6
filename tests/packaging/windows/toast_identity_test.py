"""The identity toasts go under, through the tests' WinRT toast classes
(toast_standin/) in a fresh prefix of this test's own:

/usr/bin/python3 testbed/run_isolated.py --no-display /usr/bin/python3 tests/packaging/windows/toast_identity_test.py \
    --probe toast_probe.exe --toast olvio_toast_standin.dll --msi olvio-garcom….msi --work SCRATCH

From a folder of its own (the zip), under Windows PowerShell's identity; with the
MSI installed, whose Start-menu shortcut carries System.AppUserModel.ID, under
Olvio.Garcom. Wine's msiexec does not write
the shortcut's properties (MsiShortcutProperty), so the test adds the one the table
names to the shortcut Wine made, as Windows Installer would have.
"""
import argparse
import os
import pathlib
import shutil
import sys
import unittest

import shell_link
import wine
from wine_user import POWERSHELL_APP_ID, PrefixUser

ARGS = None
OWN_APP_ID = "Olvio.Garcom"
SHORTCUT = "Olvio Garçom.lnk"
TOAST_XML = ('<toast><visual><binding template="ToastGeneric"><text>Olvio</text><text>Mesa 4 chamou o garçom'
             '</text></binding></visual><audio silent="true"/></toast>')
WINE_ENV = {"WINEDLLOVERRIDES": "mscoree,mshtml,winemenubuilder.exe="}
TIMEOUT = 180


class ToastIdentity(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = pathlib.Path(ARGS.work)
        cls.prefix = str(cls.work / "prefix")
        wine.remove_prefix(cls.prefix)
        wine.create_prefix(cls.prefix)
        # The toast classes registered; the prefix goes with the class, so nothing to put back.
        cls.user = PrefixUser(cls.prefix, ARGS.toast, cls.work)
        programs = cls.user.user / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs"
        cls.shortcut = programs / SHORTCUT
        # A folder of its own, as the zip gives: the probe beside nothing else.
        cls.loose = cls.work / "pasta"
        shutil.rmtree(cls.loose, ignore_errors=True)
        cls.loose.mkdir()
        shutil.copy(ARGS.probe, cls.loose / "toast_probe.exe")

    @classmethod
    def tearDownClass(cls):
        wine.remove_prefix(cls.prefix)

    def show(self):
        """Runs the probe; the identities of the toasts it showed."""
        self.user.toasts.unlink(missing_ok=True)
        r = wine.run(self.prefix, [str(self.loose / "toast_probe.exe")], capture_output=True, timeout=TIMEOUT,
                     env={"OLVIO_TEST_TOAST_LOG": wine.windows_path(self.user.toasts)})
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual([line for line in self.user.toast_lines() if "call" in line], [],
                         "calls the toast classes did not expect")
        shown = self.user.toasts_shown()
        self.assertEqual([t["xml"] for t in shown], [TOAST_XML])
        return [t["app_id"] for t in shown]

    def test_under_powershell_from_a_folder_then_under_our_own_with_the_msis_shortcut(self):
        with self.subTest("no shortcut: a folder of its own"):
            self.assertEqual(self.show(), [POWERSHELL_APP_ID])

        r = wine.run(self.prefix, ["msiexec", "/i", wine.windows_path(ARGS.msi), "/qn"], env=WINE_ENV,
                     capture_output=True, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        made_by_wine = self.shortcut.read_bytes()

        with self.subTest("the shortcut as Wine's msiexec writes it, without its properties"):
            self.assertEqual(self.show(), [POWERSHELL_APP_ID])

        with self.subTest("the shortcut with the identity the MSI names"):
            self.shortcut.write_bytes(shell_link.with_app_user_model_id(made_by_wine, OWN_APP_ID))
            self.assertEqual(self.show(), [OWN_APP_ID])

        with self.subTest("a shortcut of that name with another identity"):
            self.shortcut.write_bytes(shell_link.with_app_user_model_id(made_by_wine, "Outro.Programa"))
            self.assertEqual(self.show(), [POWERSHELL_APP_ID])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("--probe", "--toast", "--msi", "--work"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    wine.require_test_namespace()
    os.makedirs(ARGS.work, exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()

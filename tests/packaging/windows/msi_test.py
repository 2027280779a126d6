"""The Windows packages: the MSI's tables as msiinfo reads them, the zip's files, and
the MSI installed, upgraded and removed by Wine's msiexec in a fresh prefix of its own:

/usr/bin/python3 testbed/run_isolated.py --no-display /usr/bin/python3 tests/packaging/windows/msi_test.py \
    --msi olvio-garcom-1.0.11-windows-x64.msi --upgrade-msi NEWER.msi --zip ….zip \
    --stage build/windows/package/Olvio --ico olvio-garcom.ico --version 1.0.11 --work SCRATCH

--stage is the folder the build made both packages from; --upgrade-msi is the same
files announced as a newer version. The prefix is made in SCRATCH and removed at the
end: installing writes into it, and other tests share the suite's prefix.
"""
import argparse
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import sys
import unittest
import zipfile

import client_home
import wine

ARGS = None
PRODUCT = "Olvio Garçom"
MANUFACTURER = "Olvio"
UPGRADE_CODE = "{F3204C82-7AA5-4FC3-B72B-170711FF7E43}"
# The self-update's files beside the program: its lock, an uninstalled new build and
# the previous build (see src/atualizacao/installer.hpp).
UPDATE_LEFTOVERS = ("olvio-garcom.exe.lock", "olvio-garcom.novo.exe", "olvio-garcom.exe.old")
# What the WebView2 runtime keeps beside the program when given no user-data folder:
# the restaurant application's cookies and localStorage among others.
PROFILE_FOLDER = "olvio-garcom.exe.WebView2"
PROFILE_FILES = ("EBWebView/Local State", "EBWebView/Default/Cookies",
                 "EBWebView/Default/Local Storage/leveldb/000003.log", "EBWebView/Default/Local Storage/leveldb/LOCK",
                 "EBWebView/Default/Cache/Cache_Data/index", "EBWebView/Crashpad/settings.dat")
APP_USER_MODEL_ID = "Olvio.Garcom"
# No desktop entries in the host's home: Wine's menu builder would write them there.
WINE_ENV = {"WINEDLLOVERRIDES": "mscoree,mshtml,winemenubuilder.exe="}
MSIEXEC_TIMEOUT = 180


def msiinfo(*args):
    return subprocess.run(["msiinfo", *args], capture_output=True, text=True, check=True, timeout=60).stdout


def table(msi, name):
    """Rows of an MSI table as dicts (msiinfo export: names, types, keys, then rows)."""
    lines = msiinfo("export", msi, name).splitlines()
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:] if line]


def properties(msi):
    return {row["Property"]: row["Value"] for row in table(msi, "Property")}


def stream(msi, name):
    return subprocess.run(["msiinfo", "extract", msi, name], capture_output=True, check=True, timeout=60).stdout


def summary(msi):
    return dict(line.split(": ", 1) for line in msiinfo("suminfo", msi).splitlines() if ": " in line)


def staged_files():
    """Relative path (with /) -> bytes of every file the build put in the packages."""
    root = pathlib.Path(ARGS.stage)
    return {p.relative_to(root).as_posix(): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def installed_paths(msi):
    """Each File row's path under %LOCALAPPDATA%, from the Directory table."""
    directories = {row["Directory"]: row for row in table(msi, "Directory")}

    def path(directory):
        row = directories[directory]
        if directory == "LocalAppDataFolder":
            return []
        name = row["DefaultDir"].split(":")[-1].split("|")[-1]
        return path(row["Directory_Parent"]) + ([] if name == "." else [name])

    components = {row["Component"]: row["Directory_"] for row in table(msi, "Component")}
    return {"/".join(path(components[f["Component_"]]) + [f["FileName"].split("|")[-1]]) for f in table(msi, "File")}


class MsiTables(unittest.TestCase):
    def test_files_are_the_staged_ones_under_programs_olvio(self):
        expected = {"Programs/Olvio/" + name for name in staged_files()}
        self.assertEqual(installed_paths(ARGS.msi), expected)
        self.assertTrue({"Programs/Olvio/olvio-garcom.exe", "Programs/Olvio/WebView2Loader.dll"} <= expected)
        self.assertIn("Programs/Olvio/licencas/WebView2.txt", expected)
        sizes = {f["FileName"]: int(f["FileSize"]) for f in table(ARGS.msi, "File")}
        for name, data in staged_files().items():
            self.assertEqual(sizes[name.split("/")[-1]], len(data), name)

    def test_start_menu_shortcut(self):
        # msiinfo decodes with the database's code page: a name stored in another
        # one than declared comes out garbled ("GarÃ§om").
        shortcuts = table(ARGS.msi, "Shortcut")
        self.assertEqual([(s["Name"], s["Directory_"], s["Target"], s["WkDir"], s["Icon_"]) for s in shortcuts],
                         [(PRODUCT, "ProgramMenuFolder", "[INSTALLDIR]olvio-garcom.exe", "INSTALLDIR", "olvio.ico")])
        # The identity the program shows its toasts under.
        self.assertEqual([(p["Shortcut_"], p["PropertyKey"], p["PropVariantValue"])
                          for p in table(ARGS.msi, "MsiShortcutProperty")],
                         [(shortcuts[0]["Shortcut"], "System.AppUserModel.ID", APP_USER_MODEL_ID)])

    def test_icon_is_the_programs_for_the_shortcut_and_the_installed_apps_entry(self):
        self.assertEqual([row["Name"] for row in table(ARGS.msi, "Icon")], ["olvio.ico"])
        self.assertEqual(properties(ARGS.msi)["ARPPRODUCTICON"], "olvio.ico")
        with open(ARGS.ico, "rb") as f:
            self.assertEqual(stream(ARGS.msi, "Icon.olvio.ico"), f.read())

    def test_custom_actions_install_location_and_profile_removal(self):
        actions = {row["Action"]: row for row in table(ARGS.msi, "CustomAction")}
        sequence = {row["Action"]: row for row in table(ARGS.msi, "InstallExecuteSequence")}
        # A property set from INSTALLDIR once costing has resolved it.
        location = actions["OlvioInstallLocation"]
        self.assertEqual((location["Type"], location["Source"], location["Target"]),
                         ("51", "ARPINSTALLLOCATION", "[INSTALLDIR]"))
        self.assertGreater(int(sequence["OlvioInstallLocation"]["Sequence"]), int(sequence["CostFinalize"]["Sequence"]))
        # The profile's rows come from the DLL once INSTALLDIR is resolved, before the
        # removal is validated, on a removal that no newer MSI makes; its failure
        # (type 1 + 64) never stops the removal.
        removal = actions["OlvioProfileRemoval"]
        self.assertEqual((removal["Type"], removal["Source"], removal["Target"]),
                         ("65", "OlvioActions", "OlvioScheduleProfileRemoval"))
        self.assertEqual(sequence["OlvioProfileRemoval"]["Condition"], 'REMOVE~="ALL" AND NOT UPGRADINGPRODUCTCODE')
        at = int(sequence["OlvioProfileRemoval"]["Sequence"])
        self.assertLess(int(sequence["CostFinalize"]["Sequence"]), at)
        self.assertLess(at, int(sequence["InstallValidate"]["Sequence"]))
        self.assertEqual([row["Name"] for row in table(ARGS.msi, "Binary")], ["OlvioActions"])
        self.assertEqual(stream(ARGS.msi, "Binary.OlvioActions")[:2], b"MZ")

    def test_product_per_user_without_elevation(self):
        props = properties(ARGS.msi)
        self.assertEqual((props["ProductName"], props["Manufacturer"], props["ProductVersion"], props["UpgradeCode"]),
                         (PRODUCT, MANUFACTURER, ARGS.version, UPGRADE_CODE))
        # Per user only: no ALLUSERS (which would ask for a machine install), nor the
        # dual-purpose switch.
        self.assertNotIn("ALLUSERS", props)
        self.assertNotIn("MSIINSTALLPERUSER", props)
        info = summary(ARGS.msi)
        word_count = int(info["Source"].split()[0])
        self.assertTrue(word_count & 8, f"word count {word_count}: elevation would be asked for")
        self.assertTrue(word_count & 2, f"word count {word_count}: files not compressed into the MSI")
        self.assertTrue(info["Template"].startswith("x64;"), info["Template"])
        # wixl writes the summary's texts in UTF-8 under its 1252 code page.
        for field in ("Title", "Subject", "Author", "Comments", "Keywords"):
            self.assertRegex(info.get(field, ""), r"^[ -~]*$", field)

    def test_major_upgrade_and_leftovers_removed(self):
        upgrade = table(ARGS.msi, "Upgrade")
        self.assertIn(("1", ARGS.version), {(u["Attributes"], u["VersionMax"]) for u in upgrade
                                             if u["UpgradeCode"] == UPGRADE_CODE})
        actions = {row["Action"] for row in table(ARGS.msi, "InstallExecuteSequence")}
        self.assertTrue({"FindRelatedProducts", "RemoveExistingProducts", "RemoveFiles"} <= actions)
        removed = {(r["FileName"], r["DirProperty"], r["InstallMode"]) for r in table(ARGS.msi, "RemoveFile")}
        for name in UPDATE_LEFTOVERS:
            self.assertIn((name, "INSTALLDIR", "2"), removed)
        for folder in ("INSTALLDIR", "Licences", "UserPrograms"):
            self.assertIn(("", folder, "2"), removed)
        # A new product code for every build, the same upgrade code.
        self.assertNotEqual(properties(ARGS.msi)["ProductCode"], properties(ARGS.upgrade_msi)["ProductCode"])
        self.assertEqual(properties(ARGS.upgrade_msi)["UpgradeCode"], UPGRADE_CODE)


class Zip(unittest.TestCase):
    def test_same_files_in_one_folder(self):
        with zipfile.ZipFile(ARGS.zip) as z:
            self.assertIsNone(z.testzip())
            files = {i.filename: z.read(i) for i in z.infolist() if not i.is_dir()}
        self.assertEqual(files, {"Olvio/" + name: data for name, data in staged_files().items()})


# --- Wine's registry files --------------------------------------------------------

def reg_unescape(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            n = text[i + 1]
            if n == "x":
                m = re.match(r"[0-9a-fA-F]{1,4}", text[i + 2:])
                out.append(chr(int(m.group(0), 16)))
                i += 2 + len(m.group(0))
                continue
            out.append({"n": "\n", "t": "\t", "r": "\r", "0": "\0"}.get(n, n))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def read_registry(prefix):
    """Key path -> {value name: text} of the prefix's user.reg and system.reg; only
    string values are decoded, others are kept as written."""
    keys = {}
    for hive in ("user.reg", "system.reg"):
        current = None
        with open(os.path.join(prefix, hive), encoding="utf-8", errors="surrogateescape") as f:
            for line in f:
                line = line.rstrip("\n")
                m = re.match(r"^\[(.*)\] \d+$", line)
                if m:
                    current = keys.setdefault(f"{hive}:{reg_unescape(m.group(1))}", {})
                    continue
                m = re.match(r'^"((?:[^"\\]|\\.)*)"=(?:str\(\d\):)?(.*)$', line)
                if m and current is not None:
                    value = m.group(2)
                    if value.startswith('"') and value.endswith('"'):
                        value = reg_unescape(value[1:-1])
                    current[reg_unescape(m.group(1))] = value
    return keys


def uninstall_entries(prefix):
    """The Add/Remove Programs entries: product code -> their values (one per view)."""
    found = {}
    for key, values in read_registry(prefix).items():
        m = re.search(r"\\Uninstall\\(\{[0-9A-F-]{36}\})$", key)
        if m:
            found.setdefault(m.group(1), []).append(values)
    return found


def own_registry_keys(prefix):
    return [k for k in read_registry(prefix) if k.startswith("user.reg:Software\\Olvio")]


class InstallUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = os.path.join(ARGS.work, "prefix")
        wine.remove_prefix(cls.prefix)
        wine.create_prefix(cls.prefix)
        cls.user = client_home.wine_user(cls.prefix)
        cls.local = cls.user / "AppData" / "Local"
        cls.folder = cls.local / "Programs" / "Olvio"
        cls.shortcut = cls.user / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / \
            f"{PRODUCT}.lnk"
        cls.config = client_home.wine_settings(cls.prefix).config

    @classmethod
    def tearDownClass(cls):
        wine.remove_prefix(cls.prefix)

    def msiexec(self, *args):
        r = wine.run(self.prefix, ["msiexec", *args, "/qn"], env=WINE_ENV, capture_output=True, text=True,
                     timeout=MSIEXEC_TIMEOUT)
        self.assertEqual(r.returncode, 0, f"msiexec {' '.join(args)}: {r.stdout}{r.stderr}")

    def windows_file(self, path):
        """The prefix's file for a C:\\ path."""
        drive, _, rest = path.partition(":\\")
        self.assertEqual(drive.upper(), "C", path)
        return pathlib.Path(self.prefix, "drive_c", *rest.split("\\"))

    def files_in_folder(self):
        return {p.relative_to(self.folder).as_posix(): p.read_bytes()
                for p in sorted(self.folder.rglob("*")) if p.is_file() and PROFILE_FOLDER not in p.parts}

    def assert_installed(self, msi, version):
        self.assertEqual(self.files_in_folder(), staged_files())
        self.assertTrue(self.shortcut.is_file(), f"no {self.shortcut}")
        target = f"C:\\users\\{self.user.name}\\AppData\\Local\\Programs\\Olvio\\olvio-garcom.exe".encode()
        self.assertIn(target, self.shortcut.read_bytes())
        entries = uninstall_entries(self.prefix)
        code = properties(msi)["ProductCode"]
        self.assertEqual(list(entries), [code], "one Add/Remove Programs entry, this MSI's")
        for values in entries[code]:
            self.assertEqual((values.get("DisplayName"), values.get("Publisher"), values.get("DisplayVersion")),
                             (PRODUCT, MANUFACTURER, version))
        install_folder = f"C:\\users\\{self.user.name}\\AppData\\Local\\Programs\\Olvio\\"
        for values in entries[code]:
            self.assertEqual(values.get("InstallLocation"), install_folder)
        # The installed-apps list shows the product's icon (ARPPRODUCTICON), which the
        # installer keeps in a folder of its own; so does the shortcut's.
        icons = [v["ProductIcon"] for v in read_registry(self.prefix).values() if "ProductIcon" in v]
        self.assertEqual(len(icons), 1, icons)
        icon_file = self.windows_file(icons[0])
        with open(ARGS.ico, "rb") as f:
            self.assertEqual(icon_file.read_bytes(), f.read(), icons[0])
        link = self.shortcut.read_bytes()
        self.assertIn(icons[0].encode("utf-16-le"), link, "the shortcut's icon")
        # NB: Wine 8's msiexec ignores MsiShortcutProperty: the shortcut it writes has
        # no property store, so the identity is checked in the table only.
        r = wine.run(self.prefix, [f"C:\\users\\{self.user.name}\\AppData\\Local\\Programs\\Olvio\\olvio-garcom.exe",
                                   "--versao"], capture_output=True, timeout=120)
        self.assertEqual((r.returncode, r.stdout), (0, f"{ARGS.version}\n".encode()), r.stderr)

    def test_install_upgrade_and_remove(self):
        self.assertFalse((self.local / "Programs").exists())
        self.msiexec("/i", wine.windows_path(ARGS.msi))
        self.assert_installed(ARGS.msi, ARGS.version)

        # What the user and the program have made by now: the settings, and the
        # self-update's files beside the executable.
        self.config.parent.mkdir(parents=True, exist_ok=True)
        settings = b'{"dark":true,"lastIp":"192.168.0.3","org":"Restaurante","servidorChave":null}'
        self.config.write_bytes(settings)

        # A newer MSI replaces the older one: one product left, the files in place.
        # NB: Wine's msiexec removes the older product without UPGRADINGPRODUCTCODE,
        # so here that removal would take the browser profile too (Windows keeps it):
        # the profile is laid out after the upgrade.
        self.msiexec("/i", wine.windows_path(ARGS.upgrade_msi))
        self.assert_installed(ARGS.upgrade_msi, ARGS.upgrade_version)

        # The browser profile, as WebView2 lays it out beside the program.
        profile = self.folder / PROFILE_FOLDER
        for name in PROFILE_FILES:
            (profile / name).parent.mkdir(parents=True, exist_ok=True)
            (profile / name).write_bytes(b"kept by the runtime")

        for name in UPDATE_LEFTOVERS:
            (self.folder / name).write_bytes(b"left by an update")
        self.msiexec("/x", wine.windows_path(ARGS.upgrade_msi))
        self.assertFalse(self.folder.exists(), f"left behind: {sorted(map(str, self.folder.rglob('*')))}")
        self.assertFalse((self.local / "Programs").exists(), "the Programs folder it made")
        self.assertFalse(self.shortcut.exists())
        self.assertEqual(uninstall_entries(self.prefix), {})
        self.assertEqual(own_registry_keys(self.prefix), [])
        self.assertEqual(self.config.read_bytes(), settings)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("--msi", "--upgrade-msi", "--zip", "--stage", "--ico", "--version", "--upgrade-version", "--work"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    wine.require_test_namespace()
    for tool in ("msiinfo",):
        if not shutil.which(tool):
            raise SystemExit(f"msi.py: {tool} missing (scripts/setup-windows-deps installs msitools)")
    os.makedirs(ARGS.work, exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()

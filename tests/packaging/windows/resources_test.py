"""The Windows program's resources: read back from the file (pe_resources.py) and,
under Wine, as Explorer reads them (GetFileVersionInfoW, ExtractIconExW):

/usr/bin/python3 testbed/run_isolated.py --no-display /usr/bin/python3 tests/packaging/windows/resources_test.py \
    --prefix WINEPREFIX --probe version_probe.exe --version 1.0.11 \
    olvio-garcom.exe [package/Olvio/olvio-garcom.exe ...]

Every program named is checked: the build's and the stripped one the packages carry.
"""
import argparse
import os
import sys
import unittest
import xml.etree.ElementTree as ET

import pe_resources as pe
import wine

ARGS = None
PORTUGUESE_BRAZIL, UTF16 = 0x0416, 1200
ICON_SIZES = [16, 20, 24, 32, 48, 64, 256]
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
STRINGS = {
    "CompanyName": "Olvio",
    "FileDescription": "Olvio Garçom",
    "InternalName": "olvio-garcom",
    "OriginalFilename": "olvio-garcom.exe",
    "ProductName": "Olvio Garçom",
}
NS = {
    "asm1": "urn:schemas-microsoft-com:asm.v1",
    "asm3": "urn:schemas-microsoft-com:asm.v3",
    "compat": "urn:schemas-microsoft-com:compatibility.v1",
    "ws2005": "http://schemas.microsoft.com/SMI/2005/WindowsSettings",
    "ws2016": "http://schemas.microsoft.com/SMI/2016/WindowsSettings",
}


def expected_strings():
    return {**STRINGS, "FileVersion": ARGS.version, "ProductVersion": ARGS.version}


def four_numbers():
    numbers = [int(n) for n in ARGS.version.split(".")]
    return tuple(numbers + [0] * (4 - len(numbers)))


class InTheFile(unittest.TestCase):
    def each_program(self):
        for path in ARGS.programs:
            with self.subTest(program=path):
                yield path, pe.resources(path)

    def test_manifest(self):
        for _, found in self.each_program():
            manifests = pe.of_type(found, pe.RT_MANIFEST)
            # One, with the id the loader reads for a program (CREATEPROCESS_MANIFEST_RESOURCE_ID).
            self.assertEqual([name for name, _ in manifests], [1])
            root = ET.fromstring(next(iter(manifests.values())))
            level = root.find("asm3:trustInfo/asm3:security/asm3:requestedPrivileges/asm3:requestedExecutionLevel", NS)
            self.assertEqual((level.get("level"), level.get("uiAccess")), ("asInvoker", "false"))
            self.assertEqual([os_.get("Id") for os_ in root.findall("compat:compatibility/compat:application/"
                                                                    "compat:supportedOS", NS)],
                             [WINDOWS_10_AND_11])
            settings = root.find("asm3:application/asm3:windowsSettings", NS)
            self.assertEqual(settings.find("ws2016:dpiAwareness", NS).text.replace(" ", "").split(","),
                             ["PerMonitorV2", "PerMonitor"])
            self.assertEqual(settings.find("ws2005:dpiAware", NS).text, "true/pm")
            self.assertEqual(settings.find("ws2016:longPathAware", NS).text, "true")
            controls = root.find("asm1:dependency/asm1:dependentAssembly/asm1:assemblyIdentity", NS)
            self.assertEqual({k: controls.get(k) for k in ("type", "name", "version", "publicKeyToken")},
                             {"type": "win32", "name": "Microsoft.Windows.Common-Controls", "version": "6.0.0.0",
                              "publicKeyToken": "6595b64144ccf1df"})

    def test_icon_group_holds_every_size_each_drawn_for_it(self):
        for _, found in self.each_program():
            groups = pe.of_type(found, pe.RT_GROUP_ICON)
            # The shell shows the group with the lowest id: ours is the only one.
            self.assertEqual([name for name, _ in groups], [1])
            entries = pe.icon_group(next(iter(groups.values())))
            self.assertEqual([w for w, _, _, _ in entries], ICON_SIZES)
            images = {name: data for (name, _), data in pe.of_type(found, pe.RT_ICON).items()}
            for width, height, bits, icon_id in entries:
                self.assertEqual(bits, 32)
                self.assertEqual(pe.icon_image_size(images[icon_id]), (width, height), f"image {icon_id}")

    def test_version_block(self):
        for _, found in self.each_program():
            blocks = pe.of_type(found, pe.RT_VERSION)
            self.assertEqual([name for name, _ in blocks], [1])
            fixed, strings, translations = pe.version_info(next(iter(blocks.values())))
            self.assertEqual((fixed["file_version"], fixed["product_version"]), (four_numbers(), four_numbers()))
            self.assertEqual((fixed["type"], fixed["os"], fixed["flags"]), (1, 0x40004, 0))  # VFT_APP, VOS_NT_WINDOWS32
            self.assertEqual(translations, [(PORTUGUESE_BRAZIL, UTF16)])
            block = f"{PORTUGUESE_BRAZIL:04X}{UTF16:04X}"
            self.assertEqual({key: value for (b, key), value in strings.items() if b == block}, expected_strings())


class AsWindowsReadsThem(unittest.TestCase):
    def test_file_version_info_and_icon(self):
        for path in ARGS.programs:
            with self.subTest(program=path):
                r = wine.run(ARGS.prefix, [ARGS.probe, wine.windows_path(path)], capture_output=True, timeout=120)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                lines = r.stdout.decode("utf-8").splitlines()
                dotted = ".".join(map(str, four_numbers()))
                self.assertIn(f"fixed={dotted} {dotted}", lines)
                self.assertIn(f"translation={PORTUGUESE_BRAZIL:04x} {UTF16:04x}", lines)
                self.assertEqual({line[7:].split("=", 1)[0]: line.split("=", 1)[1]
                                  for line in lines if line.startswith("string ")}, expected_strings())
                self.assertIn("icons=1", lines)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("programs", nargs="+")
    ARGS, rest = parser.parse_known_args()
    wine.require_test_namespace()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()

"""Builds the .deb with cpack, installs it with dpkg into a scratch root and checks
what a user's machine would get: the files and their modes, the control file's
Depends against the libraries the executable needs, the .desktop file and the
AppStream metadata (validated with their tools when installed), and the icons.

As root it then starts the installed executable in a loopback-only network
namespace under Xvfb and checks that its window names the .desktop file the way
a desktop matches them (WM_CLASS against the file's id and StartupWMClass)."""
import argparse
import configparser
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET
import zlib

import netns
from client_home import SettingsHome

PACKAGE = "olvio-garcom"
DESKTOP_ID = "olvio-garcom"
APPSTREAM_ID = "br.com.olvio.garcom"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)

# Every file the package installs, with its mode; nothing else may be in it.
EXPECTED_FILES = {
    "usr/bin/olvio-garcom": 0o755,
    f"usr/share/applications/{DESKTOP_ID}.desktop": 0o644,
    f"usr/share/metainfo/{APPSTREAM_ID}.metainfo.xml": 0o644,
    **{f"usr/share/icons/hicolor/{n}x{n}/apps/{DESKTOP_ID}.png": 0o644 for n in ICON_SIZES},
}


def run(argv, **kwargs):
    kwargs.setdefault("timeout", 240)
    result = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(argv)} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    return result.stdout


def build_package(cpack_config, out_dir):
    run(["cpack", "--config", cpack_config, "-G", "DEB", "-B", out_dir])
    debs = [f for f in os.listdir(out_dir) if f.endswith(".deb")]
    assert len(debs) == 1, f"expected one .deb, found {debs}"
    return os.path.join(out_dir, debs[0])


def install_into(root, deb):
    """dpkg's own install into an empty root with an empty package database."""
    admin = os.path.join(root, "var", "lib", "dpkg")
    for sub in ("info", "updates", "triggers"):
        os.makedirs(os.path.join(admin, sub))
    for name in ("status", "available"):
        open(os.path.join(admin, name), "w").close()
    # The scratch database knows none of the libraries, so their absence is expected.
    run(["dpkg", f"--root={root}", "--force-depends", "--force-not-root", "--log=/dev/null",
         "--no-triggers", "-i", deb])
    status = run(["dpkg-query", f"--root={root}", "-W", "-f=${Status} ${Version}", PACKAGE])
    return status


def check_control(deb, version):
    fields = {name: run(["dpkg-deb", "-f", deb, name]).strip()
              for name in ("Package", "Version", "Architecture", "Depends", "Maintainer", "Description")}
    arch = run(["dpkg", "--print-architecture"]).strip()
    expected = {"Package": PACKAGE, "Version": version, "Architecture": arch}
    for name, value in expected.items():
        assert fields[name] == value, f"{name}: {fields[name]!r}, expected {value!r}"
    assert re.fullmatch(r".+ <[^<>@\s]+@[^<>@\s]+>", fields["Maintainer"]), fields["Maintainer"]
    assert fields["Description"], "no Description"
    depends = {}
    for clause in fields["Depends"].split(","):
        for alternative in clause.split("|"):
            name = alternative.strip().split(" ")[0].split(":")[0]
            if name:
                depends[name] = alternative.strip()
    build_only = sorted(name for name in depends if name.endswith("-dev"))
    assert not build_only, f"build-time packages in Depends: {build_only}"
    return depends


def library_packages(executable):
    """The Debian package of each shared library the executable names (DT_NEEDED)."""
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run(["readelf", "-d", executable]))
    assert needed, "the executable names no shared library"
    paths = {}
    for line in run(["ldd", executable]).splitlines():
        m = re.match(r"\s*(\S+) => (/\S+)", line)
        if m:
            paths[m.group(1)] = m.group(2)
    owners = {}
    for lib in needed:
        assert lib in paths, f"{lib} not found by ldd"
        path = paths[lib]
        # Merged /usr: the database may hold either spelling of the path.
        spellings = [path, os.path.realpath(path)]
        spellings += [p[4:] if p.startswith("/usr/") else "/usr" + p for p in list(spellings)]
        owner = None
        for candidate in dict.fromkeys(spellings):
            found = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, text=True)
            if found.returncode == 0:
                owner = found.stdout.split(":")[0].strip()
                break
        assert owner, f"no package owns {path}"
        owners[lib] = owner
    return owners


def check_files(root, deb):
    listed = run(["dpkg-deb", "-c", deb])
    files = {}
    for line in listed.splitlines():
        perms, owner, _size, _date, _time, name = line.split(None, 5)
        name = name.removeprefix("./")
        assert owner == "root/root", f"{name} owned by {owner}"
        if perms.startswith("d"):
            assert perms == "drwxr-xr-x", f"directory {name}: {perms}"
        else:
            files[name] = perms
    assert set(files) == set(EXPECTED_FILES), (
        f"missing {sorted(set(EXPECTED_FILES) - set(files))}, unexpected {sorted(set(files) - set(EXPECTED_FILES))}")
    for name, mode in EXPECTED_FILES.items():
        path = os.path.join(root, name)
        assert os.path.isfile(path) and not os.path.islink(path), f"{name} not installed as a file"
        actual = os.stat(path).st_mode & 0o7777
        assert actual == mode, f"{name}: mode {actual:o}, expected {mode:o}"
    owned = set(run(["dpkg-query", f"--root={root}", "-L", PACKAGE]).split())
    assert {"/" + name for name in EXPECTED_FILES} <= owned, "dpkg does not list every installed file"


def check_removal(root):
    run(["dpkg", f"--root={root}", "--force-not-root", "--log=/dev/null", "--no-triggers", "--purge", PACKAGE])
    left = [os.path.join(d, f) for d, _, names in os.walk(os.path.join(root, "usr")) for f in names]
    assert not left, f"files left after purge: {left}"


def png_header(path):
    """Width, height, bit depth and colour type, after checking that every chunk's
    CRC matches and the image data inflates to exactly one filtered RGBA image."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG"
    chunks, at = [], 8
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        payload = data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        assert zlib.crc32(kind + payload) == crc, f"{path}: bad CRC in {kind}"
        chunks.append((kind, payload))
        at += 12 + length
    assert chunks[0][0] == b"IHDR" and chunks[-1][0] == b"IEND", f"{path}: chunk order"
    width, height, depth, colour = struct.unpack(">IIBB", chunks[0][1][:10])
    pixels = zlib.decompress(b"".join(p for k, p in chunks if k == b"IDAT"))
    if (depth, colour) == (8, 6):
        assert len(pixels) == height * (1 + 4 * width), f"{path}: {len(pixels)} bytes of image data"
    return width, height, depth, colour


def check_icons(root, source_dir):
    for n in ICON_SIZES:
        path = os.path.join(root, f"usr/share/icons/hicolor/{n}x{n}/apps/{DESKTOP_ID}.png")
        assert png_header(path) == (n, n, 8, 6), f"{n}x{n} icon: {png_header(path)}"
    # The desktop's 64-pixel icon is the window icon built into the program.
    with open(os.path.join(root, f"usr/share/icons/hicolor/64x64/apps/{DESKTOP_ID}.png"), "rb") as a, \
         open(os.path.join(source_dir, "assets", "icon.png"), "rb") as b:
        assert a.read() == b.read(), "64x64 desktop icon differs from assets/icon.png"


def read_desktop_entry(path):
    parser = configparser.RawConfigParser(delimiters=("=",), interpolation=None)
    parser.optionxform = str  # keys are case-sensitive
    parser.read(path, encoding="utf-8")
    return parser["Desktop Entry"]


def check_desktop_file(root, version):
    desktop = os.path.join(root, f"usr/share/applications/{DESKTOP_ID}.desktop")
    entry = read_desktop_entry(desktop)
    assert entry.get("Type") == "Application"
    assert entry.get("Exec", "").split()[0] == "olvio-garcom", entry.get("Exec")
    assert os.access(os.path.join(root, "usr/bin", entry["Exec"].split()[0]), os.X_OK)
    assert entry.get("Icon") == DESKTOP_ID, entry.get("Icon")
    assert entry.get("Terminal") == "false"
    if shutil.which("desktop-file-validate"):
        run(["desktop-file-validate", desktop])
    else:
        print("desktop-file-validate not installed: .desktop file not validated")

    metainfo = os.path.join(root, f"usr/share/metainfo/{APPSTREAM_ID}.metainfo.xml")
    component = ET.parse(metainfo).getroot()
    assert component.get("type") == "desktop-application"
    assert component.findtext("id") == APPSTREAM_ID
    assert component.find("launchable[@type='desktop-id']").text == f"{DESKTOP_ID}.desktop"
    assert component.findtext("provides/binary") == "olvio-garcom"
    releases = [r.get("version") for r in component.findall("releases/release")]
    assert releases and releases[0] == version, f"newest release {releases}, package {version}"
    assert re.fullmatch(r"\d{4}-\d\d-\d\d", component.find("releases/release").get("date") or "")
    if shutil.which("appstreamcli"):
        run(["appstreamcli", "validate", "--no-net", "--explain", metainfo])
    else:
        print("appstreamcli not installed: AppStream metadata not validated")
    return entry


def check_window_class(root, entry, version):
    """Inside the loopback namespace: the installed executable's version and window."""
    from xsession import XSession, end_client

    client = os.path.join(root, "usr/bin/olvio-garcom")
    printed = run([client, "--versao"], timeout=30).strip()
    assert printed == version, f"--versao printed {printed!r}"

    x = XSession()
    home = SettingsHome()
    proc = x.start_client([client], **home.env())
    try:
        window = x.find_window("Olvio")
        assert window is not None, "no window titled Olvio"
        instance, klass = window.get_wm_class()
        # X desktops look up the .desktop file by StartupWMClass, then by the instance name.
        assert instance == DESKTOP_ID, f"WM_CLASS instance {instance!r}, desktop id {DESKTOP_ID!r}"
        assert klass == entry["StartupWMClass"], f"WM_CLASS class {klass!r}, StartupWMClass {entry['StartupWMClass']!r}"
        x.request_close(window)
        status = proc.wait(timeout=15)
        assert status == 0, f"exit status {status}"
    finally:
        end_client(proc)
        x.close()
        home.remove()
    print(f"installed window: WM_CLASS {instance}.{klass}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpack-config", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--inside-root", help=argparse.SUPPRESS)  # the namespace half
    args = parser.parse_args()

    if args.inside_root:
        entry = read_desktop_entry(os.path.join(args.inside_root, f"usr/share/applications/{DESKTOP_ID}.desktop"))
        check_window_class(args.inside_root, entry, args.version)
        return

    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="olvio-package-")
    try:
        deb = build_package(args.cpack_config, os.path.join(work, "out"))
        root = os.path.join(work, "root")
        status = install_into(root, deb)
        assert status == f"install ok installed {args.version}", status

        depends = check_control(deb, args.version)
        executable = os.path.join(root, "usr/bin/olvio-garcom")
        for lib, owner in library_packages(executable).items():
            assert owner in depends, f"{lib} comes from {owner}, which Depends lacks: {sorted(depends)}"
        assert ".debug_info" not in run(["readelf", "-S", "-W", executable]), "executable not stripped"

        check_files(root, deb)
        check_icons(root, args.source_dir)
        entry = check_desktop_file(root, args.version)
        print(f"package {os.path.basename(deb)}: files, Depends ({len(depends)} packages), "
              f"desktop file and metadata ok in {time.monotonic() - started:.1f} s")

        if os.geteuid() != 0:
            print("window check skipped: the client runs only inside a network namespace, which needs root")
            check_removal(root)
            return
        with netns.loopback_namespace() as ns:
            cmd = netns.in_namespace(ns, [sys.executable, os.path.abspath(__file__), "--inside-root", root,
                                          "--cpack-config", args.cpack_config, "--source-dir", args.source_dir,
                                          "--version", args.version])
            result = subprocess.run(cmd, timeout=120)
            assert result.returncode == 0, "window check failed"
        check_removal(root)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Every include arrow between the folders of src/ runs downward, and so does every
link arrow between their libraries.

The folders from the bottom up; each may include itself and the folders below it,
never one above. base is the ground floor and includes nothing else of ours. A
folder of src/ missing from the list fails too, so that a new one gets its place.

Each folder builds as the library olvio_FOLDER (the seam as two, olvio_platform_os
and olvio_platform_ui), and LINK_LINES holds their link lines as CMake has them, one
"library: item;item;..." per line. A library may link only the libraries of its own
folder and those below it, and only the UI library may link the toolkit (GTK,
WebKit, GIO) or the UI library itself. A folder without a library fails too.

    include_order.py SRC_DIR [LINK_LINES]   exit 0 when every arrow runs downward, 1 otherwise
"""
import pathlib
import re
import sys

ORDER = ["base", "platform", "config", "tls", "discovery", "atualizacao", "janela", "main"]
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^/">]+)/[^">]*[">]')
SOURCES = {".hpp", ".cpp", ".h", ".c", ".in"}


def upward_arrows(src):
    """(file, line number, included path) for each include of a folder above the file's."""
    rank = {name: level for level, name in enumerate(ORDER)}
    found = []
    for path in sorted(src.rglob("*")):
        if not path.is_file() or path.suffix not in SOURCES:
            continue
        folder = path.relative_to(src).parts[0]
        if folder not in rank:
            found.append((path, 0, f"(folder {folder} has no place in the include order)"))
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if match and match.group(1) in rank and rank[match.group(1)] > rank[folder]:
                found.append((path, number, line.split("include", 1)[1].strip()))
    return found


UI_LIBRARY = "olvio_platform_ui"
TOOLKIT = re.compile(r"^PkgConfig::(GTK|GDK|WEBKIT|GIO)$")


def folder_of(library):
    """The folder of src/ whose library this is, or None for another target."""
    if library == "olvio_core":  # every folder but the UI library: as high as the top
        return ORDER[-1]
    if not library.startswith("olvio_"):
        return None
    name = library[len("olvio_"):]
    return next((folder for folder in ORDER if name == folder or name.startswith(folder + "_")), None)


def wrong_links(link_lines):
    """(library, text) for each link that runs upward or brings in the toolkit, and for each folder without a library."""
    rank = {name: level for level, name in enumerate(ORDER)}
    found = []
    seen = set()
    for line in link_lines.splitlines():
        if not line.strip():
            continue
        library, _, items = line.partition(":")
        library = library.strip()
        own = folder_of(library)
        if own is None:
            found.append((library, "is no folder's library"))
            continue
        seen.add(own)
        # CMake marks a call from another directory with "::@(…)" entries; they name nothing.
        for item in (entry.strip() for entry in items.split(";")):
            if not item or item.startswith("::@"):
                continue
            if library != UI_LIBRARY and (item == UI_LIBRARY or TOOLKIT.match(item)):
                found.append((library, f"links {item}, which only {UI_LIBRARY} may link"))
                continue
            linked = folder_of(item)
            if linked is not None and rank[linked] > rank[own]:
                found.append((library, f"links {item}, a folder above its own"))
    for folder in ORDER:
        if folder not in seen:
            found.append((f"src/{folder}", "has no library among the link lines"))
    return found


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    src = pathlib.Path(sys.argv[1])
    if not (src / "main").is_dir():
        print(f"include_order: {src} is not the src folder", file=sys.stderr)
        return 2
    arrows = upward_arrows(src)
    for path, number, included in arrows:
        print(f"{path.relative_to(src.parent)}:{number}: includes {included}, a folder above its own")
    links = wrong_links(pathlib.Path(sys.argv[2]).read_text(encoding="utf-8")) if len(sys.argv) == 3 else []
    for library, text in links:
        print(f"{library}: {text}")
    if arrows or links:
        print(f"{len(arrows)} upward include arrow(s), {len(links)} wrong link(s); "
              f"the order, bottom up: {' '.join(ORDER)}")
        return 1
    print("include order: every arrow runs downward" + (", in the includes and the link lines" if len(sys.argv) == 3 else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Every include arrow between the folders of src/ runs downward.

The folders from the bottom up; each may include itself and the folders below it,
never one above. base is the ground floor and includes nothing else of ours. A
folder of src/ missing from the list fails too, so that a new one gets its place.

    include_order.py SRC_DIR     exit 0 when every arrow runs downward, 1 otherwise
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


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    src = pathlib.Path(sys.argv[1])
    if not (src / "main").is_dir():
        print(f"include_order: {src} is not the src folder", file=sys.stderr)
        return 2
    arrows = upward_arrows(src)
    for path, number, included in arrows:
        print(f"{path.relative_to(src.parent)}:{number}: includes {included}, a folder above its own")
    if arrows:
        print(f"{len(arrows)} upward include arrow(s); the order, bottom up: {' '.join(ORDER)}")
        return 1
    print("include order: every arrow runs downward")
    return 0


if __name__ == "__main__":
    sys.exit(main())
